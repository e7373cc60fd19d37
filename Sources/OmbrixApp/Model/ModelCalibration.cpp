// The held calibration: building a master from calibration videos in the
// background, loading a calibration file and installing it. The model holds
// at most one calibration and keeps it across openings, so one master serves
// every capture of the same camera setup.

#include "Model/AppModel.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/L10n.hpp"
#include "Files/SERColor.hpp"
#include "Files/SERFile.hpp"

#include <string>

namespace fennik {

namespace {

FileType calibrationFileType() { return FileType{"Ombrix Calibration", {"qvcal"}}; }

// One calibration video from an open dialog, or nothing when cancelled.
std::optional<std::filesystem::path> chooseVideo(FileDialogs& dialogs, const std::string& message) {
    OpenRequest request;
    request.message = message;
    request.types = {FileType{"SER", {"ser"}}};
    request.allowFiles = true;
    request.allowFolders = false;
    request.multiple = false;
    const auto chosen = dialogs.chooseOpen(request);
    if (chosen.empty()) return std::nullopt;
    return chosen.front();
}

// A calibration video read like the captures it will calibrate: the byte
// order guessed as at opening, the user's colour layout when one is chosen.
std::shared_ptr<FrameSource> openCalibrationVideo(const std::optional<std::filesystem::path>& url, int colorOverride) {
    if (!url) return nullptr;
    std::shared_ptr<FrameSource> source = FennikSession::openSource(*url);
    if (auto* ser = dynamic_cast<SERFile*>(source.get())) ser->setBigEndianSamples(SERFile::guessBigEndian(*ser));
    // An unknown number gives the file's own layout.
    if (colorOverride >= 0) source->setColorOverride(serColorFromRaw(static_cast<int32_t>(colorOverride)));
    return source;
}

} // namespace

std::string AppModel::calibrationNotAppliedText() {
    return L("Kalibrierung nicht angewendet: passt nicht zur Aufnahmegröße");
}

void AppModel::updateCalibrationMismatch() {
    const bool mismatch = session_ && calibration_ && !calibration_->fits(*session_->ser);
    if (mismatch != calibrationMismatch_)
        assign(calibrationMismatch_, mismatch, &AppModel::calibrationMismatchChanged);
}

std::string AppModel::withCalibrationMismatch(std::string text) const {
    if (calibrationMismatch_) text += " · " + calibrationNotAppliedText();
    return text;
}

void AppModel::setCalibration(std::shared_ptr<const Calibration> calibration, OptionalPath url) {
    try {
        // A run's frame loaders read the session's calibration and its end
        // would meet an analysis flag cleared under it: while a run holds the
        // open session, the held calibration does not change either, so the
        // two never disagree.
        if (sessionInUse_) return;
        calibration_ = calibration;
        assign(calibrationURL_, std::move(url), &AppModel::calibrationURLChanged);
        std::string info;
        if (calibration) {
            info = L("%@×%@ · Dark: %@ · Flat: %@ · %@ Fehlpixel", std::to_string(calibration->width()),
                     std::to_string(calibration->height()), calibration->dark() ? L("ja") : L("nein"),
                     calibration->flat() ? L("ja") : L("nein"), std::to_string(calibration->badPixelCount()));
        }
        assign(calibrationInfo_, QString::fromStdString(info), &AppModel::calibrationInfoChanged);
        updateCalibrationMismatch();
        if (!session_) return;

        // Width, height and planes each must match: equal sample counts alone
        // would let a 480 × 640 master calibrate a 640 × 480 capture.
        const std::shared_ptr<const Calibration> before = session_->calibration();
        std::shared_ptr<const Calibration> attached;
        if (calibration && calibration->fits(*session_->ser)) {
            attached = calibration;
        } else if (calibration) {
            setMessage(L("Kalibrierdaten passen nicht zur Aufnahmegröße"));
        }
        // Frames that load as before (nothing attached before or after, or
        // the same master) keep the analysis, the points, the results and
        // what is shown.
        if (attached == before) return;
        session_->setCalibration(attached);
        // The session's setCalibration has marked the analysis stale: it was
        // made with the old calibration. The shown frame is loaded anew.
        refreshSessionFigures();
        loadFrame();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::loadCalibration(const std::filesystem::path& url) {
    try {
        if (sessionInUse_) return;
        setCalibration(Calibration::load(url), url);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::chooseCalibration() {
    try {
        // The choice could not be installed now (see setCalibration).
        if (sessionInUse_ || !services_.dialogs) return;
        OpenRequest request;
        request.types = {calibrationFileType()};
        request.allowFiles = true;
        request.allowFolders = false;
        request.multiple = false;
        const auto chosen = services_.dialogs->chooseOpen(request);
        if (!chosen.empty()) loadCalibration(chosen.front());
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::buildCalibration() {
    try {
        // Refused while anything is busy: the build's end clears busy, which
        // would lift the guard of a run or batch still going, and a second
        // run could then start on the same session.
        if (busy_ || !services_.dialogs) return;
        FileDialogs& dialogs = *services_.dialogs;
        const auto dark = chooseVideo(dialogs, L("Dark-Video wählen (Abbrechen = ohne Dark)"));
        const auto flat = chooseVideo(dialogs, L("Flat-Video wählen (Abbrechen = ohne Flat)"));
        std::optional<std::filesystem::path> flatDark;
        if (flat) flatDark = chooseVideo(dialogs, L("Flat-Dark-Video wählen (Abbrechen = ohne)"));
        if (!dark && !flat) return;

        SaveRequest save;
        save.types = {calibrationFileType()};
        save.proposedName = (dark ? *dark : *flat).stem().string() + ".qvcal";
        const auto target = dialogs.chooseSave(save);
        if (!target || busy_) return;

        // The status bar's "Abbrechen" and quitting both end the build
        // between two frames.
        cancelFlag_.store(false, std::memory_order_relaxed);
        setBusy(true);
        assign(stage_, QString::fromStdString(L("Kalibrierung erstellen")), &AppModel::stageChanged);
        assign(progress_, 0.0, &AppModel::progressChanged);
        // The layout chosen now, whatever the user picks while it builds.
        const int colorOverride = colorOverride_;
        try {
            // No progress: the build reads at most a few hundred frames per
            // video, but those may be large, so it asks the cancel flag
            // before every frame.
            startWorker([this, dark, flat, flatDark, target = *target, colorOverride] {
                std::shared_ptr<const Calibration> built;
                std::exception_ptr error;
                try {
                    const auto keepGoing = [this] { return !cancelFlag_.load(std::memory_order_relaxed); };
                    const auto darkSource = openCalibrationVideo(dark, colorOverride);
                    const auto flatSource = openCalibrationVideo(flat, colorOverride);
                    const auto flatDarkSource = openCalibrationVideo(flatDark, colorOverride);
                    auto master = Calibration::build(darkSource, flatSource, flatDarkSource, true, 8.0f, keepGoing);
                    master->save(target);
                    built = std::move(master);
                } catch (...) {
                    error = std::current_exception();
                }
                // Moved: the worker keeps no share of the exception (see post()).
                post([this, built, target, error = std::move(error)] {
                    setBusy(false);
                    if (error) {
                        // The held calibration stays as it was; a cancelled
                        // build has saved nothing.
                        if (isCancellation(error))
                            setMessage(L("Abgebrochen"));
                        else
                            reportError(error);
                        return;
                    }
                    setCalibration(built, target);
                    // Replaces a mismatch message: the master is held and
                    // saved, and the message says whether it is applied.
                    setMessage(withCalibrationMismatch(L("Kalibrierung gespeichert: %@", target.filename().string())));
                });
            });
        } catch (...) {
            setBusy(false);
            throw;
        }
    } catch (...) {
        reportError(std::current_exception());
    }
}

} // namespace fennik
