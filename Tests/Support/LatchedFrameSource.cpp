/*
 * Implements the latch that every latched source shares. Each read calls enter, which blocks while
 * the latch is held and its frame is not let through. It then calls takeFailure, which decides
 * whether the read returns zeros and false, and finally leave, which counts it as completed. One
 * mutex and one condition variable guard all state, and every change notifies all waiters so that
 * blocked reads and waitForBlockedReads re-check their conditions. LatchedReader registers a
 * "latched" factory wrapping an SERFile with its latch and removes it on destruction.
 */
#include "Support/LatchedFrameSource.hpp"

#include "Engine/Session/FennikSession.hpp"
#include "Files/SERFile.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace fennik::test {

void FrameLatch::hold() {
    std::lock_guard guard(lock_);
    held_ = true;
    passing_.reset();
}

void FrameLatch::holdOtherThreads() {
    std::lock_guard guard(lock_);
    held_ = true;
    passing_ = std::this_thread::get_id();
}

void FrameLatch::release() {
    {
        std::lock_guard guard(lock_);
        held_ = false;
        // Clearing the let-through frames means a later hold() blocks those frames again.
        throughFrames_.clear();
    }
    changed_.notify_all();
}

void FrameLatch::letThrough(int index) {
    {
        std::lock_guard guard(lock_);
        throughFrames_.insert(index);
    }
    changed_.notify_all();
}

bool FrameLatch::waitForBlockedReads(int count, double seconds) {
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return blocked_ >= count; });
}

int FrameLatch::blockedReads() const {
    std::lock_guard guard(lock_);
    return blocked_;
}

int FrameLatch::completedReads() const {
    std::lock_guard guard(lock_);
    return completed_;
}

void FrameLatch::enter(int index) {
    std::unique_lock guard(lock_);
    const auto through = [&] { return !held_ || throughFrames_.contains(index); };
    // The thread recorded by holdOtherThreads passes even while held; hold() clears that record so
    // every thread blocks.
    if (through() || passing_ == std::this_thread::get_id()) return;
    ++blocked_;
    // Notifying on entry wakes waitForBlockedReads so it sees the new blocked count.
    changed_.notify_all();
    changed_.wait(guard, through);
    --blocked_;
}

void FrameLatch::leave() {
    {
        std::lock_guard guard(lock_);
        ++completed_;
    }
    changed_.notify_all();
}

void FrameLatch::failAfter(int index, int goodReads) {
    std::lock_guard guard(lock_);
    failing_ = {index};
    goodReads_ = goodReads;
}

void FrameLatch::failFrames(std::set<int> indices) {
    std::lock_guard guard(lock_);
    failing_ = std::move(indices);
    goodReads_ = 0;
}

bool FrameLatch::takeFailure(int index) {
    std::lock_guard guard(lock_);
    if (!failing_.contains(index)) return false;
    // A listed read consumes one good read while any remain: failAfter(3, 2) lets two reads of
    // frame 3 succeed, then every later one fails.
    if (goodReads_ > 0) {
        --goodReads_;
        return false;
    }
    return true;
}

bool LatchedFrameSource::readFrame(int index, void* buffer) {
    latch_->enter(index);
    bool ok = false;
    if (latch_->takeFailure(index)) {
        std::memset(buffer, 0, static_cast<size_t>(std::max<int64_t>(base_->frameByteCount(), 0)));
    } else {
        ok = base_->readFrame(index, buffer);
    }
    latch_->leave();
    return ok;
}

LatchedReader::LatchedReader() {
    FennikSession::setSourceFactory("latched", [latch = latch](const std::filesystem::path& url) {
        return std::make_shared<LatchedFrameSource>(std::make_shared<SERFile>(url), latch);
    });
}

LatchedReader::~LatchedReader() { FennikSession::setSourceFactory("latched", nullptr); }

} // namespace fennik::test
