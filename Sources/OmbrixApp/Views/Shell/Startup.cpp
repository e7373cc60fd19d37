/*
 * Collects the arguments after the program name as paths, skipping null or empty ones and the
 * first "--".
 */
#include "Views/Shell/Startup.hpp"

#include <cstring>

namespace fennik {

std::vector<std::filesystem::path> handedOverFiles(int argc, char** argv) {
    std::vector<std::filesystem::path> files;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        if (!argv[i] || argv[i][0] == '\0') continue;
        // Only the first "--" is dropped; any later "--" is kept as a file name.
        if (!optionsEnded && std::strcmp(argv[i], "--") == 0) {
            optionsEnded = true;
            continue;
        }
        files.emplace_back(argv[i]);
    }
    return files;
}

} // namespace fennik
