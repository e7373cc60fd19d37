#pragma once
// How a pass waits for its work on the compute context: a committed command
// buffer waited for with its failure passed on, the last command buffer of a
// pass waited for however the pass ends, and the end of a stacking stage.

#include "Basics/StepCounter.hpp"
#include "Compute/CommandBuffer.hpp"
#include "Engine/Session/FrameProcessor.hpp"

#include <exception>
#include <memory>

namespace fennik {

// Waits for a committed command buffer and passes on a failure inside it.
inline void waitFor(const CommandBufferRef& commandBuffer) {
    commandBuffer->waitUntilCompleted();
    if (const std::exception_ptr failure = commandBuffer->failure()) std::rethrow_exception(failure);
}

// The last committed command buffer of a pass. However the pass ends, no work
// of it runs on afterwards: settle (and the destructor) wait until that
// command buffer has completed; the queue runs command buffers in commit
// order, so the last one is the latest. A command buffer that was never
// committed is not waited for, and a failure inside it is not passed on here.
struct InFlight {
    CommandBufferRef last;

    InFlight() = default;
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight() { settle(); }

    void settle() const {
        if (last && last->status() != CommandBuffer::Status::notEnqueued) last->waitUntilCompleted();
    }
};

// The end of a stacking stage, however it ends: the last committed command
// buffer has completed, both frame loaders' read-ahead is stopped and the
// step counter is (0, 0).
struct PassCleanup {
    StepCounter& counter;
    std::shared_ptr<FrameProcessor> a, b;
    InFlight work;

    ~PassCleanup() {
        work.settle();
        if (a) a->stopPrefetch();
        if (b) b->stopPrefetch();
        counter.reset();
    }
};

} // namespace fennik
