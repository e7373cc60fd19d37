// The desktop services of the window: the file manager's D-Bus call, file
// URIs, the dialogs' filters and names, and a dialog that takes a folder.

#include "Support/App/ViewTest.hpp"

#include "Views/Desktop/DesktopDialogs.hpp"
#include "Views/Desktop/DesktopShell.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"
#include "Basics/Version.hpp"

#include <QAbstractButton>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTimer>
#include <QWindow>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace fennik::test {
namespace {

// revealMessage only builds the D-Bus message without sending it, so the test can check every part
// of the call. The second path contains a space, and in the expected URI list that space becomes
// %20.
TEST(DesktopShellTest, RevealAsksTheFileManagerToShowTheFiles) {
    const QDBusMessage message = DesktopShell::revealMessage({"/data/a.fits", "/data/night 2/b.tif"});
    EXPECT_EQ(message.type(), QDBusMessage::MethodCallMessage);
    EXPECT_EQ(message.service(), QStringLiteral("org.freedesktop.FileManager1"));
    EXPECT_EQ(message.path(), QStringLiteral("/org/freedesktop/FileManager1"));
    EXPECT_EQ(message.interface(), QStringLiteral("org.freedesktop.FileManager1"));
    EXPECT_EQ(message.member(), QStringLiteral("ShowItems"));
    ASSERT_EQ(message.arguments().size(), 2);
    EXPECT_EQ(message.arguments().at(0).toStringList(),
              QStringList({"file:///data/a.fits", "file:///data/night%202/b.tif"}));
    // toString() on an argument of some other type could also give an empty string, which is why
    // the metatype checks below pin the argument down as a real QString.
    EXPECT_EQ(message.arguments().at(1).toString(), QString());
    // The types the file manager's method takes: (as, s).
    EXPECT_EQ(message.arguments().at(0).metaType(), QMetaType::fromType<QStringList>());
    EXPECT_EQ(message.arguments().at(1).metaType(), QMetaType::fromType<QString>());
}

TEST(DesktopShellTest, FileURIsKeepEveryByteOfThePath) {
    struct Case {
        std::filesystem::path path;
        const char* uri;
    };
    // Each case pairs a path with its exact URI. Space, %, # and ? are percent-encoded. The UTF-8
    // bytes of ä come out one by one as %C3%A4. The bytes FF FE, which are not valid UTF-8, still
    // come through as %FF%FE. The segments "./x/.." collapse, so /data/./x/../y.fits becomes
    // /data/y.fits.
    const Case cases[] = {
        {"/data/jupiter.ser", "file:///data/jupiter.ser"},
        {"/data/a b/%#?.tif", "file:///data/a%20b/%25%23%3F.tif"},
        {"/data/Mond/ä.png", "file:///data/Mond/%C3%A4.png"},
        {"/data/\xff\xfe.ser", "file:///data/%FF%FE.ser"},
        {"/data/./x/../y.fits", "file:///data/y.fits"},
    };
    // The expected URI is streamed as the failure message, so a failing case names itself.
    for (const Case& c : cases) EXPECT_EQ(DesktopShell::fileURI(c.path), QString::fromLatin1(c.uri)) << c.uri;
    // A relative path is taken from the working folder.
    EXPECT_TRUE(DesktopShell::fileURI("x.ser").startsWith("file:///"));
}

// Handing a file to a program says whether the program could be started;
// nothing to reveal is no call at all.
TEST(DesktopShellTest, AProgramThatCannotBeStartedIsReported) {
    TempDir dir("ombrix-program");
    const std::filesystem::path runs = dir.path() / "runs";
    // owner_all replaces the script's mode with read, write and execute for the owner, so this
    // copy can be run.
    std::ofstream(runs) << "#!/bin/sh\nexit 0\n";
    std::filesystem::permissions(runs, std::filesystem::perms::owner_all);
    const std::filesystem::path notExecutable = dir.path() / "plain";
    // The same script gets no permissions call, so it keeps the mode the stream created it with.
    // That mode has no execute bit.
    std::ofstream(notExecutable) << "#!/bin/sh\nexit 0\n";
    struct Case {
        const char* what;
        std::filesystem::path program;
        bool started;
    };
    const Case cases[] = {
        {"a program", runs, true},
        {"no such program", "/nonexistent/program", false},
        {"a file that is not executable", notExecutable, false},
        {"a folder", dir.path(), false},
    };
    DesktopShell shell;
    // openWith returns whether the program could be started. The folder case passes dir.path(), a
    // directory that exists but cannot be run.
    for (const Case& c : cases) EXPECT_EQ(shell.openWith(c.program, "/data/a.fits"), c.started) << c.what;
    // All three arguments are empty. The test only needs this call to return.
    shell.reveal({}, {}, {});
}

// Opening the folder reports a handler that cannot start or that ends with
// a failure (xdg-open ends with 3 when no program takes the folder), and
// nothing when it opened it.
TEST(DesktopShellTest, AFolderHandlerThatFailsIsReported) {
    TempDir dir("ombrix-handler");
    // The script exits with 9 unless its first argument is a directory, so a handler that is not
    // given the folder also counts as a failure. Otherwise it exits with `status`. The script's
    // path is returned as a QString, ready to pass to openFolder.
    const auto handler = [&](const std::string& name, int status) {
        const std::filesystem::path script = dir.path() / name;
        std::ofstream(script) << "#!/bin/sh\n[ -d \"$1\" ] || exit 9\nexit " << status << "\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        return QString::fromStdString(script.string());
    };
    struct Case {
        const char* what;
        QString handler;
        bool failed;
    };
    // Exit statuses 3 and 4 must both count as failures, and 0 as success. "missing" names no
    // file, so that handler fails to start at all.
    const Case cases[] = {
        {"opened", handler("opens", 0), false},
        {"no method available", handler("none", 3), true},
        {"the program found failed", handler("fails", 4), true},
        {"no handler at all", QString::fromStdString((dir.path() / "missing").string()), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        int failures = 0;
        // openFolder hands back a QPointer to the process it started. Waiting for the pointer to
        // become null waits for the QProcess to be destroyed, and by then the failure callback
        // must have run once or not at all.
        QPointer<QProcess> process = DesktopShell::openFolder(dir.path(), [&failures] { ++failures; }, c.handler);
        ASSERT_TRUE(processEventsUntil([&] { return process.isNull(); }));
        EXPECT_EQ(failures, c.failed ? 1 : 0);
        // And the other way round: the folder shown, and only then.
        int shown = 0;
        // This time the failure callback is left empty and a success callback is passed fourth.
        // For each handler, the success callback must fire exactly when the failure callback did
        // not.
        process = DesktopShell::openFolder(dir.path(), {}, c.handler, [&shown] { ++shown; });
        ASSERT_TRUE(processEventsUntil([&] { return process.isNull(); }));
        EXPECT_EQ(shown, c.failed ? 0 : 1);
    }
}

// With several types, the first filter joins every label with ", " and gathers all their patterns;
// one filter per type follows. Each extension is listed in lower case, then in upper case. A
// single type gets only its own filter, with no combined entry, and no types give no filters at
// all.
TEST(DesktopDialogsTest, FiltersListEveryTypeInBothCases) {
    const std::vector<FileType> types{{"Ombrix Session", {"qvsession"}}, {"SER", {"ser"}}, {"AVI", {"avi"}}};
    EXPECT_EQ(DesktopDialogs::nameFilters(types),
              QStringList({"Ombrix Session, SER, AVI (*.qvsession *.QVSESSION *.ser *.SER *.avi *.AVI)",
                           "Ombrix Session (*.qvsession *.QVSESSION)", "SER (*.ser *.SER)", "AVI (*.avi *.AVI)"}));
    EXPECT_EQ(DesktopDialogs::nameFilters({{"TIFF", {"tif", "tiff"}}}), QStringList({"TIFF (*.tif *.TIF *.tiff *.TIFF)"}));
    EXPECT_TRUE(DesktopDialogs::nameFilters({}).isEmpty());
}

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    // If the file cannot be opened, the stream buffer yields nothing and the result is an empty
    // string. The ASSERT_FALSE(entry.empty()) check below relies on that.
    text << in.rdbuf();
    return text.str();
}

// The desktop finds the program by its entry, named by the application id
// the program reports; the entry hands over paths and names the file types
// that the shipped type definitions declare.
TEST(DesktopEntryTest, TheEntryIsNamedByTheApplicationIDAndOpensItsTypes) {
    // The entry, icon and type definitions are read from the source tree under OMBRIX_SOURCE_DIR,
    // each named by the application id.
    const auto resources = std::filesystem::path(OMBRIX_SOURCE_DIR) / "Sources/OmbrixApp/Resources";
    const std::string id = ombrixApplicationID;
    const std::string entry = fileText(resources / (id + ".desktop"));
    ASSERT_FALSE(entry.empty());
    // The surrounding newlines make only a whole Exec line match. %F is the desktop-entry field
    // code for a list of local file paths.
    EXPECT_NE(entry.find("\nExec=ombrix %F\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=" + id + "\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(resources / (id + ".svg")));
    const std::string types = fileText(resources / (id + ".xml"));
    // Each MIME type must be named in the desktop entry and also declared as a type="…" attribute
    // in the XML. Each glob must appear there as a pattern="…" attribute.
    for (const char* type : {"video/x-ser", "application/x-ombrix-session"}) {
        EXPECT_NE(entry.find(type), std::string::npos) << type;
        EXPECT_NE(types.find(std::string("type=\"") + type + "\""), std::string::npos) << type;
    }
    for (const char* glob : {"*.ser", "*.qvsession"})
        EXPECT_NE(types.find(std::string("pattern=\"") + glob + "\""), std::string::npos) << glob;
}

// Holds one DesktopDialogs for the whole test. `files` comes from ViewTest and is the folder the
// dialogs start in.
class DesktopDialogsRunTest : public ViewTest {
protected:
    // Answers the next dialog, once it is up, by choosing `name` in it.
    void answerWith(const QString& name) {
        // A zero-delay timer fires only once the event loop runs again. By then the chooser has
        // opened its modal dialog, which is the active modal widget.
        QTimer::singleShot(0, [name] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // An ASSERT inside the lambda only leaves the lambda. The test itself goes on and
            // fails at the chooser's result.
            ASSERT_TRUE(dialog);
            dialog->selectFile(name);
            // As the dialog's own button does (the slot is protected).
            QMetaObject::invokeMethod(dialog, "accept");
        });
    }
    DesktopDialogs dialogs;
};

TEST_F(DesktopDialogsRunTest, OneDialogTakesAFileOrAFolder) {
    const auto frames = files.path() / "frames";
    std::filesystem::create_directory(frames);
    const auto ser = writeCapture(numberedFrames(8, 8, 1), "moon.ser");
    OpenRequest request;
    request.message = "Choose";
    request.types = {{"SER", {"ser"}}};
    request.allowFolders = true;
    request.folder = files.path();

    // Each chooseOpen runs its own dialog, so an answer is queued before each call. One request
    // with allowFolders takes first a folder, then a file.
    answerWith(pathText(frames));
    EXPECT_EQ(dialogs.chooseOpen(request), PathList({frames}));
    answerWith(pathText(ser));
    EXPECT_EQ(dialogs.chooseOpen(request), PathList({ser}));
}

// Acts on the next dialog once it is up; a dialog that is still open after
// that is cancelled, so one that does not take the answer returns nothing.
void onNextDialog(std::function<void(QFileDialog&)> act) {
    // The outer timer acts on the dialog once it is up. The inner timer has the dialog as its
    // context, so it is dropped if the dialog is destroyed first, and the QPointer covers the
    // dialog going away before the check.
    QTimer::singleShot(0, [act = std::move(act)] {
        QPointer<QFileDialog> dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        act(*dialog);
        // A dialog still visible after `act` is rejected here, so a dialog that ignored the answer
        // ends with a cancel instead of leaving the test waiting forever.
        QTimer::singleShot(0, dialog.data(), [dialog] {
            if (dialog && dialog->isVisible()) dialog->reject();
        });
    });
}

// Finds the Open button through the dialog's button box. The result is nullptr if there is no
// button box.
QPushButton* openButton(QFileDialog& dialog) {
    auto* buttons = dialog.findChild<QDialogButtonBox*>();
    return buttons ? buttons->button(QDialogButtonBox::Open) : nullptr;
}

// The capture dialog as the model asks for it: sessions and videos, frames
// standing for their folder, files and folders.
TEST_F(DesktopDialogsRunTest, TheCaptureDialogListsFramesAndTakesTheirFolder) {
    const auto frames = files.path() / "frames";
    std::filesystem::create_directory(frames);
    for (const char* name : {"a.fits", "b.FITS"}) std::ofstream(frames / name) << "x";
    const auto ser = writeCapture(numberedFrames(8, 8, 1), "moon.ser");
    OpenRequest request;
    request.message = "Choose";
    request.types = {{"SER", {"ser"}}, {"AVI", {"avi"}}};
    request.folderTypes = {{"FITS", {"fits", "fit"}}, {"PNG", {"png"}}};
    request.allowFolders = true;

    struct Case {
        const char* what;
        std::filesystem::path start;
        std::function<void(QFileDialog&)> act;
        PathList chosen;
    };
    const auto choose = [](const QString& name) {
        return [name](QFileDialog& dialog) {
            dialog.selectFile(name);
            QMetaObject::invokeMethod(&dialog, "accept");
        };
    };
    // With folderTypes set, choosing a frame in any letter case, or pressing Open with nothing
    // chosen inside a folder of frames, yields that folder. A video yields itself. Accepting with
    // nothing chosen in a folder without frames yields an empty list.
    const Case cases[] = {
        {"Open with nothing chosen inside a folder of frames",
         frames,
         [](QFileDialog& dialog) {
             QPushButton* open = openButton(dialog);
             ASSERT_TRUE(open);
             // Waits, up to QTest's default timeout, until the Open button is enabled before
             // clicking it.
             EXPECT_TRUE(QTest::qWaitFor([open] { return open->isEnabled(); }));
             open->click();
         },
         {frames}},
        {"a frame", frames, choose(QStringLiteral("a.fits")), {frames}},
        {"a frame in capitals", frames, choose(QStringLiteral("b.FITS")), {frames}},
        {"a video", files.path(), choose(QStringLiteral("moon.ser")), {ser}},
        {"the folder itself", files.path(), choose(QStringLiteral("frames")), {frames}},
        {"nothing chosen where there are no frames", files.path(),
         [](QFileDialog& dialog) { QMetaObject::invokeMethod(&dialog, "accept"); },
         {}},
    };
    for (const Case& c : cases) {
        request.folder = c.start;
        QStringList filters;
        // The filters are read while the dialog is up and stored by reference. Both `c` and
        // `filters` outlive the dialog, because chooseOpen returns only after the dialog has
        // closed.
        onNextDialog([&c, &filters](QFileDialog& dialog) {
            filters = dialog.nameFilters();
            c.act(dialog);
        });
        EXPECT_EQ(dialogs.chooseOpen(request), c.chosen) << c.what;
        // The frames are listed beside the videos.
        ASSERT_FALSE(filters.isEmpty()) << c.what;
        // The first filter is the combined one, so it must list both the frame patterns and the
        // video patterns.
        EXPECT_TRUE(filters.front().contains(QStringLiteral("*.fits"))) << filters.front().toStdString();
        EXPECT_TRUE(filters.front().contains(QStringLiteral("*.ser"))) << filters.front().toStdString();
    }
}

TEST_F(DesktopDialogsRunTest, TheBatchDialogTakesSeveralCapturesAndFoldersAtOnce) {
    const auto first = files.path() / "first";
    const auto second = files.path() / "second";
    std::filesystem::create_directory(first);
    std::filesystem::create_directory(second);
    std::ofstream(second / "c.fits") << "x";
    const auto ser = writeCapture(numberedFrames(8, 8, 1), "moon.ser");
    OpenRequest request;
    request.types = {{"SER", {"ser"}}};
    request.folderTypes = {{"FITS", {"fits"}}};
    request.allowFolders = true;
    request.multiple = true;
    request.folder = files.path();

    // fileNameEdit is the object name of the dialog's name field. Quoted names typed there select
    // several entries at once; the empty folder "first" is taken as a folder because allowFolders
    // is set.
    onNextDialog([](QFileDialog& dialog) {
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
        ASSERT_TRUE(name);
        name->setText(QStringLiteral("\"first\" \"moon.ser\" \"second\""));
        QMetaObject::invokeMethod(&dialog, "accept");
    });
    // The chosen paths come back in the order they were typed.
    EXPECT_EQ(dialogs.chooseOpen(request), PathList({first, ser, second}));

    // Frames stand for their folder, named once however many are chosen.
    std::ofstream(second / "d.fits") << "x";
    request.folder = second;
    // Two frames from the same folder collapse into one entry for that folder.
    onNextDialog([](QFileDialog& dialog) {
        dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(QStringLiteral("\"c.fits\" \"d.fits\""));
        QMetaObject::invokeMethod(&dialog, "accept");
    });
    EXPECT_EQ(dialogs.chooseOpen(request), PathList({second}));
}

// Typed into the dialog, key by key as the desktop delivers them, then Return.
void typeAndReturn(QFileDialog& dialog, const QString& text) {
    // Keys are sent to the dialog's QWindow, so they take the same path as keys coming from the
    // window system. Each character is sent as its Latin-1 key, so the text must be Latin-1.
    QWindow* window = dialog.windowHandle();
    for (const QChar c : text) QTest::keyClick(window, c.toLatin1());
    QTest::keyClick(window, Qt::Key_Return);
}

// The batch dialog as the model asks for it.
OpenRequest batchRequest(const std::filesystem::path& folder) {
    // Uses the model's own capture and frame types, so these tests follow whatever types the model
    // declares.
    OpenRequest request;
    request.types = AppModel::captureTypes();
    request.folderTypes = AppModel::frameTypes();
    request.allowFolders = true;
    request.multiple = true;
    request.folder = folder;
    return request;
}

TEST_F(DesktopDialogsRunTest, ReturnOnAFolderWithoutFramesEntersIt) {
    const auto videos = files.path() / "videos";
    const auto hidden = files.path() / "hidden";
    const auto frames = files.path() / "frames";
    for (const auto& folder : {videos, hidden, frames}) std::filesystem::create_directory(folder);
    std::filesystem::rename(writeCapture(numberedFrames(8, 8, 1), "moon.ser"), videos / "moon.ser");
    std::ofstream(hidden / ".a.fits") << "x";
    std::ofstream(frames / "A.Fits") << "x";
    struct Case {
        std::filesystem::path typed;
        PathList chosen;
        std::optional<std::filesystem::path> entered;
    };
    // videos holds only a .ser file, hidden holds only a dot-named frame, and frames holds A.Fits
    // in mixed case. Return on the first two enters the folder, and the later cancel returns
    // nothing. On frames, Return accepts the folder and closes the dialog, so nothing is entered.
    // The dot-named frame does not make its folder count as frames.
    for (const Case& c : {Case{videos, {}, videos}, Case{hidden, {}, hidden}, Case{frames, {frames}, std::nullopt}}) {
        std::optional<std::filesystem::path> entered;
        onNextDialog([&](QFileDialog& dialog) {
            ASSERT_TRUE(QTest::qWaitForWindowActive(&dialog));
            typeAndReturn(dialog, pathText(c.typed));
            // A dialog still visible after Return has moved into the folder instead of accepting
            // it. The folder it now shows is recorded.
            if (dialog.isVisible()) entered = pathFromText(dialog.directory().absolutePath());
        });
        EXPECT_EQ(dialogs.chooseOpen(batchRequest(files.path())), c.chosen) << c.typed;
        EXPECT_EQ(entered, c.entered) << c.typed;
    }
}

// Also when the keys reach the dialog before the desktop has made it the
// active window.
TEST_F(DesktopDialogsRunTest, EveryNameTypedInQuotesIsTaken) {
    const auto a = writeCapture(numberedFrames(8, 8, 1), "a.ser");
    const auto b = writeCapture(numberedFrames(8, 8, 1), "b.ser");
    // Another window is activated, so the keys reach a dialog that is not the active window.
    QWidget other;
    other.show();
    onNextDialog([&other](QFileDialog& dialog) {
        other.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
        typeAndReturn(dialog, QStringLiteral("\"a.ser\" \"b.ser\""));
    });
    EXPECT_EQ(dialogs.chooseOpen(batchRequest(files.path())), PathList({a, b}));
}

// A request without a message gets a default title for its kind of dialog. An open request
// carrying only a message uses the message as its title.
TEST_F(DesktopDialogsRunTest, EveryDialogHasATitle) {
    QString title;
    const auto readTitle = [&title](QFileDialog& dialog) {
        title = dialog.windowTitle();
        dialog.reject();
    };
    onNextDialog(readTitle);
    dialogs.chooseOpen(OpenRequest{});
    EXPECT_EQ(title, QStringLiteral("Öffnen"));
    onNextDialog(readTitle);
    dialogs.chooseSave(SaveRequest{});
    EXPECT_EQ(title, QStringLiteral("Speichern"));
    onNextDialog(readTitle);
    dialogs.chooseFolder(FolderRequest{});
    EXPECT_EQ(title, QStringLiteral("Ordner wählen"));
    OpenRequest named;
    named.message = "Dark-Video wählen";
    onNextDialog(readTitle);
    dialogs.chooseOpen(named);
    EXPECT_EQ(title, QStringLiteral("Dark-Video wählen"));
}

// The window manager shortens a long title as it likes: the capture
// dialog's message is read whole inside, above the listing, and the title
// names what the dialog does.
TEST_F(DesktopDialogsRunTest, TheCaptureDialogShowsItsMessageWholeAboveTheListing) {
    OpenRequest request;
    request.message = L("SER- oder AVI-Video oder einen Ordner mit Einzelbildern (FITS, XISF, TIFF, PNG, BMP) wählen");
    request.types = {{"SER", {"ser"}}};
    request.folderTypes = {{"FITS", {"fits"}}};
    request.allowFolders = true;
    request.folder = files.path();
    QString title, shown;
    bool whole = false, above = false;
    // activate() applies the layout, so the sizes and positions read right after it are final.
    onNextDialog([&](QFileDialog& dialog) {
        dialog.layout()->activate();
        title = dialog.windowTitle();
        auto* caption = dialog.findChild<QLabel*>(QStringLiteral("dialogMessage"));
        auto* folder = dialog.findChild<QWidget*>(QStringLiteral("lookInCombo"));
        ASSERT_TRUE(caption && folder);
        shown = caption->text();
        // The caption counts as whole when it is visible, no wider than the dialog, and at least
        // as tall as its wrapped text needs at its width.
        whole = caption->isVisible() && caption->width() <= dialog.width() &&
                caption->height() >= caption->heightForWidth(caption->width());
        above = caption->geometry().bottom() < folder->mapTo(&dialog, QPoint(0, 0)).y();
    });
    dialogs.chooseOpen(request);
    // Unlike the request at the end of EveryDialogHasATitle, which carries only a message, this
    // one shows the message inside the dialog and keeps the default title.
    EXPECT_EQ(title, QStringLiteral("Öffnen"));
    EXPECT_EQ(shown, QString::fromStdString(request.message));
    EXPECT_TRUE(whole);
    EXPECT_TRUE(above);
}

// With a single type, the typed "Planet" comes back with .qvpreset appended.
TEST_F(DesktopDialogsRunTest, SavingAddsTheTypesExtension) {
    SaveRequest request;
    request.message = "Save";
    request.types = {{"Ombrix Preset", {"qvpreset"}}};
    request.proposedName = "Planet.qvpreset";
    request.folder = files.path();
    answerWith(QStringLiteral("Planet"));
    EXPECT_EQ(dialogs.chooseSave(request), files.path() / "Planet.qvpreset");
}

// What the save dialog answers: always a name with the format's extension,
// dotted names too; a name typed with a right extension stays as typed.
TEST_F(DesktopDialogsRunTest, TheChosenSavePathEndsInTheFormatsExtension) {
    const std::vector<FileType> image{{"PNG", {"png"}}, {"TIFF", {"tif", "tiff"}}};
    const std::vector<FileType> session{{"Ombrix Session", {"qvsession"}}};
    struct Case {
        const char* what;
        std::vector<FileType> types;
        const char* proposed;
        int filter;         // the type picked in the dialog, −1: as it opens
        const char* typed;  // nullptr: the proposed name as it stands
        const char* saved;
    };
    // Worked cases. The name "…_s1.5_wavelet.png" with TIFF picked swaps .png for .tif, the first
    // TIFF extension, and ".5_wavelet" is never taken for an extension. "notes.txt" gains
    // .qvsession because .txt is no session extension. "Mond.TIFF" stays as typed even with the
    // PNG filter picked, so an extension of any offered type is kept, in any letter case.
    const std::vector<Case> cases = {
        {"dotted sharpened name", image, "jup_QV_P50_ap8_s1.5_wavelet.png", -1, nullptr,
         "jup_QV_P50_ap8_s1.5_wavelet.png"},
        {"dotted sharpened name as TIFF", image, "jup_QV_P50_ap8_s1.5_wavelet.png", 1, nullptr,
         "jup_QV_P50_ap8_s1.5_wavelet.tif"},
        {"dotted session name", session, "jup_2026.10.03.qvsession", -1, nullptr, "jup_2026.10.03.qvsession"},
        {"dotted name typed without extension", session, "jup.qvsession", -1, "night.2", "night.2.qvsession"},
        {"dotted name typed for TIFF", image, "a.png", 1, "moon_1.5", "moon_1.5.tif"},
        {"plain name", session, "jup.qvsession", -1, "night", "night.qvsession"},
        {"right extension typed", image, "a.png", 0, "Mond.TIFF", "Mond.TIFF"},
        {"other extension typed", session, "jup.qvsession", -1, "notes.txt", "notes.txt.qvsession"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SaveRequest request;
        request.message = "Save";
        request.types = c.types;
        request.proposedName = c.proposed;
        request.folder = files.path();
        // The lambda holds `c` by reference. It runs inside chooseSave's modal loop, while `c` is
        // still alive.
        QTimer::singleShot(0, [&c] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_TRUE(dialog);
            // The cases expect index 1 to be TIFF for the image types. So the save dialog's
            // filters follow the types one by one, with no combined entry first.
            if (c.filter >= 0) dialog->selectNameFilter(dialog->nameFilters().at(c.filter));
            if (c.typed) dialog->selectFile(QString::fromUtf8(c.typed));
            QMetaObject::invokeMethod(dialog, "accept");
        });
        EXPECT_EQ(dialogs.chooseSave(request), files.path() / c.saved);
    }
}

// The extension is settled before the dialog asks about replacing a file: a
// dotted name that completes to an existing file is asked about, and saying
// no keeps the dialog open.
TEST_F(DesktopDialogsRunTest, ReplacingIsAskedAboutTheCompletedName) {
    const auto existing = files.path() / "jup_2026.10.03.qvsession";
    std::ofstream(existing) << "{}";
    SaveRequest request;
    request.message = "Save";
    request.types = {{"Ombrix Session", {"qvsession"}}};
    request.proposedName = "other.qvsession";
    request.folder = files.path();
    QString asked;
    // The order matters. The name is chosen, the answer to the question is queued, and then accept
    // runs. The question opens as a nested modal loop inside accept, where the queued timer
    // answers No.
    QTimer::singleShot(0, [&asked] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        ASSERT_TRUE(dialog);
        dialog->selectFile(QStringLiteral("jup_2026.10.03"));
        // The question comes up inside the dialog's acceptance.
        QTimer::singleShot(0, [&asked] {
            auto* question = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_TRUE(question);
            asked = question->text();
            question->button(QMessageBox::No)->click();
        });
        // After No, accept returns with the dialog still up, and reject closes it. That is why
        // chooseSave returns nullopt.
        QMetaObject::invokeMethod(dialog, "accept");
        if (dialog->isVisible()) dialog->reject();
    });
    EXPECT_EQ(dialogs.chooseSave(request), std::nullopt);
    // The question names the completed file, with its extension, which shows the extension is
    // added before the replace check. The file's content is still "{}".
    EXPECT_TRUE(asked.contains(QStringLiteral("jup_2026.10.03.qvsession"))) << asked.toStdString();
    EXPECT_EQ(fileText(existing), "{}");
}

} // namespace
} // namespace fennik::test
