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
// reads only the settings, the calibration and the derotation state. The
// frame source is released with the session's last owner (a network cache
// file is then closed and deleted).
//
// The member functions are spread over one file per pass: FennikSession.cpp
// (state, opening, frames for display), SessionAnalysis.cpp (analysis),
// AlignmentPoints.cpp (the alignment-point grid and refinement matrices).

#include "Basics/StepCounter.hpp"
#include "Engine/StackSettings.hpp"
#include "Files/CaptureMetadata.hpp"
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
#include <string>
#include <string_view>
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
    // "ser" (SERFile) and "avi" (AVIFile); there is no image-folder reader
    // yet. Safe from any thread.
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
    // Positions, best quality first.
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
    // Positions excluded by the analysis (planet disc touching the border).
    std::set<int64_t> autoExcluded;
    // Whether the analysis results are current (false again after a new
    // calibration).
    bool analyzed = false;
    // Local shift per (position, first-level alignment point) of the last
    // stack, position-major.
    std::vector<Shift2D> localShifts;
    // The alignment points the last stack accumulated.
    std::vector<AlignmentPoint> stackAPs;
    // Network-cache notice for the opening panel, or nothing.
    std::optional<std::string> cacheNote;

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
    // Every assignment makes the analysis results stale (analyzed false).
    void setCalibration(std::shared_ptr<const Calibration> calibration);

    // A new frame loader with its own buffers for the current calibration and
    // demosaicing method; `noiseRobust` is its quality binning factor.
    std::shared_ptr<FrameProcessor> makeProcessor(int64_t noiseRobust) const;

    // Frame `frame` (0 ≤ frame < frame count) loaded, calibrated and
    // demosaiced: channels planes of width × height floats. Uses a loader of
    // its own, so it may run on the main thread while a pass runs.
    std::vector<float> framePlanar(int64_t frame) const;

    // Whether one frame shows an extended surface (Moon, Sun) rather than a
    // planet disc on dark sky: `planar` holds channels planes of width ×
    // height samples.
    static bool looksLikeSurface(std::span<const float> planar, int64_t width, int64_t height, int64_t channels);

    // MARK: Alignment points

    // The automatic grid of boxes of side `boxSize` on the reference, row by
    // row from the top, left to right; only boxes bright enough
    // (settings.apMinBrightness of the brightest 4 × 4 block) and wholly
    // inside the reference. Empty without a reference.
    std::vector<AlignmentPoint> gridAPs(int64_t boxSize) const;
    // aps = gridAPs(settings.apSize).
    void placeAPs();
    // One refinement matrix per point (same order): the inverse of the
    // point's 4 × 4 normal matrix in the parameter order (x shift, y shift,
    // gain, offset), stored by columns, sampled every `step` pixels over its
    // `boxSize` box with a sin² window; all zeros where the matrix cannot be
    // inverted. Runs one task per point.
    std::vector<std::array<float, 16>> lkHessians(const std::vector<AlignmentPoint>& points, int64_t boxSize,
                                                  int64_t step) const;
    // The inverse of a 4 × 4 matrix given row by row (Gauss-Jordan with
    // partial pivoting in double precision), or nothing when it is singular.
    static std::optional<std::array<float, 16>> invert4(const std::array<double, 16>& matrix);

private:
    // The settings the passes use.
    StackSettings processingSettings() const { return settings.clampedForProcessing(); }

    mutable std::mutex metadataLock_;
    mutable bool metadataLoaded_ = false;
    mutable std::optional<CaptureMetadata> captureMetadata_;

    // Guards calibration_ (read by frame display while a pass runs).
    mutable std::mutex stateLock_;
    std::shared_ptr<const Calibration> calibration_;
};

} // namespace fennik
