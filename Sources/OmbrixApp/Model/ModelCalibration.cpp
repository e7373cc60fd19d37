// The held calibration: loading a calibration file and installing it. The
// model holds at most one calibration and keeps it across openings, so one
// master serves every capture of the same camera setup.

#include "Model/AppModel.hpp"

#include "Basics/L10n.hpp"

#include <string>

namespace fennik {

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
        if (!session_) return;

        // Width, height and planes each must match: equal sample counts alone
        // would let a 480 × 640 master calibrate a 640 × 480 capture.
        if (calibration && calibration->fits(*session_->ser)) {
            session_->setCalibration(calibration);
        } else {
            if (calibration) setMessage(L("Kalibrierdaten passen nicht zur Aufnahmegröße"));
            session_->setCalibration(nullptr);
        }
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

} // namespace fennik
