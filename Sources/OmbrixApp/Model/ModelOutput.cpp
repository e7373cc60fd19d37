// What the stacking panel does with results: the output folder, the wavelet
// preview of the shown result, saving that sharpened image, showing the
// written files and handing one of them to PixInsight.
//
// The sharpening runs on a worker of its own without marking the model busy,
// so it goes on beside a run. At most one sharpening runs at a time: a
// request made while one runs waits, replacing any request that was waiting
// before it, and starts when the running one has handed back. So a slider
// dragged through ten steps costs the sharpening already running and one
// more for the last step, not ten at once. Every request carries the request
// number current when it was made, and its result lands only while that
// number is still current. A superseded sharpening cannot stop halfway; its
// cancel flag spares its preview rendering.

#include "Model/AppModel.hpp"

#include "Model/Display.hpp"

#include "Basics/L10n.hpp"
#include "Basics/Text.hpp"
#include "Engine/WaveletSharpen.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/TIFFWriter.hpp"

#include <QPointer>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>

namespace fennik {

namespace {

// The folder that holds a capture (for a folder of frames, its parent).
std::filesystem::path captureFolder(const std::filesystem::path& capture) {
    std::filesystem::path p = std::filesystem::absolute(capture).lexically_normal();
    if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
    return p.parent_path();
}

bool isTIFFName(const std::filesystem::path& url) {
    const std::string extension = asciiLowercased(url.extension().string());
    return extension == ".tif" || extension == ".tiff";
}

// The result scaled so that its largest sample is 1 (a result without any
// positive sample is divided by 0.000001, as the sharpening clamps anyway).
std::vector<float> peakNormalised(const std::vector<float>& samples) {
    float peak = -std::numeric_limits<float>::infinity();
    for (float v : samples)
        if (v > peak) peak = v;
    const float divisor = std::max(peak, 0.000001f);
    std::vector<float> out(samples.size());
    std::transform(samples.begin(), samples.end(), out.begin(), [divisor](float v) { return v / divisor; });
    return out;
}

} // namespace

// ---- output folder ----------------------------------------------------------------

void AppModel::chooseOutputFolder() {
    try {
        if (!services_.dialogs) return;
        FolderRequest request;
        request.allowCreate = true;
        request.folder = outputFolder_;
        const auto chosen = services_.dialogs->chooseFolder(request);
        if (chosen) assign(outputFolder_, OptionalPath(*chosen), &AppModel::outputFolderChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

// ---- wavelet preview ----------------------------------------------------------------

void AppModel::setSharpener(Sharpener sharpener) { sharpener_ = std::move(sharpener); }

void AppModel::cancelWavelet() {
    // The running sharpening stays the running one until it hands back, so
    // no second one starts beside it; what waits is dropped.
    if (waveletTask_) waveletTask_->cancelled->store(true, std::memory_order_relaxed);
    waveletPending_.reset();
}

void AppModel::invalidateSharpened() {
    cancelWavelet();
    ++waveletGeneration_;
    sharpened_.reset();
    sharpenedName_.clear();
}

void AppModel::applyWavelet() {
    try {
        if (selectedResult_ < 0 || selectedResult_ >= qint64(results_.size())) return;
        const size_t index = size_t(selectedResult_);
        cancelWavelet();
        const uint64_t generation = ++waveletGeneration_;

        if (!waveletOn_) {
            if (index < resultImages_.size() && resultImages_[index])
                showImage(resultImages_[index], results_[index].width(), results_[index].height(), false);
            sharpened_.reset();
            sharpenedName_.clear();
            return;
        }

        // The worker's own copies: the model may change all of these while
        // it sharpens.
        WaveletRequest request{
            generation,
            results_[index],
            index < resultBaseNames_.size() ? resultBaseNames_[index] : std::string(),
            waveletAmounts_,
            {waveletDenoise_, waveletDenoise_ * 0.5f},
        };
        if (waveletTask_) {
            // Starts when the running one hands back (startPendingWavelet).
            waveletPending_ = std::move(request);
            return;
        }
        startWavelet(std::move(request));
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::startPendingWavelet() {
    if (waveletTask_ || !waveletPending_) return;
    WaveletRequest request = std::move(*waveletPending_);
    waveletPending_.reset();
    // Superseded while it waited (a switch-off, another capture, a new stack).
    if (request.generation != waveletGeneration_ || !waveletOn_) return;
    startWavelet(std::move(request));
}

void AppModel::startWavelet(WaveletRequest request) {
    const uint64_t generation = request.generation;
    Sharpener sharpen = sharpener_ ? sharpener_ : Sharpener(&WaveletSharpen::sharpen);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    waveletTask_ = WaveletTask{generation, cancelled};
    // The hand-back of the running sharpening: it is no longer running, and
    // what waited for it starts.
    auto handBack = [this, generation] {
        if (waveletTask_ && waveletTask_->generation == generation) waveletTask_.reset();
        startPendingWavelet();
    };

    try {
        startWorker([this, generation, cancelled, request = std::move(request), sharpen = std::move(sharpen),
                     handBack] {
            const StackResult& result = request.result;
            std::exception_ptr error;
            try {
                std::vector<float> samples = sharpen(peakNormalised(result.data()), result.width(), result.height(),
                                                     result.channels(), request.amounts, request.denoise);
                StackResult sharpenedResult(result.percent(), result.framesPerAP(), result.width(), result.height(),
                                            result.channels(), std::move(samples));
                // A superseded request spares the rendering; whether anything
                // lands is for the continuation to decide, by the number.
                DisplayImageRef preview;
                if (!cancelled->load(std::memory_order_relaxed))
                    preview = renderDisplay(sharpenedResult.data(), sharpenedResult.width(), sharpenedResult.height(),
                                            sharpenedResult.channels());
                post([this, generation, name = request.name, sharpenedResult = std::move(sharpenedResult),
                      preview = std::move(preview), handBack]() mutable {
                    // A newer request, a switch-off, another capture or a new
                    // stack came in meanwhile: this one is out of date.
                    if (generation == waveletGeneration_ && waveletOn_) {
                        sharpened_ = std::move(sharpenedResult);
                        sharpenedName_ = name;
                        // One that ends after a change to the points step
                        // is kept (for saving) but leaves the image the
                        // points are placed on.
                        if (!(step_ == Step::aps && showingCapture_)) {
                            if (preview)
                                showImage(std::move(preview), sharpened_->width(), sharpened_->height(), false);
                            assign(showingBestFrame_, false, &AppModel::showingBestFrameChanged);
                        }
                    }
                    handBack();
                });
                return;
            } catch (...) {
                error = std::current_exception();
            }
            // Posted after the handler has let go of the exception, and moved:
            // the worker keeps no share of it (see post()).
            post([this, generation, error = std::move(error), handBack] {
                // A superseded request leaves no trace, not even its error.
                if (generation == waveletGeneration_) reportError(error);
                handBack();
            });
        });
    } catch (...) {
        // No thread could be started: nothing runs.
        waveletTask_.reset();
        throw;
    }
}

// ---- saving the sharpened image ---------------------------------------------------------

void AppModel::saveSharpened() {
    try {
        if (!sharpened_ || !session_ || !services_.dialogs) return;
        SaveRequest request;
        request.types = {FileType{"PNG", {"png"}}, FileType{"TIFF", {"tif", "tiff"}}};
        // The name the result's files were written under; the session's own
        // only if the stack gave none.
        std::string base = sharpenedName_;
        if (base.empty()) {
            if (!sessionWritable()) return;
            base = session_->outputBaseName(*sharpened_);
        }
        request.proposedName = base + "_wavelet.png";
        request.folder = outputFolder_ ? *outputFolder_ : captureFolder(session_->ser->url());
        const auto target = services_.dialogs->chooseSave(request);
        if (!target) return;

        const StackResult& image = *sharpened_;
        if (isTIFFName(*target)) {
            TIFFWriter::write(*target, image.width(), image.height(), image.channels(), image.data(),
                              TIFFWriter::Format::uint16);
        } else {
            ImageIOWriter::write(*target, image.width(), image.height(), image.channels(), image.data(),
                                 OutputFormat::png16);
        }
        PathList files = writtenFiles_;
        files.push_back(*target);
        assign(writtenFiles_, std::move(files), &AppModel::writtenFilesChanged);
        setMessage(L("Geschärftes Bild gespeichert: %@", target->filename().string()));
    } catch (...) {
        reportError(std::current_exception());
    }
}

// ---- handing files on -----------------------------------------------------------------------

void AppModel::revealOutput() {
    try {
        if (writtenFiles_.empty() || !services_.desktop) return;
        // The folder as it is now: the answer may come after another stack.
        const std::string folder = decodeUTF8Lossy(writtenFiles_.front().parent_path().string());
        const QPointer<AppModel> model(this);
        services_.desktop->reveal(
            writtenFiles_,
            [model, folder] {
                if (model) model->handOverFailed(L("Kein Dateimanager konnte den Ordner öffnen: %@", folder));
            },
            [model] {
                if (model) model->handOverSucceeded();
            });
    } catch (...) {
        reportError(std::current_exception());
    }
}

const std::filesystem::path& AppModel::pixInsightProgram() {
    static const std::filesystem::path program = "/opt/PixInsight/bin/PixInsight";
    return program;
}

std::optional<std::filesystem::path> AppModel::pixInsightFile(const PathList& files) {
    for (const char* extension : {".xisf", ".fits"}) {
        const auto it = std::find_if(files.begin(), files.end(),
                                     [extension](const std::filesystem::path& f) { return f.extension() == extension; });
        if (it != files.end()) return *it;
    }
    if (files.empty()) return std::nullopt;
    return files.front();
}

void AppModel::openInPixInsight() {
    try {
        if (!services_.desktop) return;
        const auto file = pixInsightFile(writtenFiles_);
        if (!file) return;
        if (services_.desktop->openWith(pixInsightProgram(), *file))
            handOverSucceeded();
        else
            handOverFailed(
                L("PixInsight konnte nicht gestartet werden: %@", decodeUTF8Lossy(pixInsightProgram().string())));
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::handOverFailed(const std::string& text) {
    // A failure after a failure still gives back what was there before both.
    const bool failureShown = handOverFailure_ && message_ == handOverFailure_->shown;
    const QString replaced = failureShown ? handOverFailure_->replaced : message_;
    setMessage(text);
    handOverFailure_ = HandOverFailure{message_, replaced};
}

void AppModel::handOverSucceeded() {
    // Only while the failure is what the status line shows: any later
    // message has replaced it already.
    if (handOverFailure_ && message_ == handOverFailure_->shown)
        assign(message_, handOverFailure_->replaced, &AppModel::messageChanged);
    handOverFailure_.reset();
}

} // namespace fennik
