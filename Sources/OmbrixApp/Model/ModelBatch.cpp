// The batch queue: further captures processed one after the other with the
// current settings, each in a session of its own inside the engine's batch
// function, beside (never on) the open capture.
//
// The run takes a snapshot of everything it uses when it starts and works
// through the items that were pending then; its worker hands every status,
// stage and fraction to the main thread with post(), in order, and never
// waits for the main thread, so quitting can cancel it and wait for it.

#include "Model/AppModel.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"
#include "Compute/ComputeContext.hpp"

#include <algorithm>
#include <cmath>
#include <system_error>

namespace fennik {

namespace {

// One spelling of a place, for telling whether a capture is queued already:
// "a/./b.ser", "a/b.ser" and a path through a symbolic link are one capture.
std::filesystem::path placeKey(const std::filesystem::path& url) {
    std::error_code error;
    std::filesystem::path key = std::filesystem::weakly_canonical(url, error);
    if (error) key = std::filesystem::absolute(url, error).lexically_normal();
    while (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
    return key;
}

// The path kept in the queue: absolute and without a trailing separator, so
// a folder given as "…/frames/" still shows "frames" as its name.
std::filesystem::path queuedPath(const std::filesystem::path& url) {
    std::error_code error;
    std::filesystem::path p = std::filesystem::absolute(url, error);
    if (error) p = url;
    p = p.lexically_normal();
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    return p;
}

double boundedFraction(double fraction) {
    if (std::isnan(fraction)) return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

// What a failed item shows: "Abgebrochen" for a cancellation, else the
// error's own text (without the "Fehler: " of the status line), cut to an
// excerpt as every error text that reaches the window.
std::string failureText(const std::exception_ptr& error) {
    if (isCancellation(error)) return L("Abgebrochen");
    return excerpt(errorDescription(error));
}

} // namespace

void AppModel::addBatchFiles() {
    try {
        if (!services_.dialogs) return;
        OpenRequest request;
        request.message = L("Aufnahmen oder Ordner mit Einzelbildern für den Stapel wählen");
        request.types = captureTypes();
        request.folderTypes = frameTypes();
        request.allowFiles = true;
        request.allowFolders = true;
        request.multiple = true;
        const auto chosen = services_.dialogs->chooseOpen(request);
        if (!chosen.empty()) addBatch(chosen);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::addBatch(const std::vector<std::filesystem::path>& urls) {
    try {
        std::set<std::filesystem::path> queued;
        for (const BatchItem& item : batch_) queued.insert(placeKey(item.url));
        std::vector<BatchItem> items = batch_;
        bool added = false;
        for (const std::filesystem::path& url : urls) {
            if (url.empty()) continue;
            // Also the second of two spellings in one choice.
            if (!queued.insert(placeKey(url)).second) continue;
            items.push_back(BatchItem{QUuid::createUuid(), queuedPath(url), Batch::Status::pending()});
            added = true;
        }
        if (added) assign(batch_, std::move(items), &AppModel::batchChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::removeBatchItem(const QUuid& id) {
    try {
        // The running item's status is still to come, and the run's worker
        // list was taken at its start.
        if (batchRunning_) return;
        std::vector<BatchItem> items = batch_;
        std::erase_if(items, [&id](const BatchItem& item) { return item.id == id; });
        if (items.size() != batch_.size()) assign(batch_, std::move(items), &AppModel::batchChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::clearBatchDone() {
    try {
        std::vector<BatchItem> items = batch_;
        std::erase_if(items, [](const BatchItem& item) { return item.status.kind() == Batch::Status::Kind::done; });
        if (items.size() != batch_.size()) assign(batch_, std::move(items), &AppModel::batchChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::setBatchStatus(const QUuid& id, Batch::Status status) {
    // An item removed meanwhile (clearBatchDone) simply gets nothing.
    const auto it = std::find_if(batch_.begin(), batch_.end(), [&id](const BatchItem& item) { return item.id == id; });
    if (it == batch_.end()) return;
    std::vector<BatchItem> items = batch_;
    items[size_t(it - batch_.begin())].status = std::move(status);
    assign(batch_, std::move(items), &AppModel::batchChanged);
}

void AppModel::runBatch() {
    try {
        if (batchRunning_ || busy_) return;
        // What is pending now is this run's work; items added later wait for
        // the next run.
        std::vector<std::pair<QUuid, std::filesystem::path>> work;
        for (const BatchItem& item : batch_)
            if (item.status.kind() == Batch::Status::Kind::pending) work.emplace_back(item.id, item.url);
        if (work.empty()) return;
        // An output folder the results cannot go to refuses the batch before
        // its first item; each capture's own folder is checked by its item.
        if (outputFolder_) FennikSession::checkOutputFolder(*outputFolder_);

        cancelFlag_.store(false, std::memory_order_relaxed);
        // The meter follows the batch's own sessions, not the open one.
        batchCounter_ = std::make_shared<StepCounter>();
        assign(batchRunning_, true, &AppModel::batchRunningChanged);
        setBusy(true);
        try {
            rememberSettings();
        } catch (...) {
            // Nothing is stored; the batch goes on.
        }

        const StackSettings settings = settings_;
        const bool autoMode = batchAutoMode_;
        const std::shared_ptr<const Calibration> calibration = calibration_;
        const OptionalPath folder = outputFolder_;
        const std::optional<SERColor> color =
            colorOverride_ < 0 ? std::nullopt : serColorFromRaw(static_cast<int32_t>(colorOverride_));
        const std::shared_ptr<StepCounter> counter = batchCounter_;
        const double start = services_.clock->monotonicSeconds();
        const int64_t n = int64_t(work.size());

        try {
            startWorker([this, work = std::move(work), settings, autoMode, calibration, folder, color, counter, start,
                         n] {
                int64_t finished = 0;
                std::exception_ptr error;
                try {
                    const std::shared_ptr<ComputeContext> context = ComputeContext::shared();
                    // One run for the whole batch: two captures of one name
                    // keep their own result files.
                    Batch::Run run;
                    for (int64_t i = 0; i < n; ++i) {
                        if (cancelFlag_.load(std::memory_order_relaxed)) break;
                        const QUuid id = work[size_t(i)].first;
                        const std::filesystem::path& url = work[size_t(i)].second;
                        const std::string stage = L("Stapel %@/%@: %@", intText(i + 1), intText(n), url.filename().string());
                        post([this, id, stage] {
                            setBatchStatus(id, Batch::Status::running(0));
                            assign(stage_, QString::fromStdString(stage), &AppModel::stageChanged);
                        });
                        // The engine's stage texts stay out: the stage line
                        // names the item.
                        const FennikSession::Progress progress = [this, id, i, n](const std::string&, double fraction) {
                            const double f = boundedFraction(fraction);
                            post([this, id, i, n, f] {
                                setBatchStatus(id, Batch::Status::running(f));
                                assign(progress_, (double(i) + f) / double(n), &AppModel::progressChanged);
                            });
                            return !cancelFlag_.load(std::memory_order_relaxed);
                        };
                        try {
                            Batch::Report report;
                            PathList files = Batch::process(url, settings, autoMode, calibration, color, folder, context,
                                                            progress, &run, counter, &report);
                            ++finished;
                            post([this, id, files = std::move(files), counts = report.frames] {
                                setBatchStatus(id, Batch::Status::done(files, counts));
                                PathList all = writtenFiles_;
                                all.insert(all.end(), files.begin(), files.end());
                                assign(writtenFiles_, std::move(all), &AppModel::writtenFilesChanged);
                            });
                        } catch (...) {
                            // One capture fails alone; a cancellation ends the
                            // loop at its next check.
                            post([this, id, text = failureText(std::current_exception())] {
                                setBatchStatus(id, Batch::Status::failed(text));
                            });
                        }
                    }
                } catch (...) {
                    error = std::current_exception();
                }
                // Moved: the worker keeps no share of the exception (see post()).
                post([this, finished, n, start, error = std::move(error)] { finishBatch(finished, n, start, error); });
            });
        } catch (...) {
            // No thread could be started: the batch never began.
            batchCounter_.reset();
            assign(batchRunning_, false, &AppModel::batchRunningChanged);
            setBusy(false);
            throw;
        }
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::finishBatch(int64_t finished, int64_t total, double start, std::exception_ptr error) {
    assign(batchRunning_, false, &AppModel::batchRunningChanged);
    setBusy(false);
    batchCounter_.reset();
    if (error) {
        reportError(error);
        return;
    }
    // The clock's monotonic scale: a wall-clock jump cannot make it negative.
    const double seconds = std::max(0.0, services_.clock->monotonicSeconds() - start);
    setMessage(L("Stapel fertig: %@ von %@ Dateien in %@ s", intText(finished), intText(total), fixedText(seconds, 0)));
}

} // namespace fennik
