#pragma once
// The white balance of a colour capture: the mode, and in manual mode the
// red and blue gains on sliders over the gain's base-2 logarithm (−2 … 2,
// gains 0.25 … 4), the gains in use and a note on where they apply. Every
// change goes to the model's settings and then whiteBalanceChanged(), which
// gives it to the session and redraws. A slider's value is taken when it is
// let go, or at once for a key or a wheel step; while it is dragged only its
// number follows.

#include <QWidget>

class QComboBox;
class QLabel;
class QSlider;

namespace fennik {

class AppModel;

class WhiteBalanceControls final : public QWidget {
    Q_OBJECT

public:
    // A slider position is log2(gain) in hundredths.
    static constexpr int sliderSteps = 100;
    static constexpr int sliderMinimum = -2 * sliderSteps;
    static constexpr int sliderMaximum = 2 * sliderSteps;

    // The slider position that shows `gain` (held to the slider's ends; the
    // centre for a gain that has no logarithm).
    static int sliderPosition(float gain);
    // The gain a slider position stands for.
    static float gainAt(int position);
    // A gain as the slider's number shows it ("%.2f").
    static QString gainText(float gain);

    explicit WhiteBalanceControls(AppModel& model, QWidget* parent = nullptr);

    // Brings every control to the model's settings and wbInfo.
    void refresh();

    // The mode picker's label, so a surrounding form can line it up.
    QLabel* modeLabel() const { return modeLabel_; }

private:
    struct GainRow {
        QWidget* row = nullptr;
        QSlider* slider = nullptr;
        QLabel* value = nullptr;
    };
    // The red (or blue) gain's row: label, slider, number.
    GainRow makeGainRow(bool red);
    // Stores the gain of a slider position and tells the model.
    void gainChosen(bool red, int position);

    AppModel& m_;
    QLabel* modeLabel_ = nullptr;
    QComboBox* mode_ = nullptr;
    GainRow red_;
    GainRow blue_;
    QLabel* info_ = nullptr;
    QLabel* note_ = nullptr;
};

} // namespace fennik
