/*
 * Tests Calibration, which builds dark, flat and bad-pixel masters from SER captures, normalises
 * flats, finds hot and dead samples, checks whether it fits a capture, and saves and loads its own
 * binary file. A fixture writes SyntheticCapture frames into a per-test temporary folder and opens
 * them as SERFile with the guessed byte order. It turns a thrown FennikError into its description,
 * which SetUp makes German by setting the app language. A generated Sensor with bias, amp glow,
 * hot samples, vignetting and dust drives the detection tests and one full stack through
 * FennikSession. The file tests check the byte layout, each way a damaged or unusable file is
 * refused, and that what loads or is built saves and loads alike.
 */
#include "Engine/Calibration.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/IOStats.hpp"
#include "Basics/Text.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Files/SERFile.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestRandom.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <numbers>
#include <set>
#include <sstream>
#include <tuple>
#include <sys/stat.h>

using namespace fennik;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;

namespace {

const float nan = std::numeric_limits<float>::quiet_NaN();

class CalibrationTest : public ::testing::Test {
protected:
    // The expected error strings below are German, so the app language is set before each test and
    // removed again afterwards.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }

    // Writes the capture under the test folder and opens it with the byte order
    // SERFile::guessBigEndian finds, so big-endian captures load without being told.
    std::shared_ptr<SERFile> open(const SyntheticCapture& c, const std::string& name) {
        auto path = dir / name;
        c.write(path);
        auto file = std::make_shared<SERFile>(path);
        file->setBigEndianSamples(SERFile::guessBigEndian(*file));
        return file;
    }

    // Runs f and returns the description of the FennikError it throws, or "(no error)" if it
    // returns; any other exception passes on to the test.
    template <class F>
    std::string fennikError(F&& f) {
        try {
            f();
        } catch (const FennikError& e) {
            return e.description();
        }
        return "(no error)";
    }

    // Per-test folder for every capture and calibration file written below.
    TempDir dir;
};

// MARK: Building

TEST_F(CalibrationTest, BuildRefusesMissingAndMismatchedSources) {
    // Three captures of two constant frames: the default mono size, one five samples wide, and one
    // with colour ID 100, which sensorCapture below also uses for three planes.
    SyntheticCapture mono;
    mono.addConstantFrames(2, 10);
    SyntheticCapture wide = mono;
    wide.width = 5;
    // The frames are rebuilt so that their sample count follows the new width.
    wide.frames.clear();
    wide.addConstantFrames(2, 10);
    SyntheticCapture rgb = mono;
    rgb.colorID = 100;
    rgb.frames.clear();
    rgb.addConstantFrames(2, 10);
    auto a = open(mono, "a.ser"), b = open(wide, "b.ser"), c = open(rgb, "c.ser");
    // Neither dark nor flat: a flat-dark alone makes no master.
    EXPECT_EQ(fennikError([&] { Calibration::build(nullptr, nullptr, a, true, 8); }), "Kein Dark oder Flat angegeben");
    const std::string sizes = "Kalibrierbilder haben unterschiedliche Größen";
    EXPECT_EQ(fennikError([&] { Calibration::build(a, b, nullptr, true, 8); }), sizes);
    // Same width and height but one plane against three still counts as a size mismatch.
    EXPECT_EQ(fennikError([&] { Calibration::build(a, c, nullptr, true, 8); }), sizes);
    // The flat-dark is checked against the flat as well.
    EXPECT_EQ(fennikError([&] { Calibration::build(nullptr, a, b, true, 8); }), sizes);
    // The plane class follows the effective layout: mono read as RGGB is still one plane.
    a->setColorOverride(SERColor::rggb);
    // RGGB keeps one sample per pixel, so a mono capture read as RGGB still matches a mono flat.
    EXPECT_NO_THROW(Calibration::build(a, open(mono, "d.ser"), nullptr, false, 8));
}

TEST_F(CalibrationTest, AFrameThatCannotBeReadStopsTheBuild) {
    // Videos cut short after opening (a copy still under way): the frame
    // that went missing is named, and no master is made of the others.
    SyntheticCapture video;
    // 4 × 3 samples at one byte each, 12 bytes a frame, as the byte count checked below confirms.
    video.width = 4;
    video.height = 3;
    video.addConstantFrames(5, 40);
    for (const bool flat : {false, true}) {
        SCOPED_TRACE(flat ? "flat" : "dark");
        const std::string name = flat ? "cut-flat.ser" : "cut-dark.ser";
        auto source = open(video, name);
        // Cutting 17 bytes from five 12-byte frames leaves the fourth frame incomplete and the
        // fifth gone, so frame 4, counted from 1, is the first that cannot be read.
        std::filesystem::resize_file(dir / name, std::filesystem::file_size(dir / name) - 12 - 5);
        const int64_t before = IOStats::bytesRead();
        EXPECT_EQ(fennikError([&] {
                      // The same cut file serves as the dark in one pass and as the flat in the
                      // other, and both report the frame alike.
                      Calibration::build(flat ? nullptr : source, flat ? source : nullptr, nullptr, true, 8);
                  }),
                  "Frame 4 von " + name + " nicht lesbar");
        // The three frames read before it.
        EXPECT_EQ(IOStats::bytesRead() - before, 3 * 12);
    }
}

TEST_F(CalibrationTest, BuildsDarkFlatAndTheUnionOfTheirMarks) {
    // 10 × 10 RGGB, 16-bit big-endian (found by the byte-order guess).
    SyntheticCapture dark;
    dark.width = dark.height = 10;
    dark.colorID = 8;
    dark.bitDepth = 16;
    dark.bigEndian = true;
    std::vector<uint16_t> d(100);
    for (size_t i = 0; i < 100; ++i) d[i] = uint16_t(1000 + 3 * i);  // smooth, for the guess
    std::vector<uint16_t> hot = d;
    hot[55] = 60000;  // hot in the first frame (the byte-order guess reads the second)
    dark.frames = {hot, d};
    SyntheticCapture flat = dark;
    flat.bigEndian = false;  // each capture has its own byte order
    // After the flat-dark of 2000 the flat is 28000 everywhere except sample 33, which drops to
    // 3000.
    std::vector<uint16_t> f(100, 30000), fd(100, 2000);
    f[33] = 5000;  // dead in the flat
    flat.frames = {f, f, f};
    SyntheticCapture flatDark = flat;
    flatDark.frames = {fd};

    // The fourth argument asks for a bad-pixel map (noMap below passes false and gets none); the 8
    // is the same value later given to detectBadPixels.
    auto cal = Calibration::build(open(dark, "dark.ser"), open(flat, "flat.ser"), open(flatDark, "fd.ser"), true, 8);
    EXPECT_EQ(cal->width(), 10);
    EXPECT_EQ(cal->height(), 10);
    EXPECT_EQ(cal->planes(), 1);
    ASSERT_TRUE(cal->dark() && cal->flat() && cal->badPixels());
    EXPECT_FLOAT_EQ((*cal->dark())[0], float(1000.0 / 65535.0));
    // Sample 55 is 60000 in one frame and 1000 + 3 × 55 = 1165 in the other, so the master holds
    // their mean over 65535.
    EXPECT_FLOAT_EQ((*cal->dark())[55], float((60000.0 + 1165.0) / 2 / 65535.0));
    // Sample 0 equals its phase mean of 28000 after the flat-dark, so it normalises to exactly 1.
    EXPECT_FLOAT_EQ((*cal->flat())[0], 1.0f);
    // Sample 33 is one of the 16 samples of its phase in the middle of the frame.
    EXPECT_NEAR((*cal->flat())[33], 3000.0 / ((15 * 28000.0 + 3000.0) / 16), 1e-5);
    std::vector<size_t> marked;
    for (size_t i = 0; i < 100; ++i)
        if ((*cal->badPixels())[i]) marked.push_back(i);
    // 33 comes from the flat and 55 from the dark; the map holds both.
    EXPECT_EQ(marked, (std::vector<size_t>{33, 55}));
    EXPECT_EQ(cal->badPixelCount(), 2);

    // Dark only: hot marks only; flat only: flat marks only.
    auto darkOnly = Calibration::build(open(dark, "dark2.ser"), nullptr, nullptr, true, 8);
    EXPECT_FALSE(darkOnly->flat());
    EXPECT_EQ(darkOnly->badPixelCount(), 1);
    EXPECT_EQ((*darkOnly->badPixels())[55], 1);
    auto flatOnly = Calibration::build(nullptr, open(flat, "flat2.ser"), nullptr, true, 8);
    EXPECT_FALSE(flatOnly->dark());
    EXPECT_EQ(flatOnly->badPixelCount(), 1);
    EXPECT_EQ((*flatOnly->badPixels())[33], 1);
    auto noMap = Calibration::build(open(dark, "dark3.ser"), nullptr, nullptr, false, 8);
    EXPECT_FALSE(noMap->badPixels());
    EXPECT_EQ(noMap->badPixelCount(), 0);
}

TEST_F(CalibrationTest, AveragesAtMost256FramesAndCountsTheirBytes) {
    struct Case {
        int frames, maxFrames, expectedCount;
    };
    // Each case is {frames in the file, maxFrames, frames expected to be averaged}: 300 frames are
    // cut to 256, and no frames or a limit of 0 average nothing.
    for (Case c : std::vector<Case>{{3, 256, 3}, {300, 256, 256}, {0, 256, 0}, {5, 0, 0}}) {
        SyntheticCapture cap;
        cap.width = 2;
        cap.height = 1;
        // Frames past 256 hold 250 in the first sample, so averaging any of them would move the
        // mean off the expected value; the second sample is always 7.
        for (int i = 0; i < c.frames; ++i) cap.frames.push_back({uint16_t(i < 256 ? 10 + i % 3 : 250), 7});
        auto src = open(cap, "avg" + std::to_string(c.frames) + ".ser");
        const int64_t before = IOStats::bytesRead();
        std::vector<double> progress;
        auto mean = Calibration::average(*src, c.maxFrames, [&](double f) { progress.push_back(f); });
        ASSERT_EQ(mean.size(), 2u);
        // Two one-byte samples per frame: exactly 2 bytes are read per averaged frame and none for
        // the rest.
        EXPECT_EQ(IOStats::bytesRead() - before, int64_t(c.expectedCount) * 2);
        // The progress callback fires once per averaged frame and ends at 1.0.
        EXPECT_EQ(int(progress.size()), c.expectedCount);
        if (c.expectedCount > 0) {
            double sum = 0;
            for (int i = 0; i < c.expectedCount; ++i) sum += 10 + i % 3;
            // 8-bit samples are scaled by 255; for 3 frames the mean is (10 + 11 + 12) / 3 / 255 =
            // 11 / 255.
            EXPECT_FLOAT_EQ(mean[0], float(sum / c.expectedCount / 255.0));
            EXPECT_FLOAT_EQ(mean[1], float(7.0 / 255.0));
            EXPECT_EQ(progress.back(), 1.0);
        } else {
            // With no frame averaged the mean is all zeros, still of the frame's size.
            EXPECT_EQ(mean, (std::vector<float>{0, 0}));
        }
    }
}

TEST_F(CalibrationTest, AveragingAnOverriddenLayoutStaysInsideTheFrame) {
    // A mono capture read as RGB asks for three times the samples of a raw frame.
    SyntheticCapture cap;
    // The default capture has 12 samples a frame, so reading it as RGB asks for 36.
    cap.addConstantFrames(2, 51);
    auto src = open(cap, "mono.ser");
    src->setColorOverride(SERColor::rgb);
    auto mean = Calibration::average(*src, 256);
    ASSERT_EQ(mean.size(), 36u);
    // Sample 11 is the last of the raw frame: 51 / 255 = 0.2.
    EXPECT_FLOAT_EQ(mean[11], 0.2f);
    // Samples past the raw frame's 12 come out as 0 rather than being read from outside it.
    EXPECT_EQ(mean[12], 0.0f);
}

// MARK: Flat normalisation and bad pixels

TEST_F(CalibrationTest, NormalisesEachPhaseOverTheMiddle) {
    // 10 × 10 mosaic: phase p has value (p + 1) × 0.5 in the middle, 100 on the outer ring.
    std::vector<float> flat(100);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            // p numbers the position in the 2 × 2 mosaic: 0 and 1 on even rows, 2 and 3 on odd
            // rows.
            const int p = 2 * (y % 2) + x % 2;
            flat[size_t(y * 10 + x)] = (x == 0 || y == 0 || x == 9 || y == 9) ? 100.0f : (p + 1) * 0.5f;
        }
    // Arguments are width, height, planes and whether the plane is a 2 × 2 mosaic; each phase is
    // divided by its own mean over the middle, which here leaves out the outer ring.
    auto n = Calibration::normaliseFlat(flat, 10, 10, 1, true);
    EXPECT_FLOAT_EQ(n[11], 1.0f);
    EXPECT_FLOAT_EQ(n[12], 1.0f);
    EXPECT_FLOAT_EQ(n[21], 1.0f);
    // Ring samples are divided by their phase's middle mean too: 100 / 0.5 = 200 for phase 0.
    EXPECT_FLOAT_EQ(n[0], 100.0f / 0.5f);
    EXPECT_FLOAT_EQ(n[1], 100.0f / 1.0f);

    // A phase whose mean is 0 or negative becomes 1; not-a-number means too.
    std::vector<float> odd(100, 2.0f);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            const int p = 2 * (y % 2) + x % 2;
            float& v = odd[size_t(y * 10 + x)];
            if (p == 1) v = 0.0f;
            if (p == 2) v = -3.0f;
            // One NaN makes all of phase 3 come out as 1, while phase 0, a plain 2, normalises to
            // 1 as usual.
            if (p == 3 && x == 5 && y == 5) v = nan;
        }
    auto m = Calibration::normaliseFlat(odd, 10, 10, 1, true);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            const int p = 2 * (y % 2) + x % 2;
            EXPECT_EQ(m[size_t(y * 10 + x)], 1.0f) << x << "," << y << " phase " << p;
        }

    // Colour frames: one phase per channel.
    std::vector<float> rgb;
    for (int i = 0; i < 100; ++i) rgb.insert(rgb.end(), {0.5f, 2.0f, 4.0f});
    // Each channel, 0.5, 2 and 4, is divided by its own mean, so every value becomes 1.
    for (float v : Calibration::normaliseFlat(rgb, 10, 10, 3, false)) EXPECT_FLOAT_EQ(v, 1.0f);
    // 300 values are not 10 × 10 × 1 samples, so the size mismatch throws.
    EXPECT_THROW(Calibration::normaliseFlat(rgb, 10, 10, 1, false), std::invalid_argument);
}

TEST_F(CalibrationTest, HotThresholdWithZeroSpreadIsMedianPlusEightMillionths) {
    // 100 × 10 × 1 = 1000 samples; with nearly all dark samples equal the spread is 0, so the hot
    // limit is the median 0.1 plus 8e-6 for the argument 8.
    Calibration cal(100, 10, 1);
    std::vector<float> dark(1000, 0.1f);
    dark[1] = 0.1f + 0.000012f;  // above 0.1 + 8e-6
    dark[2] = 0.1f + 0.000004f;  // below
    dark[3] = nan;               // neither counted nor marked
    // Infinity lies above the limit and is marked.
    dark[4] = std::numeric_limits<float>::infinity();
    cal.setDark(dark);
    std::vector<float> flat(1000, 1.0f);
    // At zero spread the flat limits are 0.5 and 1.5, exclusive: 0.49 and 1.51 are marked, 0.5,
    // 1.5 and NaN are not.
    flat[5] = 0.49f;
    flat[6] = 1.51f;
    flat[7] = 0.5f;
    flat[8] = 1.5f;
    flat[9] = nan;
    cal.setFlat(flat);
    auto map = cal.detectBadPixels(8);
    std::vector<size_t> marked;
    for (size_t i = 0; i < map.size(); ++i)
        if (map[i]) marked.push_back(i);
    // The dark's 1 and 4 and the flat's 5 and 6, merged into one map.
    EXPECT_EQ(marked, (std::vector<size_t>{1, 4, 5, 6}));
    // setDark needs exactly width × height × planes samples.
    EXPECT_THROW(cal.setDark(std::vector<float>(999)), std::invalid_argument);
}

// MARK: A generated sensor

// A 16-bit sensor of 160 × 120 pixels, in ADU: bias 2000, an amp glow of up to
// 560 falling off over about 20 pixels from the top-left corner, 50 hot
// samples of 80 … 3000 above that, and an optical response vignetted down to
// 0.3 in the corners with the ring-shaped shadows of two dust motes.
struct Sensor {
    static constexpr int64_t width = 160, height = 120;
    int64_t planes;
    std::vector<double> glow, response, hot;  // per sample
    std::set<size_t> hotSamples;

    explicit Sensor(int64_t planes, uint32_t seed = 3) : planes(planes) {
        const size_t n = sampleCount();
        glow.resize(n);
        response.resize(n);
        hot.assign(n, 0.0);
        const double cx = (width - 1) / 2.0, cy = (height - 1) / 2.0;
        for (int64_t y = 0; y < height; ++y)
            for (int64_t x = 0; x < width; ++x)
                for (int64_t c = 0; c < planes; ++c) {
                    const size_t k = index(x, y, c);
                    // The glow falls with distance from the top-left corner: 560 at (0, 0), about
                    // 206 twenty pixels away.
                    glow[k] = 560 * std::exp(-std::hypot(double(x), double(y)) / 20);
                    // r is 0 at the centre and 1 in the corners, so the response falls from 1 to 1
                    // − 0.7 = 0.3 before dust.
                    const double r = std::hypot(x - cx, y - cy) / std::hypot(cx, cy);
                    response[k] = (1 - 0.7 * r * r) * dust(double(x), double(y));
                }
        fennik::test::Random random(seed);
        while (hotSamples.size() < 50) {
            // The min keeps a draw at the top end inside the range; the set skips repeated draws,
            // so exactly 50 distinct samples get a hot level.
            const size_t k = std::min(n - 1, size_t(random.next() * double(n)));
            if (hotSamples.insert(k).second) hot[k] = 80 + 2920 * random.next();
        }
    }

    size_t sampleCount() const { return size_t(width * height * planes); }
    // Samples are interleaved with the plane fastest: (y × width + x) × planes + c.
    size_t index(int64_t x, int64_t y, int64_t c = 0) const { return size_t((y * width + x) * planes + c); }
    // The dark level of sample k.
    double dark(size_t k) const { return 2000 + glow[k] + hot[k]; }

    // Two rings dimmed by up to 30 %, about three pixels wide.
    static double dust(double x, double y) {
        double v = 1;
        for (const auto& [mx, my, radius] : {std::array{50.0, 40.0, 7.0}, std::array{110.0, 85.0, 9.0}}) {
            // d is the distance from the ring, so the dip is deepest on the circle of the given
            // radius and fades with a width of 1.5 pixels.
            const double d = std::hypot(x - mx, y - my) - radius;
            // Each mote multiplies in its own dip, at most 0.3 deep.
            v *= 1 - 0.3 * std::exp(-d * d / (2 * 1.5 * 1.5));
        }
        return v;
    }
};

// Standard normal numbers (Box-Muller) from the fixture generator.
struct Gaussian {
    fennik::test::Random random;
    double next() {
        // 1 − next() keeps a draw of 0 from reaching log(0); two uniform draws give one normal
        // number.
        const double u = 1 - random.next(), v = random.next();
        return std::sqrt(-2 * std::log(u)) * std::cos(2 * std::numbers::pi * v);
    }
};

// `frames` frames of the sensor with sample k at level(k) ADU plus read noise.
SyntheticCapture sensorCapture(const Sensor& s, int frames, double noise, uint32_t seed,
                               const std::function<double(size_t)>& level) {
    SyntheticCapture capture;
    capture.width = int(Sensor::width);
    capture.height = int(Sensor::height);
    // Colour ID 100 for three planes, 0 for mono.
    capture.colorID = s.planes == 3 ? 100 : 0;
    capture.bitDepth = 16;
    Gaussian gauss{fennik::test::Random(seed)};
    std::vector<float> frame(s.sampleCount());
    for (int f = 0; f < frames; ++f) {
        // Each sample is its level plus a fresh noise draw, scaled to 0…1 of the 16-bit range; the
        // generator runs on across frames, so each frame has its own noise.
        for (size_t k = 0; k < frame.size(); ++k) frame[k] = float((level(k) + noise * gauss.next()) / 65535.0);
        capture.addFrame(frame);
    }
    return capture;
}

// The indices whose map entry is nonzero.
std::set<size_t> markedSamples(const std::vector<uint8_t>& map) {
    std::set<size_t> marked;
    for (size_t k = 0; k < map.size(); ++k)
        if (map[k]) marked.insert(k);
    return marked;
}

TEST_F(CalibrationTest, AGlowInTheDarkIsNoHotPixel) {
    for (int64_t planes : {1, 3}) {
        SCOPED_TRACE(planes);
        // Run for a mono and an interleaved three-plane sensor; both must give exactly the 50 hot
        // samples.
        const Sensor s(planes);
        // A master dark of 1.5 ADU noise: a glow far above the noise of
        // the whole frame, but smooth, and 50 samples that stand out alone.
        Gaussian gauss{fennik::test::Random(11)};
        std::vector<float> dark(s.sampleCount());
        // The Sensor's dark levels, each with one draw of 1.5 ADU noise, scaled to 0…1.
        for (size_t k = 0; k < dark.size(); ++k) dark[k] = float((s.dark(k) + 1.5 * gauss.next()) / 65535.0);
        Calibration cal(Sensor::width, Sensor::height, planes);
        cal.setDark(dark);
        // The glow stands up to 560 ADU above the bias but changes smoothly, so only the isolated
        // hot samples may be marked.
        EXPECT_EQ(markedSamples(cal.detectBadPixels(8)), s.hotSamples);
    }
}

TEST_F(CalibrationTest, VignettingAndDustInTheFlatAreNoDeadPixels) {
    for (int64_t planes : {1, 3}) {
        SCOPED_TRACE(planes);
        const Sensor s(planes);
        Gaussian gauss{fennik::test::Random(12)};
        std::vector<float> flat(s.sampleCount());
        // Response with 0.3 % noise: the vignetting down to 0.3 and the dust dips are slow
        // structure that must not be marked.
        for (size_t k = 0; k < flat.size(); ++k) flat[k] = float(s.response[k] * (1 + 0.003 * gauss.next()));
        // Dead in the middle, on a dust ring and in a vignetted corner.
        const std::set<size_t> dead = {s.index(80, 60, planes - 1), s.index(57, 40), s.index(1, 118, planes - 1)};
        // Each dead sample keeps 5 % of the light of its surroundings.
        for (size_t k : dead) flat[k] *= 0.05f;
        Calibration cal(Sensor::width, Sensor::height, planes);
        // Mosaic phases only for mono; the three-plane flat is normalised per channel.
        cal.setFlat(Calibration::normaliseFlat(flat, Sensor::width, Sensor::height, planes, planes == 1));
        EXPECT_EQ(markedSamples(cal.detectBadPixels(8)), dead);
    }
}

// Optics whose image circle covers 38 % of the sensor: no light outside it,
// exactly nothing there or the noise of a flat-dark subtracted. The unlit
// corners are left to the division's floor, not counted as bad pixels, so
// the master is built and loads; dead pixels inside the circle are found.
TEST_F(CalibrationTest, AnImageCircleFlatIsBuiltAndLoads) {
    const int64_t w = Sensor::width, h = Sensor::height;
    // A circle of radius 48 covers π × 48² ≈ 7238 of the 19200 pixels, about 38 %.
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0, radius = 48;
    const auto fromCentre = [&](size_t k) {
        return std::hypot(double(int64_t(k) % w) - cx, double(int64_t(k) / w) - cy);
    };
    const std::set<size_t> dead = {size_t(60 * w + 80), size_t(40 * w + 70), size_t(75 * w + 110)};
    struct Row {
        const char* name;
        double offset, noise;  // ADU of the flat outside the circle, and its read noise
        bool flatDark;
    };
    for (const Row& row : {Row{"exactly 0 outside", 0, 0, false}, Row{"flat-dark subtracted", 1000, 40, true}}) {
        SCOPED_TRACE(row.name);
        // Lit inside with a two-pixel rim; the dead pixels pass 5 %.
        const auto flatCapture = [&](int frames, uint32_t seed, bool dark) {
            SyntheticCapture capture;
            capture.width = int(w);
            capture.height = int(h);
            capture.bitDepth = 16;
            Gaussian gauss{fennik::test::Random(seed)};
            std::vector<float> frame(size_t(w * h));
            for (int f = 0; f < frames; ++f) {
                for (size_t k = 0; k < frame.size(); ++k) {
                    // The clamp ramps the light from full at radius − 1 to none at radius + 1; at
                    // exactly 48 from the centre the factor is 0.5.
                    const double light = dark ? 0 : 30000 * std::clamp((radius - fromCentre(k)) / 2 + 0.5, 0.0, 1.0) *
                                                        (dead.contains(k) ? 0.05 : 1.0);
                    // In the second row the flat-dark frames carry the same offset and noise
                    // without light, so subtracting them leaves only noise outside the circle.
                    frame[k] = float((row.offset + light + row.noise * gauss.next()) / 65535.0);
                }
                capture.addFrame(frame);
            }
            return capture;
        };
        // Eight flat frames and, in the second row, eight flat-dark frames, each from its own
        // seed.
        auto flat = open(flatCapture(8, 41, false), std::string(row.name) + "-flat.ser");
        auto flatDark = row.flatDark ? open(flatCapture(8, 42, true), std::string(row.name) + "-fd.ser") : nullptr;
        std::shared_ptr<Calibration> built;
        // Building must not throw although the unlit corners hold nothing or just noise.
        ASSERT_NO_THROW(built = Calibration::build(nullptr, flat, flatDark, true, 8));
        // Away from the rim (a ring of samples whose light changes too fast
        // for their neighbours to tell), exactly the dead pixels are marked.
        std::set<size_t> marked;
        for (size_t k : markedSamples(*built->badPixels()))
            if (std::abs(fromCentre(k) - radius) > 3) marked.insert(k);
        EXPECT_EQ(marked, dead);
        // The map stays under a tenth of the 19200 samples, so the unlit area is not counted as
        // bad.
        EXPECT_LT(built->badPixelCount(), w * h / 10);
        // A save and load of the built master shows it passes the load checks.
        built->save(dir / "circle.qvcal");
        const auto loaded = Calibration::load(dir / "circle.qvcal");
        EXPECT_EQ(loaded->flat(), built->flat());
        EXPECT_EQ(loaded->badPixels(), built->badPixels());
    }
}

TEST_F(CalibrationTest, CalibratedStackKeepsTheGlowCornerAndTheVignettedCorners) {
    const Sensor s(1);
    const int64_t w = Sensor::width, h = Sensor::height;
    std::vector<double> scene(s.sampleCount());  // ADU at full response
    const auto texture = fennik::test::blobTexture(w, h, 0, 0, 7);
    // The scene in ADU at full response: 18000 plus 30000 times the texture less 0.2.
    for (size_t k = 0; k < scene.size(); ++k) scene[k] = 18000 + 30000 * (texture[k] - 0.2);

    // Masters built as from real videos: 16 darks with 6 ADU noise, 16 flats of 1000 + 30000 ×
    // response with 40 ADU noise, and 8 flat-darks at 1000.
    auto dark = open(sensorCapture(s, 16, 6, 21, [&](size_t k) { return s.dark(k); }), "dark.ser");
    auto flat = open(sensorCapture(s, 16, 40, 22, [&](size_t k) { return 1000 + 30000 * s.response[k]; }), "flat.ser");
    auto flatDark = open(sensorCapture(s, 8, 6, 23, [](size_t) { return 1000.0; }), "flatdark.ser");
    std::shared_ptr<const Calibration> cal = Calibration::build(dark, flat, flatDark, true, 8);
    // Only the generated hot samples are marked; glow, vignetting and dust are not.
    EXPECT_EQ(markedSamples(*cal->badPixels()), s.hotSamples);

    const auto lights =
        sensorCapture(s, 8, 6, 24, [&](size_t k) { return s.dark(k) + scene[k] * s.response[k]; });
    lights.write(dir / "lights.ser");
    auto session = FennikSession::open(dir / "lights.ser", ComputeContext::shared());
    // Settings that keep the stack close to the calibrated frames: one alignment-point level, no
    // auto crop, colour alignment or white balance, scale 1, sigmaClip 0 and all frames stacked.
    session->settings.alignMode = StackSettings::AlignMode::surface;
    session->settings.apSize = 32;
    session->settings.apLevels = 1;
    session->settings.autoCrop = false;
    session->settings.alignRGB = false;
    session->settings.whiteBalance = WhiteBalanceMode::off;
    session->settings.scale = 1.0f;
    session->settings.sigmaClip = 0;
    session->settings.stackPercents = {100};
    session->setCalibration(cal);
    session->analyze(nullptr);
    ASSERT_TRUE(session->analyzed);
    // The frames do not move: the stack shows the calibration alone.
    for (auto& shift : session->shifts) shift = {0, 0};
    session->settings.searchRadius = 0;
    const auto results = session->stack(nullptr);
    ASSERT_EQ(results.size(), 1u);
    const std::vector<float>& stack = results[0].data();
    ASSERT_EQ(stack.size(), s.sampleCount());

    // The flat is normalised to 1 over the middle of the frame.
    double middle = 0;
    int64_t count = 0;
    // Mean response over the frame less a tenth on each side, the level the flat is normalised to.
    for (int64_t y = h / 10; y < h - h / 10; ++y)
        for (int64_t x = w / 10; x < w - w / 10; ++x, ++count) middle += s.response[s.index(x, y)];
    middle /= double(count);

    int64_t zerosInTheGlow = 0;
    double worstCorner = 0;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const size_t k = s.index(x, y);
            // 68 pixels from the corner the glow still adds about 560 × e^−3.4 ≈ 19 ADU; no sample
            // within that range may stack to exactly 0.
            if (std::hypot(double(x), double(y)) < 68 && stack[k] == 0.0f) ++zerosInTheGlow;
            const bool corner = (x < 16 || x >= w - 16) && (y < 16 || y >= h - 16);
            if (corner && !s.hotSamples.count(k)) {
                // A flat normalised over the middle divides the response down to response /
                // middle, so a calibrated sample is expected to read scene × middle, scaled to
                // 0…1.
                const double truth = scene[k] * middle / 65535.0;
                // Relative error in the 16 × 16 corners, the most vignetted; the top-left one also
                // holds the strongest glow.
                worstCorner = std::max(worstCorner, std::abs(stack[k] - truth) / truth);
            }
        }
    EXPECT_EQ(zerosInTheGlow, 0);
    EXPECT_LT(worstCorner, 0.01);
}

TEST_F(CalibrationTest, AppliesOnlyToItsOwnGeometry) {
    Calibration cal(640, 480, 1);
    // Width, height and plane count must all match; swapped sides do not fit.
    EXPECT_TRUE(cal.fits(640, 480, 1));
    EXPECT_FALSE(cal.fits(480, 640, 1));
    EXPECT_FALSE(cal.fits(640, 480, 3));
    SyntheticCapture cap;
    cap.width = 6;
    cap.height = 2;
    cap.addConstantFrames(1, 0);
    auto src = open(cap, "g.ser");
    EXPECT_TRUE(Calibration(6, 2, 1).fits(*src));
    EXPECT_FALSE(Calibration(2, 6, 1).fits(*src));
    // An override changes the effective layout: BGGR keeps one plane, RGB makes three.
    src->setColorOverride(SERColor::bggr);
    EXPECT_TRUE(Calibration(6, 2, 1).fits(*src));
    src->setColorOverride(SERColor::rgb);
    EXPECT_FALSE(Calibration(6, 2, 1).fits(*src));
    EXPECT_TRUE(Calibration(6, 2, 3).fits(*src));
}

// MARK: The calibration file

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::filesystem::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// Little-endian four-byte encoding, as the file stores the header length.
std::string le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s.push_back(char((v >> (8 * i)) & 0xFF));
    return s;
}

// A file of the magic, the header and `body`.
std::string fileWith(const std::string& header, const std::string& body = "") {
    // The 8-byte magic, the header length, the header and then the raw body.
    return std::string("QVCAL001") + le32(uint32_t(header.size())) + header + body;
}

TEST_F(CalibrationTest, SaveAndLoadRoundTrip) {
    // 3 × 2 pixels in three planes: 18 samples per array.
    Calibration full(3, 2, 3);
    std::vector<float> dark(18), flat(18);
    std::vector<uint8_t> map(18, 0);
    for (int i = 0; i < 18; ++i) {
        dark[size_t(i)] = 0.001f * float(i);
        flat[size_t(i)] = 1.0f + 0.01f * float(i);
    }
    flat[4] = -0.25f;  // a flat-dark brighter than the flat there
    map[7] = 1;
    // Any nonzero map value marks a sample, so 1 and 2 count as two bad pixels.
    map[8] = 2;
    full.setDark(dark);
    full.setFlat(flat);
    full.setBadPixels(map);
    full.save(dir / "full.qvcal");
    auto back = Calibration::load(dir / "full.qvcal");
    EXPECT_EQ(back->width(), 3);
    EXPECT_EQ(back->height(), 2);
    EXPECT_EQ(back->planes(), 3);
    ASSERT_TRUE(back->dark() && back->flat() && back->badPixels());
    // Compared bitwise over 18 × 4 = 72 bytes, so even the negative flat sample must come back
    // unchanged.
    EXPECT_EQ(std::memcmp(back->dark()->data(), dark.data(), 72), 0);
    EXPECT_EQ(std::memcmp(back->flat()->data(), flat.data(), 72), 0);
    EXPECT_EQ(*back->badPixels(), map);
    EXPECT_EQ(back->badPixelCount(), 2);

    // The layout: magic, length, compact JSON, arrays in order.
    const std::string bytes = readFile(dir / "full.qvcal");
    ASSERT_GE(bytes.size(), 12u);
    EXPECT_EQ(bytes.substr(0, 8), "QVCAL001");
    // The header length is read little-endian from bytes 8 to 11.
    const uint32_t length = uint8_t(bytes[8]) | uint8_t(bytes[9]) << 8 | uint8_t(bytes[10]) << 16 | uint8_t(bytes[11]) << 24;
    auto header = nlohmann::json::parse(bytes.substr(12, length));
    EXPECT_EQ(header, nlohmann::json::parse(R"({"width":3,"height":2,"planes":3,"hasDark":true,"hasFlat":true,"hasBad":true})"));
    // The header JSON is written without spaces.
    EXPECT_EQ(bytes.substr(12, length).find(' '), std::string::npos);
    // The header, then dark and flat as 18 floats each, then the map as 18 bytes.
    EXPECT_EQ(bytes.size(), 12 + length + 18 * 4 * 2 + 18);

    Calibration darkOnly(4, 1, 1);
    darkOnly.setDark(std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f});
    darkOnly.save(dir / "dark.qvcal");
    darkOnly.save(dir / "dark.qvcal");  // replaces the file
    auto d = Calibration::load(dir / "dark.qvcal");
    EXPECT_EQ(*d->dark(), (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    EXPECT_FALSE(d->flat());
    EXPECT_FALSE(d->badPixels());

    // An empty geometry saves without touching its empty arrays; no capture
    // has one, so loading refuses it.
    Calibration empty(4, 0, 1);
    // An empty flat matches 4 × 0 × 1 = 0 samples, so setFlat accepts it.
    empty.setFlat(std::vector<float>{});
    empty.save(dir / "empty.qvcal");
    EXPECT_EQ(fennikError([&] { Calibration::load(dir / "empty.qvcal"); }), "Kalibrierdatei beschädigt");

    // A missing folder or file gives std::system_error, not FennikError.
    EXPECT_THROW(darkOnly.save(dir / "missing-folder" / "x.qvcal"), std::system_error);
    EXPECT_THROW(Calibration::load(dir / "nothing-here.qvcal"), std::system_error);
}

TEST_F(CalibrationTest, DamagedFilesGiveClearErrors) {
    // In the overflow cases 2^32 × 2^32 samples exceed 64 bits, 2^32 × 2^30 × 2 planes fit as a
    // count but not as float bytes, and 2^30 × 2^30 floats need far more than the 64 body bytes
    // given; only 1 or 3 planes load.
    const std::string notCal = "Keine Ombrix-Kalibrierdatei";
    const std::string damaged = "Kalibrierdatei beschädigt";
    const std::string ok = "ok";
    const std::string json = "JSON";
    // A 2 × 2 mono header with only a map, which needs 4 body bytes.
    const std::string header = R"({"width":2,"height":2,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":true})";
    struct Case {
        const char* name;
        std::string bytes;
        std::string expected;
    };
    // Each case is a name, the file's bytes and the outcome: the no-calibration text, the damaged
    // text, "JSON" for a JSON library error, or "ok".
    const std::vector<Case> cases = {
        {"empty", "", notCal},
        {"magic alone", "QVCAL001", notCal},
        {"exactly 12 bytes", "QVCAL001" + le32(0), notCal},
        {"wrong magic", "QVCAL002" + le32(2) + "{}", notCal},
        {"header longer than the file", "QVCAL001" + le32(100) + "{}", damaged},
        {"huge header length", "QVCAL001" + le32(0xFFFFFFFF) + "{}", damaged},
        {"malformed JSON", fileWith("{\"width\":"), json},
        {"header not an object", fileWith("[1,2]"), json},
        {"missing key", fileWith(R"({"width":2,"height":2,"planes":1,"hasDark":false,"hasFlat":false})"), json},
        {"width a string", fileWith(R"({"width":"2","height":2,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":false})"), json},
        {"flag a number", fileWith(R"({"width":2,"height":2,"planes":1,"hasDark":1,"hasFlat":false,"hasBad":false})"), json},
        {"width beyond the number range", fileWith(R"({"width":1)" + std::string(100000, '0') + R"(,"height":2,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":false})"), json},
        {"negative width", fileWith(R"({"width":-2,"height":2,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":false})"), damaged},
        {"fractional width", fileWith(R"({"width":2.5,"height":2,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":false})"), damaged},
        {"width beyond 64 bits", fileWith(R"({"width":18446744073709551615,"height":1,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":false})"), damaged},
        {"width 1e30", fileWith(R"({"width":1e30,"height":1,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":false})"), damaged},
        {"sample count overflows", fileWith(R"({"width":4294967296,"height":4294967296,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":false})"), damaged},
        {"float bytes overflow", fileWith(R"({"width":4294967296,"height":1073741824,"planes":2,"hasDark":true,"hasFlat":false,"hasBad":false})"), damaged},
        {"huge dark, short file", fileWith(R"({"width":1073741824,"height":1073741824,"planes":1,"hasDark":true,"hasFlat":false,"hasBad":false})", std::string(64, '\0')), damaged},
        {"map one byte short", fileWith(header, std::string(3, '\1')), damaged},
        {"map complete, extra bytes ignored", fileWith(header, std::string("\1\0\0\0", 4) + "xyz"), ok},
        {"integral float width accepted", fileWith(R"({"width":2.0,"height":2,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":true})", std::string(4, '\0')), ok},
        {"dark cut short", fileWith(R"({"width":2,"height":2,"planes":1,"hasDark":true,"hasFlat":false,"hasBad":false})", std::string(15, '\0')), damaged},
        // Sizes no capture has.
        {"height 0 with a flat", fileWith(R"({"hasBad":false,"hasDark":false,"hasFlat":true,"height":0,"planes":1,"width":4})", std::string(16, '\0')), damaged},
        {"width 0", fileWith(R"({"width":0,"height":2,"planes":1,"hasDark":false,"hasFlat":false,"hasBad":false})"), damaged},
        {"planes 0", fileWith(R"({"width":2,"height":2,"planes":0,"hasDark":false,"hasFlat":false,"hasBad":false})"), damaged},
        {"planes 2", fileWith(R"({"width":2,"height":2,"planes":2,"hasDark":false,"hasFlat":false,"hasBad":true})", std::string(8, '\0')), damaged},
        {"planes 4", fileWith(R"({"width":2,"height":2,"planes":4,"hasDark":false,"hasFlat":false,"hasBad":true})", std::string(16, '\0')), damaged},
        {"one colour pixel with a flat", fileWith(R"({"width":1,"height":1,"planes":3,"hasDark":false,"hasFlat":true,"hasBad":false})", le32(0x3F800000) + le32(0x3F800000) + le32(0x3F800000)), ok},
    };
    for (const Case& c : cases) {
        auto path = dir / "case.qvcal";
        writeFile(path, c.bytes);
        std::string got;
        try {
            // A file that loads must round-trip: save it again and reload with the same sample
            // count, flat and map.
            auto cal = Calibration::load(path);
            got = ok;
            // What loads saves and loads again alike.
            cal->save(dir / "again.qvcal");
            auto again = Calibration::load(dir / "again.qvcal");
            EXPECT_EQ(again->sampleCount(), cal->sampleCount()) << c.name;
            EXPECT_EQ(again->flat(), cal->flat()) << c.name;
            EXPECT_EQ(again->badPixels(), cal->badPixels()) << c.name;
        } catch (const FennikError& e) {
            // The JSON library's errors are the header's damage, with an
            // excerpt of the library's text.
            got = e.description();
            // Library errors are folded into "JSON" after their length is checked.
            if (got.starts_with(damaged + ": [json.exception.")) {
                // The bound is ": " plus at most kExcerptCharacters characters of up to four UTF-8
                // bytes each, and three bytes more.
                EXPECT_LE(got.size(), damaged.size() + 2 + 4 * kExcerptCharacters + 3) << c.name;
                got = json;
            }
        }
        EXPECT_EQ(got, c.expected) << c.name;
    }
}

// Masters whose samples would calibrate every frame into nonsense are
// refused: a dark beyond the working scale or not a number, a flat not a
// number or with no value above the division's floor, a map of most pixels.
TEST_F(CalibrationTest, MastersThatCannotCalibrateAreRefused) {
    const std::string damaged = "Kalibrierdatei beschädigt";
    const float inf = std::numeric_limits<float>::infinity();
    constexpr size_t n = 12;  // 4 × 3, one plane
    struct Case {
        const char* what;
        std::function<void(std::vector<float>& dark, std::vector<float>& flat, std::vector<uint8_t>& map)> change;
        bool loads;
    };
    const auto fill = [](std::vector<float>& v, float value) { std::fill(v.begin(), v.end(), value); };
    // Dark samples must be numbers within 0…1. The flat must have no NaN or infinity and some
    // value above 0.05. The map may mark at most half the samples, 6 of 12.
    const Case cases[] = {
        {"sane masters", [](auto&, auto&, auto&) {}, true},
        {"a dark at full scale and at 0", [](auto& d, auto&, auto&) { d[0] = 1.0f; d[1] = 0.0f; }, true},
        {"a dark sample that is not a number", [](auto& d, auto&, auto&) { d[5] = nan; }, false},
        {"a dark of NaN", [&](auto& d, auto&, auto&) { fill(d, nan); }, false},
        {"a dark of +inf", [&](auto& d, auto&, auto&) { fill(d, inf); }, false},
        {"a dark of 2.0", [&](auto& d, auto&, auto&) { fill(d, 2.0f); }, false},
        {"a negative dark sample", [](auto& d, auto&, auto&) { d[3] = -0.01f; }, false},
        {"a flat of 0", [&](auto&, auto& f, auto&) { fill(f, 0.0f); }, false},
        {"a flat of 1e-30", [&](auto&, auto& f, auto&) { fill(f, 1e-30f); }, false},
        {"a flat of the floor 0.05", [&](auto&, auto& f, auto&) { fill(f, 0.05f); }, false},
        {"a flat of NaN", [&](auto&, auto& f, auto&) { fill(f, nan); }, false},
        {"a flat sample that is not a number", [](auto&, auto& f, auto&) { f[7] = nan; }, false},
        {"a flat of +inf", [&](auto&, auto& f, auto&) { fill(f, inf); }, false},
        {"negative and zero flat samples among others", [](auto&, auto& f, auto&) { f[2] = -0.5f; f[9] = 0.0f; }, true},
        {"a map of half the samples", [](auto&, auto&, auto& m) { std::fill_n(m.begin(), n / 2, uint8_t(1)); }, true},
        {"a map of more than half", [](auto&, auto&, auto& m) { std::fill_n(m.begin(), n / 2 + 1, uint8_t(1)); }, false},
        {"a map of every pixel", [](auto&, auto&, auto& m) { std::fill(m.begin(), m.end(), uint8_t(1)); }, false},
    };
    for (const Case& c : cases) {
        // Sane masters before each change: dark 0.02, flat 1 and an empty map.
        std::vector<float> dark(n, 0.02f), flat(n, 1.0f);
        std::vector<uint8_t> map(n, 0);
        c.change(dark, flat, map);
        Calibration cal(4, 3, 1);
        cal.setDark(dark);
        cal.setFlat(flat);
        cal.setBadPixels(map);
        // contentsUsable must agree with load: the same masters are saved and either load or are
        // reported as damaged.
        EXPECT_EQ(cal.contentsUsable(), c.loads) << c.what;
        cal.save(dir / "contents.qvcal");
        EXPECT_EQ(fennikError([&] { Calibration::load(dir / "contents.qvcal"); }), c.loads ? "(no error)" : damaged)
            << c.what;
    }
}

// What the program builds from calibration videos it always loads again,
// and a build whose bad-pixel map would mark most of the frame says so
// rather than saving a master that load refuses.
TEST_F(CalibrationTest, BuiltMastersLoadAndAMapOfMostPixelsIsNoMaster) {
    for (int64_t planes : {1, 3}) {
        SCOPED_TRACE(planes);
        const Sensor s(planes);
        // Twelve darks and flats and six flat-darks from the generated sensor.
        auto dark = open(sensorCapture(s, 12, 6, 31, [&](size_t k) { return s.dark(k); }), "dark.ser");
        auto flat = open(sensorCapture(s, 12, 40, 32, [&](size_t k) { return 1000 + 30000 * s.response[k]; }), "flat.ser");
        auto flatDark = open(sensorCapture(s, 6, 6, 33, [](size_t) { return 1000.0; }), "flatdark.ser");
        using Sources = std::tuple<std::shared_ptr<FrameSource>, std::shared_ptr<FrameSource>, std::shared_ptr<FrameSource>>;
        // All three masters, dark only and flat only must each be usable and survive a save and
        // load unchanged.
        for (const auto& [d, f, fd] : {Sources{dark, flat, flatDark}, Sources{dark, nullptr, nullptr},
                                      Sources{nullptr, flat, nullptr}}) {
            const auto built = Calibration::build(d, f, fd, true, 8);
            EXPECT_TRUE(built->contentsUsable());
            built->save(dir / "built.qvcal");
            const auto loaded = Calibration::load(dir / "built.qvcal");
            EXPECT_EQ(loaded->dark(), built->dark());
            EXPECT_EQ(loaded->flat(), built->flat());
            EXPECT_EQ(loaded->badPixels(), built->badPixels());
        }
    }

    // A flat of two levels that alternate between same-colour neighbours:
    // every sample stands out from its neighbours.
    SyntheticCapture checker;
    checker.width = 16;
    checker.height = 12;
    checker.bitDepth = 16;
    std::vector<uint16_t> frame;
    for (int y = 0; y < checker.height; ++y)
        for (int x = 0; x < checker.width; ++x) frame.push_back(((x / 2 + y / 2) % 2) ? 9000 : 1000);
    checker.frames = {frame, frame};
    const std::string error = fennikError([&] { Calibration::build(nullptr, open(checker, "checker.ser"), nullptr, true, 8); });
    // The error gives the marked share as a percentage between these two parts.
    EXPECT_TRUE(error.starts_with("Zu viele Fehlpixel erkannt (")) << error;
    EXPECT_TRUE(error.ends_with(" %) – Dark und Flat prüfen")) << error;
    // Without the bad-pixel search the flat is a master like any other.
    EXPECT_TRUE(Calibration::build(nullptr, open(checker, "checker2.ser"), nullptr, false, 8)->contentsUsable());
}

TEST_F(CalibrationTest, OnlyRegularFilesAreRead) {
    // A FIFO would block the reader until someone writes to it.
    const auto fifo = dir / "pipe.qvcal";
    // mkfifo returns 0 on success; the FIFO and a folder named like a calibration file must both
    // be refused as no calibration file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::filesystem::create_directory(dir / "folder.qvcal");
    for (const auto& path : {fifo, dir / "folder.qvcal"})
        EXPECT_EQ(fennikError([&] { Calibration::load(path); }), "Keine Ombrix-Kalibrierdatei") << path;
}

} // namespace
