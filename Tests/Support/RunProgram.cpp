/*
 * Starts a program from an argument vector and waits for it to end. Both runProgram overloads go
 * through spawnAndWait, which uses posix_spawnp and uses file actions for the redirections.
 * runProgramLimited instead forks and sets up the child itself, because the address-space limit
 * has to be set inside the child before exec. It also polls waitpid, so it can kill the child once
 * the deadline passes. Standard input is /dev/null in every path.
 */
#include "Support/RunProgram.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

// Passed to the child so it inherits the test's environment.
extern char** environ;

namespace fennik::test {

namespace {

int spawnAndWait(const std::vector<std::string>& arguments, const std::filesystem::path* standardOutput,
                 const std::filesystem::path* standardError) {
    // An empty vector has no program name, so it reports -1, the same as a failed start.
    if (arguments.empty()) return -1;
    std::vector<char*> argv;
    // The exec interfaces take char*, hence the const_cast; the strings stay alive because the
    // caller holds `arguments` until the wait ends.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (standardOutput)
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, standardOutput->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (standardError)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, standardError->c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    // posix_spawnp searches PATH and returns an error number instead of setting errno, so any
    // nonzero result is a failed start.
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;

    int status = 0;
    // A signal arriving during the wait only interrupts it, so the wait is retried.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // Exit statuses are 0 … 255, so -1 cannot be confused with a real exit.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int runProgram(const std::vector<std::string>& arguments) { return spawnAndWait(arguments, nullptr, nullptr); }

int runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& standardOutput,
               const std::filesystem::path& standardError) {
    return spawnAndWait(arguments, &standardOutput, &standardError);
}

ProgramEnd runProgramLimited(const std::vector<std::string>& arguments, const std::filesystem::path& standardOutput,
                             const std::filesystem::path& standardError, uint64_t addressSpace,
                             std::chrono::milliseconds timeout) {
    ProgramEnd end;
    if (arguments.empty()) return end;
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    rlimit limit{};
    // The current limits are read first so the hard limit stays as it is and only the soft one is
    // replaced.
    if (::getrlimit(RLIMIT_AS, &limit) != 0) return end;
    limit.rlim_cur = static_cast<rlim_t>(addressSpace);

    // Everything the child needs is made before the fork: after it, the
    // child only calls what is safe in a copy of a threaded process.
    const pid_t pid = ::fork();
    if (pid < 0) return end;
    if (pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(standardOutput.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(standardError.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Any failed redirection or limit ends the child with 127 before exec.
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, STDIN_FILENO) < 0 || ::dup2(out, STDOUT_FILENO) < 0 ||
            ::dup2(err, STDERR_FILENO) < 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
            ::_exit(127);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }

    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        // WNOHANG with a 20 ms sleep bounds how late the timeout is noticed to about one sleep.
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        // On a wait error `end` keeps its defaults: not exited, status -1.
        if (done < 0 && errno != EINTR) return end;
        if (std::chrono::steady_clock::now() >= deadline) {
            end.timedOut = true;
            ::kill(pid, SIGKILL);
            // The killed child is reaped so it does not linger, and so its status shows SIGKILL in
            // end.signal.
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    end.exited = WIFEXITED(status);
    if (end.exited) end.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) end.signal = WTERMSIG(status);
    return end;
}

} // namespace fennik::test
