#pragma once
// Runs an external program from a test: an argument vector, no shell.

#include <chrono>
#include <cstdint>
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

// How a program run under limits ended.
struct ProgramEnd {
    bool exited = false;    // it exited by itself, with `status`
    int status = -1;
    int signal = 0;         // the signal that ended it, else 0
    bool timedOut = false;  // it still ran after the time it had and was killed
};

// The same as the one above under an address-space limit (the soft
// RLIMIT_AS, bytes; it must not exceed the hard one), and bounded in time:
// a program still running after `timeout` is killed.
ProgramEnd runProgramLimited(const std::vector<std::string>& arguments, const std::filesystem::path& standardOutput,
                             const std::filesystem::path& standardError, uint64_t addressSpace,
                             std::chrono::milliseconds timeout);

} // namespace fennik::test
