// Model: the application model, AppModel and its parts (runs, inspection,
// persistence, calibration, batch, output, advisor), with the interfaces it
// needs from the desktop (Services.hpp). QtCore only, so it runs without a
// display; includes the engine, never Views or Qt Widgets.

// The model's state, opening a capture and showing frames.

#include "Model/AppModel.hpp"

#include "Model/Display.hpp"
#include "Model/RealAdvisorClient.hpp"
#include "Model/StartFolders.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/WhiteBalance.hpp"
#include "Files/ImageSequenceReader.hpp"
#include "Files/SERColor.hpp"

#include <QTimer>

#include <algorithm>
#include <cctype>

namespace fennik {

namespace {

// The absolute, lexically normal form of a path without a trailing separator,
// so a folder given as "…/frames/" has "frames" as its last component.
std::filesystem::path normalised(const std::filesystem::path& url) {
    std::filesystem::path p = std::filesystem::absolute(url).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p;
}

} // namespace

AppModel::AppModel(Services services, QObject* parent)
    : QObject(parent), services_(std::move(services)), aiPrefs_(std::make_shared<AIPrefs>()) {
    if (!services_.clock) services_.clock = std::make_shared<SystemClock>();
    if (!services_.advisor) services_.advisor = std::make_shared<RealAdvisorClient>();
    // Dialogs open beside the capture, not in the working folder.
    if (services_.dialogs) {
        services_.dialogs = std::make_shared<StartFolders>(
            services_.dialogs, [this]() -> std::optional<std::filesystem::path> {
                if (!session_) return std::nullopt;
                return session_->ser->url();
            });
    }
    displayRelease_ = new QTimer(this);
    displayRelease_->setSingleShot(true);
    displayRelease_->setInterval(displayLoaderKeepMs);
    connect(displayRelease_, &QTimer::timeout, this, [this] {
        if (session_) session_->releaseDisplayLoader();
    });
    loadRecentFiles();
    // A change of the settings that could not be saved is told in the status
    // line; the store may find it on its writer thread.
    saveNoticeObserver_ = DefaultsStore::shared().addNoticeObserver(
        [this] { QMetaObject::invokeMethod(this, [this] { showSettingsNote(); }, Qt::QueuedConnection); });
}

AppModel::~AppModel() {
    DefaultsStore::shared().removeNoticeObserver(saveNoticeObserver_);
    // Running work is cancelled and waited for before the session, the
    // calibration and the queue it posts to go away; the wavelet task and
    // an assistant request have cancel flags of their own.
    cancelWavelet();
    if (aiCancel_) aiCancel_->store(true);
    stopWorkers();
}

// ---- published setters -----------------------------------------------------------

void AppModel::setSettings(const StackSettings& value) {
    const bool sizeChanged = value.apSize != settings_.apSize;
    assign(settings_, value, &AppModel::settingsChanged);
    if (sizeChanged) followAPSize();
}
void AppModel::setStep(Step value) {
    // The points are drawn and placed in capture pixels: step 3 never shows
    // them over a result, whose pixels are others (cropped, scaled).
    if (value == Step::aps && session_ && !showingCapture_) {
        if (showReference_) showReferenceImage();
        if (!showingCapture_) loadFrame();
    }
    assign(step_, value, &AppModel::stepChanged);
}
void AppModel::setFrameIndex(qint64 value) { assign(frameIndex_, value, &AppModel::frameIndexChanged); }
void AppModel::setSelectedResult(qint64 value) { assign(selectedResult_, value, &AppModel::selectedResultChanged); }
void AppModel::setColorOverride(int value) { assign(colorOverride_, value, &AppModel::colorOverrideChanged); }
void AppModel::setBrowseSorted(bool value) { assign(browseSorted_, value, &AppModel::browseSortedChanged); }
void AppModel::setBatchAutoMode(bool value) { assign(batchAutoMode_, value, &AppModel::batchAutoModeChanged); }
void AppModel::setWaveletOn(bool value) { assign(waveletOn_, value, &AppModel::waveletOnChanged); }
void AppModel::setWaveletAmounts(const FloatList& value) { assign(waveletAmounts_, value, &AppModel::waveletAmountsChanged); }
void AppModel::setWaveletDenoise(float value) { assign(waveletDenoise_, value, &AppModel::waveletDenoiseChanged); }

void AppModel::setMessage(const std::string& text) {
    // A note on the settings file goes with the message that follows it.
    std::string shown = text;
    if (noteHolds_ == 0)
        for (const std::string& note : {std::exchange(settingsNote_, {}), takeSettingsNote()})
            if (!note.empty()) shown += " · " + note;
    assign(message_, QString::fromStdString(shown), &AppModel::messageChanged);
}

void AppModel::reportError(const std::exception_ptr& error) {
    // A library's or a file's text can be any length (a JSON parser quotes
    // the number it choked on): the status line gets its start.
    const std::string description = excerpt(errorDescription(error));
    // The message itself must not throw out of an operation either.
    try {
        setMessage(L("Fehler: %@", description));
    } catch (...) {
    }
}

// ---- steps -------------------------------------------------------------------------

bool AppModel::stepEnabled(Step step) const {
    switch (step) {
    case Step::open: return true;
    case Step::analyze: return session_ != nullptr;
    // From the copies: a running analysis writes the session's flag.
    case Step::aps:
    case Step::stack: return session_ != nullptr && figures_.analyzed;
    }
    return false;
}

// ---- choosing and opening ------------------------------------------------------------

const std::vector<FileType>& AppModel::captureTypes() {
    static const std::vector<FileType> types{{"SER", {"ser"}}, {"AVI", {"avi"}}};
    return types;
}

const std::vector<FileType>& AppModel::frameTypes() {
    // The formats the image-folder reader takes.
    static const std::vector<FileType> types = [] {
        std::vector<FileType> list;
        for (const ImageSequenceReader::FrameFormat& format : ImageSequenceReader::frameFormats())
            list.push_back(FileType{std::string(format.name),
                                    std::vector<std::string>(format.extensions.begin(), format.extensions.end())});
        return list;
    }();
    return types;
}

void AppModel::chooseFile() {
    try {
        if (!services_.dialogs) return;
        OpenRequest request;
        request.message = L("SER- oder AVI-Video oder einen Ordner mit Einzelbildern (FITS, XISF, TIFF, PNG, BMP) wählen");
        request.types.push_back(FileType{"Ombrix Session", {"qvsession"}});
        for (const FileType& type : captureTypes()) request.types.push_back(type);
        request.folderTypes = frameTypes();
        request.allowFiles = true;
        request.allowFolders = true;
        request.multiple = false;
        const auto chosen = services_.dialogs->chooseOpen(request);
        if (!chosen.empty()) open(chosen.front());
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::open(const std::filesystem::path& url) {
    try {
        if (asciiLowercased(url.extension().string()) == ".qvsession") {
            loadSession(url);
            return;
        }
        openCapture(url);
    } catch (...) {
        reportError(std::current_exception());
    }
}

bool AppModel::openCapture(const std::filesystem::path& url) {
    SessionRef fresh;
    try {
        fresh = FennikSession::open(url, ComputeContext::shared());
    } catch (...) {
        // The open capture, its settings and the display stay as they were.
        reportError(std::current_exception());
        return false;
    }
    try {
        // A run on the old session goes on with it; nothing here touches it.
        assign(session_, fresh, &AppModel::sessionChanged);
        // A request about the old capture is of no use now.
        cancelAIRequest();
        updateSessionInUse();
        // The old capture's sharpened image is neither shown over the new
        // one nor saved under its name.
        invalidateSharpened();
        // Points a session file brought belong to the capture it named.
        sessionPoints_.reset();
        noteRecent(url);
        StackSettings settings = rememberedSettings(fresh->settings);
        // The planet the capture names is a property of the capture, not a
        // preference: a remembered Jupiter does not derotate a Saturn file.
        if (fresh->guessedPlanet) settings.planet = *fresh->guessedPlanet;
        setSettings(settings);
        // Frames load with the demosaicing method the opening panel shows.
        fresh->settings.debayer = settings_.debayer;
        attachCalibrationIfFitting();
        refreshSessionFigures();
        setColorOverride(-1);
        setFrameIndex(0);
        assign(results_, ResultList{}, &AppModel::resultsChanged);
        resultBaseNames_.clear();
        assign(resultImages_, ImageList{}, &AppModel::resultImagesChanged);
        assign(writtenFiles_, PathList{}, &AppModel::writtenFilesChanged);
        assign(aps_, APList{}, &AppModel::apsChanged);
        assign(qualitySorted_, QualitySeries{}, &AppModel::qualitySortedChanged);
        assign(qualityByFrame_, QualitySeries{}, &AppModel::qualityByFrameChanged);
        const std::filesystem::path capture = normalised(url);
        assign(outputFolder_, OptionalPath(capture.parent_path()), &AppModel::outputFolderChanged);
        lastFrame_.reset();
        const FrameSource& source = *fresh->ser;
        setMessage(L("%@: %@×%@, %@ bit, %@, %@ Frames", capture.filename().string(), intText(source.width()),
                     intText(source.height()), intText(source.bitDepth()), description(source.color()),
                     intText(source.frameCount())));
        setStep(Step::open);
        loadFrame();
    } catch (...) {
        reportError(std::current_exception());
    }
    return true;
}

void AppModel::attachCalibrationIfFitting() {
    updateCalibrationMismatch();
    if (!session_ || !calibration_) return;
    const bool fits = calibration_->fits(*session_->ser);
    const bool attached = session_->calibration() == calibration_;
    // Width, height and planes must each match: a master of another shape
    // would be silently ignored by the frame loader.
    if (fits && !attached) {
        session_->setCalibration(calibration_);
    } else if (!fits && attached) {
        session_->setCalibration(nullptr);
    }
}

// ---- frame display -------------------------------------------------------------------

void AppModel::loadFrame() {
    frameRequested_ = false;
    try {
        if (!session_) return;
        const int64_t count = session_->ser->frameCount();
        if (count <= 0) return;
        const int64_t index = std::clamp<int64_t>(frameIndex_, 0, count - 1);
        // Let go of the shown frame's planes first, so the display loader
        // can load the next one into them.
        lastFrame_.reset();
        bool delivered = true;
        lastFrame_ = LoadedFrame{index, session_->displayFrame(index, &delivered), std::nullopt};
        displayRelease_->start();
        renderFrame();
        // The frame is shown as it came (dark where it could not be read);
        // the status line says so, counting frames as the frame browser does.
        if (!delivered) setMessage(L("Frame %@ nicht lesbar", intText(index + 1)));
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::requestFrame() {
    if (frameRequested_) return;
    frameRequested_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (frameRequested_) loadFrame();
        },
        Qt::QueuedConnection);
}

void AppModel::renderFrame() {
    if (!session_ || !lastFrame_) return;
    const FennikSession& session = *session_;
    const std::array<float, 3> factors = displayFactors(lastFrame_->data, session, lastFrame_->planeMaxima);
    showImage(renderDisplay(lastFrame_->data, session.width(), session.height(), session.channels(), factors),
              session.width(), session.height(), true);
    assign(showReference_, false, &AppModel::showReferenceChanged);
}

void AppModel::showImage(DisplayImageRef image, int64_t width, int64_t height, bool capture) {
    showingCapture_ = capture;
    // Both fields first: an observer of either finds the pair that belongs
    // together.
    image_ = std::move(image);
    imageSize_ = QSizeF(double(width), double(height));
    Q_EMIT imageChanged();
    Q_EMIT imageSizeChanged();
}

std::array<float, 3> AppModel::displayFactors(std::span<const float> planar, const FennikSession& session,
                                              std::optional<std::array<float, 3>>& maxima) {
    const int64_t width = session.width();
    const int64_t height = session.height();
    // White balance is for three-plane images only (a CMY capture is one plane).
    const bool colour = session.channels() == 3 && planar.size() >= size_t(3 * width * height);
    const WhiteBalanceMode mode = settings_.whiteBalance;
    if (colour && mode != WhiteBalanceMode::off) {
        std::optional<WhiteBalance::Gains> gains;
        if (mode == WhiteBalanceMode::automatic) {
            gains = WhiteBalance::autoGains(planar, width, height, 3);
        } else {
            gains = WhiteBalance::Gains{settings_.wbRed, 1.0f, settings_.wbBlue};
        }
        if (gains) {
            assign(wbInfo_,
                   QString::fromStdString("R " + fixedText(gains->red, 2) + " · G 1 · B " + fixedText(gains->blue, 2)),
                   &AppModel::wbInfoChanged);
            // The gains WhiteBalance::apply would use, applied as the
            // samples are read for the display.
            if (!maxima) maxima = WhiteBalance::planeMaxima(planar, width, height);
            if (!maxima) return {1.0f, 1.0f, 1.0f};
            const WhiteBalance::Gains used = WhiteBalance::limited(*gains, *maxima);
            return {used.red, used.green, used.blue};
        }
    }
    const bool autoFailed = colour && mode == WhiteBalanceMode::automatic;
    assign(wbInfo_, autoFailed ? QString::fromStdString(L("Kein Objekt für den automatischen Abgleich gefunden")) : QString(),
           &AppModel::wbInfoChanged);
    return {1.0f, 1.0f, 1.0f};
}

void AppModel::whiteBalanceChanged() {
    try {
        // While a run holds the session it keeps the settings it started
        // with; the display still follows the model's settings.
        if (sessionWritable()) {
            session_->settings.whiteBalance = settings_.whiteBalance;
            session_->settings.wbRed = settings_.wbRed;
            session_->settings.wbBlue = settings_.wbBlue;
        }
        if (showReference_) {
            showReferenceImage();
            return;
        }
        if (!results_.empty() && step_ == Step::stack) return;
        renderFrame();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::showReferenceImage() {
    try {
        // A running analysis writes the reference.
        if (!session_ || sessionInUse_ || session_->referenceRGB.empty()) return;
        const FennikSession& session = *session_;
        std::optional<std::array<float, 3>> maxima;
        const std::array<float, 3> factors = displayFactors(session.referenceRGB, session, maxima);
        showImage(renderDisplay(session.referenceRGB, session.width(), session.height(), session.channels(), factors),
                  session.width(), session.height(), true);
        assign(showReference_, true, &AppModel::showReferenceChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::applyColorOverride() {
    try {
        // The running pass reads the capture's layout with every frame.
        if (!sessionWritable()) return;
        // A number that is no colour layout acts like −1: the file's own layout.
        const std::optional<SERColor> color =
            colorOverride_ < 0 ? std::nullopt : serColorFromRaw(static_cast<int32_t>(colorOverride_));
        session_->ser->setColorOverride(color);
        // The planes may have changed with the layout.
        attachCalibrationIfFitting();
        refreshSessionFigures();
        loadFrame();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::applyDebayerMethod() {
    try {
        if (!sessionWritable()) return;
        // Only the method: the other settings reach the session with the next
        // run, so the shown frame changes before any analysis.
        session_->settings.debayer = settings_.debayer;
        loadFrame();
    } catch (...) {
        reportError(std::current_exception());
    }
}

} // namespace fennik
