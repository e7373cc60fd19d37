#pragma once
// Reader of uncompressed AVI captures: 8-bit grey or 24-bit BGR video as
// planetary cameras write it. The RIFF chunk tree is walked directly (no idx1
// or OpenDML index is used); the first video stream's format is taken and
// every frame chunk of stream 0 is found in file order, also in the "AVIX"
// parts that follow the first RIFF chunk of large files. Frames are delivered
// upright and without row padding: grey samples, or blue, green, red per pixel.

#include "Files/FrameSource.hpp"

#include <cstdint>
#include <vector>

namespace fennik {

class AVIFile final : public FrameSource {
public:
    // Nested LIST / RIFF chunks deeper than this make the file corrupt.
    static constexpr int maxListDepth = 8;

    // Opens and walks the file. Throws FennikError; a failed query of the
    // file's size or date passes through as std::system_error.
    explicit AVIFile(const std::filesystem::path& url);
    ~AVIFile() override;

    AVIFile(const AVIFile&) = delete;
    AVIFile& operator=(const AVIFile&) = delete;

    const std::filesystem::path& url() const override { return url_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int frameCount() const override { return static_cast<int>(frameOffsets_.size()); }
    int bitDepth() const override { return 8; }
    int bytesPerSample() const override { return 1; }
    SERColor color() const override { return color_; }
    int64_t frameByteCount() const override { return frameByteCount_; }
    std::string instrument() const override { return {}; }
    // The file's modification time less the capture's duration.
    std::optional<Date> startDateUTC() const override { return startDateUTC_; }
    std::optional<std::vector<Date>> frameTimestampsUTC() const override { return std::nullopt; }

    // Reads frame `index` upright and unpadded. Bytes that cannot be read are
    // zero; an index outside 0 ..< frameCount gives a zero frame and false.
    bool readFrame(int index, void* buffer) override;

    // Frame period from the main header (0 when the file has none).
    uint32_t microSecPerFrame() const { return microSecPerFrame_; }
    // Stored rows run from the bottom of the image up.
    bool isBottomUp() const { return isBottomUp_; }
    // Bytes after each stored row.
    int rowPadding() const { return rowPadding_; }
    // Bytes of one stored frame, padding included.
    int64_t expectedFrameSize() const { return expectedFrameSize_; }

private:
    void parse();
    // Reads exactly `length` bytes at `offset`; throws the corruption message
    // naming the offset when the file has fewer.
    void readBytes(int64_t offset, int64_t length, void* destination) const;
    // Walks the chunks in [from, to); `depth` counts the enclosing lists.
    void parseChunks(int64_t from, int64_t to, int depth);
    void takeFormat(int64_t chunkOffset, int64_t dataBytes);
    void addFrame(int64_t dataOffset, int64_t dataBytes);

    std::filesystem::path url_;
    int width_ = 0;
    int height_ = 0;
    SERColor color_ = SERColor::mono;
    std::optional<Date> startDateUTC_;
    int64_t frameByteCount_ = 0;
    int fd_ = -1;
    int64_t fileSize_ = 0;
    uint32_t microSecPerFrame_ = 0;
    // File offset of each kept frame chunk's data.
    std::vector<int64_t> frameOffsets_;
    int64_t expectedFrameSize_ = 0;
    bool isBottomUp_ = false;
    int rowPadding_ = 0;
    int bytesPerPixel_ = 1;

    // Walk state.
    bool isVideoStream_ = false;
    bool foundFormat_ = false;
    bool framesBeforeFormat_ = false;
};

} // namespace fennik
