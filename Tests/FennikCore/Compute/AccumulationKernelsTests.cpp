// accumulateGlobal, accumulateAP and the drizzle gather.

#include "Compute/AccumulationKernels.hpp"
#include "Compute/KernelParams.hpp"
#include "Compute/Sampler.hpp"

#include "Support/KernelLaunch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

using namespace fennik;
using fennik::test::bufferOf;
using fennik::test::KernelLaunch;
using fennik::test::valuesOf;

namespace {

// Fills w*h*c floats from a fixed seed, so each run sees the same frame; the range 0.1 to 1 keeps
// every sample above zero. The tests read it as whole planes, one after another: element c*w*h +
// y*w + x.
std::vector<float> randomPlanes(uint32_t w, uint32_t h, uint32_t c, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0.1f, 1.0f);
    std::vector<float> v(size_t(w) * h * c);
    for (float& x : v) x = d(rng);
    return v;
}

// `p{}` zeroes every field not set here, so `apSize`, `mode`, `pixfrac` and `kappa` start at 0.
// With `pixfrac` 0 the AP path takes the bilinear branch. Weight 1 and gain 1 make each added
// value equal to the plain sample.
AccParams accParams(uint32_t w, uint32_t h, uint32_t c, uint32_t ow, uint32_t oh, float scale) {
    AccParams p{};
    p.width = w;
    p.height = h;
    p.channels = c;
    p.outWidth = ow;
    p.outHeight = oh;
    p.scale = scale;
    p.weight = 1;
    p.gain = 1;
    return p;
}

// MARK: accumulateGlobal

TEST(AccumulateGlobalTest, AddsTheShiftedFrameAndSkipsPointsOutside) {
    constexpr uint32_t W = 150, H = 12, C = 3;  // wide enough for whole pieces of a row inside
    const auto frame = randomPlanes(W, H, C, 1);
    AccParams p = accParams(W, H, C, W, H, 1.0f);
    p.weight = 2.0f;
    p.gain = 0.5f;
    // A positive tx and a negative ty push sample points past the right edge and above the top
    // row, so both kinds of skipped point occur.
    const float tx = 3.25f, ty = -1.5f;
    // Both accumulators start at 1, not 0, so the test can tell adding from overwriting; skipped
    // points must still read 1.
    auto num = bufferOf(std::vector<float>(W * H * C, 1.0f));
    auto den = bufferOf(std::vector<float>(W * H, 1.0f));
    KernelLaunch k;
    k.buffer(0, bufferOf(frame)).buffer(1, num).buffer(2, den).record(3, p);
    k.record(4, KernelFloat2{tx, ty}).grid("accumulateGlobal", W, H);
    ASSERT_FALSE(k.run());
    const auto n = valuesOf<float>(num);
    const auto d = valuesOf<float>(den);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            const size_t o = y * W + x;
            const float ix = float(x) + tx, iy = float(y) + ty;
            // Only two bounds are tested because tx > 0 keeps ix >= 0 and ty = -1.5 keeps iy <= H
            // - 1. For example, x = 146 gives ix = 149.25, which is outside because W - 1 = 149.
            const bool inside = ix <= W - 1 && iy >= 0;
            // The kernel adds `weight` to den, so 1 + 2 = 3 where the point is inside.
            EXPECT_EQ(d[o], inside ? 3.0f : 1.0f) << x << "," << y;
            for (uint32_t c = 0; c < C; ++c) {
                float v = 0;
                if (inside) {
                    ASSERT_TRUE(sampleBilinear(frame.data() + c * W * H, W, H, ix, iy, v));
                }
                // Num gains weight * gain * sample per channel, so 1 + 2 * 0.5 * v; gain does not
                // enter den.
                EXPECT_FLOAT_EQ(n[c * W * H + o], inside ? 1.0f + 2.0f * 0.5f * v : 1.0f) << x << "," << y;
            }
        }
}

// With scale 2, output pixel x maps to input (x + 0.5) / 2 - 0.5. Here the shift comes from a
// buffer in slot 4 instead of a record.
TEST(AccumulateGlobalTest, ScalesAndTakesTheShiftFromABuffer) {
    constexpr uint32_t W = 8, H = 6;
    std::vector<float> frame(W * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) frame[y * W + x] = float(x) + 10.0f * float(y);  // bilinear is exact
    const uint32_t OW = 16, OH = 12;
    auto num = Buffer::make(OW * OH * sizeof(float));
    auto den = Buffer::make(OW * OH * sizeof(float));
    KernelLaunch k;
    k.buffer(0, bufferOf(frame)).buffer(1, num).buffer(2, den).record(3, accParams(W, H, 1, OW, OH, 2.0f));
    // The buffer holds tx = 0.5 and ty = 0.
    k.buffer(4, bufferOf(std::vector<float>{0.5f, 0.0f})).grid("accumulateGlobal", OW, OH);
    ASSERT_FALSE(k.run());
    const auto n = valuesOf<float>(num);
    const auto d = valuesOf<float>(den);
    for (uint32_t y = 0; y < OH; ++y)
        for (uint32_t x = 0; x < OW; ++x) {
            // Worked case: x = 0 gives ix = 0.25, which is inside. y = 0 gives iy = -0.25, so the
            // whole top output row falls outside.
            const float ix = (x + 0.5f) / 2 - 0.5f + 0.5f, iy = (y + 0.5f) / 2 - 0.5f;
            const bool inside = ix >= 0 && iy >= 0 && ix <= W - 1 && iy <= H - 1;
            EXPECT_EQ(d[y * OW + x], inside ? 1.0f : 0.0f) << x << "," << y;
            if (inside) {
                // The frame is linear in x and y, so bilinear sampling reproduces ix + 10 * iy
                // exactly, even between pixels.
                EXPECT_FLOAT_EQ(n[y * OW + x], ix + 10 * iy) << x << "," << y;
            }
        }
}

// MARK: drizzle gather

TEST(DrizzleGatherTest, ScaleOneAndPixfracOneReturnsTheInputPixel) {
    constexpr uint32_t W = 6, H = 5, C = 3;
    const auto frame = randomPlanes(W, H, C, 2);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            // Preset to -1 so that a channel the gather did not write fails the comparison.
            float v[3] = {-1, -1, -1};
            // With scale 1 and pixfrac 1 at an integer position, the drop covers exactly one input
            // pixel. The weight is 1 and the value is that pixel.
            EXPECT_FLOAT_EQ(drizzleGather(frame.data(), W, H, C, 1.0f, 1.0f, float(x), float(y), v), 1.0f);
            for (uint32_t c = 0; c < C; ++c) EXPECT_EQ(v[c], frame[c * W * H + y * W + x]);
        }
}

TEST(DrizzleGatherTest, OverlapsWeighTheirPixels) {
    // The plane is stored row by row: row 0 is {1, 2} and row 1 is {3, 4}.
    const std::vector<float> plane = {1, 2, 3, 4};  // 2 × 2
    float v = 0;
    // Half-way between two pixels with scale 1 and pixfrac 1: equal halves.
    EXPECT_FLOAT_EQ(drizzleGather(plane.data(), 2, 2, 1, 1.0f, 1.0f, 0.5f, 0.0f, &v), 1.0f);
    EXPECT_FLOAT_EQ(v, 1.5f);
    // Scale 2, pixfrac 0.5: an output pixel of side 0.5 covers a quarter of a drop of side 0.5.
    EXPECT_FLOAT_EQ(drizzleGather(plane.data(), 2, 2, 1, 2.0f, 0.5f, 0.25f, 0.25f, &v), 0.0625f * 4 / 0.25f);
    EXPECT_FLOAT_EQ(v, 1.0f);
    // No overlap, or a coordinate that is not a number: no value.
    v = 9;
    // x = 5 lies far past the 2-wide plane; the next two calls cover NaN and huge coordinates.
    EXPECT_EQ(drizzleGather(plane.data(), 2, 2, 1, 1.0f, 0.5f, 5.0f, 0.0f, &v), 0.0f);
    EXPECT_EQ(drizzleGather(plane.data(), 2, 2, 1, 1.0f, 0.5f, std::nanf(""), 0.0f, &v), 0.0f);
    EXPECT_EQ(drizzleGather(plane.data(), 2, 2, 1, 1.0f, 0.5f, -1e30f, 1e30f, &v), 0.0f);
    // A zero weight must leave the output untouched.
    EXPECT_EQ(v, 9.0f);
}

// MARK: accumulateAP

struct APAccumulators {
    // `num` holds one plane per channel; the other five hold one plane each, as `makeAccumulators`
    // sizes them.
    BufferRef num, den, sq, mean, m2, w;
};

APAccumulators makeAccumulators(uint32_t ow, uint32_t oh, uint32_t c) {
    const size_t plane = size_t(ow) * oh * sizeof(float);
    return {Buffer::make(plane * c), Buffer::make(plane), Buffer::make(plane),
            Buffer::make(plane),     Buffer::make(plane), Buffer::make(plane)};
}

// Binds frame, accumulators, params, selections and gains to slots 0–9. It launches an m × m grid
// with one z layer per selection and treats a false result from `run()` as success.
void accumulateAP(const std::vector<float>& frame, const AccParams& p, const std::vector<APSelection>& sel,
                  const std::vector<float>& gains, const APAccumulators& acc, uint32_t m) {
    KernelLaunch k;
    k.buffer(0, bufferOf(frame)).buffer(1, acc.num).buffer(2, acc.den).record(3, p);
    k.buffer(4, bufferOf(sel)).buffer(5, bufferOf(gains));
    k.buffer(6, acc.sq).buffer(7, acc.mean).buffer(8, acc.m2).buffer(9, acc.w);
    k.grid("accumulateAP", m, m, int64_t(sel.size()));
    ASSERT_FALSE(k.run());
}

// The side in output pixels of the grid that one box needs. For example, apSize 16 at scale 2
// gives ceil(32) + 1 = 33.
uint32_t boxSide(uint32_t apSize, float scale) {
    return static_cast<uint32_t>(std::ceil(scale * float(apSize))) + 1;
}

// The Hann weight is sin²(πu)·sin²(πv). Boxes half a box apart give sin²(πu) + sin²(π(u + ½)) =
// sin² + cos² = 1 along each axis, so interior pixels weigh 1. Num must then be den * gain 2 *
// value 0.5.
TEST(AccumulateAPTest, HannBoxesAtHalfBoxSpacingAddToAConstantWeight) {
    constexpr uint32_t W = 64, H = 64, A = 16;
    const std::vector<float> frame(W * H, 0.5f);
    for (float scale : {1.0f, 2.0f}) {
        std::vector<APSelection> sel;
        // For A = 16 and 64 pixels, the origins are 0, 8, …, 48; the last box ends exactly at the
        // edge.
        for (int y = 0; y + int(A) <= int(H); y += A / 2)
            for (int x = 0; x + int(A) <= int(W); x += A / 2) sel.push_back({float(x), float(y), 0.0f, 0.0f});
        const uint32_t OW = uint32_t(W * scale), OH = uint32_t(H * scale);
        AccParams p = accParams(W, H, 1, OW, OH, scale);
        p.apSize = A;
        auto acc = makeAccumulators(OW, OH, 1);
        accumulateAP(frame, p, sel, std::vector<float>(sel.size(), 2.0f), acc, boxSide(A, scale));
        const auto den = valuesOf<float>(acc.den);
        const auto num = valuesOf<float>(acc.num);
        // Away from the border (pixel centres half a box inside) every pixel weighs 1.
        auto interior = [&](uint32_t o, uint32_t n) {
            // r is the output pixel centre in input coordinates. Interior means two boxes cover it
            // on this axis. At scale 2, x = 16 gives r = 7.75, which is skipped, and x = 17 gives
            // r = 8.25, which is kept.
            const float r = (float(o) + 0.5f) / scale - 0.5f;
            return r >= A / 2 && r <= n - A / 2;
        };
        for (uint32_t y = 0; y < OH; ++y)
            for (uint32_t x = 0; x < OW; ++x) {
                if (!interior(x, W) || !interior(y, H)) continue;
                EXPECT_NEAR(den[y * OW + x], 1.0f, 2e-6) << "scale " << scale << " at " << x << "," << y;
                EXPECT_NEAR(num[y * OW + x], den[y * OW + x] * 2.0f * 0.5f, 2e-6);
            }
    }
}

// The kernel's per-element rule, one element after another in launch order.
void referenceAccumulateAP(const std::vector<float>& frame, const AccParams& p, const std::vector<APSelection>& sel,
                           const std::vector<float>& gains, uint32_t m, std::vector<float>& num,
                           std::vector<float>& den, std::vector<float>& sq) {
    // The box side in output pixels. Grid threads at or beyond boxO + 1 do nothing, so an
    // oversized m does not change the result.
    const float boxO = float(p.apSize) * p.scale;
    const size_t plane = size_t(p.outWidth) * p.outHeight, inPlane = size_t(p.width) * p.height;
    for (size_t k = 0; k < sel.size(); ++k)
        for (uint32_t y = 0; y < m; ++y)
            for (uint32_t x = 0; x < m; ++x) {
                if (float(x) >= boxO + 1 || float(y) >= boxO + 1) continue;
                // The box origin is floor(ax * scale). A negative ax can give negative ox, which
                // the next check drops.
                const int64_t ox = int64_t(std::floor(sel[k].ax * p.scale)) + x;
                const int64_t oy = int64_t(std::floor(sel[k].ay * p.scale)) + y;
                if (ox < 0 || oy < 0 || ox >= p.outWidth || oy >= p.outHeight) continue;
                const float rx = (float(ox) + 0.5f) / p.scale - 0.5f, ry = (float(oy) + 0.5f) / p.scale - 0.5f;
                // u and v are the position inside the box from 0 to 1; points outside the box are
                // skipped.
                const float u = (rx - sel[k].ax) / float(p.apSize), v = (ry - sel[k].ay) / float(p.apSize);
                if (u < 0 || u > 1 || v < 0 || v > 1) continue;
                const float su = std::sin(std::numbers::pi_v<float> * u), sv = std::sin(std::numbers::pi_v<float> * v);
                float w = (su * su) * (sv * sv);
                // The Hann weight is 0 at u or v equal to 0 or 1, so the box edges add nothing,
                // not even to den.
                if (w <= 0) continue;
                float val[3];
                // Each selection's own shift moves the sample point in the input frame.
                const float px = rx + sel[k].tx, py = ry + sel[k].ty;
                // A positive `pixfrac` selects the drizzle gather, and its returned weight scales
                // w. Otherwise each channel is sampled bilinearly, and one channel outside drops
                // the whole pixel.
                if (p.pixfrac > 0) {
                    const float dw = drizzleGather(frame.data(), p.width, p.height, p.channels, p.scale, p.pixfrac, px,
                                                   py, val);
                    if (dw <= 0) continue;
                    w *= dw;
                } else {
                    bool inside = true;
                    for (uint32_t c = 0; c < p.channels; ++c)
                        inside = inside && sampleBilinear(frame.data() + c * inPlane, p.width, p.height, px, py, val[c]);
                    if (!inside) continue;
                }
                float s = 0;
                for (uint32_t c = 0; c < p.channels; ++c) s += val[c];
                // l is the gained mean over channels. Only mode 1 uses it, adding w * l² to sq.
                const float l = gains[k] * s / float(p.channels);
                const size_t o = size_t(oy) * p.outWidth + size_t(ox);
                // Gain scales num but not den, so num / den is the gain-weighted mean value.
                for (uint32_t c = 0; c < p.channels; ++c) num[c * plane + o] += w * gains[k] * val[c];
                den[o] += w;
                if (p.mode == 1) sq[o] += w * l * l;
            }
}

// Checks the kernel against the sequential reference above for eight mixes of scale, pixfrac, box
// size, mode and channel count.
TEST(AccumulateAPTest, OverlappingSelectionsAddAsOneAfterAnother) {
    constexpr uint32_t W = 70, H = 50, C = 3;
    const auto frame = randomPlanes(W, H, C, 3);
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> shift(-2.5f, 2.5f), gain(0.7f, 1.3f);
    struct Case {
        float scale, pixfrac;
        uint32_t apSize, mode, channels;
    };
    const Case cases[] = {{1.0f, 0.0f, 16, 0, 3}, {1.0f, 0.0f, 12, 1, 3}, {1.5f, 0.0f, 12, 1, 1},
                          {2.0f, 0.7f, 10, 1, 3}, {1.0f, 1.0f, 14, 0, 1}, {3.0f, 0.4f, 8, 0, 3},
                          {0.5f, 0.5f, 20, 0, 3}, {0.05f, 1.0f, 40, 1, 3}};  // the last gathers per pixel
    for (const Case& c : cases) {
        std::vector<APSelection> sel;
        // Origins start at -6 and step by half a box, so the first boxes reach outside the frame
        // and overlap their neighbours.
        for (int y = -6; y < int(H); y += int(c.apSize / 2))
            for (int x = -6; x < int(W); x += int(c.apSize / 2))  // the first ones reach outside
                sel.push_back({float(x), float(y), shift(rng), shift(rng)});
        std::vector<float> gains(sel.size());
        for (float& g : gains) g = gain(rng);
        const uint32_t OW = uint32_t(std::lround(W * c.scale)), OH = uint32_t(std::lround(H * c.scale));
        AccParams p = accParams(W, H, c.channels, OW, OH, c.scale);
        p.apSize = c.apSize;
        p.mode = c.mode;
        p.pixfrac = c.pixfrac;
        const uint32_t m = boxSide(c.apSize, c.scale);
        // Takes the first `channels` planes of the three-plane frame.
        std::vector<float> planes(frame.begin(), frame.begin() + ptrdiff_t(W * H * c.channels));
        auto acc = makeAccumulators(OW, OH, c.channels);
        accumulateAP(planes, p, sel, gains, acc, m);
        std::vector<float> num(size_t(OW) * OH * c.channels), den(size_t(OW) * OH), sq(size_t(OW) * OH);
        referenceAccumulateAP(planes, p, sel, gains, m, num, den, sq);
        const auto gotNum = valuesOf<float>(acc.num), gotDen = valuesOf<float>(acc.den), gotSq = valuesOf<float>(acc.sq);
        size_t wrong = 0;
        // Mismatches are counted with a relative tolerance of 1e-6 * (1 + |reference|) instead of
        // stopping at the first one.
        for (size_t i = 0; i < num.size(); ++i) wrong += std::fabs(gotNum[i] - num[i]) > 1e-6f * (1 + std::fabs(num[i]));
        for (size_t i = 0; i < den.size(); ++i) {
            wrong += std::fabs(gotDen[i] - den[i]) > 1e-6f * (1 + den[i]);
            wrong += std::fabs(gotSq[i] - sq[i]) > 1e-6f * (1 + sq[i]);
        }
        EXPECT_EQ(wrong, 0u) << "scale " << c.scale << " pixfrac " << c.pixfrac;
        double total = 0;
        for (float v : gotDen) total += v;
        // Requires total weight above a quarter of the output pixels, so a case where every point
        // was skipped cannot pass by matching zeros.
        EXPECT_GT(total, 0.25 * OW * OH);
    }
}

TEST(AccumulateAPTest, DrizzleWithScaleOneAndPixfracOneAddsTheShiftedPixel) {
    constexpr uint32_t W = 24, H = 20, A = 16;
    const auto frame = randomPlanes(W, H, 1, 5);
    AccParams p = accParams(W, H, 1, W, H, 1.0f);
    p.apSize = A;
    p.pixfrac = 1.0f;
    auto acc = makeAccumulators(W, H, 1);
    // One box at input (4, 2) with shift (2, -1) and gain 1, over a 17 × 17 grid.
    accumulateAP(frame, p, {{4.0f, 2.0f, 2.0f, -1.0f}}, {1.0f}, acc, A + 1);
    const auto num = valuesOf<float>(acc.num), den = valuesOf<float>(acc.den);
    // The ranges leave out the box edges, x = 4, x = 20, y = 2 and y = 18, where the Hann weight
    // is 0 and den stays 0.
    for (uint32_t y = 3; y < 2 + A; ++y)
        for (uint32_t x = 5; x < 4 + A; ++x) {
            const size_t o = y * W + x;
            ASSERT_GT(den[o], 0.0f);
            // Dividing num by den cancels the Hann weight, leaving the pixel one row up and two
            // columns right.
            EXPECT_FLOAT_EQ(num[o] / den[o], frame[(y - 1) * W + x + 2]) << x << "," << y;
        }
}

// Five frames (or two) of one constant value each, through a mode-1 pass, the
// statistics, and a mode-2 pass; returns the mode-2 mean at the box centre.
float rejectionPass(const std::vector<float>& values, float kappa) {
    constexpr uint32_t W = 16, H = 16, A = 16;
    AccParams p = accParams(W, H, 1, W, H, 1.0f);
    p.apSize = A;
    p.kappa = kappa;
    auto acc = makeAccumulators(W, H, 1);
    const std::vector<APSelection> sel = {{0, 0, 0, 0}};
    // The mode-1 pass fills num, den and sq.
    p.mode = 1;
    for (float v : values) accumulateAP(std::vector<float>(W * H, v), p, sel, {1.0f}, acc, A + 1);
    const size_t plane = W * H;
    // The accumulators are read and written through `contents`, between the two launches.
    float* num = acc.num->contents<float>();
    float* den = acc.den->contents<float>();
    // Turns the sums into per-pixel statistics: w is the total weight, mean is num / den and m2 is
    // sq / den. Num and den are then cleared so that the mode-2 pass starts from zero.
    for (size_t o = 0; o < plane; ++o) {
        acc.w->contents<float>()[o] = den[o];
        acc.mean->contents<float>()[o] = den[o] > 0 ? num[o] / den[o] : 0;
        acc.m2->contents<float>()[o] = den[o] > 0 ? acc.sq->contents<float>()[o] / den[o] : 0;
        num[o] = den[o] = 0;
    }
    p.mode = 2;
    for (float v : values) accumulateAP(std::vector<float>(W * H, v), p, sel, {1.0f}, acc, A + 1);
    const size_t centre = 8 * W + 8;
    // At the centre, u = v = 0.5, so the Hann weight is at its maximum of 1.
    return num[centre] / den[centre];
}

TEST(AccumulateAPTest, LeaveOneOutRejection) {
    struct Case {
        const char* name;
        std::vector<float> values;
        float expected;
    };
    // Expected results: the 0.9 outlier is dropped, leaving 0.5. The pair keeps both values,
    // giving (0.5 + 0.9) / 2 = 0.7. The close five average to 2.5 / 5 = 0.5.
    const Case cases[] = {
        {"one outlier among five", {0.5f, 0.5f, 0.9f, 0.5f, 0.5f}, 0.5f},
        {"two samples of equal weight: none rejected", {0.5f, 0.9f}, 0.7f},
        {"five close samples: none rejected", {0.50f, 0.52f, 0.48f, 0.51f, 0.49f}, 0.5f},
    };
    for (const Case& c : cases) EXPECT_NEAR(rejectionPass(c.values, 2.5f), c.expected, 1e-5) << c.name;
}

TEST(AccumulateAPTest, LaunchesThatWouldReachOutsideTheirBuffersAreRefused) {
    constexpr uint32_t W = 16, H = 16;
    auto frame = bufferOf(std::vector<float>(W * H));
    auto plane = Buffer::make(W * H * sizeof(float));
    auto sel = bufferOf(std::vector<APSelection>(2));
    auto gains = bufferOf(std::vector<float>(2, 1.0f));
    // Only builds the grid and never runs it, so each throw comes from the size checks made when
    // the launch is set up.
    auto attempt = [&](AccParams p, BufferRef den, BufferRef sq) {
        KernelLaunch k;
        k.buffer(0, frame).buffer(1, plane).buffer(2, den).record(3, p).buffer(4, sel).buffer(5, gains);
        k.buffer(6, sq).buffer(7, plane).buffer(8, plane).buffer(9, plane);
        k.grid("accumulateAP", 17, 17, 2);
    };
    AccParams p = accParams(W, H, 1, W, H, 1.0f);
    p.apSize = 16;
    // A 4-byte buffer, large enough for one float.
    auto dummy = Buffer::make(4);
    // In mode 0 an sq buffer holding one float is accepted.
    EXPECT_NO_THROW(attempt(p, plane, dummy));
    // A den of one float is too small for 16 × 16 pixels.
    EXPECT_THROW(attempt(p, dummy, dummy), std::invalid_argument);
    p.mode = 1;
    // Mode 1 writes sq, so the same one-float sq is now refused.
    EXPECT_THROW(attempt(p, plane, dummy), std::invalid_argument);
    p.mode = 0;
    p.channels = 2;  // the frame holds one plane only
    EXPECT_THROW(attempt(p, plane, dummy), std::invalid_argument);
    p.channels = 0;
    // Zero channels is refused as well.
    EXPECT_THROW(attempt(p, plane, dummy), std::invalid_argument);
    p.channels = 1;
    // With outWidth 17 the 16 × 16 planes are too small for the output.
    p.outWidth = 17;
    EXPECT_THROW(attempt(p, plane, dummy), std::invalid_argument);
}

} // namespace
