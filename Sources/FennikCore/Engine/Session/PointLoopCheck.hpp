#pragma once
// The cancel check of a loop over alignment points. A capture may carry many
// thousands of points, and a loop over them can then run for seconds; the
// check asks the pass's callback once every so many points, so that a cancel
// ends the loop soon without asking for each point. Safe from the workers of
// a parallel loop: one false answer stops every loop that shares the check.

#include "Basics/CancellationError.hpp"

#include <atomic>
#include <cstdint>
#include <functional>

namespace fennik {

class PointLoopCheck {
public:
    // `goOn` answers false to stop (an empty one never does); it is asked
    // once every `period` points counted.
    explicit PointLoopCheck(std::function<bool()> goOn, uint64_t period = 4096)
        : goOn_(std::move(goOn)), period_(period > 0 ? period : 1) {}

    PointLoopCheck(const PointLoopCheck&) = delete;
    PointLoopCheck& operator=(const PointLoopCheck&) = delete;

    // Counts one point; throws CancellationError once the callback has
    // answered false.
    void point() { points(1); }
    // Counts `count` points at once (a row of a table over the points).
    void points(uint64_t count) {
        if (!goOn_) return;
        if (stopped_.load(std::memory_order_relaxed)) throw CancellationError();
        const uint64_t before = counted_.fetch_add(count, std::memory_order_relaxed);
        if (before / period_ == (before + count) / period_) return;
        if (!goOn_()) {
            stopped_.store(true, std::memory_order_relaxed);
            throw CancellationError();
        }
    }

private:
    std::function<bool()> goOn_;
    uint64_t period_;
    std::atomic<uint64_t> counted_{0};
    std::atomic<bool> stopped_{false};
};

} // namespace fennik
