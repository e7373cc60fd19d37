// apQuality, apSearch and apRefine on the engine's compute context.

#include "Compute/APKernels.hpp"
#include "Compute/KernelParams.hpp"

#include "Support/KernelLaunch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <vector>

using namespace fennik;
using fennik::test::bufferOf;
using fennik::test::KernelLaunch;
using fennik::test::valuesOf;

namespace {

// Samples f at every integer pixel into a row-major w × h buffer, y outer and x inner.
std::vector<float> image(int w, int h, const std::function<float(double, double)>& f) {
    std::vector<float> v(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[size_t(y) * w + x] = f(x, y);
    return v;
}

// A smooth texture without repeats over a few pixels: a few blobs on a slope.
float texture(double x, double y) {
    auto blob = [&](double cx, double cy, double s, double a) {
        return a * std::exp(-((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (2 * s * s));
    };
    // A slope plus five Gaussian blobs, one of them negative, and a faint sine ripple. Points
    // between about (20, 24) and (70, 62) see distinct structure, so a match has one clear best
    // shift.
    return static_cast<float>(0.2 + 0.001 * x + 0.0015 * y + blob(40, 38, 4, 0.5) + blob(52, 50, 3, 0.3) +
                              blob(45, 55, 5, -0.15) + blob(20, 24, 4, 0.4) + blob(70, 62, 6, 0.35) +
                              0.03 * std::sin(0.31 * x + 0.2 * y));
}

TEST(AlignmentAndAccumulationKernelsTest, AreRegisteredWithTheirShapesAndRecords) {
    struct Row {
        const char* name;
        KernelShape shape;
        int slot;
        size_t size;
    };
    // Each kernel's launch shape, the slot its parameter record binds to and the record's byte
    // size must match the host structs; otherwise a launch would hand a kernel a record of another
    // layout.
    const Row rows[] = {
        {"apQuality", KernelShape::groups, 3, sizeof(APQualityParams)},
        {"apSearch", KernelShape::groups, 4, sizeof(SearchParams)},
        {"apRefine", KernelShape::groups, 4, sizeof(RefineParams)},
        {"accumulateGlobal", KernelShape::grid, 3, sizeof(AccParams)},
        {"accumulateAP", KernelShape::grid, 3, sizeof(AccParams)},
        {"derotate", KernelShape::grid, 4, sizeof(DerotParams)},
    };
    const auto& ctx = ComputeContext::shared();
    for (const Row& r : rows) {
        const KernelFunction& k = *ctx->pipeline(r.name).function;
        EXPECT_EQ(k.shape, r.shape) << r.name;
        EXPECT_EQ(k.paramSlot, r.slot) << r.name;
        EXPECT_EQ(k.paramSize, r.size) << r.name;
    }
}

// MARK: apQuality

TEST(APQualityTest, SumsTheShiftedBoxWithClampedReads) {
    constexpr int W = 30, H = 20;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> d(0, 1);
    std::vector<float> q(W * H);
    for (float& v : q) v = d(rng);
    struct Case {
        APCorner corner;
        uint32_t box;
        int32_t sx, sy;
    };
    // The boxes: inside the image, shifted, over the top-left and bottom-right edges, as wide as
    // the image, a single pixel, an empty box whose sum is 0, and one far outside. For the last,
    // every read clamps to the top-right pixel, 9 times.
    const std::vector<Case> cases = {
        {{2, 3}, 5, 0, 0},   {{2, 3}, 5, 4, -2},  {{-3, -4}, 6, 0, 0}, {{27, 18}, 5, 1, 1},
        {{0, 0}, 30, 0, 0},  {{10, 5}, 1, 0, 0},  {{5, 5}, 0, 0, 0},   {{100, -100}, 3, 0, 0},
    };
    for (const Case& c : cases) {
        double expected = 0;
        for (int64_t j = 0; j < c.box; ++j)
            for (int64_t i = 0; i < c.box; ++i) {
                // Reads outside the map clamp to the nearest edge pixel, which is the kernel's
                // rule for the quality sum.
                const int64_t x = std::clamp<int64_t>(c.corner.x + i + c.sx, 0, W - 1);
                const int64_t y = std::clamp<int64_t>(c.corner.y + j + c.sy, 0, H - 1);
                expected += q[size_t(y * W + x)];
            }
        // -1 marks the output, so an untouched buffer cannot pass for the empty box's sum of 0.
        auto out = bufferOf(std::vector<float>{-1.0f});
        KernelLaunch k;
        k.buffer(0, bufferOf(q)).buffer(1, bufferOf(std::vector<APCorner>{c.corner})).buffer(2, out);
        k.record(3, APQualityParams{W, H, c.box, 1, c.sx, c.sy}).groups("apQuality", 1, 1);
        // run() gives a false value when the launch succeeded.
        ASSERT_FALSE(k.run());
        EXPECT_NEAR(valuesOf<float>(out)[0], expected, 1e-5 * (1 + expected))
            << c.corner.x << "," << c.corner.y << " box " << c.box;
    }
}

// MARK: apSearch

struct SearchResult {
    std::vector<float> correlation, frameMean, referenceMean;
};

// Runs apSearch with one group per shift and corner, (2r + 1)² shifts each, base adding a
// whole-pixel shift per corner. The outputs are filled with 7 first, so tests can tell written
// entries from skipped ones. It returns the correlation and frame mean for each corner and shift,
// and the reference mean for each corner.
SearchResult search(const std::vector<float>& frame, const std::vector<float>& ref, uint32_t w, uint32_t h,
                    const std::vector<APCorner>& corners, const std::vector<APCorner>& base, SearchParams p) {
    // For radius 3: 7 × 7 = 49 shifts per corner.
    const size_t shifts = size_t(2 * p.radius + 1) * (2 * p.radius + 1);
    auto corr = bufferOf(std::vector<float>(shifts * corners.size(), 7.0f));
    auto fmean = bufferOf(std::vector<float>(shifts * corners.size(), 7.0f));
    auto rmean = bufferOf(std::vector<float>(corners.size(), 7.0f));
    // The image size passed in replaces whatever the caller put in the record.
    p.width = w;
    p.height = h;
    KernelLaunch k;
    k.buffer(0, bufferOf(frame)).buffer(1, bufferOf(ref)).buffer(2, bufferOf(corners)).buffer(3, corr);
    k.record(4, p).buffer(5, fmean).buffer(6, rmean).buffer(7, bufferOf(base));
    k.groups("apSearch", int64_t(shifts), int64_t(corners.size()));
    EXPECT_FALSE(k.run());
    return {valuesOf<float>(corr), valuesOf<float>(fmean), valuesOf<float>(rmean)};
}

// Index of the first largest value, so ties go to the earliest shift.
size_t argmax(const float* v, size_t n) { return size_t(std::max_element(v, v + n) - v); }

TEST(APSearchTest, IdenticalFrameCorrelatesOneAtZeroShift) {
    constexpr uint32_t W = 96, H = 88;
    const auto ref = image(W, H, texture);
    const std::vector<APCorner> corners = {{24, 22}, {40, 36}, {-10, -5}, {80, 70}};  // the last two reach outside
    for (uint32_t step : {1u, 2u, 3u}) {
        const int32_t r = 3;
        const size_t side = 2 * r + 1, shifts = side * side;
        // The record holds size, box 32, radius, step and global shift; the size fields are filled
        // in by search.
        auto res = search(ref, ref, W, H, corners, std::vector<APCorner>(corners.size()), {0, 0, 32, r, step, 0, 0});
        for (size_t a = 0; a < corners.size(); ++a) {
            const float* c = res.correlation.data() + a * shifts;
            // The centre of the side × side block is the zero shift: r · side + r, 24 for r = 3.
            const size_t zero = size_t(r) * side + r;
            EXPECT_NEAR(c[zero], 1.0f, 1e-6) << "step " << step << " AP " << a;
            EXPECT_EQ(argmax(c, shifts), zero) << "step " << step << " AP " << a;
            for (size_t s = 0; s < shifts; ++s) EXPECT_TRUE(std::isfinite(c[s]));
            // At the zero shift the frame box is the reference box, so both means agree.
            EXPECT_NEAR(res.frameMean[a * shifts + zero], res.referenceMean[a], 1e-6);
        }
        // The reference mean of the first point is its box mean.
        double sum = 0;
        // 32 / step samples per side at a stride of step: at step 3 that is 10, covering pixels 0
        // to 27 of the box.
        const uint32_t n = 32 / step;
        for (uint32_t j = 0; j < n; ++j)
            for (uint32_t i = 0; i < n; ++i) sum += ref[(22 + j * step) * W + 24 + i * step];
        EXPECT_NEAR(res.referenceMean[0], sum / (n * n), 1e-6);
    }
}

TEST(APSearchTest, FindsAKnownIntegerShiftThroughGlobalAndBaseShifts) {
    constexpr uint32_t W = 96, H = 96;
    const int dx = 3, dy = -2;  // frame point = reference point + (dx, dy)
    const auto ref = image(W, H, texture);
    const auto frame = image(W, H, [&](double x, double y) { return texture(x - dx, y - dy); });
    struct Case {
        int32_t gx, gy;
        APCorner base;
        int32_t radius;
    };
    const Case cases[] = {{0, 0, {0, 0}, 4}, {2, -1, {1, -1}, 2}, {3, 0, {0, -2}, 1}, {-1, 1, {0, 0}, 5}};
    for (uint32_t step : {1u, 2u})
        for (const Case& c : cases) {
            const size_t side = 2 * c.radius + 1, shifts = side * side;
            const std::vector<APCorner> corners = {{30, 30}, {40, 44}};
            auto res = search(frame, ref, W, H, corners, {c.base, c.base}, {0, 0, 24, c.radius, step, c.gx, c.gy});
            // The kernel compares the frame at gx + base + shift, so the true offset (dx, dy)
            // appears at shift dx − gx − base.x, plus radius to make an index. For gx 2, base (1,
            // −1), radius 2: column 3 − 2 − 1 + 2 = 2 and row −2 + 1 + 1 + 2 = 2, the centre.
            const int col = dx - c.gx - c.base.x + c.radius, row = dy - c.gy - c.base.y + c.radius;
            for (size_t a = 0; a < corners.size(); ++a) {
                const float* corr = res.correlation.data() + a * shifts;
                EXPECT_EQ(argmax(corr, shifts), size_t(row) * side + col) << "gx " << c.gx << " step " << step;
                EXPECT_NEAR(corr[size_t(row) * side + col], 1.0f, 1e-5);
            }
        }
}

TEST(APSearchTest, MatchesTheDirectSumsAtEveryShift) {
    constexpr uint32_t W = 60, H = 50;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(0, 1);
    std::vector<float> frame(W * H), ref(W * H);
    for (float& v : frame) v = d(rng);
    for (float& v : ref) v = d(rng);
    const std::vector<APCorner> corners = {{10, 12}, {-7, 30}, {45, -4}, {52, 41}};
    const std::vector<APCorner> base = {{1, -2}, {0, 0}, {-3, 1}, {2, 2}};
    // Boxes of 16 at steps 1 to 3, and one of 40 (rows of 40 samples: five
    // vectors of 8, more than one pass of the float sums' row blocks).
    const std::pair<uint32_t, uint32_t> boxes[] = {{16, 1}, {16, 2}, {16, 3}, {40, 1}};
    for (const auto& [box, step] : boxes) {
        const SearchParams p{W, H, box, 3, step, -2, 1};
        const auto res = search(frame, ref, W, H, corners, base, p);
        const int side = 7, shifts = 49, n = int(box / step);
        for (size_t a = 0; a < corners.size(); ++a)
            for (int s = 0; s < shifts; ++s) {
                // Shift s sits at column s % 7 and row s / 7 of the block; subtracting the radius
                // 3 and adding the corner's base gives the offset.
                const int dx = s % side - 3 + base[a].x, dy = s / side - 3 + base[a].y;
                double sf = 0, sff = 0, sr = 0, srr = 0, sfr = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) {
                        const int qx = corners[a].x + i * int(step), qy = corners[a].y + j * int(step);
                        auto at = [&](const std::vector<float>& img, int x, int y) {
                            return double(img[size_t(std::clamp(y, 0, int(H) - 1)) * W + std::clamp(x, 0, int(W) - 1)]);
                        };
                        const double f = at(frame, qx + p.gx + dx, qy + p.gy + dy), r = at(ref, qx, qy);
                        sf += f, sff += f * f, sr += r, srr += r * r, sfr += f * r;
                    }
                const double N = double(n) * n;
                // Pearson correlation from raw sums: covariance over the root of the product of
                // both variances. The product is floored at 1e-30, so a flat box gives 0 instead
                // of dividing by zero.
                const double cov = sfr - sf * sr / N, vf = sff - sf * sf / N, vr = srr - sr * sr / N;
                const size_t o = a * shifts + size_t(s);
                EXPECT_NEAR(res.correlation[o], cov / std::sqrt(std::max(vf * vr, 1e-30)), 2e-6)
                    << "step " << step << " AP " << a << " shift " << s;
                EXPECT_NEAR(res.frameMean[o], sf / N, 2e-6);
                // The reference mean does not depend on the shift, so it is checked once per
                // corner.
                if (s == 0) {
                    EXPECT_NEAR(res.referenceMean[a], sr / N, 2e-6);
                }
            }
    }
}

TEST(APSearchTest, ConstantBoxGivesZero) {
    constexpr uint32_t W = 48, H = 48;
    const auto textured = image(W, H, texture);
    const std::vector<float> flat(W * H, 0.37f);
    for (const auto* ref : {&textured, &flat}) {
        // A flat frame has no variance at any shift, so every score is exactly 0 against either
        // reference while the frame mean stays 0.37.
        auto res = search(flat, *ref, W, H, {{8, 8}}, {{0, 0}}, {0, 0, 24, 2, 1, 0, 0});
        for (size_t s = 0; s < 25; ++s) {
            EXPECT_EQ(res.correlation[s], 0.0f) << s;
            EXPECT_FLOAT_EQ(res.frameMean[s], 0.37f);
        }
    }
}

TEST(APSearchTest, BoxWithoutSamplesIsSkipped) {
    const auto ref = image(32, 32, texture);
    for (uint32_t step : {0u, 4u}) {
        // Step 0, and step 4 over a box of 3 (3 / 4 = 0 samples a side), give no samples; the
        // kernel must write nothing, so every output keeps its 7.
        auto res = search(ref, ref, 32, 32, {{4, 4}}, {{0, 0}}, {0, 0, 3, 1, step, 0, 0});
        for (float v : res.correlation) EXPECT_EQ(v, 7.0f);
        for (float v : res.frameMean) EXPECT_EQ(v, 7.0f);
        EXPECT_EQ(res.referenceMean[0], 7.0f);
    }
}

TEST(APSearchTest, VeryLargeBoxIsReadSampleBySample) {
    // A box far larger than the image: every read is clamped into it.
    constexpr uint32_t W = 40, H = 30;
    const auto ref = image(W, H, texture);
    // A box of 4100 at step 2 from (−2000, −2000) takes 2050 samples a side, nearly all clamped;
    // radius 0 gives the single zero shift, which must still score 1.
    auto res = search(ref, ref, W, H, {{-2000, -2000}}, {{0, 0}}, {0, 0, 4100, 0, 2, 0, 0});
    EXPECT_NEAR(res.correlation[0], 1.0f, 1e-6);
    EXPECT_NEAR(res.frameMean[0], res.referenceMean[0], 1e-6);
}

TEST(APSearchTest, LaunchesThatWouldReachOutsideTheirBuffersAreRefused) {
    const auto img = bufferOf(std::vector<float>(32 * 32, 0.5f));
    const auto corners = bufferOf(std::vector<APCorner>(2));
    const auto small = bufferOf(std::vector<float>(9 * 2 - 1));
    const auto enough = bufferOf(std::vector<float>(9 * 2));
    auto attempt = [&](BufferRef corr, SearchParams p) {
        KernelLaunch k;
        k.buffer(0, img).buffer(1, img).buffer(2, corners).buffer(3, corr).record(4, p);
        k.buffer(5, enough).buffer(6, enough).buffer(7, corners);
        k.groups("apSearch", 9, 2);
    };
    // Radius 1 needs 9 shifts × 2 corners = 18 floats; one float short is refused before the
    // kernel runs.
    EXPECT_THROW(attempt(small, {32, 32, 8, 1, 1, 0, 0}), std::invalid_argument);
    EXPECT_THROW(attempt(enough, {64, 32, 8, 1, 1, 0, 0}), std::invalid_argument);  // image larger than its buffer
    EXPECT_THROW(attempt(enough, {32, 32, 8, -1, 1, 0, 0}), std::invalid_argument);
    // A zero width is refused as well, before any row could be read.
    EXPECT_THROW(attempt(enough, {0, 32, 8, 1, 1, 0, 0}), std::invalid_argument);
    EXPECT_NO_THROW(attempt(enough, {32, 32, 8, 1, 1, 0, 0}));
}

// The scores of every shift of one point in long double, from the clamped
// samples as the kernel defines them.
std::vector<long double> directScores(const std::vector<float>& frame, const std::vector<float>& ref, int W, int H,
                                      APCorner corner, const SearchParams& p) {
    // The kernel's definition in long double: n = box / step samples a side at a stride of step,
    // clamped reads, and the same 1e-30 floor.
    const int side = 2 * p.radius + 1, n = int(p.apSize / p.step), step = int(p.step);
    auto at = [&](const std::vector<float>& img, int x, int y) {
        return static_cast<long double>(img[size_t(std::clamp(y, 0, H - 1)) * W + std::clamp(x, 0, W - 1)]);
    };
    std::vector<long double> scores;
    for (int s = 0; s < side * side; ++s) {
        const int dx = s % side - p.radius, dy = s / side - p.radius;
        long double sf = 0, sff = 0, sr = 0, srr = 0, sfr = 0;
        for (int j = 0; j < n; ++j)
            for (int i = 0; i < n; ++i) {
                const int qx = corner.x + i * step, qy = corner.y + j * step;
                const long double f = at(frame, qx + p.gx + dx, qy + p.gy + dy), r = at(ref, qx, qy);
                sf += f, sff += f * f, sr += r, srr += r * r, sfr += f * r;
            }
        const long double N = static_cast<long double>(n) * n;
        const long double cov = sfr - sf * sr / N, vf = sff - sf * sf / N, vr = srr - sr * sr / N;
        scores.push_back(cov / std::sqrt(std::max(vf * vr, 1e-30L)));
    }
    return scores;
}

// What the local alignment takes from a point's scores: the first of the
// highest, and whether it passes the threshold.
std::pair<size_t, bool> decisionOf(const std::vector<float>& scores, float threshold) {
    // The strict comparison keeps the first of equal highest scores, as the alignment does.
    size_t best = 0;
    for (size_t s = 1; s < scores.size(); ++s)
        if (scores[s] > scores[best]) best = s;
    // A score equal to the threshold does not pass.
    return {best, scores[best] > threshold};
}

// Points whose two best shifts, or whose best score and the threshold, lie
// closer than the float sums can tell apart: the kernel's decisions must be
// those of the exact scores (each case tuned by bisection on the frame).
TEST(APSearchTest, KnifeEdgeDecisionsAreThoseOfTheExactScores) {
    constexpr int W = 128, H = 128;
    const auto ref = image(W, H, texture);
    // frame = A − t·B + α·noise: A lies half a pixel to the right, so the
    // shifts 0 and +1 score nearly alike, B leans towards one of them.
    const auto A = image(W, H, [](double x, double y) { return texture(x - 0.5, y); });
    const auto B = image(W, H, [](double x, double y) { return texture(x, y) - texture(x - 1, y); });
    std::mt19937 rng(3);
    std::normal_distribution<float> gauss(0.0f, 0.1f);
    std::vector<float> noise(W * H);
    for (float& v : noise) v = gauss(rng);
    auto frameOf = [&](double t, double alpha) {
        std::vector<float> f(W * H);
        for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<float>(A[i] - t * B[i] + alpha * noise[i]);
        return f;
    };
    const float threshold = 0.3f;
    // The least exact score that rounds above the threshold.
    const long double edge = static_cast<long double>(threshold) +
                             0.5L * (std::nextafter(threshold, 1.0f) - threshold);
    struct Case {
        uint32_t box, step;
        bool tie;        // tune the gap of the shifts 0 and +1 (else the best score against the threshold)
        long double at;  // the wanted gap, or the distance above the rounding edge of the threshold
    };
    std::vector<Case> cases;
    for (uint32_t step : {1u, 2u})
        for (long double at : {-1e-7L, -3e-8L, -1e-8L, -3e-9L, 3e-9L, 1e-8L, 3e-8L, 1e-7L}) {
            cases.push_back({32 * step, step, true, at});
            cases.push_back({32 * step, step, false, at});
        }
    const APCorner corner{40, 40};
    for (const Case& c : cases) {
        const SearchParams p{W, H, c.box, 1, c.step, 0, 0, threshold};
        // g(x) rises with x: the gap (score of +1 minus score of 0) in t, or
        // minus the best score in α.
        auto measure = [&](double x) {
            const auto scores = directScores(c.tie ? frameOf(x, 0) : frameOf(0.2, x), ref, W, H, corner, p);
            // With radius 1, indices 4 and 5 are the zero shift and the shift of +1 along x. Noise
            // α lowers the best score, so its negative rises with α, as the bisection needs.
            return c.tie ? scores[5] - scores[4] : -*std::max_element(scores.begin(), scores.end());
        };
        const long double goal = c.tie ? c.at : -(edge + c.at);
        // Brackets over which the measure crosses the goal, checked just below before bisecting.
        double lo = c.tie ? -0.5 : 0.0, hi = c.tie ? 0.5 : 10.0;
        ASSERT_LT(measure(lo), goal);
        ASSERT_GT(measure(hi), goal);
        // Fifty halvings shrink the bracket to about 1e-15 of its width; hi stays on the side at
        // or above the goal.
        for (int i = 0; i < 50; ++i) {
            const double mid = 0.5 * (lo + hi);
            (measure(mid) < goal ? lo : hi) = mid;
        }
        const auto frame = c.tie ? frameOf(hi, 0) : frameOf(0.2, hi);
        const auto exact = directScores(frame, ref, W, H, corner, p);
        std::vector<float> rounded(exact.begin(), exact.end());
        const auto want = decisionOf(rounded, threshold);
        const long double missed = c.tie ? exact[5] - exact[4] - c.at : exact[want.first] - edge - c.at;
        // The tuned frame must realise the asked gap or distance to within 1e-9, or the case would
        // not test the knife edge.
        ASSERT_LT(std::abs(missed), 1e-9L) << "the case is not as close as asked";

        const auto res = search(frame, ref, W, H, {corner}, {{0, 0}}, p);
        const auto got = decisionOf(res.correlation, threshold);
        const char* kind = c.tie ? "two best shifts" : "best against the threshold";
        EXPECT_EQ(got.first, want.first) << kind << ", step " << c.step << ", " << double(c.at);
        EXPECT_EQ(got.second, want.second) << kind << ", step " << c.step << ", " << double(c.at);
        // Besides the decisions, each float score must stay within 2e-6 of the exact one.
        for (size_t s = 0; s < exact.size(); ++s) EXPECT_NEAR(res.correlation[s], double(exact[s]), 2e-6);
    }
}

// MARK: apRefine

// The inverse normal matrix of a box (x shift, y shift, gain, offset) under
// the Hann window, by columns; zeros when singular.
std::array<float, 16> inverseNormalMatrix(const std::vector<float>& ref, int W, int H, APCorner c, int size,
                                          int step) {
    // Builds the weighted normal matrix, the sum of w · J Jᵀ over the samples inside the image. J
    // holds the central-difference x and y gradients (clamped at the edges), the reference value
    // and 1. The weight w is the separable squared sine window. It then inverts the matrix by
    // Gauss–Jordan elimination with partial pivoting on [N | I].
    const int m = size / step;
    double N[4][8] = {};
    for (int b = 0; b < m; ++b)
        for (int a = 0; a < m; ++a) {
            const int x = c.x + a * step, y = c.y + b * step;
            if (x < 0 || y < 0 || x >= W || y >= H) continue;
            auto R = [&](int xx, int yy) { return double(ref[size_t(yy) * W + xx]); };
            const double J[4] = {0.5 * (R(std::min(x + 1, W - 1), y) - R(std::max(x - 1, 0), y)),
                                 0.5 * (R(x, std::min(y + 1, H - 1)) - R(x, std::max(y - 1, 0))), R(x, y), 1.0};
            const double wa = std::pow(std::sin(M_PI * (a + 0.5) / m), 2), wb = std::pow(std::sin(M_PI * (b + 0.5) / m), 2);
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) N[i][j] += wa * wb * J[i] * J[j];
        }
    for (int i = 0; i < 4; ++i) N[i][4 + i] = 1;
    std::array<float, 16> out{};
    for (int j = 0; j < 4; ++j) {
        int p = j;
        for (int t = j + 1; t < 4; ++t)
            if (std::fabs(N[t][j]) > std::fabs(N[p][j])) p = t;
        // A pivot below 1e-12 counts as singular and returns all zeros; a box wholly outside the
        // image, having no samples, ends here.
        if (std::fabs(N[p][j]) < 1e-12) return out;
        std::swap(N[p], N[j]);
        const double d = N[j][j];
        for (double& v : N[j]) v /= d;
        for (int t = 0; t < 4; ++t)
            if (t != j) {
                const double f = N[t][j];
                for (int k = 0; k < 8; ++k) N[t][k] -= f * N[j][k];
            }
    }
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) out[size_t(j * 4 + i)] = static_cast<float>(N[i][4 + j]);
    return out;
}

struct RefineCase {
    const char* name;
    float gain;                  // frame = gain × reference moved by `truth`
    std::array<float, 2> truth;  // frame point = reference point + truth
    RefineState start;
    int matrix;                  // 0 the box's own, 1 zeros, 2 not a number
    int launches;
    uint32_t steps = 0;          // the record's step count (0: one step)
};

// Runs apRefine `launches` times on a 96 × 96 texture, box 32 at (32, 32), step 1, and returns the
// point's state. The frame is gain times the texture moved by truth; matrix picks the box's own
// inverse, zeros or NaNs.
RefineState refine(const RefineCase& c) {
    constexpr int W = 96, H = 96, size = 32, step = 1;
    const APCorner corner{32, 32};
    const auto ref = image(W, H, texture);
    const auto frame =
        image(W, H, [&](double x, double y) { return c.gain * texture(x - c.truth[0], y - c.truth[1]); });
    std::array<float, 16> m = inverseNormalMatrix(ref, W, H, corner, size, step);
    if (c.matrix == 1) m.fill(0);
    if (c.matrix == 2) m.fill(std::numeric_limits<float>::quiet_NaN());
    auto state = bufferOf(std::vector<RefineState>{c.start});
    KernelLaunch k;
    k.buffer(0, bufferOf(frame)).buffer(1, bufferOf(ref)).buffer(2, bufferOf(std::vector<APCorner>{corner}));
    k.buffer(3, state).record(4, RefineParams{W, H, size, step, c.steps}).buffer(5, bufferOf(std::vector<float>(m.begin(), m.end())));
    // Each groups call queues one more launch on the same state buffer, so every step starts where
    // the last ended.
    for (int i = 0; i < c.launches; ++i) k.groups("apRefine", 1, 1);
    EXPECT_FALSE(k.run());
    return valuesOf<RefineState>(state)[0];
}

TEST(APRefineTest, ShiftedBlobConverges) {
    for (std::array<float, 2> truth : {std::array<float, 2>{0.4f, -0.3f}, {-0.6f, 0.55f}, {0.1f, 0.0f}}) {
        for (float gain : {1.0f, 0.6f}) {
            // Four one-step launches from the zero shift, with the one-pixel window centred on
            // zero; the window's centre must not change.
            const RefineState s = refine({"converge", gain, truth, {0, 0, 0, 0}, 0, 4});
            EXPECT_NEAR(s.sx, truth[0], 0.02) << truth[0] << "," << truth[1] << " gain " << gain;
            EXPECT_NEAR(s.sy, truth[1], 0.02) << truth[0] << "," << truth[1] << " gain " << gain;
            EXPECT_EQ(s.zx, 0.0f);
            EXPECT_EQ(s.zy, 0.0f);
        }
    }
}

// Each refusal leaves all four fields as they were. A window centre of 1e9 lies more than a pixel
// from any reachable shift. A gain under 0.2 is refused. A zero or NaN matrix gives no usable
// solution. From 0.9 toward 2.2 any step leaves the pixel around 0.
TEST(APRefineTest, RefusalsLeaveTheRecordUntouched) {
    const RefineCase cases[] = {
        {"marked to be left alone", 1.0f, {0.4f, -0.3f}, {0.0f, 0.0f, 1e9f, 0.0f}, 0, 1},
        {"gain below 0.2", 0.1f, {0.4f, -0.3f}, {0.0f, 0.0f, 0.0f, 0.0f}, 0, 1},
        {"singular box (zero matrix)", 1.0f, {0.4f, -0.3f}, {0.0f, 0.0f, 0.0f, 0.0f}, 1, 1},
        {"solution not a number", 1.0f, {0.4f, -0.3f}, {0.0f, 0.0f, 0.0f, 0.0f}, 2, 1},
        {"more than a pixel from the start", 1.0f, {2.2f, 0.0f}, {0.9f, 0.0f, 0.0f, 0.0f}, 0, 1},
    };
    for (const RefineCase& c : cases) {
        const RefineState s = refine(c);
        EXPECT_EQ(s.sx, c.start.sx) << c.name;
        EXPECT_EQ(s.sy, c.start.sy) << c.name;
        EXPECT_EQ(s.zx, c.start.zx) << c.name;
        EXPECT_EQ(s.zy, c.start.zy) << c.name;
    }
}

TEST(APRefineTest, OneStepMovesAtMostThreeQuartersOfAPixel) {
    // The step asked for exceeds 0.75 in both axes, and each axis is clamped to ±0.75, so the
    // shift lands exactly on (0.75, −0.75).
    const RefineState s = refine({"far", 1.0f, {1.6f, -1.6f}, {0, 0, 0, 0}, 0, 1});
    EXPECT_EQ(s.sx, 0.75f);
    EXPECT_EQ(s.sy, -0.75f);
    // A second step is refused: it would leave the pixel around the start.
    const RefineState t = refine({"far twice", 1.0f, {1.6f, -1.6f}, {0, 0, 0, 0}, 0, 2});
    EXPECT_EQ(t.sx, 0.75f);
    EXPECT_EQ(t.sy, -0.75f);
}

TEST(APRefineTest, BoxReachingOutsideReadsOnlyInside) {
    // Corners beyond every edge: samples outside are skipped, nothing is read outside.
    constexpr uint32_t W = 40, H = 30;
    const auto ref = image(W, H, texture);
    // Two boxes hang partly outside the image; the third lies wholly outside, so its matrix is all
    // zeros and its state keeps its 0.
    const std::vector<APCorner> corners = {{-20, -20}, {30, 25}, {-100, 500}};
    std::vector<float> matrices(16 * corners.size());
    for (size_t a = 0; a < corners.size(); ++a) {
        auto m = inverseNormalMatrix(ref, W, H, corners[a], 32, 1);
        std::copy(m.begin(), m.end(), matrices.begin() + ptrdiff_t(16 * a));
    }
    auto state = bufferOf(std::vector<RefineState>(corners.size()));
    KernelLaunch k;
    k.buffer(0, bufferOf(ref)).buffer(1, bufferOf(ref)).buffer(2, bufferOf(corners)).buffer(3, state);
    // No step count is given, so it is 0, which means one step; three groups handle the three
    // points.
    k.record(4, RefineParams{W, H, 32, 1}).buffer(5, bufferOf(matrices)).groups("apRefine", 3, 1);
    ASSERT_FALSE(k.run());
    for (const RefineState& s : valuesOf<RefineState>(state)) {
        EXPECT_NEAR(s.sx, 0.0f, 1e-3);
        EXPECT_NEAR(s.sy, 0.0f, 1e-3);
    }
}

// The fast path of boxes wholly inside and the bounds-checked edge path,
// against one Lucas-Kanade step computed in double on the host.
RefineState refineInDouble(const std::vector<float>& frame, const std::vector<float>& ref, int W, int H,
                           APCorner c, int size, int step, const std::array<float, 16>& hinv, RefineState s) {
    // One step on the host. Each in-image sample is moved by the current shift, read from the
    // frame bilinearly and weighted by the window. The four sums are projections on J = (x
    // gradient, y gradient, reference value, 1). The inverse turns them into the solution, whose
    // third entry is the gain.
    const int n = size / step;
    double sums[4] = {};
    auto R = [&](int x, int y) { return double(ref[size_t(y) * W + x]); };
    auto F = [&](int x, int y) { return double(frame[size_t(y) * W + x]); };
    for (int iy = 0; iy < n; ++iy)
        for (int ix = 0; ix < n; ++ix) {
            const int x = c.x + ix * step, y = c.y + iy * step;
            if (x < 0 || y < 0 || x >= W || y >= H) continue;
            const double px = x + double(s.sx), py = y + double(s.sy);
            // Samples whose moved position falls outside 0 to W − 1 or 0 to H − 1 are skipped.
            if (px < 0 || py < 0 || px > W - 1 || py > H - 1) continue;
            // Capping at W − 2 keeps x0 + 1 inside; a position of exactly W − 1 then gets fx = 1
            // and reads the last column.
            const int x0 = std::min(int(px), W - 2), y0 = std::min(int(py), H - 2);
            const double fx = px - x0, fy = py - y0;
            const double top = F(x0, y0) + (F(x0 + 1, y0) - F(x0, y0)) * fx;
            const double bottom = F(x0, y0 + 1) + (F(x0 + 1, y0 + 1) - F(x0, y0 + 1)) * fx;
            const double w = std::pow(std::sin(M_PI * (ix + 0.5) / n), 2) * std::pow(std::sin(M_PI * (iy + 0.5) / n), 2);
            const double f = w * (top + (bottom - top) * fy);
            sums[0] += 0.5 * (R(std::min(x + 1, W - 1), y) - R(std::max(x - 1, 0), y)) * f;
            sums[1] += 0.5 * (R(x, std::min(y + 1, H - 1)) - R(x, std::max(y - 1, 0))) * f;
            sums[2] += R(x, y) * f;
            sums[3] += f;
        }
    double sol[4];
    for (int i = 0; i < 4; ++i) {
        sol[i] = 0;
        // hinv is stored by columns, so entry (i, j) is at 4 · j + i.
        for (int j = 0; j < 4; ++j) sol[i] += double(hinv[size_t(4 * j + i)]) * sums[j];
    }
    // The negated test also refuses a NaN gain.
    if (!(sol[2] >= 0.2)) return s;
    // The solution's shift divided by the gain, clamped to ±0.75, is taken off the current shift;
    // the result is kept only within one pixel of (zx, zy).
    const double nx = s.sx - std::clamp(sol[0] / sol[2], -0.75, 0.75);
    const double ny = s.sy - std::clamp(sol[1] / sol[2], -0.75, 0.75);
    if (std::fabs(nx - s.zx) <= 1 && std::fabs(ny - s.zy) <= 1) {
        s.sx = static_cast<float>(nx);
        s.sy = static_cast<float>(ny);
    }
    return s;
}

// A context whose AP kernels take the bounds-checked edge path for every box.
ComputeContext* edgeOnlyContext() {
    // Built on first use and kept for the rest of the run; elementOnly sends every box down the
    // bounds-checked edge path.
    static ComputeContext* context = [] {
        KernelLibrary library;
        addAPKernels(library, KernelPath::elementOnly);
        return new ComputeContext(std::move(library));
    }();
    return context;
}

// A noisy reference of the refinement tests and a frame of the same texture
// moved by a fraction of a pixel, W × H each.
struct RefineImages {
    std::vector<float> ref, frame;
};
RefineImages refineImages(int W, int H, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.002f);
    // The reference is the texture at 0.8 scale with Gaussian noise of σ 0.002; the frame is 0.9
    // times the same texture moved by (0.37, −0.21), without noise.
    return {image(W, H, [&](double x, double y) { return texture(x * 0.8, y * 0.8) + noise(rng); }),
            image(W, H, [&](double x, double y) { return 0.9f * texture((x - 0.37) * 0.8, (y + 0.21) * 0.8); })};
}

TEST(APRefineTest, FastPathAndEdgePathGiveTheDoubleStep) {
    ComputeContext* const edgeOnly = edgeOnlyContext();
    constexpr int W = 150, H = 110;
    const auto [ref, frame] = refineImages(W, H, 11);
    struct Case {
        const char* name;
        APCorner corner;
        int size, step;
        float sx, sy;
    };
    const Case cases[] = {
        {"inside, step 1", {40, 30}, 32, 1, 0.3f, -0.2f},
        {"inside, step 2", {30, 20}, 64, 2, -0.45f, 0.6f},
        {"inside, step 2, negative whole shift", {30, 20}, 64, 2, -2.7f, -1.3f},
        {"inside, rows of 20 (a tail of 4)", {50, 40}, 40, 2, 0.25f, 0.1f},
        {"inside, step 1, rows of 20", {50, 40}, 20, 1, -0.6f, 0.45f},
        {"inside, step 3", {40, 30}, 48, 3, 0.2f, 0.3f},
        {"first column (gradient clamped)", {0, 30}, 32, 1, 0.3f, -0.2f},
        {"first row", {40, 0}, 32, 2, 0.3f, 0.2f},
        {"shift carries samples off the left", {1, 30}, 32, 1, -1.5f, 0.0f},
        {"last column reached by the shift", {W - 34, 40}, 32, 1, 1.4f, 0.2f},
        {"last row", {40, H - 32}, 32, 1, 0.2f, 0.1f},
        {"bottom right, box partly outside", {W - 20, H - 20}, 32, 1, 0.3f, 0.3f},
    };
    for (const Case& c : cases) {
        const std::array<float, 16> hinv = inverseNormalMatrix(ref, W, H, c.corner, c.size, c.step);
        // The window centre equals the start, so one step may move up to 0.75 without leaving it.
        const RefineState start{c.sx, c.sy, c.sx, c.sy};
        const RefineState want = refineInDouble(frame, ref, W, H, c.corner, c.size, c.step, hinv, start);
        // A case whose step does not move the shift could not tell a right answer from an
        // untouched record.
        ASSERT_NE(want.sx, start.sx) << c.name << ": the step must move the shift";
        // The same step on the engine, which picks fast or edge path per box, and on the context
        // that forces the edge path.
        for (ComputeContext* ctx : {ComputeContext::shared().get(), edgeOnly}) {
            auto state = bufferOf(std::vector<RefineState>{start});
            CommandBufferRef cb = ctx->makeCommandBuffer();
            ComputeEncoder enc = cb->makeComputeEncoder();
            enc.setBuffer(bufferOf(frame), 0);
            enc.setBuffer(bufferOf(ref), 1);
            enc.setBuffer(bufferOf(std::vector<APCorner>{c.corner}), 2);
            enc.setBuffer(state, 3);
            enc.setBytes(RefineParams{W, H, uint32_t(c.size), uint32_t(c.step)}, 4);
            enc.setBuffer(bufferOf(std::vector<float>(hinv.begin(), hinv.end())), 5);
            ctx->dispatchGroups(enc, "apRefine", 1, 1, 256);
            enc.endEncoding();
            cb->commit();
            cb->waitUntilCompleted();
            ASSERT_FALSE(cb->error());
            const RefineState got = valuesOf<RefineState>(state)[0];
            const char* path = ctx == edgeOnly ? "edge path" : "engine";
            // Both paths must agree with the host step in double to within 2e-5.
            EXPECT_NEAR(got.sx, want.sx, 2e-5) << c.name << ", " << path;
            EXPECT_NEAR(got.sy, want.sy, 2e-5) << c.name << ", " << path;
            EXPECT_EQ(got.zx, start.zx);
        }
    }
}

// Launches of several steps: the same as that many launches of one step, bit
// for bit, on the engine (fast and edge path) and on the edge path alone.
// The points take either path, cross from one to the other between steps,
// are refused part of the way or left alone.
std::vector<RefineState> refineLaunches(ComputeContext& ctx, const std::vector<float>& frame,
                                        const std::vector<float>& ref, const std::vector<APCorner>& corners,
                                        const std::vector<float>& matrices, const std::vector<RefineState>& start,
                                        RefineParams p, int launches) {
    // Encodes `launches` dispatches of apRefine on one encoder over one state buffer, then
    // commits, waits and returns every point's state.
    auto state = bufferOf(start);
    CommandBufferRef cb = ctx.makeCommandBuffer();
    ComputeEncoder enc = cb->makeComputeEncoder();
    enc.setBuffer(bufferOf(frame), 0);
    enc.setBuffer(bufferOf(ref), 1);
    enc.setBuffer(bufferOf(corners), 2);
    enc.setBuffer(state, 3);
    enc.setBytes(p, 4);
    enc.setBuffer(bufferOf(matrices), 5);
    for (int i = 0; i < launches; ++i) ctx.dispatchGroups(enc, "apRefine", int64_t(corners.size()), 1, 256);
    enc.endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_FALSE(cb->error());
    return valuesOf<RefineState>(state);
}

// Bitwise comparison of the four floats, so even a difference in the last bit, or between 0 and
// −0, counts.
bool sameBits(const RefineState& a, const RefineState& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

TEST(APRefineTest, SeveralStepsInOneLaunchEqualAsManyLaunches) {
    ComputeContext* const edgeOnly = edgeOnlyContext();
    constexpr uint32_t W = 150, H = 110;
    const auto [ref, frame] = refineImages(W, H, 12);
    struct Point {
        APCorner corner;
        RefineState start;
    };
    // Each point has its start shift and window centre: inside, near the edge, partly outside, one
    // whose centre differs from its start, and one left alone with a centre of 1e9.
    const Point points[] = {
        {{40, 30}, {1.2f, -1.0f, 1.2f, -1.0f}},       // inside, several steps to go
        {{30, 20}, {-0.5f, 0.6f, -0.5f, 0.6f}},
        {{50, 40}, {0.9f, 0.4f, 0.0f, 0.0f}},         // start shift elsewhere: later steps refused
        {{1, 30}, {-0.6f, 0.2f, -0.6f, 0.2f}},        // first column the reference reaches inside
        {{int(W) - 33, 40}, {1.2f, 0.1f, 1.2f, 0.1f}},  // from the edge path onto the fast one (size 32)
        {{0, 30}, {0.8f, -0.5f, 0.8f, -0.5f}},        // gradient clamped: edge path throughout
        {{int(W) - 20, int(H) - 20}, {0.3f, 0.3f, 0.3f, 0.3f}},  // partly outside
        {{60, 50}, {0.5f, 0.5f, 1e9f, 0.0f}},         // left alone
    };
    std::vector<APCorner> corners;
    std::vector<RefineState> start;
    for (const Point& pt : points) {
        corners.push_back(pt.corner);
        start.push_back(pt.start);
    }
    // Box sizes with their steps: 32 and 20 at step 1, 64 at step 2, 48 at step 3.
    for (const auto& [size, step] : {std::pair<uint32_t, uint32_t>{32, 1}, {64, 2}, {48, 3}, {20, 1}}) {
        std::vector<float> matrices;
        for (const APCorner& c : corners) {
            const auto m = inverseNormalMatrix(ref, W, H, c, int(size), int(step));
            matrices.insert(matrices.end(), m.begin(), m.end());
        }
        for (ComputeContext* ctx : {ComputeContext::shared().get(), edgeOnly}) {
            const char* path = ctx == edgeOnly ? "edge path" : "engine";
            std::vector<RefineState> before = start;
            for (uint32_t steps : {1u, 2u, 3u}) {
                // single takes `steps` launches of a record without a count; joined takes one
                // launch of a record whose count is `steps`; both start from the same state.
                const auto single = refineLaunches(*ctx, frame, ref, corners, matrices, start,
                                                   RefineParams{W, H, size, step, 0}, int(steps));
                const auto joined = refineLaunches(*ctx, frame, ref, corners, matrices, start,
                                                   RefineParams{W, H, size, step, steps}, 1);
                bool moved = false;
                for (size_t a = 0; a < corners.size(); ++a) {
                    EXPECT_TRUE(sameBits(joined[a], single[a]))
                        << "size " << size << ", step " << step << ", " << steps << " steps, " << path << ", point "
                        << a << ": " << joined[a].sx << "," << joined[a].sy << " against " << single[a].sx << ","
                        << single[a].sy;
                    // Some point must have moved since the previous count, or the comparison at
                    // this count would prove nothing.
                    moved = moved || !sameBits(single[a], before[a]);
                }
                EXPECT_TRUE(moved) << "size " << size << ", step " << step << ": step " << steps
                                   << " moves no point, so the case proves nothing";
                EXPECT_TRUE(sameBits(single.back(), start.back())) << "the point left alone";
                // The result of this count is what the next count must move away from.
                before = single;
            }
        }
    }
}

TEST(APRefineTest, RecordsWithoutAStepCountTakeOneStepAndLargeCountsAreRefused) {
    // A record filled without the count (0) takes one step: not none, not more.
    const RefineState none{0, 0, 0, 0};
    // Only the step count differs between the three runs, so count 0 must equal count 1, move the
    // point, and differ from count 2.
    const RefineState zero = refine({"count 0", 1.0f, {0.6f, -0.5f}, none, 0, 1, 0});
    const RefineState one = refine({"count 1", 1.0f, {0.6f, -0.5f}, none, 0, 1, 1});
    const RefineState two = refine({"count 2", 1.0f, {0.6f, -0.5f}, none, 0, 1, 2});
    EXPECT_TRUE(sameBits(zero, one));
    EXPECT_FALSE(sameBits(one, none));
    EXPECT_FALSE(sameBits(two, one));
    constexpr uint32_t W = 96, H = 96;
    const auto img = bufferOf(image(W, H, texture));
    const auto corners = bufferOf(std::vector<APCorner>{{32, 32}});
    const auto matrices = bufferOf(std::vector<float>(16, 0.0f));
    auto attempt = [&](uint32_t steps) {
        KernelLaunch k;
        k.buffer(0, img).buffer(1, img).buffer(2, corners).buffer(3, bufferOf(std::vector<RefineState>(1)));
        k.record(4, RefineParams{W, H, 32, 1, steps}).buffer(5, matrices).groups("apRefine", 1, 1);
        return k.run();
    };
    // 64 is the largest count accepted; 65 and the largest uint32 throw before any launch. The
    // zero matrix only makes the steps refused, so the launch with 64 still succeeds.
    EXPECT_THROW(attempt(65), std::invalid_argument);
    EXPECT_THROW(attempt(std::numeric_limits<uint32_t>::max()), std::invalid_argument);
    EXPECT_FALSE(attempt(64));
}

} // namespace
