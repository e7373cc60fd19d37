#pragma once
// Runs an external program from a test: an argument vector, no shell.

#include <filesystem>
#include <string>
#include <vector>

namespace fennik::test {

// Starts arguments[0] (searched in PATH) with the given arguments, standard
// input closed to /dev/null, and waits for it. Returns its exit status, or -1
// when it could not be started or did not exit normally.
int runProgram(const std::vector<std::string>& arguments);

// The same with standard output and standard error going to the given files
// (created or emptied first).
int runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& standardOutput,
               const std::filesystem::path& standardError);

} // namespace fennik::test
