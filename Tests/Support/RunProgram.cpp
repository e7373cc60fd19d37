#include "Support/RunProgram.hpp"

#include <cerrno>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fennik::test {

namespace {

int spawnAndWait(const std::vector<std::string>& arguments, const std::filesystem::path* standardOutput,
                 const std::filesystem::path* standardError) {
    if (arguments.empty()) return -1;
    std::vector<char*> argv;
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
    const int started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;

    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int runProgram(const std::vector<std::string>& arguments) { return spawnAndWait(arguments, nullptr, nullptr); }

int runProgram(const std::vector<std::string>& arguments, const std::filesystem::path& standardOutput,
               const std::filesystem::path& standardError) {
    return spawnAndWait(arguments, &standardOutput, &standardError);
}

} // namespace fennik::test
