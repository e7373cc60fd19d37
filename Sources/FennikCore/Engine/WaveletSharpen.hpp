#pragma once
// À-trous wavelet sharpening of a planar image: each level's detail (B3-spline
// smoothing at spacing 2^k) is soft-thresholded against its noise and weighted
// by that level's amount.

#include <cstdint>
#include <span>
#include <vector>

namespace fennik {

struct WaveletSharpen {
    // A new image of the same size. `amounts` holds one weight per level (1
    // keeps the level, above 1 sharpens, below 1 softens); `denoise` one noise
    // factor per level (missing entries are 0, no thresholding). The result is
    // clamped to 0 … 1; with every amount 1 and no denoising it is the input
    // clamped to 0 … 1. The input comes back unchanged when the size is not
    // positive, the image holds fewer than channels × width × height values, or
    // `amounts` is empty. Rows, column groups and levels' statistics run over
    // all cores.
    static std::vector<float> sharpen(std::span<const float> planar, int64_t width, int64_t height, int64_t channels,
                                      std::span<const float> amounts, std::span<const float> denoise);
};

} // namespace fennik
