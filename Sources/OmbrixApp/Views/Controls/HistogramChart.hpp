#pragma once
// The result histogram of the stacking panel: one line per channel over the
// model's histogram bins (logarithmic counts), coloured by channel, with the
// x axis marked at 0, 0.5 and 1 whatever the data; no legend, no y axis.

#include <QChartView>
#include <QColor>

#include <string_view>

class QLineSeries;
class QValueAxis;

namespace fennik {

class AppModel;

class HistogramChart : public QChartView {
    Q_OBJECT
public:
    explicit HistogramChart(AppModel& model, QWidget* parent = nullptr);

    // The fixed colour of a channel's line: "R" red, "G" green, "B" blue,
    // "L" gray (anything else gray too).
    static QColor channelColor(std::string_view channel);

    QValueAxis* xAxis() const { return xAxis_; }
    QValueAxis* yAxis() const { return yAxis_; }

private:
    void refresh();

    AppModel& m_;
    QValueAxis* xAxis_ = nullptr;
    QValueAxis* yAxis_ = nullptr;
};

} // namespace fennik
