#include "Views/Controls/HistogramChart.hpp"

#include "Model/AppModel.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QChart>
#include <QGraphicsLayout>
#include <QLineSeries>
#include <QValueAxis>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace fennik {

namespace {

constexpr int chartHeight = 70;

// The channels in the order of the colour scale.
constexpr std::string_view channelOrder[] = {"R", "G", "B", "L"};

} // namespace

QColor HistogramChart::channelColor(std::string_view channel) {
    if (channel == "R") return QColor(Qt::red);
    if (channel == "G") return QColor(Qt::green).darker(130);
    if (channel == "B") return QColor(Qt::blue);
    return QColor(Qt::gray);
}

// The chart is handed over at construction: a view made without one makes a
// default chart that setChart would leave unowned.
HistogramChart::HistogramChart(AppModel& model, QWidget* parent) : QChartView(new QChart, parent), m_(model) {
    setObjectName(QStringLiteral("histogramChart"));
    setToolTip(qtext(L("Histogramm (logarithmisch); Werte am rechten Rand = Sättigung")));
    setFixedHeight(chartHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setRenderHint(QPainter::Antialiasing);
    setFrameShape(QFrame::NoFrame);
    setStyleSheet(QStringLiteral("background: transparent"));

    QChart* chart = this->chart();
    chart->legend()->hide();
    chart->setBackgroundVisible(false);
    chart->setMargins(QMargins(0, 0, 0, 0));
    chart->layout()->setContentsMargins(0, 0, 0, 0);
    chart->setBackgroundRoundness(0);

    // Marks at exactly 0, 0.5 and 1: three fixed ticks over 0 … 1.
    xAxis_ = new QValueAxis(chart);
    xAxis_->setRange(0, 1);
    xAxis_->setTickType(QValueAxis::TicksFixed);
    xAxis_->setTickCount(3);
    xAxis_->setMinorTickCount(0);
    xAxis_->setLabelFormat(QStringLiteral("%g"));
    xAxis_->setLabelsFont(Style::font(Style::TextSize::caption2));
    chart->addAxis(xAxis_, Qt::AlignBottom);

    yAxis_ = new QValueAxis(chart);
    yAxis_->setVisible(false);
    chart->addAxis(yAxis_, Qt::AlignLeft);

    connect(&m_, &AppModel::histogramChanged, this, &HistogramChart::refresh);
    refresh();
}

void HistogramChart::refresh() {
    QChart* plot = chart();
    plot->removeAllSeries();
    const std::vector<AppModel::HistBin>& bins = m_.histogram();

    double top = 0;
    for (std::string_view name : channelOrder) {
        QList<QPointF> points;
        for (const AppModel::HistBin& bin : bins) {
            if (bin.channel != name) continue;
            // The model gives finite values; a stray one would only upset
            // the axis range.
            if (!std::isfinite(bin.x) || !std::isfinite(bin.count)) continue;
            points.append(QPointF(bin.x, bin.count));
            top = std::max(top, bin.count);
        }
        if (points.isEmpty()) continue;
        auto* series = new QLineSeries(plot);
        series->setName(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
        series->replace(points);
        QPen pen(channelColor(name));
        pen.setWidthF(1);
        series->setPen(pen);
        plot->addSeries(series);
        series->attachAxis(xAxis_);
        series->attachAxis(yAxis_);
    }
    // The y scale follows the data; an empty histogram keeps a unit range.
    yAxis_->setRange(0, top > 0 ? top : 1);
}

} // namespace fennik
