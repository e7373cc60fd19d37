// The quality chart: where its curves, rules and red points lie, the
// exclusion line and its menu.

#include "Support/App/ViewTest.hpp"

#include "Views/Controls/QualityChart.hpp"

#include <QAbstractButton>
#include <QAction>
#include <QChart>
#include <QChartView>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QScatterSeries>
#include <QTest>
#include <QValueAxis>

#include <gtest/gtest.h>

#include <limits>

namespace fennik::test {
namespace {

class QualityChartTest : public ViewTest {
protected:
    // Waits until the window is exposed, because the plot area used for pixel positions is only
    // laid out once the view is shown.
    QualityChart* chart() {
        if (!chart_) {
            chart_ = make<QualityChart>(*model);
            chart_->resize(400, 240);
            chart_->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(chart_));
        }
        return chart_;
    }

    // An analysed 8-frame planet.
    void analyse(const std::string& name = "planet.ser") {
        // An 8-frame capture makes each frame position a multiple of 100/7 on the x axis.
        model->open(planet(name, 8));
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(model->qualityByFrame().size(), 8u);
    }

    // Copies the settings, swaps in the percentages and sets them back; the chart redraws its
    // rules from this settings change alone.
    void setPercents(std::vector<double> percents) {
        StackSettings s = model->settings();
        s.stackPercents = std::move(percents);
        model->setSettings(s);
    }

    // Finds a menu action by its object name, not by its translated text.
    QAction* menuEntry(const char* name) { return child<QAction>(*chart()->excludeMenu(), name); }

    QualityChart* chart_ = nullptr;
};

TEST_F(QualityChartTest, OnePointAndNoPointsLieAtZero) {
    // framePosition(i, n) spreads n frames over 0…100 as i·100/(n−1). For example, 3 of 5 gives
    // 3·100/4 = 75, and the last frame gives 100. With n of 0 or 1 it gives 0 instead of dividing
    // by zero.
    EXPECT_EQ(QualityChart::framePosition(0, 1), 0.0);
    EXPECT_EQ(QualityChart::framePosition(0, 0), 0.0);
    EXPECT_EQ(QualityChart::framePosition(3, 5), 75.0);
    EXPECT_EQ(QualityChart::framePosition(4, 5), 100.0);
}

TEST_F(QualityChartTest, TheCurvesSpanTheAxisInCaptureOrderAndRanked) {
    EXPECT_EQ(chart()->framesSeries()->count(), 0);
    analyse();
    const QualitySeries& byFrame = model->qualityByFrame();
    const QList<QPointF> frames = chart()->framesSeries()->points();
    ASSERT_EQ(frames.size(), 8);
    for (int i = 0; i < 8; ++i) {
        // Frame i lies at i·100/7, so frame 7 reaches exactly 100.
        EXPECT_DOUBLE_EQ(frames[i].x(), i * 100.0 / 7) << i;
        EXPECT_DOUBLE_EQ(frames[i].y(), byFrame[size_t(i)].q) << i;
    }
    const QualitySeries& sorted = model->qualitySorted();
    const QList<QPointF> ranked = chart()->sortedSeries()->points();
    ASSERT_EQ(ranked.size(), 8);
    for (int i = 0; i < 8; ++i) {
        // The ranked curve takes its x values from the model's sorted series rather than computing
        // them itself, yet these still run from 0 to 100.
        EXPECT_DOUBLE_EQ(ranked[i].x(), sorted[size_t(i)].x);
        EXPECT_DOUBLE_EQ(ranked[i].y(), sorted[size_t(i)].q);
    }
    EXPECT_EQ(ranked.front().x(), 0.0);
    EXPECT_EQ(ranked.back().x(), 100.0);
    // The scales stay fixed whatever the data.
    for (QAbstractAxis* axis : chart()->chartView()->chart()->axes()) {
        const auto* value = qobject_cast<QValueAxis*>(axis);
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->min(), 0.0);
        EXPECT_EQ(value->max(), axis->orientation() == Qt::Horizontal ? 100.0 : 1.0);
    }
}

TEST_F(QualityChartTest, OneDashedRulePerStackPercentage) {
    chart();
    ASSERT_EQ(chart()->rules().size(), 1u); // the default 50 %
    QChart* plot = chart()->chartView()->chart();
    const QRectF area = plot->plotArea();
    QLineSeries* middle = chart()->rules()[0];
    EXPECT_EQ(middle->points(), (QList<QPointF>{{50, 0}, {50, 1}}));
    // The 50 % rule maps to the horizontal centre of the plot area, within half a pixel.
    EXPECT_NEAR(plot->mapToPosition(middle->points()[0], middle).x(), area.center().x(), 0.5);
    EXPECT_EQ(middle->pen().dashPattern(), (QList<qreal>{4, 3}));
    EXPECT_EQ(middle->pen().widthF(), 1.0);

    // Changing the percentages moves the rules at once, before any stack.
    setPercents({25, 100});
    ASSERT_EQ(chart()->rules().size(), 2u);
    QLineSeries* right = chart()->rules()[1];
    EXPECT_EQ(chart()->rules()[0]->points()[0].x(), 25.0);
    EXPECT_EQ(right->points(), (QList<QPointF>{{100, 0}, {100, 1}}));
    EXPECT_NEAR(plot->mapToPosition(right->points()[0], right).x(), area.right(), 0.5);
    EXPECT_NEAR(plot->mapToPosition(right->points()[1], right).y(), area.top(), 0.5);

    // The red points stay the last series, drawn over the rules.
    EXPECT_EQ(plot->series().back(), chart()->excludedSeries());
    setPercents({});
    EXPECT_TRUE(chart()->rules().empty());
    EXPECT_EQ(plot->series().size(), 3);

    // What no stack uses draws nothing: values that are no number, repeats,
    // and entries beyond the hundred a stack takes.
    setPercents({std::numeric_limits<double>::quiet_NaN(), 50, 50, 120});
    ASSERT_EQ(chart()->rules().size(), 2u);
    EXPECT_EQ(chart()->rules()[1]->points()[0].x(), 120.0);
    std::vector<double> endless;
    for (int i = 0; i < 100000; ++i) endless.push_back(0.001 * i);
    setPercents(endless);
    EXPECT_EQ(chart()->rules().size(), 100u);
}

TEST_F(QualityChartTest, RedPointsOnlyForPositionsOfTheAnalysedRange) {
    analyse();
    // 25 % of 8 frames is 2: the two last in the ranking.
    model->excludeWorst(25); // the worst 2 of 8
    const std::vector<int64_t>& ranking = model->sessionFigures().ranking;
    const QualitySeries& byFrame = model->qualityByFrame();
    // A position left over from a longer range is counted but not drawn.
    model->session()->excluded.insert(8);
    model->session()->excluded.insert(40);
    model->refreshExclusions();
    ASSERT_EQ(model->excludedPositions().size(), 4u);

    QList<QPointF> expected;
    // Putting the positions in a std::set sorts them, so the expected points follow capture order,
    // as the series does.
    for (int64_t p : std::set<int64_t>{ranking[6], ranking[7]})
        expected.append(QPointF(p * 100.0 / 7, byFrame[size_t(p)].q));
    EXPECT_EQ(chart()->excludedSeries()->points(), expected);
    EXPECT_EQ(chart()->excludedSeries()->markerSize(), 12.0);
    EXPECT_EQ(chart()->excludedSeries()->color(), QColor(Qt::red));
    EXPECT_EQ(chart()->exclusionLine()->text(), QStringLiteral("Ausgeschlossen: 4 (automatisch: 0)"));
}

TEST_F(QualityChartTest, TakingAllBackKeepsTheAutomaticCount) {
    // 20 frames, the first 3 with the disc at the border: the analysis
    // excludes those itself.
    std::vector<FrameMotion> motion;
    // In the first 3 frames, an x offset of 44 pushes the disc to the border; the other frames
    // move by fractions of a pixel.
    for (int i = 0; i < 20; ++i) motion.push_back({i < 3 ? 44.0 : 0.3 * (i % 7), 0.2 * (i % 5), 0.4 + 0.1 * (i % 6)});
    model->open(writeCapture(planetCapture(128, 96, 24, motion, 2), "border.ser"));
    StackSettings s = model->settings();
    s.alignMode = StackSettings::AlignMode::planet;
    model->setSettings(s);
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(model->autoExcludedCount(), 3);

    // Worst 25 % of 20 frames is 5. The count stays 5 even with the 3 automatic exclusions.
    menuEntry("excludeWorst25")->trigger();
    EXPECT_EQ(model->excludedPositions().size(), 5u);
    EXPECT_EQ(chart()->exclusionLine()->text(), QStringLiteral("Ausgeschlossen: 5 (automatisch: 3)"));
    menuEntry("excludeWorst10")->trigger(); // the worst 2 are among them already
    EXPECT_EQ(model->excludedPositions().size(), 5u);

    // Including all clears every exclusion, but the line still reports the analysis's own count of
    // 3.
    menuEntry("includeAll")->trigger();
    EXPECT_TRUE(model->excludedPositions().empty());
    EXPECT_EQ(chart()->excludedSeries()->count(), 0);
    EXPECT_EQ(chart()->exclusionLine()->text(), QStringLiteral("Ausgeschlossen: 0 (automatisch: 3)"));
}

TEST_F(QualityChartTest, TheMenuWaitsWhileARunHoldsTheCapture) {
    // Reads of a capture whose name ends in ".latched" block once the latch is set, which keeps
    // the next run busy.
    latch(); // reads pass until the latch holds them
    model->open(planet("held.latched", 8));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    auto* button = child<QAbstractButton>(*chart(), "excludeMenuButton");
    EXPECT_TRUE(button->isEnabled());

    startHeldAnalysis();
    EXPECT_FALSE(button->isEnabled());
    // Triggering the action directly gets past the disabled button, so the model must refuse the
    // exclusion itself.
    menuEntry("excludeWorst25")->trigger(); // refused by the model as well
    EXPECT_TRUE(model->excludedPositions().empty());
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(button->isEnabled());
}

TEST_F(QualityChartTest, EnglishTexts) {
    L10n::setOverride(L10n::Language::en);
    EXPECT_EQ(chart()->title(), QStringLiteral("Quality (gray: sorted, % axis · green: capture order)"));
    EXPECT_EQ(chart()->exclusionLine()->text(), QStringLiteral("Excluded: 0 (automatic: 0)"));
    QStringList entries;
    for (QAction* entry : chart()->excludeMenu()->actions())
        entries << (entry->isSeparator() ? QStringLiteral("-") : entry->text());
    EXPECT_EQ(entries, QStringList({"Worst 10%", "Worst 25%", "-", "Include all again"}));
}

} // namespace
} // namespace fennik::test
