#pragma once
// The per-user folders the program keeps its files in. Only folders that
// belong to the user: without a home folder there is none, never a shared
// one such as /tmp, where another local user could read or plant files.

#include <filesystem>
#include <optional>

namespace fennik {

// The user's home folder: $HOME when it is an absolute path, else the home
// folder the password database gives for the user; nothing without either.
std::optional<std::filesystem::path> homeFolder();

// A per-user base folder: the environment variable `variable` when it holds
// an absolute path, else `homeRelative` inside the home folder (so
// XDG_CONFIG_HOME and ".config" give $XDG_CONFIG_HOME or ~/.config);
// nothing without either.
std::optional<std::filesystem::path> userBaseFolder(const char* variable, const char* homeRelative);

} // namespace fennik
