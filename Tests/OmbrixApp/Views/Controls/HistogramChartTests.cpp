// The result histogram: its fixed axis marks and its lines in the channels'
// colours.

#include "Support/App/ViewTest.hpp"

#include "Views/Controls/HistogramChart.hpp"

#include <QChart>
#include <QLegend>
#include <QLineSeries>
#include <QValueAxis>

#include <gtest/gtest.h>

#include <map>

namespace fennik::test {
namespace {

class HistogramChartTest : public ViewTest {
protected:
    // Builds the chart on first call only, at a fixed 320×70 size, and shows it; later calls
    // return the same widget, so a test that calls lines() first gets a chart that existed before
    // the stack and must follow the model's updates.
    HistogramChart* chart() {
        if (!chart_) {
            chart_ = make<HistogramChart>(*model);
            chart_->resize(320, 70);
            chart_->show();
        }
        return chart_;
    }

    // Runs the full pipeline the chart listens to: open, quick settings, analysis, then stacking,
    // waiting for the worker to go idle after each run so the histogram is filled before the lines
    // are read.
    void stack(const std::filesystem::path& capture) {
        model->open(capture);
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        model->stack();
        ASSERT_TRUE(waitUntilIdle());
        // On failure, prints the model's message so an empty histogram shows why the stack
        // produced nothing.
        ASSERT_FALSE(model->histogram().empty()) << model->message().toStdString();
    }

    // The chart's lines by name, with their colours and point counts.
    std::map<QString, std::pair<QColor, qsizetype>> lines() {
        std::map<QString, std::pair<QColor, qsizetype>> found;
        // Only line series are kept; any other series the chart holds is skipped, and two lines
        // with one name would leave only the later one.
        for (QAbstractSeries* series : chart()->chart()->series()) {
            auto* line = qobject_cast<QLineSeries*>(series);
            if (line) found[line->name()] = {line->pen().color(), line->count()};
        }
        return found;
    }

    // The x axis marks: 0, 0.5 and 1, with no legend and no y axis.
    void expectFixedMarks() {
        QValueAxis* x = chart()->xAxis();
        EXPECT_EQ(x->min(), 0.0);
        EXPECT_EQ(x->max(), 1.0);
        EXPECT_EQ(x->tickType(), QValueAxis::TicksFixed);
        EXPECT_EQ(x->tickCount(), 3);
        EXPECT_TRUE(x->isVisible());
        EXPECT_TRUE(x->isGridLineVisible());
        EXPECT_FALSE(chart()->yAxis()->isVisible());
        EXPECT_FALSE(chart()->chart()->legend()->isVisible());
    }

    HistogramChart* chart_ = nullptr;
};

TEST(HistogramChartColours, EachChannelHasItsColour) {
    // The three channels are checked by hue alone: R at 0, G at 120, B at 240. L must equal Qt's
    // gray exactly.
    EXPECT_EQ(HistogramChart::channelColor("R").hue(), 0);
    EXPECT_EQ(HistogramChart::channelColor("G").hue(), 120);
    EXPECT_EQ(HistogramChart::channelColor("B").hue(), 240);
    EXPECT_EQ(HistogramChart::channelColor("L"), QColor(Qt::gray));
}

TEST_F(HistogramChartTest, AMonoResultDrawsOneGrayLineOverFixedMarks) {
    // With no capture there are no lines, yet the axis marks are already set, so they do not
    // depend on data.
    EXPECT_TRUE(lines().empty());
    expectFixedMarks();
    EXPECT_EQ(chart()->toolTip(), QStringLiteral("Histogramm (logarithmisch); Werte am rechten Rand = Sättigung"));
    EXPECT_EQ(chart()->height(), 70);

    stack(planet("mono.ser", 8));
    const auto found = lines();
    ASSERT_EQ(found.size(), 1u);
    ASSERT_TRUE(found.contains("L"));
    EXPECT_EQ(found.at("L").first, QColor(Qt::gray));
    // Each channel line has 128 points whatever the capture.
    EXPECT_EQ(found.at("L").second, 128);
    expectFixedMarks();
}

TEST_F(HistogramChartTest, AColourResultDrawsRedGreenAndBlueLines) {
    std::vector<FrameMotion> motion;
    // Offsets cycle with i: x takes 0, 0.5, 1.0; y takes 0, −0.5; the third value takes 0.3, 0.5,
    // 0.7.
    for (int i = 0; i < 6; ++i) motion.push_back({0.5 * (i % 3), -0.5 * (i % 2), 0.3 + 0.2 * (i % 3)});
    stack(writeCapture(colourPlanetCapture(96, 72, 20, motion, Dispersion{}, false), "colour.ser"));
    const auto found = lines();
    ASSERT_EQ(found.size(), 3u);
    for (const char* name : {"R", "G", "B"}) {
        ASSERT_TRUE(found.contains(name)) << name;
        EXPECT_EQ(found.at(name).first, HistogramChart::channelColor(name)) << name;
        EXPECT_EQ(found.at(name).second, 128) << name;
    }
    expectFixedMarks();

    // Another capture clears the results and with them the lines.
    model->open(planet("next.ser", 4));
    // Opening a new capture drops the stacked result, so refreshing the histogram must remove all
    // three lines.
    model->updateHistogram();
    EXPECT_TRUE(lines().empty());
}

} // namespace
} // namespace fennik::test
