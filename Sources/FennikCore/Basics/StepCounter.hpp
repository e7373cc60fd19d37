#pragma once
// Frames done of a total, per session; written by the passes, read by the
// application's meter while a pass runs. Both counts are read under one hold
// of the lock, so they always belong together.

#include <cstdint>
#include <mutex>
#include <utility>

namespace fennik {

class StepCounter {
public:
    void set(int64_t done, int64_t total) {
        std::lock_guard lock(lock_);
        d_ = done;
        t_ = total;
    }
    void reset() { set(0, 0); }
    // (done, total).
    std::pair<int64_t, int64_t> value() const {
        std::lock_guard lock(lock_);
        return {d_, t_};
    }

private:
    mutable std::mutex lock_;
    int64_t d_ = 0;
    int64_t t_ = 0;
};

} // namespace fennik
