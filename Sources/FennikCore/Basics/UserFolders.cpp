/*
 * Finds per-user folders from the environment first and the password database second. Only
 * absolute paths are accepted, so an empty or relative value falls through instead of resolving
 * against the working directory.
 */
#include "Basics/UserFolders.hpp"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace fennik {

namespace {

bool isAbsolute(const char* text) { return text && text[0] == '/'; }

} // namespace

std::optional<std::filesystem::path> homeFolder() {
    const char* home = std::getenv("HOME");
    if (isAbsolute(home)) return std::filesystem::path(home);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // If the entry does not fit this fixed buffer, getpwuid_r fails and there is no home folder.
    std::vector<char> buffer(16384);
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        isAbsolute(found->pw_dir))
        return std::filesystem::path(found->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> userBaseFolder(const char* variable, const char* homeRelative) {
    const char* value = std::getenv(variable);
    if (isAbsolute(value)) return std::filesystem::path(value);
    const auto home = homeFolder();
    if (!home) return std::nullopt;
    return *home / homeRelative;
}

} // namespace fennik
