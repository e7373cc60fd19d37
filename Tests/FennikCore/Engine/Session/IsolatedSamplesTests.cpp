/*
 * Tests that IsolatedSamples::find, given an image with its mean and maximum, reports only lone
 * bright samples. A 2 x 2 glint on the sky, a hot pixel on a dim disc and a glint in noise are
 * found. A dim disc, a sharp star whose light spreads to its neighbours, and plain noise give
 * none. Expected positions are row-major indices y * W + x.
 */
#include "Engine/Session/IsolatedSamples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace fennik;

namespace {

constexpr int64_t W = 40, H = 30;

// A dim disc (0.05 over 0.003) with a little noise.
std::vector<float> dimDisc() {
    // A fixed seed makes the noise, and so the expected result, the same on every run.
    std::mt19937 random(3);
    std::normal_distribution<float> noise(0, 0.0005f);
    std::vector<float> image(size_t(W * H));
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x < W; ++x)
            image[size_t(y * W + x)] = 0.003f + noise(random) + (std::hypot(x - 20.0, y - 15.0) < 9 ? 0.05f : 0.0f);
    return image;
}

std::vector<size_t> found(const std::vector<float>& image) {
    // Mean and maximum are taken over the whole image, glint included, and passed to find as they
    // are.
    const double mean = std::accumulate(image.begin(), image.end(), 0.0) / double(image.size());
    const float maximum = *std::max_element(image.begin(), image.end());
    const IsolatedSamples isolated = IsolatedSamples::find(image.data(), W, H, mean, maximum);
    std::vector<size_t> at;
    // Positions are kept in the order find returns them, and the cases list them in ascending
    // index order, so the vectors compare equal only if the orders match.
    for (const IsolatedSamples::Sample& s : isolated.samples()) at.push_back(s.at);
    return at;
}

} // namespace

TEST(IsolatedSamples, AGlintIsFoundAndTheBrightestPictureIsNot) {
    struct Case {
        const char* name;
        std::vector<float> image;
        std::vector<size_t> isolated;
    };
    std::vector<Case> cases;
    cases.push_back({"a dim disc", dimDisc(), {}});
    {
        std::vector<float> image = dimDisc();
        // Pixels (5,5), (6,5), (5,6) and (6,6) lie outside the disc, whose radius is 9 around
        // (20,15).
        for (size_t at : {size_t(5 * W + 5), size_t(5 * W + 6), size_t(6 * W + 5), size_t(6 * W + 6)}) image[at] = 1.0f;
        cases.push_back({"a 2 x 2 glint on the sky", image, {5 * W + 5, 5 * W + 6, 6 * W + 5, 6 * W + 6}});
    }
    {
        std::vector<float> image = dimDisc();
        // Pixel (18,15) is 2 px from the disc centre, so this hot pixel sits on the disc.
        image[size_t(15 * W + 18)] = 1.0f;
        cases.push_back({"a hot pixel on the disc", image, {15 * W + 18}});
    }
    {
        // A sharp star: its neighbours hold half its light.
        std::vector<float> image(size_t(W * H), 0.02f);
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x)
                image[size_t(y * W + x)] += 0.9f * float(std::exp(-(std::pow(x - 12.0, 2) + std::pow(y - 9.0, 2)) / 1.4));
        cases.push_back({"a sharp star", image, {}});
    }
    {
        // Noise without a picture, over a pedestal: spikes everywhere, but
        // no stray samples far beyond the noise.
        std::mt19937 random(5);
        std::normal_distribution<float> noise(0.1f, 0.01f);
        std::vector<float> image(size_t(W * H));
        for (float& v : image) v = noise(random);
        cases.push_back({"noise", image, {}});
        // The same noise with one sample at 1.0, ten times the pedestal of 0.1.
        image[size_t(20 * W + 30)] = 1.0f;
        cases.push_back({"noise and a glint", image, {20 * W + 30}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(found(c.image), c.isolated);
    }
}
