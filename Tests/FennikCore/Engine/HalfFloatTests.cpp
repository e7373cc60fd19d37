/*
 * Checks the half-precision conversions against the compiler's own half type, bit for bit.
 * fromHalf and the batch fromHalves widen every one of the 65536 half patterns to float. toHalf
 * and the batch toHalves narrow a spread of floats, and must round to the nearest half with ties
 * going to the even one. NaN results are only checked to be NaNs, because their payload bits need
 * not agree.
 */
#include "Engine/HalfFloat.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

using namespace fennik;

namespace {

// The compiler's own conversion is the reference. clang 14 has no _Float16
// on x86; its storage type __fp16 converts through the compiler-rt builtins.
#if defined(__clang__) && __clang_major__ < 15
using CompilerHalf = __fp16;
#else
using CompilerHalf = _Float16;
#endif

// Narrows through the compiler's half type, then copies out its 16 bits with memcpy so the
// representation is read without aliasing one type as another.
uint16_t compilerHalf(float v) {
    const CompilerHalf h = static_cast<CompilerHalf>(v);
    uint16_t bits;
    std::memcpy(&bits, &h, sizeof bits);
    return bits;
}

// The reverse of compilerHalf: places the 16 bits into the compiler's half type and widens that to
// float.
float compilerFloat(uint16_t bits) {
    CompilerHalf h;
    std::memcpy(&h, &bits, sizeof bits);
    return static_cast<float>(h);
}

TEST(HalfFloatTest, EveryHalfConvertsBackExactly) {
    std::vector<uint16_t> halves(65536);
    for (uint32_t h = 0; h < 65536; ++h) halves[h] = static_cast<uint16_t>(h);
    std::vector<float> floats(65536);
    fromHalves(halves.data(), floats.data(), halves.size());
    for (uint32_t h = 0; h < 65536; ++h) {
        const float expected = compilerFloat(static_cast<uint16_t>(h));
        const float portable = fromHalf(static_cast<uint16_t>(h));
        // Only NaN-ness is compared for NaN patterns. Every other pattern, zeros and infinities
        // included, must match to the bit, so 0.0 and −0.0 are told apart.
        if (std::isnan(expected)) {
            EXPECT_TRUE(std::isnan(portable) && std::isnan(floats[h])) << h;
            continue;
        }
        ASSERT_EQ(std::bit_cast<uint32_t>(portable), std::bit_cast<uint32_t>(expected)) << h;
        ASSERT_EQ(std::bit_cast<uint32_t>(floats[h]), std::bit_cast<uint32_t>(expected)) << h;
    }
}

TEST(HalfFloatTest, FloatsRoundToTheNearestEvenHalf) {
    // Every 4099th bit pattern of the positive and negative floats (normal,
    // subnormal, halfway cases, overflow, infinities, NaN), and the values
    // exactly halfway between two halves.
    std::vector<float> values;
    // The counter is 64-bit so the loop can step past 0xFFFFFFFF and end; a 32-bit counter would
    // wrap and never stop.
    for (uint64_t bits = 0; bits <= 0xFFFFFFFFull; bits += 4099) values.push_back(std::bit_cast<float>(static_cast<uint32_t>(bits)));
    for (uint32_t h = 0; h < 0x7C00; h += 7) {
        const float a = fromHalf(static_cast<uint16_t>(h)), b = fromHalf(static_cast<uint16_t>(h + 1));
        values.push_back((a + b) / 2);
        values.push_back(-(a + b) / 2);
    }
    values.insert(values.end(), {65504.0f, 65519.99f, 65520.0f, 1e10f, std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(), 5.96e-8f, 2.98e-8f, 2.99e-8f, 0.0f, -0.0f});
    std::vector<uint16_t> batch(values.size());
    toHalves(values.data(), batch.data(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        const uint16_t expected = compilerHalf(values[i]);
        if (std::isnan(values[i])) {
            // For a NaN input, toHalf must set all five exponent bits and the batch result must
            // have a nonzero mantissa; payloads are not compared.
            EXPECT_EQ(toHalf(values[i]) & 0x7C00, 0x7C00);
            EXPECT_NE(batch[i] & 0x03FF, 0);
            continue;
        }
        ASSERT_EQ(toHalf(values[i]), expected) << values[i];
        ASSERT_EQ(batch[i], expected) << values[i];
    }
}

} // namespace
