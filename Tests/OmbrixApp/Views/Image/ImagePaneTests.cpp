// The image pane: zoom and fit, the toolbar's groups, frame browsing with the
// slider, the exclusion key, and the alignment-point overlay with its clicks.

#include "Support/App/ViewTest.hpp"

#include "Views/Image/APOverlay.hpp"
#include "Views/Image/ImageCanvas.hpp"
#include "Views/Image/ImagePane.hpp"
#include "Views/Controls/SettingFields.hpp"

#include <QCheckBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <initializer_list>
#include <thread>

namespace fennik::test {
namespace {

// Creates the pane on first use, so a test can open a capture or set the step before the pane
// exists.
class ImagePaneTest : public ViewTest {
protected:
    ImagePane* pane() {
        if (!pane_) {
            pane_ = make<ImagePane>(*model);
            // The pane gets a fixed size and is shown and exposed, so the fit scale, the scroll
            // bars and the mapped clicks work on real geometry.
            pane_->resize(900, 700);
            pane_->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(pane_));
        }
        return pane_;
    }

    template <class T = QWidget>
    T* control(const char* name) {
        return child<T>(*pane(), name);
    }

    // isVisibleTo(pane) ignores whether the pane's own window is shown and checks only the
    // control's state relative to the pane.
    bool shown(const char* name) { return control(name)->isVisibleTo(pane()); }

    // A 256 × 192 capture of `frames` numbered frames.
    void openCapture(int frames = 6) { model->open(writeCapture(numberedFrames(256, 192, frames), "moon.ser")); }

    // A press and release on the overlay, at a point given in source pixels,
    // through the window as the desktop would deliver it.
    void clickAt(QPointF source, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool twice = false) {
        APOverlay* overlay = pane()->overlay();
        // The source point times the overlay's scale gives the overlay-local point, rounded by
        // toPoint. At scale 2, for example, (100.3, 80.3) becomes (201, 161).
        const QPoint local = (source * overlay->scale()).toPoint();
        // The click goes to the top-level QWindow at the point mapped into that window's
        // coordinates, so Qt routes it to whichever widget lies under it.
        QWindow* window = overlay->window()->windowHandle();
        const QPoint at = overlay->mapTo(overlay->window(), local);
        if (twice)
            QTest::mouseDClick(window, Qt::LeftButton, modifiers, at);
        else
            QTest::mouseClick(window, Qt::LeftButton, modifiers, at);
        // Clicks far apart in time, so the next one is no double click.
        QTest::lastMouseTimestamp += 10 * QTest::mouseDoubleClickInterval;
    }

    ImagePane* pane_ = nullptr;
};

TEST_F(ImagePaneTest, ZoomStepsByHalvesBetweenItsLimits) {
    // Each step multiplies by 1.5, starting from 1. After 11.390625 the next value would be
    // 17.0859375, which clamps to 16, and the step after that stays at 16. Only 1.5 is at most 2,
    // so only that step keeps smoothing.
    const double in[] = {1.5, 2.25, 3.375, 5.0625, 7.59375, 11.390625, 16, 16};
    for (double expected : in) {
        QTest::mouseClick(control<QToolButton>("zoomIn"), Qt::LeftButton);
        EXPECT_DOUBLE_EQ(pane()->zoom(), expected);
        // Smoothed up to 2, hard pixel edges above.
        EXPECT_EQ(pane()->smoothing(), expected <= 2) << expected;
    }
    QTest::mouseClick(control<QPushButton>("fit"), Qt::LeftButton);
    EXPECT_EQ(pane()->zoom(), 1.0);
    // From the fit, each step divides by 1.5: 2/3, 4/9, then 8/27 ≈ 0.296. The next, ≈ 0.198,
    // clamps to 0.25, which then holds.
    const double out[] = {1 / 1.5, 1 / 2.25, 1 / 3.375, 0.25, 0.25};
    for (double expected : out) {
        QTest::mouseClick(control<QToolButton>("zoomOut"), Qt::LeftButton);
        // Quotients of 1.5 are not exact in binary, hence the tolerance.
        EXPECT_NEAR(pane()->zoom(), expected, 1e-12);
        EXPECT_TRUE(pane()->smoothing());
    }
}

TEST_F(ImagePaneTest, WithoutACaptureOnlyTheZoomControlsAndTheNoteShow) {
    EXPECT_FALSE(shown("frameSlider"));
    EXPECT_FALSE(shown("frameCounter"));
    EXPECT_FALSE(shown("sortByQuality"));
    EXPECT_FALSE(shown("exclude"));
    EXPECT_FALSE(shown("reference"));
    EXPECT_TRUE(shown("zoomIn"));
    EXPECT_TRUE(shown("fit"));
    EXPECT_TRUE(shown("zoomOut"));
    EXPECT_FALSE(pane()->canvas()->hasImage());
    // The note sits on black.
    const QImage area = pane()->canvas()->grab().toImage();
    EXPECT_EQ(area.pixelColor(3, 3), QColor(Qt::black));
}

TEST_F(ImagePaneTest, TheImageFitsTheAreaAndScrollsWhenMagnified) {
    openCapture();
    ASSERT_TRUE(pane()->canvas()->hasImage());
    const QSize area = pane()->scrollArea()->maximumViewportSize();
    // The fit is the smaller of the two ratios, so the whole 256 × 192 image fits. An 880 × 600
    // viewport, for example, gives min(3.4375, 3.125) = 3.125.
    const double fit = std::min(area.width() / 256.0, area.height() / 192.0);
    EXPECT_DOUBLE_EQ(pane()->scale(), fit);
    // At the fit one side touches the area and nothing scrolls.
    const QSizeF drawn = pane()->canvas()->drawnSize();
    // Rounding of the scaled size allows only a tiny difference on the side that touches.
    EXPECT_TRUE(std::abs(drawn.width() - area.width()) < 1e-9 || std::abs(drawn.height() - area.height()) < 1e-9);
    EXPECT_FALSE(pane()->scrollArea()->horizontalScrollBar()->isVisible());
    EXPECT_FALSE(pane()->scrollArea()->verticalScrollBar()->isVisible());

    // Eight steps reach the clamp at 16. The drawn scale is the fit times the zoom.
    for (int k = 0; k < 8; ++k) pane()->zoomIn();
    settle();
    EXPECT_DOUBLE_EQ(pane()->scale(), fit * 16);
    EXPECT_TRUE(pane()->scrollArea()->horizontalScrollBar()->isVisible());
    EXPECT_TRUE(pane()->scrollArea()->verticalScrollBar()->isVisible());

    // At a quarter the image sits in the middle of the black area.
    for (int k = 0; k < 12; ++k) pane()->zoomOut();
    settle();
    const QRectF image = pane()->canvas()->imageRect();
    const QSize canvas = pane()->canvas()->size();
    EXPECT_NEAR(image.center().x(), canvas.width() / 2.0, 1);
    EXPECT_NEAR(image.center().y(), canvas.height() / 2.0, 1);
    EXPECT_EQ(pane()->canvas()->grab().toImage().pixelColor(2, 2), QColor(Qt::black));
}

// Only the points step and the stack step show the overlay, and this is checked on both the pane's
// flag and the widget.
TEST_F(ImagePaneTest, TheOverlayShowsInThePointsStepAndBeforeAStack) {
    openCapture();
    struct Case {
        Step step;
        bool shown;
    };
    for (const Case& c : {Case{Step::open, false}, Case{Step::analyze, false}, Case{Step::aps, true},
                          Case{Step::stack, true}}) {
        model->setStep(c.step);
        EXPECT_EQ(pane()->overlayShown(), c.shown) << rawValue(c.step);
        EXPECT_EQ(pane()->overlay()->isVisible(), c.shown) << rawValue(c.step);
    }
}

TEST_F(ImagePaneTest, AClickAddsAPointCentredOnItAndCtrlClickRemovesIt) {
    openCapture();
    // apSize 32 and searchRadius 6 fix the numbers below. The box is 32 wide, and its corner lies
    // 16 up and left of the clicked pixel.
    StackSettings settings = model->settings();
    settings.apSize = 32;
    settings.searchRadius = 6;
    model->setSettings(settings);
    model->setStep(Step::aps);
    ASSERT_TRUE(pane()->overlay()->isVisible());
    ASSERT_TRUE(model->aps().empty());

    // Source pixel (100, 80): the box's corner half a side up and left.
    clickAt(QPointF(100.3, 80.3));
    // (100.3, 80.3) falls in pixel (100, 80), giving the corner (100 − 16, 80 − 16) = (84, 64).
    EXPECT_EQ(model->aps(), APList({AlignmentPoint{84, 64}}));
    // Too close to the edge for a box with its search margin.
    clickAt(QPointF(20, 20));
    // (20, 20) would give the corner (4, 4). Less the search radius of 6, that lies past the image
    // edge, so no point is added.
    EXPECT_EQ(model->aps().size(), 1u);
    // A double click adds one point, not two.
    clickAt(QPointF(180.3, 120.3), Qt::NoModifier, true);
    // The double click at (180, 120) gives a single corner at (164, 104).
    EXPECT_EQ(model->aps(), APList({AlignmentPoint{84, 64}, AlignmentPoint{164, 104}}));
    // Ctrl-click inside the first square removes it.
    clickAt(QPointF(104, 84), Qt::ControlModifier);
    // (104, 84) lies inside the first square, which spans 84–116 by 64–96.
    EXPECT_EQ(model->aps(), APList({AlignmentPoint{164, 104}}));
}

TEST_F(ImagePaneTest, ClicksDoNothingWhereTheOverlayIsNotShown) {
    openCapture();
    model->setStep(Step::open);
    const QPoint middle = pane()->canvas()->imageRect().center().toPoint();
    QTest::mouseClick(pane()->canvas(), Qt::LeftButton, Qt::NoModifier, middle);
    EXPECT_TRUE(model->aps().empty());
}

TEST_F(ImagePaneTest, TheSliderReadsAFrameOnceWhenReleasedOrMovedByKey) {
    openCapture(6);
    auto* slider = control<QSlider>("frameSlider");
    ASSERT_TRUE(shown("frameSlider"));
    EXPECT_EQ(slider->minimum(), 0);
    EXPECT_EQ(slider->maximum(), 5);
    EXPECT_EQ(control<QLabel>("frameCounter")->text(), QStringLiteral("1/6"));

    // Counts imageChanged, which stands for each frame read.
    QSignalSpy loads(model.get(), &AppModel::imageChanged);
    // Dragging moves the counter along and reads nothing until the release.
    slider->setSliderDown(true);
    // While the slider is held down, each position updates frameIndex and the counter, which shows
    // position plus one ("5/6" at 4). Nothing is read until the release.
    slider->setSliderPosition(2);
    slider->setSliderPosition(4);
    EXPECT_EQ(model->frameIndex(), 4);
    EXPECT_EQ(control<QLabel>("frameCounter")->text(), QStringLiteral("5/6"));
    EXPECT_EQ(loads.count(), 0);
    slider->setSliderDown(false);
    EXPECT_EQ(loads.count(), 1);
    ASSERT_TRUE(model->lastFrame());
    EXPECT_EQ(model->lastFrame()->idx, 4);
    EXPECT_EQ(pane()->sliderPos(), 4);

    // A key moves it in one step and reads the frame as soon as the events
    // already waiting have been handled.
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Left);
    // settle() runs the events already queued, which is when the key's read happens.
    settle();
    EXPECT_EQ(loads.count(), 2);
    EXPECT_EQ(model->lastFrame()->idx, 3);
    EXPECT_EQ(control<QLabel>("frameCounter")->text(), QStringLiteral("4/6"));
}

TEST_F(ImagePaneTest, StepsArrivingWhileAFrameLoadsMergeIntoOneLoadOfTheLastFrame) {
    struct Case {
        const char* name;
        std::function<QEvent*()> step;
    };
    const Case cases[] = {
        {"arrow key repeats",
         [] { return new QKeyEvent(QEvent::KeyPress, Qt::Key_Right, Qt::NoModifier, QString(), true); }},
        {"wheel steps",
         [] {
             // Downwards: the slider's value goes up.
             return new QWheelEvent(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton,
                                    Qt::NoModifier, Qt::NoScrollPhase, false);
         }},
    };
    latch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own file name, made from its index in `cases`.
        model->open(writeCapture(numberedFrames(64, 48, 24), std::string("frames-") + std::to_string(&c - cases) + ".latched"));
        auto* slider = control<QSlider>("frameSlider");
        slider->setValue(10);
        settle();
        ASSERT_EQ(model->lastFrame()->idx, 10);
        const int readsBefore = latch().completedReads();

        // The first step's load is held inside its frame read; meanwhile
        // four more steps arrive.
        latch().hold();
        // The helper thread waits until the first step's read is blocked in the latch. It then
        // posts four more step events to the slider and releases the read. postEvent may be called
        // from any thread.
        std::thread steps([&] {
            if (!latch().waitForBlockedReads(1)) return;
            for (int k = 0; k < 4; ++k) QCoreApplication::postEvent(slider, c.step());
            latch().release();
        });
        QTest::keyClick(slider, Qt::Key_Right);
        settle();
        steps.join();
        settle();

        // One load for the first step, one for the four that waited.
        EXPECT_EQ(latch().completedReads() - readsBefore, 2);
        // The key click is one step and the four posted events are four more, so the slider is at
        // least five steps from 10. Those four merge into one read, so only two reads are added in
        // all.
        EXPECT_GE(std::abs(slider->value() - 10), 5);
        EXPECT_EQ(model->frameIndex(), slider->value());
        ASSERT_TRUE(model->lastFrame());
        EXPECT_EQ(model->lastFrame()->idx, slider->value());
        // numberedFrames gives frame i a first pixel of (20 + 10·i)/255. A slider at 15, for
        // example, expects 170/255.
        EXPECT_FLOAT_EQ(model->lastFrame()->data.at(0), static_cast<float>(20 + 10 * slider->value()) / 255.0f);
    }
}

TEST_F(ImagePaneTest, AfterOpeningAShorterCaptureTheHandleShowsItsFirstFrame) {
    openCapture(10);
    auto* slider = control<QSlider>("frameSlider");
    slider->setValue(9);
    settle();
    ASSERT_EQ(model->lastFrame()->idx, 9);

    QSignalSpy loads(model.get(), &AppModel::imageChanged);
    // Opening a shorter capture resets the handle to 0. That opening is the one counted load.
    openCapture(4);
    settle();
    EXPECT_EQ(control<QLabel>("frameCounter")->text(), QStringLiteral("1/4"));
    EXPECT_EQ(slider->value(), 0);
    EXPECT_EQ(pane()->sliderPos(), 0);
    // Moving the handle loads nothing of its own.
    EXPECT_EQ(loads.count(), 1);
    // One step on from there shows the second frame.
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_Right);
    settle();
    EXPECT_EQ(model->lastFrame()->idx, 1);
}

TEST_F(ImagePaneTest, ACaptureOfOneFrameStillSpansTheSliderToOne) {
    openCapture(1);
    // One frame still gets a maximum of 1, so the slider keeps a range.
    EXPECT_EQ(control<QSlider>("frameSlider")->maximum(), 1);
    EXPECT_EQ(control<QLabel>("frameCounter")->text(), QStringLiteral("1/1"));
}

TEST_F(ImagePaneTest, TheFrameGroupBelongsToTheFirstTwoSteps) {
    openCapture();
    for (Step step : allSteps) {
        model->setStep(step);
        // Only the open and analyze steps browse frames. The sort, exclude and reference controls
        // stay hidden because no analysis has run.
        const bool browsing = step == Step::open || step == Step::analyze;
        EXPECT_EQ(shown("frameSlider"), browsing) << rawValue(step);
        EXPECT_EQ(shown("frameCounter"), browsing) << rawValue(step);
        // Both need an analysis.
        EXPECT_FALSE(shown("sortByQuality"));
        EXPECT_FALSE(shown("exclude"));
        EXPECT_FALSE(shown("reference"));
    }
}

TEST_F(ImagePaneTest, TheDisplayImageIsSharedNotCopied) {
    openCapture();
    const DisplayImageRef image = model->image();
    ASSERT_TRUE(image);
    const long before = image.use_count();
    {
        // wrap puts a QImage over the DisplayImage's own rgbx buffer. The pointers match, and the
        // use count rises by one while the QImage lives, dropping back once it is destroyed.
        const QImage wrapped = ImageCanvas::wrap(image);
        ASSERT_FALSE(wrapped.isNull());
        EXPECT_EQ(wrapped.constBits(), image->rgbx.data());
        EXPECT_EQ(wrapped.format(), QImage::Format_RGBX8888);
        EXPECT_EQ(image.use_count(), before + 1);
    }
    EXPECT_EQ(image.use_count(), before);
    EXPECT_TRUE(ImageCanvas::wrap(nullptr).isNull());
    auto shortImage = std::make_shared<DisplayImage>();
    shortImage->width = 4;
    shortImage->height = 4;
    // 4 × 4 RGBX needs 64 bytes and only 10 are there, so wrap returns a null image, just as it
    // does for nullptr.
    shortImage->rgbx.resize(10);
    EXPECT_TRUE(ImageCanvas::wrap(shortImage).isNull());
}

// After an analysis: the reference, browsing in quality order, exclusions.
class AnalysedImagePaneTest : public ImagePaneTest {
protected:
    void SetUp() override {
        ImagePaneTest::SetUp();
        // Ten frames are analysed with the quick settings, and the test waits until the model is
        // idle. The tests below start in the points step with the reference shown.
        model->open(planet("jupiter.ser", 10));
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_TRUE(model->sessionFigures().analyzed);
        settle();
    }
};

TEST_F(AnalysedImagePaneTest, TheReferenceButtonSwitchesBetweenReferenceAndFrame) {
    ASSERT_TRUE(model->showReference());
    ASSERT_EQ(model->step(), Step::aps);
    auto* reference = control<QPushButton>("reference");
    EXPECT_TRUE(shown("reference"));
    // The button names the other view: "Frame zeigen" while the reference is shown, "Referenz
    // zeigen" while a frame is.
    EXPECT_EQ(reference->text(), QStringLiteral("Frame zeigen"));
    QTest::mouseClick(reference, Qt::LeftButton);
    EXPECT_FALSE(model->showReference());
    EXPECT_EQ(reference->text(), QStringLiteral("Referenz zeigen"));
    QTest::mouseClick(reference, Qt::LeftButton);
    EXPECT_TRUE(model->showReference());
    // The analysis placed its grid, and the overlay shows it in this step.
    EXPECT_TRUE(pane()->overlay()->isVisible());
    EXPECT_FALSE(model->aps().empty());
}

TEST_F(AnalysedImagePaneTest, SortingByQualityJumpsToTheBestFrame) {
    model->setStep(Step::analyze);
    auto* sorted = control<QCheckBox>("sortByQuality");
    auto* slider = control<QSlider>("frameSlider");
    ASSERT_TRUE(shown("sortByQuality"));
    slider->setValue(5);
    ASSERT_EQ(pane()->sliderPos(), 5);

    QTest::mouseClick(sorted, Qt::LeftButton);
    EXPECT_TRUE(model->browseSorted());
    EXPECT_EQ(pane()->sliderPos(), 0);
    EXPECT_EQ(slider->value(), 0);
    const SessionFigures& figures = model->sessionFigures();
    // ranking holds indices into frameIndices, best first, so the best frame is
    // frameIndices[ranking[0]]. The counter shows that capture index plus one, not the rank.
    const int64_t best = figures.frameIndices.at(figures.ranking.front());
    EXPECT_EQ(model->frameIndex(), best);
    ASSERT_TRUE(model->lastFrame());
    EXPECT_EQ(model->lastFrame()->idx, best);
    EXPECT_EQ(control<QLabel>("frameCounter")->text(), QStringLiteral("%1/10").arg(best + 1));
}

TEST_F(AnalysedImagePaneTest, WhileSortedTheHandleShowsTheFramesRank) {
    model->setStep(Step::analyze);
    auto* slider = control<QSlider>("frameSlider");
    slider->setValue(5);
    settle();
    QSignalSpy loads(model.get(), &AppModel::imageChanged);
    QTest::mouseClick(control<QCheckBox>("sortByQuality"), Qt::LeftButton);
    settle();
    EXPECT_EQ(slider->value(), 0);
    EXPECT_EQ(loads.count(), 1);

    // A frame shown by other means than the slider: the handle goes to its
    // rank, and nothing more is loaded.
    const SessionFigures& figures = model->sessionFigures();
    const int64_t third = figures.frameIndices.at(figures.ranking.at(2));
    // The third-ranked frame is shown from outside the slider. Its handle moves to rank 2 without
    // another load.
    model->setFrameIndex(third);
    settle();
    EXPECT_EQ(slider->value(), 2);
    EXPECT_EQ(loads.count(), 1);

    // Back to capture order: the first frame, the handle at it.
    QTest::mouseClick(control<QCheckBox>("sortByQuality"), Qt::LeftButton);
    settle();
    EXPECT_EQ(model->frameIndex(), 0);
    EXPECT_EQ(slider->value(), 0);
    EXPECT_EQ(loads.count(), 2);
}

TEST_F(AnalysedImagePaneTest, XTogglesTheExclusionAnywhereInTheWindowButInATextField) {
    // The pane beside a text field and a button, as the sidebar's controls
    // sit beside it.
    QWidget window;
    auto* field = new QLineEdit(&window);
    field->move(0, 0);
    auto* other = new QPushButton(QStringLiteral("other"), &window);
    other->move(200, 0);
    // The pane is moved into a window beside a text field and a button, so the key is tried from
    // outside the pane.
    pane()->setParent(&window);
    pane()->move(0, 40);
    window.resize(1000, 800);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    model->setStep(Step::open);
    model->setFrameIndex(2);
    model->loadFrame();
    auto* exclude = control<QPushButton>("exclude");
    ASSERT_TRUE(shown("exclude"));
    EXPECT_EQ(exclude->text(), QStringLiteral("Ausschließen"));

    field->setFocus();
    QTest::keyClick(field, Qt::Key_X);
    EXPECT_EQ(field->text(), QStringLiteral("x"));
    EXPECT_TRUE(model->excludedPositions().empty());

    // Focus on another control of the window: the key still works.
    other->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), other);
    QTest::keyClick(other, Qt::Key_X);
    EXPECT_EQ(model->excludedPositions(), PositionSet({2}));
    QTest::keyClick(other, Qt::Key_X);
    EXPECT_TRUE(model->excludedPositions().empty());

    QTest::mouseClick(pane()->canvas(), Qt::LeftButton);
    ASSERT_TRUE(pane()->isAncestorOf(QApplication::focusWidget()));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_X);
    EXPECT_EQ(model->excludedPositions(), PositionSet({2}));
    EXPECT_EQ(exclude->text(), QStringLiteral("Aufnehmen"));
    // While the frame is excluded, the button reads "Aufnehmen" with red text.
    EXPECT_EQ(exclude->palette().color(QPalette::ButtonText), QColor(Qt::red));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_X);
    EXPECT_TRUE(model->excludedPositions().empty());
    EXPECT_EQ(exclude->text(), QStringLiteral("Ausschließen"));

    // Where the button is not shown, the key does nothing.
    model->setStep(Step::aps);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_X);
    EXPECT_TRUE(model->excludedPositions().empty());
    // The pane is taken out before `window` is destroyed, because destroying the window would
    // delete its children, the pane included, while pane_ still points to it.
    pane()->setParent(nullptr);
}

// The sidebar's number fields and spin boxes take no letters: X there is the
// exclude key. A text field keeps the letter.
TEST_F(AnalysedImagePaneTest, XInANumberFieldOrSpinBoxTogglesTheExclusion) {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* spinBox = new QSpinBox(&window);
    auto* decimal = new QDoubleSpinBox(&window);
    auto* number = new NumberField(&window);
    number->setValue(12);
    auto* text = new QLineEdit(&window);
    auto* readOnly = new QLineEdit(QStringLiteral("shown"), &window);
    readOnly->setReadOnly(true);
    for (QWidget* control : std::initializer_list<QWidget*>{spinBox, decimal, number, text, readOnly})
        column->addWidget(control);
    column->addWidget(pane());
    window.resize(1000, 800);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    model->setStep(Step::analyze);
    model->setFrameIndex(3);
    model->loadFrame();
    ASSERT_TRUE(shown("exclude"));

    struct Case {
        const char* what;
        QWidget* control;
        bool excludes;
    };
    const Case cases[] = {
        {"spin box", spinBox, true},
        {"decimal spin box", decimal, true},
        {"number field", number, true},
        {"read-only text field", readOnly, true},
        {"text field", text, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.control->setFocus();
        ASSERT_TRUE(c.control->hasFocus());
        QTest::keyClick(c.control, Qt::Key_X);
        EXPECT_EQ(model->excludedPositions(), c.excludes ? PositionSet({3}) : PositionSet());
        // takesTypedLetters is the rule the key follows. Of the controls here, it is true only for
        // the editable text field.
        EXPECT_EQ(ImagePane::takesTypedLetters(*c.control), !c.excludes);
        if (c.excludes) {
            QTest::keyClick(c.control, Qt::Key_X);
            EXPECT_TRUE(model->excludedPositions().empty());
        } else if (auto* field = qobject_cast<QLineEdit*>(c.control)) {
            EXPECT_EQ(field->text(), QStringLiteral("x"));
        }
    }
    // X neither typed into nor changed the number fields; they keep 12 and 0.
    EXPECT_EQ(number->text(), QStringLiteral("12"));
    EXPECT_EQ(spinBox->text(), QStringLiteral("0"));
    pane()->setParent(nullptr);
}

TEST_F(AnalysedImagePaneTest, AfterAStackTheOverlayStaysOnlyInThePointsStep) {
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_FALSE(model->results().empty());
    model->setStep(Step::stack);
    // After a stack, the stack step hides the overlay, and a click there leaves the points
    // unchanged.
    EXPECT_FALSE(pane()->overlay()->isVisible());
    const auto before = model->aps();
    QTest::mouseClick(pane()->canvas(), Qt::LeftButton, Qt::NoModifier,
                      pane()->canvas()->imageRect().center().toPoint());
    EXPECT_EQ(model->aps(), before);
    model->setStep(Step::aps);
    EXPECT_TRUE(pane()->overlay()->isVisible());
}

TEST_F(AnalysedImagePaneTest, BackInThePointsStepAfterAStackTheClicksLandOnTheCapture) {
    model->setStep(Step::stack);
    model->stack();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_FALSE(model->results().empty());
    const QSizeF capture(96, 72);
    // The reference as the analysis left it, or the frame chosen over it.
    struct Case {
        const char* name;
        bool frameChosen;
    };
    for (const Case& c : {Case{"reference", false}, Case{"frame", true}}) {
        SCOPED_TRACE(c.name);
        if (c.frameChosen) {
            model->setStep(Step::aps);
            model->setFrameIndex(3);
            model->loadFrame();
            ASSERT_FALSE(model->showReference());
            model->setStep(Step::stack);
        }
        model->selectResult(0);
        // Selecting result 0 shows the stacked image. Going back to the points step must switch
        // back to the capture, either its reference or the chosen frame 3.
        ASSERT_EQ(model->image(), model->resultImages()[0]);

        model->setStep(Step::aps);
        settle();
        EXPECT_NE(model->image(), model->resultImages()[0]);
        EXPECT_TRUE(model->showingCapture());
        EXPECT_EQ(model->showReference(), !c.frameChosen);
        EXPECT_EQ(model->imageSize(), capture);
        if (c.frameChosen) {
            ASSERT_TRUE(model->lastFrame());
            EXPECT_EQ(model->lastFrame()->idx, 3);
        }
        ASSERT_TRUE(pane()->overlay()->isVisible());

        // A click at capture pixel (48, 36), found on the drawn image: the
        // box is centred there, in the capture's pixels.
        model->clearAPs();
        const QRectF drawn = pane()->canvas()->imageRect();
        // The centre of capture pixel (48, 36) is (48.5, 36.5). It is scaled by the drawn size
        // over the capture size and offset by the image's top-left corner.
        const QPointF at = drawn.topLeft() + QPointF(48.5 / capture.width() * drawn.width(),
                                                     36.5 / capture.height() * drawn.height());
        QTest::mouseClick(pane()->canvas()->window()->windowHandle(), Qt::LeftButton, Qt::NoModifier,
                          pane()->canvas()->mapTo(pane()->canvas()->window(), at.toPoint()));
        // Pushes the next click's timestamp far ahead, so it is not read as a double click.
        QTest::lastMouseTimestamp += 10 * QTest::mouseDoubleClickInterval;
        // The expected corner (32, 20) lies 16 up and left of (48, 36). So the box is centred on
        // the clicked capture pixel, in the capture's pixels, not the stacked result's.
        EXPECT_EQ(model->aps(), APList({AlignmentPoint{32, 20}}));
        model->setStep(Step::stack);
    }
}

} // namespace
} // namespace fennik::test
