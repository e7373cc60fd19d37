// Background runs: the analysis and stack actions, their messages,
// cancellation, write errors, and the read-rate meter.

#include "Support/App/RunTest.hpp"

#include "Basics/IOStats.hpp"
#include "Model/Display.hpp"
#include "Model/SessionFile.hpp"
#include "Support/RotatingPlanet.hpp"

#include <QLocale>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>

namespace fennik::test {
namespace {

// Drives AppModel through background analysis and stack runs on fake services, and checks what
// each run leaves behind: status line, step, quality charts, alignment points, results, written
// files and the read-rate meter. Each test opens a synthetic capture or session file, usually
// trims settings with useQuickSettings, starts analyze() or stack() and then blocks in
// waitUntilIdle() before reading the model. Tests that must stop a run in the middle use latched
// captures: latch().hold() or startHeldAnalysis() pause it inside a frame read, and the test sets
// cancelFlagUnsafe() or moves the fake clock before release(). Durations come from the fake clock,
// so a run that never advances it reports 0.0 s.
class ModelRuns : public RunTest {};

// Reduces a chart to its q values, so a whole series compares with one EXPECT_EQ against plain
// doubles.
std::vector<double> qs(const QualitySeries& series) {
    std::vector<double> out;
    for (const QualityPoint& p : series) out.push_back(p.q);
    return out;
}

// Reduces a chart to its x positions; on the sorted chart these run from 0 to 100 across the
// ranking.
std::vector<double> xs(const QualitySeries& series) {
    std::vector<double> out;
    for (const QualityPoint& p : series) out.push_back(p.x);
    return out;
}

TEST_F(ModelRuns, TheAnalysisFillsTheChartsAndMovesToThePoints) {
    model->open(planet("planet.ser", 8));
    useQuickSettings();
    // The spy counts busyChanged: one run must fire it exactly twice, once when it starts and once
    // when it ends.
    QSignalSpy busy(model.get(), &AppModel::busyChanged);
    model->analyze();
    // busy, the meter and the stage are already set when analyze() returns, before the worker
    // finishes, so they are checked before waiting.
    EXPECT_TRUE(model->busy());
    EXPECT_TRUE(model->meterRunning());
    EXPECT_EQ(model->stage().toStdString(), "Analyse");
    ASSERT_TRUE(waitUntilIdle());

    // The fake clock never moves in this test, so the duration prints as 0.0 s.
    EXPECT_EQ(model->message().toStdString(), "Analyse fertig in 0.0 s");
    EXPECT_EQ(busy.count(), 2);
    EXPECT_FALSE(model->meterRunning());
    const SessionRef session = model->session();
    ASSERT_TRUE(session->analyzed);
    // A good analysis moves the step to the points step and enables it.
    EXPECT_EQ(model->step(), Step::aps);
    EXPECT_TRUE(model->stepEnabled(Step::aps));
    EXPECT_TRUE(model->sessionFigures().analyzed);
    EXPECT_EQ(model->sessionFigures().ranking, session->ranking);
    EXPECT_EQ(model->sessionFigures().quality, session->quality);
    EXPECT_FALSE(model->aps().empty());
    EXPECT_EQ(model->aps(), session->aps);
    EXPECT_TRUE(model->showReference());

    // Both charts relative to the best frame: by position, and best first
    // from 0 to 100 %.
    ASSERT_EQ(model->qualityByFrame().size(), 8u);
    ASSERT_EQ(model->qualitySorted().size(), 8u);
    const std::vector<double> byFrame = qs(model->qualityByFrame());
    // Values are relative to the best frame, which maps to exactly 1.0. For example, qualities 2
    // and 4 chart as 0.5 and 1.
    EXPECT_DOUBLE_EQ(*std::max_element(byFrame.begin(), byFrame.end()), 1.0);
    for (size_t i = 0; i < 8; ++i) {
        EXPECT_DOUBLE_EQ(model->qualityByFrame()[i].x, double(i));
        EXPECT_NEAR(byFrame[i], session->quality[i] / *std::max_element(session->quality.begin(), session->quality.end()),
                    1e-6);
    }
    const std::vector<double> sorted = qs(model->qualitySorted());
    EXPECT_TRUE(std::is_sorted(sorted.rbegin(), sorted.rend()));
    // The sorted chart spreads the ranking over 0..100: the best frame sits at 0 and the worst at
    // 100.
    EXPECT_DOUBLE_EQ(model->qualitySorted().front().x, 0.0);
    EXPECT_DOUBLE_EQ(model->qualitySorted().back().x, 100.0);
}

TEST_F(ModelRuns, TheFiguresCarryTheDerotationOutcomeOfTheLastEndedRun) {
    // A planet turning in an hour, with a time stamp per frame: measured.
    RotatingPlanet turning;
    std::vector<double> times;
    std::vector<FrameMotion> motion;
    // Thirty frames with time stamps (i − 14.5) · 2, from −29 to 29 in steps of 2 and centred on
    // zero. Each frame also gets its own motion triple.
    for (int i = 0; i < 30; ++i) {
        times.push_back((i - 14.5) * 2);
        motion.push_back({1.5 * std::sin(1.3 * i), 1.5 * std::cos(0.7 * i), 0.3 + 0.2 * ((i * 7) % 5)});
    }
    // The capture is latched, so startHeldAnalysis can hold a later run of it.
    latch();
    model->open(writeCapture(rotatingPlanetCapture(turning, times, motion, 1.7e9, 0.004f), "turning.latched"));
    StackSettings s = model->settings();
    s.alignMode = StackSettings::AlignMode::planet;
    s.derotate = true;
    s.planet = Planet::custom;
    s.rotationPeriodH = turning.periodHours;
    model->setSettings(s);
    // No analysis has run yet, so the figures carry no note.
    EXPECT_FALSE(model->sessionFigures().derotationNote.has_value());
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(model->sessionFigures().analyzed);
    ASSERT_TRUE(model->session()->derotation().has_value());
    EXPECT_TRUE(model->sessionFigures().derotationMeasured);
    const std::optional<std::string> measured = model->sessionFigures().derotationNote;
    ASSERT_TRUE(measured.has_value());
    EXPECT_EQ(measured, model->session()->derotationNote());
    // rfind with start position 0 tests for a prefix: the note must begin with "Derotation: ".
    EXPECT_EQ(measured->rfind("Derotation: ", 0), 0u) << *measured;

    // The next analysis clears the session's note while it runs; the
    // figures keep the last one until it ends.
    startHeldAnalysis();
    // The held run sits inside a read and has cleared the session's note. The figures still show
    // the last completed run's note and flag.
    EXPECT_EQ(model->sessionFigures().derotationNote, measured);
    EXPECT_TRUE(model->sessionFigures().derotationMeasured);
    // Releasing the latch lets the held run finish, so the fixture sees it idle before the next
    // open.
    latch().release();
    ASSERT_TRUE(waitUntilIdle());

    // Without time stamps nothing is measured, and the note says why.
    model->open(planet("plain.ser", 8));
    // The same derotation settings on a capture without per-frame time stamps.
    model->setSettings(s);
    EXPECT_FALSE(model->sessionFigures().derotationNote.has_value());
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(model->sessionFigures().derotationMeasured);
    EXPECT_EQ(model->sessionFigures().derotationNote,
              "Derotation braucht Zeitstempel je Frame (SER mit Zeitstempeln oder Bilder mit DATE-OBS)");
}

TEST_F(ModelRuns, QualityChartsOfShortAndFlatLists) {
    struct Case {
        std::vector<float> quality;
        std::vector<double> byFrame;
        std::vector<double> sorted;
        std::vector<double> sortedX;
    };
    // Worked case {2, 4, 1}: the maximum is 4, so the by-frame chart is 0.5, 1, 0.25. Sorted
    // descending this becomes 1, 0.5, 0.25 at x 0, 50, 100, one step of 100/(n − 1) per rank.
    const std::vector<Case> cases = {
        {{}, {}, {}, {}},
        // One frame: the sorted chart's divisor is 1, not 0.
        {{0.5f}, {1.0}, {1.0}, {0.0}},
        {{2, 4, 1}, {0.5, 1, 0.25}, {1, 0.5, 0.25}, {0, 50, 100}},
        // No frame rated above 0: nothing is divided by zero.
        {{0, 0}, {0, 0}, {0, 0}, {0, 100}},
    };
    for (const Case& c : cases) {
        const AppModel::QualityCharts charts = AppModel::qualityCharts(c.quality);
        EXPECT_EQ(qs(charts.byFrame), c.byFrame) << c.quality.size();
        EXPECT_EQ(qs(charts.sorted), c.sorted) << c.quality.size();
        EXPECT_EQ(xs(charts.sorted), c.sortedX) << c.quality.size();
        for (size_t i = 0; i < charts.byFrame.size(); ++i) {
            // In both charts a point's id equals its index in the series.
            EXPECT_EQ(charts.byFrame[i].id, int64_t(i));
            EXPECT_EQ(charts.sorted[i].id, int64_t(i));
        }
    }
}

TEST_F(ModelRuns, OneRunAtATimeAndARefusedStartKeepsAPendingCancel) {
    const auto url = planet("held.latched", 8);
    latch();
    model->open(url);
    useQuickSettings();
    QSignalSpy busy(model.get(), &AppModel::busyChanged);
    startHeldAnalysis();

    // Neither a second analysis nor a stack starts; the stack leaves the
    // session's points alone.
    model->analyze();
    model->stack();
    EXPECT_EQ(busy.count(), 1);
    // The cancel asked now survives a start that is refused.
    model->cancelFlagUnsafe() = true;
    model->analyze();
    model->stack();
    EXPECT_TRUE(model->cancelFlagUnsafe().load());

    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Abgebrochen");
    EXPECT_EQ(busy.count(), 2);
    // A cancelled first analysis applies nothing: the step stays at open and the points step stays
    // disabled.
    EXPECT_EQ(model->step(), Step::open);
    EXPECT_FALSE(model->stepEnabled(Step::aps));

    // Without a capture nothing starts at all.
    AppModel empty(fakes.services());
    empty.analyze();
    empty.stack();
    EXPECT_FALSE(empty.busy());
}

TEST_F(ModelRuns, TheTimeTakenHasAFullStopWhateverTheLocale) {
    // Saves the C locale and the Qt default locale, and the test skips if German is not installed.
    // Restore puts both back in its destructor, even when an assertion leaves early.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "de_DE.UTF-8")) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed";
    const QLocale previousQt;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    struct Restore {
        std::string c;
        QLocale qt;
        ~Restore() {
            std::setlocale(LC_ALL, c.c_str());
            QLocale::setDefault(qt);
        }
    } restore{previous, previousQt};

    model->open(planet("planet.ser", 4));
    useQuickSettings();
    model->analyze();
    // 0.04 s rounds to 0.0 at one decimal. The separator is a full stop even though German uses a
    // comma.
    fakes.clock->advance(0.04);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Analyse fertig in 0.0 s");

    // With the English override, 1.26 s rounds to 1.3 s and the wording changes.
    L10n::setOverride(L10n::Language::en);
    model->analyze();
    fakes.clock->advance(1.26);
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Analysis done in 1.3 s");
}

TEST_F(ModelRuns, AFailedPassShowsTheErrorAndAppliesNothing) {
    // One frame is too few to analyse.
    model->open(planet("single.ser", 1));
    // Only one frame exists, so the pass fails. Its error replaces the message, and nothing
    // reaches the step, charts or meter.
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Fehler: Zu wenige Frames im gewählten Bereich");
    EXPECT_EQ(model->step(), Step::open);
    EXPECT_TRUE(model->qualityByFrame().empty());
    EXPECT_FALSE(model->stepEnabled(Step::aps));
    EXPECT_FALSE(model->meterRunning());
}

// A pass that fails after a good one leaves that analysis on screen whole,
// as a cancelled one does: its steps, chart, exclusions, points and
// reference image; nothing of the failed pass.
TEST_F(ModelRuns, AFailedAnalysisAfterAGoodOneKeepsTheGoodOneWhole) {
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path& capture)> spoil;
        const char* error; // the start of the status line
    };
    // Two ways to make the second pass fail after a good first one: a settings range of one frame,
    // and a capture cut short on disk.
    const Case cases[] = {
        {"a range of one frame",
         [&](const std::filesystem::path&) {
             StackSettings s = model->settings();
             s.firstFrame = 5;
             s.lastFrame = 5;
             model->setSettings(s);
         },
         "Fehler: Zu wenige Frames im gewählten Bereich"},
        {"one frame left that can be read",
         [&](const std::filesystem::path& capture) {
             // Removes seven frames' worth of 96 × 72 bytes from the end, leaving one readable
             // frame. Only the "Fehler: " prefix of the resulting error is checked.
             std::filesystem::resize_file(capture, std::filesystem::file_size(capture) - 7 * 96 * 72);
         },
         "Fehler: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::filesystem::path capture = planet("good.ser", 8);
        model->open(capture);
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        // Excludes the worst 25 % and steps back to analyze, so the snapshot holds exclusions and
        // a step other than the one a new analysis would pick.
        model->excludeWorst(25);
        model->setStep(Step::analyze);
        const QualitySeries sorted = model->qualitySorted();
        const QualitySeries byFrame = model->qualityByFrame();
        const PositionSet excluded = model->excludedPositions();
        const APList points = model->aps();
        const SessionFigures figures = model->sessionFigures();
        const DisplayImageRef reference = model->image();
        ASSERT_TRUE(model->showReference());
        ASSERT_FALSE(excluded.empty());

        // The capture or settings are spoiled only after the snapshot, so every later EXPECT
        // compares the failed pass against the good one.
        c.spoil(capture);
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_TRUE(model->message().startsWith(QString::fromUtf8(c.error))) << model->message().toStdString();
        EXPECT_EQ(model->step(), Step::analyze);
        EXPECT_TRUE(model->stepEnabled(Step::aps));
        EXPECT_TRUE(model->stepEnabled(Step::stack));
        EXPECT_EQ(model->sessionFigures(), figures);
        EXPECT_EQ(model->qualitySorted(), sorted);
        EXPECT_EQ(model->qualityByFrame(), byFrame);
        EXPECT_EQ(model->excludedPositions(), excluded);
        EXPECT_EQ(model->aps(), points);
        EXPECT_EQ(model->session()->aps, points);
        EXPECT_EQ(model->image(), reference);
        EXPECT_TRUE(model->showReference());
        // The exclusion menu works on that analysis.
        model->includeAllFrames();
        EXPECT_TRUE(model->excludedPositions().empty());
    }
}

// The first analysis after a session load keeps the session's points when
// every box fits the capture, and says which it did; later analyses place
// the grid.
TEST_F(ModelRuns, TheFirstAnalysisAfterASessionLoadKeepsItsPointsWhenTheyFit) {
    const std::filesystem::path capture = planet("edited.ser", 8);
    StackSettings recorded;
    recorded.apSize = 32;
    recorded.stackPercents = {50};
    recorded.outputFormats = {OutputFormat::fits32};
    struct Case {
        const char* what;
        APList points;
        bool kept;
        const char* note;
    };
    // With 32-pixel boxes on the 96 × 72 capture, (64, 40) reaches the right and bottom edges
    // exactly, while (65, 10) passes the right edge by one pixel.
    const Case cases[] = {
        {"edited points", {{20, 10}, {44, 30}, {31, 21}, {64, 40}}, true,
         " · 4 Alignment-Punkte aus der Sitzung übernommen"},
        {"none", {}, false, " · Sitzung ohne Alignment-Punkte: Raster gesetzt"},
        {"a box beyond the right edge", {{20, 10}, {65, 10}}, false,
         " · Alignment-Punkte der Sitzung passen nicht zur Aufnahme: Raster gesetzt"},
        {"a corner outside, dropped at loading", {{20, 10}, {100, 10}}, false,
         " · Alignment-Punkte der Sitzung passen nicht zur Aufnahme: Raster gesetzt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SessionFile file;
        file.source = capture;
        file.settings = recorded;
        file.aps = c.points;
        const std::filesystem::path session = files.path() / "edited.qvsession";
        // Writes the session file to disk; open then loads the source and settings and holds the
        // points until the first analysis.
        std::ofstream(session) << file.encoded();
        model->open(session);
        ASSERT_TRUE(model->session());

        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(model->message().toStdString(), std::string("Analyse fertig in 0.0 s") + c.note);
        // The grid an analysis would place at AP size 32. ASSERT_NE makes sure each case can tell
        // kept points from a placed grid.
        const APList grid = model->session()->gridAPs(32);
        ASSERT_NE(grid, c.points);
        EXPECT_EQ(model->aps(), c.kept ? c.points : grid);
        EXPECT_EQ(model->session()->aps, model->aps());
        EXPECT_EQ(model->step(), Step::aps);
        if (c.kept) {
            // Points placed by hand: another AP size keeps them.
            StackSettings s = model->settings();
            s.apSize = 24;
            model->setSettings(s);
            EXPECT_EQ(model->aps(), c.points);
            model->setSettings(recorded);
        }

        // The second analysis places the grid whatever the session held, and adds no note.
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        EXPECT_EQ(model->message().toStdString(), "Analyse fertig in 0.0 s");
        EXPECT_EQ(model->aps(), grid);
    }
}

// A frame whose lower half came out black is ranked last and excluded, and
// the status line says how many such frames the analysis found.
TEST_F(ModelRuns, TheAnalysisMessageCountsTornFrames) {
    std::vector<FrameMotion> motion;
    // Eight frames, each with its own motion triple.
    for (int i = 0; i < 8; ++i) motion.push_back({1.5 * std::sin(1.3 * i), 1.5 * std::cos(0.7 * i), 0.3 + 0.3 * (i % 3)});
    SyntheticCapture capture = planetCapture(96, 72, 20, motion, 1);
    // Blackens frame 3 from offset 96 · 36 onward, which is rows 36 to 71 of 72: the lower half.
    std::fill(capture.frames[3].begin() + 96 * 36, capture.frames[3].end(), 0);
    model->open(writeCapture(capture, "torn.ser"));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Analyse fertig in 0.0 s · 1 Frames unvollständig, ausgeschlossen");
    ASSERT_EQ(model->sessionFigures().ranking.size(), 8u);
    // The torn frame ranks last and is the only frame excluded automatically.
    EXPECT_EQ(model->sessionFigures().ranking.back(), 3);
    EXPECT_EQ(model->sessionFigures().autoExcluded, (std::set<int64_t>{3}));
}

// When every frame read is torn, none can be left out, and the status line
// does not say they were.
TEST_F(ModelRuns, TornFramesThatCannotBeExcludedAreCountedButNotCalledExcluded) {
    SyntheticCapture capture = planetCapture(96, 72, 20, {{0.5, -0.3, 0.4}, {-0.4, 0.6, 0.7}}, 1);
    // Frame 0 loses its lower half and frame 1 its upper half. Both are torn, and excluding both
    // would leave no frame.
    std::fill(capture.frames[0].begin() + 96 * 36, capture.frames[0].end(), 0);
    std::fill(capture.frames[1].begin(), capture.frames[1].begin() + 96 * 36, 0);
    model->open(writeCapture(capture, "both.ser"));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Analyse fertig in 0.0 s · 2 Frames unvollständig");
    EXPECT_TRUE(model->sessionFigures().autoExcluded.empty());
}

TEST_F(ModelRuns, FramesThatCannotBeReadAreShownCountedAndLeftOutOfTheSortedChart) {
    const std::filesystem::path capture = planet("cut.ser", 8);
    model->open(capture);
    useQuickSettings();
    // The last two frames go missing once the capture is open.
    std::filesystem::resize_file(capture, std::filesystem::file_size(capture) - 2 * 96 * 72);

    // Shown all the same, and the status line says so, counting as the
    // frame browser does.
    model->setFrameIndex(7);
    model->loadFrame();
    EXPECT_EQ(model->message().toStdString(), "Frame 8 nicht lesbar");
    EXPECT_TRUE(model->image());

    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Analyse fertig in 0.0 s · 2 Frames nicht lesbar");
    // The unreadable set holds zero-based positions.
    EXPECT_EQ(model->session()->unreadable, (std::set<int64_t>{6, 7}));
    // Every position in capture order; only the frames read by quality.
    EXPECT_EQ(model->qualityByFrame().size(), 8u);
    // The sorted chart ranks only the six frames that were read, yet still ends at x 100.
    ASSERT_EQ(model->qualitySorted().size(), 6u);
    EXPECT_DOUBLE_EQ(model->qualitySorted().back().x, 100.0);
    EXPECT_EQ(model->sessionFigures().ranking.size(), 6u);

    L10n::setOverride(L10n::Language::en);
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    // The same counts worded in English after the override.
    EXPECT_EQ(model->message().toStdString(), "Analysis done in 0.0 s · 2 frames could not be read");
    model->loadFrame();
    EXPECT_EQ(model->message().toStdString(), "Frame 8 could not be read");
}

TEST_F(ModelRuns, AFrameThatNoLongerReadsFailsTheStackAndWritesNothing) {
    latch();
    model->open(planet("changing.latched", 8));
    useQuickSettings({50});
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    const PathList written = model->writtenFiles();
    ASSERT_EQ(written.size(), 1u);
    const std::vector<float> shown = model->results().at(0).data();

    // The capture changes on disk: frame 4 reads no more.
    latch().failAfter(3, 0);
    // A new percentage, so a stack that did succeed would write a second file.
    useQuickSettings({60});
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Fehler: Frame 4 nicht mehr lesbar");
    // The failed stack adds nothing to the list or the folder, and the earlier result and its
    // pixels stay on screen.
    EXPECT_EQ(model->writtenFiles(), written);
    ASSERT_EQ(model->results().size(), 1u);
    EXPECT_EQ(model->results()[0].data(), shown);
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(written[0].parent_path()))
        files += entry.path().extension() == ".fits" ? 1 : 0;
    EXPECT_EQ(files, 1u);
}

TEST_F(ModelRuns, AStackShowsItsResultsAndPreviews) {
    model->open(planet("planet.ser", 8));
    useQuickSettings({25, 75});
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    // Wavelets on and result 3 selected before the stack. Its completion resets these to wavelets
    // off and the first result.
    model->setWaveletOn(true);
    model->setSelectedResult(3);
    model->stack();
    EXPECT_EQ(model->stage().toStdString(), "Stacken");
    ASSERT_TRUE(waitUntilIdle());

    EXPECT_EQ(model->message().toStdString(), "Stacken fertig in 0.0 s");
    ASSERT_EQ(model->results().size(), 2u);
    EXPECT_EQ(model->results()[0].percent(), 25);
    EXPECT_EQ(model->results()[1].percent(), 75);
    ASSERT_EQ(model->resultImages().size(), 2u);
    EXPECT_TRUE(model->resultImages()[0]);
    EXPECT_TRUE(model->resultImages()[1]);
    EXPECT_EQ(model->image(), model->resultImages()[0]);
    // imageSize follows the result shown, here the first.
    EXPECT_EQ(model->imageSize(), QSizeF(model->results()[0].width(), model->results()[0].height()));
    EXPECT_EQ(model->selectedResult(), 0);
    EXPECT_FALSE(model->waveletOn());
    EXPECT_FALSE(model->showingBestFrame());
    EXPECT_EQ(model->step(), Step::aps); // the completion leaves the step alone
    ASSERT_EQ(model->writtenFiles().size(), 2u);
    for (const auto& file : model->writtenFiles()) {
        EXPECT_TRUE(std::filesystem::exists(file)) << file;
        EXPECT_EQ(file.parent_path(), files.path());
    }
}

TEST_F(ModelRuns, PreviewsStayAlignedWithTheirResults) {
    // The middle result has two planes, which the preview cannot show: its
    // place stays empty instead of moving the third preview up.
    const std::vector<StackResult> results = {
        StackResult(10, 1, 8, 6, 1, std::vector<float>(8 * 6, 0.5f)),
        StackResult(20, 1, 8, 6, 2, std::vector<float>(2 * 8 * 6, 0.5f)),
        StackResult(30, 1, 4, 4, 3, std::vector<float>(3 * 4 * 4, 0.5f)),
    };
    const auto previews = resultPreviews(results);
    ASSERT_EQ(previews.size(), 3u);
    ASSERT_TRUE(previews[0]);
    EXPECT_FALSE(previews[1]);
    ASSERT_TRUE(previews[2]);
    EXPECT_EQ(previews[0]->width, 8);
    EXPECT_EQ(previews[2]->width, 4);
}

TEST_F(ModelRuns, CancellingAStackKeepsThePreviousResults) {
    const auto url = planet("held.latched", 8);
    latch();
    model->open(url);
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(model->results().size(), 1u);
    const ResultList results = model->results();
    const ImageList previews = model->resultImages();
    const PathList written = model->writtenFiles();

    // Held, then started; once the worker is blocked in a read the cancel is set, so the stack
    // sees it mid-run after release.
    latch().hold();
    model->stack();
    ASSERT_TRUE(latch().waitForBlockedReads(1));
    model->cancelFlagUnsafe() = true;
    latch().release();
    ASSERT_TRUE(waitUntilIdle());

    EXPECT_EQ(model->message().toStdString(), "Abgebrochen");
    EXPECT_EQ(model->results(), results);
    EXPECT_EQ(model->resultImages(), previews);
    EXPECT_EQ(model->writtenFiles(), written);
    // The meter's rate and frame progress are cleared when the cancelled run ends.
    EXPECT_EQ(model->readRate(), 0);
    EXPECT_EQ(model->stepFrames(), FrameProgress{});
    EXPECT_FALSE(model->meterRunning());
}

TEST_F(ModelRuns, AWriteErrorKeepsTheFilesWrittenBeforeItAndShowsTheResults) {
    const auto capture = planet("planet.ser", 8);
    auto analyse = [&] {
        model->open(capture);
        useQuickSettings({20, 50, 80});
        StackSettings s = model->settings();
        // Two formats for each of three percentages give six files, listed result by result.
        // first[2] is therefore the second result's first file.
        s.outputFormats = {OutputFormat::fits32, OutputFormat::tiff16};
        model->setSettings(s);
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
    };
    analyse();
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    const PathList first = model->writtenFiles();
    const ResultList results = model->results();
    ASSERT_EQ(first.size(), 6u); // two formats of each of three results

    // The same capture afresh (nothing shown), and a folder where the
    // second result's first file goes.
    for (const auto& file : first) std::filesystem::remove(file);
    // A non-empty folder at first[2]'s path makes writing that file fail.
    std::filesystem::create_directory(first[2]);
    std::ofstream(first[2] / "keep") << "in the way";
    analyse();
    // Reopening clears the results shown, so the later equality proves the failing stack produced
    // them itself.
    ASSERT_TRUE(model->results().empty());
    model->stack();
    ASSERT_TRUE(waitUntilIdle());

    // The message names the file that failed.
    const std::string message = model->message().toStdString();
    EXPECT_TRUE(message.starts_with("Fehler: ")) << message;
    EXPECT_NE(message.find(first[2].string()), std::string::npos) << message;
    EXPECT_TRUE(std::filesystem::is_regular_file(first[0]));
    EXPECT_TRUE(std::filesystem::is_regular_file(first[1]));
    // Writing stops at the first error: no file after the failed one exists.
    for (size_t i = 3; i < first.size(); ++i) EXPECT_FALSE(std::filesystem::exists(first[i])) << first[i];
    // The stack is not lost: every result is shown, the files written are
    // listed.
    EXPECT_EQ(model->results(), results);
    ASSERT_EQ(model->resultImages().size(), 3u);
    EXPECT_EQ(model->image(), model->resultImages()[0]);
    // The histogram follows the first result, the one shown.
    EXPECT_EQ(model->histogram(), AppModel::histogramOf(results[0]));
    EXPECT_EQ(model->writtenFiles(), (PathList{first[0], first[1]}));

    // Another folder, and the next stack writes everything there.
    const auto other = files.path() / "other";
    std::filesystem::create_directory(other);
    // The fake dialog answers the next folder request with this path.
    fakes.dialogs->folderAnswers.push_back(other);
    model->chooseOutputFolder();
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Stacken fertig in 0.0 s");
    ASSERT_EQ(model->writtenFiles().size(), 6u);
    for (const auto& file : model->writtenFiles()) {
        EXPECT_EQ(file.parent_path(), other);
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    }
}

TEST_F(ModelRuns, AnOutputFolderThatCannotTakeFilesRefusesTheStackBeforeAnyWork) {
    model->open(planet("planet.ser", 8));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    // Waits for the analysis workers too, so the later check on workersRunning cannot see
    // leftovers.
    ASSERT_TRUE(waitForWorkers());
    const auto blocker = files.path() / "a-file";
    std::ofstream(blocker) << "not a folder";

    struct Case {
        const char* name;
        std::filesystem::path folder;
    };
    const std::vector<Case> cases = {
        {"below a file", blocker / "out"},
        {"a file", blocker},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fakes.dialogs->folderAnswers.push_back(c.folder);
        model->chooseOutputFolder();
        // The flag is set before each refused start, to show the refusal leaves it as it was.
        model->cancelFlagUnsafe() = true;
        model->stack();
        EXPECT_FALSE(model->busy()) << "the stack started";
        EXPECT_FALSE(model->workersRunning());
        const std::string message = model->message().toStdString();
        EXPECT_TRUE(message.starts_with("Fehler: Ausgabeordner nicht beschreibbar: " + c.folder.string()))
            << message;
        EXPECT_TRUE(model->results().empty());
        EXPECT_TRUE(model->cancelFlagUnsafe()) << "a refused start leaves the cancel flag";
    }

    // A folder that does not exist yet is made, as a batch makes it.
    const auto made = files.path() / "new" / "results";
    fakes.dialogs->folderAnswers.push_back(made);
    model->chooseOutputFolder();
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Stacken fertig in 0.0 s");
    ASSERT_EQ(model->writtenFiles().size(), 1u);
    EXPECT_EQ(model->writtenFiles()[0].parent_path(), made);
}

TEST_F(ModelRuns, AResultNameTooLongForTheFolderRefusesTheStackBeforeAnyWork) {
    // The longest file name the test folder accepts.
    const long limit = ::pathconf(files.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 32);
    // "….ser" fits the folder, "…_QV_P50_ap….fits" does not.
    model->open(planet(std::string(static_cast<size_t>(limit) - 15, 'p') + ".ser", 8));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(waitForWorkers());
    ASSERT_FALSE(model->aps().empty());
    model->stack();
    EXPECT_FALSE(model->busy()) << "the stack started";
    EXPECT_FALSE(model->workersRunning());
    const std::string message = model->message().toStdString();
    EXPECT_TRUE(message.starts_with("Fehler: Ergebnisname zu lang (")) << message;
    EXPECT_TRUE(model->results().empty());
    EXPECT_TRUE(model->writtenFiles().empty());
}

TEST_F(ModelRuns, TheStacksNameCheckUsesTheSettingsChosenAfterTheAnalysis) {
    const long limit = ::pathconf(files.path().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 32);
    // "…_QV_P50_ap<n>.fits" fits the folder for up to 999 points,
    // "…_QV_P50_ap<n>_f32.tif" does not.
    model->open(planet(std::string(static_cast<size_t>(limit) - 18, 'p') + ".ser", 8));
    useQuickSettings();
    StackSettings s = model->settings();
    s.outputFormats = {OutputFormat::fits32, OutputFormat::tiff32};
    model->setSettings(s);
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(waitForWorkers());
    ASSERT_FALSE(model->aps().empty());
    ASSERT_LT(model->aps().size(), 1000u);

    // The 32-bit TIFF dropped in the stacking step: the stack runs.
    s.outputFormats = {OutputFormat::fits32};
    model->setSettings(s);
    model->stack();
    ASSERT_TRUE(model->busy()) << model->message().toStdString();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(model->message().toStdString(), "Stacken fertig in 0.0 s");
    EXPECT_EQ(model->writtenFiles().size(), 1u);

    // Chosen again after that run: refused before any work.
    s.outputFormats = {OutputFormat::tiff32};
    model->setSettings(s);
    model->stack();
    EXPECT_FALSE(model->busy()) << "the stack started";
    const std::string message = model->message().toStdString();
    EXPECT_TRUE(message.starts_with("Fehler: Ergebnisname zu lang (")) << message;
    EXPECT_EQ(model->writtenFiles().size(), 1u);
}

TEST_F(ModelRuns, ASessionOfAMillionPointsLoadsBoundedAndItsStackCancels) {
    const auto capture = planet("million.latched", 8);
    latch();
    // Every corner of 64 × 40 boxes that fit the capture, over and over up to a
    // million entries.
    using nlohmann::json;
    // Dumps the other keys and drops the closing brace, so the million-entry aps array can be
    // appended as text.
    std::string text = json{{"source", capture.string()}, {"settings", json::object()}, {"colorOverride", -1}}.dump();
    text.pop_back();
    text += R"(, "aps": [)";
    for (int k = 0; k < 1000000; ++k) {
        if (k > 0) text += ',';
        // (k mod 64, k/64 mod 40) cycles through 64 · 40 = 2560 distinct corners, repeated up to a
        // million entries.
        text += '[' + std::to_string(k % 64) + ',' + std::to_string(k / 64 % 40) + ']';
    }
    text += "]}";
    const auto url = files.path() / "million.qvsession";
    std::ofstream(url, std::ios::binary) << text;

    model->open(url);
    ASSERT_TRUE(model->session());
    // Nothing is restored: the message reports the 2560 distinct points against the capture's
    // limit of 88, and leaves placing points to the analysis.
    ASSERT_TRUE(model->aps().empty()) << model->aps().size() << " points restored";
    EXPECT_EQ(model->message().toStdString(),
              "Sitzung geladen: million.qvsession – bitte neu analysieren · 2560 Alignment-Punkte, die Aufnahme "
              "fasst höchstens 88: die Analyse setzt das Raster");

    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    const size_t grid = model->aps().size();
    ASSERT_GT(grid, 0u);
    // The grid the analysis places stays within the session's point limit.
    EXPECT_LE(grid, model->session()->maxAlignmentPoints());
    EXPECT_EQ(model->message().toStdString().find("Sitzung"), std::string::npos) << "the grid needs no note";

    // Held inside a frame read of the stack, cancelled there: it ends as
    // cancelled, with nothing written.
    latch().hold();
    model->stack();
    ASSERT_TRUE(model->busy());
    ASSERT_TRUE(latch().waitForBlockedReads(1));
    model->cancelFlagUnsafe() = true;
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->message().toStdString(), "Abgebrochen");
    EXPECT_TRUE(model->results().empty());
    EXPECT_TRUE(model->writtenFiles().empty());
}

TEST_F(ModelRuns, TheMeterShowsTheReadRateAndTheFramesOfTheRun) {
    const auto url = planet("held.latched", 8);
    latch();
    model->open(url);
    useQuickSettings();
    startHeldAnalysis();
    ASSERT_TRUE(model->meterRunning());
    EXPECT_EQ(model->readRate(), 0);

    // The run is inside its first read: only the test moves the byte count.
    IOStats::add(3000);
    fakes.clock->advance(0.1);
    model->sampleMeter();
    // Only 0.1 s of samples exist, too short a span for a rate.
    EXPECT_EQ(model->readRate(), 0) << "0.1 s of samples show no rate yet";
    fakes.clock->advance(0.2);
    model->sampleMeter();
    // 3000 bytes over 0.3 s gives 10000 bytes per second.
    EXPECT_NEAR(model->readRate(), 3000 / 0.3, 1e-6);

    // Nothing read for more than 3 s: the old samples go, the rate falls to 0.
    for (int tick = 0; tick < 7; ++tick) {
        fakes.clock->advance(0.5);
        model->sampleMeter();
    }
    EXPECT_EQ(model->readRate(), 0);

    // The session's step counter reports frame progress, here 3 of 10, and the next sample copies
    // it.
    model->session()->stepCounter->set(3, 10);
    model->sampleMeter();
    EXPECT_EQ(model->stepFrames(), (FrameProgress{3, 10}));

    // The run's end stops the meter and clears its figures.
    model->cancelFlagUnsafe() = true;
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(model->meterRunning());
    EXPECT_EQ(model->readRate(), 0);
    EXPECT_EQ(model->stepFrames(), FrameProgress{});
}

} // namespace
} // namespace fennik::test
