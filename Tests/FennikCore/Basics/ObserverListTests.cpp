// The observer list's one promise beyond calling: once remove() returns, the
// observer is never called again, so whoever registered it may go away.

#include "Basics/ObserverList.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <semaphore>
#include <thread>

using namespace fennik;

namespace {

// An observer whose call is running on another thread when it is removed:
// removal waits for that call to end (its owner may go away right after).
TEST(ObserverListTest, RemovalWaitsForACallRunningOnAnotherThread) {
    ObserverList<> list;
    std::binary_semaphore inside(0), goOn(0), settled(0);
    std::atomic<bool> callEnded = false, removed = false;
    const auto id = list.add([&] {
        inside.release();
        goOn.acquire();
        callEnded = true;
    });
    // Where removal starts to wait for the running call.
    list.setRemovalWaitSeam([&] { settled.release(); });
    std::thread teller([&] { list.notify(); });
    inside.acquire();  // the call runs
    bool endedFirst = false;
    std::thread remover([&] {
        list.remove(id);
        endedFirst = callEnded;
        removed = true;
        settled.release();
    });
    // Either removal waits, or it has returned with the call still running.
    settled.acquire();
    EXPECT_FALSE(removed) << "removal returned while the observer's call ran";
    goOn.release();
    teller.join();
    remover.join();
    EXPECT_TRUE(endedFirst);
}

} // namespace
