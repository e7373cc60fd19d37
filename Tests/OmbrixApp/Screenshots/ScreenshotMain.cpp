// Renders the main window into PNG files for a look at the layout without a
// display: ombrix_screenshots OUTDIR. Runs on the offscreen platform with a
// configuration folder of its own and generated captures, so nothing of the
// user's is read or changed.

#include "Model/AppModel.hpp"
#include "Views/ImagePane.hpp"
#include "Views/Icons.hpp"
#include "Views/MainWindow.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/L10n.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/TempDir.hpp"

#include <QApplication>
#include <QPixmap>
#include <QScrollArea>
#include <QThread>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

// A planet capture with a little jitter and varying blur, as seeing gives.
fennik::test::SyntheticCapture capture() {
    std::vector<fennik::test::FrameMotion> motion;
    for (int k = 0; k < 24; ++k)
        motion.push_back({1.5 * ((k * 7) % 5 - 2), 1.0 * ((k * 3) % 5 - 2), 0.4 + 0.15 * (k % 6)});
    return fennik::test::planetCapture(640, 480, 150, motion, 7);
}

// A small planet capture of `frames` frames that analyses and stacks in a moment.
fennik::test::SyntheticCapture smallCapture(int frames) {
    std::vector<fennik::test::FrameMotion> motion;
    for (int k = 0; k < frames; ++k)
        motion.push_back({1.0 * ((k * 7) % 5 - 2), 1.0 * ((k * 3) % 5 - 2), 0.3 + 0.2 * (k % 4)});
    return fennik::test::planetCapture(320, 240, 80, motion, 11);
}

void waitWhileBusy(const fennik::AppModel& model) {
    while (model.busy()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        QThread::msleep(5);
    }
    settle();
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

    bool ok = true;
    {
        fennik::AppModel model;
        fennik::MainWindow window(model);
        window.resize(shotWidth, shotHeight);
        window.show();

        ok &= shoot(window, out / "01-empty.png");

        model.open(ser);
        ok &= shoot(window, out / "02-capture.png");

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
        fennik::StackSettings s = model.settings();
        s.stackPercents = {25, 50};
        s.outputFormats = {fennik::OutputFormat::fits32, fennik::OutputFormat::tiff16, fennik::OutputFormat::png16};
        model.setSettings(s);
        model.analyze();
        waitWhileBusy(model);
        model.setStep(fennik::Step::stack);
        settle();
        model.stack();
        waitWhileBusy(model);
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
    return ok ? 0 : 1;
}
