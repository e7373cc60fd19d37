/*
 * Tests PhaseCorrelator, which measures the shift of a patch of one image against the same-sized
 * patch of a reference image. A direct double-precision computation checks its sign, scale and
 * peak. Further tests cover the optional low-pass, whole, sub-pixel and wrapped moves, and the
 * peak refinement alone through locatePeak. They also cover flat and noisy input, replacing the
 * reference, argument checks and concurrent use. Each measurement calls setReference before shift
 * at the same patch offset, as the measure helper does.
 */
#include "Engine/PhaseCorrelator.hpp"

#include "Support/SyntheticImage.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cmath>
#include <complex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace fennik;
using fennik::test::blobTexture;
using fennik::test::noiseImage;
using fennik::test::periodicTexture;

namespace {

using ComplexD = std::complex<double>;

// The whole measurement written out directly in double precision: mean
// removal, window, direct DFT, cross-power over the square root of its
// magnitude (times the Gaussian low-pass exp(−2π²σ²|k|²) when sigma is
// given), direct inverse DFT, first maximum, parabola, wrap.
PhaseCorrelator::Measurement naiveShift(const std::vector<float>& ref, const std::vector<float>& img, int64_t n,
                                        double sigma = 0) {
    // Separable window with one factor per axis. It is 0 at k = 0 and largest at k = n/2, where 1
    // − cos equals 2. For n = 16, w[8] = 2·0.8165 and w[4] = 0.8165, as WindowAndSize expects.
    std::vector<double> w(static_cast<std::size_t>(n));
    for (int64_t k = 0; k < n; ++k) w[static_cast<std::size_t>(k)] = 0.8165 * (1 - std::cos(2 * M_PI * static_cast<double>(k) / static_cast<double>(n)));
    // Direct 2-D DFT at O(n⁴) cost: sign −1 gives the forward transform and +1 the inverse. No
    // 1/n² factor is applied, so the inverse comes out n² times too large until the final
    // division.
    const auto dft = [n](const std::vector<ComplexD>& in, int sign) {
        std::vector<ComplexD> out(in.size());
        for (int64_t ky = 0; ky < n; ++ky)
            for (int64_t kx = 0; kx < n; ++kx)
                for (int64_t y = 0; y < n; ++y)
                    for (int64_t x = 0; x < n; ++x) {
                        const double a = sign * 2 * M_PI * static_cast<double>(kx * x + ky * y) / static_cast<double>(n);
                        out[static_cast<std::size_t>(ky * n + kx)] += in[static_cast<std::size_t>(y * n + x)] * std::polar(1.0, a);
                    }
        return out;
    };
    const auto prepare = [&](const std::vector<float>& p) {
        double mean = 0;
        for (float v : p) mean += v;
        // The mean over all n² samples is removed before windowing, so a bright constant level
        // does not swamp frequency zero.
        mean /= static_cast<double>(n * n);
        std::vector<ComplexD> c(p.size());
        for (int64_t y = 0; y < n; ++y)
            for (int64_t x = 0; x < n; ++x)
                c[static_cast<std::size_t>(y * n + x)] =
                    (p[static_cast<std::size_t>(y * n + x)] - mean) * w[static_cast<std::size_t>(x)] * w[static_cast<std::size_t>(y)];
        return dft(c, -1);
    };
    const auto R = prepare(ref), F = prepare(img);
    std::vector<ComplexD> C(R.size());
    for (std::size_t i = 0; i < C.size(); ++i) {
        const ComplexD c = F[i] * std::conj(R[i]);
        // Dividing by √|c| leaves half of the magnitude in place. The 1e-20 floor avoids a
        // division by zero where a frequency is empty; for a flat patch c = 0 and the term stays
        // 0.
        C[i] = c / std::max(std::sqrt(std::abs(c)), 1e-20);
        // Maps an index to a signed frequency in cycles per pixel, with indices above n/2 made
        // negative. For n = 16, k = 3 gives 3/16 and k = 12 gives −4/16.
        const auto signedFrequency = [n](int64_t k) { return static_cast<double>(k <= n / 2 ? k : k - n) / static_cast<double>(n); };
        const double kx = signedFrequency(static_cast<int64_t>(i) % n), ky = signedFrequency(static_cast<int64_t>(i) / n);
        // With sigma 0 the factor is exactly 1. Otherwise a Gaussian in |k|² damps high
        // frequencies more the larger sigma is.
        C[i] *= std::exp(-2 * M_PI * M_PI * sigma * sigma * (kx * kx + ky * ky));
    }
    const auto s = dft(C, +1);
    std::size_t best = 0;
    // The strict > keeps the first maximum in row-major order when values tie, as locatePeak is
    // expected to do.
    for (std::size_t i = 1; i < s.size(); ++i)
        if (s[i].real() > s[best].real()) best = i;
    const int64_t px = static_cast<int64_t>(best) % n, py = static_cast<int64_t>(best) / n;
    const double E = s[best].real();
    // Reads the surface cyclically, so column 0 has column n−1 as its left neighbour and row 0 has
    // row n−1 above it.
    const auto at = [&](int64_t x, int64_t y) { return s[static_cast<std::size_t>(((y + n) % n) * n + (x + n) % n)].real(); };
    const auto vertex = [&](double a, double b) {
        const double den = a - 2 * E + b;
        // Vertex of the parabola through a, E, b, measured from the centre sample; a flat triple
        // gives no correction. For a = 0.5, E = 1, b = 1: den = −0.5 and (−0.5)(0.5)/(−0.5) = 0.5,
        // half a pixel towards b.
        return std::fabs(den) < 1e-12 ? 0.0 : (a - b) * 0.5 / den;
    };
    double x = static_cast<double>(px) + vertex(at(px - 1, py), at(px + 1, py));
    double y = static_cast<double>(py) + vertex(at(px, py - 1), at(px, py + 1));
    // Positions beyond n/2 wrap to negative shifts, while exactly n/2 stays positive.
    if (x > static_cast<double>(n / 2)) x -= static_cast<double>(n);
    if (y > static_cast<double>(n / 2)) y -= static_cast<double>(n);
    // The peak is divided by n² to undo the unnormalised inverse transform.
    return {static_cast<float>(x), static_cast<float>(y), static_cast<float>(E / static_cast<double>(n * n))};
}

PhaseCorrelator::Measurement measure(int64_t n, const std::vector<float>& ref, const std::vector<float>& img,
                                     int64_t width, int64_t ox, int64_t oy, float lowPassSigma = 0) {
    // A fresh correlator per call: the reference is set first, then the second image is measured
    // at the same offset.
    PhaseCorrelator pc(n);
    pc.setReference(ref, width, ox, oy);
    return pc.shift(img, width, ox, oy, lowPassSigma);
}

// Sign, scale and peak of the whole measurement against the direct DFT,
// plain and low-passed.
TEST(PhaseCorrelator, MatchesTheDirectComputationOnASmallPatch) {
    // A 16×16 patch at (12, 12) inside a 40×40 image, small enough for the n⁴ direct DFT.
    const int64_t n = 16, width = 40, o = 12;
    const auto refImage = blobTexture(width, width, 0, 0, 3);
    const auto image = blobTexture(width, width, 2.3, -1.4, 3);
    const auto patchOf = [&](const std::vector<float>& im) {
        std::vector<float> p;
        for (int64_t y = o; y < o + n; ++y)
            for (int64_t x = o; x < o + n; ++x) p.push_back(im[static_cast<std::size_t>(y * width + x)]);
        return p;
    };
    for (float sigma : {0.0f, 0.8f}) {
        SCOPED_TRACE(sigma);
        // Each sigma is measured both by the class and by the direct computation on the same
        // cut-out patches.
        const auto got = measure(n, refImage, image, width, o, o, sigma);
        const auto want = naiveShift(patchOf(refImage), patchOf(image), n, sigma);
        EXPECT_NEAR(got.x, want.x, 1e-3);
        EXPECT_NEAR(got.y, want.y, 1e-3);
        EXPECT_NEAR(got.peak, want.peak, 1e-4 * want.peak);
        // Content moved right and up comes out with a positive x and a negative y.
        EXPECT_GT(got.x, 1.5f);
        EXPECT_LT(got.y, -0.8f);
    }
}

// Fine detail that both patches share unmoved (as demosaicing gives the
// colour planes) pulls the plain measurement towards zero; the low-passed
// one finds the move of the content.
TEST(PhaseCorrelator, LowPassLeavesOutSharedFineDetail) {
    const int64_t width = 160, height = 140, n = 128, ox = (width - n) / 2, oy = (height - n) / 2;
    // The same noise is added to both images, so this detail correlates at shift zero whatever the
    // texture does.
    const auto detail = noiseImage(width, height, 0, 0.04f, 5);
    auto withDetail = [&](std::vector<float> image) {
        for (std::size_t i = 0; i < image.size(); ++i) image[i] += detail[i];
        return image;
    };
    const auto ref = withDetail(blobTexture(width, height, 0, 0, 7));
    const auto img = withDetail(blobTexture(width, height, 1.6, -1.2, 7));
    const auto plain = measure(n, ref, img, width, ox, oy);
    // The shared detail wins the plain measurement, which lands within one pixel of zero, far from
    // the true (1.6, −1.2).
    EXPECT_LT(std::hypot(plain.x, plain.y), 1.0) << plain.x << ", " << plain.y;
    // Sigma 4 damps the fine detail enough for the content's move to win.
    const auto lowPassed = measure(n, ref, img, width, ox, oy, 4);
    EXPECT_NEAR(lowPassed.x, 1.6, 0.15);
    EXPECT_NEAR(lowPassed.y, -1.2, 0.15);
    EXPECT_GT(lowPassed.peak, 0.02f);
}

TEST(PhaseCorrelator, IdenticalPatchesGiveNoShiftAndTheLargestPeak) {
    const int64_t n = 64;
    const auto ref = blobTexture(100, 90, 0, 0);
    // A 64 patch at (20, 13) of a 100×90 image compared with itself.
    const auto same = measure(n, ref, ref, 100, 20, 13);
    EXPECT_NEAR(same.x, 0, 1e-4);
    EXPECT_NEAR(same.y, 0, 1e-4);
    EXPECT_GT(same.peak, 0.1f);
    // Any moved content peaks lower against the same reference.
    for (double d : {0.5, 1.0, 3.0}) {
        const auto moved = measure(n, ref, blobTexture(100, 90, d, -d), 100, 20, 13);
        EXPECT_LT(moved.peak, same.peak) << d;
    }
}

struct ShiftCase {
    const char* name;
    double dx, dy;
};

void PrintTo(const ShiftCase& c, std::ostream* out) { *out << "(" << c.dx << ", " << c.dy << ")"; }

class PhaseCorrelatorShift : public testing::TestWithParam<ShiftCase> {};

// Whole and sub-pixel moves of a smooth texture, measured on an inner patch
// as the surface alignment does.
TEST_P(PhaseCorrelatorShift, RecoversTheMoveWithItsSign) {
    const auto [name, dx, dy] = GetParam();
    const int64_t width = 160, height = 140, n = 128;
    const auto ref = blobTexture(width, height, 0, 0, 7);
    const auto img = blobTexture(width, height, dx, dy, 7);
    // The patch is centred, at offsets 16 and 6, so moves up to a few pixels keep the content
    // inside the image.
    const auto m = measure(n, ref, img, width, (width - n) / 2, (height - n) / 2);
    EXPECT_NEAR(m.x, dx, 0.1);
    EXPECT_NEAR(m.y, dy, 0.1);
    EXPECT_GT(m.peak, 0.02f);
}

// The name field of each case becomes the instance's test name.
INSTANTIATE_TEST_SUITE_P(Moves, PhaseCorrelatorShift,
                         testing::Values(ShiftCase{"whole", 3, -2}, ShiftCase{"quarters", 3.25, -1.5},
                                         ShiftCase{"halfLeft", -0.5, 0}, ShiftCase{"halfDown", 0, 0.5},
                                         ShiftCase{"larger", -6.75, 4.4}, ShiftCase{"tiny", 0.1, -0.2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Circular moves of periodic content along x and along y; a move of more
// than half the patch wraps to the negative side. (The window pulls large
// moves slightly towards zero, about 2 % here.)
TEST(PhaseCorrelator, ShiftsWrapAroundToTheSignedRange) {
    const int64_t n = 64;
    const auto ref = periodicTexture(n, 0, 0, 5);
    for (int64_t d : {-20, -13, -7, -1, 1, 6, 14, 20, 44, -44, 57, -60, 63}) {
        // Expected shift folded into the signed range. For n = 64, d = 44 gives −20, d = −44 gives
        // 20, d = 63 gives −1 and d = 57 gives −7.
        int64_t expected = ((d % n) + n) % n;
        if (expected > n / 2) expected -= n;
        const auto along = [&](bool xAxis) {
            const double move = static_cast<double>(d);
            return measure(n, ref, periodicTexture(n, xAxis ? move : 0, xAxis ? 0 : move, 5), n, 0, 0);
        };
        const auto mx = along(true), my = along(false);
        // The tolerance along the move is wider because the window pulls large moves towards zero;
        // across the move it stays tight.
        EXPECT_NEAR(mx.x, static_cast<double>(expected), 0.6) << "move " << d;
        EXPECT_NEAR(mx.y, 0, 0.1) << "move " << d;
        EXPECT_NEAR(my.x, 0, 0.1) << "move " << d;
        EXPECT_NEAR(my.y, static_cast<double>(expected), 0.6) << "move " << d;
    }
}

// The peak step alone, on hand-made correlation surfaces.
TEST(PhaseCorrelator, PeakIsRefinedByTheParabolaAndWrapped) {
    const int64_t n = 8;
    // An n×n surface of zeros with the listed (x, y, value) samples set.
    const auto surface = [&](std::initializer_list<std::tuple<int64_t, int64_t, float>> values) {
        std::vector<float> s(static_cast<std::size_t>(n * n), 0.0f);
        for (const auto& [x, y, v] : values) s[static_cast<std::size_t>(y * n + x)] = v;
        return s;
    };
    // A peak exactly between two pixels.
    auto m = PhaseCorrelator::locatePeak(surface({{2, 3, 1.0f}, {3, 3, 1.0f - 1e-6f}, {2, 2, 0.5f}, {2, 4, 0.5f}}), n);
    // The right neighbour nearly equals the peak, so x lies half a pixel right. The equal vertical
    // neighbours leave y at 3, and the peak is 1 over n² = 64.
    EXPECT_NEAR(m.x, 2.5, 1e-3);
    EXPECT_FLOAT_EQ(m.y, 3.0f);
    EXPECT_FLOAT_EQ(m.peak, 1.0f / 64);
    // Ties: the first maximum in row order, refined towards its neighbour.
    m = PhaseCorrelator::locatePeak(surface({{2, 1, 2.0f}, {1, 2, 2.0f}, {3, 1, 1.0f}}), n);
    // (2, 1) and (1, 2) tie at 2, and row 1 comes first. Its left neighbour 0 and right neighbour
    // 1 give the expected offset expression.
    EXPECT_FLOAT_EQ(m.x, 2 + (0 - 1.0f) * 0.5f / (0 - 4.0f + 1.0f));
    EXPECT_FLOAT_EQ(m.y, 1.0f);
    // Neighbours taken cyclically: column 0 has column 7 on its left.
    m = PhaseCorrelator::locatePeak(surface({{0, 0, 1.0f}, {7, 0, 0.5f}}), n);
    // Left neighbour column 7 holds 0.5 and the right neighbour 0, so the vertex moves left of
    // zero: 0.25/(−1.5) = −1/6.
    EXPECT_FLOAT_EQ(m.x, (0.5f - 0) * 0.5f / (0.5f - 2 + 0));
    EXPECT_LT(m.x, 0.0f);
    // A flat neighbourhood: no sub-pixel correction at all.
    m = PhaseCorrelator::locatePeak(std::vector<float>(static_cast<std::size_t>(n * n), 0.25f), n);
    EXPECT_EQ(m.x, 0.0f);
    EXPECT_EQ(m.y, 0.0f);
    EXPECT_FLOAT_EQ(m.peak, 0.25f / 64);
    // Exactly half the patch stays positive; past it wraps to the negative side.
    m = PhaseCorrelator::locatePeak(surface({{4, 5, 1.0f}}), n);
    // Peak at (4, 5) with n = 8: x = 4 equals n/2 and stays positive, while y = 5 exceeds it and
    // becomes 5 − 8 = −3.
    EXPECT_FLOAT_EQ(m.x, 4.0f);
    EXPECT_FLOAT_EQ(m.y, -3.0f);
    m = PhaseCorrelator::locatePeak(surface({{4, 0, 1.0f}, {5, 0, 0.9f}, {3, 0, 0.1f}}), n);
    // With a = 0.1, E = 1 and b = 0.9, the offset is (−0.8)(0.5)/(−1) = 0.4. That gives 4.4, which
    // is past n/2 and wraps to −3.6.
    EXPECT_GT(m.x, -4.0f);
    EXPECT_LT(m.x, -3.5f);
}

TEST(PhaseCorrelator, FlatPatchGivesNoShiftAndNoPeak) {
    const int64_t n = 32;
    // In every pairing below, at least one patch is constant. Each must give zeros for the shift
    // and for the peak.
    const std::vector<float> flat(static_cast<std::size_t>(n * n), 0.4f);
    const auto texture = periodicTexture(n, 0, 0);
    for (const auto& [ref, img] : {std::pair{&flat, &texture}, std::pair{&texture, &flat}, std::pair{&flat, &flat}}) {
        const auto m = measure(n, *ref, *img, n, 0, 0);
        EXPECT_EQ(m.x, 0.0f);
        EXPECT_EQ(m.y, 0.0f);
        EXPECT_EQ(m.peak, 0.0f);
    }
}

TEST(PhaseCorrelator, NoiseAgainstTextureHasALowPeak) {
    const int64_t n = 128;
    const auto ref = blobTexture(n, n, 0, 0);
    const auto matched = measure(n, ref, blobTexture(n, n, 1, 1), n, 0, 0);
    const auto noise = measure(n, ref, noiseImage(n, n, 0.2f, 0.0005f), n, 0, 0);
    EXPECT_LT(noise.peak, 0.02f);
    // A real match must peak at least ten times higher than noise against the same reference.
    EXPECT_GT(matched.peak, 10 * noise.peak);
}

TEST(PhaseCorrelator, ReferenceCanBeReplaced) {
    const int64_t n = 64;
    const auto a = blobTexture(n, n, 0, 0, 2);
    const auto b = blobTexture(n, n, 2, 1, 2);
    PhaseCorrelator pc(n);
    pc.setReference(a, n, 0, 0);
    const auto first = pc.shift(b, n, 0, 0);
    // Swapping the roles of the two images reverses the sign of the measured move on both axes.
    pc.setReference(b, n, 0, 0);
    const auto second = pc.shift(a, n, 0, 0);
    EXPECT_NEAR(first.x, 2, 0.1);
    EXPECT_NEAR(second.x, -2, 0.1);
    EXPECT_NEAR(second.y, -1, 0.1);
}

TEST(PhaseCorrelator, SideOneMeasuresNothing) {
    // Side 1 is accepted with log2n 0, and measuring a single sample gives no shift and a zero
    // peak.
    PhaseCorrelator pc(1);
    EXPECT_EQ(pc.log2n(), 0u);
    const std::vector<float> v{0.7f};
    pc.setReference(v, 1, 0, 0);
    const auto m = pc.shift(v, 1, 0, 0);
    EXPECT_EQ(m.x, 0.0f);
    EXPECT_EQ(m.y, 0.0f);
    EXPECT_EQ(m.peak, 0.0f);
}

TEST(PhaseCorrelator, WindowAndSize) {
    PhaseCorrelator pc(16);
    EXPECT_EQ(pc.n(), 16);
    EXPECT_EQ(pc.log2n(), 4u);
    ASSERT_EQ(pc.window().size(), 256u);
    // The window is zero on the first row and column. At (8, 8) both factors are 2·0.8165; at row
    // 4, column 8 one factor is 0.8165, so the product is 2·0.8165².
    EXPECT_EQ(pc.window()[0], 0.0f);
    EXPECT_FLOAT_EQ(pc.window()[8 * 16 + 8], 4 * 0.8165f * 0.8165f);
    EXPECT_FLOAT_EQ(pc.window()[4 * 16 + 8], 2 * 0.8165f * 0.8165f);
}

TEST(PhaseCorrelator, RefusesBadSidesAndPatchesOutsideTheImage) {
    // Sides 0, −8, 6, 100 and 32768 are all rejected as invalid arguments.
    for (int64_t n : {0, -8, 6, 100, 32768}) EXPECT_THROW(PhaseCorrelator{n}, std::invalid_argument) << n;
    PhaseCorrelator pc(8);
    const std::vector<float> image(20 * 10, 0.5f);
    // With n = 8 in a 20-wide, 10-high image the patch fits at x = 12 (12 + 8 = 20) and at y = 2
    // (2 + 8 = 10); one more on either axis is out of range.
    EXPECT_NO_THROW(pc.setReference(image, 20, 12, 2));
    EXPECT_THROW(pc.setReference(image, 20, 13, 2), std::out_of_range);
    EXPECT_THROW(pc.setReference(image, 20, 0, 3), std::out_of_range);
    EXPECT_THROW(pc.shift(image, 20, -1, 0), std::out_of_range);
    // A row width of 7 is narrower than the 8-sample patch, and an offset of INT64_MAX must also
    // be reported out of range.
    EXPECT_THROW(pc.shift(image, 7, 0, 0), std::out_of_range);
    EXPECT_THROW(pc.shift(image, 20, 0, INT64_MAX), std::out_of_range);
    // The span only needs to reach the patch's last sample. At y = 2 its rows are 2 to 9, and the
    // last row ends at index 20·9 + 7, so 20·9 + 8 floats suffice and one fewer is refused.
    EXPECT_THROW(pc.shift(std::span<const float>(image).first(20 * 9 + 7), 20, 0, 2), std::out_of_range);
    EXPECT_NO_THROW(pc.shift(std::span<const float>(image).first(20 * 9 + 8), 20, 0, 2));
}

// Many correlators of several sides at once (plans made concurrently on
// first use) give exactly the answers of one thread.
TEST(PhaseCorrelator, ConcurrentCorrelatorsMatchSingleThreadAnswers) {
    // Four sides, each patch centred in a 300×300 image; the largest, 256, leaves 22 pixels on
    // each side.
    const std::vector<int64_t> sides{8, 32, 128, 256};
    const int64_t width = 300;
    const auto ref = blobTexture(width, width, 0, 0, 11);
    std::vector<std::vector<float>> moved;
    // Four moved copies; for example, k = 0 moves by (−1, 2.1) and k = 3 by (1.1, 0.9).
    for (int k = 0; k < 4; ++k) moved.push_back(blobTexture(width, width, 0.7 * k - 1, 2.1 - 0.4 * k, 11));

    const auto run = [&](int64_t n) {
        PhaseCorrelator pc(n);
        const int64_t o = (width - n) / 2;
        pc.setReference(ref, width, o, o);
        std::vector<PhaseCorrelator::Measurement> out;
        for (const auto& img : moved) out.push_back(pc.shift(img, width, o, o));
        return out;
    };

    const int threads = 8;
    std::vector<std::vector<std::vector<PhaseCorrelator::Measurement>>> results(threads);
    // The barrier releases all eight threads together, so their first calls overlap.
    std::barrier start(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread takes the sides in its own rotated order.
            for (std::size_t s = 0; s < sides.size(); ++s)
                results[static_cast<std::size_t>(t)].push_back(run(sides[(s + static_cast<std::size_t>(t)) % sides.size()]));
        });
    for (auto& th : pool) th.join();

    std::vector<std::vector<PhaseCorrelator::Measurement>> single;
    // Reference answers from a single thread, computed after the pool has joined.
    for (int64_t n : sides) single.push_back(run(n));
    for (int t = 0; t < threads; ++t)
        for (std::size_t s = 0; s < sides.size(); ++s) {
            const std::size_t side = (s + static_cast<std::size_t>(t)) % sides.size();
            const auto& got = results[static_cast<std::size_t>(t)][s];
            const auto& want = single[side];
            for (std::size_t k = 0; k < want.size(); ++k) {
                // Exact equality: concurrent use must not change a single bit of any measurement.
                EXPECT_EQ(got[k].x, want[k].x) << "thread " << t << " side " << sides[side];
                EXPECT_EQ(got[k].y, want[k].y);
                EXPECT_EQ(got[k].peak, want[k].peak);
            }
        }
}

} // namespace
