#pragma once
// The frame-quality chart of the analysis and points panels: the quality in
// capture order (green) and sorted best first (gray) over one 0 … 100 axis,
// a dashed rule at each stacking percentage, red points on the frames the
// user excluded, and under it the exclusion counts with the menu that
// excludes the worst frames or takes them all back.

#include <QWidget>

#include <cstdint>
#include <vector>

class QChart;
class QChartView;
class QLabel;
class QLineSeries;
class QMenu;
class QPushButton;
class QScatterSeries;

namespace fennik {

class AppModel;

// A group box whose title wraps: the title is longer than the sidebar is
// wide, and a box title of the toolkit would widen the whole panel.
class QualityChart : public QWidget {
    Q_OBJECT
public:
    explicit QualityChart(AppModel& model, QWidget* parent = nullptr);

    // Where position `id` of `count` points in capture order lies on the
    // 0 … 100 axis; one point lies at 0.
    static double framePosition(int64_t id, size_t count);

    QString title() const;
    QChartView* chartView() const { return view_; }
    QLineSeries* framesSeries() const { return frames_; }
    QLineSeries* sortedSeries() const { return sorted_; }
    // One two-point vertical series per stacking percentage, in order.
    const std::vector<QLineSeries*>& rules() const { return rules_; }
    QScatterSeries* excludedSeries() const { return excluded_; }
    QLabel* exclusionLine() const { return counts_; }
    QMenu* excludeMenu() const { return menu_; }

private:
    void refreshCurves();
    void refreshRules();
    void refreshExclusions();

    AppModel& m_;
    QLabel* title_ = nullptr;
    QChart* chart_ = nullptr;
    QChartView* view_ = nullptr;
    QLineSeries* frames_ = nullptr;
    QLineSeries* sorted_ = nullptr;
    std::vector<QLineSeries*> rules_;
    std::vector<double> rulePercents_;
    QScatterSeries* excluded_ = nullptr;
    QLabel* counts_ = nullptr;
    QPushButton* excludeButton_ = nullptr;
    QMenu* menu_ = nullptr;
};

} // namespace fennik
