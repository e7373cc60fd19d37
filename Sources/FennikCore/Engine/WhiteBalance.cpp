#include "Engine/WhiteBalance.hpp"

#include "Basics/CheckedSize.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace fennik {

namespace {

// width × height, or nothing when either is not positive or the product (times
// the plane count) would not fit.
std::optional<int64_t> pixelCount(int64_t width, int64_t height, int64_t planes) {
    if (width <= 0 || height <= 0 || planes <= 0) return std::nullopt;
    if (!checkedProduct({width, height, planes})) return std::nullopt;
    return width * height;
}

} // namespace

std::optional<WhiteBalance::Gains> WhiteBalance::gains(const StackSettings& settings, std::span<const float> planar,
                                                       int64_t width, int64_t height, int64_t channels) {
    if (channels != 3) return std::nullopt;
    switch (settings.whiteBalance) {
    case WhiteBalanceMode::off: return std::nullopt;
    case WhiteBalanceMode::automatic: return autoGains(planar, width, height, channels);
    case WhiteBalanceMode::manual: return Gains{settings.wbRed, 1.0f, settings.wbBlue};
    }
    return std::nullopt;
}

std::optional<WhiteBalance::Gains> WhiteBalance::autoGains(std::span<const float> planar, int64_t width,
                                                           int64_t height, int64_t channels) {
    if (channels != 3) return std::nullopt;
    auto count = pixelCount(width, height, 3);
    if (!count) return std::nullopt;
    const int64_t n = *count;
    if (static_cast<int64_t>(planar.size()) < 3 * n) return std::nullopt;
    const float* r = planar.data();
    const float* g = r + n;
    const float* b = g + n;

    // A bounded sample: every s-th pixel, fewer than 500,000 of them. The
    // samples are gathered on the pool into one compact list (each into its
    // own slot, so the list is the same whatever the order); everything after
    // reads the list in sample order, which keeps the sums, and so the gains,
    // the same on every run.
    const int64_t stride = n < 250000 ? 1 : n / 250000;
    const int64_t samples = (n + stride - 1) / stride;

    struct Sample {
        float r, g, b;
    };
    std::vector<Sample> picked(static_cast<size_t>(samples));
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, samples, 8192), [&](const tbb::blocked_range<int64_t>& range) {
        for (int64_t s = range.begin(); s < range.end(); ++s) {
            const int64_t i = s * stride;
            picked[static_cast<size_t>(s)] = {r[i], g[i], b[i]};
        }
    });

    std::vector<float> lumas;
    lumas.reserve(picked.size());
    for (const Sample& s : picked) {
        float l = (s.r + s.g + s.b) / 3.0f;
        if (!std::isnan(l)) lumas.push_back(l); // NaN has no place in an order
    }
    if (lumas.empty()) return std::nullopt;
    const size_t k = static_cast<size_t>(static_cast<double>(lumas.size() - 1) * 0.999);
    std::nth_element(lumas.begin(), lumas.begin() + static_cast<ptrdiff_t>(k), lumas.end());
    const float p = lumas[k];
    if (!(p > 0.0f)) return std::nullopt;

    double objR = 0, objG = 0, objB = 0, skyR = 0, skyG = 0, skyB = 0;
    int64_t objN = 0, skyN = 0;
    const float objectFloor = 0.25f * p;
    const float skyCeiling = 0.08f * p;
    for (const Sample& s : picked) {
        const float pr = s.r, pg = s.g, pb = s.b;
        const float l = (pr + pg + pb) / 3.0f;
        const float brightest = std::max({pr, pg, pb});
        // Saturated pixels (a channel at 0.98 or above) never count as object;
        // a pixel with a NaN sample has a NaN luma and counts as neither.
        if (brightest < 0.98f && l >= objectFloor) {
            objR += pr;
            objG += pg;
            objB += pb;
            ++objN;
        } else if (l < skyCeiling) {
            skyR += pr;
            skyG += pg;
            skyB += pb;
            ++skyN;
        }
    }
    if (objN <= 50) return std::nullopt;

    double mr = objR / objN, mg = objG / objN, mb = objB / objN;
    if (skyN > samples / 20) {
        mr -= skyR / skyN;
        mg -= skyG / skyN;
        mb -= skyB / skyN;
    }
    if (!(mr > 1e-6 && mg > 1e-6 && mb > 1e-6)) return std::nullopt;
    const float rr = static_cast<float>(mr), gg = static_cast<float>(mg), bb = static_cast<float>(mb);
    return Gains{std::clamp(gg / rr, 0.1f, 10.0f), 1.0f, std::clamp(gg / bb, 0.1f, 10.0f)};
}

std::optional<std::array<float, 3>> WhiteBalance::planeMaxima(std::span<const float> planar, int64_t width,
                                                               int64_t height) {
    auto count = pixelCount(width, height, 3);
    if (!count) return std::nullopt;
    const int64_t n = *count;
    if (static_cast<int64_t>(planar.size()) < 3 * n) return std::nullopt;
    // Blocks of each plane on the pool; the largest of the block maxima is
    // the plane's, whatever the order (NaN is never greater).
    constexpr int64_t block = int64_t(1) << 18;
    const int64_t blocks = (n + block - 1) / block;
    std::vector<float> maxima(static_cast<size_t>(3 * blocks), 0.0f);
    tbb::parallel_for(int64_t(0), 3 * blocks, [&](int64_t k) {
        const int64_t c = k / blocks;
        const int64_t begin = (k % blocks) * block;
        const int64_t end = std::min(n, begin + block);
        const float* p = planar.data() + c * n;
        // Eight running maxima side by side, which the compiler can keep in
        // one vector; the rule is the same in each.
        float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        int64_t i = begin;
        for (; i + 8 <= end; i += 8)
            for (int l = 0; l < 8; ++l) lanes[l] = p[i + l] > lanes[l] ? p[i + l] : lanes[l];
        float m = 0;
        for (; i < end; ++i) {
            if (p[i] > m) m = p[i];
        }
        for (float v : lanes) {
            if (v > m) m = v;
        }
        maxima[static_cast<size_t>(k)] = m;
    });
    std::array<float, 3> result{0, 0, 0};
    for (int64_t k = 0; k < 3 * blocks; ++k) {
        float& m = result[static_cast<size_t>(k / blocks)];
        if (maxima[static_cast<size_t>(k)] > m) m = maxima[static_cast<size_t>(k)];
    }
    return result;
}

WhiteBalance::Gains WhiteBalance::limited(const Gains& gains, const std::array<float, 3>& maxima) {
    Gains used = gains;
    float m = 0;
    for (float v : {maxima[0] * used.red, maxima[1] * used.green, maxima[2] * used.blue}) {
        if (v > m) m = v;
    }
    if (m > 1.0f) {
        used.red /= m;
        used.green /= m;
        used.blue /= m;
    }
    return used;
}

WhiteBalance::Gains WhiteBalance::apply(const Gains& gains, std::span<float> planar, int64_t width, int64_t height) {
    const std::optional<std::array<float, 3>> maxima = planeMaxima(planar, width, height);
    if (!maxima) return gains;
    const int64_t n = width * height;
    const Gains used = limited(gains, *maxima);
    const float factors[3] = {used.red, used.green, used.blue};
    tbb::parallel_for(0, 3, [&](int c) {
        const float f = factors[c];
        if (f == 1.0f) return;
        float* p = planar.data() + c * n;
        for (int64_t i = 0; i < n; ++i) p[i] *= f;
    });
    return used;
}

} // namespace fennik
