// The advisor's measurements: each piece on generated images, and the whole
// summary of generated captures opened and analysed like the program does.

#include "Advisor/SettingsAdvisor.hpp"

#include "Compute/ComputeContext.hpp"
#include "Engine/Calibration.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"
#include "Support/TestRandom.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <set>
#include <string>
#include <vector>

using namespace fennik;
using namespace fennik::SettingsAdvisor;
using fennik::test::FrameMotion;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// ---- reference levels ----

TEST(ReferenceLevelsTest, SamplingStepFollowsTheCount) {
    // Even indices 0.5, odd ones 1.0: a step of 2 sees only the even ones.
    struct Row {
        size_t count;
        float background;
        float saturated;
    };
    const Row rows[] = {
        {300000, 1.0f, 0.5f},                                   // step 1 between 200000 and 400000
        {399999, 0.5f, static_cast<float>(199999.0 / 399999.0)}, // still step 1
        {400000, 0.5f, 0.0f},                                   // step 2: 200000 even samples
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.count);
        std::vector<float> reference(r.count);
        for (size_t i = 0; i < r.count; ++i) reference[i] = i % 2 == 0 ? 0.5f : 1.0f;
        const ReferenceLevels levels = referenceLevels(reference);
        EXPECT_EQ(levels.backgroundLevel, r.background);
        EXPECT_FLOAT_EQ(levels.saturatedFraction, r.saturated);
    }
}

TEST(ReferenceLevelsTest, MedianPercentileAndSaturation) {
    // 1000 values 0, 0.001, … 0.999 in scrambled order.
    std::vector<float> reference;
    for (int i = 0; i < 1000; ++i) reference.push_back(static_cast<float>((i * 389) % 1000) / 1000.0f);
    ReferenceLevels levels = referenceLevels(reference);
    EXPECT_EQ(levels.backgroundLevel, 0.5f);                  // index 500
    EXPECT_EQ(levels.referenceMax, 998.0f / 1000.0f);          // index ⌊999 · 0.999⌋ = 998
    EXPECT_FLOAT_EQ(levels.saturatedFraction, 20.0f / 1000.0f); // 0.98 … 0.999, 0.98 itself included

    // Exactly 0.98 is saturated, just below it is not.
    levels = referenceLevels(std::vector<float>{0.98f, 0.5f, std::nextafter(0.98f, 0.0f), 0.1f});
    EXPECT_EQ(levels.saturatedFraction, 0.25f);

    // Samples that are not numbers are left out: the same as without them.
    std::vector<float> withNaN = reference;
    for (size_t i = 0; i < withNaN.size(); i += 10) withNaN.insert(withNaN.begin() + static_cast<long>(i), nan);
    withNaN.push_back(std::numeric_limits<float>::infinity());
    const ReferenceLevels again = referenceLevels(withNaN);
    EXPECT_EQ(again.backgroundLevel, 0.5f);
    EXPECT_EQ(again.referenceMax, 998.0f / 1000.0f);

    const ReferenceLevels none = referenceLevels(std::vector<float>(50, nan));
    EXPECT_EQ(none.backgroundLevel, 0.0f);
    EXPECT_EQ(none.referenceMax, 0.0f);
    EXPECT_EQ(none.saturatedFraction, 0.0f);
}

// ---- object size ----

std::vector<float> rectangleImage(int64_t w, int64_t h, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    std::vector<float> image(static_cast<size_t>(w * h), 0.02f);
    for (int64_t y = y0; y <= y1; ++y)
        for (int64_t x = x0; x <= x1; ++x) image[static_cast<size_t>(y * w + x)] = 0.8f;
    return image;
}

TEST(ObjectSizeTest, BoxOfTheSampledBrightPixels) {
    // Columns 10 … 31 sampled at 10 … 30, rows 20 … 61 at 20 … 60.
    EXPECT_EQ(objectSizePx(rectangleImage(64, 80, 10, 20, 31, 61), 64, 80, 0.02f, 0.8f), 40);
    EXPECT_EQ(objectSizePx(rectangleImage(64, 80, 10, 20, 50, 25), 64, 80, 0.02f, 0.8f), 40);
    // Bright only in one sampled column (10, with 11 never sampled): no size.
    EXPECT_EQ(objectSizePx(rectangleImage(64, 80, 10, 5, 11, 70), 64, 80, 0.02f, 0.8f), std::nullopt);
    // Nothing above the threshold.
    EXPECT_EQ(objectSizePx(std::vector<float>(64 * 80, 0.02f), 64, 80, 0.02f, 0.8f), std::nullopt);
    // A reference shorter than width × height is not read past its end.
    EXPECT_EQ(objectSizePx(std::vector<float>(10, 0.8f), 64, 80, 0.02f, 0.8f), std::nullopt);
}

// ---- single-frame signal-to-noise ratio ----

// A noiseless bright square on black: most residuals are exactly 0, so the
// noise is the floor of the sample scale and the ratio is signal × steps.
TEST(SingleFrameSNRTest, NoiseFloorFollowsTheSampleScale) {
    struct Row {
        int bytesPerSample;
        int bitDepth;
        double steps;
    };
    const Row rows[] = {{2, 12, 4095}, {2, 6, 255}, {2, 16, 65535}, {1, 8, 255}, {1, 12, 255}, {2, 20, 1048575}};
    const std::vector<float> image = rectangleImage(64, 64, 8, 8, 55, 55);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.bitDepth);
        const float snr = singleFrameSNR(image, 64, 64, 1, 0.02f, r.bytesPerSample, r.bitDepth);
        EXPECT_NEAR(snr, (0.8 - 0.02) * r.steps, 1e-4 * r.steps);
    }
}

// Gaussian noise of spread `sigma` around `level` (Box-Muller).
std::vector<float> gaussianNoise(int64_t w, int64_t h, float level, float sigma, uint32_t seed) {
    test::Random random(seed);
    std::vector<float> image(static_cast<size_t>(w * h));
    for (float& v : image) {
        const double u = 1.0 - random.next(), t = random.next();
        v = level + sigma * static_cast<float>(std::sqrt(-2.0 * std::log(u)) * std::cos(2 * std::numbers::pi * t));
    }
    return image;
}

TEST(SingleFrameSNRTest, MeasuresTheNoiseOfTheBrightPixels) {
    const float level = 0.6f, sigma = 0.02f;
    std::vector<float> image = gaussianNoise(200, 200, level, sigma, 7);
    const float expected = (level - 0.05f) / sigma;
    EXPECT_NEAR(singleFrameSNR(image, 200, 200, 1, 0.05f, 2, 16), expected, 0.05f * expected);

    // Three planes: the luminance is their mean, so planes around 0.3, 0.6
    // and 0.9 with the same noise pattern measure like one plane at 0.6.
    std::vector<float> planar;
    for (float offset : {-0.3f, 0.0f, 0.3f})
        for (float v : image) planar.push_back(v + offset);
    EXPECT_NEAR(singleFrameSNR(planar, 200, 200, 3, 0.05f, 2, 16), singleFrameSNR(image, 200, 200, 1, 0.05f, 2, 16),
                1e-3f * expected);

    // Pixels that are not numbers (an uncalibratable sample) are left out.
    for (size_t i = 0; i < image.size(); i += 97) image[i] = nan;
    const float withNaN = singleFrameSNR(image, 200, 200, 1, 0.05f, 2, 16);
    EXPECT_TRUE(std::isfinite(withNaN));
    EXPECT_NEAR(withNaN, expected, 0.05f * expected);
}

TEST(SingleFrameSNRTest, TooFewResidualsOrTooSmall) {
    // Single bright pixels on the sampled grid (even x and y from 2 on, inside
    // the 2-pixel margin): each gives one residual.
    const auto dots = [](int count) {
        std::vector<float> image(40 * 40, 0.0f);
        int placed = 0;
        for (int y = 2; y < 38 && placed < count; y += 2)
            for (int x = 2; x < 38 && placed < count; x += 2, ++placed) image[static_cast<size_t>(y * 40 + x)] = 1.0f;
        return image;
    };
    EXPECT_EQ(singleFrameSNR(dots(100), 40, 40, 1, 0.0f, 1, 8), 0.0f);
    EXPECT_FLOAT_EQ(singleFrameSNR(dots(101), 40, 40, 1, 0.0f, 1, 8), 255.0f);

    const std::vector<float> small(4 * 40, 0.5f);
    EXPECT_EQ(singleFrameSNR(small, 4, 40, 1, 0.0f, 1, 8), 0.0f);
    EXPECT_EQ(singleFrameSNR(small, 40, 4, 1, 0.0f, 1, 8), 0.0f);
    // Fewer samples than the planes need.
    EXPECT_EQ(singleFrameSNR(dots(200), 40, 40, 3, 0.0f, 1, 8), 0.0f);
}

// ---- quality, motion, timing, sampling ----

TEST(QualitySpreadTest, PercentilesOverTheBest) {
    std::vector<float> quality = {7, 2, 9, 0, 4, 10, 1, 5, 3, 8, 6};
    QualitySpread spread = qualitySpread(quality);
    EXPECT_FLOAT_EQ(spread.p10, 0.1f); // index ⌊10 · 0.1⌋ = 1
    EXPECT_FLOAT_EQ(spread.p50, 0.5f);
    EXPECT_FLOAT_EQ(spread.p90, 0.9f);

    quality.push_back(nan);
    quality.insert(quality.begin(), nan);
    spread = qualitySpread(quality);
    EXPECT_FLOAT_EQ(spread.p90, 0.9f);

    spread = qualitySpread(std::vector<float>(5, 0.0f)); // divided by 1e-12, not by 0
    EXPECT_EQ(spread.p50, 0.0f);
    spread = qualitySpread(std::vector<float>{nan});
    EXPECT_EQ(spread.p10, 0.0f);
}

TEST(MotionTest, DriftAndJitter) {
    const std::vector<Shift2D> one = {{3, 4}};
    EXPECT_EQ(motion(one).driftPx, 0.0f);
    EXPECT_EQ(motion(one).jitterPx, 0.0f);
    EXPECT_EQ(motion(std::vector<Shift2D>{}).driftPx, 0.0f);

    const std::vector<Shift2D> three = {{0, 0}, {3, 4}, {3, 0}};
    EXPECT_FLOAT_EQ(motion(three).driftPx, 4.0f);
    EXPECT_FLOAT_EQ(motion(three).jitterPx, std::sqrt((25.0f + 16.0f) / 2.0f));

    // A shift that is not a number is left out of the range and of the steps.
    const std::vector<Shift2D> gap = {{0, 0}, {3, 4}, {nan, 1}, {3, 0}};
    EXPECT_FLOAT_EQ(motion(gap).driftPx, 4.0f);
    EXPECT_FLOAT_EQ(motion(gap).jitterPx, 5.0f);
}

TEST(TimingTest, OnlyForOneIncreasingTimestampPerFrame) {
    const auto times = [](std::vector<double> seconds) {
        std::vector<Date> dates;
        for (double s : seconds) dates.push_back(dateFromUnixSeconds(1.7e9 + s));
        return std::optional<std::vector<Date>>(dates);
    };
    Timing t = timing(times({0, 0.5, 1, 1.5, 2}), 5);
    ASSERT_TRUE(t.durationSeconds && t.framesPerSecond);
    EXPECT_NEAR(*t.durationSeconds, 2.0, 1e-6);
    EXPECT_NEAR(*t.framesPerSecond, 2.0, 1e-5);

    // A duration of 0.0005 s is divided as 0.001 s: one step in a millisecond.
    t = timing(times({0, 0.0005}), 2);
    ASSERT_TRUE(t.framesPerSecond);
    EXPECT_NEAR(*t.framesPerSecond, 1000.0, 1e-9);

    EXPECT_FALSE(timing(times({0, 1, 2}), 4).durationSeconds);          // fewer stamps than frames
    EXPECT_FALSE(timing(times({0, 1, 2}), 4).framesPerSecond);
    EXPECT_FALSE(timing(times({0, 1, 0}), 3).durationSeconds);          // last not later than first
    EXPECT_FALSE(timing(times({5, 6, 5}), 3).framesPerSecond);
    EXPECT_FALSE(timing(times({}), 0).durationSeconds);
    EXPECT_FALSE(timing(std::nullopt, 3).durationSeconds);
}

TEST(SamplingTest, Bounds) {
    EXPECT_EQ(sampling(0.44f), "oversampled");
    EXPECT_EQ(sampling(0.45f), "well sampled");
    EXPECT_EQ(sampling(0.85f), "well sampled");
    EXPECT_EQ(sampling(0.86f), "undersampled");
    EXPECT_EQ(sampling(nan), "well sampled");
}

// ---- spectral cutoff ----

// A texture whose only detail is a cosine of `cycles` periods per 256 pixels
// along x, with weak noise everywhere: its power stands above the noise
// floor up to that frequency (plus the Hann window's main lobe).
std::vector<float> toneImage(int64_t w, int64_t h, double cycles, float level, uint32_t seed) {
    std::vector<float> image = test::noiseImage(w, h, 0, 0.01f, seed);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x)
            image[static_cast<size_t>(y * w + x)] +=
                level + 0.05f * static_cast<float>(std::cos(2 * std::numbers::pi * cycles * static_cast<double>(x) / 256.0));
    return image;
}

TEST(SpectralCutoffTest, FindsTheHighestSignificantFrequency) {
    for (double cycles : {40.0, 64.0, 100.0}) {
        SCOPED_TRACE(cycles);
        const float cutoff = spectralCutoff(toneImage(300, 280, cycles, 0.5f, 3), 300, 280, 0.45f, 0.55f);
        EXPECT_GE(cutoff, static_cast<float>(cycles / 128.0));
        EXPECT_LE(cutoff, static_cast<float>((cycles + 4) / 128.0));
    }
}

TEST(SpectralCutoffTest, NothingAboveTheFloorGivesTheLowestBin) {
    // White noise is flat: 1 / 128 for the 256 × 256 window.
    EXPECT_EQ(spectralCutoff(test::noiseImage(256, 256, 0.5f, 0.1f, 2), 256, 256, 0.5f, 0.6f), 1.0f / 128.0f);
    // A flat image (a level whose window sum is exact in floats, so only
    // zeros are transformed), for each window size: 1 / 128 … 1 / 16.
    EXPECT_EQ(spectralCutoff(std::vector<float>(256 * 300, 0.5f), 256, 300, 0.5f, 0.5f), 1.0f / 128.0f);
    EXPECT_EQ(spectralCutoff(std::vector<float>(200 * 130, 0.5f), 200, 130, 0.5f, 0.5f), 1.0f / 64.0f);
    EXPECT_EQ(spectralCutoff(std::vector<float>(64 * 127, 0.5f), 64, 127, 0.5f, 0.5f), 1.0f / 32.0f);
    EXPECT_EQ(spectralCutoff(std::vector<float>(32 * 63, 0.5f), 32, 63, 0.5f, 0.5f), 1.0f / 16.0f);
}

TEST(SpectralCutoffTest, WindowSitsOnTheObject) {
    // A bright band on the left carries detail at 50 cycles, the dark rest
    // at 110: the window over the bright part sees the first.
    const int64_t w = 600, h = 300;
    const std::vector<float> bright = toneImage(w, h, 50, 0.8f, 4);
    const std::vector<float> dark = toneImage(w, h, 110, 0.1f, 5);
    std::vector<float> image(static_cast<size_t>(w * h));
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const auto i = static_cast<size_t>(y * w + x);
            image[i] = x < 280 ? bright[i] : dark[i];
        }
    const float cutoff = spectralCutoff(image, w, h, 0.1f, 0.85f);
    EXPECT_GE(cutoff, 50.0f / 128.0f);
    EXPECT_LE(cutoff, 54.0f / 128.0f);
}

TEST(SpectralCutoffTest, NonFiniteSamplesCountAsTheMean) {
    std::vector<float> image = toneImage(256, 256, 64, 0.5f, 6);
    const float clean = spectralCutoff(image, 256, 256, 0.45f, 0.55f);
    for (size_t i = 0; i < image.size(); i += 1031) image[i] = nan;
    image[5] = std::numeric_limits<float>::infinity();
    const float dirty = spectralCutoff(image, 256, 256, 0.45f, 0.55f);
    EXPECT_NEAR(dirty, clean, 2.0f / 128.0f);

    EXPECT_EQ(spectralCutoff(std::vector<float>(64 * 64, nan), 64, 64, 0.0f, 1.0f), 0.5f);
}

TEST(SpectralCutoffTest, ImagesTheWindowDoesNotFit) {
    // Below 32 pixels on the smaller side, or a reference shorter than its
    // size: nothing is read outside it, and the answer is the neutral 0.5.
    EXPECT_EQ(spectralCutoff(test::noiseImage(16, 16, 0.5f, 0.1f), 16, 16, 0.5f, 0.6f), 0.5f);
    EXPECT_EQ(spectralCutoff(test::noiseImage(31, 400, 0.5f, 0.1f), 31, 400, 0.5f, 0.6f), 0.5f);
    EXPECT_EQ(spectralCutoff(test::noiseImage(400, 31, 0.5f, 0.1f), 400, 31, 0.5f, 0.6f), 0.5f);
    EXPECT_EQ(spectralCutoff(std::vector<float>(100, 0.5f), 64, 64, 0.5f, 0.6f), 0.5f);
    EXPECT_EQ(spectralCutoff(std::vector<float>{}, 0, 0, 0.5f, 0.6f), 0.5f);
    // A bright object in a corner moves the window only as far as the edges.
    std::vector<float> corner(40 * 33, 0.0f);
    corner[32 * 40 + 36] = 1.0f; // on the coarse grid the centre is found on
    const float c = spectralCutoff(corner, 40, 33, 0.0f, 1.0f);
    EXPECT_GT(c, 0.0f);
    EXPECT_LE(c, 1.0f);
}

// ---- the summary of a session ----

class SummaryOfSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<FennikSession> open(const SyntheticCapture& capture, const std::string& name) {
        const fs::path path = dir / name;
        capture.write(path);
        return FennikSession::open(path, ComputeContext::shared());
    }

    static void analyse(FennikSession& session) {
        session.analyze([](const std::string&, double) { return true; });
        ASSERT_TRUE(session.analyzed);
    }

    static std::vector<FrameMotion> moving(int frames) {
        std::vector<FrameMotion> m;
        for (int i = 0; i < frames; ++i) m.push_back({(i % 3) - 1.0, (i % 4) * 0.5, 0.5 + 0.3 * (i % 2)});
        return m;
    }

    // The summary can be written as the request data (every float finite).
    static void expectWritable(const Summary& s) {
        EXPECT_NO_THROW(s.toJSON().dump());
        for (float v : {s.referenceMax, s.backgroundLevel, s.saturatedFraction, s.singleFrameSNR, s.spectralCutoff,
                        s.qualityP10, s.qualityP50, s.qualityP90, s.driftPx, s.jitterPx})
            EXPECT_TRUE(std::isfinite(v));
    }

    TempDir dir;
};

TEST_F(SummaryOfSessionTest, NothingBeforeAnAnalysis) {
    SyntheticCapture capture;
    capture.width = 32;
    capture.height = 32;
    capture.addConstantFrames(3, 80);
    auto session = open(capture, "flat.ser");
    EXPECT_EQ(summary(*session), std::nullopt);

    analyse(*session);
    EXPECT_TRUE(summary(*session));
    // A reference that does not match the frame size is not measured.
    session->reference.resize(10);
    EXPECT_EQ(summary(*session), std::nullopt);
    session->reference.clear();
    EXPECT_EQ(summary(*session), std::nullopt);
}

TEST_F(SummaryOfSessionTest, FramesTheAnalysisCouldNotReadAreNotMeasured) {
    // The last three frames go missing once the capture is open.
    auto session = open(test::planetCapture(160, 120, 28, moving(12), 2), "cut.ser");
    const fs::path path = dir / "cut.ser";
    fs::resize_file(path, fs::file_size(path) - 3 * 160 * 120);
    analyse(*session);
    ASSERT_EQ(session->unreadable, (std::set<int64_t>{9, 10, 11}));

    const auto s = summary(*session);
    ASSERT_TRUE(s);
    const std::vector<float> read(session->quality.begin(), session->quality.begin() + 9);
    const QualitySpread spread = qualitySpread(read);
    EXPECT_EQ(s->qualityP10, spread.p10);
    EXPECT_EQ(s->qualityP50, spread.p50);
    EXPECT_NE(s->qualityP10, qualitySpread(session->quality).p10);
    const Motion moved = motion(std::vector<Shift2D>(session->shifts.begin(), session->shifts.begin() + 9));
    EXPECT_EQ(s->driftPx, moved.driftPx);
    EXPECT_EQ(s->jitterPx, moved.jitterPx);
}

TEST_F(SummaryOfSessionTest, MonoPlanetWithTimestamps) {
    SyntheticCapture capture = test::planetCapture(160, 120, 28, moving(12), 2);
    for (int i = 0; i < 12; ++i) capture.timestamps.push_back(1.7e9 + 0.02 * i);
    auto session = open(capture, "jupiter.ser");
    analyse(*session);
    session->excluded = {session->ranking.front()};

    const auto s = summary(*session);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 160);
    EXPECT_EQ(s->height, 120);
    EXPECT_EQ(s->bitDepth, 8);
    EXPECT_EQ(s->frames, 12);
    EXPECT_EQ(s->color, "Mono");
    EXPECT_EQ(s->instrument, session->ser->instrument());
    EXPECT_EQ(s->detectedMode, "planet");
    EXPECT_FALSE(s->objectFillsFrame);
    ASSERT_TRUE(s->objectSizePx);
    EXPECT_NEAR(static_cast<double>(*s->objectSizePx), 56.0, 6.0);
    ASSERT_TRUE(s->durationSeconds && s->framesPerSecond);
    EXPECT_NEAR(*s->durationSeconds, 0.22, 1e-3);
    EXPECT_NEAR(*s->framesPerSecond, 50.0, 0.5);

    // The sky is most of the frame: the median is the sky, the top of the
    // disc well above it; an 8-bit disc at most full scale never saturates here.
    EXPECT_NEAR(s->backgroundLevel, 0.02f, 0.01f);
    EXPECT_GT(s->referenceMax, s->backgroundLevel + 0.3f);
    EXPECT_LT(s->saturatedFraction, 0.05f);
    EXPECT_GT(s->singleFrameSNR, 0.0f);
    EXPECT_GT(s->spectralCutoff, 0.0f);
    EXPECT_LE(s->spectralCutoff, 1.0f);
    EXPECT_EQ(s->sampling, std::string(sampling(s->spectralCutoff)));
    EXPECT_LE(s->qualityP10, s->qualityP50);
    EXPECT_LE(s->qualityP50, s->qualityP90);
    EXPECT_LE(s->qualityP90, 1.0f);
    EXPECT_EQ(s->driftPx, motion(session->shifts).driftPx);
    EXPECT_GT(s->driftPx, 1.0f);
    EXPECT_GT(s->jitterPx, 0.0f);
    EXPECT_EQ(s->autoExcludedFrames, static_cast<int64_t>(session->autoExcluded.size()));
    EXPECT_EQ(s->currentAPCount, static_cast<int64_t>(session->aps.size()));
    EXPECT_EQ(s->current, session->settings);
    expectWritable(*s);

    // The noise is measured on the best usable frame: the same as measuring
    // that frame directly.
    const int64_t position = session->usable().front();
    const auto frame = session->framePlanar(session->frameIndices[static_cast<size_t>(position)]);
    EXPECT_EQ(s->singleFrameSNR, singleFrameSNR(frame, 160, 120, 1, s->backgroundLevel, 1, 8));
}

TEST_F(SummaryOfSessionTest, FallsBackToTheRankingAndToNoFrame) {
    auto session = open(test::planetCapture(96, 96, 20, moving(6), 4), "mars.ser");
    analyse(*session);
    const float measured = summary(*session)->singleFrameSNR;
    EXPECT_GT(measured, 0.0f);

    // Every frame excluded by the user: the best frame of the ranking.
    for (int64_t p : session->ranking) session->excluded.insert(p);
    EXPECT_EQ(summary(*session)->singleFrameSNR, measured);

    // No ranked frame at all: no noise measurement, the rest as before.
    session->ranking.clear();
    const auto s = summary(*session);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->singleFrameSNR, 0.0f);
    EXPECT_TRUE(s->objectSizePx);
}

TEST_F(SummaryOfSessionTest, SurfaceWithoutTimestamps) {
    auto session = open(test::surfaceCapture(160, 128, moving(6), 6), "moon.ser");
    ASSERT_EQ(session->settings.alignMode, StackSettings::AlignMode::surface);
    analyse(*session);
    const auto s = summary(*session);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->detectedMode, "surface");
    EXPECT_TRUE(s->objectFillsFrame);
    EXPECT_FALSE(s->objectSizePx);
    EXPECT_FALSE(s->durationSeconds);
    const nlohmann::json j = s->toJSON();
    EXPECT_FALSE(j.contains("objectSizePx"));
    EXPECT_FALSE(j.contains("durationSeconds"));
    EXPECT_FALSE(j.contains("framesPerSecond"));
    EXPECT_EQ(j["objectFillsFrame"], true);
    EXPECT_GT(s->singleFrameSNR, 0.0f);
}

TEST_F(SummaryOfSessionTest, BayerAndCMYCaptures) {
    // A Bayer capture loads as three planes.
    auto bayer = open(test::colourPlanetCapture(128, 96, 24, moving(6), {}, true, 3), "bayer.ser");
    ASSERT_EQ(bayer->channels(), 3);
    analyse(*bayer);
    auto s = summary(*bayer);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->color, "RGGB");
    EXPECT_EQ(s->bitDepth, 16);
    EXPECT_GT(s->singleFrameSNR, 0.0f);
    EXPECT_TRUE(s->objectSizePx);
    expectWritable(*s);

    // A CMY capture has no demosaic: it loads as one plane, and its frame is
    // measured as one.
    SyntheticCapture cmy = test::planetCapture(128, 96, 24, moving(6), 5);
    cmy.colorID = 16;
    auto session = open(cmy, "cmy.ser");
    ASSERT_EQ(session->channels(), 1);
    analyse(*session);
    s = summary(*session);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->color, "CYYM");
    EXPECT_GT(s->singleFrameSNR, 0.0f);
    const int64_t position = session->usable().front();
    const auto frame = session->framePlanar(session->frameIndices[static_cast<size_t>(position)]);
    ASSERT_EQ(frame.size(), 128u * 96u);
    EXPECT_EQ(s->singleFrameSNR, singleFrameSNR(frame, 128, 96, 1, s->backgroundLevel, 1, 8));
    expectWritable(*s);
}

TEST_F(SummaryOfSessionTest, TinyCapture) {
    auto session = open(test::planetCapture(16, 16, 4, moving(4), 7), "tiny.ser");
    analyse(*session);
    const auto s = summary(*session);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->spectralCutoff, 0.5f);
    EXPECT_EQ(s->sampling, "well sampled");
    expectWritable(*s);
}

TEST_F(SummaryOfSessionTest, CalibrationThatLeavesNaN) {
    // A dark master with NaN in places makes those samples NaN in every
    // frame and in the reference; the measurements leave them out.
    const int w = 128, h = 96;
    auto session = open(test::planetCapture(w, h, 24, moving(8), 8), "nan.ser");
    auto calibration = std::make_shared<Calibration>(w, h, 1);
    std::vector<float> dark(static_cast<size_t>(w * h), 0.0f);
    for (size_t i = 0; i < dark.size(); i += 13) dark[i] = nan;
    calibration->setDark(dark);
    session->setCalibration(calibration);
    analyse(*session);
    size_t nanCount = 0;
    for (float v : session->reference) nanCount += std::isnan(v) ? 1 : 0;
    ASSERT_GT(nanCount, 0u); // the case this test is about

    const auto s = summary(*session);
    ASSERT_TRUE(s);
    expectWritable(*s);
    EXPECT_TRUE(s->objectSizePx);
    EXPECT_GT(s->singleFrameSNR, 0.0f);
}

} // namespace
