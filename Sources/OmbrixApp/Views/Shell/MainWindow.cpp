#include "Views/Shell/MainWindow.hpp"

#include "Model/AppModel.hpp"
#include "Views/Panels/ConsentAlert.hpp"
#include "Views/Panels/PanelLayout.hpp"
#include "Views/Shell/HostedViews.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Image/ImagePane.hpp"
#include "Views/Shell/LanguagePicker.hpp"
#include "Views/Shell/QtTranslation.hpp"
#include "Views/Shell/SettingsWindow.hpp"
#include "Views/Shell/SidebarWheel.hpp"
#include "Views/Shell/StatusBar.hpp"
#include "Views/Shell/StepBar.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"
#include "Basics/Text.hpp"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QSplitter>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

namespace fennik {

namespace {

constexpr int sidebarMinimum = 330;
constexpr int sidebarIdeal = 360;
constexpr int sidebarMaximum = 420;
constexpr int imagePaneMinimum = 600;

QWidget* header(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* row = new QHBoxLayout(box);
    row->setContentsMargins(12, 10, 12, 0);
    row->setSpacing(10);

    auto* icon = new QLabel(box);
    icon->setObjectName(QStringLiteral("appIcon"));
    QIcon appIcon = QApplication::windowIcon();
    if (appIcon.isNull()) appIcon = Icons::application();
    icon->setPixmap(appIcon.pixmap(QSize(40, 40)));
    icon->setFixedSize(40, 40);
    icon->setScaledContents(true);
    row->addWidget(icon, 0, Qt::AlignVCenter);

    auto* titles = new QVBoxLayout;
    titles->setSpacing(0);
    auto* title = new QLabel(QStringLiteral("Ombrix"), box);
    title->setObjectName(QStringLiteral("appTitle"));
    title->setFont(Style::font(Style::TextSize::title2));
    auto* subtitle = new QLabel(qtext(L("Fennik Imaging für Linux")), box);
    subtitle->setObjectName(QStringLiteral("appSubtitle"));
    subtitle->setFont(Style::font(Style::TextSize::caption));
    Style::setTextColor(*subtitle, Style::secondaryText(*box));
    titles->addWidget(title);
    titles->addWidget(subtitle);
    row->addLayout(titles, 1);
    return box;
}

} // namespace

MainWindow::MainWindow(AppModel& model, QWidget* parent) : QMainWindow(parent), m_(model) {
    setWindowTitle(QStringLiteral("Ombrix"));
    setMinimumSize(1100, 720);
    resize(1280, 820);
    setAcceptDrops(true);

    qtTexts_ = new QtTranslation(this);
    connect(&m_, &AppModel::stepChanged, this, &MainWindow::stepChanged);
    connect(&m_, &AppModel::sessionChanged, this, &MainWindow::refreshMenus);
    connect(&m_, &AppModel::recentFilesChanged, this, &MainWindow::fillRecentMenu);
    connect(&m_, &AppModel::aiProposalChanged, this, &MainWindow::presentProposalSheet);
    connect(&m_, &AppModel::aiConsentPendingChanged, this, &MainWindow::presentConsentAlert);
    connect(&m_, &AppModel::busyChanged, this, &MainWindow::busyChanged);

    // The language is read at every lookup, so rebuilding is enough to show
    // every text in the new one. Queued: the picker that wrote the setting
    // is part of what is rebuilt (and a write may come from another thread).
    languageObserver_ = DefaultsStore::shared().addObserver([this](const std::string& key) {
        if (key == LanguagePicker::defaultsKey)
            QMetaObject::invokeMethod(this, &MainWindow::languageChanged, Qt::QueuedConnection);
    });
    build();
}

MainWindow::~MainWindow() { DefaultsStore::shared().removeObserver(languageObserver_); }

void MainWindow::closeEvent(QCloseEvent* event) {
    // The settings changes are written before the window goes. What cannot
    // be (another copy holds their lock and makes no progress) is kept for
    // the next start, and the status line says so for a while before the
    // window closes.
    if (!settingsFinished_) {
        settingsFinished_ = true;
        if (m_.finishSettings()) {
            event->ignore();
            QTimer::singleShot(quitNoticeMilliseconds, this, [this] {
                if (close() && quitting_) QCoreApplication::quit();
            });
            return;
        }
    }
    QMainWindow::closeEvent(event);
}

std::string MainWindow::storedLanguage() {
    return DefaultsStore::shared().string(LanguagePicker::defaultsKey).value_or("system");
}

void MainWindow::languageChanged() {
    // Choosing the language already shown keeps the views (and the zoom).
    if (storedLanguage() != languageShown_) rebuild();
}

void MainWindow::build() {
    languageShown_ = storedLanguage();
    // Qt's own texts first, so the views made now have them in the language.
    qtTexts_->show(L10n::current());
    buildMenus();
    split_ = new QSplitter(Qt::Horizontal, this);
    split_->setObjectName(QStringLiteral("split"));
    split_->setChildrenCollapsible(false);
    split_->addWidget(buildSidebar(split_));
    imagePane_ = new ImagePane(m_, split_);
    imagePane_->setMinimumWidth(imagePaneMinimum);
    split_->addWidget(imagePane_);
    split_->setStretchFactor(0, 0);
    split_->setStretchFactor(1, 1);
    split_->setSizes({sidebarIdeal, std::max(imagePaneMinimum, width() - sidebarIdeal)});
    setCentralWidget(split_);
}

void MainWindow::rebuild() {
    // The old views go once the event that led here has finished with them.
    if (QWidget* old = centralWidget()) {
        old->hide();
        takeCentralWidget();
        old->deleteLater();
    }
    menuBar()->clear();
    if (fileMenu_) fileMenu_->deleteLater();
    fileMenu_ = recentMenu_ = nullptr;
    saveSession_ = nullptr;
    build();
    if (settings_) settings_->rebuild();
}

QWidget* MainWindow::buildSidebar(QWidget* parent) {
    auto* sidebar = new QWidget(parent);
    sidebar->setObjectName(QStringLiteral("sidebar"));
    sidebar->setMinimumWidth(sidebarMinimum);
    sidebar->setMaximumWidth(sidebarMaximum);
    auto* column = new QVBoxLayout(sidebar);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(header(sidebar));
    stepBar_ = new StepBar(m_, sidebar);
    column->addWidget(stepBar_);
    column->addWidget(Style::divider(sidebar));
    panelArea_ = new QScrollArea(sidebar);
    panelArea_->setObjectName(QStringLiteral("panelArea"));
    panelArea_->setFrameShape(QFrame::NoFrame);
    panelArea_->setWidgetResizable(true);
    panelArea_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    panelArea_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    column->addWidget(panelArea_, 1);
    statusBar_ = new StatusBar(m_, sidebar);
    column->addWidget(statusBar_);
    // The wheel scrolls the panel, not the setting under the pointer, nor
    // the language.
    new SidebarWheel(sidebar);
    panel_ = nullptr;
    showStepPanel();
    return sidebar;
}

void MainWindow::showStepPanel() {
    if (!panelArea_) return;
    // A panel may change the step from one of its own buttons: it is
    // deleted only after that click has been handled.
    if (QWidget* old = panelArea_->takeWidget()) {
        old->hide();
        old->deleteLater();
    }
    auto* padded = new QWidget;
    auto* column = new QVBoxLayout(padded);
    column->setContentsMargins(14, 14, 14, 14);
    panel_ = makeStepPanel(m_.step(), m_, padded);
    panel_->setObjectName(QStringLiteral("stepPanel"));
    column->addWidget(panel_);
    panelArea_->setWidget(padded);
}

void MainWindow::stepChanged() {
    showStepPanel();
    if (m_.busy() || !panel_) return;
    // Hiding the old panel has handed its focus on along the chain, to the
    // step bar: Space there would leave the new step at once.
    if (focusAfterRunPending_) {
        // The step a run ends in takes the focus the run's end gives it;
        // where the old panel's focus went is nobody's choice.
        focusDuringRun_ = focusWidget();
        return;
    }
    if (QWidget* first = PanelLayout::firstControl(*panel_)) first->setFocus(Qt::OtherFocusReason);
}

// ---- the focus around a run ------------------------------------------------------------
//
// A run disables the button that started it and shows the cancel button,
// which goes again at the end; Qt hands the focus of each on to the next
// control in the chain. A focus the start has moved so goes to the cancel
// button for the run: the next control might be a check box that Space
// would toggle. When the run ends, the focus goes back to where it was
// before (or to the step panel's main button), unless the user has put it
// elsewhere meanwhile; never to the status bar's controls.

void MainWindow::busyChanged() {
    if (m_.busy()) {
        focusBeforeRun_ = focusWidget();
        focusDuringRun_ = nullptr;
        // Once the start has disabled what it disables and the cancel
        // button shows.
        QMetaObject::invokeMethod(
            this,
            [this] {
                QPushButton* cancel = statusBar_ ? statusBar_->cancelButton() : nullptr;
                if (m_.busy() && focusWidget() != focusBeforeRun_ && cancel && cancel->isVisible() &&
                    cancel->isEnabled())
                    cancel->setFocus(Qt::OtherFocusReason);
                focusDuringRun_ = focusWidget();
            },
            Qt::QueuedConnection);
        return;
    }
    // Once the panels have enabled their buttons again, and a step the run
    // ended in has its panel.
    focusAfterRunPending_ = true;
    QMetaObject::invokeMethod(this, &MainWindow::restoreFocusAfterRun, Qt::QueuedConnection);
}

void MainWindow::restoreFocusAfterRun() {
    focusAfterRunPending_ = false;
    if (m_.busy()) return;
    auto takes = [this](const QWidget* widget) {
        return widget && widget->window() == this && widget->isVisible() && widget->isEnabled() &&
               (widget->focusPolicy() & Qt::TabFocus) && !(statusBar_ && statusBar_->isAncestorOf(widget));
    };
    QWidget* now = focusWidget();
    const bool placedByUser = takes(now) && now != focusDuringRun_;
    if (placedByUser || (now && now == focusBeforeRun_)) return;
    QWidget* target = focusBeforeRun_;
    if (!takes(target)) target = panel_ ? PanelLayout::mainAction(*panel_) : nullptr;
    if (takes(target))
        target->setFocus(Qt::OtherFocusReason);
    else if (now && statusBar_ && statusBar_->isAncestorOf(now))
        now->clearFocus();
}

// ---- menus -------------------------------------------------------------------------

void MainWindow::buildMenus() {
    fileMenu_ = menuBar()->addMenu(qtext(L("Datei")));
    fileMenu_->setObjectName(QStringLiteral("fileMenu"));

    QAction* open = fileMenu_->addAction(qtext(L("SER öffnen …")));
    open->setObjectName(QStringLiteral("openCapture"));
    open->setShortcut(QKeySequence::Open);
    connect(open, &QAction::triggered, this, [this] { m_.chooseFile(); });

    recentMenu_ = fileMenu_->addMenu(qtext(L("Zuletzt geöffnet")));
    recentMenu_->setObjectName(QStringLiteral("recentMenu"));
    fillRecentMenu();

    fileMenu_->addSeparator();
    saveSession_ = fileMenu_->addAction(qtext(L("Sitzung speichern …")));
    saveSession_->setObjectName(QStringLiteral("saveSession"));
    saveSession_->setShortcut(QKeySequence::Save);
    connect(saveSession_, &QAction::triggered, this, [this] { m_.saveSession(); });
    QAction* loadPreset = fileMenu_->addAction(qtext(L("Voreinstellung laden …")));
    loadPreset->setObjectName(QStringLiteral("loadPreset"));
    connect(loadPreset, &QAction::triggered, this, [this] { m_.loadPreset(); });
    QAction* savePreset = fileMenu_->addAction(qtext(L("Voreinstellung speichern …")));
    savePreset->setObjectName(QStringLiteral("savePreset"));
    connect(savePreset, &QAction::triggered, this, [this] { m_.savePreset(); });

    // The desktop has no application menu: settings and quitting live here.
    fileMenu_->addSeparator();
    QAction* settings = fileMenu_->addAction(qtext(L("Einstellungen …")));
    settings->setObjectName(QStringLiteral("settings"));
    settings->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Comma));
    settings->setMenuRole(QAction::PreferencesRole);
    connect(settings, &QAction::triggered, this, &MainWindow::showSettings);
    QAction* quit = fileMenu_->addAction(qtext(L("Beenden")));
    quit->setObjectName(QStringLiteral("quit"));
    quit->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
    quit->setMenuRole(QAction::QuitRole);
    // Through the window's close, which finishes the settings first.
    connect(
        quit, &QAction::triggered, this,
        [this] {
            quitting_ = true;
            if (close()) QCoreApplication::quit();
        },
        Qt::QueuedConnection);

    refreshMenus();
}

void MainWindow::refreshMenus() {
    if (saveSession_) saveSession_->setEnabled(m_.session() != nullptr);
}

void MainWindow::fillRecentMenu() {
    if (!recentMenu_) return;
    recentMenu_->clear();
    // The items' effects wait until the menu has let go of them: opening a
    // file or clearing the list refills this menu and deletes its items.
    for (const std::filesystem::path& file : m_.recentFiles()) {
        QAction* item = recentMenu_->addAction(fileNameText(file));
        item->setData(pathText(file));
        item->setToolTip(pathText(file));
        connect(item, &QAction::triggered, this, [this, file] { m_.open(file); }, Qt::QueuedConnection);
    }
    if (!m_.recentFiles().empty()) recentMenu_->addSeparator();
    QAction* clear = recentMenu_->addAction(qtext(L("Liste leeren")));
    clear->setObjectName(QStringLiteral("clearRecent"));
    clear->setEnabled(!m_.recentFiles().empty());
    connect(clear, &QAction::triggered, this, [this] { m_.clearRecentFiles(); }, Qt::QueuedConnection);
}

SettingsWindow* MainWindow::settingsWindow() const { return settings_; }

void MainWindow::showSettings() {
    if (!settings_) settings_ = new SettingsWindow(this);
    settings_->show();
    settings_->raise();
    settings_->activateWindow();
}

// ---- files from outside ---------------------------------------------------------------

void MainWindow::openHandedOver(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return;
    m_.open(files.front());
}

bool MainWindow::acceptsDroppedFile(const std::filesystem::path& file) {
    return asciiLowercased(file.extension().string()) == ".ser";
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dragMoveEvent(QDragMoveEvent* event) {
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    // The drop counts as taken whatever it holds; what is not an SER file is
    // ignored without a word.
    event->acceptProposedAction();
    const QList<QUrl> urls = event->mimeData()->urls();
    if (urls.isEmpty()) return;
    const std::filesystem::path file = pathFromURL(urls.front());
    if (file.empty() || !acceptsDroppedFile(file)) return;
    // Opened once the drag source has been told the drop is done.
    QMetaObject::invokeMethod(this, [this, file] { m_.open(file); }, Qt::QueuedConnection);
}

// ---- the assistant's questions -----------------------------------------------------

void MainWindow::presentConsentAlert() {
    if (!m_.aiConsentPending()) {
        if (consentAlert_) consentAlert_->done(QMessageBox::Cancel);
        return;
    }
    if (consentAlert_) return;
    consentAlert_ = new ConsentAlert(m_.aiConsentProvider(), this);
    connect(consentAlert_, &QDialog::finished, this, [this] {
        const bool send = consentAlert_ && consentAlert_->sendChosen();
        if (consentAlert_) consentAlert_->deleteLater();
        consentAlert_ = nullptr;
        consentAnswered(send);
    });
    consentAlert_->open();
}

void MainWindow::consentAnswered(bool send) {
    if (send)
        m_.optimizeWithAI(true);
    else
        m_.dismissAIConsent();
}

void MainWindow::presentProposalSheet() {
    const auto& proposal = m_.aiProposal();
    if (!proposal) {
        if (proposalSheet_) proposalSheet_->done(QDialog::Rejected);
        return;
    }
    if (proposalSheet_) return;
    auto* sheet = new QDialog(this);
    sheet->setObjectName(QStringLiteral("proposalSheet"));
    sheet->setWindowModality(Qt::WindowModal);
    sheet->setWindowTitle(QStringLiteral("Ombrix"));
    auto* column = new QVBoxLayout(sheet);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    column->addWidget(makeProposalContent(m_, *proposal, sheet));
    // Esc rejects a dialog; every way of closing the sheet ends up here.
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        sheet->deleteLater();
        proposalSheet_ = nullptr;
        // Applying has cleared the proposal already; any other way out
        // discards it, so the sheet does not come back by itself.
        if (m_.aiProposal()) m_.dismissAIProposal();
    });
    proposalSheet_ = sheet;
    sheet->open();
}

} // namespace fennik
