#include "Engine/Session/FennikSession.hpp"

#include "Compute/ComputeContext.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace fennik;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;

namespace {

// A session on a one-frame capture of the given size; its reference is set
// by each test.
std::shared_ptr<FennikSession> sessionOfSize(const TempDir& dir, int width, int height) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    capture.addConstantFrames(1, 50);
    const auto path = dir / ("s" + std::to_string(width) + "x" + std::to_string(height) + ".ser");
    capture.write(path);
    return FennikSession::open(path, ComputeContext::shared());
}

TEST(AlignmentPointsTest, GridOfTheDocumentedExample) {
    TempDir dir;
    auto session = sessionOfSize(dir, 640, 480);
    session->settings.searchRadius = 6;
    session->settings.apMinBrightness = 0.12f;
    session->reference.assign(640 * 480, 0.5f);

    const auto grid = session->gridAPs(64);
    ASSERT_EQ(grid.size(), 18u * 13u);
    EXPECT_EQ(grid.front(), (AlignmentPoint{16, 16}));
    EXPECT_EQ(grid[1], (AlignmentPoint{48, 16}));   // left to right within a row
    EXPECT_EQ(grid[18], (AlignmentPoint{16, 48}));  // then the next row
    EXPECT_EQ(grid.back(), (AlignmentPoint{560, 400}));

    session->settings.apSize = 64;
    session->placeAPs();
    EXPECT_EQ(session->aps, grid);
}

TEST(AlignmentPointsTest, GridStepAndMarginFollowTheBoxSize) {
    TempDir dir;
    auto session = sessionOfSize(dir, 100, 60);
    session->settings.searchRadius = 2;
    session->reference.assign(100 * 60, 1.0f);
    // s < 8 and s = 8, 9 all step by 4: m = s + 8, nx = (100 − m) / 4.
    struct Case {
        int64_t s;
        int64_t nx, ny;
    };
    for (const Case& c : {Case{6, 21, 11}, Case{8, 21, 11}, Case{9, 20, 10}, Case{20, 7, 3}}) {
        SCOPED_TRACE(c.s);
        const auto grid = session->gridAPs(c.s);
        ASSERT_EQ(grid.size(), static_cast<size_t>((c.nx + 1) * (c.ny + 1)));
        const int64_t e = c.s < 8 ? 4 : c.s / 2;
        EXPECT_EQ(grid[1].x - grid[0].x, e);
        // Centred, and every box at least r + 2 inside.
        EXPECT_EQ(grid.front().x, (100 - c.s - c.nx * e) / 2);
        EXPECT_EQ(grid.front().y, (60 - c.s - c.ny * e) / 2);
        EXPECT_GE(grid.front().x, 4);
        EXPECT_LE(grid.back().x + c.s, 100 - 4);
        EXPECT_LE(grid.back().y + c.s, 60 - 4);
    }
}

TEST(AlignmentPointsTest, NarrowReferencesAndBoxesThatWouldLeaveIt) {
    TempDir dir;
    // Narrower than s + 2r + 4 but at least s wide: one centred column.
    auto narrow = sessionOfSize(dir, 70, 300);
    narrow->settings.searchRadius = 6;
    narrow->reference.assign(70 * 300, 1.0f);
    const auto column = narrow->gridAPs(64);
    ASSERT_FALSE(column.empty());
    for (const auto& p : column) EXPECT_EQ(p.x, 3);
    EXPECT_EQ(column.size(), static_cast<size_t>((300 - 80) / 32 + 1));

    // Smaller than the box in one direction: no point at all, never one that
    // reaches outside.
    auto tiny = sessionOfSize(dir, 60, 300);
    tiny->reference.assign(60 * 300, 1.0f);
    EXPECT_TRUE(tiny->gridAPs(64).empty());
    auto flat = sessionOfSize(dir, 300, 40);
    flat->reference.assign(300 * 40, 1.0f);
    EXPECT_TRUE(flat->gridAPs(64).empty());
    for (int64_t s : {1, 3, 17, 40}) {
        for (const auto& p : flat->gridAPs(s)) {
            EXPECT_GE(p.x, 0);
            EXPECT_GE(p.y, 0);
            EXPECT_LE(p.x + s, 300);
            EXPECT_LE(p.y + s, 40);
        }
    }

    // No reference (no analysis yet), or a box size below 1: no points.
    auto none = sessionOfSize(dir, 200, 200);
    EXPECT_TRUE(none->gridAPs(64).empty());
    none->reference.assign(200 * 200, 1.0f);
    EXPECT_TRUE(none->gridAPs(0).empty());
}

TEST(AlignmentPointsTest, DarkBoxesAreLeftOut) {
    TempDir dir;
    auto session = sessionOfSize(dir, 256, 128);
    session->settings.searchRadius = 6;
    // Left half bright (1.0), right half at 0.1: with 0.12 of the brightest
    // block only the left boxes stay; with 0.05 all of them.
    session->reference.assign(256 * 128, 0.1f);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) session->reference[static_cast<size_t>(y * 256 + x)] = 1.0f;

    session->settings.apMinBrightness = 0.12f;
    const auto bright = session->gridAPs(32);
    ASSERT_FALSE(bright.empty());
    // A box is kept when the mean of its every-second samples reaches the
    // threshold: boxes reaching into the bright half by more than about an
    // eighth stay.
    for (const auto& p : bright) EXPECT_LT(p.x, 128 - 4);

    session->settings.apMinBrightness = 0.05f;
    const auto all = session->gridAPs(32);
    EXPECT_GT(all.size(), bright.size());

    // With 0 every box of non-negative brightness is kept, negative ones not.
    std::fill(session->reference.begin(), session->reference.end(), -0.5f);
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) session->reference[static_cast<size_t>(y * 256 + x)] = 0.0f;
    session->settings.apMinBrightness = 0.0f;
    const auto zero = session->gridAPs(32);
    ASSERT_FALSE(zero.empty());
    for (const auto& p : zero) EXPECT_LE(p.x + 32, 128);
}

// The normal matrix of one point written out directly.
std::array<double, 16> directNormal(const std::vector<float>& ref, int64_t W, int64_t H, AlignmentPoint p, int64_t s,
                                    int64_t k) {
    const int64_t m = s / k;
    std::array<double, 16> n{};
    const auto at = [&](int64_t x, int64_t y) {
        x = std::clamp<int64_t>(x, 0, W - 1);
        y = std::clamp<int64_t>(y, 0, H - 1);
        return static_cast<double>(ref[static_cast<size_t>(y * W + x)]);
    };
    for (int64_t b = 0; b < m; ++b)
        for (int64_t a = 0; a < m; ++a) {
            const int64_t c = p.x + k * a, d = p.y + k * b;
            if (c < 0 || d < 0 || c >= W || d >= H) continue;
            const double wa = std::pow(std::sin((a + 0.5) * M_PI / m), 2), wb = std::pow(std::sin((b + 0.5) * M_PI / m), 2);
            const double j[4] = {(at(c + 1, d) - at(c - 1, d)) * 0.5, (at(c, d + 1) - at(c, d - 1)) * 0.5, at(c, d), 1};
            for (int r = 0; r < 4; ++r)
                for (int q = 0; q < 4; ++q) n[static_cast<size_t>(r * 4 + q)] += wa * wb * j[r] * j[q];
        }
    return n;
}

TEST(AlignmentPointsTest, RefinementMatricesInvertTheNormalMatrices) {
    TempDir dir;
    auto session = sessionOfSize(dir, 96, 80);
    session->reference = fennik::test::blobTexture(96, 80, 0, 0, 7);
    // A corner near the edge (samples outside are skipped) and an inner one.
    const std::vector<AlignmentPoint> points = {{10, 8}, {60, 50}, {70, 60}};
    for (int64_t k : {1, 2}) {
        SCOPED_TRACE(k);
        const auto matrices = session->lkHessians(points, 32, k);
        ASSERT_EQ(matrices.size(), points.size());
        for (size_t i = 0; i < points.size(); ++i) {
            const auto n = directNormal(session->reference, 96, 80, points[i], 32, k);
            // inverse × normal = identity (stored by columns: entry (r, c) at c × 4 + r).
            for (int r = 0; r < 4; ++r)
                for (int c = 0; c < 4; ++c) {
                    double v = 0;
                    for (int q = 0; q < 4; ++q)
                        v += static_cast<double>(matrices[i][static_cast<size_t>(q * 4 + r)]) * n[static_cast<size_t>(q * 4 + c)];
                    EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 2e-3) << "point " << i << " (" << r << ", " << c << ")";
                }
        }
    }
}

TEST(AlignmentPointsTest, FlatOrDegenerateAreasGetZeroMatrices) {
    TempDir dir;
    auto session = sessionOfSize(dir, 64, 64);
    const std::array<float, 16> zero{};
    // Flat: every gradient 0.
    session->reference.assign(64 * 64, 0.3f);
    EXPECT_EQ(session->lkHessians({{8, 8}}, 32, 1).front(), zero);
    // A ramp along x alone: the y gradient is 0 everywhere.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) session->reference[static_cast<size_t>(y * 64 + x)] = 0.01f * static_cast<float>(x);
    EXPECT_EQ(session->lkHessians({{8, 8}}, 32, 1).front(), zero);
    // A box wholly outside the reference has no samples.
    session->reference = fennik::test::blobTexture(64, 64, 0, 0, 3);
    EXPECT_EQ(session->lkHessians({{200, 200}}, 32, 1).front(), zero);
    EXPECT_NE(session->lkHessians({{16, 16}}, 32, 1).front(), zero);
    EXPECT_TRUE(session->lkHessians({}, 32, 1).empty());
}

TEST(Invert4Test, IdentitySingularAndPivoting) {
    std::array<double, 16> identity{};
    for (int i = 0; i < 4; ++i) identity[static_cast<size_t>(i * 5)] = 1;
    auto inv = FennikSession::invert4(identity);
    ASSERT_TRUE(inv);
    for (int i = 0; i < 16; ++i) EXPECT_EQ((*inv)[static_cast<size_t>(i)], i % 5 == 0 ? 1.0f : 0.0f);

    // A zero diagonal: none.
    std::array<double, 16> offDiagonal{0, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0};
    EXPECT_FALSE(FennikSession::invert4(offDiagonal));
    // Rank 3 (row 3 = row 0 + row 1): none.
    EXPECT_FALSE(FennikSession::invert4({2, 1, 0, 1, 1, 3, 1, 0, 0, 1, 4, 1, 3, 4, 1, 1}));
    // Not a number: none.
    EXPECT_FALSE(FennikSession::invert4({NAN, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}));

    // A matrix that needs row exchanges (tiny first pivot).
    const std::array<double, 16> m = {1e-3, 2, 0, 1, 3, 1, 1, 0, 0, 1, 2, 4, 1, 0, 5, 1};
    inv = FennikSession::invert4(m);
    ASSERT_TRUE(inv);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            double v = 0;
            for (int q = 0; q < 4; ++q) v += (*inv)[static_cast<size_t>(r * 4 + q)] * m[static_cast<size_t>(q * 4 + c)];
            EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 1e-5);
        }
}

} // namespace
