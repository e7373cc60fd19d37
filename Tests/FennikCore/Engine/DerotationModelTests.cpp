// The derotation model and the disc fit.

#include "Engine/DerotationModel.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

using namespace fennik;

namespace {

// All twelve fields are assigned below. Changing t0 by a thousandth of a second, periodHours in
// the eighth decimal, or totalPx by 0.01 each breaks equality, so the comparison has no tolerance.
TEST(DerotationModelTest, EqualWhenAllTwelveFieldsAre) {
    DerotationModel a;
    a.cx = 100;
    a.cy = 80;
    a.R = 40;
    a.Rp = 37.5f;
    a.poleAngle = 12;
    a.sign = -1;
    a.periodHours = 9.9279;
    a.subEarthLat = 3.1f;
    a.t0 = dateFromUnixSeconds(1.7e9 + 0.25);
    a.driftPx = 0.8f;
    a.expectedPx = 0.9f;
    a.totalPx = 2.2f;
    DerotationModel b = a;
    EXPECT_EQ(a, b);
    b.t0 = dateFromUnixSeconds(1.7e9 + 0.251);
    EXPECT_NE(a, b);
    b = a;
    b.periodHours = 9.92790001;
    EXPECT_NE(a, b);
    b = a;
    b.totalPx = 2.21f;
    EXPECT_NE(a, b);
    // Fixes DerotGPUParams at 64 bytes, so any change to its layout fails to compile here.
    static_assert(sizeof(DerotGPUParams) == 64);
}

// Fills pixels inside an ellipse with inside and all others with outside. Semi-axis a lies along
// angleDeg and b across it, and the centre is (cx, cy).
std::vector<float> ellipseImage(int w, int h, double cx, double cy, double a, double b, double angleDeg,
                                float inside = 0.8f, float outside = 0.05f) {
    std::vector<float> v(size_t(w) * h, outside);
    const double t = angleDeg * M_PI / 180, c = std::cos(t), s = std::sin(t);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double dx = x - cx, dy = y - cy;
            // Rotates the pixel offset into the ellipse's own frame, so the standard ellipse test
            // applies at any angle.
            const double u = dx * c + dy * s, v2 = -dx * s + dy * c;  // along the major axis, along the minor
            if ((u * u) / (a * a) + (v2 * v2) / (b * b) <= 1) v[size_t(y) * w + x] = inside;
        }
    return v;
}

TEST(DiscFitTest, UniformCircleGivesItsRadiusAndCentre) {
    for (double r : {10.0, 25.0, 60.0}) {
        // A circle with a fractional centre checks that the fitted centre is sub-pixel, not
        // rounded to a pixel.
        const auto img = ellipseImage(200, 160, 90.3, 70.6, r, r, 0);
        const auto e = DerotationEstimator::ellipse(img, 200, 160);
        ASSERT_TRUE(e) << r;
        EXPECT_NEAR(e->cx, 90.3, 0.1);
        EXPECT_NEAR(e->cy, 70.6, 0.1);
        // The tolerance grows with size: 0.4 px for r = 10 and 1.4 px for r = 60.
        EXPECT_NEAR(e->a, r, 0.02 * r + 0.2);
        EXPECT_NEAR(e->b, r, 0.02 * r + 0.2);
    }
}

// The fit reports the direction of the minor axis, not the major one.
TEST(DiscFitTest, FlattenedDiscGivesItsAxesAndMinorAxisDirection) {
    struct Case {
        double majorAngle, expectedMinor;
    };
    // The major axis at `majorAngle` (degrees, image y downwards); the minor axis 90° from it.
    for (Case c : {Case{0, 90}, Case{90, 0}, Case{45, -45}, Case{-30, 60}}) {
        const auto img = ellipseImage(200, 200, 100, 100, 50, 40, c.majorAngle);
        const auto e = DerotationEstimator::ellipse(img, 200, 200);
        ASSERT_TRUE(e);
        EXPECT_NEAR(e->a, 50, 1.0) << c.majorAngle;
        EXPECT_NEAR(e->b, 40, 1.0) << c.majorAngle;
        // Folds the difference, which is only defined modulo 180°, into the range around zero. For
        // example, a result of −89.5 against an expected 90 gives fmod(360.5, 180) = 0.5.
        double diff = std::fmod(e->angle - c.expectedMinor + 540.0, 180.0) - 0.0;
        if (diff > 90) diff -= 180;
        EXPECT_NEAR(diff, 0, 1.0) << c.majorAngle << " gave " << e->angle;
    }
}

TEST(DiscFitTest, NeedsMoreThanFiftyBrightPixels) {
    // 50 bright pixels must fail and 51 succeed, so the fit needs strictly more than fifty.
    for (int bright : {50, 51}) {
        std::vector<float> img(100 * 100, 0.0f);
        // Lays the pixels out eight per row from (40, 40), forming a compact block.
        for (int i = 0; i < bright; ++i) img[size_t(40 + i / 8) * 100 + 40 + i % 8] = 1.0f;
        EXPECT_EQ(DerotationEstimator::ellipse(img, 100, 100).has_value(), bright == 51) << bright;
    }
}

TEST(DiscFitTest, UnusableImagesGiveNothing) {
    const auto img = ellipseImage(64, 48, 32, 24, 15, 15, 0);
    // A height that does not match the data, negative sizes, empty data and a flat image each give
    // no fit.
    EXPECT_FALSE(DerotationEstimator::ellipse(img, 64, 47));
    EXPECT_FALSE(DerotationEstimator::ellipse(img, -64, -48));
    EXPECT_FALSE(DerotationEstimator::ellipse({}, 0, 0));
    EXPECT_FALSE(DerotationEstimator::ellipse(std::vector<float>(64 * 48, 0.3f), 64, 48));  // flat
    // Values that are not numbers neither break the percentile nor count as bright.
    auto withNaN = img;
    // Every seventh pixel becomes NaN, which spreads the NaNs across the disc and the background.
    for (size_t i = 0; i < withNaN.size(); i += 7) withNaN[i] = std::numeric_limits<float>::quiet_NaN();
    const auto e = DerotationEstimator::ellipse(withNaN, 64, 48);
    ASSERT_TRUE(e);
    EXPECT_NEAR(e->cx, 32, 0.5);
    EXPECT_NEAR(e->a, 15, 1.0);
    // An image made only of NaN gives no fit.
    EXPECT_FALSE(DerotationEstimator::ellipse(std::vector<float>(64 * 48, std::nanf("")), 64, 48));
}

} // namespace
