/*
 * Tests Preview::displayImage, which turns planar float samples of one or three channels into an
 * RGBX byte image. It applies a percentile stretch, a table lookup with gamma, and point sampling
 * with a whole-number step that keeps the output within maxSide. Input it cannot use gives an
 * empty optional rather than an image. NaN samples are left out of the percentiles and render as
 * black.
 */
#include "Engine/Preview.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace fennik;

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// Returns the four bytes of pixel (x, y); rows lie bytesPerRow apart and each pixel takes four
// bytes.
std::vector<uint8_t> pixel(const DisplayImage& img, int64_t x, int64_t y) {
    const auto* p = img.rgbx.data() + y * img.bytesPerRow() + 4 * x;
    return {p[0], p[1], p[2], p[3]};
}

TEST(PreviewTest, ByteLayoutOfAColourImage) {
    // 2 × 2 pixels, planar: channel means 0, 0.5, 1 and 0.5. With percentiles
    // 0 and 1 and gamma 1 the stretch is the identity and byte = ⌊255·i / 4095⌋
    // of the table index i = ⌊v · 4095⌋.
    const std::vector<float> planar = {
        0.0f, 1.0f, 1.0f, 0.25f, // red
        0.0f, 0.0f, 1.0f, 0.5f,  // green
        0.0f, 0.5f, 1.0f, 0.75f, // blue
    };
    // Arguments: width 2, height 2, 3 channels, percentiles 0 and 1, gamma 1, maxSide 2048, which
    // needs no step for 2×2.
    const auto img = Preview::displayImage(planar, 2, 2, 3, 0.0f, 1.0f, 1.0f, 2048);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 2);
    EXPECT_EQ(img->height, 2);
    EXPECT_EQ(img->bytesPerRow(), 8);
    ASSERT_EQ(img->rgbx.size(), 16u);
    // Pixel (1, 1) worked through: red 0.25 → i = 1023 → ⌊255·1023/4095⌋ = 63, green 0.5 → 2047 →
    // 127, blue 0.75 → 3071 → 191. The fourth byte is 255 in every pixel.
    const std::vector<uint8_t> expected = {
        0,   0,   0,   255, /* (0,0) */ 255, 0,   127, 255, /* (1,0) */
        255, 255, 255, 255, /* (0,1) */ 63,  127, 191, 255, /* (1,1) */
    };
    EXPECT_EQ(img->rgbx, expected);
}

TEST(PreviewTest, OneChannelIsGreyAndGammaApplies) {
    const std::vector<float> planar = {0.0f, 0.5f, 1.0f};
    const auto img = Preview::displayImage(planar, 3, 1, 1, 0.0f, 1.0f, Preview::displayGamma, 2048);
    ASSERT_TRUE(img);
    // A single channel is written into all three colour bytes.
    EXPECT_EQ(pixel(*img, 0, 0), (std::vector<uint8_t>{0, 0, 0, 255}));
    // ⌊255 · (2047 / 4095)^0.45454544⌋ = 186
    EXPECT_EQ(pixel(*img, 1, 0), (std::vector<uint8_t>{186, 186, 186, 255}));
    EXPECT_EQ(pixel(*img, 2, 0), (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(PreviewTest, PercentileStretch) {
    // 1000 values 0 … 0.999: lo is value ⌊0.001 · 999⌋ = 0, hi ⌊0.9995 · 999⌋ = 998.
    std::vector<float> planar(1000);
    for (int i = 0; i < 1000; ++i) planar[i] = 0.001f * i;
    const auto img = Preview::displayImage(planar, 1000, 1, 1, 0.001f, 0.9995f, 1.0f, 2048);
    ASSERT_TRUE(img);
    EXPECT_EQ(pixel(*img, 0, 0)[0], 0);
    // Sample 998 is the high percentile, so it and every sample above it map to 255.
    EXPECT_EQ(pixel(*img, 998, 0)[0], 255);
    EXPECT_EQ(pixel(*img, 999, 0)[0], 255);
    EXPECT_EQ(pixel(*img, 499, 0)[0], 127); // v = 0.5, index 2047
}

TEST(PreviewTest, ConstantImageMapsToTheFirstTableEntry) {
    // All samples are equal, so lo equals hi and every pixel takes table entry 0, black.
    const std::vector<float> planar(3 * 12, 0.4f);
    const auto img = Preview::displayImage(planar, 4, 3, 3, Preview::lowPercentile, Preview::highPercentile,
                                           Preview::displayGamma, 2048);
    ASSERT_TRUE(img);
    for (int64_t y = 0; y < 3; ++y)
        for (int64_t x = 0; x < 4; ++x) EXPECT_EQ(pixel(*img, x, y), (std::vector<uint8_t>{0, 0, 0, 255}));
}

TEST(PreviewTest, NaNSamplesRenderAsZero) {
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> planar = {0.0f, nan, 1.0f, 0.5f, nan, -inf};
    const auto img = Preview::displayImage(planar, 6, 1, 1, 0.0f, 1.0f, 1.0f, 2048);
    ASSERT_TRUE(img);
    // NaN is left out of the percentiles; here lo is −inf, so the stretch
    // collapses, but NaN still gives 0 and nothing goes wrong.
    EXPECT_EQ(pixel(*img, 1, 0)[0], 0);
    EXPECT_EQ(pixel(*img, 4, 0)[0], 0);
    EXPECT_EQ(pixel(*img, 1, 0)[3], 255);

    // Without infinities the percentiles come from the finite values alone.
    const std::vector<float> mixed = {0.0f, nan, 1.0f, 0.5f, nan, nan};
    const auto m = Preview::displayImage(mixed, 6, 1, 1, 0.0f, 1.0f, 1.0f, 2048);
    ASSERT_TRUE(m);
    const std::vector<uint8_t> reds = {m->rgbx[0], m->rgbx[4], m->rgbx[8], m->rgbx[12], m->rgbx[16], m->rgbx[20]};
    // With the NaNs left out, lo is 0 and hi is 1: 0 → 0, 1 → 255, 0.5 → 127, and the NaN samples
    // give 0.
    EXPECT_EQ(reds, (std::vector<uint8_t>{0, 0, 255, 127, 0, 0}));

    const std::vector<float> allNaN(8, nan);
    const auto a = Preview::displayImage(allNaN, 4, 2, 1, 0.001f, 0.9995f, 1.0f, 2048);
    ASSERT_TRUE(a);
    // With no finite sample at all, an image is still returned: the colour bytes are 0 and the
    // fourth byte is 255.
    for (size_t i = 0; i < a->rgbx.size(); ++i) EXPECT_EQ(a->rgbx[i], i % 4 == 3 ? 255 : 0);
}

TEST(PreviewTest, DecimationStepAndPointSampling) {
    {
        const std::vector<float> big(size_t(4000) * 3000, 0.5f);
        // 4000×3000 with maxSide 2048 takes step 2, giving 2000×1500.
        const auto img = Preview::displayImage(big, 4000, 3000, 1, 0.001f, 0.9995f, 1.0f, 2048);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 2000);
        EXPECT_EQ(img->height, 1500);
        EXPECT_EQ(img->rgbx.size(), size_t(4) * 2000 * 1500);
    }
    {
        const std::vector<float> square(size_t(2048) * 2048, 0.5f);
        // A side of exactly maxSide needs no step.
        const auto img = Preview::displayImage(square, 2048, 2048, 1, 0.001f, 0.9995f, 1.0f, 2048);
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 2048);
        EXPECT_EQ(img->height, 2048);
    }
    // 7 × 5 with maxSide 3: step 3, output 2 × 1 from the source pixels (0, 0)
    // and (3, 0).
    std::vector<float> planar(35, 0.0f);
    planar[3] = 1.0f;
    planar[1] = 0.5f;  // skipped by the step
    planar[34] = 0.5f; // keeps the stretch 0 … 1
    planar[33] = 1.0f;
    // Step 3 on a width of 7 keeps columns 0 and 3, two in all; on a height of 5 it keeps row 0
    // alone.
    const auto img = Preview::displayImage(planar, 7, 5, 1, 0.0f, 1.0f, 1.0f, 3);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 2);
    EXPECT_EQ(img->height, 1);
    EXPECT_EQ(pixel(*img, 0, 0)[0], 0);
    EXPECT_EQ(pixel(*img, 1, 0)[0], 255);
}

TEST(PreviewTest, UnusableInputGivesNoImage) {
    const std::vector<float> planar(3 * 20, 0.5f);
    const std::vector<float> column(5000, 0.5f);
    struct Case {
        const char* what;
        std::optional<DisplayImage> result;
    };
    // Each call runs in the array initialiser, and none may produce an image. "Too few values"
    // asks for 5·5·3 = 75 samples from 60.
    const Case cases[] = {
        {"zero width", Preview::displayImage(planar, 0, 4, 1, 0, 1, 1, 2048)},
        {"negative height", Preview::displayImage(planar, 5, -4, 1, 0, 1, 1, 2048)},
        {"too few values", Preview::displayImage(planar, 5, 5, 3, 0, 1, 1, 2048)},
        {"two channels", Preview::displayImage(planar, 5, 4, 2, 0, 1, 1, 2048)},
        {"no channels", Preview::displayImage(planar, 5, 4, 0, 0, 1, 1, 2048)},
        {"maxSide 0", Preview::displayImage(planar, 5, 4, 1, 0, 1, 1, 0)},
        {"huge size", Preview::displayImage(planar, int64_t(1) << 40, int64_t(1) << 40, 1, 0, 1, 1, 2048)},
        // 1 × 5000 with maxSide 2048: step 3, so the output would be 0 wide.
        {"too narrow for the step", Preview::displayImage(column, 1, 5000, 1, 0, 1, 1, 2048)},
    };
    for (const Case& c : cases) EXPECT_FALSE(c.result) << c.what;
}

TEST(PreviewTest, PercentilesOutsideZeroToOneStayInsideTheSample) {
    const std::vector<float> planar = {0.0f, 0.25f, 0.5f, 1.0f};
    // Percentiles outside 0 to 1 still select the smallest and largest samples, and NaN
    // percentiles still give an image.
    const auto img = Preview::displayImage(planar, 4, 1, 1, -3.0f, 7.0f, 1.0f, 2048);
    ASSERT_TRUE(img);
    EXPECT_EQ(pixel(*img, 0, 0)[0], 0);
    EXPECT_EQ(pixel(*img, 3, 0)[0], 255);
    EXPECT_TRUE(Preview::displayImage(planar, 4, 1, 1, nan, nan, 1.0f, 2048));
}

} // namespace
