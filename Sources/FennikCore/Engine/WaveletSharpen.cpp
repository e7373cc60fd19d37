#include "Engine/WaveletSharpen.hpp"

#include "Basics/CheckedSize.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cmath>

namespace fennik {

namespace {

constexpr float taps[5] = {1.0f / 16.0f, 1.0f / 4.0f, 3.0f / 8.0f, 1.0f / 4.0f, 1.0f / 16.0f};

// For every position x of a line of length n, the five source positions
// x + (j − 2)·2^level mirrored into the line without repeating the edge sample:
// positions repeat with period 2(n − 1), and q ≥ n reflects to 2(n − 1) − q.
// Negative positions use a true modulo, and 2^level is reduced modulo the
// period first, so any level stays inside the line. A line of length 1 keeps
// its value. Layout: table[j × n + x].
std::vector<int64_t> mirroredTaps(int64_t n, int level) {
    std::vector<int64_t> table(static_cast<size_t>(5 * n), 0);
    if (n == 1) return table;
    const int64_t period = 2 * (n - 1);
    int64_t spacing = 1 % period;
    for (int i = 0; i < level; ++i) spacing = (2 * spacing) % period;
    for (int j = 0; j < 5; ++j) {
        const int64_t offset = (j - 2) * spacing; // |offset| < 2·period
        for (int64_t x = 0; x < n; ++x) {
            int64_t q = (x + offset) % period;
            if (q < 0) q += period;
            if (q >= n) q = period - q;
            table[static_cast<size_t>(j * n + x)] = q;
        }
    }
    return table;
}

// body(i) for every i < n, in chunks over all cores.
template <typename Body>
void forEachSample(size_t n, const Body& body) {
    tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 16384), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t i = r.begin(); i < r.end(); ++i) body(i);
    });
}

} // namespace

std::vector<float> WaveletSharpen::sharpen(std::span<const float> planar, int64_t width, int64_t height,
                                           int64_t channels, std::span<const float> amounts,
                                           std::span<const float> denoise) {
    auto unchanged = [&] { return std::vector<float>(planar.begin(), planar.end()); };
    if (width <= 0 || height <= 0 || channels <= 0 || amounts.empty()) return unchanged();
    auto total = checkedProduct({width, height, channels});
    if (!total || static_cast<int64_t>(planar.size()) < *total) return unchanged();
    const int64_t n = width * height;
    const size_t plane = static_cast<size_t>(n);

    std::vector<float> result(planar.size(), 0.0f);
    std::vector<float> current(plane), smoothedRows(plane), next(plane);
    std::vector<float>& detail = smoothedRows; // free again once the column pass is done

    const int cores = std::max(1, tbb::this_task_arena::max_concurrency());
    const int64_t columnGroup = std::max<int64_t>(16, width / (2 * cores));
    const int64_t thresholdStride = n < 200000 ? 1 : n / 200000;

    for (int64_t c = 0; c < channels; ++c) {
        const float* source = planar.data() + c * n;
        float* out = result.data() + c * n;
        std::copy(source, source + n, current.begin());

        for (size_t level = 0; level < amounts.size(); ++level) {
            const auto rowTaps = mirroredTaps(width, static_cast<int>(level));
            const auto colTaps = mirroredTaps(height, static_cast<int>(level));

            // Smooth along each row.
            tbb::parallel_for(tbb::blocked_range<int64_t>(0, height), [&](const tbb::blocked_range<int64_t>& rows) {
                for (int64_t y = rows.begin(); y < rows.end(); ++y) {
                    const float* in = current.data() + y * width;
                    float* o = smoothedRows.data() + y * width;
                    for (int64_t x = 0; x < width; ++x) {
                        float s = 0;
                        for (int j = 0; j < 5; ++j) s += taps[j] * in[rowTaps[static_cast<size_t>(j * width + x)]];
                        o[x] = s;
                    }
                }
            });
            // Then along each column, in groups of columns.
            tbb::parallel_for(
                tbb::blocked_range<int64_t>(0, width, static_cast<size_t>(columnGroup)),
                [&](const tbb::blocked_range<int64_t>& cols) {
                    for (int64_t y = 0; y < height; ++y) {
                        const float* r[5];
                        for (int j = 0; j < 5; ++j)
                            r[j] = smoothedRows.data() + colTaps[static_cast<size_t>(j * height + y)] * width;
                        float* o = next.data() + y * width;
                        for (int64_t x = cols.begin(); x < cols.end(); ++x) {
                            float s = 0;
                            for (int j = 0; j < 5; ++j) s += taps[j] * r[j][x];
                            o[x] = s;
                        }
                    }
                },
                tbb::simple_partitioner());

            forEachSample(plane, [&](size_t i) { detail[i] = current[i] - next[i]; });

            // Noise threshold from the median absolute detail of a bounded sample.
            const float factor = level < denoise.size() ? denoise[level] : 0.0f;
            float threshold = 0;
            if (factor != 0.0f) {
                std::vector<float> magnitudes;
                magnitudes.reserve(static_cast<size_t>((n + thresholdStride - 1) / thresholdStride));
                for (int64_t i = 0; i < n; i += thresholdStride) {
                    float a = std::fabs(detail[static_cast<size_t>(i)]);
                    if (!std::isnan(a)) magnitudes.push_back(a); // NaN has no place in an order
                }
                float median = 0;
                if (!magnitudes.empty()) {
                    auto mid = magnitudes.begin() + static_cast<ptrdiff_t>(magnitudes.size() / 2);
                    std::nth_element(magnitudes.begin(), mid, magnitudes.end());
                    median = *mid;
                }
                threshold = median / 0.6745f * factor;
            }

            const float amount = amounts[level];
            forEachSample(plane, [&](size_t i) {
                const float w = detail[i];
                float kept = 0; // soft threshold
                if (w > threshold)
                    kept = w - threshold;
                else if (w < -threshold)
                    kept = w + threshold;
                out[i] += amount * kept;
            });
            std::swap(current, next);
        }

        forEachSample(plane, [&](size_t i) { out[i] = std::clamp(out[i] + current[i], 0.0f, 1.0f); });
    }
    return result;
}

} // namespace fennik
