// The derotate kernel.

#include "Compute/KernelParams.hpp"

#include "Support/KernelLaunch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

using namespace fennik;
using fennik::test::bufferOf;
using fennik::test::KernelLaunch;
using fennik::test::valuesOf;

namespace {

constexpr uint32_t W = 64, H = 48;

// A disc of radius 20 at (31.5, 23), pole axis vertical, turned by `angle`
// radians about a pole tilted by `latitude` radians towards the observer.
DerotParams disc(float angle, float latitude = 0.0f, uint32_t channels = 3) {
    DerotParams p{};
    p.cx = 31.5f;
    p.cy = 23.0f;
    p.R = 20.0f;
    p.Rp = 18.0f;
    p.ex = {1.0f, 0.0f};
    p.ey = {0.0f, 1.0f};
    p.pole = {0.0f, std::cos(latitude), std::sin(latitude)};
    p.cosA = std::cos(angle);
    p.sinA = std::sin(angle);
    p.width = W;
    p.height = H;
    p.channels = channels;
    return p;
}

struct Derotated {
    std::vector<float> image, luma;
};

Derotated derotate(const std::vector<float>& image, const std::vector<float>& luma, const DerotParams& p) {
    auto outImage = Buffer::make(image.size() * sizeof(float));
    auto outLuma = Buffer::make(luma.size() * sizeof(float));
    KernelLaunch k;
    k.buffer(0, bufferOf(image)).buffer(1, bufferOf(luma)).buffer(2, outImage).buffer(3, outLuma).record(4, p);
    k.grid("derotate", p.width, p.height);
    EXPECT_FALSE(k.run());
    return {valuesOf<float>(outImage), valuesOf<float>(outLuma)};
}

std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(0, 1);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Disc coordinates of a pixel, as the kernel forms them.
void discPoint(const DerotParams& p, uint32_t x, uint32_t y, float& X, float& Y) {
    const float dx = float(x) - p.cx, dy = float(y) - p.cy;
    X = (dx * p.ex.x + dy * p.ex.y) / p.R;
    Y = (dx * p.ey.x + dy * p.ey.y) / p.Rp;
}

TEST(DerotateTest, ZeroAngleLeavesEveryPixel) {
    const auto image = noise(W * H * 3, 1), luma = noise(W * H, 2);
    for (float latitude : {0.0f, 0.4f}) {
        const auto out = derotate(image, luma, disc(0.0f, latitude));
        for (size_t i = 0; i < image.size(); ++i) ASSERT_NEAR(out.image[i], image[i], 1e-5) << i;
        for (size_t i = 0; i < luma.size(); ++i) ASSERT_NEAR(out.luma[i], luma[i], 1e-5) << i;
    }
}

TEST(DerotateTest, LimbBandFarSideAndOutsideKeepTheirValues) {
    const auto image = noise(W * H * 3, 3), luma = noise(W * H, 4);
    const float angle = 1.2f;  // far enough that part of the disc turns to the far side
    const DerotParams p = disc(angle);
    const auto out = derotate(image, luma, p);
    size_t kept = 0, moved = 0;
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) {
            float X, Y;
            discPoint(p, x, y, X, Y);
            const float r2 = X * X + Y * Y;
            // About a vertical pole, the turned point faces the observer when
            // z·cos A − X·sin A > 0.
            const bool keep = r2 >= 0.995f || std::sqrt(1 - r2) * p.cosA - X * p.sinA <= 0;
            const size_t o = y * W + x;
            if (keep) {
                ++kept;
                for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(out.image[c * W * H + o], image[c * W * H + o]) << x << "," << y << " r2 " << r2;
                EXPECT_EQ(out.luma[o], luma[o]);
            } else {
                moved += out.luma[o] != luma[o];
            }
        }
    EXPECT_GT(kept, W * H / 2);
    EXPECT_GT(moved, 100u);
}

TEST(DerotateTest, DiscCentreIsTakenFromAlongTheEquator) {
    // On a ramp the bilinear sample is exact: the centre pixel reads the image
    // at the centre moved by R·sin A along the equator.
    const uint32_t cx = 31, cy = 23;
    std::vector<float> ramp(W * H);
    for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) ramp[y * W + x] = float(x) + 0.01f * float(y);
    for (float angle : {0.1f, -0.3f, 0.6f}) {
        DerotParams p = disc(angle, 0.0f, 1);
        p.cx = float(cx);
        const auto out = derotate(ramp, ramp, p);
        EXPECT_NEAR(out.image[cy * W + cx], float(cx) + p.R * p.sinA + 0.01f * cy, 1e-4) << angle;
        EXPECT_NEAR(out.luma[cy * W + cx], float(cx) + p.R * p.sinA + 0.01f * cy, 1e-4) << angle;
    }
}

TEST(DerotateTest, BuffersTooSmallAreRefused) {
    auto plane = Buffer::make(W * H * sizeof(float));
    auto image = Buffer::make(3 * W * H * sizeof(float));
    auto attempt = [&](BufferRef in, BufferRef out) {
        KernelLaunch k;
        k.buffer(0, in).buffer(1, plane).buffer(2, out).buffer(3, plane).record(4, disc(0.1f));
        k.grid("derotate", W, H);
    };
    EXPECT_NO_THROW(attempt(image, image));
    EXPECT_THROW(attempt(plane, image), std::invalid_argument);
    EXPECT_THROW(attempt(image, plane), std::invalid_argument);
}

} // namespace
