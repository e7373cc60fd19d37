/*
 * Converts floats to and from IEEE 754 half precision by bit arithmetic, one value at a time, with
 * batch versions that use the x86 F16C instructions when CPUID and XCR0 report them and the
 * portable loops otherwise; the instruction check runs once per process and is cached.
 */
#include "Engine/HalfFloat.hpp"

#include <bit>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace fennik {

uint16_t toHalf(float value) {
    uint32_t x = std::bit_cast<uint32_t>(value);
    const uint32_t sign = (x >> 16) & 0x8000u;
    x &= 0x7FFFFFFFu;
    uint32_t h;
    // Magnitudes too large for the half exponent range become infinity, and float NaN patterns
    // (those above the infinity pattern) become one quiet half NaN, losing their payload.
    if (x >= 0x47800000u) {
        h = x > 0x7F800000u ? 0x7E00u : 0x7C00u;
    } else if (x < 0x38800000u) {
        // Subnormal or zero: let the addition round the mantissa into place.
        const float f = std::bit_cast<float>(x) + std::bit_cast<float>(0x3F000000u);
        h = std::bit_cast<uint32_t>(f) - 0x3F000000u;
    } else {
        const uint32_t odd = (x >> 13) & 1u;
        // Rebiases the exponent and adds 0xFFF plus the lowest kept bit so the 13 dropped bits
        // round to nearest even: 1.0f (0x3F800000) becomes 0x07800FFF, which shifts to 0x3C00.
        x += (static_cast<uint32_t>(15 - 127) << 23) + 0xFFFu + odd;
        h = x >> 13;
    }
    return static_cast<uint16_t>(sign | h);
}

float fromHalf(uint16_t half) {
    constexpr uint32_t shiftedExponent = 0x7C00u << 13;
    uint32_t o = (static_cast<uint32_t>(half) & 0x7FFFu) << 13;
    const uint32_t exponent = shiftedExponent & o;
    o += static_cast<uint32_t>(127 - 15) << 23;
    if (exponent == shiftedExponent) {
        // An all-ones half exponent gets a second rebias so the float exponent is all ones as
        // well, keeping infinities and NaN.
        o += static_cast<uint32_t>(128 - 16) << 23;
    } else if (exponent == 0) {
        // Zero or subnormal: adding one to the exponent and then subtracting the float with that
        // bare exponent makes the float unit normalise the mantissa; a zero mantissa ends at 0.
        o += 1u << 23;
        o = std::bit_cast<uint32_t>(std::bit_cast<float>(o) - std::bit_cast<float>(113u << 23));
    }
    o |= (static_cast<uint32_t>(half) & 0x8000u) << 16;
    return std::bit_cast<float>(o);
}

namespace {

// Runs of values by the F16C instructions (the same rounding).
#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx,f16c"))) void toHalfF16C(const float* in, uint16_t* out, size_t count) {
    size_t i = 0;
    // Eight values per AVX register; a remainder of fewer than eight goes through the portable
    // conversion.
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(in + i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < count; ++i) out[i] = toHalf(in[i]);
}

__attribute__((target("avx,f16c"))) void fromHalfF16C(const uint16_t* in, float* out, size_t count) {
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_cvtph_ps(h));
    }
    for (; i < count; ++i) out[i] = fromHalf(in[i]);
}

// AVX and F16C by CPUID leaf 1, AVX only when the system saves the YMM
// registers (OSXSAVE, and XCR0 bits 1 and 2). Not __builtin_cpu_supports:
// clang does not know "f16c" there.
bool cpuHasF16C() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    if (!(ecx & bit_OSXSAVE) || !(ecx & bit_AVX) || !(ecx & bit_F16C)) return false;
    uint32_t xcr0Low = 0, xcr0High = 0;
    __asm__("xgetbv" : "=a"(xcr0Low), "=d"(xcr0High) : "c"(0));
    return (xcr0Low & 0x6u) == 0x6u;
}

bool hasF16C() {
    // Evaluated once, on first use, under the language's thread-safe static initialisation.
    static const bool has = cpuHasF16C();
    return has;
}
#endif

} // namespace

void toHalves(const float* in, uint16_t* out, size_t count) {
#if defined(__x86_64__) || defined(__i386__)
    if (hasF16C()) return toHalfF16C(in, out, count);
#endif
    for (size_t i = 0; i < count; ++i) out[i] = toHalf(in[i]);
}

void fromHalves(const uint16_t* in, float* out, size_t count) {
#if defined(__x86_64__) || defined(__i386__)
    if (hasF16C()) return fromHalfF16C(in, out, count);
#endif
    for (size_t i = 0; i < count; ++i) out[i] = fromHalf(in[i]);
}

} // namespace fennik
