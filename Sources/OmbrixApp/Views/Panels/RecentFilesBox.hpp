#pragma once
// The opening step's list of recently opened captures: the first eight
// entries of the model's recent files, each a borderless button that opens
// its file. A file that cannot be found (a drive not connected) is dimmed and
// says so in its help text; it can still be clicked, and the model then
// reports why it did not open. Whether a file exists is asked of a
// FileExistence off the main thread each time the list is shown (and when
// the window becomes active again); the list shows the last known answer
// until a new one comes.

#include <QGroupBox>

#include <filesystem>

class QAbstractButton;
class QVBoxLayout;

namespace fennik {

class AppModel;
class FileExistence;

class RecentFilesBox final : public QGroupBox {
    Q_OBJECT

public:
    // The entries shown at most.
    static constexpr int maxEntries = 8;
    // The opacity of a missing file's line.
    static constexpr double missingOpacity = 0.45;

    RecentFilesBox(AppModel& model, FileExistence& files, QWidget* parent = nullptr);

    // The shown lines, in list order ("recentEntry" buttons).
    QList<QAbstractButton*> entries() const;

protected:
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    // Makes the lines anew for the model's list and asks after each file.
    void rebuild();
    // Asks again after each shown file.
    void recheck();
    // Brings each line's look and help text to the last known answer.
    void refreshStates();

    AppModel& m_;
    FileExistence& files_;
    QVBoxLayout* lines_ = nullptr;
};

} // namespace fennik
