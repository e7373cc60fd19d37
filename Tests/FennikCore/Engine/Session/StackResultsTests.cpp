/*
 * Checks how a FennikSession turns a StackResult into output files, FITS and XISF keyword cards, a
 * planet crop box and finished colour planes. The fixture writes small synthetic SER captures into
 * a per-test temporary folder and opens sessions on them. It can also register a frame-source
 * factory for an invented extension, so a test controls the instrument text. Process-wide state,
 * the app language and that factory, is set for each test and removed afterwards. Most tests are
 * tables of rows run under SCOPED_TRACE and compared exactly. A parameterised suite then stacks
 * dispersed colour captures and compares the printed "RGB align" shifts and the plane centroids
 * with the known dispersion.
 */
#include "Engine/Session/FennikSession.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Compute/ComputeContext.hpp"
#include "Files/FITS.hpp"
#include "Files/XISF.hpp"
#include "Support/ExternalTool.hpp"
#include "Support/FakeFrameSource.hpp"
#include "Support/SERBuilder.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TIFFReadBack.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <utility>
#include <unistd.h>
#include <vector>

using namespace fennik;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace fennik {
// Readable failure messages.
void PrintTo(const FITSKeyword& k, std::ostream* os) { *os << k.key << " = " << k.value << " / " << k.comment; }
} // namespace fennik

namespace {

// 2024-05-01T21:03:04 UTC.
constexpr double may1st = 1714597384.0;

// A frame source of a few patterned frames whose instrument text is free (a
// SER header holds only 40 bytes of it) and which has no start time.
class InstrumentSource : public fennik::test::FakeFrameSource {
public:
    // Every argument but the path is fixed, so only the instrument text varies between sources;
    // the path is passed through so the session sees the file it was opened on.
    InstrumentSource(const fs::path& url, std::string instrument)
        : FakeFrameSource(16, 12, 2, SERColor::mono, 1, url), instrument_(std::move(instrument)) {}
    std::string instrument() const override { return instrument_; }
    // Reporting no start time makes these sessions behave like an undated capture.
    std::optional<Date> startDateUTC() const override { return std::nullopt; }

private:
    std::string instrument_;
};

class StackResultsTest : public ::testing::Test {
protected:
    // Every test runs with the app language set to "de", so the expected number and keyword texts
    // below must hold under that setting.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    // Undoes the process-wide changes of SetUp and openWithInstrument, so a later test neither
    // inherits the language nor opens ".instrumentcap" paths through a stale factory.
    void TearDown() override {
        DefaultsStore::shared().remove("appLanguage");
        FennikSession::setSourceFactory("instrumentcap", {});
    }

    // A session on an SER capture of constant grey frames.
    std::shared_ptr<FennikSession> openSER(const std::string& name, const std::string& instrument = "ZWO ASI224MC",
                                           std::optional<double> start = may1st + 0.75, int width = 16,
                                           int height = 12) {
        // Width and height default to a small 16 × 12 capture; PlanetROI and
        // AutoCropOnlyInPlanetMode pass 400 × 300 so the reference matches their synthetic discs.
        SyntheticCapture capture;
        capture.width = width;
        capture.height = height;
        capture.addConstantFrames(2, 40);
        fennik::test::SERBuilder builder = capture.builder();
        builder.instrument = instrument;
        // The date field is set only when a start is given; passing std::nullopt leaves the
        // capture undated. The default start has a fraction of a second, which lets
        // KeywordsInOrder check that DATE-OBS drops it.
        if (start) builder.dateTimeUTC = fennik::test::serTicks(*start);
        builder.write(dir / name);
        return FennikSession::open(dir / name, ComputeContext::shared());
    }

    // A session whose capture names `instrument`, without a start time.
    std::shared_ptr<FennikSession> openWithInstrument(const std::string& instrument) {
        // The lambda captures the instrument by value, because it outlives this call and serves
        // each later open of a path with this extension.
        FennikSession::setSourceFactory("instrumentcap", [instrument](const fs::path& url) {
            return std::make_shared<InstrumentSource>(url, instrument);
        });
        // Nothing is written to disk for this path: the registered factory supplies the frames.
        return FennikSession::open(dir / "cam.instrumentcap", ComputeContext::shared());
    }

    // Each test's own folder, removed with the fixture; captures and sidecar files are written
    // here.
    TempDir dir;
};

// A mono result of width × height with a ramp of values.
StackResult monoResult(double percent, int64_t width = 8, int64_t height = 6) {
    // The values run i / n, from 0 up to just below 1, so every pixel differs.
    std::vector<float> data(static_cast<size_t>(width * height));
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<float>(i) / static_cast<float>(data.size());
    // The 7 is the frames-per-AP count that KeywordsInOrder expects back as the NCOMBINE card.
    return StackResult(percent, 7, width, height, 1, std::move(data));
}

std::vector<std::string> keysOf(const std::vector<FITSKeyword>& cards) {
    std::vector<std::string> keys;
    // Keeps the cards' order, so a comparison of key lists also checks their sequence.
    for (const auto& c : cards) keys.push_back(c.key);
    return keys;
}

std::optional<FITSKeyword> card(const std::vector<FITSKeyword>& cards, const std::string& key) {
    // Returns the first card with the key, or nullopt when there is none.
    for (const auto& c : cards)
        if (c.key == key) return c;
    return std::nullopt;
}

std::string fileText(const fs::path& path) {
    // Read in binary so header bytes, including FITS quoting, can be searched exactly.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Sorted, because directory iteration order is unspecified.
    std::sort(names.begin(), names.end());
    return names;
}

// MARK: File names

TEST_F(StackResultsTest, FileNamesFromCaptureScaleAndPercentage) {
    struct Row {
        float scale;
        double percent;
        std::vector<OutputFormat> formats;
        std::string baseName;
        std::vector<std::string> files;
    };
    // Names follow the capture stem, "_QV_P" with the percentage, "_ap" with the first-level point
    // count and, when the scale is not 1, "_s" with one decimal. For example, scale 1.5 at 25 %
    // with 3 points gives "jup_QV_P25_ap3_s1.5". The 32-bit TIFF adds "_f32" so it can sit beside
    // the 16-bit ".tif".
    const std::vector<Row> rows = {
        {1.0f, 25, {OutputFormat::fits32}, "jup_QV_P25_ap3", {"jup_QV_P25_ap3.fits"}},
        {1.5f, 25, {OutputFormat::tiff32}, "jup_QV_P25_ap3_s1.5", {"jup_QV_P25_ap3_s1.5_f32.tif"}},
        {2.0f, 50, {OutputFormat::xisf32}, "jup_QV_P50_ap3_s2.0", {"jup_QV_P50_ap3_s2.0.xisf"}},
        // A fractional percentage keeps its decimals, so 12.5 and 12 never
        // share a file.
        {1.0f, 12.5, {OutputFormat::fits32}, "jup_QV_P12.5_ap3", {"jup_QV_P12.5_ap3.fits"}},
        {1.0f, 12, {OutputFormat::fits32}, "jup_QV_P12_ap3", {"jup_QV_P12_ap3.fits"}},
        {1.0f, 0.25, {OutputFormat::png16}, "jup_QV_P0.25_ap3", {"jup_QV_P0.25_ap3.png"}},
        {1.0f, 25, {OutputFormat::tiff16, OutputFormat::tiff32}, "jup_QV_P25_ap3",
         {"jup_QV_P25_ap3.tif", "jup_QV_P25_ap3_f32.tif"}},
        {1.0f, 100, std::vector<OutputFormat>(std::begin(allOutputFormats), std::end(allOutputFormats)),
         "jup_QV_P100_ap3",
         {"jup_QV_P100_ap3.fits", "jup_QV_P100_ap3.xisf", "jup_QV_P100_ap3.tif", "jup_QV_P100_ap3_f32.tif",
          "jup_QV_P100_ap3.dng", "jup_QV_P100_ap3.png", "jup_QV_P100_ap3.bmp"}},
    };
    auto session = openSER("jup.ser");
    // Three first-level points give "_ap3" in every row.
    session->aps = {{0, 0}, {4, 0}, {8, 0}};
    // Two levels: the name counts the first-level points, not the stacked ones.
    session->stackAPs = {{0, 0}, {2, 0}, {4, 0}, {6, 0}, {8, 0}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.baseName);
        session->settings.scale = row.scale;
        session->settings.outputFormats = row.formats;
        const StackResult result = monoResult(row.percent);
        EXPECT_EQ(session->outputBaseName(result), row.baseName);

        // A fresh folder per row, so the file count checks only this row's output.
        TempDir out;
        // The paths come back in the order of settings.outputFormats; the last row shows this for
        // every format, and the tiff16/tiff32 row for two formats sharing an extension.
        const std::vector<fs::path> written = session->write(result, out.path());
        std::vector<fs::path> expected;
        for (const auto& name : row.files) expected.push_back(out.path() / name);
        EXPECT_EQ(written, expected);
        for (const auto& path : expected) EXPECT_TRUE(fs::is_regular_file(path)) << path;
        // Equal counts show that no temporary or extra file was left beside the expected ones.
        EXPECT_EQ(namesIn(out.path()).size(), row.files.size());
    }
}

TEST_F(StackResultsTest, DefaultFolderIsTheCapturesFolder) {
    // A capture file: beside it.
    auto session = openSER("sat.ser");
    session->settings.outputFormats = {OutputFormat::fits32};
    // Without a folder argument the file goes beside the capture; no points are set, so the name
    // ends in "_ap0".
    EXPECT_EQ(session->write(monoResult(50)), std::vector<fs::path>{dir / "sat_QV_P50_ap0.fits"});

    // A folder of frames (also named with a trailing separator): its name,
    // and its parent folder.
    const fs::path frames = dir / "night" / "mars.frames";
    fs::create_directories(frames);
    for (int i = 0; i < 2; ++i)
        FITSWriter::write(frames / ("f" + std::to_string(i) + ".fits"), 16, 12, 1, std::vector<float>(192, 0.3f), {});
    // Both spellings must give the folder's own name, not an empty last component, and must write
    // into the folder that contains it.
    for (const fs::path& url : {frames, fs::path(frames.string() + "/")}) {
        SCOPED_TRACE(url.string());
        auto folderSession = FennikSession::open(url, ComputeContext::shared());
        folderSession->settings.outputFormats = {OutputFormat::tiff16};
        EXPECT_EQ(folderSession->outputBaseName(monoResult(50)), "mars.frames_QV_P50_ap0");
        EXPECT_EQ(folderSession->write(monoResult(50)),
                  std::vector<fs::path>{dir / "night" / "mars.frames_QV_P50_ap0.tif"});
    }
}

TEST_F(StackResultsTest, EmptyFormatListWritesNothing) {
    auto session = openSER("jup.ser");
    session->settings.outputFormats = {};
    TempDir out;
    EXPECT_TRUE(session->write(monoResult(50), out.path()).empty());
    EXPECT_TRUE(namesIn(out.path()).empty());
}

TEST_F(StackResultsTest, FailedWriteKeepsTheFilesBeforeIt) {
    auto session = openSER("jup.ser");
    session->settings.outputFormats = {OutputFormat::fits32, OutputFormat::tiff16, OutputFormat::png16};
    TempDir out;
    // A folder squats on the TIFF's name, so the second file cannot be written.
    fs::create_directory(out / "jup_QV_P50_ap0.tif");
    // Formats are written in list order and the failure stops the loop. The first file stays, the
    // blocking folder is untouched and the PNG after it is never created.
    EXPECT_THROW(session->write(monoResult(50), out.path()), std::system_error);
    EXPECT_TRUE(fs::is_regular_file(out / "jup_QV_P50_ap0.fits"));
    EXPECT_TRUE(fs::is_directory(out / "jup_QV_P50_ap0.tif"));
    EXPECT_FALSE(fs::exists(out / "jup_QV_P50_ap0.png"));
}

// A result name as long as the file system allows is written under that
// name; the writers' temporary files fit the limit and none is left.
TEST_F(StackResultsTest, AResultNameAtTheFileSystemsLimitIsWritten) {
    auto session = openSER("jup.ser");
    session->settings.outputFormats = {OutputFormat::fits32, OutputFormat::xisf32, OutputFormat::tiff16,
                                       OutputFormat::png16};
    TempDir out;
    // pathconf gives the longest file name this folder's file system accepts.
    const auto limit = static_cast<size_t>(::pathconf(out.path().c_str(), _PC_NAME_MAX));
    // Chosen so that base name plus ".fits" is exactly the limit; ".xisf", ".tif" and ".png" are
    // no longer, so every name fits.
    const std::string baseName(limit - std::string(".fits").size(), 'j');
    // The third argument replaces the name outputBaseName would build.
    const std::vector<fs::path> written = session->write(monoResult(50), out.path(), baseName);
    const std::vector<fs::path> expected = {out / (baseName + ".fits"), out / (baseName + ".xisf"),
                                            out / (baseName + ".tif"), out / (baseName + ".png")};
    EXPECT_EQ(written, expected);
    EXPECT_EQ(written.front().filename().string().size(), limit);
    // Only the four results remain, so any temporary file was removed or renamed.
    EXPECT_EQ(namesIn(out.path()).size(), expected.size());
}

// MARK: Keywords

TEST_F(StackResultsTest, KeywordsInOrder) {
    auto session = openSER("jup.ser");
    session->aps = {{0, 0}, {4, 0}, {8, 0}};
    // NAPS counts the three first-level points, not this single stacked one.
    session->stackAPs = {{0, 0}};
    session->settings.apSize = 48;
    session->settings.scale = 1.5f;
    // Card order is fixed. Integers are plain, the percentage keeps its decimals, the scale has
    // two decimals and strings are wrapped in single quotes.
    const std::vector<FITSKeyword> expected = {
        {"CREATOR", "'Ombrix 0.2.0'", "Linux fennik imaging stacker"},
        {"INSTRUME", "'ZWO ASI224MC'", "Camera"},
        {"NCOMBINE", "7", "Frames per alignment point"},
        {"STACKPCT", "12.5", "Percent of frames stacked"},
        {"NAPS", "3", "Alignment points"},
        {"APSIZE", "48", "AP box size px"},
        {"RESAMPLE", "1.50", "Output scale factor"},
        // The start time truncated to whole seconds.
        {"DATE-OBS", "'2024-05-01T21:03:04'", "UTC start of capture"},
    };
    EXPECT_EQ(session->fitsKeywords(monoResult(12.5)), expected);

    // A capture without a start time has no DATE-OBS.
    auto undated = openSER("undated.ser", "cam", std::nullopt);
    EXPECT_FALSE(card(undated->fitsKeywords(monoResult(50)), "DATE-OBS"));
}

TEST_F(StackResultsTest, InstrumentValue) {
    struct Row {
        std::string instrument;
        std::string value;
    };
    const std::string a59(59, 'A');
    // Values are cut to sixty characters and quoted, and an empty name still gives a quoted empty
    // string. For example, seventy 'C's become sixty between the quotes.
    const std::vector<Row> rows = {
        {"", "''"},
        {std::string(70, 'C'), "'" + std::string(60, 'C') + "'"},
        // Sixty characters, not sixty bytes: the two-byte letter stays whole.
        {a59 + "\xC3\x84xyz", "'" + a59 + "\xC3\x84'"},
        // Inner quotes stay single here; the card writer doubles them once.
        {"Bob's cam", "'Bob's cam'"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.instrument);
        // A new session per row, since the instrument comes from the factory registered for that
        // row.
        auto session = openWithInstrument(row.instrument);
        const auto instrume = card(session->fitsKeywords(monoResult(50)), "INSTRUME");
        ASSERT_TRUE(instrume);
        EXPECT_EQ(instrume->value, row.value);
        EXPECT_EQ(instrume->comment, "Camera");
    }
}

TEST_F(StackResultsTest, ApostropheInCameraNameReadsBack) {
    auto session = openSER("jup.ser", "Bob's cam");
    session->settings.outputFormats = {OutputFormat::fits32, OutputFormat::xisf32};
    TempDir out;
    const auto written = session->write(monoResult(50), out.path());
    ASSERT_EQ(written.size(), 2u);

    const std::string bytes = fileText(written[0]);
    // In the file bytes the inner apostrophe is doubled, as FITS string quoting needs.
    EXPECT_NE(bytes.find("INSTRUME= 'Bob''s cam'"), std::string::npos);
    const auto header = parseFITSHeader(written[0]);
    ASSERT_TRUE(header);
    // The parser undoes the doubling and returns the name as captured.
    EXPECT_EQ(header->instrument, "Bob's cam");
    // An empty report from the external verifier means it found no problem.
    EXPECT_EQ(fennik::test::fitsverifyProblems(written[0]), "");

    const auto xisf = XISFImage::header(written[1]);
    ASSERT_TRUE(xisf);
    // XISF keywords hold plain text: neither FITS quotes nor doubled apostrophes.
    EXPECT_EQ(xisf->keywords.at("INSTRUME"), "Bob's cam");
    EXPECT_EQ(xisf->keywords.at("CREATOR"), "Ombrix 0.2.0");
    // The XISF keyword holds the text itself, without FITS quoting.
    EXPECT_NE(fileText(written[1]).find("name=\"INSTRUME\" value=\"Bob's cam\""), std::string::npos);
}

TEST_F(StackResultsTest, SidecarCardsFollowWithoutTheFixedKeys) {
    // A text file with the capture's stem beside it supplies extra cards.
    std::ofstream(dir / "jup.txt") << "Camera=SideCam\nGain=300\nFilter=IR685\nBinning=2\n";
    auto session = openSER("jup.ser");
    const auto cards = session->fitsKeywords(monoResult(50));
    // Sidecar cards come after RESAMPLE and before DATE-OBS. Gain, Filter and Binning become GAIN,
    // FILTER and XBINNING; the Camera line adds no card.
    EXPECT_EQ(keysOf(cards), (std::vector<std::string>{"CREATOR", "INSTRUME", "NCOMBINE", "STACKPCT", "NAPS",
                                                        "APSIZE", "RESAMPLE", "GAIN", "FILTER", "XBINNING",
                                                        "DATE-OBS"}));
    // The capture's own instrument, not the sidecar's.
    EXPECT_EQ(card(cards, "INSTRUME")->value, "'ZWO ASI224MC'");
    // A numeric sidecar value is written with two decimals, a text value quoted.
    EXPECT_EQ(card(cards, "GAIN")->value, "300.00");
    EXPECT_EQ(card(cards, "FILTER")->value, "'IR685'");
}

TEST_F(StackResultsTest, DerotationCardsOnlyWhenDerotationWasApplied) {
    // A quarter-second-free start time is not needed here: t0 carries 0.125 s, which DEROTT0 keeps
    // to the millisecond.
    DerotationModel model;
    model.poleAngle = 12.34f;
    model.periodHours = 9.925;
    model.t0 = dateFromUnixSeconds(may1st + 0.125);
    struct Row {
        bool derotate;
        StackSettings::AlignMode mode;
        bool withModel;
        bool cards;
    };
    // The first row meets all three conditions; each other row breaks one (derotate off, surface
    // mode, no model), and each of those rows gets no card.
    const std::vector<Row> rows = {
        {true, StackSettings::AlignMode::planet, true, true},
        {false, StackSettings::AlignMode::planet, true, false},
        {true, StackSettings::AlignMode::surface, true, false},
        {true, StackSettings::AlignMode::planet, false, false},
    };
    auto session = openSER("jup.ser");
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.derotate << " " << rawValue(row.mode) << " " << row.withModel);
        session->settings.derotate = row.derotate;
        session->settings.alignMode = row.mode;
        // Passing std::nullopt clears the model that an earlier row set on this shared session.
        session->setDerotation(row.withModel ? std::optional(model) : std::nullopt);
        const auto cards = session->fitsKeywords(monoResult(50));
        EXPECT_EQ(card(cards, "DEROTT0").has_value(), row.cards);
        EXPECT_EQ(card(cards, "DEROTPA").has_value(), row.cards);
        EXPECT_EQ(card(cards, "DEROTPER").has_value(), row.cards);
        if (!row.cards) continue;
        // Unlike DATE-OBS, DEROTT0 keeps milliseconds. The pole angle is rounded to one decimal
        // (12.34 gives "12.3") and the period to four.
        EXPECT_EQ(*card(cards, "DEROTT0"),
                  (FITSKeyword{"DEROTT0", "'2024-05-01T21:03:04.125'", "UTC time all frames were derotated to"}));
        EXPECT_EQ(*card(cards, "DEROTPA"), (FITSKeyword{"DEROTPA", "12.3", "Pole axis angle in image (deg)"}));
        EXPECT_EQ(*card(cards, "DEROTPER"), (FITSKeyword{"DEROTPER", "9.9250", "Rotation period used (h)"}));
    }
}

TEST_F(StackResultsTest, WhiteBalanceCardsOnlyWithGains) {
    auto session = openSER("jup.ser");
    session->settings.whiteBalance = WhiteBalanceMode::manual;
    // Three 4 × 4 planes, 48 values; manual mode alone does not add white-balance cards.
    StackResult result(50, 3, 4, 4, 3, std::vector<float>(48, 0.2f));
    EXPECT_FALSE(card(session->fitsKeywords(result), "WBMODE"));

    // Gains on the result itself are what add the cards.
    result.setWhiteBalance(std::array<float, 3>{1.25f, 1.0f, 0.8125f});
    const auto cards = session->fitsKeywords(result);
    const std::vector<FITSKeyword> expected = {
        {"WBMODE", "'manual'", "White balance mode"},
        {"WBGAINR", "1.2500", "White balance gain red"},
        {"WBGAING", "1.0000", "White balance gain green"},
        {"WBGAINB", "0.8125", "White balance gain blue"},
    };
    // The four cards must be adjacent and in red, green, blue order, with four decimals each.
    const auto at = std::find(cards.begin(), cards.end(), expected.front());
    ASSERT_NE(at, cards.end());
    EXPECT_EQ(std::vector<FITSKeyword>(at, at + 4), expected);
    // DATE-OBS stays the last card even after the white-balance cards.
    EXPECT_EQ(card(cards, "DATE-OBS"), cards.back());
}

TEST_F(StackResultsTest, FullHeaderIsValidFITS) {
    // The filter value has spaces, parentheses and an apostrophe, to test quoting in a full
    // header.
    std::ofstream(dir / "jup.txt") << "Camera=SideCam\nGain=300\nFilter=IR 685 (O'Neil)\nExposure=4.5\n";
    auto session = openSER("jup.ser", "Bob's cam");
    session->settings.derotate = true;
    session->settings.whiteBalance = WhiteBalanceMode::automatic;
    DerotationModel model;
    model.periodHours = 9.925;
    model.t0 = dateFromUnixSeconds(may1st);
    session->setDerotation(model);
    session->settings.outputFormats = {OutputFormat::fits32};
    StackResult result(50, 3, 4, 4, 3, std::vector<float>(48, 0.2f));
    result.setWhiteBalance(std::array<float, 3>{1.1f, 1.0f, 0.9f});
    TempDir out;
    const auto written = session->write(result, out.path());
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(fennik::test::fitsverifyProblems(written[0]), "");
    // The apostrophe is doubled in the written card.
    EXPECT_NE(fileText(written[0]).find("FILTER  = 'IR 685 (O''Neil)'"), std::string::npos);
    // A t0 on a whole second is still written with ".000".
    EXPECT_NE(fileText(written[0]).find("DEROTT0 = '2024-05-01T21:03:04.000'"), std::string::npos);
}

// MARK: Planet box and crop

TEST_F(StackResultsTest, PlanetROI) {
    constexpr int W = 400, H = 300;
    // Bright 1.0 squares [x0, x1] × [y0, y1] on a sky of 0.01.
    struct Square {
        int x0, x1, y0, y1;
    };
    // Bounds are inclusive, so {40, 71, 30, 61} is a 32 × 32 square.
    auto image = [&](const std::vector<Square>& squares) {
        std::vector<float> ref(size_t(W) * H, 0.01f);
        for (const Square& s : squares)
            for (int y = s.y0; y <= s.y1; ++y)
                for (int x = s.x0; x <= s.x1; ++x) ref[size_t(y) * W + size_t(x)] = 1.0f;
        return ref;
    };
    using ROI = FennikSession::ROI;
    struct Row {
        const char* name;
        std::vector<float> reference;
        double scale;
        std::optional<ROI> box;
    };
    // A box is moved inside the image, not shrunk. In the right-edge row the side is 92 and x
    // becomes 308, so the box ends at 308 + 92 = 400. In the small-disc row y is pulled up to 0
    // while the side stays 94. At scale 1.5 every value is multiplied: 8 × 1.5 = 12 and 94 × 1.5 =
    // 141.
    const std::vector<Row> rows = {
        // Extent 30: half side 15 + 32; the top is pulled to 0.
        {"small disc", image({{40, 71, 30, 61}}), 1.0, ROI{8, 0, 94, 94}},
        {"small disc at 1.5", image({{40, 71, 30, 61}}), 1.5, ROI{12, 0, 141, 141}},
        {"at the right edge", image({{370, 399, 60, 89}}), 1.0, ROI{308, 28, 92, 92}},
        // Extent 158 (every second column and row): half side 79 + 39.
        {"large disc", image({{100, 259, 50, 209}}), 1.0, ROI{61, 11, 236, 236}},
        {"box over 70 %", image({{20, 23, 20, 23}, {380, 383, 280, 283}}), 1.0, std::nullopt},
        {"one bright pixel", image({{100, 100, 100, 100}}), 1.0, std::nullopt},
        {"black", std::vector<float>(size_t(W) * H, 0.0f), 1.0, std::nullopt},
        {"wrong size", std::vector<float>(size_t(W) * H - 1, 0.5f), 1.0, std::nullopt},
        {"no reference", {}, 1.0, std::nullopt},
    };
    // The session must be 400 × 300 so that a W × H reference counts as the right size.
    auto session = openSER("jup.ser", "cam", may1st, W, H);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The same session is reused, since only the reference and the scale change between rows.
        session->reference = row.reference;
        EXPECT_EQ(session->planetROI(row.scale), row.box);
    }
}

TEST(StackResultCropped, RectanglesArePulledInside) {
    // Two planes of 5 × 4, value = plane × 100 + y × 10 + x.
    std::vector<float> data;
    for (int c = 0; c < 2; ++c)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 5; ++x) data.push_back(float(c * 100 + y * 10 + x));
    // 33.5 % and 9 frames per point must survive the crop unchanged.
    StackResult result(33.5, 9, 5, 4, 2, data);
    // White balance is set so the test can check that cropping drops it.
    result.setWhiteBalance(std::array<float, 3>{1, 1, 1});
    struct Row {
        int64_t x, y, w, h;
        int64_t ew, eh;
        std::vector<float> data;
    };
    // The rectangle is pulled inside the 5 × 4 image and kept at least 1 × 1. (3, 2, 9, 9) keeps
    // the 2 × 2 corner, and (9, 9, 2, 2) becomes the last pixel, value 34 in plane 0 and 134 in
    // plane 1. A negative origin moves to 0, and a zero or negative size becomes one pixel. Every
    // plane is cropped alike.
    const std::vector<Row> rows = {
        {1, 1, 2, 2, 2, 2, {11, 12, 21, 22, 111, 112, 121, 122}},
        {3, 2, 9, 9, 2, 2, {23, 24, 33, 34, 123, 124, 133, 134}},
        {9, 9, 2, 2, 1, 1, {34, 134}},
        {-3, -1, 2, 1, 2, 1, {0, 1, 100, 101}},
        {2, 1, 0, -5, 1, 1, {12, 112}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.x << " " << row.y << " " << row.w << " " << row.h);
        const StackResult c = result.cropped(row.x, row.y, row.w, row.h);
        EXPECT_EQ(c.width(), row.ew);
        EXPECT_EQ(c.height(), row.eh);
        EXPECT_EQ(c.data(), row.data);
        EXPECT_EQ(c.channels(), 2);
        EXPECT_EQ(c.percent(), 33.5);
        EXPECT_EQ(c.framesPerAP(), 9);
        EXPECT_FALSE(c.whiteBalance());
    }
}

// MARK: Finishing

TEST_F(StackResultsTest, AutoCropOnlyInPlanetMode) {
    auto session = openSER("jup.ser", "cam", may1st, 400, 300);
    // The same small disc as the PlanetROI table, whose box there is (8, 0, 94, 94).
    std::vector<float> ref(400 * 300, 0.01f);
    for (int y = 30; y <= 61; ++y)
        for (int x = 40; x <= 71; ++x) ref[size_t(y) * 400 + size_t(x)] = 1.0f;
    session->reference = ref;
    struct Row {
        StackSettings::AlignMode mode;
        bool autoCrop;
        int64_t width, height;
    };
    // A result at twice the capture's size: the box (8, 0, 94, 94) doubled.
    const std::vector<Row> rows = {
        {StackSettings::AlignMode::planet, true, 188, 188},
        {StackSettings::AlignMode::planet, false, 800, 600},
        {StackSettings::AlignMode::surface, true, 800, 600},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << rawValue(row.mode) << " " << row.autoCrop);
        StackSettings used;
        used.alignMode = row.mode;
        used.autoCrop = row.autoCrop;
        std::vector<float> data(800 * 600);
        // Each value equals its index, so an output value shows where the crop began.
        for (size_t i = 0; i < data.size(); ++i) data[i] = float(i);
        const StackResult finished = session->finishStack(StackResult(50, 4, 800, 600, 1, data), used);
        EXPECT_EQ(finished.width(), row.width);
        EXPECT_EQ(finished.height(), row.height);
        // The crop starts at (16, 0) of the doubled image.
        if (row.width == 188) {
            // Index 1 of the crop is row 0, column 17 of the source, whose value is 17; this
            // confirms the offset (16, 0).
            EXPECT_EQ(finished.data()[1], float(17));
        }
    }
}

TEST_F(StackResultsTest, MonoSkipsRegistrationAndWhiteBalance) {
    auto session = openSER("jup.ser");
    StackSettings used;
    used.alignRGB = true;
    used.whiteBalance = WhiteBalanceMode::manual;
    used.wbRed = 2.0f;
    const std::vector<float> data = fennik::test::blobTexture(64, 48, 0, 0);
    // A single plane must come back untouched, even with registration and manual white balance
    // requested.
    const StackResult finished = session->finishStack(StackResult(50, 4, 64, 48, 1, data), used);
    EXPECT_EQ(finished.data(), data);
    EXPECT_FALSE(finished.whiteBalance());
    EXPECT_FALSE(card(session->fitsKeywords(finished), "WBMODE"));
}

TEST_F(StackResultsTest, AutoWhiteBalanceWithoutGainsLeavesResultUnchanged) {
    auto session = openSER("jup.ser");
    session->settings.whiteBalance = WhiteBalanceMode::automatic;
    StackSettings used;
    used.whiteBalance = WhiteBalanceMode::automatic;
    // Thirty pixels are too few for an object (and too few to register).
    const std::vector<float> data = fennik::test::noiseImage(6, 15, 0.4f, 0.2f);
    const StackResult raw(50, 4, 6, 5, 3, data);
    const StackResult finished = session->finishStack(raw, used);
    // Equality with the raw result shows that neither data nor white-balance state changed.
    EXPECT_EQ(finished, raw);
    EXPECT_FALSE(card(session->fitsKeywords(finished), "WBMODE"));
}

TEST_F(StackResultsTest, ManualWhiteBalanceRecordsItsGains) {
    auto session = openSER("jup.ser");
    StackSettings used;
    used.alignRGB = false;
    used.whiteBalance = WhiteBalanceMode::manual;
    // Green keeps its default gain; red and blue gains multiply their planes.
    used.wbRed = 1.5f;
    used.wbBlue = 0.5f;
    const StackResult finished = session->finishStack(StackResult(50, 4, 4, 4, 3, std::vector<float>(48, 0.4f)), used);
    ASSERT_TRUE(finished.whiteBalance());
    EXPECT_EQ(*finished.whiteBalance(), (std::array<float, 3>{1.5f, 1.0f, 0.5f}));
    // The planes are stored one after another, 16 values each. Index 0 is red, 0.4 × 1.5 = 0.6;
    // index 16 is green, 0.4; index 32 is blue, 0.4 × 0.5 = 0.2.
    EXPECT_FLOAT_EQ(finished.data()[0], 0.6f);
    EXPECT_FLOAT_EQ(finished.data()[16], 0.4f);
    EXPECT_FLOAT_EQ(finished.data()[32], 0.2f);
}

TEST_F(StackResultsTest, ChannelRegistrationMovesRedAndBlueOntoGreen) {
    auto session = openSER("jup.ser");
    constexpr int64_t n = 96;
    std::vector<float> planar;
    // Red, green and blue copies of one texture, shifted in x by 2, 0 and −1.5 pixels.
    for (double dx : {2.0, 0.0, -1.5}) {
        const auto plane = fennik::test::blobTexture(n, n, dx, 0, 4);
        planar.insert(planar.end(), plane.begin(), plane.end());
    }
    // The largest difference between plane c and the green plane, skipping an 8-pixel border where
    // shifted planes cannot match.
    auto interiorError = [&](const std::vector<float>& image, int64_t c) {
        double worst = 0;
        for (int64_t y = 8; y < n - 8; ++y)
            for (int64_t x = 8; x < n - 8; ++x)
                worst = std::max(worst, double(std::fabs(image[size_t(c * n * n + y * n + x)] -
                                                         image[size_t(n * n + y * n + x)])));
        return worst;
    };
    for (bool alignRGB : {false, true}) {
        SCOPED_TRACE(alignRGB);
        StackSettings used;
        used.alignRGB = alignRGB;
        // Captured output shows whether registration ran, since it prints its shifts.
        testing::internal::CaptureStdout();
        const StackResult finished = session->finishStack(StackResult(50, 4, n, n, 3, planar), used);
        const std::string printed = testing::internal::GetCapturedStdout();
        if (alignRGB) {
            EXPECT_LT(interiorError(finished.data(), 0), 0.05);
            EXPECT_LT(interiorError(finished.data(), 2), 0.05);
            // The line must open the output, which also shows nothing else was printed before it.
            EXPECT_EQ(printed.rfind("RGB align: R (", 0), 0u) << printed;
        } else {
            // With registration off the planes are unchanged and nothing is printed.
            EXPECT_EQ(finished.data(), planar);
            EXPECT_EQ(printed, "");
        }
    }
}

// MARK: Channel registration of whole stacks

// Where the disc of plane c lies: the centroid of the plane's values above
// 30 % of its brightest value, weighted by how far they rise above that.
std::pair<double, double> discCentroid(const StackResult& r, int64_t c) {
    const size_t plane = static_cast<size_t>(r.width() * r.height());
    const float* p = r.data().data() + static_cast<size_t>(c) * plane;
    // Only values above 30 % of the plane's peak count, each weighted by its excess, so sky noise
    // does not pull the centroid.
    const double floor = 0.3 * double(*std::max_element(p, p + plane));
    double sum = 0, sx = 0, sy = 0;
    for (int64_t y = 0; y < r.height(); ++y)
        for (int64_t x = 0; x < r.width(); ++x) {
            const double w = std::max(0.0, double(p[y * r.width() + x]) - floor);
            sum += w;
            sx += w * double(x);
            sy += w * double(y);
        }
    return {sx / sum, sy / sum};
}

// The red and blue shifts of the "RGB align" line, or zeros without one.
std::array<float, 4> reportedShifts(const std::string& printed) {
    // Zeros when no line was printed, which the undispersed cases need.
    std::array<float, 4> s{};
    const auto at = printed.find("RGB align: ");
    if (at != std::string::npos) {
        // Must read all four shifts from a "RGB align" line, or the test fails with the whole
        // output.
        EXPECT_EQ(std::sscanf(printed.c_str() + at, "RGB align: R (%f, %f)  B (%f, %f) px", &s[0], &s[1], &s[2], &s[3]),
                  4)
            << printed;
    }
    return s;
}

struct DispersionCase {
    const char* name;
    bool bayer;
    DebayerMethod debayer;
    float scale;
    fennik::test::Dispersion dispersion;
};

// Prints only the case name, so gtest messages about a case stay short.
void PrintTo(const DispersionCase& c, std::ostream* out) { *out << c.name; }

// Combines the fixture's folder and cleanup with one DispersionCase per instance.
class StackedDispersion : public StackResultsTest, public testing::WithParamInterface<DispersionCase> {};

TEST_P(StackedDispersion, RedAndBlueEndOnGreen) {
    const DispersionCase& c = GetParam();
    std::vector<fennik::test::FrameMotion> motion;
    // Eight frames with jitter of up to 3 pixels in x and y, so alignment has real work to do.
    for (int i = 0; i < 8; ++i) motion.push_back({3 * std::sin(1.7 * i), 3 * std::cos(2.3 * i), 0.6 + 0.1 * (i % 4)});
    fennik::test::colourPlanetCapture(200, 200, 60, motion, c.dispersion, c.bayer, 3).write(dir / "disp.ser");
    auto session = FennikSession::open(dir / "disp.ser", ComputeContext::shared());
    // The defaults otherwise: planet mode, auto crop, registration on.
    session->settings.debayer = c.debayer;
    session->settings.scale = c.scale;
    ASSERT_TRUE(session->settings.alignRGB);
    session->analyze(nullptr);
    // Stacking needs a completed analysis, so the test stops here if there is none.
    ASSERT_TRUE(session->analyzed);

    testing::internal::CaptureStdout();
    const std::vector<StackResult> results = session->stack(nullptr);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_EQ(results.size(), 1u);
    const StackResult& r = results[0];
    ASSERT_EQ(r.channels(), 3);

    // The measured shifts are the dispersion in result pixels.
    const auto& d = c.dispersion;
    // Dispersion is given in capture pixels and reported in result pixels, so it is multiplied by
    // the scale. With scale 1.5 a 0.3 shift is expected as 0.45, within 0.15.
    const std::array<double, 4> truth{d.redX * c.scale, d.redY * c.scale, d.blueX * c.scale, d.blueY * c.scale};
    const std::array<float, 4> measured = reportedShifts(printed);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(measured[i], truth[i], 0.1 * c.scale) << i << "\n" << printed;
    // Without dispersion each shift must be exactly zero, not merely near it.
    if (truth == std::array<double, 4>{}) {
        EXPECT_EQ(measured, (std::array<float, 4>{})) << printed;
    }

    // And the finished planes lie on one another.
    const auto [gx, gy] = discCentroid(r, 1);
    for (int64_t plane : {0, 2}) {
        const auto [x, y] = discCentroid(r, plane);
        EXPECT_NEAR(x, gx, 0.15) << "plane " << plane;
        EXPECT_NEAR(y, gy, 0.15) << "plane " << plane;
    }
}

constexpr fennik::test::Dispersion dispersed{0.3, -0.7, -0.4, 0.6};

// The lambda names each instance after its case, so a failure names the capture kind.
INSTANTIATE_TEST_SUITE_P(
    Captures, StackedDispersion,
    testing::Values(DispersionCase{"bayerBilinear", true, DebayerMethod::bilinear, 1, dispersed},
                    DispersionCase{"bayerMalvar", true, DebayerMethod::malvar, 1, dispersed},
                    DispersionCase{"bayerMalvarScaled", true, DebayerMethod::malvar, 1.5f, dispersed},
                    DispersionCase{"rgb", false, DebayerMethod::malvar, 1, dispersed},
                    // Nothing to register: no shift is applied.
                    DispersionCase{"bayerMalvarUndispersed", true, DebayerMethod::malvar, 1, {}},
                    DispersionCase{"rgbUndispersed", false, DebayerMethod::malvar, 1, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
