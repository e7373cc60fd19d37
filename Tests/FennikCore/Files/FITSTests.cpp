/*
 * Tests FITS header parsing, reading of physical pixel values, card formatting and FITS writing.
 * Most tests build synthetic files from 80-character cards padded to 2880-byte blocks and write
 * them into a temporary folder. They then check what `parseFITSHeader` returns, or feed its header
 * to `readFITSPhysical`. Writer output is compared byte by byte, checked with the external
 * fitsverify tool and parsed again, so the writer and the reader are tested against each other.
 */
#include "Files/FITS.hpp"

#include "Basics/ImageError.hpp"
#include "Support/ExternalTool.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>

using namespace fennik;
using fennik::test::TempDir;

namespace {

// A card from its raw text, padded to 80 characters.
std::string card(const std::string& text) {
    // `substr` cuts longer text and `resize` pads shorter text, so every card is exactly 80 bytes.
    std::string c = text.substr(0, 80);
    c.resize(80, ' ');
    return c;
}

// A header of the given cards followed by END, padded to whole blocks.
std::string headerOf(const std::vector<std::string>& cards, bool withEnd = true) {
    std::string h;
    for (const auto& c : cards) h += card(c);
    // Passing `withEnd` as false builds a header that never ends, for the refusal cases.
    if (withEnd) h += card("END");
    // A block is 36 cards of 80 bytes; two cards (160 bytes) grow to 2880, while an exact multiple
    // is left alone.
    if (h.size() % 2880 != 0) h.resize((h.size() / 2880 + 1) * 2880, ' ');
    return h;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
    // The stream is a temporary, so it is closed and flushed before the caller goes on to parse
    // the file.
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // Reads the whole file, NUL bytes included, for byte-exact comparisons.
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string bigEndian(uint64_t v, int bytes) {
    std::string s;
    // Most significant byte first, as FITS stores data; `v` 0x8000 with `bytes` 2 gives
    // "\x80\x00".
    for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

// fitsverify must find neither an error nor a warning.
void expectFitsverifyClean(const std::filesystem::path& path) {
    // Asserting that the tool started makes a missing fitsverify fail loudly instead of passing on
    // empty output.
    auto r = test::runTool("fitsverify", {path.string()});
    ASSERT_TRUE(r.started) << r.all();
    EXPECT_EQ(r.exitCode, 0) << r.all();
    EXPECT_NE(r.out.find("Verification found 0 warning(s) and 0 error(s)"), std::string::npos) << r.all();
}

class FITSTest : public ::testing::Test {
protected:
    // Every call overwrites the same frame.fits, so rows tested in a loop never see each other's
    // files.
    std::optional<FITSHeader> parse(const std::string& bytes) {
        auto path = dir / "frame.fits";
        writeBytes(path, bytes);
        return parseFITSHeader(path);
    }
    TempDir dir;
};

TEST_F(FITSTest, HeaderCards) {
    struct Row {
        const char* name;
        std::vector<std::string> cards;
        std::function<void(const FITSHeader&)> check;
    };
    const std::vector<Row> rows = {
        {"defaults", {"SIMPLE  =                    T"},
         [](const FITSHeader& h) {
             // With SIMPLE alone, every field must keep its default except the offset, which is
             // the single header block.
             FITSHeader expected;
             expected.dataOffset = 2880;
             EXPECT_EQ(h, expected);
         }},
        {"numbers with comments",
         {"BITPIX  =                  -32 / bits", "NAXIS   =                    3", "NAXIS1  =                  640",
          "NAXIS2  = +480", "NAXIS3  =                    3 / planes", "BZERO   =              1.5E3",
          "BSCALE  =                 -2.5"},
         [](const FITSHeader& h) {
             EXPECT_EQ(h.bitpix, -32);
             EXPECT_EQ(h.naxis, 3);
             EXPECT_EQ(h.naxis1, 640);
             EXPECT_EQ(h.naxis2, 480);
             EXPECT_EQ(h.naxis3, 3);
             // "1.5E3" becomes 1500, and the "+480" on NAXIS2 shows that a leading plus sign is
             // accepted.
             EXPECT_EQ(h.bzero, 1500);
             EXPECT_EQ(h.bscale, -2.5);
             EXPECT_EQ(h.color(), SERColor::rgb);
         }},
        {"an apostrophe in a numeric card's comment",
         {"BITPIX  =                  -32 / Bob's value", "NAXIS1  =                  100 / it's wide"},
         [](const FITSHeader& h) {
             // The apostrophe comes after the value and the slash, so it must not be taken as the
             // start of a string.
             EXPECT_EQ(h.bitpix, -32);
             EXPECT_EQ(h.naxis1, 100);
         }},
        {"values that are not numbers of their kind",
         {"NAXIS1  =                640.0", "NAXIS2  =                   12", "NAXIS2  = 'abc'",
          "BZERO   =               1.0D3", "BSCALE  =                  nan", "BITPIX  = 99999999999999999999"},
         [](const FITSHeader& h) {
             // A decimal point for an integer key, a Fortran "D" exponent, "nan" and an
             // out-of-range integer are all refused, leaving the defaults: BSCALE 1 and BITPIX 16.
             EXPECT_EQ(h.naxis1, 0);
             EXPECT_EQ(h.naxis2, 0);  // a later bad value resets an earlier good one
             EXPECT_EQ(h.bzero, 0);
             EXPECT_EQ(h.bscale, 1);
             EXPECT_EQ(h.bitpix, 16);
         }},
        {"strings",
         {"BAYERPAT= 'rggb    '           / pattern", "INSTRUME= 'Bob''s cam' / the camera",
          "DATE-OBS= '2024-03-01T21:14:05.250'", "ROWORDER= 'TOP-DOWN'", "ROWORDER= 'BOTTOM-UP / no close"},
         [](const FITSHeader& h) {
             // Trailing blanks inside the quotes are dropped, and the lowercase pattern still
             // selects the rggb colour.
             EXPECT_EQ(h.bayerpat, "rggb");
             EXPECT_EQ(h.color(), SERColor::rggb);
             // A doubled quote inside a string reads back as one quote.
             EXPECT_EQ(h.instrument, "Bob's cam");
             EXPECT_EQ(h.dateObs, "2024-03-01T21:14:05.250");
             EXPECT_EQ(h.roworder, "BOTTOM-UP / no close");  // runs to the end of the card
         }},
        {"empty strings leave texts absent",
         {"BAYERPAT= 'GRBG'", "BAYERPAT= ''", "INSTRUME= '   '"},
         [](const FITSHeader& h) {
             // An empty or all-blank string clears an earlier value instead of keeping it, so the
             // colour falls back to mono.
             EXPECT_FALSE(h.bayerpat);
             EXPECT_FALSE(h.instrument);
             EXPECT_EQ(h.color(), SERColor::mono);
         }},
        {"NAXIS3 = 3 wins over BAYERPAT",
         {"NAXIS3  =                    3", "BAYERPAT= 'BGGR'"},
         [](const FITSHeader& h) { EXPECT_EQ(h.color(), SERColor::rgb); }},
        {"cards without a value indicator are skipped",
         {"BITPIX    -32", "COMMENT BITPIX = 8", "HISTORY = 'x'", "NAXIS1   = 7", "        = 5"},
         [](const FITSHeader& h) {
             // Only "= " in columns 9 and 10 after a non-blank key counts; the shifted "=",
             // COMMENT, HISTORY and the blank key are all ignored.
             EXPECT_EQ(h.bitpix, 16);
             EXPECT_EQ(h.naxis1, 0);
         }},
        {"keys are trimmed; the 10th character is not examined",
         {"NAXIS1  =5", "\tNAXIS2 =x7"},
         [](const FITSHeader& h) {
             EXPECT_EQ(h.naxis1, 0);  // "5" is the 10th character, the value starts at the 11th
             // The leading tab is trimmed from the key, and the "x" in column 10 is skipped,
             // leaving "7" as the value.
             EXPECT_EQ(h.naxis2, 7);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row gets a fresh file, and the scoped trace names the row in any failure.
        auto h = parse(headerOf(r.cards));
        ASSERT_TRUE(h);
        r.check(*h);
    }
}

TEST_F(FITSTest, Blocks) {
    // END in the third block.
    std::vector<std::string> cards(36 * 2 + 3, "COMMENT filler");
    // 75 cards plus END make 76 cards, or 6080 bytes, which round up to three blocks: 8640.
    auto h = parse(headerOf(cards));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->dataOffset, 8640);

    // END as the very last card of block 200 still counts; none in 200 does not.
    std::vector<std::string> many(36 * 200 - 1, "COMMENT filler");
    // 7199 cards plus END fill exactly 200 blocks, giving an offset of 576000.
    h = parse(headerOf(many));
    ASSERT_TRUE(h);
    EXPECT_EQ(h->dataOffset, 200 * 2880);
    many.push_back("COMMENT filler");
    // One more card pushes END into block 201, and the parser then refuses the file.
    EXPECT_FALSE(parse(headerOf(many)));

    // 2879 bytes is one short of a whole block.
    EXPECT_FALSE(parse(headerOf({"BITPIX  = 8"}).substr(0, 2879)));       // shorter than a block
    // 40 cards pad to two blocks with no END card anywhere.
    EXPECT_FALSE(parse(headerOf(std::vector<std::string>(40, "C"), false)));  // ends without END
    EXPECT_FALSE(parseFITSHeader(dir / "missing.fits"));
    // A missing path and a folder both give an empty result rather than an exception.
    EXPECT_FALSE(parseFITSHeader(dir.path()));  // a folder
}

TEST_F(FITSTest, InvalidUTF8InCardsIsReplaced) {
    std::string bad = card("INSTRUME= 'Cam\xFF\xFE'");
    // The card holds two bytes that are not valid UTF-8.
    auto h = parse(headerOf({bad.substr(0, 80)}));
    ASSERT_TRUE(h);
    // Each of the two bad bytes becomes its own three-byte U+FFFD replacement character.
    EXPECT_EQ(h->instrument, "Cam\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Each physical value is BZERO plus BSCALE times the stored value. The stored value is read as
// unsigned for BITPIX 8, as signed two's complement for 16 and 32, and as IEEE floating point for
// -32 and -64.
TEST_F(FITSTest, PhysicalValues) {
    struct Row {
        int bitpix;
        const char* bzero;   // card value or nullptr
        const char* bscale;
        std::vector<uint64_t> stored;
        std::vector<double> physical;
    };
    // The floats enter the table as their raw IEEE bits through `bit_cast`.
    const float f1 = 0.25f, f2 = -3.5f;
    const double d1 = 1e300, d2 = -0.125;
    // A worked row: BITPIX 16 with BZERO 10 and BSCALE 2 reads 0xFFFF as -1, giving 10 + 2·(-1) =
    // 8. In the same row, 3 gives 16 and 0 gives 10.
    const std::vector<Row> rows = {
        {8, nullptr, nullptr, {0, 255, 128}, {0, 255, 128}},
        {8, "-128", nullptr, {0, 255, 128}, {-128, 127, 0}},
        {16, "32768", "1", {0x8000, 0x7FFF, 0}, {0, 65535, 32768}},
        {16, nullptr, nullptr, {0xFFFF, 0x7FFF, 1}, {-1, 32767, 1}},
        {16, "10", "2", {0xFFFF, 3, 0}, {8, 16, 10}},
        {32, nullptr, nullptr, {0xFFFFFFFF, 0x7FFFFFFF, 5}, {-1, 2147483647, 5}},
        {32, "2147483648", nullptr, {0x80000000, 0, 0x7FFFFFFF}, {0, 2147483648.0, 4294967295.0}},
        {-32, nullptr, nullptr, {std::bit_cast<uint32_t>(f1), std::bit_cast<uint32_t>(f2), 0}, {0.25, -3.5, 0}},
        {-32, "1", "0.5", {std::bit_cast<uint32_t>(f1), std::bit_cast<uint32_t>(f2), 0}, {1.125, -0.75, 1}},
        {-64, nullptr, nullptr, {std::bit_cast<uint64_t>(d1), std::bit_cast<uint64_t>(d2), 0}, {1e300, -0.125, 0}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(testing::Message() << "BITPIX " << r.bitpix << " BZERO " << (r.bzero ? r.bzero : "-")
                                        << " BSCALE " << (r.bscale ? r.bscale : "-"));
        // A 3×1 image, so each row's three stored values fill the data exactly.
        std::vector<std::string> cards = {"SIMPLE  = T", "BITPIX  = " + std::to_string(r.bitpix), "NAXIS   = 2",
                                          "NAXIS1  = 3", "NAXIS2  = 1"};
        if (r.bzero) cards.push_back(std::string("BZERO   = ") + r.bzero);
        if (r.bscale) cards.push_back(std::string("BSCALE  = ") + r.bscale);
        std::string bytes = headerOf(cards);
        // The data follows the header without padding to a block, so the reader must not demand a
        // whole data block.
        for (uint64_t v : r.stored) bytes += bigEndian(v, std::abs(r.bitpix) / 8);
        auto path = dir / "data.fits";
        writeBytes(path, bytes);
        auto h = parseFITSHeader(path);
        ASSERT_TRUE(h);
        auto values = readFITSPhysical(path, *h);
        ASSERT_TRUE(values);
        EXPECT_EQ(*values, r.physical);

        // One byte short.
        writeBytes(path, bytes.substr(0, bytes.size() - 1));
        // Losing the last byte leaves the data one byte short, and the reader refuses it instead
        // of returning part of the values.
        EXPECT_FALSE(readFITSPhysical(path, *h));
    }
}

TEST_F(FITSTest, PhysicalValuesCountAndRefusals) {
    // There is no NAXIS card; the value count comes from NAXIS1·NAXIS2·NAXIS3 = 8 bytes, read in
    // file order.
    std::string bytes = headerOf({"BITPIX  = 8", "NAXIS1  = 2", "NAXIS2  = 2", "NAXIS3  = 2"});
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(i));
    auto path = dir / "cube.fits";
    writeBytes(path, bytes);
    auto h = parseFITSHeader(path);
    ASSERT_TRUE(h);
    EXPECT_EQ(readFITSPhysical(path, *h), (std::vector<double>{0, 1, 2, 3, 4, 5, 6, 7}));

    // NAXIS3 of 1 or less counts one plane.
    for (int planes : {1, 0, -3}) {
        FITSHeader one = *h;
        one.naxis3 = planes;
        // Any plane count of 1 or less reads only the first 2·2 = 4 values.
        EXPECT_EQ(readFITSPhysical(path, one), (std::vector<double>{0, 1, 2, 3}));
    }
    FITSHeader bad = *h;
    // BITPIX 64 is not among the supported sample kinds.
    bad.bitpix = 64;
    EXPECT_FALSE(readFITSPhysical(path, bad));
    bad = *h;
    bad.naxis1 = -2;
    EXPECT_FALSE(readFITSPhysical(path, bad));
    // A hostile size is refused before anything is allocated.
    bad = *h;
    // 3e9·3e9·2 values could never fit the file or memory.
    bad.naxis1 = bad.naxis2 = 3'000'000'000LL;
    EXPECT_FALSE(readFITSPhysical(path, bad));
    // The product of INT64_MAX and NAXIS2 overflows 64 bits and must still be refused.
    bad.naxis1 = INT64_MAX;
    EXPECT_FALSE(readFITSPhysical(path, bad));
    bad = *h;
    bad.dataOffset = -1;
    EXPECT_FALSE(readFITSPhysical(path, bad));
    // A missing file gives an empty result, like the header parser does.
    EXPECT_FALSE(readFITSPhysical(dir / "missing.fits", *h));
}

// A card's key is uppercased, cut to 8 characters and padded. A number or logical ends in column
// 30. A string is left-aligned with its quotes doubled and at least 8 characters between its
// quotes. A comment follows " / " only when it fits, and bytes outside printable ASCII become "?".
TEST(FITSCardTest, Layout) {
    struct Row {
        const char* key;
        std::string value;
        std::string comment;
        std::string expected;  // padded to 80 by the test
    };
    // 11 prefix characters, 66 string characters and the closing quote make 78 of the 80 columns.
    const std::string s66(66, 'a');
    auto sp = [](size_t n) { return std::string(n, ' '); };
    const std::vector<Row> rows = {
        {"SIMPLE", "T", "conforms to FITS standard", "SIMPLE  = " + sp(19) + "T / conforms to FITS standard"},
        {"ROWORDER", "'TOP-DOWN'", "row order", "ROWORDER= 'TOP-DOWN'" + sp(10) + " / row order"},
        {"naxis1", "640", "", "NAXIS1  = " + sp(17) + "640"},
        {"VERYLONGKEY", "1", "", "VERYLONG= " + sp(19) + "1"},
        {"OBJECT", "'Jup'", "", "OBJECT  = 'Jup     '"},
        {"OBJECT", "''", "", "OBJECT  = '        '"},
        {"OBJECT", "'", "", "OBJECT  = '        '"},
        {"INSTRUME", "'Bob's cam'", "Camera", "INSTRUME= 'Bob''s cam'" + sp(8) + " / Camera"},
        {"OBJECT", "'" + std::string(70, 'a') + "'", "", "OBJECT  = '" + s66 + "'"},
        // The cut never leaves half of a doubled quote.
        {"OBJECT", "'" + std::string(65, 'a') + "'b'", "", "OBJECT  = '" + std::string(65, 'a') + "'"},
        {"OBJECT", "'" + std::string(64, 'a') + "'b'", "", "OBJECT  = '" + std::string(64, 'a') + "'''"},
        {"LONGNUM", "123456789012345678901234", "note", "LONGNUM = 123456789012345678901234 / note"},
        // A comment needs a card of at most 76 characters without it.
        {"HISTORY", std::string(66, '1'), "dropped", "HISTORY = " + std::string(66, '1') + " / d"},
        {"HISTORY", std::string(67, '1'), "dropped", "HISTORY = " + std::string(67, '1')},
        // A number that fills the card is kept as it is; a longer one is
        // written in its shortest form, not cut.
        {"LONGNUM", std::string(70, '1'), "", "LONGNUM = " + std::string(70, '1')},
        {"EXPTIME", std::string(72, '8') + ".000000", "Exposure time",
         "EXPTIME = 8.888888888888888E+71 / Exposure time"},
        {"TINY", "-0." + std::string(68, '0') + "1", "", "TINY    = " + sp(12) + "-1.0E-69"},
        {"OBJECT", "'Mond\xC3\xA4'", "K\xC3\xB6rper\x7F\t", "OBJECT  = 'Mond?   '" + sp(10) + " / K?rper??"},
        {"CAM\xC3\x9F", "'bad\xFF'", "", "CAM?    = 'bad?    '"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.expected);
        std::string expected = r.expected;
        expected.resize(80, ' ');
        std::string c = fitsCard(r.key, r.value, r.comment);
        EXPECT_EQ(c.size(), 80u);
        EXPECT_EQ(c, expected);
        // Every byte of every card must be printable ASCII.
        for (char ch : c) EXPECT_TRUE(ch >= 32 && ch <= 126);
    }
    // The logical of SIMPLE stands in column 30.
    EXPECT_EQ(fitsCard("SIMPLE", "T", "x")[29], 'T');
}

// Writes strings through `fitsCard`, parses them back, and checks that each reads as written.
TEST(FITSCardTest, StringsReadBackAsWritten) {
    TempDir dir;
    for (const std::string& text : std::vector<std::string>{"Bob's cam", "''", "it''s", std::string(40, '\'')}) {
        SCOPED_TRACE(text);
        // `fitsCard` is already 80 bytes, so END and block padding are added by hand here instead
        // of through `headerOf`.
        std::string h = fitsCard("INSTRUME", "'" + text + "'", "Camera") + card("END");
        h.resize(2880, ' ');
        writeBytes(dir / "s.fits", h);
        auto header = parseFITSHeader(dir / "s.fits");
        ASSERT_TRUE(header);
        // Forty quotes double to eighty characters: 33 pairs fit the card.
        EXPECT_EQ(header->instrument, text.size() == 40 ? std::string(33, '\'') : text);
    }
}

TEST_F(FITSTest, WriterLayout) {
    const std::vector<float> planar = {0.5f, -1.0f, 2.0f, NAN, INFINITY, 1e-30f};
    auto path = dir / "r.fits";
    // A one-channel 3×2 image is written with no extra keywords.
    FITSWriter::write(path, 3, 2, 1, planar, {});
    std::string bytes = readBytes(path);
    // One header block plus 24 data bytes padded to a second block: 2·2880 = 5760.
    ASSERT_EQ(bytes.size(), 5760u);
    const std::vector<std::string> expected = {
        "SIMPLE  =                    T / conforms to FITS standard",
        "BITPIX  =                  -32 / 32-bit floating point",
        "NAXIS   =                    2 / number of axes",
        "NAXIS1  =                    3",
        "NAXIS2  =                    2",
        "EXTEND  =                    T / may contain extensions",
        "ROWORDER= 'TOP-DOWN'           / row order",
        "END",
    };
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(bytes.substr(i * 80, 80), card(expected[i])) << i;
    // The header block after the eight cards (8·80 = 640 bytes) is filled with blanks.
    EXPECT_EQ(bytes.substr(640, 2880 - 640), std::string(2880 - 640, ' '));
    for (size_t i = 0; i < planar.size(); ++i) {
        // Each float is written as its big-endian IEEE bits, NaN and infinity included.
        EXPECT_EQ(bytes.substr(2880 + 4 * i, 4), bigEndian(std::bit_cast<uint32_t>(planar[i]), 4)) << i;
    }
    // The data block is padded with zero bytes: 5760 − 2904 = 2856.
    EXPECT_EQ(bytes.substr(2880 + 24), std::string(2856, '\0'));
    expectFitsverifyClean(path);

    auto h = parseFITSHeader(path);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->bitpix, -32);
    EXPECT_EQ(h->roworder, "TOP-DOWN");
    auto values = readFITSPhysical(path, *h);
    ASSERT_TRUE(values);
    ASSERT_EQ(values->size(), planar.size());
    for (size_t i = 0; i < planar.size(); ++i) {
        // NaN never equals itself, so it is checked by kind rather than by value.
        if (std::isnan(planar[i])) {
            EXPECT_TRUE(std::isnan((*values)[i]));
        } else {
            // Widening a float to a double is exact, so plain equality is used.
            EXPECT_EQ((*values)[i], planar[i]);
        }
    }
}

TEST_F(FITSTest, WriterColourWithKeywords) {
    // The odd sizes make the data end partway through a block.
    const int w = 37, h = 23, c = 3;
    std::vector<float> planar(w * h * c);
    // Repeating values from 0 to 1 in steps of 0.01.
    for (size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>(i % 101) / 100.0f;
    const std::vector<FITSKeyword> keywords = {
        {"CREATOR", "'Ombrix 0.2.0'", "Linux fennik imaging stacker"},
        {"INSTRUME", "'Bob's \xC3\xA4 cam'", "Camera"},
        {"NCOMBINE", "42", "Frames per alignment point"},
        {"STACKPCT", "12.5", "Percent of frames stacked"},
        {"EXPTIME", "0.012500", "Exposure time (seconds)"},
        {"DATE-OBS", "'2024-05-01T21:03:04'", "UTC start of capture"},
    };
    auto path = dir / "rgb.fits";
    FITSWriter::write(path, w, h, c, planar, keywords);
    std::string bytes = readBytes(path);
    EXPECT_EQ(bytes.size() % 2880, 0u);
    // With three channels, NAXIS is 3 and NAXIS3 sits at card index 5.
    EXPECT_EQ(bytes.substr(2 * 80, 80), card("NAXIS   =                    3 / number of axes"));
    EXPECT_EQ(bytes.substr(5 * 80, 80), card("NAXIS3  =                    3"));
    // The extra keywords begin after the eight fixed cards (indices 0–7) and are written exactly
    // as `fitsCard` formats them.
    EXPECT_EQ(bytes.substr(8 * 80, 80), fitsCard("CREATOR", "'Ombrix 0.2.0'", "Linux fennik imaging stacker"));
    // Six keywords fill indices 8–13, so END is at index 14.
    EXPECT_EQ(bytes.substr(14 * 80, 80), card("END"));
    expectFitsverifyClean(path);

    auto header = parseFITSHeader(path);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->naxis1, w);
    EXPECT_EQ(header->naxis2, h);
    EXPECT_EQ(header->naxis3, 3);
    // The ä written as "?" and the doubled apostrophe both read back in this form.
    EXPECT_EQ(header->instrument, "Bob's ? cam");
    EXPECT_EQ(header->dateObs, "2024-05-01T21:03:04");
    auto values = readFITSPhysical(path, *header);
    ASSERT_TRUE(values);
    // Every float round-trips exactly as a double.
    EXPECT_EQ(*values, std::vector<double>(planar.begin(), planar.end()));
}

TEST_F(FITSTest, WriterRefusesAWrongCount) {
    auto path = dir / "bad.fits";
    const std::vector<float> five(5, 0.0f);
    try {
        // 3·2·1 = 6 values are expected, but only five are given.
        FITSWriter::write(path, 3, 2, 1, five, {});
        FAIL() << "no error";
    } catch (const ImageError& e) {
        EXPECT_EQ(e.description(), "Invalid data count");
    }
    // Negative height and channel count are refused even though their product, 6, matches the
    // count.
    EXPECT_THROW(FITSWriter::write(path, 3, -2, -1, std::vector<float>(6), {}), ImageError);
    EXPECT_THROW(FITSWriter::write(path, 3, 2, 0, std::vector<float>(), {}), ImageError);
    EXPECT_FALSE(std::filesystem::exists(path));
    // A refused write leaves the folder empty, with no partial or temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    // File-system errors pass through.
    EXPECT_THROW(FITSWriter::write(dir / "no" / "such.fits", 1, 1, 1, std::vector<float>(1), {}), std::system_error);
}

} // namespace
