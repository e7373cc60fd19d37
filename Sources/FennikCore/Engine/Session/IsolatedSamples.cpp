#include "Engine/Session/IsolatedSamples.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fennik {

namespace {

// Whether three samples in a row of the image all reach `level`.
bool threeInARowReach(const float* image, int64_t W, int64_t H, float level) {
    for (int64_t y = 0; y < H; ++y) {
        const float* row = image + y * W;
        int run = 0;
        for (int64_t x = 0; x < W; ++x) {
            run = row[x] >= level ? run + 1 : 0;
            if (run == 3) return true;
        }
    }
    return false;
}

// The brightest value three neighbours in a row share: the largest of the
// smallest of each three in a row.
float sharedBrightLevel(const float* image, int64_t W, int64_t H) {
    float level = -std::numeric_limits<float>::infinity();
    for (int64_t y = 0; y < H; ++y) {
        const float* row = image + y * W;
        for (int64_t x = 0; x + 2 < W; ++x) {
            const float shared = std::min({row[x], row[x + 1], row[x + 2]});
            if (shared > level) level = shared;
        }
    }
    return level;
}

// The noise of the image: the median difference of neighbours in a row,
// as a standard deviation (for normal noise the median of the difference of
// two samples is 0.954 of it).
double noiseLevel(const float* image, int64_t W, int64_t H) {
    std::vector<float> differences;
    differences.reserve(static_cast<size_t>(W - 1) * static_cast<size_t>(H));
    for (int64_t y = 0; y < H; ++y)
        for (int64_t x = 0; x + 1 < W; ++x) {
            const float d = std::abs(image[y * W + x + 1] - image[y * W + x]);
            if (std::isfinite(d)) differences.push_back(d);
        }
    if (differences.empty()) return 0;
    const auto middle = differences.begin() + static_cast<std::ptrdiff_t>(differences.size() / 2);
    std::nth_element(differences.begin(), middle, differences.end());
    return static_cast<double>(*middle) / 0.954;
}

// The median of the samples of the 3 × 3 neighbourhood of (x, y) inside
// the image (the upper one of an even count).
float neighbourhoodMedian(const float* image, int64_t W, int64_t H, int64_t x, int64_t y) {
    float values[9];
    int count = 0;
    for (int64_t v = std::max<int64_t>(y - 1, 0); v <= std::min(y + 1, H - 1); ++v)
        for (int64_t u = std::max<int64_t>(x - 1, 0); u <= std::min(x + 1, W - 1); ++u)
            values[count++] = image[v * W + u];
    std::nth_element(values, values + count / 2, values + count);
    return values[count / 2];
}

} // namespace

IsolatedSamples IsolatedSamples::find(const float* image, int64_t W, int64_t H, double mean, float maximum) {
    IsolatedSamples found;
    if (W < 3 || H < 1 || !image || !std::isfinite(mean) || !std::isfinite(maximum) || !(maximum > mean))
        return found;
    const float halfway = static_cast<float>((static_cast<double>(maximum) + mean) / 2);
    if (threeInARowReach(image, W, H, halfway)) return found;

    const double picture = static_cast<double>(sharedBrightLevel(image, W, H)) - mean;
    if (!std::isfinite(picture)) return found;
    const double above = mean + 2 * std::max(picture, 0.0);
    const double noise = noiseLevel(image, W, H);
    std::vector<Sample> samples;
    for (int64_t y = 0; y < H; ++y) {
        const float* row = image + y * W;
        for (int64_t x = 0; x < W; ++x) {
            const double v = row[x];
            if (!(v > above)) continue;
            const float median = neighbourhoodMedian(image, W, H, x, y);
            if (!(v - mean > 8 * (static_cast<double>(median) - mean))) continue;
            if (!(v - static_cast<double>(median) > 16 * noise)) continue;
            if (samples.size() == mostSamples) return found;
            samples.push_back({static_cast<size_t>(y * W + x), median});
        }
    }
    found.samples_ = std::move(samples);
    return found;
}

float IsolatedSamples::valueAt(const float* image, size_t at) const {
    const auto it = std::lower_bound(samples_.begin(), samples_.end(), at,
                                     [](const Sample& s, size_t i) { return s.at < i; });
    return it != samples_.end() && it->at == at ? it->replacement : image[at];
}

void IsolatedSamples::replaceIn(float* image) const {
    for (const Sample& s : samples_) image[s.at] = s.replacement;
}

} // namespace fennik
