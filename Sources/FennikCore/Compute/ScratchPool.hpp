#pragma once
// Working memory that kernels keep from launch to launch (or from one work
// item to the next): fresh memory each time would cost more in page faults
// than the work itself. Each user takes a set of its own and gives it back;
// a thread that waits inside one work item may run another, so sets are
// never tied to threads. Sets larger than `keptBytes` are not kept.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace fennik {

// T has capacityBytes().
template <class T, size_t keptBytes = size_t(8) << 20>
class ScratchPool {
public:
    // A set, returned to the pool when the holder goes away.
    class Holder {
    public:
        Holder(ScratchPool& pool, std::unique_ptr<T> set) : pool_(pool), set_(std::move(set)) {}
        ~Holder() { pool_.give(std::move(set_)); }
        Holder(const Holder&) = delete;
        Holder& operator=(const Holder&) = delete;
        T& operator*() const { return *set_; }
        T* operator->() const { return set_.get(); }

    private:
        ScratchPool& pool_;
        std::unique_ptr<T> set_;
    };

    Holder take() {
        std::unique_ptr<T> set;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                set = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!set) set = std::make_unique<T>();
        return Holder(*this, std::move(set));
    }

private:
    void give(std::unique_ptr<T> set) {
        if (!set || set->capacityBytes() > keptBytes) return;
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(set));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<T>> free_;
};

} // namespace fennik
