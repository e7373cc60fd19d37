/*
 * Checks two meters: StepCounter keeps a pair of counts that is set, reset and read back as one
 * pair, and IOStats keeps one process-wide byte count that many threads add to at once.
 */
#include "Basics/IOStats.hpp"
#include "Basics/StepCounter.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace fennik;

namespace {

TEST(StepCounterTest, SetsAndResetsBothCounts) {
    StepCounter c;
    EXPECT_EQ(c.value(), std::make_pair(int64_t(0), int64_t(0)));
    c.set(5, 10);
    EXPECT_EQ(c.value(), std::make_pair(int64_t(5), int64_t(10)));
    c.reset();
    EXPECT_EQ(c.value(), std::make_pair(int64_t(0), int64_t(0)));
}

TEST(StepCounterTest, ValueAlwaysReadsAPairThatWasSet) {
    StepCounter c;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        // The writer always sets the second count to twice the first, so any read that mixed the
        // halves of two different sets would fail t == 2 * d.
        for (int64_t i = 0; !stop; ++i) c.set(i, 2 * i);
    });
    for (int k = 0; k < 20000; ++k) {
        auto [d, t] = c.value();
        ASSERT_EQ(t, 2 * d);
    }
    stop = true;
    writer.join();
}

TEST(IOStatsTest, CountsFromManyThreadsAndNeverDecreases) {
    const int64_t before = IOStats::bytesRead();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 10000; ++i) IOStats::add(3);
        });
    // Adding zero and adding a negative amount must leave the total alone, so the difference
    // counts only the 8 × 10000 adds of 3.
    IOStats::add(0);
    IOStats::add(-100);
    for (auto& t : threads) t.join();
    EXPECT_EQ(IOStats::bytesRead() - before, 8 * 10000 * 3);
}

} // namespace
