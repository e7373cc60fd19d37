#pragma once
// Working memory that kernels keep from launch to launch (or from one work
// item to the next): fresh memory each time would cost more in page faults
// than the work itself. Each user takes a set of its own and gives it back;
// a thread that waits inside one work item may run another, so a thread may
// hold several sets at once. The sets given back are kept by the thread that
// gave them, for its next take: a take costs no lock, so the threads of a
// launch do not queue for one per work item. Sets larger than `keptBytes`
// are not kept.

#include <cstddef>
#include <cstdint>
#include <memory>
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

    // Take and give back on one thread (a holder lives on the stack of one
    // work item).
    Holder take() {
        std::vector<Kept>& kept = keptSets();
        for (size_t i = kept.size(); i-- > 0;)
            if (kept[i].pool == this) {
                std::unique_ptr<T> set = std::move(kept[i].set);
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(i));
                return Holder(*this, std::move(set));
            }
        return Holder(*this, std::make_unique<T>());
    }

private:
    struct Kept {
        const ScratchPool* pool;
        std::unique_ptr<T> set;
    };

    // The sets this thread gave back, of every pool of this kind.
    static std::vector<Kept>& keptSets() {
        thread_local std::vector<Kept> kept;
        return kept;
    }

    void give(std::unique_ptr<T> set) {
        if (!set || set->capacityBytes() > keptBytes) return;
        keptSets().push_back(Kept{this, std::move(set)});
    }
};

} // namespace fennik
