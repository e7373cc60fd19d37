// How close a stack comes to the truth it was made from.
//
// Simulates a capture through turbulent air (by default 300 frames of
// 640 × 480, 16-bit mono, a textured planet disc with tip-tilt, a smooth
// local warp of up to 1.5 px and seeing blur that varies between frames and
// across each frame; see CaptureSimulator.hpp), runs the session on it
// (open, analyse, stack at 10 %) and measures against the truth:
//
//   - the stack (local alignment, per-point frame selection),
//   - the globally aligned mean of the best 10 % of the usable frames (the
//     same frame count, no local alignment),
//   - the best frame alone,
//
// each registered to the truth and matched in gain and offset, as the RMS
// error over the disc interior and the effective blur (the Gaussian sigma
// that brings the truth closest). A line first checks the measure itself on
// a truth moved and blurred by known amounts. Exits 1 when the stack does not
// come closer to the truth than the mean.
//
//   StackQualityBench [frames] [--bayer] [--surface] [--seed N] [--warp PX]
//
// --warp sets the largest local displacement (default 1.5 px).

#include "CaptureSimulator.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/FennikSession.hpp"
#include "Engine/FrameProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace fennik;
using namespace fennik::bench;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printScore(const char* label, const StackScore& s) {
    std::printf("%-30s %9.5f %8.3f %%  %7.3f px %10.5f   (%+.2f, %+.2f) px, gain %.3f\n", label, s.rms,
                100 * s.relativeRMS, s.blurSigma, s.residualRMS, s.shiftX, s.shiftY, s.gain);
}

// Mean blur and warp of the frames at some positions of the session.
void printConditions(const char* label, const CaptureSimulator& simulator, const FennikSession& session,
                     const std::vector<int64_t>& positions) {
    double blur = 0, warp = 0;
    for (int64_t p : positions) {
        const FrameConditions& c =
            simulator.conditions().at(static_cast<size_t>(session.frameIndices.at(static_cast<size_t>(p))));
        blur += c.blur;
        warp += c.warp;
    }
    const double n = static_cast<double>(std::max<size_t>(1, positions.size()));
    std::printf("%-30s %zu frames, mean seeing blur %.2f px, mean largest local displacement %.2f px\n", label,
                positions.size(), blur / n, warp / n);
}

} // namespace

int main(int argc, char** argv) {
    SimulationSettings sim;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bayer") == 0)
            sim.bayer = true;
        else if (std::strcmp(argv[i], "--surface") == 0)
            sim.scene = SimulationSettings::Scene::surface;
        else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc)
            sim.seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (std::strcmp(argv[i], "--warp") == 0 && i + 1 < argc)
            sim.warpMax = std::max(0.0, std::atof(argv[++i]));
        else if (std::atoi(argv[i]) >= 20)
            sim.frames = std::atoi(argv[i]);
        else {
            std::fprintf(stderr, "usage: StackQualityBench [frames ≥ 20] [--bayer] [--surface] [--seed N] [--warp PX]\n");
            return 2;
        }
    }
    const char* scene = sim.scene == SimulationSettings::Scene::planet ? "planet" : "surface";
    std::printf("simulating %lld frames of %lld x %lld, 16 bit %s, %s: tip-tilt %.1f px, warp up to %.1f px, "
                "blur %.1f … %.1f px\n",
                static_cast<long long>(sim.frames), static_cast<long long>(sim.width),
                static_cast<long long>(sim.height), sim.bayer ? "RGGB" : "mono", scene, sim.tipTilt, sim.warpMax,
                sim.blurBest, sim.blurWorst);

    const auto t0 = std::chrono::steady_clock::now();
    const CaptureSimulator simulator(sim);
    const auto path = temporaryCapturePath("stack-quality");
    simulator.writeSER(path);
    std::printf("generated in %.1f s\n\n", secondsSince(t0));

    std::printf("%-30s %9s %10s  %10s %10s\n", "", "RMS", "rel.", "eff. blur", "residual");
    {
        // The measure on a known case: the truth moved by (0.37, −0.61) and
        // blurred with sigma 1.2 should give those numbers back and a small
        // residual.
        std::vector<float> probe = simulator.truthLuma(sim.width, sim.height, 0.37, -0.61);
        gaussianBlur(probe, sim.width, sim.height, 1.2);
        printScore("check: truth (+0.37, -0.61) s1.2", scoreAgainstTruth(simulator, probe, sim.width, sim.height));
    }

    const auto session = FennikSession::open(path, ComputeContext::shared());
    const auto ignore = [](const std::string&, double) { return true; };
    session->settings.stackPercents = {10};

    auto t = std::chrono::steady_clock::now();
    session->analyze(ignore);
    const double analyzeSeconds = secondsSince(t);
    t = std::chrono::steady_clock::now();
    const std::vector<StackResult> results = session->stack(ignore);
    const double stackSeconds = secondsSince(t);
    const StackResult& result = results.at(0);
    const std::vector<float> stackLuma =
        meanOfPlanes(result.data(), result.width(), result.height(), result.channels());
    const StackScore stackScore = scoreAgainstTruth(simulator, stackLuma, result.width(), result.height());

    // The globally aligned mean of the same number of best frames.
    const std::vector<int64_t> usable = session->usable();
    const int64_t n = std::clamp<int64_t>(std::llround(0.10 * static_cast<double>(usable.size())), 1,
                                          static_cast<int64_t>(usable.size()));
    const std::vector<int64_t> best(usable.begin(), usable.begin() + n);
    const auto processor = session->makeProcessor(session->settings.clampedForProcessing().noiseRobust);
    const FennikSession::Average mean = session->averageFrames(*processor, best, 0, 1, "", ignore);
    const StackScore meanScore = scoreAgainstTruth(simulator, mean.luma, session->width(), session->height());
    const FennikSession::Average single = session->averageFrames(*processor, {usable.front()}, 0, 1, "", ignore);
    const StackScore singleScore = scoreAgainstTruth(simulator, single.luma, session->width(), session->height());

    printScore("best frame alone", singleScore);
    printScore("mean of best 10 %, global", meanScore);
    printScore("stack 10 %, local alignment", stackScore);
    std::printf("\n");
    printConditions("frames in the mean:", simulator, *session, best);
    printConditions("all usable frames:", simulator, *session, usable);
    std::printf("stack: %lld frames per point, %zu points (%lld first level), %lld x %lld x %lld; "
                "analysis %.2f s, stack %.2f s\n",
                static_cast<long long>(result.framesPerAP()), session->stackAPs.size(),
                static_cast<long long>(session->aps.size()), static_cast<long long>(result.width()),
                static_cast<long long>(result.height()), static_cast<long long>(result.channels()), analyzeSeconds,
                stackSeconds);

    const double improvement = 100 * (meanScore.rms - stackScore.rms) / meanScore.rms;
    std::printf("\nRMS error: stack %.5f, mean %.5f: the stack is %.1f %% closer to the truth; "
                "effective blur %.2f px against %.2f px\n",
                stackScore.rms, meanScore.rms, improvement, stackScore.blurSigma, meanScore.blurSigma);
    std::filesystem::remove(path);
    if (!(stackScore.rms < meanScore.rms)) {
        std::printf("FINDING: the stack does not come closer to the truth than the globally aligned mean\n");
        return 1;
    }
    return 0;
}
