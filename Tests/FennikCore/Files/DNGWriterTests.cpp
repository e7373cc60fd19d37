/*
 * Checks DNGWriter and the TIFFBuilder beneath it, byte by byte. The writer turns planar float
 * samples into a little-endian DNG with one uncompressed strip of three 16-bit samples per pixel,
 * and the tests read its directory, outside values and strip back with rawDirectory, le16 and
 * le32. Further tests run the files through external tools and libtiff, check how camera names
 * become printable ASCII, and check which inputs are refused. The TIFFBuilder tests pin the type
 * codes, the rounding of rationals, the order of entries, where values are placed and the 4 GB
 * limit.
 */
#include "Files/DNGWriter.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/ImageError.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/TIFFBuilder.hpp"
#include "Support/ExternalTool.hpp"
#include "Support/TIFFReadBack.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace fennik;
using namespace fennik::test;

namespace {

class DNGWriterTest : public ::testing::Test {
protected:
    // Error descriptions follow the appLanguage default. The fixture fixes it to German for the 4
    // GB message below and removes it again so that later tests are not affected.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }
    TempDir dir;
};

// Each sample is i mod 97 over 96, so the values run from 0 to 1 and cover many different 16-bit
// codes.
std::vector<float> ramp(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i % 97) / 96.0f;
    return v;
}

// Returns the first entry with the given tag, or nullptr. Some callers dereference the result
// without a check and rely on the tag being present.
const RawEntry* find(const std::vector<RawEntry>& entries, uint16_t tag) {
    for (const auto& e : entries) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

// Pins the whole directory of a 7×5 three-channel file written with no camera name: 22 entries in
// ascending tag order, each with its type and count.
TEST_F(DNGWriterTest, Directory) {
    const int64_t w = 7, h = 5;
    auto path = dir / "r.dng";
    DNGWriter::write(path, w, h, 3, ramp(w * h * 3), "");
    const std::string b = readFileBytes(path);
    const auto entries = rawDirectory(b);

    struct Expected {
        uint16_t tag, type;
        uint32_t count;
    };
    // The type codes follow TIFF: 1 byte, 2 ASCII, 3 short, 4 long, 5 rational and 10 signed
    // rational. ASCII counts include the trailing zero, so a six-letter name has count 7.
    const std::vector<Expected> table = {
        {254, 4, 1},   {256, 4, 1},   {257, 4, 1},    {258, 3, 3},    {259, 3, 1},    {262, 3, 1},
        {271, 2, 7},   {272, 2, 7},   {273, 4, 1},    {274, 3, 1},    {277, 3, 1},    {278, 4, 1},
        {279, 4, 1},   {284, 3, 1},   {305, 2, 7},    {50706, 1, 4},  {50707, 1, 4},  {50708, 2, 18},
        {50717, 4, 3}, {50721, 10, 9}, {50728, 5, 3}, {50778, 3, 1},
    };
    ASSERT_EQ(entries.size(), table.size());
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(entries[i].tag, table[i].tag) << i;
        EXPECT_EQ(entries[i].type, table[i].type) << table[i].tag;
        EXPECT_EQ(entries[i].count, table[i].count) << table[i].tag;
    }
    auto value = [&](uint16_t tag) { return find(entries, tag)->value; };
    EXPECT_EQ(value(254), 0u);
    EXPECT_EQ(value(256), 7u);
    EXPECT_EQ(value(257), 5u);
    EXPECT_EQ(value(259), 1u);
    // 34892 is the DNG photometric value for linear raw data.
    EXPECT_EQ(value(262), 34892u);
    EXPECT_EQ(value(274), 1u);
    EXPECT_EQ(value(277), 3u);
    EXPECT_EQ(value(278), 5u);
    // The strip byte count is width × height × three samples × two bytes, so 7·5·6 = 210.
    EXPECT_EQ(value(279), 7u * 5 * 6);
    EXPECT_EQ(value(284), 1u);
    EXPECT_EQ(value(50706), 0x00000401u);  // bytes 1, 4, 0, 0
    EXPECT_EQ(value(50707), 0x00000101u);
    EXPECT_EQ(value(50778), 21u);
    // Values of more than four bytes lie after the directory at even offsets.
    const uint32_t first = 14 + 12 * 22;
    EXPECT_EQ(value(258), first);
    for (uint16_t tag : {258, 271, 272, 305, 50708, 50717, 50721, 50728}) {
        EXPECT_EQ(value(tag) % 2, 0u) << tag;
        EXPECT_GE(value(tag), first) << tag;
    }
    // The strip follows all outside values at offset 434, and the file ends right after its 210
    // bytes.
    EXPECT_EQ(value(273), 434u);
    EXPECT_EQ(b.size(), 434u + 7 * 5 * 6);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(le16(b, value(258) + 2 * i), 16u);
    // With an empty camera name, the model falls back to the same string as the make.
    EXPECT_EQ(b.substr(value(271), 7), std::string("Ombrix\0", 7));
    EXPECT_EQ(b.substr(value(272), 7), std::string("Ombrix\0", 7));  // empty camera name
    EXPECT_EQ(b.substr(value(305), 7), std::string("Ombrix\0", 7));
    EXPECT_EQ(b.substr(value(50708), 18), std::string("Ombrix Linear RGB\0", 18));
    // The white level is 65535 for each of the three samples.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(le32(b, value(50717) + 4 * i), 65535u);
    // The nine colour-matrix entries are signed rationals over 10000, so 32406 stands for 3.2406.
    const int32_t numerators[] = {32406, -15372, -4986, -9689, 18758, 415, 557, -2040, 10570};
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(static_cast<int32_t>(le32(b, value(50721) + 8 * i)), numerators[i]);
        EXPECT_EQ(le32(b, value(50721) + 8 * i + 4), 10000u);
    }
    // The as-shot neutral is 10000/10000, which is one for each channel.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(le32(b, value(50728) + 8 * i), 10000u);
        EXPECT_EQ(le32(b, value(50728) + 8 * i + 4), 10000u);
    }
    // The strip holds the interleaved 16-bit samples.
    const auto samples = interleaved16(ramp(w * h * 3), w, h, 3, 3, 1.0f);
    EXPECT_EQ(b.substr(434), std::string(samples.begin(), samples.end()));
}

// A mono image repeats each value in all three samples. Values are clamped to the range 0 to 1 and
// scaled to 65535, so 0.5 gives 32768. In this table NaN and +∞ give 65535, and -∞ gives 0.
TEST_F(DNGWriterTest, CameraNameAndMono) {
    auto path = dir / "m.dng";
    std::vector<float> planar = {-0.2f, 0.0f, 0.5f, 1.0f, 1.7f, NAN, INFINITY, -INFINITY};
    DNGWriter::write(path, 4, 2, 1, planar, "ZWO");
    const std::string b = readFileBytes(path);
    const auto entries = rawDirectory(b);
    const RawEntry* model = find(entries, 272);
    ASSERT_TRUE(model);
    EXPECT_EQ(model->count, 4u);
    EXPECT_EQ(model->value, 0x004F575Au);  // "ZWO" and its zero byte in the value field
    const uint32_t strip = find(entries, 273)->value;
    const uint16_t expected[] = {0, 0, 32768, 65535, 65535, 65535, 65535, 0};
    for (size_t p = 0; p < 8; ++p) {
        for (size_t k = 0; k < 3; ++k) EXPECT_EQ(le16(b, strip + 6 * p + 2 * k), expected[p]) << p << "," << k;
    }
}

// Writes odd-sized images in mono and in colour, with and without a camera name. The external
// tools must report nothing, and libtiff must read back the same size, tags and samples, with mono
// widened to three samples.
TEST_F(DNGWriterTest, IndependentReaders) {
    const int64_t w = 37, h = 23;
    for (int64_t c : {1, 3}) {
        for (std::string camera : {"", "ZWO ASI462MC"}) {
            SCOPED_TRACE(testing::Message() << c << " channels, camera '" << camera << "'");
            auto path = dir / "r.dng";
            const auto planar = ramp(static_cast<size_t>(w * h * c));
            DNGWriter::write(path, w, h, c, planar, camera);
            EXPECT_EQ(exiftoolProblems(path), "");
            EXPECT_EQ(dcrawProblems(path), "");
            EXPECT_EQ(libtiffToolProblems(path), "");
            auto img = readWithLibTIFF(path);
            ASSERT_TRUE(img.opened) << img.messages;
            EXPECT_EQ(img.messages, "");
            EXPECT_EQ(img.width, w);
            EXPECT_EQ(img.height, h);
            EXPECT_EQ(img.samplesPerPixel, 3);
            EXPECT_EQ(img.bitsPerSample, 16);
            EXPECT_EQ(img.photometric, 34892);
            EXPECT_EQ(img.make, "Ombrix");
            EXPECT_EQ(img.model, camera.empty() ? "Ombrix" : camera);
            const auto samples = interleaved16(planar, w, h, c, 3, 1.0f);
            EXPECT_EQ(img.pixels, samples);
        }
    }
}

// ASCII fields hold printable ASCII only, whatever the camera name holds
// (an instrument keyword may bring control characters or bytes that are no
// UTF-8).
TEST_F(DNGWriterTest, CameraNameAsPrintableASCII) {
    struct Case {
        std::string camera, model;
    };
    // Control characters, tab and DEL are dropped. Each invalid byte becomes one '?', and a whole
    // UTF-8 sequence becomes a single '?'. A name left empty falls back to the make string.
    const Case cases[] = {
        {"\x16'cam\xFF\xFF", "'cam??"},
        {"Cam\xC3\xA9ra 1", "Cam?ra 1"},
        {"ZWO\tASI\x7F" "462", "ZWOASI462"},
        {"\x01\x02\n", "Ombrix"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        auto path = dir / "c.dng";
        DNGWriter::write(path, 2, 2, 1, ramp(4), c.camera);
        auto img = readWithLibTIFF(path);
        ASSERT_TRUE(img.opened) << img.messages;
        EXPECT_EQ(img.model, c.model);
        const auto entries = rawDirectory(readFileBytes(path));
        const RawEntry* model = find(entries, 272);
        ASSERT_TRUE(model);
        // The count includes the terminating zero.
        EXPECT_EQ(model->count, c.model.size() + 1);
    }
    // TIFFBuilder::ascii does the conversion itself: the three-byte UTF-8 sequence becomes one '?'
    // and the escape byte is dropped.
    TIFFBuilder b;
    b.ascii(1, "a\xE2\x82\xAC\x1B" "b");
    EXPECT_EQ(b.entries[0].bytes, (std::vector<uint8_t>{'a', '?', 'b', 0}));
    EXPECT_EQ(b.entries[0].count, 4);
}

TEST_F(DNGWriterTest, Refusals) {
    auto path = dir / "bad.dng";
    // A 3×2 three-channel image needs 18 samples, so 6 samples are refused.
    EXPECT_THROW(DNGWriter::write(path, 3, 2, 3, std::vector<float>(6), ""), ImageError);
    // The sample count is right here, so the refusal is of two channels.
    EXPECT_THROW(DNGWriter::write(path, 1, 1, 2, std::vector<float>(2), ""), ImageError);
    try {
        // 65536 is one past the largest width that fits the 16-bit limit the message names.
        DNGWriter::write(path, 65536, 1, 1, std::vector<float>(65536), "");
        ADD_FAILURE() << "no error";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.description(), "Image wider or taller than 65535 pixels cannot be written as DNG");
    }
    {
        // 65535 × 10923 pixels of three 16-bit samples pass 4 GB; the samples
        // are never read.
        const size_t n = size_t(65535) * 10923;
        ReservedRange big(n * sizeof(float));
        std::span<const float> planar(static_cast<const float*>(big.data()), n);
        try {
            DNGWriter::write(path, 65535, 10923, 1, planar, "");
            ADD_FAILURE() << "no error";
        } catch (const FennikError& e) {
            // The size check raises a FennikError, and its text is in the German the fixture set.
            EXPECT_EQ(e.description(), "Datei > 4 GB, für TIFF/DNG zu groß");
        }
    }
    // None of the refusals above leaves a file behind.
    EXPECT_FALSE(std::filesystem::exists(path));
    // A missing parent folder surfaces as std::system_error from the file write.
    EXPECT_THROW(DNGWriter::write(dir / "no" / "x.dng", 1, 1, 1, std::vector<float>(1), ""), std::system_error);
}

// typeFromRaw maps TIFF type codes to T and gives nullopt for each code listed here.
TEST(TIFFBuilderTest, TypesAndValues) {
    EXPECT_EQ(TIFFBuilder::typeFromRaw(7), std::nullopt);
    EXPECT_EQ(TIFFBuilder::typeFromRaw(10), TIFFBuilder::T::srational);
    EXPECT_EQ(TIFFBuilder::typeFromRaw(3), TIFFBuilder::T::short_);
    for (uint16_t raw : {0, 6, 8, 9, 11, 65535}) EXPECT_FALSE(TIFFBuilder::typeFromRaw(raw)) << raw;

    TIFFBuilder b;
    // Signed rationals store the value times 10000 over 10000, with halves rounded away from zero.
    // So 0.00005 gives 1, -0.00005 gives -1, 1.23456 gives 12346 and -2.5 gives -25000.
    b.rational(1, std::array<double, 4>{0.00005, -0.00005, 1.23456, -2.5}, true);
    b.rational(2, std::array<double, 2>{0.5, -1.0}, false);
    b.ascii(3, "");
    b.short_(4, std::array<uint16_t, 2>{1, 65535});
    ASSERT_EQ(b.entries.size(), 4u);
    // Reads the numerator of rational i. Each rational takes 8 bytes, numerator first.
    auto num = [](const TIFFBuilder::Entry& e, size_t i) {
        int32_t v;
        std::memcpy(&v, e.bytes.data() + 8 * i, 4);
        return v;
    };
    EXPECT_EQ(b.entries[0].type, TIFFBuilder::T::srational);
    EXPECT_EQ(b.entries[0].count, 4);
    EXPECT_EQ(num(b.entries[0], 0), 1);  // to the nearest ten-thousandth
    EXPECT_EQ(num(b.entries[0], 1), -1);
    EXPECT_EQ(num(b.entries[0], 2), 12346);
    EXPECT_EQ(num(b.entries[0], 3), -25000);
    EXPECT_EQ(b.entries[1].type, TIFFBuilder::T::rational);
    EXPECT_EQ(num(b.entries[1], 0), 5000);
    EXPECT_EQ(num(b.entries[1], 1), 0);  // no negative numerators in an unsigned rational
    // An empty ASCII string still stores its zero byte, so its count is 1.
    EXPECT_EQ(b.entries[2].count, 1);
    EXPECT_EQ(b.entries[2].bytes, std::vector<uint8_t>{0});
    // Shorts are stored little-endian, so 65535 becomes two 255 bytes.
    EXPECT_EQ(b.entries[3].bytes, (std::vector<uint8_t>{1, 0, 255, 255}));
}

// build sorts entries by tag and keeps values of up to four bytes inside the entry. Longer values
// go after the directory, each padded to an even length. It replaces any StripOffsets entry with
// the real offset and puts the strip last.
TEST(TIFFBuilderTest, BuildOrdersPadsAndPlacesTheStrip) {
    TIFFBuilder b;
    b.ascii(305, "abcd");                               // 5 bytes: outside
    b.long_(273, std::array<uint32_t, 1>{99});          // replaced
    b.byte(50706, std::array<uint8_t, 3>{1, 2, 3});     // 3 bytes: inside
    b.short_(258, std::array<uint16_t, 3>{8, 8, 8});    // 6 bytes: outside
    b.ascii(271, "xy");                                 // 3 bytes: inside
    b.short_(256, std::array<uint16_t, 1>{4});
    const std::vector<uint8_t> strip = {9, 8, 7};
    const auto out = b.build(strip);
    const std::string s(out.begin(), out.end());
    const auto entries = rawDirectory(s);
    // Six entries (one StripOffsets): the extra data starts at 14 + 72 = 86.
    ASSERT_EQ(entries.size(), 6u);
    // The layout is 86 = 8 + 2 + 72 + 4. The six bytes of tag 258 fill 86–91, abcd with its zero
    // padded to six bytes fills 92–97, and the strip starts at 98.
    EXPECT_EQ(entries, (std::vector<RawEntry>{{256, 3, 1, 4},
                                              {258, 3, 3, 86},
                                              {271, 2, 3, 0x00007978},
                                              {273, 4, 1, 98},
                                              {305, 2, 5, 92},
                                              {50706, 1, 3, 0x00030201}}));
    EXPECT_EQ(le32(s, 82), 0u);  // no further directory
    EXPECT_EQ(s.substr(86, 6), std::string("\x08\0\x08\0\x08\0", 6));
    EXPECT_EQ(s.substr(92, 6), std::string("abcd\0\0", 6));  // padded to an even length
    EXPECT_EQ(s.substr(98), std::string("\x09\x08\x07"));
}

TEST(TIFFBuilderTest, RefusesFilesBeyondFourGB) {
    // This test has no fixture, so it sets English itself and removes the setting at the end.
    DefaultsStore::shared().set("appLanguage", "en");
    TIFFBuilder b;
    b.short_(256, std::array<uint16_t, 1>{1});
    // Two entries: the strip starts at 14 + 24 = 38; 38 + length may reach
    // 4294967294 but not pass it.
    const size_t limit = 4294967294u - 38;
    // The strip is one byte longer than the largest one allowed, and build must throw without
    // reading any of it.
    ReservedRange big(limit + 1);
    std::span<const uint8_t> over(static_cast<const uint8_t*>(big.data()), limit + 1);
    try {
        b.build(over);
        ADD_FAILURE() << "no error";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "File > 4 GB, too large for TIFF/DNG");
    }
    DefaultsStore::shared().remove("appLanguage");
}

} // namespace
