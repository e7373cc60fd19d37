#include "Engine/Session/FennikSession.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/LatchedFrameSource.hpp"
#include "Support/ProgressLog.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace fennik;
using fennik::test::FrameMotion;
using fennik::test::ProgressLog;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {


bool ignoreProgress(const std::string&, double) { return true; }

// Starts every thread the pool may use, so that one it starts late (its
// workers come only when work asks for them) is not taken for a thread a
// pass left running. Each task waits until all have begun, which takes as
// many threads as the pool allows; the wait is bounded all the same.
void startEveryPoolThread() {
    const int width = std::min<int>(tbb::this_task_arena::max_concurrency(),
                                    static_cast<int>(tbb::global_control::active_value(
                                        tbb::global_control::max_allowed_parallelism)));
    std::atomic<int> begun{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    tbb::parallel_for(
        tbb::blocked_range<int>(0, width, 1),
        [&](const tbb::blocked_range<int>&) {
            ++begun;
            while (begun.load() < width && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        },
        tbb::simple_partitioner());
}

// Threads of this process.
size_t threadCount() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++n;
    return n;
}

// Everything an analysis leaves on the session. A pass that does not
// complete (cancelled, failed, or refused before it starts) leaves all of
// it as it was.
struct AnalysisState {
    bool analyzed = false;
    std::vector<int64_t> frameIndices;
    std::vector<float> quality;
    std::vector<Shift2D> shifts;
    std::vector<int64_t> ranking;
    std::vector<float> reference, referenceRGB;
    std::vector<AlignmentPoint> aps;
    std::set<int64_t> excluded, autoExcluded, unreadable, torn;
    std::optional<DerotationModel> derotation;
    std::optional<std::string> derotationNote;

    static AnalysisState of(const FennikSession& s) {
        return {s.analyzed,  s.frameIndices, s.quality,  s.shifts,       s.ranking,      s.reference,
                s.referenceRGB, s.aps,       s.excluded, s.autoExcluded, s.unreadable, s.torn, s.derotation(),
                s.derotationNote()};
    }
};

void expectAnalysisAsBefore(const AnalysisState& before, const FennikSession& session) {
    const AnalysisState now = AnalysisState::of(session);
    EXPECT_EQ(now.analyzed, before.analyzed);
    EXPECT_EQ(now.frameIndices, before.frameIndices);
    EXPECT_EQ(now.quality, before.quality);
    EXPECT_EQ(now.shifts, before.shifts);
    EXPECT_EQ(now.ranking, before.ranking);
    EXPECT_EQ(now.reference, before.reference);
    EXPECT_EQ(now.referenceRGB, before.referenceRGB);
    EXPECT_EQ(now.aps, before.aps);
    EXPECT_EQ(now.excluded, before.excluded);
    EXPECT_EQ(now.autoExcluded, before.autoExcluded);
    EXPECT_EQ(now.unreadable, before.unreadable);
    EXPECT_EQ(now.torn, before.torn);
    EXPECT_EQ(now.derotation, before.derotation);
    EXPECT_EQ(now.derotationNote, before.derotationNote);
}

class SessionAnalysisTest : public ::testing::Test {
protected:
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override {
        DefaultsStore::shared().remove("appLanguage");
        FennikSession::setSurfaceStashLimit(3'000'000'000);
    }

    std::shared_ptr<FennikSession> open(const SyntheticCapture& capture, const std::string& name) {
        const fs::path path = dir / name;
        capture.write(path);
        return FennikSession::open(path, ComputeContext::shared());
    }

    // A session of `frames` grey frames whose content is all alike.
    std::shared_ptr<FennikSession> flatSession(int frames, int width = 16, int height = 12) {
        SyntheticCapture capture;
        capture.width = width;
        capture.height = height;
        capture.addConstantFrames(frames, 90);
        return open(capture, "flat" + std::to_string(frames) + ".ser");
    }

    TempDir dir;
};

// 40 planet frames: sub-pixel offsets within ±6 px and five blur levels.
std::vector<FrameMotion> planetMotion(int frames, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> offset(-6, 6);
    std::vector<FrameMotion> motion;
    for (int i = 0; i < frames; ++i) motion.push_back({offset(random), offset(random), 0.4 + 0.5 * ((i * 3) % 5)});
    return motion;
}

TEST_F(SessionAnalysisTest, PlanetShiftsRankingAndReference) {
    const auto motion = planetMotion(40, 5);
    auto session = open(fennik::test::planetCapture(128, 96, 24, motion, 3), "planet.ser");
    ASSERT_EQ(session->settings.alignMode, StackSettings::AlignMode::planet);
    ProgressLog log;
    session->analyze(log.callback());

    ASSERT_TRUE(session->analyzed);
    ASSERT_EQ(session->frameIndices.size(), 40u);
    EXPECT_EQ(session->frameIndices.front(), 0);
    EXPECT_EQ(session->frameIndices.back(), 39);
    ASSERT_EQ(session->quality.size(), 40u);
    ASSERT_EQ(session->shifts.size(), 40u);
    EXPECT_TRUE(session->autoExcluded.empty());
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));

    // The best frame is one of the sharpest; every shift is the content's
    // displacement against it.
    const int64_t best = session->ranking.front();
    EXPECT_DOUBLE_EQ(motion[static_cast<size_t>(best)].blur, 0.4);
    EXPECT_EQ(session->shifts[static_cast<size_t>(best)], (Shift2D{0, 0}));
    for (size_t i = 0; i < 40; ++i) {
        EXPECT_NEAR(session->shifts[i].x, motion[i].dx - motion[static_cast<size_t>(best)].dx, 0.3) << i;
        EXPECT_NEAR(session->shifts[i].y, motion[i].dy - motion[static_cast<size_t>(best)].dy, 0.3) << i;
    }

    // The ranking follows the blur: every frame of a sharper level before
    // every frame of a blurrier one.
    for (size_t r = 1; r < session->ranking.size(); ++r)
        EXPECT_LE(motion[static_cast<size_t>(session->ranking[r - 1])].blur,
                  motion[static_cast<size_t>(session->ranking[r])].blur)
            << "rank " << r;

    // 10 % of 40 frames: 4 in the reference, the disc centred where the best
    // frame has it.
    const auto referenceFractions = log.fractions("Referenz erstellen");
    ASSERT_EQ(referenceFractions.size(), 4u);
    for (size_t i = 0; i < 4; ++i) EXPECT_NEAR(referenceFractions[i], 0.8 + 0.05 * static_cast<double>(i + 1), 1e-12);
    ASSERT_EQ(session->reference.size(), 128u * 96u);
    ASSERT_EQ(session->referenceRGB.size(), 128u * 96u);
    const auto [cx, cy] = FennikSession::centroid(session->reference, 128, 96);
    const auto [bx, by] = FennikSession::centroid(session->framePlanar(best), 128, 96);
    EXPECT_NEAR(cx, bx, 0.1);
    EXPECT_NEAR(cy, by, 0.1);
    EXPECT_EQ(session->aps, session->gridAPs(session->settings.apSize));

    // Stages in order, the quality stage after positions 0, 4, 8, …
    std::vector<double> expected;
    for (int i = 0; i < 40; i += 4) expected.push_back(0.8 * i / 40.0);
    EXPECT_EQ(log.fractions("Qualität analysieren"), expected);
    EXPECT_TRUE(log.fractions("Global ausrichten").empty());
    ASSERT_FALSE(log.calls.empty());
    EXPECT_EQ(log.calls.back(), (std::pair<std::string, double>{"Analyse fertig", 1.0}));
}

TEST_F(SessionAnalysisTest, DiscsTouchingTheBorderAreExcludedUnlessMostDo) {
    for (int touching : {7, 8}) {
        SCOPED_TRACE(touching);
        std::vector<FrameMotion> motion;
        for (int i = 0; i < 10; ++i) motion.push_back({i < touching ? 44.0 : 0.0, 0.5 * i, 0.5});
        auto session = open(fennik::test::planetCapture(128, 96, 24, motion, 2), "edge" + std::to_string(touching) + ".ser");
        // A disc at the margin looks like a surface to the opening test.
        session->settings.alignMode = StackSettings::AlignMode::planet;
        session->analyze(ignoreProgress);
        if (touching == 7) {
            EXPECT_EQ(session->autoExcluded, (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6}));
            // The best frame is chosen among the others; usable leaves them out.
            const int64_t best = std::max_element(session->quality.begin() + 7, session->quality.end()) -
                                 session->quality.begin();
            EXPECT_EQ(session->shifts[static_cast<size_t>(best)], (Shift2D{0, 0}));
            for (int64_t p : session->usable()) EXPECT_GE(p, 7);
        } else {
            EXPECT_TRUE(session->autoExcluded.empty());
        }
    }
}

// The per-frame measurements run side by side and split the disc rows
// between threads; one thread or many, every quality, shift and exclusion is
// the same to the bit.
TEST_F(SessionAnalysisTest, PlanetMeasurementsDoNotDependOnTheThreads) {
    std::vector<FrameMotion> motion = planetMotion(24, 11);
    for (size_t i = 0; i < motion.size(); i += 5) motion[i].dx = 60.0;  // a few discs over the margin
    auto session = open(fennik::test::planetCapture(160, 120, 26, motion, 3), "threads.ser");
    session->settings.alignMode = StackSettings::AlignMode::planet;
    struct Result {
        std::vector<float> quality;
        std::vector<Shift2D> shifts;
        std::vector<int64_t> ranking;
        std::set<int64_t> autoExcluded;
    };
    const auto run = [&](int workers) {
        tbb::task_arena arena(workers);
        arena.execute([&] { session->analyze(ignoreProgress); });
        return Result{session->quality, session->shifts, session->ranking, session->autoExcluded};
    };
    const Result one = run(1);
    EXPECT_EQ(one.autoExcluded, (std::set<int64_t>{0, 5, 10, 15, 20}));
    for (int workers : {3, 8}) {
        SCOPED_TRACE(workers);
        const Result many = run(workers);
        ASSERT_EQ(many.quality.size(), one.quality.size());
        for (size_t i = 0; i < one.quality.size(); ++i) {
            EXPECT_EQ(std::bit_cast<uint32_t>(many.quality[i]), std::bit_cast<uint32_t>(one.quality[i])) << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(many.shifts[i].x), std::bit_cast<uint32_t>(one.shifts[i].x)) << i;
            EXPECT_EQ(std::bit_cast<uint32_t>(many.shifts[i].y), std::bit_cast<uint32_t>(one.shifts[i].y)) << i;
        }
        EXPECT_EQ(many.ranking, one.ranking);
        EXPECT_EQ(many.autoExcluded, one.autoExcluded);
    }
}

TEST_F(SessionAnalysisTest, ReferenceCountRule) {
    struct Case {
        int frames;
        double percent;
        int excludedByUser;
        size_t averaged;
    };
    // 10 % of 20 is raised to 3; 50 % of 120 lowered to 50; a range of two
    // gives two; 20 % of 30 usable of 40 gives 6.
    for (const Case& c : {Case{20, 10, 0, 3}, Case{120, 50, 0, 50}, Case{2, 10, 0, 2}, Case{40, 20, 10, 6}}) {
        SCOPED_TRACE(c.frames);
        auto session = flatSession(c.frames, 8, 6);
        session->settings.referencePercent = c.percent;
        session->analyze(ignoreProgress);
        for (int i = 0; i < c.excludedByUser; ++i) session->excluded.insert(i);
        ProgressLog log;
        session->analyze(log.callback());
        EXPECT_EQ(log.fractions("Referenz erstellen").size(), c.averaged);
        EXPECT_EQ(session->excluded.size(), static_cast<size_t>(c.excludedByUser));
    }

    // Every frame excluded by the user: the reference comes from the best of
    // the whole ranking.
    auto session = flatSession(20, 8, 6);
    session->analyze(ignoreProgress);
    for (int i = 0; i < 20; ++i) session->excluded.insert(i);
    ProgressLog log;
    session->analyze(log.callback());
    EXPECT_EQ(log.fractions("Referenz erstellen").size(), 3u);
    EXPECT_TRUE(session->usable().empty());
    for (float v : session->reference) EXPECT_NEAR(v, 90.0f / 255.0f, 1e-6f);
}

TEST_F(SessionAnalysisTest, RangeRules) {
    auto session = flatSession(100);
    const auto errorOf = [&] {
        try {
            session->analyze(ignoreProgress);
        } catch (const FennikError& e) {
            return e.description();
        }
        return std::string("no error");
    };
    session->settings.firstFrame = 5;
    session->settings.lastFrame = 5;
    EXPECT_EQ(errorOf(), "Zu wenige Frames im gewählten Bereich");
    EXPECT_FALSE(session->analyzed);
    EXPECT_TRUE(session->frameIndices.empty());

    session->settings.firstFrame = -3;
    session->settings.lastFrame = -1;
    session->analyze(ignoreProgress);
    ASSERT_EQ(session->frameIndices.size(), 100u);
    EXPECT_EQ(session->frameIndices.back(), 99);

    // The same range again keeps the user's exclusions.
    session->excluded = {3, 7};
    session->settings.lastFrame = 500; // clamped to 99
    session->analyze(ignoreProgress);
    EXPECT_EQ(session->frameIndices.back(), 99);
    EXPECT_EQ(session->excluded, (std::set<int64_t>{3, 7}));

    // Another range empties them; positions are counted within the range.
    session->settings.firstFrame = 10;
    session->settings.lastFrame = 19;
    session->analyze(ignoreProgress);
    EXPECT_TRUE(session->excluded.empty());
    ASSERT_EQ(session->frameIndices.size(), 10u);
    EXPECT_EQ(session->frameIndices.front(), 10);
    EXPECT_EQ(session->quality.size(), 10u);
    // Equal qualities rank in position order.
    EXPECT_EQ(session->ranking, (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// A range too small ends the pass before it changes anything: the earlier
// analysis stays whole, as after a cancelled or otherwise failed pass.
TEST_F(SessionAnalysisTest, ARangeTooSmallLeavesTheEarlierAnalysisWhole) {
    auto session = open(fennik::test::planetCapture(96, 72, 20, planetMotion(12, 5), 3), "earlier.ser");
    session->settings.alignMode = StackSettings::AlignMode::planet;
    session->analyze(ignoreProgress);
    session->excluded = {2};
    const AnalysisState before = AnalysisState::of(*session);
    ASSERT_TRUE(before.analyzed);
    ASSERT_FALSE(before.referenceRGB.empty());

    session->settings.firstFrame = 5;
    session->settings.lastFrame = 5;
    try {
        session->analyze(ignoreProgress);
        ADD_FAILURE() << "analysed a range of one frame";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Zu wenige Frames im gewählten Bereich");
    }
    expectAnalysisAsBefore(before, *session);
}

// MARK: Frames that cannot be read

// One frame of an 8-bit capture as a FITS file of 8-bit samples, rows from
// the top.
fennik::test::Bytes fits8(const std::vector<uint16_t>& frame, int width, int height, int planes = 1) {
    std::vector<FITSKeyword> cards = {{"BITPIX", "8", ""},
                                      {"NAXIS", planes > 1 ? "3" : "2", ""},
                                      {"NAXIS1", std::to_string(width), ""},
                                      {"NAXIS2", std::to_string(height), ""}};
    if (planes > 1) cards.push_back({"NAXIS3", std::to_string(planes), ""});
    cards.push_back({"ROWORDER", "'TOP-DOWN'", ""});
    fennik::test::Bytes data;
    for (int p = 0; p < planes; ++p)
        for (uint16_t v : frame) data.push_back(static_cast<uint8_t>(v));
    return fennik::test::fitsBytes(cards, data);
}

TEST_F(SessionAnalysisTest, FramesThatCannotBeReadAreLeftOutAndTheStackIsThatOfTheOthers) {
    constexpr int W = 128, H = 96, frames = 12;
    const SyntheticCapture capture = fennik::test::planetCapture(W, H, 24, planetMotion(frames, 7), 3);
    const std::set<int64_t> bad = {3, 8};
    using fennik::test::Bytes;
    struct Case {
        std::string name;
        // The file of a frame that cannot be read, from the frame's samples.
        std::function<Bytes(const std::vector<uint16_t>&)> file;
    };
    const std::vector<Case> cases = {
        {"another size",
         [&](const std::vector<uint16_t>& f) {
             return fits8(std::vector<uint16_t>(f.begin(), f.end() - W), W, H - 1);
         }},
        {"another plane count", [&](const std::vector<uint16_t>& f) { return fits8(f, W, H, 3); }},
        {"a truncated file",
         [&](const std::vector<uint16_t>& f) {
             Bytes b = fits8(f, W, H);
             b.resize(2880 + W * H / 2);
             return b;
         }},
        {"a garbage file",
         [](const std::vector<uint16_t>&) {
             Bytes b(5000);
             std::mt19937 random(3);
             for (uint8_t& v : b) v = static_cast<uint8_t>(random());
             return b;
         }},
        {"floating-point samples among integer ones",
         [&](const std::vector<uint16_t>& f) {
             std::vector<float> values;
             for (uint16_t v : f) values.push_back(static_cast<float>(v) / 255.0f);
             return fennik::test::fitsBytes({{"BITPIX", "-32", ""},
                                             {"NAXIS", "2", ""},
                                             {"NAXIS1", std::to_string(W), ""},
                                             {"NAXIS2", std::to_string(H), ""},
                                             {"ROWORDER", "'TOP-DOWN'", ""}},
                                            fennik::test::bigEndianFloat(values));
         }},
        {"an SER file cut short after opening", nullptr},
    };

    const auto prepare = [](FennikSession& session) {
        session.settings.alignMode = StackSettings::AlignMode::planet;
        session.settings.apSize = 32;
        session.settings.stackPercents = {100};
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<FennikSession> withBad, good;
        if (c.file) {
            const fs::path all = dir / (c.name + " all"), readable = dir / (c.name + " readable");
            fs::create_directories(all);
            fs::create_directories(readable);
            for (int i = 0; i < frames; ++i) {
                const std::string name = "f" + std::to_string(10 + i) + ".fits";
                const std::vector<uint16_t>& frame = capture.frames[static_cast<size_t>(i)];
                if (bad.contains(i)) {
                    fennik::test::writeFile(all / name, c.file(frame));
                } else {
                    fennik::test::writeFile(all / name, fits8(frame, W, H));
                    fennik::test::writeFile(readable / name, fits8(frame, W, H));
                }
            }
            withBad = FennikSession::open(all, ComputeContext::shared());
            good = FennikSession::open(readable, ComputeContext::shared());
        } else {
            // The last two frames go missing once the capture is open.
            withBad = open(capture, "cut.ser");
            fs::resize_file(dir / "cut.ser", fs::file_size(dir / "cut.ser") - 2 * W * H + 1);
            SyntheticCapture shorter = capture;
            shorter.frames.resize(frames - 2);
            good = open(shorter, "shorter.ser");
        }
        const std::set<int64_t> unreadable = c.file ? bad : std::set<int64_t>{frames - 2, frames - 1};
        prepare(*withBad);
        prepare(*good);
        withBad->analyze(ignoreProgress);
        good->analyze(ignoreProgress);

        ASSERT_TRUE(withBad->analyzed);
        EXPECT_EQ(withBad->frameIndices.size(), size_t(frames));
        EXPECT_EQ(withBad->unreadable, unreadable);
        EXPECT_TRUE(good->unreadable.empty());
        // Never ranked, so never the best frame, the reference or usable.
        ASSERT_EQ(withBad->ranking.size(), good->ranking.size());
        for (int64_t p : withBad->ranking) EXPECT_FALSE(unreadable.contains(p)) << p;
        for (int64_t p : unreadable) EXPECT_EQ(withBad->quality[static_cast<size_t>(p)], 0.0f);
        EXPECT_EQ(withBad->reference, good->reference);
        EXPECT_EQ(withBad->aps, good->aps);

        // The stack of every frame is the stack of the frames read.
        const std::vector<StackResult> stacked = withBad->stack(nullptr);
        const std::vector<StackResult> expected = good->stack(nullptr);
        ASSERT_EQ(stacked.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(stacked[0].framesPerAP(), frames - 2);
        EXPECT_EQ(stacked[0].data(), expected[0].data());
    }

    // Fewer than two frames left: the range is too small.
    const fs::path few = dir / "few";
    fs::create_directories(few);
    fennik::test::writeFile(few / "f1.fits", fits8(capture.frames[0], W, H));
    fennik::test::writeFile(few / "f2.fits", fits8(capture.frames[1], W, H - 1));
    fennik::test::writeFile(few / "f3.fits", Bytes(100, 7));
    auto session = FennikSession::open(few, ComputeContext::shared());
    try {
        session->analyze(ignoreProgress);
        ADD_FAILURE() << "analysed one readable frame";
    } catch (const FennikError& e) {
        // The range was long enough; the message says what could be read.
        EXPECT_EQ(e.description(), "Nur 1 von 3 Frames lesbar");
    }
    EXPECT_FALSE(session->analyzed);
    EXPECT_TRUE(session->ranking.empty());
    EXPECT_TRUE(session->unreadable.empty());
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
}

// A capture saved anew after it was opened is analysed and stacked as it is
// now: every frame read with its own header, a frame whose header no longer
// fits the capture left out as a frame that cannot be read. The stack is the
// one of the capture opened after the change, or the analysis says how few
// frames could be read.
TEST_F(SessionAnalysisTest, ACaptureSavedAnewAfterOpeningIsStackedAsItIsNow) {
    constexpr int W = 96, H = 72, frames = 10;
    using fennik::test::Bytes;
    const SyntheticCapture capture = fennik::test::planetCapture(W, H, 20, planetMotion(frames, 11), 4);
    const SyntheticCapture other = fennik::test::planetCapture(W, H, 22, planetMotion(frames, 12), 5);
    // Frames as 0 … 1 floats, rows from the top.
    const auto floats = [](const std::vector<uint16_t>& frame) {
        std::vector<float> v;
        for (uint16_t s : frame) v.push_back(static_cast<float>(s) / 255.0f);
        return v;
    };
    const auto axes = [](int bitpix, int w, int h, const std::vector<FITSKeyword>& extra = {}) {
        std::vector<FITSKeyword> cards = {{"BITPIX", std::to_string(bitpix), ""},
                                          {"NAXIS", "2", ""},
                                          {"NAXIS1", std::to_string(w), ""},
                                          {"NAXIS2", std::to_string(h), ""},
                                          {"ROWORDER", "'TOP-DOWN'", ""}};
        cards.insert(cards.end(), extra.begin(), extra.end());
        return cards;
    };
    const auto fits32 = [&](const std::vector<uint16_t>& f, const std::vector<FITSKeyword>& extra = {}) {
        return fennik::test::fitsBytes(axes(-32, W, H, extra), fennik::test::bigEndianFloat(floats(f)));
    };
    const auto fits64 = [&](const std::vector<uint16_t>& f) {
        const std::vector<float> v = floats(f);
        return fennik::test::fitsBytes(axes(-64, W, H), fennik::test::bigEndianDouble({v.begin(), v.end()}));
    };
    const auto xisf = [&](const std::string& format, const std::vector<uint16_t>& f) {
        const std::vector<float> v = floats(f);
        return fennik::test::xisfBytes("geometry=\"" + std::to_string(W) + ":" + std::to_string(H) +
                                           ":1\" sampleFormat=\"" + format + "\" bounds=\"0:1\"",
                                       "",
                                       format == "Float64" ? fennik::test::littleEndianDouble({v.begin(), v.end()})
                                                           : fennik::test::littleEndianFloat(v));
    };
    const auto twiceTheSize = [&] {
        return fennik::test::fitsBytes(axes(-32, 2 * W, 2 * H),
                                       fennik::test::bigEndianFloat(std::vector<float>(4 * W * H, 0.5f)));
    };
    const auto name = [](int i, const char* extension) { return "f" + std::to_string(10 + i) + extension; };
    // Written over in place, and a second later than before.
    const auto save = [](const fs::path& file, const Bytes& bytes) {
        fennik::test::writeFile(file, bytes);
        fennik::test::markSavedLater(file);
    };
    enum class Kind { fits, xisf, ser };
    struct Case {
        std::string name;
        Kind kind;
        std::function<void(const fs::path&)> change;  // of the capture
        std::string error;                            // of the analysis, when it fails
    };
    const std::vector<Case> cases = {
        {"every frame saved again as 64-bit floats", Kind::fits,
         [&](const fs::path& c) {
             for (int i = 0; i < frames; ++i) save(c / name(i, ".fits"), fits64(capture.frames[size_t(i)]));
         },
         ""},
        {"BITPIX −32 → −64 in two frames, their data as it was", Kind::fits,
         [&](const fs::path& c) {
             for (int i : {2, 5}) {
                 Bytes b = fits32(capture.frames[size_t(i)]);
                 const std::string card = fitsCard("BITPIX", "-32", ""), changed = fitsCard("BITPIX", "-64", "");
                 std::copy(changed.begin(), changed.end(), std::search(b.begin(), b.end(), card.begin(), card.end()));
                 save(c / name(i, ".fits"), b);
             }
         },
         ""},
        {"a frame replaced by one of twice the size", Kind::fits,
         [&](const fs::path& c) { save(c / name(4, ".fits"), twiceTheSize()); }, ""},
        {"one more header block in every frame (the data moved)", Kind::fits,
         [&](const fs::path& c) {
             std::vector<FITSKeyword> padding;
             for (int k = 0; k < 40; ++k) padding.push_back({"PAD" + std::to_string(k), "1", ""});
             for (int i = 0; i < frames; ++i) save(c / name(i, ".fits"), fits32(capture.frames[size_t(i)], padding));
         },
         ""},
        {"every frame replaced by one of twice the size", Kind::fits,
         [&](const fs::path& c) {
             for (int i = 0; i < frames; ++i) save(c / name(i, ".fits"), twiceTheSize());
         },
         "Nur 0 von 10 Frames lesbar"},
        {"XISF Float32 → Float64", Kind::xisf,
         [&](const fs::path& c) {
             for (int i = 0; i < frames; ++i) save(c / name(i, ".xisf"), xisf("Float64", capture.frames[size_t(i)]));
         },
         ""},
        {"SER written over in place by another capture", Kind::ser,
         [&](const fs::path& c) { save(c, other.builder().bytes()); }, ""},
        {"SER written over in place by a capture of another size", Kind::ser,
         [&](const fs::path& c) {
             SyntheticCapture wide = other;
             wide.width = W + 2;
             wide.frames.assign(size_t(frames), std::vector<uint16_t>(size_t(W + 2) * H, 60));
             save(c, wide.builder().bytes());
         },
         "Nur 0 von 10 Frames lesbar"},
    };

    const auto prepare = [](FennikSession& session) {
        session.settings.alignMode = StackSettings::AlignMode::planet;
        session.settings.apSize = 32;
        session.settings.stackPercents = {100};
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = dir / ("saved" + std::to_string(index++) + (c.kind == Kind::ser ? ".ser" : ""));
        if (c.kind == Kind::ser) {
            capture.write(path);
        } else {
            fs::create_directories(path);
            for (int i = 0; i < frames; ++i) {
                const auto& f = capture.frames[size_t(i)];
                fennik::test::writeFile(path / name(i, c.kind == Kind::xisf ? ".xisf" : ".fits"),
                                        c.kind == Kind::xisf ? xisf("Float32", f) : fits32(f));
            }
        }
        auto before = FennikSession::open(path, ComputeContext::shared());
        prepare(*before);
        if (!c.error.empty()) {
            // The analysis of the capture as it was stays whole when the
            // analysis of the changed one fails.
            before->analyze(ignoreProgress);
            before->excluded = {1};
            const AnalysisState earlier = AnalysisState::of(*before);
            c.change(path);
            try {
                before->analyze(ignoreProgress);
                ADD_FAILURE() << "analysed frames that no longer fit";
            } catch (const FennikError& e) {
                EXPECT_EQ(e.description(), c.error);
            }
            expectAnalysisAsBefore(earlier, *before);
            continue;
        }
        c.change(path);
        auto after = FennikSession::open(path, ComputeContext::shared());
        prepare(*after);
        before->analyze(ignoreProgress);
        after->analyze(ignoreProgress);
        EXPECT_EQ(before->unreadable, after->unreadable);
        EXPECT_EQ(before->ranking, after->ranking);
        EXPECT_EQ(before->aps, after->aps);
        const std::vector<StackResult> stacked = before->stack(nullptr);
        const std::vector<StackResult> expected = after->stack(nullptr);
        ASSERT_EQ(stacked.size(), 1u);
        ASSERT_EQ(expected.size(), 1u);
        EXPECT_EQ(stacked[0].framesPerAP(), expected[0].framesPerAP());
        EXPECT_EQ(stacked[0].data(), expected[0].data());
    }

    // Saved anew between the analysis and the stack: the frame that no
    // longer fits stops the stack.
    const fs::path path = dir / "between";
    fs::create_directories(path);
    for (int i = 0; i < frames; ++i) fennik::test::writeFile(path / name(i, ".fits"), fits32(capture.frames[size_t(i)]));
    auto session = FennikSession::open(path, ComputeContext::shared());
    prepare(*session);
    session->analyze(ignoreProgress);
    save(path / name(6, ".fits"), twiceTheSize());
    try {
        session->stack(nullptr);
        ADD_FAILURE() << "stacked a frame that no longer fits";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Frame 7 nicht mehr lesbar");
    }
}

// A float frame's NaN column is filled as the calibration fills a bad
// pixel, and a frame of nothing but NaN is left out: the stack is the one of
// the other frames with the column filled from its neighbours, no streak.
TEST_F(SessionAnalysisTest, NaNSamplesAreFilledAndAFrameOfNaNIsLeftOut) {
    constexpr int W = 96, H = 72, frames = 8, column = 40, allNaN = 3;
    using fennik::test::Bytes;
    const SyntheticCapture capture = fennik::test::planetCapture(W, H, 20, planetMotion(frames, 13), 6);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto fits = [&](const std::vector<float>& v) {
        return fennik::test::fitsBytes({{"BITPIX", "-32", ""},
                                        {"NAXIS", "2", ""},
                                        {"NAXIS1", std::to_string(W), ""},
                                        {"NAXIS2", std::to_string(H), ""},
                                        {"ROWORDER", "'TOP-DOWN'", ""}},
                                       fennik::test::bigEndianFloat(v));
    };
    const fs::path withNaN = dir / "nan", filled = dir / "filled";
    fs::create_directories(withNaN);
    fs::create_directories(filled);
    for (int i = 0; i < frames; ++i) {
        const std::string file = "f" + std::to_string(10 + i) + ".fits";
        if (i == allNaN) {
            fennik::test::writeFile(withNaN / file, fits(std::vector<float>(size_t(W) * H, nan)));
            continue;
        }
        std::vector<float> v, f;
        for (uint16_t s : capture.frames[size_t(i)]) v.push_back(static_cast<float>(s) / 255.0f);
        f = v;
        for (int y = 0; y < H; ++y) {
            const size_t k = size_t(y) * W + column;
            v[k] = nan;
            // The 16-bit mean of the two neighbours in the row, rounded.
            const uint32_t left = capture.frames[size_t(i)][k - 1] * 257u, right = capture.frames[size_t(i)][k + 1] * 257u;
            f[k] = static_cast<float>((left + right + 1) / 2) / 65535.0f;
        }
        fennik::test::writeFile(withNaN / file, fits(v));
        fennik::test::writeFile(filled / file, fits(f));
    }
    auto session = FennikSession::open(withNaN, ComputeContext::shared());
    auto expected = FennikSession::open(filled, ComputeContext::shared());
    for (FennikSession* s : {session.get(), expected.get()}) {
        s->settings.alignMode = StackSettings::AlignMode::planet;
        s->settings.apSize = 32;
        s->settings.stackPercents = {100};
        s->analyze(ignoreProgress);
    }
    EXPECT_EQ(session->unreadable, (std::set<int64_t>{allNaN}));
    const std::vector<StackResult> stacked = session->stack(nullptr);
    const std::vector<StackResult> reference = expected->stack(nullptr);
    ASSERT_EQ(stacked.size(), 1u);
    ASSERT_EQ(reference.size(), 1u);
    EXPECT_EQ(stacked[0].framesPerAP(), frames - 1);
    EXPECT_TRUE(std::all_of(stacked[0].data().begin(), stacked[0].data().end(), [](float v) { return std::isfinite(v); }));
    EXPECT_EQ(stacked[0].data(), reference[0].data());
}

TEST_F(SessionAnalysisTest, AFrameThatNoLongerReadsForTheReferenceEndsTheAnalysisAndKeepsTheResults) {
    fennik::test::LatchedReader reader;
    auto session = open(fennik::test::planetCapture(128, 96, 24, planetMotion(12, 5), 3), "changing.latched");
    session->settings.alignMode = StackSettings::AlignMode::planet;
    session->analyze(ignoreProgress);
    const auto quality = session->quality;
    const auto ranking = session->ranking;
    const auto reference = session->reference;
    const auto aps = session->aps;

    // The best frame reads in the quality pass, then no more when the
    // reference averages it.
    const int best = static_cast<int>(session->frameIndices[static_cast<size_t>(ranking.front())]);
    reader.latch->failAfter(best, 1);
    try {
        session->analyze(ignoreProgress);
        ADD_FAILURE() << "averaged a frame that could not be read";
    } catch (const FennikError& e) {
        EXPECT_EQ(e.description(), "Frame " + std::to_string(best + 1) + " nicht mehr lesbar");
    }
    EXPECT_TRUE(session->analyzed);
    EXPECT_EQ(session->quality, quality);
    EXPECT_EQ(session->ranking, ranking);
    EXPECT_EQ(session->reference, reference);
    EXPECT_EQ(session->aps, aps);
    EXPECT_TRUE(session->unreadable.empty());
    EXPECT_EQ(session->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
}

// 30 surface frames moved by known shifts within ±3 px.
std::vector<FrameMotion> surfaceMotion() {
    std::mt19937 random(11);
    std::uniform_real_distribution<double> offset(-3, 3);
    std::vector<FrameMotion> motion;
    for (int i = 0; i < 30; ++i) motion.push_back({offset(random), offset(random), i % 3 == 0 ? 0.3 : 0.9});
    return motion;
}

TEST_F(SessionAnalysisTest, SurfaceShiftsByPhaseCorrelation) {
    const auto motion = surfaceMotion();
    auto session = open(fennik::test::surfaceCapture(160, 128, motion, 4), "surface.ser");
    ASSERT_EQ(session->settings.alignMode, StackSettings::AlignMode::surface);

    const auto run = [&](int workers) {
        ProgressLog log;
        tbb::task_arena arena(workers);
        arena.execute([&] { session->analyze(log.callback()); });
        // Only worker 0 reports, after each of its positions w, w + N, …
        const auto fractions = log.fractions("Global ausrichten");
        EXPECT_EQ(fractions.size(), static_cast<size_t>((30 + workers - 1) / workers)) << workers;
        EXPECT_TRUE(std::is_sorted(fractions.begin(), fractions.end()));
        EXPECT_LE(fractions.back(), 0.8);
        return session->shifts;
    };
    const auto one = run(1);
    const auto twelve = run(12);
    EXPECT_EQ(one, twelve);

    const int64_t best = session->ranking.front();
    EXPECT_EQ(motion[static_cast<size_t>(best)].blur, 0.3);
    ASSERT_EQ(one.size(), 30u);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_NEAR(one[i].x, motion[i].dx - motion[static_cast<size_t>(best)].dx, 0.2) << i;
        EXPECT_NEAR(one[i].y, motion[i].dy - motion[static_cast<size_t>(best)].dy, 0.2) << i;
    }
    EXPECT_TRUE(session->autoExcluded.empty());

    // Without room for the stash the frames are read again, one at a time,
    // with progress after positions 0, 4, 8, …; the shifts agree.
    FennikSession::setSurfaceStashLimit(0);
    ProgressLog log;
    session->analyze(log.callback());
    std::vector<double> expected;
    for (int i = 0; i < 30; i += 4) expected.push_back(0.4 + 0.4 * i / 30.0);
    EXPECT_EQ(log.fractions("Global ausrichten"), expected);
    for (size_t i = 0; i < 30; ++i) {
        EXPECT_NEAR(session->shifts[i].x, one[i].x, 0.01);
        EXPECT_NEAR(session->shifts[i].y, one[i].y, 0.01);
    }
}

// A frame whose lower half was lost (rows left black, as a readout cut short
// leaves them) measures a higher quality than any intact frame: its mean
// brightness, the quality's divisor, halved. It is ranked after all intact
// frames and excluded, and neither the frames' shifts nor the reference are
// measured against it; the intact frames keep their quality and order.
TEST_F(SessionAnalysisTest, ATornFrameIsNeverTheBestFrameNorInTheReference) {
    struct Case {
        const char* name;
        SyntheticCapture capture;
        StackSettings::AlignMode mode;
    };
    const std::vector<Case> cases{
        {"planet", fennik::test::planetCapture(128, 96, 24, planetMotion(24, 5), 3), StackSettings::AlignMode::planet},
        {"surface", fennik::test::surfaceCapture(128, 96, surfaceMotion(), 4), StackSettings::AlignMode::surface},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int W = c.capture.width, H = c.capture.height;
        const auto analysed = [&](const SyntheticCapture& capture, const std::string& name) {
            auto session = open(capture, name);
            session->settings.alignMode = c.mode;
            session->analyze(ignoreProgress);
            return session;
        };
        const auto intact = analysed(c.capture, std::string(c.name) + "-intact.ser");
        EXPECT_TRUE(intact->torn.empty());
        // The second best frame loses its lower half.
        const int64_t k = intact->ranking.at(1);
        SyntheticCapture cut = c.capture;
        std::fill(cut.frames[size_t(k)].begin() + ptrdiff_t(W) * (H / 2), cut.frames[size_t(k)].end(), 0);
        const auto torn = analysed(cut, std::string(c.name) + "-torn.ser");

        const size_t n = intact->quality.size();
        for (size_t i = 0; i < n; ++i) {
            if (int64_t(i) == k) continue;
            EXPECT_GT(torn->quality[size_t(k)], torn->quality[i]) << "premise, frame " << i;
        }
        EXPECT_EQ(torn->torn, (std::set<int64_t>{k}));
        EXPECT_EQ(torn->autoExcluded, (std::set<int64_t>{k}));
        std::vector<int64_t> ranking;
        for (int64_t p : intact->ranking)
            if (p != k) ranking.push_back(p);
        ranking.push_back(k);
        EXPECT_EQ(torn->ranking, ranking);
        for (size_t i = 0; i < n; ++i) {
            if (int64_t(i) == k) continue;
            EXPECT_EQ(torn->quality[i], intact->quality[i]) << i;
            EXPECT_EQ(torn->shifts[i], intact->shifts[i]) << i;
        }
        // The reference's lower half as bright as the intact capture's.
        const auto lowerMean = [&](const std::vector<float>& image) {
            double sum = 0;
            for (size_t i = size_t(W) * size_t(H / 2); i < image.size(); ++i) sum += image[i];
            return sum / double(image.size() - size_t(W) * size_t(H / 2));
        };
        EXPECT_NEAR(lowerMean(torn->reference), lowerMean(intact->reference), 0.03 * lowerMean(intact->reference));
    }
}

// A small generated capture as imagers deliver them: each frame the scene
// at its offset, blurred, dimmed, over a pedestal with noise, rounded to the
// sample depth; optionally a 2 × 2 saturated glint, or the rows from
// `tornFrom` down lost (0, or not a number in a folder of float frames).
struct GeneratedFrame {
    double dx = 0, dy = 0, blur = 1, gain = 1;
    int tornFrom = -1;
    bool glint = false;
};
struct GeneratedCapture {
    int width = 96, height = 72;
    StackSettings::AlignMode mode = StackSettings::AlignMode::planet;
    int bits = 8;  // 8 or 16 (SER), 32 (a folder of float FITS frames)
    double pedestal = 0, noise = 0;
    int blackRows = 0;  // left black at the bottom of every frame
    std::function<std::vector<float>(int w, int h, double dx, double dy)> scene;
    std::vector<GeneratedFrame> frames;

    std::vector<std::vector<float>> render() const {
        std::mt19937 random(7);
        std::normal_distribution<double> gauss(0, 1);
        const double steps = bits == 8 ? 255 : 65535;
        std::vector<std::vector<float>> out;
        for (const GeneratedFrame& f : frames) {
            std::vector<float> image = scene(width, height, f.dx, f.dy);
            fennik::test::gaussianBlur(image, width, height, f.blur);
            for (float& v : image) {
                const double value = std::clamp(f.gain * v + pedestal + noise * gauss(random), 0.0, 1.0);
                v = bits == 32 ? float(value) : float(std::round(value * steps) / steps);
            }
            if (f.glint)
                for (int y = height / 5; y < height / 5 + 2; ++y)
                    for (int x = width / 5; x < width / 5 + 2; ++x) image[size_t(y * width + x)] = 1.0f;
            std::fill(image.end() - ptrdiff_t(blackRows) * width, image.end(), 0.0f);
            if (f.tornFrom >= 0)
                std::fill(image.begin() + ptrdiff_t(f.tornFrom) * width, image.end(),
                          bits == 32 ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
            out.push_back(std::move(image));
        }
        return out;
    }

    fs::path write(const fs::path& path) const {
        const auto images = render();
        if (bits == 32) {
            fs::create_directories(path);
            for (size_t i = 0; i < images.size(); ++i)
                fennik::test::writeFile(path / ("f" + std::to_string(100 + i) + ".fits"),
                                        fennik::test::fitsBytes({{"BITPIX", "-32", ""},
                                                                 {"NAXIS", "2", ""},
                                                                 {"NAXIS1", std::to_string(width), ""},
                                                                 {"NAXIS2", std::to_string(height), ""},
                                                                 {"ROWORDER", "'TOP-DOWN'", ""}},
                                                                fennik::test::bigEndianFloat(images[i])));
            return path;
        }
        SyntheticCapture capture;
        capture.width = width;
        capture.height = height;
        capture.bitDepth = bits;
        for (const auto& image : images) capture.addFrame(image);
        capture.write(path);
        return path;
    }
};

// A banded disc of `level` over a sky of 0, radius r.
std::function<std::vector<float>(int, int, double, double)> discScene(double r, double level) {
    return [=](int w, int h, double dx, double dy) {
        std::vector<float> image(size_t(w * h));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double u = (x - (w - 1) / 2.0 - dx) / r, v = (y - (h - 1) / 2.0 - dy) / r;
                const double cover = std::clamp((1 - std::sqrt(u * u + v * v)) * r + 0.5, 0.0, 1.0);
                image[size_t(y * w + x)] = float(level * cover * (1 + 0.15 * std::sin(9 * v)));
            }
        return image;
    };
}

// A surface filling the frame; with `night` the scene's rows above it
// exactly 0 (the terminator two pixels wide).
std::function<std::vector<float>(int, int, double, double)> surfaceScene(double night = -1) {
    return [=](int w, int h, double dx, double dy) {
        std::vector<float> image = fennik::test::blobTexture(w, h, dx, dy, 5);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                float& v = image[size_t(y * w + x)];
                v = std::min(1.0f, v * 1.6f + 0.1f);
                if (night >= 0) v *= float(std::clamp((y - dy - night) / 2.0, 0.0, 1.0));
            }
        return image;
    };
}

std::vector<GeneratedFrame> seeingFrames(int n, double best, double worst, double tilt, uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<GeneratedFrame> frames(static_cast<size_t>(n));
    for (GeneratedFrame& f : frames) {
        f.blur = best + (worst - best) * unit(random);
        f.dx = tilt * (2 * unit(random) - 1);
        f.dy = tilt * (2 * unit(random) - 1);
    }
    return frames;
}

// Ordinary captures, none of which lost a row: cloud over a pedestal near a
// tenth of the disc, a faint disc on a bright sky, a tiny disc from sharp to
// very blurred, a noisy small disc over a sky at 0, a disc on a sky exactly
// 0 (rows of 0 in every frame, nearer the disc in the sharp ones), a lunar
// run with night at exactly 0 along its top rows drifting a quarter of the
// height, rows the camera leaves black, a glint. No frame is torn, none is
// excluded.
TEST_F(SessionAnalysisTest, OrdinaryCapturesHaveNoTornFrame) {
    std::vector<std::pair<std::string, GeneratedCapture>> cases;
    {
        GeneratedCapture c;
        c.frames = seeingFrames(30, 0.8, 2.5, 2, 1);
        for (size_t i = 0; i < 18; ++i) c.frames[i].gain = 0.3 + 0.4 * double(i) / 17;
        c.scene = discScene(20, 0.5);
        c.pedestal = 10 / 255.0;
        c.noise = 2 / 255.0;
        cases.push_back({"cloud over a pedestal", c});
    }
    {
        GeneratedCapture c;
        c.frames = seeingFrames(30, 0.8, 2.5, 2, 2);
        c.scene = discScene(20, 0.54);
        c.pedestal = 0.06;
        c.noise = 2 / 255.0;
        cases.push_back({"twilight sky", c});
    }
    {
        GeneratedCapture c;
        c.frames = seeingFrames(30, 0.8, 3.5, 1.5, 3);
        c.scene = discScene(4, 0.8);
        c.pedestal = 4 / 255.0;
        c.noise = 1.5 / 255.0;
        cases.push_back({"tiny disc", c});
    }
    {
        GeneratedCapture c;
        c.frames = seeingFrames(30, 0.8, 4, 2, 4);
        c.scene = discScene(10, 0.7);
        c.noise = 10 / 255.0;
        cases.push_back({"sky noise over 0", c});
    }
    {
        GeneratedCapture c;
        c.frames = seeingFrames(30, 0.8, 4, 2, 5);
        c.scene = discScene(20, 0.8);
        cases.push_back({"sky at 0", c});
    }
    {
        GeneratedCapture c;
        c.mode = StackSettings::AlignMode::surface;
        c.width = 128;
        c.height = 96;
        c.frames = seeingFrames(30, 0.8, 3, 2, 6);
        for (size_t i = 0; i < c.frames.size(); ++i) c.frames[i].dy = 24.0 * double(i % 7) / 6;
        c.scene = surfaceScene(16);
        cases.push_back({"night drifting", c});
    }
    {
        GeneratedCapture c;
        c.frames = seeingFrames(30, 0.8, 2.5, 3, 7);
        c.scene = discScene(20, 0.7);
        c.pedestal = 6 / 255.0;
        c.noise = 2 / 255.0;
        c.blackRows = 3;
        cases.push_back({"black camera rows", c});
    }
    {
        GeneratedCapture c;
        c.bits = 16;
        c.frames = seeingFrames(30, 0.8, 2.5, 2, 8);
        c.frames[3].glint = c.frames[9].glint = true;
        c.scene = discScene(20, 0.05);
        c.pedestal = 0.003;
        c.noise = 0.001;
        cases.push_back({"glint", c});
    }
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        auto session = FennikSession::open(c.write(dir / (name + ".ser")), ComputeContext::shared());
        session->settings.alignMode = c.mode;
        session->analyze(ignoreProgress);
        EXPECT_TRUE(session->torn.empty()) << session->torn.size() << " torn";
        EXPECT_TRUE(session->autoExcluded.empty()) << session->autoExcluded.size() << " excluded";
    }
}

// Torn frames are flagged and excluded, also when they are most of the
// capture, on a sky or a night side at 0, and when the rows were not numbers
// in a folder of float frames (the reader fills them, so that the frame
// would otherwise show light in every row); the best frame is never one.
TEST_F(SessionAnalysisTest, TornFramesAreFoundAlsoWhenTheyAreMostFrames) {
    std::vector<std::pair<std::string, GeneratedCapture>> cases;
    const auto tear = [](GeneratedCapture& c, std::vector<int> which, uint32_t seed) {
        std::mt19937 random(seed);
        for (int i : which) c.frames[size_t(i)].tornFrom = int(c.height * (0.3 + 0.4 * (random() % 100) / 100.0));
    };
    {
        GeneratedCapture c;
        c.frames = seeingFrames(24, 0.8, 2.5, 2, 11);
        c.scene = discScene(20, 0.7);
        c.pedestal = 6 / 255.0;
        c.noise = 2 / 255.0;
        tear(c, {2, 9, 17}, 1);
        cases.push_back({"a few", c});
    }
    {
        GeneratedCapture c;
        c.frames = seeingFrames(24, 0.8, 2.5, 2, 12);
        c.scene = discScene(20, 0.7);
        c.pedestal = 6 / 255.0;
        c.noise = 2 / 255.0;
        std::vector<int> most;
        for (int i = 0; i < 24; ++i)
            if (i % 5 != 0) most.push_back(i);
        tear(c, most, 2);
        cases.push_back({"most", c});
    }
    {
        GeneratedCapture c;
        c.frames = seeingFrames(24, 0.8, 4, 2, 13);
        c.scene = discScene(20, 0.8);
        tear(c, {1, 5, 20}, 3);
        cases.push_back({"sky at 0", c});
    }
    {
        GeneratedCapture c;
        c.mode = StackSettings::AlignMode::surface;
        c.width = 128;
        c.height = 96;
        c.frames = seeingFrames(24, 0.8, 3, 2, 14);
        for (size_t i = 0; i < c.frames.size(); ++i) c.frames[i].dy = 24.0 * double(i % 7) / 6;
        c.scene = surfaceScene(16);
        tear(c, {4, 11}, 4);
        cases.push_back({"night side", c});
    }
    {
        GeneratedCapture c;
        c.mode = StackSettings::AlignMode::surface;
        c.bits = 32;
        c.frames = seeingFrames(16, 0.8, 3, 2, 15);
        c.scene = surfaceScene();
        c.noise = 0.003;
        tear(c, {6}, 5);
        cases.push_back({"float folder", c});
    }
    for (const auto& [name, c] : cases) {
        SCOPED_TRACE(name);
        std::set<int64_t> expected;
        for (size_t i = 0; i < c.frames.size(); ++i)
            if (c.frames[i].tornFrom >= 0) expected.insert(int64_t(i));
        const fs::path path = dir / (c.bits == 32 ? name : name + ".ser");
        auto session = FennikSession::open(c.write(path), ComputeContext::shared());
        session->settings.alignMode = c.mode;
        session->analyze(ignoreProgress);
        EXPECT_EQ(session->torn, expected);
        EXPECT_EQ(session->autoExcluded, expected);
        EXPECT_FALSE(expected.contains(session->ranking.front()));
    }
}

// The reference leaves torn frames out also when the user excluded every
// frame, so that it is averaged from the whole ranking: of three frames,
// as many as a reference takes at least, the torn one too.
TEST_F(SessionAnalysisTest, TheReferenceOfTheWholeRankingLeavesTornFramesOut) {
    GeneratedCapture c;
    c.frames = seeingFrames(3, 0.8, 2, 1, 21);
    c.scene = discScene(20, 0.7);
    c.pedestal = 6 / 255.0;
    const auto lowerMean = [&](const std::vector<float>& image) {
        double sum = 0;
        for (size_t i = size_t(c.width) * size_t(c.height / 2); i < image.size(); ++i) sum += image[i];
        return sum / double(image.size() - size_t(c.width) * size_t(c.height / 2));
    };
    const auto analysed = [&](const GeneratedCapture& capture, const std::string& name) {
        auto session = FennikSession::open(capture.write(dir / name), ComputeContext::shared());
        session->analyze(ignoreProgress);
        for (int64_t p = 0; p < 3; ++p) session->excluded.insert(p);
        session->analyze(ignoreProgress);
        return session;
    };
    const auto intact = analysed(c, "intact.ser");
    c.frames[1].tornFrom = c.height / 2;
    const auto torn = analysed(c, "torn.ser");
    ASSERT_EQ(torn->torn, (std::set<int64_t>{1}));
    ASSERT_EQ(torn->excluded.size(), 3u);
    EXPECT_NEAR(lowerMean(torn->reference), lowerMean(intact->reference), 0.02 * lowerMean(intact->reference));
}

// A dim capture with a saturated 2 × 2 glint in two frames: the glint sets
// neither their quality (they rank where they rank without it) nor their
// disc's centroid; every other frame measures as it does without the glint.
TEST_F(SessionAnalysisTest, AGlintNeitherMakesItsFrameBestNorMovesItsDisc) {
    GeneratedCapture c;
    c.bits = 16;
    c.frames = seeingFrames(12, 0.8, 2.5, 2, 31);
    c.scene = discScene(20, 0.05);
    c.pedestal = 0.003;
    c.noise = 0.0005;
    const auto analysed = [&](const GeneratedCapture& capture, const std::string& name) {
        auto session = FennikSession::open(capture.write(dir / name), ComputeContext::shared());
        session->analyze(ignoreProgress);
        return session;
    };
    const auto clean = analysed(c, "clean.ser");
    c.frames[4].glint = c.frames[7].glint = true;
    const auto glint = analysed(c, "glint.ser");
    EXPECT_EQ(glint->ranking, clean->ranking);
    for (size_t i = 0; i < 12; ++i) {
        if (i == 4 || i == 7) {
            EXPECT_NEAR(glint->quality[i], clean->quality[i], 0.02 * clean->quality[i]) << i;
            EXPECT_NEAR(glint->shifts[i].x, clean->shifts[i].x, 0.05) << i;
            EXPECT_NEAR(glint->shifts[i].y, clean->shifts[i].y, 0.05) << i;
        } else {
            EXPECT_EQ(glint->quality[i], clean->quality[i]) << i;
            EXPECT_EQ(glint->shifts[i], clean->shifts[i]) << i;
        }
    }
}

TEST_F(SessionAnalysisTest, AnAnalysisThatCannotHoldItsLeastIsRefusedBeforeAnyFrameIsRead) {
    // A planet of 128 × 96: its three loaders take 1.0 MB, the reference
    // 0.4 MB. A surface of 160 × 128 holds as much, and beside it asks room
    // for FFTW to plan its phase correlation: 16 MB more.
    auto planet = open(fennik::test::planetCapture(128, 96, 24, planetMotion(20, 3), 3), "room-planet.ser");
    auto surface = open(fennik::test::surfaceCapture(160, 128, surfaceMotion(), 4), "room-surface.ser");
    ASSERT_EQ(surface->settings.alignMode, StackSettings::AlignMode::surface);
    planet->analyze(nullptr);
    surface->analyze(nullptr);
    struct Case {
        const char* name;
        FennikSession& session;
        uint64_t ceiling;
        bool refused;
    };
    const std::vector<Case> cases{{"planet, no room for its loaders", *planet, 1'000'000, true},
                                  {"planet, room for it", *planet, 8'000'000, false},
                                  {"surface, no room for its correlation", *surface, 8'000'000, true},
                                  {"surface, room for it", *surface, 64'000'000, false}};
    const std::string prefix = L("Zu wenig Arbeitsspeicher für die Analyse: %@ GB nötig, %@ GB verfügbar", "", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> quality = c.session.quality;
        const std::vector<Shift2D> shifts = c.session.shifts;
        c.session.passMemoryCeiling = c.ceiling;
        int reports = 0;
        std::optional<std::string> error;
        try {
            c.session.analyze([&](const std::string&, double) {
                ++reports;
                return true;
            });
        } catch (const FennikError& e) {
            error = e.description();
        }
        c.session.passMemoryCeiling.reset();
        ASSERT_EQ(error.has_value(), c.refused) << error.value_or("");
        if (!c.refused) continue;
        // Refused with its figures before any frame was read: no progress,
        // the results as they were.
        EXPECT_EQ(error->substr(0, error->find(':')), prefix.substr(0, prefix.find(':')));
        EXPECT_NE(error->find(" GB"), std::string::npos) << *error;
        EXPECT_EQ(reports, 0);
        EXPECT_EQ(c.session.quality, quality);
        EXPECT_EQ(c.session.shifts, shifts);
        EXPECT_TRUE(c.session.analyzed);
    }
}

TEST_F(SessionAnalysisTest, AStashBeyondTheBudgetIsNotTakenAndTheResultsAreTheStashs) {
    const auto motion = surfaceMotion();
    auto session = open(fennik::test::surfaceCapture(160, 128, motion, 4), "budget.ser");
    ASSERT_EQ(session->settings.alignMode, StackSettings::AlignMode::surface);
    struct Run {
        std::vector<double> fractions;  // of "Global ausrichten"
        std::vector<float> quality;
        std::vector<Shift2D> shifts;
        std::vector<int64_t> ranking;
        std::vector<float> reference, referenceRGB;
        std::vector<AlignmentPoint> aps;
    };
    // One worker: with the stash it reports after every frame.
    const auto run = [&](std::optional<uint64_t> budget) {
        session->analysisMemoryBudget = budget;
        ProgressLog log;
        tbb::task_arena arena(1);
        arena.execute([&] { session->analyze(log.callback()); });
        return Run{log.fractions("Global ausrichten"), session->quality,   session->shifts, session->ranking,
                   session->reference,                 session->referenceRGB, session->aps};
    };
    const Run stashed = run(std::nullopt);
    ASSERT_EQ(stashed.fractions.size(), 30u);

    // 30 analysis images of 160 × 128 as 16-bit floats take 1.2 MB, and the
    // pass's loaders and correlation hold about as much again beside them: a
    // budget of 1 MB has no room for the stash. The frames are read again, with
    // progress after positions 0, 4, 8, …, and every result is the same to
    // the bit.
    const Run reread = run(1'000'000);
    std::vector<double> expected;
    for (int i = 0; i < 30; i += 4) expected.push_back(0.4 + 0.4 * i / 30.0);
    EXPECT_EQ(reread.fractions, expected);
    EXPECT_EQ(reread.quality, stashed.quality);
    ASSERT_EQ(reread.shifts.size(), stashed.shifts.size());
    EXPECT_EQ(std::memcmp(reread.shifts.data(), stashed.shifts.data(), stashed.shifts.size() * sizeof(Shift2D)), 0);
    EXPECT_EQ(reread.ranking, stashed.ranking);
    EXPECT_EQ(reread.reference, stashed.reference);
    EXPECT_EQ(reread.referenceRGB, stashed.referenceRGB);
    EXPECT_EQ(reread.aps, stashed.aps);
}

TEST_F(SessionAnalysisTest, CancellingAtEachStageLeavesTheSessionAsItWas) {
    const auto motion = surfaceMotion();
    auto surface = open(fennik::test::surfaceCapture(160, 128, motion, 4), "cancel-surface.ser");
    auto planet = open(fennik::test::planetCapture(128, 96, 24, planetMotion(20, 3), 3), "cancel-planet.ser");

    struct Case {
        std::shared_ptr<FennikSession> session;
        std::string stage;
    };
    const std::vector<Case> cases = {
        {planet, "Qualität analysieren"},  {planet, "Referenz erstellen"},
        {surface, "Qualität analysieren"}, {surface, "Global ausrichten"},
        {surface, "Referenz erstellen"},
    };
    for (auto& session : {surface, planet}) session->analyze(ignoreProgress);
    startEveryPoolThread();
    const size_t threadsBefore = threadCount();
    DerotationModel model;
    model.R = 24;
    model.periodHours = 9.9279;

    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        FennikSession& s = *c.session;
        s.excluded = {1, 2};
        // As an earlier pass may have left them: a frame it could not read.
        s.unreadable = {5};
        s.setDerotation(model);
        s.setDerotationNote("note");
        const AnalysisState before = AnalysisState::of(s);
        ASSERT_FALSE(before.referenceRGB.empty());

        // Another range, which would empty the exclusions.
        s.settings.firstFrame = 2;
        ProgressLog log;
        log.stopAt = c.stage;
        EXPECT_THROW(s.analyze(log.callback()), CancellationError);
        s.settings.firstFrame = 0;
        EXPECT_EQ(log.calls.back().first, c.stage);

        EXPECT_TRUE(s.analyzed);
        EXPECT_EQ(s.excluded, (std::set<int64_t>{1, 2}));
        EXPECT_EQ(s.derotation(), model);
        EXPECT_EQ(s.derotationNote(), "note");
        expectAnalysisAsBefore(before, s);
        EXPECT_EQ(s.stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
        EXPECT_EQ(threadCount(), threadsBefore);
    }

    // A completed analysis replaces the derotation state of the one before.
    planet->analyze(nullptr);
    EXPECT_FALSE(planet->derotation());
    EXPECT_FALSE(planet->derotationNote());

    // The cancellation error reads "Abgebrochen" in the user's language.
    DefaultsStore::shared().set("appLanguage", "en");
    EXPECT_STREQ(CancellationError().what(), "Cancelled");
}

TEST_F(SessionAnalysisTest, ColourCapturesAverageEveryPlane) {
    SyntheticCapture capture;
    capture.width = 16;
    capture.height = 12;
    capture.colorID = 100; // RGB
    std::vector<float> frame;
    for (int i = 0; i < 16 * 12; ++i) frame.insert(frame.end(), {0.2f, 0.4f, 0.6f});
    for (int i = 0; i < 4; ++i) capture.addFrame(frame);
    auto session = open(capture, "rgb.ser");
    ASSERT_EQ(session->channels(), 3);
    session->analyze(ignoreProgress);
    ASSERT_EQ(session->referenceRGB.size(), 3u * 16u * 12u);
    const size_t plane = 16 * 12;
    EXPECT_NEAR(session->referenceRGB[0], 51.0f / 255.0f, 1e-5f);
    EXPECT_NEAR(session->referenceRGB[plane + 5], 102.0f / 255.0f, 1e-5f);
    EXPECT_NEAR(session->referenceRGB[2 * plane + 7], 153.0f / 255.0f, 1e-5f);
}

TEST_F(SessionAnalysisTest, PixelsNoShiftedFrameReachesAreZero) {
    auto session = flatSession(3, 16, 12);
    session->frameIndices = {0, 1, 2};
    session->shifts = {{5, 0}, {5, 0}, {0, 0}};
    auto processor = session->makeProcessor(1);
    const auto average = session->averageFrames(*processor, {0, 1}, 0, 1, "x", ignoreProgress);
    ASSERT_EQ(average.luma.size(), 16u * 12u);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 16; ++x) {
            const float v = average.luma[static_cast<size_t>(y * 16 + x)];
            if (x + 5 <= 15)
                EXPECT_NEAR(v, 90.0f / 255.0f, 1e-6f) << x;
            else
                EXPECT_EQ(v, 0.0f) << x;
        }
}

TEST(DiscMeasureTest, CentroidAndBorder) {
    // A bright square at columns 10 … 13, rows 4 … 5 of a dark 20 × 10 image.
    std::vector<float> image(200, 0.0f);
    for (int y = 4; y <= 5; ++y)
        for (int x = 10; x <= 13; ++x) image[static_cast<size_t>(y * 20 + x)] = 1.0f;
    const auto [cx, cy] = FennikSession::centroid(image, 20, 10);
    EXPECT_FLOAT_EQ(cx, 11.5f);
    EXPECT_FLOAT_EQ(cy, 4.5f);
    EXPECT_FALSE(FennikSession::discTouchesBorder(image, 20, 10));

    // Flat: no pixel above the threshold, the centre.
    std::vector<float> flat(200, 0.3f);
    EXPECT_EQ(FennikSession::centroid(flat, 20, 10), (std::pair<float, float>{10.0f, 5.0f}));
    EXPECT_FALSE(FennikSession::discTouchesBorder(flat, 20, 10));
    EXPECT_EQ(FennikSession::centroid({}, 0, 0), (std::pair<float, float>{0.0f, 0.0f}));

    // Bright pixels in the first or last row or column touch the border.
    for (auto [x, y] : {std::pair{0, 5}, std::pair{19, 5}, std::pair{7, 0}, std::pair{7, 9}}) {
        auto touching = image;
        touching[static_cast<size_t>(y * 20 + x)] = 1.0f;
        EXPECT_TRUE(FennikSession::discTouchesBorder(touching, 20, 10)) << x << ", " << y;
    }
}

} // namespace

// Large images take the disc threshold from block sums on several threads
// when those sums are exact; the centroid must be the one of the plain sums
// in pixel order to the bit, with the exact path and without it.
TEST(DiscMeasureTest, LargeImagesMatchThePlainSumsToTheBit) {
    const int64_t W = 320, H = 240;
    const auto plainCentroid = [&](const std::vector<float>& image) {
        double sum = 0;
        float maximum = -std::numeric_limits<float>::infinity();
        for (float v : image) {
            sum += v;
            maximum = std::max(maximum, v);
        }
        const float mean = static_cast<float>(sum / static_cast<double>(image.size()));
        const float t = mean + 0.25f * (maximum - mean);
        double sw = 0, sx = 0, sy = 0;
        for (int64_t y = 0; y < H; ++y) {
            double rw = 0, rx = 0;
            for (int64_t x = 0; x < W; ++x) {
                const float v = image[static_cast<size_t>(y * W + x)];
                if (!(v > t)) continue;
                rw += static_cast<double>(v - t);
                rx += static_cast<double>(v - t) * static_cast<double>(x);
            }
            sw += rw;
            sx += rx;
            sy += rw * static_cast<double>(y);
        }
        return std::pair{static_cast<float>(sx / sw), static_cast<float>(sy / sw)};
    };
    struct Case {
        const char* name;
        float tiny;  // one pixel of this value, 0 for none
        float scale;
    };
    for (const Case c : {Case{"8-bit steps", 0.0f, 1.0f / 255.0f}, Case{"16-bit steps", 0.0f, 1.0f / 65535.0f},
                         Case{"a tiny value: plain sums", 1e-30f, 1.0f / 255.0f},
                         Case{"thousandths", 0.0f, 1e-3f}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 random(3);
        std::uniform_int_distribution<int> noise(0, 40);
        std::vector<float> image(static_cast<size_t>(W * H));
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) {
                const double r = std::hypot(static_cast<double>(x) - 171.3, static_cast<double>(y) - 97.8);
                const int level = (r < 60 ? 200 : 10) + noise(random);
                image[static_cast<size_t>(y * W + x)] = static_cast<float>(level) * c.scale;
            }
        if (c.tiny != 0) image[5] = c.tiny;
        const auto [px, py] = plainCentroid(image);
        const auto [cx, cy] = FennikSession::centroid(image, W, H);
        EXPECT_EQ(std::bit_cast<uint32_t>(cx), std::bit_cast<uint32_t>(px));
        EXPECT_EQ(std::bit_cast<uint32_t>(cy), std::bit_cast<uint32_t>(py));
        EXPECT_NEAR(cx, 171.3, 0.5);
    }
}
