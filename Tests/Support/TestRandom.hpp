#pragma once
// A small deterministic generator for test fixtures: the same numbers on
// every platform and standard library. `salt` keeps the streams of different
// generators apart for one seed.

#include <cstdint>

namespace fennik::test {

struct Random {
    explicit Random(uint32_t seed, uint64_t salt = 12345u) : state(seed * 2654435761u + salt) {}
    double next() { // 0 … 1
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<double>(state >> 11) * (1.0 / 9007199254740992.0);
    }
    uint64_t state;
};

} // namespace fennik::test
