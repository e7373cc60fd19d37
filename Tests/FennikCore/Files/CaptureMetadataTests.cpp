/*
 * Checks how CaptureMetadata turns key=value sidecar text into typed capture fields, finds and
 * reads the sidecar beside a capture, and turns the fields into FITS header keywords. The parse
 * tests compare whole CaptureMetadata values, so each case also fixes the raw map of the lines
 * that were kept. The load tests write real files into a TempDir beside a small capture file and
 * see which candidate is read. The last two tests pass the keywords through fitsCard, FITSWriter
 * and parseFITSHeader to show that the values survive a real FITS file.
 */
#include "Files/CaptureMetadata.hpp"

#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <sys/stat.h>

using namespace fennik;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

using Keyword = CaptureMetadata::FITSKeyword;

// Writes the bytes unchanged in binary mode, so CRLF line ends, byte-order marks and bytes that
// are not UTF-8 reach the file as given.
void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// One table row: name labels the failure, text is the whole sidecar, and expected is the full
// result compared with operator==, so every field must match, not only the one the case is about.
struct ParseCase {
    const char* name;
    std::string text;
    CaptureMetadata expected;
};

TEST(CaptureMetadataTest, ParsesSidecarLines) {
    using M = CaptureMetadata;
    // The numeric rows fix these rules. A comma counts as the decimal point. The units s, us and
    // µs scale to milliseconds, so 0.02s gives 20 and 250us gives 0.25, and no unit means
    // milliseconds. A number needs a leading digit, so .5 gives nothing. Binning is truncated
    // toward zero, so -3.7 gives -3, and it is dropped when it overflows an int. A later line for
    // the same field overwrites the earlier one, even with an unreadable value that clears it.
    const ParseCase cases[] = {
        {"exposure with comma and ms", "Exposure=12,5 ms", M{.exposureMs = 12.5, .raw = {{"Exposure", "12,5 ms"}}}},
        {"exposure in seconds", "Exposure=0.02s", M{.exposureMs = 20, .raw = {{"Exposure", "0.02s"}}}},
        {"shutter without unit", "Shutter=8", M{.exposureMs = 8, .raw = {{"Shutter", "8"}}}},
        {"exposure upper-case MS", "Exposure = 1.5 MS", M{.exposureMs = 1.5, .raw = {{"Exposure", "1.5 MS"}}}},
        {"exposure in µs", "Exposure=250 \xC2\xB5s", M{.exposureMs = 0.25, .raw = {{"Exposure", "250 \xC2\xB5s"}}}},
        {"exposure in us", "Shutter=250us", M{.exposureMs = 0.25, .raw = {{"Shutter", "250us"}}}},
        {"exposure without digits", "Exposure=fast", M{.raw = {{"Exposure", "fast"}}}},
        {"later unreadable value clears", "Exposure=5\nShutter=n/a", M{.raw = {{"Exposure", "5"}, {"Shutter", "n/a"}}}},
        {"binning 2x2", "Binning=2x2", M{.binning = 2, .raw = {{"Binning", "2x2"}}}},
        {"binning truncated toward zero", "Binning=-3.7", M{.binning = -3, .raw = {{"Binning", "-3.7"}}}},
        {"binning beyond any integer", "Binning=99999999999", M{.raw = {{"Binning", "99999999999"}}}},
        {"gain", "Gain=300", M{.gain = 300, .raw = {{"Gain", "300"}}}},
        {"gain with sign and trailing text", "Gain=+12.5 (high)", M{.gain = 12.5, .raw = {{"Gain", "+12.5 (high)"}}}},
        {"number needs leading digits", "Gain=.5", M{.raw = {{"Gain", ".5"}}}},
        {"temperature with degree sign", "Temperature=-10,5\xC2\xB0" "C",
         M{.temperatureC = -10.5, .raw = {{"Temperature", "-10,5\xC2\xB0" "C"}}}},
        {"sensor temperature", "Sensor temperature=12.3 c",
         M{.temperatureC = 12.3, .raw = {{"Sensor temperature", "12.3 c"}}}},
        {"section header then camera line", "[Camera A]\nCamera=Camera B",
         M{.camera = "Camera B", .raw = {{"Camera", "Camera B"}}}},
        {"camera line then section header", "Camera=Camera B\n[Camera A]",
         M{.camera = "Camera A", .raw = {{"Camera", "Camera B"}}}},
        {"section header not trimmed inside", "[ ZWO ASI462MC ]", M{.camera = " ZWO ASI462MC "}},
        {"profile names the object", "Profile=Jupiter", M{.object = "Jupiter", .raw = {{"Profile", "Jupiter"}}}},
        {"object after profile", "Profile=Jupiter\nObject=Mars",
         M{.object = "Mars", .raw = {{"Profile", "Jupiter"}, {"Object", "Mars"}}}},
        {"filter trimmed", "  Filter  =  Red  ", M{.filter = "Red", .raw = {{"Filter", "Red"}}}},
        {"line without equals sign ignored", "just a comment\nGain=1",
         M{.gain = 1, .raw = {{"Gain", "1"}}}},
        {"value may hold equals signs", "Note=a=b", M{.raw = {{"Note", "a=b"}}}},
        {"keys are case-sensitive", "exposure=5\nGAIN=3", M{.raw = {{"exposure", "5"}, {"GAIN", "3"}}}},
        {"later line with the same key wins", "Gain=1\nGain=2", M{.gain = 2, .raw = {{"Gain", "2"}}}},
        {"CRLF line ends", "Camera=ZWO\r\nGain=100\r\n\r\nFilter=IR\r\n",
         M{.camera = "ZWO", .gain = 100, .filter = "IR", .raw = {{"Camera", "ZWO"}, {"Gain", "100"}, {"Filter", "IR"}}}},
        {"byte-order mark", "\xEF\xBB\xBF" "Camera=ZWO\nGain=100",
         M{.camera = "ZWO", .gain = 100, .raw = {{"Camera", "ZWO"}, {"Gain", "100"}}}},
        {"no-break spaces trimmed", "Filter=\xC2\xA0R\xC2\xA0", M{.filter = "R", .raw = {{"Filter", "R"}}}},
        {"empty text", "", M{}},
    };
    // For the text rows: a bracketed section header sets the camera without entering raw, and
    // whichever of the header and a Camera line comes last wins. Profile sets the object only
    // until an Object line comes. Keys match case-sensitively. Trimming removes spaces, CR and
    // no-break spaces around keys and values, but not the spaces inside brackets.
    for (const auto& c : cases) {
        EXPECT_EQ(CaptureMetadata::parse(c.text), c.expected) << c.name;
    }
}

// Mirrors a whole sidecar of the kind a capture program writes: CRLF lines, a bracketed camera
// header, and units or notes such as (63%) after the numbers.
TEST(CaptureMetadataTest, ReadsAFireCaptureStyleFile) {
    const std::string text =
        "[ZWO ASI462MC]\r\n"
        "Profile=Jupiter\r\n"
        "Filter=L\r\n"
        "Binning=1\r\n"
        "Shutter=8.000ms\r\n"
        "Gain=380 (63%)\r\n"
        "Sensor temperature=34.5\xC2\xB0" "C\r\n"
        "FPS (avg.)=120\r\n";
    const auto m = CaptureMetadata::parse(text);
    EXPECT_EQ(m.camera, "ZWO ASI462MC");
    EXPECT_EQ(m.object, "Jupiter");
    EXPECT_EQ(m.filter, "L");
    EXPECT_EQ(m.binning, 1);
    EXPECT_EQ(m.exposureMs, 8.0);
    EXPECT_EQ(m.gain, 380.0);
    EXPECT_EQ(m.temperatureC, 34.5);
    // Unknown keys such as this one are still kept in raw.
    EXPECT_EQ(m.raw.at("FPS (avg.)"), "120");
    // The header line is not in raw, so the seven key lines give seven entries.
    EXPECT_EQ(m.raw.size(), 7u);
}

// For a file the candidates are, in order: the stem with .CameraSettings.txt, the stem with .txt,
// and the full name with .txt.
TEST(CaptureMetadataTest, CandidateFilesBesideTheCapture) {
    EXPECT_EQ(CaptureMetadata::sidecarCandidates("/data/jup_0001.ser"),
              (std::vector<fs::path>{"/data/jup_0001.CameraSettings.txt", "/data/jup_0001.txt", "/data/jup_0001.ser.txt"}));
    // A folder of frames, with or without a trailing slash.
    const std::vector<fs::path> folder{"/data/moon.CameraSettings.txt", "/data/moon.txt", "/data/moon.txt"};
    // For a folder the stem and the full name agree, so the second and third candidates are the
    // same path. Trailing slashes, even doubled ones, are dropped first.
    EXPECT_EQ(CaptureMetadata::sidecarCandidates("/data/moon"), folder);
    EXPECT_EQ(CaptureMetadata::sidecarCandidates("/data/moon/"), folder);
    EXPECT_EQ(CaptureMetadata::sidecarCandidates("/data/moon//"), folder);
    // A path with no final name, such as the root or an empty path, gives no candidates.
    EXPECT_TRUE(CaptureMetadata::sidecarCandidates("/").empty());
    EXPECT_TRUE(CaptureMetadata::sidecarCandidates("").empty());
}

// Each row writes a different set of candidates, and each file names itself in its Object line, so
// the loaded object shows which file won. The winner is the first existing file in candidate
// order, and other names give nothing.
TEST(CaptureMetadataTest, LoadsTheFirstReadableCandidate) {
    struct Case {
        const char* name;
        std::vector<std::string> present; // file names written beside cap.ser, content "Object=<file name>"
        std::optional<std::string> chosen;
    };
    const Case cases[] = {
        {"settings file before plain text", {"cap.CameraSettings.txt", "cap.txt", "cap.ser.txt"}, "cap.CameraSettings.txt"},
        {"plain text before full name", {"cap.txt", "cap.ser.txt"}, "cap.txt"},
        {"full name last", {"cap.ser.txt"}, "cap.ser.txt"},
        {"other names ignored", {"cap.settings", "capture.txt"}, std::nullopt},
        {"none", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh TempDir for each row keeps the files of earlier rows from being found.
        TempDir dir;
        writeFile(dir / "cap.ser", "SER");
        for (const auto& f : c.present) writeFile(dir / f, "Object=" + f + "\n");
        const auto m = CaptureMetadata::load(dir / "cap.ser");
        if (!c.chosen) {
            EXPECT_FALSE(m) << c.name;
            continue;
        }
        ASSERT_TRUE(m) << c.name;
        EXPECT_EQ(m->object, *c.chosen) << c.name;
    }
}

// A candidate that exists but cannot serve as a sidecar is passed over for the next one instead of
// ending the search.
TEST(CaptureMetadataTest, SkipsCandidatesThatCannotBeRead) {
    TempDir dir;
    // A folder, a FIFO (never waited on) and an oversized file are no sidecars.
    fs::create_directory(dir / "a.CameraSettings.txt");
    // If load opened the FIFO and waited for a writer, the test would hang here; reaching the
    // assert shows that it moved on.
    ASSERT_EQ(::mkfifo((dir / "a.txt").c_str(), 0600), 0);
    writeFile(dir / "a.ser.txt", "Object=Saturn\n");
    auto m = CaptureMetadata::load(dir / "a.ser");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->object, "Saturn");

    // 5 MiB of filler counts as oversized, so b.txt has to be the file that is read.
    std::string big(5 * 1024 * 1024, 'x');
    writeFile(dir / "b.CameraSettings.txt", big);
    writeFile(dir / "b.txt", "Object=Mars\n");
    m = CaptureMetadata::load(dir / "b.ser");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->object, "Mars");

    // A capture inside a folder that does not exist gives no metadata rather than an error.
    EXPECT_FALSE(CaptureMetadata::load(dir / "missing" / "c.ser"));
}

// Text that is not valid UTF-8 is read as Latin-1 and stored as UTF-8 in both the fields and raw.
// The temperature still parses, with its comma, in front of the converted bytes.
TEST(CaptureMetadataTest, ReadsLatin1WhenNotUTF8) {
    TempDir dir;
    writeFile(dir / "jup.txt", "Camera=Kamera \xC4\nTemperature=-10,5\xB0" "C\n");
    const auto m = CaptureMetadata::load(dir / "jup.ser");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->camera, "Kamera \xC3\x84");
    EXPECT_EQ(m->temperatureC, -10.5);
    EXPECT_EQ(m->raw.at("Temperature"), "-10,5\xC2\xB0" "C");
}

// Exercises the folder rule of sidecarCandidates through load: once the trailing slash is dropped,
// moon.txt beside the folder is found.
TEST(CaptureMetadataTest, FolderCaptureWithTrailingSlashFindsItsSidecar) {
    TempDir dir;
    fs::create_directory(dir / "moon");
    writeFile(dir / "moon.txt", "Object=Moon\n");
    const auto m = CaptureMetadata::load((dir / "moon").string() + "/");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->object, "Moon");
}

// fitsKeywords gives one keyword per field that is set, in a fixed order, and raw entries give
// none. Exposure changes from milliseconds to seconds with six decimals, so 12.5 gives 0.012500.
// Gain and temperature get two decimals, binning is a plain integer under XBINNING, and text
// values come quoted from fitsText.
TEST(CaptureMetadataTest, FITSKeywordsOfEveryValue) {
    CaptureMetadata m{.camera = "ZWO ASI462MC",
                      .exposureMs = 12.5,
                      .gain = 300,
                      .temperatureC = -10.5,
                      .filter = "R",
                      .object = "Jupiter",
                      .binning = 2,
                      .raw = {{"Extra", "1"}}};
    const std::vector<Keyword> expected{
        {"EXPTIME", "0.012500", "Exposure time (seconds)"},
        {"GAIN", "300.00", "Camera gain"},
        {"CCD-TEMP", "-10.50", "Sensor temperature (Celsius)"},
        {"FILTER", "'R'", "Filter name"},
        {"OBJECT", "'Jupiter'", "Target object"},
        {"XBINNING", "2", "Horizontal binning"},
        {"INSTRUME", "'ZWO ASI462MC'", "Instrument name"},
    };
    EXPECT_EQ(m.fitsKeywords(), expected);
    EXPECT_TRUE(CaptureMetadata{}.fitsKeywords().empty());

    // Only present values give keywords, in the same order.
    CaptureMetadata some{.exposureMs = 20, .object = "Saturn"};
    EXPECT_EQ(some.fitsKeywords(), (std::vector<Keyword>{{"EXPTIME", "0.020000", "Exposure time (seconds)"},
                                                         {"OBJECT", "'Saturn'", "Target object"}}));
}

// fitsText keeps only printable ASCII, wraps the text in single quotes without doubling the quotes
// inside, and cuts the body to 66 characters. Seventy a's become 66 a's. With 65 b's, a quote and
// an x, the cut keeps the b's and the quote. Doubling is left to fitsCard.
TEST(CaptureMetadataTest, FITSTextValues) {
    const std::string seventy(70, 'a');
    struct Case {
        std::string text;
        std::string value;
    };
    const Case cases[] = {
        {"Jupiter", "'Jupiter'"},
        {"O'Neil", "'O'Neil'"},
        {"ZWO\tASI \xC3\xA9" "462", "'ZWOASI 462'"},
        {"", "''"},
        {seventy, "'" + std::string(66, 'a') + "'"},
        {std::string(65, 'b') + "'x", "'" + std::string(65, 'b') + "''"},
    };
    for (const auto& c : cases) EXPECT_EQ(CaptureMetadata::fitsText(c.text), c.value) << c.text;
    // fitsKeywords passes text through fitsText, so the quote inside is still single at this
    // stage.
    CaptureMetadata m{.object = "O'Neil"};
    EXPECT_EQ(m.fitsKeywords().at(0).value, "'O'Neil'");
}

// Through fitsCard the quotes inside are doubled exactly once, a long name is
// never cut inside a doubled pair, and the FITS reader gives the name back.
TEST(CaptureMetadataTest, KeywordsReadBackThroughFITS) {
    fennik::test::TempDir dir;
    auto path = dir / "k.fits";
    // The camera has one quote inside, and the object's quote falls right at the 66-character cut.
    CaptureMetadata m{.camera = "Bob's cam", .object = std::string(65, 'x') + "'y"};
    auto keywords = m.fitsKeywords();
    ASSERT_EQ(keywords.size(), 2u);
    // Doubling the quote would need 68 characters inside the quotes, so fitsCard drops the quote.
    // The value then fills the whole 80-character card and leaves no room for the comment.
    EXPECT_EQ(fitsCard(keywords[0].key, keywords[0].value, keywords[0].comment),
              "OBJECT  = '" + std::string(65, 'x') + "'   ");
    // The quote in the camera name is doubled, and the value is padded with spaces before the
    // slash and the comment.
    EXPECT_EQ(fitsCard(keywords[1].key, keywords[1].value, keywords[1].comment).substr(0, 48),
              "INSTRUME= 'Bob''s cam'         / Instrument name");
    const float samples[4] = {0, 0.25f, 0.5f, 1};
    // parseFITSHeader giving back Bob's cam shows that the doubled quote is undone when the file
    // is read.
    FITSWriter::write(path, 2, 2, 1, samples, keywords);
    auto header = parseFITSHeader(path);
    ASSERT_TRUE(header);
    EXPECT_EQ(header->instrument, "Bob's cam");
}

// A sidecar number of 70 and more digits does not fit a card as written:
// it goes in a shorter form of the same value, never cut to another number.
TEST(CaptureMetadataTest, LongNumbersReadBackThroughFITS) {
    fennik::test::TempDir dir;
    // Strings of 75 and 72 digits are far inside the range of a double, so parse still yields
    // numbers for them.
    const std::string shutter(75, '8');
    const std::string temperature(72, '4');
    const CaptureMetadata m = CaptureMetadata::parse("Shutter=" + shutter + "\nTemperature=" + temperature + "\n");
    ASSERT_TRUE(m.exposureMs && m.temperatureC);
    const auto path = dir / "long.fits";
    const float samples[1] = {0};
    FITSWriter::write(path, 1, 1, 1, samples, m.fitsKeywords());

    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::string, double> values;
    // Walks the header in 80-byte cards, takes the key up to a space or '=', and parses the value
    // from offset 10 up to the comment slash, or to the end of the card.
    for (size_t at = 0; at + 80 <= bytes.size(); at += 80) {
        const std::string card = bytes.substr(at, 80);
        const std::string key = card.substr(0, card.find_first_of(" ="));
        if (key != "EXPTIME" && key != "CCD-TEMP") continue;
        const std::string value = card.substr(10, card.find('/') == std::string::npos ? 70 : card.find('/') - 10);
        values[key] = std::stod(value);
    }
    ASSERT_EQ(values.size(), 2u);
    // Equal doubles show that the card holds the same value, the exposure over 1000, in a shorter
    // form rather than a cut digit string that would read as another number.
    EXPECT_DOUBLE_EQ(values["EXPTIME"], *m.exposureMs / 1000);
    EXPECT_DOUBLE_EQ(values["CCD-TEMP"], *m.temperatureC);
    EXPECT_DOUBLE_EQ(values["EXPTIME"], std::stod(shutter) / 1000);
}

} // namespace
