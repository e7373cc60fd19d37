// The output actions: the output folder, the wavelet preview and which of its
// requests may land, saving the sharpened image, revealing the written files
// and handing one to PixInsight.

#include "Support/App/RunTest.hpp"

#include "Support/PNGReadBack.hpp"
#include "Support/TIFFReadBack.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace fennik::test {
namespace {

// A sharpening the test controls: call k gives an image filled with
// (k + 1) / 10, so its result tells which request it came from; calls listed
// in `held` wait until release(k).
class ScriptedSharpener {
public:
    explicit ScriptedSharpener(std::set<int> held = {}) : held_(std::move(held)) {}

    AppModel::Sharpener function() {
        return [this](std::span<const float> planar, int64_t, int64_t, int64_t, std::span<const float> amounts,
                      std::span<const float> denoise) {
            std::unique_lock guard(lock_);
            const int k = int(calls_.size());
            calls_.push_back(Call{std::vector<float>(planar.begin(), planar.end()),
                                  std::vector<float>(amounts.begin(), amounts.end()),
                                  std::vector<float>(denoise.begin(), denoise.end())});
            changed_.notify_all();
            changed_.wait(guard, [&] { return !held_.contains(k); });
            return std::vector<float>(planar.size(), float(k + 1) / 10);
        };
    }
    void release(int k) {
        {
            std::lock_guard guard(lock_);
            held_.erase(k);
        }
        changed_.notify_all();
    }
    void releaseAll() {
        {
            std::lock_guard guard(lock_);
            held_.clear();
        }
        changed_.notify_all();
    }
    // Waits until `count` calls have begun (a generous bound ends a hang).
    bool waitForCalls(size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::minutes(1), [&] { return calls_.size() >= count; });
    }
    size_t calls() {
        std::lock_guard guard(lock_);
        return calls_.size();
    }
    struct Call {
        std::vector<float> input, amounts, denoise;
    };
    Call call(size_t k) {
        std::lock_guard guard(lock_);
        return calls_.at(k);
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::set<int> held_;
    std::vector<Call> calls_;
};

// The value every sample of the sharpened image holds, when they are alike.
std::optional<float> filledWith(const std::optional<StackResult>& result) {
    if (!result || result->data().empty()) return std::nullopt;
    const float v = result->data().front();
    for (float x : result->data())
        if (x != v) return std::nullopt;
    return v;
}


class ModelOutput : public RunTest {
protected:
    void TearDown() override {
        // A held sharpening must end before the model can go.
        if (sharpener) sharpener->releaseAll();
        RunTest::TearDown();
    }

    // A capture analysed and stacked, its results shown.
    void stackPlanet(std::vector<double> percents = {50}, std::vector<OutputFormat> formats = {OutputFormat::fits32}) {
        model->open(planet("planet.ser", 8));
        useQuickSettings(std::move(percents));
        StackSettings s = model->settings();
        s.outputFormats = std::move(formats);
        model->setSettings(s);
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        model->stack();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_FALSE(model->results().empty()) << model->message().toStdString();
    }

    void useSharpener(std::set<int> held) {
        sharpener = std::make_unique<ScriptedSharpener>(std::move(held));
        model->setSharpener(sharpener->function());
    }

    bool waitForSharpened() {
        return processEventsUntil([&] { return model->sharpened().has_value(); });
    }

    std::unique_ptr<ScriptedSharpener> sharpener;
};

TEST_F(ModelOutput, ASupersededSharpeningNeverLands) {
    stackPlanet();
    useSharpener({0});
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(sharpener->waitForCalls(1));
    EXPECT_FALSE(model->busy()) << "the preview does not mark the model busy";

    // A second request with other amounts supersedes the first; it waits
    // for the running one rather than sharpening beside it.
    model->setWaveletAmounts({2, 1.5f, 1, 1, 1, 0.5f});
    model->setWaveletDenoise(0.8f);
    model->applyWavelet();
    QCoreApplication::processEvents();
    EXPECT_EQ(sharpener->calls(), 1u) << "a second sharpening ran beside the first";

    // The first ends and lands nothing; the second runs and lands.
    sharpener->release(0);
    ASSERT_TRUE(waitForSharpened());
    EXPECT_EQ(filledWith(model->sharpened()), 0.2f);
    EXPECT_NE(model->image(), model->resultImages()[0]);
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(filledWith(model->sharpened()), 0.2f);
    EXPECT_EQ(sharpener->calls(), 2u);

    // What the second request handed to the sharpening: the result scaled to
    // its peak, its amounts, and the denoise list [d, d / 2].
    const ScriptedSharpener::Call second = sharpener->call(1);
    EXPECT_EQ(*std::max_element(second.input.begin(), second.input.end()), 1.0f);
    EXPECT_EQ(second.amounts, (std::vector<float>{2, 1.5f, 1, 1, 1, 0.5f}));
    EXPECT_EQ(second.denoise, (std::vector<float>{0.8f, 0.4f}));
    const StackResult& result = model->results()[0];
    ASSERT_EQ(second.input.size(), result.data().size());
    const float peak = *std::max_element(result.data().begin(), result.data().end());
    for (size_t i = 0; i < result.data().size(); i += 97) EXPECT_FLOAT_EQ(second.input[i], result.data()[i] / peak);
}

TEST_F(ModelOutput, QuickStepsCostTheRunningSharpeningAndOneForTheLastStep) {
    stackPlanet();
    useSharpener({0});
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(sharpener->waitForCalls(1));

    // Nine more steps of a slider while the first sharpening is held, the
    // main loop turning between them as it does between key presses.
    for (int step = 1; step <= 9; ++step) {
        model->setWaveletAmounts({1.0f + 0.1f * float(step), 1, 1, 1, 1, 1});
        model->setWaveletDenoise(0.05f * float(step));
        model->applyWavelet();
        QCoreApplication::processEvents();
    }
    EXPECT_EQ(sharpener->calls(), 1u) << "a sharpening started beside the running one";

    sharpener->release(0);
    ASSERT_TRUE(waitForSharpened());
    ASSERT_TRUE(waitForWorkers());
    // Two sharpenings in all, the second with the last step's amounts.
    ASSERT_EQ(sharpener->calls(), 2u);
    const ScriptedSharpener::Call last = sharpener->call(1);
    const float lastDenoise = 0.05f * 9.0f;
    EXPECT_EQ(last.amounts, (std::vector<float>{1.0f + 0.1f * 9.0f, 1, 1, 1, 1, 1}));
    EXPECT_EQ(last.denoise, (std::vector<float>{lastDenoise, lastDenoise * 0.5f}));
    EXPECT_EQ(filledWith(model->sharpened()), 0.2f);

    // Switched off while a request waits: the waiting one never runs.
    useSharpener({0});
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(sharpener->waitForCalls(1));
    model->applyWavelet();
    model->setWaveletOn(false);
    model->applyWavelet();
    sharpener->release(0);
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(sharpener->calls(), 1u);
    EXPECT_FALSE(model->sharpened());
    EXPECT_EQ(model->image(), model->resultImages()[0]);
}

TEST_F(ModelOutput, TheSharpenedResultKeepsTheResultsFigures) {
    stackPlanet();
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(waitForSharpened());
    const StackResult& result = model->results()[0];
    const StackResult& sharpened = *model->sharpened();
    EXPECT_EQ(sharpened.percent(), result.percent());
    EXPECT_EQ(sharpened.framesPerAP(), result.framesPerAP());
    EXPECT_EQ(sharpened.width(), result.width());
    EXPECT_EQ(sharpened.height(), result.height());
    EXPECT_EQ(sharpened.channels(), result.channels());
    EXPECT_FALSE(sharpened.whiteBalance());
    // Amounts 1 and no denoising give the result scaled to its peak, clamped.
    const float peak = *std::max_element(result.data().begin(), result.data().end());
    ASSERT_EQ(sharpened.data().size(), result.data().size());
    for (size_t i = 0; i < result.data().size(); ++i)
        ASSERT_NEAR(sharpened.data()[i], std::clamp(result.data()[i] / peak, 0.0f, 1.0f), 1e-5) << i;
    EXPECT_FALSE(model->showingBestFrame());
    EXPECT_EQ(model->imageSize(), QSizeF(result.width(), result.height()));
}

// A new analysis shows its reference in the capture's 4:3 frame and leaves
// the result views as they were; whatever is shown of a result afterwards
// comes with the size of what it shows, so the square stack of the disc is
// drawn square, not stretched to the capture's frame.
TEST_F(ModelOutput, AfterANewAnalysisEveryResultViewIsShownAtItsOwnSize) {
    // A disc small enough in its 4:3 frame for the stack to be cropped to a
    // square around it.
    std::vector<FrameMotion> motion;
    for (int i = 0; i < 8; ++i) motion.push_back({1.0 * (i % 3) - 1, 0.5 * (i % 2), 0.3 + 0.2 * i});
    model->open(writeCapture(planetCapture(160, 120, 18, motion, 4), "square.ser"));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_FALSE(model->results().empty()) << model->message().toStdString();
    model->setStep(Step::stack);
    const StackResult& result = model->results()[0];
    const QSizeF resultSize(result.width(), result.height());
    const QSizeF captureSize(model->session()->width(), model->session()->height());
    ASSERT_EQ(result.width(), result.height()) << "the stack was not cropped to the disc";
    ASSERT_NE(captureSize.width(), captureSize.height());
    auto sharpen = [&] {
        model->setWaveletOn(true);
        model->applyWavelet();
        ASSERT_TRUE(waitForSharpened());
    };
    struct Case {
        const char* name;
        std::function<void()> before; // in the result view, before the analysis
        std::function<void()> show;   // after it, back in the stacking step
    };
    const std::vector<Case> cases = {
        {"the sharpened preview", [] {}, sharpen},
        {"the plain result once the preview is switched off", sharpen,
         [&] {
             model->setWaveletOn(false);
             model->applyWavelet();
         }},
        {"the best frame", [] {}, [&] { model->toggleBestFrame(); }},
        {"the result back from the best frame", [&] { model->toggleBestFrame(); },
         [&] { model->toggleBestFrame(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->selectResult(0);
        c.before();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(model->imageSize(), captureSize);
        model->setStep(Step::stack);
        c.show();
        ASSERT_TRUE(model->image());
        EXPECT_FALSE(model->showingCapture());
        EXPECT_EQ(model->imageSize(), resultSize);
        EXPECT_EQ(model->imageSize(), QSizeF(model->image()->width, model->image()->height));
        ASSERT_TRUE(waitForWorkers());
    }
}

TEST_F(ModelOutput, SwitchingOffShowsThePlainResultAndTheRunningSharpeningChangesNothing) {
    stackPlanet({25, 75});
    useSharpener({0});
    model->setSelectedResult(1);
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(sharpener->waitForCalls(1));

    model->setWaveletOn(false);
    model->applyWavelet();
    EXPECT_EQ(model->image(), model->resultImages()[1]);
    EXPECT_FALSE(model->sharpened());

    sharpener->release(0);
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(model->image(), model->resultImages()[1]);
    EXPECT_FALSE(model->sharpened());

    // A selection beyond the results does nothing at all.
    model->setSelectedResult(2);
    model->setWaveletOn(true);
    model->applyWavelet();
    EXPECT_FALSE(model->workersRunning());
    EXPECT_EQ(model->image(), model->resultImages()[1]);
}

TEST_F(ModelOutput, ChoosingAnotherResultEndsThePreviewAndTheComparison) {
    stackPlanet({25, 75});
    ASSERT_EQ(model->results().size(), 2u);
    useSharpener({0});
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(sharpener->waitForCalls(1));

    model->selectResult(1);
    EXPECT_EQ(model->selectedResult(), 1);
    EXPECT_FALSE(model->waveletOn());
    EXPECT_FALSE(model->sharpened());
    EXPECT_EQ(model->image(), model->resultImages()[1]);
    const StackResult& second = model->results()[1];
    EXPECT_EQ(model->imageSize(), QSizeF(second.width(), second.height()));
    EXPECT_EQ(model->histogram(), AppModel::histogramOf(second));

    // The sharpening of the first result ends later and changes nothing.
    sharpener->release(0);
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(model->image(), model->resultImages()[1]);
    EXPECT_FALSE(model->sharpened());

    // The best-frame comparison ends too.
    model->toggleBestFrame();
    ASSERT_TRUE(model->showingBestFrame());
    model->selectResult(0);
    EXPECT_FALSE(model->showingBestFrame());
    EXPECT_EQ(model->image(), model->resultImages()[0]);
    EXPECT_EQ(model->histogram(), AppModel::histogramOf(model->results()[0]));

    // The selected result again, or one that does not exist: nothing at all.
    QSignalSpy images(model.get(), &AppModel::imageChanged);
    QSignalSpy selections(model.get(), &AppModel::selectedResultChanged);
    for (qint64 index : {0, 2, -1, 99}) model->selectResult(index);
    EXPECT_EQ(images.count(), 0);
    EXPECT_EQ(selections.count(), 0);
    EXPECT_EQ(model->selectedResult(), 0);
}

TEST_F(ModelOutput, AResultButtonShowsItsResultWhateverWasShownSince) {
    stackPlanet({25, 75});
    model->setStep(Step::stack);
    struct Case {
        const char* name;
        std::function<void()> showOther;
    };
    const std::vector<Case> cases = {
        {"the reference of a new analysis",
         [&] {
             model->analyze();
             ASSERT_TRUE(waitUntilIdle());
             ASSERT_TRUE(model->showReference());
             model->setStep(Step::stack);
         }},
        {"a frame", [&] { model->loadFrame(); }},
        {"the best frame", [&] { model->toggleBestFrame(); }},
        {"the sharpened preview",
         [&] {
             model->setWaveletOn(true);
             model->applyWavelet();
             ASSERT_TRUE(waitForSharpened());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The second result is selected and was shown; something else is
        // shown since.
        model->selectResult(1);
        ASSERT_EQ(model->image(), model->resultImages()[1]);
        c.showOther();
        ASSERT_NE(model->image(), model->resultImages()[1]);

        model->selectResult(1);
        EXPECT_EQ(model->image(), model->resultImages()[1]);
        const StackResult& second = model->results()[1];
        EXPECT_EQ(model->imageSize(), QSizeF(second.width(), second.height()));
        EXPECT_FALSE(model->showingCapture());
        EXPECT_FALSE(model->showingBestFrame());
        EXPECT_FALSE(model->waveletOn());
        EXPECT_FALSE(model->sharpened());
        ASSERT_TRUE(waitForWorkers());
    }
}

TEST_F(ModelOutput, ASharpeningEndingInThePointsStepLeavesThePointsImage) {
    stackPlanet();
    model->setStep(Step::stack);
    useSharpener({0});
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(sharpener->waitForCalls(1));

    model->setStep(Step::aps);
    ASSERT_TRUE(model->showReference());
    const DisplayImageRef reference = model->image();
    sharpener->release(0);
    ASSERT_TRUE(waitForSharpened());
    ASSERT_TRUE(waitForWorkers());
    // Kept for saving, not shown over the points.
    EXPECT_EQ(filledWith(model->sharpened()), 0.1f);
    EXPECT_EQ(model->image(), reference);
    EXPECT_TRUE(model->showingCapture());
}

TEST_F(ModelOutput, AnotherCaptureOrANewStackDropsTheSharpenedImage) {
    struct Case {
        const char* name;
        std::function<void()> replace;
    };
    const std::vector<Case> cases = {
        {"open",
         [this] {
             model->open(planet("other.ser", 6, 2));
             EXPECT_TRUE(model->results().empty());
         }},
        {"stack",
         [this] {
             model->stack();
             ASSERT_TRUE(waitUntilIdle());
             EXPECT_FALSE(model->waveletOn()) << "the stack's end switches the preview off";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        stackPlanet();
        useSharpener({1});
        model->setWaveletOn(true);
        model->applyWavelet();
        ASSERT_TRUE(waitForSharpened());
        // A second request is still sharpening the old results.
        model->applyWavelet();
        ASSERT_TRUE(sharpener->waitForCalls(2));

        c.replace();
        EXPECT_FALSE(model->sharpened());
        const DisplayImageRef shown = model->image();
        // Even with the preview switched on again, the old request does not
        // land on what is shown now.
        model->setWaveletOn(true);
        sharpener->release(1);
        ASSERT_TRUE(waitForWorkers());
        EXPECT_FALSE(model->sharpened());
        EXPECT_EQ(model->image(), shown);
        // Nothing left to save.
        const size_t asked = fakes.dialogs->saveRequests.size();
        model->saveSharpened();
        EXPECT_EQ(fakes.dialogs->saveRequests.size(), asked);
        model->setWaveletOn(false);
    }
}

TEST_F(ModelOutput, QuittingWaitsForTheSharpening) {
    stackPlanet();
    useSharpener({0});
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(sharpener->waitForCalls(1));
    // The sharpening ends only once quitting has begun.
    quitReleasingOnCancel([&] { sharpener->releaseAll(); });
}

TEST_F(ModelOutput, SavingWritesTIFFForTifNamesAndPNGForAnyOther) {
    stackPlanet();
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(waitForSharpened());
    const StackResult sharpened = *model->sharpened();
    const std::string expectedName = model->session()->outputBaseName(model->results()[0]) + "_wavelet.png";
    const std::filesystem::path folder = files.path() / "saved";
    std::filesystem::create_directories(folder);

    struct Case {
        const char* name;
        bool tiff;
    };
    const std::vector<Case> cases = {{"a.TIFF", true}, {"b.tif", true}, {"c.Tiff", true}, {"d.png", false},
                                     {"e", false},     {"f.tifx", false}};
    PathList written = model->writtenFiles();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path target = folder / c.name;
        fakes.dialogs->saveAnswers.push_back(target);
        model->saveSharpened();

        const SaveRequest& request = fakes.dialogs->saveRequests.back();
        EXPECT_EQ(request.proposedName, expectedName);
        EXPECT_EQ(request.folder, model->outputFolder());
        ASSERT_EQ(request.types.size(), 2u);
        EXPECT_EQ(request.types[0].extensions, std::vector<std::string>{"png"});
        EXPECT_EQ(request.types[1].extensions, (std::vector<std::string>{"tif", "tiff"}));

        written.push_back(target);
        EXPECT_EQ(model->writtenFiles(), written);
        EXPECT_EQ(model->message().toStdString(), std::string("Geschärftes Bild gespeichert: ") + c.name);

        // 16-bit samples of the sharpened image; its peak is 1.
        std::vector<uint16_t> samples;
        if (c.tiff) {
            const LibTIFFImage tiff = readWithLibTIFF(target);
            ASSERT_TRUE(tiff.opened) << tiff.messages;
            EXPECT_EQ(tiff.width, uint32_t(sharpened.width()));
            EXPECT_EQ(tiff.height, uint32_t(sharpened.height()));
            EXPECT_EQ(tiff.bitsPerSample, 16);
            EXPECT_EQ(tiff.samplesPerPixel, uint16_t(sharpened.channels()));
            for (size_t i = 0; i + 1 < tiff.pixels.size(); i += 2)
                samples.push_back(uint16_t(tiff.pixels[i] | tiff.pixels[i + 1] << 8));
        } else {
            const PNGReadBack png = readPNG(target);
            ASSERT_TRUE(png.ok);
            EXPECT_EQ(png.width, uint32_t(sharpened.width()));
            EXPECT_EQ(png.height, uint32_t(sharpened.height()));
            EXPECT_EQ(png.bitDepth, 16);
            EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_GRAY);
            samples = png.samples();
        }
        ASSERT_EQ(samples.size(), sharpened.data().size());
        EXPECT_EQ(*std::max_element(samples.begin(), samples.end()), 65535);
        for (size_t i = 0; i < samples.size(); i += 53)
            EXPECT_NEAR(samples[i], double(sharpened.data()[i] * 65535.0f), 0.5) << i;
    }
}

TEST_F(ModelOutput, AFailedWriteIsReportedAndKeepsTheWrittenFiles) {
    // Without a sharpened image nothing is asked.
    model->saveSharpened();
    EXPECT_TRUE(fakes.dialogs->saveRequests.empty());

    stackPlanet();
    model->setWaveletOn(true);
    model->applyWavelet();
    ASSERT_TRUE(waitForSharpened());
    const PathList written = model->writtenFiles();
    fakes.dialogs->saveAnswers.push_back(files.path() / "missing" / "x.png");
    fakes.dialogs->saveAnswers.push_back(files.path() / "missing" / "x.tif");
    for (int i = 0; i < 2; ++i) {
        model->saveSharpened();
        EXPECT_TRUE(model->message().startsWith("Fehler: ")) << model->message().toStdString();
        EXPECT_EQ(model->writtenFiles(), written);
    }
    // Cancelling the dialog writes nothing and says nothing.
    const QString message = model->message();
    model->saveSharpened();
    EXPECT_EQ(model->message(), message);
    EXPECT_EQ(model->writtenFiles(), written);
}

TEST_F(ModelOutput, PixInsightGetsXISFThenFITSThenTheFirstFile) {
    struct Case {
        PathList files;
        std::optional<std::filesystem::path> chosen;
    };
    const std::vector<Case> cases = {
        {{"/r/a.fits", "/r/a.xisf", "/r/a.tif"}, "/r/a.xisf"},
        {{"/r/a.tif", "/r/a.fits", "/r/b.fits"}, "/r/a.fits"},
        // The test is exact: capitals are no FITS or XISF for it.
        {{"/r/a.FITS", "/r/a.tif"}, "/r/a.FITS"},
        {{"/r/a.XISF", "/r/a.png", "/r/a.fits"}, "/r/a.fits"},
        {{"/r/a.png"}, "/r/a.png"},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(AppModel::pixInsightFile(c.files), c.chosen) << c.files.size();
}

TEST_F(ModelOutput, TheWrittenFilesGoToTheChosenFolderTheFileManagerAndPixInsight) {
    // Nothing written yet: nothing to show or hand over.
    model->revealOutput();
    model->openInPixInsight();
    EXPECT_TRUE(fakes.desktop->revealed.empty());
    EXPECT_TRUE(fakes.desktop->opened.empty());

    const std::filesystem::path out = files.path() / "out";
    std::filesystem::create_directories(out);
    model->open(planet("planet.ser", 8));
    // Cancelling keeps the capture's folder; choosing takes the new one.
    model->chooseOutputFolder();
    EXPECT_EQ(model->outputFolder(), files.path());
    fakes.dialogs->folderAnswers.push_back(out);
    model->chooseOutputFolder();
    EXPECT_EQ(model->outputFolder(), out);
    ASSERT_EQ(fakes.dialogs->folderRequests.size(), 2u);
    EXPECT_TRUE(fakes.dialogs->folderRequests[1].allowCreate);

    useQuickSettings();
    StackSettings s = model->settings();
    s.outputFormats = {OutputFormat::fits32, OutputFormat::tiff16, OutputFormat::xisf32};
    model->setSettings(s);
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    const PathList written = model->writtenFiles();
    ASSERT_EQ(written.size(), 3u);
    for (const auto& file : written) EXPECT_EQ(file.parent_path(), out);

    model->revealOutput();
    ASSERT_EQ(fakes.desktop->revealed.size(), 1u);
    EXPECT_EQ(fakes.desktop->revealed[0], written);
    model->openInPixInsight();
    ASSERT_EQ(fakes.desktop->opened.size(), 1u);
    EXPECT_EQ(fakes.desktop->opened[0].first, std::filesystem::path("/opt/PixInsight/bin/PixInsight"));
    EXPECT_EQ(fakes.desktop->opened[0].second, written[2]);
}

// A desktop on which neither the file manager nor the folder handler could
// show the written files: the status line says so and names the folder.
TEST_F(ModelOutput, WhenNothingCouldShowTheFilesTheStatusLineSaysWhereTheyAre) {
    ASSERT_NO_FATAL_FAILURE(stackPlanet());
    ASSERT_FALSE(model->writtenFiles().empty());
    const std::string folder = model->writtenFiles().front().parent_path().string();
    const QString stacked = model->message();

    // Shown: the status line keeps the stack's message.
    model->revealOutput();
    ASSERT_EQ(fakes.desktop->revealFailures.size(), 1u);
    EXPECT_EQ(model->message(), stacked);
    fakes.desktop->revealFailures[0]();
    EXPECT_EQ(model->message().toStdString(), "Kein Dateimanager konnte den Ordner öffnen: " + folder);

    L10n::setOverride(L10n::Language::en);
    model->revealOutput();
    ASSERT_EQ(fakes.desktop->revealFailures.size(), 2u);
    fakes.desktop->revealFailures[1]();
    EXPECT_EQ(model->message().toStdString(), "No file manager could open the folder: " + folder);

    // An answer that comes after the model has gone is dropped.
    model->revealOutput();
    ASSERT_EQ(fakes.desktop->revealFailures.size(), 3u);
    model.reset();
    fakes.desktop->revealFailures[2]();
}

// Either hand-over that fails says so in the status line, in the user's
// language, until a later hand-over succeeds: then the status line shows
// again what it showed before the failure.
TEST_F(ModelOutput, AFailedHandOverIsReportedUntilALaterOneSucceeds) {
    ASSERT_NO_FATAL_FAILURE(stackPlanet());
    ASSERT_FALSE(model->writtenFiles().empty());
    const std::string folder = model->writtenFiles().front().parent_path().string();
    const QString stacked = model->message();
    auto& desktop = *fakes.desktop;

    const auto reveal = [&](bool works) {
        model->revealOutput();
        ASSERT_FALSE(desktop.revealFailures.empty());
        const auto answer = works ? desktop.revealSuccesses.back() : desktop.revealFailures.back();
        ASSERT_TRUE(answer);
        answer();
    };
    const auto launch = [&](bool works) {
        desktop.programsStart = works;
        model->openInPixInsight();
    };
    struct Case {
        const char* what;
        std::function<void(bool)> handOver;
        std::string german;
        std::string english;
    };
    const Case cases[] = {
        {"file manager", reveal, "Kein Dateimanager konnte den Ordner öffnen: " + folder,
         "No file manager could open the folder: " + folder},
        {"PixInsight", launch, "PixInsight konnte nicht gestartet werden: /opt/PixInsight/bin/PixInsight",
         "PixInsight could not be started: /opt/PixInsight/bin/PixInsight"},
    };
    for (const Case& failed : cases) {
        for (const Case& succeeded : cases) {
            SCOPED_TRACE(std::string(failed.what) + " failed, then " + succeeded.what + " succeeded");
            failed.handOver(false);
            EXPECT_EQ(model->message().toStdString(), failed.german);
            L10n::setOverride(L10n::Language::en);
            failed.handOver(false);
            EXPECT_EQ(model->message().toStdString(), failed.english);
            L10n::setOverride(L10n::Language::de);
            succeeded.handOver(true);
            EXPECT_EQ(model->message(), stacked);
        }
    }
    // A success keeps a message that came after the failure.
    launch(false);
    model->loadCalibration(files.path() / "missing.qvcal");
    const QString later = model->message();
    ASSERT_NE(later.toStdString(), cases[1].german);
    reveal(true);
    EXPECT_EQ(model->message(), later);
}

} // namespace
} // namespace fennik::test
