/*
 * Checks sampleBilinear, which reads a float plane of a given width and height at a fractional
 * point. Its return value says whether the point had a value, and the result goes into its last
 * argument. The tests cover exact pixels at integer points, exact mixing of four pixels on a plane
 * of eighths, and refusal of points outside [0, W − 1] × [0, H − 1] or not finite. They also cover
 * planes one pixel wide and an empty plane.
 */
#include "Compute/Sampler.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <vector>

using namespace fennik;

namespace {

// A 4 × 3 plane of eighths, so that every interpolation below is exact.
const std::vector<float> plane = {
    0.125f, 0.5f, 1.0f, 2.0f,  //
    3.0f, 0.25f, 0.75f, 5.0f,  //
    1.5f, 4.0f, 0.0f, 6.0f,
};
constexpr uint32_t W = 4, H = 3;

TEST(SamplerTest, IntegerPointsGiveThePixelIncludingTheLastRowAndColumn) {
    // Values whose differences round, so that only an exact rule passes.
    std::vector<float> oddValues(W * H);
    // Odd indices get 1e4 added, so neighbours differ by about 1e4 and any weight left on a
    // neighbour would show; EXPECT_EQ then demands the stored float exactly.
    for (size_t i = 0; i < oddValues.size(); ++i) oddValues[i] = 1.0f / float(3 + 7 * i) + (i % 2 ? 1e4f : 0.0f);
    const std::vector<float>& odd = oddValues;
    for (const std::vector<float>* p : {&plane, &odd})
        for (uint32_t y = 0; y < H; ++y)
            for (uint32_t x = 0; x < W; ++x) {
                float v = -1;
                ASSERT_TRUE(sampleBilinear(p->data(), W, H, float(x), float(y), v)) << x << "," << y;
                EXPECT_EQ(v, (*p)[y * W + x]) << x << "," << y;
            }
}

TEST(SamplerTest, InterpolatesBetweenFourPixels) {
    struct Case {
        float x, y, expected;
    };
    // Worked case (2.25, 1.75): row 1 gives 0.75 + 0.25 × (5 − 0.75) = 1.8125, row 2 gives 0 +
    // 0.25 × 6 = 1.5, and 1.8125 + 0.75 × (1.5 − 1.8125) = 1.578125.
    const Case cases[] = {
        {0.5f, 0.0f, 0.3125f},                                  // between the first two of row 0
        {0.5f, 0.5f, (0.125f + 0.5f + 3.0f + 0.25f) / 4},       // centre of the first square
        {3.0f, 1.5f, 5.5f},                                     // on the last column, between rows
        {2.5f, 2.0f, 3.0f},                                     // on the last row
        {2.25f, 1.75f, 1.578125f},                              // mix(1.8125, 1.5, 0.75)
    };
    for (const Case& c : cases) {
        float v = -1;
        ASSERT_TRUE(sampleBilinear(plane.data(), W, H, c.x, c.y, v));
        EXPECT_FLOAT_EQ(v, c.expected) << c.x << "," << c.y;
    }
}

TEST(SamplerTest, PointsJustOutsideOrNotANumberHaveNoValue) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::pair<float, float> outside[] = {
        {-0.001f, 1.0f}, {1.0f, -0.001f}, {W - 1 + 0.001f, 1.0f}, {1.0f, H - 1 + 0.001f},
        {nan, 1.0f},     {1.0f, nan},     {inf, 0.0f},            {-inf, 0.0f},
        {1e30f, 1.0f},
    };
    for (auto [x, y] : outside) {
        // v starts at 42 so the test can see that a refused point leaves the output untouched.
        float v = 42;
        EXPECT_FALSE(sampleBilinear(plane.data(), W, H, x, y, v)) << x << "," << y;
        EXPECT_EQ(v, 42.0f);
    }
}

TEST(SamplerTest, NarrowPlanesAreReadInside) {
    const std::vector<float> column = {1.0f, 2.0f, 4.0f};  // 1 × 3
    float v = 0;
    ASSERT_TRUE(sampleBilinear(column.data(), 1, 3, 0.0f, 1.5f, v));
    EXPECT_FLOAT_EQ(v, 3.0f);
    ASSERT_TRUE(sampleBilinear(column.data(), 1, 3, 0.0f, 2.0f, v));
    EXPECT_EQ(v, 4.0f);
    // On a plane one column wide only x = 0 lies inside, so 0.5 is past the last column.
    EXPECT_FALSE(sampleBilinear(column.data(), 1, 3, 0.5f, 1.0f, v));
    const float one = 7.0f;
    ASSERT_TRUE(sampleBilinear(&one, 1, 1, 0.0f, 0.0f, v));
    EXPECT_EQ(v, 7.0f);
    // An empty plane has no point inside, so even (0, 0) is refused.
    EXPECT_FALSE(sampleBilinear(nullptr, 0, 0, 0.0f, 0.0f, v));
}

} // namespace
