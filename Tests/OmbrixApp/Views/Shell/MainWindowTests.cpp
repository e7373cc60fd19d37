// The window shell: the File menu, dropped files, files handed over at start,
// the step bar and the language switch.

#include "Support/App/ViewTest.hpp"

#include "Views/Panels/ConsentAlert.hpp"
#include "Views/Desktop/DesktopShell.hpp"
#include "Views/Image/ImagePane.hpp"
#include "Views/Shell/LanguagePicker.hpp"
#include "Views/Shell/MainWindow.hpp"
#include "Views/Shell/QtTranslation.hpp"
#include "Views/Shell/SettingsWindow.hpp"
#include "Views/Shell/StatusBar.hpp"
#include "Views/Shell/Startup.hpp"
#include "Views/Shell/StepBar.hpp"
#include "Views/Controls/Style.hpp"

#include <QAction>
#include <QComboBox>
#include <QDialog>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QMimeData>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QUrl>
#include <QWheelEvent>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace fennik::test {
namespace {

// The window with its drag handlers in reach: Qt delivers drop events only
// during a drag of its own, which a test cannot start without a desktop.
class DropTarget : public MainWindow {
public:
    using MainWindow::MainWindow;
    using MainWindow::dragEnterEvent;
    using MainWindow::dropEvent;
};

// Fixture that builds the window only on first use, so a test or a derived SetUp can first change
// the store, the model or the language override that the window reads when it is built.
class MainWindowTest : public ViewTest {
protected:
    // Creates, shows and activates the window once, and later calls return the same pointer.
    // Waiting for activation matters because the focus tests read QApplication::focusWidget, which
    // names a widget only inside the active window. The pointer does not own the window. A test
    // that clears the views must reset window_ itself, as QtsOwnTextsFollowTheLanguage does.
    DropTarget* window() {
        if (!window_) {
            window_ = make<DropTarget>(*model);
            window_->show();
            window_->activateWindow();
            EXPECT_TRUE(QTest::qWaitForWindowActive(window_));
        }
        return window_;
    }

    // Finds an action among the window's children by its object name. Calling it also builds the
    // window if no earlier call has done so.
    QAction* action(const char* name) { return child<QAction>(*window(), name); }

    // The texts of the recent-files submenu, a separator as "-".
    QStringList recentEntries() {
        QStringList entries;
        for (QAction* item : window()->recentMenu()->actions())
            entries << (item->isSeparator() ? QStringLiteral("-") : item->text());
        return entries;
    }

    // Writes the same small capture of three numbered frames under the given name. The tests use
    // it where they need a readable file and do not care about its content.
    std::filesystem::path capture(const std::string& name) { return writeCapture(numberedFrames(24, 16, 3), name); }

    // Drags the files over the window and drops them: whether the window
    // took the drag and the drop.
    std::pair<bool, bool> drop(const QList<QUrl>& urls) {
        // The mime data lives on the stack and is shared by both events. The handlers are called
        // directly, so no real drag session is needed.
        QMimeData data;
        data.setUrls(urls);
        // The enter event comes first, as in a real drag. The tests expect the window to accept it
        // for every list, even a list it will not open.
        QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        window()->dragEnterEvent(&enter);
        QDropEvent event(QPointF(400, 300), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        window()->dropEvent(&event);
        // Lets any work queued by the drop run before the caller looks at the model.
        settle();
        // An accepted drop does not mean a file was opened.
        // ADropOpensOnlyAFirstItemThatIsAnSERFile tells the two apart through the model.
        return {enter.isAccepted(), event.isAccepted()};
    }

    // Null until window() first runs. It is not owned here.
    DropTarget* window_ = nullptr;
};

// Pins the German File menu, which the tests' fixed language gives: the item texts with separators
// as "-", the menu and window titles, and the shortcuts. Open and Save use the platform's standard
// sequences, while Settings and Quit use fixed Ctrl combinations.
TEST_F(MainWindowTest, TheFileMenuHoldsItsItemsInOrder) {
    QStringList titles;
    for (QAction* item : window()->fileMenu()->actions())
        titles << (item->isSeparator() ? QStringLiteral("-") : item->text());
    EXPECT_EQ(titles, QStringList({"SER öffnen …", "Zuletzt geöffnet", "-", "Sitzung speichern …",
                                   "Voreinstellung laden …", "Voreinstellung speichern …", "-", "Einstellungen …",
                                   "Beenden"}));
    EXPECT_EQ(window()->fileMenu()->title(), QStringLiteral("Datei"));
    EXPECT_EQ(window()->windowTitle(), QStringLiteral("Ombrix"));
    // Only lower bounds are checked, so the window may raise its minimum size without breaking
    // this test.
    EXPECT_GE(window()->minimumWidth(), 1100);
    EXPECT_GE(window()->minimumHeight(), 720);
    EXPECT_EQ(action("openCapture")->shortcut(), QKeySequence(QKeySequence::Open));
    EXPECT_EQ(action("saveSession")->shortcut(), QKeySequence(QKeySequence::Save));
    EXPECT_EQ(action("settings")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    EXPECT_EQ(action("quit")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
}

// Save stays disabled until a capture is open, while Open works at any time. The proposed session
// name is the capture's stem with the qvsession suffix, so jupiter.ser gives jupiter.qvsession.
TEST_F(MainWindowTest, SavingASessionNeedsACapture) {
    QAction* save = action("saveSession");
    EXPECT_FALSE(save->isEnabled());
    // The key reaches the action only through its shortcut. A disabled action does not fire, so
    // the fake dialogs record no save request.
    QTest::keyClick(window(), Qt::Key_S, Qt::ControlModifier);
    EXPECT_TRUE(fakes.dialogs->saveRequests.empty());

    // Ctrl+O asks for a capture at any time.
    QTest::keyClick(window(), Qt::Key_O, Qt::ControlModifier);
    EXPECT_EQ(fakes.dialogs->openRequests.size(), 1u);

    model->open(capture("jupiter.ser"));
    EXPECT_TRUE(save->isEnabled());
    QTest::keyClick(window(), Qt::Key_S, Qt::ControlModifier);
    ASSERT_EQ(fakes.dialogs->saveRequests.size(), 1u);
    EXPECT_EQ(fakes.dialogs->saveRequests.front().proposedName, "jupiter.qvsession");
}

// With no capture open, each preset item still asks the fake dialogs once: savePreset for a save
// path and loadPreset for an open path.
TEST_F(MainWindowTest, ThePresetItemsAskForFiles) {
    action("savePreset")->trigger();
    action("loadPreset")->trigger();
    EXPECT_EQ(fakes.dialogs->saveRequests.size(), 1u);
    EXPECT_EQ(fakes.dialogs->openRequests.size(), 1u);
}

// With no recent files the submenu holds only its clear item, disabled, and no separator.
TEST_F(MainWindowTest, AnEmptyRecentListOffersOnlyADisabledClear) {
    EXPECT_EQ(recentEntries(), QStringList({"Liste leeren"}));
    EXPECT_FALSE(action("clearRecent")->isEnabled());
}

// Two openings list the newer file first. Triggering an entry reopens it and moves it to the
// front. Clearing empties the menu and the model's list, and it removes the recentFiles key from
// the store rather than storing an empty list.
TEST_F(MainWindowTest, TheRecentListOpensItsFilesAndClearsTheStoredKey) {
    const auto first = capture("first.ser");
    const auto second = capture("second.ser");
    model->open(first);
    model->open(second);
    EXPECT_EQ(recentEntries(), QStringList({"second.ser", "first.ser", "-", "Liste leeren"}));
    ASSERT_TRUE(store().value("recentFiles"));

    // An item opens its file (the list then puts it first).
    window()->recentMenu()->actions().at(1)->trigger();
    settle();
    EXPECT_TRUE(model->message().startsWith("first.ser: "));
    EXPECT_EQ(recentEntries(), QStringList({"first.ser", "second.ser", "-", "Liste leeren"}));

    QAction* clear = action("clearRecent");
    ASSERT_TRUE(clear->isEnabled());
    clear->trigger();
    settle();
    EXPECT_EQ(recentEntries(), QStringList({"Liste leeren"}));
    EXPECT_FALSE(action("clearRecent")->isEnabled());
    EXPECT_TRUE(model->recentFiles().empty());
    EXPECT_FALSE(store().value("recentFiles"));
}

// Settings opens a non-modal window whose only tab is the assistant's, with an icon. Triggering
// the action again returns the same window object rather than a new one.
TEST_F(MainWindowTest, TheSettingsWindowHasTheAssistantTab) {
    action("settings")->trigger();
    SettingsWindow* settings = window()->settingsWindow();
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->isVisible());
    EXPECT_FALSE(settings->isModal());
    ASSERT_EQ(settings->tabs()->count(), 1);
    EXPECT_EQ(settings->tabs()->tabText(0), QStringLiteral("KI-Assistent"));
    EXPECT_FALSE(settings->tabs()->tabIcon(0).isNull());
    // The same window comes back.
    action("settings")->trigger();
    EXPECT_EQ(window()->settingsWindow(), settings);
}

// Only the first URL counts, and only when it is a local file with an ser suffix in any letter
// case. The drag and the drop are accepted every time, even for an empty list. When nothing opens,
// no session exists and the step set before the drop stays.
TEST_F(MainWindowTest, ADropOpensOnlyAFirstItemThatIsAnSERFile) {
    const auto ser = capture("first.ser");
    const auto caps = capture("CAPS.SER");
    const auto other = capture("second.ser");
    const auto avi = files.path() / "clip.avi";
    const auto session = files.path() / "work.qvsession";
    struct Case {
        const char* name;
        QList<QUrl> urls;
        QString opened; // the file named in the message, or nothing opened
    };
    auto url = [](const std::filesystem::path& p) { return QUrl::fromLocalFile(pathText(p)); };
    // The cases that open nothing come before those that open a file. A session left by an earlier
    // case would otherwise fail the no-session check in the first branch.
    const Case cases[] = {
        {"nothing", {}, {}},
        {"avi", {url(avi)}, {}},
        {"session", {url(session)}, {}},
        {"not a file", {QUrl("https://example.org/first.ser")}, {}},
        {"an SER after an AVI", {url(avi), url(ser)}, {}},
        {"capitals", {url(caps)}, "CAPS.SER"},
        {"three", {url(ser), url(other), url(caps)}, "first.ser"},
    };
    for (const Case& c : cases) {
        // Each case starts at the stacking step, so a drop that opens nothing shows up as an
        // unchanged step.
        model->setStep(Step::stack);
        const auto [entered, accepted] = drop(c.urls);
        EXPECT_TRUE(entered) << c.name;
        EXPECT_TRUE(accepted) << c.name;
        if (c.opened.isEmpty()) {
            EXPECT_FALSE(model->session()) << c.name;
            EXPECT_EQ(model->step(), Step::stack) << c.name;
        } else {
            EXPECT_TRUE(model->message().startsWith(c.opened + ": ")) << c.name;
            // Exactly one recent entry is expected because the list is cleared after every case
            // that opened something.
            EXPECT_EQ(model->recentFiles().size(), 1u) << c.name;
        }
        // Only the recent list is cleared, not the session. This is why the opening cases have to
        // come last.
        if (model->session()) model->clearRecentFiles();
    }
}

// The file name holds bytes that are not UTF-8 and is dropped as a URI from DesktopShell::fileURI.
// The recent list must hold the exact path, so the name must survive the URI round trip unchanged.
TEST_F(MainWindowTest, ADroppedNameThatIsNotUTF8ArrivesByteForByte) {
    const auto odd = capture("Mond \xff\xfe.ser");
    drop({QUrl(DesktopShell::fileURI(odd))});
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->recentFiles(), PathList({odd}));
}

TEST_F(MainWindowTest, FilesHandedOverAtStartOpenTheFirstWhateverItsType) {
    // An SER capture under another name: a drop ignores it, the desktop's
    // hand-over gives it to the model, whose reader takes it as SER.
    const auto odd = capture("capture.dat");
    const auto other = capture("other.ser");
    drop({QUrl::fromLocalFile(pathText(odd))});
    EXPECT_FALSE(model->session());

    // Only the first of the two paths is opened, even though its suffix is not ser. The recent
    // list holds odd alone.
    window()->openHandedOver({odd, other});
    ASSERT_TRUE(model->session());
    EXPECT_TRUE(model->message().startsWith("capture.dat: "));
    EXPECT_EQ(model->recentFiles(), PathList({odd}));

    // An empty hand-over changes nothing, and the recent list stays as it was.
    window()->openHandedOver({});
    EXPECT_EQ(model->recentFiles(), PathList({odd}));
}

// handedOverFiles skips the program name and empty arguments. It treats "--" as the end of
// options, so a following name that starts with dashes is kept as a file. Bytes that are not UTF-8
// pass through unchanged.
TEST(StartupTest, TheCommandLineNamesTheFilesToOpen) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::filesystem::path> files;
    };
    const Case cases[] = {
        {{"ombrix"}, {}},
        {{"ombrix", "/data/jupiter.ser"}, {"/data/jupiter.ser"}},
        {{"ombrix", "a.ser", "", "b.qvsession"}, {"a.ser", "b.qvsession"}},
        {{"ombrix", "--", "--odd-name.ser"}, {"--odd-name.ser"}},
        // Bytes that are not UTF-8 stay as they are.
        {{"ombrix", "/data/\xff.ser"}, {"/data/\xff.ser"}},
    };
    for (const Case& c : cases) {
        // The strings are copied so that argv points at writable buffers, as a real argv of char*
        // does. The copies must outlive the call.
        std::vector<std::string> copies = c.args;
        std::vector<char*> argv;
        for (std::string& arg : copies) argv.push_back(arg.data());
        // On failure, the argument count tells which case broke.
        EXPECT_EQ(handedOverFiles(static_cast<int>(argv.size()), argv.data()), c.files) << c.args.size();
    }
}

// At first only Open is enabled. After a capture loads, Analyze is enabled too, while aps and
// stack stay locked. The highlight follows the model's step, even onto a disabled button.
TEST_F(MainWindowTest, TheStepBarOffersWhatTheModelOpens) {
    StepBar* bar = window()->stepBar();
    auto enabled = [bar] {
        std::vector<bool> states;
        for (Step step : allSteps) states.push_back(bar->button(step)->isEnabled());
        return states;
    };
    EXPECT_EQ(enabled(), std::vector<bool>({true, false, false, false}));
    EXPECT_EQ(bar->button(Step::open)->text(), QStringLiteral("1. Öffnen"));
    EXPECT_EQ(bar->button(Step::analyze)->text(), QStringLiteral("2. Analysieren"));
    EXPECT_EQ(bar->button(Step::aps)->text(), QStringLiteral("3. Alignment-Punkte"));
    EXPECT_EQ(bar->button(Step::stack)->text(), QStringLiteral("4. Stacken"));

    model->open(capture("jupiter.ser"));
    EXPECT_EQ(enabled(), std::vector<bool>({true, true, false, false}));
    EXPECT_TRUE(bar->highlighted(Step::open));
    // A click on an enabled step button sets the model's step, and the highlight moves off Open.
    QTest::mouseClick(bar->button(Step::analyze), Qt::LeftButton);
    EXPECT_EQ(model->step(), Step::analyze);
    EXPECT_TRUE(bar->highlighted(Step::analyze));
    EXPECT_FALSE(bar->highlighted(Step::open));

    // The highlight follows the step even onto a locked button.
    model->setStep(Step::stack);
    EXPECT_TRUE(bar->highlighted(Step::stack));
    EXPECT_FALSE(bar->button(Step::stack)->isEnabled());
}

TEST_F(MainWindowTest, TheStepBarIsLockedWhileARunIsBusy) {
    // The latch holds the analysis busy until it is released. This gives the test time to check
    // the locked bar.
    latch();
    model->open(planet("jupiter.latched", 12));
    useQuickSettings();
    StepBar* bar = window()->stepBar();
    startHeldAnalysis();
    // rawValue names the failing step in the message.
    for (Step step : allSteps) EXPECT_FALSE(bar->button(step)->isEnabled()) << rawValue(step);
    // The current step stays marked.
    EXPECT_TRUE(bar->highlighted(Step::open));
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    // The analysis opens every step and moves on to the points.
    for (Step step : allSteps) EXPECT_TRUE(bar->button(step)->isEnabled()) << rawValue(step);
    // Once the analysis finishes, all four buttons are enabled and the bar highlights aps, the
    // step the model moved on to.
    EXPECT_TRUE(bar->highlighted(Step::aps));
}

// The sidebar shows one panel per step and replaces it when the step changes. Header texts and the
// width bounds of the sidebar and image pane are checked along the way.
TEST_F(MainWindowTest, TheSidebarShowsThePanelOfTheStep) {
    QPointer<QWidget> first = window()->stepPanel();
    ASSERT_TRUE(first);
    EXPECT_EQ(child<QLabel>(*first, "panelTitle")->text(), QStringLiteral("1. Aufnahme öffnen"));
    model->setStep(Step::aps);
    settle();
    // The old panel is deleted, not hidden, and the QPointer becomes null when it goes.
    EXPECT_FALSE(first);
    EXPECT_EQ(child<QLabel>(*window()->stepPanel(), "panelTitle")->text(), QStringLiteral("3. Alignment-Punkte"));
    EXPECT_EQ(child<QLabel>(*window(), "appSubtitle")->text(), QStringLiteral("Fennik Imaging für Linux"));
    EXPECT_EQ(child<QLabel>(*window(), "appTitle")->text(), QStringLiteral("Ombrix"));
    EXPECT_GE(child(*window(), "sidebar")->minimumWidth(), 330);
    EXPECT_LE(child(*window(), "sidebar")->maximumWidth(), 420);
    EXPECT_GE(window()->imagePane()->minimumWidth(), 600);
}

// The assistant's consent question and its proposal sheet over the window.
class AssistantQuestionsTest : public MainWindowTest {
protected:
    // Sets the provider before the window is built, then opens and analyzes an eight-frame capture
    // so an assistant request has a finished analysis. No consent is stored, so the first request
    // raises the question.
    void SetUp() override {
        MainWindowTest::SetUp();
        store().set("ai.provider", "openai");
        window();
        model->open(planet("jupiter.ser", 8));
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
    }

    // Found by type, not name. It returns null once the alert is closed and deleted.
    ConsentAlert* alert() { return window()->findChild<ConsentAlert*>(); }
    QDialog* sheet() { return child<QDialog>(*window(), "proposalSheet"); }
    // Clicks the alert's button with this text.
    void answer(const QString& text) {
        ASSERT_TRUE(alert());
        for (QAbstractButton* button : alert()->buttons())
            if (button->text() == text) QTest::mouseClick(button, Qt::LeftButton);
        settle();
    }
};

// Cancel closes and removes the alert and clears the pending consent. The fake advisor receives no
// request.
TEST_F(AssistantQuestionsTest, CancellingTheQuestionSendsNothing) {
    model->optimizeWithAI(false);
    settle();
    ASSERT_TRUE(alert());
    EXPECT_TRUE(alert()->isVisible());
    EXPECT_EQ(alert()->text(), QStringLiteral("Daten an OpenAI senden?"));
    answer(QStringLiteral("Abbrechen"));
    EXPECT_FALSE(alert());
    EXPECT_FALSE(model->aiConsentPending());
    EXPECT_TRUE(fakes.advisor->requests().empty());
}

// Sending clears the pending consent and sends one request, whose proposal shows in a window-modal
// sheet. Escape closes the sheet and drops the proposal from the model. Consent is remembered per
// provider, so the next request skips the alert and brings a fresh sheet.
TEST_F(AssistantQuestionsTest, SendingShowsTheProposalAndEscapeDiscardsIt) {
    model->optimizeWithAI(false);
    settle();
    answer(QStringLiteral("Senden"));
    EXPECT_FALSE(model->aiConsentPending());
    // The request finishes while events are processed. The loop waits until the model is no longer
    // busy.
    ASSERT_TRUE(processEventsUntil([&] { return !model->aiBusy(); }));
    settle();
    ASSERT_EQ(fakes.advisor->requests().size(), 1u);
    ASSERT_TRUE(model->aiProposal());
    ASSERT_TRUE(sheet());
    EXPECT_TRUE(sheet()->isVisible());
    EXPECT_EQ(sheet()->windowModality(), Qt::WindowModal);

    QTest::keyClick(sheet(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(sheet());
    EXPECT_FALSE(model->aiProposal());
    // Asked once per provider: the next request goes without the question.
    model->optimizeWithAI(false);
    EXPECT_FALSE(alert());
    ASSERT_TRUE(processEventsUntil([&] { return !model->aiBusy(); }));
    EXPECT_EQ(fakes.advisor->requests().size(), 2u);
    // The second proposal opens a sheet of its own.
    settle();
    EXPECT_TRUE(sheet());
}

// With consent already stored for the provider, no question appears. Applying the proposal closes
// the sheet and changes the settings; the fake advisor's proposal sets apSize to 48.
TEST_F(AssistantQuestionsTest, ApplyingClosesTheSheet) {
    store().set("ai.consented", "openai");
    model->optimizeWithAI(false);
    ASSERT_TRUE(processEventsUntil([&] { return !model->aiBusy(); }));
    settle();
    ASSERT_TRUE(sheet());
    model->applyAIProposal(*model->aiProposal());
    settle();
    EXPECT_FALSE(sheet());
    EXPECT_EQ(model->settings().apSize, 48);
}

class LanguageSwitchTest : public MainWindowTest {
protected:
    // Removes the fixed language override so the stored appLanguage decides, starting in German.
    // It also saves LANGUAGE so a test that changes it leaves the process environment as it was.
    void SetUp() override {
        MainWindowTest::SetUp();
        // The stored setting decides here, not the tests' fixed German.
        L10n::setOverride(std::nullopt);
        store().set("appLanguage", "de");
        // A later setenv may invalidate the pointer that getenv returns, so its text is copied
        // into savedLanguage.
        if (const char* language = std::getenv("LANGUAGE")) savedLanguage = language;
    }
    void TearDown() override {
        // Restores LANGUAGE, or unsets it if it was unset before, then runs the base TearDown.
        if (savedLanguage)
            setenv("LANGUAGE", savedLanguage->c_str(), 1);
        else
            unsetenv("LANGUAGE");
        MainWindowTest::TearDown();
    }

    // Chooses a language the way a user does, with the keyboard on the picker.
    void choose(const QString& name) {
        // Moves the picker with Up and Down until the target index is current, so the change goes
        // through the picker's own key handling. Each key moves the index one step toward the
        // target, so the loop ends. findText fails the test for an unknown name.
        auto* picker = window()->findChild<LanguagePicker*>();
        ASSERT_TRUE(picker);
        const int target = picker->findText(name);
        ASSERT_GE(target, 0);
        picker->setFocus();
        while (picker->currentIndex() != target)
            QTest::keyClick(picker, picker->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
        settle();
    }

    std::optional<std::string> savedLanguage;
};

// Switching to English replaces the picker and the step bar with new widgets and retranslates the
// menus, buttons, labels and current panel. The window title, the app title, the bilingual tooltip
// and the picker's choices stay the same. The model's session, step and message are untouched,
// while the rebuilt image pane starts again at zoom 1.0.
TEST_F(LanguageSwitchTest, EnglishRebuildsEveryTextAndKeepsTheModel) {
    model->open(capture("jupiter.ser"));
    model->setStep(Step::analyze);
    const SessionRef session = model->session();
    const QString message = model->message();
    // This zoom is lost with the old pane, as the last check shows.
    window()->imagePane()->zoomIn();

    QPointer<LanguagePicker> oldPicker = window()->findChild<LanguagePicker*>();
    QPointer<StepBar> oldBar = window()->stepBar();
    EXPECT_EQ(oldPicker->currentText(), QStringLiteral("Deutsch"));
    choose(QStringLiteral("English"));

    EXPECT_EQ(store().string("appLanguage"), "en");
    EXPECT_FALSE(oldPicker);
    EXPECT_FALSE(oldBar);
    EXPECT_EQ(window()->fileMenu()->title(), QStringLiteral("File"));
    QStringList titles;
    for (QAction* item : window()->fileMenu()->actions())
        if (!item->isSeparator()) titles << item->text();
    EXPECT_EQ(titles, QStringList({"Open SER …", "Open Recent", "Save session …", "Load preset …", "Save preset …",
                                   "Settings …", "Quit"}));
    EXPECT_EQ(window()->stepBar()->button(Step::open)->text(), QStringLiteral("1. Open"));
    EXPECT_EQ(window()->stepBar()->button(Step::aps)->text(), QStringLiteral("3. Alignment points"));
    EXPECT_EQ(child<QLabel>(*window(), "appSubtitle")->text(), QStringLiteral("Fennik Imaging for Linux"));
    EXPECT_EQ(child<QPushButton>(*window(), "cancel")->text(), QStringLiteral("Cancel"));
    EXPECT_EQ(child<QPushButton>(*window(), "fit")->text(), QStringLiteral("Fit"));
    EXPECT_EQ(child<QLabel>(*window()->stepPanel(), "panelTitle")->text(), QStringLiteral("2. Analyze quality"));
    // What is fixed stays.
    EXPECT_EQ(window()->windowTitle(), QStringLiteral("Ombrix"));
    EXPECT_EQ(child<QLabel>(*window(), "appTitle")->text(), QStringLiteral("Ombrix"));
    auto* picker = window()->findChild<LanguagePicker*>();
    ASSERT_TRUE(picker);
    EXPECT_EQ(picker->toolTip(), QStringLiteral("Sprache / Language"));
    QStringList choices;
    for (int i = 0; i < picker->count(); ++i) choices << picker->itemText(i);
    EXPECT_EQ(choices, QStringList({"System", "Deutsch", "English"}));
    EXPECT_EQ(picker->currentText(), QStringLiteral("English"));

    // The model is as it was; the pane's own zoom starts afresh.
    EXPECT_EQ(model->session(), session);
    EXPECT_EQ(model->step(), Step::analyze);
    EXPECT_EQ(model->message(), message);
    EXPECT_EQ(window()->imagePane()->zoom(), 1.0);
}

// The rebuilt pane takes the frame from the model. Slider value 7 is the eighth of ten frames,
// shown as 8/10, and the spy confirms the switch loaded no image again.
TEST_F(LanguageSwitchTest, TheRebuiltSliderShowsTheFrameShown) {
    model->open(writeCapture(numberedFrames(24, 16, 10), "moon.ser"));
    auto* slider = child<QSlider>(*window()->imagePane(), "frameSlider");
    ASSERT_TRUE(slider);
    slider->setValue(7);
    settle();
    ASSERT_EQ(model->lastFrame()->idx, 7);

    QSignalSpy loads(model.get(), &AppModel::imageChanged);
    choose(QStringLiteral("English"));
    // The slider is looked up again because the old one was deleted with the old pane.
    slider = child<QSlider>(*window()->imagePane(), "frameSlider");
    EXPECT_EQ(slider->value(), 7);
    EXPECT_EQ(child<QLabel>(*window()->imagePane(), "frameCounter")->text(), QStringLiteral("8/10"));
    EXPECT_EQ(loads.count(), 0);
}

// Activating the language already shown does not rebuild anything. The step bar survives, and the
// pane keeps the zoom of 1.5 that one zoomIn from 1.0 gave.
TEST_F(LanguageSwitchTest, ChoosingTheShownLanguageAgainKeepsTheViews) {
    QPointer<StepBar> bar = window()->stepBar();
    window()->imagePane()->zoomIn();
    auto* picker = window()->findChild<LanguagePicker*>();
    Q_EMIT picker->activated(picker->currentIndex());
    settle();
    EXPECT_TRUE(bar);
    EXPECT_EQ(window()->imagePane()->zoom(), 1.5);
}

// With System chosen, the language comes from LANGUAGE, and de_AT gives German. After English, the
// menu returns to Datei and the store records "system".
TEST_F(LanguageSwitchTest, SystemFollowsTheSystemsFirstLanguage) {
    setenv("LANGUAGE", "de_AT", 1);
    choose(QStringLiteral("English"));
    EXPECT_EQ(window()->fileMenu()->title(), QStringLiteral("File"));
    choose(QStringLiteral("System"));
    EXPECT_EQ(store().string("appLanguage"), "system");
    EXPECT_EQ(window()->fileMenu()->title(), QStringLiteral("Datei"));
}

// One wheel step over the middle of `widget`, delivered as the window
// system delivers it (focus by the wheel, unhandled steps go to the parents).
void wheelOver(QWidget* widget, int steps) {
    // An angle delta of 120 per step is one notch of a standard wheel. The event is placed at the
    // widget's centre in both local and global coordinates.
    const QPointF at = QRectF(widget->rect()).center();
    QWheelEvent wheel(at, QPointF(widget->mapToGlobal(at.toPoint())), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // As QTest delivers its input: sendEvent would take the mark away.
    QSpontaneKeyEvent::setSpontaneous(&wheel);
    // notify passes the event through the application as real input. A spontaneous wheel event
    // that a control ignores goes on to its parents, which lets the scroll area take it.
    qApp->notify(widget, &wheel);
}

// An unfocused sidebar control passes the wheel to the scroll area: its value stays and the panel
// moves. Once Tab has given the control focus, the wheel changes its value and the panel stays
// put.
TEST_F(MainWindowTest, TheWheelOverASidebarControlScrollsThePanelUntilTheControlHasFocus) {
    window()->resize(1100, 720);
    model->open(writeCapture(numberedFrames(24, 16, 3, 8), "rggb.ser"));
    StackSettings manual = model->settings();
    manual.whiteBalance = WhiteBalanceMode::manual;
    model->setSettings(manual);
    settle();
    auto* area = child<QScrollArea>(*window(), "panelArea");
    ASSERT_TRUE(area);
    QScrollBar* scroll = area->verticalScrollBar();
    // The check only means something if the sidebar can scroll, so the panel must be taller than
    // the 1100 by 720 window allows.
    ASSERT_GT(scroll->maximum(), 0) << "the panel is taller than the sidebar";

    struct Case {
        const char* name;
        int steps; // a direction the control can go from where it starts
        std::function<int(QWidget*)> value;
    };
    const Case cases[] = {
        {"methodPicker", 1, [](QWidget* w) { return static_cast<QComboBox*>(w)->currentIndex(); }},
        {"firstFrame", 1, [](QWidget* w) { return static_cast<QSpinBox*>(w)->value(); }},
        {"redGainSlider", 1, [](QWidget* w) { return static_cast<QSlider*>(w)->value(); }},
    };
    for (const Case& c : cases) {
        QWidget* control = required(*window()->stepPanel(), c.name);
        ASSERT_TRUE(control);
        // Any earlier focus is cleared, including the control focused in the previous case, so
        // each case starts with its control unfocused.
        if (QWidget* focused = QApplication::focusWidget()) focused->clearFocus();
        // Starting halfway leaves room to scroll either way, so a change shows whatever direction
        // the steps take.
        scroll->setValue(scroll->maximum() / 2);
        const int scrolled = scroll->value();
        const int before = c.value(control);
        wheelOver(control, c.steps);
        EXPECT_EQ(c.value(control), before) << c.name;
        EXPECT_NE(scroll->value(), scrolled) << c.name << ": the panel scrolls";
        EXPECT_FALSE(control->hasFocus()) << c.name << ": the wheel gives no focus";

        // Focused by Tab or a click, the control takes the wheel.
        control->setFocus(Qt::TabFocusReason);
        const int still = scroll->value();
        wheelOver(control, c.steps);
        EXPECT_NE(c.value(control), before) << c.name;
        EXPECT_EQ(scroll->value(), still) << c.name;
    }
}

// After a cancelled run, the focus returns to the button that started it. A wheel over the
// unfocused language picker must not change the language. A run that completes and moves on to aps
// focuses that panel's continue button.
TEST_F(MainWindowTest, AfterARunTheFocusGoesBackAndNeverToTheLanguagePicker) {
    latch();
    window();
    model->open(planet("jupiter.latched", 8));
    useQuickSettings();
    model->setStep(Step::analyze);
    settle();
    QPointer<LanguagePicker> language = window()->findChild<LanguagePicker*>();
    ASSERT_TRUE(language);

    // Started with the panel's button, cancelled with the status bar's.
    latch().holdOtherThreads();
    QTest::mouseClick(required<QPushButton>(*window()->stepPanel(), "analyzeButton"), Qt::LeftButton);
    ASSERT_TRUE(latch().waitForBlockedReads(1));
    settle();
    QTest::mouseClick(required<QPushButton>(*window(), "cancel"), Qt::LeftButton);
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    settle();
    EXPECT_EQ(QApplication::focusWidget(), child<QPushButton>(*window()->stepPanel(), "analyzeButton"));

    // The wheel over the picker leaves the language as it is.
    wheelOver(language, -1);
    settle();
    // This fixture never stores a language, so the value stays absent and the picker still shows
    // System. A rebuild would have deleted the picker and nulled the QPointer.
    EXPECT_EQ(store().string("appLanguage"), std::nullopt);
    ASSERT_TRUE(language) << "the window was rebuilt";
    EXPECT_EQ(language->currentText(), QStringLiteral("System"));

    // A run that ends in the next step: that panel's main button.
    QTest::mouseClick(required<QPushButton>(*window()->stepPanel(), "analyzeButton"), Qt::LeftButton);
    ASSERT_TRUE(waitUntilIdle());
    settle();
    ASSERT_EQ(model->step(), Step::aps);
    EXPECT_EQ(QApplication::focusWidget(), child<QPushButton>(*window()->stepPanel(), "continueButton"));
}

// The button that starts a run is disabled by it, and the focus it had goes
// to the cancel button while the run is busy, not on to the next control in
// the chain (in the stacking panel the batch box's check box, which Space
// would toggle). When the run ends it goes back to the start button.
TEST_F(MainWindowTest, WhileARunIsBusyTheFocusIsOnTheCancelButton) {
    latch();
    window();
    model->open(planet("jupiter.latched", 8));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    struct Case {
        Step step;
        const char* start;
    };
    // Stacking is tried first, while the finished analysis allows it, then analysis. The focus
    // return is checked only when the run leaves the model at its starting step, because an
    // analysis moves on to aps.
    for (const Case& c : {Case{Step::stack, "stackButton"}, Case{Step::analyze, "analyzeButton"}}) {
        SCOPED_TRACE(c.start);
        model->setStep(c.step);
        settle();
        auto* start = required<QPushButton>(*window()->stepPanel(), c.start);
        latch().holdOtherThreads();
        QTest::mouseClick(start, Qt::LeftButton);
        ASSERT_TRUE(latch().waitForBlockedReads(1));
        settle();
        auto* cancel = required<QPushButton>(*window(), "cancel");
        EXPECT_EQ(QApplication::focusWidget(), cancel)
            << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "no focus");
        EXPECT_TRUE(cancel->isVisible() && cancel->isEnabled());
        latch().release();
        ASSERT_TRUE(waitUntilIdle());
        settle();
        if (model->step() == c.step) {
            EXPECT_EQ(QApplication::focusWidget(), start);
        }
    }
}

// A step chosen in the step bar or with a panel's "Weiter zu …" button gives
// the focus to the new panel's first control, so Space or Return act there
// and not on a step button.
TEST_F(MainWindowTest, AfterAStepChangeTheFocusIsOnTheNewPanelsFirstControl) {
    window();
    model->open(planet("jupiter.ser", 8));
    useQuickSettings();
    settle();
    struct Case {
        const char* what;
        std::function<QWidget*()> button;
        Step step;
        const char* first;
    };
    // Each case keeps a factory, not a widget, because step changes replace the panel and its
    // continue button. Looking the button up at click time finds the current one.
    const auto stepButton = [this](Step step) { return [this, step] { return window()->stepBar()->button(step); }; };
    const auto continueButton = [this] { return required(*window()->stepPanel(), "continueButton"); };
    const Case beforeAnalysis[] = {
        {"step bar to 2", stepButton(Step::analyze), Step::analyze, "noiseRobust"},
        {"step bar to 1", stepButton(Step::open), Step::open, "openCaptureButton"},
        {"Weiter zu 2. Analysieren", continueButton, Step::analyze, "noiseRobust"},
    };
    // These steps are reachable only after an analysis, so they run after model->analyze() below.
    const Case afterAnalysis[] = {
        {"Weiter zu 4. Stacken", continueButton, Step::stack, "percentField"},
        {"step bar to 3", stepButton(Step::aps), Step::aps, "apSize"},
    };
    const auto check = [&](const Case& c) {
        SCOPED_TRACE(c.what);
        QWidget* button = c.button();
        ASSERT_TRUE(button);
        QTest::mouseClick(button, Qt::LeftButton);
        settle();
        ASSERT_EQ(model->step(), c.step);
        QWidget* first = required(*window()->stepPanel(), c.first);
        ASSERT_TRUE(first);
        QWidget* focus = QApplication::focusWidget();
        // A control may hand its focus to a proxy, so the proxy counts as the first control too.
        EXPECT_TRUE(focus == first || (focus && focus == first->focusProxy()))
            << (focus ? focus->objectName().toStdString() : std::string("no focus"));
    };
    for (const Case& c : beforeAnalysis) check(c);
    // A run that ends in the next step while the focus stayed in the panel
    // it started from: that panel's main button, not the step bar.
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    settle();
    ASSERT_EQ(model->step(), Step::aps);
    EXPECT_EQ(QApplication::focusWidget(), child<QWidget>(*window()->stepPanel(), "continueButton"));
    for (const Case& c : afterAnalysis) check(c);
}

// Right after "2. Analysieren" in the step bar the focus is on the panel's
// first control, the noise spin box, and X still excludes the frame shown;
// the focus stays, the setting is untouched.
TEST_F(MainWindowTest, XExcludesTheFrameRightAfterAStepChange) {
    // After a click on the step bar, X is still taken as the exclude key while the noise spin box
    // has focus. It adds the shown frame's position to the excluded set without moving the focus
    // or changing the spin box. A second X removes it again.
    window();
    model->open(planet("jupiter.ser", 8));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    settle();
    ASSERT_EQ(model->step(), Step::aps);
    QTest::mouseClick(window()->stepBar()->button(Step::analyze), Qt::LeftButton);
    settle();
    QWidget* focus = QApplication::focusWidget();
    ASSERT_TRUE(focus);
    ASSERT_EQ(focus, child<QSpinBox>(*window()->stepPanel(), "noiseRobust"));
    ASSERT_TRUE(model->currentPosition());
    // The position of the frame shown is read before the key, so the excluded set can be compared
    // with it.
    const int64_t shown = *model->currentPosition();
    const int noise = model->settings().noiseRobust;

    QTest::keyClick(focus, Qt::Key_X);
    EXPECT_EQ(model->excludedPositions(), PositionSet({shown}));
    EXPECT_EQ(QApplication::focusWidget(), focus);
    EXPECT_EQ(model->settings().noiseRobust, noise);
    QTest::keyClick(focus, Qt::Key_X);
    EXPECT_TRUE(model->excludedPositions().empty());
}

// Qt's texts as a user meets them: a message box's button and a text
// field's context menu.
QStringList qtTexts() {
    QMessageBox box;
    box.setStandardButtons(QMessageBox::Cancel);
    QLineEdit field;
    // createStandardContextMenu returns a menu that the caller owns, so unique_ptr deletes it.
    const std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList texts{box.button(QMessageBox::Cancel)->text()};
    // Only the copy item is kept, matched in either language. The text after a tab is its shortcut
    // and is cut off.
    for (QAction* item : menu->actions())
        if (item->text().contains(QLatin1String("Copy")) || item->text().contains(QLatin1String("Kopieren")))
            texts << item->text().section(QLatin1Char('\t'), 0, 0);
    return texts;
}

// Qt's own texts follow the chosen language while the window lives. Once the views are cleared,
// they fall back to English, so the loaded translation goes with the window.
TEST_F(LanguageSwitchTest, QtsOwnTextsFollowTheLanguage) {
    // The test needs the German qtbase catalogue in QtTranslation::folder(). Without it, the test
    // stops with the hint.
    ASSERT_TRUE(QFileInfo::exists(QtTranslation::folder() + QStringLiteral("/qtbase_de.qm")))
        << "Qt's translations are not installed (scripts/install-deps.sh)";
    window();
    EXPECT_EQ(qtTexts(), QStringList({"Abbrechen", "&Kopieren"}));
    choose(QStringLiteral("English"));
    EXPECT_EQ(qtTexts(), QStringList({"Cancel", "&Copy"}));
    choose(QStringLiteral("Deutsch"));
    EXPECT_EQ(qtTexts(), QStringList({"Abbrechen", "&Kopieren"}));
    // They go with the window.
    views.clear();
    settle();
    EXPECT_EQ(qtTexts(), QStringList({"Cancel", "&Copy"}));
    // The window went with the cleared views, so the stale pointer is reset.
    window_ = nullptr;
}

// An open settings window is retranslated, not closed: after the switch its tab reads AI
// Assistant.
TEST_F(LanguageSwitchTest, AnOpenSettingsWindowFollows) {
    window()->showSettings();
    choose(QStringLiteral("English"));
    ASSERT_TRUE(window()->settingsWindow());
    EXPECT_EQ(window()->settingsWindow()->tabs()->tabText(0), QStringLiteral("AI Assistant"));
}

} // namespace
} // namespace fennik::test
