#pragma once
// Batch processing: one capture of a batch opened in a session of its own,
// given the batch's settings, analysed, stacked and written, without the
// user interface; and the state of one batch entry.

#include "Engine/Session/FennikSession.hpp"
#include "Engine/StackSettings.hpp"
#include "Files/SERColor.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace fennik {

class Calibration;
class ComputeContext;

namespace Batch {

// What the analysis of a capture left out or found damaged: the frames it
// could not read, and the frames that lost part of their picture (torn),
// excluded from the stack (all of them, unless no other frame could be
// read: then none is).
struct FrameCounts {
    int64_t unreadable = 0;
    int64_t torn = 0;
    bool tornExcluded = true;
    // The counts of an analysed session.
    static FrameCounts of(const FennikSession& session);
    bool operator==(const FrameCounts&) const = default;
};

// The note on the torn frames: "%@ Frames unvollständig, ausgeschlossen",
// or "%@ Frames unvollständig" when they could not be excluded; empty when
// there are none.
std::string tornFramesNote(const FrameCounts& counts);

// The state of one batch entry: running with the fraction done (0 … 1), done
// with the files written and the number of frames that could not be read
// (left out of the stack), failed with a message, or pending (the default).
// Two statuses are equal when their cases and their values are (fractions
// by numeric equality, file lists element by element in order).
class Status {
public:
    enum class Kind { running, done, failed, pending };

    Status() = default;
    static Status running(double fraction) {
        Status s;
        s.value_.emplace<0>(fraction);
        return s;
    }
    static Status done(std::vector<std::filesystem::path> files, int64_t unreadableFrames = 0) {
        FrameCounts counts;
        counts.unreadable = unreadableFrames;
        return done(std::move(files), counts);
    }
    static Status done(std::vector<std::filesystem::path> files, const FrameCounts& counts) {
        Status s;
        s.value_.emplace<1>(Done{std::move(files), counts});
        return s;
    }
    static Status failed(std::string message) {
        Status s;
        s.value_.emplace<2>(std::move(message));
        return s;
    }
    static Status pending() { return Status(); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    // The case's value; nothing (or null) for another case.
    std::optional<double> fraction() const;
    const std::vector<std::filesystem::path>* files() const {
        const Done* done = std::get_if<1>(&value_);
        return done ? &done->files : nullptr;
    }
    // Of a done entry; 0 (none) for another case.
    int64_t unreadableFrames() const { return frameCounts().unreadable; }
    FrameCounts frameCounts() const {
        const Done* done = std::get_if<1>(&value_);
        return done ? done->counts : FrameCounts{};
    }
    const std::string* message() const { return std::get_if<2>(&value_); }

    bool operator==(const Status&) const = default;

private:
    struct Done {
        std::vector<std::filesystem::path> files;
        FrameCounts counts;
        bool operator==(const Done&) const = default;
    };
    using Value = std::variant<double, Done, std::string, std::monostate>;
    Value value_{std::in_place_index<3>};
};

// The result files written so far by the items of one batch run, each with
// the capture that wrote it. The caller makes one per run and hands it to
// every process call of that run; it keeps two captures whose results would
// take the same names in one folder (jup.ser and jup.avi, or two folders
// of frames named alike) from overwriting each other. Safe from any thread.
class Run {
public:
    // The tag that `capture` puts into its result names (right after the
    // capture's name): "" when no other capture of this run wrote any of
    // `paths("")`, else the first of "_2", "_3", … for which that holds.
    // The files `paths(tag)` are then recorded as written by `capture`.
    std::string claim(const std::filesystem::path& capture,
                      const std::function<std::vector<std::filesystem::path>(const std::string& tag)>& paths);
    // The tag claim would give now, recording nothing.
    std::string tagFor(const std::filesystem::path& capture,
                       const std::function<std::vector<std::filesystem::path>(const std::string& tag)>& paths) const;
    // The longest tag claim can give `capture` for names in `folder` that
    // begin with `name` and "_" (its results whatever their point count):
    // "" when no other capture of this run wrote such a file there, else
    // "_n", n one more than the number of captures that did.
    std::string longestTag(const std::filesystem::path& capture, const std::filesystem::path& folder,
                           const std::string& name) const;

private:
    using Paths = std::function<std::vector<std::filesystem::path>(const std::string& tag)>;
    // The first free tag for `owner` (a place key), under the lock; the keys
    // of its files into `keys`.
    std::string freeTag(const std::filesystem::path& owner, const Paths& paths,
                        std::vector<std::filesystem::path>& keys) const;

    mutable std::mutex lock_;
    std::map<std::filesystem::path, std::filesystem::path> owners_;
};

// The opening of process: a session for `url` on `ctx` (its opening error
// propagates), the colour override set on its frame source, the template's
// settings over the whole capture (alignment mode and point size the ones
// detected at opening when `autoMode` is on), and the calibration when it
// fits the capture (width, height and planes; otherwise left out silently).
std::shared_ptr<FennikSession> openSession(const std::filesystem::path& url, const StackSettings& templateSettings,
                                           bool autoMode, std::shared_ptr<const Calibration> calibration,
                                           std::optional<SERColor> colorOverride,
                                           std::shared_ptr<ComputeContext> ctx);

// Processes one capture: openSession, the check of its output (the folder,
// or the capture's, and the result names: FennikSession::checkOutput, with
// the tag `run` can give them) before the analysis and again with the
// points placed before the stack, the
// analysis (progress fractions × 0.4), FennikError "Keine Alignment-Punkte
// gefunden" when it placed no point, the stack (progress 0.4 + 0.6 ×
// fraction), the output folder made with its parents when given, and every
// result written in stack order into it (none: the capture's folder), once
// every name, tag included, is known to fit. Gives every file written:
// results in stack order, each in the order of the output formats. Every
// error propagates (CancellationError when `progress` answers false); files
// written before a failed write stay on disk. With `run`, names that another
// capture of the same run already wrote are avoided (see Run): the later
// capture's files carry "_2" (or "_3", …) after the capture's name. A batch
// run again in the same order takes the same names and overwrites its own
// earlier files.
// With `counter`, the session's passes count their frames on it in place of
// the session's own counter, so a caller's meter can follow a session it
// never sees. With `report`, what the item did is told there as it goes
// (see Report).
struct Report;
std::vector<std::filesystem::path> process(const std::filesystem::path& url, const StackSettings& templateSettings,
                                           bool autoMode, std::shared_ptr<const Calibration> calibration,
                                           std::optional<SERColor> colorOverride,
                                           const std::optional<std::filesystem::path>& outputDir,
                                           std::shared_ptr<ComputeContext> ctx, const FennikSession::Progress& progress,
                                           Run* run = nullptr, std::shared_ptr<StepCounter> counter = nullptr,
                                           Report* report = nullptr);

// What process tells of its item besides the files it returns, each as soon
// as its step has ended, so that a caller still has it when a later step
// fails.
struct Report {
    // The steps of process, in order.
    enum class Step { opened, analysed, stacked, written };
    // Called (when set) as each step ends, with the item's session: opened
    // once the session has its settings and calibration, analysed after the
    // analysis, stacked after the stack, written after the last file.
    std::function<void(Step, const FennikSession&)> stepDone;
    // The analysis's counts, once it has ended.
    FrameCounts frames;
    // Each file as soon as it is on disk, also those written before a write
    // that failed.
    std::vector<std::filesystem::path> written;
};

// The writing of process: `outputDir` made with its parents when given, then
// every result of `session` (made from `capture`) written in stack order,
// with the tag `run` gives (none without a run), after the check of every
// name (FennikSession::checkFileNames).
std::vector<std::filesystem::path> writeResults(const FennikSession& session, const std::vector<StackResult>& results,
                                                const std::filesystem::path& capture,
                                                const std::optional<std::filesystem::path>& outputDir, Run* run);
// The same, appending each file to `written` as soon as it is on disk, so
// that a caller still has the files written when a later one fails.
void writeResults(const FennikSession& session, const std::vector<StackResult>& results,
                  const std::filesystem::path& capture, const std::optional<std::filesystem::path>& outputDir,
                  Run* run, std::vector<std::filesystem::path>& written);

} // namespace Batch

} // namespace fennik
