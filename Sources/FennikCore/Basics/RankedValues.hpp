#pragma once
// Single values of a list's ascending order without sorting the whole list.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

namespace fennik {

// The values at ranks `a` and `b` (0-based, each below values.size()) of
// `values` in ascending order: those a full sort would put there, found by
// two partial selections. Reorders `values`; NaN has no place in an order and
// must not be among them.
inline std::pair<float, float> valuesAtRanks(std::vector<float>& values, size_t a, size_t b) {
    const size_t first = std::min(a, b), second = std::max(a, b);
    const auto at = [&values](size_t k) { return values.begin() + static_cast<std::ptrdiff_t>(k); };
    std::nth_element(values.begin(), at(first), values.end());
    const float atFirst = values[first];
    float atSecond = atFirst;
    if (second > first) {
        // Everything after the first rank is at least its value.
        std::nth_element(at(first) + 1, at(second), values.end());
        atSecond = values[second];
    }
    return a <= b ? std::pair{atFirst, atSecond} : std::pair{atSecond, atFirst};
}

} // namespace fennik
