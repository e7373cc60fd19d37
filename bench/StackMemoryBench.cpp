// Peak memory and time of a stack of several percentages at a large output
// size: a 3096 × 2080 16-bit RGGB capture (a planet disc of 620 px radius,
// see CaptureSimulator.hpp) stacked at 3× with drizzle and kappa-sigma
// rejection (2.5), with 1, 3 and 6 percentages.
//
// Each case runs in a child process of its own, so that its peak resident
// memory (getrusage ru_maxrss) is its own: the child opens the capture,
// analyses it and stacks it, and prints one line with the wall time of the
// stack, the passes it made over the frames, the peak resident memory after
// the analysis and after the stack, and the memory budget of the process.
//
//   StackMemoryBench [--frames N] [--capture PATH] [--stacks K]...
//
// --frames N     frames of the simulated capture (default 40)
// --capture PATH the capture to use; simulated there first when it does not
//                exist (and then kept), else simulated in the temporary
//                folder and removed at the end
// --stacks K     a case of K percentages (1 to 6; default the cases 1, 3, 6)
//
//   StackMemoryBench --case K CAPTURE   one case, as the children run it

#include "CaptureSimulator.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/MemoryBudget.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FennikSession.hpp"

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

using namespace fennik;
using namespace fennik::bench;

namespace {

using Clock = std::chrono::steady_clock;

// The percentages of a case of k stacks: the first k of these.
const std::vector<double> percentList{25, 50, 75, 35, 60, 100};

double peakResidentGB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) * 1024.0 / 1e9;  // kilobytes on Linux
}

int runCase(size_t stacks, const std::filesystem::path& capture) {
    // The report keeps standard output for itself; the engine's diagnostic
    // lines go to standard error.
    std::fflush(stdout);
    std::FILE* report = fdopen(dup(STDOUT_FILENO), "w");
    if (!report) return 1;
    dup2(STDERR_FILENO, STDOUT_FILENO);
    try {
        const auto session = FennikSession::open(capture, ComputeContext::shared());
        session->analyze([](const std::string&, double) { return true; });
        const double analysedGB = peakResidentGB();
        session->settings.scale = 3;
        session->settings.drizzle = true;
        session->settings.sigmaClip = 2.5f;
        session->settings.stackPercents.assign(percentList.begin(), percentList.begin() + static_cast<long>(stacks));

        // A pass's first report comes at frame 1 of its count.
        const std::string stacking = L("Stacken");
        int passes = 0;
        const auto start = Clock::now();
        const std::vector<StackResult> results = session->stack([&](const std::string& stage, double) {
            if (stage == stacking && session->stepCounter->value().first == 1) ++passes;
            return true;
        });
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        const char* noun = stacks == 1 ? "percentage" : "percentages";
        std::fprintf(report, "%zu %-13s %8.1f s %6d %11.2f GB %9.2f GB %8.2f GB  %zu results of %lld x %lld\n",
                     stacks, noun, seconds, passes, analysedGB, peakResidentGB(),
                     static_cast<double>(memoryBudget()) / 1e9, results.size(),
                     static_cast<long long>(results.front().width()),
                     static_cast<long long>(results.front().height()));
    } catch (...) {
        std::fprintf(report, "%zu %-13s failed: %s (peak %.2f GB)\n", stacks,
                     stacks == 1 ? "percentage" : "percentages", errorDescription(std::current_exception()).c_str(),
                     peakResidentGB());
    }
    std::fclose(report);
    return 0;
}

int usage() {
    std::fprintf(stderr, "usage: StackMemoryBench [--frames N] [--capture PATH] [--stacks K]...\n"
                         "       StackMemoryBench --case K CAPTURE\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    L10n::setOverride(L10n::Language::en);
    if (argc == 4 && std::strcmp(argv[1], "--case") == 0) {
        const int stacks = std::atoi(argv[2]);
        if (stacks < 1 || stacks > static_cast<int>(percentList.size())) return usage();
        return runCase(static_cast<size_t>(stacks), argv[3]);
    }

    SimulationSettings sim;
    sim.width = 3096;
    sim.height = 2080;
    sim.bayer = true;
    sim.radius = 620;
    sim.frames = 40;
    std::filesystem::path capture;
    std::vector<int> cases;
    for (int i = 1; i < argc; ++i) {
        const bool hasValue = i + 1 < argc;
        if (std::strcmp(argv[i], "--frames") == 0 && hasValue)
            sim.frames = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--capture") == 0 && hasValue)
            capture = argv[++i];
        else if (std::strcmp(argv[i], "--stacks") == 0 && hasValue)
            cases.push_back(std::atoi(argv[++i]));
        else
            return usage();
    }
    if (cases.empty()) cases = {1, 3, 6};
    if (sim.frames < 8) return usage();
    for (int k : cases)
        if (k < 1 || k > static_cast<int>(percentList.size())) return usage();

    const bool temporary = capture.empty();
    if (temporary) capture = temporaryCapturePath("stack-memory");
    if (!std::filesystem::exists(capture)) {
        std::printf("simulating %lld frames of %lld x %lld, 16 bit RGGB ...\n", static_cast<long long>(sim.frames),
                    static_cast<long long>(sim.width), static_cast<long long>(sim.height));
        std::fflush(stdout);
        CaptureSimulator(sim).writeSER(capture, 16);
    }
    std::printf("%s: stacked at 3x with drizzle and sigma clipping 2.5, one process per case\n",
                capture.filename().c_str());
    std::printf("%-15s %10s %6s %14s %12s %11s\n", "case", "stack", "passes", "peak analysed", "peak stack",
                "budget");
    std::fflush(stdout);

    int status = 0;
    for (int k : cases) {
        const std::string count = std::to_string(k);
        const std::string path = capture.string();
        std::vector<char*> childArgs{argv[0], const_cast<char*>("--case"), const_cast<char*>(count.c_str()),
                                     const_cast<char*>(path.c_str()), nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, childArgs.data(), environ) != 0) {
            std::perror("posix_spawn");
            status = 1;
            break;
        }
        int childStatus = 0;
        waitpid(child, &childStatus, 0);
        if (!WIFEXITED(childStatus) || WEXITSTATUS(childStatus) != 0) {
            std::printf("%d percentage(s): the process ended abnormally (status %d)\n", k, childStatus);
            status = 1;
        }
    }
    if (temporary) std::filesystem::remove(capture);
    return status;
}
