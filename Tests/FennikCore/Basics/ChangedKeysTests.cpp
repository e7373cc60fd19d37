// The keys a read found changed, gathered once each: the work grows as
// n log n with the keys, not as n², however many another copy changed.

#include "Basics/ChangedKeys.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using namespace fennik;

namespace {

// A key that counts how often it is compared.
struct CountedKey {
    std::string text;
    static inline size_t comparisons = 0;
    bool operator==(const CountedKey& other) const {
        ++comparisons;
        return text == other.text;
    }
    bool operator<(const CountedKey& other) const {
        ++comparisons;
        return text < other.text;
    }
};

TEST(ChangedKeysTest, GatheringManyKeysIsNotLinearPerKey) {
    constexpr size_t n = 20'000;
    std::vector<CountedKey> read, untold;
    for (size_t k = 0; k < n; ++k) read.push_back({"key." + std::to_string(k)});
    // Keys told by another look: half of them found again, half new.
    for (size_t k = n / 2; k < n + n / 2; ++k) untold.push_back({"key." + std::to_string(k)});
    CountedKey::comparisons = 0;
    ChangedKeys<CountedKey> keys;
    keys.add(read);
    keys.add(untold);
    keys.erase({"key.7"});
    EXPECT_EQ(keys.size(), n + n / 2 - 1);
    EXPECT_EQ(keys.keys().front().text, "key.0");
    EXPECT_EQ(keys.keys().back().text, "key." + std::to_string(n + n / 2 - 1));
    EXPECT_FALSE(keys.contains({"key.7"}));
    // A few comparisons per key and level of the sorted set, one pass for
    // the key taken out.
    const double levels = std::log2(double(keys.size()));
    EXPECT_LE(double(CountedKey::comparisons), 4.0 * levels * double(read.size() + untold.size()) + double(keys.size()));
}

} // namespace
