// Speed of the two stages of a stack: local alignment and accumulation.
//
// Simulates a capture (by default 1000 frames of 640 × 480, 16-bit mono, a
// textured planet disc seen through turbulent air; see CaptureSimulator.hpp),
// reads it once to warm the page cache, analyses it with the settings the
// session chose on opening (the defaults: planet mode, points of 64 px and a
// second level of 32 px, one stack at 50 %), and times one stack by its
// progress stages: local alignment from the call to the first "Stacken"
// report, accumulation (with the blend and finishing) from there to the final
// report. A second stack makes three stacks (10, 25 and 50 %) in one pass.
//
//   StackSpeedBench [frames] [--bayer]

#include "CaptureSimulator.hpp"
#include "Basics/L10n.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Files/SERFile.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

using namespace fennik;
using namespace fennik::bench;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point from, Clock::time_point to) { return std::chrono::duration<double>(to - from).count(); }

struct StageTimes {
    double localAlignment = 0;
    double accumulation = 0;
    size_t stacks = 0;
};

// One stack, timed by the stage texts its progress reports carry.
StageTimes timeStack(FennikSession& session) {
    const std::string stacking = L("Stacken"), done = L("Fertig");
    std::mutex lock;
    std::optional<Clock::time_point> firstStacking, finished;
    const auto progress = [&](const std::string& stage, double) {
        const auto now = Clock::now();
        std::lock_guard guard(lock);
        if (stage == stacking && !firstStacking) firstStacking = now;
        if (stage == done) finished = now;
        return true;
    };
    const auto start = Clock::now();
    const std::vector<StackResult> results = session.stack(progress);
    const auto end = Clock::now();
    StageTimes times;
    const auto split = firstStacking.value_or(end);
    times.localAlignment = seconds(start, split);
    times.accumulation = seconds(split, finished.value_or(end));
    times.stacks = results.size();
    return times;
}

void printStage(const char* label, int64_t frames, double t) {
    std::printf("%-44s %9.1f frames/s  (%.2f s)\n", label, static_cast<double>(frames) / t, t);
}

} // namespace

int main(int argc, char** argv) {
    SimulationSettings sim;
    sim.frames = 1000;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bayer") == 0)
            sim.bayer = true;
        else if (std::atoi(argv[i]) >= 2)
            sim.frames = std::atoi(argv[i]);
        else {
            std::fprintf(stderr, "usage: StackSpeedBench [frames ≥ 2] [--bayer]\n");
            return 2;
        }
    }
    std::printf("simulating %lld frames of %lld x %lld, 16 bit %s ...\n", static_cast<long long>(sim.frames),
                static_cast<long long>(sim.width), static_cast<long long>(sim.height), sim.bayer ? "RGGB" : "mono");
    const auto t0 = Clock::now();
    const CaptureSimulator simulator(sim);
    const auto path = temporaryCapturePath("stack-speed");
    simulator.writeSER(path);
    printStage("capture simulator", sim.frames, seconds(t0, Clock::now()));
    {
        SERFile file(path);
        std::vector<uint8_t> buffer(static_cast<size_t>(file.frameByteCount()));
        for (int i = 0; i < file.frameCount(); ++i) file.readFrame(i, buffer.data()); // page cache warm
    }

    const auto session = FennikSession::open(path, ComputeContext::shared());
    const auto ignore = [](const std::string&, double) { return true; };
    auto t = Clock::now();
    session->analyze(ignore);
    printStage("analysis", sim.frames, seconds(t, Clock::now()));
    std::printf("%zu alignment points of %lld px, %lld level(s)\n", session->aps.size(),
                static_cast<long long>(session->settings.apSize),
                static_cast<long long>(std::clamp<int64_t>(session->settings.apLevels, 1, 2)));

    const StageTimes one = timeStack(*session);
    printStage("local alignment", sim.frames, one.localAlignment);
    printStage("accumulation (\"Stacken\" to \"Fertig\"), 1 stack", sim.frames, one.accumulation);
    std::printf("  (%zu points accumulated)\n", session->stackAPs.size());

    session->settings.stackPercents = {10, 25, 50};
    const StageTimes three = timeStack(*session);
    printStage("local alignment", sim.frames, three.localAlignment);
    printStage("accumulation, 3 stacks (10, 25, 50 %)", sim.frames, three.accumulation);

    std::filesystem::remove(path);
    return 0;
}
