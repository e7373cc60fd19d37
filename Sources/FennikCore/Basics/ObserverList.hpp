#pragma once
// A list of observers that may be told from any thread. Once remove()
// returns, the observer removed is never called again: a call of it already
// running on another thread is waited for, so whoever registered it may then
// go away. From inside the observer's own call, remove() returns at once (the
// call in progress is the caller's own).
//
// No lock is held while an observer runs: it may add or remove observers,
// and tell the list again.
//
// A seam for tests: a function called by remove() on the removing thread
// just before it waits for a call running on another thread.

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace fennik {

template <class... Args>
class ObserverList {
public:
    using Function = std::function<void(Args...)>;
    using ID = uint64_t;
    using Seam = std::function<void()>;

    ID add(Function function) {
        auto entry = std::make_shared<Entry>();
        entry->function = std::move(function);
        std::lock_guard lock(mutex_);
        const ID id = next_++;
        entries_.emplace_back(id, std::move(entry));
        return id;
    }

    void remove(ID id) {
        std::unique_lock lock(mutex_);
        const auto it = std::find_if(entries_.begin(), entries_.end(), [id](const auto& e) { return e.first == id; });
        if (it == entries_.end()) return;
        const std::shared_ptr<Entry> entry = it->second;
        entries_.erase(it);
        entry->removed = true;
        const std::thread::id self = std::this_thread::get_id();
        const auto onlyMine = [&] {
            return std::all_of(entry->callers.begin(), entry->callers.end(),
                               [self](std::thread::id caller) { return caller == self; });
        };
        if (!onlyMine() && removalWaits_) {
            const Seam seam = removalWaits_;
            lock.unlock();
            seam();
            lock.lock();
        }
        idle_.wait(lock, onlyMine);
    }

    void setRemovalWaitSeam(Seam seam) {
        std::lock_guard lock(mutex_);
        removalWaits_ = std::move(seam);
    }

    void notify(Args... args) const {
        std::vector<std::shared_ptr<Entry>> current;
        {
            std::lock_guard lock(mutex_);
            current.reserve(entries_.size());
            for (const auto& e : entries_) current.push_back(e.second);
        }
        const std::thread::id self = std::this_thread::get_id();
        for (const std::shared_ptr<Entry>& entry : current) {
            {
                std::lock_guard lock(mutex_);
                // Removed since the list was taken: not called any more.
                if (entry->removed) continue;
                entry->callers.push_back(self);
            }
            struct Leave {
                const ObserverList& list;
                Entry& entry;
                std::thread::id self;
                ~Leave() {
                    std::lock_guard lock(list.mutex_);
                    entry.callers.erase(std::find(entry.callers.begin(), entry.callers.end(), self));
                    list.idle_.notify_all();
                }
            } leave{*this, *entry, self};
            entry->function(args...);
        }
    }

private:
    struct Entry {
        Function function;
        bool removed = false;
        std::vector<std::thread::id> callers;  // the threads inside a call of it now
    };

    mutable std::mutex mutex_;
    mutable std::condition_variable idle_;
    ID next_ = 1;
    std::vector<std::pair<ID, std::shared_ptr<Entry>>> entries_;
    Seam removalWaits_;
};

} // namespace fennik
