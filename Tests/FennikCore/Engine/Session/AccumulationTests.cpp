#include "Engine/Session/FennikSession.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/IOStats.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Support/FakeFrameSource.hpp"
#include "Support/LatchedFrameSource.hpp"
#include "Support/ProgressLog.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

using namespace fennik;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int width = 96;
constexpr int height = 72;

using Pairs = std::vector<std::pair<int32_t, int32_t>>;

// MARK: Selection

TEST(FrameSelection, FramesPerPercent) {
    struct Case {
        double percent;
        int64_t usable;
        int64_t frames;
    };
    for (const Case& c : std::vector<Case>{{50, 7, 4},        // 3.5 rounds away from zero
                                           {25, 10, 3},       // 2.5 likewise
                                           {10, 100, 10},
                                           {0.01, 10, 1},     // rounds to 0, still one frame
                                           {100, 10, 10},
                                           {250, 10, 10},     // never more than there are
                                           {12.5, 8, 1},
                                           {50, 1, 1}})
        EXPECT_EQ(FennikSession::framesForPercent(c.percent, c.usable), c.frames) << c.percent << " % of " << c.usable;
}

TEST(FrameSelection, PointsTakeTheirBestFramesAndTiesKeepTheEarlierOrder) {
    // Positions 0 … 4; position 1 is excluded (not usable); usable by global
    // quality: 3, 0, 2, 4.
    const std::vector<int64_t> usable{3, 0, 2, 4};
    constexpr size_t Q = 3;
    // Local quality, position-major.
    const std::vector<float> quality{
        0.5f, 0.1f, 0.7f,  // position 0
        9.0f, 9.0f, 9.0f,  // position 1 (excluded: never chosen however sharp)
        0.5f, 0.1f, 0.2f,  // position 2
        0.9f, 0.1f, 0.2f,  // position 3
        0.1f, 0.1f, NAN,   // position 4 (a NaN ranks last)
    };
    const auto s = FennikSession::selectFrames(usable, quality, Q, 5, {50, 100});
    EXPECT_EQ(s.counts, (std::vector<int64_t>{2, 4}));
    // Point 0: 3, then the tie 0 / 2 in usable order, then 4.
    // Point 1: all tied: the order of point 0 stays (3, 0, 2, 4).
    // Point 2: 0 (0.7), then the tie 3 / 2 in the order of point 1, then 4.
    EXPECT_EQ(s.points[3], (Pairs{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}));
    EXPECT_EQ(s.points[0], (Pairs{{0, 0}, {1, 0}, {0, 1}, {1, 1}, {0, 2}, {1, 2}}));
    EXPECT_EQ(s.points[2], (Pairs{{1, 0}, {1, 1}, {1, 2}}));
    EXPECT_EQ(s.points[4], (Pairs{{1, 0}, {1, 1}, {1, 2}}));
    EXPECT_TRUE(s.points[1].empty());
    EXPECT_EQ(s.background[0], (std::vector<uint8_t>{1, 0, 0, 1, 0}));
    EXPECT_EQ(s.background[1], (std::vector<uint8_t>{1, 0, 1, 1, 1}));
    EXPECT_EQ(s.takingPart, (std::vector<int64_t>{0, 2, 3, 4}));
}

TEST(FrameSelection, FramesUsedNowhereTakeNoPart) {
    // One point, 10 % of 10 frames: the best at the point (position 5) and
    // the best overall (position 0) are the only ones loaded.
    std::vector<float> quality(10, 0.1f);
    quality[5] = 1.0f;
    const auto s = FennikSession::selectFrames({0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, quality, 1, 10, {10});
    EXPECT_EQ(s.takingPart, (std::vector<int64_t>{0, 5}));
    EXPECT_EQ(s.points[5], (Pairs{{0, 0}}));
    EXPECT_TRUE(s.points[0].empty());
    EXPECT_EQ(s.background[0][0], 1);
}

TEST(FrameSelection, TiesAtACutAreBrokenByThePointsBefore) {
    // 30 positions, 24 usable in a shuffled order, 80 points, the best 25 %
    // and 50 %. The selection must be that of ranking point after point,
    // each sort keeping the order of the point before.
    const auto chained = [](const std::vector<int64_t>& usable, const std::vector<float>& quality, size_t Q,
                            size_t positions, const std::vector<double>& percents) {
        const auto N = static_cast<int64_t>(usable.size());
        std::vector<Pairs> points(positions);
        std::vector<int64_t> working = usable;
        for (size_t q = 0; q < Q; ++q) {
            const auto key = [&](int64_t t) {
                const float v = quality[static_cast<size_t>(t) * Q + q];
                return std::isnan(v) ? -INFINITY : v;
            };
            std::stable_sort(working.begin(), working.end(), [&](int64_t a, int64_t b) { return key(a) > key(b); });
            for (size_t k = 0; k < percents.size(); ++k)
                for (int64_t j = 0; j < FennikSession::framesForPercent(percents[k], N); ++j)
                    points[static_cast<size_t>(working[static_cast<size_t>(j)])].emplace_back(int32_t(k), int32_t(q));
        }
        return points;
    };
    constexpr size_t positions = 30, Q = 80;
    std::mt19937 random(7);
    std::vector<int64_t> usable;
    for (int64_t t = 0; t < int64_t(positions); ++t)
        if (t % 5 != 2) usable.push_back(t);
    std::shuffle(usable.begin(), usable.end(), random);
    struct Case {
        const char* name;
        std::function<float(size_t t, size_t q)> quality;
    };
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> noise(positions * Q);
    for (float& v : noise) v = uniform(random);
    const std::vector<Case> cases{
        {"all different", [&](size_t t, size_t q) { return noise[t * Q + q]; }},
        {"three levels: ties at most cuts", [&](size_t t, size_t q) { return std::floor(noise[t * Q + q] * 3); }},
        {"ties back to the first point",
         [&](size_t t, size_t q) { return q < 2 ? std::floor(noise[t * Q + q] * 2) : 1.0f; }},
        {"all equal", [](size_t, size_t) { return 0.5f; }},
        {"NaN ranks last, NaNs tie",
         [&](size_t t, size_t q) { return noise[t * Q + q] < 0.6f ? NAN : std::floor(noise[t * Q + q] * 4); }},
    };
    for (const Case& c : cases) {
        std::vector<float> quality(positions * Q);
        for (size_t t = 0; t < positions; ++t)
            for (size_t q = 0; q < Q; ++q) quality[t * Q + q] = c.quality(t, q);
        const auto s = FennikSession::selectFrames(usable, quality, Q, positions, {25, 50});
        const auto expected = chained(usable, quality, Q, positions, {25, 50});
        for (size_t t = 0; t < positions; ++t) EXPECT_EQ(s.points[t], expected[t]) << c.name << ", position " << t;
    }
}

// MARK: Stacking

// The same surface texture in every frame, moved by whole pixels.
SyntheticCapture shiftedCapture(const std::vector<std::pair<int, int>>& offsets, int colorID = 0) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    capture.colorID = colorID;
    capture.bitDepth = 16;
    for (const auto& [dx, dy] : offsets) {
        const auto texture = fennik::test::blobTexture(width, height, dx, dy, 5);
        if (colorID == 0) {
            capture.addFrame(texture);
        } else {
            // Interleaved RGB: three different brightnesses of one texture.
            std::vector<float> rgb;
            for (float v : texture)
                for (float f : {0.9f, 0.6f, 0.3f}) rgb.push_back(v * f);
            capture.addFrame(rgb);
        }
    }
    return capture;
}

class StackTest : public ::testing::Test {
protected:
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override {
        DefaultsStore::shared().remove("appLanguage");
        unsetenv("FENNIK_DEBUG_DIR");
    }

    std::shared_ptr<FennikSession> analysed(const SyntheticCapture& capture,
                                            StackSettings::AlignMode mode = StackSettings::AlignMode::surface,
                                            const std::string& extension = ".ser",
                                            std::shared_ptr<ComputeContext> ctx = ComputeContext::shared()) {
        const fs::path path = dir / ("capture" + std::to_string(++files) + extension);
        capture.write(path);
        auto session = FennikSession::open(path, std::move(ctx));
        session->settings.alignMode = mode;
        session->settings.apSize = 32;
        session->settings.apLevels = 1;
        session->settings.autoCrop = false;
        session->settings.alignRGB = false;
        session->settings.whiteBalance = WhiteBalanceMode::off;
        session->settings.scale = 1.0f;
        session->settings.sigmaClip = 0;
        session->analyze(nullptr);
        EXPECT_TRUE(session->analyzed);
        EXPECT_FALSE(session->aps.empty());
        return session;
    }

    // Pins the global shifts to the truth and turns the local search off
    // (search radius 0: every point keeps its frame's global shift), so the
    // stack shows the accumulation alone.
    static void pinShifts(FennikSession& session, const std::vector<std::pair<int, int>>& offsets) {
        const auto [bx, by] = offsets[static_cast<size_t>(session.ranking.front())];
        for (size_t i = 0; i < offsets.size(); ++i)
            session.shifts[i] = {static_cast<float>(offsets[i].first - bx), static_cast<float>(offsets[i].second - by)};
        session.settings.searchRadius = 0;
    }

    // A session on `source` (its scheme "memorytest") as an analysis of
    // equal frames at rest leaves it: every frame in order, quality 1, a
    // reference of 0.5, and no point yet.
    std::shared_ptr<FennikSession> measuredAtRest(const std::shared_ptr<fennik::test::FakeFrameSource>& source) {
        FennikSession::setSourceFactory("memorytest", [source](const fs::path&) { return source; });
        auto session = FennikSession::open(source->url(), ComputeContext::shared());
        FennikSession::setSourceFactory("memorytest", nullptr);
        const int frames = source->frameCount();
        for (int i = 0; i < frames; ++i) {
            session->frameIndices.push_back(i);
            session->ranking.push_back(i);
        }
        session->quality.assign(frames, 1.0f);
        session->shifts.assign(frames, Shift2D{});
        session->reference.assign(static_cast<size_t>(source->width()) * static_cast<size_t>(source->height()), 0.5f);
        session->analyzed = true;
        return session;
    }

    TempDir dir;
    int files = 0;
};

TEST_F(StackTest, WholePixelShiftsStackBackToTheSource) {
    const std::vector<std::pair<int, int>> offsets{{0, 0}, {2, -1}, {-3, 2}, {1, 3}, {-2, -2}, {3, 0}};
    for (int colorID : {0, 100}) {
        SCOPED_TRACE(colorID);
        auto session = analysed(shiftedCapture(offsets, colorID));
        pinShifts(*session, offsets);
        session->settings.stackPercents = {100};
        const auto results = session->stack(nullptr);
        ASSERT_EQ(results.size(), 1u);
        const StackResult& r = results[0];
        const int64_t C = colorID == 0 ? 1 : 3;
        ASSERT_EQ(r.width(), width);
        ASSERT_EQ(r.height(), height);
        ASSERT_EQ(r.channels(), C);
        EXPECT_EQ(r.framesPerAP(), 6);
        // The stack lies on the reference frame, the best one: the source
        // texture at that frame's offset.
        const size_t best = static_cast<size_t>(session->ranking.front());
        const auto expected = fennik::test::blobTexture(width, height, offsets[best].first, offsets[best].second, 5);
        const size_t plane = static_cast<size_t>(width * height);
        float worst = 0;
        for (int64_t c = 0; c < C; ++c) {
            const float factor = C == 1 ? 1.0f : std::vector<float>{0.9f, 0.6f, 0.3f}[static_cast<size_t>(c)];
            for (int y = 6; y < height - 6; ++y)
                for (int x = 6; x < width - 6; ++x) {
                    const size_t i = static_cast<size_t>(y * width + x);
                    const float want = std::round(std::clamp(expected[i] * factor, 0.0f, 1.0f) * 65535.0f) / 65535.0f;
                    worst = std::max(worst, std::abs(r.data()[static_cast<size_t>(c) * plane + i] - want));
                }
        }
        // The point gains are measured against the analysis reference, which
        // differ from 1 by a few tenths of a percent; a misplaced sample (a
        // wrong sign or half a pixel) costs ten times more.
        EXPECT_LT(worst, 4e-3f);
    }
}

TEST_F(StackTest, SigmaClippingRejectsAnOutlierBlob) {
    // Eight frames of one texture with their own noise; a bright blob in one.
    constexpr int bx = 48, by = 36;
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    capture.bitDepth = 16;
    const auto texture = fennik::test::blobTexture(width, height, 0, 0, 3);
    for (uint32_t i = 0; i < 8; ++i) {
        auto frame = texture;
        const auto noise = fennik::test::noiseImage(width, height, 0.0f, 0.01f, 100 + i);
        for (size_t k = 0; k < frame.size(); ++k) frame[k] += noise[k];
        if (i == 5)
            for (int y = by - 2; y <= by + 2; ++y)
                for (int x = bx - 2; x <= bx + 2; ++x) frame[static_cast<size_t>(y * width + x)] += 0.5f;
        capture.addFrame(frame);
    }
    auto session = analysed(capture);
    // The sharp blob makes its frame the reference; the frames are aligned.
    pinShifts(*session, std::vector<std::pair<int, int>>(8, {0, 0}));
    session->settings.stackPercents = {100};
    const size_t centre = static_cast<size_t>(by * width + bx);

    const float plain = session->stack(nullptr)[0].data()[centre] - texture[centre];
    session->settings.sigmaClip = 2.5f;
    const float clipped = session->stack(nullptr)[0].data()[centre] - texture[centre];

    EXPECT_GT(plain, 0.04f);              // the blob's eighth shows without rejection
    EXPECT_LT(std::abs(clipped), 0.01f);  // and is left out with it
}

TEST_F(StackTest, DrizzleKeepsAConstantImageConstant) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    capture.bitDepth = 16;
    capture.addConstantFrames(6, 32768);
    auto session = analysed(capture);
    session->settings.stackPercents = {50};
    session->settings.scale = 2.0f;
    session->settings.drizzle = true;
    const auto r = session->stack(nullptr).at(0);
    ASSERT_EQ(r.width(), 2 * width);
    ASSERT_EQ(r.height(), 2 * height);
    const float value = 32768.0f / 65535.0f;
    float worst = 0;
    for (int64_t y = 2; y < r.height() - 2; ++y)
        for (int64_t x = 2; x < r.width() - 2; ++x)
            worst = std::max(worst, std::abs(r.data()[static_cast<size_t>(y * r.width() + x)] - value));
    EXPECT_LT(worst, 1e-4f);
}

// Every output pixel of a stack has data up to the last row and column, also
// where no frame reaches: beyond the last input pixel centre of an enlarged
// stack, and in the band that frames all shifted one way leave open.
struct CoverCase {
    float scale;
    bool drizzle;
    Shift2D shift; // of every frame
};

void PrintTo(const CoverCase& c, std::ostream* out) {
    *out << "scale " << c.scale << (c.drizzle ? " drizzled" : "") << ", shift (" << c.shift.x << ", " << c.shift.y
         << ")";
}

class CoverageTest : public StackTest, public ::testing::WithParamInterface<CoverCase> {};

TEST_P(CoverageTest, ConstantCaptureHasNoEmptyPixel) {
    const CoverCase& c = GetParam();
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    capture.bitDepth = 16;
    capture.addConstantFrames(6, 32768);
    auto session = analysed(capture);
    session->shifts.assign(session->shifts.size(), c.shift);
    session->settings.searchRadius = 0;
    session->settings.stackPercents = {50};
    session->settings.scale = c.scale;
    session->settings.drizzle = c.drizzle;
    const auto r = session->stack(nullptr).at(0);
    ASSERT_EQ(r.width(), std::lround(c.scale * width));
    ASSERT_EQ(r.height(), std::lround(c.scale * height));
    const float value = 32768.0f / 65535.0f;
    int64_t empty = 0;
    float worst = 0;
    for (float v : r.data()) {
        if (v == 0) ++empty;
        worst = std::max(worst, std::abs(v - value));
    }
    EXPECT_EQ(empty, 0);
    EXPECT_LT(worst, 1e-4f);
}

INSTANTIATE_TEST_SUITE_P(Scales, CoverageTest,
                         ::testing::Values(CoverCase{1.5f, false, {}}, CoverCase{1.5f, true, {}},
                                           CoverCase{2, false, {}}, CoverCase{2, true, {}},
                                           CoverCase{3, false, {}}, CoverCase{3, true, {}},
                                           CoverCase{1, false, {3.5f, -2}}, CoverCase{2, true, {-2.5f, 3}}),
                         [](const ::testing::TestParamInfo<CoverCase>& info) {
                             const CoverCase& c = info.param;
                             return "x" + std::to_string(static_cast<int>(c.scale * 10)) +
                                    (c.drizzle ? "Drizzle" : "Bilinear") +
                                    (c.shift.x != 0 || c.shift.y != 0 ? "Shifted" : "");
                         });

TEST_F(StackTest, PixelsNoFrameReachesTakeTheNearestData) {
    // Every frame's shift is 4 px in x: output column x shows input column
    // x + 4, so the last four output columns lie beyond every frame and
    // repeat the one before them, the last input column, row by row.
    const std::vector<std::pair<int, int>> offsets(5, {0, 0});
    auto session = analysed(shiftedCapture(offsets));
    session->shifts.assign(offsets.size(), Shift2D{4, 0});
    session->settings.searchRadius = 0;
    session->settings.stackPercents = {100};
    const auto r = session->stack(nullptr).at(0);
    const auto source = fennik::test::blobTexture(width, height, 0, 0, 5);
    for (int y = 0; y < height; ++y) {
        const float edge = source[static_cast<size_t>(y * width + width - 1)];
        for (int x = width - 5; x < width; ++x)
            EXPECT_NEAR(r.data()[static_cast<size_t>(y * width + x)], edge, 4e-3f) << x << ", " << y;
    }
}

TEST_F(StackTest, DrizzleAtScaleOneIsBilinearAndScaleSetsTheOutputSize) {
    const std::vector<std::pair<int, int>> offsets{{0, 0}, {1, 0}, {0, 1}, {-1, 1}, {1, -1}};
    auto session = analysed(shiftedCapture(offsets));
    session->settings.stackPercents = {60};
    session->settings.drizzle = false;
    const auto bilinear = session->stack(nullptr).at(0);
    session->settings.drizzle = true;
    EXPECT_EQ(session->stack(nullptr).at(0).data(), bilinear.data());

    session->settings.scale = 1.5f;
    const auto larger = session->stack(nullptr).at(0);
    EXPECT_EQ(larger.width(), 144);
    EXPECT_EQ(larger.height(), 108);
}

TEST_F(StackTest, PercentagesGiveOneResultEachInTheirOrder) {
    const std::vector<std::pair<int, int>> offsets{{0, 0}, {1, 0}, {0, 1}, {-1, 1}, {1, -1}, {2, 0}, {0, 2}};
    auto session = analysed(shiftedCapture(offsets));
    session->settings.stackPercents = {};
    auto results = session->stack(nullptr);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].percent(), 50.0);
    EXPECT_EQ(results[0].framesPerAP(), 4);  // round(3.5)

    session->settings.stackPercents = {100, 0.01, 50};
    results = session->stack(nullptr);
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].framesPerAP(), 7);
    EXPECT_EQ(results[1].framesPerAP(), 1);
    EXPECT_EQ(results[2].framesPerAP(), 4);
    EXPECT_EQ(results[1].percent(), 0.01);

    // Excluded positions are never used: with all but one excluded every
    // stack takes that one frame.
    for (int64_t p = 1; p < 7; ++p) session->excluded.insert(session->ranking[static_cast<size_t>(p)]);
    results = session->stack(nullptr);
    for (const auto& r : results) EXPECT_EQ(r.framesPerAP(), 1);
}

TEST_F(StackTest, RejectionRunsOnlyWithFiveFramesPerPointInEveryStack) {
    const std::vector<std::pair<int, int>> offsets{{0, 0}, {1, 0}, {0, 1}, {-1, 1}, {1, -1}, {2, 0}, {0, 2}, {1, 1}};
    auto session = analysed(shiftedCapture(offsets));
    session->settings.sigmaClip = 2.5f;
    struct Case {
        std::vector<double> percents;
        bool twoPasses;
    };
    for (const Case& c : std::vector<Case>{{{100}, true}, {{50}, false}, {{100, 50}, false}, {{75, 100}, true}}) {
        session->settings.stackPercents = c.percents;
        std::vector<double> stacking;
        std::vector<std::string> stages;
        int64_t frames = 0;
        session->stack([&](const std::string& stage, double fraction) {
            stages.push_back(stage);
            if (stage == "Stacken") {
                stacking.push_back(fraction);
                frames = session->stepCounter->value().second;
            }
            return true;
        });
        ASSERT_GE(stacking.size(), 2u);
        EXPECT_EQ(stacking.front(), 0.5);
        // The second report (frame 2 of T) tells the pass's span: 0.5 for
        // one plain pass, 0.25 for each of the two rejection passes.
        const double span = (stacking[1] - 0.5) * static_cast<double>(frames) / 2.0;
        EXPECT_DOUBLE_EQ(span, c.twoPasses ? 0.25 : 0.5) << c.percents.size();
        if (c.twoPasses) {
            EXPECT_EQ(std::count(stacking.begin(), stacking.end(), 0.75), 1);
        }
        EXPECT_TRUE(std::is_sorted(stacking.begin(), stacking.end()));
        EXPECT_EQ(stages.back(), "Fertig");
    }
}

TEST_F(StackTest, CancellationKeepsEarlierResultsAndLeavesNothingRunning) {
    const std::vector<std::pair<int, int>> offsets{{0, 0}, {1, 0}, {0, 1}, {-1, 1}, {1, -1}, {2, 0}};
    auto session = analysed(shiftedCapture(offsets));
    session->settings.stackPercents = {50};
    const auto before = session->stack(nullptr);
    const auto shifts = session->localShifts;
    const auto points = session->stackAPs;

    // Cancelled in the local alignment and in the accumulation.
    for (const std::string cancelAt : {"Lokal", "Stacken"}) {
        SCOPED_TRACE(cancelAt);
        EXPECT_THROW(session->stack([&](const std::string& stage, double) { return stage.rfind(cancelAt, 0) != 0; }),
                     CancellationError);
        EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
        EXPECT_EQ(session->localShifts, shifts);
        EXPECT_EQ(session->stackAPs, points);
    }
    // And the next stack gives what the first one gave.
    EXPECT_EQ(session->stack(nullptr).at(0).data(), before.at(0).data());
}

TEST_F(StackTest, AFrameThatNoLongerReadsEndsTheStackNamingItAndKeepsTheResults) {
    // The capture changes on disk after the analysis: frame 5 reads in the
    // analysis, then fails in the local alignment or, read there once more,
    // in the accumulation.
    fennik::test::LatchedReader reader;
    const std::vector<std::pair<int, int>> offsets{{0, 0}, {1, 0}, {0, 1}, {-1, 1}, {1, -1}, {2, 0}, {0, -1}, {1, 1}};
    auto session = analysed(shiftedCapture(offsets), StackSettings::AlignMode::surface, ".latched");
    session->settings.stackPercents = {100};
    const auto before = session->stack(nullptr);
    const auto shifts = session->localShifts;
    const auto points = session->stackAPs;
    const auto ranking = session->ranking;

    for (const auto& [pass, goodReads] : {std::pair<std::string, int>{"Lokal ausrichten", 0}, {"Stacken", 1}}) {
        SCOPED_TRACE(pass);
        reader.latch->failAfter(5, goodReads);
        fennik::test::ProgressLog log;
        try {
            session->stack(log.callback());
            ADD_FAILURE() << "stacked a frame that could not be read";
        } catch (const FennikError& e) {
            EXPECT_EQ(e.description(), "Frame 6 nicht mehr lesbar");
        }
        // It ended in that pass, and nothing of it is left running.
        EXPECT_EQ(log.calls.back().first.rfind(pass, 0), 0u) << log.calls.back().first;
        EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
        EXPECT_TRUE(session->analyzed);
        EXPECT_EQ(session->ranking, ranking);
        EXPECT_EQ(session->localShifts, shifts);
        EXPECT_EQ(session->stackAPs, points);
    }
    // Readable again, the stack is the one before.
    reader.latch->failAfter(-1, 0);
    EXPECT_EQ(session->stack(nullptr).at(0).data(), before.at(0).data());
}

TEST_F(StackTest, GuardsAndEveryFrameExcluded) {
    const std::vector<std::pair<int, int>> offsets{{0, 0}, {1, 0}, {0, 1}};
    auto session = analysed(shiftedCapture(offsets));
    for (int64_t p : session->ranking) session->excluded.insert(p);
    try {
        session->stack(nullptr);
        FAIL() << "stacked without usable frames";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Alle Frames sind ausgeschlossen");
    }
    // The local alignment ran and was kept.
    EXPECT_EQ(session->localShifts.size(), 3 * session->stackAPs.size());

    session->excluded.clear();
    session->aps.clear();
    EXPECT_THROW(session->stack(nullptr), FennikError);
    session->analyzed = false;
    EXPECT_THROW(session->stack(nullptr), FennikError);
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
}

std::vector<float> readFloats(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

TEST_F(StackTest, BlendTakesTheBackgroundWhereNoPointReachesAndDebugImagesShowIt) {
    // A small planet on dark sky: the sky far from the disc has no point.
    std::vector<fennik::test::FrameMotion> motion;
    for (int i = 0; i < 8; ++i) motion.push_back({0.5 * (i % 3), -0.5 * (i % 2), 0.3 * (i % 4)});
    auto capture = fennik::test::planetCapture(width, height, 18, motion);
    auto session = analysed(capture, StackSettings::AlignMode::planet);
    session->settings.stackPercents = {50};
    TempDir debug;
    setenv("FENNIK_DEBUG_DIR", debug.path().c_str(), 1);
    testing::internal::CaptureStdout();
    const auto result = session->stack(nullptr).at(0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed.rfind("DEBUG local shifts: fallback ", 0), 0u) << printed;

    const std::string size = "_" + std::to_string(width) + "x" + std::to_string(height) + ".f32";
    const auto den = readFloats(debug.path() / ("den" + size));
    const auto bgden = readFloats(debug.path() / ("bgden" + size));
    const auto num = readFloats(debug.path() / ("num" + size));
    const auto bgnum = readFloats(debug.path() / ("bgnum" + size));
    const auto corners = readFloats(debug.path() / "aps.f32");
    const size_t plane = static_cast<size_t>(width * height);
    ASSERT_EQ(den.size(), plane);
    ASSERT_EQ(bgden.size(), plane);
    ASSERT_EQ(num.size(), plane);
    ASSERT_EQ(bgnum.size(), plane);
    EXPECT_EQ(corners.size(), 2 * session->stackAPs.size());

    const float b = 0.02f * static_cast<float>(result.framesPerAP());
    size_t backgroundOnly = 0, windowed = 0;
    for (size_t o = 0; o < plane; ++o) {
        const float e = bgden[o] > 0 ? bgnum[o] / bgden[o] : 0.0f;
        EXPECT_FLOAT_EQ(result.data()[o], (b * e + num[o]) / (b + den[o]));
        if (den[o] == 0 && bgden[o] > 0) {
            ++backgroundOnly;
            EXPECT_FLOAT_EQ(result.data()[o], e);
        }
        if (den[o] > 0) ++windowed;
    }
    EXPECT_GT(backgroundOnly, 0u);
    EXPECT_GT(windowed, 0u);
}

// MARK: Memory

std::vector<char> fileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct GroupCase {
    const char* name;
    int colorID;
    float scale;
    bool drizzle;
    float sigmaClip;
    std::vector<double> percents;
};

TEST_F(StackTest, StacksAccumulatedInGroupsEqualOnePass) {
    // Ten frames, so that rejection runs at every percentage below.
    const std::vector<std::pair<int, int>> offsets{{0, 0},  {1, 0},  {0, 1}, {-1, 1}, {1, -1},
                                                   {2, 0},  {0, 2},  {1, 1}, {-2, 1}, {1, -2}};
    const std::vector<GroupCase> cases{
        {"plain", 0, 1.0f, false, 0, {100, 50, 30}},
        {"sigma clipping", 0, 1.0f, false, 2.5f, {100, 60, 50}},
        {"drizzle 2x with sigma clipping, colour", 100, 2.0f, true, 2.5f, {50, 100, 70, 60}},
        {"bilinear 1.5x", 0, 1.5f, false, 0, {20, 100}},
    };
    for (const GroupCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = analysed(shiftedCapture(offsets, c.colorID));
        session->settings.scale = c.scale;
        session->settings.drizzle = c.drizzle;
        session->settings.sigmaClip = c.sigmaClip;
        session->settings.stackPercents = c.percents;
        const size_t K = c.percents.size();
        const int64_t C = c.colorID == 0 ? 1 : 3;
        // Without auto crop the results keep the output size.
        const int64_t outW = std::lround(c.scale * width), outH = std::lround(c.scale * height);
        const auto memory = FennikSession::stackMemory(outW, outH, C, c.sigmaClip > 0, outW, outH);

        // Each run: its results, its passes (a pass's first report comes
        // at frame 1 of its count), its progress and its debug images.
        struct Run {
            std::vector<StackResult> results;
            int passes = 0;
            std::vector<double> fractions;
            std::vector<std::vector<char>> debug;
        };
        const auto run = [&](std::optional<uint64_t> budget) {
            session->stackMemoryBudget = budget;
            TempDir debug;
            setenv("FENNIK_DEBUG_DIR", debug.path().c_str(), 1);
            Run r;
            testing::internal::CaptureStdout();
            r.results = session->stack([&](const std::string& stage, double fraction) {
                r.fractions.push_back(fraction);
                if (stage == "Stacken" && session->stepCounter->value().first == 1) ++r.passes;
                return true;
            });
            testing::internal::GetCapturedStdout();
            unsetenv("FENNIK_DEBUG_DIR");
            const std::string size = "_" + std::to_string(r.results.front().width()) + "x" +
                                     std::to_string(r.results.front().height()) + ".f32";
            for (const char* name : {"den", "bgden", "num", "bgnum"})
                r.debug.push_back(fileBytes(debug.path() / (name + size)));
            r.debug.push_back(fileBytes(debug.path() / "aps.f32"));
            return r;
        };
        const int passesPerGroup = c.sigmaClip > 0 ? 2 : 1;
        const Run together = run(std::nullopt);
        ASSERT_EQ(together.results.size(), K);
        EXPECT_EQ(together.passes, passesPerGroup);

        // A budget of one stack at a time, then of two.
        for (size_t most : {size_t(1), size_t(2)}) {
            SCOPED_TRACE(most);
            const size_t groups = (K + most - 1) / most;
            const Run grouped = run(memory.inGroups(K, groups));
            EXPECT_EQ(grouped.passes, static_cast<int>(groups) * passesPerGroup);
            ASSERT_EQ(grouped.results.size(), K);
            for (size_t k = 0; k < K; ++k) {
                const StackResult& a = together.results[k];
                const StackResult& b = grouped.results[k];
                EXPECT_EQ(b.percent(), a.percent());
                EXPECT_EQ(b.framesPerAP(), a.framesPerAP());
                EXPECT_EQ(b.width(), a.width());
                EXPECT_EQ(b.height(), a.height());
                EXPECT_EQ(b.channels(), a.channels());
                ASSERT_EQ(b.data().size(), a.data().size());
                EXPECT_EQ(std::memcmp(b.data().data(), a.data().data(), a.data().size() * sizeof(float)), 0)
                    << "stack " << k << " differs";
            }
            // The debug images are those of the first stack.
            for (size_t i = 0; i < together.debug.size(); ++i) {
                EXPECT_FALSE(together.debug[i].empty());
                EXPECT_TRUE(grouped.debug[i] == together.debug[i]) << "debug image " << i;
            }
            // Progress runs once from the local alignment to the end.
            EXPECT_TRUE(std::is_sorted(grouped.fractions.begin(), grouped.fractions.end()));
            EXPECT_EQ(grouped.fractions.back(), 1.0);
        }
    }
}

TEST_F(StackTest, AStackWhoseOnePercentageDoesNotFitIsRefusedBeforeAnyFrameIsRead) {
    // A 3096 × 2080 RGGB capture stacked at 3× with drizzle and rejection:
    // one percentage holds 2.8 GB of accumulators and 0.7 GB for its result
    // and 0.7 GB for its blend, 4.2 GB in all, against 3 GB.
    auto source =
        std::make_shared<fennik::test::FakeFrameSource>(3096, 2080, 20, SERColor::rggb, 2, dir / "large.memorytest");
    auto session = measuredAtRest(source);
    session->aps = {{1000, 1000}};
    session->settings.scale = 3;
    session->settings.drizzle = true;
    session->settings.sigmaClip = 2.5f;
    session->settings.stackPercents = {50};
    session->stackMemoryBudget = 3'000'000'000;

    for (const auto& [language, message] :
         std::vector<std::pair<std::string, std::string>>{
             {"de", "Zu wenig Arbeitsspeicher für diesen Stack: 4.2 GB nötig, 3.0 GB verfügbar"},
             {"en", "Not enough memory for this stack: 4.2 GB needed, 3.0 GB available"}}) {
        DefaultsStore::shared().set("appLanguage", language);
        const int readsBefore = source->totalReads();
        const int64_t bytesBefore = IOStats::bytesRead();
        int reports = 0;
        try {
            session->stack([&](const std::string&, double) {
                ++reports;
                return true;
            });
            FAIL() << "stacked beyond the budget";
        } catch (const FennikError& e) {
            EXPECT_EQ(e.description(), message);
        }
        EXPECT_EQ(source->totalReads(), readsBefore);
        EXPECT_EQ(IOStats::bytesRead(), bytesBefore);
        EXPECT_EQ(reports, 0);
        EXPECT_TRUE(session->localShifts.empty());
        EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
    }
}

TEST_F(StackTest, AStackWhoseTablesAndSelectionDoNotFitIsRefusedBeforeAnyFrameIsRead) {
    // 2000 frames of 256 × 192 at 713 points of 16 pixels (one level), one
    // stack of every frame: the accumulation holds about 1 MB, the two
    // loaders 3 MB, the local alignment's tables 23 MB and its working
    // buffers 7 MB, the selection of 2000 frames at every point 29 MB, 55 MB
    // in all. Against 40 MB neither the tables with the selection nor the
    // accumulation alone rule it out, only all together.
    auto source =
        std::make_shared<fennik::test::FakeFrameSource>(256, 192, 2000, SERColor::mono, 2, dir / "tables.memorytest");
    auto session = measuredAtRest(source);
    session->settings.apSize = 16;
    for (int32_t y = 0; y + 16 <= 192; y += 8)
        for (int32_t x = 0; x + 16 <= 256; x += 8) session->aps.push_back({x, y});
    ASSERT_EQ(session->aps.size(), 713u);
    session->settings.stackPercents = {100};

    const auto stackTo = [&](uint64_t ceiling) {
        session->passMemoryCeiling = ceiling;
        int reports = 0;
        try {
            session->stack([&](const std::string&, double) {
                ++reports;
                return false;
            });
        } catch (const FennikError& e) {
            EXPECT_EQ(reports, 0);
            return e.description();
        } catch (const CancellationError&) {
            return std::string("cancelled");
        }
        return std::string("stacked");
    };
    const int readsBefore = source->totalReads();
    const int64_t bytesBefore = IOStats::bytesRead();
    EXPECT_EQ(stackTo(40'000'000), "Zu wenig Arbeitsspeicher für diesen Stack: 0.06 GB nötig, 0.04 GB verfügbar");
    EXPECT_EQ(source->totalReads(), readsBefore);
    EXPECT_EQ(IOStats::bytesRead(), bytesBefore);
    EXPECT_TRUE(session->localShifts.empty());
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
    // With room for it the stack starts (and is cancelled at its first report).
    EXPECT_EQ(stackTo(80'000'000), "cancelled");
}

TEST_F(StackTest, ResultsCountAtTheirCroppedSizeSoTenPercentagesFit) {
    // Ten percentages of a 3096 × 2080 RGGB capture at 3× with drizzle and
    // rejection, cropped to 1440 × 1440, on a 16 GiB machine's budget: two
    // at a time fit, with the results finished before them.
    {
        const uint64_t budget = (uint64_t(16) << 30) / 2;
        const auto memory = FennikSession::stackMemory(9288, 6240, 3, true, 1440, 1440);
        EXPECT_GT(memory.inGroups(10, 4), budget);
        EXPECT_LE(memory.inGroups(10, 5), budget);
        // Counted here: per percentage the sums of three channels and their
        // weights (8 planes) and the rejection's four; the blend of the stack
        // being finished, and every finished result at its cropped size. The
        // last of five groups of two holds eight results already.
        const uint64_t plane = uint64_t(9288) * 6240 * sizeof(float);
        const uint64_t result = uint64_t(1440) * 1440 * 3 * sizeof(float);
        EXPECT_EQ(memory.inGroups(10, 5), 2 * 12 * plane + 3 * plane + 8 * result + result);
    }

    // The same on a small planet whose results are cropped to a sixth of
    // the output.
    std::vector<fennik::test::FrameMotion> motion;
    for (int i = 0; i < 12; ++i) motion.push_back({0.5 * (i % 5) - 1.0, 0.4 * (i % 3) - 0.4, 0.3 + 0.2 * (i % 4)});
    const fs::path path = dir / "small-planet.ser";
    fennik::test::planetCapture(256, 192, 16, motion, 9).write(path);
    auto session = FennikSession::open(path, ComputeContext::shared());
    ASSERT_EQ(session->settings.alignMode, StackSettings::AlignMode::planet);
    session->settings.apSize = 16;
    session->settings.autoCrop = true;
    session->settings.scale = 3;
    session->settings.drizzle = false;
    session->settings.sigmaClip = 0;
    session->settings.stackPercents = {10, 20, 30, 40, 50, 60, 70, 80, 90, 100};
    session->analyze(nullptr);
    ASSERT_FALSE(session->aps.empty());
    const auto box = session->planetROI(3.0);
    ASSERT_TRUE(box);
    ASSERT_LT(box->w * box->h * 5, 768 * 576);
    // The budget from figures counted here: per percentage its sums and
    // weights (four planes of the 768 × 576 output), the blend of the stack
    // being finished (one plane) and each finished result at its cropped
    // size. Five groups of two fit exactly: the last holds two percentages'
    // sums beside eight finished results.
    const uint64_t plane = uint64_t(768) * 576 * sizeof(float);
    const uint64_t result = uint64_t(box->w) * uint64_t(box->h) * sizeof(float);
    const uint64_t budget = 2 * 4 * plane + plane + 8 * result + result;
    // Every result counted at the output size, one percentage at a time
    // would not fit.
    ASSERT_GT(4 * plane + 11 * plane, budget);

    const auto run = [&](std::optional<uint64_t> given, int& passes) {
        session->stackMemoryBudget = given;
        passes = 0;
        return session->stack([&](const std::string& stage, double) {
            if (stage == "Stacken" && session->stepCounter->value().first == 1) ++passes;
            return true;
        });
    };
    int passesTogether = 0, passesGrouped = 0, passesShort = 0;
    const std::vector<StackResult> together = run(std::nullopt, passesTogether);
    const std::vector<StackResult> grouped = run(budget, passesGrouped);
    EXPECT_EQ(passesTogether, 1);
    EXPECT_EQ(passesGrouped, 5);
    // A byte less, and the results already held no longer leave room for
    // the last pair: more passes, the same results.
    const std::vector<StackResult> shorter = run(budget - 1, passesShort);
    EXPECT_GT(passesShort, 5);
    ASSERT_EQ(shorter.size(), 10u);
    for (size_t k = 0; k < 10; ++k)
        EXPECT_EQ(std::memcmp(shorter[k].data().data(), together[k].data().data(),
                              together[k].data().size() * sizeof(float)),
                  0)
            << "stack " << k << " differs";
    ASSERT_EQ(grouped.size(), 10u);
    ASSERT_EQ(together.size(), 10u);
    for (size_t k = 0; k < 10; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(grouped[k].width(), box->w);
        EXPECT_EQ(grouped[k].height(), box->h);
        EXPECT_EQ(grouped[k].percent(), together[k].percent());
        ASSERT_EQ(grouped[k].data().size(), together[k].data().size());
        EXPECT_EQ(std::memcmp(grouped[k].data().data(), together[k].data().data(),
                              together[k].data().size() * sizeof(float)),
                  0);
    }
}

TEST_F(StackTest, AnAllocationFailureInsideAPassIsReportedAsOutOfMemory) {
    // The accumulation kernel fails to allocate inside its parallel loop.
    auto failing = std::make_shared<std::atomic<bool>>(false);
    KernelLibrary library = ComputeContext::builtinKernels();
    for (KernelFunction& kernel : library)
        if (kernel.name == "accumulateAP")
            kernel.run = [run = kernel.run, failing](const Bindings& bindings, GridSize grid) {
                if (failing->load()) tbb::parallel_for(0, 4, [](int) { throw std::bad_alloc(); });
                run(bindings, grid);
            };
    const std::vector<std::pair<int, int>> offsets{{0, 0}, {1, 0}, {0, 1}, {-1, 1}, {1, -1}, {2, 0}};
    auto session = analysed(shiftedCapture(offsets), StackSettings::AlignMode::surface, ".ser",
                            std::make_shared<ComputeContext>(std::move(library)));
    session->settings.stackPercents = {50};
    const auto before = session->stack(nullptr);
    const auto quality = session->quality;

    failing->store(true);
    try {
        session->stack(nullptr);
        FAIL() << "the failed allocation went unnoticed";
    } catch (...) {
        EXPECT_EQ(errorDescription(std::current_exception()), "Zu wenig Arbeitsspeicher");
    }
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
    EXPECT_EQ(session->quality, quality);

    // The session stacks as before once memory is there.
    failing->store(false);
    EXPECT_EQ(session->stack(nullptr).at(0).data(), before.at(0).data());
}

} // namespace
