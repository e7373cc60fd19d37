// Result inspection, frame browsing, exclusions and alignment-point editing.

#include "Support/App/RunTest.hpp"

#include "Engine/Session/FennikSession.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace fennik::test {
namespace {

class ModelInspection : public RunTest {
protected:
    // Opens `url`, analyses it through the model with the quick settings and
    // waits for the end.
    void openAndAnalyse(const std::filesystem::path& url) {
        model->open(url);
        ASSERT_TRUE(model->session());
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_TRUE(model->session()->analyzed) << model->message().toStdString();
    }

    void stackAndWait() {
        model->stack();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_FALSE(model->results().empty()) << model->message().toStdString();
    }

    // The weighted centre of the bright part of a display image's red bytes.
    static std::pair<double, double> brightCentre(const DisplayImage& image) {
        double sum = 0, sx = 0, sy = 0;
        for (int64_t y = 0; y < image.height; ++y)
            for (int64_t x = 0; x < image.width; ++x) {
                const double v = image.rgbx[static_cast<size_t>(y * image.bytesPerRow() + 4 * x)];
                if (v < 128) continue;
                sum += v;
                sx += v * static_cast<double>(x);
                sy += v * static_cast<double>(y);
            }
        return {sx / sum, sy / sum};
    }
};

// ---- histogram --------------------------------------------------------------------------

TEST(ModelHistogram, BinsChannelsAndStride) {
    struct Case {
        int64_t width, height, channels;
        std::vector<std::string> names;
        double counted; // samples per channel after the stride
    };
    for (const Case& c : {Case{100, 100, 1, {"L"}, 10000},
                          Case{1000, 1000, 3, {"R", "G", "B"}, 500000}, // stride 2
                          Case{999, 1001, 1, {"L"}, 500000},            // 999 999 pixels: stride 2
                          Case{400, 1000, 1, {"L"}, 400000}}) {         // 400 000 pixels: stride 1
        SCOPED_TRACE(c.width * c.height);
        // Every sample at full scale: all counted samples land in bin 127.
        const StackResult result(50, 1, c.width, c.height, c.channels,
                                 std::vector<float>(static_cast<size_t>(c.width * c.height * c.channels), 1.0f));
        const auto bins = AppModel::histogramOf(result);
        ASSERT_EQ(bins.size(), size_t(128 * c.channels));
        std::set<int64_t> ids;
        for (size_t i = 0; i < bins.size(); ++i) {
            const AppModel::HistBin& bin = bins[i];
            const size_t channel = i / 128;
            const size_t index = i % 128;
            ids.insert(bin.id);
            EXPECT_EQ(bin.id, int64_t(i));
            EXPECT_EQ(bin.channel, c.names[channel]);
            EXPECT_DOUBLE_EQ(bin.x, double(index) / 127.0);
            EXPECT_DOUBLE_EQ(bin.count, index == 127 ? std::log10(c.counted + 1) : 0.0) << i;
        }
        EXPECT_EQ(ids.size(), bins.size());
    }
}

TEST(ModelHistogram, ZerosNegativesAndSamplesThatAreNoNumbers) {
    // All zero: the peak is 1e-6 and every sample is in bin 0.
    const auto zeros = AppModel::histogramOf(StackResult(50, 1, 10, 10, 1, std::vector<float>(100, 0.0f)));
    ASSERT_EQ(zeros.size(), 128u);
    EXPECT_DOUBLE_EQ(zeros[0].count, std::log10(101.0));
    for (size_t i = 1; i < 128; ++i) EXPECT_EQ(zeros[i].count, 0.0) << i;

    // Not-a-number and infinite samples are left out of the peak and the
    // counts; a huge negative sample (whose quotient overflows) and a small
    // one fall in bin 0; the largest finite sample is the peak.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const std::vector<float> odd{nan, inf, -inf, -3e38f, -0.25f, 0.5f, 2.0f, nan};
    const auto bins = AppModel::histogramOf(StackResult(50, 1, 4, 2, 1, odd));
    ASSERT_EQ(bins.size(), 128u);
    EXPECT_DOUBLE_EQ(bins[0].count, std::log10(3.0));
    EXPECT_DOUBLE_EQ(bins[31].count, std::log10(2.0)); // 0.5 / 2 × 127 = 31.75
    EXPECT_DOUBLE_EQ(bins[127].count, std::log10(2.0));
    double total = 0;
    for (const auto& bin : bins) total += std::pow(10.0, bin.count) - 1;
    EXPECT_NEAR(total, 4.0, 1e-9);

    // No channels, no pixels, or fewer samples than the size says: nothing.
    EXPECT_TRUE(AppModel::histogramOf(StackResult(50, 1, 4, 4, 0, {})).empty());
    EXPECT_TRUE(AppModel::histogramOf(StackResult(50, 1, 0, 4, 1, {})).empty());
    EXPECT_TRUE(AppModel::histogramOf(StackResult(50, 1, 4, 4, 1, std::vector<float>(15, 1.0f))).empty());
}

TEST_F(ModelInspection, TheHistogramFollowsTheSelectedResult) {
    model->open(planet("h.ser", 8));
    useQuickSettings({25, 50});
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    stackAndWait();
    ASSERT_EQ(model->results().size(), 2u);
    // The stack's completion computed the first result's bins.
    EXPECT_EQ(model->histogram(), AppModel::histogramOf(model->results()[0]));
    EXPECT_EQ(model->histogram().size(), 128u);

    model->setSelectedResult(1);
    model->updateHistogram();
    EXPECT_EQ(model->histogram(), AppModel::histogramOf(model->results()[1]));
    for (qint64 invalid : {-1, 2, 99}) {
        model->setSelectedResult(invalid);
        model->updateHistogram();
        EXPECT_TRUE(model->histogram().empty()) << invalid;
    }
}

// ---- the best frame ---------------------------------------------------------------------

TEST_F(ModelInspection, TheBestFrameIsCroppedLikeTheStackAndMovedByItsShift) {
    // The sharpest frame is 0; frame 1, next in line, sits 5 px right and
    // 4 px up of it, so its global shift is far from zero.
    std::vector<FrameMotion> motion{{0, 0, 0.3}, {5, -4, 0.6}};
    for (int i = 0; i < 6; ++i) motion.push_back({1.0 * (i % 3) - 1, 1.0, 1.5 + 0.2 * i});
    openAndAnalyse(writeCapture(planetCapture(160, 120, 18, motion, 4), "crop.ser"));
    ASSERT_EQ(model->session()->ranking.at(0), 0);
    ASSERT_EQ(model->session()->ranking.at(1), 1);
    stackAndWait();
    const StackResult& result = model->results()[0];
    ASSERT_LT(result.width(), 160) << "the stack was not cropped";
    const DisplayImageRef stacked = model->image();
    const QSizeF size = model->imageSize();

    // With frame 0 excluded by the user, frame 1 is the best usable one: it
    // is shown in the stack's box moved by its shift, so the disc sits where
    // the stack has it.
    model->setFrameIndex(0);
    model->toggleExcludeCurrent();
    model->toggleBestFrame();
    ASSERT_TRUE(model->showingBestFrame());
    ASSERT_TRUE(model->image());
    EXPECT_EQ(model->image()->width, result.width());
    EXPECT_EQ(model->image()->height, result.height());
    EXPECT_EQ(model->imageSize(), size);
    const auto [fx, fy] = brightCentre(*model->image());
    const auto [sx, sy] = brightCentre(*stacked);
    EXPECT_NEAR(fx, sx, 1.0);
    EXPECT_NEAR(fy, sy, 1.0);
    // The box without the shift would miss by the shift.
    const Shift2D shift = model->session()->shifts.at(1);
    ASSERT_GT(std::hypot(shift.x, shift.y), 5.0);

    // And back to the stack.
    model->toggleBestFrame();
    EXPECT_FALSE(model->showingBestFrame());
    EXPECT_EQ(model->image(), stacked);

    // Without a crop the whole frame is shown.
    StackSettings s = model->settings();
    s.autoCrop = false;
    model->setSettings(s);
    stackAndWait();
    ASSERT_EQ(model->results()[0].width(), 160);
    model->toggleBestFrame();
    ASSERT_TRUE(model->showingBestFrame());
    EXPECT_EQ(model->image()->width, 160);
    EXPECT_EQ(model->image()->height, 120);
}

TEST_F(ModelInspection, TheBestFrameNeedsAnAnalysisAndASelectedResult) {
    model->toggleBestFrame(); // no session
    model->open(planet("b.ser", 6));
    model->toggleBestFrame(); // not analysed
    EXPECT_FALSE(model->showingBestFrame());
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    model->toggleBestFrame(); // no results
    EXPECT_FALSE(model->showingBestFrame());
    stackAndWait();
    model->setSelectedResult(3);
    model->toggleBestFrame();
    EXPECT_FALSE(model->showingBestFrame());
}

// ---- frame browsing -----------------------------------------------------------------------

TEST_F(ModelInspection, TheSliderWalksTheRankingOfTheAnalysedRange) {
    EXPECT_EQ(model->sliderRange(), 1); // no capture
    EXPECT_FALSE(model->currentPosition());
    model->open(planet("range.ser", 10));
    EXPECT_EQ(model->sliderRange(), 10);
    model->setBrowseSorted(true);
    EXPECT_EQ(model->frameNumber(3), 3); // not analysed: capture order
    EXPECT_EQ(model->sliderRange(), 10);

    // Frames 2 … 7: positions 0 … 5 are not frame numbers.
    StackSettings s = model->settings();
    s.firstFrame = 2;
    s.lastFrame = 7;
    model->setSettings(s);
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    const auto ranking = model->session()->ranking;
    ASSERT_EQ(ranking.size(), 6u);
    EXPECT_EQ(model->sliderRange(), 6);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(model->frameNumber(int64_t(i)), 2 + ranking[i]) << i;
    // The slider position of the shown frame is its rank; a frame the
    // ranking does not hold has none.
    for (size_t i = 0; i < 6; ++i) {
        model->setFrameIndex(model->frameNumber(int64_t(i)));
        EXPECT_EQ(model->sliderPosition(), std::optional<int64_t>(int64_t(i))) << i;
    }
    model->setFrameIndex(8);
    EXPECT_EQ(model->sliderPosition(), std::nullopt);
    for (int64_t outside : {int64_t(-1), int64_t(6), std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min()})
        EXPECT_EQ(model->frameNumber(outside), outside);

    model->setBrowseSorted(false);
    EXPECT_EQ(model->sliderRange(), 10);
    EXPECT_EQ(model->frameNumber(4), 4);
    EXPECT_EQ(model->sliderPosition(), std::optional<int64_t>(8));

    struct Case {
        qint64 frame;
        std::optional<int64_t> position;
    };
    for (const Case& c : {Case{2, 0}, Case{7, 5}, Case{1, std::nullopt}, Case{8, std::nullopt},
                          Case{std::numeric_limits<qint64>::min(), std::nullopt},
                          Case{std::numeric_limits<qint64>::max(), std::nullopt}}) {
        model->setFrameIndex(c.frame);
        EXPECT_EQ(model->currentPosition(), c.position) << c.frame;
    }
}

// ---- exclusions -----------------------------------------------------------------------------

TEST_F(ModelInspection, ExcludingTheShownFrameAndTakingItBack) {
    model->open(planet("x.ser", 8));
    StackSettings s = model->settings();
    s.firstFrame = 2;
    model->setSettings(s);
    model->setFrameIndex(4);
    model->toggleExcludeCurrent(); // not analysed: nothing
    EXPECT_TRUE(model->session()->excluded.empty());
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());

    model->toggleExcludeCurrent();
    EXPECT_EQ(model->session()->excluded, (std::set<int64_t>{2}));
    EXPECT_EQ(model->excludedPositions(), (PositionSet{2}));
    model->toggleExcludeCurrent();
    EXPECT_TRUE(model->session()->excluded.empty());
    EXPECT_TRUE(model->excludedPositions().empty());

    // A frame outside the analysed range has no position.
    model->setFrameIndex(1);
    model->toggleExcludeCurrent();
    EXPECT_TRUE(model->session()->excluded.empty());
}

TEST_F(ModelInspection, ExcludingTheWorstAndTakingEveryoneBack) {
    // 95 frames, the first 5 with the disc at the border: the analysis
    // excludes those itself.
    std::vector<FrameMotion> motion;
    for (int i = 0; i < 95; ++i) motion.push_back({i < 5 ? 44.0 : 0.3 * (i % 7), 0.2 * (i % 5), 0.4 + 0.1 * (i % 6)});
    model->open(writeCapture(planetCapture(128, 96, 24, motion, 2), "worst.ser"));
    StackSettings s = model->settings();
    s.alignMode = StackSettings::AlignMode::planet; // the disc at the margin looks like a surface
    model->setSettings(s);
    model->excludeWorst(10); // not analysed: nothing
    EXPECT_TRUE(model->session()->excluded.empty());
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(model->session()->analyzed);
    ASSERT_EQ(model->autoExcludedCount(), 5);
    const std::vector<int64_t> ranking = model->session()->ranking;
    ASSERT_EQ(ranking.size(), 95u);
    const auto worst = [&](size_t k) { return std::set<int64_t>(ranking.end() - long(k), ranking.end()); };

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double percent;
        size_t excluded;
    };
    for (const Case& c : {Case{10, 9}, Case{25, 23}, Case{0, 0}, Case{1, 0}, Case{1.06, 1}, Case{-5, 0},
                          Case{100, 95}, Case{150, 95}, Case{1e308, 95}, Case{nan, 0}, Case{inf, 95}, Case{-inf, 0}}) {
        model->includeAllFrames();
        ASSERT_TRUE(model->excludedPositions().empty());
        model->excludeWorst(c.percent);
        EXPECT_EQ(model->session()->excluded, worst(c.excluded)) << c.percent;
        EXPECT_EQ(model->excludedPositions(), worst(c.excluded)) << c.percent;
    }

    // Earlier exclusions stay, and even 0 % copies the session's set.
    model->includeAllFrames();
    model->setFrameIndex(ranking[0]);
    model->toggleExcludeCurrent();
    model->session()->excluded.insert(ranking[1]);
    model->excludeWorst(0);
    EXPECT_EQ(model->excludedPositions(), (PositionSet{ranking[0], ranking[1]}));
    model->excludeWorst(10);
    EXPECT_EQ(model->excludedPositions().size(), 11u);

    // Taking everyone back leaves the analysis's own exclusions.
    model->includeAllFrames();
    EXPECT_TRUE(model->session()->excluded.empty());
    EXPECT_TRUE(model->excludedPositions().empty());
    EXPECT_EQ(model->autoExcludedCount(), 5);
    EXPECT_EQ(model->session()->autoExcluded.size(), 5u);
}

// ---- alignment points -------------------------------------------------------------------------

TEST_F(ModelInspection, PointClicksAtTheMarginAndTheRemovalRadius) {
    model->editAP(QPointF(60, 60), false); // no capture: nothing
    EXPECT_TRUE(model->aps().empty());
    model->open(writeCapture(numberedFrames(200, 160, 2), "points.ser"));
    StackSettings s = model->settings();
    s.apSize = 64;
    s.searchRadius = 16; // margin 18
    model->setSettings(s);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Click {
        double x, y;
        APList after;
    };
    const std::vector<Click> clicks{
        {40, 40, {}},                 // left 8 below the margin
        {50, 60, {{18, 28}}},         // left 18 is the margin, top 28: fits
        {49.9, 60, {}},               // truncated to 49: left 17
        {nan, 60, {}},                // no number
        {60, inf, {}},                // infinitely far
        {1e10, 60, {}},               // no 32-bit coordinate
        {-1e10, -1e10, {}},
        {-0.5, 60, {}},               // truncated to 0
    };
    // Each click on an empty list.
    for (size_t i = 0; i < clicks.size(); ++i) {
        model->clearAPs();
        model->editAP(QPointF(clicks[i].x, clicks[i].y), false);
        EXPECT_EQ(model->aps(), clicks[i].after) << i;
        EXPECT_EQ(model->session()->aps, model->aps()) << i;
    }

    // The far edges: left + 64 + 18 ≤ 200 and top + 64 + 18 ≤ 160.
    struct Edge {
        double x, y;
        bool added;
    };
    for (const Edge& e : {Edge{150, 60, true}, Edge{151, 60, false}, Edge{60, 110, true}, Edge{60, 111, false},
                          Edge{150.99, 110.99, true}}) {
        model->clearAPs();
        model->editAP(QPointF(e.x, e.y), false);
        EXPECT_EQ(model->aps().size(), e.added ? 1u : 0u) << e.x << "," << e.y;
    }

    // Removal: the centre of (28, 28) is (60, 60); closer than 64 removes it.
    struct Removal {
        double x, y;
        bool removed;
    };
    for (const Removal& r : {Removal{60 + 63, 60, true}, Removal{60 + 64, 60, false}, Removal{60, 60 - 63.9, true},
                             Removal{nan, 60, false}, Removal{-inf, 60, false}}) {
        model->clearAPs();
        model->editAP(QPointF(60, 60), false);
        ASSERT_EQ(model->aps(), (APList{{28, 28}}));
        model->editAP(QPointF(r.x, r.y), true);
        EXPECT_EQ(model->aps().empty(), r.removed) << r.x << "," << r.y;
        EXPECT_EQ(model->session()->aps, model->aps());
    }

    // Two points equally near: the earlier one goes.
    model->clearAPs();
    model->editAP(QPointF(60, 60), false);  // (28, 28)
    model->editAP(QPointF(100, 60), false); // (68, 28)
    model->editAP(QPointF(80, 60), true);
    EXPECT_EQ(model->aps(), (APList{{68, 28}}));
    EXPECT_EQ(model->session()->aps, model->aps());
}

TEST_F(ModelInspection, BoxSizesOfAPresetsExtremesAreHeldToTheProcessingRange) {
    model->open(writeCapture(numberedFrames(200, 160, 2), "extreme.ser"));
    StackSettings s = model->settings();
    for (int64_t size : {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(), int64_t(0)}) {
        s.apSize = size;
        s.searchRadius = std::numeric_limits<int64_t>::max();
        model->setSettings(s);
        model->clearAPs();
        // No arithmetic overflows; the box the passes would use (256, or 16)
        // with the radius they would use (24) decides.
        model->editAP(QPointF(60, 60), false);
        model->editAP(QPointF(60, 60), true);
        EXPECT_TRUE(model->aps().empty()) << size;
    }
}

TEST_F(ModelInspection, TheGridIsPlacedByTheSessionAndClearedFromBoth) {
    model->placeAPGrid(); // no capture: nothing
    model->clearAPs();
    EXPECT_TRUE(model->aps().empty());
    model->open(planet("grid.ser", 6));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());

    StackSettings s = model->settings();
    s.apSize = 24;
    s.apMinBrightness = 0.3f;
    model->setSettings(s);
    model->placeAPGrid();
    EXPECT_EQ(model->session()->settings, model->settings());
    EXPECT_FALSE(model->aps().empty());
    EXPECT_EQ(model->aps(), model->session()->gridAPs(24));
    EXPECT_EQ(model->session()->aps, model->aps());

    model->clearAPs();
    EXPECT_TRUE(model->aps().empty());
    EXPECT_TRUE(model->session()->aps.empty());
}

TEST_F(ModelInspection, ANewAPSizeMovesAnAutomaticGridAndKeepsHandPlacedPoints) {
    openAndAnalyse(planet("size.ser", 8)); // 96 × 72, grid of 32-pixel boxes
    auto setSize = [&](int64_t size) {
        StackSettings s = model->settings();
        s.apSize = size;
        model->setSettings(s);
    };
    // The points whose box of `size` lies inside the 96 × 72 frame.
    auto fitting = [](const APList& points, int64_t size) {
        APList inside;
        for (const AlignmentPoint& a : points)
            if (a.x >= 0 && a.y >= 0 && a.x + size <= 96 && a.y + size <= 72) inside.push_back(a);
        return inside;
    };

    // The analysis's grid, and one placed by the button, follow the size.
    for (int64_t size : {24, 40}) {
        setSize(size);
        EXPECT_EQ(model->aps(), model->session()->gridAPs(size)) << size;
        EXPECT_EQ(model->session()->aps, model->aps()) << size;
        EXPECT_EQ(model->usableAPs(), model->aps()) << size;
    }
    model->placeAPGrid();
    setSize(24);
    EXPECT_EQ(model->aps(), model->session()->gridAPs(24));

    // A point added by hand near the right edge: the points stay where they
    // are at a larger size, and only those whose box still fits count.
    StackSettings s = model->settings();
    s.searchRadius = 4; // margin 6
    model->setSettings(s);
    model->editAP(QPointF(78, 36), false); // corner (66, 24): fits 24, not 32
    const APList edited = model->aps();
    ASSERT_EQ(edited.back(), (AlignmentPoint{66, 24}));
    setSize(32);
    EXPECT_EQ(model->aps(), edited);
    const APList usable = model->usableAPs();
    EXPECT_EQ(usable, fitting(edited, 32));
    EXPECT_FALSE(usable.empty());
    EXPECT_LT(usable.size(), edited.size());

    // The stack uses what is counted: its name carries that count.
    stackAndWait();
    EXPECT_EQ(model->session()->aps, usable);
    ASSERT_FALSE(model->writtenFiles().empty());
    const std::string written = model->writtenFiles()[0].filename().string();
    EXPECT_NE(written.find("_ap" + std::to_string(usable.size()) + "."), std::string::npos) << written;

    // Back at the size they were placed for, every point counts again.
    setSize(24);
    EXPECT_EQ(model->aps(), edited);
    EXPECT_EQ(model->usableAPs(), edited);

    // A click removes only a point that is shown: here the one at the
    // centre of the hidden point's box is far from the shown one.
    model->clearAPs();
    model->editAP(QPointF(24, 24), false); // corner (12, 12)
    model->editAP(QPointF(78, 36), false);
    setSize(32);
    ASSERT_EQ(model->usableAPs(), (APList{{12, 12}}));
    model->editAP(QPointF(82, 40), true);
    EXPECT_EQ(model->aps(), (APList{{12, 12}, {66, 24}}));

    // Only points that a larger box pushes out: none counts, and the stack
    // says so rather than stacking something else.
    setSize(24);
    model->clearAPs();
    model->editAP(QPointF(78, 36), false);
    setSize(32);
    EXPECT_EQ(model->aps(), (APList{{66, 24}}));
    EXPECT_TRUE(model->usableAPs().empty());
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Fehler: Keine Alignment-Punkte gesetzt");
}

// ---- while a run holds the session ------------------------------------------------------------

TEST_F(ModelInspection, NothingWritesTheSessionWhileARunHoldsIt) {
    latch();
    openAndAnalyse(planet("held.latched", 8));
    stackAndWait(); // results, so the best frame could be asked for
    const SessionRef running = model->session();
    model->setFrameIndex(3);
    model->toggleExcludeCurrent();
    model->editAP(QPointF(30, 30), false);
    const APList aps = model->aps();
    const std::set<int64_t> excluded = running->excluded;
    const StackSettings sessionSettings = running->settings;
    ASSERT_EQ(excluded, (std::set<int64_t>{3}));
    model->setBrowseSorted(true);
    const int64_t range = model->sliderRange();
    const int64_t second = model->frameNumber(1);

    // A stack stops in its first frame read.
    latch().hold();
    model->stack();
    ASSERT_TRUE(model->busy());
    ASSERT_TRUE(latch().waitForBlockedReads(1));
    ASSERT_TRUE(model->sessionInUse());

    StackSettings changed = model->settings();
    changed.apSize = 24;
    model->setSettings(changed);
    model->setFrameIndex(4);
    model->toggleExcludeCurrent();
    model->excludeWorst(50);
    model->includeAllFrames();
    model->placeAPGrid();
    model->clearAPs();
    model->editAP(QPointF(40, 40), false);
    model->editAP(QPointF(30, 30), true);
    model->toggleBestFrame();
    EXPECT_EQ(model->aps(), aps);
    EXPECT_EQ(model->excludedPositions(), (PositionSet{3}));
    EXPECT_FALSE(model->showingBestFrame());
    // The reads go on from the copies.
    EXPECT_EQ(model->sliderRange(), range);
    EXPECT_EQ(model->frameNumber(1), second);
    EXPECT_EQ(model->currentPosition(), 4);

    // A capture opened meanwhile is the model's own again.
    model->open(writeCapture(numberedFrames(200, 160, 2), "other.ser"));
    EXPECT_FALSE(model->sessionInUse());
    changed = model->settings();
    changed.apSize = 24;
    model->setSettings(changed);
    model->editAP(QPointF(60, 60), false);
    EXPECT_EQ(model->aps(), (APList{{48, 48}}));
    EXPECT_EQ(model->session()->aps, model->aps());
    model->clearAPs();
    EXPECT_TRUE(model->session()->aps.empty());

    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    // The stacked session kept what it had when the run began.
    EXPECT_EQ(running->aps, aps);
    EXPECT_EQ(running->excluded, excluded);
    EXPECT_EQ(running->settings, sessionSettings);
}

TEST_F(ModelInspection, EditingWorksAgainWhenTheRunHasEnded) {
    latch();
    model->open(planet("again.latched", 8));
    useQuickSettings();
    startHeldAnalysis();
    model->editAP(QPointF(40, 40), false);
    model->placeAPGrid();
    EXPECT_TRUE(model->aps().empty());
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_FALSE(model->sessionInUse());

    model->clearAPs();
    model->editAP(QPointF(40, 40), false); // 32-px box, margin 8: corner (24, 24)
    EXPECT_EQ(model->aps(), (APList{{24, 24}}));
    model->setFrameIndex(0);
    model->toggleExcludeCurrent();
    EXPECT_EQ(model->session()->excluded, (std::set<int64_t>{0}));
}

} // namespace
} // namespace fennik::test
