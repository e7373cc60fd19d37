#pragma once
// Size arithmetic for sizes read from files: every product and sum is checked,
// so a hostile header can never wrap a size around into a small allocation.

#include <cstdint>
#include <initializer_list>
#include <optional>

namespace fennik {

// a × b, or nothing when the product does not fit a signed 64-bit integer or
// either factor is negative.
inline std::optional<int64_t> checkedMul(int64_t a, int64_t b) {
    if (a < 0 || b < 0) return std::nullopt;
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// The product of all factors, checked as above.
inline std::optional<int64_t> checkedProduct(std::initializer_list<int64_t> factors) {
    int64_t r = 1;
    for (int64_t f : factors) {
        auto p = checkedMul(r, f);
        if (!p) return std::nullopt;
        r = *p;
    }
    return r;
}

// a + b, or nothing when the sum does not fit or either term is negative.
inline std::optional<int64_t> checkedAdd(int64_t a, int64_t b) {
    if (a < 0 || b < 0) return std::nullopt;
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
    return r;
}

// True when [offset, offset + length) lies inside [0, total).
inline bool rangeFits(int64_t offset, int64_t length, int64_t total) {
    if (offset < 0 || length < 0 || total < 0) return false;
    auto end = checkedAdd(offset, length);
    return end && *end <= total;
}

// Sizes that are only compared, never allocated as computed: the product of
// all factors and the sum, the largest value when they do not fit 64 bits.
inline uint64_t saturatingProduct(std::initializer_list<uint64_t> factors) {
    uint64_t product = 1;
    for (uint64_t f : factors)
        if (__builtin_mul_overflow(product, f, &product)) return UINT64_MAX;
    return product;
}

inline uint64_t saturatingSum(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

} // namespace fennik
