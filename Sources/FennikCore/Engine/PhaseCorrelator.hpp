#pragma once
// Translation between two square patches of float images by FFT phase
// correlation with a sub-pixel peak. Used for the global alignment of surface
// captures, the derotation drift, the comparison of two results and the
// registration of colour channels.

#include "Engine/FFT.hpp"

#include <cstddef>
#include <cstdint>
#include <span>

namespace fennik {

class PhaseCorrelator {
public:
    struct Measurement {
        // Shift in pixels: a patch whose content is the reference's content
        // moved by (+dx, +dy) gives (dx, dy); registering it onto the
        // reference means sampling it at (position + shift).
        float x = 0;
        float y = 0;
        // Correlation peak divided by n² (unscaled transforms): for a patch
        // identical to the reference it is the mean spectral magnitude of
        // the windowed reference; 0 for flat content.
        float peak = 0;
    };

    // A correlator for n × n patches, n a power of two up to FFT2D::maxSide;
    // otherwise std::invalid_argument. All buffers are allocated here.
    explicit PhaseCorrelator(int64_t size);

    PhaseCorrelator(const PhaseCorrelator&) = delete;
    PhaseCorrelator& operator=(const PhaseCorrelator&) = delete;

    int64_t n() const { return n_; }
    uint64_t log2n() const { return log2n_; }
    // The two-dimensional window w(x)·w(y), n × n in row order.
    std::span<const float> window() const { return window_.span(); }

    // Stores the spectrum of the n × n patch whose top-left pixel is (ox, oy)
    // of an image stored in row order, rows `width` apart: the patch minus
    // its mean, times the window. The patch must lie inside the image
    // (std::out_of_range otherwise).
    void setReference(std::span<const float> image, int64_t width, int64_t ox, int64_t oy);

    // The shift of the same-sized patch at (ox, oy) of `image` against the
    // reference (zero reference until setReference). Allocates nothing.
    // Patch bounds as for setReference.
    //
    // A `lowPassSigma` above 0 measures both patches as if blurred by a
    // Gaussian of that standard deviation (pixels): the weighted cross-power
    // leaves out the finest detail, and with it whatever the two patches
    // share there without being moved (such as demosaicing cross-talk). The
    // peak is then that of the low-passed surface.
    Measurement shift(std::span<const float> image, int64_t width, int64_t ox, int64_t oy,
                      float lowPassSigma = 0);

    // The peak step of `shift` on a correlation surface (n × n, row order):
    // the first maximum E in row order, refined along x and y by the parabola
    // through its cyclic neighbours (no refinement where the curvature is
    // below 1e-12), wrapped to −n/2 … n/2 (above ⌊n/2⌋ wraps), and E / n².
    static Measurement locatePeak(std::span<const float> surface, int64_t n);

private:
    bool patchInside(std::size_t imageSize, int64_t width, int64_t ox, int64_t oy) const;
    // Copies the patch into `patch_`, removes its mean, applies the window
    // and transforms it into `spectrum`.
    void transformPatch(std::span<const float> image, int64_t width, int64_t ox, int64_t oy,
                        AlignedBuffer<ComplexF>& spectrum);

    int64_t n_;
    uint64_t log2n_;
    FFT2D fft_;
    AlignedBuffer<float> window_;
    AlignedBuffer<ComplexF> reference_; // half spectrum, n × (n / 2 + 1)
    AlignedBuffer<ComplexF> spectrum_;  // working half spectrum
    AlignedBuffer<float> patch_;        // n × n real samples, then the correlation surface
};

} // namespace fennik
