#pragma once
// Calibration masters of one frame geometry: the master dark, the normalised
// master flat and the bad-pixel map, built from calibration captures, kept in a
// ".qvcal" file and applied to every loaded frame by the calibrateRaw kernel.
//
// All three arrays hold the capture's samples in its own order (rows top to
// bottom, width × planes interleaved samples per row) on the working scale
// (full-scale input is 1.0). A calibration is built or loaded whole and then
// only read; it is shared (std::shared_ptr) by the model, the session and its
// frame loaders.
//
// The calibration file, little-endian throughout:
//   0        8   "QVCAL001"
//   8        4   L, the header's length in bytes (unsigned)
//   12       L   the header, compact UTF-8 JSON: {"width", "height", "planes"
//                (integers), "hasDark", "hasFlat", "hasBad" (booleans)}
//   12 + L   4N  the dark master, N 32-bit floats (when hasDark)
//   next     4N  the flat master (when hasFlat)
//   next     N   the bad-pixel map, 1 = bad (when hasBad)
// with N = width × height × planes; bytes after the last array are ignored.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace fennik {

class FrameSource;

class Calibration {
public:
    // The file's JSON header.
    struct Header {
        int64_t width = 0;
        int64_t height = 0;
        int64_t planes = 0;
        bool hasDark = false;
        bool hasFlat = false;
        bool hasBad = false;
    };

    static constexpr std::string_view magic = "QVCAL001";

    // A calibration without arrays. Throws std::invalid_argument for a
    // negative size or one whose sample count does not fit 64 bits.
    Calibration(int64_t width, int64_t height, int64_t planes);

    int64_t width() const { return width_; }
    int64_t height() const { return height_; }
    // Samples per pixel: 3 for RGB and BGR layouts, else 1.
    int64_t planes() const { return planes_; }

    // width × height × planes.
    int64_t sampleCount() const { return sampleCount_; }
    // Marked samples of the bad-pixel map (its nonzero bytes); 0 without one.
    int64_t badPixelCount() const;

    const std::optional<std::vector<float>>& dark() const { return dark_; }
    const std::optional<std::vector<float>>& flat() const { return flat_; }
    const std::optional<std::vector<uint8_t>>& badPixels() const { return badPixels_; }

    // Each array holds exactly sampleCount values (else std::invalid_argument).
    void setDark(std::optional<std::vector<float>> dark);
    void setFlat(std::optional<std::vector<float>> flat);
    void setBadPixels(std::optional<std::vector<uint8_t>> map);

    // The most of the samples a bad-pixel map may mark: a marked sample takes
    // the mean of its unmarked same-colour neighbours, and where most are
    // marked that mean is mostly missing, down to a black frame when all
    // are. A half, not less: masters made when the corners an image circle
    // leaves dark were still marked must keep loading.
    static constexpr double maxBadPixelShare = 0.5;

    // Whether the masters hold what calibrating with them needs: every dark
    // sample on the working scale (0 … 1; a dark is a mean of raw samples),
    // every flat sample finite with at least one above the division's floor
    // (flatFloor; below it every sample would be divided by the floor), and a
    // bad-pixel map that marks at most maxBadPixelShare of the samples.
    // Every calibration that build makes has them.
    bool contentsUsable() const;

    // Whether the calibration applies to frames of this geometry: width,
    // height and planes each equal (equal sample counts alone would let a
    // 480 × 640 master calibrate a 640 × 480 capture).
    bool fits(int64_t width, int64_t height, int64_t planes) const;
    // The same for a capture, with the planes of its effective colour layout.
    bool fits(const FrameSource& source) const;

    // Builds the masters from a dark, a flat and a flat-dark capture (each
    // optional, at least a dark or a flat). Each source is read with its own
    // effective colour layout and byte order (bigEndianSamples; for SER
    // captures the caller sets it from SERFile::guessBigEndian). The
    // application passes detectBadPixels true and hotSigma 8. Throws
    // FennikError "Kein Dark oder Flat angegeben", "Kalibrierbilder haben
    // unterschiedliche Größen", the error of average for a frame that
    // cannot be read, or "Zu viele Fehlpixel erkannt (%@ %) – Dark und Flat
    // prüfen" when the bad-pixel map would mark more than
    // maxBadPixelShare of the samples (so no master is saved that load
    // refuses). `keepGoing`, when given, is asked before
    // every frame read and before the bad-pixel search; when it answers
    // false the build throws CancellationError, so a build over large
    // calibration videos stops within a frame.
    static std::shared_ptr<Calibration> build(const std::shared_ptr<FrameSource>& dark,
                                              const std::shared_ptr<FrameSource>& flat,
                                              const std::shared_ptr<FrameSource>& flatDark, bool detectBadPixels,
                                              float hotSigma, const std::function<bool()>& keepGoing = {});

    // The mean of the first min(maxFrames, frameCount) frames on the working
    // scale, width × height × planes values (zeros for a source without
    // frames). Adds each frame's bytes to IOStats; calls `progress` with the
    // fraction done after each frame. Throws FennikError "Frame %@ von %@
    // nicht lesbar" (the frame counted from 1, the capture's file name) for a
    // frame that cannot be read whole, CancellationError when `keepGoing`,
    // asked before every frame, answers false.
    static std::vector<float> average(FrameSource& source, int maxFrames,
                                      const std::function<void(double)>& progress = {},
                                      const std::function<bool()>& keepGoing = {});

    // The flat divided by its mean per mosaic phase (bayer) or per colour
    // channel, the means taken over the middle of the frame (a tenth off each
    // side). A phase whose mean is not above 0 becomes 1 everywhere; a phase
    // without samples in the middle keeps its values. Throws
    // std::invalid_argument when `values` does not hold width × height ×
    // planes values.
    static std::vector<float> normaliseFlat(std::vector<float> values, int64_t width, int64_t height,
                                            int64_t planes, bool bayer);

    // The bad-pixel map from this calibration's own masters, each sample
    // judged against its local level, the median of line estimates from its
    // same-colour neighbours (two pixels apart in one-plane frames, one pixel
    // in interleaved colour frames), so that smooth structure (an amp glow,
    // vignetting, dust shadows) is not marked. A dark sample is hot when
    // its excess over the level is above median + hotSigma × max(1.4826 ×
    // MAD, 1e-6) of the excesses (robust statistics of a subsample of about
    // 200,000 values; values that are not numbers are left out of them and
    // never marked); a flat sample is bad when it is below 0.5 or above 1.5
    // times its level (times 1 where the level is not positive), except in a
    // large unlit area (connected samples whose level is not above
    // flatFloor, at least a hundredth of the samples: the corners outside
    // an image circle), which the division's floor takes care of.
    // sampleCount bytes, 1 = bad.
    std::vector<uint8_t> detectBadPixels(float hotSigma) const;

    // Writes the calibration file atomically. Throws std::system_error naming
    // the path on failure.
    void save(const std::filesystem::path& url) const;

    // Reads a calibration file. Throws std::system_error when it cannot be
    // read, FennikError "Keine Ombrix-Kalibrierdatei" when it is no
    // calibration file (also when it is no regular file: a FIFO or a device
    // is never read, so it cannot block), "Kalibrierdatei beschädigt" when it
    // is cut short or its sizes are damaged (width or height below 1, planes
    // other than 1 or 3, a sample count beyond 64 bits) or its masters are
    // not usable (contentsUsable), and the JSON
    // library's error for a header that is not valid JSON or lacks a key or
    // has one of the wrong type.
    static std::shared_ptr<Calibration> load(const std::filesystem::path& url);

private:
    // The bad-pixel map's part of contentsUsable.
    bool badPixelShareUsable() const;

    int64_t width_;
    int64_t height_;
    int64_t planes_;
    int64_t sampleCount_;
    std::optional<std::vector<float>> dark_;
    std::optional<std::vector<float>> flat_;
    std::optional<std::vector<uint8_t>> badPixels_;
};

} // namespace fennik
