#include "Basics/IOStats.hpp"

#include <limits>
#include <mutex>

namespace fennik::IOStats {

namespace {

struct State {
    std::mutex lock;
    int64_t total = 0;
};

State& state() {
    static State* s = new State();  // lives until the process ends
    return *s;
}

} // namespace

int64_t bytesRead() {
    State& s = state();
    std::lock_guard guard(s.lock);
    return s.total;
}

void add(int64_t bytes) {
    if (bytes <= 0) return;
    State& s = state();
    std::lock_guard guard(s.lock);
    // Saturates rather than wrapping round to a negative count.
    s.total = bytes > std::numeric_limits<int64_t>::max() - s.total ? std::numeric_limits<int64_t>::max()
                                                                    : s.total + bytes;
}

} // namespace fennik::IOStats
