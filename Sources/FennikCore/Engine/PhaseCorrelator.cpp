#include "Engine/PhaseCorrelator.hpp"

#include "Basics/CheckedSize.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace fennik {

namespace {

int64_t checkedSide(int64_t size) {
    if (!isPowerOfTwo(size) || size > FFT2D::maxSide)
        throw std::invalid_argument("correlator side must be a power of two up to 16384");
    return size;
}

} // namespace

bool PhaseCorrelator::patchInside(std::size_t imageSize, int64_t width, int64_t ox, int64_t oy) const {
    if (ox < 0 || oy < 0 || !rangeFits(ox, n_, width)) return false;
    // Index one past the patch's last sample: (oy + n − 1) × width + ox + n.
    auto lastRow = checkedAdd(oy, n_ - 1);
    auto rows = lastRow ? checkedMul(*lastRow, width) : std::nullopt;
    auto end = rows ? checkedAdd(*rows, ox + n_) : std::nullopt;
    return end && static_cast<uint64_t>(*end) <= imageSize;
}

PhaseCorrelator::PhaseCorrelator(int64_t size)
    : n_(checkedSide(size)),
      log2n_(static_cast<uint64_t>(std::countr_zero(static_cast<uint64_t>(size)))),
      fft_(size),
      window_(size * size),
      reference_(size * fft_.halfWidth()),
      spectrum_(size * fft_.halfWidth()),
      patch_(size * size) {
    const std::vector<float> w = normalisedHann(n_);
    for (int64_t y = 0; y < n_; ++y)
        for (int64_t x = 0; x < n_; ++x)
            window_[y * n_ + x] = w[static_cast<std::size_t>(x)] * w[static_cast<std::size_t>(y)];
}

void PhaseCorrelator::transformPatch(std::span<const float> image, int64_t width, int64_t ox, int64_t oy,
                                     AlignedBuffer<ComplexF>& spectrum) {
    if (!patchInside(image.size(), width, ox, oy)) throw std::out_of_range("correlation patch outside its image");

    double sum = 0;
    for (int64_t y = 0; y < n_; ++y) {
        const float* row = image.data() + (oy + y) * width + ox;
        float* out = patch_.data() + y * n_;
        for (int64_t x = 0; x < n_; ++x) {
            out[x] = row[x];
            sum += row[x];
        }
    }
    const int64_t count = n_ * n_;
    const float mean = static_cast<float>(sum / static_cast<double>(count));
    float* p = patch_.data();
    const float* w = window_.data();
    for (int64_t i = 0; i < count; ++i) p[i] = (p[i] - mean) * w[i];
    fft_.forwardReal(patch_, spectrum);
}

void PhaseCorrelator::setReference(std::span<const float> image, int64_t width, int64_t ox, int64_t oy) {
    transformPatch(image, width, ox, oy, reference_);
}

PhaseCorrelator::Measurement PhaseCorrelator::shift(std::span<const float> image, int64_t width, int64_t ox,
                                                    int64_t oy, float lowPassSigma) {
    transformPatch(image, width, ox, oy, spectrum_);

    // Cross-power spectrum F · conj(R), divided by the square root of its
    // magnitude: a partial whitening that keeps some weight on the strong
    // frequencies. The magnitude is formed in double so that bright,
    // unclamped data cannot overflow it.
    const int64_t halfCount = n_ * fft_.halfWidth();
    ComplexF* s = spectrum_.data();
    const ComplexF* r = reference_.data();
    for (int64_t i = 0; i < halfCount; ++i) {
        const float a = s[i].real(), b = s[i].imag();
        const float c = r[i].real(), d = r[i].imag();
        const float re = a * c + b * d;
        const float im = b * c - a * d;
        const double magnitude = std::sqrt(static_cast<double>(re) * re + static_cast<double>(im) * im);
        const float g = static_cast<float>(std::max(std::sqrt(magnitude), 1e-20));
        s[i] = ComplexF(re / g, im / g);
    }
    if (lowPassSigma > 0 && std::isfinite(lowPassSigma)) {
        // exp(−2π²σ²|k|²), k in cycles per pixel, is what a Gaussian blur of
        // standard deviation σ does to each patch's spectrum; the cross-power
        // gets it twice and the whitening takes one of the two out again.
        const int64_t columns = fft_.halfWidth();
        const double a = 2.0 * std::numbers::pi * std::numbers::pi * static_cast<double>(lowPassSigma) *
                         static_cast<double>(lowPassSigma) / static_cast<double>(n_ * n_);
        for (int64_t y = 0; y < n_; ++y) {
            const double ky = static_cast<double>(y <= n_ / 2 ? y : y - n_);
            const double rowWeight = std::exp(-a * ky * ky);
            ComplexF* row = s + y * columns;
            for (int64_t x = 0; x < columns; ++x)
                row[x] *= static_cast<float>(rowWeight * std::exp(-a * static_cast<double>(x * x)));
        }
    }
    // The cross-power of two real patches is Hermitian, so the inverse is real
    // and the half spectrum gives it exactly.
    fft_.inverseReal(spectrum_, patch_);

    return locatePeak(patch_.span(), n_);
}

PhaseCorrelator::Measurement PhaseCorrelator::locatePeak(std::span<const float> surface, int64_t n) {
    const int64_t count = n * n;
    if (n <= 0 || surface.size() < static_cast<std::size_t>(count))
        throw std::invalid_argument("correlation surface smaller than n × n");
    int64_t best = 0;
    float peak = surface[0];
    for (int64_t i = 1; i < count; ++i)
        if (surface[static_cast<std::size_t>(i)] > peak) {
            peak = surface[static_cast<std::size_t>(i)];
            best = i;
        }
    const int64_t px = best % n;
    const int64_t py = best / n;
    const auto at = [&](int64_t x, int64_t y) { return surface[static_cast<std::size_t>(((y + n) % n) * n + (x + n) % n)]; };
    // Vertex of the parabola through the neighbours a, b and the peak.
    const auto vertex = [&](float a, float b) {
        const float den = a - 2 * peak + b;
        return std::fabs(den) < 1e-12f ? 0.0f : (a - b) * 0.5f / den;
    };
    float x = static_cast<float>(px) + vertex(at(px - 1, py), at(px + 1, py));
    float y = static_cast<float>(py) + vertex(at(px, py - 1), at(px, py + 1));
    const float half = static_cast<float>(n / 2);
    if (x > half) x -= static_cast<float>(n);
    if (y > half) y -= static_cast<float>(n);
    return {x, y, peak / static_cast<float>(count)};
}

} // namespace fennik
