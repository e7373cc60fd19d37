#pragma once
// One capture under processing: the opened frame source, the settings of the
// next pass, and everything the passes leave behind (per-frame quality and
// shifts, the ranking, the reference image, alignment points, exclusions).
//
// Every per-frame list and set (quality, shifts, ranking, excluded,
// autoExcluded, and the positions in localShifts) is indexed by position in
// frameIndices, the analysed frame range, never by frame number.
//
// A session is held by std::shared_ptr and has no lock of its own: its passes
// run one at a time on the calling thread. While a pass runs on a background
// thread, the main thread may load frames for display (framePlanar); that
// reads only the settings, the calibration and the derotation state (both
// behind a lock). The
// frame source is released with the session's last owner (a network cache
// file is then closed and deleted).
//
// The member functions are spread over one file per pass: FennikSession.cpp
// (state, opening, frames for display), SessionAnalysis.cpp (analysis),
// AlignmentPoints.cpp (the alignment-point grid and refinement matrices),
// LocalAlignment.cpp (the local alignment stage of a stack), Accumulation.cpp
// (the stack: frame selection, accumulation and blending), StackResults.cpp
// (finishing of each stack, result names, keywords and files),
// DerotationMeasurement.cpp (the planet's rotation and the derotating loaders).

#include "Basics/StepCounter.hpp"
#include "Compute/Buffer.hpp"
#include "Engine/DerotationModel.hpp"
#include "Engine/StackResult.hpp"
#include "Engine/StackSettings.hpp"
#include "Files/CaptureMetadata.hpp"
#include "Files/FITS.hpp"
#include "Files/FrameSource.hpp"

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennik {

class Calibration;
class ComputeContext;
class FrameProcessor;

// The top-left corner of an alignment point's box, reference pixels.
struct AlignmentPoint {
    int32_t x = 0;
    int32_t y = 0;
    bool operator==(const AlignmentPoint&) const = default;
};

// A shift in pixels: positive x moves content right, positive y down.
struct Shift2D {
    float x = 0;
    float y = 0;
    bool operator==(const Shift2D&) const = default;
};

// One level of alignment points with its per-frame tables, position-major:
// entry (i, k) = i × (point count) + k.
struct APLevel {
    // Top-left corners of the boxes, reference pixels.
    std::vector<AlignmentPoint> aps;
    // Box side, pixels.
    int64_t apSize = 0;
    // Displacement of each point in each frame against the reference, the
    // global shift included: frame point = reference point + shift.
    std::vector<Shift2D> shifts;
    // Brightness factor of each point in each frame (1 where not measured).
    std::vector<float> gains;
    // Sharpness of each point in each frame (the frame's global quality
    // without local quality).
    std::vector<float> quality;
    // Second level only: per point, its first-level parents (index, weight).
    std::vector<std::vector<std::pair<int64_t, float>>> parents;

    size_t count() const { return aps.size(); }
};

// What the local alignment stage hands to the accumulation.
struct LocalAlignment {
    // The alignment points inside the reference, full size.
    APLevel first;
    // The kept half-size points; empty when the second level did not run or
    // kept none.
    APLevel second;
    // Brightness factor of each whole frame, per position.
    std::vector<float> frameGains;
    // The level the accumulation uses: the second when it kept a point.
    const APLevel& stacking() const { return second.aps.empty() ? first : second; }
};

// A frame's planar samples as loaded for display: read-only, and shared with
// the loader that made them, which writes its next frame elsewhere while
// anyone still holds them. Either a view of a loader's image or its own copy
// of given values.
class PlanarSamples {
public:
    PlanarSamples() = default;
    // The first `count` floats of `buffer` (at most as many as it holds).
    PlanarSamples(BufferRef buffer, size_t count)
        : buffer_(std::move(buffer)), count_(buffer_ ? std::min(count, buffer_->count<float>()) : 0) {}
    explicit PlanarSamples(std::vector<float> values)
        : owned_(std::make_shared<const std::vector<float>>(std::move(values))), count_(owned_->size()) {}

    size_t size() const noexcept { return count_; }
    bool empty() const noexcept { return count_ == 0; }
    const float* data() const noexcept {
        if (owned_) return owned_->data();
        return buffer_ ? buffer_->contents<float>() : nullptr;
    }
    const float* begin() const noexcept { return data(); }
    const float* end() const noexcept { return data() + count_; }
    float operator[](size_t i) const noexcept { return data()[i]; }
    float at(size_t i) const {
        if (i >= count_) throw std::out_of_range("planar sample index out of range");
        return data()[i];
    }
    std::span<const float> span() const noexcept { return {data(), count_}; }
    operator std::span<const float>() const noexcept { return span(); }

private:
    BufferRef buffer_;
    std::shared_ptr<const std::vector<float>> owned_;
    size_t count_ = 0;
};

class FennikSession {
public:
    // The progress callback of every pass: a stage text already in the
    // user's language and a fraction 0 … 1; answers true to go on, false to
    // stop (the pass then throws CancellationError). Called on the thread
    // that runs the pass (or on one worker of a parallel stage), so it must
    // be callable from any thread and must not block for long. The answer to
    // a pass's last call (fraction 1) is ignored.
    using Progress = std::function<bool(const std::string& stage, double fraction)>;

    // A reader factory: opens a capture, or throws.
    using SourceFactory = std::function<std::shared_ptr<FrameSource>(const std::filesystem::path&)>;

    // The process-wide reader table, keyed by lower-cased file extension
    // ("ser", "avi") or "folder" for image folders. Built at first use with
    // "ser" (SERFile), "avi" (AVIFile) and "folder" (ImageSequenceReader).
    // Safe from any thread.
    static SourceFactory sourceFactory(std::string_view key);
    // Replaces or adds an entry; an empty factory removes it.
    static void setSourceFactory(const std::string& key, SourceFactory factory);

    // Whether captures on network volumes are read through the local cache
    // (default true). Process-wide.
    static bool cacheNetworkSources();
    static void setCacheNetworkSources(bool cache);

    // Opens a capture with the reader of the table: a folder takes the
    // "folder" entry (without one: FennikError "Bildordner werden noch nicht
    // unterstützt"); a file takes the entry of its lower-cased extension,
    // and anything else, a missing file too, is tried as SER. A reader's
    // error propagates unchanged.
    static std::shared_ptr<FrameSource> openSource(const std::filesystem::path& url);

    // Opens `url` for processing on `ctx`: reader, byte-order guess for SER
    // files, network cache, surface mode (with alignment-point size 64, or
    // 100 from 1401 pixels on the larger side) when the middle frame looks
    // like a surface, planet guess from the sidecar's object name or the file
    // name. Throws the reader's error, or FennikError "Die Aufnahme enthält
    // kein vollständiges Frame" when the capture holds no whole frame.
    FennikSession(const std::filesystem::path& url, std::shared_ptr<ComputeContext> ctx);
    static std::shared_ptr<FennikSession> open(const std::filesystem::path& url, std::shared_ptr<ComputeContext> ctx) {
        return std::make_shared<FennikSession>(url, std::move(ctx));
    }

    FennikSession(const FennikSession&) = delete;
    FennikSession& operator=(const FennikSession&) = delete;

    // MARK: Stored state, in this order. The passes write what they list;
    // callers may write settings, aps and excluded.

    // The opened capture, or the network cache wrapping it. Callers set its
    // colour override; the source itself is never replaced.
    std::shared_ptr<FrameSource> ser;
    // Settings of the next pass, as stored (the passes use the clamped copy).
    StackSettings settings;
    // Compute context of all work of this session.
    std::shared_ptr<ComputeContext> ctx;
    // Frames done of the total, read by the application's meter.
    std::shared_ptr<StepCounter> stepCounter = std::make_shared<StepCounter>();
    // Frame numbers of the analysed range, ascending.
    std::vector<int64_t> frameIndices;
    // Quality per position.
    std::vector<float> quality;
    // Global shift per position relative to the best frame, source pixels:
    // the displacement of the frame's content.
    std::vector<Shift2D> shifts;
    // The positions whose frame the analysis read, best quality first.
    std::vector<int64_t> ranking;
    // Reference luminance, width × height.
    std::vector<float> reference;
    // Reference image, planar, channels × width × height.
    std::vector<float> referenceRGB;
    // Alignment points: top-left corners of settings.apSize boxes in
    // reference pixels, in the order placed.
    std::vector<AlignmentPoint> aps;
    // Positions excluded by the user; the analysis empties it when the range
    // changes.
    std::set<int64_t> excluded;
    // Positions excluded by the analysis (planet disc touching the border;
    // torn frames, while any other frame read remains).
    std::set<int64_t> autoExcluded;
    // Positions whose frame the analysis could not read (a short read, a
    // file of the folder that does not fit it): they are not in the ranking,
    // so no pass selects, averages or accumulates them; their quality is 0
    // and their shift (0, 0).
    std::set<int64_t> unreadable;
    // Positions whose frame has lost part of its picture: rows exactly 0 as
    // read (a readout cut short, lost packets) or not numbers at all, where
    // the other frames, aligned, show picture (TornFrames; a night side or a
    // sky at 0 is no loss): read and ranked, but after every intact frame,
    // never the best frame or part of the reference, and excluded
    // (autoExcluded) unless no other frame read would remain.
    std::set<int64_t> torn;
    // Whether the analysis results are current (false again after a new
    // calibration).
    bool analyzed = false;
    // Local shift per (position, first-level alignment point) of the last
    // completed local alignment, position-major; the first-level points are
    // those of aps whose box lay inside the reference.
    std::vector<Shift2D> localShifts;
    // The alignment points the last stack accumulated (the kept half-size
    // points of the second level, else the first-level points).
    std::vector<AlignmentPoint> stackAPs;
    // Network-cache notice for the opening panel, or nothing.
    std::optional<std::string> cacheNote;
    // The planet the capture names (its sidecar's object name, else its file
    // name) as guessed at opening, or nothing when it names none; also in
    // settings.planet. A property of the capture, not a preference.
    std::optional<Planet> guessedPlanet;
    // The bytes a stack may plan to hold in its accumulators and results
    // (and hold at most); nothing: memoryBudget() of the machine as it is
    // when the stack starts, for all the stack holds.
    std::optional<uint64_t> stackMemoryBudget;
    // The bytes an analysis may plan to hold in its frame loaders, its
    // correlation workers and the surface stash; nothing: memoryBudget() of
    // the machine as it is when the analysis starts.
    std::optional<uint64_t> analysisMemoryBudget;
    // The bytes a pass may hold in all before it is refused, its frame
    // loaders, tables and accumulators together; nothing: memoryCeiling() of
    // the machine as it is when the pass starts. Tests lower it.
    std::optional<uint64_t> passMemoryCeiling;

    // MARK: Computed properties

    int64_t width() const;
    int64_t height() const;
    // Planes of the working image: channelCount of the effective layout
    // (1 for mono and CMY, 3 for Bayer, RGB and BGR).
    int64_t channels() const;
    // The ranking without user and automatic exclusions, in ranking order.
    std::vector<int64_t> usable() const;

    // The capture's sidecar data, read beside the capture at the first call
    // and kept (also when there is none). Safe from any thread.
    std::optional<CaptureMetadata> captureMetadata() const;
    // Replaces the kept sidecar data.
    void setCaptureMetadata(std::optional<CaptureMetadata> metadata);

    // The calibration applied when frames are loaded, or nothing.
    std::shared_ptr<const Calibration> calibration() const;
    // An assignment that changes it makes the analysis results stale
    // (analyzed false); the one already held, or none again, leaves them.
    void setCalibration(std::shared_ptr<const Calibration> calibration);

    // A new frame loader with its own buffers for the current calibration and
    // demosaicing method; `noiseRobust` is its quality binning factor. It
    // derotates with derotationInForce().
    std::shared_ptr<FrameProcessor> makeProcessor(int64_t noiseRobust) const;
    // The same with the given derotation (none: frames load as captured).
    std::shared_ptr<FrameProcessor> makeProcessor(int64_t noiseRobust,
                                                  const std::optional<DerotationModel>& derotation) const;
    // The model frames are derotated with: the derotation model when
    // settings.derotate is on in planet mode, else nothing.
    std::optional<DerotationModel> derotationInForce() const;

    // Frame `frame` (0 ≤ frame < frame count) loaded, calibrated and
    // demosaiced: channels planes of width × height floats. Uses a loader of
    // its own, so it may run on the main thread while a pass runs.
    std::vector<float> framePlanar(int64_t frame) const;
    // The same samples without a copy, loaded by the session's display
    // loader: one frame processor kept with its buffers from frame to frame
    // (made again when the calibration or the colour layout has changed; the
    // demosaicing method is taken at every load), so browsing frames neither
    // makes nor copies frame-sized buffers. The loader writes into the
    // planes it handed out last only once no one holds them any more. Safe
    // from any thread (one load at a time). A frame that cannot be read is
    // shown all the same (dark where its bytes are missing); `delivered`,
    // when given, says whether it was read whole.
    PlanarSamples displayFrame(int64_t frame, bool* delivered = nullptr) const;
    // Lets go of the display loader and its buffers; frames handed out stay
    // valid, and the next displayFrame makes a new loader.
    void releaseDisplayLoader() const;

    // The measured derotation geometry, or nothing. The analysis clears it
    // when it starts (and puts it back when it does not complete), so frames
    // loaded for display while it runs are not derotated. Safe from any thread.
    std::optional<DerotationModel> derotation() const;
    // Also keeps, with the model, the first frame number of the range and the
    // global shifts as they are now: the derotating loaders move the disc
    // with them.
    void setDerotation(std::optional<DerotationModel> model);
    // The derotation result or the reason it was skipped, for the analysis
    // panel; cleared and restored with the model.
    std::optional<std::string> derotationNote() const;
    void setDerotationNote(std::optional<std::string> note);

    // Whether one frame shows an extended surface (Moon, Sun) rather than a
    // planet disc on dark sky: `planar` holds channels planes of width ×
    // height samples.
    static bool looksLikeSurface(std::span<const float> planar, int64_t width, int64_t height, int64_t channels);

    // MARK: Analysis

    // The first pass over the frame range of the settings: every frame's
    // quality, its global shift against the best frame (disc centroid in
    // planet mode, phase correlation in surface mode), the automatic
    // exclusion of planet frames whose disc touches the border, the ranking,
    // the reference from the best usable frames, in planet mode with
    // settings.derotate the derotation measurement (estimateDerotation; on
    // success the model is published and the reference is averaged again
    // from derotated frames), and the alignment-point grid. The pass loads
    // its frames as captured: the model of an earlier analysis is cleared at
    // its start. Progress stages: "Qualität analysieren", "Global ausrichten"
    // (surface mode), "Referenz erstellen" (0.8 … 1, or 0.8 … 0.85 when the
    // derotation is measured after it), "Derotation messen" (0.85 … 0.9),
    // "Referenz erstellen" (derotated, 0.9 … 1), "Analyse fertig". Frames
    // that cannot be read are left out of everything after their reading
    // (unreadable); frames that lost part of their picture (torn) keep their
    // quality but rank after the intact ones, are neither the best frame nor
    // in the reference and are excluded. A few isolated bright samples of a
    // frame (a glint, IsolatedSamples) set neither its quality nor its
    // disc's centroid and border test. Throws FennikError "Zu wenige Frames im gewählten
    // Bereich" for a range of fewer than two frames (before anything has
    // changed) and when fewer than two of its frames can be read, FennikError
    // "Zu wenig Arbeitsspeicher für die Analyse: %@ GB nötig, %@ GB
    // verfügbar" before any frame is read when the least the pass holds (its
    // frame loaders, the reference, in surface mode one phase correlation
    // with FFTW's planning room) exceeds passMemoryCeiling,
    // frameNoLongerReadable for a frame that reads in the quality pass but
    // not when it is loaded again (global alignment without the stash, the
    // reference, the derotation measurement), or CancellationError when
    // `progress` answers false; after a cancellation or any other error
    // the session's results, the derotation model and its note included, are
    // as they were before the pass. The step counter ends at
    // (0, 0) and no read-ahead thread outlives the pass.
    void analyze(const Progress& progress);

    // The weighted centroid of the pixels above mean + ¼ (max − mean), with
    // weights value − threshold; the image centre when there are none.
    static std::pair<float, float> centroid(std::span<const float> image, int64_t width, int64_t height);
    // Whether a pixel above that threshold lies in the border band
    // (max(1, side / 100) pixels wide) of the image.
    static bool discTouchesBorder(std::span<const float> image, int64_t width, int64_t height);

    // The luminance (width × height) and planar colour (channels × width ×
    // height) average of the frames at `positions` (indices into
    // frameIndices), each moved back by its global shift; a pixel no frame
    // reached is 0. Loads on `processor` with read-ahead, at most three
    // frames in flight; reports `stage` with the fraction from + span × i / k
    // after frame i of k and throws CancellationError when it answers false,
    // frameNoLongerReadable for a frame that cannot be read.
    struct Average {
        std::vector<float> luma;
        std::vector<float> planar;
    };
    Average averageFrames(FrameProcessor& processor, const std::vector<int64_t>& positions, double from, double span,
                          const std::string& stage, const Progress& progress);

    // Surface mode keeps the analysis images of pass A in memory as 16-bit
    // floats when they take at most this many bytes (3 × 10⁹) and fit the
    // memory budget (analysisMemoryBudget) beside the pass's frame loaders
    // and correlation workers, else it reads the frames again for the phase
    // correlation; the shifts are the same either way (the frames read again
    // are measured at the stash's precision). Tests lower it.
    static int64_t surfaceStashLimit();
    static void setSurfaceStashLimit(int64_t bytes);

    // MARK: Local alignment

    // The first stage of a stack: every frame of the analysed range aligned
    // at every alignment point (coarse search at half resolution, 5 × 5
    // search at full resolution, parabolic sub-pixel fit, two Lucas-Kanade
    // steps), with per-point gains and local qualities, and a second level of
    // half-size points when settings.apLevels ≥ 2 and apSize ≥ 32. Points
    // whose box does not lie wholly inside the reference take no part (aps
    // itself is not changed). Frames the analysis could not read are not
    // aligned (their rows of the tables keep the first values). Progress
    // stage "Lokal ausrichten (%@ APs)" with fractions 0 … 0.5. Throws
    // FennikError "Erst analysieren" without a current analysis, "Keine
    // Alignment-Punkte gesetzt" when no point is usable,
    // frameNoLongerReadable for a frame that cannot be read now,
    // CancellationError when `progress` answers false. Sets
    // localShifts (first level) and stackAPs only when the pass completes;
    // the step counter ends at (0, 0) and no read-ahead outlives the pass.
    // With FENNIK_PROFILE set, prints its timing and a histogram of the
    // sub-pixel parts of the local shifts.
    // `a` and `b` are the two frame loaders to use (made here when null);
    // their read-ahead is stopped when the stage ends.
    LocalAlignment alignLocally(const Progress& progress, std::shared_ptr<FrameProcessor> a = nullptr,
                                std::shared_ptr<FrameProcessor> b = nullptr);

    // The memory of the local alignment with `settings`, before it runs:
    // its tables (both levels' shifts, gains and local qualities per
    // position, kept until the stack ends), its working buffers (the
    // reference at full and half resolution, each point's search scores,
    // corners, states and refinement matrices, and the weighing of the local
    // qualities), and the points of the level the stack then uses. The
    // second level is counted at its grid's points, of which it keeps those
    // inside a first-level box.
    struct AlignmentMemory {
        uint64_t tables = 0;
        uint64_t working = 0;
        size_t stackingPoints = 0;
    };
    AlignmentMemory localAlignmentMemory(const StackSettings& settings) const;

    // Makes the local qualities of `level` (measured with local quality on)
    // an estimate of each point's detail that its noise does not rule: per
    // point, over the `positions` (the usable ones), the part of its quality
    // that the frame quality (`frameQuality`, per position) predicts is kept
    // and the rest is weighed by how much of it is detail. That share is the
    // mean correlation of the rest with the rest of the points nearby whose
    // boxes do not overlap this one's: seeing that varies across the field
    // is shared by neighbours, the noise of disjoint boxes is not. Where the
    // share cannot be measured (fewer than minSharedFrames positions, no
    // such neighbour) the measured qualities stay as they are. The
    // neighbours are found through cells of one box side, at most
    // maxNeighboursPerCell from each cell, so that densely placed points cost
    // no more than a grid. `goOn`, when given, is asked now and then while the
    // points are weighed; a false answer throws CancellationError and leaves
    // the qualities as measured.
    static void weighLocalQuality(APLevel& level, const std::vector<float>& frameQuality,
                                  const std::vector<int64_t>& positions, const std::function<bool()>& goOn = {});
    // As many as a grid at half-box steps puts in one cell of one box side.
    static constexpr size_t maxNeighboursPerCell = 9;
    static constexpr size_t minSharedFrames = 8;

    // MARK: Stacking

    // One stacked image per stacking percentage (settings.stackPercents in
    // their order, or 50 when the list is empty): local alignment, then per
    // percentage and alignment point the best frames by local quality, the
    // best frames by global quality as the background, accumulated at the
    // output scale (drizzle, kappa-sigma rejection), blended, and finished
    // (auto crop, channel registration, white balance). Progress stages
    // "Lokal ausrichten (%@ APs)" (0 … 0.5), "Stacken" (0.5 … 1), "Fertig".
    // Throws the guards of alignLocally, FennikError "Alle Frames sind
    // ausgeschlossen" when every position is excluded,
    // frameNoLongerReadable for a frame that cannot be read now (the
    // capture changed on disk since the analysis), CancellationError; no
    // result is given then.
    // Frames are derotated with derotationInForce() as it is at the start.
    // The stacks are accumulated together when their memory (stackMemory,
    // with what the stack holds beside: its two frame loaders, the local
    // alignment and the frame selection) fits the budget, else in as few
    // groups of consecutive stacks as fit, one run of passes over the frames
    // of each group, with the same results; when none fits the budget, in as
    // few as fit what the pass may hold (passMemoryCeiling). When not even
    // one stack at a time fits that, the stack throws FennikError "Zu wenig
    // Arbeitsspeicher für diesen Stack: %@ GB nötig, %@ GB verfügbar" before
    // any frame is read. A given stackMemoryBudget is the budget and the
    // ceiling of the accumulation alone.
    std::vector<StackResult> stack(const Progress& progress);

    // The memory a stack holds, as it holds it: while a group of percentages
    // is accumulated, the accumulators of the group at the output size
    // (outWidth × outHeight, `channels` planes of floats: num, den, bgNum,
    // bgDen, and with rejection sq, mean, m2, w), the results finished
    // before it at their finished size (resultWidth × resultHeight, the
    // auto crop's box or the output size), and the blended image of the
    // stack being finished with its finished copy.
    // Beside the accumulation a stack holds its frame loaders and the local
    // alignment's tables all along (held), the alignment's working buffers
    // while it runs (aligning) and the frame selection from then on
    // (selecting); stackMemory leaves these 0.
    struct StackMemory {
        uint64_t perStack = 0;  // the accumulators of one percentage
        uint64_t image = 0;     // one blended image at the output size
        uint64_t result = 0;    // one finished result
        uint64_t held = 0, aligning = 0, selecting = 0;
        // Bytes held while `group` percentages are accumulated together
        // after `before` have been finished (the largest value when that
        // does not fit 64 bits).
        uint64_t need(size_t group, size_t before) const;
        // The most held when `stacks` percentages are accumulated in `groups`
        // groups of consecutive percentages, of sizes as even as can be (the
        // larger ones first).
        uint64_t inGroups(size_t stacks, size_t groups) const;
    };
    static StackMemory stackMemory(int64_t outWidth, int64_t outHeight, int64_t channels, bool rejection,
                                   int64_t resultWidth, int64_t resultHeight);
    // The bytes selectFrames holds for `counts` frames per point of each
    // stack at `points` points over `positions` positions of which `usable`
    // take part: the pairs chosen (as a list grows, up to twice what it
    // holds), each point's best frames while they are ranked, the
    // background flags and the positions taking part.
    static uint64_t selectionMemory(const std::vector<int64_t>& counts, size_t points, size_t positions,
                                    size_t usable);

    // Which frames each stack takes: per position its (stack, point) pairs in
    // the order chosen (by point, then stack), per stack a background flag
    // per position, and the ascending positions that take part at all.
    struct FrameSelection {
        // Frames per point of each stack.
        std::vector<int64_t> counts;
        // Per position: (stack index, point index) pairs.
        std::vector<std::vector<std::pair<int32_t, int32_t>>> points;
        // Per stack: 1 for each position of its background.
        std::vector<std::vector<uint8_t>> background;
        // Positions with a point selection or a background flag, ascending.
        std::vector<int64_t> takingPart;
    };
    // The percentages a stack with `settings` makes, in order: its
    // stackPercents, or 50 alone when there are none.
    static std::vector<double> stackPercentages(const StackSettings& settings);
    // Frames per point for `percent` of `usableCount` frames: rounded (halves
    // away from zero), at least 1 and at most usableCount.
    static int64_t framesForPercent(double percent, int64_t usableCount);
    // The selection for `percents` over `positions` positions: at each point
    // (in order) the usable positions sorted by that point's local quality,
    // best first, ties keeping the order of the previous point (and finally
    // of `usable`); the background of each stack is the first frames of
    // `usable`. `localQuality` is position-major with `pointCount` columns.
    static FrameSelection selectFrames(const std::vector<int64_t>& usable, const std::vector<float>& localQuality,
                                       size_t pointCount, size_t positions, const std::vector<double>& percents);

    // MARK: Results

    // A box in pixels.
    struct ROI {
        int64_t x = 0, y = 0, w = 0, h = 0;
        bool operator==(const ROI&) const = default;
    };
    // A square-ish box round the bright object of the reference, in pixels of
    // an image of the source's size times `scale`; nothing for a flat or
    // empty reference, or when the box would keep more than 70 % of the frame.
    std::optional<ROI> planetROI(double scale) const;
    // The finishing of one blended stack made with `used` (the settings of
    // the pass): auto crop in planet mode, channel registration, white balance.
    StackResult finishStack(StackResult raw, const StackSettings& used) const;
    // The box the finishing crops a blended stack of `outWidth` columns made
    // with `used` to (planetROI at its scale, in planet mode with auto crop),
    // or nothing when it keeps the whole image.
    std::optional<ROI> finishingCrop(const StackSettings& used, int64_t outWidth) const;
    // The result's file name without format suffix and extension.
    std::string outputBaseName(const StackResult& result) const;
    // The FITS keywords of a result, values as complete FITS value texts.
    std::vector<FITSKeyword> fitsKeywords(const StackResult& result) const;
    // Writes the result in every format of settings.outputFormats into
    // `folder` (default: the capture's folder), in that order, and gives the
    // written paths; the first writer error propagates (earlier files stay).
    std::vector<std::filesystem::path> write(const StackResult& result,
                                             const std::optional<std::filesystem::path>& folder = std::nullopt) const;
    // The same under `baseName` in place of outputBaseName(result); a batch
    // run uses it to keep apart two captures whose names would collide.
    std::vector<std::filesystem::path> write(const StackResult& result,
                                             const std::optional<std::filesystem::path>& folder,
                                             const std::string& baseName) const;
    // The same, appending each file to `written` as soon as it is on disk, so
    // a caller still has the files written, and knows the one that failed,
    // when a later writer throws.
    void write(const StackResult& result, const std::optional<std::filesystem::path>& folder,
               const std::string& baseName, std::vector<std::filesystem::path>& written) const;
    // The files write(result, folder, baseName) writes, in its order.
    std::vector<std::filesystem::path> outputPaths(const StackResult& result,
                                                   const std::optional<std::filesystem::path>& folder,
                                                   const std::string& baseName) const;
    // Makes the folder results go to (`folder`, default the capture's) when
    // it is missing and checks that files can be made in it, so that a stack
    // is refused before its work rather than failing at its first file.
    // Throws FennikError "Ausgabeordner nicht beschreibbar: %@" with the
    // folder and the reason.
    void prepareOutputFolder(const std::optional<std::filesystem::path>& folder) const;
    // Checks, making nothing, that files can be made in `folder` (empty: the
    // current folder) or, while it does not exist, in the nearest folder
    // above it that does: that one must be a folder (through symbolic links)
    // with write and search permission, on a medium that can be written; a
    // file in the way, a symbolic-link loop or a dangling link refuses too.
    // Gives the existing folder it checked. Throws FennikError
    // "Ausgabeordner nicht beschreibbar: %@" with `folder` and the reason.
    static std::filesystem::path checkOutputFolder(const std::filesystem::path& folder);
    // The files a stack with the settings' percentages writes into `folder`
    // (default: the capture's), each percentage in every output format in
    // their orders, with `points` alignment points in the names (default:
    // those of aps) and `tag` (a batch run's, see Batch::Run) right after
    // the capture's name.
    std::vector<std::filesystem::path> resultFiles(const std::optional<std::filesystem::path>& folder,
                                                   std::optional<size_t> points = std::nullopt,
                                                   const std::string& tag = {}) const;
    // Checks before any work that the results of a stack can be written,
    // making nothing: checkOutputFolder of `folder` (default: the capture's),
    // and every name of resultFiles(folder, points, tag) within the
    // file-name limit of that folder's file system. Before an analysis (no
    // points yet) the names are their shortest. Throws the FennikError of
    // checkOutputFolder or of checkFileNames.
    void checkOutput(const std::optional<std::filesystem::path>& folder,
                     std::optional<size_t> points = std::nullopt, const std::string& tag = {}) const;
    // Checks that the folder of each of `files` can hold its name: the
    // name's bytes within the file-name limit (pathconf _PC_NAME_MAX) of the
    // folder or, while it does not exist, of the nearest existing one above
    // it. Throws FennikError "Ergebnisname zu lang (%@ Bytes, höchstens
    // %@): %@" with the bytes, the limit and the name, or the error of
    // checkOutputFolder.
    static void checkFileNames(const std::vector<std::filesystem::path>& files);

    // MARK: Derotation

    // Measures the planet's disc, pole axis and sense of rotation from the
    // reference and from averages of early and late frames loaded on
    // `processor`; sets derotationNote and gives the model, or nothing.
    // Reads the analysis results (reference, frameIndices, shifts, ranking,
    // the exclusions) and settings.planet, rotationPeriodH, derotPoleAngle
    // and subEarthLat; leaves the session's model alone. Progress stage
    // "Derotation messen" with fractions 0.85 … 0.9. Throws only
    // CancellationError from the frame averaging.
    std::optional<DerotationModel> estimateDerotation(FrameProcessor& processor, const Progress& progress);
    // The side of the square window the drift is measured in, for a disc of
    // semi-major axis `semiMajorAxis` on a frame of width × height: 32 when
    // Int(1.4 a) is below 64, else the largest of 64, 128, 256, 512 that fits
    // the smaller side of the frame and Int(1.4 a) (32 when none does). The
    // measurement gives up when the window is larger than the frame.
    static int64_t driftWindowSize(float semiMajorAxis, int64_t width, int64_t height);
    // Installs on `processor` the per-frame derotation of `model` (replacing
    // any it had), using the range and shifts kept with the session's model;
    // leaves it unchanged when the capture has no per-frame time stamps or no
    // analysed range.
    void attachDerotation(FrameProcessor& processor, const DerotationModel& model) const;

    // MARK: Alignment points

    // The automatic grid of boxes of side `boxSize` on the reference, row by
    // row from the top, left to right; only boxes bright enough
    // (settings.apMinBrightness of the brightest 4 × 4 block) and wholly
    // inside the reference. Empty without a reference.
    std::vector<AlignmentPoint> gridAPs(int64_t boxSize) const;
    // aps = gridAPs(settings.apSize).
    void placeAPs();
    // The most alignment points the capture holds: the boxes of the smallest
    // side the settings allow, wholly inside the frame, at the grid's step
    // for that side. More points than that can only crowd the same places.
    size_t maxAlignmentPoints() const;
    // Whether the point's box of side `boxSize` lies wholly inside the frame.
    bool boxInside(const AlignmentPoint& point, int64_t boxSize) const;
    // The points whose box lies wholly inside the frame, in their order: the
    // points a stack with that box size uses.
    std::vector<AlignmentPoint> pointsInside(const std::vector<AlignmentPoint>& points, int64_t boxSize) const;
    // One refinement matrix per point (same order): the inverse of the
    // point's 4 × 4 normal matrix in the parameter order (x shift, y shift,
    // gain, offset), stored by columns, sampled every `step` pixels over its
    // `boxSize` box with a sin² window; all zeros where the matrix cannot be
    // inverted. Runs one task per point. `goOn`, when given, is asked now and
    // then; a false answer throws CancellationError.
    std::vector<std::array<float, 16>> lkHessians(const std::vector<AlignmentPoint>& points, int64_t boxSize,
                                                  int64_t step, const std::function<bool()>& goOn = {}) const;
    // The inverse of a 4 × 4 matrix given row by row (Gauss-Jordan with
    // partial pivoting in double precision), or nothing when it is singular.
    static std::optional<std::array<float, 16>> invert4(const std::array<double, 16>& matrix);

private:
    // The settings the passes use.
    StackSettings processingSettings() const { return settings.clampedForProcessing(); }

    mutable std::mutex metadataLock_;
    mutable bool metadataLoaded_ = false;
    mutable std::optional<CaptureMetadata> captureMetadata_;

    // The display loader (displayFrame), and the calibration it was made with.
    mutable std::mutex displayLock_;
    mutable std::shared_ptr<FrameProcessor> display_;
    mutable std::shared_ptr<const Calibration> displayCalibration_;

    // Guards what frame display reads while a pass runs.
    mutable std::mutex stateLock_;
    std::shared_ptr<const Calibration> calibration_;
    std::optional<DerotationModel> derotation_;
    std::optional<std::string> derotationNote_;
    // The range start and global shifts kept with derotation_.
    int64_t derotationFirstFrame_ = 0;
    std::vector<Shift2D> derotationShifts_;
};

} // namespace fennik
