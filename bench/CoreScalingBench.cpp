// How the whole road of a capture scales with the processor cores, and that
// its results do not depend on them.
//
//   CoreScalingBench [--cores 1,2,4,8,16] [--repeat N] [--keep DIR] [A.ser [B.ser [B.json]]]
//
// Without captures it simulates the two of the figures into the temporary
// folder: A, a 640 × 480 8-bit planet of 1000 frames stacked with the default
// settings, and B, a 1280 × 960 8-bit lunar surface of 400 frames stacked with
// {"alignMode":"surface","apSize":64,"stackPercents":[10]}. Given captures
// take the defaults (A) or the settings file after them (B).
//
// For each capture, each core count (default 1, 2, 4, 8 and all the
// processors this process may use) and each repeat, in turns, a child run of
// this program keeps to the first N of those processors (sched_setaffinity,
// before the engine starts) and runs the road as a batch item does: open,
// analyse, stack, write. It reports the wall and processor seconds of each
// pass (analysis; local alignment: the stack up to its first "Stacken"
// report; accumulation: the rest of the stack with the finishing; write) and
// of the whole road, and its peak resident memory. The table gives the
// median of the repeats. Each child records its results (frame qualities,
// global shifts, reference, the first level's local shifts, every stacked
// image) as a fennik-results record; the records of all runs of a capture
// must be the same to the bit, else the program says where they differ and
// exits 1. --keep keeps the records (and the simulated captures) in DIR.

#include "CaptureSimulator.hpp"
#include "ResultRecord.hpp"

#include "Basics/L10n.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/Batch.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Engine/StackSettings.hpp"

#include <nlohmann/json.hpp>

#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using namespace fennik;
namespace fs = std::filesystem;

namespace {

constexpr const char* usage =
    "usage: CoreScalingBench [--cores LIST] [--repeat N] [--keep DIR] [A.ser [B.ser [B.json]]]";

const char* const passes[] = {"analysis", "local alignment", "accumulation", "write", "whole road"};
constexpr size_t passCount = std::size(passes);

// Wall and processor seconds since the start of a run.
struct Clocks {
    double wall = 0, cpu = 0;

    static Clocks now() {
        timespec t{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
        return {std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(),
                static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec)};
    }
    Clocks operator-(const Clocks& o) const { return {wall - o.wall, cpu - o.cpu}; }
};

// The processors this process may run on, in order.
std::vector<int> allowedProcessors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) cpus.push_back(c);
    return cpus;
}

// Keeps this process to the first `cores` of its processors.
bool keepToCores(size_t cores) {
    const std::vector<int> cpus = allowedProcessors();
    if (cores == 0 || cores > cpus.size()) return false;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < cores; ++i) CPU_SET(cpus[i], &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

double peakMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// MARK: One run (the child)

// Runs the road on `capture` and prints its figures as one JSON line.
int child(size_t cores, const fs::path& capture, const std::string& settingsFile, const fs::path& out,
          const std::string& recordPath) {
    if (!keepToCores(cores)) {
        std::fprintf(stderr, "CoreScalingBench: cannot keep to %zu processors\n", cores);
        return 1;
    }
    std::optional<StackSettings> settings;
    if (!settingsFile.empty()) {
        std::ifstream in(settingsFile, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        try {
            settings = StackSettings::fromJSON(nlohmann::json::parse(text.str()));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "CoreScalingBench: %s: %s\n", settingsFile.c_str(), e.what());
            return 1;
        }
    }
    std::vector<Clocks> marks;
    marks.push_back(Clocks::now());
    nlohmann::ordered_json line;
    try {
        const auto session = Batch::openSession(capture, settings.value_or(StackSettings{}), !settings, nullptr,
                                                std::nullopt, ComputeContext::shared());
        const std::string stacking = L("Stacken");
        session->analyze(nullptr);
        marks.push_back(Clocks::now());
        line["peak_after"].push_back(peakMegabytes());
        std::optional<Clocks> aligned;
        const std::vector<StackResult> results = session->stack([&](const std::string& stage, double) {
            if (!aligned && stage == stacking) {
                aligned = Clocks::now();
                line["peak_after"].push_back(peakMegabytes());
            }
            return true;
        });
        marks.push_back(aligned.value_or(Clocks::now()));
        marks.push_back(Clocks::now());
        std::vector<fs::path> written;
        Batch::writeResults(*session, results, capture, out, nullptr, written);
        marks.push_back(Clocks::now());

        bench::Record record;
        bench::put(record, "analysis.quality", session->quality);
        bench::put(record, "analysis.shifts", session->shifts);
        bench::put(record, "analysis.reference", session->reference);
        bench::put(record, "local1.shifts", session->localShifts);
        for (size_t k = 0; k < results.size(); ++k)
            bench::put(record, "stack" + std::to_string(k) + ".image", results[k].data());
        if (!bench::save(record, recordPath)) throw std::runtime_error("cannot write " + recordPath);
        line["threads"] = ComputeContext::shared()->threadCount();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "CoreScalingBench: %s: %s\n", capture.string().c_str(), e.what());
        return 1;
    }
    for (size_t p = 0; p + 1 < passCount; ++p) {
        line["wall"].push_back((marks[p + 1] - marks[p]).wall);
        line["cpu"].push_back((marks[p + 1] - marks[p]).cpu);
    }
    line["wall"].push_back((marks.back() - marks.front()).wall);
    line["cpu"].push_back((marks.back() - marks.front()).cpu);
    line["peak_mb"] = peakMegabytes();
    std::printf("%s\n", line.dump().c_str());
    return 0;
}

// MARK: The runs (the parent)

struct Capture {
    std::string name;
    fs::path path;
    std::string settings;  // a settings file, or empty for the defaults
};

struct Figures {
    std::vector<double> wall, cpu;
    double peak = 0;
    std::vector<double> peakAfter;  // the peak so far after the analysis and after the local alignment
};

// Runs one child and reads its line; nothing when it failed.
std::optional<Figures> runChild(const std::string& self, size_t cores, const Capture& capture, const fs::path& out,
                                const fs::path& record) {
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        dup2(pipeEnds[1], STDOUT_FILENO);
        close(pipeEnds[0]);
        close(pipeEnds[1]);
        const std::string coreText = std::to_string(cores);
        execl(self.c_str(), self.c_str(), "--child", coreText.c_str(), capture.path.c_str(), capture.settings.c_str(),
              out.c_str(), record.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipeEnds[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
    close(pipeEnds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    try {
        // The engine's own lines (FENNIK_PROFILE) may come first: the figures are the last line.
        const size_t end = text.find_last_not_of('\n');
        const size_t start = text.rfind('\n', end);
        const nlohmann::json line = nlohmann::json::parse(text.substr(start == std::string::npos ? 0 : start + 1));
        return Figures{line.at("wall").get<std::vector<double>>(), line.at("cpu").get<std::vector<double>>(),
                       line.at("peak_mb").get<double>(), line.value("peak_after", std::vector<double>{})};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The first difference between two records, or nothing when they are the same to the bit.
std::optional<std::string> difference(const bench::Record& a, const bench::Record& b) {
    if (a.size() != b.size()) return "other arrays";
    for (const auto& [name, values] : a) {
        const auto found = b.find(name);
        if (found == b.end() || found->second.size() != values.size()) return name + ": missing or of another size";
        if (std::memcmp(values.data(), found->second.data(), values.size() * sizeof(float)) != 0) {
            size_t i = 0;
            while (std::memcmp(&values[i], &found->second[i], sizeof(float)) == 0) ++i;
            return name + "[" + std::to_string(i) + "]: " + std::to_string(values[i]) + " against " +
                   std::to_string(found->second[i]);
        }
    }
    return std::nullopt;
}

std::optional<std::vector<size_t>> parseCores(const std::string& list) {
    std::vector<size_t> cores;
    std::stringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        char* end = nullptr;
        const unsigned long n = std::strtoul(item.c_str(), &end, 10);
        if (item.empty() || *end != '\0' || n == 0) return std::nullopt;
        cores.push_back(n);
    }
    if (cores.empty()) return std::nullopt;
    return cores;
}

void writeSettings(const fs::path& path, const std::string& json) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << json << "\n";
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--child") == 0)
        return child(std::strtoul(argv[2], nullptr, 10), argv[3], argv[4], argv[5], argv[6]);

    const size_t available = allowedProcessors().size();
    std::vector<size_t> cores;
    for (size_t n : {1, 2, 4, 8})
        if (n < available) cores.push_back(n);
    cores.push_back(available);
    int repeat = 1;
    std::optional<fs::path> keep;
    std::vector<std::string> given;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if ((argument == "--cores" || argument == "--repeat" || argument == "--keep") && i + 1 < argc) {
            const std::string value = argv[++i];
            if (argument == "--cores") {
                const auto list = parseCores(value);
                if (!list) {
                    std::fprintf(stderr, "%s\n", usage);
                    return 2;
                }
                cores = *list;
            } else if (argument == "--repeat") {
                repeat = std::max(1, std::atoi(value.c_str()));
            } else {
                keep = value;
            }
        } else if (!argument.empty() && argument[0] != '-' && given.size() < 3) {
            given.push_back(argument);
        } else {
            std::fprintf(stderr, "%s\n", usage);
            return 2;
        }
    }
    for (size_t n : cores)
        if (n > available) {
            std::fprintf(stderr, "CoreScalingBench: only %zu processors to run on\n", available);
            return 2;
        }

    fs::path work = keep.value_or(fs::temp_directory_path() / ("core-scaling-" + std::to_string(getpid())));
    fs::create_directories(work);
    std::vector<Capture> captures;
    try {
        if (given.size() >= 1) {
            captures.push_back({"A", given[0], ""});
        } else {
            std::fprintf(stderr, "simulating A (640 x 480 planet, 1000 frames) ...\n");
            bench::SimulationSettings a;
            a.frames = 1000;
            captures.push_back({"A", work / "A.ser", ""});
            bench::CaptureSimulator(a).writeSER(captures.back().path, 8);
        }
        if (given.size() >= 2) {
            captures.push_back({"B", given[1], given.size() >= 3 ? given[2] : ""});
        } else if (given.empty()) {
            std::fprintf(stderr, "simulating B (1280 x 960 surface, 400 frames) ...\n");
            bench::SimulationSettings b;
            b.scene = bench::SimulationSettings::Scene::surface;
            b.width = 1280;
            b.height = 960;
            b.frames = 400;
            captures.push_back({"B", work / "B.ser", (work / "B.json").string()});
            bench::CaptureSimulator(b).writeSER(captures.back().path, 8);
            writeSettings(captures.back().settings, R"({"alignMode":"surface","apSize":64,"stackPercents":[10]})");
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "CoreScalingBench: %s\n", e.what());
        return 1;
    }

    const std::string self = fs::canonical("/proc/self/exe").string();
    bool identical = true, failed = false;
    for (const Capture& capture : captures) {
        // figures[c][r]: core count c, repeat r; the runs alternate between the core counts.
        std::vector<std::vector<Figures>> figures(cores.size());
        std::optional<bench::Record> first;
        std::string firstLabel;
        bool same = true;
        for (int r = 0; r < repeat; ++r)
            for (size_t c = 0; c < cores.size(); ++c) {
                const std::string label = capture.name + "-" + std::to_string(cores[c]) + "-" + std::to_string(r);
                const fs::path out = work / label;
                const fs::path recordPath = work / (label + ".record");
                fs::create_directories(out);
                std::fprintf(stderr, "%s on %zu cores, run %d ...\n", capture.name.c_str(), cores[c], r + 1);
                const std::optional<Figures> run = runChild(self, cores[c], capture, out, recordPath);
                fs::remove_all(out);
                if (!run) {
                    std::fprintf(stderr, "CoreScalingBench: the run %s failed\n", label.c_str());
                    failed = true;
                    continue;
                }
                figures[c].push_back(*run);
                const std::optional<bench::Record> record = bench::load(recordPath.string());
                if (!keep) fs::remove(recordPath);
                if (!record) {
                    failed = true;
                    continue;
                }
                if (!first) {
                    first = record;
                    firstLabel = label;
                } else if (const auto where = difference(*first, *record)) {
                    same = false;
                    std::printf("%s: %s differs from %s: %s\n", capture.name.c_str(), label.c_str(),
                                firstLabel.c_str(), where->c_str());
                }
            }

        std::printf("\n%s (%s): median of %d, wall s / processor s\n", capture.name.c_str(),
                    capture.path.filename().c_str(), repeat);
        std::printf("%-16s", "cores");
        for (size_t n : cores) std::printf(" %15zu", n);
        std::printf("\n");
        for (size_t p = 0; p < passCount; ++p) {
            std::printf("%-16s", passes[p]);
            for (size_t c = 0; c < cores.size(); ++c) {
                std::vector<double> wall, cpu;
                for (const Figures& f : figures[c])
                    if (p < f.wall.size()) {
                        wall.push_back(f.wall[p]);
                        cpu.push_back(f.cpu[p]);
                    }
                std::printf("   %6.2f /%6.2f", median(wall), median(cpu));
            }
            std::printf("\n");
        }
        std::printf("%-16s", "peak memory MB");
        for (size_t c = 0; c < cores.size(); ++c) {
            std::vector<double> peak;
            for (const Figures& f : figures[c]) peak.push_back(f.peak);
            std::printf(" %15.1f", median(peak));
        }
        for (size_t k = 0; k < 2; ++k) {
            std::printf("\n%-16s", k == 0 ? "  after analysis" : "  after alignment");
            for (size_t c = 0; c < cores.size(); ++c) {
                std::vector<double> peak;
                for (const Figures& f : figures[c])
                    if (k < f.peakAfter.size()) peak.push_back(f.peakAfter[k]);
                std::printf(" %15.1f", median(peak));
            }
        }
        std::printf("\n%s: results %s across the core counts\n", capture.name.c_str(),
                    same ? "bit-identical" : "DIFFER");
        identical = identical && same;
        std::fflush(stdout);
    }
    if (!keep) fs::remove_all(work);
    return failed || !identical ? 1 : 0;
}
