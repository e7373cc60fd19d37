// Opening captures and showing frames.

#include "Support/App/ModelTest.hpp"

#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include <fstream>

#include <gtest/gtest.h>

namespace fennik::test {
namespace {

// This fixture uses ModelTest's model, files folder and fakes as they are.
class AppModelTest : public ModelTest {};

TEST_F(AppModelTest, StartsWithTheDefaults) {
    EXPECT_EQ(model->step(), Step::open);
    EXPECT_EQ(model->colorOverride(), -1);
    EXPECT_EQ(model->waveletAmounts(), FloatList(6, 1.0f));
    EXPECT_TRUE(model->batchAutoMode());
    EXPECT_FALSE(model->session());
    // Before any capture is open, only the open step is enabled.
    EXPECT_TRUE(model->stepEnabled(Step::open));
    EXPECT_FALSE(model->stepEnabled(Step::analyze));
    EXPECT_FALSE(model->stepEnabled(Step::aps));
}

TEST_F(AppModelTest, OpeningReportsTheCaptureAndStartsAfresh) {
    const auto url = writeCapture(numberedFrames(32, 24, 5), "jupiter.ser");
    // A step and frame are chosen first, so that opening visibly resets both.
    model->setStep(Step::stack);
    model->setFrameIndex(3);
    for (auto language : {L10n::Language::de, L10n::Language::en}) {
        L10n::setOverride(language);
        model->open(url);
        ASSERT_TRUE(model->session());
        // The same text in both languages.
        EXPECT_EQ(model->message().toStdString(), "jupiter.ser: 32×24, 8 bit, Mono, 5 Frames");
    }
    EXPECT_EQ(model->step(), Step::open);
    EXPECT_EQ(model->frameIndex(), 0);
    // Output goes beside the capture, in the folder it was written to.
    EXPECT_EQ(model->outputFolder(), files.path());
    ASSERT_TRUE(model->image());
    EXPECT_EQ(model->image()->width, 32);
    EXPECT_EQ(model->imageSize(), QSizeF(32, 24));
    ASSERT_TRUE(model->lastFrame());
    EXPECT_EQ(model->lastFrame()->idx, 0);
    EXPECT_TRUE(model->stepEnabled(Step::analyze));
    EXPECT_FALSE(model->stepEnabled(Step::aps));
}

TEST_F(AppModelTest, TheShownFrameIsClampedIntoTheCaptureButTheChoiceIsKept) {
    model->open(writeCapture(numberedFrames(16, 16, 5), "c.ser"));
    struct Case {
        qint64 chosen;
        int64_t shown;
    };
    // Five frames give indices 0 to 4: −5 shows frame 0, 99 shows frame 4, and frameIndex still
    // returns the value that was chosen.
    for (const Case& c : {Case{-5, 0}, Case{2, 2}, Case{4, 4}, Case{99, 4}}) {
        model->setFrameIndex(c.chosen);
        model->loadFrame();
        ASSERT_TRUE(model->lastFrame());
        EXPECT_EQ(model->lastFrame()->idx, c.shown) << c.chosen;
        // Frame k holds 20 + 10 k in every sample.
        EXPECT_NEAR(model->lastFrame()->data.at(0), (20 + 10 * c.shown) / 255.0f, 1e-4f) << c.chosen;
        EXPECT_EQ(model->frameIndex(), c.chosen);
    }
}

TEST_F(AppModelTest, AFailedOpenLeavesTheOpenCaptureAsItWas) {
    model->open(writeCapture(numberedFrames(16, 16, 3), "good.ser"));
    const SessionRef before = model->session();
    model->setStep(Step::analyze);
    const auto image = model->image();

    model->open(files.path() / "missing.ser");
    // The session, step, image and output folder all survive the failed open unchanged.
    EXPECT_EQ(model->session(), before);
    EXPECT_EQ(model->step(), Step::analyze);
    EXPECT_EQ(model->image(), image);
    EXPECT_EQ(model->outputFolder(), files.path());
    // Here the message carries the German prefix; after English is chosen, it carries the English
    // one.
    EXPECT_TRUE(model->message().startsWith("Fehler: ")) << model->message().toStdString();

    // A file that is no capture at all says so too, in the chosen language.
    L10n::setOverride(L10n::Language::en);
    std::ofstream(files.path() / "junk.ser") << "not a capture";
    model->open(files.path() / "junk.ser");
    EXPECT_EQ(model->session(), before);
    EXPECT_TRUE(model->message().startsWith("Error: ")) << model->message().toStdString();
}

TEST_F(AppModelTest, ASessionFileGoesToSessionLoadingWhateverTheCaseOfItsExtension) {
    const auto capture = writeCapture(numberedFrames(16, 16, 2), "saturn.ser");
    const auto file = files.path() / "Work.QVSESSION";
    // The session names the capture as its source, with empty settings, one alignment point at (3,
    // 4) and no colour override.
    std::ofstream(file) << nlohmann::json{{"source", capture.string()},
                                          {"settings", nlohmann::json::object()},
                                          {"aps", nlohmann::json::array({{3, 4}})},
                                          {"colorOverride", -1}}
                               .dump();
    // The upper-case extension still leads to session loading, which opens the source capture and
    // restores the points.
    model->open(file);
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->ser->url(), capture);
    EXPECT_EQ(model->aps(), (APList{{3, 4}}));
    EXPECT_EQ(model->message().toStdString(), "Sitzung geladen: Work.QVSESSION – bitte neu analysieren");
}

TEST_F(AppModelTest, ACMYCaptureShowsItsFrameAsOnePlane) {
    // The fourth argument, 16, is the colour ID, which the inline note calls CYYM.
    model->open(writeCapture(numberedFrames(16, 12, 2, /*CYYM*/ 16), "cmy.ser"));
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->channels(), 1);
    ASSERT_TRUE(model->image());
    EXPECT_EQ(model->image()->width, 16);
    EXPECT_EQ(model->image()->height, 12);
    // Grey: red, green and blue alike.
    const auto& px = model->image()->rgbx;
    EXPECT_EQ(px[0], px[1]);
    EXPECT_EQ(px[1], px[2]);
    // One plane: 16 × 12 = 192 samples rather than three times that.
    EXPECT_EQ(model->lastFrame()->data.size(), size_t(16 * 12));
}

TEST_F(AppModelTest, AColourOverrideReachesTheCaptureAndAnUnknownNumberMeansItsOwnLayout) {
    model->open(writeCapture(numberedFrames(16, 16, 2), "mono.ser"));
    model->setColorOverride(8); // RGGB
    model->applyColorOverride();
    EXPECT_EQ(model->session()->ser->effectiveColor(), SERColor::rggb);
    // A Bayer override yields three planes: 3 × 16 × 16 = 768 samples.
    EXPECT_EQ(model->lastFrame()->data.size(), size_t(3 * 16 * 16));
    for (int unknown : {-1, 7, 12345}) {
        model->setColorOverride(unknown);
        model->applyColorOverride();
        // Unknown override numbers fall back to the capture's own layout, which here is mono with
        // 256 samples.
        EXPECT_EQ(model->session()->ser->effectiveColor(), SERColor::mono) << unknown;
        EXPECT_EQ(model->lastFrame()->data.size(), size_t(16 * 16)) << unknown;
    }
}

TEST_F(AppModelTest, DisplayWhiteBalanceOfMonoAndColourCaptures) {
    // Mono with automatic balance: nothing to balance, no note.
    model->open(writeCapture(numberedFrames(16, 16, 2), "mono.ser"));
    StackSettings s = model->settings();
    s.whiteBalance = WhiteBalanceMode::automatic;
    model->setSettings(s);
    model->whiteBalanceChanged();
    EXPECT_EQ(model->wbInfo(), QString());
    // The chosen mode still reaches the session's settings, even though no balance is shown.
    EXPECT_EQ(model->session()->settings.whiteBalance, WhiteBalanceMode::automatic);

    // Colour: manual gains are shown with a full stop whatever the locale;
    // an automatic balance without an object says so.
    SyntheticCapture rgb;
    rgb.width = 16;
    rgb.height = 16;
    rgb.colorID = 100;
    rgb.addConstantFrames(2, 0); // black: no object to balance on
    model->open(writeCapture(rgb, "rgb.ser"));
    s = model->settings();
    s.whiteBalance = WhiteBalanceMode::manual;
    s.wbRed = 1.25f;
    s.wbBlue = 0.8f;
    model->setSettings(s);
    QSignalSpy redraws(model.get(), &AppModel::imageChanged);
    model->whiteBalanceChanged();
    // Red and blue are shown with two decimals, green as 1.
    EXPECT_EQ(model->wbInfo().toStdString(), "R 1.25 · G 1 · B 0.80");
    // The spy is created just before the change, so it counts only this single redraw.
    EXPECT_EQ(redraws.count(), 1); // the opening step redraws the frame
    EXPECT_FLOAT_EQ(model->session()->settings.wbRed, 1.25f);

    s.whiteBalance = WhiteBalanceMode::automatic;
    model->setSettings(s);
    model->whiteBalanceChanged();
    // Automatic balance on the black frames finds nothing and reports so in German.
    EXPECT_EQ(model->wbInfo().toStdString(), "Kein Objekt für den automatischen Abgleich gefunden");
}

TEST_F(AppModelTest, ChoosingAFileOffersSessionsCapturesAndFolders) {
    const auto url = writeCapture(numberedFrames(16, 16, 2), "chosen.ser");
    // The fake dialog is given the capture as its one answer to the next request.
    fakes.dialogs->openAnswers.push_back({url});
    model->chooseFile();
    ASSERT_EQ(fakes.dialogs->openRequests.size(), 1u);
    const OpenRequest& asked = fakes.dialogs->openRequests[0];
    EXPECT_TRUE(asked.allowFolders);
    EXPECT_FALSE(asked.multiple);
    // The request offers the types in order: session, SER, then AVI.
    ASSERT_EQ(asked.types.size(), 3u);
    EXPECT_EQ(asked.types[0].extensions, std::vector<std::string>{"qvsession"});
    EXPECT_EQ(asked.types[1].extensions, std::vector<std::string>{"ser"});
    EXPECT_EQ(asked.types[2].extensions, std::vector<std::string>{"avi"});
    // The frames a folder capture is made of are listed too, and stand for
    // their folder.
    std::vector<std::string> frames;
    for (const FileType& type : asked.folderTypes)
        frames.insert(frames.end(), type.extensions.begin(), type.extensions.end());
    EXPECT_EQ(frames, (std::vector<std::string>{"fits", "fit", "fts", "xisf", "tif", "tiff", "png", "bmp"}));
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->ser->url(), url);

    // Cancelling changes nothing.
    const SessionRef before = model->session();
    // No answer is queued for this second request, so the session must remain the same object.
    model->chooseFile();
    EXPECT_EQ(model->session(), before);
}

} // namespace
} // namespace fennik::test
