// What a defaults file costs the start of the program (its first read) and
// every later change, with the peak memory of the process after each, for a
// file of ordinary settings and for files that are none; what several copies
// of the program sharing the file do to each other; and what a slow disk and
// a file of many keys cost the caller of a change.
// Usage: DefaultsStoreBench [case …]
//   cases: small large fifo devzero contend slowfsync stopped window manykeys
//   (default: all; "large" is a valid JSON object of 100 MB)
//   contend:   5 rounds of 8 processes, started 100 ms apart, each counting
//              one key up 1200 times and then quitting, every write of the
//              file 2 ms slower (an ordinary disk's flush); the updates lost
//   slowfsync: 10 rounds of 2 processes counting one key up 400 times each,
//              every write of the file 5 ms slower (under the lock); the
//              rounds that lost updates, and the updates lost
//   stopped:   a copy stopped (SIGSTOP) while it holds the lock; how long
//              each of 5 changes of another copy takes the caller, how long
//              that copy's end takes, and whether the next start (once the
//              stopped copy is gone) has the 5 changes
//   window:    every write of the file 3 s slow (a network home, a sleeping
//              disk): how long each of 3 changes takes the caller, and the end
//   manykeys:  another copy changed 20,000 or 100,000 keys: how long the
//              next change takes the caller

#include "Basics/AtomicFile.hpp"
#include "Basics/DefaultsStore.hpp"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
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

// Every write of `store`'s file takes `ms` longer, under the lock, as a slow
// fsync would (the store's write seam).
void slowWrites(DefaultsStore& store, int ms) {
    DefaultsStore::Seams seams;
    seams.write = [ms](const fs::path& path, std::string_view text) {
        writeFileAtomically(path, text);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    store.setSeams(seams);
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

// `writers` processes, started `apartMs` apart, count one key up `each`
// times and quit; every write `slowMs` slower. The updates lost.
int contendOnce(const fs::path& file, int writers, int each, int apartMs, int slowMs) {
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(w * apartMs));
            {
                DefaultsStore store(file);
                if (slowMs > 0) slowWrites(store, slowMs);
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
    DefaultsStore reader(file);
    return writers * each - static_cast<int>(reader.number("count").value_or(0));
}

void contend(const fs::path& file, const char* name, int rounds, int writers, int each, int apartMs, int slowMs) {
    int lost = 0, lossy = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        const int lostNow = contendOnce(file, writers, each, apartMs, slowMs);
        lost += lostNow;
        lossy += lostNow > 0;
    }
    std::printf("%s: %d rounds of %d writers x %d updates (started %d ms apart, writes %d ms slower): "
                "%d of %d lost, %d rounds with losses, %.0f ms\n",
                name, rounds, writers, each, apartMs, slowMs, lost, rounds * writers * each, lossy, msSince(start));
}

// Sets `prefix` + k to k for each k below `changes`: the worst and the total
// time on the caller.
void timeChanges(DefaultsStore& store, const std::string& prefix, int changes, double& worst, double& total) {
    for (int k = 0; k < changes; ++k) {
        const auto start = std::chrono::steady_clock::now();
        store.set(prefix + std::to_string(k), k);
        const double ms = msSince(start);
        worst = std::max(worst, ms);
        total += ms;
    }
}

// A copy that holds the lock and is stopped: the time of each change of
// another copy, the time of its end, and whether the next start has the
// changes once the stopped copy is gone.
void stopped(const fs::path& file, int changes) {
    fs::remove_all(file.parent_path());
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
    double worst = 0, total = 0, end = 0;
    bool writtenWhileHeld = false;
    {
        auto store = std::make_unique<DefaultsStore>(file);
        timeChanges(*store, "change", changes, worst, total);
        writtenWhileHeld = fs::exists(file);
        const auto start = std::chrono::steady_clock::now();
        store.reset();  // the end of the program, while the copy is stopped
        end = msSince(start);
    }
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    int found = 0;
    {
        DefaultsStore next(file);
        for (int k = 0; k < changes; ++k) found += next.number("change" + std::to_string(k)) == k;
    }
    int onDisk = 0;
    {
        DefaultsStore reader(file);
        for (int k = 0; k < changes; ++k) onDisk += reader.number("change" + std::to_string(k)) == k;
    }
    std::printf("stopped: %d changes while a stopped copy holds the lock: mean %.1f ms, worst %.1f ms; "
                "written while held: %s; the end %.0f ms; the next start has %d of %d (%d written)\n",
                changes, total / changes, worst, writtenWhileHeld ? "yes" : "no", end, found, changes, onDisk);
}

// Every write 3 s slow: what each change costs the caller, and the end.
void window(const fs::path& file, int changes, int slowMs) {
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    double worst = 0, total = 0, end = 0;
    {
        auto store = std::make_unique<DefaultsStore>(file);
        slowWrites(*store, slowMs);
        timeChanges(*store, "slider", changes, worst, total);
        const auto start = std::chrono::steady_clock::now();
        store.reset();
        end = msSince(start);
    }
    int onDisk = 0;
    DefaultsStore reader(file);
    for (int k = 0; k < changes; ++k) onDisk += reader.number("slider" + std::to_string(k)) == k;
    std::printf("window: %d changes, each write %d ms slow: on the caller mean %.1f ms, worst %.1f ms; "
                "the end %.0f ms; %d of %d written\n",
                changes, slowMs, total / changes, worst, end, onDisk, changes);
}

void writeKeys(const fs::path& file, int keys, int value) {
    const fs::path made = file.parent_path() / "made.json";
    {
        std::ofstream out(made);
        out << "{\"appLanguage\": \"de\"";
        for (int k = 0; k < keys; ++k) out << ",\n  \"key." << k << "\": " << value;
        out << "}\n";
    }
    fs::rename(made, file);
}

// Another copy changed `keys` keys: the next change of this copy.
void manyKeys(const fs::path& file, int keys) {
    fs::remove_all(file.parent_path());
    fs::create_directories(file.parent_path());
    writeKeys(file, keys, 0);
    DefaultsStore store(file);
    size_t told = 0;
    store.addObserver([&](const std::string&) { ++told; });
    (void)store.string("appLanguage");
    writeKeys(file, keys, 1);  // as another copy would, under its lock
    const auto start = std::chrono::steady_clock::now();
    store.set("ai.enabled", true);
    const double change = msSince(start);
    store.waitUntilWritten(std::chrono::minutes(10));
    const double written = msSince(start);
    std::printf("manykeys: %d keys changed by another copy: the next change %.1f ms on the caller, "
                "written after %.0f ms, %zu keys told\n",
                keys, change, written, told);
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
    const fs::path file = dir / "ombrix" / "defaults.json";
    auto wanted = [&](const char* name) {
        bool yes = argc == 1;
        for (int i = 1; i < argc; ++i) yes = yes || std::strcmp(argv[i], name) == 0;
        return yes;
    };
    if (wanted("contend")) contend(file, "contend", 5, 8, 1200, 100, 2);
    if (wanted("slowfsync")) contend(file, "slowfsync", 10, 2, 400, 0, 5);
    if (wanted("stopped")) stopped(file, 5);
    if (wanted("window")) window(file, 3, 3000);
    if (wanted("manykeys"))
        for (int keys : {20'000, 100'000}) manyKeys(file, keys);
    bool header = false;
    for (const Case& c : cases) {
        if (!wanted(c.name)) continue;
        if (!std::exchange(header, true))
            std::printf("%-8s %14s %12s %14s\n", "case", "first read ms", "change ms", "peak RSS MB");
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path one = dir / "defaults.json";
        c.make(one);
        DefaultsStore store(one);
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
