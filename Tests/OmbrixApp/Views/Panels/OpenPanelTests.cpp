// The opening step's panel: which groups show, the capture's details, the
// colour layout and demosaicing pickers, white balance and its gain
// sliders, the calibration box, the frame-range steppers, the recent-files
// list and its existence checks, and the controls a running pass locks.

#include "Support/App/ViewTest.hpp"

#include "Views/Desktop/FileExistence.hpp"
#include "Views/Panels/OpenPanel.hpp"
#include "Views/Panels/RecentFilesBox.hpp"
#include "Views/Controls/Style.hpp"
#include "Views/Controls/WhiteBalanceControls.hpp"

#include "Engine/Calibration.hpp"
#include "Support/SERBuilder.hpp"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTest>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace fennik::test {
namespace {

// Answers like the real check, except for files it is told to hold: those
// wait, as on a network volume whose server has gone, until released.
class HoldingChecker {
public:
    // State shared by the test and every copy of the checker function; calls is atomic because the
    // checker runs on worker threads.
    struct Gate {
        std::mutex lock;
        std::condition_variable opened;
        bool open = false;
        std::atomic<int> calls{0};
    };

    explicit HoldingChecker(std::filesystem::path held) : held_(std::move(held)) {}

    // The lambda captures the shared_ptr by value, so the gate lives as long as any copy of the
    // checker, even after this object drops it.
    FileExistence::Checker checker() const {
        return [gate = gate_, held = held_](const std::filesystem::path& file) {
            // Every call is counted, held or not, before any waiting.
            ++gate->calls;
            // Only the held path blocks; every other path is answered at once.
            if (file == held) {
                std::unique_lock<std::mutex> wait(gate->lock);
                // The predicate wait copes with spurious wakeups and with a release that comes
                // before the wait starts.
                gate->opened.wait(wait, [&] { return gate->open; });
            }
            std::error_code error;
            // The error_code overload makes an unreachable path answer false instead of throwing.
            return std::filesystem::exists(file, error);
        };
    }
    // open is set under the lock before notifying, so a waiter between its check and its sleep
    // cannot miss the release.
    void release() {
        {
            const std::lock_guard<std::mutex> hold(gate_->lock);
            gate_->open = true;
        }
        gate_->opened.notify_all();
    }
    int calls() const { return gate_->calls.load(); }
    // A weak_ptr lets the test watch when the gate dies without keeping it alive.
    std::weak_ptr<Gate> gate() const { return gate_; }
    // Drops the test's own hold on the gate: only the checkers' copies are left.
    void forget() { gate_.reset(); }

private:
    std::filesystem::path held_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Fixture that builds the OpenPanel lazily against the current model and its own FileExistence.
class OpenPanelTest : public ViewTest {
protected:
    OpenPanel* panel() {
        if (!panel_) {
            // Built on first use, so a test may replace model before the panel binds to it.
            panel_ = make<OpenPanel>(*model, existence);
            panel_->resize(360, 1200);
            panel_->show();
        }
        return panel_;
    }

    template <class T = QWidget>
    T* find(const char* name) {
        // A failed lookup is reported with the object name it searched for.
        T* found = child<T>(*panel(), name);
        EXPECT_TRUE(found) << name;
        return found;
    }
    // Visibility is relative to the panel, so a widget hidden by a parent group inside the panel
    // counts as not shown.
    bool shown(const char* name) { return find(name)->isVisibleTo(panel()); }

    // A choice made by the user: the picker's current item and its signal.
    static void choose(QComboBox* picker, int index) {
        // setCurrentIndex alone does not emit activated, the signal for a user's pick; emitting it
        // as well makes this act like a real choice.
        picker->setCurrentIndex(index);
        Q_EMIT picker->activated(index);
    }

    // A colour capture of `frames` frames, optionally with a camera name and
    // a start time (Unix seconds).
    std::filesystem::path colourCapture(const std::string& name, int frames, const std::string& camera = {},
                                        double startSeconds = 0) {
        // A 24 by 16, 8-bit capture, matching the format line the file group is expected to show.
        SERBuilder builder = numberedFrames(24, 16, frames, 8).builder();
        builder.instrument = camera;
        // Only a positive start sets a date; 0 leaves the builder's own value, which shows as no
        // start line.
        if (startSeconds > 0) builder.dateTimeUTC = serTicks(startSeconds);
        const auto path = files.path() / name;
        builder.write(path);
        return path;
    }

    // Existence answers the panel's recent list uses.
    FileExistence existence;
    OpenPanel* panel_ = nullptr;
};

// The groups that stand for an open capture, and the continue button.
constexpr const char* captureItems[] = {"fileBox", "calibrationBox", "colorBox", "stabilizationBox", "frameRangeBox",
                                        "continueButton"};

TEST_F(OpenPanelTest, WithoutACaptureOrRecentFilesOnlyTheOpeningItemsShow) {
    EXPECT_EQ(find<QLabel>("panelTitle")->text(), QStringLiteral("1. Aufnahme öffnen"));
    EXPECT_TRUE(shown("openCaptureButton"));
    EXPECT_EQ(find<QPushButton>("openCaptureButton")->text(), QStringLiteral("Aufnahme öffnen (SER/AVI/Ordner) …"));
    EXPECT_TRUE(shown("dropHint"));
    EXPECT_FALSE(shown("recentBox"));
    // Without a capture, none of the capture groups or the continue button show.
    for (const char* name : captureItems) EXPECT_FALSE(shown(name)) << name;

    // The open button asks the dialog service for one file.
    QTest::mouseClick(find<QPushButton>("openCaptureButton"), Qt::LeftButton);
    EXPECT_EQ(fakes.dialogs->openRequests.size(), 1u);
}

TEST_F(OpenPanelTest, OpeningACaptureSwapsTheRecentFilesForTheCaptureGroups) {
    const auto first = colourCapture("first.ser", 3);
    // Opening two captures stores them as recent files; the new model reads that list and holds no
    // capture.
    model->open(first);
    model->open(colourCapture("second.ser", 3));
    model = std::make_unique<AppModel>(fakes.services()); // starts with the stored list, no capture
    EXPECT_TRUE(shown("recentBox"));
    for (const char* name : captureItems) EXPECT_FALSE(shown(name)) << name;

    // Opening a capture hides the recent list and shows every capture group, while the open button
    // and drop hint stay.
    model->open(first);
    EXPECT_FALSE(shown("recentBox"));
    for (const char* name : captureItems) EXPECT_TRUE(shown(name)) << name;
    EXPECT_TRUE(shown("openCaptureButton"));
    EXPECT_TRUE(shown("dropHint"));

    // Continue moves the model to the analyze step.
    QTest::mouseClick(find<QPushButton>("continueButton"), Qt::LeftButton);
    EXPECT_EQ(model->step(), Step::analyze);
}

TEST_F(OpenPanelTest, TheFileGroupShowsTheCapturesDetailsWithItsStartInUTC) {
    // 2024-05-01 21:03:04 UTC, shown in a zone five and a half hours ahead.
    const char* zone = std::getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    // A POSIX TZ string; tzset makes the C library's local-time functions use it, while the
    // expected text stays in UTC.
    setenv("TZ", "IST-05:30", 1);
    tzset();
    const QLocale savedLocale;
    // A German default locale gives a short date of day, month and two-digit year.
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));

    struct Case {
        const char* file;
        std::string camera;
        double start;
        QString startText; // empty: no start line
    };
    const Case cases[] = {
        {"dated.ser", "ZWO ASI462MC", 1714597384.0, QStringLiteral("01.05.24 21:03:04")},
        {"undated.ser", "", 0, QString()},
    };
    for (const Case& c : cases) {
        model->open(colourCapture(c.file, 5, c.camera, c.start));
        // The camera line shows even with an empty camera name; the start line only when a start
        // was written.
        EXPECT_EQ(find<QLabel>("fileName")->text(), QString::fromLatin1(c.file));
        EXPECT_EQ(find<QLabel>("fileFormat")->text(), QStringLiteral("24 × 16, 8 bit"));
        EXPECT_EQ(find<QLabel>("fileFrames")->text(), QStringLiteral("5"));
        EXPECT_EQ(find<QLabel>("fileCamera")->text(), QString::fromStdString(c.camera)) << c.file;
        EXPECT_TRUE(shown("fileCamera")) << c.file;
        EXPECT_EQ(shown("fileStart"), !c.startText.isEmpty()) << c.file;
        if (!c.startText.isEmpty()) {
            EXPECT_EQ(find<QLabel>("fileStart")->text(), c.startText);
        }
        EXPECT_FALSE(shown("cacheNote")) << c.file;
    }

    // A locale whose short date names the month still gets a numeric one.
    QLocale::setDefault(QLocale::c());
    // Under the C locale the start text is year-month-day with time; NaN gives an empty text.
    EXPECT_EQ(OpenPanel::startText(1714597384.0), QStringLiteral("2024-05-01 21:03:04"));
    EXPECT_EQ(OpenPanel::startText(NAN), QString());

    // Locale and TZ are put back, or TZ is unset if it had no value, so later tests run in the
    // usual zone.
    QLocale::setDefault(savedLocale);
    if (zone)
        setenv("TZ", savedZone.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST_F(OpenPanelTest, ChoosingMonoReloadsTheFrameAndHidesTheWhiteBalance) {
    model->open(colourCapture("rggb.ser", 3));
    auto* pattern = find<QComboBox>("patternPicker");
    QStringList choices;
    for (int i = 0; i < pattern->count(); ++i) choices << pattern->itemText(i);
    // The first entry, "from file", names the file's own pattern in brackets; Mono and four Bayer
    // patterns follow.
    EXPECT_EQ(choices, QStringList({"Aus Datei (RGGB)", "Mono", "RGGB", "GRBG", "GBRG", "BGGR"}));
    EXPECT_EQ(pattern->currentIndex(), 0);
    EXPECT_TRUE(shown("whiteBalanceBox"));
    // A colour frame holds three values per pixel, a mono frame one.
    const size_t pixels = 24 * 16;
    ASSERT_TRUE(model->lastFrame());
    EXPECT_EQ(model->lastFrame()->data.size(), 3 * pixels);

    // Picking Mono sets colorOverride to 0, makes the session's effective colour mono, and reloads
    // the frame at once with one value per pixel.
    choose(pattern, 1);
    EXPECT_EQ(model->colorOverride(), 0);
    EXPECT_EQ(model->session()->ser->effectiveColor(), SERColor::mono);
    EXPECT_EQ(model->lastFrame()->data.size(), pixels);
    EXPECT_FALSE(shown("whiteBalanceBox"));

    // Another Bayer pattern brings it back, and so does the file's own.
    choose(pattern, 5);
    EXPECT_EQ(model->colorOverride(), 11);
    EXPECT_TRUE(shown("whiteBalanceBox"));
    choose(pattern, 1);
    // Going through Mono first makes the return to the file's pattern (override -1) a real change
    // that reloads colour data.
    choose(pattern, 0);
    EXPECT_EQ(model->colorOverride(), -1);
    EXPECT_EQ(model->session()->ser->effectiveColor(), SERColor::rggb);
    EXPECT_EQ(model->lastFrame()->data.size(), 3 * pixels);
    EXPECT_TRUE(shown("whiteBalanceBox"));

    // A mono capture has no white balance to offer.
    model->open(writeCapture(numberedFrames(24, 16, 3), "mono.ser"));
    // Reopening a mono capture relabels the first entry.
    EXPECT_EQ(pattern->itemText(0), QStringLiteral("Aus Datei (Mono)"));
    EXPECT_FALSE(shown("whiteBalanceBox"));
}

TEST_F(OpenPanelTest, TheMethodPickerGivesTheMethodToTheSessionAtOnce) {
    model->open(colourCapture("rggb.ser", 3));
    auto* method = find<QComboBox>("methodPicker");
    ASSERT_EQ(method->count(), 2);
    EXPECT_EQ(method->itemText(0), qtext(label(DebayerMethod::bilinear)));
    // The picker's index follows the stored method; 1 - current picks the other of the two.
    EXPECT_EQ(method->currentIndex(), model->settings().debayer == DebayerMethod::bilinear ? 0 : 1);
    const int other = 1 - method->currentIndex();
    const auto before = model->image();
    choose(method, other);
    // allDebayerMethods is in picker order.
    const DebayerMethod chosen = allDebayerMethods[other];
    EXPECT_EQ(model->settings().debayer, chosen);
    EXPECT_EQ(model->session()->settings.debayer, chosen);
    // The image changes, so the choice reaches the session at once and not only at the next run.
    EXPECT_NE(model->image(), before); // shown again
}

TEST_F(OpenPanelTest, TheGainSliderRunsOverTheLogarithmOfTheGain) {
    struct Case {
        float gain;
        int position;
    };
    // Position is 100 × log2(gain), clamped to ±200: gain 2 gives 100 and 0.25 gives -200; 10
    // clamps to 200; 0.01 and 0 clamp to -200; NaN gives 0.
    const Case cases[] = {{1.0f, 0}, {0.25f, -200}, {4.0f, 200}, {2.0f, 100},
                          {10.0f, 200}, {0.01f, -200}, {0.0f, -200}, {NAN, 0}};
    for (const Case& c : cases) EXPECT_EQ(WhiteBalanceControls::sliderPosition(c.gain), c.position) << c.gain;
    // gainAt is the inverse, 2 to the power of position / 100, with positions past 200 held at
    // gain 4.
    EXPECT_FLOAT_EQ(WhiteBalanceControls::gainAt(0), 1.0f);
    EXPECT_FLOAT_EQ(WhiteBalanceControls::gainAt(-200), 0.25f);
    EXPECT_FLOAT_EQ(WhiteBalanceControls::gainAt(200), 4.0f);
    EXPECT_FLOAT_EQ(WhiteBalanceControls::gainAt(900), 4.0f);
}

TEST_F(OpenPanelTest, ManualWhiteBalanceShowsBothGainsAndTakesAValueOnRelease) {
    model->open(colourCapture("rggb.ser", 3));
    auto* mode = find<QComboBox>("whiteBalanceMode");
    EXPECT_EQ(mode->itemText(0), QStringLiteral("Aus"));
    EXPECT_FALSE(shown("redGain"));
    EXPECT_FALSE(shown("wbNote"));

    // Index 2 is manual, as the next line asserts.
    choose(mode, 2);
    ASSERT_EQ(model->settings().whiteBalance, WhiteBalanceMode::manual);
    EXPECT_TRUE(shown("redGain"));
    EXPECT_TRUE(shown("blueGain"));
    EXPECT_TRUE(shown("wbNote"));
    auto* red = find<QSlider>("redGainSlider");
    // Position 0 is gain 1, shown with two decimals.
    EXPECT_EQ(red->value(), 0);
    EXPECT_EQ(find<QLabel>("redGainValue")->text(), QStringLiteral("1.00"));
    EXPECT_EQ(model->session()->settings.whiteBalance, WhiteBalanceMode::manual);
    // The info line shows red and blue with two decimals and green as a fixed 1.
    EXPECT_EQ(find<QLabel>("wbInfo")->text(), QStringLiteral("R 1.00 · G 1 · B 1.00"));

    // Keys take the value at once: fully left, fully right.
    red->setFocus();
    // Home and End jump to the slider's ends (-200 and 200, gains 0.25 and 4); keys update the
    // settings and the session at once.
    QTest::keyClick(red, Qt::Key_Home);
    EXPECT_FLOAT_EQ(model->settings().wbRed, 0.25f);
    EXPECT_EQ(find<QLabel>("redGainValue")->text(), QStringLiteral("0.25"));
    EXPECT_FLOAT_EQ(model->session()->settings.wbRed, 0.25f);
    EXPECT_EQ(find<QLabel>("wbInfo")->text(), QStringLiteral("R 0.25 · G 1 · B 1.00"));
    QTest::keyClick(red, Qt::Key_End);
    EXPECT_FLOAT_EQ(model->settings().wbRed, 4.0f);
    EXPECT_EQ(find<QLabel>("redGainValue")->text(), QStringLiteral("4.00"));

    // A drag shows its number as it goes and is taken when let go.
    auto* blue = find<QSlider>("blueGainSlider");
    // While the slider is held down, moving it updates only the value label (2.00 at position
    // 100); settings take the value on release.
    blue->setSliderDown(true);
    blue->setSliderPosition(100);
    EXPECT_FLOAT_EQ(model->settings().wbBlue, 1.0f);
    EXPECT_EQ(find<QLabel>("blueGainValue")->text(), QStringLiteral("2.00"));
    blue->setSliderDown(false);
    EXPECT_FLOAT_EQ(model->settings().wbBlue, 2.0f);
    EXPECT_EQ(find<QLabel>("wbInfo")->text(), QStringLiteral("R 4.00 · G 1 · B 2.00"));

    // Choosing Off hides the gains, the note and the info line.
    choose(mode, 0);
    EXPECT_FALSE(shown("redGain"));
    EXPECT_FALSE(shown("wbNote"));
    EXPECT_FALSE(shown("wbInfo"));
}

TEST_F(OpenPanelTest, TheFrameSteppersFollowTheCapturesLength) {
    struct Case {
        int frames;
        int firstMaximum;
        int lastMaximum;
    };
    // For one frame both maxima are 0; for 500 frames the first stepper stops at 498 and the last
    // at 499.
    for (const Case c : {Case{1, 0, 0}, Case{500, 498, 499}}) {
        model->open(writeCapture(numberedFrames(8, 8, c.frames), "frames" + std::to_string(c.frames) + ".ser"));
        auto* first = find<QSpinBox>("firstFrame");
        auto* last = find<QSpinBox>("lastFrame");
        EXPECT_EQ(first->minimum(), 0) << c.frames;
        EXPECT_EQ(first->maximum(), c.firstMaximum) << c.frames;
        EXPECT_EQ(last->minimum(), -1) << c.frames;
        EXPECT_EQ(last->maximum(), c.lastMaximum) << c.frames;
        EXPECT_EQ(first->text(), QStringLiteral("Erster: 0")) << c.frames;
        // -1 on the last stepper means up to the end and shows as "Ende".
        EXPECT_EQ(last->text(), QStringLiteral("Letzter: Ende")) << c.frames;

        // Stepping up from -1 gives frame 0, shown as a number; stepping back down restores -1 and
        // "Ende".
        last->stepBy(1);
        EXPECT_EQ(model->settings().lastFrame, 0) << c.frames;
        EXPECT_EQ(last->text(), QStringLiteral("Letzter: 0")) << c.frames;
        last->stepBy(-1);
        EXPECT_EQ(model->settings().lastFrame, -1) << c.frames;
        EXPECT_EQ(last->text(), QStringLiteral("Letzter: Ende")) << c.frames;
        // An oversized step clamps to the first stepper's maximum.
        first->stepBy(1000);
        EXPECT_EQ(model->settings().firstFrame, c.firstMaximum) << c.frames;
    }
}

TEST_F(OpenPanelTest, TheStabilisationChoiceEditsTheSettings) {
    model->open(writeCapture(numberedFrames(8, 8, 3), "planet.ser"));
    auto* planet = find<QRadioButton>("planetMode");
    auto* surface = find<QRadioButton>("surfaceMode");
    // The radio buttons start out matching the stored align mode.
    EXPECT_EQ(planet->isChecked(), model->settings().alignMode == StackSettings::AlignMode::planet);
    QTest::mouseClick(surface, Qt::LeftButton);
    EXPECT_EQ(model->settings().alignMode, StackSettings::AlignMode::surface);
    QTest::mouseClick(planet, Qt::LeftButton);
    EXPECT_EQ(model->settings().alignMode, StackSettings::AlignMode::planet);
    // A change from elsewhere (a preset) shows.
    StackSettings settings = model->settings();
    settings.alignMode = StackSettings::AlignMode::surface;
    model->setSettings(settings);
    EXPECT_TRUE(surface->isChecked());
}

// The capture's and the calibration's names are help texts too; one that
// looks like markup must read as it is, not be rendered.
TEST_F(OpenPanelTest, NamesThatLookLikeMarkupShowAsTheyAreInTheirHelpTexts) {
    // Plain text stays as is; text Qt would render as rich text is turned into what the user would
    // read.
    auto shownText = [](const QString& toolTip) {
        if (!Qt::mightBeRichText(toolTip)) return toolTip;
        QTextDocument document;
        document.setHtml(toolTip);
        return document.toPlainText();
    };
    // The file name holds tags and an ampersand; its tooltip must read exactly as written.
    model->open(writeCapture(numberedFrames(24, 16, 3), "<b>Jupiter<i> & Io.ser"));
    EXPECT_EQ(shownText(find<QLabel>("fileName")->toolTip()), QStringLiteral("<b>Jupiter<i> & Io.ser"));

    Calibration master(24, 16, 1);
    // A dark frame of zeros is enough to save a loadable master, here under a name with markup.
    master.setDark(std::vector<float>(24 * 16, 0.0f));
    const auto file = files.path() / "<u>master & dark.qvcal";
    master.save(file);
    model->loadCalibration(file);
    ASSERT_EQ(model->calibrationURL(), file);
    // The calibration tooltip is the full path of the file.
    EXPECT_EQ(shownText(find<QLabel>("calibrationName")->toolTip()), QString::fromStdString(file.string()));
}

TEST_F(OpenPanelTest, TheCalibrationBoxShowsTheHeldCalibrationAndRemovesIt) {
    model->open(writeCapture(numberedFrames(24, 16, 3), "mono.ser"));
    // With no calibration, the hint and the build and load buttons show; name, info and remove are
    // hidden.
    EXPECT_TRUE(shown("calibrationHint"));
    EXPECT_FALSE(shown("calibrationName"));
    EXPECT_FALSE(shown("calibrationInfo"));
    EXPECT_FALSE(shown("removeCalibration"));
    EXPECT_TRUE(shown("buildCalibration"));
    EXPECT_TRUE(shown("loadCalibration"));

    Calibration master(24, 16, 1);
    master.setDark(std::vector<float>(24 * 16, 0.0f));
    const auto file = files.path() / "master.qvcal";
    master.save(file);
    // The fake dialog answers the load button with the saved master.
    fakes.dialogs->openAnswers.push_back({file});
    QTest::mouseClick(find<QPushButton>("loadCalibration"), Qt::LeftButton);
    ASSERT_EQ(model->calibrationURL(), file);
    EXPECT_FALSE(shown("calibrationHint"));
    EXPECT_TRUE(shown("calibrationName"));
    EXPECT_EQ(find<QLabel>("calibrationName")->text(), QStringLiteral("master.qvcal"));
    // The info line gives size, whether a dark and a flat are present, and the count of bad
    // pixels.
    EXPECT_EQ(find<QLabel>("calibrationInfo")->text(), QStringLiteral("24×16 · Dark: ja · Flat: nein · 0 Fehlpixel"));
    EXPECT_TRUE(shown("removeCalibration"));

    // Removing clears both the model's URL and the session's calibration.
    QTest::mouseClick(find<QPushButton>("removeCalibration"), Qt::LeftButton);
    EXPECT_FALSE(model->calibrationURL());
    EXPECT_FALSE(model->session()->calibration());
    EXPECT_TRUE(shown("calibrationHint"));
    EXPECT_FALSE(shown("calibrationName"));
    EXPECT_FALSE(shown("removeCalibration"));

    // "Erstellen …" asks for the dark video first.
    QTest::mouseClick(find<QPushButton>("buildCalibration"), Qt::LeftButton);
    ASSERT_EQ(fakes.dialogs->openRequests.size(), 3u); // the load, then the dark and the flat (both cancelled)
}

// A held calibration that the open capture cannot take is described and
// said not to be applied, in either language; one that fits is not.
TEST_F(OpenPanelTest, TheCalibrationBoxSaysWhenTheHeldCalibrationIsNotApplied) {
    Calibration master(24, 16, 1);
    master.setDark(std::vector<float>(24 * 16, 0.0f));
    const auto file = files.path() / "master.qvcal";
    master.save(file);
    // A 40 by 30 capture does not fit the 24 by 16 master: the model keeps it and describes it,
    // but the note says it is not applied.
    model->open(writeCapture(numberedFrames(40, 30, 3), "other.ser"));
    model->loadCalibration(file);
    ASSERT_EQ(model->calibrationURL(), file);
    EXPECT_EQ(find<QLabel>("calibrationInfo")->text(), QStringLiteral("24×16 · Dark: ja · Flat: nein · 0 Fehlpixel"));
    EXPECT_TRUE(shown("calibrationNotApplied"));
    EXPECT_EQ(find<QLabel>("calibrationNotApplied")->text(),
              QStringLiteral("Kalibrierung nicht angewendet: passt nicht zur Aufnahmegröße"));

    // A capture of matching size gets the held calibration, and the note goes.
    model->open(writeCapture(numberedFrames(24, 16, 3), "mono.ser"));
    ASSERT_EQ(model->session()->calibration(), model->calibration());
    EXPECT_TRUE(shown("calibrationInfo"));
    EXPECT_FALSE(shown("calibrationNotApplied"));

    // A second panel built after switching to English shows the same note in English.
    L10n::setOverride(L10n::Language::en);
    OpenPanel english(*model, existence);
    model->open(writeCapture(numberedFrames(40, 30, 3), "other.ser"));
    auto* note = child<QLabel>(english, "calibrationNotApplied");
    ASSERT_TRUE(note);
    EXPECT_TRUE(note->isVisibleTo(&english));
    EXPECT_EQ(note->text(), QStringLiteral("Calibration not applied: does not match capture size"));
}

TEST_F(OpenPanelTest, TheRecentListShowsEightEntriesAndDimsMissingFiles) {
    // Twelve entries, every third on a drive that is not there.
    nlohmann::json stored = nlohmann::json::array();
    std::vector<std::filesystem::path> paths;
    for (int i = 0; i < 12; ++i) {
        std::filesystem::path path;
        // Every third path, from index 1, lies in a directory that is never created.
        if (i % 3 == 1) {
            path = files.path() / "unplugged" / ("lost" + std::to_string(i) + ".ser");
        } else {
            path = writeCapture(numberedFrames(8, 8, 2), "kept" + std::to_string(i) + ".ser");
        }
        paths.push_back(path);
        stored.push_back(path.string());
    }
    store().set("recentFiles", stored);
    // The new model reads the twelve stored paths.
    model = std::make_unique<AppModel>(fakes.services());

    auto* box = find<RecentFilesBox>("recentBox");
    ASSERT_TRUE(shown("recentBox"));
    EXPECT_EQ(box->title(), QStringLiteral("Zuletzt geöffnet"));
    const QList<QAbstractButton*> entries = box->entries();
    // Only maxEntries of the twelve are listed.
    ASSERT_EQ(entries.size(), RecentFilesBox::maxEntries);
    for (int i = 0; i < entries.size(); ++i)
        ASSERT_TRUE(QTest::qWaitFor([&] { return !existence.checking(paths[size_t(i)]); })) << i;
    for (int i = 0; i < entries.size(); ++i) {
        const bool missing = i % 3 == 1;
        const QString full = pathText(paths[size_t(i)]);
        EXPECT_EQ(entries[i]->text(), fileNameText(paths[size_t(i)])) << i;
        EXPECT_EQ(entries[i]->property("missing").toBool(), missing) << i;
        // A missing entry's tooltip puts a not-found note before the full path.
        EXPECT_EQ(entries[i]->toolTip(),
                  missing ? QStringLiteral("Nicht gefunden (Laufwerk nicht verbunden?): ") + full : full)
            << i;
    }

    // A missing file can still be clicked; the model says why it did not open.
    QTest::mouseClick(entries[1], Qt::LeftButton);
    EXPECT_FALSE(model->session());
    EXPECT_TRUE(model->message().startsWith(QStringLiteral("Fehler: "))) << model->message().toStdString();
    QTest::mouseClick(entries[2], Qt::LeftButton);
    ASSERT_TRUE(model->session());
    EXPECT_EQ(model->session()->ser->url().filename(), paths[2].filename());
    EXPECT_FALSE(shown("recentBox"));
}

TEST_F(OpenPanelTest, AFileOnADeadMountCountsAsMissingWithoutHoldingTheWindow) {
    const auto kept = writeCapture(numberedFrames(8, 8, 2), "kept.ser");
    const auto stuck = files.path() / "mount" / "stuck.ser";
    store().set("recentFiles", nlohmann::json::array({stuck.string(), kept.string()}));
    model = std::make_unique<AppModel>(fakes.services());
    // The checker blocks on the stuck path, so its entry must turn missing while the check still
    // hangs.
    HoldingChecker checker(stuck);
    auto patient = std::make_unique<FileExistence>(checker.checker(), 0);
    auto* box = make<RecentFilesBox>(*model, *patient);
    ASSERT_EQ(box->entries().size(), 2);

    // The window goes on; the hanging check runs out of patience.
    QTRY_VERIFY(box->entries()[0]->property("missing").toBool());
    QTRY_VERIFY(!patient->checking(kept));
    EXPECT_FALSE(box->entries()[1]->property("missing").toBool());
    // No second thread joins a check that still hangs.
    const int calls = checker.calls();
    patient->check(stuck);
    EXPECT_EQ(checker.calls(), calls);
    EXPECT_TRUE(patient->checking(stuck));

    // The list and its answers go while the check still hangs; the late
    // answer then finds nobody.
    views.clear();
    patient.reset();
    const std::weak_ptr<HoldingChecker::Gate> gate = checker.gate();
    // After release and forget, only the worker's copy of the lambda holds the gate, so its expiry
    // shows that the worker has let go.
    checker.release();
    checker.forget();
    // The worker's copy of the checker goes when its thread is done.
    QTRY_VERIFY(gate.expired());
    // Runs any queued late answer, which must find nothing left to update.
    settle();
}

TEST_F(OpenPanelTest, TheListAsksAgainEachTimeItIsShown) {
    const auto kept = writeCapture(numberedFrames(8, 8, 2), "kept.ser");
    store().set("recentFiles", nlohmann::json::array({kept.string()}));
    model = std::make_unique<AppModel>(fakes.services());
    FileExistence answers;
    auto* box = show<RecentFilesBox>(QSize(360, 120), *model, answers);
    ASSERT_EQ(box->entries().size(), 1);
    const auto missing = [&] { return box->entries()[0]->property("missing").toBool(); };
    // Waits for the first answer: the file exists.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.checking(kept); }));
    EXPECT_FALSE(missing());

    // Deleted while the program runs: shown again, the line dims.
    std::filesystem::remove(kept);
    box->hide();
    box->show();
    EXPECT_TRUE(QTest::qWaitFor(missing));

    // Back again, and the user comes back to the window from elsewhere.
    writeCapture(numberedFrames(8, 8, 2), "kept.ser");
    // Another window takes the focus; coming back to the box starts another check, which finds the
    // restored file.
    QWidget elsewhere;
    elsewhere.show();
    elsewhere.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&elsewhere));
    box->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(box));
    EXPECT_TRUE(QTest::qWaitFor([&] { return !missing(); }));
}

TEST_F(OpenPanelTest, ALateAnswerStillCounts) {
    const auto late = writeCapture(numberedFrames(8, 8, 2), "late.ser");
    HoldingChecker checker(late);
    // While the check is held, the state reads missing; after release the late answer replaces it
    // with present and checking ends.
    FileExistence patient(checker.checker(), 0);
    patient.check(late);
    QTRY_COMPARE(patient.state(late), FileExistence::State::missing);
    checker.release();
    QTRY_COMPARE(patient.state(late), FileExistence::State::present);
    EXPECT_FALSE(patient.checking(late));
}

TEST_F(OpenPanelTest, WhileARunHoldsTheSessionOnlyItsWritingControlsAreLocked) {
    latch(); // the reader of ".latched" files, before the capture opens
    model->open(planet("held.latched", 6));
    useQuickSettings();
    // Controls that write to the session, and so are locked during a run, against those that stay
    // live.
    const char* writing[] = {"patternPicker", "methodPicker", "whiteBalanceBox", "buildCalibration",
                             "loadCalibration", "removeCalibration"};
    const char* live[] = {"openCaptureButton", "planetMode", "surfaceMode", "firstFrame", "lastFrame",
                          "continueButton"};
    for (const char* name : writing) EXPECT_TRUE(find(name)->isEnabled()) << name;

    // The held analysis keeps the session in use until the latch is released.
    startHeldAnalysis();
    ASSERT_TRUE(model->sessionInUse());
    for (const char* name : writing) EXPECT_FALSE(find(name)->isEnabled()) << name;
    for (const char* name : live) EXPECT_TRUE(find(name)->isEnabled()) << name;
    // The settings still take edits (the next run uses them).
    find<QSpinBox>("firstFrame")->stepBy(2);
    EXPECT_EQ(model->settings().firstFrame, 2);

    // After the run ends and the model is idle, every writing control is enabled again.
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_FALSE(model->sessionInUse());
    for (const char* name : writing) EXPECT_TRUE(find(name)->isEnabled()) << name;
}

} // namespace
} // namespace fennik::test
