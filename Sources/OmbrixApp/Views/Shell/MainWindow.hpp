#pragma once
// The one main window: the File menu, and beside the image pane a sidebar of
// header, step bar, the current step's panel and the status bar. It takes
// dropped capture files and files handed over at start, hosts the settings
// window, and shows the assistant's consent question and proposal sheet when
// the model asks for them.
//
// A change of the language setting rebuilds the menus and everything in the
// window (deferred: the picker that made the change sits inside it); the
// model is untouched.

#include "Basics/DefaultsStore.hpp"

#include <QMainWindow>
#include <QPointer>

#include <filesystem>
#include <string>
#include <vector>

class QAction;
class QDialog;
class QMenu;
class QScrollArea;
class QSplitter;

namespace fennik {

class AppModel;
class ConsentAlert;
class ImagePane;
class QtTranslation;
class SettingsWindow;
class StatusBar;
class StepBar;

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    explicit MainWindow(AppModel& model, QWidget* parent = nullptr);
    ~MainWindow() override;

    // Files the desktop hands over (the command line): the first one goes to
    // the model's open, whatever its type.
    void openHandedOver(const std::vector<std::filesystem::path>& files);

    // Whether a dropped file is one the window opens: an SER file, by its
    // extension in any case.
    static bool acceptsDroppedFile(const std::filesystem::path& file);

    // How long the window stays to tell that settings changes are kept for
    // the next start before it closes.
    static constexpr int quitNoticeMilliseconds = 4000;

    QMenu* fileMenu() const { return fileMenu_; }
    QMenu* recentMenu() const { return recentMenu_; }
    StepBar* stepBar() const { return stepBar_; }
    StatusBar* sidebarStatus() const { return statusBar_; }
    ImagePane* imagePane() const { return imagePane_; }
    QWidget* stepPanel() const { return panel_; }
    // The settings window, once it has been shown.
    SettingsWindow* settingsWindow() const;
    // Qt's own texts in the window's language.
    QtTranslation* qtTranslation() const { return qtTexts_; }

public Q_SLOTS:
    void showSettings();
    // Shows the proposal sheet while the model holds a proposal.
    void presentProposalSheet();
    // Shows the consent question while the model asks for it.
    void presentConsentAlert();

protected:
    // Finishes the settings changes first (see AppModel::finishSettings).
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    static std::string storedLanguage();
    void languageChanged();
    void build();
    void rebuild();
    void buildMenus();
    void refreshMenus();
    void fillRecentMenu();
    QWidget* buildSidebar(QWidget* parent);
    void showStepPanel();
    // A new step: its panel, with the focus on the panel's first control
    // (unless the end of a run is about to place it).
    void stepChanged();
    void consentAnswered(bool send);
    void busyChanged();
    void restoreFocusAfterRun();

    AppModel& m_;
    QtTranslation* qtTexts_ = nullptr;
    DefaultsStore::ObserverID languageObserver_ = 0;
    // The stored language the views were built in.
    std::string languageShown_;

    QMenu* fileMenu_ = nullptr;
    QMenu* recentMenu_ = nullptr;
    QAction* saveSession_ = nullptr;
    QSplitter* split_ = nullptr;
    StepBar* stepBar_ = nullptr;
    QScrollArea* panelArea_ = nullptr;
    QWidget* panel_ = nullptr;
    StatusBar* statusBar_ = nullptr;
    ImagePane* imagePane_ = nullptr;
    QPointer<SettingsWindow> settings_;
    QPointer<QDialog> proposalSheet_;
    QPointer<ConsentAlert> consentAlert_;
    // Where the focus was when the current run started, and where the start
    // left it.
    QPointer<QWidget> focusBeforeRun_;
    QPointer<QWidget> focusDuringRun_;
    // A run has ended and restoreFocusAfterRun is still to come.
    bool focusAfterRunPending_ = false;
    // The settings were finished at the first close; the File menu's quit
    // ends the program once the window has closed.
    bool settingsFinished_ = false;
    bool quitting_ = false;
};

} // namespace fennik
