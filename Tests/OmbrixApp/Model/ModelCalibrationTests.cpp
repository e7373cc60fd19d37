// Building a calibration master from calibration videos in the background,
// choosing a calibration file, and removing the held calibration.

#include "Support/App/RunTest.hpp"

#include "Engine/Calibration.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace fennik::test {
namespace {

namespace fs = std::filesystem;

// Fixture that writes synthetic calibration videos into the test's file area and queues the
// answers the fake open dialogs give, in the order the model asks for them.
class ModelCalibration : public RunTest {
protected:
    // A mono calibration video of `frames` equal frames, sample (x, y) =
    // value(x, y).
    fs::path video(const std::string& name, int width, int height, const std::function<uint16_t(int, int)>& value,
                   int frames = 3) {
        // The frame is filled row by row, x inside y, so a 16 × 12 video holds 192 samples per
        // frame.
        SyntheticCapture capture;
        capture.width = width;
        capture.height = height;
        std::vector<uint16_t> frame;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) frame.push_back(value(x, y));
        // Every frame is a copy of the same samples, so a video varies only in space and never
        // between frames.
        capture.frames.assign(size_t(frames), frame);
        return writeCapture(capture, name);
    }
    fs::path flatVideo(const std::string& name, int width, int height, uint16_t level = 180) {
        return video(name, width, height, [level](int, int) { return level; });
    }
    // A dark with one hot pixel.
    fs::path darkVideo(const std::string& name, int width, int height) {
        // Every size used below is at least 6 × 8, so the hot pixel at (5, 7) always lies inside
        // the frame; it is the single bad pixel the later checks count.
        return video(name, width, height, [](int x, int y) { return uint16_t(x == 5 && y == 7 ? 250 : 10); });
    }

    // The three answers are queued as dark, flat, flat-dark; a missing video becomes an empty
    // selection, which the fake dialog treats as a cancel.
    void answerVideos(std::optional<fs::path> dark, std::optional<fs::path> flat, std::optional<fs::path> flatDark) {
        for (const auto& answer : {dark, flat, flatDark})
            fakes.dialogs->openAnswers.push_back(answer ? std::vector<fs::path>{*answer} : std::vector<fs::path>{});
    }

    // Converted to std::string so a failed comparison prints readable text.
    std::string message() const { return model->message().toStdString(); }
};

TEST_F(ModelCalibration, TheDialogsAskForAFlatDarkOnlyWithAFlatAndNameTheFileAfterTheFirstVideo) {
    const auto dark = darkVideo("night-dark.ser", 16, 12);
    const auto flat = flatVideo("dusk-flat.ser", 16, 12);
    struct Case {
        std::optional<fs::path> dark, flat;
        size_t videoQuestions;
        std::optional<std::string> proposedName; // nothing: no save dialog
    };
    // With no save answer queued, each case cancels the save dialog. The flat-dark question comes
    // only after a chosen flat, giving 3 questions; otherwise there are 2. The proposed name comes
    // from the first chosen video: the flat when there is no dark. With nothing chosen, no save
    // dialog opens.
    const std::vector<Case> cases = {
        {std::nullopt, flat, 3, "dusk-flat.qvcal"},
        {dark, std::nullopt, 2, "night-dark.qvcal"},
        {dark, flat, 3, "night-dark.qvcal"},
        {std::nullopt, std::nullopt, 2, std::nullopt},
    };
    // Expected in this order: the n-th request must carry the n-th text.
    const std::vector<std::string> questions = {"Dark-Video wählen (Abbrechen = ohne Dark)",
                                                "Flat-Video wählen (Abbrechen = ohne Flat)",
                                                "Flat-Dark-Video wählen (Abbrechen = ohne)"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.proposedName.value_or("nothing chosen"));
        // The fake dialogs keep their requests and answers across cases, so each case starts from
        // empty lists.
        fakes.dialogs->openRequests.clear();
        fakes.dialogs->saveRequests.clear();
        fakes.dialogs->openAnswers.clear();
        answerVideos(c.dark, c.flat, std::nullopt);
        // The save dialog is cancelled: nothing is built.
        model->buildCalibration();
        ASSERT_EQ(fakes.dialogs->openRequests.size(), c.videoQuestions);
        for (size_t i = 0; i < c.videoQuestions; ++i) {
            EXPECT_EQ(fakes.dialogs->openRequests[i].message, questions[i]);
            // Each question offers exactly one SER type and a single file.
            EXPECT_EQ(fakes.dialogs->openRequests[i].types, (std::vector<FileType>{{"SER", {"ser"}}}));
            EXPECT_FALSE(fakes.dialogs->openRequests[i].multiple);
        }
        if (c.proposedName) {
            ASSERT_EQ(fakes.dialogs->saveRequests.size(), 1u);
            EXPECT_EQ(fakes.dialogs->saveRequests[0].proposedName, *c.proposedName);
            EXPECT_EQ(fakes.dialogs->saveRequests[0].types[0].extensions, std::vector<std::string>{"qvcal"});
        } else {
            EXPECT_TRUE(fakes.dialogs->saveRequests.empty());
        }
        // A cancelled save leaves the model idle and holding no calibration.
        EXPECT_FALSE(model->busy());
        EXPECT_FALSE(model->calibration());
    }
}

TEST_F(ModelCalibration, ABuildFromThreeVideosIsSavedAndInstalledInTheBackground) {
    // The 32 × 24 capture matches the videos, so the finished master can be attached to the
    // session.
    model->open(writeCapture(numberedFrames(32, 24, 2), "capture.ser"));
    const auto target = files.path() / "master.qvcal";
    // The flat-dark has level 12 and the flat has level 180.
    answerVideos(darkVideo("dark.ser", 32, 24), flatVideo("flat.ser", 32, 24), flatVideo("flatdark.ser", 32, 24, 12));
    fakes.dialogs->saveAnswers.push_back(target);

    model->buildCalibration();
    // Checked straight after the call: the build runs in the background, so the model is busy at
    // stage zero.
    EXPECT_TRUE(model->busy());
    EXPECT_TRUE(model->meterRunning());
    EXPECT_EQ(model->stage().toStdString(), "Kalibrierung erstellen");
    EXPECT_EQ(model->progress(), 0);
    // A build does not use the open session.
    EXPECT_FALSE(model->sessionInUse());
    ASSERT_TRUE(waitUntilIdle());

    EXPECT_EQ(message(), "Kalibrierung gespeichert: master.qvcal");
    ASSERT_TRUE(model->calibration());
    EXPECT_EQ(model->calibrationURL(), target);
    // The one bad pixel is the hot pixel written into the dark video.
    EXPECT_EQ(model->calibrationInfo().toStdString(), "32×24 · Dark: ja · Flat: ja · 1 Fehlpixel");
    // The session holds the same master object as the model.
    EXPECT_EQ(model->session()->calibration(), model->calibration());
    // The file holds the same master.
    const auto saved = Calibration::load(target);
    EXPECT_EQ(saved->dark(), model->calibration()->dark());
    EXPECT_EQ(saved->flat(), model->calibration()->flat());
    EXPECT_EQ(saved->badPixelCount(), 1);
}

TEST_F(ModelCalibration, AMasterOfAnotherSizeIsSavedAndHeldButNotAttached) {
    model->open(writeCapture(numberedFrames(32, 24, 2), "capture.ser"));
    // A 24 × 32 dark is the capture's 32 × 24 turned on its side; equal area is not enough to
    // match.
    answerVideos(darkVideo("dark.ser", 24, 32), std::nullopt, std::nullopt);
    fakes.dialogs->saveAnswers.push_back(files.path() / "turned.qvcal");
    model->buildCalibration();
    ASSERT_TRUE(waitUntilIdle());
    // Saved, and said not to be applied.
    EXPECT_EQ(message(),
              "Kalibrierung gespeichert: turned.qvcal · Kalibrierung nicht angewendet: passt nicht zur Aufnahmegröße");
    ASSERT_TRUE(model->calibration());
    EXPECT_EQ(model->calibration()->width(), 24);
    EXPECT_FALSE(model->session()->calibration());
    EXPECT_TRUE(model->calibrationMismatch());

    // It follows the open capture: a capture it fits takes it, one it does
    // not leaves it held but unused, and without one nothing is said.
    model->open(writeCapture(numberedFrames(24, 32, 2), "upright.ser"));
    EXPECT_FALSE(model->calibrationMismatch());
    EXPECT_EQ(model->session()->calibration(), model->calibration());
    model->open(writeCapture(numberedFrames(32, 24, 2), "capture.ser"));
    EXPECT_TRUE(model->calibrationMismatch());
    // Removing the master also removes the mismatch, since nothing is held.
    model->setCalibration(nullptr, std::nullopt);
    EXPECT_FALSE(model->calibrationMismatch());

    // The same build with the English override yields the same two-part message in English.
    L10n::setOverride(L10n::Language::en);
    answerVideos(darkVideo("dark.ser", 24, 32), std::nullopt, std::nullopt);
    fakes.dialogs->saveAnswers.push_back(files.path() / "turned.qvcal");
    model->buildCalibration();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(message(), "Calibration saved: turned.qvcal · Calibration not applied: does not match capture size");
}

TEST_F(ModelCalibration, AFailedBuildKeepsTheHeldCalibration) {
    // A dark and a flat of different sizes.
    answerVideos(darkVideo("dark.ser", 32, 24), flatVideo("flat.ser", 16, 12), std::nullopt);
    fakes.dialogs->saveAnswers.push_back(files.path() / "never.qvcal");
    model->buildCalibration();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(message(), "Fehler: Kalibrierbilder haben unterschiedliche Größen");
    EXPECT_FALSE(model->calibration());
    // The save answer was given, yet no file appears, because saving follows a successful build.
    EXPECT_FALSE(fs::exists(files.path() / "never.qvcal"));
    EXPECT_FALSE(model->meterRunning());

    // A video that cannot be read, in English.
    L10n::setOverride(L10n::Language::en);
    // The path names no file, so reading fails; only the prefix is checked because the rest comes
    // from the reader.
    answerVideos(files.path() / "missing.ser", std::nullopt, std::nullopt);
    fakes.dialogs->saveAnswers.push_back(files.path() / "never.qvcal");
    model->buildCalibration();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(model->message().startsWith("Error: ")) << message();
    EXPECT_FALSE(model->calibration());
}

TEST_F(ModelCalibration, CancellingABuildStopsItBetweenFramesAndSavesNothing) {
    // A dark of six frames read through the latch, held in its first read.
    const auto dark = video("dark.latched", 16, 12, [](int, int) { return uint16_t(10); }, 6);
    const auto target = files.path() / "cancelled.qvcal";
    latch().hold();
    answerVideos(dark, std::nullopt, std::nullopt);
    fakes.dialogs->saveAnswers.push_back(target);
    // A cancel left over from before does not stop the new build.
    model->cancelFlagUnsafe() = true;
    model->buildCalibration();
    ASSERT_TRUE(model->busy());
    // The build is now blocked in the first of its six frame reads.
    ASSERT_TRUE(latch().waitForBlockedReads(1));

    // The status bar's "Abbrechen".
    model->cancelFlagUnsafe() = true;
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(message(), "Abgebrochen");
    // Exactly one completed read shows that the flag is checked between frames and that the
    // remaining five frames were never read.
    EXPECT_EQ(latch().completedReads(), 1) << "the build read on after the cancel";
    EXPECT_FALSE(fs::exists(target));
    EXPECT_FALSE(model->calibration());
    EXPECT_FALSE(model->meterRunning());
}

TEST_F(ModelCalibration, QuittingEndsARunningBuild) {
    const auto dark = video("dark.latched", 16, 12, [](int, int) { return uint16_t(10); }, 6);
    const auto target = files.path() / "unfinished.qvcal";
    latch().hold();
    answerVideos(dark, std::nullopt, std::nullopt);
    fakes.dialogs->saveAnswers.push_back(target);
    model->buildCalibration();
    ASSERT_TRUE(latch().waitForBlockedReads(1));

    // The held read goes on only once quitting has begun; the build must
    // then end after it instead of reading the rest of the video.
    quitReleasingOnCancel([&] { latch().release(); });
    EXPECT_EQ(latch().completedReads(), 1);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(ModelCalibration, TheVideosAreReadWithTheChosenColourLayout) {
    // A flat whose mosaic phases differ in level: read as an RGGB mosaic each
    // phase is normalised on its own and the flat becomes 1 everywhere; read
    // as mono it keeps the pattern.
    const auto flat = video("flat.ser", 16, 12, [](int x, int y) {
        // The four mosaic phases hold 200, 120, 120 and 60. Each phase is constant on its own, so
        // per-phase normalising gives exactly 1. Read as one plane, the brightest sample is 200 /
        // 60 ≈ 3.3 times the darkest, so the flat stays far from uniform.
        return uint16_t(y % 2 == 0 ? (x % 2 == 0 ? 200 : 120) : (x % 2 == 0 ? 120 : 60));
    });
    struct Case {
        int colorOverride;
        bool uniform;
    };
    // The case expecting a uniform flat, 8, is the mosaic reading; -1 is the mono one.
    for (const Case& c : {Case{8, true}, Case{-1, false}}) {
        SCOPED_TRACE(c.colorOverride);
        model->setColorOverride(c.colorOverride);
        answerVideos(std::nullopt, flat, std::nullopt);
        fakes.dialogs->saveAnswers.push_back(files.path() / "flat.qvcal");
        model->buildCalibration();
        // Changing the layout during the build changes nothing of it.
        model->setColorOverride(c.colorOverride < 0 ? 8 : -1);
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_TRUE(model->calibration()) << message();
        ASSERT_TRUE(model->calibration()->flat());
        const auto& values = *model->calibration()->flat();
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        if (c.uniform) {
            EXPECT_NEAR(*low, 1.0f, 1e-4f);
            EXPECT_NEAR(*high, 1.0f, 1e-4f);
        } else {
            EXPECT_GT(*high - *low, 0.5f);
        }
    }
}

TEST_F(ModelCalibration, ChoosingAFileLoadsItAndRemovingClearsTheAnalysis) {
    model->open(planet("planet.ser", 6));
    useQuickSettings();
    // The 96 × 72 size matches the planet capture, so the chosen file attaches.
    Calibration master(96, 72, 1);
    master.setDark(std::vector<float>(96 * 72, 0.0f));
    const auto file = files.path() / "chosen.qvcal";
    master.save(file);

    // chooseCalibration asks for one .qvcal file and loads the answer.
    fakes.dialogs->openAnswers.push_back({file});
    model->chooseCalibration();
    ASSERT_EQ(fakes.dialogs->openRequests.size(), 1u);
    EXPECT_EQ(fakes.dialogs->openRequests[0].types[0].extensions, std::vector<std::string>{"qvcal"});
    EXPECT_EQ(model->calibrationURL(), file);
    ASSERT_TRUE(model->session()->calibration());

    // The analysis is run so the points step is enabled; removing an attached master must then
    // undo it.
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(model->stepEnabled(Step::aps));

    // Removing a master that was attached clears the info, the file path, the session's analysis
    // and the points step.
    model->setCalibration(nullptr, std::nullopt);
    EXPECT_EQ(model->calibrationInfo(), QString());
    EXPECT_FALSE(model->calibrationURL());
    EXPECT_FALSE(model->session()->calibration());
    EXPECT_FALSE(model->session()->analyzed);
    EXPECT_FALSE(model->sessionFigures().analyzed);
    EXPECT_FALSE(model->stepEnabled(Step::aps));

    // Cancelling the dialog keeps what is held.
    model->chooseCalibration();
    EXPECT_FALSE(model->calibration());
}

TEST_F(ModelCalibration, AChangeThatAttachesNothingKeepsTheAnalysisThePointsAndTheResults) {
    model->open(planet("planet.ser", 6));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    // A point placed by hand beside the grid, then a stack.
    model->editAP(QPointF(70, 40), false);
    model->setStep(Step::stack);
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_FALSE(model->results().empty()) << message();
    const APList points = model->aps();
    ASSERT_EQ(model->session()->aps, points);
    const DisplayImageRef shown = model->image();

    // A master the 96 × 72 capture cannot take.
    Calibration turned(72, 96, 1);
    turned.setDark(std::vector<float>(72 * 96, 0.0f));
    const auto file = files.path() / "turned.qvcal";
    turned.save(file);
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    // The cases run in order on shared state: remove with nothing held, load the turned master,
    // install it again, then remove it. None of them may disturb the analysis, points, results,
    // image or step.
    const std::vector<Case> cases = {
        {"removing with nothing held", [&] { model->setCalibration(nullptr, std::nullopt); }},
        {"loading a master of another size", [&] { model->loadCalibration(file); }},
        {"installing it once more", [&] { model->setCalibration(Calibration::load(file), file); }},
        {"removing the master that was not attached", [&] { model->setCalibration(nullptr, std::nullopt); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        EXPECT_FALSE(model->session()->calibration());
        EXPECT_TRUE(model->session()->analyzed);
        EXPECT_TRUE(model->sessionFigures().analyzed);
        EXPECT_TRUE(model->stepEnabled(Step::aps));
        EXPECT_TRUE(model->stepEnabled(Step::stack));
        EXPECT_EQ(model->aps(), points);
        EXPECT_EQ(model->session()->aps, points);
        EXPECT_FALSE(model->results().empty());
        EXPECT_EQ(model->image(), shown);
        EXPECT_EQ(model->step(), Step::stack);
    }
    // After the last removal nothing is held, so the info text is empty.
    EXPECT_TRUE(model->calibrationInfo().isEmpty());
}

} // namespace
} // namespace fennik::test
