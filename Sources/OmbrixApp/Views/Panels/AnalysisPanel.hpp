#pragma once
// The sidebar panel of step 2: the settings of the quality analysis (noise
// robustness, the share of best frames in the reference), the removal of
// planet rotation (planet mode only), the button that starts the analysis,
// and its outcome: the quality chart, the derotation note and, with the
// assistant switched on, the button that asks it for better settings.
//
// The controls edit the model's settings; the run copies them into the
// session when it starts, so they stay editable while a run is busy.

#include "Basics/DefaultsStore.hpp"

#include <QWidget>

#include <functional>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace fennik {

class AppModel;
class NumberField;
class QualityChart;
class ScaledSlider;
struct StackSettings;

class AnalysisPanel : public QWidget {
    Q_OBJECT
public:
    explicit AnalysisPanel(AppModel& model, QWidget* parent = nullptr);
    ~AnalysisPanel() override;

    // The pole-angle readout: whole degrees with the degree sign.
    static QString angleText(double degrees);

private:
    void refresh();
    // Changes the model's settings through `change`; nothing when it leaves
    // them as they are.
    void edit(const std::function<void(StackSettings&)>& change);

    AppModel& m_;
    DefaultsStore::ObserverID aiObserver_ = 0;

    QLabel* noiseLabel_ = nullptr;
    QSpinBox* noise_ = nullptr;
    NumberField* referencePercent_ = nullptr;

    QGroupBox* derotationBox_ = nullptr;
    QCheckBox* derotate_ = nullptr;
    QWidget* planetRow_ = nullptr;
    QComboBox* planet_ = nullptr;
    QWidget* periodRow_ = nullptr;
    NumberField* period_ = nullptr;
    QCheckBox* poleAuto_ = nullptr;
    QWidget* poleRow_ = nullptr;
    ScaledSlider* pole_ = nullptr;
    QLabel* poleReadout_ = nullptr;
    QWidget* latitudeRow_ = nullptr;
    NumberField* latitude_ = nullptr;

    QPushButton* analyze_ = nullptr;
    QualityChart* chart_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* advisor_ = nullptr;
};

} // namespace fennik
