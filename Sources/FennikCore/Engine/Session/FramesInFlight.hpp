#pragma once
// Several frames of a pass in flight at once, each on a slot of its own, with
// what must follow the frames' order kept in that order.
//
// A pass whose frames are independent (each frame's work reads only what the
// pass set up and writes only its own results) hands that work to S slots:
// frame j (0 ≤ j < frames) is prepared on slot j mod S, so each slot takes
// the frames s, s + S, s + 2S, … in order and its frame loader can read them
// ahead in that order. Each slot runs on a thread of its own inside a oneTBB
// task arena of its own, of max(1, cores / S) threads (cores: the context's
// threadCount): with as many slots as cores every kernel loop and every
// parallel loop of the host inside a frame's work runs on the slot's own
// thread, and a launch costs no hand-over between threads. Its command
// buffers go on its lane (Slot::lane): the
// committing thread's, so `commit(); waitFor(cb);` runs the buffer at commit
// on the slot's thread. The in-order stage finish(j) runs on the thread that
// calls run(), for j = 0, 1, 2, … strictly in order, each after prepare(j)
// has ended: progress reports, the step counter, and every sum that must be
// added in frame order (so that results never depend on the number of
// slots). A slot that has nothing to do, and the calling thread while it
// waits for the next frame, block on condition variables; nothing spins.
//
// With one slot there are no threads: the calling thread runs prepare(j) and
// finish(j) by turns, and the slot's lane is the context's queue, whose
// launches spread over the whole pool (the work of one frame at a time then
// still uses every core).
//
// A pass uses it in three steps (frames are the positions 0 … frames − 1 of
// the pass's own list, which it maps to frame numbers as it likes):
//
//   FramesInFlight::SharedProgress progress(callback, stage, 0.0);
//   const size_t S = FramesInFlight::slotCount(ctx, frames, bytesPerSlot, budget);
//   std::vector<SlotBuffers> slots;              // declared before the runner
//   FramesInFlight flight(ctx, frames, S);       // starts the slot threads
//   for (size_t s = 0; s < flight.slots(); ++s)  // the slots that did start
//       ... make slot s's buffers (once, reused for all its frames): a loader
//           (FrameProcessor::twin of the pass's first) reading ahead the
//           frames of flight.framesOf(s), and its own copy of every buffer
//           a frame's kernels write ...
//   flight.run(
//       [&](size_t j, const FramesInFlight::Slot& slot) {
//           // frame j's work on slots[slot.index], its command buffers made
//           // with ctx.makeCommandBuffer(slot.lane), committed and waited for
//           // (waitFor); loops over points check
//           // [&] { return !flight.stopped() && progress.again(); }
//       },
//       [&](size_t j, const FramesInFlight::Slot& slot) {
//           // in order: step counter, progress.report(stage, fraction) (false:
//           // throw CancellationError), sums of slots[slot.index] into the
//           // pass's accumulators
//       });
//
// finish(j) runs while the slots go on with later frames: what it launches
// goes on the context's queue (Lane::queue) and competes with them for the
// cores, so a heavy in-order stage is best kept to what must be in order.
//
// Failures: when prepare(j) throws, its slot takes no further frame and no
// slot starts a frame after j; frames before j go on. The failure is thrown
// out of run() when frame j's turn comes in the order, after finish of every
// frame before it, so a pass reports the error its frames one after another
// would have reported: the earliest failing frame's. When finish(j) throws (a
// cancel: the progress callback answered false), the slots take no further
// frame. Either way run() throws only once every slot thread has ended: no
// frame's work runs on afterwards. The slots' own loops (over alignment
// points, say) may look at stopped() to end early.
//
// Buffers: with Options::ahead 1 (the default) a slot starts frame j + S only
// once finish(j) has run, so one set of buffers per slot holds frame j from
// prepare to finish. A pass whose prepare leaves nothing in the slot that
// finish reads (results written straight to rows of their own) lets its slots
// run further ahead (Options::ahead larger, unboundedAhead), so one slot's slow
// frame holds up the others less; a pass that keeps k sets of buffers per slot
// may let them run k frames ahead, frame j using set (j / S) mod k.
//
// Progress: SharedProgress below serialises the progress callback between
// the in-order stage and the slots' loops.

#include "Compute/CommandBuffer.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fennik {

class ComputeContext;

class FramesInFlight {
public:
    // One slot as prepare and finish see it.
    struct Slot {
        // 0 … slots() − 1: which of the pass's per-slot buffers to use.
        size_t index = 0;
        // Where the slot's command buffers go: the committing thread's lane
        // on a slot thread, the context's queue with one slot.
        Lane lane = Lane::queue;
    };

    using Work = std::function<void(size_t frame, const Slot& slot)>;

    static constexpr size_t unboundedAhead = std::numeric_limits<size_t>::max();

    struct Options {
        // Frames of its own a slot may have prepared that the in-order stage
        // has not finished yet (at least 1): the sets of buffers it keeps.
        size_t ahead = 1;
    };

    // How many slots a pass of `frames` frames runs: one per core the
    // process may use (the context's threads, as the pool's width allows
    // now), at most as many as `budget` holds slots of `bytesPerSlot`
    // (everything one slot holds: its loader with its read-ahead, its
    // working buffers), under an address-space limit at most as many as the
    // stacks of their threads fit (threadPoolWidth, `threadsPerSlot` threads
    // each: the slot's own and its loader's read-ahead), and at most
    // `frames`; at least 1. The slot override (tests) takes the place of all
    // but the frame count.
    static size_t slotCount(const ComputeContext& ctx, size_t frames, uint64_t bytesPerSlot, uint64_t budget,
                            int threadsPerSlot = 2);

    // A fixed slot count for every pass of the process (tests: one slot,
    // or several on a machine or under a tool with one core); nothing
    // again: chosen by slotCount. Safe from any thread.
    static std::optional<size_t> slotOverride();
    static void setSlotOverride(std::optional<size_t> slots);

    // Sets up `slots` slots (at least 1, at most `frames`) for `frames`
    // frames and, with more than one, starts their threads, which wait for
    // run(). When a thread cannot be started (no room for its stack) the
    // slots are those that started; one when fewer than two did.
    FramesInFlight(const ComputeContext& ctx, size_t frames, size_t slots, Options options);
    FramesInFlight(const ComputeContext& ctx, size_t frames, size_t slots)
        : FramesInFlight(ctx, frames, slots, Options{}) {}
    // Stops the slots and waits for their threads.
    ~FramesInFlight();
    FramesInFlight(const FramesInFlight&) = delete;
    FramesInFlight& operator=(const FramesInFlight&) = delete;

    size_t frames() const { return frames_; }
    // The slots that run (fixed once made).
    size_t slots() const { return slots_.size(); }
    const Slot& slot(size_t s) const { return slots_.at(s); }
    // Threads of each slot's task arena: max(1, the context's threads / slots).
    int threadsPerSlot() const { return threadsPerSlot_; }
    // The frames slot `s` prepares, in order: s, s + S, s + 2S, …
    std::vector<size_t> framesOf(size_t s) const;

    // Runs every frame: prepare(j, its slot) on the slots, finish(j, its
    // slot) on the calling thread in frame order (see the top). Throws the
    // failure of the earliest frame whose prepare or finish failed, after
    // every slot thread has ended. Once.
    void run(const Work& prepare, const Work& finish);

    // Whether the run has stopped: a failure or a cancel came in order.
    // For the slots' loops. Safe from any thread.
    bool stopped() const;

    // The pass's progress callback shared by the in-order stage and the
    // slots' loops (a check inside a frame asks whether to go on): calls
    // never overlap, their fractions never decrease, and once the callback
    // has answered false it is not called again and every later report
    // answers false. An empty callback always goes on.
    class SharedProgress {
    public:
        using Callback = std::function<bool(const std::string& stage, double fraction)>;

        // `stage` and `fraction`: what again() reports before any report.
        SharedProgress(Callback callback, std::string stage, double fraction);

        // Reports `stage` with `fraction` (raised to the last fraction
        // reported when below it); the callback's answer.
        bool report(const std::string& stage, double fraction);
        // Reports the last stage and fraction once more.
        bool again();
        // Whether the callback has answered false.
        bool stopped() const;

    private:
        mutable std::mutex lock_;
        Callback callback_;
        std::string stage_;
        double fraction_;
        bool stopped_ = false;
    };

private:
    enum class State : uint8_t { pending, done, failed };

    void slotThread(size_t s);
    void prepareFrames(size_t s);
    // Stops the slots and waits for their threads (the run's end, or a failure).
    void stopAndJoin();

    const size_t frames_;
    const size_t ahead_;
    int threadsPerSlot_ = 1;
    std::vector<Slot> slots_;
    const Work* prepare_ = nullptr;

    mutable std::mutex lock_;  // guards everything below
    std::vector<std::condition_variable> slotWake_;  // one per slot
    std::condition_variable frameDone_;              // the calling thread's
    bool started_ = false;
    bool stopping_ = false;
    size_t finished_ = 0;  // frames the in-order stage has finished
    size_t firstFailure_ = std::numeric_limits<size_t>::max();
    std::vector<State> state_;
    std::vector<std::exception_ptr> failure_;
    std::vector<std::thread> threads_;
};

} // namespace fennik
