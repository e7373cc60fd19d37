#pragma once
// The vector types the CPU kernels compute with (GCC vector extensions), and
// loads and stores of four floats at any address. Vectors of 256 bits are
// passed by reference: returned by value, their layout would depend on the
// caller's instruction set.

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

} // namespace fennik
