// The threading contract: while a run holds the open session nothing on the
// main thread writes it or reads its lists; a capture opened during a run is
// left alone by the run's end; quitting cancels and waits. These tests also
// run under ThreadSanitizer, which reports any access that breaks the rule.

#include "Support/App/RunTest.hpp"

#include "Engine/Calibration.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>
#include <string>

namespace fennik::test {
namespace {

class ModelRaces : public RunTest {};

// What the main thread may do while the run goes on: show frames, read the
// copies, ask which steps are open.
void browse(AppModel& model) {
    for (qint64 frame : {0, 3, 7}) {
        model.setFrameIndex(frame);
        model.loadFrame();
    }
    (void)model.stepEnabled(Step::aps);
    (void)model.sessionFigures().analysedFrames();
    model.refreshExclusions();
    model.showReferenceImage();
    model.sampleMeter();
}

TEST_F(ModelRaces, ACaptureOpenedDuringARunIsLeftAloneByItsEnd) {
    const auto held = planet("held.latched", 8, 1);
    const auto other = planet("other.ser", 6, 2);
    latch();
    model->open(held);
    useQuickSettings();
    const SessionRef running = model->session();
    startHeldAnalysis();
    EXPECT_TRUE(model->sessionInUse());
    browse(*model);

    model->open(other);
    const SessionRef opened = model->session();
    ASSERT_NE(opened, running);
    EXPECT_FALSE(model->sessionInUse());
    EXPECT_TRUE(model->busy()); // the run goes on with its own session
    EXPECT_EQ(model->sessionFigures().frameCount, 6);
    browse(*model);

    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Analyse fertig in 0.0 s");
    EXPECT_TRUE(running->analyzed);
    // Nothing of the old capture's analysis reaches the new one.
    EXPECT_EQ(model->session(), opened);
    EXPECT_FALSE(opened->analyzed);
    EXPECT_FALSE(model->sessionFigures().analyzed);
    EXPECT_FALSE(model->stepEnabled(Step::aps));
    EXPECT_EQ(model->step(), Step::open);
    EXPECT_TRUE(model->qualityByFrame().empty());
    EXPECT_TRUE(model->aps().empty());
    EXPECT_FALSE(model->showReference());
}

TEST_F(ModelRaces, ThePanelsReadCopiesWhileTheSessionIsInUse) {
    const auto held = planet("held.latched", 8);
    latch();
    model->open(held);
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    const SessionFigures before = model->sessionFigures();
    ASSERT_TRUE(before.analyzed);
    ASSERT_EQ(before.analysedFrames(), 8);

    // A second analysis marks the session unanalysed while it runs; the
    // panels keep showing the figures of the first until it ends.
    QSignalSpy inUse(model.get(), &AppModel::sessionInUseChanged);
    startHeldAnalysis();
    EXPECT_EQ(inUse.count(), 1);
    EXPECT_TRUE(model->stepEnabled(Step::aps));
    EXPECT_EQ(model->sessionFigures(), before);
    browse(*model);
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(inUse.count(), 2);
    EXPECT_FALSE(model->sessionInUse());
    EXPECT_TRUE(model->sessionFigures().analyzed);
    EXPECT_EQ(model->sessionFigures().ranking, model->session()->ranking);
}

// One operation that writes the open session, and how to tell afterwards
// whether it reached a session.
struct SessionEdit {
    const char* name;
    std::function<void(AppModel&)> act;
    std::function<bool(const FennikSession&)> reached;
};

std::vector<SessionEdit> sessionEdits() {
    return {
        {"white balance",
         [](AppModel& m) {
             StackSettings s = m.settings();
             s.whiteBalance = WhiteBalanceMode::manual;
             s.wbRed = 1.5f;
             m.setSettings(s);
             m.whiteBalanceChanged();
         },
         [](const FennikSession& s) { return s.settings.whiteBalance == WhiteBalanceMode::manual; }},
        {"colour override",
         [](AppModel& m) {
             m.setColorOverride(8);
             m.applyColorOverride();
         },
         [](const FennikSession& s) { return s.ser->colorOverride() == SERColor::rggb; }},
        {"demosaicing method",
         [](AppModel& m) {
             StackSettings s = m.settings();
             s.debayer = DebayerMethod::bilinear;
             m.setSettings(s);
             m.applyDebayerMethod();
         },
         [](const FennikSession& s) { return s.settings.debayer == DebayerMethod::bilinear; }},
    };
}

TEST_F(ModelRaces, EditsOfTheSessionAreRefusedWhileARunHoldsItAndWorkOnANewOne) {
    const auto held = planet("held.latched", 8, 1);
    const auto other = planet("other.ser", 4, 2);
    latch();
    model->open(held);
    useQuickSettings();
    // The run starts with the defaults of what the edits change.
    ASSERT_EQ(model->settings().whiteBalance, WhiteBalanceMode::off);
    ASSERT_EQ(model->settings().debayer, DebayerMethod::malvar);
    const SessionRef running = model->session();
    startHeldAnalysis();
    const QString message = model->message();
    for (const SessionEdit& edit : sessionEdits()) edit.act(*model);
    EXPECT_EQ(model->message(), message) << "a refused edit says nothing";

    // On a capture opened meanwhile every edit works again.
    model->open(other);
    const SessionRef opened = model->session();
    useQuickSettings();
    for (const SessionEdit& edit : sessionEdits()) {
        edit.act(*model);
        EXPECT_TRUE(edit.reached(*opened)) << edit.name;
    }

    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    for (const SessionEdit& edit : sessionEdits()) EXPECT_FALSE(edit.reached(*running)) << edit.name;
}

TEST_F(ModelRaces, TheMainThreadKeepsOffTheSessionWhileAPassRuns) {
    // No latch here: its lock would order every access of the test before or
    // after the pass's, and ThreadSanitizer would see no race even where
    // there is one. The main thread works through the edits and the reads
    // the panels make while the pass runs freely, without touching the event
    // loop (whose posts are ordered by a lock too).
    model->open(planet("free.ser", 24));
    useQuickSettings();
    const SessionRef running = model->session();
    Calibration master(96, 72, 1);
    master.setDark(std::vector<float>(96 * 72, 0.0f));
    const auto calibration = std::make_shared<const Calibration>(master);
    const StackSettings base = model->settings();
    for (auto start : {&AppModel::analyze, &AppModel::stack}) {
        // Each run starts with the settings the edits then try to change.
        model->setSettings(base);
        (model.get()->*start)();
        ASSERT_TRUE(model->sessionInUse());
        for (int round = 0; round < 50; ++round) {
            for (const SessionEdit& edit : sessionEdits()) edit.act(*model);
            model->setCalibration(calibration, std::nullopt);
            model->analyze();
            model->stack();
            (void)model->stepEnabled(Step::aps);
            (void)model->stepEnabled(Step::stack);
            (void)model->sessionFigures().analysedFrames();
            model->refreshExclusions();
            model->showReferenceImage();
        }
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_FALSE(model->sessionInUse());
        EXPECT_TRUE(model->message().endsWith(" s")) << model->message().toStdString();
        for (const SessionEdit& edit : sessionEdits()) EXPECT_FALSE(edit.reached(*running)) << edit.name;
        EXPECT_FALSE(running->calibration());
    }
    EXPECT_FALSE(model->results().empty());
}

TEST_F(ModelRaces, FramesAreShownWhileAPassRunsFreely) {
    // Frame display reads the session's settings, calibration and
    // derotation while the pass runs on the same session.
    model->open(planet("free.ser", 24));
    useQuickSettings();
    for (auto start : {&AppModel::analyze, &AppModel::stack}) {
        (model.get()->*start)();
        for (int round = 0; round < 20; ++round) {
            model->setFrameIndex(round % 24);
            model->loadFrame();
            ASSERT_EQ(model->lastFrame()->idx, round % 24);
        }
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_TRUE(model->message().endsWith(" s")) << model->message().toStdString();
    }
}

TEST_F(ModelRaces, TheCalibrationWaitsUntilTheRunLetsGoOfTheSession) {
    const auto held = planet("held.latched", 8, 1);
    const auto other = planet("other.ser", 4, 2);
    // Three masters for the capture's 96 × 72, one per way of installing.
    std::vector<std::filesystem::path> masters;
    for (const char* name : {"set.qvcal", "load.qvcal", "chosen.qvcal"}) {
        Calibration master(96, 72, 1);
        master.setDark(std::vector<float>(96 * 72, 0.0f));
        masters.push_back(files.path() / name);
        master.save(masters.back());
    }
    const std::vector<std::function<void()>> installs = {
        [&] { model->setCalibration(Calibration::load(masters[0]), masters[0]); },
        [&] { model->loadCalibration(masters[1]); },
        [&] {
            fakes.dialogs->openAnswers.push_back({masters[2]});
            model->chooseCalibration();
        },
    };
    latch();
    model->open(held);
    useQuickSettings();
    const SessionRef running = model->session();
    startHeldAnalysis();

    for (const auto& install : installs) install();
    EXPECT_FALSE(model->calibration());
    EXPECT_FALSE(model->calibrationURL());
    EXPECT_TRUE(fakes.dialogs->openRequests.empty()) << "no dialog for a choice that cannot be installed";
    // A build is refused while anything is busy: its end would clear busy
    // under the run.
    fakes.dialogs->openAnswers.clear();
    fakes.dialogs->openAnswers.push_back({planet("dark.ser", 3, 3)});
    model->buildCalibration();
    EXPECT_TRUE(fakes.dialogs->openRequests.empty());
    fakes.dialogs->openAnswers.clear();

    model->open(other);
    for (size_t i = 0; i < installs.size(); ++i) {
        installs[i]();
        EXPECT_EQ(model->calibrationURL(), masters[i]) << i;
        EXPECT_EQ(model->session()->calibration(), model->calibration()) << i;
    }

    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(running->calibration());
    EXPECT_TRUE(running->analyzed);
}

TEST_F(ModelRaces, ASessionFileLoadedDuringARunBringsItsCalibrationToTheNewCapture) {
    const auto held = planet("held.latched", 8, 1);
    const auto other = planet("other.ser", 4, 2);
    Calibration master(96, 72, 1);
    master.setDark(std::vector<float>(96 * 72, 0.0f));
    const auto masterFile = files.path() / "m.qvcal";
    master.save(masterFile);
    const auto sessionFile = files.path() / "other.qvsession";
    std::ofstream(sessionFile) << nlohmann::json{{"source", other.string()},
                                                 {"settings", nlohmann::json::object()},
                                                 {"aps", nlohmann::json::array()},
                                                 {"colorOverride", -1},
                                                 {"calibration", masterFile.string()}}
                                      .dump();
    latch();
    model->open(held);
    useQuickSettings();
    const SessionRef running = model->session();
    startHeldAnalysis();

    model->open(sessionFile);
    ASSERT_NE(model->session(), running);
    EXPECT_EQ(model->session()->ser->url(), other);
    EXPECT_EQ(model->calibrationURL(), masterFile);
    ASSERT_TRUE(model->session()->calibration());
    EXPECT_EQ(model->message().toStdString(), "Sitzung geladen: other.qvsession – bitte neu analysieren");

    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(running->calibration());
    EXPECT_TRUE(running->analyzed);
}

TEST_F(ModelRaces, QuittingCancelsTheRunAndWaitsForIt) {
    latch();
    model->open(planet("held.latched", 8));
    useQuickSettings();
    const SessionRef running = model->session();
    startHeldAnalysis();
    // The model goes while the run is inside a read: its destruction asks the
    // pass to stop (the latch opens only then), waits for it and drops what
    // the run posts.
    FrameLatch& held = latch();
    quitReleasingOnCancel([&] { held.release(); });
    EXPECT_FALSE(running->analyzed);
    EXPECT_EQ(running->stepCounter->value(), (std::pair<int64_t, int64_t>{0, 0}));
    QCoreApplication::processEvents();
}

} // namespace
} // namespace fennik::test
