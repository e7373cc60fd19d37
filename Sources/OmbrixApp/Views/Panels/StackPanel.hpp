#pragma once
// The sidebar panel of step 4: the stacking percentages typed as free text,
// the output options and formats, the stack button, the batch box and, once
// results exist, the result box (choice of result, histogram, best-frame
// comparison, wavelet preview with its controls, the written files and the
// hand-over to other programs).
//
// The panel's one state of its own is the percent text: filled from the
// settings when the panel is made (entering the step, a language change) and
// applied to the settings only by applyPct (Return in the field or leaving
// it, the stack button, the batch start). Everything else reads the model's published
// fields and calls its operations.

#include <QString>
#include <QWidget>

#include <cstdint>
#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSlider;
class QVBoxLayout;

namespace fennik {

class AppModel;
class BatchBox;
class ElidedLabel;
class FlowLayout;
class HistogramChart;

class StackPanel : public QWidget {
    Q_OBJECT
public:
    explicit StackPanel(AppModel& model, QWidget* parent = nullptr);
    ~StackPanel() override;

    // The percentages a text gives, in the order typed: pieces separated by
    // commas and spaces (empty pieces dropped), each wholly a decimal number
    // with a full stop (optional sign and exponent), kept when above 0 and
    // at most 100. Anything else in a piece, a value that is not finite or
    // beyond the range of a double, skips the piece. Duplicates and fractions
    // stay.
    static std::vector<double> parsePercents(const QString& text);
    // The field's text for a list: each value without its fraction, joined
    // by ", ". A value without an integer form (not finite, beyond ±1e15) is
    // left out: it could never be applied again.
    static QString percentText(const std::vector<double>& percents);
    // The summary line: "p % = n Frames" per value, joined by " · ", where n
    // is the number of frames per point the stack takes for p % of
    // `frames`, the frames it can take (AppModel::stackFrames).
    static QString summaryText(const std::vector<double>& percents, int64_t frames);

    // Applies the percent text to the settings' stack percentages when it
    // gives at least one value; otherwise nothing changes. The text stays.
    void applyPct();

    QLineEdit* percentField() const { return percentField_; }

private:
    QWidget* buildFramesBox();
    QWidget* buildOutputBox();
    QWidget* buildResultBox();
    QWidget* buildWaveletControls(QWidget* parent);
    QWidget* sliderRow(QWidget* parent, const QString& title, double maximum, QSlider*& slider, QLabel*& readout);

    void refreshSettings();
    void refreshStackButton();
    void refreshResults();
    void refreshResultPicker();
    void refreshWavelet();
    void refreshWrittenFiles();
    void refreshFolder();

    void formatToggled(size_t index, bool on);
    void amountMoved(size_t level, int value);
    void denoiseMoved(int value);

    AppModel& m_;

    QLineEdit* percentField_ = nullptr;
    QLabel* summary_ = nullptr;

    QComboBox* scale_ = nullptr;
    QCheckBox* drizzle_ = nullptr;
    QCheckBox* autoCrop_ = nullptr;
    QCheckBox* alignRGB_ = nullptr;
    QComboBox* sigmaClip_ = nullptr;
    std::vector<QCheckBox*> formats_;
    ElidedLabel* folder_ = nullptr;

    QPushButton* stack_ = nullptr;
    BatchBox* batch_ = nullptr;

    QWidget* resultBox_ = nullptr;
    QWidget* pickerRow_ = nullptr;
    QLabel* pickerTitle_ = nullptr;
    FlowLayout* segments_ = nullptr;
    QButtonGroup* picker_ = nullptr;
    std::vector<QAbstractButton*> pickerButtons_;
    HistogramChart* histogram_ = nullptr;
    QCheckBox* bestFrame_ = nullptr;
    QCheckBox* wavelet_ = nullptr;
    QWidget* waveletControls_ = nullptr;
    std::vector<QSlider*> amountSliders_;
    std::vector<QLabel*> amountReadouts_;
    QSlider* denoiseSlider_ = nullptr;
    QLabel* denoiseReadout_ = nullptr;
    QWidget* writtenFiles_ = nullptr;
    QVBoxLayout* writtenFilesLayout_ = nullptr;
};

} // namespace fennik
