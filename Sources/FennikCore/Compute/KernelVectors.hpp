#pragma once
// The vector types the CPU kernels compute with (GCC vector extensions),
// loads and stores of four floats at any address, and what the processor
// offers for the copies of a kernel built for wider vectors. Vectors of 256
// bits are passed by reference: returned by value, their layout would depend
// on the caller's instruction set.

#include <cstdint>
#include <cstring>

namespace fennik {

using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));
using Bytes4 = uint8_t __attribute__((vector_size(4)));
using Shorts4 = uint16_t __attribute__((vector_size(8)));
using Float8 = float __attribute__((vector_size(32)));
using Int8 = int32_t __attribute__((vector_size(32)));
using Bytes8 = uint8_t __attribute__((vector_size(8)));
using Shorts8 = uint16_t __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));

inline Float4 load4(const float* p) {
    Float4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

inline Float4 splat4(float v) { return Float4{v, v, v, v}; }

// The processor runs code built for AVX2 (256-bit vectors).
inline bool hasWideVectors() {
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return wide;
}

// … and fused multiply-adds as well.
inline bool hasFusedWideVectors() {
    static const bool fused = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0 && __builtin_cpu_supports("fma") != 0;
    }();
    return fused;
}

} // namespace fennik
