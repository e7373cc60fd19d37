#pragma once
// The end of a stacking stage, however it ends: the last committed command
// buffer has completed, both frame loaders' read-ahead is stopped and the
// step counter is (0, 0).

#include "Basics/StepCounter.hpp"
#include "Compute/CommandBuffer.hpp"
#include "Engine/Session/FrameProcessor.hpp"

#include <memory>

namespace fennik {

struct PassCleanup {
    StepCounter& counter;
    std::shared_ptr<FrameProcessor> a, b;
    CommandBufferRef last;

    ~PassCleanup() {
        if (last && last->status() != CommandBuffer::Status::notEnqueued) last->waitUntilCompleted();
        if (a) a->stopPrefetch();
        if (b) b->stopPrefetch();
        counter.reset();
    }
};

} // namespace fennik
