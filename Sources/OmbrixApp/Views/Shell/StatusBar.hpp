#pragma once
// The foot of the sidebar: while work runs, its progress with a cancel button
// and a line of stage, frames done and read rate; always the model's last
// message, the processor the engine runs on, and the language picker.

#include <QWidget>

class QLabel;
class QProgressBar;
class QPushButton;

namespace fennik {

class AppModel;
class ElidedLabel;
class LanguagePicker;
class MessageLabel;

class StatusBar : public QWidget {
    Q_OBJECT
public:
    explicit StatusBar(AppModel& model, QWidget* parent = nullptr);

    // "12/500 Frames"; empty while the total is 0.
    static QString frameCounterText(int64_t done, int64_t total);
    // "12 MB/s"; empty while the rate is 0.
    static QString readRateText(double bytesPerSecond);

    // The run's cancel button, shown while the model is busy.
    QPushButton* cancelButton() const { return cancel_; }

private:
    void refresh();

    AppModel& m_;
    QWidget* progressRow_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QWidget* stageRow_ = nullptr;
    ElidedLabel* stage_ = nullptr;
    QLabel* frames_ = nullptr;
    QLabel* rate_ = nullptr;
    MessageLabel* message_ = nullptr;
    ElidedLabel* device_ = nullptr;
    LanguagePicker* language_ = nullptr;
};

} // namespace fennik
