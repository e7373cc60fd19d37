// The stacking panel: the percent text and its parser, the summary line, the
// output options and formats, the stack button, and the result box with its
// picker, best-frame comparison and wavelet controls.

#include "Support/App/ViewTest.hpp"

#include "Views/Controls/HistogramChart.hpp"
#include "Views/Panels/StackPanel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>

namespace fennik::test {
namespace {

// Fixture for the stacking panel; the panel is built on first use at 380 × 1400, so settings can
// be changed beforehand.
class StackPanelTest : public ViewTest {
protected:
    StackPanel* panel() {
        if (!panel_) panel_ = show<StackPanel>(QSize(380, 1400), *model);
        return panel_;
    }

    template <class T = QWidget>
    T* control(const char* name) { return required<T>(*panel(), name); }

    // Visibility relative to the panel, so the answer does not depend on whether the panel's
    // window is on screen.
    bool shown(const char* name) { return control(name)->isVisibleTo(panel()); }

    // Types `text` into the percent field and presses Return.
    void submit(const QString& text) {
        QLineEdit* field = panel()->percentField();
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }

    // Opens a planet capture, analyses and stacks it with the given percentages, and stops the
    // helper with the model's message when no result comes back; settle() lets the panel catch up
    // with the results.
    void analyseAndStack(std::vector<double> percents = {50}, const std::string& name = "jupiter.ser") {
        model->open(planet(name, 8));
        useQuickSettings(std::move(percents));
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        model->stack();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_FALSE(model->results().empty()) << model->message().toStdString();
        settle();
    }

    // The result picker's segments, in order.
    std::vector<QPushButton*> segments() {
        std::vector<QPushButton*> found;
        for (QPushButton* button : panel()->findChildren<QPushButton*>(QStringLiteral("resultSegment")))
            if (button->isVisibleTo(panel())) found.push_back(button);
        return found;
    }

    // Counts the sharpenings the wavelet preview starts.
    void countSharpenings() {
        model->setSharpener([this](std::span<const float> planar, int64_t, int64_t, int64_t, std::span<const float>,
                                   std::span<const float>) {
            ++sharpenings;
            return std::vector<float>(planar.begin(), planar.end());
        });
    }

    StackPanel* panel_ = nullptr;
    // Written by the counting sharpener and read by the tests after waitForWorkers.
    std::atomic<int> sharpenings{0};
};

// ---- the percent text ---------------------------------------------------------------------------

TEST(StackPanelPercents, TheTextGivesTheListByThePanelsRules) {
    struct Case {
        const char* text;
        std::vector<double> percents;
    };
    for (const Case& c : {
             Case{"25, 50, 75", {25, 50, 75}},
             Case{"75 25", {75, 25}},
             Case{"50, 50", {50, 50}},
             Case{"0,150,abc", {}},
             Case{"12,5", {12, 5}},
             Case{"12.5", {12.5}},
             Case{"100", {100}},
             // Separators: doubled, mixed and at the ends give no pieces;
             // a tab or a semicolon is no separator.
             Case{" ,, 30 ,", {30}},
             Case{"10\t20", {}},
             Case{"10;20", {}},
             // Whole pieces only: signs and exponents, nothing else.
             Case{"-5, 5, +7, 1e1, 2.5E1", {5, 7, 10, 25}},
             Case{"8%, 1.2.3, 0x10, +-4, --4, 5,", {5}},
             Case{".5, 5.", {0.5, 5}},
             // Nothing that is not finite or beyond a double reaches the list.
             Case{"nan, inf, -inf, infinity, 1e400, 100.0000001", {}},
             Case{"", {}},
         }) {
        // Each case reports its text on failure.
        EXPECT_EQ(StackPanel::parsePercents(QString::fromUtf8(c.text)), c.percents) << c.text;
    }
}

// Submitting applies a valid list, while an invalid one changes neither the settings nor the typed
// text.
TEST_F(StackPanelTest, SubmittingTheFieldSetsTheListOrLeavesEverythingAsItWas) {
    submit(QStringLiteral("75 25"));
    EXPECT_EQ(model->settings().stackPercents, (std::vector<double>{75, 25}));

    // Nothing valid: the list and the typed text both stay.
    submit(QStringLiteral("0, 150, abc"));
    EXPECT_EQ(model->settings().stackPercents, (std::vector<double>{75, 25}));
    EXPECT_EQ(panel()->percentField()->text(), QStringLiteral("0, 150, abc"));

    // The field's text is never rewritten by applying it.
    submit(QStringLiteral("12,5"));
    // "12,5" is two values, 12 and 5, and the field keeps the text exactly as typed.
    EXPECT_EQ(model->settings().stackPercents, (std::vector<double>{12, 5}));
    EXPECT_EQ(panel()->percentField()->text(), QStringLiteral("12,5"));
}

// The field's first text comes from the settings, each value cut to its integer part: 12.5 shows
// as 12 and 99.9 as 99.
TEST_F(StackPanelTest, TheFieldStartsFromTheSettingsWithoutFractions) {
    struct Case {
        std::vector<double> percents;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {Case{{50}, "50"}, Case{{12.5, 99.9, 100}, "12, 99, 100"}, Case{{}, ""},
                          // A malformed preset's values have no integer form:
                          // they are left out, and nothing stops.
                          Case{{std::nan(""), 1e300, -inf, 30}, "30"}}) {
        StackSettings s = model->settings();
        s.stackPercents = c.percents;
        model->setSettings(s);
        // A separate panel built for each case from the settings just set; its field takes them
        // only when it is built.
        StackPanel shown(*model);
        EXPECT_EQ(shown.percentField()->text(), QString::fromUtf8(c.text));
    }
    // A change made while the panel is shown does not reach the field.
    StackPanel* p = panel();
    StackSettings s = model->settings();
    s.stackPercents = {10};
    model->setSettings(s);
    EXPECT_EQ(p->percentField()->text(), QStringLiteral("30"));
}

// summaryText gives each percentage with its frame count, never below 1: 5% of 10 is 0.5 and shows
// 1, 12.5% of 10 is 1.25 and shows as "12 % = 1", and 100% of 0 frames still shows 1.
TEST(StackPanelPercents, TheSummaryNeverShowsZeroFrames) {
    L10n::setOverride(L10n::Language::de);
    struct Case {
        std::vector<double> percents;
        int64_t frames;
        const char* text;
    };
    const double inf = std::numeric_limits<double>::infinity();
    for (const Case& c : {
             Case{{25}, 1000, "25 % = 250 Frames"},
             Case{{5}, 10, "5 % = 1 Frames"},
             Case{{12.5, 50}, 10, "12 % = 1 Frames · 50 % = 5 Frames"},
             Case{{100}, 0, "100 % = 1 Frames"},
             // What the stack takes of values a malformed preset holds: one
             // frame for what is no number, never more than there are.
             Case{{std::nan(""), inf, 1e300}, 10, "– % = 1 Frames · – % = 1 Frames · – % = 10 Frames"},
         }) {
        // In the last case NaN and infinity both show as a dash with one frame, while 1e300 is
        // capped at all 10 frames.
        EXPECT_EQ(StackPanel::summaryText(c.percents, c.frames), QString::fromUtf8(c.text)) << c.text;
    }
    // Clears the German override so later tests start with the default language.
    L10n::setOverride(std::nullopt);
}

TEST_F(StackPanelTest, TheSummaryFollowsTheAppliedListOfAnOpenCapture) {
    // Hidden without a capture; with 10 analysed frames and 5%, the one-frame minimum gives "5 % =
    // 1 Frames".
    EXPECT_FALSE(shown("percentSummary")) << "no capture";
    model->open(planet("ten.ser", 10));
    useQuickSettings({5});
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(model->sessionFigures().analysedFrames(), 10);
    QLabel* summary = control<QLabel>("percentSummary");
    EXPECT_TRUE(shown("percentSummary"));
    EXPECT_EQ(summary->text(), QStringLiteral("5 % = 1 Frames"));

    // Typing alone changes nothing; applying does.
    QTest::keyClicks(panel()->percentField(), QStringLiteral("0, 12.5"));
    // The typed characters were appended to the field's text but not applied, so the summary has
    // not changed.
    EXPECT_EQ(summary->text(), QStringLiteral("5 % = 1 Frames"));
    // setText replaces the text and Return applies it: 12.5% of 10 is 1.25, shown as 12% with 1
    // frame, and 50% gives 5.
    panel()->percentField()->setText(QStringLiteral("12.5 50"));
    QTest::keyClick(panel()->percentField(), Qt::Key_Return);
    EXPECT_EQ(summary->text(), QStringLiteral("12 % = 1 Frames · 50 % = 5 Frames"));
}

// Leaving the field by Tab, or by another control taking the focus, applies the text the way
// Return does.
TEST_F(StackPanelTest, LeavingTheFieldAppliesItsTextAsReturnDoes) {
    model->open(planet("ten.ser", 10));
    useQuickSettings({50});
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    QLabel* summary = control<QLabel>("percentSummary");
    QLineEdit* field = panel()->percentField();
    // Focus changes only produce focus events while the window is active, so the panel is
    // activated and the test waits for that first.
    panel()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel()));
    struct Case {
        const char* how;
        QString text;
        std::vector<double> percents;
        std::function<void()> leave;
    };
    const std::vector<Case> cases = {
        {"Tab", QStringLiteral("10, 25"), {10, 25}, [&] { QTest::keyClick(field, Qt::Key_Tab); }},
        {"another control takes the focus", QStringLiteral("30"), {30},
         [&] { control<QComboBox>("scalePicker")->setFocus(Qt::MouseFocusReason); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        field->setFocus();
        field->selectAll();
        QTest::keyClicks(field, c.text);
        ASSERT_TRUE(field->hasFocus());
        c.leave();
        ASSERT_FALSE(field->hasFocus());
        EXPECT_EQ(model->settings().stackPercents, c.percents);
        // The label must match summaryText for the same list and the 10 analysed frames.
        EXPECT_EQ(summary->text(), StackPanel::summaryText(c.percents, 10));
    }
}

// The line announces the frames per point the files then record (NCOMBINE):
// the stack rounds p % of the frames, where truncating would show one less.
TEST_F(StackPanelTest, TheSummaryShowsTheFramesTheStackTakes) {
    struct Case {
        int frames;
        std::vector<double> percents;
        const char* text;
        // Zero means no frames are excluded.
        double excludedWorst = 0;  // the user's exclusion of the worst frames, in %
    };
    // With 7 frames, 50% is 3.5 and gives 4 and 30% is 2.1 and gives 2; with 48 frames left, 10%
    // is 4.8 and gives 5.
    for (const Case& c : {
             Case{59, {10, 25, 50}, "10 % = 6 Frames · 25 % = 15 Frames · 50 % = 30 Frames"},
             Case{7, {50, 30}, "50 % = 4 Frames · 30 % = 2 Frames"},
             Case{13, {30, 70, 100}, "30 % = 4 Frames · 70 % = 9 Frames · 100 % = 13 Frames"},
             // 11 of 59 excluded: the stack takes its best from the other 48.
             Case{59, {10, 25, 100}, "10 % = 5 Frames · 25 % = 12 Frames · 100 % = 48 Frames", 20},
         }) {
        SCOPED_TRACE(c.text);
        model->open(planet("count" + std::to_string(c.frames) + ".ser", c.frames));
        useQuickSettings(c.percents);
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(model->sessionFigures().analysedFrames(), c.frames);
        // The exclusion comes after the analysis and before the stack.
        if (c.excludedWorst > 0) model->excludeWorst(c.excludedWorst);
        model->stack();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(model->results().size(), c.percents.size()) << model->message().toStdString();
        settle();
        QStringList stacked;
        // Builds the expected line from each result's framesPerAP, with the percentage cast to
        // int, which is exact for the whole values used here.
        for (size_t k = 0; k < c.percents.size(); ++k)
            stacked << QStringLiteral("%1 % = %2 Frames")
                           .arg(static_cast<int>(c.percents[k]))
                           .arg(model->results()[k].framesPerAP());
        EXPECT_EQ(stacked.join(QStringLiteral(" · ")), QString::fromUtf8(c.text));
        EXPECT_EQ(control<QLabel>("percentSummary")->text(), QString::fromUtf8(c.text));
    }
}

TEST_F(StackPanelTest, TheSummaryCountsOnlyTheFramesThatCouldBeRead) {
    const std::filesystem::path capture = planet("cut.ser", 10);
    model->open(capture);
    useQuickSettings({100});
    // The last two frames go missing once the capture is open.
    std::filesystem::resize_file(capture, std::filesystem::file_size(capture) - 2 * 96 * 72);
    // Shortening the file by 2 × 96 × 72 bytes after opening leaves two frames the analysis cannot
    // read, so at 100% the summary counts 8 of the 10 frames.
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_EQ(model->session()->unreadable.size(), 2u);
    EXPECT_EQ(control<QLabel>("percentSummary")->text(), QStringLiteral("100 % = 8 Frames"));
}

// ---- output options -------------------------------------------------------------------------------

TEST_F(StackPanelTest, AFormatSwitchedOnAgainGoesToTheEnd) {
    ASSERT_EQ(model->settings().outputFormats,
              (std::vector<OutputFormat>{OutputFormat::fits32, OutputFormat::xisf32, OutputFormat::tiff16}));
    auto* fits = control<QCheckBox>("format_fits32");
    ASSERT_TRUE(fits->isChecked());
    fits->click();
    // Switching fits32 off leaves the other two formats in their order.
    EXPECT_EQ(model->settings().outputFormats, (std::vector<OutputFormat>{OutputFormat::xisf32, OutputFormat::tiff16}));
    control<QCheckBox>("format_png16")->click();
    fits->click();
    EXPECT_EQ(model->settings().outputFormats, (std::vector<OutputFormat>{OutputFormat::xisf32, OutputFormat::tiff16,
                                                                          OutputFormat::png16, OutputFormat::fits32}));

    // The toggles stay in declaration order, whatever the list's order.
    QStringList order;
    // Collected in findChildren order, which the test expects to match the declaration order of
    // the formats.
    for (QCheckBox* check : panel()->findChildren<QCheckBox*>())
        if (check->objectName().startsWith(QStringLiteral("format_"))) order << check->objectName();
    EXPECT_EQ(order, QStringList({"format_fits32", "format_xisf32", "format_tiff16", "format_tiff32", "format_dng16",
                                  "format_png16", "format_bmp8"}));

    // Switching off removes every occurrence; all off is allowed.
    StackSettings s = model->settings();
    // A list holding bmp8 twice, set directly; one click on its toggle must remove both copies.
    s.outputFormats = {OutputFormat::bmp8, OutputFormat::tiff16, OutputFormat::bmp8};
    model->setSettings(s);
    control<QCheckBox>("format_bmp8")->click();
    control<QCheckBox>("format_tiff16")->click();
    EXPECT_TRUE(model->settings().outputFormats.empty());
}

// A scale or κ value that no picker item carries leaves that picker with no selection while the
// setting keeps the value.
TEST_F(StackPanelTest, ThePickersKeepAValueThatIsNoneOfTheirTags) {
    auto* scale = control<QComboBox>("scalePicker");
    EXPECT_EQ(scale->currentIndex(), 0);
    // The drizzle toggle is hidden at scale 1 and shown once the scale is 2.5.
    EXPECT_FALSE(shown("drizzleToggle")) << "scale 1";

    StackSettings s = model->settings();
    s.scale = 2.5f;
    s.sigmaClip = 1.7f;
    model->setSettings(s);
    EXPECT_EQ(scale->currentIndex(), -1);
    EXPECT_EQ(control<QComboBox>("sigmaPicker")->currentIndex(), -1);
    EXPECT_EQ(model->settings().scale, 2.5f);
    EXPECT_TRUE(shown("drizzleToggle"));

    scale->setCurrentIndex(3);
    // setCurrentIndex does not emit activated, which Qt emits only on user interaction, so the
    // test emits it by hand as a user choice would.
    Q_EMIT scale->activated(3);
    EXPECT_EQ(model->settings().scale, 3.0f);
    auto* sigma = control<QComboBox>("sigmaPicker");
    sigma->setCurrentIndex(2);
    Q_EMIT sigma->activated(2);
    // Index 2 gives κ = 2.5, and item 0, labelled "Aus", turns clipping off.
    EXPECT_EQ(model->settings().sigmaClip, 2.5f);
    EXPECT_EQ(sigma->itemText(2), QStringLiteral("κ = 2.5"));
    EXPECT_EQ(sigma->itemText(0), QStringLiteral("Aus"));

    // Crop only in planet mode; the RGB alignment only for a colour capture.
    EXPECT_TRUE(shown("autoCropToggle"));
    s = model->settings();
    s.alignMode = StackSettings::AlignMode::surface;
    model->setSettings(s);
    EXPECT_FALSE(shown("autoCropToggle"));
    EXPECT_FALSE(shown("alignRGBToggle")) << "no capture";
    // The capture named bayer, written with an extra argument, shows the RGB alignment toggle; the
    // mono one does not.
    model->open(writeCapture(numberedFrames(24, 16, 2), "mono.ser"));
    EXPECT_FALSE(shown("alignRGBToggle"));
    model->open(writeCapture(numberedFrames(24, 16, 2, 8), "bayer.ser"));
    EXPECT_TRUE(shown("alignRGBToggle"));
}

// The stack button needs a capture, alignment points and an idle model.
TEST_F(StackPanelTest, TheStackButtonNeedsPointsAndAnIdleModel) {
    auto* stack = control<QPushButton>("stackButton");
    EXPECT_FALSE(stack->isEnabled());
    model->open(planet("p.ser", 8));
    ASSERT_FALSE(model->busy());
    EXPECT_FALSE(stack->isEnabled()) << "no alignment points";
    useQuickSettings();
    model->analyze();
    // The analysis is still running right after analyze() returns, so the button is disabled for
    // being busy.
    EXPECT_FALSE(stack->isEnabled()) << "busy";
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_FALSE(model->aps().empty());
    EXPECT_TRUE(stack->isEnabled());

    // Stacking applies the field first.
    panel()->percentField()->setText(QStringLiteral("40 60"));
    // The click applies the unsubmitted field text before stacking, so two percentages give two
    // results and two picker segments.
    stack->click();
    EXPECT_EQ(model->settings().stackPercents, (std::vector<double>{40, 60}));
    ASSERT_TRUE(waitUntilIdle());
    settle();
    ASSERT_EQ(model->results().size(), 2u);
    EXPECT_EQ(segments().size(), 2u);
}

// While a held run has the capture, the stack button and the best-frame toggle are disabled;
// settings and result controls that do not read the capture stay enabled.
TEST_F(StackPanelTest, WhileARunHoldsTheCaptureOnlyTheSessionsControlsAreLocked) {
    latch();
    analyseAndStack({50}, "jupiter.latched");
    auto* best = control<QCheckBox>("bestFrameToggle");
    EXPECT_TRUE(best->isEnabled());

    startHeldAnalysis();
    EXPECT_TRUE(model->sessionInUse());
    EXPECT_FALSE(control<QPushButton>("stackButton")->isEnabled());
    EXPECT_FALSE(best->isEnabled()) << "the best frame reads the capture the run holds";
    // The settings and the result controls that do not touch the capture stay live.
    for (const char* name : {"percentField", "scalePicker", "sigmaPicker", "format_fits32", "waveletToggle",
                             "chooseOutputFolder", "revealButton", "pixInsightButton"})
        EXPECT_TRUE(control(name)->isEnabled()) << name;
    // A format change during the hold is appended to the list at once.
    control<QCheckBox>("format_png16")->click();
    EXPECT_EQ(model->settings().outputFormats.back(), OutputFormat::png16);
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(best->isEnabled());
}

// ---- the result box ----------------------------------------------------------------------------------

TEST_F(StackPanelTest, ASingleResultHasNoPickerAndStartsWithTheHistogram) {
    EXPECT_FALSE(shown("resultBox"));
    analyseAndStack({50});
    EXPECT_TRUE(shown("resultBox"));
    // One result gives no picker; the histogram is shown and the wavelet controls stay hidden
    // until their toggle is on.
    EXPECT_FALSE(shown("resultPicker"));
    EXPECT_TRUE(shown("histogramChart"));
    EXPECT_FALSE(shown("waveletControls"));

    // The written files, by name, in the model's order.
    QStringList names;
    // File names shown in the written-files list, in the order of the model's writtenFiles.
    for (QLabel* line : control("writtenFilesList")->findChildren<QLabel*>(QStringLiteral("writtenFile")))
        names << line->text();
    ASSERT_EQ(model->writtenFiles().size(), 1u);
    EXPECT_EQ(names, QStringList({QString::fromStdString(model->writtenFiles()[0].filename().string())}));

    // The hand-over goes through the desktop.
    control<QPushButton>("revealButton")->click();
    // Reveal passes the whole list of written files to the desktop in one call; the PixInsight
    // button then opens the first written file.
    ASSERT_EQ(fakes.desktop->revealed.size(), 1u);
    EXPECT_EQ(fakes.desktop->revealed[0], model->writtenFiles());
    control<QPushButton>("pixInsightButton")->click();
    ASSERT_EQ(fakes.desktop->opened.size(), 1u);
    EXPECT_EQ(fakes.desktop->opened[0].second, model->writtenFiles()[0]);
}

TEST_F(StackPanelTest, ChoosingAnotherResultEndsTheWaveletPreview) {
    // Two results give two segments labelled by percentage, the first one selected.
    analyseAndStack({25, 75});
    countSharpenings();
    ASSERT_EQ(segments().size(), 2u);
    EXPECT_EQ(segments()[0]->text(), QStringLiteral("25 %"));
    EXPECT_EQ(segments()[1]->text(), QStringLiteral("75 %"));
    EXPECT_TRUE(segments()[0]->isChecked());

    control<QCheckBox>("waveletToggle")->click();
    EXPECT_TRUE(model->waveletOn());
    EXPECT_TRUE(shown("waveletControls"));
    // Waits for the preview's sharpened image before switching results.
    ASSERT_TRUE(processEventsUntil([&] { return model->sharpened().has_value(); }));

    // Choosing the second result turns the wavelet preview off, drops the sharpened image and
    // shows that result's image and histogram.
    segments()[1]->click();
    EXPECT_EQ(model->selectedResult(), 1);
    EXPECT_FALSE(model->waveletOn());
    EXPECT_FALSE(control<QCheckBox>("waveletToggle")->isChecked());
    EXPECT_FALSE(shown("waveletControls"));
    EXPECT_FALSE(model->sharpened());
    EXPECT_EQ(model->image(), model->resultImages()[1]);
    EXPECT_EQ(model->histogram(), AppModel::histogramOf(model->results()[1]));
    EXPECT_TRUE(segments()[1]->isChecked());
    EXPECT_FALSE(segments()[0]->isChecked());
}

// The toggle and the model's best-frame view follow each other; turning it off brings back the
// first result's image.
TEST_F(StackPanelTest, TheBestFrameToggleShowsWhatTheModelShows) {
    analyseAndStack();
    auto* best = control<QCheckBox>("bestFrameToggle");
    best->click();
    EXPECT_TRUE(model->showingBestFrame());
    EXPECT_TRUE(best->isChecked());
    best->click();
    EXPECT_FALSE(model->showingBestFrame());
    EXPECT_EQ(model->image(), model->resultImages()[0]);
    EXPECT_FALSE(best->isChecked());
}

// Turning wavelets on sharpens once; each later change that sharpens raises the count by one.
TEST_F(StackPanelTest, TheWaveletSlidersRecomputeOnReleaseAndOnKeySteps) {
    analyseAndStack();
    countSharpenings();
    control<QCheckBox>("waveletToggle")->click();
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(sharpenings.load(), 1);

    // Dragging edits the amount and its readout, but sharpens only on release.
    auto* first = control<QSlider>("waveletLevel1");
    // The sliders hold amounts times 100, so maximums of 800, 400 and 300 mean 8, 4 and 3, and a
    // value of 250 means 2.5.
    EXPECT_EQ(first->maximum(), 800);
    EXPECT_EQ(control<QSlider>("waveletLevel3")->maximum(), 400);
    EXPECT_EQ(control<QSlider>("waveletDenoise")->maximum(), 300);
    // While the slider is held down the value reaches the model but no worker starts; releasing it
    // starts the second sharpening.
    first->setSliderDown(true);
    first->setValue(250);
    EXPECT_FLOAT_EQ(model->waveletAmounts()[0], 2.5f);
    EXPECT_FALSE(model->workersRunning());
    first->setSliderDown(false);
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(sharpenings.load(), 2);

    // A key step has no release: it sharpens at once.
    auto* denoise = control<QSlider>("waveletDenoise");
    denoise->setFocus();
    // One Right step takes denoise from 0 to 0.1 and sharpens at once, the third time.
    QTest::keyClick(denoise, Qt::Key_Right);
    EXPECT_FLOAT_EQ(model->waveletDenoise(), 0.1f);
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(sharpenings.load(), 3);

    // Reset: amounts of 1, no denoising, sharpened again; the sliders follow.
    control<QPushButton>("waveletReset")->click();
    EXPECT_EQ(model->waveletAmounts(), FloatList(6, 1.0f));
    EXPECT_EQ(model->waveletDenoise(), 0.0f);
    EXPECT_EQ(first->value(), 100);
    EXPECT_EQ(denoise->value(), 0);
    ASSERT_TRUE(waitForWorkers());
    EXPECT_EQ(sharpenings.load(), 4);
}

// Saving the sharpened image asks the fake dialog for a path, proposes a name ending in
// "_wavelet.png", writes the file and adds it to the written-files list.
TEST_F(StackPanelTest, SavingTheSharpenedImageGoesThroughTheFileDialog) {
    analyseAndStack();
    control<QCheckBox>("waveletToggle")->click();
    ASSERT_TRUE(processEventsUntil([&] { return model->sharpened().has_value(); }));
    const auto target = files.path() / "sharp.png";
    // Queues the answer the fake save dialog gives to the next request.
    fakes.dialogs->saveAnswers.push_back(target);
    control<QPushButton>("saveSharpened")->click();
    ASSERT_EQ(fakes.dialogs->saveRequests.size(), 1u);
    EXPECT_TRUE(fakes.dialogs->saveRequests[0].proposedName.ends_with("_wavelet.png"));
    EXPECT_TRUE(std::filesystem::exists(target));
    // settle() lets the written-files list update before it is read.
    settle();
    QStringList names;
    for (QLabel* line : control("writtenFilesList")->findChildren<QLabel*>(QStringLiteral("writtenFile")))
        names << line->text();
    EXPECT_TRUE(names.contains(QStringLiteral("sharp.png"))) << names.join(' ').toStdString();
}

// Without a folder the row shows a dash; choosing takes the folder from the fake dialog's queued
// answer and sets it on the model.
TEST_F(StackPanelTest, TheOutputFolderRowShowsTheFolderOrADash) {
    EXPECT_EQ(control<QLabel>("outputFolder")->text(), QStringLiteral("–"));
    fakes.dialogs->folderAnswers.push_back(files.path());
    control<QPushButton>("chooseOutputFolder")->click();
    EXPECT_EQ(model->outputFolder(), OptionalPath(files.path()));
}

} // namespace
} // namespace fennik::test
