#pragma once
// Reader of SER video captures: a 178-byte header, the frames back to back,
// and optionally one UTC time stamp per frame after them.
//
// The file stays open while the reader lives. When it has changed since its
// header was last read (its length or its last changes differ: another
// capture written over it in place, a capture still being written), the
// header is read again before a frame is: frames are read only while it
// still gives the size and sample layout the file was opened with, and
// otherwise count as frames that cannot be read.

#include "Files/FrameSource.hpp"
#include "Files/ReadOnlyFile.hpp"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace fennik {

class SERFile final : public FrameSource {
public:
    static constexpr int64_t headerSize = 178;

    // Opens, maps and parses the file; throws FennikError.
    explicit SERFile(const std::filesystem::path& url);
    ~SERFile() override;

    SERFile(const SERFile&) = delete;
    SERFile& operator=(const SERFile&) = delete;

    const std::filesystem::path& url() const override { return url_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int frameCount() const override { return frameCount_; }
    int bitDepth() const override { return bitDepth_; }
    int bytesPerSample() const override { return bytesPerSample_; }
    SERColor color() const override { return color_; }
    int64_t frameByteCount() const override { return frameByteCount_; }
    std::string instrument() const override { return instrument_; }
    std::optional<Date> startDateUTC() const override { return startDateUTC_; }
    std::optional<std::vector<Date>> frameTimestampsUTC() const override { return frameTimestampsUTC_; }

    bool readFrame(int index, void* buffer) override;

    const std::string& observer() const { return observer_; }
    const std::string& telescope() const { return telescope_; }
    int64_t fileSize() const { return fileSize_; }

    // Advises the system that the whole file will be read front to back.
    void adviseSequential();

    // Whether the 2-byte samples look big-endian: on one frame, neighbouring
    // samples of the same plane differ far less when read the right way round.
    // The frame is the middle one, or the nearest to it that shows anything
    // (a black or flat frame cannot tell).
    static bool guessBigEndian(const SERFile& file);

    // A SER time stamp (100 ns ticks since 0001-01-01 UTC) as a date.
    static Date dateFromTicks(int64_t ticks);

private:
    // The time stamps after the frames, when they are plausible.
    std::optional<std::vector<Date>> readTrailer(int64_t trailerStart) const;
    // Whether the file, as its stamp says it is now, still has the header's
    // size and sample layout; reads the header again when the stamp differs
    // from the one it was last checked at.
    bool layoutHolds(const FileStamp& now);

    std::filesystem::path url_;
    int width_ = 0;
    int height_ = 0;
    int frameCount_ = 0;
    int bitDepth_ = 0;
    int bytesPerSample_ = 1;
    SERColor color_ = SERColor::mono;
    std::string observer_;
    std::string instrument_;
    std::string telescope_;
    std::optional<Date> startDateUTC_;
    std::optional<std::vector<Date>> frameTimestampsUTC_;
    int64_t frameByteCount_ = 0;
    int fd_ = -1;
    const std::byte* base_ = nullptr;
    int64_t fileSize_ = 0;
    std::mutex stampLock_;  // guards checkedStamp_ and layoutHolds_
    std::optional<FileStamp> checkedStamp_;
    bool layoutHolds_ = true;
};

} // namespace fennik
