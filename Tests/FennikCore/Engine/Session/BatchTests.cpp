/*
 * Tests of the batch layer that turns one capture into result files: `Batch::openSession` builds a
 * session from a template's settings, `Batch::process` runs the analysis, the stack and the
 * writing, `Batch::Run` hands out name tags, and `Batch::Report` collects frame counts, steps and
 * written paths. In a process call, progress moves through 0 … 0.4 for the analysis and 0.4 … 1
 * for the stack. Output folders and result names are checked before the work that would need them.
 * The fixture switches the app language to German so that error and stage texts can be compared as
 * fixed strings.
 */
#include "Engine/Session/Batch.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Calibration.hpp"
#include "Files/FITS.hpp"
#include "Files/ImageDecoder.hpp"
#include "Files/XISF.hpp"
#include "Support/ExternalTool.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/ProgressLog.hpp"
#include "Support/RIFFBuilder.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/TIFFReadBack.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

using namespace fennik;
using fennik::test::FrameMotion;
using fennik::test::ProgressLog;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {


// A moving, sharpening and blurring planet disc: frames of 128 × 96.
SyntheticCapture planetFrames(uint32_t seed, int frames = 16) {
    // Seeded, so each seed always gives the same frames; every frame gets an x and y offset in −3
    // … 3, and its third value cycles through 0.3, 0.7, 1.1 and 1.5 every four frames.
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-3, 3);
    std::vector<FrameMotion> motion;
    for (int i = 0; i < frames; ++i) motion.push_back({offset(random), offset(random), 0.3 + 0.4 * (i % 4)});
    return fennik::test::planetCapture(128, 96, 26, motion, seed);
}

class BatchTest : public ::testing::Test {
protected:
    // The expected messages below, such as "Keine Alignment-Punkte gefunden", only match with the
    // language set to "de"; TearDown removes the key so that later tests see the default again.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }

    // Creating the parent folders lets tests pass nested relative paths such as "captures/jup.ser"
    // or "night1/jup.ser".
    fs::path write(const SyntheticCapture& capture, const fs::path& relative) {
        const fs::path path = dir.path() / relative;
        fs::create_directories(path.parent_path());
        capture.write(path);
        return path;
    }

    // The number of points an analysis of `capture` places, as its result
    // names spell it.
    std::string pointsPlaced(const SyntheticCapture& capture, const StackSettings& settings) {
        // Auto mode is off, so the session keeps the template's alignment mode and box size, as
        // the process calls that compare against this count do when they also pass false.
        const fs::path probe = write(capture, "probe.ser");
        auto session = Batch::openSession(probe, settings, false, nullptr, std::nullopt, ComputeContext::shared());
        session->analyze(nullptr);
        // Written as a decimal string because that is how the count appears after "_ap" in result
        // names; for example 12 points gives "…_ap12.fits".
        return std::to_string(session->aps.size());
    }

    // A constant capture of one colour layout.
    fs::path constant(const std::string& name, int width, int height, int colorID = 0, int frames = 2) {
        // Every frame holds the constant value 60, so only the size and colour layout vary between
        // captures made here.
        SyntheticCapture capture;
        capture.width = width;
        capture.height = height;
        capture.colorID = colorID;
        capture.addConstantFrames(frames, 60);
        return write(capture, name);
    }

    // One stack percentage and one output format, so a successful process call writes exactly one
    // file per capture, which several tests below assert.
    static StackSettings quickSettings() {
        StackSettings s;
        s.stackPercents = {50};
        s.apSize = 32;
        s.outputFormats = {OutputFormat::fits32};
        return s;
    }

    // Each test gets its own temporary folder, so the captures and results of one test never meet
    // another's.
    TempDir dir;
};

// MARK: Status

TEST(BatchStatus, EqualityByCaseAndValue) {
    using Batch::Status;
    // The same two files in both orders, to show that `done` compares its file list in order.
    const std::vector<fs::path> files = {"/a/x.fits", "/a/x.tif"};
    struct Row {
        Status a, b;
        bool equal;
    };
    // Each row pairs two statuses with whether they should compare equal; the rows cover every
    // kind against itself and against another kind.
    const std::vector<Row> rows = {
        {Status::pending(), Status(), true},
        {Status::running(0.5), Status::running(0.5), true},
        {Status::running(0.5), Status::running(0.25), false},
        {Status::running(0.0), Status::running(-0.0), true},
        {Status::running(0.0), Status::pending(), false},
        {Status::done(files), Status::done(files), true},
        {Status::done(files), Status::done({files[1], files[0]}), false},
        {Status::done({}), Status::pending(), false},
        {Status::failed("Abgebrochen"), Status::failed("Abgebrochen"), true},
        {Status::failed("Abgebrochen"), Status::failed("abgebrochen"), false},
        {Status::failed(""), Status::done({}), false},
        {Status::done(files, 2), Status::done(files, 2), true},
        {Status::done(files, 2), Status::done(files), false},
    };
    // Both directions are checked, so the comparison must also be symmetric.
    for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(rows[i].a == rows[i].b, rows[i].equal) << "row " << i;
        EXPECT_EQ(rows[i].b == rows[i].a, rows[i].equal) << "row " << i;
    }
    EXPECT_EQ(Status().kind(), Status::Kind::pending);
    EXPECT_EQ(Status::running(0.25).fraction(), 0.25);
    // The accessors of other kinds come back empty: a failed status has no fraction, a done status
    // no message, and the unreadable count is 0 unless `done` was given one.
    EXPECT_FALSE(Status::failed("x").fraction());
    ASSERT_TRUE(Status::done(files).files());
    EXPECT_EQ(*Status::done(files).files(), files);
    EXPECT_EQ(*Status::failed("Fehler").message(), "Fehler");
    EXPECT_EQ(Status::done(files).message(), nullptr);
    EXPECT_EQ(Status::done(files).unreadableFrames(), 0);
    EXPECT_EQ(Status::done(files, 3).unreadableFrames(), 3);
    EXPECT_EQ(Status::failed("x").unreadableFrames(), 0);
}

// MARK: Session of an item

TEST_F(BatchTest, WholeCaptureTemplatePlanetAndDetectedMode) {
    // A surface capture (a texture filling the frame) and a planet capture
    // whose name suggests Jupiter.
    const fs::path surface = write(fennik::test::surfaceCapture(160, 120, {{0, 0, 0}, {1, 0, 0}}), "moon.ser");
    // A two-frame planet capture whose file name begins with "jup".
    const fs::path planet = write(planetFrames(3, 2), "jup_1.ser");
    // The template names a frame range and Saturn, so the test can see which of its fields a
    // session keeps and which it replaces.
    StackSettings templ = quickSettings();
    templ.firstFrame = 100;
    templ.lastFrame = 200;
    templ.planet = Planet::saturn;
    struct Row {
        fs::path url;
        StackSettings::AlignMode templateMode;
        int64_t templateSize;
        bool autoMode;
        StackSettings::AlignMode mode;
        int64_t apSize;
    };
    // With auto mode the mode follows the content and the box size becomes 64; without it, the
    // template's mode and size stand, even when they do not match the content.
    const std::vector<Row> rows = {
        {surface, StackSettings::AlignMode::planet, 120, true, StackSettings::AlignMode::surface, 64},
        {surface, StackSettings::AlignMode::planet, 120, false, StackSettings::AlignMode::planet, 120},
        {planet, StackSettings::AlignMode::surface, 100, true, StackSettings::AlignMode::planet, 64},
        {planet, StackSettings::AlignMode::surface, 100, false, StackSettings::AlignMode::surface, 100},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << row.url.filename() << " auto " << row.autoMode);
        templ.alignMode = row.templateMode;
        templ.apSize = row.templateSize;
        auto session = Batch::openSession(row.url, templ, row.autoMode, nullptr, std::nullopt, ComputeContext::shared());
        // Whatever the mode, the frame range is reset to 0 … −1, and every other field must equal
        // the template's.
        StackSettings expected = templ;
        expected.firstFrame = 0;
        expected.lastFrame = -1;
        expected.alignMode = row.mode;
        expected.apSize = row.apSize;
        EXPECT_EQ(session->settings, expected);
        // The template's planet, not the one the name suggests.
        EXPECT_EQ(session->settings.planet, Planet::saturn);
    }
}

TEST_F(BatchTest, CalibrationOnlyWhereItFits) {
    // One master of 64 × 48 with one plane, shared by every row, so that applying it can be
    // checked by pointer identity.
    const auto mono64x48 = std::make_shared<const Calibration>(64, 48, 1);
    struct Row {
        const char* name;
        int width, height, colorID;
        std::optional<SERColor> colorOverride;
        bool applied;
    };
    // A master is applied only when the sample layout matches: the same width and height in the
    // same orientation, and one sample per pixel.
    const std::vector<Row> rows = {
        {"mono", 64, 48, 0, std::nullopt, true},
        // A Bayer mosaic has one sample per pixel, like the master.
        {"bayer", 64, 48, 8, std::nullopt, true},
        {"rgb", 64, 48, 100, std::nullopt, false},
        // The same sample count, turned by a quarter.
        {"turned", 48, 64, 0, std::nullopt, false},
        {"other size", 32, 24, 0, std::nullopt, false},
        // The colour override counts: three planes are forced on a mono file.
        {"mono as rgb", 64, 48, 0, SERColor::rgb, false},
        {"mono as bayer", 64, 48, 0, SERColor::rggb, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path url = constant(std::string(row.name) + ".ser", row.width, row.height, row.colorID);
        auto session = Batch::openSession(url, quickSettings(), true, mono64x48, row.colorOverride,
                                          ComputeContext::shared());
        // The colour override is handed on to the reader as given, and it decides the layout that
        // the master must fit.
        EXPECT_EQ(session->ser->colorOverride(), row.colorOverride);
        EXPECT_EQ(session->calibration() == mono64x48, row.applied);
    }
}

// MARK: Processing

TEST_F(BatchTest, BlackFramesHaveNoAlignmentPoints) {
    // Eight frames of value 0, which must end in an error because the analysis places no points on
    // them.
    SyntheticCapture black;
    black.width = 64;
    black.height = 48;
    black.addConstantFrames(8, 0);
    const fs::path url = write(black, "black.ser");
    ProgressLog log;
    TempDir out;
    try {
        Batch::process(url, quickSettings(), true, nullptr, std::nullopt, out / "results", ComputeContext::shared(),
                       log.callback());
        // Reached only if process returns normally.
        FAIL() << "no error";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Keine Alignment-Punkte gefunden");
    }
    // The analysis reports into 0 … 0.4 and ends at exactly 0.4; nothing was
    // written and no folder made.
    ASSERT_FALSE(log.calls.empty());
    // Every report stays within the analysis's range, and the last one is exactly its end,
    // labelled as the end of the analysis.
    for (const auto& [stage, fraction] : log.calls) EXPECT_LE(fraction, 0.4) << stage;
    EXPECT_EQ(log.calls.back().second, 0.4);
    EXPECT_EQ(log.calls.back().first, "Analyse fertig");
    // After this failure the results folder does not exist, so a failed item leaves nothing on
    // disk.
    EXPECT_FALSE(fs::exists(out / "results"));
}

// Sixteen frames, two percentages and every output format, so fourteen files are expected; the
// template's frame range 5 … 6 must be ignored.
TEST_F(BatchTest, EndToEndIntoANewNestedFolder) {
    const fs::path url = write(planetFrames(7), "captures/jup.ser");
    StackSettings templ = quickSettings();
    templ.stackPercents = {25, 50};
    templ.outputFormats = std::vector<OutputFormat>(std::begin(allOutputFormats), std::end(allOutputFormats));
    templ.firstFrame = 5;
    templ.lastFrame = 6;
    // Three folder levels that do not exist yet; process must create all of them.
    const fs::path out = dir.path() / "out" / "night" / "jupiter";
    ProgressLog log;
    const std::vector<fs::path> written = Batch::process(url, templ, true, nullptr, std::nullopt, out,
                                                         ComputeContext::shared(), log.callback());

    // Results in stack order, each in the order of the formats.
    std::vector<fs::path> expected;
    // Names in stack order and, inside each stack, in format order; "X" holds the place of the
    // point count, which is only known from the result.
    for (const char* percent : {"25", "50"})
        for (const char* suffix : {".fits", ".xisf", ".tif", "_f32.tif", ".dng", ".png", ".bmp"})
            expected.push_back(out / (std::string("jup_QV_P") + percent + "_ap" + "X" + suffix));
    ASSERT_EQ(written.size(), expected.size());
    // The point count is the analysis's own; take it from the first name.
    const std::string first = written[0].filename().string();
    // Takes the text between "_ap" and ".fits" of the first name; for "jup_QV_P25_ap12.fits" that
    // is "12".
    const std::string aps = first.substr(first.find("_ap") + 3, first.find(".fits") - first.find("_ap") - 3);
    EXPECT_GT(std::stoi(aps), 0);
    for (size_t i = 0; i < expected.size(); ++i) {
        std::string name = expected[i].filename().string();
        name.replace(name.find("_apX"), 4, "_ap" + aps);
        EXPECT_EQ(written[i], out / name);
    }

    // Progress: the analysis within 0 … 0.4, the stack within 0.4 … 1, the
    // stage texts passed on, the template's frame range ignored.
    const auto stackStart = std::find_if(log.calls.begin(), log.calls.end(),
                                         [](const auto& c) { return c.first.rfind("Lokal ausrichten", 0) == 0; });
    ASSERT_NE(stackStart, log.calls.end());
    for (auto it = log.calls.begin(); it != stackStart; ++it) EXPECT_LE(it->second, 0.4) << it->first;
    // The report just before the stack starts ends the analysis at exactly 0.4.
    EXPECT_EQ((stackStart - 1)->second, 0.4);
    for (auto it = stackStart; it != log.calls.end(); ++it) {
        EXPECT_GE(it->second, 0.4) << it->first;
        EXPECT_LE(it->second, 1.0) << it->first;
    }
    EXPECT_EQ(log.calls.back(), (std::pair<std::string, double>{"Fertig", 1.0}));

    // Results are read back per stack: k = 0 is the 25 % stack and k = 1 the 50 % one, each taking
    // seven consecutive entries.
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(k);
        const fs::path& fits = written[7 * k + 0];
        const fs::path& xisf = written[7 * k + 1];
        const fs::path& tiff16 = written[7 * k + 2];
        const fs::path& tiff32 = written[7 * k + 3];
        const fs::path& dng = written[7 * k + 4];
        const fs::path& png = written[7 * k + 5];
        const fs::path& bmp = written[7 * k + 6];

        // FITS: the samples as the reference for the others.
        const auto header = parseFITSHeader(fits);
        ASSERT_TRUE(header);
        const int64_t w = header->naxis1, h = header->naxis2;
        EXPECT_EQ(header->naxis, 2);
        EXPECT_GT(w, 40);
        EXPECT_GT(h, 40);
        const auto physical = readFITSPhysical(fits, *header);
        ASSERT_TRUE(physical);
        // The plane must hold exactly w × h samples, one per pixel.
        ASSERT_EQ(physical->size(), size_t(w * h));
        std::vector<float> samples(physical->begin(), physical->end());
        // A planet disc on a dark sky, not a flat or broken image.
        const auto [low, high] = std::minmax_element(samples.begin(), samples.end());
        EXPECT_LT(*low, 0.1f);
        EXPECT_GT(*high, 0.3f);
        EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float v) { return std::isfinite(v); }));
        EXPECT_EQ(fennik::test::fitsverifyProblems(fits), "");

        // XISF: the same floats.
        const auto image = XISFImage::header(xisf);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, w);
        EXPECT_EQ(image->height, h);
        EXPECT_EQ(image->channels, 1);
        EXPECT_EQ(image->sampleFormat, "Float32");
        EXPECT_EQ(image->keywords.at("STACKPCT"), k == 0 ? "25.0" : "50.0");
        // Of all 16 frames, whatever range the template named.
        EXPECT_EQ(image->keywords.at("NCOMBINE"), k == 0 ? "4" : "8");
        const auto data = image->readData(xisf);
        ASSERT_TRUE(data);
        // The XISF data must begin with the same bytes as the FITS floats, compared byte by byte
        // over w × h × 4 bytes.
        ASSERT_GE(data->size(), samples.size() * 4);
        EXPECT_EQ(std::memcmp(data->data(), samples.data(), samples.size() * 4), 0);

        // 32-bit TIFF: the same floats; 16-bit TIFF and PNG: the same values
        // on 65535 steps; BMP: the same size.
        const auto t32 = fennik::test::readWithLibTIFF(tiff32);
        ASSERT_TRUE(t32.opened) << t32.messages;
        EXPECT_EQ(t32.bitsPerSample, 32);
        ASSERT_EQ(t32.pixels.size(), samples.size() * 4);
        // The 32-bit TIFF read through libtiff must carry the very same float bytes.
        EXPECT_EQ(std::memcmp(t32.pixels.data(), samples.data(), samples.size() * 4), 0);
        for (const fs::path& path : {tiff16, png}) {
            SCOPED_TRACE(path.filename().string());
            const auto info = ImageDecoder::probe(path);
            ASSERT_TRUE(info);
            EXPECT_EQ(info->width, w);
            EXPECT_EQ(info->height, h);
            // 16-bit files are decoded into one channel; a sample of 0.5 expects 32767.5 and
            // passes at 32767 or 32768, and samples outside 0 … 1 are clamped first.
            std::vector<uint16_t> decoded(samples.size());
            ASSERT_TRUE(ImageDecoder::decode(path, w, h, 1, decoded.data()));
            for (size_t i = 0; i < samples.size(); ++i)
                ASSERT_NEAR(decoded[i], std::clamp(samples[i], 0.0f, 1.0f) * 65535.0f, 1.0) << i;
        }
        const auto bmpInfo = ImageDecoder::probe(bmp);
        ASSERT_TRUE(bmpInfo);
        EXPECT_EQ(bmpInfo->width, w);
        EXPECT_EQ(bmpInfo->height, h);

        // The independent readers.
        EXPECT_EQ(fennik::test::libtiffToolProblems(tiff16), "");
        EXPECT_EQ(fennik::test::libtiffToolProblems(tiff32), "");
        EXPECT_EQ(fennik::test::exiftoolProblems(tiff16), "");
        EXPECT_EQ(fennik::test::exiftoolProblems(dng), "");
        EXPECT_EQ(fennik::test::dcrawProblems(dng), "");
        EXPECT_EQ(fennik::test::pngcheckProblems(png), "");
    }
}

TEST_F(BatchTest, CancellationAndOutputFolderErrorsPropagate) {
    // Ten frames with their own seed.
    const fs::path url = write(planetFrames(11, 10), "jup.ser");
    // Cancelled in the stack: nothing written, no folder made.
    {
        ProgressLog log;
        // 0.45 lies inside the stack's range of 0.4 … 1, so the stop comes after the analysis has
        // finished.
        log.stopFrom = 0.45;
        EXPECT_THROW(Batch::process(url, quickSettings(), true, nullptr, std::nullopt, dir / "out",
                                    ComputeContext::shared(), log.callback()),
                     CancellationError);
        // Even when stopped during the stack, no output folder is left behind.
        EXPECT_FALSE(fs::exists(dir / "out"));
    }
    // A file where the output folder should go.
    std::ofstream(dir / "taken") << "x";
    ProgressLog log;
    EXPECT_THROW(Batch::process(url, quickSettings(), true, nullptr, std::nullopt, dir / "taken" / "out",
                                ComputeContext::shared(), log.callback()),
                 FennikError);
}

TEST_F(BatchTest, AnOutputThatCannotBeWrittenIsRefusedBeforeTheAnalysis) {
    const fs::path url = write(planetFrames(11, 10), "jup.ser");
    std::ofstream(dir / "taken") << "x";
    // "loop" points at itself, and "dangling" points to a name that does not exist.
    fs::create_directory_symlink("loop", dir / "loop");
    fs::create_directory_symlink("nowhere", dir / "dangling");
    fs::create_directory(dir / "locked");
    // Read and execute only, so nothing can be created inside it.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    // The system's own message for an error code; the expected description embeds it, so it
    // matches on any platform language.
    const auto reason = [](std::errc e) { return std::make_error_code(e).message(); };
    struct Row {
        const char* name;
        fs::path out;
        std::string reason;
    };
    std::vector<Row> rows{
        {"a file", dir / "taken", reason(std::errc::not_a_directory)},
        {"a folder below a file", dir / "taken" / "night" / "out", reason(std::errc::not_a_directory)},
        {"a loop of symbolic links", dir / "loop" / "out", reason(std::errc::too_many_symbolic_link_levels)},
        {"a symbolic link to nothing", dir / "dangling" / "out", reason(std::errc::no_such_file_or_directory)},
    };
    // Permissions do not hold the superuser back.
    if (::geteuid() != 0) rows.push_back({"a folder without write permission", dir / "locked" / "out",
                                          reason(std::errc::permission_denied)});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProgressLog log;
        try {
            Batch::process(url, quickSettings(), true, nullptr, std::nullopt, row.out, ComputeContext::shared(),
                           log.callback());
            ADD_FAILURE() << "processed";
        } catch (const FennikError& e) {
            EXPECT_EQ(e.description(),
                      "Ausgabeordner nicht beschreibbar: " + row.out.string() + " (" + row.reason + ")");
        }
        // No analysis ran: it reports after its first frame.
        EXPECT_TRUE(log.calls.empty()) << log.calls.size() << " progress calls";
        std::error_code error;
        // The error_code overload, so that probing through the looping link cannot throw.
        EXPECT_FALSE(fs::is_directory(row.out, error)) << "a folder was made";
    }
    // Write permission is given back so that the temporary folder can be removed.
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST_F(BatchTest, AResultNameTooLongForTheFolderIsRefusedBeforeTheWork) {
    // The capture's own folder takes the results. Its name leaves room for
    // the shortest result name ("_QV_P50_ap0.fits", 16 bytes more) or none.
    const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    // The rows need room for a name of at least 16 bytes of suffix plus a stem.
    ASSERT_GT(limit, 32);
    const SyntheticCapture capture = planetFrames(12, 10);
    // Small points, so that their count takes two digits or more.
    StackSettings settings = quickSettings();
    // apSize 16 places enough points to need two digits, so the name after the analysis is longer
    // than the one checked before it.
    settings.apSize = 16;
    // The points the analysis places, for the name after it.
    const std::string points = pointsPlaced(capture, settings);
    ASSERT_GE(points.size(), 2u) << "the name after the analysis must be longer than before it";

    struct Row {
        const char* name;
        size_t nameBytes;   // of the capture's name, without ".ser"
        bool analysed;      // refused after the analysis, before the stack
        size_t resultBytes; // of the refused name
    };
    // room + 16 fills the limit exactly; for example with 255 the stem gets 239 bytes, and 239 +
    // 16 = 255 with one digit.
    const size_t room = static_cast<size_t>(limit) - 16;
    // First row: 240 + 16 = 256 bytes even with "0", refused before the analysis. Second row: 239
    // + 16 = 255 fits with "0", but two digits make 256, refused after the analysis.
    const std::vector<Row> rows{
        {"too long even with one digit", room + 1, false, static_cast<size_t>(limit) + 1},
        {"too long with the points placed", room, true, static_cast<size_t>(limit) + points.size() - 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string stem(row.nameBytes, 'j');
        const fs::path url = write(capture, stem + ".ser");
        ProgressLog log;
        try {
            // No output folder is passed, so results would go beside the capture in the temporary
            // folder whose limit was measured.
            Batch::process(url, settings, false, nullptr, std::nullopt, std::nullopt, ComputeContext::shared(),
                           log.callback());
            ADD_FAILURE() << "processed";
        } catch (const FennikError& e) {
            // The refused name carries "0" as its count when it was refused before any points were
            // placed.
            const std::string result = stem + "_QV_P50_ap" + (row.analysed ? points : "0") + ".fits";
            EXPECT_EQ(e.description(), "Ergebnisname zu lang (" + std::to_string(row.resultBytes) +
                                           " Bytes, höchstens " + std::to_string(limit) + "): " + result);
        }
        // Before the analysis nothing reported; after it, the stack did not start.
        EXPECT_EQ(log.calls.empty(), !row.analysed) << log.calls.size() << " progress calls";
        for (const auto& [stage, fraction] : log.calls) EXPECT_LE(fraction, 0.4) << stage;
        fs::remove(url);
    }
}

// One capture in two folders of one batch: the second's results take the
// tag "_2", and a name the tag makes too long is refused before the work,
// not after the stack: before the analysis when even its shortest form is,
// else once the points are placed.
TEST_F(BatchTest, ATaggedResultNameTooLongIsRefusedBeforeTheWork) {
    const long limit = ::pathconf(dir.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 32);
    const SyntheticCapture capture = planetFrames(12, 10);
    StackSettings settings = quickSettings();
    settings.apSize = 16;
    // The count under the same settings, apSize 16 and auto mode off, that process uses below.
    const std::string points = pointsPlaced(capture, settings);
    // Two digits: the first name fits, the tagged one does not, one byte
    // over with the points and (first row) already without them.
    ASSERT_EQ(points.size(), 2u);

    struct Row {
        const char* name;
        size_t nameBytes;  // of the capture's name, without ".ser"
        bool analysed;     // refused after the analysis, before the stack
    };
    // The tag "_2" adds 2 bytes. With stem L − 17, the tagged name with "0" is L − 17 + 2 + 16 = L
    // + 1, refused before the analysis. With stem L − 18, the tagged name with "0" is exactly L,
    // but with two digits it is L + 1.
    const size_t L = static_cast<size_t>(limit);
    const std::vector<Row> rows{
        {"too long with the tag before the points are placed", L - 17, false},
        {"too long with the tag and the points placed", L - 18, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string stem(row.nameBytes, 'j');
        const fs::path first = write(capture, "night1/" + stem + ".ser");
        const fs::path second = write(capture, "night2/" + stem + ".ser");
        const fs::path out = dir / ("out" + std::to_string(row.nameBytes));
        // One run shared by both calls, so the second capture, of the same name into the same
        // folder, gets the tag.
        Batch::Run run;
        const std::vector<fs::path> written =
            Batch::process(first, settings, false, nullptr, std::nullopt, out, ComputeContext::shared(), {}, &run);
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].filename().string(), stem + "_QV_P50_ap" + points + ".fits");
        ProgressLog log;
        try {
            Batch::process(second, settings, false, nullptr, std::nullopt, out, ComputeContext::shared(),
                           log.callback(), &run);
            ADD_FAILURE() << "processed";
        } catch (const FennikError& e) {
            const std::string result = stem + "_2_QV_P50_ap" + (row.analysed ? points : "0") + ".fits";
            EXPECT_EQ(e.description(), "Ergebnisname zu lang (" + std::to_string(result.size()) +
                                           " Bytes, höchstens " + std::to_string(limit) + "): " + result);
            // Both rows miss by exactly one byte.
            EXPECT_EQ(result.size(), L + 1);
        }
        EXPECT_EQ(log.calls.empty(), !row.analysed) << log.calls.size() << " progress calls";
        for (const auto& [stage, fraction] : log.calls) EXPECT_LE(fraction, 0.4) << stage;
        // The first capture's results stay alone.
        EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
    }
}

// Three captures named "jup", two of them in different formats in one folder, all writing into one
// output folder within one run.
TEST_F(BatchTest, CapturesOfOneNameKeepTheirOwnResults) {
    // jup.ser and jup.avi beside each other, and another jup.ser in a second
    // night's folder: one output folder for all three.
    const fs::path ser = write(planetFrames(21), "night1/jup.ser");
    const SyntheticCapture second = planetFrames(22);
    fennik::test::AVIBuilder avi;
    avi.width = second.width;
    avi.height = second.height;
    // The AVI takes the second capture's frames, each converted sample by sample.
    for (const auto& frame : second.frames) avi.frames.emplace_back(frame.begin(), frame.end());
    const fs::path aviPath = dir / "night1" / "jup.avi";
    avi.write(aviPath);
    const fs::path other = write(planetFrames(23), "night2/jup.ser");
    const fs::path out = dir / "out";

    // The captures are processed in a fixed order, so the tags are handed out in that order.
    auto runBatch = [&](Batch::Run* run) {
        std::vector<std::vector<fs::path>> files;
        for (const fs::path& url : {ser, aviPath, other})
            files.push_back(Batch::process(url, quickSettings(), true, nullptr, std::nullopt, out,
                                           ComputeContext::shared(), {}, run));
        return files;
    };
    auto nameOf = [](const fs::path& p) { return p.filename().string(); };

    Batch::Run run;
    const auto first = runBatch(&run);
    ASSERT_EQ(first.size(), 3u);
    for (const auto& files : first) ASSERT_EQ(files.size(), 1u);
    // rfind at position 0 checks a prefix: no tag, then "_2", then "_3", following the processing
    // order.
    EXPECT_EQ(nameOf(first[0][0]).rfind("jup_QV_P50_ap", 0), 0u) << nameOf(first[0][0]);
    EXPECT_EQ(nameOf(first[1][0]).rfind("jup_2_QV_P50_ap", 0), 0u) << nameOf(first[1][0]);
    EXPECT_EQ(nameOf(first[2][0]).rfind("jup_3_QV_P50_ap", 0), 0u) << nameOf(first[2][0]);
    // Three files, each with its own capture's image.
    std::vector<std::string> contents;
    for (const auto& files : first) {
        std::ifstream in(files[0], std::ios::binary);
        contents.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Each file holds its own capture's image, not a copy of another.
    EXPECT_NE(contents[0], contents[1]);
    EXPECT_NE(contents[1], contents[2]);
    EXPECT_NE(contents[0], contents[2]);

    // The same capture again in the same run keeps its names.
    EXPECT_EQ(Batch::process(aviPath, quickSettings(), true, nullptr, std::nullopt, out, ComputeContext::shared(), {},
                             &run),
              first[1]);

    // The batch run again: the same names, overwritten, no copies piling up.
    Batch::Run again;
    EXPECT_EQ(runBatch(&again), first);
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 3);
}

// An item stacked from the frames that could be read says how many could not.
TEST_F(BatchTest, AnItemSaysHowManyFramesCouldNotBeRead) {
    // Ten frames written as single 8-bit FITS files named f10 … f19; each 16-bit sample is
    // converted to a byte.
    const SyntheticCapture capture = planetFrames(7, 10);
    const fs::path folder = dir.path() / "frames";
    fs::create_directories(folder);
    for (int i = 0; i < 10; ++i) {
        const std::vector<uint16_t>& frame = capture.frames[size_t(i)];
        const std::vector<FITSKeyword> cards = {{"BITPIX", "8", ""},
                                                {"NAXIS", "2", ""},
                                                {"NAXIS1", std::to_string(capture.width), ""},
                                                {"NAXIS2", std::to_string(capture.height), ""}};
        std::vector<uint8_t> bytes = fennik::test::fitsBytes(cards, std::vector<uint8_t>(frame.begin(), frame.end()));
        if (i == 2 || i == 6) bytes.resize(3000);  // cut inside the data
        fennik::test::writeFile(folder / ("f" + std::to_string(10 + i) + ".fits"), bytes);
    }
    Batch::Report report;
    // Set to −1 first, so the check sees a value that process wrote.
    report.frames.unreadable = -1;
    const auto written = Batch::process(folder, quickSettings(), true, nullptr, std::nullopt, dir / "out",
                                        ComputeContext::shared(), {}, nullptr, nullptr, &report);
    // The two cut files count as unreadable, and the item is still stacked into its one result.
    EXPECT_EQ(report.frames.unreadable, 2);
    EXPECT_EQ(written.size(), 1u);
    // The same report passed again: a whole SER capture leaves it at 0, so each call sets the
    // count afresh instead of adding to it.
    Batch::process(write(planetFrames(8, 6), "whole.ser"), quickSettings(), true, nullptr, std::nullopt, dir / "out",
                   ComputeContext::shared(), {}, nullptr, nullptr, &report);
    EXPECT_EQ(report.frames.unreadable, 0);
}

// An item counts its torn frames as the window's status line does, and
// reports its steps as they end.
TEST_F(BatchTest, AnItemCountsItsTornFramesAndTellsItsSteps) {
    SyntheticCapture capture = planetFrames(9, 10);
    // In frames 2 and 7, every row from row 52 on (frames are 128 wide) is set to 0.
    for (int k : {2, 7}) std::fill(capture.frames[size_t(k)].begin() + 128 * 52, capture.frames[size_t(k)].end(), 0);
    Batch::Report report;
    std::vector<Batch::Report::Step> steps;
    report.stepDone = [&](Batch::Report::Step step, const FennikSession&) { steps.push_back(step); };
    const auto written = Batch::process(write(capture, "torn.ser"), quickSettings(), true, nullptr, std::nullopt,
                                        dir.path() / "out", ComputeContext::shared(), {}, nullptr, nullptr, &report);
    // Only the torn count is set; every other count must stay at its default.
    Batch::FrameCounts expected;
    expected.torn = 2;
    EXPECT_EQ(report.frames, expected);
    EXPECT_EQ(Batch::tornFramesNote(report.frames), "2 Frames unvollständig, ausgeschlossen");
    // The report lists the same paths as the return value.
    EXPECT_EQ(report.written, written);
    using Step = Batch::Report::Step;
    // Each step is reported once, in this order, as it ends.
    EXPECT_EQ(steps, (std::vector<Step>{Step::opened, Step::analysed, Step::stacked, Step::written}));
}

TEST_F(BatchTest, TheCallersCounterFollowsThePasses) {
    const fs::path url = write(planetFrames(5, 8), "jup.ser");
    auto counter = std::make_shared<StepCounter>();
    // Starts at 5 of 5, so the readings show whether process really sets the counter.
    counter->set(5, 5);
    // Read where a meter would read it: while the passes run.
    std::vector<std::pair<int64_t, int64_t>> seen;
    std::mutex lock;
    // The mutex keeps `seen` consistent should progress arrive from more than one thread;
    // returning true lets the run go on.
    const FennikSession::Progress progress = [&](const std::string&, double) {
        std::lock_guard guard(lock);
        seen.push_back(counter->value());
        return true;
    };
    Batch::process(url, quickSettings(), true, nullptr, std::nullopt, dir / "out", ComputeContext::shared(), progress,
                   nullptr, counter);
    // The analysis counted its 8 frames on it, and the passes' ends reset it.
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& v) { return v.second == 8 && v.first > 0; }));
    EXPECT_EQ(counter->value(), (std::pair<int64_t, int64_t>{0, 0}));
}

// The run compares capture paths and output folders by place, not by spelling.
TEST(BatchRun, ClaimsByPlaceWhateverTheSpelling) {
    TempDir dir;
    fs::create_directories(dir / "out");
    Batch::Run run;
    // Maps a tag to the result paths it would give in a folder; for example tag "_2" gives
    // folder/m_2.fits.
    auto paths = [&](const fs::path& folder) {
        return [folder](const std::string& tag) { return std::vector<fs::path>{folder / ("m" + tag + ".fits")}; };
    };
    // The first claim on a place gets no tag; the same capture spelt with "." and the folder with
    // a trailing separator claims the same place and again gets no tag.
    EXPECT_EQ(run.claim(dir / "a" / "m.ser", paths(dir / "out")), "");
    EXPECT_EQ(run.claim(dir / "a" / "." / "m.ser", paths(dir / "out" / "")), "");
    // Another capture of the same name into the same folder, spelt with "/.", gets "_2", and the
    // next one "_3".
    EXPECT_EQ(run.claim(dir / "b" / "m.ser", paths(dir / "out" / ".")), "_2");
    EXPECT_EQ(run.claim(dir / "c" / "m.ser", paths(dir / "out")), "_3");
    // In a folder where no claim was made, even the capture just tagged "_3" gets no tag.
    EXPECT_EQ(run.claim(dir / "c" / "m.ser", paths(dir / "elsewhere")), "");
}

} // namespace
