/*
 * These tests cover the XISF reader and writer. They check header XML parsing into XISFImage, the
 * preamble checks in XISFImage::header, decompression and unshuffling, reading a data block with
 * readData, and the file layout XISFWriter produces. The helpers build monolithic files in memory:
 * xisfFile puts a preamble, a header and a data block together, and compress and shuffle turn
 * samples into the blocks a header describes. Data is read in two steps, header(path) first and
 * then readData(path) on the image it returns, as the fixture does. Writer tests check the written
 * bytes directly and also read them back through XISFImage.
 */
#include "Files/XISF.hpp"

#include "Basics/ImageError.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4hc.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <numeric>

using namespace fennik;
using fennik::test::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

// Binary mode keeps the bytes exactly as stored, so the header and the float data can be compared
// byte for byte.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream opens with truncation, so each call replaces the whole file; tests reuse one path for
// many variants.
void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A monolithic file: preamble, header, and the data block right after it
// (the header's location attribute may name "@" for that offset).
std::string xisfFile(std::string header, const Bytes& data, uint32_t announcedLength = 0) {
    // The offset depends on the header length, which depends on the offset's
    // digits: give the offset a fixed width.
    const std::string marker = "@@@@@@";
    // The 16 added to the header size covers the 8-byte signature, the 4-byte length and 4
    // reserved bytes. Example: a 300-byte header gives offset 316, written as "000316" in place of
    // "@@@@@@", so the header keeps its length.
    size_t at = header.find(marker);
    if (at != std::string::npos) {
        size_t offset = 16 + header.size();
        std::string digits = std::to_string(offset);
        header.replace(at, marker.size(), std::string(marker.size() - digits.size(), '0') + digits);
    }
    std::string f = "XISF0100";
    // Zero means the real header length; any other value lets a test announce a length that
    // disagrees with the header.
    uint32_t length = announcedLength ? announcedLength : static_cast<uint32_t>(header.size());
    // The length is stored little-endian, lowest byte first: 300 (0x12C) becomes the bytes 0x2C,
    // 0x01, 0x00, 0x00.
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<char>(length >> (8 * i)));
    // The four reserved bytes after the length field.
    f += std::string(4, '\0');
    f += header;
    f.append(reinterpret_cast<const char*>(data.data()), data.size());
    return f;
}

// Wraps the attributes and optional child elements in a minimal document with exactly one Image
// element. Tests that need text after the Image append it to the result.
std::string imageHeader(const std::string& attributes, const std::string& inner = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\"><Image " + attributes + ">" + inner +
           "</Image></xisf>";
}

// compressBound gives the worst-case size; compress2 at level 9 writes the real size back into n,
// and the buffer is cut to it. A failure is only reported through EXPECT, and the function still
// returns.
Bytes zlibCompress(const Bytes& raw) {
    uLongf n = compressBound(raw.size());
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), 9), Z_OK);
    out.resize(n);
    return out;
}

// The output buffer has room for the worst case; n is the compressed length, and HC mode runs at
// level 9.
Bytes lz4Compress(const Bytes& raw, bool hc) {
    Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
    int n = hc ? LZ4_compress_HC(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
                                 static_cast<int>(raw.size()), static_cast<int>(out.size()), 9)
               : LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(out.data()),
                                      static_cast<int>(raw.size()), static_cast<int>(out.size()));
    EXPECT_GT(n, 0);
    out.resize(static_cast<size_t>(n));
    return out;
}

// Only "zlib" goes to zlib; every other name, even an unknown one, is compressed as LZ4, and only
// "lz4hc" picks the HC mode.
Bytes compress(const Bytes& raw, const std::string& codec) {
    return codec == "zlib" ? zlibCompress(raw) : lz4Compress(raw, codec == "lz4hc");
}

// XISF byte shuffling, written out directly from its definition.
Bytes shuffle(const Bytes& raw, size_t item) {
    // Starting from a copy leaves the raw.size() % item tail bytes in place at the end.
    Bytes out(raw);
    // n counts whole items only. Byte i of item k goes to i × n + k, so all first bytes come
    // first, then all second bytes. With 10 bytes and item 4, n is 2 and bytes 8 and 9 stay where
    // they are.
    size_t n = raw.size() / item;
    for (size_t k = 0; k < n; ++k) {
        for (size_t i = 0; i < item; ++i) out[i * n + k] = raw[k * item + i];
    }
    return out;
}

// Samples that compress but are not trivial.
Bytes samples(size_t n) {
    // Each byte is (i × 7) / 5 + i % 3, cut to eight bits; the first five are 0, 2, 4, 4, 6.
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7) / 5 + (i % 3));
    return b;
}

// Table-driven: each row pairs a header text with checks on the image that parseHeaderText
// returns.
TEST(XISFHeaderTest, ImageAttributes) {
    struct Row {
        const char* name;
        std::string header;
        std::function<void(const XISFImage&)> check;
    };
    const std::vector<Row> rows = {
        {"defaults", imageHeader("geometry=\"4:3\""),
         [](const XISFImage& i) {
             // Compares against a default image with only the size set, so every other field has
             // to keep its default value.
             XISFImage fresh;
             fresh.width = 4;
             fresh.height = 3;
             EXPECT_EQ(i, fresh);
             EXPECT_EQ(i.channels, 1);
             EXPECT_EQ(i.sampleFormat, "UInt16");
             EXPECT_TRUE(i.planar);
         }},
        {"full image",
         imageHeader("geometry=\"640:480:3\" sampleFormat=\"Float32\" pixelStorage=\"Normal\" byteOrder=\"big\" "
                     "location=\"attachment:4096:921600\" compression=\"zlib+sh:3686400:4\" "
                     "subblocks=\"100,2000:50,1686400\" bounds=\"-0.5:2.5e1\""),
         [](const XISFImage& i) {
             // pixelStorage "Normal" clears planar. The compression value splits into codec,
             // shuffle flag, size and item size; 640 × 480 × 3 × 4 bytes is 3686400.
             EXPECT_EQ(i.width, 640);
             EXPECT_EQ(i.height, 480);
             EXPECT_EQ(i.channels, 3);
             EXPECT_EQ(i.sampleFormat, "Float32");
             EXPECT_EQ(i.bytesPerSample(), 4);
             EXPECT_FALSE(i.planar);
             EXPECT_TRUE(i.bigEndian);
             EXPECT_EQ(i.location, (XISFImage::Location{4096, 921600}));
             EXPECT_EQ(i.codec, "zlib");
             EXPECT_TRUE(i.shuffled);
             EXPECT_EQ(i.uncompressedSize, 3686400);
             EXPECT_EQ(i.itemSize, 4);
             EXPECT_EQ(i.subblocks, (std::vector<XISFImage::Subblock>{{100, 2000}, {50, 1686400}}));
             EXPECT_EQ(i.bounds, (std::pair<double, double>{-0.5, 25}));
         }},
        {"geometry with a non-numeric piece", imageHeader("geometry=\"10:abc:20\""),
         [](const XISFImage& i) {
             // The non-numeric piece is skipped rather than refused, so 20 becomes the height and
             // channels stays 1.
             EXPECT_EQ(i.width, 10);
             EXPECT_EQ(i.height, 20);
             EXPECT_EQ(i.channels, 1);
         }},
        {"lz4 alone", imageHeader("geometry=\"2:2\" compression=\"lz4\" location=\"attachment:1:2:3\""),
         [](const XISFImage& i) {
             // Without a size or item size, the size stays 0 and the item size 1. A location with
             // four pieces is not taken.
             EXPECT_EQ(i.codec, "lz4");
             EXPECT_FALSE(i.shuffled);
             EXPECT_EQ(i.uncompressedSize, 0);
             EXPECT_EQ(i.itemSize, 1);
             EXPECT_EQ(i.location, XISFImage::Location{});  // four pieces: unchanged
         }},
        {"odd attribute values",
         imageHeader("geometry=\"2::2\" compression=\"lz4hc+sh:x:y\" location=\"inline:1:2\" "
                     "subblocks=\"1,2,3:4,5:x,6::7,8\" bounds=\"0:1:2\" sampleFormat=\"UInt8\""),
         [](const XISFImage& i) {
             // "2::2" skips the empty piece. "x:y" leaves size and item size at their defaults,
             // and an "inline" location is not taken. Only sub-blocks of exactly two numbers
             // survive, here 4,5 and 7,8, and bounds with three pieces keep the first two.
             EXPECT_EQ(i.width, 2);
             EXPECT_EQ(i.height, 2);
             EXPECT_EQ(i.codec, "lz4hc");
             EXPECT_TRUE(i.shuffled);
             EXPECT_EQ(i.uncompressedSize, 0);
             EXPECT_EQ(i.itemSize, 1);
             EXPECT_EQ(i.location, XISFImage::Location{});
             EXPECT_EQ(i.subblocks, (std::vector<XISFImage::Subblock>{{4, 5}, {7, 8}}));
             EXPECT_EQ(i.bounds, (std::pair<double, double>{0, 1}));
             EXPECT_EQ(i.bytesPerSample(), 1);
         }},
        {"an empty compression attribute names an empty codec",
         imageHeader("geometry=\"2:2\" compression=\"\" sampleFormat=\"Float64\""),
         [](const XISFImage& i) {
             // An empty attribute gives an empty codec. Float64 counts 8 bytes per sample.
             EXPECT_EQ(i.codec, "");
             EXPECT_EQ(i.bytesPerSample(), 8);
         }},
        {"keywords and properties inside the first image only",
         imageHeader("geometry=\"2:2\"",
                     "<FITSKeyword name=\"INSTRUME\" value=\"'ZWO ASI462MC  '\" comment=\"x\"/>"
                     "<FITSKeyword name=\"BAYERPAT\" value=\"RGGB\"/><FITSKeyword name=\"BAYERPAT\" value=\" GRBG\"/>"
                     "<FITSKeyword name=\"EMPTY\"/><FITSKeyword value=\"no name\"/>"
                     "<Property id=\"Observation:Time:Start\" type=\"TimePoint\" value=\"2024-03-01T21:14:05Z\"/>"
                     "<Property id=\"Other\" value=\"1\"/>") +
             "<FITSKeyword name=\"LATER\" value=\"1\"/>",
         [](const XISFImage& i) {
             // A quoted value loses its quotes and trailing blanks, and a repeated name keeps its
             // last value, trimmed of the leading blank. A keyword without a value maps to "", and
             // one without a name is dropped. The keyword after the Image and the non-start
             // Property never reach the map.
             EXPECT_EQ(i.keywords, (std::map<std::string, std::string>{
                                       {"INSTRUME", "ZWO ASI462MC"}, {"BAYERPAT", "GRBG"}, {"EMPTY", ""}}));
             EXPECT_EQ(i.observationStart, "2024-03-01T21:14:05Z");
         }},
        {"a second image is ignored",
         "<xisf><Image geometry=\"5:6:3\"/><Image geometry=\"7:8\"><FITSKeyword name=\"A\" value=\"1\"/></Image>"
         "</xisf>",
         [](const XISFImage& i) {
             // Only the first Image counts: its geometry is used, and the second one's keyword is
             // not collected.
             EXPECT_EQ(i.width, 5);
             EXPECT_EQ(i.channels, 3);
             EXPECT_TRUE(i.keywords.empty());
         }},
        {"keywords outside an image are ignored",
         "<xisf><FITSKeyword name=\"A\" value=\"1\"/><Metadata><Image geometry=\"9:9\">"
         "<Property id=\"Observation:Time:Start\"/></Image></Metadata></xisf>",
         [](const XISFImage& i) {
             // An Image nested in Metadata is still found. The keyword outside it is not
             // collected, and a start-time Property without a value leaves observationStart empty.
             EXPECT_EQ(i.width, 9);
             EXPECT_TRUE(i.keywords.empty());
             EXPECT_FALSE(i.observationStart);
         }},
        {"a malformed tail after the image does not matter",
         imageHeader("geometry=\"3:3\"", "<FITSKeyword name=\"A\" value=\"&amp;1\"/>") + "<Metadata><<<",
         [](const XISFImage& i) {
             // The broken markup after the Image does not make parsing fail, and the entity in the
             // value is decoded.
             EXPECT_EQ(i.width, 3);
             EXPECT_EQ(i.keywords.at("A"), "&1");
         }},
    };
    // SCOPED_TRACE names the row in any failure. A row that does not parse ends the whole test,
    // because ASSERT returns from the test body.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto img = XISFImage::parseHeaderText(r.header);
        ASSERT_TRUE(img);
        r.check(*img);
    }

    // Images without a usable size.
    for (std::string bad : {imageHeader("geometry=\"0:5\""), imageHeader("geometry=\"5:0\""),
                            imageHeader("geometry=\"5:5:0\""), imageHeader("geometry=\"-5:5\""),
                            imageHeader("geometry=\"5\""), imageHeader("sampleFormat=\"UInt8\""),
                            std::string("<xisf/>"), std::string("not xml at all")}) {
        // Refused: a zero or negative width or height, zero channels, a one-piece geometry, no
        // geometry, no Image at all, and text that is not XML.
        EXPECT_FALSE(XISFImage::parseHeaderText(bad)) << bad;
    }
}

// Drives the Parser with element events directly. The keyword before any Image is ignored, and
// inImage holds only between the Image's start and end. Once done is set, a second Image and its
// keyword change nothing: the width stays 4 and the only keyword is A, with its quotes removed.
TEST(XISFHeaderTest, HandlerFollowsElementEvents) {
    XISFImage::Parser p;
    p.startElement("FITSKeyword", {{"name", "EARLY"}, {"value", "1"}});
    p.startElement("Image", {{"geometry", "4:4"}});
    EXPECT_TRUE(p.inImage);
    p.startElement("FITSKeyword", {{"name", "A"}, {"value", "'x'"}});
    p.endElement("FITSKeyword");
    p.endElement("Image");
    EXPECT_FALSE(p.inImage);
    EXPECT_TRUE(p.done);
    p.startElement("Image", {{"geometry", "8:8"}});
    p.startElement("FITSKeyword", {{"name", "B"}, {"value", "2"}});
    EXPECT_EQ(p.img.width, 4);
    EXPECT_EQ(p.img.keywords, (std::map<std::string, std::string>{{"A", "x"}}));
}

// The XML parser passes bytes on as they are: keyword texts and the
// observation time come out as valid UTF-8, invalid bytes replaced.
TEST(XISFHeaderTest, KeywordTextsAreDecodedAsUTF8) {
    // \xFF and \xFE are never valid in UTF-8, and \xC3 starts a sequence that the quote after it
    // does not continue. The control byte \x16 is valid UTF-8 and is kept.
    const std::string bad = "\x16'cam\xFF\xFE\xC3'";
    auto img = XISFImage::parseHeaderText(imageHeader(
        "geometry=\"8:3:1\"", "<FITSKeyword name=\"INSTRUME\" value=\"" + bad + "\" comment=\"\"/>"
                                "<FITSKeyword name=\"K\xFF\" value=\"Caméra\"/>"
                                "<Property id=\"Observation:Time:Start\" value=\"2024\xFF\"/>"));
    ASSERT_TRUE(img);
    // The three UTF-8 bytes of the replacement character.
    const std::string r = "\xEF\xBF\xBD";  // U+FFFD
    EXPECT_EQ(img->keywords, (std::map<std::string, std::string>{{"INSTRUME", "\x16'cam" + r + r + r},
                                                                 {"K" + r, "Caméra"}}));
    EXPECT_EQ(img->observationStart, "2024" + r);
}

// Only the exact signature passes, with a nonzero length that fits both the limit and the file.
// The reserved bytes are not checked.
TEST(XISFHeaderTest, Preamble) {
    TempDir dir;
    auto path = dir / "f.xisf";
    const std::string header = imageHeader("geometry=\"2:2\"");
    auto parsed = [&](const std::string& bytes) {
        writeBytes(path, bytes);
        return XISFImage::header(path);
    };
    EXPECT_TRUE(parsed(xisfFile(header, {})));

    std::string other = xisfFile(header, {});
    // Byte 7 is the last character of the eight-byte signature.
    other[7] = '1';  // XISF0101
    EXPECT_FALSE(parsed(other));
    EXPECT_FALSE(parsed(xisfFile(header, {}, 0x4000000)));  // 67,108,864
    // 0x3FFFFFF is one less than the refused length, so the refusal here comes from the file being
    // shorter than the length, not from the limit.
    EXPECT_FALSE(parsed(xisfFile(header, {}, 0x3FFFFFF)));  // allowed, but longer than the file
    std::string zero = xisfFile(header, {});
    // Bytes 8 to 11 hold the header length.
    std::memset(zero.data() + 8, 0, 4);
    EXPECT_FALSE(parsed(zero));
    // 15 bytes, one short of the 16-byte preamble.
    EXPECT_FALSE(parsed(xisfFile(header, {}).substr(0, 15)));
    // The header is cut by one byte, so the announced length runs past the end of the file.
    EXPECT_FALSE(parsed(xisfFile(header, {}).substr(0, 16 + header.size() - 1)));
    // The reserved bytes are not examined.
    std::string reserved = xisfFile(header, {});
    // Byte 13 lies among the reserved bytes 12 to 15.
    reserved[13] = 'x';
    EXPECT_TRUE(parsed(reserved));
    EXPECT_FALSE(XISFImage::header(dir / "missing.xisf"));
    // A directory cannot be read as a file and is refused like a missing one.
    EXPECT_FALSE(XISFImage::header(dir.path()));
}

// For each codec the size must equal the decoded length exactly: one byte more or less fails, as
// do negative sizes, truncated streams, bytes that are not a stream, and empty input.
TEST(XISFCodecTest, Decompress) {
    const Bytes raw = samples(5000);
    for (std::string codec : {"zlib", "lz4", "lz4hc"}) {
        SCOPED_TRACE(codec);
        const Bytes packed = compress(raw, codec);
        EXPECT_EQ(XISFImage::decompress(packed, codec, 5000), raw);
        EXPECT_FALSE(XISFImage::decompress(packed, codec, 5001));
        EXPECT_FALSE(XISFImage::decompress(packed, codec, 4999));
        EXPECT_FALSE(XISFImage::decompress(packed, codec, -1));
        // A size the data cannot expand to is refused before any allocation.
        EXPECT_FALSE(XISFImage::decompress(packed, codec, INT64_MAX));
        Bytes damaged(packed.begin(), packed.begin() + static_cast<long>(packed.size() / 2));
        EXPECT_FALSE(XISFImage::decompress(damaged, codec, 5000));
        // A size the data could expand to, but does not hold.
        EXPECT_FALSE(XISFImage::decompress(packed, codec, 200 * static_cast<int64_t>(packed.size())));
        EXPECT_FALSE(XISFImage::decompress(Bytes(64, 0xFF), codec, 5000));
        EXPECT_FALSE(XISFImage::decompress(Bytes{}, codec, 0));
    }
    // An LZ4 match that reaches before the start of the output.
    EXPECT_FALSE(XISFImage::decompress(Bytes{0x14, 'a', 0x05, 0x00, 0x50, 'b', 'c', 'd', 'e', 'f'}, "lz4", 14));
    // With offset 1, the match copies 'a' eight more times, giving nine. Token 0x50 then adds the
    // five literals "bcdef" with no match, 14 bytes in all.
    EXPECT_EQ(XISFImage::decompress(Bytes{0x14, 'a', 0x01, 0x00, 0x50, 'b', 'c', 'd', 'e', 'f'}, "lz4", 14),
              (Bytes{'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'a', 'b', 'c', 'd', 'e', 'f'}));
    const Bytes packed = zlibCompress(raw);
    // Codec names are case-sensitive, and an empty name is no codec.
    EXPECT_FALSE(XISFImage::decompress(packed, "ZLIB", 5000));
    EXPECT_FALSE(XISFImage::decompress(packed, "", 5000));
    // A zlib stream header alone, with no data after it.
    EXPECT_FALSE(XISFImage::decompress(Bytes{0x78, 0x9C}, "zlib", 0));
    // The checksum after the stream is not verified.
    Bytes badSum = packed;
    // Flips the last byte of the trailing Adler-32 checksum; the data still decodes.
    badSum.back() ^= 0xFF;
    EXPECT_EQ(XISFImage::decompress(badSum, "zlib", 5000), raw);
    // Highly compressible data still decodes at the real ratio.
    const Bytes zeros(1 << 20, 0);
    EXPECT_EQ(XISFImage::decompress(zlibCompress(zeros), "zlib", 1 << 20), zeros);
    EXPECT_EQ(XISFImage::decompress(lz4Compress(zeros, false), "lz4", 1 << 20), zeros);
}

// Ten bytes with item 4 make n = 2 items: byte i of item k comes from input i × 2 + k. For
// example, output 1 (item 0, byte 1) takes input 2. The two bytes beyond whole items stay at the
// end. Item sizes of 1, 0 and 20 leave the data as it is.
TEST(XISFCodecTest, Unshuffle) {
    const Bytes in = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    // Two items of four bytes: input byte i × 2 + k goes to k × 4 + i.
    EXPECT_EQ(XISFImage::unshuffle(in, 4), (Bytes{0, 2, 4, 6, 1, 3, 5, 7, 8, 9}));
    EXPECT_EQ(XISFImage::unshuffle(in, 1), in);
    EXPECT_EQ(XISFImage::unshuffle(in, 0), in);
    EXPECT_EQ(XISFImage::unshuffle(in, 20), in);
    const Bytes raw = samples(1003);
    // 1003 bytes is no multiple of 2, 4 or 8, so each round trip also keeps a partial tail.
    for (size_t item : {2, 4, 8}) EXPECT_EQ(XISFImage::unshuffle(shuffle(raw, item), static_cast<int64_t>(item)), raw);
    // No item fits: the data stays as it is, at once, whatever the item size.
    for (int64_t item : {int64_t(11), int64_t(1000000000), int64_t(1000000000000000), INT64_MAX}) {
        EXPECT_EQ(XISFImage::unshuffle(in, item), in) << item;
    }
    // An empty block.
    for (int64_t item : {2, 4, 1000000000}) EXPECT_EQ(XISFImage::unshuffle(Bytes{}, item), Bytes{}) << item;
}

// read writes preamble, header, block and tail to one file, parses the header, then calls
// readData. A header that fails to parse is a test failure, so an absent result always comes from
// readData.
class XISFDataTest : public ::testing::Test {
protected:
    std::optional<Bytes> read(const std::string& attributes, const Bytes& block, const std::string& tail = "") {
        auto path = dir / "frame.xisf";
        writeBytes(path, xisfFile(imageHeader(attributes), block) + tail);
        auto img = XISFImage::header(path);
        if (!img) {
            ADD_FAILURE() << "header did not parse";
            return std::nullopt;
        }
        return img->readData(path);
    }
    // The "@@@@@@" marker is the offset xisfFile fills in, pointing right after the header.
    static std::string location(size_t size) { return "location=\"attachment:@@@@@@:" + std::to_string(size) + "\""; }
    TempDir dir;
};

TEST_F(XISFDataTest, Uncompressed) {
    // 4 × 3 pixels × 2 channels × 2 bytes is 48 bytes.
    const Bytes raw = samples(4 * 3 * 2 * 2);  // 4 × 3, two channels of UInt16
    EXPECT_EQ(read("geometry=\"4:3:2\" " + location(raw.size()), raw), raw);
    // More than needed is allowed; fewer is not.
    Bytes more = raw;
    more.push_back(9);
    EXPECT_EQ(read("geometry=\"4:3:2\" " + location(more.size()), more), more);
    // 47 bytes announced, one short of what the image needs.
    EXPECT_FALSE(read("geometry=\"4:3:2\" " + location(raw.size() - 1), raw));
    // A block that runs past the end of the file.
    EXPECT_FALSE(read("geometry=\"4:3:2\" " + location(raw.size() + 1), raw));
    // An offset far past the end of the file, then a negative offset and a negative size.
    EXPECT_FALSE(read("geometry=\"4:3:2\" location=\"attachment:999999999999:48\"", raw));
    EXPECT_FALSE(read("geometry=\"4:3:2\" location=\"attachment:-4:48\"", raw));
    EXPECT_FALSE(read("geometry=\"4:3:2\" location=\"attachment:16:-48\"", raw));
    // Hostile sizes give absent without an allocation.
    EXPECT_FALSE(read("geometry=\"4000000000:4000000000:3\" " + location(raw.size()), raw));
    EXPECT_FALSE(read("geometry=\"4:3:2\" location=\"attachment:16:9000000000000000000\"", raw));
}

// The rows cover each codec with and without shuffling, with the size announced or left out.
TEST_F(XISFDataTest, Codecs) {
    // 10 × 5 pixels, one channel of Float32: 200 bytes.
    const Bytes raw = samples(200);
    struct Row {
        std::string codec;
        bool shuffled;
        bool announceSize;
    };
    for (const Row& r : std::vector<Row>{{"zlib", false, true},
                                         {"zlib", true, true},
                                         {"lz4", false, false},
                                         {"lz4", true, true},
                                         {"lz4hc", false, true},
                                         {"lz4hc", true, false}}) {
        SCOPED_TRACE(r.codec + (r.shuffled ? "+sh" : "") + (r.announceSize ? " with size" : ""));
        const Bytes block = compress(r.shuffled ? shuffle(raw, 4) : raw, r.codec);
        std::string compression = r.codec + (r.shuffled ? "+sh" : "");
        // Examples: "zlib+sh:200:4", "lz4hc+sh:x:4" (the x only holds the place before the item
        // size), and plain "lz4". Every row decodes to the 200 image bytes, even without a usable
        // size.
        if (r.announceSize || r.shuffled) compression += std::string(":") + (r.announceSize ? "200" : "x");
        if (r.shuffled) compression += ":4";
        const std::string attributes = "geometry=\"10:5\" sampleFormat=\"Float32\" " + location(block.size()) +
                                       " compression=\"" + compression + "\"";
        EXPECT_EQ(read(attributes, block), raw);
    }
    // An announced size that the block does not decode to.
    const Bytes block = zlibCompress(raw);
    // 201 announced, but the block decodes to 200.
    EXPECT_FALSE(read("geometry=\"10:5\" sampleFormat=\"Float32\" " + location(block.size()) +
                          " compression=\"zlib:201\"",
                      block));
    // An announced total smaller than the image.
    const Bytes half = zlibCompress(Bytes(raw.begin(), raw.begin() + 100));
    // The block honestly decodes to its 100 bytes, but the image needs 200.
    EXPECT_FALSE(read("geometry=\"10:5\" sampleFormat=\"Float32\" " + location(half.size()) +
                          " compression=\"zlib:100\"",
                      half));
    // An unknown codec.
    EXPECT_FALSE(read("geometry=\"10:5\" sampleFormat=\"Float32\" " + location(block.size()) +
                          " compression=\"zstd:200\"",
                      block));
    // A hostile uncompressed size is refused before decoding.
    EXPECT_FALSE(read("geometry=\"10:5\" sampleFormat=\"Float32\" " + location(block.size()) +
                          " compression=\"zlib:900000000000000\"",
                      block));
}

// A shuffled block whose item size is larger than the whole image decodes to
// the stored bytes, as no item is rearranged.
TEST_F(XISFDataTest, ItemSizeBeyondTheData) {
    // 6 × 4 × 2 is 48 bytes. Every item size tried exceeds it, so unshuffling moves nothing and
    // the block holds raw unshuffled.
    const Bytes raw = samples(6 * 4 * 2);
    const Bytes block = zlibCompress(raw);
    for (std::string item : {"49", "1000000000", "1000000000000000", "9223372036854775807"}) {
        SCOPED_TRACE(item);
        EXPECT_EQ(read("geometry=\"6:4:1\" sampleFormat=\"UInt16\" compression=\"zlib+sh:48:" + item + "\" " +
                           location(block.size()),
                       block),
                  raw);
    }
}

TEST_F(XISFDataTest, Subblocks) {
    // Three planes of 6 × 4 UInt16, each compressed as its own sub-block, the
    // whole shuffled with item size 2.
    const Bytes raw = samples(6 * 4 * 3 * 2);
    // The whole image is shuffled first and then cut, so each sub-block holds a third of the
    // shuffled bytes, not one plane's own samples.
    const Bytes shuffled = shuffle(raw, 2);
    Bytes block;
    std::string list;
    // 144 bytes in three parts of 48.
    const size_t part = shuffled.size() / 3;
    for (int i = 0; i < 3; ++i) {
        Bytes piece(shuffled.begin() + static_cast<long>(i * part), shuffled.begin() + static_cast<long>((i + 1) * part));
        Bytes packed = lz4Compress(piece, false);
        block.insert(block.end(), packed.begin(), packed.end());
        // Builds "c1,48:c2,48:c3,48": each compressed length with its decoded length, pieces
        // joined by colons.
        list += (i ? ":" : "") + std::to_string(packed.size()) + "," + std::to_string(part);
    }
    const std::string base = "geometry=\"6:4:3\" compression=\"lz4+sh:" + std::to_string(raw.size()) + ":2\" ";
    EXPECT_EQ(read(base + location(block.size()) + " subblocks=\"" + list + "\"", block), raw);

    // Surplus bytes after the last sub-block are ignored.
    Bytes padded = block;
    padded.insert(padded.end(), {1, 2, 3});
    EXPECT_EQ(read(base + location(padded.size()) + " subblocks=\"" + list + "\"", padded), raw);

    // Sub-blocks adding up to more than the data block.
    EXPECT_FALSE(read(base + location(block.size() - 1) + " subblocks=\"" + list + "\"", block));
    // A sub-block announcing a wrong size.
    std::string wrong = list;
    // Changes the last decoded length from 48 to 49.
    wrong.replace(wrong.rfind(',') + 1, std::string::npos, std::to_string(part + 1));
    EXPECT_FALSE(read(base + location(block.size()) + " subblocks=\"" + wrong + "\"", block));
    // Sub-blocks that decode to less than the image.
    std::string two = list.substr(0, list.rfind(':'));
    EXPECT_FALSE(read(base + location(block.size()) + " subblocks=\"" + two + "\"", block));
}

TEST(XISFWriterTest, LayoutAndRoundTrip) {
    TempDir dir;
    const int64_t w = 100, h = 100;
    std::vector<float> planar(w * h);
    // Values run from -0.25 to 0.7499; the header still announces bounds 0:1.
    for (size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>(i) / 10000.0f - 0.25f;
    // A NaN must be written and read back unchanged, which is why the data is compared with
    // memcmp: NaN never equals itself.
    planar[7] = NAN;
    auto path = dir / "mono.xisf";
    XISFWriter::write(path, w, h, 1, planar, {}, {});
    const std::string bytes = readBytes(path);
    // 100 × 100 Float32 is 40000 bytes, stored at offset 4096, so the file ends at 44096.
    ASSERT_EQ(bytes.size(), 44096u);
    EXPECT_EQ(bytes.substr(0, 8), "XISF0100");
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 8, 4);
    EXPECT_EQ(bytes.substr(12, 4), std::string(4, '\0'));
    const std::string header = bytes.substr(16, length);
    // Everything between the header's end and the data offset is zero bytes.
    EXPECT_EQ(bytes.substr(16 + length, 4096 - 16 - length), std::string(4096 - 16 - length, '\0'));
    EXPECT_EQ(std::memcmp(bytes.data() + 4096, planar.data(), 40000), 0);

    // rfind from position 0 tests only whether the header starts with this text.
    EXPECT_EQ(header.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\" "
                           "xmlns=\"http://www.pixinsight.com/xisf\" ",
                           0),
              0u);
    EXPECT_NE(header.find(">\n<Image geometry=\"100:100:1\" sampleFormat=\"Float32\" bounds=\"0:1\" "
                          "colorSpace=\"Gray\" pixelStorage=\"Planar\" location=\"attachment:4096:40000\">\n"
                          "</Image>\n<Metadata>\n"
                          "<Property id=\"XISF:CreatorApplication\" type=\"String\">Ombrix</Property>\n"
                          "<Property id=\"XISF:CreationTime\" type=\"TimePoint\" value=\""),
              std::string::npos)
        << header;
    // The header ends with the creation time in UTC "Z" form, closing the Metadata and the root.
    EXPECT_TRUE(header.ends_with("Z\"/>\n</Metadata>\n</xisf>")) << header;
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(header.c_str()));
    EXPECT_EQ(std::string(doc.child("xisf").attribute("xsi:schemaLocation").value()),
              "http://www.pixinsight.com/xisf http://pixinsight.com/xisf/xisf-1.0.xsd");
    std::string created = doc.child("xisf").child("Metadata").find_child_by_attribute("id", "XISF:CreationTime")
                              .attribute("value").value();
    EXPECT_EQ(created.size(), 20u) << created;  // 2024-05-01T21:03:04Z

    auto img = XISFImage::header(path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 100);
    EXPECT_EQ(img->sampleFormat, "Float32");
    auto data = img->readData(path);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->size(), 40000u);
    EXPECT_EQ(std::memcmp(data->data(), planar.data(), 40000), 0);
}

// 3 × 2 × 3 floats is 72 bytes, at offset 4096.
TEST(XISFWriterTest, PropertiesKeywordsAndEscaping) {
    TempDir dir;
    const int64_t w = 3, h = 2, c = 3;
    std::vector<float> planar(w * h * c);
    std::iota(planar.begin(), planar.end(), 0.0f);
    const std::vector<XISFProperty> properties = {
        {"Instrument:Camera:Name", "String", "Cam \"A\" & <B>\x01\tO'Brien\xC2\x85\xEF\xBF\xBE"},
        {"Observation:Object:Name", "String", "jup\xFF"},
    };
    const std::vector<FITSKeyword> keywords = {
        {"INSTRUME", "Cam \"A\" & <B>", "Camera"},
        {"NCOMBINE", "42", "Frames per alignment point"},
    };
    auto path = dir / "rgb.xisf";
    XISFWriter::write(path, w, h, c, planar, properties, keywords);
    const std::string bytes = readBytes(path);
    EXPECT_EQ(bytes.size(), 4096u + 72u);
    uint32_t length = 0;
    std::memcpy(&length, bytes.data() + 8, 4);
    const std::string header = bytes.substr(16, length);
    // Three channels give colorSpace RGB, one gives Gray.
    EXPECT_NE(header.find("colorSpace=\"RGB\""), std::string::npos);
    // Properties come before keywords inside the Image element, each on its own line.
    EXPECT_NE(header.find("\">\n<Property id=\"Instrument:Camera:Name\" type=\"String\" "
                          "value=\"Cam &quot;A&quot; &amp; &lt;B&gt;O'Brien\"/>\n"
                          "<Property id=\"Observation:Object:Name\" type=\"String\" value=\"jup\xEF\xBF\xBD\"/>\n"
                          "<FITSKeyword name=\"INSTRUME\" value=\"Cam &quot;A&quot; &amp; &lt;B&gt;\" "
                          "comment=\"Camera\"/>\n"
                          "<FITSKeyword name=\"NCOMBINE\" value=\"42\" comment=\"Frames per alignment point\"/>\n"
                          "</Image>\n"),
              std::string::npos)
        << header;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_string(header.c_str()));

    auto img = XISFImage::header(path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->channels, 3);
    // The escaped keyword value reads back as its original text.
    EXPECT_EQ(img->keywords.at("INSTRUME"), "Cam \"A\" & <B>");
    auto data = img->readData(path);
    ASSERT_TRUE(data);
    EXPECT_EQ(std::memcmp(data->data(), planar.data(), 72), 0);
}

// The data offset moves up in steps of 4096 once 16 plus the header length passes 4096.
TEST(XISFWriterTest, DataOffsetGrowsWithTheHeader) {
    const std::vector<XISFProperty> none;
    std::vector<FITSKeyword> keywords;
    const std::string when = "2024-05-01T21:03:04Z";
    EXPECT_EQ(XISFWriter::dataOffset(100, 100, 1, 40000, none, keywords, when), 4096);
    // Grow the header until it no longer fits before 4096, then check the
    // boundary exactly.
    while (16 + XISFWriter::headerText(100, 100, 1, 4096, 40000, none, keywords, when).size() <= 4096) {
        keywords.push_back({"K", "v", "c"});
    }
    EXPECT_EQ(XISFWriter::dataOffset(100, 100, 1, 40000, none, keywords, when), 8192);
    // Removing the keyword that crossed the boundary brings the offset back to 4096.
    keywords.pop_back();
    EXPECT_EQ(XISFWriter::dataOffset(100, 100, 1, 40000, none, keywords, when), 4096);

    TempDir dir;
    // 200 keywords with 30-character values make the header far longer than 4096 bytes.
    keywords.assign(200, {"LONGKEY", std::string(30, 'x'), "a comment"});
    auto path = dir / "long.xisf";
    XISFWriter::write(path, 10, 10, 1, std::vector<float>(100, 0.5f), none, keywords);
    auto img = XISFImage::header(path);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->location.offset % 4096, 0);
    EXPECT_GT(img->location.offset, 4096);
    // The file ends right after the 100 floats, 400 bytes past the offset.
    EXPECT_EQ(std::filesystem::file_size(path), static_cast<uintmax_t>(img->location.offset + 400));
    EXPECT_TRUE(img->readData(path));
}

TEST(XISFWriterTest, RefusesAWrongCount) {
    TempDir dir;
    auto path = dir / "bad.xisf";
    // 5 values for 3 × 2 × 1 pixels, and then zero channels, are both refused with ImageError, and
    // neither leaves a file behind.
    EXPECT_THROW(XISFWriter::write(path, 3, 2, 1, std::vector<float>(5), {}, {}), ImageError);
    EXPECT_THROW(XISFWriter::write(path, 3, 2, 0, std::vector<float>(), {}, {}), ImageError);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A missing parent folder fails with std::system_error rather than ImageError.
    EXPECT_THROW(XISFWriter::write(dir / "no" / "x.xisf", 1, 1, 1, std::vector<float>(1), {}, {}),
                 std::system_error);
}

} // namespace
