#pragma once
// A capture opened for reading. Sources are shared (std::shared_ptr) by the
// session, the frame loaders and the views, and readFrame is called from
// several threads at once.

#include "Basics/Date.hpp"
#include "Files/SERColor.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fennik {

// Rows begin ..< end of a frame.
struct RowBand {
    int32_t begin = 0, end = 0;
    bool operator==(const RowBand&) const = default;
};

class FrameSource {
public:
    virtual ~FrameSource() = default;

    // The capture: a file, or the folder of an image sequence.
    virtual const std::filesystem::path& url() const = 0;
    virtual int width() const = 0;
    virtual int height() const = 0;
    // Valid frame indices are 0 ..< frameCount.
    virtual int frameCount() const = 0;
    // Significant bits per sample as the capture states them.
    virtual int bitDepth() const = 0;
    // 1 or 2.
    virtual int bytesPerSample() const = 0;
    // The capture's own colour layout.
    virtual SERColor color() const = 0;
    // Bytes of one raw frame: width × height × planes(color) × bytesPerSample.
    // Follows color, never the override.
    virtual int64_t frameByteCount() const = 0;
    // Camera or instrument text; empty when unknown.
    virtual std::string instrument() const = 0;
    virtual std::optional<Date> startDateUTC() const = 0;
    // Per-frame capture times where the capture has them (possibly fewer
    // than frameCount).
    virtual std::optional<std::vector<Date>> frameTimestampsUTC() const = 0;

    // Writes the raw bytes of frame `index` into `buffer` (at least
    // frameByteCount bytes): rows from the top, pixels left to right, the
    // samples of a pixel interleaved, 2-byte samples little-endian unless
    // bigEndianSamples. Returns whether the whole frame was read; bytes that
    // could not be read are zero. Safe from several threads at once.
    virtual bool readFrame(int index, void* buffer) = 0;

    // readFrame, and besides the bands of rows that the file did not hold at
    // all (every sample of the row not a number), which the source filled
    // from their neighbours so that the frame can be worked with: they are
    // not the picture. In `filled`, ascending, apart; empty for a source that
    // fills nothing (the default).
    virtual bool readFrameNotingFilledRows(int index, void* buffer, std::vector<RowBand>& filled);

    // Layout chosen by the user; absent means color applies. May be changed
    // on one thread while others read frames.
    virtual std::optional<SERColor> colorOverride() const;
    virtual void setColorOverride(std::optional<SERColor> override);

    // 2-byte samples in raw frames are big-endian.
    virtual bool bigEndianSamples() const;
    virtual void setBigEndianSamples(bool bigEndian);

    // colorOverride when present, else color. Everything that interprets
    // samples uses this.
    SERColor effectiveColor() const;

private:
    std::atomic<int32_t> colorOverride_{-1};
    std::atomic<bool> bigEndian_{false};
};

} // namespace fennik
