// The analysis panel: its settings rows and their bindings, the locale's
// number format, the run's button, the derotation note and the assistant's
// button.

#include "Support/App/ViewTest.hpp"

#include "Views/Panels/AdvisorButton.hpp"
#include "Views/Panels/AnalysisPanel.hpp"
#include "Views/Controls/QualityChart.hpp"
#include "Views/Controls/SettingFields.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <limits>

namespace fennik::test {
namespace {

// The user's locale for one test.
class LocaleScope {
public:
    explicit LocaleScope(const QLocale& locale) { QLocale::setDefault(locale); }
    ~LocaleScope() { QLocale::setDefault(saved_); }

private:
    QLocale saved_;
};

class AnalysisPanelTest : public ViewTest {
protected:
    AnalysisPanel* panel() {
        if (!panel_) panel_ = show<AnalysisPanel>(QSize(340, 900), *model);
        return panel_;
    }

    template <class T = QWidget>
    T* control(const char* name) { return required<T>(*panel(), name); }

    bool shown(const char* name) { return control(name)->isVisibleTo(panel()); }
    // Which rows of the derotation box are shown, top to bottom.
    std::vector<bool> derotationRows() {
        return {shown("derotate"),     shown("planet"),        shown("rotationPeriod"),
                shown("poleAutomatic"), shown("poleAngle"),     shown("subEarthLatitude")};
    }

    void change(const std::function<void(StackSettings&)>& edit) {
        StackSettings s = model->settings();
        edit(s);
        model->setSettings(s);
    }

    // Types `text` into a number field and presses Return.
    void type(NumberField* field, const QString& text) {
        field->setFocus();
        field->selectAll();
        QTest::keyClick(field, Qt::Key_Backspace);
        QTest::keyClicks(field, text);
        QTest::keyClick(field, Qt::Key_Return);
    }

    void analyse(const std::string& name = "planet.ser") {
        model->open(planet(name, 8));
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
    }

    AnalysisPanel* panel_ = nullptr;
};

TEST_F(AnalysisPanelTest, DerotationRowsFollowTheSettings) {
    struct Case {
        StackSettings::AlignMode mode;
        bool derotate;
        Planet planet;
        std::optional<double> pole;
        bool box;
        std::vector<bool> rows;
    };
    const auto planetMode = StackSettings::AlignMode::planet;
    const Case cases[] = {
        {StackSettings::AlignMode::surface, true, Planet::custom, 30.0, false, {}},
        {planetMode, false, Planet::custom, 30.0, true, {true, false, false, false, false, false}},
        {planetMode, true, Planet::jupiter, std::nullopt, true, {true, true, false, true, false, true}},
        {planetMode, true, Planet::custom, std::nullopt, true, {true, true, true, true, false, true}},
        {planetMode, true, Planet::saturn, 30.0, true, {true, true, false, true, true, true}},
    };
    for (const Case& c : cases) {
        change([&](StackSettings& s) {
            s.alignMode = c.mode;
            s.derotate = c.derotate;
            s.planet = c.planet;
            s.derotPoleAngle = c.pole;
        });
        SCOPED_TRACE(testing::Message() << "derotate " << c.derotate << ", planet " << rawValue(c.planet));
        ASSERT_EQ(shown("derotationBox"), c.box);
        if (c.box) {
            EXPECT_EQ(derotationRows(), c.rows);
        }
    }
    // The surface mode's absence keeps the values: back in planet mode the
    // box shows them again.
    change([](StackSettings& s) { s.alignMode = StackSettings::AlignMode::surface; });
    EXPECT_FALSE(shown("derotationBox"));
    change([](StackSettings& s) { s.alignMode = StackSettings::AlignMode::planet; });
    EXPECT_TRUE(shown("derotationBox"));
    EXPECT_EQ(control<QComboBox>("planet")->currentText(), QStringLiteral("Saturn"));
    EXPECT_EQ(control<QLabel>("poleAngleReadout")->text(), QStringLiteral("30°"));

    // Choosing the custom period adds its row at once.
    control<QComboBox>("planet")->setCurrentIndex(3);
    EXPECT_EQ(model->settings().planet, Planet::custom);
    EXPECT_EQ(control<QComboBox>("planet")->currentText(), QStringLiteral("Eigene Periode"));
    EXPECT_TRUE(shown("rotationPeriod"));
    control<QCheckBox>("derotate")->click();
    EXPECT_FALSE(model->settings().derotate);
    EXPECT_EQ(derotationRows(), (std::vector<bool>{true, false, false, false, false, false}));
}

TEST_F(AnalysisPanelTest, ThePoleAxisToggleAndSlider) {
    change([](StackSettings& s) { s.derotate = true; });
    auto* automatic = control<QCheckBox>("poleAutomatic");
    auto* slider = control<ScaledSlider>("poleAngle");
    auto* readout = control<QLabel>("poleAngleReadout");
    EXPECT_TRUE(automatic->isChecked());
    EXPECT_FALSE(model->settings().derotPoleAngle.has_value());

    // Off: the slider appears at its left end with 0 degrees.
    automatic->click();
    EXPECT_EQ(model->settings().derotPoleAngle, 0.0);
    EXPECT_TRUE(shown("poleAngle"));
    EXPECT_EQ(slider->value(), 0);
    EXPECT_EQ(readout->text(), QStringLiteral("0°"));

    // A key press takes its value at once.
    slider->setFocus();
    QTest::keyClick(slider, Qt::Key_End);
    EXPECT_EQ(model->settings().derotPoleAngle, 180.0);
    EXPECT_EQ(readout->text(), QStringLiteral("180°"));

    // A drag only moves the readout; its end takes the value.
    slider->setSliderDown(true);
    slider->setValue(906);
    EXPECT_EQ(readout->text(), QStringLiteral("91°"));
    EXPECT_EQ(model->settings().derotPoleAngle, 180.0);
    slider->setSliderDown(false);
    EXPECT_DOUBLE_EQ(*model->settings().derotPoleAngle, 90.6);

    // On again: measured; off and on again leaves it measured.
    automatic->click();
    EXPECT_FALSE(model->settings().derotPoleAngle.has_value());
    EXPECT_FALSE(shown("poleAngle"));
    automatic->click();
    automatic->click();
    EXPECT_FALSE(model->settings().derotPoleAngle.has_value());
}

TEST_F(AnalysisPanelTest, NumberFieldsReadTheLocaleAndRefuseWhatIsNoFiniteNumber) {
    change([](StackSettings& s) {
        s.derotate = true;
        s.planet = Planet::custom;
    });
    struct Case {
        QLocale locale;
        QString typed;
        double stored;  // the reference percentage afterwards
        QString shown;  // the field's text afterwards
    };
    const QLocale german(QLocale::German, QLocale::Germany);
    const QLocale english(QLocale::English, QLocale::UnitedStates);
    const Case cases[] = {
        {german, "12,5", 12.5, "12,5"},   {german, "inf", 12.5, "12,5"},    {german, "nan", 12.5, "12,5"},
        {german, "1e400", 12.5, "12,5"},  {german, "zehn", 12.5, "12,5"},   {german, "", 12.5, "12,5"},
        {german, "12.5", 12.5, "12,5"},   {german, " 20 ", 20, "20"},       {english, "7.25", 7.25, "7.25"},
        {english, "-inf", 7.25, "7.25"},  {english, "7,25", 7.25, "7.25"},  {english, "0.1", 0.1, "0.1"},
    };
    for (const Case& c : cases) {
        LocaleScope scope(c.locale);
        SCOPED_TRACE(c.typed.toStdString());
        auto* field = control<NumberField>("referencePercent");
        type(field, c.typed);
        EXPECT_EQ(model->settings().referencePercent, c.stored);
        EXPECT_EQ(field->text(), c.shown);
    }

    // The rotation period and the latitude parse alike.
    LocaleScope scope(german);
    type(control<NumberField>("rotationPeriod"), "10,656");
    type(control<NumberField>("subEarthLatitude"), "-3,5");
    EXPECT_EQ(model->settings().rotationPeriodH, 10.656);
    EXPECT_EQ(model->settings().subEarthLat, -3.5);
    type(control<NumberField>("subEarthLatitude"), "nan");
    EXPECT_EQ(model->settings().subEarthLat, -3.5);

    // A value the model gets elsewhere shows in the locale's form.
    change([](StackSettings& s) { s.referencePercent = 33.75; });
    EXPECT_EQ(control<NumberField>("referencePercent")->text(), QStringLiteral("33,75"));
}

TEST_F(AnalysisPanelTest, TypedTextIsHandedInWhenTheFocusLeaves) {
    panel()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel()));
    auto* field = control<NumberField>("referencePercent");
    field->setFocus();
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("25"));
    EXPECT_EQ(model->settings().referencePercent, 10.0); // still typing
    model->setSettings(model->settings()); // a redraw keeps the typed text
    EXPECT_EQ(field->text(), QStringLiteral("25"));
    control<QPushButton>("analyzeButton")->setFocus();
    EXPECT_EQ(model->settings().referencePercent, 25.0);

    // A window closing with text typed: the going panel takes nothing.
    field->setFocus();
    QTest::keyClicks(field, QStringLiteral("7"));
    views.clear();
    panel_ = nullptr;
    settle();
    EXPECT_EQ(model->settings().referencePercent, 25.0);
}

TEST_F(AnalysisPanelTest, TheNoiseStepperAndItsLabel) {
    auto* stepper = control<QSpinBox>("noiseRobust");
    const QLabel* label = nullptr;
    for (const QLabel* candidate : panel()->findChildren<QLabel*>())
        if (candidate->text().startsWith(QStringLiteral("Rauschrobustheit"))) label = candidate;
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->text(), QStringLiteral("Rauschrobustheit: 3"));
    for (int i = 0; i < 10; ++i) stepper->stepUp();
    EXPECT_EQ(model->settings().noiseRobust, 8);
    EXPECT_EQ(label->text(), QStringLiteral("Rauschrobustheit: 8"));
    for (int i = 0; i < 10; ++i) stepper->stepDown();
    EXPECT_EQ(model->settings().noiseRobust, 1);
    // A preset's value beyond the stepper is shown as it is and kept.
    change([](StackSettings& s) { s.noiseRobust = 12; });
    EXPECT_EQ(label->text(), QStringLiteral("Rauschrobustheit: 12"));
    EXPECT_EQ(model->settings().noiseRobust, 12);
}

TEST_F(AnalysisPanelTest, TheButtonStartsTheRunAndOnlyTheRunWaits) {
    latch();
    model->open(planet("held.latched", 8));
    useQuickSettings();
    auto* analyze = control<QPushButton>("analyzeButton");
    EXPECT_FALSE(shown("qualityChart"));
    model->cancelFlagUnsafe() = true;

    latch().holdOtherThreads();
    QTest::mouseClick(analyze, Qt::LeftButton);
    ASSERT_TRUE(model->busy());
    EXPECT_FALSE(model->cancelFlagUnsafe().load());
    ASSERT_TRUE(latch().waitForBlockedReads(1));
    EXPECT_FALSE(analyze->isEnabled());
    // The settings stay editable: the next run takes them.
    EXPECT_TRUE(control<QSpinBox>("noiseRobust")->isEnabled());
    EXPECT_TRUE(control<NumberField>("referencePercent")->isEnabled());
    control<QSpinBox>("noiseRobust")->stepUp();
    EXPECT_EQ(model->settings().noiseRobust, 4);

    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(analyze->isEnabled());
    EXPECT_TRUE(shown("qualityChart"));
}

TEST_F(AnalysisPanelTest, TheDerotationNoteOfAnAnalysedCapture) {
    model->open(planet("planet.ser", 8));
    useQuickSettings();
    change([](StackSettings& s) { s.derotate = true; });
    EXPECT_FALSE(shown("derotationNote"));
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(model->sessionFigures().analyzed);
    auto* note = control<QLabel>("derotationNote");
    // The little planet has no time stamps: nothing measured, shown in orange.
    ASSERT_TRUE(shown("derotationNote"));
    EXPECT_EQ(note->text(), QStringLiteral("Derotation braucht Zeitstempel je Frame (SER mit Zeitstempeln oder Bilder "
                                           "mit DATE-OBS)"));
    EXPECT_EQ(note->palette().color(QPalette::WindowText), QColor(255, 149, 0));
    // With derotation off the note goes, though the session keeps it.
    control<QCheckBox>("derotate")->click();
    EXPECT_FALSE(shown("derotationNote"));
}

TEST_F(AnalysisPanelTest, TheAssistantButtonNeedsAnAnalysedCaptureAndTheAssistant) {
    model->aiPrefs()->setEnabled(true);
    settle();
    EXPECT_FALSE(shown("advisorButton")); // no capture
    model->open(planet("fresh.ser"));
    EXPECT_FALSE(shown("advisorButton")); // not analysed
    analyse("analysed.ser");
    EXPECT_TRUE(shown("advisorButton"));
    auto* button = control<QPushButton>("advisorButton");
    EXPECT_EQ(button->text(), QStringLiteral("Einstellungen mit KI optimieren"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_FALSE(button->toolTip().isEmpty());

    // The settings window's switch reaches the button.
    model->aiPrefs()->setEnabled(false);
    settle();
    EXPECT_FALSE(shown("advisorButton"));
    model->aiPrefs()->setEnabled(true);
    settle();
    EXPECT_TRUE(shown("advisorButton"));

    // Another capture, not yet analysed: gone again.
    model->open(planet("next.ser"));
    EXPECT_FALSE(shown("advisorButton"));
}

TEST_F(AnalysisPanelTest, EnglishTexts) {
    L10n::setOverride(L10n::Language::en);
    EXPECT_EQ(control<QLabel>("panelTitle")->text(), QStringLiteral("2. Analyze quality"));
    EXPECT_EQ(control<QPushButton>("analyzeButton")->text(), QStringLiteral("Analyze"));
    EXPECT_EQ(control<QGroupBox>("derotationBox")->title(), QStringLiteral("Derotation"));
    EXPECT_EQ(control<QCheckBox>("poleAutomatic")->text(), QStringLiteral("Pole axis automatic (cloud belts)"));
    EXPECT_EQ(control<QComboBox>("planet")->itemText(3), QStringLiteral("Custom period"));
}

} // namespace
} // namespace fennik::test
