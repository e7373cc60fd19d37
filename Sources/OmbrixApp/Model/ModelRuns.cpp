// Background runs: the runner with its progress and cancel contract, the
// read-rate meter, and the analysis and stack actions with their completions.
//
// Each run's pass executes on a worker thread of its own. The worker never
// touches the model's fields: it hands stages, fractions and its outcome to
// the main thread with post(), whose queue is guarded by a std::mutex, so
// whatever the worker wrote before posting (results, written files, the
// session's lists) is published to the task that reads it. The Qt event that
// wakes the main thread carries no data.
//
// An error goes over as the worker's std::exception_ptr moved into the posted
// task, after the catch that took it has ended: the worker then holds no share
// of the exception. Two shares on two threads would free the exception on
// whichever thread lets go last, ordered only by a count inside the standard
// library, possibly while the main thread is still reading its text.
//
// While a run holds the open session the main thread neither writes that
// session nor reads its lists (see AppModel.hpp); the run's end hands the
// session back, refreshes the copies the panels read and only then applies
// the results, and only when the session is still the open one.

#include "Model/AppModel.hpp"

#include "Model/Display.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/IOStats.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"

#include <QMetaObject>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace fennik {

namespace {

// The meter samples twice a second, keeps the samples of the last 3 s and
// shows a rate once they span more than 0.2 s.
constexpr int meterPeriodMs = 500;
constexpr double meterWindowSeconds = 3.0;
constexpr double meterMinimumSpan = 0.2;

// A fraction the views can turn into a percentage without surprises.
double boundedFraction(double fraction) {
    if (std::isnan(fraction)) return 0;
    return std::clamp(fraction, 0.0, 1.0);
}

// What the stack work leaves for its completion: the results, the files
// written, and the error of the write that failed, if one did.
struct StackBox {
    ResultList out;
    PathList files;
    std::exception_ptr writeError;
};

// The first analysis after a session load: the session's points replace the
// grid the pass placed when every box lies inside the capture at the pass's
// AP size; a session without points, or with one that does not fit, keeps
// the grid.
AppModel::SessionPointsOutcome keepSessionPoints(FennikSession& session, const APList& points) {
    using Outcome = AppModel::SessionPointsOutcome;
    if (points.empty()) return Outcome::none;
    const int64_t boxSize = session.settings.clampedForProcessing().apSize;
    for (const AlignmentPoint& point : points)
        if (!session.boxInside(point, boxSize)) return Outcome::notFitting;
    session.aps = points;
    return Outcome::kept;
}

// What the closing message adds about the session's points.
std::string sessionPointsNote(AppModel::SessionPointsOutcome outcome, size_t count) {
    using Outcome = AppModel::SessionPointsOutcome;
    switch (outcome) {
    case Outcome::kept: return L("%@ Alignment-Punkte aus der Sitzung übernommen", intText(static_cast<int64_t>(count)));
    case Outcome::none: return L("Sitzung ohne Alignment-Punkte: Raster gesetzt");
    case Outcome::notFitting: return L("Alignment-Punkte der Sitzung passen nicht zur Aufnahme: Raster gesetzt");
    }
    return {};
}

// A write error as the status line shows it: the file that failed is named,
// unless the error's own text already does.
std::exception_ptr namingFile(const std::exception_ptr& error, const std::filesystem::path& file) {
    std::string description;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception&) {
        description = errorDescription(error);
    } catch (...) {
        return error;
    }
    if (description.find(file.string()) != std::string::npos) return error;
    return std::make_exception_ptr(std::runtime_error(file.string() + ": " + description));
}

} // namespace

// ---- worker threads and the hand-over -----------------------------------------------

void AppModel::startWorker(std::function<void()> body) {
    const uint64_t id = nextWorker_++;
    std::thread thread([this, id, body = std::move(body)]() mutable {
        try {
            body();
        } catch (...) {
            // A body posts its own errors; nothing may leave the thread.
        }
        // What the work held (a session, results) is released here, not on
        // the main thread.
        body = nullptr;
        post([this, id] { reapWorker(id); });
    });
    workers_.emplace(id, std::move(thread));
}

void AppModel::post(std::function<void()> task) {
    bool wake = false;
    {
        std::lock_guard guard(postLock_);
        posts_.push_back(std::move(task));
        wake = !std::exchange(drainRequested_, true);
    }
    // Queued, never blocking; an event for a model that is gone is dropped
    // with it.
    if (wake) QMetaObject::invokeMethod(this, "drainPosts", Qt::QueuedConnection);
}

void AppModel::drainPosts() {
    // One task at a time, so a task that spins the event loop cannot let a
    // later task overtake the ones still queued.
    for (;;) {
        std::function<void()> task;
        {
            std::lock_guard guard(postLock_);
            if (posts_.empty()) {
                drainRequested_ = false;
                return;
            }
            task = std::move(posts_.front());
            posts_.pop_front();
        }
        try {
            task();
        } catch (...) {
            reportError(std::current_exception());
        }
    }
}

void AppModel::reapWorker(uint64_t id) {
    auto it = workers_.find(id);
    if (it == workers_.end()) return;
    // The worker posted this as its last act; it is about to end.
    if (it->second.joinable()) it->second.join();
    workers_.erase(it);
}

void AppModel::stopWorkers() {
    cancelFlag_.store(true, std::memory_order_relaxed);
    for (auto& [id, thread] : workers_)
        if (thread.joinable()) thread.join();
    workers_.clear();
    // What the workers posted is dropped with the queue.
}

// ---- the runner ------------------------------------------------------------------------

void AppModel::setBusy(bool value) {
    const bool old = busy_;
    assign(busy_, value, &AppModel::busyChanged);
    if (value == old) return;
    if (value)
        startMeter();
    else
        stopMeter();
}

void AppModel::setRunSession(SessionRef session) {
    runSession_ = std::move(session);
    updateSessionInUse();
}

void AppModel::updateSessionInUse() {
    const bool inUse = runSession_ != nullptr && runSession_ == session_;
    if (inUse != sessionInUse_) assign(sessionInUse_, inUse, &AppModel::sessionInUseChanged);
}

void AppModel::refreshSessionFigures() {
    // A running pass writes these lists; its end takes the copies.
    if (sessionInUse_) return;
    SessionFigures figures;
    if (session_) {
        const FennikSession& session = *session_;
        figures.frameCount = session.ser->frameCount();
        figures.analyzed = session.analyzed;
        figures.frameIndices = session.frameIndices;
        figures.ranking = session.ranking;
        figures.quality = session.quality;
        figures.shifts = session.shifts;
        figures.autoExcluded = session.autoExcluded;
        figures.derotationNote = session.derotationNote();
        figures.derotationMeasured = session.derotation().has_value();
    }
    assign(figures_, std::move(figures), &AppModel::sessionFiguresChanged);
}

void AppModel::run(const std::string& title, Work work, Done done, Closing closing) {
    if (!session_ || busy_) return;
    const SessionRef session = session_;
    // Nothing runs on the session now (not busy), so it may be written.
    session->settings = settings_;
    try {
        rememberSettings();
    } catch (...) {
        // Nothing is stored; the run goes on.
    }
    setRunSession(session);
    setBusy(true);
    assign(stage_, QString::fromStdString(title), &AppModel::stageChanged);
    assign(progress_, 0.0, &AppModel::progressChanged);
    const double start = services_.clock->monotonicSeconds();

    // Called by the engine on its threads, possibly very often: it posts
    // without waiting and reads one atomic flag.
    FennikSession::Progress progress = [this](const std::string& stage, double fraction) {
        post([this, stage, fraction] {
            assign(stage_, QString::fromStdString(stage), &AppModel::stageChanged);
            assign(progress_, boundedFraction(fraction), &AppModel::progressChanged);
        });
        return !cancelFlag_.load(std::memory_order_relaxed);
    };

    try {
        startWorker([this, session, title, start, work = std::move(work), done = std::move(done),
                     closing = std::move(closing), progress = std::move(progress)] {
            std::exception_ptr error;
            try {
                work(*session, progress);
            } catch (...) {
                error = std::current_exception();
            }
            // Moved, not copied: the worker keeps no share of the exception
            // (see post()).
            post([this, session, title, start, error = std::move(error), done, closing] {
                finishRun(session, title, start, error, done, closing);
            });
        });
    } catch (...) {
        // No thread could be started: the run never began.
        setRunSession(nullptr);
        setBusy(false);
        throw;
    }
}

void AppModel::finishRun(const SessionRef& session, const std::string& title, double start,
                         std::exception_ptr error, const Done& done, const Closing& closing) {
    setRunSession(nullptr);
    setBusy(false);
    if (!error) {
        // The clock's monotonic scale: a wall-clock jump cannot make it negative.
        const std::string seconds = fixedText(std::max(0.0, services_.clock->monotonicSeconds() - start), 1);
        // The pass has ended: its session may be read here.
        setMessage(closing ? closing(*session, seconds) : L("%@ fertig in %@ s", title, seconds));
    } else if (isCancellation(error)) {
        setMessage(L("Abgebrochen"));
    } else {
        reportError(error);
    }
    // Another capture opened meanwhile keeps what it shows.
    if (session != session_) return;
    // The pass is over: the session's lists are the main thread's again.
    refreshSessionFigures();
    if (!error && done) done(*session);
}

// ---- analysis ------------------------------------------------------------------------------

void AppModel::analyze() {
    try {
        // A refused start leaves the cancel flag alone: clearing it would
        // take back a cancel asked of the work that keeps the model busy.
        if (!session_ || busy_) return;
        cancelFlag_.store(false, std::memory_order_relaxed);
        const std::string title = L("Analyse");
        // Set by the worker when the pass has completed, read on the main
        // thread after it has handed back.
        auto points = std::make_shared<std::optional<SessionPointsOutcome>>();
        run(
            title,
            [restored = sessionPoints_, points](FennikSession& session, const FennikSession::Progress& progress) {
                session.analyze(progress);
                if (restored) *points = keepSessionPoints(session, *restored);
            },
            [this, points](FennikSession& session) { analysisDone(session, *points); },
            [title, points](const FennikSession& session, const std::string& seconds) {
                // The frames left out because they could not be read, when any.
                std::string text = session.unreadable.empty()
                                       ? L("%@ fertig in %@ s", title, seconds)
                                       : L("Analyse fertig in %@ s · %@ Frames nicht lesbar", seconds,
                                           intText(static_cast<int64_t>(session.unreadable.size())));
                // Frames that lost part of their picture, and whether they
                // are left out.
                const std::string torn = Batch::tornFramesNote(Batch::FrameCounts::of(session));
                if (!torn.empty()) text += " · " + torn;
                if (*points) text += " · " + sessionPointsNote(**points, session.aps.size());
                return text;
            });
    } catch (...) {
        reportError(std::current_exception());
    }
}

AppModel::QualityCharts AppModel::qualityCharts(const std::vector<float>& quality,
                                                const std::set<int64_t>& unreadable) {
    const auto read = [&](size_t i) { return !unreadable.contains(static_cast<int64_t>(i)); };
    // Relative to the best frame; a list without a positive best value (all
    // frames rated 0) is shown as it is rather than divided by zero.
    double top = -std::numeric_limits<double>::infinity();
    for (size_t i = 0; i < quality.size(); ++i)
        if (read(i) && std::isfinite(quality[i])) top = std::max(top, double(quality[i]));
    if (!(top > 0)) top = 1;
    std::vector<double> relative;
    relative.reserve(quality.size());
    for (float value : quality) {
        const double q = double(value) / top;
        relative.push_back(std::isfinite(q) ? q : 0.0);
    }

    QualityCharts charts;
    const size_t n = relative.size();
    charts.byFrame.reserve(n);
    for (size_t i = 0; i < n; ++i)
        charts.byFrame.push_back(QualityPoint{int64_t(i), double(i), relative[i]});

    // The frames read, as the ranking holds them.
    std::vector<double> sorted;
    sorted.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (read(i)) sorted.push_back(relative[i]);
    std::sort(sorted.begin(), sorted.end(), std::greater<>());
    const size_t ranked = sorted.size();
    const double divisor = ranked > 1 ? double(ranked - 1) : 1.0;
    charts.sorted.reserve(ranked);
    for (size_t i = 0; i < ranked; ++i)
        charts.sorted.push_back(QualityPoint{int64_t(i), double(i) / divisor * 100.0, sorted[i]});
    return charts;
}

void AppModel::analysisDone(FennikSession& session, std::optional<SessionPointsOutcome> points) {
    QualityCharts charts = qualityCharts(session.quality, session.unreadable);
    assign(qualityByFrame_, std::move(charts.byFrame), &AppModel::qualityByFrameChanged);
    assign(qualitySorted_, std::move(charts.sorted), &AppModel::qualitySortedChanged);
    // The grid the analysis placed, for the AP size the run started with; the
    // session's points stay as the user placed them, whatever size follows.
    if (points == SessionPointsOutcome::kept)
        autoGridSize_.reset();
    else
        autoGridSize_ = session.settings.apSize;
    // Later analyses place their grid.
    if (points) sessionPoints_.reset();
    assign(aps_, session.aps, &AppModel::apsChanged);
    refreshExclusions();
    showReferenceImage();
    setStep(Step::aps);
}

void AppModel::refreshExclusions() {
    try {
        // A running analysis writes both sets; its end refreshes the copies.
        if (sessionInUse_) return;
        assign(excludedPositions_, session_ ? session_->excluded : PositionSet{}, &AppModel::excludedPositionsChanged);
        assign(autoExcludedCount_, session_ ? qint64(session_->autoExcluded.size()) : qint64(0),
               &AppModel::autoExcludedCountChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

// ---- stacking ------------------------------------------------------------------------------

void AppModel::stack() {
    try {
        // Busy first: while anything runs the session's points stay as they are.
        if (!session_ || busy_) return;
        // Taken now: a folder chosen during the run applies to the next one.
        const OptionalPath folder = outputFolder_;
        // The grid as edited in the image pane, the points the stack can use
        // at the box size: the ones the panel counts and shows.
        APList points = usableAPs();
        // A folder the results cannot go to, or a result name too long for
        // it, refuses the stack before any work, rather than at its first
        // file minutes later. The names are those of the settings the stack
        // will use (run copies them too): formats and percentages chosen
        // since the analysis count.
        session_->settings = settings_;
        session_->prepareOutputFolder(folder);
        session_->checkOutput(folder, points.size());
        cancelFlag_.store(false, std::memory_order_relaxed);
        session_->aps = std::move(points);
        auto box = std::make_shared<StackBox>();
        run(
            L("Stacken"),
            [box, folder](FennikSession& session, const FennikSession::Progress& progress) {
                box->out = session.stack(progress);
                // The first failing write ends the writing; the files written
                // before it stay on disk, and the results are shown all the
                // same, so a stack is never lost to a full disk or a folder
                // that went away.
                for (const StackResult& result : box->out) {
                    const std::string name = session.outputBaseName(result);
                    const size_t before = box->files.size();
                    try {
                        session.write(result, folder, name, box->files);
                    } catch (...) {
                        const PathList paths = session.outputPaths(result, folder, name);
                        const size_t failed = box->files.size() - before;
                        box->writeError = failed < paths.size() ? namingFile(std::current_exception(), paths[failed])
                                                                : std::current_exception();
                        break;
                    }
                }
            },
            [this, box](FennikSession&) {
                stackDone(std::move(box->out), std::move(box->files));
                if (box->writeError) reportError(box->writeError);
            });
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::stackDone(ResultList results, PathList files) {
    // A sharpening of the previous results must not land on these.
    invalidateSharpened();
    // The names the files were written under, for saving a sharpened result.
    resultBaseNames_.clear();
    if (session_)
        for (const StackResult& result : results) resultBaseNames_.push_back(session_->outputBaseName(result));
    assign(results_, std::move(results), &AppModel::resultsChanged);
    assign(writtenFiles_, std::move(files), &AppModel::writtenFilesChanged);
    // One entry per result, null where a preview cannot be made, so that a
    // result's index is also its preview's.
    assign(resultImages_, resultPreviews(results_), &AppModel::resultImagesChanged);
    setSelectedResult(0);
    assign(showingBestFrame_, false, &AppModel::showingBestFrameChanged);
    setWaveletOn(false);
    updateHistogram();
    if (!results_.empty())
        showImage(resultImages_.front(), results_.front().width(), results_.front().height(), false);
}

// ---- the read-rate meter ---------------------------------------------------------------------

void AppModel::startMeter() {
    meterSamples_.assign(1, {services_.clock->monotonicSeconds(), IOStats::bytesRead()});
    assign(readRate_, 0.0, &AppModel::readRateChanged);
    assign(stepFrames_, FrameProgress{}, &AppModel::stepFramesChanged);
    delete meterTimer_;
    meterTimer_ = new QTimer(this);
    meterTimer_->setInterval(meterPeriodMs);
    connect(meterTimer_, &QTimer::timeout, this, &AppModel::sampleMeter);
    meterTimer_->start();
}

void AppModel::stopMeter() {
    delete meterTimer_;
    meterTimer_ = nullptr;
    meterSamples_.clear();
    assign(readRate_, 0.0, &AppModel::readRateChanged);
    assign(stepFrames_, FrameProgress{}, &AppModel::stepFramesChanged);
}

void AppModel::sampleMeter() {
    // Called by the timer from the event loop, which no exception may reach.
    try {
        sampleMeterNow();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::sampleMeterNow() {
    const double now = services_.clock->monotonicSeconds();
    meterSamples_.emplace_back(now, IOStats::bytesRead());
    std::erase_if(meterSamples_, [now](const auto& sample) { return now - sample.first > meterWindowSeconds; });
    if (!meterSamples_.empty()) {
        const auto& [oldestTime, oldestBytes] = meterSamples_.front();
        const auto& [newestTime, newestBytes] = meterSamples_.back();
        const double span = newestTime - oldestTime;
        if (span > meterMinimumSpan)
            assign(readRate_, double(newestBytes - oldestBytes) / span, &AppModel::readRateChanged);
    }
    // The counter has its own lock; the run's session, since a capture
    // opened during the run has no pass, or the batch's sessions.
    FrameProgress frames;
    const std::shared_ptr<StepCounter> counter = runSession_ ? runSession_->stepCounter : batchCounter_;
    if (counter) {
        const auto [done, total] = counter->value();
        frames = FrameProgress{done, total};
    }
    assign(stepFrames_, frames, &AppModel::stepFramesChanged);
}

} // namespace fennik
