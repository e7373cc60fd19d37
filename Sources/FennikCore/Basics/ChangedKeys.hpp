#pragma once
// The keys a read or a change found changed, each once, in the order they
// were found: what the defaults store tells its observers. Another copy of
// the program may have changed every key of a large file, so adding a key is
// a look-up in a sorted set, never a search of the list: gathering n keys
// costs O(n log n) comparisons however they arrive.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace fennik {

template <class Key = std::string>
class ChangedKeys {
public:
    void add(Key key) {
        if (seen_.insert(key).second) keys_.push_back(std::move(key));
    }
    void add(std::vector<Key> keys) {
        for (Key& key : keys) add(std::move(key));
    }
    void add(ChangedKeys other) { add(std::move(other.keys_)); }
    // Takes one key out again (the list is searched once).
    void erase(const Key& key) {
        if (seen_.erase(key) > 0) keys_.erase(std::find(keys_.begin(), keys_.end(), key));
    }
    bool contains(const Key& key) const { return seen_.contains(key); }

    const std::vector<Key>& keys() const { return keys_; }
    bool empty() const { return keys_.empty(); }
    size_t size() const { return keys_.size(); }

private:
    std::vector<Key> keys_;
    std::set<Key> seen_;
};

} // namespace fennik
