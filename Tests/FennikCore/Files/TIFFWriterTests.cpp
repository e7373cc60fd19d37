/*
 * Writes planar float images with TIFFWriter into a temporary folder and checks the result four
 * ways. The tests check the exact byte layout of the little-endian file and its directory entries,
 * the clamping of floats to 16-bit samples, a read-back through libtiff, and the messages for
 * refused sizes. Files are also run through external tool checks, which must report no problems.
 * ramp makes test input and expected16 is the reference conversion that the read-back compares
 * against.
 */
#include "Files/TIFFWriter.hpp"

#include "Basics/ImageError.hpp"
#include "Support/ExternalTool.hpp"
#include "Support/TIFFReadBack.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <bit>
#include <cmath>
#include <cstring>

using namespace fennik;
using namespace fennik::test;

namespace {

using Format = TIFFWriter::Format;

std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    // Values step by 1/250 and repeat every 251 samples, covering 0 to 1 inclusive.
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 251) / 250.0f;
    return v;
}

// Reference conversion: NaN and anything at or above 1 give 65535; otherwise clamp at 0 and round,
// rounding halves away from zero. For example, 0.5 × 65535 = 32767.5 gives 32768.
uint16_t expected16(float v) {
    if (v >= 1 || std::isnan(v)) return 65535;
    return static_cast<uint16_t>(std::lround(std::max(v, 0.0f) * 65535.0f));
}

// The directory holds 15 entries from offset 8: 8 + 2 + 15 × 12 = 190, where the 4-byte
// next-directory offset lies, so the extra data starts at 194. One channel puts the two 72/1
// rationals at 194, the 8-byte text at 210 and the pixels at 218. Three channels first put the
// 6-byte per-channel bits array at 194, shifting the rationals to 200 and the text to 216. They
// also add the per-channel format array at 224, so the pixels start at 230.
TEST(TIFFWriterTest, ExactLayout) {
    struct Row {
        int64_t channels;
        Format format;
        size_t length;
        std::vector<RawEntry> entries;
    };
    const std::vector<Row> rows = {
        {1, Format::uint16, 218 + 200,
         {{256, 3, 1, 10}, {257, 3, 1, 10}, {258, 3, 1, 16}, {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, 218},
          {277, 3, 1, 1}, {278, 4, 1, 10}, {279, 4, 1, 200}, {282, 5, 1, 194}, {283, 5, 1, 202}, {284, 3, 1, 1},
          {296, 3, 1, 2}, {305, 2, 7, 210}, {339, 3, 1, 1}}},
        {1, Format::float32, 218 + 400,
         {{256, 3, 1, 10}, {257, 3, 1, 10}, {258, 3, 1, 32}, {259, 3, 1, 1}, {262, 3, 1, 1}, {273, 4, 1, 218},
          {277, 3, 1, 1}, {278, 4, 1, 10}, {279, 4, 1, 400}, {282, 5, 1, 194}, {283, 5, 1, 202}, {284, 3, 1, 1},
          {296, 3, 1, 2}, {305, 2, 7, 210}, {339, 3, 1, 3}}},
        {3, Format::uint16, 230 + 600,
         {{256, 3, 1, 10}, {257, 3, 1, 10}, {258, 3, 3, 194}, {259, 3, 1, 1}, {262, 3, 1, 2}, {273, 4, 1, 230},
          {277, 3, 1, 3}, {278, 4, 1, 10}, {279, 4, 1, 600}, {282, 5, 1, 200}, {283, 5, 1, 208}, {284, 3, 1, 1},
          {296, 3, 1, 2}, {305, 2, 7, 216}, {339, 3, 3, 224}}},
        {3, Format::float32, 230 + 1200,
         {{256, 3, 1, 10}, {257, 3, 1, 10}, {258, 3, 3, 194}, {259, 3, 1, 1}, {262, 3, 1, 2}, {273, 4, 1, 230},
          {277, 3, 1, 3}, {278, 4, 1, 10}, {279, 4, 1, 1200}, {282, 5, 1, 200}, {283, 5, 1, 208}, {284, 3, 1, 1},
          {296, 3, 1, 2}, {305, 2, 7, 216}, {339, 3, 3, 224}}},
    };
    TempDir dir;
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << (r.format == Format::uint16 ? 16 : 32));
        auto path = dir / "t.tif";
        // The input is planar, one full plane per channel; the expected lengths are width × height
        // × channels × 2 or 4 bytes after the header data.
        TIFFWriter::write(path, 10, 10, r.channels, ramp(100 * r.channels), r.format);
        const std::string b = readFileBytes(path);
        ASSERT_EQ(b.size(), r.length);
        EXPECT_EQ(b.substr(0, 4), std::string("II*\0", 4));
        EXPECT_EQ(le32(b, 4), 8u);
        EXPECT_EQ(rawDirectory(b), r.entries);
        EXPECT_EQ(le32(b, 190), 0u);
        const size_t x = r.channels == 3 ? 200 : 194;
        EXPECT_EQ(le32(b, x), 72u);
        EXPECT_EQ(le32(b, x + 4), 1u);
        EXPECT_EQ(le32(b, x + 8), 72u);
        EXPECT_EQ(le32(b, x + 12), 1u);
        EXPECT_EQ(b.substr(x + 16, 8), std::string("Ombrix\0\0", 8));  // the text, its zero and one pad byte
        if (r.channels == 3) {
            // Each of the three entries in the per-channel arrays repeats the same bits and format
            // value.
            const uint32_t bits = r.format == Format::uint16 ? 16 : 32, sf = r.format == Format::uint16 ? 1 : 3;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(le16(b, 194 + 2 * i), bits);
                EXPECT_EQ(le16(b, 224 + 2 * i), sf);
            }
        }
        EXPECT_EQ(libtiffToolProblems(path), "");
        EXPECT_EQ(exiftoolProblems(path), "");
    }
}

TEST(TIFFWriterTest, SixteenBitValues) {
    const std::vector<float> values = {-0.2f, 0.0f, 0.5f, 1.0f, 1.7f, NAN, INFINITY, -INFINITY, 0.25f, 1e-6f};
    // A value of 1e-6 rounds to 0, and 0.25 × 65535 = 16383.75 rounds to 16384; minus infinity
    // clamps to 0 while plus infinity and NaN give 65535.
    const std::vector<uint16_t> expected = {0, 0, 32768, 65535, 65535, 65535, 65535, 0, 16384, 0};
    TempDir dir;
    auto path = dir / "v.tif";
    TIFFWriter::write(path, static_cast<int64_t>(values.size()), 1, 1, values, Format::uint16);
    const std::string b = readFileBytes(path);
    // Single-channel samples start right after the header data at 218, 2 bytes each, low byte
    // first.
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(le16(b, 218 + 2 * i), expected[i]) << values[i];
}

TEST(TIFFWriterTest, ReadBackWithLibTIFF) {
    const int64_t w = 37, h = 23;
    TempDir dir;
    for (int64_t c : {1, 3}) {
        std::vector<float> planar = ramp(static_cast<size_t>(w * h * c));
        // Out-of-range and NaN samples exercise clamping in 16-bit output and unchanged storage in
        // float output.
        planar[3] = -0.5f;
        planar[4] = 2.5f;
        planar[5] = NAN;
        for (Format f : {Format::uint16, Format::float32}) {
            SCOPED_TRACE(testing::Message() << c << " channels, " << (f == Format::uint16 ? 16 : 32));
            auto path = dir / "r.tif";
            TIFFWriter::write(path, w, h, c, planar, f);
            auto img = readWithLibTIFF(path);
            ASSERT_TRUE(img.opened) << img.messages;
            EXPECT_EQ(img.messages, "");
            EXPECT_EQ(img.width, w);
            EXPECT_EQ(img.height, h);
            EXPECT_EQ(img.samplesPerPixel, c);
            EXPECT_EQ(img.bitsPerSample, f == Format::uint16 ? 16 : 32);
            EXPECT_EQ(img.sampleFormat, f == Format::uint16 ? SAMPLEFORMAT_UINT : SAMPLEFORMAT_IEEEFP);
            EXPECT_EQ(img.photometric, c == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
            EXPECT_EQ(img.planarConfig, PLANARCONFIG_CONTIG);
            EXPECT_EQ(img.compression, COMPRESSION_NONE);
            EXPECT_EQ(img.software, "Ombrix");
            ASSERT_EQ(img.pixels.size(), static_cast<size_t>(w * h * c * (f == Format::uint16 ? 2 : 4)));
            for (int64_t p = 0; p < w * h; ++p) {
                for (int64_t k = 0; k < c; ++k) {
                    const float v = planar[static_cast<size_t>(k * w * h + p)];
                    // The file stores channels interleaved per pixel, so planar index k·w·h + p
                    // becomes p·c + k.
                    const size_t i = static_cast<size_t>(p * c + k);
                    if (f == Format::uint16) {
                        uint16_t s;
                        std::memcpy(&s, img.pixels.data() + 2 * i, 2);
                        ASSERT_EQ(s, expected16(v)) << p << "," << k;
                    } else {
                        float s;
                        std::memcpy(&s, img.pixels.data() + 4 * i, 4);
                        // Floats are compared by their bits so that NaN, which never equals
                        // itself, must also come back unchanged.
                        ASSERT_EQ(std::bit_cast<uint32_t>(s), std::bit_cast<uint32_t>(v)) << p << "," << k;
                    }
                }
            }
            EXPECT_EQ(libtiffToolProblems(path), "");
            EXPECT_EQ(exiftoolProblems(path), "");
        }
    }
}

TEST(TIFFWriterTest, Refusals) {
    TempDir dir;
    auto path = dir / "bad.tif";
    auto message = [&](auto&& call) -> std::string {
        try {
            call();
        } catch (const ImageError& e) {
            return e.description();
        }
        return "no error";
    };
    EXPECT_EQ(message([&] { TIFFWriter::write(path, 3, 2, 1, std::vector<float>(5), Format::uint16); }),
              "Invalid data count");
    EXPECT_EQ(message([&] { TIFFWriter::write(path, 3, 2, 3, std::vector<float>(6), Format::float32); }),
              "Invalid data count");
    // Two channels are refused; only the presence of an error is checked, not its text.
    EXPECT_NE(message([&] { TIFFWriter::write(path, 1, 1, 2, std::vector<float>(2), Format::uint16); }), "no error");
    // Either side above 65535 is refused before anything is written.
    EXPECT_EQ(message([&] { TIFFWriter::write(path, 65536, 1, 1, std::vector<float>(65536), Format::uint16); }),
              "Image wider or taller than 65535 pixels cannot be written as TIFF");
    EXPECT_EQ(message([&] { TIFFWriter::write(path, 1, 65536, 1, std::vector<float>(65536), Format::uint16); }),
              "Image wider or taller than 65535 pixels cannot be written as TIFF");
    {
        // 65535 × 16385 floats pass 4 GB; the samples are never read.
        const size_t n = size_t(65535) * 16385;
        ReservedRange big(n * sizeof(float));
        std::span<const float> planar(static_cast<const float*>(big.data()), n);
        EXPECT_EQ(message([&] { TIFFWriter::write(path, 65535, 16385, 1, planar, Format::float32); }),
                  "File exceeds 4 GB limit");
    }
    // None of the refusals leaves a file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
    // The largest side that fits is written.
    TIFFWriter::write(path, 65535, 1, 1, std::vector<float>(65535, 0.5f), Format::uint16);
    // Offset 18 is the value field of the first directory entry, which must hold the full 65535
    // width.
    EXPECT_EQ(le16(readFileBytes(path), 10 + 8), 65535u);
    // A missing parent folder surfaces as std::system_error, not as ImageError.
    EXPECT_THROW(TIFFWriter::write(dir / "no" / "x.tif", 1, 1, 1, std::vector<float>(1), Format::uint16),
                 std::system_error);
}

} // namespace
