// Peak memory and time of the two large holders of a session's passes, each
// case in a child process of its own, so that its peak resident memory
// (getrusage ru_maxrss) is its own.
//
// Stacks of several percentages at a large output size: a 3096 × 2080 16-bit
// RGGB capture (a planet disc of 620 px radius, see CaptureSimulator.hpp)
// stacked at 3× with drizzle and kappa-sigma rejection (2.5), with 1, 3 and
// 6 percentages, or K of ten. The child opens the capture, analyses it and
// stacks it, and prints one line with the wall time of the stack, the passes
// it made over the frames, the peak resident memory after the analysis and
// after the stack, and the memory budget of the stack.
//
// The surface analysis (--surface): a 1024 × 1024 8-bit surface capture of
// 1000 frames analysed under an address-space limit (RLIMIT_AS) set in the
// child. It prints the wall time, the frames read as a multiple of the
// capture (about 1 when the analysis images were kept in memory, about 2
// when the frames were read again for the phase correlation), the peak
// resident memory and the memory budget; or the failure.
//
//   StackMemoryBench [--frames N] [--capture PATH] [--radius R] [--budget GB] [--stacks K]...
//   StackMemoryBench --surface [--frames N] [--capture PATH] [--limit GiB]
//
// --frames N     frames of the simulated capture (default 40; 1000 with
//                --surface)
// --capture PATH the capture to use; simulated there first when it does not
//                exist (and then kept), else simulated in the temporary
//                folder and removed at the end
// --radius R     the planet disc's radius in pixels (default 620; 160 gives
//                results cropped to 1440 × 1440)
// --budget GB    the bytes (10⁹) the stack may plan to hold, in place of the
//                machine's budget (half of 16 GiB: 8.59)
// --stacks K     a case of K percentages (1 to 10; default the cases 1, 3, 6)
// --limit GiB    the surface analysis's address-space limit (default 3; 0
//                for none)
//
//   StackMemoryBench --case K BUDGET CAPTURE        one stack case, as the children run it
//   StackMemoryBench --surface-case LIMIT CAPTURE   the surface analysis, as its child runs it

#include "CaptureSimulator.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/IOStats.hpp"
#include "Basics/L10n.hpp"
#include "Basics/MemoryBudget.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FennikSession.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

using namespace fennik;
using namespace fennik::bench;

namespace {

using Clock = std::chrono::steady_clock;

// The percentages of a case of k stacks: the first k of these.
const std::vector<double> percentList{25, 50, 75, 35, 60, 100, 15, 20, 40, 90};

double peakResidentGB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;  // kilobytes on Linux
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Keeps standard output for the report; the engine's diagnostic lines go to
// standard error.
std::FILE* reportStream() {
    std::fflush(stdout);
    std::FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    if (report) dup2(STDERR_FILENO, STDOUT_FILENO);
    return report;
}

const char* percentagesNoun(size_t stacks) { return stacks == 1 ? "percentage" : "percentages"; }

// `budgetGB` ≤ 0: the machine's budget.
int runStackCase(size_t stacks, double budgetGB, const std::filesystem::path& capture) {
    std::FILE* report = reportStream();
    if (!report) return 1;
    try {
        const auto session = FennikSession::open(capture, ComputeContext::shared());
        session->analyze([](const std::string&, double) { return true; });
        const double analysedGB = peakResidentGB();
        session->settings.scale = 3;
        session->settings.drizzle = true;
        session->settings.sigmaClip = 2.5f;
        session->settings.stackPercents.assign(percentList.begin(), percentList.begin() + static_cast<long>(stacks));
        if (budgetGB > 0) session->stackMemoryBudget = static_cast<uint64_t>(budgetGB * 1e9);
        const uint64_t budget = session->stackMemoryBudget.value_or(memoryBudget());

        // A pass's first report comes at frame 1 of its count.
        const std::string stacking = L("Stacken");
        int passes = 0;
        const auto start = Clock::now();
        const std::vector<StackResult> results = session->stack([&](const std::string& stage, double) {
            if (stage == stacking && session->stepCounter->value().first == 1) ++passes;
            return true;
        });
        std::fprintf(report, "%2zu %-11s %8.1f s %6d %11.2f GB %9.2f GB %8.2f GB  %zu results of %lld x %lld\n",
                     stacks, percentagesNoun(stacks), secondsSince(start), passes, analysedGB, peakResidentGB(),
                     static_cast<double>(budget) / 1e9, results.size(),
                     static_cast<long long>(results.front().width()),
                     static_cast<long long>(results.front().height()));
    } catch (...) {
        std::fprintf(report, "%2zu %-11s failed: %s (peak %.2f GB)\n", stacks, percentagesNoun(stacks),
                     errorDescription(std::current_exception()).c_str(), peakResidentGB());
    }
    std::fclose(report);
    return 0;
}

// `limitGiB` ≤ 0: no address-space limit.
int runSurfaceCase(double limitGiB, const std::filesystem::path& capture) {
    std::FILE* report = reportStream();
    if (!report) return 1;
    if (limitGiB > 0) {
        const rlim_t bytes = static_cast<rlim_t>(limitGiB * 1073741824.0);
        const rlimit limit{bytes, bytes};
        if (setrlimit(RLIMIT_AS, &limit) != 0) {
            std::fprintf(report, "cannot limit the address space: %s\n", std::strerror(errno));
            std::fclose(report);
            return 1;
        }
    }
    const std::string limitText = limitGiB > 0 ? std::to_string(limitGiB).substr(0, 4) + " GiB" : "none";
    try {
        const auto session = FennikSession::open(capture, ComputeContext::shared());
        session->settings.alignMode = StackSettings::AlignMode::surface;
        const double frameBytes = static_cast<double>(session->ser->frameByteCount()) *
                                  static_cast<double>(session->ser->frameCount());
        const int64_t readBefore = IOStats::bytesRead();
        const auto start = Clock::now();
        session->analyze([](const std::string&, double) { return true; });
        std::fprintf(report, "%-10s %8.1f s %11.2f x %9.2f GB %8.2f GB\n", limitText.c_str(), secondsSince(start),
                     static_cast<double>(IOStats::bytesRead() - readBefore) / frameBytes, peakResidentGB(),
                     static_cast<double>(memoryBudget()) / 1e9);
    } catch (...) {
        std::fprintf(report, "%-10s failed: %s (peak %.2f GB, budget %.2f GB)\n", limitText.c_str(),
                     errorDescription(std::current_exception()).c_str(), peakResidentGB(),
                     static_cast<double>(memoryBudget()) / 1e9);
    }
    std::fclose(report);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: StackMemoryBench [--frames N] [--capture PATH] [--radius R] [--budget GB] [--stacks K]...\n"
                 "       StackMemoryBench --surface [--frames N] [--capture PATH] [--limit GiB]\n"
                 "       StackMemoryBench --case K BUDGET CAPTURE\n"
                 "       StackMemoryBench --surface-case LIMIT CAPTURE\n");
    return 2;
}

// Runs this program again with `arguments` and waits for it; false when it
// did not end normally.
bool runChild(const char* program, std::vector<std::string> arguments) {
    std::vector<char*> childArgs{const_cast<char*>(program)};
    for (std::string& argument : arguments) childArgs.push_back(argument.data());
    childArgs.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, childArgs.data(), environ) != 0) {
        std::perror("posix_spawn");
        return false;
    }
    int childStatus = 0;
    waitpid(child, &childStatus, 0);
    if (WIFEXITED(childStatus) && WEXITSTATUS(childStatus) == 0) return true;
    std::printf("the process ended abnormally (status %d)\n", childStatus);
    return false;
}

} // namespace

int main(int argc, char** argv) {
    L10n::setOverride(L10n::Language::en);
    if (argc == 5 && std::strcmp(argv[1], "--case") == 0) {
        const int stacks = std::atoi(argv[2]);
        if (stacks < 1 || stacks > static_cast<int>(percentList.size())) return usage();
        return runStackCase(static_cast<size_t>(stacks), std::atof(argv[3]), argv[4]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--surface-case") == 0) return runSurfaceCase(std::atof(argv[2]), argv[3]);

    SimulationSettings sim;
    sim.width = 3096;
    sim.height = 2080;
    sim.bayer = true;
    sim.radius = 620;
    std::optional<int64_t> frames;
    std::filesystem::path capture;
    std::vector<int> cases;
    bool surface = false;
    double budgetGB = 0;
    double limitGiB = 3;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--surface") == 0)
            surface = true;
        else if (std::strcmp(argv[i], "--frames") == 0 && hasValue)
            frames = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--capture") == 0 && hasValue)
            capture = argv[++i];
        else if (std::strcmp(argv[i], "--radius") == 0 && hasValue)
            sim.radius = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--budget") == 0 && hasValue)
            budgetGB = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--limit") == 0 && hasValue)
            limitGiB = std::atof(argv[++i]);
        else if (std::strcmp(argv[i], "--stacks") == 0 && hasValue)
            cases.push_back(std::atoi(argv[++i]));
        else
            return usage();
    }
    if (surface) {
        sim.width = 1024;
        sim.height = 1024;
        sim.bayer = false;
        sim.scene = SimulationSettings::Scene::surface;
        if (!cases.empty()) return usage();
    }
    sim.frames = frames.value_or(surface ? 1000 : 40);
    if (cases.empty()) cases = {1, 3, 6};
    if (sim.frames < 8 || !(sim.radius > 0)) return usage();
    for (int k : cases)
        if (k < 1 || k > static_cast<int>(percentList.size())) return usage();

    const bool temporary = capture.empty();
    if (temporary) capture = temporaryCapturePath(surface ? "surface-memory" : "stack-memory");
    if (!std::filesystem::exists(capture)) {
        std::printf("simulating %lld frames of %lld x %lld, %s ...\n", static_cast<long long>(sim.frames),
                    static_cast<long long>(sim.width), static_cast<long long>(sim.height),
                    surface ? "8 bit mono surface" : "16 bit RGGB");
        std::fflush(stdout);
        CaptureSimulator(sim).writeSER(capture, surface ? 8 : 16);
    }

    int status = 0;
    if (surface) {
        std::printf("%s: surface analysis, one process\n", capture.filename().c_str());
        std::printf("%-10s %10s %13s %12s %11s\n", "AS limit", "analysis", "frames read", "peak", "budget");
        std::fflush(stdout);
        if (!runChild(argv[0], {"--surface-case", std::to_string(limitGiB), capture.string()})) status = 1;
    } else {
        std::printf("%s: stacked at 3x with drizzle and sigma clipping 2.5, one process per case\n",
                    capture.filename().c_str());
        std::printf("%-14s %10s %6s %14s %12s %11s\n", "case", "stack", "passes", "peak analysed", "peak stack",
                    "budget");
        std::fflush(stdout);
        for (int k : cases)
            if (!runChild(argv[0], {"--case", std::to_string(k), std::to_string(budgetGB), capture.string()}))
                status = 1;
    }
    if (temporary) std::filesystem::remove(capture);
    return status;
}
