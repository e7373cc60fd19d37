// How close a stack comes to the truth it was made from.
//
// Simulates a capture through turbulent air (by default 300 frames of
// 640 × 480, 16-bit mono, a textured planet disc with tip-tilt, a smooth
// local warp of up to 1.5 px and seeing blur that varies between frames and
// across each frame; see CaptureSimulator.hpp), runs the session on it
// (open, analyse, stack at 10 %, once choosing the frames by each point's
// own quality and once by the whole-frame quality) and measures against the
// truth:
//
//   - the stack with local quality (local alignment, per-point selection),
//   - the stack without it (local alignment, whole-frame selection),
//   - the globally aligned mean of the best 10 % of the usable frames (the
//     same frame count, no local alignment),
//   - the best frame alone,
//
// each registered to the truth and matched in gain and offset, as the RMS
// error over the interior and the effective blur sigma_eff (the Gaussian
// sigma that brings the truth closest; lower is sharper). A line first checks
// the measure itself on a truth moved and blurred by known amounts. With
// --points it also says how well each point's quality follows the true local
// blur of the frames (median over the points of the Spearman rank
// correlation) and the mean true blur of the frames each point picks. The
// last line, "RESULT …", holds the figures for a table. Exits 1 when the
// stack with local quality does not come closer to the truth than the mean.
//
//   StackQualityBench [frames] [--points] [simulation options]
//
// The simulation options are those of takeSimulationOption
// (CaptureSimulator.hpp); the capture is written with --bits significant
// bits (default 16).

#include "CaptureSimulator.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Engine/Session/FrameProcessor.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace fennik;
using namespace fennik::bench;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void printScore(const char* label, const StackScore& s) {
    std::printf("%-32s %9.5f %8.3f %%  %7.3f px %10.5f   (%+.2f, %+.2f) px, gain %.3f\n", label, s.rms,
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
    std::printf("%-32s %zu frames, mean seeing blur %.2f px, mean largest local displacement %.2f px\n", label,
                positions.size(), blur / n, warp / n);
}

// Ranks of `values` (1 = smallest), ties sharing their mean rank.
std::vector<double> ranks(const std::vector<double>& values) {
    std::vector<size_t> order(values.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return values[a] < values[b]; });
    std::vector<double> rank(values.size());
    for (size_t i = 0; i < order.size();) {
        size_t j = i;
        while (j + 1 < order.size() && values[order[j + 1]] == values[order[i]]) ++j;
        for (size_t k = i; k <= j; ++k) rank[order[k]] = 0.5 * static_cast<double>(i + j) + 1;
        i = j + 1;
    }
    return rank;
}

double spearman(const std::vector<double>& a, const std::vector<double>& b) {
    const std::vector<double> ra = ranks(a), rb = ranks(b);
    const double n = static_cast<double>(a.size());
    double ma = 0, mb = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        ma += ra[i] / n;
        mb += rb[i] / n;
    }
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        sab += (ra[i] - ma) * (rb[i] - mb);
        saa += (ra[i] - ma) * (ra[i] - ma);
        sbb += (rb[i] - mb) * (rb[i] - mb);
    }
    return saa > 0 && sbb > 0 ? sab / std::sqrt(saa * sbb) : 0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// How well the points' qualities follow the true local blur: per point of
// the stacking level, over the usable positions, the rank correlation of the
// point's quality and of the whole-frame quality with the negated true blur
// at the point, and the mean true blur of the `count` frames each picks.
struct PointAgreement {
    double localSpearman = 0, frameSpearman = 0;
    double localPickBlur = 0, framePickBlur = 0, bestPickBlur = 0;
};

PointAgreement pointAgreement(const CaptureSimulator& simulator, const FennikSession& session,
                              const LocalAlignment& aligned, const std::vector<int64_t>& usable, int64_t count) {
    const APLevel& level = aligned.stacking();
    const size_t P = level.count();
    std::vector<double> localRho, frameRho;
    double localPick = 0, framePick = 0, bestPick = 0;
    for (size_t k = 0; k < P; ++k) {
        const double half = 0.5 * static_cast<double>(level.apSize);
        std::vector<double> sharpness, local, frame;
        for (int64_t p : usable) {
            const size_t i = static_cast<size_t>(p);
            const Shift2D g = session.shifts[i];
            const double x = static_cast<double>(level.aps[k].x) + half + g.x;
            const double y = static_cast<double>(level.aps[k].y) + half + g.y;
            sharpness.push_back(-simulator.localBlur(session.frameIndices[i], x, y));
            local.push_back(level.quality[i * P + k]);
            frame.push_back(session.quality[i]);
        }
        localRho.push_back(spearman(local, sharpness));
        frameRho.push_back(spearman(frame, sharpness));
        // The frames each order picks first (stable: ties keep the usable order).
        const auto pickBlur = [&](const std::vector<double>& score) {
            std::vector<size_t> order(score.size());
            for (size_t j = 0; j < order.size(); ++j) order[j] = j;
            std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return score[a] > score[b]; });
            double sum = 0;
            for (int64_t j = 0; j < count; ++j) sum -= sharpness[order[static_cast<size_t>(j)]];
            return sum / static_cast<double>(count);
        };
        localPick += pickBlur(local);
        framePick += pickBlur(frame);
        bestPick += pickBlur(sharpness);
    }
    PointAgreement a;
    a.localSpearman = median(localRho);
    a.frameSpearman = median(frameRho);
    const double n = static_cast<double>(std::max<size_t>(P, 1));
    a.localPickBlur = localPick / n;
    a.framePickBlur = framePick / n;
    a.bestPickBlur = bestPick / n;
    return a;
}

int usage() {
    std::fprintf(stderr, "usage: StackQualityBench [frames ≥ 20] [--points] %s\n", simulationOptionsUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    SimulationSettings sim;
    int bits = 16;
    bool points = false;
    for (int i = 1; i < argc; ++i) {
        if (takeSimulationOption(argc, argv, i, sim, bits)) continue;
        if (std::strcmp(argv[i], "--points") == 0)
            points = true;
        else if (argv[i][0] != '-' && std::atoi(argv[i]) >= 20)
            sim.frames = std::atoi(argv[i]);
        else
            return usage();
    }
    if (sim.frames < 20 || (bits != 8 && bits != 12 && bits != 16)) return usage();
    const char* scene = sim.scene == SimulationSettings::Scene::planet    ? "planet"
                        : sim.scene == SimulationSettings::Scene::surface ? "surface"
                                                                          : "texture";
    std::printf("simulating %lld frames of %lld x %lld, %d bit %s, %s: tip-tilt %.1f px, warp up to %.1f px, "
                "blur %.1f … %.1f px (spread %.2f), full well %.0f e-, read noise %.1f e-\n",
                static_cast<long long>(sim.frames), static_cast<long long>(sim.width),
                static_cast<long long>(sim.height), bits, sim.bayer ? "RGGB" : "mono", scene, sim.tipTilt,
                sim.warpMax, sim.blurBest, sim.blurWorst, sim.blurSpread, sim.fullScaleElectrons,
                sim.readNoise * sim.fullScaleElectrons);

    const auto t0 = std::chrono::steady_clock::now();
    const CaptureSimulator simulator(sim);
    const auto path = temporaryCapturePath("stack-quality");
    simulator.writeSER(path, bits);
    std::printf("generated in %.1f s\n\n", secondsSince(t0));

    std::printf("%-32s %9s %10s  %10s %10s\n", "", "RMS", "rel.", "eff. blur", "residual");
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

    // The stack with and without each point's own quality.
    const auto stackScore = [&](bool localQuality, double& seconds, std::optional<StackResult>* kept) {
        session->settings.localQuality = localQuality;
        const auto start = std::chrono::steady_clock::now();
        const std::vector<StackResult> results = session->stack(ignore);
        seconds = secondsSince(start);
        const StackResult& stacked = results.at(0);
        if (kept) *kept = stacked;
        const std::vector<float> luma =
            meanOfPlanes(stacked.data(), stacked.width(), stacked.height(), stacked.channels());
        return scoreAgainstTruth(simulator, luma, stacked.width(), stacked.height());
    };
    double onSeconds = 0, offSeconds = 0;
    std::optional<StackResult> kept;
    const StackScore offScore = stackScore(false, offSeconds, nullptr);
    const StackScore onScore = stackScore(true, onSeconds, &kept);
    const StackResult& result = *kept;

    // The globally aligned mean of the same number of best frames.
    const std::vector<int64_t> usable = session->usable();
    const int64_t n = FennikSession::framesForPercent(10, static_cast<int64_t>(usable.size()));
    const std::vector<int64_t> best(usable.begin(), usable.begin() + n);
    const auto processor = session->makeProcessor(session->settings.clampedForProcessing().noiseRobust);
    const FennikSession::Average mean = session->averageFrames(*processor, best, 0, 1, "", ignore);
    const StackScore meanScore = scoreAgainstTruth(simulator, mean.luma, session->width(), session->height());
    const FennikSession::Average single = session->averageFrames(*processor, {usable.front()}, 0, 1, "", ignore);
    const StackScore singleScore = scoreAgainstTruth(simulator, single.luma, session->width(), session->height());

    printScore("best frame alone", singleScore);
    printScore("mean of best 10 %, global", meanScore);
    printScore("stack 10 %, whole-frame quality", offScore);
    printScore("stack 10 %, local quality", onScore);
    std::printf("\n");
    printConditions("frames in the mean:", simulator, *session, best);
    printConditions("all usable frames:", simulator, *session, usable);
    std::printf("stack: %lld frames per point, %zu points (%lld first level), %lld x %lld x %lld; "
                "analysis %.2f s, stack %.2f s (local quality) and %.2f s (whole-frame)\n",
                static_cast<long long>(result.framesPerAP()), session->stackAPs.size(),
                static_cast<long long>(session->aps.size()), static_cast<long long>(result.width()),
                static_cast<long long>(result.height()), static_cast<long long>(result.channels()), analyzeSeconds,
                onSeconds, offSeconds);

    std::string agreement;
    if (points) {
        session->settings.localQuality = true;
        const LocalAlignment aligned = session->alignLocally(ignore);
        const PointAgreement a = pointAgreement(simulator, *session, aligned, usable, n);
        std::printf("point quality against true local blur: median Spearman %.3f (whole-frame quality %.3f); "
                    "mean true blur of the frames picked per point %.3f px (whole-frame picks %.3f px, "
                    "best possible %.3f px)\n",
                    a.localSpearman, a.frameSpearman, a.localPickBlur, a.framePickBlur, a.bestPickBlur);
        char text[200];
        std::snprintf(text, sizeof text,
                      " spearman_local=%.3f spearman_frame=%.3f pick_blur_local=%.3f pick_blur_frame=%.3f",
                      a.localSpearman, a.frameSpearman, a.localPickBlur, a.framePickBlur);
        agreement = text;
    }

    const double improvement = 100 * (meanScore.rms - onScore.rms) / meanScore.rms;
    std::printf("\nRMS error: stack %.5f, mean %.5f: the stack is %.1f %% closer to the truth; "
                "effective blur %.3f px with local quality, %.3f px without, %.3f px for the mean\n",
                onScore.rms, meanScore.rms, improvement, onScore.blurSigma, offScore.blurSigma, meanScore.blurSigma);
    std::printf("RESULT sigma_on=%.3f sigma_off=%.3f sigma_mean=%.3f on_vs_off=%+.2f%%%s\n", onScore.blurSigma,
                offScore.blurSigma, meanScore.blurSigma, 100 * (onScore.blurSigma / offScore.blurSigma - 1),
                agreement.c_str());
    std::filesystem::remove(path);
    if (!(onScore.rms < meanScore.rms)) {
        std::printf("FINDING: the stack does not come closer to the truth than the globally aligned mean\n");
        return 1;
    }
    return 0;
}
