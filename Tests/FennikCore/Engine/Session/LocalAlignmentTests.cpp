#include "Engine/Session/FennikSession.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/IOStats.hpp"
#include "Compute/Buffer.hpp"
#include "Compute/CommandBuffer.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Support/LatchedFrameSource.hpp"
#include "Support/ProgressLog.hpp"
#include "Support/SlotOverride.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace fennik;
using fennik::test::SlotOverride;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr int width = 128;
constexpr int height = 96;

// One generated frame: the content's global offset, a smooth warp of
// amplitude `warp` with its phases, a blur and a brightness factor.
struct WarpFrame {
    double dx = 0, dy = 0;
    double warp = 0;
    double phaseX = 0, phaseY = 0;
    double blur = 0;
    double brightness = 1;

    // The displacement of content at (x, y): offset plus warp.
    std::pair<double, double> displacement(double x, double y) const {
        constexpr double pi = std::numbers::pi;
        return {dx + warp * std::sin(pi * y / height + phaseX), dy + warp * std::cos(pi * x / width + phaseY)};
    }
};

// A surface capture of warped frames; from column `flatFrom` on every frame
// is one flat grey `flat`.
SyntheticCapture warpedCapture(const std::vector<WarpFrame>& frames, int flatFrom = width, float flat = 0.3f) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    for (const WarpFrame& frame : frames) {
        auto image = fennik::test::warpedBlobTexture(
            width, height, [&](double x, double y) { return frame.displacement(x, y); }, 7);
        for (float& v : image) v = v * 1.2f + 0.05f;
        fennik::test::gaussianBlur(image, width, height, frame.blur);
        for (int y = 0; y < height; ++y)
            for (int x = flatFrom; x < width; ++x) image[static_cast<size_t>(y * width + x)] = flat;
        for (float& v : image) v *= static_cast<float>(frame.brightness);
        capture.addFrame(image);
    }
    return capture;
}

// Four sharp frames without warp (they make the reference), then blurred,
// warped ones; all with random sub-pixel offsets.
std::vector<WarpFrame> warpedMotion(int count, double warp, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-3, 3), phase(0, 2 * std::numbers::pi);
    std::vector<WarpFrame> frames;
    for (int i = 0; i < count; ++i) {
        WarpFrame f;
        f.dx = offset(random);
        f.dy = offset(random);
        if (i >= 4) {
            f.warp = warp;
            f.phaseX = phase(random);
            f.phaseY = phase(random);
            f.blur = 0.6;
        }
        frames.push_back(f);
    }
    return frames;
}

class LocalAlignmentTest : public ::testing::Test {
protected:
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override {
        DefaultsStore::shared().remove("appLanguage");
        unsetenv("FENNIK_PROFILE");
    }

    // An analysed surface session with alignment points of side `apSize`.
    std::shared_ptr<FennikSession> analysed(const SyntheticCapture& capture, int64_t apSize = 32, int64_t levels = 2,
                                            const std::string& extension = ".ser") {
        const fs::path path = dir / ("capture" + std::to_string(++files) + extension);
        capture.write(path);
        auto session = FennikSession::open(path, ComputeContext::shared());
        session->settings.alignMode = StackSettings::AlignMode::surface;
        session->settings.apSize = apSize;
        session->settings.apLevels = levels;
        session->analyze(nullptr);
        EXPECT_TRUE(session->analyzed);
        EXPECT_FALSE(session->aps.empty());
        return session;
    }

    TempDir dir;
    int files = 0;
};

TEST_F(LocalAlignmentTest, WarpedFramesFollowTheirLocalShiftsAndFlatPointsFallBack) {
    const auto motion = warpedMotion(24, 0.8, 11);
    constexpr int flatFrom = 72;
    auto session = analysed(warpedCapture(motion, flatFrom));
    // The best frame itself as the reference, so that the truth does not
    // depend on how well the analysis aligned the reference frames.
    session->reference = session->framePlanar(session->frameIndices[static_cast<size_t>(session->ranking.front())]);
    const LocalAlignment result = session->alignLocally(nullptr);

    const size_t n = session->frameIndices.size();
    const APLevel& first = result.first;
    ASSERT_EQ(first.aps, session->aps);
    ASSERT_EQ(first.shifts.size(), n * first.count());
    EXPECT_EQ(session->localShifts, first.shifts);
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));

    const WarpFrame& best = motion[static_cast<size_t>(session->ranking.front())];
    ASSERT_LT(session->ranking.front(), 4);
    // The true shift of a box: the warp against the best frame, averaged
    // over the box with the weights a gradient fit gives it (sin² window
    // times the squared reference gradient along each axis).
    const auto truth = [&](const WarpFrame& frame, AlignmentPoint a, int side) {
        const std::vector<float>& r = session->reference;
        double wx = 0, wy = 0, sx = 0, sy = 0;
        for (int v = 1; v < side - 1; ++v)
            for (int u = 1; u < side - 1; ++u) {
                const int x = a.x + u, y = a.y + v;
                const double su = std::sin(std::numbers::pi * (u + 0.5) / side);
                const double sv = std::sin(std::numbers::pi * (v + 0.5) / side);
                const double window = su * su * sv * sv;
                const double gx = 0.5 * (r[static_cast<size_t>(y * width + x + 1)] - r[static_cast<size_t>(y * width + x - 1)]);
                const double gy = 0.5 * (r[static_cast<size_t>((y + 1) * width + x)] - r[static_cast<size_t>((y - 1) * width + x)]);
                const auto [dx, dy] = frame.displacement(x, y);
                const auto [bx, by] = best.displacement(x, y);
                wx += window * gx * gx;
                wy += window * gy * gy;
                sx += window * gx * gx * (dx - bx);
                sy += window * gy * gy * (dy - by);
            }
        return std::pair<double, double>{sx / wx, sy / wy};
    };
    int textured = 0, flat = 0;
    for (size_t k = 0; k < first.count(); ++k) {
        const AlignmentPoint a = first.aps[k];
        const bool isFlat = a.x >= flatFrom;
        // Away from the flat part's edge, which does not move with the content.
        const bool isTextured = a.x + 32 + 8 <= flatFrom;
        textured += isTextured;
        flat += isFlat;
        for (size_t i = 0; i < n; ++i) {
            const Shift2D s = first.shifts[i * first.count() + k];
            if (isTextured) {
                const auto [tx, ty] = truth(motion[i], a, 32);
                EXPECT_NEAR(s.x, tx, 0.15) << "frame " << i << " point " << k;
                EXPECT_NEAR(s.y, ty, 0.15) << "frame " << i << " point " << k;
            }
            if (isFlat) {
                EXPECT_EQ(s, session->shifts[i]) << "frame " << i << " point " << k;
                // The frame's box may reach the textured part by its global shift.
                EXPECT_NEAR(first.gains[i * first.count() + k], 1.0f, 0.03f);
            }
        }
    }
    EXPECT_GE(textured, 4);
    EXPECT_GE(flat, 4);

    // The second level ran: its points are the stacking level.
    ASSERT_FALSE(result.second.aps.empty());
    EXPECT_EQ(result.second.apSize, 16);
    EXPECT_EQ(&result.stacking(), &result.second);
    EXPECT_EQ(session->stackAPs, result.second.aps);
    ASSERT_EQ(result.second.shifts.size(), n * result.second.count());
    std::vector<double> errors;
    for (size_t j = 0; j < result.second.count(); ++j) {
        const AlignmentPoint a = result.second.aps[j];
        if (a.x + 16 + 16 > flatFrom) continue;
        for (const auto& [k, w] : result.second.parents[j]) EXPECT_GT(w, 0.0f);
        for (size_t i = 0; i < n; ++i) {
            const auto [tx, ty] = truth(motion[i], a, 16);
            const Shift2D s = result.second.shifts[i * result.second.count() + j];
            errors.push_back(std::max(std::abs(s.x - tx), std::abs(s.y - ty)));
        }
    }
    // The half-size boxes hold less texture: most within 0.2 px, all within 0.5.
    ASSERT_GT(errors.size(), 100u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() * 95 / 100], 0.2);
    EXPECT_LT(errors.back(), 0.5);
}

TEST_F(LocalAlignmentTest, BrightnessChangesGiveClampedGains) {
    auto motion = warpedMotion(12, 0, 3);
    // Blurred, so that neither joins the reference.
    motion[6].brightness = 2.5;  // gain 0.4, clamped to 0.5
    motion[6].blur = 0.8;
    motion[8].brightness = 0.8;  // gain 1.25
    motion[8].blur = 0.8;
    auto session = analysed(warpedCapture(motion));
    const LocalAlignment result = session->alignLocally(nullptr);
    const size_t P = result.first.count();
    for (size_t k = 0; k < P; ++k) {
        EXPECT_FLOAT_EQ(result.first.gains[6 * P + k], 0.5f) << k;
        EXPECT_NEAR(result.first.gains[8 * P + k], 1.25f, 0.03f) << k;
        EXPECT_NEAR(result.first.gains[0 * P + k], 1.0f, 0.03f) << k;
    }
    EXPECT_FLOAT_EQ(result.frameGains[6], 0.5f);
    EXPECT_NEAR(result.frameGains[8], 1.25f, 0.03f);
    EXPECT_NEAR(result.frameGains[0], 1.0f, 0.03f);
}

TEST_F(LocalAlignmentTest, DarkFlatPointKeepsGainOneAndTheGlobalShift) {
    auto session = analysed(warpedCapture(warpedMotion(8, 0.5, 4), 72, 0.0f));
    // The grid leaves out dark boxes; one is placed by hand.
    session->aps.push_back({88, 32});
    const LocalAlignment result = session->alignLocally(nullptr);
    const size_t P = result.first.count();
    ASSERT_EQ(result.first.aps.back(), (AlignmentPoint{88, 32}));
    for (size_t i = 0; i < session->frameIndices.size(); ++i) {
        EXPECT_EQ(result.first.shifts[i * P + P - 1], session->shifts[i]) << i;
        EXPECT_EQ(result.first.gains[i * P + P - 1], 1.0f) << i;
        EXPECT_TRUE(std::isfinite(result.first.quality[i * P + P - 1])) << i;
    }
}

TEST_F(LocalAlignmentTest, ProgressCancellationAndGuards) {
    auto session = analysed(warpedCapture(warpedMotion(8, 0.5, 5)));
    const size_t n = session->frameIndices.size();
    std::vector<std::pair<std::string, double>> calls;
    const LocalAlignment result = session->alignLocally([&](const std::string& stage, double fraction) {
        calls.emplace_back(stage, fraction);
        return true;
    });
    const std::string stage = "Lokal ausrichten (" + std::to_string(session->aps.size()) + " APs)";
    ASSERT_EQ(calls.size(), (n + 1) / 2);
    for (size_t c = 0; c < calls.size(); ++c) {
        EXPECT_EQ(calls[c].first, stage);
        EXPECT_DOUBLE_EQ(calls[c].second, static_cast<double>(2 * c) / static_cast<double>(n) * 0.5);
    }

    // A cancelled run leaves the results of the run before.
    const auto shiftsBefore = session->localShifts;
    const auto pointsBefore = session->stackAPs;
    session->aps.resize(1);
    int answered = 0;
    EXPECT_THROW(session->alignLocally([&](const std::string&, double) { return ++answered < 2; }), CancellationError);
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(session->localShifts, shiftsBefore);
    EXPECT_EQ(session->stackAPs, pointsBefore);
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));

    // Points whose box leaves the reference take no part; none left is an error.
    const AlignmentPoint inside = session->aps.front();
    session->aps = {{-1, 10}, inside, {width - 31, 0}, {0, height - 20}};
    const LocalAlignment one = session->alignLocally(nullptr);
    EXPECT_EQ(one.first.aps, std::vector<AlignmentPoint>{inside});
    EXPECT_EQ(session->localShifts.size(), n);
    EXPECT_EQ(session->aps.size(), 4u);
    session->aps = {{-1, 10}};
    try {
        session->alignLocally(nullptr);
        FAIL() << "no error";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Keine Alignment-Punkte gesetzt");
    }
    session->aps.clear();
    EXPECT_THROW(session->alignLocally(nullptr), FennikError);
    session->aps = {inside};
    session->analyzed = false;
    try {
        session->alignLocally(nullptr);
        FAIL() << "no error";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Erst analysieren");
    }
    EXPECT_EQ(session->localShifts.size(), n);
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(LocalAlignmentTest, ACancelEndsTheLoopsOverManyPointsBeforeAnyFrameIsRead) {
    auto session = analysed(warpedCapture(warpedMotion(8, 0.5, 5)));
    // A point at every pixel, as densely as a session file may place them:
    // the set-up alone runs long over thousands of them, and a cancel asked
    // before the first frame ends it there.
    session->aps.clear();
    for (int y = 0; y + 32 <= height; ++y)
        for (int x = 0; x + 32 <= width; ++x) session->aps.push_back({x, y});
    const auto shiftsBefore = session->localShifts;
    const int64_t readBefore = IOStats::bytesRead();
    EXPECT_THROW(session->alignLocally([](const std::string&, double) { return false; }), CancellationError);
    EXPECT_EQ(IOStats::bytesRead(), readBefore) << "frames were read after the cancel";
    EXPECT_EQ(session->localShifts, shiftsBefore);
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(LocalAlignmentTest, OneLevelWithoutLocalQualityAndASinglePosition) {
    auto session = analysed(warpedCapture(warpedMotion(6, 0.5, 9)), 31, 2);
    session->settings.localQuality = false;
    const LocalAlignment result = session->alignLocally(nullptr);
    EXPECT_TRUE(result.second.aps.empty());
    EXPECT_EQ(&result.stacking(), &result.first);
    EXPECT_EQ(result.first.apSize, 31);
    EXPECT_EQ(session->stackAPs, session->aps);
    const size_t P = result.first.count();
    for (size_t i = 0; i < session->frameIndices.size(); ++i)
        for (size_t k = 0; k < P; ++k) EXPECT_EQ(result.first.quality[i * P + k], session->quality[i]);

    // apLevels 1 runs one level too, with local qualities measured.
    session->settings.apSize = 32;
    session->settings.apLevels = 1;
    session->settings.localQuality = true;
    session->placeAPs();
    const LocalAlignment single = session->alignLocally(nullptr);
    EXPECT_TRUE(single.second.aps.empty());
    for (float q : single.first.quality) EXPECT_GT(q, 0.0f);

    // A range of one position: one progress call at fraction 0.
    session->frameIndices.resize(1);
    session->shifts.resize(1);
    session->quality.resize(1);
    session->ranking = {0};
    std::vector<double> fractions;
    const LocalAlignment short_ = session->alignLocally([&](const std::string&, double f) {
        fractions.push_back(f);
        return true;
    });
    EXPECT_EQ(fractions, std::vector<double>{0.0});
    EXPECT_EQ(short_.first.shifts.size(), short_.first.count());
}

TEST_F(LocalAlignmentTest, ResultsAreTheSameToTheBitWithOneSlotAndWithSeveral) {
    auto session = analysed(warpedCapture(warpedMotion(24, 0.8, 21)));
    const auto tables = [](const LocalAlignment& r) {
        return std::tuple(r.first.shifts, r.first.gains, r.first.quality, r.second.aps, r.second.shifts,
                          r.second.gains, r.second.quality, r.frameGains);
    };
    std::optional<SlotOverride> slots;
    slots.emplace(1);
    const LocalAlignment one = session->alignLocally(nullptr);
    const auto shifts = session->localShifts;
    ASSERT_FALSE(one.second.aps.empty());
    for (const size_t count : {2, 5, 24}) {
        SCOPED_TRACE(count);
        slots.reset();
        slots.emplace(count);
        const LocalAlignment several = session->alignLocally(nullptr);
        EXPECT_TRUE(tables(several) == tables(one));
        EXPECT_EQ(session->localShifts, shifts);
        EXPECT_EQ(session->stackAPs, one.second.aps);
    }
}

TEST_F(LocalAlignmentTest, ACancelWhileSeveralFramesAreInFlightEndsThemAndLeavesTheSessionAsItWas) {
    fennik::test::LatchedReader reader;
    fennik::test::FrameLatch& latch = *reader.latch;
    constexpr size_t S = 3, frames = 48;
    SlotOverride slots(S);
    auto session = analysed(warpedCapture(warpedMotion(frames, 0.5, 7)), 32, 2, ".latched");
    session->alignLocally(nullptr);
    const auto shiftsBefore = session->localShifts;
    const auto pointsBefore = session->stackAPs;
    session->aps.resize(session->aps.size() / 2);

    // Every slot waits for its first frame at once; then frame 0 alone goes
    // through, and its report cancels while the others are still in flight.
    latch.hold();
    const int readBefore = latch.completedReads();
    fennik::test::ProgressLog log;
    log.stopFrom = 0.0;
    log.onCall = [&](const std::string&, double) { latch.release(); };
    std::exception_ptr failure;
    std::thread pass([&] {
        try {
            session->alignLocally(log.callback());
        } catch (...) {
            failure = std::current_exception();
        }
    });
    const bool inFlight = latch.waitForBlockedReads(static_cast<int>(S));
    latch.letThrough(static_cast<int>(session->frameIndices[0]));
    pass.join();
    EXPECT_TRUE(inFlight) << "the slots did not wait for their frames at once";
    ASSERT_TRUE(failure);
    EXPECT_TRUE(isCancellation(failure));
    EXPECT_EQ(log.calls.size(), 1u);
    // Each slot ended the frame it had in flight and at most one more; its
    // read-ahead read at most two frames beyond.
    EXPECT_LE(latch.completedReads() - readBefore, static_cast<int>(4 * S));
    EXPECT_EQ(session->localShifts, shiftsBefore);
    EXPECT_EQ(session->stackAPs, pointsBefore);
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(LocalAlignmentTest, TheEarliestFrameThatNoLongerReadsFailsThePassWhileOthersAreInFlight) {
    fennik::test::LatchedReader reader;
    SlotOverride slots(4);
    auto session = analysed(warpedCapture(warpedMotion(24, 0.5, 8)), 32, 2, ".latched");
    session->alignLocally(nullptr);
    const auto shiftsBefore = session->localShifts;
    // Frames 9 and 14, on different slots, no longer read.
    reader.latch->failFrames({9, 14});
    try {
        session->alignLocally(nullptr);
        ADD_FAILURE() << "aligned frames that could not be read";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Frame 10 nicht mehr lesbar");
    }
    EXPECT_EQ(session->localShifts, shiftsBefore);
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
}

TEST_F(LocalAlignmentTest, ProfilingLines) {
    auto session = analysed(warpedCapture(warpedMotion(6, 0.5, 2)));
    setenv("FENNIK_PROFILE", "", 1);
    ::testing::internal::CaptureStdout();
    session->alignLocally(nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::istringstream lines(out);
    std::string line1, line2;
    std::getline(lines, line1);
    std::getline(lines, line2);
    EXPECT_EQ(line1.rfind("PROFILE passC per frame: setup ", 0), 0u) << line1;
    EXPECT_NE(line1.find("wait LK "), std::string::npos) << line1;
    const std::string head = "PROFILE local shift x fraction histogram (0.0-1.0 in 0.1 steps): [";
    ASSERT_EQ(line2.rfind(head, 0), 0u) << line2;
    ASSERT_EQ(line2.back(), ']');
    std::string counts = line2.substr(head.size(), line2.size() - head.size() - 1);
    int64_t total = 0, bins = 0;
    std::istringstream values(counts);
    for (std::string v; std::getline(values, v, ',');) {
        total += std::stoll(v);
        ++bins;
    }
    EXPECT_EQ(bins, 10);
    EXPECT_EQ(total, static_cast<int64_t>(session->localShifts.size()));
}

} // namespace

namespace {

// Rank correlation of two series (no ties expected).
double rankCorrelation(const std::vector<double>& a, const std::vector<double>& b) {
    const auto ranks = [](const std::vector<double>& v) {
        std::vector<size_t> order(v.size());
        std::iota(order.begin(), order.end(), size_t{0});
        std::sort(order.begin(), order.end(), [&](size_t i, size_t j) { return v[i] < v[j]; });
        std::vector<double> r(v.size());
        for (size_t i = 0; i < order.size(); ++i) r[order[i]] = static_cast<double>(i);
        return r;
    };
    const std::vector<double> ra = ranks(a), rb = ranks(b);
    const double n = static_cast<double>(a.size()), mean = (n - 1) / 2;
    double ab = 0, aa = 0;
    for (size_t i = 0; i < ra.size(); ++i) {
        ab += (ra[i] - mean) * (rb[i] - mean);
        aa += (ra[i] - mean) * (ra[i] - mean);
    }
    return ab / aa;
}

} // namespace

TEST_F(LocalAlignmentTest, NoisyFaintPointsRankTheirFramesByDetailNotByNoise) {
    // A faint texture under heavy noise; the seeing blurs each frame evenly,
    // so every point's true order of frames is the order of their blur.
    constexpr int frames = 24;
    std::mt19937 random(5);
    std::vector<double> blur(frames);
    for (int i = 0; i < frames; ++i) blur[static_cast<size_t>(i)] = 0.5 + 2.0 * i / (frames - 1);
    std::shuffle(blur.begin(), blur.end(), random);
    std::normal_distribution<double> noise(0, 0.035);
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    for (int i = 0; i < frames; ++i) {
        std::vector<float> image = fennik::test::blobTexture(width, height, 0, 0, 3);
        for (float& v : image) v = 0.3f + 0.5f * (v - 0.2f);
        fennik::test::gaussianBlur(image, width, height, blur[static_cast<size_t>(i)]);
        for (float& v : image) v += static_cast<float>(noise(random));
        capture.addFrame(image);
    }
    auto session = analysed(capture, 32, 1);
    const LocalAlignment result = session->alignLocally(nullptr);
    const APLevel& level = result.first;
    const size_t P = level.count();
    ASSERT_GE(P, 12u);

    // The box sums of the squared Laplacian alone, brightness-normalised as
    // the local quality is measured, from the frames' quality images.
    const auto processor = session->makeProcessor(session->settings.noiseRobust);
    const int64_t qf = processor->qFactor(), qW = processor->qW(), qH = processor->qH(), box = 32 / qf;
    std::vector<float> sums(static_cast<size_t>(frames) * P);
    for (int i = 0; i < frames; ++i) {
        const CommandBufferRef commandBuffer = ComputeContext::shared()->makeCommandBuffer();
        processor->encodeLoad(commandBuffer, i, true, false);
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        const float* q = processor->qImg()->contents<float>();
        const float* b = processor->qBin()->contents<float>();
        const double mean = std::accumulate(b, b + qW * qH, 0.0) / static_cast<double>(qW * qH);
        const Shift2D g = session->shifts[static_cast<size_t>(i)];
        for (size_t k = 0; k < P; ++k) {
            const int64_t x0 = level.aps[k].x / qf + std::lround(g.x / static_cast<float>(qf));
            const int64_t y0 = level.aps[k].y / qf + std::lround(g.y / static_cast<float>(qf));
            double s = 0;
            for (int64_t y = y0; y < y0 + box; ++y)
                for (int64_t x = x0; x < x0 + box; ++x)
                    s += q[std::clamp<int64_t>(y, 0, qH - 1) * qW + std::clamp<int64_t>(x, 0, qW - 1)];
            sums[static_cast<size_t>(i) * P + k] = static_cast<float>(s / (mean * mean));
        }
    }

    // Per point: how well each measure orders the frames by their blur.
    const auto agreement = [&](const std::vector<float>& table, size_t k) {
        std::vector<double> measured, sharpness;
        for (int i = 0; i < frames; ++i) {
            measured.push_back(table[static_cast<size_t>(i) * P + k]);
            sharpness.push_back(-blur[static_cast<size_t>(i)]);
        }
        return rankCorrelation(measured, sharpness);
    };
    double worstSums = 1, worstWeighed = 1;
    for (size_t k = 0; k < P; ++k) {
        worstSums = std::min(worstSums, agreement(sums, k));
        worstWeighed = std::min(worstWeighed, agreement(level.quality, k));
    }
    // The noise reorders the frames of some point by the sums alone; the
    // local qualities keep every point's order close to the true one.
    EXPECT_LT(worstSums, 0.6);
    EXPECT_GT(worstWeighed, 0.9);
}

TEST_F(LocalAlignmentTest, SeeingThatVariesAcrossTheFieldKeepsEachPointsOwnOrder) {
    // Two patches of points at half-box spacing, far apart; in each frame
    // one patch sees sharper than the other, which one at random, and the
    // measured qualities carry little noise.
    APLevel level;
    level.apSize = 32;
    for (int y = 0; y < 4; ++y)
        for (int x : {0, 16, 32, 144, 160, 176}) level.aps.push_back({x, 16 * y});
    const size_t P = level.count();
    constexpr size_t frames = 40;
    std::mt19937 random(3);
    std::uniform_real_distribution<double> seeing(0.8, 2.0), side(-1, 1);
    std::normal_distribution<double> noise(0, 0.01);
    std::vector<double> detail(frames * P);
    std::vector<float> frameQuality(frames);
    for (size_t i = 0; i < frames; ++i) {
        const double blur = seeing(random), tilt = side(random);
        double sum = 0;
        for (size_t k = 0; k < P; ++k) {
            const double across = level.aps[k].x < 100 ? -1.0 : 1.0;
            const double local = blur * (1 + 0.35 * tilt * across);
            detail[i * P + k] = 1 / (local * local);
            sum += detail[i * P + k];
        }
        frameQuality[i] = static_cast<float>(sum / static_cast<double>(P));
        for (size_t k = 0; k < P; ++k)
            level.quality.push_back(static_cast<float>(detail[i * P + k] * (1 + noise(random))));
    }
    std::vector<int64_t> positions(frames);
    std::iota(positions.begin(), positions.end(), int64_t{0});

    const std::vector<float> measured = level.quality;
    FennikSession::weighLocalQuality(level, frameQuality, positions);
    for (size_t k = 0; k < P; ++k) {
        std::vector<double> weighed, truth;
        for (size_t i = 0; i < frames; ++i) {
            weighed.push_back(level.quality[i * P + k]);
            truth.push_back(detail[i * P + k]);
        }
        EXPECT_GT(rankCorrelation(weighed, truth), 0.97) << "point " << k;
    }

    // Too few positions to tell detail from noise, or a point without
    // disjoint neighbours: the measured qualities stay.
    APLevel few = level;
    few.quality = measured;
    FennikSession::weighLocalQuality(few, frameQuality, {0, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(few.quality, measured);
    APLevel lone;
    lone.apSize = 32;
    lone.aps = {{0, 0}, {16, 16}}; // overlapping boxes only
    for (size_t i = 0; i < frames; ++i)
        for (size_t k = 0; k < 2; ++k) lone.quality.push_back(measured[i * P + k]);
    const std::vector<float> loneMeasured = lone.quality;
    FennikSession::weighLocalQuality(lone, frameQuality, positions);
    EXPECT_EQ(lone.quality, loneMeasured);
}

TEST(WeighLocalQuality, ACancelLeavesTheMeasuredQualities) {
    // A half-box grid of 40 × 40 points, and on top of it a thousand points
    // in one corner cell, with random qualities over twelve frames.
    APLevel level;
    level.apSize = 16;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 40; ++x) level.aps.push_back({8 * x, 8 * y});
    for (int k = 0; k < 1000; ++k) level.aps.push_back({k % 16, (k / 16) % 16});
    const size_t P = level.count();
    constexpr size_t frames = 12;
    std::mt19937 random(5);
    std::uniform_real_distribution<float> value(0.5f, 1.5f);
    std::vector<float> frameQuality(frames);
    for (size_t i = 0; i < frames; ++i) {
        frameQuality[i] = value(random);
        for (size_t k = 0; k < P; ++k) level.quality.push_back(frameQuality[i] * value(random));
    }
    std::vector<int64_t> positions(frames);
    std::iota(positions.begin(), positions.end(), int64_t{0});
    const std::vector<float> measured = level.quality;

    APLevel cancelled = level;
    std::atomic<int> asked = 0; // asked from the loop's workers
    EXPECT_THROW(FennikSession::weighLocalQuality(cancelled, frameQuality, positions, [&] { return ++asked < 2; }),
                 CancellationError);
    EXPECT_GE(asked, 2); // workers of the loop may ask once more before they see the answer
    EXPECT_EQ(cancelled.quality, measured);

    // Going on gives what a call without the check gives.
    APLevel checked = level;
    FennikSession::weighLocalQuality(checked, frameQuality, positions, [] { return true; });
    FennikSession::weighLocalQuality(level, frameQuality, positions);
    EXPECT_EQ(checked.quality, level.quality);
    EXPECT_NE(level.quality, measured);
}
