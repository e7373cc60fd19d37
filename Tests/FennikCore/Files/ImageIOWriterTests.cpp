/*
 * Tests `ImageIOWriter`, which turns planar float images into 16-bit PNG or 8-bit BMP files. The
 * tests also cover its in-memory `pngData` encoder for 8-bit display buffers, the `interleaved16`
 * helper and its error messages. PNG output is read back through libpng-based helpers and checked
 * with pngcheck, while BMP output is parsed by a small reader in this file. The fixture sets the
 * app language to German before each test and removes it afterwards, so error texts are compared
 * in German.
 */
#include "Files/ImageIOWriter.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/ImageError.hpp"
#include "Support/ExternalTool.hpp"
#include "Support/PNGReadBack.hpp"
#include "Support/TIFFReadBack.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>

using namespace fennik;
using namespace fennik::test;

namespace {

// Clamping shows at both ends: -0.2 becomes 0 and 1.7 becomes the maximum. NaN and +∞ also give
// the maximum, and -∞ gives 0.
const std::vector<float> kValues = {-0.2f, 0.0f, 0.5f, 1.0f, 1.7f, NAN, INFINITY, -INFINITY};
// PNG samples are linear: 0.5·65535 + 0.5 rounds to 32768.
const std::vector<uint16_t> kPNG = {0, 0, 32768, 65535, 65535, 65535, 65535, 0};
// BMP samples are not linear: 0.5 gives 188 where a linear scale would give 128.
const std::vector<uint8_t> kBMP = {0, 0, 188, 255, 255, 255, 255, 0};

// A 24-bit bottom-up BMP read by the test itself: pixel (x, y from the top)
// as (red, green, blue), after checking the headers and the row padding.
struct BMPImage {
    int32_t width = 0, height = 0;
    std::vector<std::array<uint8_t, 3>> pixels;
};

BMPImage readBMP(const std::filesystem::path& path) {
    // Plain EXPECT checks are used, so a single bad field still lets the remaining fields be
    // reported.
    const std::string b = readFileBytes(path);
    BMPImage img;
    EXPECT_EQ(b.substr(0, 2), "BM");
    // The size field must equal the real file size, and the pixels must start at byte 54, right
    // after the 14-byte file header and the 40-byte info header.
    EXPECT_EQ(le32(b, 2), b.size());
    EXPECT_EQ(le32(b, 10), 54u);
    EXPECT_EQ(le32(b, 14), 40u);
    img.width = static_cast<int32_t>(le32(b, 18));
    img.height = static_cast<int32_t>(le32(b, 22));
    EXPECT_GT(img.height, 0);  // bottom-up
    EXPECT_EQ(le16(b, 26), 1u);
    EXPECT_EQ(le16(b, 28), 24u);
    // One plane, 24 bits per pixel, and no compression.
    EXPECT_EQ(le32(b, 30), 0u);
    // Rows are padded to multiples of 4 bytes; width 5 gives 15 bytes, padded to 16.
    const size_t stride = (static_cast<size_t>(img.width) * 3 + 3) / 4 * 4;
    EXPECT_EQ(le32(b, 34), stride * static_cast<size_t>(img.height));
    EXPECT_EQ(b.size(), 54 + stride * static_cast<size_t>(img.height));
    for (int32_t y = 0; y < img.height; ++y) {
        // With bottom-up storage, the top row (y 0) is the last row in the file.
        const size_t row = 54 + static_cast<size_t>(img.height - 1 - y) * stride;
        for (int32_t x = 0; x < img.width; ++x) {
            const size_t at = row + 3 * static_cast<size_t>(x);
            // Samples are stored as blue, green, red and are reordered here to red, green, blue.
            img.pixels.push_back({static_cast<uint8_t>(b[at + 2]), static_cast<uint8_t>(b[at + 1]),
                                  static_cast<uint8_t>(b[at])});
        }
        for (size_t pad = row + 3 * static_cast<size_t>(img.width); pad < row + stride; ++pad) {
            // Row padding must be zero bytes.
            EXPECT_EQ(b[pad], '\0');
        }
    }
    return img;
}

class ImageIOWriterTest : public ::testing::Test {
protected:
    // Error messages are localised, so the test fixes the language to compare exact texts.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }
    TempDir dir;
};

TEST_F(ImageIOWriterTest, ValueTable) {
    // Each value as one pixel of a mono image, and in each plane of a colour
    // image (with the planes' order told apart by rotating the values).
    const int64_t n = static_cast<int64_t>(kValues.size());
    for (int64_t c : {1, 3}) {
        SCOPED_TRACE(testing::Message() << c << " channels");
        std::vector<float> planar;
        for (int64_t k = 0; k < c; ++k) {
            // Plane k holds value (p + k) mod n, so swapped planes give visibly different samples.
            for (int64_t p = 0; p < n; ++p) planar.push_back(kValues[static_cast<size_t>((p + k) % n)]);
        }
        auto png = dir / "v.png";
        ImageIOWriter::write(png, n, 1, c, planar, OutputFormat::png16);
        auto img = readPNG(png);
        ASSERT_TRUE(img.ok);
        EXPECT_EQ(img.bitDepth, 16);
        EXPECT_EQ(img.colorType, c == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB);
        ASSERT_EQ(img.rows.size(), 1u);
        for (int64_t p = 0; p < n; ++p) {
            for (int64_t k = 0; k < c; ++k) {
                // PNG samples are interleaved: pixel p, channel k sits at p·c + k.
                EXPECT_EQ(img.rows[0][static_cast<size_t>(p * c + k)], kPNG[static_cast<size_t>((p + k) % n)])
                    << p << "," << k;
            }
        }
        EXPECT_EQ(pngcheckProblems(png), "");

        auto bmp = dir / "v.bmp";
        ImageIOWriter::write(bmp, n, 1, c, planar, OutputFormat::bmp8);
        auto b = readBMP(bmp);
        ASSERT_EQ(b.pixels.size(), static_cast<size_t>(n));
        for (int64_t p = 0; p < n; ++p) {
            for (int64_t k = 0; k < 3; ++k) {
                // A mono image repeats plane 0 in all three BMP channels.
                const int64_t plane = c == 1 ? 0 : k;
                EXPECT_EQ(b.pixels[static_cast<size_t>(p)][static_cast<size_t>(k)],
                          kBMP[static_cast<size_t>((p + plane) % n)])
                    << p << "," << k;
            }
        }
    }
}

TEST_F(ImageIOWriterTest, PNGColourTags) {
    const int64_t w = 5, h = 3;
    std::vector<float> planar(static_cast<size_t>(w * h * 3));
    for (size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>(i) / 45.0f;
    auto path = dir / "rgb.png";
    ImageIOWriter::write(path, w, h, 3, planar, OutputFormat::png16);
    auto img = readPNG(path);
    ASSERT_TRUE(img.ok);
    // Linear sRGB: gamma 1.0 and the sRGB primaries with the D65 white.
    EXPECT_TRUE(img.hasGAMA);
    EXPECT_EQ(img.gamma, PNG_FP_1);
    EXPECT_TRUE(img.hasCHRM);
    // gAMA 1.0 is PNG_FP_1; the chromaticities are scaled by 100000.
    const png_fixed_point srgb[8] = {31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(img.chrm[i], srgb[i]) << i;
    EXPECT_FALSE(img.hasSRGB);  // the sRGB chunk would mean the sRGB curve
    EXPECT_FALSE(img.hasICCP);
    // Rows from the top, samples interleaved.
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            for (int64_t k = 0; k < 3; ++k) {
                const float v = planar[static_cast<size_t>(k * w * h + y * w + x)];
                // The expected sample is the value clamped at 1, times 65535, rounded half up; the
                // values i/45 stay below 1.
                const auto expected = static_cast<uint16_t>(std::floor(std::min(v, 1.0f) * 65535.0f + 0.5f));
                EXPECT_EQ(img.rows[static_cast<size_t>(y)][static_cast<size_t>(x * 3 + k)], expected);
            }
        }
    }
    EXPECT_EQ(pngcheckProblems(path), "");

    auto grey = dir / "grey.png";
    ImageIOWriter::write(grey, w, h, 1, std::vector<float>(planar.begin(), planar.begin() + w * h),
                         OutputFormat::png16);
    img = readPNG(grey);
    ASSERT_TRUE(img.ok);
    EXPECT_EQ(img.colorType, PNG_COLOR_TYPE_GRAY);
    // Grey output carries neither gamma nor chromaticity chunks.
    EXPECT_FALSE(img.hasGAMA);
    EXPECT_FALSE(img.hasCHRM);
    EXPECT_EQ(pngcheckProblems(grey), "");
}

TEST_F(ImageIOWriterTest, BMPRowsAndChannels) {
    // Widths 1 … 5 cover every row padding; rows are stored bottom up.
    for (int64_t w = 1; w <= 5; ++w) {
        const int64_t h = 3;
        std::vector<float> planar(static_cast<size_t>(w * h * 3));
        for (int64_t k = 0; k < 3; ++k) {
            for (int64_t p = 0; p < w * h; ++p) {
                // The value rises with the pixel index, and the planes are scaled by 1, 0.5 and
                // 0.25.
                planar[static_cast<size_t>(k * w * h + p)] = static_cast<float>(p + 1) / static_cast<float>(w * h) *
                                                             (k == 0 ? 1.0f : k == 1 ? 0.5f : 0.25f);
            }
        }
        auto path = dir / "rgb.bmp";
        ImageIOWriter::write(path, w, h, 3, planar, OutputFormat::bmp8);
        auto img = readBMP(path);
        ASSERT_EQ(img.width, w);
        ASSERT_EQ(img.height, h);
        for (int64_t p = 0; p < w * h; ++p) {
            const auto px = img.pixels[static_cast<size_t>(p)];
            EXPECT_GE(px[0], px[1]) << p;  // red brightest, blue darkest
            EXPECT_GT(px[1], px[2]) << p;
            if (p > 0) {
                // Since values rise in reading order, an upside-down file would fail this check.
                EXPECT_GT(px[0], img.pixels[static_cast<size_t>(p - 1)][0]) << p;  // top row first
            }
        }

        // Mono: equal red, green and blue.
        ImageIOWriter::write(path, w, h, 1, std::vector<float>(planar.begin(), planar.begin() + w * h),
                             OutputFormat::bmp8);
        img = readBMP(path);
        for (const auto& px : img.pixels) {
            EXPECT_EQ(px[0], px[1]);
            EXPECT_EQ(px[1], px[2]);
        }
    }
}

// A display image (RGBX, the fourth byte unused) and a plain RGB image both
// come out as the same 8-bit RGB file, byte for byte in their samples.
TEST_F(ImageIOWriterTest, DisplayImageAsPNGBytes) {
    const int64_t w = 5, h = 3;
    std::vector<uint8_t> rgb, rgbx;
    for (int64_t p = 0; p < w * h; ++p) {
        const uint8_t px[3] = {static_cast<uint8_t>(17 * p), static_cast<uint8_t>(255 - 3 * p),
                               static_cast<uint8_t>(p * p)};
        rgb.insert(rgb.end(), px, px + 3);
        rgbx.insert(rgbx.end(), px, px + 3);
        // The alternating filler shows up if any fourth byte leaks into the samples.
        rgbx.push_back(static_cast<uint8_t>(p % 2 ? 255 : 0x5A));  // must not reach the file
    }
    for (int64_t bpp : {3, 4}) {
        SCOPED_TRACE(testing::Message() << bpp << " bytes per pixel");
        // `pngData` encodes in memory; the test writes the bytes itself only so pngcheck can
        // inspect them.
        const auto bytes = ImageIOWriter::pngData(bpp == 3 ? rgb : rgbx, w, h, bpp);
        const auto img = decodePNG(bytes);
        ASSERT_TRUE(img.ok);
        EXPECT_EQ(img.width, static_cast<uint32_t>(w));
        EXPECT_EQ(img.height, static_cast<uint32_t>(h));
        EXPECT_EQ(img.bitDepth, 8);
        EXPECT_EQ(img.colorType, PNG_COLOR_TYPE_RGB);
        EXPECT_EQ(img.samples(), std::vector<uint16_t>(rgb.begin(), rgb.end()));
        const auto file = dir / "preview.png";
        writeFileAtomically(file, std::as_bytes(std::span(bytes)));
        EXPECT_EQ(pngcheckProblems(file), "");
    }
    auto message = [&](std::span<const uint8_t> pixels, int64_t pw, int64_t ph, int64_t bpp) -> std::string {
        try {
            ImageIOWriter::pngData(pixels, pw, ph, bpp);
        } catch (const FennikError& e) {
            return e.description();
        }
        return "no error";
    };
    const std::string refused = "Bild konnte nicht erzeugt werden (PNG)";
    // Two bytes per pixel is not an accepted layout, and an empty or negative size is refused with
    // the same message.
    EXPECT_EQ(message(rgbx, w, h, 3), refused);      // count does not match
    EXPECT_EQ(message(rgbx, w * 2, h, 2), refused);  // no such layout
    EXPECT_EQ(message({}, 0, 0, 4), refused);
    EXPECT_EQ(message(rgbx, -w, -h, 4), refused);
}

// `interleaved16` emits little-endian 16-bit samples. It repeats a single input plane into each
// output channel and clamps each scaled value to [0, 1].
TEST(Interleaved16Test, ChannelsAndScale) {
    const std::vector<float> mono = {0.25f, 0.5f, 2.0f, -1.0f};
    auto out = interleaved16(mono, 2, 2, 1, 3, 1.0f);
    ASSERT_EQ(out.size(), 4u * 3 * 2);
    // For example, 0.25·65535 + 0.5 = 16384.25 floors to 16384, 2.0 clamps to 65535 and -1.0 to 0.
    const uint16_t expected[] = {16384, 32768, 65535, 0};
    for (size_t p = 0; p < 4; ++p) {
        for (size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(out[6 * p + 2 * j] | out[6 * p + 2 * j + 1] << 8, expected[p]) << p << "," << j;
        }
    }
    // The scale applies before clamping.
    out = interleaved16(mono, 2, 2, 1, 1, 0.5f);
    // 0.25·0.5 gives 8192 after rounding, and 2.0·0.5 = 1.0 gives the maximum.
    EXPECT_EQ(out[0] | out[1] << 8, 8192);
    EXPECT_EQ(out[4] | out[5] << 8, 65535);
    // Planes are read by output channel.
    const std::vector<float> rgb = {0.0f, 1.0f, 0.5f};
    out = interleaved16(rgb, 1, 1, 3, 3, 1.0f);
    // 0.5 becomes 32768, stored low byte first as 0 then 128.
    EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 255, 255, 0, 128}));
    // Three values do not match one channel; two input channels cannot fill three output channels.
    EXPECT_THROW(interleaved16(rgb, 1, 1, 1, 1, 1.0f), ImageError);
    EXPECT_THROW(interleaved16(std::vector<float>(2), 1, 1, 2, 3, 1.0f), ImageError);
}

TEST_F(ImageIOWriterTest, Errors) {
    auto path = dir / "x.png";
    auto message = [&](auto&& call) -> std::string {
        try {
            call();
        } catch (const FennikError& e) {
            return e.description();
        }
        return "no error";
    };
    // Two channels are refused for PNG, a count of 8 instead of 12 for BMP, and a zero width; the
    // message names the format.
    EXPECT_EQ(message([&] { ImageIOWriter::write(path, 2, 2, 2, std::vector<float>(8), OutputFormat::png16); }),
              "Bild konnte nicht erzeugt werden (PNG 16-bit)");
    EXPECT_EQ(message([&] { ImageIOWriter::write(path, 2, 2, 3, std::vector<float>(8), OutputFormat::bmp8); }),
              "Bild konnte nicht erzeugt werden (BMP 8-bit)");
    EXPECT_EQ(message([&] { ImageIOWriter::write(path, 0, 2, 1, std::vector<float>(), OutputFormat::png16); }),
              "Bild konnte nicht erzeugt werden (PNG 16-bit)");
    // No file is left behind by any of the refused writes.
    EXPECT_FALSE(std::filesystem::exists(path));
    const auto missing = dir / "no" / "x.bmp";
    // A missing folder gives the write-failed message with the full path.
    EXPECT_EQ(message([&] { ImageIOWriter::write(missing, 1, 1, 1, std::vector<float>(1), OutputFormat::bmp8); }),
              "Schreiben fehlgeschlagen: " + missing.string());
    // Any format other than png16 writes a BMP.
    ImageIOWriter::write(path, 1, 1, 1, std::vector<float>(1, 0.5f), OutputFormat::tiff16);
    // The file keeps its .png name but holds BMP bytes.
    EXPECT_EQ(readFileBytes(path).substr(0, 2), "BM");
}

} // namespace
