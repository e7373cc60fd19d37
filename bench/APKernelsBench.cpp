// Times the alignment-point search, the refinement and the per-point
// accumulation on the compute context: 200 points of side 64 on a 1280 × 960
// frame, apSearch with radius 8 and step 2, with the local alignment's fine
// search (radius 2, step 2) and coarse search (box 32, radius 3, step 1; the
// coarse search of the half-size image has those boxes), the same shifts on
// boxes of 64 at step 1, apRefine, accumulateAP of the same points (one
// frame's selections), and prints nanoseconds per sample (wall time of one launch,
// all threads, divided by the samples it handles) and the processor time per
// sample (the work of all threads together, which a busy machine disturbs
// less than the wall time).
//
//   APKernelsBench [runs] [threads] [only: search | refine | accumulate]

#include "Compute/ComputeContext.hpp"
#include "Compute/KernelParams.hpp"

#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <span>
#include <string>
#include <vector>

using namespace fennik;

namespace {

// The frame size that the synthetic images, the search and refine parameters, and the reported
// sizes all use.
constexpr uint32_t W = 1280, H = 960;

// Synthetic planet: an ellipse (vertical distances stretched by 1.07) of radius 400 centred at
// (640, 480), darkened towards the limb by sqrt(1 - r²) and textured with two sines, on a
// background of 0.02. It is moved by (dx, dy), with Gaussian noise of sigma 0.01 drawn from the
// given seed. Example: with no shift, the centre pixel has r = 0 and value 0.6 times the texture
// factor, which is near 0.8.
std::vector<float> planet(float dx, float dy, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> v(size_t(W) * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const double px = x - dx, py = y - dy;
            const double r = std::hypot(px - 640, (py - 480) * 1.07) / 400;
            double value = 0.02;
            if (r < 1)
                value = 0.6 * std::sqrt(1 - r * r) * (0.8 + 0.15 * std::sin(py * 0.09) + 0.05 * std::sin(px * 0.21));
            v[size_t(y) * W + x] = static_cast<float>(value) + noise(rng);
        }
    return v;
}


template <class T>
BufferRef bufferOf(const std::vector<T>& values) {
    return Buffer::make(std::span<const T>(values));
}

// Processor time of the whole process, summed over all threads, so it can exceed the wall time
// when a launch runs on several threads.
double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

struct Timing {
    double wallMs = 1e300;  // best of the runs
    double cpuMs = 1e300;   // processor time of that run
};

// Keeps the run with the least wall time, together with the processor time of that same run, not
// the least processor time seen.
Timing bestOf(int runs, const std::function<void()>& f) {
    Timing best;
    for (int i = 0; i < runs; ++i) {
        const double c0 = processSeconds();
        const auto t0 = std::chrono::steady_clock::now();
        f();
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = processSeconds();
        const double wall = std::chrono::duration<double, std::milli>(t1 - t0).count();
        if (wall < best.wallMs) best = {wall, (c1 - c0) * 1e3};
    }
    return best;
}

// Per-sample figures are ms × 1e6 / samples, e.g. 2 ms over 4 million samples gives 0.5 ns per
// sample.
void report(const char* kernel, const char* label, Timing t, double samples) {
    std::printf("%-16s %-20s %8.2f ms  %6.3f ns/sample wall  %6.3f ns/sample cpu  (%.2f M samples)\n", kernel, label,
                t.wallMs, t.wallMs * 1e6 / samples, t.cpuMs * 1e6 / samples, samples / 1e6);
}

// One launch: encode, commit and block until it completes, so each timing covers the whole kernel.
// A launch error ends the program with status 1.
void runOnce(ComputeContext& ctx, const std::function<void(ComputeEncoder&)>& encode) {
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    encode(enc);
    enc.endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    if (cb->error()) {
        std::fprintf(stderr, "launch failed: %s\n", cb->error()->c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    // Arguments: runs (at least 1, default 10), a thread limit (at least 1; without it oneTBB
    // keeps its default) and a kernel filter. The global_control limits parallelism only while it
    // exists, so the unique_ptr holds it to the end of main.
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    std::unique_ptr<tbb::global_control> limit;
    if (argc > 2)
        limit = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                      std::max(1, std::atoi(argv[2])));
    const std::string only = argc > 3 ? argv[3] : "";
    ComputeContext& ctx = *ComputeContext::shared();

    // The frame is the reference moved by (1.3, -0.7) with its own noise, which gives the kernels
    // a known sub-pixel offset.
    const auto reference = planet(0, 0, 1);
    const auto frame = planet(1.3f, -0.7f, 2);
    std::vector<APCorner> corners;
    // A grid of 20 columns by 10 rows, 32 apart from (300, 250): 200 corners whose 64-pixel boxes
    // overlap by half and stay inside the frame. The last box ends at x = 300 + 32·19 + 64 = 972
    // and y = 250 + 32·9 + 64 = 602.
    for (int row = 0; row < 10; ++row)
        for (int col = 0; col < 20; ++col) corners.push_back({300 + 32 * col, 250 + 32 * row});
    const uint32_t points = uint32_t(corners.size());
    auto frameBuf = bufferOf(frame), refBuf = bufferOf(reference), cornerBuf = bufferOf(corners);

    std::printf("%s, %d threads; frame %u x %u, %u points of side 64\n", ctx.deviceName().c_str(), ctx.threadCount(),
                W, H, points);

    // apSearch: radius 8 (289 shifts), step 2 (32 × 32 samples).
    auto searchRun = [&](int32_t radius, uint32_t step, const char* label, uint32_t box = 64) {
        // (2r+1)² shifts, e.g. 17² = 289 for radius 8 and 7² = 49 for radius 3.
        const uint32_t shifts = uint32_t((2 * radius + 1) * (2 * radius + 1));
        // One correlation and one frame mean for each shift and point, and one reference mean for
        // each point.
        auto corr = Buffer::make(size_t(shifts) * points * sizeof(float));
        auto fmean = Buffer::make(size_t(shifts) * points * sizeof(float));
        auto rmean = Buffer::make(points * sizeof(float));
        auto base = bufferOf(std::vector<APCorner>(points));
        const SearchParams p{W, H, box, radius, step, 1, -1};
        const Timing t = bestOf(runs, [&] {
            runOnce(ctx, [&](ComputeEncoder& enc) {
                enc.setBuffer(frameBuf, 0);
                enc.setBuffer(refBuf, 1);
                enc.setBuffer(cornerBuf, 2);
                enc.setBuffer(corr, 3);
                enc.setBytes(p, 4);
                enc.setBuffer(fmean, 5);
                enc.setBuffer(rmean, 6);
                enc.setBuffer(base, 7);
                ctx.dispatchGroups(enc, "apSearch", shifts, points, 256);
            });
        });
        // Samples per point and shift are (box/step)². Radius 8 at step 2 counts 200 · 289 · 32² ≈
        // 59.2 M samples; box 32 at step 1 has 32² per shift.
        const double n = double(box / step);
        report("apSearch", label, t, double(points) * shifts * n * n);
    };
    if (only.empty() || only == "search") {
        searchRun(8, 2, "r 8, step 2");
        searchRun(2, 2, "r 2, step 2 (fine)");
        searchRun(3, 1, "r 3, step 1 (coarse)");
        searchRun(3, 1, "r 3, step 1, box 32", 32);
    }
    // apRefine: Lucas-Kanade steps per point from fractional shifts, step
    // 2 (32 × 32 samples) and step 1 (the second level's 32 × 32 boxes), one
    // step a launch and as many steps in one launch as the local alignment
    // takes (per sample and step); identity matrices (the steps' lengths do
    // not matter for the time).
    auto refineRun = [&](uint32_t size, uint32_t step, uint32_t steps, const char* label) {
        // A 4 × 4 identity for each point: elements 0, 5, 10 and 15 of each block of 16 floats.
        std::vector<float> identity(16 * size_t(points), 0.0f);
        for (uint32_t a = 0; a < points; ++a)
            for (int i = 0; i < 4; ++i) identity[16 * size_t(a) + 5 * size_t(i)] = 1.0f;
        auto hinv = bufferOf(identity);
        // Fixed seed 5, so each point starts at the same shift within ±1.5 pixels in every run.
        // The state's two pairs begin equal.
        std::mt19937 pick(5);
        std::uniform_real_distribution<float> start(-1.5f, 1.5f);
        std::vector<RefineState> states;
        for (uint32_t a = 0; a < points; ++a) {
            const float sx = start(pick), sy = start(pick);
            states.push_back({sx, sy, sx, sy});
        }
        auto state = bufferOf(states);
        const RefineParams p{W, H, size, step, steps};
        const Timing t = bestOf(runs, [&] {
            // The state is restored before each run, so each run starts from the same shifts
            // whatever the previous launch left in the buffer.
            std::copy(states.begin(), states.end(), state->contents<RefineState>());
            runOnce(ctx, [&](ComputeEncoder& enc) {
                enc.setBuffer(frameBuf, 0);
                enc.setBuffer(refBuf, 1);
                enc.setBuffer(cornerBuf, 2);
                enc.setBuffer(state, 3);
                enc.setBytes(p, 4);
                enc.setBuffer(hinv, 5);
                ctx.dispatchGroups(enc, "apRefine", points, 1, 256);
            });
        });
        // Samples are (size/step)² per point and step, e.g. side 32 at step 1 with 3 steps gives
        // 200 · 1024 · 3 = 614,400.
        const double n = double(size / step);
        report("apRefine", label, t, double(points) * n * n * steps);
    };
    if (only.empty() || only == "refine") {
        refineRun(64, 2, 1, "side 64, step 2");
        refineRun(32, 1, 1, "side 32, step 1");
        refineRun(64, 2, 2, "side 64, step 2, 2 steps");
        refineRun(32, 1, 3, "side 32, step 1, 3 steps");
    }
    // Only the filters search and refine stop here. An empty filter, "accumulate" or any other
    // value goes on to the accumulation kernels.
    if (only == "search" || only == "refine") return 0;

    // accumulateAP: one selection per point, fractional shifts.
    std::mt19937 rng(3);
    // Fixed seed 3: each selection sits at its point's corner with a shift within ±1.5 pixels in x
    // and y.
    std::uniform_real_distribution<float> shift(-1.5f, 1.5f);
    std::vector<APSelection> selections;
    for (const APCorner& c : corners) selections.push_back({float(c.x), float(c.y), shift(rng), shift(rng)});
    auto selBuf = bufferOf(selections);
    auto gainBuf = bufferOf(std::vector<float>(points, 1.02f));
    auto accRun = [&](uint32_t channels, float scale, float pixfrac, uint32_t mode, const char* label) {
        std::vector<float> planes;
        // The frame is repeated once per channel, with the planes stored one after another.
        for (uint32_t c = 0; c < channels; ++c) planes.insert(planes.end(), frame.begin(), frame.end());
        auto img = bufferOf(planes);
        // The output size is the scaled frame size, rounded, e.g. 2560 × 1920 at scale 2.
        const uint32_t outW = uint32_t(std::lround(W * scale)), outH = uint32_t(std::lround(H * scale));
        const size_t plane = size_t(outW) * outH;
        auto num = Buffer::make(plane * channels * sizeof(float));
        auto den = Buffer::make(plane * sizeof(float));
        // Constant per-pixel inputs (mean 0.5, m2 0.26, weight sum 40) give every mode the same
        // data in every run.
        std::vector<float> ones(plane, 1.0f), half(plane, 0.5f), quarter(plane, 0.26f);
        auto sq = Buffer::make(plane * sizeof(float));
        auto weightSum = bufferOf(std::vector<float>(plane, 40.0f));
        auto mean = bufferOf(half), m2 = bufferOf(quarter);
        AccParams p{W, H, channels, outW, outH, scale, 64, 1.0f, 1.0f, mode, 2.5f, pixfrac};
        // Grid side per point is the 64-pixel box scaled, rounded up, plus one: 65 at scale 1 and
        // 129 at scale 2. The reported samples are points · m².
        const uint32_t m = uint32_t(std::ceil(scale * 64.0f)) + 1;
        const Timing t = bestOf(runs, [&] {
            runOnce(ctx, [&](ComputeEncoder& enc) {
                enc.setBuffer(img, 0);
                enc.setBuffer(num, 1);
                enc.setBuffer(den, 2);
                enc.setBytes(p, 3);
                enc.setBuffer(selBuf, 4);
                enc.setBuffer(gainBuf, 5);
                enc.setBuffer(sq, 6);
                enc.setBuffer(mean, 7);
                enc.setBuffer(m2, 8);
                enc.setBuffer(weightSum, 9);
                ctx.dispatchGrid(enc, "accumulateAP", m, m, points);
            });
        });
        report("accumulateAP", label, t, double(points) * m * m);
    };
    {
        // For comparison, accumulateGlobal moves the whole RGB frame by one global shift of (1.3,
        // -0.7) on a W × H grid, counting one sample per pixel.
        std::vector<float> planes;
        for (int c = 0; c < 3; ++c) planes.insert(planes.end(), frame.begin(), frame.end());
        auto img = bufferOf(planes);
        auto num = Buffer::make(planes.size() * sizeof(float));
        auto den = Buffer::make(frame.size() * sizeof(float));
        const AccParams p{W, H, 3, W, H, 1.0f, 0, 1.0f, 1.0f, 0, 0.0f, 0.0f};
        const KernelFloat2 shiftXY{1.3f, -0.7f};
        const Timing t = bestOf(runs, [&] {
            runOnce(ctx, [&](ComputeEncoder& enc) {
                enc.setBuffer(img, 0);
                enc.setBuffer(num, 1);
                enc.setBuffer(den, 2);
                enc.setBytes(p, 3);
                enc.setBytes(shiftXY, 4);
                ctx.dispatchGrid(enc, "accumulateGlobal", W, H);
            });
        });
        report("accumulateGlobal", "RGB, whole frame", t, double(W) * H);
    }
    // The four cases differ only in channels, scale, pixfrac and mode. They share the selections,
    // the gains and the source frame.
    accRun(1, 1.0f, 0.0f, 0, "mono, bilinear");
    accRun(3, 1.0f, 0.0f, 0, "RGB, bilinear");
    accRun(3, 1.0f, 0.0f, 2, "RGB, kappa-sigma");
    accRun(3, 2.0f, 0.7f, 0, "RGB, drizzle x2");
    return 0;
}
