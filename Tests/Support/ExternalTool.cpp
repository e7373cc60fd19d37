/*
 * Runs checker programs on files a test wrote, through posix_spawnp and without a shell, with the
 * child's standard output and error sent to files in a temporary folder that are read back once
 * the child has exited. Each check then turns the result into the empty text when the tool passed,
 * or into the tool's name followed by everything it printed.
 */
#include "Support/ExternalTool.hpp"

#include "Support/TempDir.hpp"

#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <spawn.h>
#include <sys/wait.h>
#include <cerrno>

extern char** environ;

namespace fennik::test {

namespace {

// Reads the whole file byte for byte; a file that cannot be opened gives the empty text.
std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

// Output goes to files rather than pipes, so nothing has to be read while the child runs, and both
// files are read only after waitpid has returned.
ToolResult runTool(const std::string& program, const std::vector<std::string>& args) {
    TempDir dir("ombrix-tool");
    const auto outPath = dir / "stdout";
    const auto errPath = dir / "stderr";

    // argv[0] is the program name as given; the pointers stay valid because program and args
    // outlive the spawn, and the trailing null ends the list.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is /dev/null, so a tool that reads it gets end of file at once instead of
    // waiting.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

    ToolResult result;
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A program that cannot be spawned, for example one not found on PATH, leaves started false
    // and exitCode -1, with only this message in err.
    if (rc != 0) {
        result.err = program + ": cannot be started";
        return result;
    }
    int status = 0;
    // Repeats the wait while a signal interrupts it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    result.started = true;
    // A child ended by a signal reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = readAll(outPath);
    result.err = readAll(errPath);
    return result;
}

// Both tools must start, exit with 0 and write nothing to standard error; findings are appended,
// so a failure of only tiffdump gives "tiffdump: " followed by its output.
std::string libtiffToolProblems(const std::filesystem::path& path) {
    std::string problems;
    for (const char* tool : {"tiffinfo", "tiffdump"}) {
        auto r = runTool(tool, {path.string()});
        if (!r.started || r.exitCode != 0 || !r.err.empty()) problems += std::string(tool) + ": " + r.all();
    }
    return problems;
}

// Passing also needs a validation line that says ": OK", and neither "Warning" nor "Error"
// anywhere in the output.
std::string exiftoolProblems(const std::filesystem::path& path) {
    auto r = runTool("exiftool", {"-validate", "-warning", "-error", "-a", path.string()});
    const bool ok = r.started && r.exitCode == 0 && r.err.empty() && r.out.find("Validate") != std::string::npos &&
                    r.out.find(": OK") != std::string::npos && r.out.find("Warning") == std::string::npos &&
                    r.out.find("Error") == std::string::npos;
    return ok ? std::string() : "exiftool: " + r.all();
}

// Standard error is not looked at here; only the exit code and the summary line decide.
std::string fitsverifyProblems(const std::filesystem::path& path) {
    auto r = runTool("fitsverify", {path.string()});
    const bool ok = r.started && r.exitCode == 0 &&
                    r.out.find("Verification found 0 warning(s) and 0 error(s)") != std::string::npos;
    return ok ? std::string() : "fitsverify: " + r.all();
}

// The verbose identify output must name three raw colours.
std::string dcrawProblems(const std::filesystem::path& path) {
    auto r = runTool("dcraw", {"-i", "-v", path.string()});
    const bool ok = r.started && r.exitCode == 0 && r.err.empty() && r.out.find("Raw colors: 3") != std::string::npos;
    return ok ? std::string() : "dcraw: " + r.all();
}

std::string pngcheckProblems(const std::filesystem::path& path) {
    auto r = runTool("pngcheck", {"-v", path.string()});
    const bool ok = r.started && r.exitCode == 0 && r.err.empty() &&
                    r.out.find("No errors detected") != std::string::npos &&
                    r.out.find("WARNING") == std::string::npos && r.out.find("ERROR") == std::string::npos;
    return ok ? std::string() : "pngcheck: " + r.all();
}

} // namespace fennik::test
