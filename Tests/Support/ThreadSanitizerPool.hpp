#pragma once
// Under ThreadSanitizer (the build option OMBRIX_SANITIZE_THREAD) the tests
// run oneTBB's loops on the threads that start them. Debian's oneTBB is not built for the tool: the hand-over of a
// loop's work to the pool's threads and back happens inside the library,
// where the tool cannot see it, so every buffer a loop body writes and its
// caller then reads would be reported as a race, and no suppression could
// tell those from real ones. Without the pool's threads every hand-over left
// is one the tool sees (std::thread, std::mutex, condition variables): the
// model's workers, the read-ahead threads, the compute queue's worker, and
// the slots of the frames in flight, of which the passes then run three
// (with one core the passes would choose one).

#if defined(__SANITIZE_THREAD__)
#define OMBRIX_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OMBRIX_THREAD_SANITIZER 1
#endif
#endif

#ifdef OMBRIX_THREAD_SANITIZER
#include "Engine/Session/FramesInFlight.hpp"

#include <tbb/global_control.h>
#endif

namespace fennik::test {

// Called once at the start of a test program.
inline void keepPoolVisibleToThreadSanitizer() {
#ifdef OMBRIX_THREAD_SANITIZER
    static tbb::global_control onePoolThread(tbb::global_control::max_allowed_parallelism, 1);
    FramesInFlight::setSlotOverride(3);
#endif
}

} // namespace fennik::test
