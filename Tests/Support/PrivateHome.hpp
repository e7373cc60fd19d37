#pragma once
// Every test program (and the screenshot tool) runs with per-user folders of
// its own, so nothing it does reads or writes the user's real settings,
// caches or runtime sockets.

#include "Support/TempDir.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fennik::test {

// Points XDG_CONFIG_HOME and XDG_CACHE_HOME (and, with `runtime`,
// XDG_RUNTIME_DIR, which Qt wants private) into a temporary folder that lives
// until the program ends. Call once, first thing in main.
inline void usePrivateHome(const std::string& prefix, bool runtime = false) {
    static TempDir home(prefix);
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    if (runtime) {
        const auto folder = home.path() / "runtime";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        setenv("XDG_RUNTIME_DIR", folder.c_str(), 1);
    }
}

} // namespace fennik::test
