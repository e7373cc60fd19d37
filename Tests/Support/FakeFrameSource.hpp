#pragma once
// An in-memory frame source for tests of code that wraps or drives frame
// sources: it counts reads per frame, can be told to fail reads, and its
// frame bytes follow a pattern that changes with `generation`, so a test can
// tell bytes it delivered before from bytes it delivers now.

#include "Files/FrameSource.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

namespace fennik::test {

class FakeFrameSource : public FrameSource {
public:
    FakeFrameSource(int width, int height, int frames, SERColor color = SERColor::mono, int bytesPerSample = 1,
                    std::filesystem::path url = "/mnt/net/capture.ser");

    // Bytes per frame reported instead of the computed one (negative: none).
    // Lets tests describe huge captures without holding their data; such a
    // source must not be read.
    int64_t frameByteCountOverride = -1;

    // The bytes readFrame delivers for frame `index` in the current generation.
    std::vector<uint8_t> expectedFrame(int index) const;
    // Changes every frame's content from now on.
    void setGeneration(int generation) { generation_.store(generation); }

    // The next `times` reads of frame `index` fail: half the frame arrives,
    // the rest is zero, and readFrame answers false.
    void failReads(int index, int times);

    // Every read from now on first sleeps a pseudo-random time between 0 and
    // `maxDelay` (a different one per read), so that readers running on other
    // threads finish out of order; 0 switches the delays off.
    void setReadDelay(std::chrono::microseconds maxDelay) { maxDelayMicros_.store(maxDelay.count()); }

    int readsOf(int index) const;
    int totalReads() const;

    const std::filesystem::path& url() const override { return url_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int frameCount() const override { return frames_; }
    int bitDepth() const override { return bytesPerSample_ * 8; }
    int bytesPerSample() const override { return bytesPerSample_; }
    SERColor color() const override { return color_; }
    int64_t frameByteCount() const override;
    std::string instrument() const override { return "Fake Cam"; }
    std::optional<Date> startDateUTC() const override { return dateFromUnixSeconds(1'700'000'000); }
    std::optional<std::vector<Date>> frameTimestampsUTC() const override { return std::nullopt; }
    bool readFrame(int index, void* buffer) override;

private:
    std::filesystem::path url_;
    int width_, height_, frames_;
    SERColor color_;
    int bytesPerSample_;
    std::atomic<int> generation_{0};
    std::unique_ptr<std::atomic<int>[]> reads_;
    std::atomic<int> outOfRangeReads_{0};
    std::atomic<int64_t> maxDelayMicros_{0};
    std::atomic<uint64_t> delaySeed_{0x9E3779B97F4A7C15ull};
    mutable std::mutex failLock_;
    std::vector<int> failures_;
};

} // namespace fennik::test
