// The alignment-point panel: its settings rows, placing and clearing the
// grid, the count and the way on to stacking.

#include "Support/App/ViewTest.hpp"

#include "Views/Shell/HostedViews.hpp"
#include "Views/Panels/PointsPanel.hpp"
#include "Views/Controls/SettingFields.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

namespace fennik::test {
namespace {

// Fixture for the alignment-point panel; the panel is built on first use, so a test can change the
// model's settings or capture before the panel first reads them.
class PointsPanelTest : public ViewTest {
protected:
    // Creates the panel once, at 340 × 800 from the shared model and apSizeChoices, and returns
    // the same widget on every later call.
    PointsPanel* panel() {
        if (!panel_) panel_ = show<PointsPanel>(QSize(340, 800), *model, apSizeChoices);
        return panel_;
    }

    // Looks up a named child of the panel with required<T>, building the panel first if no test
    // step has done so yet.
    template <class T = QWidget>
    T* control(const char* name) { return required<T>(*panel(), name); }

    // Edits a copy of the current settings and hands the whole copy back through setSettings, so
    // each change reaches the panel through the model, not through its widgets.
    void change(const std::function<void(StackSettings&)>& edit) {
        StackSettings s = model->settings();
        edit(s);
        model->setSettings(s);
    }

    // Opens an 8-frame planet capture under the quick settings and analyses it; the assertions
    // stop the helper when the model stays busy or the analysis places no point.
    void analyse(const std::string& name = "planet.ser") {
        model->open(planet(name, 8));
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_FALSE(model->aps().empty());
    }

    // The point-count label, which the German texts write as "N Alignment-Punkte".
    QString count() { return control<QLabel>("pointCount")->text(); }

    PointsPanel* panel_ = nullptr;
};

// Three levels count as on; turning off writes 1 and turning on writes 2, so the earlier 3 is not
// brought back.
TEST_F(PointsPanelTest, TheSecondLevelToggleIsOnFromTwoLevelsUp) {
    change([](StackSettings& s) { s.apLevels = 3; });
    auto* toggle = control<QCheckBox>("secondLevel");
    EXPECT_TRUE(toggle->isChecked());
    toggle->click();
    EXPECT_EQ(model->settings().apLevels, 1);
    EXPECT_FALSE(toggle->isChecked());
    toggle->click();
    EXPECT_EQ(model->settings().apLevels, 2);
    toggle->click();
    EXPECT_EQ(model->settings().apLevels, 1);
}

// Walks the grid through empty, placed, cleared and placed again, checking that the continue
// button is enabled only while the count is above zero.
TEST_F(PointsPanelTest, ClearingLeavesNoWayOnUntilAPointIsPlaced) {
    auto* place = control<QPushButton>("placePointsButton");
    auto* clear = control<QPushButton>("clearPointsButton");
    auto* next = control<QPushButton>("continueButton");
    // Without a capture the grid button places nothing.
    QTest::mouseClick(place, Qt::LeftButton);
    EXPECT_TRUE(model->aps().empty());
    EXPECT_EQ(count(), QStringLiteral("0 Alignment-Punkte"));
    EXPECT_FALSE(next->isEnabled());

    analyse();
    // Kept as the reference: placing the grid again at the same size must give exactly this list.
    const APList placed = model->aps();
    EXPECT_EQ(count(), QStringLiteral("%1 Alignment-Punkte").arg(placed.size()));
    EXPECT_TRUE(next->isEnabled());

    QTest::mouseClick(clear, Qt::LeftButton);
    EXPECT_TRUE(model->aps().empty());
    // Clearing empties the session's list as well as the model's.
    EXPECT_TRUE(model->session()->aps.empty());
    EXPECT_EQ(count(), QStringLiteral("0 Alignment-Punkte"));
    EXPECT_FALSE(next->isEnabled());

    // The grid takes the panel's size: a larger size, fewer points.
    QTest::mouseClick(place, Qt::LeftButton);
    EXPECT_EQ(model->aps(), placed);
    EXPECT_EQ(model->session()->aps, placed);
    EXPECT_TRUE(next->isEnabled());
    // Choosing an item writes apSize to the settings at once, without a separate apply step.
    control<QComboBox>("apSize")->setCurrentIndex(3); // 48 px
    EXPECT_EQ(model->settings().apSize, 48);
    // The grid has not been edited: it is placed again for the new size.
    EXPECT_EQ(model->session()->settings.apSize, 48);
    EXPECT_LT(model->aps().size(), placed.size());
    // The session's gridAPs(48) is the grid for 48-pixel boxes, so the re-placed list must equal
    // it.
    EXPECT_EQ(model->aps(), model->session()->gridAPs(48));
    EXPECT_EQ(count(), QStringLiteral("%1 Alignment-Punkte").arg(model->aps().size()));
    QTest::mouseClick(place, Qt::LeftButton);
    EXPECT_EQ(model->aps(), model->session()->gridAPs(48));

    QTest::mouseClick(next, Qt::LeftButton);
    EXPECT_EQ(model->step(), Step::stack);
}

// Hand-placed points stay in the list when the size changes; the label and the continue button
// follow only the points that fit the current size.
TEST_F(PointsPanelTest, TheCountAndTheWayOnFollowThePointsThatFitTheSize) {
    analyse(); // 96 × 72, 32-pixel boxes
    change([](StackSettings& s) { s.searchRadius = 4; });
    model->clearAPs();
    // Each corner is the centre less half the 32-pixel box: 24 − 16 = 8, and for the second point
    // 74 − 16 = 58 and 36 − 16 = 20.
    model->editAP(QPointF(24, 24), false); // corner (8, 8)
    model->editAP(QPointF(74, 36), false); // corner (58, 20): fits 32, not 40
    ASSERT_EQ(model->aps().size(), 2u);
    auto* next = control<QPushButton>("continueButton");
    EXPECT_EQ(count(), QStringLiteral("2 Alignment-Punkte"));

    auto* picker = control<QComboBox>("apSize");
    // After this the list still holds both points, but only the one at (24, 24) is counted.
    picker->setCurrentIndex(2); // 40 px
    EXPECT_EQ(model->aps().size(), 2u) << "hand-placed points are kept";
    EXPECT_EQ(count(), QStringLiteral("1 Alignment-Punkte"));
    EXPECT_TRUE(next->isEnabled());

    // Removing the fitting point leaves one point in the list yet a count of zero, so continue
    // follows the count, not the list's size.
    model->editAP(QPointF(24, 24), true); // the one that fits
    EXPECT_EQ(count(), QStringLiteral("0 Alignment-Punkte"));
    EXPECT_FALSE(next->isEnabled());
    // Back at 32 px the remaining point fits again.
    picker->setCurrentIndex(1); // 32 px
    EXPECT_EQ(count(), QStringLiteral("1 Alignment-Punkte"));
    EXPECT_TRUE(next->isEnabled());
}

// The readout rounds the fraction to a whole percent: 0.256 shows 26%, not 25%.
TEST_F(PointsPanelTest, TheBrightnessReadoutIsAWholePercentage) {
    auto* readout = control<QLabel>("apMinBrightnessReadout");
    auto* slider = control<ScaledSlider>("apMinBrightness");
    EXPECT_EQ(readout->text(), QStringLiteral("12%")); // the default 0.12
    EXPECT_NEAR(slider->scaledValue(), 0.12, 1e-9);
    struct Case {
        float fraction;
        const char* shown;
    };
    for (const Case& c : {Case{0.01f, "1%"}, Case{0.6f, "60%"}, Case{0.256f, "26%"}, Case{0.5f, "50%"}}) {
        change([&](StackSettings& s) { s.apMinBrightness = c.fraction; });
        EXPECT_EQ(readout->text(), QString::fromLatin1(c.shown)) << c.fraction;
    }
    // A key press takes its value at once; the grid does not move.
    QTest::keyClick(slider, Qt::Key_Home);
    EXPECT_FLOAT_EQ(model->settings().apMinBrightness, 0.01f);
    EXPECT_EQ(readout->text(), QStringLiteral("1%"));
}

// The radius label is found by its text; the loop keeps the last label whose text starts with
// "Suchradius".
TEST_F(PointsPanelTest, TheSearchRadiusStepperStopsAtItsEnds) {
    auto* stepper = control<QSpinBox>("searchRadius");
    const QLabel* label = nullptr;
    for (const QLabel* candidate : panel()->findChildren<QLabel*>())
        if (candidate->text().startsWith(QStringLiteral("Suchradius"))) label = candidate;
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Suchradius: 6 px"));
    // Thirty steps from 6 in either direction are more than enough to reach the ends, so the 20
    // and the 2 show the stepper stops there.
    for (int i = 0; i < 30; ++i) stepper->stepUp();
    EXPECT_EQ(model->settings().searchRadius, 20);
    EXPECT_EQ(label->text(), QStringLiteral("Suchradius: 20 px"));
    for (int i = 0; i < 30; ++i) stepper->stepDown();
    EXPECT_EQ(model->settings().searchRadius, 2);
}

// The picker offers ten sizes from 24 px with 64 px selected; a size of 50 from outside the list
// leaves no item selected, yet stays in the settings until an item is chosen.
TEST_F(PointsPanelTest, ASizeFromAPresetThatIsNotOfferedIsKept) {
    auto* picker = control<QComboBox>("apSize");
    ASSERT_EQ(picker->count(), 10);
    EXPECT_EQ(picker->itemText(0), QStringLiteral("24 px"));
    EXPECT_EQ(picker->currentText(), QStringLiteral("64 px"));
    change([](StackSettings& s) { s.apSize = 50; });
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(model->settings().apSize, 50);
    picker->setCurrentIndex(9);
    EXPECT_EQ(model->settings().apSize, 200);
}

TEST_F(PointsPanelTest, PlacingAndClearingWaitWhileARunHoldsTheCapture) {
    // latch() is called before the capture is opened; startHeldAnalysis later starts a run that
    // keeps the capture until the latch is released.
    latch();
    model->open(planet("held.latched", 8));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    const APList placed = model->aps();
    ASSERT_FALSE(placed.empty());
    auto* place = control<QPushButton>("placePointsButton");
    auto* clear = control<QPushButton>("clearPointsButton");

    startHeldAnalysis();
    EXPECT_FALSE(place->isEnabled());
    EXPECT_FALSE(clear->isEnabled());
    // The settings stay editable.
    EXPECT_TRUE(control<QCheckBox>("localQuality")->isEnabled());
    // The click turns localQuality from on to off while the run still holds the capture.
    control<QCheckBox>("localQuality")->click();
    EXPECT_FALSE(model->settings().localQuality);
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(place->isEnabled());
    EXPECT_TRUE(clear->isEnabled());
}

TEST_F(PointsPanelTest, EnglishTexts) {
    // The language is switched before the panel is built, which happens in the first control
    // lookup; the count then uses a lower-case English plural.
    L10n::setOverride(L10n::Language::en);
    EXPECT_EQ(control<QLabel>("panelTitle")->text(), QStringLiteral("3. Alignment points"));
    EXPECT_EQ(control<QPushButton>("placePointsButton")->text(), QStringLiteral("Place grid"));
    EXPECT_EQ(control<QPushButton>("continueButton")->text(), QStringLiteral("Continue to 4. Stack"));
    EXPECT_EQ(count(), QStringLiteral("0 alignment points"));
}

} // namespace
} // namespace fennik::test
