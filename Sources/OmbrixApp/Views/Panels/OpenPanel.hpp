#pragma once
// The panel of the first step: opening a capture (with the recently opened
// files while none is open), and for the open capture its file details, the
// colour layout and demosaicing method (each change reloads the shown frame),
// white balance for colour captures, the calibration in use, the image
// stabilisation, the frame range, and the way on to the analysis.
//
// Everything shown comes from the model and follows its change signals;
// the panel keeps no state of its own. The controls that change the open
// session (layout, method, white balance, calibration) are disabled while a
// run holds it; those that edit only the model's settings stay live.

#include <QWidget>

#include <filesystem>

class QAbstractButton;
class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QSpinBox;

namespace fennik {

class AppModel;
class ElidedLabel;
class FileExistence;
class RecentFilesBox;
class WhiteBalanceControls;

class OpenPanel final : public QWidget {
    Q_OBJECT

public:
    // `files` answers the recent-files list's question whether its files
    // exist; it must outlive the panel.
    OpenPanel(AppModel& model, FileExistence& files, QWidget* parent = nullptr);
    // With the application's FileExistence.
    explicit OpenPanel(AppModel& model, QWidget* parent = nullptr);

    // "Start (UTC)": a capture's start in the user's locale, numeric date and
    // time with seconds, in UTC whatever the local time zone.
    static QString startText(double unixSeconds);

private:
    QWidget* makeFileBox();
    QWidget* makeColorBox();
    QWidget* makeCalibrationBox();
    QWidget* makeStabilizationBox();
    QWidget* makeFrameRangeBox();

    // Brings everything to the model.
    void refresh();
    void refreshFile();
    void refreshColor();
    void refreshCalibration();
    void refreshSettings();
    void refreshEnabled();

    AppModel& m_;
    RecentFilesBox* recent_ = nullptr;
    // The groups shown while a capture is open, and the continue button.
    QList<QWidget*> captureItems_;

    ElidedLabel* name_ = nullptr;
    QLabel* format_ = nullptr;
    QLabel* frames_ = nullptr;
    QLabel* camera_ = nullptr;
    QWidget* startRow_ = nullptr;
    QLabel* start_ = nullptr;
    QLabel* cacheNote_ = nullptr;

    QComboBox* pattern_ = nullptr;
    QComboBox* method_ = nullptr;
    WhiteBalanceControls* whiteBalance_ = nullptr;

    QLabel* calibrationHint_ = nullptr;
    ElidedLabel* calibrationName_ = nullptr;
    QLabel* calibrationInfo_ = nullptr;
    QLabel* calibrationMismatch_ = nullptr;
    QPushButton* buildCalibration_ = nullptr;
    QPushButton* loadCalibration_ = nullptr;
    QPushButton* removeCalibration_ = nullptr;

    QButtonGroup* alignMode_ = nullptr;
    QSpinBox* firstFrame_ = nullptr;
    QSpinBox* lastFrame_ = nullptr;
};

} // namespace fennik
