#pragma once
// What the program is handed when it starts.

#include <filesystem>
#include <vector>

namespace fennik {

// The files named on the command line (what the desktop passes when a file
// is opened with the program), after Qt has taken its own options. They are
// kept as the bytes they arrive in; a "--" before them is skipped.
std::vector<std::filesystem::path> handedOverFiles(int argc, char** argv);

} // namespace fennik
