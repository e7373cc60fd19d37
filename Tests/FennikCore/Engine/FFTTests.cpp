/*
 * Tests FFT2D, a square 2-D transform with a power-of-two side, against a direct DFT computed in
 * double precision. The complex transform is checked in both directions, and the real transform
 * through its half spectrum. Further tests check rejected sides and undersized buffers,
 * AlignedBuffer's zeroing, 64-byte alignment, move and allocation failure, and the values and RMS
 * of normalisedHann.
 */
#include "Engine/FFT.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <string>
#include <stdexcept>
#include <vector>

using namespace fennik;

namespace {

using ComplexD = std::complex<double>;

// Direct 2-D DFT of n × n samples, sign −1 forward, +1 inverse, unscaled.
std::vector<ComplexD> naiveDFT(const std::vector<ComplexD>& in, int64_t n, int sign) {
    // Each output is a full sum over all n² samples, so the cost is n⁴. For the largest side
    // tested, 16, that is 65536 products.
    std::vector<ComplexD> out(in.size());
    for (int64_t ky = 0; ky < n; ++ky)
        for (int64_t kx = 0; kx < n; ++kx) {
            ComplexD sum = 0;
            for (int64_t y = 0; y < n; ++y)
                for (int64_t x = 0; x < n; ++x) {
                    // The phase is sign × 2π(kx·x + ky·y)/n. For example, n = 2 and kx = x = 1
                    // with ky = 0 give ±π.
                    const double angle = sign * 2 * M_PI * static_cast<double>(kx * x + ky * y) / static_cast<double>(n);
                    sum += in[static_cast<std::size_t>(y * n + x)] * ComplexD(std::cos(angle), std::sin(angle));
                }
            out[static_cast<std::size_t>(ky * n + kx)] = sum;
        }
    return out;
}

std::vector<ComplexD> testPattern(int64_t n, bool real) {
    std::vector<ComplexD> v(static_cast<std::size_t>(n * n));
    for (int64_t i = 0; i < n * n; ++i) {
        const double t = static_cast<double>(i);
        // The sample values come from fixed sines and cosines, so every run gets the same data.
        // The imaginary part is zero when real is set.
        v[static_cast<std::size_t>(i)] = ComplexD(std::sin(0.7 * t) + 0.3 * std::cos(2.3 * t + 1), real ? 0 : std::cos(1.3 * t));
    }
    return v;
}

class FFTDirect : public testing::TestWithParam<int64_t> {};

// Sign convention and scale of both complex directions: forward has e^(−i…),
// inverse e^(+i…), neither divides by n².
TEST_P(FFTDirect, ComplexMatchesNaiveDFTInBothDirections) {
    const int64_t n = GetParam();
    const auto input = testPattern(n, false);
    FFT2D fft(n);
    for (int sign : {-1, +1}) {
        AlignedBuffer<ComplexF> data(n * n);
        for (int64_t i = 0; i < n * n; ++i)
            data[i] = ComplexF(static_cast<float>(input[static_cast<std::size_t>(i)].real()),
                               static_cast<float>(input[static_cast<std::size_t>(i)].imag()));
        if (sign < 0) fft.forward(data);
        else fft.inverse(data);
        const auto expected = naiveDFT(input, n, sign);
        for (int64_t i = 0; i < n * n; ++i) {
            // The tolerance is scaled by n², because each output sums n² float terms. For n = 16
            // this gives 0.0256.
            EXPECT_NEAR(data[i].real(), expected[static_cast<std::size_t>(i)].real(), 1e-4 * static_cast<double>(n * n))
                << "sign " << sign << " index " << i;
            EXPECT_NEAR(data[i].imag(), expected[static_cast<std::size_t>(i)].imag(), 1e-4 * static_cast<double>(n * n))
                << "sign " << sign << " index " << i;
        }
    }
}

TEST_P(FFTDirect, RealTransformsMatchTheHalfOfTheFullSpectrum) {
    const int64_t n = GetParam();
    const auto input = testPattern(n, true);
    FFT2D fft(n);
    AlignedBuffer<float> real(n * n);
    for (int64_t i = 0; i < n * n; ++i) real[i] = static_cast<float>(input[static_cast<std::size_t>(i)].real());
    // halfWidth columns per row; for n = 8 it is 5 (the buffer test below uses 8 × 5), which keeps
    // kx from 0 to n/2.
    AlignedBuffer<ComplexF> half(n * fft.halfWidth());
    fft.forwardReal(real, half);

    // The input is left as it was.
    for (int64_t i = 0; i < n * n; ++i) ASSERT_EQ(real[i], static_cast<float>(input[static_cast<std::size_t>(i)].real()));

    const auto full = naiveDFT(input, n, -1);
    for (int64_t ky = 0; ky < n; ++ky)
        for (int64_t kx = 0; kx < fft.halfWidth(); ++kx) {
            const ComplexF got = half[ky * fft.halfWidth() + kx];
            const ComplexD want = full[static_cast<std::size_t>(ky * n + kx)];
            EXPECT_NEAR(got.real(), want.real(), 1e-4 * static_cast<double>(n * n));
            EXPECT_NEAR(got.imag(), want.imag(), 1e-4 * static_cast<double>(n * n));
        }

    // Back again: the input times n².
    AlignedBuffer<float> back(n * n);
    // The inverse does not scale, so a round trip multiplies every sample by n².
    fft.inverseReal(half, back);
    for (int64_t i = 0; i < n * n; ++i)
        EXPECT_NEAR(back[i], input[static_cast<std::size_t>(i)].real() * static_cast<double>(n * n),
                    1e-4 * static_cast<double>(n * n));
}

// Side 1 covers the trivial transform of a single sample.
INSTANTIATE_TEST_SUITE_P(Sides, FFTDirect, testing::Values(1, 2, 8, 16),
                         [](const auto& info) { return "n" + std::to_string(info.param); });

TEST(FFT, RefusesSidesThatAreNotPowersOfTwo) {
    // 32768 is a power of two but is still refused, while maxSide is accepted, so maxSide lies
    // below 32768.
    for (int64_t n : {0, -4, 3, 12, 32768}) EXPECT_THROW(FFT2D{n}, std::invalid_argument) << n;
    EXPECT_NO_THROW(FFT2D{FFT2D::maxSide});
}

TEST(FFT, RefusesBuffersSmallerThanTheTransform) {
    FFT2D fft(8);
    // Each buffer is one element short: 63 of 64 complex values, 39 of 8 × 5 half-spectrum values,
    // and 63 of 64 floats.
    AlignedBuffer<ComplexF> small(63);
    EXPECT_THROW(fft.forward(small), std::invalid_argument);
    AlignedBuffer<float> real(64);
    AlignedBuffer<ComplexF> half(8 * 5 - 1);
    EXPECT_THROW(fft.forwardReal(real, half), std::invalid_argument);
    AlignedBuffer<float> shortReal(63);
    AlignedBuffer<ComplexF> fullHalf(8 * 5);
    EXPECT_THROW(fft.inverseReal(fullHalf, shortReal), std::invalid_argument);
}

TEST(FFT, BuffersAreZeroedAndAligned) {
    AlignedBuffer<ComplexF> b(1000);
    // The data pointer must lie on a 64-byte boundary.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % 64, 0u);
    for (int64_t i = 0; i < b.size(); ++i) ASSERT_EQ(b[i], ComplexF(0, 0));
    AlignedBuffer<ComplexF> moved = std::move(b);
    EXPECT_EQ(moved.size(), 1000);
    // Moving a buffer leaves the source empty, with size 0.
    EXPECT_EQ(b.size(), 0);
    // A negative size and a size too large to allocate both throw std::bad_alloc.
    EXPECT_THROW(AlignedBuffer<float>(-1), std::bad_alloc);
    EXPECT_THROW(AlignedBuffer<float>(INT64_MAX / 2), std::bad_alloc);
}

// The normalised Hann window: 0.8165 × (1 − cos 2πk/n), periodic, RMS 1.
TEST(FFT, NormalisedHannWindow) {
    // The mean of (1 − cos)² over a period is 1.5, so the factor 1/√1.5 ≈ 0.8165 gives RMS 1. At k
    // = 2 of 8, cos(π/2) = 0 gives exactly the factor; at k = 4 it gives twice the factor.
    const auto w = normalisedHann(8);
    ASSERT_EQ(w.size(), 8u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_FLOAT_EQ(w[2], 0.8165f);
    EXPECT_FLOAT_EQ(w[4], 2 * 0.8165f);
    // Periodic symmetry: w[k] equals w[n − k].
    EXPECT_FLOAT_EQ(w[1], w[7]);
    double squares = 0;
    for (float v : normalisedHann(256)) squares += v * v;
    EXPECT_NEAR(std::sqrt(squares / 256), 1.0, 1e-4);
    // A length of zero gives an empty window, with no division by zero.
    EXPECT_TRUE(normalisedHann(0).empty());
}

} // namespace
