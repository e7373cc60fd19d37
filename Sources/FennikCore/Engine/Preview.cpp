/*
 * Turns a planar float image of one or three channels into an 8-bit RGBX display image: it picks a
 * whole-number step so the longer side fits maxSide, sets black and white points from percentiles
 * of per-pixel channel means over a sample of about 65536 pixels, and maps each sampled pixel
 * through a 4096-entry gamma table, with rows filled in parallel. Invalid sizes, channel counts or
 * a too-short buffer give nothing.
 */
#include "Engine/Preview.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/RankedValues.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace fennik {

namespace {

// ⌊fraction × (count − 1)⌋, held inside the list (a NaN fraction gives 0).
size_t percentileIndex(float fraction, size_t count) {
    // For example, fraction 0.99 with 201 values gives position 198 and index 198; negative or NaN
    // positions give 0, and positions past the end give the last index.
    const float position = fraction * static_cast<float>(count - 1);
    if (!(position > 0.0f)) return 0;
    if (position >= static_cast<float>(count - 1)) return count - 1;
    return static_cast<size_t>(position);
}

} // namespace

std::optional<DisplayImage> Preview::displayImage(std::span<const float> planar, int64_t width, int64_t height,
                                                  int64_t channels, float lowPct, float highPct, float gamma,
                                                  int64_t maxSide) {
    // A product with 1 is the value itself, so this is the unscaled image.
    return displayImage(planar, width, height, channels, lowPct, highPct, gamma, maxSide, {1.0f, 1.0f, 1.0f});
}

std::optional<DisplayImage> Preview::displayImage(std::span<const float> planar, int64_t width, int64_t height,
                                                  int64_t channels, float lowPct, float highPct, float gamma,
                                                  int64_t maxSide, const std::array<float, 3>& factors) {
    if (width <= 0 || height <= 0 || maxSide <= 0) return std::nullopt;
    if (channels != 1 && channels != 3) return std::nullopt;
    auto total = checkedProduct({width, height, channels});
    if (!total || static_cast<int64_t>(planar.size()) < *total) return std::nullopt;
    const int64_t n = width * height;

    const int64_t longest = std::max(width, height);
    // Step is ⌈longest / maxSide⌉: 3000 × 2000 with maxSide 1024 gives step 3 and a 1000 × 666
    // output; columns and rows left over past a whole step are dropped.
    const int64_t step = std::max<int64_t>(1, longest / maxSide + (longest % maxSide != 0 ? 1 : 0));
    const int64_t outW = width / step;
    const int64_t outH = height / step;
    if (outW <= 0 || outH <= 0) return std::nullopt;

    // Mono images use the first factor for all three outputs.
    const float f[3] = {factors[0], channels == 3 ? factors[1] : factors[0], channels == 3 ? factors[2] : factors[0]};

    // Stretch limits from the channel means of a bounded sample.
    const int64_t stride = n < 65536 ? 1 : n / 65536;
    std::vector<float> means;
    means.reserve(static_cast<size_t>((n + stride - 1) / stride));
    for (int64_t i = 0; i < n; i += stride) {
        float sum = 0;
        for (int64_t c = 0; c < channels; ++c) sum += planar[static_cast<size_t>(c * n + i)] * f[c];
        const float mean = sum / static_cast<float>(channels);
        if (!std::isnan(mean)) means.push_back(mean); // NaN has no place in an order
    }
    float lo = 0, hi = 0;
    if (!means.empty()) {
        std::tie(lo, hi) = valuesAtRanks(means, percentileIndex(lowPct, means.size()),
                                         percentileIndex(highPct, means.size()));
    }
    // A flat or empty sample (hi not above lo) takes a stretch of one million, so everything above
    // lo saturates.
    const float stretch = hi > lo ? 1.0f / (hi - lo) : 1.0f / 0.000001f;

    std::array<uint8_t, 4096> curve{};
    for (int i = 0; i < 4096; ++i) {
        // For example, gamma 0.5 at i = 2048 gives 255 × √0.5001 ≈ 180.3, stored as 180.
        const float v = 255.0f * std::pow(static_cast<float>(i) / 4095.0f, gamma);
        curve[static_cast<size_t>(i)] = v > 0.0f ? static_cast<uint8_t>(std::min(v, 255.0f)) : 0; // NaN gives 0
    }
    // Everything the rows read is a copy of their own: the bytes they write
    // could otherwise alias it and be read again for every sample.
    const auto byteOf = [curve, stretch, lo](float value) -> uint8_t {
        if (std::isnan(value)) return 0;
        const float v = stretch * (value - lo);
        if (v >= 1.0f) return curve[4095];
        if (!(v > 0.0f)) return curve[0]; // below the stretch (or NaN from inf − inf)
        return curve[static_cast<size_t>(v * 4095.0f)];
    };

    DisplayImage image;
    image.width = outW;
    image.height = outH;
    // Every byte starts at 255; the rows overwrite only the first three of each pixel, so the
    // fourth stays 255.
    image.rgbx.assign(static_cast<size_t>(4 * outW * outH), 255);
    // For mono, all three plane pointers are the first plane, which gives grey pixels.
    const float* planes[3] = {planar.data(), planar.data() + (channels == 3 ? n : 0),
                              planar.data() + (channels == 3 ? 2 * n : 0)};
    uint8_t* const pixels = image.rgbx.data();
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, outH), [=](const tbb::blocked_range<int64_t>& rows) {
        const float* const p0 = planes[0];
        const float* const p1 = planes[1];
        const float* const p2 = planes[2];
        const float f0 = f[0], f1 = f[1], f2 = f[2];
        for (int64_t y = rows.begin(); y < rows.end(); ++y) {
            uint8_t* row = pixels + 4 * outW * y;
            const int64_t sourceRow = y * step * width;
            for (int64_t x = 0; x < outW; ++x) {
                // Takes the top-left sample of each step × step cell, without averaging.
                const int64_t i = sourceRow + x * step;
                const uint8_t r = byteOf(p0[i] * f0);
                const uint8_t g = byteOf(p1[i] * f1);
                const uint8_t b = byteOf(p2[i] * f2);
                row[4 * x + 0] = r;
                row[4 * x + 1] = g;
                row[4 * x + 2] = b;
            }
        }
    });
    return image;
}

} // namespace fennik
