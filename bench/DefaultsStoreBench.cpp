// What a defaults file costs the start of the program (its first read) and
// every later change, with the peak memory of the process after each, for a
// file of ordinary settings and for files that are none; and what several
// copies of the program sharing the file do to each other.
// Usage: DefaultsStoreBench [case …]
//   cases: small large fifo devzero contend stopped
//   (default: all; "large" is a valid JSON object of 100 MB)
//   contend: 8 processes each count one key up 1200 times; the updates lost
//   stopped: a copy stopped (SIGSTOP) while it holds the lock; how long each
//            change of another copy takes, and whether it was written before
//            the stopped copy let go

#include "Basics/DefaultsStore.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace fennik;
namespace fs = std::filesystem;

namespace {

double msSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double peakMB() {
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A settings object of about `bytes` bytes, written piece by piece (the bench
// itself holds none of it): the usual keys and one long list.
void writeSettings(const fs::path& file, size_t bytes) {
    std::ofstream out(file);
    out << R"({"appLanguage": "de", "recentFiles": [)";
    size_t written = 0;
    for (size_t k = 0; written < bytes; ++k) {
        const std::string entry = (k > 0 ? ", " : "") + ("\"/captures/night-" + std::to_string(k) + "/jupiter.ser\"");
        out << entry;
        written += entry.size();
    }
    out << "]}\n";
}

// Updates lost when `writers` processes count one key up `each` times.
void contend(const fs::path& file, int writers, int each) {
    std::vector<pid_t> children;
    const auto start = std::chrono::steady_clock::now();
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            {
                DefaultsStore store(file);
                for (int k = 0; k < each; ++k) {
                    store.update("count", [](const std::optional<nlohmann::json>& stored) {
                        return stored && stored->is_number() ? stored->get<int>() + 1 : 1;
                    });
                }
            }
            ::_exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) ::waitpid(pid, nullptr, 0);
    const double ms = msSince(start);
    DefaultsStore reader(file);
    const int counted = static_cast<int>(reader.number("count").value_or(0));
    std::printf("contend: %d writers x %d updates: %d counted, %d lost, %.0f ms\n", writers, each, counted,
                writers * each - counted, ms);
}

// A copy that holds the lock and is stopped: the time of each change of
// another copy, and whether a change reached the file while the lock was held.
void stopped(const fs::path& file, int changes) {
    fs::create_directories(file.parent_path());
    auto lockFile = file;
    lockFile += ".lock";
    const pid_t holder = ::fork();
    if (holder == 0) {
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        ::flock(fd, LOCK_EX);
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(holder, &status, WUNTRACED);
    DefaultsStore store(file);
    double worst = 0, total = 0;
    for (int k = 0; k < changes; ++k) {
        const auto start = std::chrono::steady_clock::now();
        store.set("change" + std::to_string(k), k);
        const double ms = msSince(start);
        worst = std::max(worst, ms);
        total += ms;
    }
    const bool writtenWhileHeld = fs::exists(file);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    const auto released = std::chrono::steady_clock::now();
    // Written once the lock is free (the store's end waits a short while).
    bool written = false;
    while (msSince(released) < 3000 && !(written = fs::exists(file) && DefaultsStore(file).value("change" + std::to_string(changes - 1))))
        ::usleep(1000);
    std::printf("stopped: %d changes while a stopped copy holds the lock: mean %.1f ms, worst %.1f ms; "
                "written while held: %s; all written %.0f ms after it let go: %s\n",
                changes, total / changes, worst, writtenWhileHeld ? "yes" : "no", msSince(released),
                written ? "yes" : "no");
}

} // namespace

int main(int argc, char** argv) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const std::vector<Case> cases = {
        {"small", [](const fs::path& file) { writeSettings(file, 2000); }},
        {"large", [](const fs::path& file) { writeSettings(file, size_t(100) << 20); }},
        {"fifo", [](const fs::path& file) { ::mkfifo(file.c_str(), 0600); }},
        {"devzero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); }},
    };
    const fs::path dir = fs::temp_directory_path() / ("ombrix-bench-" + std::to_string(::getpid()));
    auto wanted = [&](const char* name) {
        bool yes = argc == 1;
        for (int i = 1; i < argc; ++i) yes = yes || std::strcmp(argv[i], name) == 0;
        return yes;
    };
    if (wanted("contend")) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        contend(dir / "defaults.json", 8, 1200);
    }
    if (wanted("stopped")) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        stopped(dir / "defaults.json", 5);
    }
    std::printf("%-8s %14s %12s %14s\n", "case", "first read ms", "change ms", "peak RSS MB");
    for (const Case& c : cases) {
        if (!wanted(c.name)) continue;
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path file = dir / "defaults.json";
        c.make(file);
        DefaultsStore store(file);
        auto start = std::chrono::steady_clock::now();
        (void)store.value("appLanguage");
        const double firstRead = msSince(start);
        start = std::chrono::steady_clock::now();
        store.set("ai.endpoint.local", "http://localhost:1234/v1");
        const double change = msSince(start);
        std::printf("%-8s %14.1f %12.1f %14.0f\n", c.name, firstRead, change, peakMB());
    }
    fs::remove_all(dir);
    return 0;
}
