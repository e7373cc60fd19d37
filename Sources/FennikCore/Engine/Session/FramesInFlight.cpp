/*
 * Runs a pass's frames on several slot threads while the calling thread finishes them strictly in
 * frame order. The constructor starts the slot threads, which wait under `lock_` until run() sets
 * `started_`. Each slot then prepares frames s, s + S, … inside a task arena of its own, pausing
 * while it is `ahead_` turns past `finished_`. A prepared frame marks `state_` as done or failed
 * and wakes the caller. run() waits for each frame in turn, rethrows its failure or calls finish,
 * then advances `finished_` and wakes that frame's slot. stopAndJoin sets `stopping_` and joins
 * the threads; it is called from the destructor and on every exit of run().
 */
#include "Engine/Session/FramesInFlight.hpp"

#include "Basics/MemoryBudget.hpp"
#include "Compute/ComputeContext.hpp"

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace fennik {

namespace {

// 0: no override.
std::atomic<size_t> slotOverrideValue{0};

} // namespace

// A stored 0 means no override, so setSlotOverride never stores 0 for an actual override.
std::optional<size_t> FramesInFlight::slotOverride() {
    const size_t slots = slotOverrideValue.load();
    if (slots == 0) return std::nullopt;
    return slots;
}

void FramesInFlight::setSlotOverride(std::optional<size_t> slots) {
    // An override of 0 is raised to 1, so it stays distinct from "none".
    slotOverrideValue.store(slots ? std::max<size_t>(*slots, 1) : 0);
}

size_t FramesInFlight::slotCount(const ComputeContext& ctx, size_t frames, uint64_t bytesPerSlot, uint64_t budget,
                                 int threadsPerSlot) {
    size_t slots = 0;
    if (const std::optional<size_t> fixed = slotOverride()) {
        slots = *fixed;
    } else {
        // Example: 16 context threads and a pool width of 8 give 8. A 1000 MB budget with 300 MB
        // slots lowers that to 3. threadPoolWidth then weighs the stacks under the current
        // address-space limit.
        const auto poolWidth = tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
        slots = std::min<size_t>(static_cast<size_t>(std::max(ctx.threadCount(), 1)), poolWidth);
        if (bytesPerSlot > 0) slots = std::min<uint64_t>(slots, std::max<uint64_t>(budget / bytesPerSlot, 1));
        MemoryLimits limits;
        limits.addressSpace = addressSpaceNow();
        const uint64_t stacks = static_cast<uint64_t>(std::max(threadsPerSlot, 1)) * threadStackBytes();
        slots = static_cast<size_t>(threadPoolWidth(limits, static_cast<int>(std::max<size_t>(slots, 1)), stacks));
    }
    // With 0 frames the upper bound is 1, so the result is always in 1 … max(frames, 1).
    return std::clamp<size_t>(slots, 1, std::max<size_t>(frames, 1));
}

FramesInFlight::FramesInFlight(const ComputeContext& ctx, size_t frames, size_t slots, Options options)
    : frames_(frames), ahead_(std::max<size_t>(options.ahead, 1)), state_(frames, State::pending),
      failure_(frames) {
    slots = std::clamp<size_t>(slots, 1, std::max<size_t>(frames, 1));
    if (slots > 1) {
        slotWake_ = std::vector<std::condition_variable>(slots);
        threads_.reserve(slots);
        try {
            // Constructing a std::thread throws std::system_error when it cannot start; threads
            // started before it keep running.
            for (size_t s = 0; s < slots; ++s) threads_.emplace_back([this, s] { slotThread(s); });
        } catch (const std::system_error&) {
            // No room for another thread: the slots are those that started.
        }
        // With fewer than two threads, the one that started is stopped and joined, and `threads_`
        // is left empty. run() then takes the single-slot path on the caller's thread.
        if (threads_.size() < 2) stopAndJoin();
        slots = std::max<size_t>(threads_.size(), 1);
    }
    // Each slot's loops get their share of the cores.
    threadsPerSlot_ = std::max(1, ctx.threadCount() / static_cast<int>(slots));
    const Lane lane = slots > 1 ? Lane::committingThread : Lane::queue;
    for (size_t s = 0; s < slots; ++s) slots_.push_back(Slot{s, lane});
}

FramesInFlight::~FramesInFlight() { stopAndJoin(); }

std::vector<size_t> FramesInFlight::framesOf(size_t s) const {
    std::vector<size_t> frames;
    // Example: 10 frames, 3 slots, s = 1 gives 1, 4, 7.
    for (size_t j = s; j < frames_; j += slots()) frames.push_back(j);
    return frames;
}

bool FramesInFlight::stopped() const {
    std::lock_guard guard(lock_);
    return stopping_;
}

void FramesInFlight::stopAndJoin() {
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
    }
    for (std::condition_variable& wake : slotWake_) wake.notify_all();
    for (std::thread& thread : threads_)
        if (thread.joinable()) thread.join();
    threads_.clear();
}

void FramesInFlight::slotThread(size_t s) {
    {
        std::unique_lock guard(lock_);
        // run() sets `prepare_` before `started_`, so a started slot always finds it.
        slotWake_[s].wait(guard, [&] { return started_ || stopping_; });
        if (stopping_) return;
    }
    // The slot's own arena: the loops of its frames' work stay on its
    // threads (on this one alone with a thread per slot).
    tbb::task_arena arena(threadsPerSlot_, 1);
    arena.execute([&] { prepareFrames(s); });
}

void FramesInFlight::prepareFrames(size_t s) {
    const size_t S = slots();
    for (size_t j = s; j < frames_; j += S) {
        {
            std::unique_lock guard(lock_);
            // Frame j waits until the slot's frame `ahead` turns before it
            // has been finished.
            slotWake_[s].wait(guard, [&] { return stopping_ || j < finished_ || (j - finished_) / S < ahead_; });
            // Only frames after the earliest failure are skipped; earlier frames still run so
            // their finish can come first.
            if (stopping_ || j > firstFailure_) return;
        }
        std::exception_ptr failure;
        try {
            (*prepare_)(j, slots_[s]);
        } catch (...) {
            failure = std::current_exception();
        }
        bool awaited = false;
        {
            std::lock_guard guard(lock_);
            state_[j] = failure ? State::failed : State::done;
            failure_[j] = failure;
            if (failure) firstFailure_ = std::min(firstFailure_, j);
            // The caller waits on one frame at a time; a frame completed early is seen when its
            // turn comes, without a wake-up.
            awaited = j == finished_;
        }
        if (awaited) frameDone_.notify_one();
        if (failure) return;
    }
}

void FramesInFlight::run(const Work& prepare, const Work& finish) {
    if (threads_.empty()) {
        // One slot: frame by frame on this thread.
        for (size_t j = 0; j < frames_; ++j) {
            prepare(j, slots_[0]);
            finish(j, slots_[0]);
        }
        return;
    }
    // Every exit from here on ends the slots first.
    struct EndSlots {
        FramesInFlight& flight;
        ~EndSlots() { flight.stopAndJoin(); }
    } end{*this};
    {
        std::lock_guard guard(lock_);
        prepare_ = &prepare;
        started_ = true;
    }
    for (std::condition_variable& wake : slotWake_) wake.notify_all();
    const size_t S = slots();
    for (size_t j = 0; j < frames_; ++j) {
        std::exception_ptr failure;
        {
            std::unique_lock guard(lock_);
            frameDone_.wait(guard, [&] { return state_[j] != State::pending; });
            failure = failure_[j];
        }
        // Rethrown before finish(j), so every frame before the earliest failure has been finished.
        if (failure) std::rethrow_exception(failure);
        finish(j, slots_[j % S]);
        {
            std::lock_guard guard(lock_);
            finished_ = j + 1;
        }
        // Raising finished_ to j + 1 lets through only frame j + ahead·S, which belongs to slot j
        // mod S, so only that slot is woken.
        slotWake_[j % S].notify_one();
    }
}

// MARK: SharedProgress

FramesInFlight::SharedProgress::SharedProgress(Callback callback, std::string stage, double fraction)
    : callback_(std::move(callback)), stage_(std::move(stage)), fraction_(fraction) {}

bool FramesInFlight::SharedProgress::report(const std::string& stage, double fraction) {
    std::lock_guard guard(lock_);
    if (stopped_) return false;
    stage_ = stage;
    // Fractions never decrease: a report of 0.3 after 0.5 passes 0.5 on.
    fraction_ = std::max(fraction_, fraction);
    // Once the callback answers false, `stopped_` stays set and the callback is never called
    // again.
    if (callback_ && !callback_(stage_, fraction_)) stopped_ = true;
    return !stopped_;
}

bool FramesInFlight::SharedProgress::again() {
    std::lock_guard guard(lock_);
    if (stopped_) return false;
    if (callback_ && !callback_(stage_, fraction_)) stopped_ = true;
    return !stopped_;
}

bool FramesInFlight::SharedProgress::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

} // namespace fennik
