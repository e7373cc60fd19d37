/*
 * Shows the model's frame quality in a chart widget: a title label, then a group box holding the
 * chart view and a row with the exclusion counts and the exclude menu button. Each of the three
 * refresh methods rebuilds one part from the model. The constructor connects them to the model's
 * signals and runs each once. Series are drawn in the order they were added, so refreshRules takes
 * the excluded points off and adds them again to keep them above the rules. The menu's actions
 * call the model's exclusion functions directly.
 */
#include "Views/Controls/QualityChart.hpp"

#include "Model/AppModel.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QChart>
#include <QChartView>
#include <QGroupBox>
#include <QGraphicsLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineSeries>
#include <QMenu>
#include <QPushButton>
#include <QScatterSeries>
#include <QVBoxLayout>
#include <QValueAxis>

#include <algorithm>
#include <cmath>

namespace fennik {

namespace {

constexpr int chartHeight = 160;
// The most stacking percentages a stack takes.
constexpr size_t maxRules = 100;

QColor framesColor() {
    QColor green(40, 180, 60);
    // Half transparent and drawn 0.7 wide, so the capture-order curve stays behind the 2-wide
    // sorted curve.
    green.setAlphaF(0.5f);
    return green;
}
const QColor sortedColor(142, 142, 147);

QPen linePen(const QColor& color, double width) {
    QPen pen(color, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

QPen rulePen() {
    QPen pen(Style::warning(), 1);
    // In units of the pen's width, which is 1: 4 on, 3 off.
    pen.setDashPattern({4, 3});
    return pen;
}

} // namespace

QString QualityChart::title() const { return title_->text(); }

double QualityChart::framePosition(int64_t id, size_t count) {
    // Dividing by count − 1 puts the first position at 0 and the last at 100. With count 5,
    // position 2 maps to 2 / 4 · 100 = 50. With a count of 0 or 1 the divisor is 1, so position 0
    // maps to 0.
    const double divisor = count > 1 ? static_cast<double>(count - 1) : 1.0;
    return static_cast<double>(id) / divisor * 100.0;
}

QualityChart::QualityChart(AppModel& model, QWidget* parent)
    : QWidget(parent), m_(model) {
    setObjectName(QStringLiteral("qualityChart"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(4);
    // The title is a wrapping label outside the group box, not the box's own title.
    title_ = new QLabel(qtext(L("Qualität (grau: sortiert, %-Achse · grün: Aufnahmereihenfolge)")), this);
    title_->setObjectName(QStringLiteral("qualityChartTitle"));
    title_->setWordWrap(true);
    outer->addWidget(title_);
    auto* box = new QGroupBox(this);
    outer->addWidget(box);
    auto* column = new QVBoxLayout(box);

    chart_ = new QChart;
    chart_->legend()->hide();
    chart_->setBackgroundVisible(false);
    chart_->setPlotAreaBackgroundVisible(false);
    chart_->setMargins(QMargins(0, 0, 0, 0));
    chart_->layout()->setContentsMargins(0, 0, 0, 0);

    auto* x = new QValueAxis(chart_);
    x->setRange(0, 100);
    // Five ticks over 0 … 100 mark every 25. The y axis's three ticks over 0 … 1 mark 0, 0.5 and
    // 1.
    x->setTickCount(5);
    x->setLabelFormat(QStringLiteral("%.0f"));
    auto* y = new QValueAxis(chart_);
    y->setRange(0, 1);
    y->setTickCount(3);
    y->setLabelFormat(QStringLiteral("%.1f"));
    const QColor text = palette().color(QPalette::WindowText);
    const QColor line = Style::tertiaryText(*this);
    QColor grid = line;
    // The grid is the axis-line colour at 35 % opacity, lighter than the axis lines themselves.
    grid.setAlphaF(0.35f);
    for (QValueAxis* axis : {x, y}) {
        axis->setLabelsBrush(text);
        axis->setLabelsFont(Style::font(Style::TextSize::caption2));
        axis->setGridLineColor(grid);
        axis->setLinePenColor(line);
        // Both axes get the same styling; the ternary only picks the side each one goes on.
        chart_->addAxis(axis, axis == x ? Qt::AlignBottom : Qt::AlignLeft);
    }

    frames_ = new QLineSeries(chart_);
    frames_->setName(QStringLiteral("frames"));
    frames_->setPen(linePen(framesColor(), 0.7));
    sorted_ = new QLineSeries(chart_);
    sorted_->setName(QStringLiteral("sorted"));
    sorted_->setPen(linePen(sortedColor, 2));
    excluded_ = new QScatterSeries(chart_);
    excluded_->setName(QStringLiteral("excluded"));
    excluded_->setMarkerShape(QScatterSeries::MarkerShapeCircle);
    // 12-pixel circles, filled and bordered in red.
    excluded_->setMarkerSize(12);
    excluded_->setColor(Qt::red);
    excluded_->setBorderColor(Qt::red);
    // Drawn in the order added: the curves, the rules (refreshRules puts
    // them in before the points), the excluded points on top.
    for (QAbstractSeries* series : std::initializer_list<QAbstractSeries*>{frames_, sorted_, excluded_}) {
        chart_->addSeries(series);
        series->attachAxis(x);
        series->attachAxis(y);
    }

    view_ = new QChartView(chart_, this);
    view_->setObjectName(QStringLiteral("qualityChartView"));
    view_->setRenderHint(QPainter::Antialiasing);
    view_->setFixedHeight(chartHeight);
    // A minimum width of 0 lets the sidebar squeeze the chart rather than be widened by it.
    view_->setMinimumWidth(0);
    view_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setStyleSheet(QStringLiteral("background: transparent"));
    column->addWidget(view_);

    auto* row = new QHBoxLayout;
    counts_ = new QLabel(this);
    counts_->setObjectName(QStringLiteral("exclusionCounts"));
    counts_->setFont(Style::font(Style::TextSize::caption));
    // Two lines rather than a panel wider than the sidebar.
    counts_->setWordWrap(true);
    Style::setTextColor(*counts_, Style::secondaryText(*this));
    // A pull-down button: a push button with a menu keeps room for its
    // arrow beside the text (a tool button draws the arrow over it).
    excludeButton_ = new QPushButton(qtext(L("Ausschließen")), this);
    excludeButton_->setObjectName(QStringLiteral("excludeMenuButton"));
    excludeButton_->setFont(Style::font(Style::TextSize::caption));
    excludeButton_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    menu_ = new QMenu(excludeButton_);
    menu_->setObjectName(QStringLiteral("excludeMenu"));
    QAction* worst10 = menu_->addAction(qtext(L("Schlechteste 10 %")));
    worst10->setObjectName(QStringLiteral("excludeWorst10"));
    // Each action calls the model directly. Passing `this` as the context ends the connection when
    // the chart goes away.
    connect(worst10, &QAction::triggered, this, [this] { m_.excludeWorst(10); });
    QAction* worst25 = menu_->addAction(qtext(L("Schlechteste 25 %")));
    worst25->setObjectName(QStringLiteral("excludeWorst25"));
    connect(worst25, &QAction::triggered, this, [this] { m_.excludeWorst(25); });
    menu_->addSeparator();
    QAction* all = menu_->addAction(qtext(L("Alle wieder aufnehmen")));
    all->setObjectName(QStringLiteral("includeAll"));
    connect(all, &QAction::triggered, this, [this] { m_.includeAllFrames(); });
    excludeButton_->setMenu(menu_);
    row->addWidget(counts_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    row->addWidget(excludeButton_, 0, Qt::AlignVCenter);
    column->addLayout(row);

    // New per-frame qualities move the curve and also the excluded points, which are placed by
    // looking up this series.
    connect(&m_, &AppModel::qualityByFrameChanged, this, [this] {
        refreshCurves();
        refreshExclusions();
    });
    connect(&m_, &AppModel::qualitySortedChanged, this, &QualityChart::refreshCurves);
    connect(&m_, &AppModel::settingsChanged, this, &QualityChart::refreshRules);
    // All three signals redraw the excluded points and counts and update the button's state.
    for (auto signal : {&AppModel::excludedPositionsChanged, &AppModel::autoExcludedCountChanged,
                        &AppModel::sessionInUseChanged})
        connect(&m_, signal, this, &QualityChart::refreshExclusions);
    refreshCurves();
    refreshRules();
    refreshExclusions();
}

void QualityChart::refreshCurves() {
    const QualitySeries& byFrame = m_.qualityByFrame();
    QList<QPointF> points;
    points.reserve(static_cast<qsizetype>(byFrame.size()));
    // Each point's id is taken as its capture position among byFrame.size() points.
    for (const QualityPoint& p : byFrame) points.append(QPointF(framePosition(p.id, byFrame.size()), p.q));
    frames_->replace(points);

    points.clear();
    // The sorted points carry their own x values on the same 0 … 100 axis.
    for (const QualityPoint& p : m_.qualitySorted()) points.append(QPointF(p.x, p.q));
    sorted_->replace(points);
}

void QualityChart::refreshRules() {
    // One rule per percentage that will be stacked: a finite one among the
    // first hundred (the stack takes no more), each value once. A preset
    // with an endless list must not make an endless chart.
    std::vector<double> percents;
    const std::vector<double>& requested = m_.settings().stackPercents;
    // Only the first 100 entries are read; non-finite values and repeats are dropped. For example,
    // [50, 50, NaN, 80] gives rules at 50 and 80.
    for (size_t i = 0; i < requested.size() && i < maxRules; ++i) {
        const double percent = requested[i];
        if (std::isfinite(percent) && std::find(percents.begin(), percents.end(), percent) == percents.end())
            percents.push_back(percent);
    }
    // An unchanged list rebuilds nothing, so settings changes that do not touch the percentages
    // leave the series alone.
    if (percents == rulePercents_) return;
    rulePercents_ = percents;
    // The axes are read before any series comes off, so each new rule and the re-added points
    // attach to both axes.
    QList<QAbstractAxis*> axes = chart_->axes();
    // The points come off and go back on after the rules, so they stay on top.
    chart_->removeSeries(excluded_);
    for (QLineSeries* rule : rules_) {
        chart_->removeSeries(rule);
        // After removeSeries the series belongs to the caller, so it is deleted here.
        delete rule;
    }
    rules_.clear();
    for (double percent : percents) {
        auto* rule = new QLineSeries(chart_);
        rule->setName(QStringLiteral("Stack %1").arg(percent));
        rule->setPen(rulePen());
        // Two points at y 0 and 1 span the whole y range and give a vertical line at the
        // percentage.
        rule->append(percent, 0);
        rule->append(percent, 1);
        chart_->addSeries(rule);
        for (QAbstractAxis* axis : axes) rule->attachAxis(axis);
        rules_.push_back(rule);
    }
    // Added last, so the points are drawn over the rules.
    chart_->addSeries(excluded_);
    for (QAbstractAxis* axis : axes) excluded_->attachAxis(axis);
}

void QualityChart::refreshExclusions() {
    const QualitySeries& byFrame = m_.qualityByFrame();
    QList<QPointF> points;
    for (int64_t p : m_.excludedPositions()) {
        // Left over from another analysed range: not drawn.
        if (p < 0 || static_cast<uint64_t>(p) >= byFrame.size()) continue;
        // The point takes that frame's own quality as y, so it sits on the green capture-order
        // curve.
        points.append(QPointF(framePosition(p, byFrame.size()), byFrame[static_cast<size_t>(p)].q));
    }
    excluded_->replace(points);

    // Both the total number of exclusions and the number made automatically are shown.
    counts_->setText(qtext(L("Ausgeschlossen: %@ (automatisch: %@)",
                             std::to_string(m_.excludedPositions().size()),
                             std::to_string(m_.autoExcludedCount()))));
    // The menu changes the session's exclusions, which a running pass uses.
    excludeButton_->setEnabled(!m_.sessionInUse());
}

} // namespace fennik
