#pragma once
// A frame source whose reads can be held on a latch, so a test can stop a
// background pass in the middle of its frames, act on the main thread while
// the pass is provably inside a read, and then let it go on; and whose reads
// of a frame can be made to fail from a given read on, as a capture that
// changes on disk between two passes. Files with the extension ".latched"
// are SER files read through such a source once LatchedReader is installed.

#include "Files/FrameSource.hpp"

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace fennik::test {

class FrameLatch {
public:
    // From now on every read waits until release().
    void hold();
    // The same for every thread but the caller's, so the test's own thread
    // can still load frames (for display) while a pass is held.
    void holdOtherThreads();
    // Lets every waiting and later read through.
    void release();
    // While held, lets the reads of frame `index` through (until release).
    void letThrough(int index);
    // Waits (up to `seconds`) until at least `count` reads are waiting;
    // false on time-out.
    bool waitForBlockedReads(int count, double seconds = 20);
    int blockedReads() const;
    // Reads that went through since creation.
    int completedReads() const;

    // Reads of frame `index` fail from now on (the frame arrives as zeros
    // and the read answers false), once `goodReads` more of them have gone
    // through. Replaces an earlier failure.
    void failAfter(int index, int goodReads);
    // Reads of each of `indices` fail from now on. Replaces an earlier failure.
    void failFrames(std::set<int> indices);
    // Called by the source for each read: whether this read of `index` fails.
    bool takeFailure(int index);

    // Called by the source around each read (of frame `index`).
    void enter(int index);
    void leave();

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    bool held_ = false;
    std::optional<std::thread::id> passing_;
    int blocked_ = 0;
    int completed_ = 0;
    std::set<int> throughFrames_;
    std::set<int> failing_;
    int goodReads_ = 0;
};

class LatchedFrameSource final : public FrameSource {
public:
    LatchedFrameSource(std::shared_ptr<FrameSource> base, std::shared_ptr<FrameLatch> latch)
        : base_(std::move(base)), latch_(std::move(latch)) {}

    const std::filesystem::path& url() const override { return base_->url(); }
    int width() const override { return base_->width(); }
    int height() const override { return base_->height(); }
    int frameCount() const override { return base_->frameCount(); }
    int bitDepth() const override { return base_->bitDepth(); }
    int bytesPerSample() const override { return base_->bytesPerSample(); }
    SERColor color() const override { return base_->color(); }
    int64_t frameByteCount() const override { return base_->frameByteCount(); }
    std::string instrument() const override { return base_->instrument(); }
    std::optional<Date> startDateUTC() const override { return base_->startDateUTC(); }
    std::optional<std::vector<Date>> frameTimestampsUTC() const override { return base_->frameTimestampsUTC(); }
    std::optional<SERColor> colorOverride() const override { return base_->colorOverride(); }
    void setColorOverride(std::optional<SERColor> override) override { base_->setColorOverride(override); }
    bool bigEndianSamples() const override { return base_->bigEndianSamples(); }
    void setBigEndianSamples(bool bigEndian) override { base_->setBigEndianSamples(bigEndian); }
    bool readFrame(int index, void* buffer) override;

private:
    std::shared_ptr<FrameSource> base_;
    std::shared_ptr<FrameLatch> latch_;
};

// Installs the ".latched" reader for its lifetime; every source it opens
// shares `latch`.
class LatchedReader {
public:
    LatchedReader();
    ~LatchedReader();
    LatchedReader(const LatchedReader&) = delete;
    LatchedReader& operator=(const LatchedReader&) = delete;

    const std::shared_ptr<FrameLatch> latch = std::make_shared<FrameLatch>();
};

} // namespace fennik::test
