#include "Engine/Session/FramesInFlight.hpp"

#include "Basics/CancellationError.hpp"
#include "Compute/ComputeContext.hpp"
#include "Support/SlotOverride.hpp"

#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace fennik;
using fennik::test::SlotOverride;

namespace {

const ComputeContext& context() { return *ComputeContext::shared(); }

// What the frames' work did, under one lock, and the waits of a test's work
// on it; every wait is bounded, so a fault shows as a failed expectation
// rather than a hang.
struct Record {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::string> events;
    std::set<size_t> inside;        // frames whose prepare runs now
    std::set<size_t> started;       // frames whose prepare began
    std::vector<std::thread::id> threadOf;
    size_t finished = 0;

    explicit Record(size_t frames) : threadOf(frames) {}

    template <class Predicate>
    bool waitFor(std::unique_lock<std::mutex>& guard, Predicate predicate) {
        return changed.wait_for(guard, std::chrono::seconds(20), predicate);
    }
};

TEST(FramesInFlight, FramesRunSideBySideOnTheirSlotsAndFinishInOrder) {
    constexpr size_t frames = 23, S = 4;
    FramesInFlight flight(context(), frames, S);
    ASSERT_EQ(flight.slots(), S);
    EXPECT_EQ(flight.framesOf(1), (std::vector<size_t>{1, 5, 9, 13, 17, 21}));
    Record r(frames);
    bool allInFlight = true;
    flight.run(
        [&](size_t j, const FramesInFlight::Slot& slot) {
            std::unique_lock guard(r.lock);
            EXPECT_EQ(slot.index, j % S);
            EXPECT_EQ(slot.lane, Lane::committingThread);
            // A slot's buffers hold one frame: frame j + S waits for finish(j).
            if (j >= S) {
                EXPECT_GT(r.finished, j - S) << j;
            }
            r.threadOf[j] = std::this_thread::get_id();
            r.started.insert(j);
            r.changed.notify_all();
            // The first frame of every slot waits until all are in flight at once.
            if (j < S) allInFlight = r.waitFor(guard, [&] { return r.started.size() >= S; }) && allInFlight;
        },
        [&](size_t j, const FramesInFlight::Slot&) {
            std::lock_guard guard(r.lock);
            EXPECT_EQ(j, r.finished);
            EXPECT_TRUE(r.started.contains(j));
            r.finished = j + 1;
        });
    EXPECT_TRUE(allInFlight);
    EXPECT_EQ(r.finished, frames);
    EXPECT_EQ(flight.threadsPerSlot(), std::max(1, context().threadCount() / static_cast<int>(S)));
    std::set<std::thread::id> threads(r.threadOf.begin(), r.threadOf.end());
    EXPECT_EQ(threads.size(), S);
    EXPECT_FALSE(threads.contains(std::this_thread::get_id()));
    for (size_t j = S; j < frames; ++j) EXPECT_EQ(r.threadOf[j], r.threadOf[j % S]) << j;
}

TEST(FramesInFlight, WithASlotPerCoreTheLoopsOfAFramesWorkRunOnItsSlotsThread) {
    const size_t S = static_cast<size_t>(std::max(context().threadCount(), 2));
    FramesInFlight flight(context(), 2 * S, S);
    ASSERT_EQ(flight.threadsPerSlot(), 1);
    std::mutex lock;
    bool ownThreadOnly = true;
    flight.run(
        [&](size_t, const FramesInFlight::Slot&) {
            std::set<std::thread::id> loopThreads;
            tbb::parallel_for(0, 256, [&](int) {
                std::lock_guard guard(lock);
                loopThreads.insert(std::this_thread::get_id());
            });
            std::lock_guard guard(lock);
            ownThreadOnly = ownThreadOnly && loopThreads == std::set<std::thread::id>{std::this_thread::get_id()};
        },
        [](size_t, const FramesInFlight::Slot&) {});
    EXPECT_TRUE(ownThreadOnly);
}

TEST(FramesInFlight, SlotsMayRunAheadOfTheInOrderStageAsFarAsAllowed) {
    // Frame 0 is held until frame 9 (slot 1's third) has been prepared,
    // which one or two frames ahead would wait for for ever: without a
    // bound the other slots go on meanwhile.
    constexpr size_t frames = 12, S = 4;
    FramesInFlight flight(context(), frames, S, FramesInFlight::Options{FramesInFlight::unboundedAhead});
    Record r(frames);
    bool reached = false;
    flight.run(
        [&](size_t j, const FramesInFlight::Slot&) {
            std::unique_lock guard(r.lock);
            if (j == 0) reached = r.waitFor(guard, [&] { return r.started.contains(9); });
            r.started.insert(j);
            r.changed.notify_all();
        },
        [&](size_t j, const FramesInFlight::Slot&) {
            std::lock_guard guard(r.lock);
            EXPECT_EQ(j, r.finished++);
        });
    EXPECT_TRUE(reached);
    EXPECT_EQ(r.finished, frames);
}

TEST(FramesInFlight, TheEarliestFailingFrameFailsTheRunOnceEveryFrameBeforeItHasFinished) {
    // Frame 9 fails first; frame 6, on another slot, fails after it. The run
    // reports frame 6, after finishing 0 … 5, with no frame's work left running.
    constexpr size_t frames = 30, S = 4;
    for (const size_t ahead : {size_t(1), FramesInFlight::unboundedAhead}) {
        SCOPED_TRACE(ahead);
        FramesInFlight flight(context(), frames, S, FramesInFlight::Options{ahead});
        Record r(frames);
        bool nineFirst = false;
        try {
            flight.run(
                [&](size_t j, const FramesInFlight::Slot&) {
                    std::unique_lock guard(r.lock);
                    r.started.insert(j);
                    r.inside.insert(j);
                    if (j == 6) nineFirst = r.waitFor(guard, [&] { return r.events.size() == 1; });
                    r.inside.erase(j);
                    if (j == 6 || j == 9) {
                        r.events.push_back("failed " + std::to_string(j));
                        r.changed.notify_all();
                        throw std::runtime_error("frame " + std::to_string(j));
                    }
                },
                [&](size_t j, const FramesInFlight::Slot&) {
                    std::lock_guard guard(r.lock);
                    EXPECT_EQ(j, r.finished++);
                });
            ADD_FAILURE() << "the failure was lost";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "frame 6");
        }
        std::lock_guard guard(r.lock);
        EXPECT_TRUE(nineFirst);
        EXPECT_EQ(r.events, (std::vector<std::string>{"failed 9", "failed 6"}));
        EXPECT_EQ(r.finished, 6u);
        EXPECT_TRUE(r.inside.empty()) << "a frame's work runs on after the run";
        for (size_t j : {0, 1, 2, 3, 4, 5, 6, 9}) EXPECT_TRUE(r.started.contains(j)) << j;
        // With one frame ahead no slot gets past frame 9 before it fails,
        // and none starts a frame after it once it has.
        if (ahead == 1) {
            for (size_t j = 10; j < frames; ++j) EXPECT_FALSE(r.started.contains(j)) << j;
        }
    }
}

TEST(FramesInFlight, ACancelInOrderStartsNoFurtherFrameAndEndsTheFramesInFlight) {
    // The slots may run ahead without bound. finish(0) cancels while frames
    // 1 … 4 are held inside their work until the run has stopped (slot 0 on
    // its second frame, the others on their first); they end their frames,
    // and no slot starts another.
    constexpr size_t frames = 40, S = 4;
    FramesInFlight flight(context(), frames, S, FramesInFlight::Options{FramesInFlight::unboundedAhead});
    Record r(frames);
    bool held = false, released = true;
    const auto heldFrame = [](size_t j) { return j >= 1 && j <= 4; };
    EXPECT_THROW(flight.run(
                     [&](size_t j, const FramesInFlight::Slot&) {
                         std::unique_lock guard(r.lock);
                         r.started.insert(j);
                         r.inside.insert(j);
                         r.changed.notify_all();
                         // The run's stop is no event of this record: look again now and then.
                         const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                         while (heldFrame(j) && !flight.stopped() && std::chrono::steady_clock::now() < until)
                             r.changed.wait_for(guard, std::chrono::milliseconds(1));
                         released = released && (!heldFrame(j) || flight.stopped());
                         r.inside.erase(j);
                     },
                     [&](size_t j, const FramesInFlight::Slot&) {
                         std::unique_lock guard(r.lock);
                         r.finished = j + 1;
                         held = r.waitFor(guard, [&] {
                             return r.inside.contains(1) && r.inside.contains(2) && r.inside.contains(3) &&
                                    r.inside.contains(4);
                         });
                         throw CancellationError();
                     }),
                 CancellationError);
    std::lock_guard guard(r.lock);
    EXPECT_TRUE(held);
    EXPECT_TRUE(released);
    EXPECT_TRUE(flight.stopped());
    EXPECT_EQ(r.finished, 1u);
    EXPECT_TRUE(r.inside.empty());
    EXPECT_EQ(r.started, (std::set<size_t>{0, 1, 2, 3, 4}));
}

TEST(FramesInFlight, OneSlotRunsFrameByFrameOnTheCallingThread) {
    FramesInFlight flight(context(), 5, 1);
    ASSERT_EQ(flight.slots(), 1u);
    EXPECT_EQ(flight.slot(0).lane, Lane::queue);
    std::vector<std::string> order;
    const std::thread::id caller = std::this_thread::get_id();
    EXPECT_THROW(flight.run(
                     [&](size_t j, const FramesInFlight::Slot& slot) {
                         EXPECT_EQ(std::this_thread::get_id(), caller);
                         EXPECT_EQ(slot.index, 0u);
                         order.push_back("P" + std::to_string(j));
                         if (j == 3) throw std::runtime_error("frame 3");
                     },
                     [&](size_t j, const FramesInFlight::Slot&) {
                         EXPECT_EQ(std::this_thread::get_id(), caller);
                         order.push_back("F" + std::to_string(j));
                     }),
                 std::runtime_error);
    EXPECT_EQ(order, (std::vector<std::string>{"P0", "F0", "P1", "F1", "P2", "F2", "P3"}));

    // No frames at all: nothing runs.
    FramesInFlight none(context(), 0, 8);
    EXPECT_EQ(none.slots(), 1u);
    none.run([](size_t, const FramesInFlight::Slot&) { FAIL(); }, [](size_t, const FramesInFlight::Slot&) { FAIL(); });
}

TEST(FramesInFlight, SlotCountFollowsCoresFramesAndMemory) {
    SlotOverride none(std::nullopt);
    const ComputeContext& ctx = context();
    const size_t cores = static_cast<size_t>(ctx.threadCount());
    EXPECT_EQ(FramesInFlight::slotCount(ctx, 1000, 0, 0), std::min<size_t>(cores, 1000));
    EXPECT_EQ(FramesInFlight::slotCount(ctx, 1, 0, 0), 1u);
    EXPECT_EQ(FramesInFlight::slotCount(ctx, 0, 0, 0), 1u);
    // Slots of 100 bytes in a budget of 250: two, or one when the cores are fewer.
    EXPECT_EQ(FramesInFlight::slotCount(ctx, 1000, 100, 250), std::min<size_t>(cores, 2));
    EXPECT_EQ(FramesInFlight::slotCount(ctx, 1000, 100, 50), 1u);
    // A fixed count takes the place of cores and memory, not of the frames.
    FramesInFlight::setSlotOverride(6);
    EXPECT_EQ(FramesInFlight::slotCount(ctx, 1000, 100, 50), 6u);
    EXPECT_EQ(FramesInFlight::slotCount(ctx, 4, 0, 0), 4u);
}

TEST(FramesInFlight, SharedProgressNeverOverlapsNeverGoesBackAndStopsForGood) {
    std::mutex lock;
    std::vector<double> fractions;
    bool overlapped = false;
    int inside = 0;
    int answersLeft = 1000;
    FramesInFlight::SharedProgress progress(
        [&](const std::string& stage, double fraction) {
            {
                std::lock_guard guard(lock);
                overlapped = overlapped || inside > 0;
                ++inside;
                EXPECT_EQ(stage, "Stage");
                fractions.push_back(fraction);
            }
            std::this_thread::yield();
            std::lock_guard guard(lock);
            --inside;
            return --answersLeft > 0;
        },
        "Stage", 0.1);
    EXPECT_TRUE(progress.again());
    EXPECT_TRUE(progress.report("Stage", 0.5));
    EXPECT_TRUE(progress.report("Stage", 0.3));  // a lower fraction keeps the one reported
    std::vector<std::thread> askers;
    for (int t = 0; t < 4; ++t)
        askers.emplace_back([&] {
            for (int k = 0; k < 50; ++k) progress.again();
        });
    for (std::thread& t : askers) t.join();
    {
        std::lock_guard guard(lock);
        EXPECT_FALSE(overlapped);
        ASSERT_EQ(fractions.size(), 203u);
        EXPECT_EQ(fractions[0], 0.1);
        for (size_t k = 1; k < fractions.size(); ++k) EXPECT_EQ(fractions[k], 0.5) << k;
        answersLeft = 1;
    }
    EXPECT_FALSE(progress.stopped());
    EXPECT_FALSE(progress.again());
    EXPECT_TRUE(progress.stopped());
    EXPECT_FALSE(progress.report("Stage", 0.9));
    EXPECT_FALSE(progress.again());
    {
        std::lock_guard guard(lock);
        EXPECT_EQ(fractions.size(), 204u);  // not asked again after the false answer
    }

    // Without a callback it always goes on.
    FramesInFlight::SharedProgress silent(nullptr, "Stage", 0);
    EXPECT_TRUE(silent.report("Stage", 1));
    EXPECT_TRUE(silent.again());
}

} // namespace
