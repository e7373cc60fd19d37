#pragma once
// The sidebar panel of step 3: the settings of the alignment-point grid, the
// buttons that place the automatic grid and clear every point, the number of
// points, the quality chart, the assistant's button and the way on to
// stacking. Single points are added and removed by clicks into the image.
//
// Placing and clearing change the session's points, which a running pass
// uses: both wait while a run holds the session. The settings stay editable;
// they reach the points at the next "Raster setzen" or analysis.

#include <QWidget>

#include <array>
#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace fennik {

class AppModel;
class QualityChart;
class ScaledSlider;
struct StackSettings;

class PointsPanel : public QWidget {
    Q_OBJECT
public:
    // `sizes`: the point sizes the picker offers, pixels, in order.
    PointsPanel(AppModel& model, const std::array<int, 10>& sizes, QWidget* parent = nullptr);
    ~PointsPanel() override;

    // The brightness readout: the fraction as a whole percentage ("12%").
    static QString percentText(double fraction);

private:
    void refresh();
    void edit(const std::function<void(StackSettings&)>& change);

    AppModel& m_;
    std::array<int, 10> sizes_;

    QComboBox* size_ = nullptr;
    ScaledSlider* brightness_ = nullptr;
    QLabel* brightnessReadout_ = nullptr;
    QLabel* radiusLabel_ = nullptr;
    QSpinBox* radius_ = nullptr;
    QCheckBox* secondLevel_ = nullptr;
    QPushButton* place_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* count_ = nullptr;
    QCheckBox* localQuality_ = nullptr;
    QualityChart* chart_ = nullptr;
    QPushButton* continue_ = nullptr;
};

} // namespace fennik
