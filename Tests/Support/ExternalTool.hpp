#pragma once
// Runs an independent command-line tool (a file checker installed by
// scripts/install-deps.sh) on files a test wrote, without a shell: the
// arguments go to the program as they are.

#include <filesystem>
#include <string>
#include <vector>

namespace fennik::test {

struct ToolResult {
    bool started = false;  // false when the program could not be run at all
    int exitCode = -1;     // -1 when it did not exit normally
    std::string out;       // standard output
    std::string err;       // standard error

    // Output and error together, for failure messages.
    std::string all() const { return out + err; }
};

// Runs `program` (looked up on PATH) with `args` and waits for it.
ToolResult runTool(const std::string& program, const std::vector<std::string>& args);

// The checks of the independent readers, each giving the empty text when the
// tool read the file without an error or a warning, else what it said.
// tiffinfo and tiffdump (libtiff's own tools):
std::string libtiffToolProblems(const std::filesystem::path& path);
// exiftool -validate -warning:
std::string exiftoolProblems(const std::filesystem::path& path);
// fitsverify, which must report 0 warnings and 0 errors:
std::string fitsverifyProblems(const std::filesystem::path& path);
// dcraw -i -v, which must identify a three-colour raw image:
std::string dcrawProblems(const std::filesystem::path& path);
// pngcheck -v, which must detect no error and warn of nothing:
std::string pngcheckProblems(const std::filesystem::path& path);

} // namespace fennik::test
