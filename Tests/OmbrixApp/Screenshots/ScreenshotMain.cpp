// Renders the main window into PNG files for a look at the layout without a
// display: ombrix_screenshots OUTDIR. Runs on the offscreen platform with a
// configuration folder of its own and generated captures, so nothing of the
// user's is read or changed.

#include "Model/AppModel.hpp"
#include "Views/Desktop/FileExistence.hpp"
#include "Views/Image/ImagePane.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Shell/MainWindow.hpp"
#include "Views/Shell/StepBar.hpp"
#include "Views/Panels/AssistantTab.hpp"
#include "Views/Desktop/DesktopDialogs.hpp"
#include "Views/Panels/ProposalSheet.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Engine/Calibration.hpp"
#include "Model/SessionFile.hpp"
#include "Support/FakeProvider.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/TempDir.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QPixmap>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int shotWidth = 1440;
constexpr int shotHeight = 900;

void settle() {
    for (int round = 0; round < 5; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCoreApplication::processEvents();
    }
}

bool shoot(QWidget& window, const std::filesystem::path& file) {
    settle();
    const bool saved = window.grab().save(QString::fromStdString(file.string()), "PNG");
    std::printf("%s %s\n", saved ? "wrote" : "FAILED", file.c_str());
    return saved;
}

// A desktop on which neither the file manager nor the folder handler can
// show files, and no other program can be started.
class NoFileManager final : public fennik::Desktop {
public:
    void reveal(const std::vector<std::filesystem::path>&, std::function<void()> failed,
                std::function<void()>) override {
        if (failed) failed();
    }
    bool openWith(const std::filesystem::path&, const std::filesystem::path&) override { return false; }
};

// A planet capture with a little jitter and varying blur, as seeing gives.
fennik::test::SyntheticCapture capture() {
    std::vector<fennik::test::FrameMotion> motion;
    for (int k = 0; k < 24; ++k)
        motion.push_back({1.5 * ((k * 7) % 5 - 2), 1.0 * ((k * 3) % 5 - 2), 0.4 + 0.15 * (k % 6)});
    return fennik::test::planetCapture(640, 480, 150, motion, 7);
}

// A Bayer (RGGB) capture of a reddish disc, for the colour controls.
fennik::test::SyntheticCapture colourCapture() {
    std::vector<fennik::test::FrameMotion> motion;
    for (int k = 0; k < 12; ++k) motion.push_back({1.0 * ((k * 5) % 3 - 1), 1.0 * ((k * 2) % 3 - 1), 0.5});
    return fennik::test::colourPlanetCapture(480, 360, 110, motion, {}, true, 3);
}

// The assistant's key in memory (the user's keyring is never asked) and the
// real connection test against a fake provider on 127.0.0.1.
class ShotBackend final : public fennik::AssistantTab::Backend {
public:
    std::optional<std::string> readKey(fennik::SettingsAdvisor::Provider) override { return "sk-screenshot-key"; }
    void storeKey(fennik::SettingsAdvisor::Provider, const std::string&) override {}
    fennik::SettingsAdvisor::ConnectionTest testConnection(fennik::SettingsAdvisor::Provider provider,
                                                           const std::string& endpoint,
                                                           const std::string& key) override {
        return fennik::SettingsAdvisor::testConnection(provider, endpoint, key);
    }
};

// A desktop without a keyring: every key read and store fails as libsecret
// does when no secret service answers.
class NoKeyringBackend final : public fennik::AssistantTab::Backend {
public:
    std::optional<std::string> readKey(fennik::SettingsAdvisor::Provider) override { throw unavailable(); }
    void storeKey(fennik::SettingsAdvisor::Provider, const std::string&) override { throw unavailable(); }
    fennik::SettingsAdvisor::ConnectionTest testConnection(fennik::SettingsAdvisor::Provider, const std::string&,
                                                           const std::string&) override {
        return {};
    }

private:
    static fennik::FennikError unavailable() {
        return fennik::FennikError(fennik::L("Schlüsselbund nicht verfügbar: %@",
                                             "The name org.freedesktop.secrets was not provided by any .service files"));
    }
};

// The settings window as the program shows it (a window of fixed size that
// follows its content) with the assistant's tab on `backend`: after a
// connection test or once the key read has failed, and then, with
// `backToLocal`, after going back from the cloud provider to the local one.
bool shootSettings(std::shared_ptr<fennik::AssistantTab::Backend> backend, bool test, const std::filesystem::path& file,
                   bool backToLocal = false) {
    QDialog settings;
    settings.setWindowTitle(fennik::qtext(fennik::L("KI-Assistent")));
    auto* column = new QVBoxLayout(&settings);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    auto* tabs = new QTabWidget(&settings);
    tabs->setDocumentMode(true);
    auto* tab = new fennik::AssistantTab(std::move(backend), tabs);
    tabs->addTab(tab, fennik::Icons::sparkles(), fennik::qtext(fennik::L("KI-Assistent")));
    column->addWidget(tabs);
    settings.show();
    while (!tab->findChild<QLineEdit*>(QStringLiteral("aiKey"))->isEnabled()) settle();
    if (test) tab->startConnectionTest();
    while (tab->status().isEmpty()) {
        settle();
        QThread::msleep(5);
    }
    if (!backToLocal) return shoot(settings, file);
    tab->chooseProvider(fennik::SettingsAdvisor::Provider::local);
    settle();
    const bool shot = shoot(settings, file);
    fennik::DefaultsStore::shared().set("ai.provider", "openai");
    return shot;
}

// The settings window's assistant tab after a connection test and without a
// keyring, in both languages, and a proposal sheet with a made-up proposal
// (one change without a reason).
bool shootAssistant(fennik::AppModel& model, const std::filesystem::path& out) {
    bool ok = true;
    fennik::test::FakeProvider server;
    server.script({200, R"({"data": [{"id": "qwen2.5-vl-7b"}, {"id": "llama-3.2-vision"}]})"});
    auto& store = fennik::DefaultsStore::shared();
    store.set("ai.enabled", true);
    store.set("ai.provider", "openai");
    store.set("ai.endpoint.openai", "http://127.0.0.1:" + std::to_string(server.port()) + "/v1");
    store.set("ai.model.openai", "gpt-4.1");
    ok &= shootSettings(std::make_shared<ShotBackend>(), true, out / "40-assistant-tab.png");
    ok &= shootSettings(std::make_shared<NoKeyringBackend>(), false, out / "42-assistant-no-keyring.png");
    ok &= shootSettings(std::make_shared<NoKeyringBackend>(), false, out / "45-assistant-back-to-local.png", true);
    fennik::L10n::setOverride(fennik::L10n::Language::en);
    server.script({200, R"({"data": [{"id": "qwen2.5-vl-7b"}, {"id": "llama-3.2-vision"}]})"});
    ok &= shootSettings(std::make_shared<ShotBackend>(), true, out / "43-assistant-tab-english.png");
    ok &= shootSettings(std::make_shared<NoKeyringBackend>(), false, out / "44-assistant-no-keyring-english.png");
    ok &= shootSettings(std::make_shared<NoKeyringBackend>(), false, out / "46-assistant-back-to-local-english.png",
                        true);
    fennik::L10n::setOverride(std::nullopt);
    store.set("ai.provider", "local");

    const fennik::SettingsAdvisor::Proposal proposal = fennik::SettingsAdvisor::parse(
        R"({"settings": {"apSize": 40, "stackPercents": [15, 30], "noiseRobust": 5, "sigmaClip": 2.5},
            "reasons": {"apSize": "Die Planetenscheibe misst etwa 150 px; 40 px ergibt genug Punkte über der Scheibe.",
                        "stackPercents": "Die Qualität streut stark, darum nur die besten Bilder.",
                        "noiseRobust": "Das Einzelbild-SNR liegt unter 15."},
            "summary": "Kleinere Alignment-Punkte und eine schärfere Auswahl passen zu dieser Aufnahme. Die Rauschbinnung steigt, die Analyse läuft daher neu."})",
        model.settings());
    {
        QDialog sheet;
        sheet.setWindowTitle(QStringLiteral("Ombrix"));
        auto* column = new QVBoxLayout(&sheet);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSizeConstraint(QLayout::SetFixedSize);
        column->addWidget(new fennik::ProposalSheet(model, proposal, &sheet));
        sheet.show();
        ok &= shoot(sheet, out / "41-proposal.png");
    }
    return ok;
}

// The dialog of "Aufnahme öffnen" over the window, as the model asks for it,
// inside a folder of frames: Qt's own texts in German beside the program's.
bool shootOpenDialog(const std::filesystem::path& folder, const std::filesystem::path& file) {
    bool ok = false;
    QTimer::singleShot(0, [&ok, &file] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        if (!dialog) return;
        dialog->resize(900, 560);
        // The folder is listed in the background.
        for (int round = 0; round < 20; ++round) {
            settle();
            QThread::msleep(10);
        }
        ok = shoot(*dialog, file);
        dialog->reject();
    });
    fennik::OpenRequest request;
    request.message =
        fennik::L("SER- oder AVI-Video oder einen Ordner mit Einzelbildern (FITS, XISF, TIFF, PNG, BMP) wählen");
    request.types.push_back(fennik::FileType{"Ombrix Session", {"qvsession"}});
    for (const fennik::FileType& type : fennik::AppModel::captureTypes()) request.types.push_back(type);
    request.folderTypes = fennik::AppModel::frameTypes();
    request.allowFolders = true;
    request.folder = folder;
    fennik::DesktopDialogs().chooseOpen(request);
    if (!ok) std::printf("FAILED %s\n", file.c_str());
    return ok;
}

// A small planet capture of `frames` frames that analyses and stacks in a moment.
fennik::test::SyntheticCapture smallCapture(int frames) {
    std::vector<fennik::test::FrameMotion> motion;
    for (int k = 0; k < frames; ++k)
        motion.push_back({1.0 * ((k * 7) % 5 - 2), 1.0 * ((k * 3) % 5 - 2), 0.3 + 0.2 * (k % 4)});
    return fennik::test::planetCapture(320, 240, 80, motion, 11);
}

// Scrolls the sidebar's panel to the named control.
void showInPanel(QWidget& window, const char* name) {
    settle();
    auto* area = window.findChild<QScrollArea*>(QStringLiteral("panelArea"));
    QWidget* control = window.findChild<QWidget*>(QString::fromLatin1(name));
    if (area && control) area->ensureWidgetVisible(control, 0, 0);
}

void waitWhileBusy(const fennik::AppModel& model) {
    while (model.busy()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    settle();
}

// Analyses the open capture and stacks it at these percentages into these
// formats, in the stacking step.
void analyseAndStack(fennik::AppModel& model, std::vector<double> percents,
                     std::vector<fennik::OutputFormat> formats) {
    fennik::StackSettings s = model.settings();
    s.stackPercents = std::move(percents);
    s.outputFormats = std::move(formats);
    model.setSettings(s);
    model.analyze();
    waitWhileBusy(model);
    model.setStep(fennik::Step::stack);
    settle();
    model.stack();
    waitWhileBusy(model);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);

    static fennik::test::TempDir home("ombrix-screenshots");
    setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home.path() / "cache").c_str(), 1);
    const auto runtime = home.path() / "runtime";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Ombrix"));
    QApplication::setWindowIcon(fennik::Icons::application());
    fennik::DefaultsStore::shared().set("appLanguage", "de");

    const std::filesystem::path ser = home.path() / "jupiter.ser";
    capture().write(ser);
    const std::filesystem::path colourSer = home.path() / "mars-rggb.ser";
    {
        // With a camera and a start time for the file details.
        fennik::test::SERBuilder colour = colourCapture().builder();
        colour.instrument = "ZWO ASI462MC";
        colour.dateTimeUTC = fennik::test::serTicks(1714597384.0); // 2024-05-01 21:03:04 UTC
        colour.write(colourSer);
    }

    bool ok = true;
    {
        fennik::AppModel model;
        fennik::MainWindow window(model);
        window.resize(shotWidth, shotHeight);
        window.show();

        ok &= shoot(window, out / "01-empty.png");

        model.open(ser);
        ok &= shoot(window, out / "02-capture.png");

        {
            const std::filesystem::path frames = home.path() / "frames";
            std::filesystem::create_directories(frames / "darks");
            for (int k = 1; k <= 6; ++k) {
                char name[32];
                std::snprintf(name, sizeof name, "mond_%04d.fits", k);
                std::FILE* frame = std::fopen((frames / name).c_str(), "wb");
                if (frame) std::fclose(frame);
            }
            ok &= shootOpenDialog(frames, out / "05-open-dialog.png");
            fennik::DefaultsStore::shared().set("appLanguage", "en");
            settle();
            ok &= shootOpenDialog(frames, out / "06-open-dialog-english.png");
            fennik::DefaultsStore::shared().set("appLanguage", "de");
            settle();
        }

        // The opening panel with a colour capture, white balance set by hand,
        // in both languages.
        {
            fennik::AppModel openModel;
            fennik::MainWindow openWindow(openModel);
            openWindow.resize(shotWidth, shotHeight);
            openWindow.show();
            openModel.open(colourSer);
            fennik::StackSettings settings = openModel.settings();
            settings.whiteBalance = fennik::WhiteBalanceMode::manual;
            settings.wbRed = 1.4f;
            settings.wbBlue = 0.8f;
            openModel.setSettings(settings);
            openModel.whiteBalanceChanged();
            ok &= shoot(openWindow, out / "10-open-panel.png");
            fennik::DefaultsStore::shared().set("appLanguage", "en");
            settle();
            openWindow.resize(shotWidth, shotHeight);
            ok &= shoot(openWindow, out / "11-open-panel-english.png");
            fennik::DefaultsStore::shared().set("appLanguage", "de");
            settle();
            // The panel's end: frame range and the way on.
            if (auto* area = openWindow.findChild<QScrollArea*>(QStringLiteral("panelArea"))) {
                settle();
                area->verticalScrollBar()->setValue(area->verticalScrollBar()->maximum());
            }
            ok &= shoot(openWindow, out / "12-open-panel-end.png");
        }
        // No capture open: the recently opened files, one on a drive that is
        // not connected.
        {
            const std::filesystem::path unplugged = "/media/usb-disk/saturn.ser";
            fennik::DefaultsStore::shared().set(
                "recentFiles", nlohmann::json::array({colourSer.string(), unplugged.string(), ser.string()}));
            fennik::AppModel recentModel;
            fennik::MainWindow recentWindow(recentModel);
            recentWindow.resize(shotWidth, shotHeight);
            recentWindow.show();
            for (const auto& file : recentModel.recentFiles()) {
                while (fennik::FileExistence::shared().checking(file)) {
                    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
                    QThread::msleep(5);
                }
            }
            ok &= shoot(recentWindow, out / "13-open-recent.png");
        }

        // The points: the analysis places its automatic grid and moves on to
        // the points step.
        model.analyze();
        while (model.busy()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(5);
        }
        window.imagePane()->zoomIn();
        window.imagePane()->zoomIn();
        ok &= shoot(window, out / "03-points-zoomed.png");

        // The analysis panel over the analysed capture, with its chart and
        // the derotation rows; then the points panel over the fitted image.
        // Everything goes back as it was for the shots after these.
        {
            const fennik::StackSettings before = model.settings();
            fennik::StackSettings s = before;
            s.derotate = true;
            s.stackPercents = {25, 50};
            model.setSettings(s);
            fennik::DefaultsStore::shared().set("ai.enabled", true);
            model.excludeWorst(10);
            model.setStep(fennik::Step::analyze);
            window.imagePane()->fit();
            ok &= shoot(window, out / "20-analysis.png");
            model.setStep(fennik::Step::aps);
            ok &= shoot(window, out / "22-points.png");
            fennik::DefaultsStore::shared().set("appLanguage", "en");
            settle();
            model.setStep(fennik::Step::analyze);
            ok &= shoot(window, out / "21-analysis-english.png");
            // The smallest window: the step bar's labels and the exclusion
            // menu beside the chart, in both languages.
            window.resize(window.minimumSize());
            settle();
            showInPanel(window, "qualityChart");
            ok &= shoot(window, out / "51-minimum-analysis-english.png");
            fennik::DefaultsStore::shared().set("appLanguage", "de");
            settle();
            showInPanel(window, "qualityChart");
            ok &= shoot(window, out / "50-minimum-analysis.png");
            window.resize(shotWidth, shotHeight);
            fennik::DefaultsStore::shared().set("appLanguage", "de");
            fennik::DefaultsStore::shared().remove("ai.enabled");
            model.includeAllFrames();
            model.setSettings(before);
            model.setStep(fennik::Step::aps);
            settle();
            window.imagePane()->zoomIn();
            window.imagePane()->zoomIn();
        }

        fennik::DefaultsStore::shared().set("appLanguage", "en");
        settle();
        window.resize(shotWidth, shotHeight);
        ok &= shoot(window, out / "04-english.png");

        fennik::DefaultsStore::shared().set("appLanguage", "de");
        settle();
        ok &= shootAssistant(model, out);
    }
    // The stacking step: two results of a small capture, then the batch box
    // with a finished, a failed and a waiting capture, then the wavelet
    // preview's controls.
    {
        fennik::DefaultsStore::shared().set("appLanguage", "de");
        const std::filesystem::path small = home.path() / "saturn.ser";
        smallCapture(24).write(small);
        const std::filesystem::path other = home.path() / "mars.ser";
        smallCapture(12).write(other);

        fennik::AppModel model;
        fennik::MainWindow window(model);
        window.resize(shotWidth, shotHeight);
        window.show();
        model.open(small);
        analyseAndStack(model, {25, 50},
                        {fennik::OutputFormat::fits32, fennik::OutputFormat::tiff16, fennik::OutputFormat::png16});
        if (auto* area = window.findChild<QScrollArea*>(QStringLiteral("panelArea")))
            if (auto* box = window.findChild<QWidget*>(QStringLiteral("resultBox"))) area->ensureWidgetVisible(box);
        ok &= shoot(window, out / "30-stack-result.png");

        model.addBatch({other, home.path() / "missing.ser"});
        model.runBatch();
        waitWhileBusy(model);
        model.addBatch({home.path() / "jupiter.ser"});
        settle();
        if (auto* area = window.findChild<QScrollArea*>(QStringLiteral("panelArea")))
            if (auto* batch = window.findChild<QWidget*>(QStringLiteral("batchBox"))) area->ensureWidgetVisible(batch);
        ok &= shoot(window, out / "31-batch.png");

        model.setWaveletOn(true);
        model.applyWavelet();
        while (model.workersRunning()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(5);
        }
        settle();
        if (auto* area = window.findChild<QScrollArea*>(QStringLiteral("panelArea")))
            if (auto* box = window.findChild<QWidget*>(QStringLiteral("resultBox"))) area->ensureWidgetVisible(box);
        ok &= shoot(window, out / "32-wavelet.png");
    }
    // Six results in the smallest window: the picker's segments wrap, the
    // long names of the written files are shortened in the middle; in both
    // languages, then with the sidebar at its narrowest.
    {
        fennik::DefaultsStore::shared().set("appLanguage", "de");
        const std::filesystem::path capture = home.path() / "jupiter_2024-05-01-2103_4-RGB-Jup_ZWO_ASI462MC.ser";
        smallCapture(24).write(capture);

        fennik::AppModel model;
        fennik::MainWindow window(model);
        window.resize(window.minimumSize());
        window.show();
        model.open(capture);
        analyseAndStack(model, {10, 20, 40, 60, 80, 100}, {fennik::OutputFormat::fits32});
        model.addBatch({home.path() / "saturn_2024-05-02-0114_2-RGB-Sat_ZWO_ASI462MC.ser"});
        showInPanel(window, "resultBox");
        ok &= shoot(window, out / "33-stack-six-results.png");
        fennik::DefaultsStore::shared().set("appLanguage", "en");
        settle();
        showInPanel(window, "resultBox");
        ok &= shoot(window, out / "34-stack-six-results-english.png");
        fennik::DefaultsStore::shared().set("appLanguage", "de");
        settle();
        if (auto* split = window.findChild<QSplitter*>(QStringLiteral("split")))
            split->setSizes({330, window.width() - 330});
        showInPanel(window, "batchBox");
        ok &= shoot(window, out / "35-stack-narrow-sidebar.png");
    }
    // What the window says happened: the frames the stack takes, a failed
    // analysis after a good one, a session's own points kept, a calibration
    // that the capture cannot take, written files no file manager could
    // show, and the focus after a step change.
    {
        fennik::DefaultsStore::shared().set("appLanguage", "de");
        const std::filesystem::path small = home.path() / "venus.ser";
        smallCapture(24).write(small);
        fennik::Services services;
        services.desktop = std::make_shared<NoFileManager>();
        fennik::AppModel model(services);
        fennik::MainWindow window(model);
        window.resize(shotWidth, shotHeight);
        window.show();
        model.open(small);
        model.analyze();
        waitWhileBusy(model);

        // 15 % of 24 frames are 3.6: the stack takes 4.
        fennik::StackSettings s = model.settings();
        s.stackPercents = {15, 35, 50};
        model.setSettings(s);
        model.setStep(fennik::Step::stack);
        showInPanel(window, "percentSummary");
        ok &= shoot(window, out / "60-stack-frame-counts.png");

        // A range of one frame: the analysis before it stays whole.
        const fennik::StackSettings whole = model.settings();
        s.firstFrame = 5;
        s.lastFrame = 5;
        model.setSettings(s);
        model.setStep(fennik::Step::analyze);
        model.analyze();
        waitWhileBusy(model);
        showInPanel(window, "qualityChart");
        ok &= shoot(window, out / "61-failed-analysis.png");
        model.setSettings(whole);

        // A session with points placed by hand: the first analysis keeps them.
        fennik::SessionFile session;
        session.source = small;
        session.settings = model.settings();
        session.aps = {{90, 60}, {150, 60}, {120, 90}, {90, 120}, {150, 120}, {200, 150}};
        const std::filesystem::path sessionFile = home.path() / "venus.qvsession";
        {
            std::FILE* f = std::fopen(sessionFile.c_str(), "wb");
            if (f) {
                const std::string text = session.encoded();
                std::fwrite(text.data(), 1, text.size(), f);
                std::fclose(f);
            }
        }
        model.open(sessionFile);
        model.analyze();
        waitWhileBusy(model);
        ok &= shoot(window, out / "62-session-points-kept.png");

        // A master of another size: held, described, not applied.
        {
            fennik::Calibration master(64, 48, 1);
            master.setDark(std::vector<float>(64 * 48, 0.01f));
            const std::filesystem::path file = home.path() / "dark_mismatch.qvcal";
            master.save(file);
            model.loadCalibration(file);
        }
        model.setStep(fennik::Step::open);
        showInPanel(window, "calibrationBox");
        ok &= shoot(window, out / "63-calibration-not-applied.png");
        model.setCalibration(nullptr, std::nullopt);

        // Written files that neither the file manager nor xdg-open showed.
        analyseAndStack(model, {15, 35, 50}, {fennik::OutputFormat::fits32});
        model.revealOutput();
        showInPanel(window, "revealButton");
        ok &= shoot(window, out / "64-reveal-failed.png");
        model.openInPixInsight();
        ok &= shoot(window, out / "66-pixinsight-failed.png");

        // Back to "3. Alignment-Punkte" after the stack: the reference with
        // its points, not the cropped result.
        if (QAbstractButton* step = window.stepBar()->button(fennik::Step::aps)) step->click();
        ok &= shoot(window, out / "67-points-after-stack.png");

        // A new analysis, then step 4 and the "15 %" button: its result, not
        // the reference.
        model.analyze();
        waitWhileBusy(model);
        if (QAbstractButton* step = window.stepBar()->button(fennik::Step::stack)) step->click();
        settle();
        for (QAbstractButton* segment : window.findChildren<QAbstractButton*>(QStringLiteral("resultSegment"))) {
            segment->click();
            break;
        }
        showInPanel(window, "resultBox");
        ok &= shoot(window, out / "68-result-after-analysis.png");

        // Percentages typed and left with the focus elsewhere: the summary
        // shows what the stack will take.
        if (auto* field = window.findChild<QLineEdit*>(QStringLiteral("percentField"))) {
            window.activateWindow();
            field->setFocus();
            field->selectAll();
            field->insert(QStringLiteral("10, 25"));
            if (auto* next = window.findChild<QWidget*>(QStringLiteral("scalePicker"))) next->setFocus();
        }
        showInPanel(window, "framesBox");
        ok &= shoot(window, out / "69-percentages-left.png");

        // The step bar's "2. Analysieren": the focus on the panel's first control.
        if (QAbstractButton* step = window.stepBar()->button(fennik::Step::analyze)) step->click();
        ok &= shoot(window, out / "65-step-focus.png");
    }
    // A disc small in its 4:3 frame, stacked to a square around it, analysed
    // again, then the wavelet preview switched on in step 4: the sharpened
    // square drawn square (the disc round), not in the capture's frame.
    {
        fennik::DefaultsStore::shared().set("appLanguage", "de");
        std::vector<fennik::test::FrameMotion> motion;
        for (int k = 0; k < 12; ++k)
            motion.push_back({1.0 * ((k * 7) % 5 - 2), 1.0 * ((k * 3) % 5 - 2), 0.3 + 0.2 * (k % 4)});
        const std::filesystem::path small = home.path() / "mercury.ser";
        fennik::test::planetCapture(320, 240, 40, motion, 5).write(small);
        fennik::AppModel model;
        fennik::MainWindow window(model);
        window.resize(shotWidth, shotHeight);
        window.show();
        model.open(small);
        analyseAndStack(model, {50}, {fennik::OutputFormat::fits32});
        model.analyze();
        waitWhileBusy(model);
        if (QAbstractButton* step = window.stepBar()->button(fennik::Step::stack)) step->click();
        settle();
        if (auto* toggle = window.findChild<QAbstractButton*>(QStringLiteral("waveletToggle"))) toggle->click();
        while (model.workersRunning()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            QThread::msleep(5);
        }
        showInPanel(window, "waveletReset");
        ok &= shoot(window, out / "70-wavelet-after-analysis.png");
    }
    return ok ? 0 : 1;
}
