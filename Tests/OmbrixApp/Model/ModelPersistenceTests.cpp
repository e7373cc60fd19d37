// Recent files, remembered settings, presets and session files of the model.

#include "Support/App/ModelTest.hpp"

#include "Basics/Text.hpp"
#include "Engine/Calibration.hpp"
#include "Model/SessionFile.hpp"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>

namespace fennik::test {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class ModelPersistenceTest : public ModelTest {
protected:
    // Writes the bytes unchanged (binary mode) to files.path()/name, replacing any file already
    // there, and returns that path; the stream is a temporary, so it is closed and the file
    // complete before the path is used.
    fs::path writeText(const std::string& name, const std::string& text) {
        const auto path = files.path() / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Reads the whole file as raw bytes through its stream buffer, so the text is compared byte
    // for byte, with no newline translation.
    static std::string readText(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // A session file for `source` with the given extra members.
    fs::path writeSession(const std::string& name, const fs::path& source, json extra = json::object()) {
        // The four members every session record here starts with; the loop below then lets `extra`
        // replace any of them by key, e.g. {"colorOverride": 8} replaces the -1 while the other
        // three stay.
        json record{{"source", source.string()}, {"settings", json::object()}, {"aps", json::array()},
                    {"colorOverride", -1}};
        for (auto& [key, value] : extra.items()) record[key] = value;
        // Written pretty-printed with a two-space indent, as the model itself writes sessions.
        return writeText(name, record.dump(2));
    }
    // A calibration file with a dark of `width` × `height` × 1.
    fs::path writeCalibration(const std::string& name, int64_t width, int64_t height) {
        // One plane of width × height samples; the dark gets one value of 0.01 per sample, e.g.
        // 768 values for 32 × 24, so its size fits a capture of the same width and height.
        Calibration calibration(width, height, 1);
        calibration.setDark(std::vector<float>(size_t(width * height), 0.01f));
        const auto path = files.path() / name;
        calibration.save(path);
        return path;
    }
    // The status line as std::string, so tests can compare it with std::string expressions and
    // stream it into failure output.
    std::string message() const { return model->message().toStdString(); }
    // Takes the settings by value and returns the changed copy, leaving the caller's settings
    // alone; used to make settings that differ from the defaults in one known field.
    static StackSettings withRadius(StackSettings s, int64_t radius) {
        s.searchRadius = radius;
        return s;
    }
};

// MARK: Recent files

TEST_F(ModelPersistenceTest, OneEntryPerFileHoweverItsPathIsSpelled) {
    // The sub folder must exist so that the path through "sub/.." names a real folder and resolves
    // to the same x.ser.
    fs::create_directories(files.path() / "sub");
    const auto x = writeCapture(numberedFrames(8, 8, 1), "x.ser");
    const auto y = writeCapture(numberedFrames(8, 8, 1), "y.ser");
    // Three spellings of x are opened around y, with x last, so the list must hold exactly two
    // entries, x before y.
    model->open(files.path() / "." / "x.ser");
    model->open(y);
    model->open(files.path() / "sub" / ".." / "x.ser");
    model->open(x);
    EXPECT_EQ(model->recentFiles(), (PathList{x, y}));
    // The store keeps the same two entries, as plain path strings in the same order.
    EXPECT_EQ(onDisk()["recentFiles"], json::array({x.string(), y.string()}));
}

TEST_F(ModelPersistenceTest, TheListKeepsTheTwelveNewestAcrossModels) {
    PathList opened;
    // Thirteen captures opened one after another, each becoming the newest entry.
    for (int k = 0; k < 13; ++k) {
        opened.push_back(writeCapture(numberedFrames(8, 8, 1), "c" + std::to_string(k) + ".ser"));
        model->open(opened.back());
    }
    const PathList newest(opened.rbegin(), opened.rbegin() + 12); // c12 … c1
    // The oldest, c0, has fallen off: the list holds at most twelve, newest first.
    EXPECT_EQ(model->recentFiles(), newest);

    // The next model starts with the same list, read from the store.
    AppModel next(fakes.services());
    // A model built later from the same services reads the list back from the store at
    // construction.
    EXPECT_EQ(next.recentFiles(), newest);
}

// Another copy of the program notes its files in the same store: an opening
// here puts its file before the list as stored now, not as read at start.
TEST_F(ModelPersistenceTest, AnotherProcessesRecentFilesAreKept) {
    const auto a = writeCapture(numberedFrames(8, 8, 1), "a.ser");
    const auto c = writeCapture(numberedFrames(8, 8, 1), "c.ser");
    const auto d = writeCapture(numberedFrames(8, 8, 1), "d.ser");
    model->open(a);
    // Waits until this store has written a's entry, so the other store's write below comes after
    // it and is not overwritten by a late write from here.
    ASSERT_TRUE(store().waitUntilWritten(std::chrono::minutes(1)));
    // A second store on the same file stands for another running copy of the program.
    DefaultsStore otherProcess(file);
    // The other copy puts b before a; this model's in-memory list still holds only a.
    otherProcess.set("recentFiles", json::array({"/elsewhere/b.ser", a.string()}));
    ASSERT_TRUE(otherProcess.waitUntilWritten(std::chrono::minutes(1)));
    // Opening c re-reads the stored list before adding c at its front, which gives c, b, a rather
    // than c, a.
    model->open(c);
    EXPECT_EQ(model->recentFiles(), (PathList{c, "/elsewhere/b.ser", a}));
    EXPECT_EQ(onDisk()["recentFiles"], json::array({c.string(), "/elsewhere/b.ser", a.string()}));

    // A list cleared there stays cleared.
    otherProcess.remove("recentFiles");
    ASSERT_TRUE(otherProcess.waitUntilWritten(std::chrono::minutes(1)));
    // With the key removed by the other copy, the opening starts from an empty list, so the a and
    // c entries this model had are gone too.
    model->open(d);
    EXPECT_EQ(model->recentFiles(), PathList{d});
}

TEST_F(ModelPersistenceTest, TheStoredListIsReadLeniently) {
    struct Case {
        const char* what;
        json stored;
        PathList expected;
    };
    // Fourteen stored paths f0 … f13; `twelve` keeps the first twelve, f0 … f11, since the stored
    // list is newest first and the reader keeps its front.
    json fourteen = json::array();
    PathList twelve;
    for (int k = 0; k < 14; ++k) {
        fourteen.push_back("/f" + std::to_string(k) + ".ser");
        if (k < 12) twelve.emplace_back("/f" + std::to_string(k) + ".ser");
    }
    // Stored entries are not checked against the disk; entries that are not non-empty strings are
    // dropped; a value that is not an array reads as an empty list; a longer list is cut to
    // twelve.
    const std::vector<Case> cases = {
        {"missing files are kept", json::array({"/gone/a.ser", "/gone/b.ser"}), {"/gone/a.ser", "/gone/b.ser"}},
        {"entries that are no paths are dropped", json::array({1, "/a.ser", nullptr, "", json::array()}), {"/a.ser"}},
        {"not a list", "/a.ser", {}},
        {"never more than twelve", fourteen, twelve},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case writes the key first and then builds a fresh model, which reads the list
        // during construction.
        store().set("recentFiles", c.stored);
        AppModel fresh(fakes.services());
        EXPECT_EQ(fresh.recentFiles(), c.expected);
    }
}

TEST_F(ModelPersistenceTest, APathThatIsNotUTF8IsKeptForTheRunButNeverStored) {
    const auto good = writeCapture(numberedFrames(8, 8, 1), "good.ser");
    // The file name holds bytes that are not valid UTF-8.
    const auto bad = writeCapture(numberedFrames(8, 8, 1), "b\xff\xfe.ser");
    model->open(good);
    model->open(bad);
    ASSERT_TRUE(model->session());
    // The capture still opens, and the in-memory list has it first.
    EXPECT_EQ(model->session()->ser->url(), bad);
    EXPECT_EQ(model->recentFiles(), (PathList{bad, good}));
    // The stored list leaves that entry out and keeps only good.
    EXPECT_EQ(onDisk()["recentFiles"], json::array({good.string()}));
    // The store keeps working for every later change.
    store().set("probe", 1);
    EXPECT_EQ(onDisk()["probe"], 1);

    // Nor can such a path go into a session file: the error says why and no
    // file is written.
    const auto target = files.path() / "bad.qvsession";
    // The dialog fakes answer the next save request with this path.
    fakes.dialogs->saveAnswers.push_back(target);
    model->saveSession();
    // The error names the offending capture path, after the text saying it is not valid UTF-8.
    EXPECT_EQ(message(), "Fehler: Der Pfad ist kein gültiges UTF-8: " + files.path().string() + "/b\xEF\xBF\xBD\xEF\xBF\xBD.ser");
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ModelPersistenceTest, ClearingEmptiesTheListAndRemovesTheKey) {
    model->open(writeCapture(numberedFrames(8, 8, 1), "a.ser"));
    ASSERT_TRUE(onDisk().contains("recentFiles"));
    // Counts recentFilesChanged emissions; clearing must emit exactly one.
    QSignalSpy changes(model.get(), &AppModel::recentFilesChanged);
    model->clearRecentFiles();
    EXPECT_TRUE(model->recentFiles().empty());
    EXPECT_EQ(changes.count(), 1);
    // The key is removed from the file, not stored as an empty array.
    EXPECT_FALSE(onDisk().contains("recentFiles"));
    // A model built afterwards also starts with an empty list.
    EXPECT_TRUE(AppModel(fakes.services()).recentFiles().empty());
}

// Another copy of the program notes a file while this one is between reading
// the stored list and writing it back (its change is found by this copy's
// read, whose observers run before the read returns): neither entry is lost.
TEST_F(ModelPersistenceTest, RecentFilesNotedByTwoCopiesAtOnceAreAllKept) {
    const auto mine = writeCapture(numberedFrames(8, 8, 1), "mine.ser");
    // A first entry so the stored list is not empty before the race below.
    model->open(writeCapture(numberedFrames(8, 8, 1), "first.ser"));
    // A second store on the same file acts as the other copy.
    DefaultsStore otherCopy(file);
    bool noted = false;
    // The observer runs for each changed key this store finds when it reads the file; on the first
    // sight of the marker key it makes the other copy prepend its own entry to whatever list is
    // stored, and `noted` keeps that to one update.
    const auto observer = store().addObserver([&](const std::string& key) {
        if (key != "test.otherCopy" || noted) return;
        noted = true;
        // update reads the current stored value, builds a new list from it and writes it back; a
        // stored value that is not an array is treated as no list.
        otherCopy.update("recentFiles", [](const std::optional<json>& stored) {
            json list = json::array({"/elsewhere/theirs.ser"});
            if (stored && stored->is_array())
                for (const json& entry : *stored) list.push_back(entry);
            return list;
        });
    });
    // The marker sits in the file until this store's next read, which happens inside the open of
    // `mine`, after the list was read and before it is written back.
    otherCopy.set("test.otherCopy", 1);  // what this copy finds with its next look at the file
    ASSERT_TRUE(otherCopy.waitUntilWritten(std::chrono::minutes(1)));
    model->open(mine);
    // Removed before the checks, so later reads of the file cannot start another update.
    store().removeObserver(observer);
    ASSERT_TRUE(noted);
    // Waits for the other copy's write to reach the file before reading it.
    ASSERT_TRUE(otherCopy.waitUntilWritten(std::chrono::minutes(1)));
    const json stored = onDisk()["recentFiles"];
    // mine, theirs and first: three entries; their order is not fixed by the race, so each is
    // looked up rather than compared by position.
    EXPECT_EQ(stored.size(), 3u) << stored.dump();
    EXPECT_NE(std::find(stored.begin(), stored.end(), json("/elsewhere/theirs.ser")), stored.end());
    EXPECT_NE(std::find(stored.begin(), stored.end(), json(mine.string())), stored.end());
    // A new model reads the same three entries.
    EXPECT_EQ(AppModel(fakes.services()).recentFiles().size(), 3u);
}

// A settings file that could not be used is told in the status line at the
// start, and once more beside the next message (an opening at once would
// hide it otherwise), then no more.
TEST_F(ModelPersistenceTest, ASettingsFileThatCouldNotBeUsedIsTold) {
    struct Case {
        const char* what;
        // `spoil` puts a fault in place and makes the store switch to it; `said` is called after
        // it because the expected text may name the file the store moved aside.
        std::function<void()> spoil;  // makes the store find the fault
        std::function<std::string()> said;
    };
    // Finds the damaged file the store renamed aside in the settings folder, or an empty path when
    // nothing was moved.
    auto movedTo = [&] {
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("defaults.json.damaged-")) return entry.path();
        return fs::path();
    };
    const std::vector<Case> cases = {
        {"not JSON",
         [&] {
             // An unterminated JSON document: the store moves it aside and starts over with empty
             // settings.
             std::ofstream(file) << "{\"recentFiles\": [";
             store().useFile(file);
         },
         [&] {
             return "Einstellungen zurückgesetzt (kein JSON-Objekt): die alte Datei liegt jetzt unter " +
                    movedTo().string();
         }},
        {"a folder",
         [&] {
             // A folder where the file should be is also moved aside.
             fs::create_directory(file);
             store().useFile(file);
         },
         [&] {
             return "Einstellungen zurückgesetzt (ein Ordner): die alte Datei liegt jetzt unter " + movedTo().string();
         }},
        {"unreadable",
         [&] {
             // A link to its own name forms a loop, so the file cannot be read; nothing is moved,
             // and the settings last only for the run.
             fs::create_symlink(file.filename(), file);
             store().useFile(file);
         },
         [&] {
             return "Einstellungsdatei nicht lesbar: " + file.string() +
                    " – Einstellungen gelten nur bis zum Beenden";
         }},
        {"no folder", [&] { store().useFile(fs::path()); },
         [] {
             return std::string(
                 "Kein eigener Ordner für die Einstellungen (HOME fehlt) – Einstellungen gelten nur bis zum Beenden");
         }},
    };
    const auto capture = writeCapture(numberedFrames(8, 8, 1), "c.ser");
    // The opening's own message, used below as the reference for an opening with no notice beside
    // it.
    model->open(capture);
    const std::string opened = message();
    // The first thing opened: a capture, or a session, whose load sets
    // messages on the way (the capture's opening) before its own.
    const std::vector<std::pair<fs::path, std::string>> firsts = {
        {capture, opened},
        {writeSession("s.qvsession", capture), "Sitzung geladen: s.qvsession – bitte neu analysieren"},
    };
    // Every fault is crossed with both kinds of first opening: four cases times two firsts give
    // eight runs.
    for (const Case& c : cases)
        for (const auto& [first, firstMessage] : firsts) {
            SCOPED_TRACE(std::string(c.what) + ", first " + first.filename().string());
            // The last opening's recent files are written before the file is spoilt.
            ASSERT_TRUE(store().waitUntilWritten(std::chrono::minutes(1)));
            c.spoil();
            const std::string note = c.said();
            // A model built after the fault reports it as its first message.
            AppModel fresh(fakes.services());
            EXPECT_EQ(fresh.message().toStdString(), note);
            fresh.open(first);
            // The first opening shows its own message with the notice joined by " · ".
            EXPECT_EQ(fresh.message().toStdString(), firstMessage + " · " + note);
            fresh.open(capture);
            // The second opening shows only its own message: the notice is told no more.
            EXPECT_EQ(fresh.message().toStdString(), opened);
            // The next case starts from a clean folder.
            ASSERT_TRUE(store().waitUntilWritten(std::chrono::minutes(1)));
            // Removes the spoilt file, folder or link and any copy moved aside, then points the
            // store back at the normal file.
            fs::remove_all(file);
            if (const fs::path aside = movedTo(); !aside.empty()) fs::remove_all(aside);
            store().useFile(file);
        }
    L10n::setOverride(L10n::Language::en);
    // "[]" is valid JSON but not an object, so this file is moved aside too, now told in English.
    std::ofstream(file) << "[]";
    store().useFile(file);
    AppModel english(fakes.services());
    EXPECT_EQ(english.message().toStdString(),
              "Settings reset (not a JSON object): the old file is now at " + movedTo().string());
}

// A change of the settings that cannot be saved is told in the status line,
// the first time of the run only: beside the message of the action that made
// it, or on its own when no message follows. The change lasts for the run.
TEST_F(ModelPersistenceTest, ASettingsChangeThatCannotBeSavedIsToldOnce) {
    // One model, as in the program: the notice goes to the model that takes it.
    model.reset();
    // The capture opened in the first case and again in the once-a-run check below.
    const auto capture = writeCapture(numberedFrames(8, 8, 1), "c.ser");
    const std::string notSaved = "Einstellungen nicht gespeichert: ";
    struct Case {
        const char* what;
        std::function<void(AppModel&)> change;
        bool messageFollows;
    };
    // Opening a capture sets its own message, so the notice follows it; remembering the settings
    // sets none, so the notice stands alone at the start.
    const std::vector<Case> cases = {
        {"opening a capture", [&](AppModel& m) { m.open(capture); }, true},
        {"remembering the settings", [](AppModel& m) { m.rememberSettings(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A file where the settings folder should be: nothing can be written.
        fs::remove_all(dir.path() / "blocked");
        std::ofstream(dir.path() / "blocked") << "in the way";
        store().useFile(dir.path() / "blocked" / "defaults.json");
        // A fresh model has nothing to write yet, so it starts without the notice.
        AppModel fresh(fakes.services());
        EXPECT_EQ(fresh.message().toStdString().find(notSaved), std::string::npos);
        c.change(fresh);
        // The writer thread has failed and told the model, which shows it
        // once its queue runs.
        ASSERT_TRUE(store().waitUntilWritten(std::chrono::minutes(1)));
        QCoreApplication::processEvents();
        const std::string said = fresh.message().toStdString();
        const size_t at = said.find(notSaved);
        ASSERT_NE(at, std::string::npos) << said;
        // The notice at position 0 means it stands alone; when the action set a message, the
        // notice comes after it.
        EXPECT_EQ(at == 0, !c.messageFollows) << said;
        // The notice names the failing path, which lies under "blocked".
        EXPECT_NE(said.find("blocked", at), std::string::npos) << said;
        // Once a run.
        fresh.open(capture);
        ASSERT_TRUE(store().waitUntilWritten(std::chrono::minutes(1)));
        QCoreApplication::processEvents();
        EXPECT_EQ(fresh.message().toStdString().find(notSaved), std::string::npos);
        // The change still holds in memory for the run, and the blocking file is untouched.
        EXPECT_EQ(fresh.recentFiles().front(), capture);
        EXPECT_TRUE(fs::is_regular_file(dir.path() / "blocked"));
    }
    // The store goes back to the normal file for the tests after this one.
    store().useFile(file);
}

// Quitting while another copy holds the settings' lock and makes no progress
// (it is stopped): the changes the end cannot write are kept for the next
// start, and the status line says so before the window closes; the next
// start has them.
TEST_F(ModelPersistenceTest, SettingsTheEndCannotWriteAreKeptAndTold) {
    const auto capture = writeCapture(numberedFrames(8, 8, 1), "c.ser");
    // Pending writes are finished before the lock is taken, so only the end's own write meets it.
    ASSERT_TRUE(store().waitUntilWritten(std::chrono::minutes(1)));
    // The lock is a file beside the settings file, with ".lock" appended to its name.
    auto lockFile = file;
    lockFile += ".lock";
    // The test holds an exclusive flock on that file and never releases it during the end, as a
    // stopped copy holding it would.
    const int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    std::atomic<int> clockMilliseconds = 0;
    DefaultsStore::Seams seams;
    // The store's clock counts from a zero time point by the milliseconds in the counter, and each
    // wait at the end adds 500 ms, so its deadline passes without real waiting while the lock
    // stays held.
    seams.now = [&] { return std::chrono::steady_clock::time_point{} + std::chrono::milliseconds(clockMilliseconds); };
    seams.ending = [&] { clockMilliseconds += 500; };  // time passes, the holder never moves
    store().setSeams(seams);
    model->open(capture);
    const std::string opened = message();
    // The test expects finishSettings to return true here although the write could not be done.
    EXPECT_TRUE(model->finishSettings());
    store().setSeams({});
    // The notice follows the opening's message and says the changes are kept for the next start.
    EXPECT_EQ(message(), opened + " · Einstellungen nicht gespeichert: die Einstellungsdatei ist von einem anderen "
                                  "Ombrix gesperrt – die Änderungen werden beim nächsten Start übernommen");
    ::close(held);

    // The next start.
    DefaultsStore next(file);
    // After the lock is released, a new store on the same file has the kept recent files at once.
    EXPECT_EQ(next.value("recentFiles"), json::array({capture.string()}));
    ASSERT_TRUE(next.waitUntilWritten(std::chrono::minutes(1)));
    // The main store re-reads the file, and a new model and the file both show the capture.
    store().useFile(file);
    EXPECT_EQ(AppModel(fakes.services()).recentFiles(), PathList{capture});
    EXPECT_EQ(onDisk()["recentFiles"], json::array({capture.string()}));
}

// MARK: Remembered settings

TEST_F(ModelPersistenceTest, EachModeRemembersItsOwnSettingsAndANewCaptureStartsWhole) {
    const auto planet = writeCapture(planetCapture(64, 48, 10, {{}, {}, {}}), "jupiter.ser");
    const auto surface = writeCapture(surfaceCapture(64, 48, {{}, {}, {}}), "moon.ser");

    // Surface settings with radius 11, bilinear demosaicing and frames 1–2 are remembered first,
    // then planet settings with radius 9 and Malvar; each rememberSettings stores under the
    // current mode's own key.
    StackSettings s;
    s.alignMode = StackSettings::AlignMode::surface;
    s.searchRadius = 11;
    s.debayer = DebayerMethod::bilinear;
    s.firstFrame = 1;
    s.lastFrame = 2;
    model->setSettings(s);
    model->rememberSettings();
    s.alignMode = StackSettings::AlignMode::planet;
    s.searchRadius = 9;
    s.debayer = DebayerMethod::malvar;
    model->setSettings(s);
    model->rememberSettings();
    EXPECT_TRUE(onDisk()["lastSettings.surface"].is_object());

    // The planet capture takes the planet's remembered radius 9, while its frame range starts
    // whole, 0 to -1, not the remembered 1–2.
    model->open(planet);
    ASSERT_TRUE(model->session());
    ASSERT_EQ(model->session()->settings.alignMode, StackSettings::AlignMode::planet);
    EXPECT_EQ(model->settings().searchRadius, 9); // not the surface's 11
    EXPECT_EQ(model->settings().firstFrame, 0);
    EXPECT_EQ(model->settings().lastFrame, -1);

    // The surface capture takes the surface's radius 11 and bilinear method, again with the whole
    // frame range.
    model->open(surface);
    ASSERT_EQ(model->session()->settings.alignMode, StackSettings::AlignMode::surface);
    EXPECT_EQ(model->settings().alignMode, StackSettings::AlignMode::surface);
    EXPECT_EQ(model->settings().searchRadius, 11);
    EXPECT_EQ(model->settings().firstFrame, 0);
    EXPECT_EQ(model->settings().lastFrame, -1);
    // Frames load with the remembered demosaicing method.
    EXPECT_EQ(model->settings().debayer, DebayerMethod::bilinear);
    // The opened session's settings carry the same method, so its frames are demosaiced as the
    // panel shows.
    EXPECT_EQ(model->session()->settings.debayer, DebayerMethod::bilinear);
}

TEST_F(ModelPersistenceTest, UndecodableRememberedSettingsLeaveTheCapturesOwn) {
    const auto url = writeCapture(planetCapture(64, 48, 10, {{}, {}}), "jupiter.ser");
    // A string, a number, an array and null: none is a settings object.
    for (const json& stored : {json("garbage"), json(42), json::array({1, 2}), json(nullptr)}) {
        SCOPED_TRACE(stored.dump());
        store().set("lastSettings.planet", stored);
        // Radius 17 makes settings that differ from the capture's own, so the check shows they
        // were replaced.
        model->setSettings(withRadius(StackSettings{}, 17));
        model->open(url);
        ASSERT_TRUE(model->session());
        // After each opening the model's settings equal the session's own, with neither the stored
        // value nor radius 17 applied.
        EXPECT_EQ(model->settings(), model->session()->settings);
    }
}

// MARK: Presets

TEST_F(ModelPersistenceTest, APresetRoundTripsAndKeepsTheCurrentFrameRange) {
    // Settings with several non-default fields and a frame range, 3–9, which a preset must not
    // carry over on load.
    StackSettings s;
    s.searchRadius = 7;
    s.stackPercents = {25, 50};
    s.outputFormats = {OutputFormat::png16};
    s.derotPoleAngle = 12.5;
    s.wbRed = 1.3f;
    s.firstFrame = 3;
    s.lastFrame = 9;
    model->setSettings(s);
    const auto url = files.path() / "mine.qvpreset";
    // The dialog fakes answer the save request with this path.
    fakes.dialogs->saveAnswers.push_back(url);
    model->savePreset();
    EXPECT_EQ(message(), "Voreinstellung gespeichert: mine.qvpreset");
    ASSERT_EQ(fakes.dialogs->saveRequests.size(), 1u);
    // One save request, offering only the preset file type.
    EXPECT_EQ(fakes.dialogs->saveRequests[0].types, (std::vector<FileType>{{"Ombrix Preset", {"qvpreset"}}}));
    const std::string text = readText(url);
    // The file equals the settings' JSON with a two-space indent plus a final newline; the key
    // order is alphabetical, so alignMode comes before wbRed.
    EXPECT_EQ(text, s.toJSON().dump(2) + "\n"); // pretty-printed, keys sorted
    EXPECT_LT(text.find("\"alignMode\""), text.find("\"wbRed\""));

    // Different settings with frame range 100–500 are in force before loading.
    StackSettings other;
    other.firstFrame = 100;
    other.lastFrame = 500;
    model->setSettings(other);
    fakes.dialogs->openAnswers.push_back({url});
    model->loadPreset();
    EXPECT_EQ(message(), "Voreinstellung geladen: mine.qvpreset");
    // The loaded result is the preset's settings with the frame range that was current, 100–500,
    // not the saved 3–9.
    StackSettings expected = s;
    expected.firstFrame = 100;
    expected.lastFrame = 500;
    EXPECT_EQ(model->settings(), expected);
    ASSERT_EQ(fakes.dialogs->openRequests.size(), 1u);
    // The open dialog offers preset files and plain JSON files.
    EXPECT_EQ(fakes.dialogs->openRequests[0].types,
              (std::vector<FileType>{{"Ombrix Preset", {"qvpreset"}}, {"JSON", {"json"}}}));
}

TEST_F(ModelPersistenceTest, ThePresetsProposedNameFollowsTheModeAndLanguage) {
    struct Case {
        StackSettings::AlignMode mode;
        L10n::Language language;
        std::string name;
    };
    for (const Case& c : {Case{StackSettings::AlignMode::planet, L10n::Language::de, "Planet.qvpreset"},
                          Case{StackSettings::AlignMode::surface, L10n::Language::de, "Oberfläche.qvpreset"},
                          Case{StackSettings::AlignMode::planet, L10n::Language::en, "Planet.qvpreset"},
                          Case{StackSettings::AlignMode::surface, L10n::Language::en, "Surface.qvpreset"}}) {
        // Each case sets the language, then a mode, and reads the name proposed to the save
        // dialog.
        L10n::setOverride(c.language);
        StackSettings s;
        s.alignMode = c.mode;
        model->setSettings(s);
        // No answer is queued for the dialog fakes, so the save is cancelled after the request is
        // recorded.
        model->savePreset(); // cancelled: nothing is written or said
        EXPECT_EQ(fakes.dialogs->saveRequests.back().proposedName, c.name);
    }
    // Four cancelled saves leave the status line empty.
    EXPECT_TRUE(model->message().isEmpty());
}

TEST_F(ModelPersistenceTest, APresetThatCannotBeReadLeavesTheSettings) {
    const auto fifo = files.path() / "pipe.qvpreset";
    // A FIFO with no writer; loading from it must return with an error.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"not JSON", writeText("text.qvpreset", "{\"searchRadius\": ")},
        {"an array", writeText("array.qvpreset", "[1, 2]")},
        {"a number", writeText("number.json", "12")},
        {"missing", files.path() / "missing.qvpreset"},
        {"a FIFO", fifo},
        {"too deep", writeText("deep.qvpreset", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + "}")},
        {"too large", writeText("big.qvpreset", std::string(size_t(maxJSONDocumentBytes) + 1, ' '))},
    };
    const StackSettings before = withRadius(StackSettings{}, 13);
    model->setSettings(before);
    for (const auto& [what, url] : cases) {
        SCOPED_TRACE(what);
        // A spy per case checks that each failed load sets the message exactly once.
        QSignalSpy said(model.get(), &AppModel::messageChanged);
        fakes.dialogs->openAnswers.push_back({url});
        model->loadPreset();
        EXPECT_EQ(said.count(), 1);
        EXPECT_TRUE(model->message().startsWith("Fehler: ")) << message();
        // After every failure the settings stay those with radius 13.
        EXPECT_EQ(model->settings(), before);
    }
    L10n::setOverride(L10n::Language::en);
    fakes.dialogs->openAnswers.push_back({files.path() / "array.qvpreset"});
    // The array file again, now in English, gives the exact reason.
    model->loadPreset();
    EXPECT_EQ(message(), "Error: Corrupted preset: not a JSON object");
}

// Any JSON object is not a preset: one of which not one key is a readable
// setting (a session file, a defaults file, {}) leaves the settings as they
// were. A preset with some settings still takes the defaults for the rest.
TEST_F(ModelPersistenceTest, AnObjectWithoutAnySettingIsNoPreset) {
    const auto capture = writeCapture(numberedFrames(8, 8, 1), "c.ser");
    // Each file is a JSON object in which no key is a readable setting: no keys, a session's keys,
    // a defaults file's keys, known keys with values of the wrong type, and known keys in other
    // letter case.
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"empty", writeText("empty.qvpreset", "{}")},
        {"a session file", writeSession("s.qvsession", capture)},
        {"a defaults file",
         writeText("defaults.json", json{{"recentFiles", {capture.string()}},
                                         {"lastSettings.planet", StackSettings{}.toJSON()}}
                                        .dump())},
        {"values of the wrong type",
         writeText("types.qvpreset", R"({"searchRadius": "7", "drizzle": 1, "alignMode": "sideways"})")},
        {"keys in another letter case", writeText("case.qvpreset", R"({"SearchRadius": 7, "ALIGNMODE": "surface"})")},
    };
    const StackSettings before = withRadius(StackSettings{}, 13);
    model->setSettings(before);
    for (const auto& [what, url] : cases) {
        SCOPED_TRACE(what);
        fakes.dialogs->openAnswers.push_back({url});
        model->loadPreset();
        EXPECT_EQ(message(), "Fehler: Die Datei enthält keine Einstellungen");
        EXPECT_EQ(model->settings(), before);
    }
    L10n::setOverride(L10n::Language::en);
    fakes.dialogs->openAnswers.push_back({cases.front().second});
    model->loadPreset();
    EXPECT_EQ(message(), "Error: The file holds no settings");

    // One readable key, searchRadius, is enough: the load succeeds, the wrongly cased "Drizzle" is
    // ignored, and every other field takes its default.
    fakes.dialogs->openAnswers.push_back({writeText("one.json", R"({"searchRadius": 7, "Drizzle": true})")});
    model->loadPreset();
    EXPECT_EQ(message(), "Preset loaded: one.json");
    EXPECT_EQ(model->settings(), withRadius(StackSettings{}, 7));
}

// MARK: Session files

TEST_F(ModelPersistenceTest, ASavedSessionRestoresWhatItRecorded) {
    const auto capture = writeCapture(numberedFrames(32, 24, 3), "jupiter.ser");
    const auto calibration = writeCalibration("asi.qvcal", 32, 24);
    const auto out = files.path() / "out";
    // A session with every optional member set, including a calibration and an output folder.
    const auto given = writeSession("given.qvsession", capture,
                                    {{"aps", json::parse("[[10, 20], [4, 5]]")},
                                     {"colorOverride", 8},
                                     {"calibration", calibration.string()},
                                     {"outputFolder", out.string()},
                                     {"settings", withRadius(StackSettings{}, 5).toJSON()}});
    model->open(given);
    ASSERT_TRUE(model->session());

    const auto saved = files.path() / "saved.qvsession";
    fakes.dialogs->saveAnswers.push_back(saved);
    model->saveSession();
    EXPECT_EQ(message(), "Sitzung gespeichert: saved.qvsession");
    ASSERT_EQ(fakes.dialogs->saveRequests.size(), 1u);
    const SaveRequest& asked = fakes.dialogs->saveRequests[0];
    // The proposed name is the capture's stem with the session extension, in the capture's folder.
    EXPECT_EQ(asked.proposedName, "jupiter.qvsession");
    EXPECT_EQ(asked.folder, files.path());
    EXPECT_EQ(asked.types, (std::vector<FileType>{{"Ombrix Session", {"qvsession"}}}));

    // The written form: every key, sorted, pretty-printed.
    const json expected{{"aps", json::parse("[[10, 20], [4, 5]]")},
                        {"calibration", calibration.string()},
                        {"colorOverride", 8},
                        {"outputFolder", out.string()},
                        {"settings", withRadius(StackSettings{}, 5).toJSON()},
                        {"source", capture.string()}};
    // The saved text matches the expected object dumped with a two-space indent plus a final
    // newline.
    EXPECT_EQ(readText(saved), expected.dump(2) + "\n");

    // A fresh model takes it all up again.
    model = std::make_unique<AppModel>(fakes.services());
    model->open(saved);
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->ser->url(), capture);
    EXPECT_EQ(model->settings(), withRadius(StackSettings{}, 5));
    EXPECT_EQ(model->colorOverride(), 8);
    // The stored colour override 8 gives the capture RGGB as its effective colour.
    EXPECT_EQ(model->session()->ser->effectiveColor(), SERColor::rggb);
    EXPECT_EQ(model->outputFolder(), out);
    EXPECT_EQ(model->aps(), (APList{{10, 20}, {4, 5}}));
    EXPECT_EQ(model->session()->aps, model->aps());
    EXPECT_EQ(model->calibrationURL(), calibration);
    // The loaded session starts at the opening step with the points step disabled, matching the
    // message asking for a new analysis.
    EXPECT_EQ(model->step(), Step::open);
    EXPECT_FALSE(model->stepEnabled(Step::aps));
    // The session file stands first in the recent list, its capture second
    // (the list the first model stored follows).
    EXPECT_EQ(model->recentFiles(), (PathList{saved, capture, given}));
    EXPECT_EQ(message(), "Sitzung geladen: saved.qvsession – bitte neu analysieren");
}

TEST_F(ModelPersistenceTest, SessionMessagesInEnglish) {
    L10n::setOverride(L10n::Language::en);
    const auto capture = writeCapture(numberedFrames(8, 8, 1), "moon.ser");
    model->open(writeSession("s.qvsession", capture));
    EXPECT_EQ(message(), "Session loaded: s.qvsession – please re-analyze");
    fakes.dialogs->saveAnswers.push_back(files.path() / "t.qvsession");
    model->saveSession();
    EXPECT_EQ(message(), "Session saved: t.qvsession");
    // Without a capture there is nothing to save and nothing is asked.
    AppModel empty(fakes.services());
    empty.saveSession();
    EXPECT_EQ(fakes.dialogs->saveRequests.size(), 1u);
}

TEST_F(ModelPersistenceTest, TheSessionsDemosaicingMethodReachesTheOpenedCapture) {
    // Remembered: Malvar; the session file: bilinear. Frames shown after
    // loading must use the method the opening panel then shows.
    StackSettings remembered;
    remembered.debayer = DebayerMethod::malvar;
    // Malvar is remembered as the method for the mode.
    model->setSettings(remembered);
    model->rememberSettings();
    StackSettings recorded;
    recorded.debayer = DebayerMethod::bilinear;
    const auto capture = writeCapture(numberedFrames(8, 8, 2, /*RGGB*/ 8), "bayer.ser");
    // The session records bilinear.
    model->open(writeSession("s.qvsession", capture, {{"settings", recorded.toJSON()}}));
    ASSERT_TRUE(model->session());
    // The session's method wins, in the settings and in the session that loads the frames.
    EXPECT_EQ(model->settings().debayer, DebayerMethod::bilinear);
    EXPECT_EQ(model->session()->settings.debayer, DebayerMethod::bilinear);
}

TEST_F(ModelPersistenceTest, OnlyWellFormedPointsInsideTheCaptureAreRestored) {
    const auto capture = writeCapture(numberedFrames(32, 24, 1), "c.ser");
    // Only two-element arrays of whole, non-negative numbers inside 32 × 24 survive: [5], [30, 40,
    // 50] and "3,4" have the wrong shape, 1.5 is not whole, 4294967296 is too large, 32 and 24 lie
    // one past the last column and row, and negatives are out.
    model->open(writeSession("s.qvsession", capture, {{"aps", json::parse(R"([
        [10, 20], [5], [30, 40, 50], [1.5, 2], [4294967296, 1], "3,4",
        [31, 23], [32, 0], [0, 24], [-1, 0], [0, -1], [7.0, 8.0], [0, 0]
    ])")}}));
    // [7.0, 8.0] counts as whole and comes back as (7, 8); [0, 0] is a valid corner.
    const APList expected = {{10, 20}, {31, 23}, {7, 8}, {0, 0}};
    EXPECT_EQ(model->aps(), expected);
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->aps, expected);
}

TEST_F(ModelPersistenceTest, RepeatedPointsAndPercentagesAreTakenOnceAndTheLoadSaysSo) {
    const auto capture = writeCapture(numberedFrames(32, 24, 1), "c.ser");
    json points = json::array();
    // A thousand points alternating between two positions, then one more: three distinct points
    // remain, and 998 repeats are dropped.
    for (int k = 0; k < 1000; ++k) points.push_back(k % 2 == 0 ? json::array({10, 20}) : json::array({0, 0}));
    points.push_back(json::array({4, 5}));
    // 25, 50, a repeated 25, and 0, 150 and -5 outside the range, then 400000 values cycling
    // through 1, 1.5, … 100.5, since k % 200 runs 0 to 199 before the factor 0.5.
    json percents = json::array({25, 50, 25, 0, 150, -5});
    for (int k = 0; k < 400000; ++k) percents.push_back(1 + k % 200 * 0.5);
    model->open(writeSession("s.qvsession", capture,
                             {{"aps", points}, {"settings", json{{"stackPercents", percents}}}}));
    EXPECT_EQ(model->aps(), (APList{{10, 20}, {0, 0}, {4, 5}}));
    // 25 and 50 first, then the first 98 new values of 1, 1.5, 2, …
    std::vector<double> expected = {25, 50};
    // Kept in order of first appearance: 25 and 50, then 1, 1.5, 2, … skipping 25 and 50 until
    // maxStackPercents values are reached.
    for (int k = 0; expected.size() < maxStackPercents; ++k)
        if (1 + k * 0.5 != 25 && 1 + k * 0.5 != 50) expected.push_back(1 + k * 0.5);
    EXPECT_EQ(model->settings().stackPercents, expected);
    // 400006 values are read and 100 kept, so 399906 are counted as dropped, after the 998
    // repeated points.
    EXPECT_EQ(message(), "Sitzung geladen: s.qvsession – bitte neu analysieren · 998 doppelte Alignment-Punkte "
                         "verworfen · " + std::to_string(400006 - 100) +
                             " Stack-Prozente verworfen (doppelt, außerhalb 0–100 oder über 100 Werte)");
}

TEST_F(ModelPersistenceTest, APresetsPercentagesAreWhatTheStackMakes) {
    struct Case {
        const char* what;
        const char* preset;
        std::vector<double> percents;
        std::string message;
    };
    // An empty list beside another setting gives the default {50}; [0, 40, 101, 40] keeps 40 and
    // drops 0, 101 and the repeat, three in all; [0, 150] keeps none, so {50} again with two
    // dropped.
    const std::vector<Case> cases = {
        {"an empty list with another setting", R"({"stackPercents": [], "searchRadius": 7})", {50},
         "Voreinstellung geladen: p.qvpreset"},
        {"values no panel sets", R"({"stackPercents": [0, 40, 101, 40]})", {40},
         "Voreinstellung geladen: p.qvpreset · 3 Stack-Prozente verworfen (doppelt, außerhalb 0–100 oder über 100 "
         "Werte)"},
        {"none of them", R"({"stackPercents": [0, 150]})", {50},
         "Voreinstellung geladen: p.qvpreset · 2 Stack-Prozente verworfen (doppelt, außerhalb 0–100 oder über 100 "
         "Werte)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model->setSettings(withRadius(StackSettings{}, 13));
        fakes.dialogs->openAnswers.push_back({writeText("p.qvpreset", c.preset)});
        model->loadPreset();
        EXPECT_EQ(message(), c.message);
        EXPECT_EQ(model->settings().stackPercents, c.percents);
        // The loaded list equals what the stack derives from the settings.
        EXPECT_EQ(model->settings().stackPercents, FennikSession::stackPercentages(model->settings()));
    }

    // An empty list alone sets nothing.
    const StackSettings before = withRadius(StackSettings{}, 13);
    model->setSettings(before);
    // An empty percentage list alone counts as no setting at all, so the load fails and leaves the
    // settings.
    fakes.dialogs->openAnswers.push_back({writeText("empty.qvpreset", R"({"stackPercents": []})")});
    model->loadPreset();
    EXPECT_EQ(message(), "Fehler: Die Datei enthält keine Einstellungen");
    EXPECT_EQ(model->settings(), before);
}

TEST_F(ModelPersistenceTest, OnlyTheOwnLayoutOrAOnePlaneLayoutIsRestored) {
    const auto capture = writeCapture(numberedFrames(16, 16, 1), "mono.ser");
    struct Case {
        int32_t stored;
        int expected;
        SERColor effective;
    };
    // On this mono capture only 0, 11 and 17 are kept, giving mono, BGGR and CYMY; 100, 101, 12,
    // -7 and -1 all leave no override (-1) and the capture's own mono.
    for (const Case& c : {Case{100, -1, SERColor::mono}, Case{101, -1, SERColor::mono}, Case{12, -1, SERColor::mono},
                          Case{-7, -1, SERColor::mono}, Case{-1, -1, SERColor::mono}, Case{0, 0, SERColor::mono},
                          Case{11, 11, SERColor::bggr}, Case{17, 17, SERColor::cymy}}) {
        SCOPED_TRACE(c.stored);
        model->open(writeSession("s.qvsession", capture, {{"colorOverride", c.stored}}));
        ASSERT_TRUE(model->session());
        EXPECT_EQ(model->colorOverride(), c.expected);
        EXPECT_EQ(model->session()->ser->effectiveColor(), c.effective);
    }
}

TEST_F(ModelPersistenceTest, TheRecordedCalibrationIsInstalledOnTheOpenedCapture) {
    const auto capture = writeCapture(numberedFrames(32, 24, 2), "c.ser");
    // A calibration of the capture's size, 32 × 24.
    const auto fitting = writeCalibration("fit.qvcal", 32, 24);
    model->open(writeSession("s.qvsession", capture, {{"calibration", fitting.string()}}));
    ASSERT_TRUE(model->session());
    ASSERT_TRUE(model->calibration());
    EXPECT_EQ(model->calibrationURL(), fitting);
    // The description lists the size, whether a dark and a flat are held, and the count of bad
    // pixels.
    EXPECT_EQ(model->calibrationInfo().toStdString(), "32×24 · Dark: ja · Flat: nein · 0 Fehlpixel");
    // The session uses the very calibration the model holds.
    EXPECT_EQ(model->session()->calibration(), model->calibration());
    EXPECT_EQ(message(), "Sitzung geladen: s.qvsession – bitte neu analysieren");

    // A master of the turned size is held but not attached, and the message
    // says so; a missing one is named after the success text and the
    // session loads without any (the session loading cases below).
    const auto turned = writeCalibration("turned.qvcal", 24, 32);
    model->open(writeSession("s.qvsession", capture, {{"calibration", turned.string()}}));
    EXPECT_EQ(model->calibrationURL(), turned);
    EXPECT_FALSE(model->session()->calibration());
    // The model holds it and flags the size mismatch, while the session gets none.
    EXPECT_TRUE(model->calibrationMismatch());
    EXPECT_EQ(message(), "Sitzung geladen: s.qvsession – bitte neu analysieren · Kalibrierung nicht angewendet: "
                         "passt nicht zur Aufnahmegröße");
    L10n::setOverride(L10n::Language::en);
    model->open(writeSession("s.qvsession", capture, {{"calibration", turned.string()}}));
    EXPECT_EQ(message(),
              "Session loaded: s.qvsession – please re-analyze · Calibration not applied: does not match capture size");
}

// What a session load leaves behind when it fails, or when its calibration
// cannot be read. Before each load a capture is open and analysed with a
// fitting calibration held and attached; the settings remembered for planets
// name Jupiter.
TEST_F(ModelPersistenceTest, SessionLoadCases) {
    const auto before = writeCapture(numberedFrames(32, 24, 2), "before.ser");
    const auto held = writeCalibration("held.qvcal", 32, 24);
    const auto other = writeCalibration("other.qvcal", 32, 24);
    // Its file name begins with "saturn", which a capture opened directly would take as its
    // planet.
    const auto saturn = writeCapture(numberedFrames(32, 24, 2), "saturn_2026.10.03.ser");
    const auto gone = files.path() / "gone.qvcal";
    StackSettings jupiter;
    jupiter.planet = Planet::jupiter;
    StackSettings recorded;
    recorded.planet = Planet::mars;

    // What each load must leave: the earlier session untouched, a new session without a
    // calibration, or a new session with the file's calibration.
    enum class Outcome { unchanged, loadedWithoutCalibration, loadedWithItsCalibration };
    struct Case {
        const char* what;
        fs::path source;
        std::optional<fs::path> calibration;
        std::optional<StackSettings> settings;  // nothing: {} in the file
        Outcome outcome;
        Planet planet;
        const char* message;  // the start of the status line
    };
    const std::vector<Case> cases = {
        {"moved capture", files.path() / "moved.ser", other, recorded, Outcome::unchanged, Planet::jupiter, "Fehler: "},
        {"missing calibration", saturn, gone, recorded, Outcome::loadedWithoutCalibration, Planet::mars,
         "Sitzung geladen: s.qvsession – bitte neu analysieren · Kalibrierung nicht geladen: "},
        {"its own calibration", saturn, other, recorded, Outcome::loadedWithItsCalibration, Planet::mars,
         "Sitzung geladen: s.qvsession – bitte neu analysieren"},
        // The file's settings are the user's for that capture: they win over
        // the planet its name suggests.
        {"the file's planet", saturn, std::nullopt, recorded, Outcome::loadedWithoutCalibration, Planet::mars,
         "Sitzung geladen: s.qvsession – bitte neu analysieren"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts a new model with Jupiter remembered, before.ser open and held.qvcal
        // attached, and the session marked analysed so any reset would show.
        model = std::make_unique<AppModel>(fakes.services());
        model->setSettings(jupiter);
        model->rememberSettings();
        model->open(before);
        model->loadCalibration(held);
        ASSERT_TRUE(model->session());
        const SessionRef open = model->session();
        const auto heldCalibration = model->calibration();
        ASSERT_EQ(open->calibration(), heldCalibration);
        open->analyzed = true;

        // The settings member is always written, with default settings when the case gives none;
        // the calibration member only when the case names one.
        json extra{{"settings", (c.settings ? *c.settings : StackSettings{}).toJSON()}};
        if (c.calibration) extra["calibration"] = c.calibration->string();
        model->open(writeSession("s.qvsession", c.source, extra));

        // rfind with position 0 checks that the message begins with the expected text.
        EXPECT_EQ(message().rfind(c.message, 0), 0u) << message();
        EXPECT_EQ(model->settings().planet, c.planet);
        switch (c.outcome) {
        case Outcome::unchanged:
            // A failed load keeps the same session, still analysed, with the held calibration and
            // its path.
            EXPECT_EQ(model->session(), open);
            EXPECT_TRUE(open->analyzed);
            EXPECT_EQ(open->calibration(), heldCalibration);
            EXPECT_EQ(model->calibration(), heldCalibration);
            EXPECT_EQ(model->calibrationURL(), held);
            break;
        case Outcome::loadedWithoutCalibration:
            ASSERT_NE(model->session(), open);
            EXPECT_EQ(model->session()->ser->url(), saturn);
            if (c.calibration) {
                // Named in the status line; the one held before is not used.
                EXPECT_NE(message().find("gone.qvcal"), std::string::npos) << message();
                // The held calibration is dropped as well, rather than being attached to the new
                // session.
                EXPECT_FALSE(model->calibration());
                EXPECT_FALSE(model->calibrationURL());
                EXPECT_TRUE(model->calibrationInfo().isEmpty());
                EXPECT_FALSE(model->session()->calibration());
            }
            break;
        case Outcome::loadedWithItsCalibration:
            ASSERT_NE(model->session(), open);
            EXPECT_EQ(model->calibrationURL(), other);
            ASSERT_TRUE(model->calibration());
            // The file's own calibration is loaded as a new one, separate from the held one.
            EXPECT_NE(model->calibration(), heldCalibration);
            EXPECT_EQ(model->session()->calibration(), model->calibration());
            // The capture that was open before keeps its own.
            EXPECT_EQ(open->calibration(), heldCalibration);
            break;
        }
    }

    // In English the failure reads as such.
    L10n::setOverride(L10n::Language::en);
    // The missing calibration once more, now with the English message.
    model->open(writeSession("s.qvsession", saturn, {{"calibration", gone.string()}}));
    EXPECT_EQ(message().rfind("Session loaded: s.qvsession – please re-analyze · Calibration not loaded: ", 0), 0u)
        << message();
}

// The planet a capture names, by its sidecar or its file name, is the
// capture's: it wins over the planet of the remembered settings, which
// applies only when the capture names none.
TEST_F(ModelPersistenceTest, ThePlanetACaptureNamesWinsOverTheRememberedOne) {
    struct Case {
        const char* file;
        const char* sidecar;  // empty: none
        Planet remembered;
        Planet expected;
    };
    // A planet named by the file name beats the remembered one, and so does an Object line in the
    // sidecar; a "jup" prefix names Jupiter; a moon name and an object that is no planet leave the
    // remembered planet.
    const Case cases[] = {
        {"saturn_2026.10.03.ser", "", Planet::jupiter, Planet::saturn},
        {"capture_0001.ser", "Object=Mars\n", Planet::jupiter, Planet::mars},
        {"jup_0001.ser", "", Planet::mars, Planet::jupiter},
        {"moon_0001.ser", "", Planet::mars, Planet::mars},
        {"plain_0001.ser", "Object=M42\n", Planet::custom, Planet::custom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        StackSettings remembered;
        remembered.planet = c.remembered;
        // Radius 9 shows that the rest of the remembered settings is applied even when the planet
        // is replaced.
        remembered.searchRadius = 9;
        model->setSettings(remembered);
        model->rememberSettings();
        const auto capture = writeCapture(numberedFrames(16, 16, 1), c.file);
        // The sidecar is a text file beside the capture with the same stem and a .txt extension,
        // written only when the case gives text.
        if (*c.sidecar) std::ofstream(fs::path(capture).replace_extension(".txt")) << c.sidecar;
        model->open(capture);
        ASSERT_TRUE(model->session());
        EXPECT_EQ(model->settings().planet, c.expected);
        // The rest of the remembered settings still applies.
        EXPECT_EQ(model->settings().searchRadius, 9);
    }
}

TEST_F(ModelPersistenceTest, ASessionWithoutCalibrationKeepsTheHeldOne) {
    const auto capture = writeCapture(numberedFrames(32, 24, 2), "c.ser");
    const auto master = writeCalibration("m.qvcal", 32, 24);
    // The calibration is loaded before any capture is open, so the model only holds it.
    model->loadCalibration(master);
    const auto held = model->calibration();
    ASSERT_TRUE(held);
    // The session has no calibration member.
    model->open(writeSession("s.qvsession", capture));
    EXPECT_EQ(model->calibration(), held);
    EXPECT_EQ(model->calibrationURL(), master);
    // The held calibration stays and is attached to the new session.
    EXPECT_EQ(model->session()->calibration(), held);
}

TEST_F(ModelPersistenceTest, ASessionNamingASessionAsItsCaptureEndsWithAnError) {
    // One names itself, one names another (valid) session file: both sources
    // are tried as captures, not loaded as sessions again.
    const auto self = files.path() / "self.qvsession";
    // This session names its own file as its source.
    writeSession("self.qvsession", self, {{"settings", withRadius(StackSettings{}, 3).toJSON()}});
    const auto capture = writeCapture(numberedFrames(8, 8, 1), "c.ser");
    // This one names another session file, which itself names a valid capture.
    const auto chained = writeSession("chained.qvsession", writeSession("other.qvsession", capture));
    for (const fs::path& url : {self, chained}) {
        SCOPED_TRACE(url.filename().string());
        model->open(url);
        EXPECT_FALSE(model->session());
        EXPECT_TRUE(model->message().startsWith("Fehler: ")) << message();
        // Both fail: no session, default settings, and nothing added to the recent list.
        EXPECT_EQ(model->settings(), StackSettings{});
        EXPECT_TRUE(model->recentFiles().empty());
    }
}

TEST_F(ModelPersistenceTest, ADamagedSessionFileChangesNothing) {
    const auto capture = writeCapture(numberedFrames(16, 16, 2), "c.ser");
    model->open(capture);
    const SessionRef session = model->session();
    const StackSettings settings = model->settings();
    const PathList recent = model->recentFiles();
    const auto master = writeCalibration("m.qvcal", 16, 16);
    // Not JSON; no source although a calibration is named; a colour override far out of range; and
    // no file at all.
    const std::vector<std::pair<const char*, fs::path>> cases = {
        {"not JSON", writeText("a.qvsession", "{\"source\": ")},
        // The calibration is not loaded when the rest cannot be read.
        {"no source", writeText("b.qvsession", json{{"calibration", master.string()},
                                                    {"settings", json::object()},
                                                    {"aps", json::array()},
                                                    {"colorOverride", -1}}
                                                   .dump())},
        {"colour override out of range",
         writeSession("c.qvsession", capture, {{"colorOverride", 1e12}, {"calibration", master.string()}})},
        {"missing", files.path() / "missing.qvsession"},
    };
    for (const auto& [what, url] : cases) {
        SCOPED_TRACE(what);
        model->open(url);
        EXPECT_TRUE(model->message().startsWith("Fehler: ")) << message();
        EXPECT_EQ(model->session(), session);
        EXPECT_EQ(model->settings(), settings);
        EXPECT_EQ(model->recentFiles(), recent);
        // The model held no calibration before, and none of the named ones is loaded by a failed
        // session.
        EXPECT_FALSE(model->calibration());
    }
    // A session without a source gives this exact message.
    model->open(files.path() / "b.qvsession");
    EXPECT_EQ(message(), "Fehler: Sitzungsdatei beschädigt: „source“ fehlt oder ist ungültig");
}

TEST_F(ModelPersistenceTest, ASessionWhoseCaptureCannotBeOpenedChangesNothing) {
    const auto capture = writeCapture(numberedFrames(16, 16, 2), "c.ser");
    model->open(capture);
    const SessionRef session = model->session();
    const StackSettings settings = model->settings();
    const auto master = writeCalibration("m.qvcal", 16, 16);
    // The session's capture does not exist; its calibration, settings and points must all be left
    // unused.
    model->open(writeSession("s.qvsession", files.path() / "gone.ser",
                             {{"calibration", master.string()},
                              {"settings", withRadius(StackSettings{}, 21).toJSON()},
                              {"aps", json::parse("[[1, 2]]")}}));
    EXPECT_TRUE(model->message().startsWith("Fehler: ")) << message();
    EXPECT_EQ(model->session(), session);
    EXPECT_EQ(model->settings(), settings);
    // Nothing of the failed session is taken: no points, no calibration or its path.
    EXPECT_TRUE(model->aps().empty());
    EXPECT_FALSE(model->calibrationURL());
    EXPECT_FALSE(model->calibration());
    EXPECT_FALSE(session->calibration());
    // Only the capture opened before is in the recent list.
    EXPECT_EQ(model->recentFiles(), PathList{capture});
}

// Damaged session, preset and calibration files, whatever the JSON library
// makes of them (a syntax error quoting a huge token, a number beyond range,
// a value of the wrong type), end in one short message naming the damage, and
// the model keeps all it had. So does an error whose text holds a long path.
TEST_F(ModelPersistenceTest, ADamagedFileGivesAShortMessageAndChangesNothing) {
    // The state each damaged file must leave as it is: an open capture, a held calibration, radius
    // 13, colour override 8.
    const auto capture = writeCapture(numberedFrames(16, 16, 2), "c.ser");
    model->open(capture);
    const auto master = writeCalibration("held.qvcal", 16, 16);
    model->loadCalibration(master);
    model->setSettings(withRadius(model->settings(), 13));
    model->setColorOverride(8);
    const SessionRef session = model->session();
    const StackSettings settings = model->settings();
    const PathList recent = model->recentFiles();
    const auto calibration = model->calibration();
    const APList points = model->aps();
    const OptionalPath folder = model->outputFolder();

    // A calibration file around the given header text.
    auto qvcal = [&](const std::string& name, const std::string& header) {
        std::string bytes = "QVCAL001";
        for (int k = 0; k < 4; ++k) bytes.push_back(char((header.size() >> (8 * k)) & 0xFF));
        return writeText(name, bytes + header + std::string(16 * 16 * 4, '\0'));
    };
    // A 1 followed by 200000 zeros, beyond the range of any number type the reader uses.
    const std::string hugeNumber = "1" + std::string(200000, '0');
    // A string that opens but never closes, holding 200000 characters.
    const std::string hugeText = "\"" + std::string(200000, 'x');
    const std::string sessionText =
        json{{"source", capture.string()}, {"settings", json::object()}, {"aps", json::array()}, {"colorOverride", -1}}
            .dump();
    // Twelve folder names of 250 characters each make a path of about 3000 characters; the preset
    // under it does not exist.
    fs::path longPath = files.path();
    for (int k = 0; k < 12; ++k) longPath /= std::string(250, char('a' + k));

    enum class Kind { session, preset, calibration };
    struct Case {
        const char* what;
        Kind kind;
        fs::path url;
        const char* damage;  // the message's start after "Fehler: "
    };
    const std::vector<Case> cases = {
        {"session, huge number", Kind::session,
         writeText("n.qvsession", R"({"aps": [], "colorOverride": )" + hugeNumber + "}"), "Sitzungsdatei beschädigt: "},
        {"session, huge unterminated text", Kind::session, writeText("t.qvsession", R"({"source": )" + hugeText),
         "Sitzungsdatei beschädigt: "},
        {"session, wrong types", Kind::session,
         writeText("w.qvsession", R"({"source": [1], "settings": 2, "aps": {}, "colorOverride": "-1"})"),
         "Sitzungsdatei beschädigt: "},
        {"session, truncated", Kind::session, writeText("s.qvsession", sessionText.substr(0, sessionText.size() / 2)),
         "Sitzungsdatei beschädigt: "},
        {"preset, huge number", Kind::preset, writeText("n.qvpreset", R"({"searchRadius": )" + hugeNumber + "}"),
         "Voreinstellung beschädigt: "},
        {"preset, huge unterminated text", Kind::preset, writeText("t.qvpreset", R"({"planet": )" + hugeText),
         "Voreinstellung beschädigt: "},
        {"preset, wrong type", Kind::preset, writeText("w.qvpreset", R"("searchRadius")"),
         "Voreinstellung beschädigt: "},
        {"preset, truncated", Kind::preset, writeText("s.qvpreset", R"({"searchRadius": 5, "sca)"),
         "Voreinstellung beschädigt: "},
        {"preset under a long path", Kind::preset, longPath / "p.qvpreset", ""},
        {"calibration, huge number", Kind::calibration,
         qvcal("n.qvcal", R"({"width":)" + hugeNumber + R"(,"height":16,"planes":1,"hasDark":true,"hasFlat":false,"hasBad":false})"),
         "Kalibrierdatei beschädigt: "},
        {"calibration, huge unterminated text", Kind::calibration, qvcal("t.qvcal", R"({"width":)" + hugeText),
         "Kalibrierdatei beschädigt: "},
        {"calibration, wrong types", Kind::calibration,
         qvcal("w.qvcal", R"({"width":16,"height":16,"planes":1,"hasDark":"yes","hasFlat":false,"hasBad":false})"),
         "Kalibrierdatei beschädigt: "},
        {"calibration, truncated header", Kind::calibration,
         qvcal("s.qvcal", R"({"width":16,"height":16,"planes":1,"hasDa)"), "Kalibrierdatei beschädigt: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        switch (c.kind) {
        case Kind::session: model->open(c.url); break;
        case Kind::preset:
            fakes.dialogs->openAnswers.push_back({c.url});
            model->loadPreset();
            break;
        case Kind::calibration: model->loadCalibration(c.url); break;
        }
        // Each message starts with the error prefix and the kind of damage; the long-path case
        // checks only the prefix, as its damage is empty.
        EXPECT_TRUE(model->message().startsWith(QString::fromStdString(std::string("Fehler: ") + c.damage))) << message();
        // "Fehler: " and at most kExcerptCharacters characters and "…".
        EXPECT_LE(model->message().size(), 8 + qsizetype(kExcerptCharacters) + 1);
        // None of the saved state may change.
        EXPECT_EQ(model->session(), session);
        EXPECT_EQ(model->settings(), settings);
        EXPECT_EQ(model->recentFiles(), recent);
        EXPECT_EQ(model->calibration(), calibration);
        EXPECT_EQ(model->calibrationURL(), master);
        EXPECT_EQ(model->aps(), points);
        EXPECT_EQ(model->colorOverride(), 8);
        EXPECT_EQ(model->outputFolder(), folder);
    }
}

// MARK: Calibration

TEST_F(ModelPersistenceTest, LoadingACalibrationInstallsItWhereItFits) {
    // A 32 × 24 capture marked analysed, so any reset of the analysis shows.
    model->open(writeCapture(numberedFrames(32, 24, 2), "c.ser"));
    model->session()->analyzed = true;

    // Not a calibration file: the error, nothing held.
    model->loadCalibration(writeText("junk.qvcal", "QVCAL00"));
    EXPECT_EQ(message(), "Fehler: Keine Ombrix-Kalibrierdatei");
    EXPECT_FALSE(model->calibration());
    // A failed load keeps the analysis.
    EXPECT_TRUE(model->session()->analyzed);

    // Equal sample count, other shape: held and described, not attached.
    const auto turned = writeCalibration("turned.qvcal", 24, 32);
    model->loadCalibration(turned);
    // The mismatch is told without the error prefix, as the calibration is still held.
    EXPECT_EQ(message(), "Kalibrierdaten passen nicht zur Aufnahmegröße");
    ASSERT_TRUE(model->calibration());
    EXPECT_EQ(model->calibrationInfo().toStdString(), "24×32 · Dark: ja · Flat: nein · 0 Fehlpixel");
    EXPECT_FALSE(model->session()->calibration());
    // The frames load as before: the analysis still holds.
    EXPECT_TRUE(model->session()->analyzed);

    L10n::setOverride(L10n::Language::en);
    // Marked analysed again, so the reset by the fitting calibration below can be seen.
    model->session()->analyzed = true;
    const auto fitting = writeCalibration("fit.qvcal", 32, 24);
    model->loadCalibration(fitting);
    EXPECT_EQ(model->calibrationURL(), fitting);
    EXPECT_EQ(model->calibrationInfo().toStdString(), "32×24 · Dark: yes · Flat: no · 0 bad pixels");
    EXPECT_EQ(model->session()->calibration(), model->calibration());
    // Attaching a fitting calibration changes how frames load, so the session needs a new
    // analysis.
    EXPECT_FALSE(model->session()->analyzed);
}

} // namespace
} // namespace fennik::test
