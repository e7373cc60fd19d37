#pragma once
// The settings window: a non-modal dialog with one tab, the AI assistant's.
// It does not see the application model; the assistant tab keeps its own
// preferences object, which meets the model's through the defaults store.

#include <QDialog>

class QTabWidget;

namespace fennik {

class SettingsWindow : public QDialog {
    Q_OBJECT
public:
    explicit SettingsWindow(QWidget* parent = nullptr);

    // Builds the tabs anew, in the current language.
    void rebuild();
    QTabWidget* tabs() const { return tabs_; }

private:
    QTabWidget* tabs_ = nullptr;
};

} // namespace fennik
