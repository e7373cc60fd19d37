/*
 * Checks how FennikSession turns a path into a frame source and what state a freshly opened
 * session starts with. Opening picks the reader from a table keyed by extension or folder, guesses
 * byte order, planet and surface mode, and reads a sidecar text file. Calibration changes
 * invalidate earlier analysis, network captures go through a cache, display frames reuse their
 * buffers, and looksLikeSurface is checked on synthetic frames. The fixture forces German error
 * texts and restores process-wide static state after each test, so tests that change the cache
 * hooks or the network-cache flag do not affect later ones.
 */
#include "Engine/Session/FennikSession.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Calibration.hpp"
#include "Files/AVIFile.hpp"
#include "Files/CachedFrameSource.hpp"
#include "Files/ImageSequenceReader.hpp"
#include "Files/SERFile.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/RIFFBuilder.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

using namespace fennik;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

class FennikSessionTest : public ::testing::Test {
protected:
    // Expected error strings below are German because of this setting; one test switches to
    // English to show the text follows the setting.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    // The cache hooks and the network-cache flag are static, shared state. Without this reset, a
    // later test would still see the hooked paths as network paths.
    void TearDown() override {
        DefaultsStore::shared().remove("appLanguage");
        CachedFrameSource::setHooks(CachedFrameSource::systemHooks());
        FennikSession::setCacheNetworkSources(true);
    }

    // A small mono capture of `frames` mid-grey frames.
    fs::path writeCapture(const std::string& name, int frames = 3, int width = 16, int height = 12) {
        SyntheticCapture capture;
        capture.width = width;
        capture.height = height;
        // Every frame is filled with the constant sample value 100.
        capture.addConstantFrames(frames, 100);
        fs::path path = dir / name;
        capture.write(path);
        return path;
    }

    // Uses the shared compute context, which a later test compares against session->ctx.
    std::shared_ptr<FennikSession> open(const fs::path& path) {
        return FennikSession::open(path, ComputeContext::shared());
    }

    // Only FennikError is caught and turned into its description. Any other exception escapes and
    // fails the test, and a call that throws nothing yields "no error".
    static std::string errorOf(const std::function<void()>& f) {
        try {
            f();
        } catch (const FennikError& e) {
            return e.description();
        }
        return "no error";
    }

    // One temporary directory per test instance, so file names may repeat across tests.
    TempDir dir;
};

TEST_F(FennikSessionTest, ReaderByExtensionAndFolder) {
    // The SER reader for the extension in any letter case.
    const fs::path upper = writeCapture("moon.SER");
    // An upper-case ".SER" extension still maps to the SER reader.
    EXPECT_NE(dynamic_cast<SERFile*>(FennikSession::openSource(upper).get()), nullptr);

    fennik::test::AVIBuilder avi;
    avi.addPatternFrames(2);
    avi.write(dir / "clip.avi");
    EXPECT_NE(dynamic_cast<AVIFile*>(FennikSession::openSource(dir / "clip.avi").get()), nullptr);

    // Anything else is tried as SER and fails with the SER reader's error.
    std::ofstream(dir / "clip.mov") << "not a capture at all, only text";
    // The expected text comes from constructing a SERFile directly on the same bytes, so the test
    // never hard-codes the SER reader's message.
    const std::string serError = errorOf([&] { SERFile file(dir / "clip.mov"); });
    EXPECT_NE(serError, "no error");
    EXPECT_EQ(errorOf([&] { FennikSession::openSource(dir / "clip.mov"); }), serError);
    // rfind with position 0 is a prefix test: only the start of the message is compared, and the
    // rest may vary.
    EXPECT_EQ(errorOf([&] { FennikSession::openSource(dir / "missing.avi"); }).rfind("Datei kann nicht geöffnet", 0), 0u);

    // A folder gets the image-folder reader, whatever its name.
    const fs::path folder = dir / "frames.ser";
    fs::create_directories(folder);
    for (const char* name : {"f1.bmp", "f2.bmp"})
        fennik::test::writeFile(folder / name,
                                fennik::test::bmpBytes(4, 2, 24, 0, {}, {}, std::vector<uint8_t>(24, 100)));
    auto images = FennikSession::openSource(folder);
    ASSERT_NE(dynamic_cast<ImageSequenceReader*>(images.get()), nullptr);
    EXPECT_EQ(images->frameCount(), 2);

    // Table entries can be replaced; without a folder reader a folder is refused.
    const auto folderReader = FennikSession::sourceFactory("folder");
    FennikSession::setSourceFactory("folder", [upper](const fs::path&) { return std::make_shared<SERFile>(upper); });
    // The returned url() is that of the SER capture, which proves the replacement factory ran for
    // the folder.
    EXPECT_EQ(FennikSession::openSource(folder)->url(), upper);
    // An empty function removes the entry; the lookup then returns an empty function that tests
    // false.
    FennikSession::setSourceFactory("folder", {});
    EXPECT_FALSE(FennikSession::sourceFactory("folder"));
    EXPECT_EQ(errorOf([&] { FennikSession::openSource(folder); }), "Bildordner werden noch nicht unterstützt");
    FennikSession::setSourceFactory("folder", folderReader);
    // Changing the folder entry leaves other entries such as "ser" in place.
    EXPECT_TRUE(FennikSession::sourceFactory("ser"));
}

TEST_F(FennikSessionTest, CaptureWithoutWholeFrameIsRefused) {
    const fs::path path = dir / "short.ser";
    fennik::test::SERBuilder builder;
    builder.width = 16;
    builder.height = 12;
    // The header claims five frames, but the data holds less than one. Opening is refused instead
    // of trusting the header count.
    builder.headerFrameCount = 5;
    builder.frames.push_back(std::vector<uint8_t>(100, 7)); // less than one 192-byte frame
    builder.write(path);
    EXPECT_EQ(errorOf([&] { open(path); }), "Die Aufnahme enthält kein vollständiges Frame");
    // Switching the language between calls changes the next message, so the text is chosen when
    // the error is raised.
    DefaultsStore::shared().set("appLanguage", "en");
    EXPECT_EQ(errorOf([&] { open(path); }), "The capture contains no complete frame");
}

// Three frames of a smooth 12-bit ramp of 32 × 8, stored big-endian.
SyntheticCapture bigEndianRamp() {
    SyntheticCapture capture;
    capture.width = 32;
    capture.height = 8;
    capture.bitDepth = 12;
    capture.bigEndian = true;
    std::vector<uint16_t> ramp;
    // The ramp runs from 1000 to 1000 + 3 × 255 = 1765, inside the 12-bit range of 0 to 4095.
    for (int i = 0; i < 32 * 8; ++i) ramp.push_back(static_cast<uint16_t>(1000 + 3 * i));
    capture.frames = {ramp, ramp, ramp};
    return capture;
}

TEST_F(FennikSessionTest, OpensWithDefaultsAndGuessesByteOrder) {
    bigEndianRamp().write(dir / "ramp.ser");

    auto session = open(dir / "ramp.ser");
    // The opened session reports big-endian samples for this capture.
    EXPECT_TRUE(session->ser->bigEndianSamples());
    EXPECT_EQ(session->width(), 32);
    EXPECT_EQ(session->height(), 8);
    EXPECT_EQ(session->channels(), 1);
    EXPECT_FALSE(session->analyzed);
    EXPECT_FALSE(session->cacheNote);
    // The step counter starts at zero for both of its values.
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_TRUE(session->frameIndices.empty() && session->aps.empty() && session->reference.empty());
    EXPECT_EQ(session->ctx, ComputeContext::shared());

    // Channels follow the effective layout: a Bayer override gives three, CMY one.
    session->ser->setColorOverride(SERColor::rggb);
    EXPECT_EQ(session->channels(), 3);
    session->ser->setColorOverride(SERColor::cyym);
    EXPECT_EQ(session->channels(), 1);
}

TEST_F(FennikSessionTest, PlanetGuessFromSidecarThenFileName) {
    struct Case {
        std::string file;
        std::string sidecar; // empty: none
        Planet planet;
        bool guessed;        // the capture names a planet
    };
    // Cases: a sidecar Object that names a planet wins over the file name, even when the name says
    // another planet. A sidecar naming a non-planet falls back to the name, and "sat" matches
    // Saturn. With no planet anywhere, the setting defaults to Jupiter and guessedPlanet stays
    // empty.
    const std::vector<Case> cases = {
        {"capture_0001.ser", "Object=Jupiter\n", Planet::jupiter, true},
        {"2024-01-01-sat_0001.ser", "", Planet::saturn, true},
        {"2024-mars-x.ser", "Object=M42\n", Planet::mars, true},
        {"2024-saturn.ser", "Object=Mars\n", Planet::mars, true},
        {"moon_0001.ser", "", Planet::jupiter, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const fs::path path = writeCapture(c.file);
        // The sidecar sits next to the capture with the extension replaced by ".txt".
        if (!c.sidecar.empty()) std::ofstream(fs::path(path).replace_extension(".txt")) << c.sidecar;
        const auto session = open(path);
        EXPECT_EQ(session->settings.planet, c.planet);
        EXPECT_EQ(session->guessedPlanet, c.guessed ? std::optional<Planet>(c.planet) : std::nullopt);
    }
}

TEST_F(FennikSessionTest, SidecarIsReadOnceAndCanBeReplaced) {
    const fs::path path = writeCapture("cam.ser");
    const fs::path sidecar = dir / "cam.txt";
    // The sidecar is plain "Key=Value" lines.
    std::ofstream(sidecar) << "Camera=ZWO ASI462MC\nGain=300\n";
    auto session = open(path);
    ASSERT_TRUE(session->captureMetadata());
    EXPECT_EQ(session->captureMetadata()->camera, "ZWO ASI462MC");

    // Later reads return what was read at the first one.
    std::ofstream(sidecar) << "Camera=Other\n";
    EXPECT_EQ(session->captureMetadata()->camera, "ZWO ASI462MC");

    // A replacement set here is returned as given. After clearing it with nullopt, the result
    // stays empty even though the sidecar file still exists, so the file is not read again.
    CaptureMetadata replaced;
    replaced.object = "Moon";
    session->setCaptureMetadata(replaced);
    EXPECT_EQ(session->captureMetadata(), replaced);
    session->setCaptureMetadata(std::nullopt);
    EXPECT_FALSE(session->captureMetadata());
}

TEST_F(FennikSessionTest, UsableCombinesBothExclusions) {
    auto session = open(writeCapture("u.ser"));
    // usable() keeps ranking order and drops both exclusion sets: {4,1,0,3,2} minus 1 and 3 gives
    // {4,0,2}, which is not sorted.
    session->ranking = {4, 1, 0, 3, 2};
    session->excluded = {1};
    session->autoExcluded = {3};
    EXPECT_EQ(session->usable(), (std::vector<int64_t>{4, 0, 2}));
}

TEST_F(FennikSessionTest, NewCalibrationMakesResultsStale) {
    auto session = open(writeCapture("c.ser"));
    session->analyzed = true;
    // The master matches the capture's 16 × 12 mono geometry.
    auto calibration = std::make_shared<Calibration>(16, 12, 1);
    session->setCalibration(calibration);
    EXPECT_FALSE(session->analyzed);
    EXPECT_EQ(session->calibration(), calibration);
    session->analyzed = true;
    // Clearing an existing calibration also counts as a change and resets analyzed.
    session->setCalibration(nullptr);
    EXPECT_FALSE(session->analyzed);
    EXPECT_EQ(session->calibration(), nullptr);
}

TEST_F(FennikSessionTest, ACalibrationThatLoadsTheSameFramesKeepsTheAnalysis) {
    auto session = open(writeCapture("k.ser"));
    const auto calibration = std::make_shared<Calibration>(16, 12, 1);
    struct Case {
        std::shared_ptr<const Calibration> set;
        bool stillAnalyzed;
    };
    // None after none, the master, the same master again, none again.
    for (const Case& c : {Case{nullptr, true}, Case{calibration, false}, Case{calibration, true},
                          Case{nullptr, false}}) {
        SCOPED_TRACE(c.set ? "master" : "none");
        session->analyzed = true;
        session->setCalibration(c.set);
        EXPECT_EQ(session->analyzed, c.stillAnalyzed);
        EXPECT_EQ(session->calibration(), c.set);
    }
}

TEST_F(FennikSessionTest, NetworkCaptureIsCachedUntilTheSessionGoes) {
    const fs::path path = writeCapture("net.ser", 4);
    const fs::path cacheFolder = dir / "cache";
    // There are three hooks. The first treats only this capture's path as a network path, the
    // second returns 2^50 for any path, and the third puts the cache folder inside the temp dir.
    CachedFrameSource::setHooks({
        [path](const fs::path& p) { return p == path; },
        [](const fs::path&) { return std::optional<int64_t>(int64_t{1} << 50); },
        [cacheFolder]() { return cacheFolder; },
    });

    fs::path cacheFile;
    {
        auto session = open(path);
        auto* cache = dynamic_cast<CachedFrameSource*>(session->ser.get());
        ASSERT_NE(cache, nullptr);
        // The cache file already exists right after opening, before any frame is read.
        cacheFile = cache->cacheURL();
        EXPECT_TRUE(fs::exists(cacheFile));
        EXPECT_EQ(session->cacheNote,
                  "Netzlaufwerk: Frames werden beim ersten Lesen in den lokalen Cache-Ordner zwischengespeichert "
                  "(bis 0.0 GB, wird beim Schließen gelöscht).");
        // The caching wrapper still reports the original capture path, not the cache file.
        EXPECT_EQ(session->ser->url(), path);
    }
    EXPECT_FALSE(fs::exists(cacheFile));

    // The hooks still flag the path as network, but with caching off the plain SER reader is used
    // and no note is set.
    FennikSession::setCacheNetworkSources(false);
    auto uncached = open(path);
    EXPECT_NE(dynamic_cast<SERFile*>(uncached->ser.get()), nullptr);
    EXPECT_FALSE(uncached->cacheNote);
}

// A cheap texture over the whole frame, as the Moon filling the field.
std::vector<float> surfacePattern(int width, int height) {
    // Samples stay between 0.2 and 0.8 and vary smoothly everywhere, with no dark background.
    std::vector<float> v(static_cast<size_t>(width) * static_cast<size_t>(height));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            v[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] =
                static_cast<float>(0.5 + 0.3 * std::sin(x * 0.05) * std::cos(y * 0.07));
    return v;
}

TEST_F(FennikSessionTest, SurfaceModeAndAlignmentPointSizeAtOpening) {
    struct Case {
        int width, height;
        bool surface;
        StackSettings::AlignMode mode;
        int64_t apSize;
    };
    // Either side over 1400 px gives a surface capture an alignment-point size of 100; 1400 × 1000
    // stays at 64. A planet capture of the same 1401 × 800 size keeps planet mode and 64.
    const std::vector<Case> cases = {
        {1400, 1000, true, StackSettings::AlignMode::surface, 64},
        {1401, 800, true, StackSettings::AlignMode::surface, 100},
        {800, 1401, true, StackSettings::AlignMode::surface, 100},
        {1401, 800, false, StackSettings::AlignMode::planet, 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + (c.surface ? " surface" : " planet"));
        SyntheticCapture capture;
        capture.width = c.width;
        capture.height = c.height;
        // Frame 1 is the middle one of three; the others are black.
        capture.addConstantFrames(1, 0);
        if (c.surface) {
            capture.addFrame(surfacePattern(c.width, c.height));
        } else {
            // A dim sky of 0.02 with a 120 × 120 bright square centred in the frame.
            std::vector<float> sky(static_cast<size_t>(c.width) * static_cast<size_t>(c.height), 0.02f);
            for (int y = c.height / 2 - 60; y < c.height / 2 + 60; ++y)
                for (int x = c.width / 2 - 60; x < c.width / 2 + 60; ++x)
                    sky[static_cast<size_t>(y) * static_cast<size_t>(c.width) + static_cast<size_t>(x)] = 0.8f;
            capture.addFrame(sky);
        }
        capture.addConstantFrames(1, 0);
        const fs::path path = dir / "open.ser";
        capture.write(path);
        auto session = open(path);
        EXPECT_EQ(session->settings.alignMode, c.mode);
        EXPECT_EQ(session->settings.apSize, c.apSize);
    }
}

// The frame that decides the surface mode and the byte order at opening is
// the middle one when it shows anything, else the nearest to it that was read
// and does: a dropped or black middle frame does not make a Moon a planet.
TEST_F(FennikSessionTest, TheFrameNearestTheMiddleThatShowsAnythingDecidesAtOpening) {
    const std::vector<fennik::test::FrameMotion> still(5, {0, 0, 0.5});
    const SyntheticCapture surface = fennik::test::surfaceCapture(160, 128, still, 4);
    const SyntheticCapture planet = fennik::test::planetCapture(160, 128, 24, still, 3);
    // One frame a letter: a surface, a planet, black.
    const auto captureOf = [&](const std::string& frames) {
        SyntheticCapture c = surface;
        c.frames.clear();
        for (size_t i = 0; i < frames.size(); ++i) {
            if (frames[i] == 's') c.frames.push_back(surface.frames[i]);
            if (frames[i] == 'p') c.frames.push_back(planet.frames[i]);
            if (frames[i] == 'b') c.frames.emplace_back(surface.frames[i].size(), 0);
        }
        return c;
    };
    struct Case {
        const char* frames;
        StackSettings::AlignMode mode;
    };
    // Traced: in "ssbss" the black middle is skipped and a neighbouring surface decides. In
    // "sbbbs" the nearest non-black frame is two away. When all frames are black, nothing shows
    // and planet mode remains.
    const Case cases[] = {
        {"ssbss", StackSettings::AlignMode::surface},
        {"sbbbs", StackSettings::AlignMode::surface},
        {"ppbpp", StackSettings::AlignMode::planet},
        {"sspss", StackSettings::AlignMode::planet},  // the middle shows something: it decides
        {"bbbbb", StackSettings::AlignMode::planet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames);
        const fs::path path = dir / (std::string(c.frames) + ".ser");
        captureOf(c.frames).write(path);
        EXPECT_EQ(open(path)->settings.alignMode, c.mode);
    }

    // A folder whose middle file cannot be read.
    const fs::path folder = dir / "surface";
    fs::create_directories(folder);
    for (int i = 0; i < 5; ++i) {
        const std::vector<uint16_t>& frame = surface.frames[size_t(i)];
        fennik::test::writeFile(folder / ("f" + std::to_string(i) + ".fits"),
                                fennik::test::fitsBytes({{"BITPIX", "8", ""},
                                                         {"NAXIS", "2", ""},
                                                         {"NAXIS1", "160", ""},
                                                         {"NAXIS2", "128", ""}},
                                                        fennik::test::Bytes(frame.begin(), frame.end())));
    }
    // Cut to one 2880-byte FITS header block plus 100 bytes, the middle file holds far less than
    // 160 × 128 samples and cannot be read, so a readable neighbour decides.
    fs::resize_file(folder / "f2.fits", 2880 + 100);
    EXPECT_EQ(open(folder)->settings.alignMode, StackSettings::AlignMode::surface);

    // A big-endian capture whose middle frame is black.
    SyntheticCapture ramp = bigEndianRamp();
    // With frame 1 zeroed, the big-endian guess must come from another frame.
    std::fill(ramp.frames[1].begin(), ramp.frames[1].end(), 0);
    ramp.write(dir / "black-middle.ser");
    EXPECT_TRUE(open(dir / "black-middle.ser")->ser->bigEndianSamples());
}

TEST_F(FennikSessionTest, FramesForDisplayAreCalibratedPlanarImages) {
    SyntheticCapture capture;
    capture.width = 8;
    capture.height = 6;
    // Frames of 51 and 102 load as 0.2 and 0.4 after dividing by 255.
    capture.addConstantFrames(1, 51);
    capture.addConstantFrames(1, 102);
    capture.write(dir / "two.ser");
    auto session = open(dir / "two.ser");

    auto frame = session->framePlanar(1);
    ASSERT_EQ(frame.size(), 8u * 6u);
    for (float v : frame) EXPECT_FLOAT_EQ(v, 102.0f / 255.0f);

    // A dark master of the capture's geometry is subtracted; the session
    // loads with the calibration it holds now.
    auto calibration = std::make_shared<Calibration>(8, 6, 1);
    // The dark of 0.1 is subtracted: frame 0 gives 0.2 − 0.1 = 0.1 in every sample.
    calibration->setDark(std::vector<float>(48, 0.1f));
    session->setCalibration(calibration);
    frame = session->framePlanar(0);
    for (float v : frame) EXPECT_NEAR(v, 51.0f / 255.0f - 0.1f, 1e-6f);

    // A Bayer layout loads as three planes.
    session->ser->setColorOverride(SERColor::rggb);
    // Calibration is cleared before the Bayer load. The result is three planes of 8 × 6, which is
    // 144 samples.
    session->setCalibration(nullptr);
    EXPECT_EQ(session->framePlanar(0).size(), 3u * 8u * 6u);
}

TEST_F(FennikSessionTest, TheDisplayLoaderKeepsItsPlanesButNeverWritesAFrameStillHeld) {
    SyntheticCapture capture;
    capture.width = 8;
    capture.height = 6;
    for (uint16_t value : {51, 102, 153}) capture.addConstantFrames(1, value);
    capture.write(dir / "three.ser");
    auto session = open(dir / "three.ser");
    // True when there are exactly 48 samples and each is within 1e-6 of value/255.
    auto all = [](const PlanarSamples& samples, float value) {
        return samples.size() == 48 &&
               std::all_of(samples.begin(), samples.end(), [&](float v) { return std::abs(v - value / 255.0f) < 1e-6f; });
    };

    // A frame no one holds any more is overwritten by the next one.
    const float* planes = session->displayFrame(0).data();
    EXPECT_EQ(session->displayFrame(1).data(), planes);

    // One still held keeps its samples; the next load goes to new planes.
    const PlanarSamples held = session->displayFrame(0);
    const PlanarSamples next = session->displayFrame(2);
    EXPECT_NE(next.data(), held.data());
    EXPECT_TRUE(all(held, 51));
    EXPECT_TRUE(all(next, 153));
    // A framePlanar load runs beside the display loader and leaves held unchanged.
    EXPECT_TRUE(all(PlanarSamples(session->framePlanar(1)), 102));
    EXPECT_TRUE(all(held, 51));

    // Released, the loader is made again; what it handed out stays.
    session->releaseDisplayLoader();
    EXPECT_TRUE(all(session->displayFrame(1), 102));
    EXPECT_TRUE(all(held, 51));
    EXPECT_TRUE(all(next, 153));
}

// MARK: Surface test

std::vector<float> darkFrame(int64_t w, int64_t h, int64_t c = 1) {
    // A uniform dim background of 0.02 for every sample in every plane.
    return std::vector<float>(static_cast<size_t>(w * h * c), 0.02f);
}

// The rectangle is half-open, [x0,x1) × [y0,y1), clamped to the frame, and written into the given
// plane at offset plane × w × h.
void fillRect(std::vector<float>& planar, int64_t w, int64_t h, int64_t x0, int64_t y0, int64_t x1, int64_t y1,
              float value, int64_t plane = 0) {
    for (int64_t y = std::max<int64_t>(0, y0); y < std::min(h, y1); ++y)
        for (int64_t x = std::max<int64_t>(0, x0); x < std::min(w, x1); ++x)
            planar[static_cast<size_t>(plane * w * h + y * w + x)] = value;
}

TEST(SurfaceTest, Cases) {
    // All equal: no surface.
    EXPECT_FALSE(FennikSession::looksLikeSurface(std::vector<float>(400 * 300, 0.5f), 400, 300, 1));
    // Too few samples or no pixels: no surface.
    EXPECT_FALSE(FennikSession::looksLikeSurface(std::vector<float>(10, 1.0f), 400, 300, 1));
    EXPECT_FALSE(FennikSession::looksLikeSurface({}, 0, 0, 1));

    // A small bright disc in the middle (about 10 % of the frame): a planet.
    auto disc = darkFrame(400, 300);
    // The rectangle is 100 × 80 = 8000 px, well away from every margin.
    fillRect(disc, 400, 300, 160, 110, 260, 190, 0.8f);
    EXPECT_FALSE(FennikSession::looksLikeSurface(disc, 400, 300, 1));

    // The same area touching the left margin: a surface.
    auto edge = darkFrame(400, 300);
    // The same 8000 px starting at x = 0 touches the left margin.
    fillRect(edge, 400, 300, 0, 110, 100, 190, 0.8f);
    EXPECT_TRUE(FennikSession::looksLikeSurface(edge, 400, 300, 1));
    // … or the bottom margin.
    auto bottom = darkFrame(400, 300);
    // Rows 220 to 300 reach the bottom margin.
    fillRect(bottom, 400, 300, 160, 220, 260, 300, 0.8f);
    EXPECT_TRUE(FennikSession::looksLikeSurface(bottom, 400, 300, 1));

    // Texture over the whole frame (the Moon filling the field): a surface.
    EXPECT_TRUE(FennikSession::looksLikeSurface(fennik::test::blobTexture(400, 300, 0, 0), 400, 300, 1));

    // A bright band wider than 800 px is a surface though it covers under 6 %.
    auto band = darkFrame(1200, 1000);
    // The band is 900 × 40 = 36000 px, 3 % of 1,200,000, yet wider than 800 px.
    fillRect(band, 1200, 1000, 100, 480, 1000, 520, 0.8f);
    EXPECT_TRUE(FennikSession::looksLikeSurface(band, 1200, 1000, 1));
    // The same band 700 px wide is not.
    auto shortBand = darkFrame(1200, 1000);
    // At 700 × 40 the band stays under the 800 px width.
    fillRect(shortBand, 1200, 1000, 100, 480, 800, 520, 0.8f);
    EXPECT_FALSE(FennikSession::looksLikeSurface(shortBand, 1200, 1000, 1));

    // Colour frames sum their planes: a disc only in the blue plane counts.
    auto colour = darkFrame(400, 300, 3);
    // Only plane 2 of three gets the bright block, which touches the left margin.
    fillRect(colour, 400, 300, 0, 110, 100, 190, 0.8f, 2);
    EXPECT_TRUE(FennikSession::looksLikeSurface(colour, 400, 300, 3));
}

} // namespace
