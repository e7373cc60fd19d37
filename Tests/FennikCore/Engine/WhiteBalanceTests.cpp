#include "Engine/WhiteBalance.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace fennik;

namespace {

using Gains = WhiteBalance::Gains;

// A planar RGB image of w × h: the first `objectPixels` pixels (row order)
// hold `object`, the rest `sky`.
std::vector<float> scene(int64_t w, int64_t h, int64_t objectPixels, std::array<float, 3> object,
                         std::array<float, 3> sky) {
    const int64_t n = w * h;
    std::vector<float> img(static_cast<size_t>(3 * n));
    for (int64_t i = 0; i < n; ++i) {
        for (int c = 0; c < 3; ++c) img[static_cast<size_t>(c * n + i)] = i < objectPixels ? object[c] : sky[c];
    }
    return img;
}

void expectGains(const std::optional<Gains>& g, float r, float b, const char* what) {
    ASSERT_TRUE(g) << what;
    EXPECT_NEAR(g->red, r, 1e-4f) << what;
    EXPECT_EQ(g->green, 1.0f) << what;
    EXPECT_NEAR(g->blue, b, 1e-4f) << what;
}

TEST(WhiteBalanceTest, GainsByMode) {
    const auto grey = scene(40, 40, 400, {0.5f, 0.5f, 0.5f}, {0, 0, 0});
    StackSettings s;
    s.wbRed = 1.2f;
    s.wbBlue = 0.8f;
    for (WhiteBalanceMode m : allWhiteBalanceModes) {
        s.whiteBalance = m;
        // A one-channel image has no white balance in any mode.
        EXPECT_FALSE(WhiteBalance::gains(s, grey, 40, 40, 1)) << rawValue(m);
    }
    s.whiteBalance = WhiteBalanceMode::off;
    EXPECT_FALSE(WhiteBalance::gains(s, grey, 40, 40, 3));
    s.whiteBalance = WhiteBalanceMode::manual;
    EXPECT_EQ(WhiteBalance::gains(s, grey, 40, 40, 3), (Gains{1.2f, 1.0f, 0.8f}));
    s.whiteBalance = WhiteBalanceMode::automatic;
    EXPECT_EQ(WhiteBalance::gains(s, grey, 40, 40, 3), (Gains{1, 1, 1}));
}

TEST(WhiteBalanceTest, AutomaticGains) {
    // 400 pixels; the object luma is the 99.9th percentile.
    struct Case {
        const char* what;
        int64_t objectPixels;
        std::array<float, 3> object, sky;
        std::optional<std::pair<float, float>> expected; // red, blue
    };
    const Case cases[] = {
        {"grey object on black", 200, {0.5f, 0.5f, 0.5f}, {0, 0, 0}, std::pair{1.0f, 1.0f}},
        // Sky (more than 5 % of the sample) is subtracted: (0.2, 0.4, 0.1) remains.
        {"sky subtracted", 160, {0.21f, 0.41f, 0.11f}, {0.01f, 0.01f, 0.01f}, std::pair{2.0f, 4.0f}},
        // 4 % sky is too little to trust: the raw object means count.
        {"little sky", 384, {0.21f, 0.41f, 0.11f}, {0.01f, 0.01f, 0.01f}, std::pair{0.41f / 0.21f, 0.41f / 0.11f}},
        {"gains held to 0.1 … 10", 200, {0.9f, 0.05f, 0.004f}, {0, 0, 0}, std::pair{0.1f, 10.0f}},
        {"all saturated", 400, {0.99f, 0.98f, 0.985f}, {0, 0, 0}, std::nullopt},
        {"saturated object", 200, {0.5f, 0.5f, 0.98f}, {0, 0, 0}, std::nullopt},
        {"50 object pixels are too few", 50, {0.3f, 0.5f, 0.4f}, {0, 0, 0}, std::nullopt},
        {"51 are enough", 51, {0.3f, 0.5f, 0.4f}, {0, 0, 0}, std::pair{0.5f / 0.3f, 0.5f / 0.4f}},
        {"black image", 0, {0, 0, 0}, {0, 0, 0}, std::nullopt},
        {"no blue in the object", 200, {0.3f, 0.3f, 0.0f}, {0, 0, 0}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto img = scene(20, 20, c.objectPixels, c.object, c.sky);
        const auto g = WhiteBalance::autoGains(img, 20, 20, 3);
        if (c.expected)
            expectGains(g, c.expected->first, c.expected->second, c.what);
        else
            EXPECT_FALSE(g) << c.what;
    }
}

TEST(WhiteBalanceTest, AutomaticGainsRefuseUnusableImages) {
    const auto img = scene(20, 20, 200, {0.3f, 0.5f, 0.4f}, {0, 0, 0});
    EXPECT_FALSE(WhiteBalance::autoGains(img, 20, 20, 1));
    EXPECT_FALSE(WhiteBalance::autoGains(img, 0, 20, 3));
    EXPECT_FALSE(WhiteBalance::autoGains(img, -20, -20, 3));
    EXPECT_FALSE(WhiteBalance::autoGains(img, 21, 20, 3)); // fewer than 3N values
    EXPECT_FALSE(WhiteBalance::autoGains(img, int64_t(1) << 40, int64_t(1) << 40, 3));
}

TEST(WhiteBalanceTest, NaNSamplesCountAsNeitherObjectNorSky) {
    auto img = scene(20, 20, 200, {0.3f, 0.5f, 0.4f}, {0, 0, 0});
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (size_t i = 0; i < img.size(); i += 7) img[i] = nan;
    expectGains(WhiteBalance::autoGains(img, 20, 20, 3), 0.5f / 0.3f, 0.5f / 0.4f, "NaN sprinkled");
    std::fill(img.begin(), img.end(), nan);
    EXPECT_FALSE(WhiteBalance::autoGains(img, 20, 20, 3));
}

TEST(WhiteBalanceTest, LargeImagesAreSampled) {
    // 1000 × 600 pixels: stride 2. A red cast in the object, black sky.
    const auto img = scene(1000, 600, 300000, {0.2f, 0.4f, 0.4f}, {0, 0, 0});
    expectGains(WhiteBalance::autoGains(img, 1000, 600, 3), 2.0f, 1.0f, "large");
}

// A noisy planet of radius h/3 on a faint sky, with a few saturated red and
// NaN green samples, from a fixed generator.
std::vector<float> noisyPlanet(int64_t w, int64_t h, uint32_t seed) {
    const int64_t n = w * h;
    std::vector<float> img(static_cast<size_t>(3 * n));
    uint32_t x = seed;
    auto next = [&x] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return float(x >> 8) / float(1u << 24);
    };
    const float cx = float(w) * 0.5f, cy = float(h) * 0.5f, rad = float(h) / 3.0f;
    const float base[3] = {0.55f, 0.62f, 0.40f};
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t xx = 0; xx < w; ++xx) {
            const int64_t i = y * w + xx;
            const float d = std::hypot(float(xx) - cx, float(y) - cy);
            for (int c = 0; c < 3; ++c) {
                float v = d < rad ? base[c] * (1.0f - 0.5f * d / rad) : 0.02f + 0.01f * float(c);
                img[static_cast<size_t>(c * n + i)] = v + 0.03f * (next() - 0.5f);
            }
            const float u = next();
            if (u < 0.001f)
                img[static_cast<size_t>(i)] = 0.995f;
            else if (u < 0.0015f)
                img[static_cast<size_t>(n + i)] = std::numeric_limits<float>::quiet_NaN();
        }
    }
    return img;
}

TEST(WhiteBalanceTest, AutomaticGainsAreExactlyThoseOfTheSampleInOrder) {
    // Stacked results carry these gains in their files, so they must not move
    // by a bit between runs or versions: the exact values of a sequential pass
    // over every s-th pixel (stride 1, 4 and 25).
    struct Case {
        int64_t w, h;
        uint32_t seed;
        float red, blue;
    };
    const Case cases[] = {
        {300, 200, 1, 0x1.1b04dp+0f, 0x1.b0e93ep+0f},
        {1237, 811, 3, 0x1.1b17c6p+0f, 0x1.b1010cp+0f},
        {3096, 2080, 4, 0x1.1aff2p+0f, 0x1.b0cfbap+0f},
    };
    for (const Case& c : cases) {
        const auto img = noisyPlanet(c.w, c.h, c.seed);
        for (int run = 0; run < 3; ++run) {
            const auto g = WhiteBalance::autoGains(img, c.w, c.h, 3);
            ASSERT_TRUE(g) << c.w << " × " << c.h;
            EXPECT_EQ(g->red, c.red) << c.w << " × " << c.h;
            EXPECT_EQ(g->green, 1.0f);
            EXPECT_EQ(g->blue, c.blue) << c.w << " × " << c.h;
        }
    }
}

TEST(WhiteBalanceTest, ApplyScalesGainsSoNoPlaneExceedsOne) {
    auto img = scene(4, 2, 8, {0.8f, 0.8f, 0.8f}, {0, 0, 0});
    img[3] = 0.4f;
    const Gains used = WhiteBalance::apply({2, 1, 1}, img, 4, 2);
    EXPECT_FLOAT_EQ(used.red, 1.25f);
    EXPECT_FLOAT_EQ(used.green, 0.625f);
    EXPECT_FLOAT_EQ(used.blue, 0.625f);
    EXPECT_FLOAT_EQ(img[0], 1.0f);
    EXPECT_FLOAT_EQ(img[3], 0.5f);
    EXPECT_FLOAT_EQ(img[8], 0.5f);
    EXPECT_FLOAT_EQ(img[16], 0.5f);

    // Gains that keep every plane at or below 1 are used as given; a plane
    // with gain 1 is untouched.
    auto dim = scene(4, 2, 8, {0.5f, 0.25f, 0.5f}, {0, 0, 0});
    const Gains asGiven = WhiteBalance::apply({1.2f, 1, 0.8f}, dim, 4, 2);
    EXPECT_EQ(asGiven, (Gains{1.2f, 1, 0.8f}));
    EXPECT_FLOAT_EQ(dim[0], 0.6f);
    EXPECT_EQ(dim[8], 0.25f);
    EXPECT_FLOAT_EQ(dim[16], 0.4f);
}

TEST(WhiteBalanceTest, ApplyLeavesShortImagesAlone) {
    auto img = scene(4, 2, 8, {0.8f, 0.8f, 0.8f}, {0, 0, 0});
    img.pop_back();
    const auto before = img;
    EXPECT_EQ(WhiteBalance::apply({2, 1, 3}, img, 4, 2), (Gains{2, 1, 3}));
    EXPECT_EQ(img, before);
    EXPECT_EQ(WhiteBalance::apply({2, 1, 3}, img, 0, 2), (Gains{2, 1, 3}));
    EXPECT_EQ(img, before);
}

} // namespace
