// What a defaults file costs the start of the program (its first read) and
// every later change, with the peak memory of the process after each, for a
// file of ordinary settings and for files that are none.
// Usage: DefaultsStoreBench [case …]   cases: small large fifo devzero
//        (default: all; "large" is a valid JSON object of 100 MB)

#include "Basics/DefaultsStore.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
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
    std::printf("%-8s %14s %12s %14s\n", "case", "first read ms", "change ms", "peak RSS MB");
    for (const Case& c : cases) {
        bool wanted = argc == 1;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], c.name) == 0;
        if (!wanted) continue;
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
