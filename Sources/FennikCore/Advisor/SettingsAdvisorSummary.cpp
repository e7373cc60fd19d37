// The advisor's measurements of an analysed capture: levels and size of the
// object, noise of one frame, fine detail against the pixel grid, spread of
// the frame quality and motion. All of it is bounded work independent of the
// capture's length; the only expensive step is loading the one frame.

#include "Advisor/SettingsAdvisor.hpp"

#include "Engine/FFT.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Files/SERColor.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <exception>
#include <limits>

namespace fennik::SettingsAdvisor {

namespace {

// Enough pixels to be sure the whole frame fits the span.
bool holdsPlanes(std::span<const float> samples, int64_t width, int64_t height, int64_t planes) {
    if (width <= 0 || height <= 0 || planes <= 0) return false;
    const auto pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    if (pixels / static_cast<uint64_t>(width) != static_cast<uint64_t>(height)) return false;
    if (pixels > std::numeric_limits<uint64_t>::max() / static_cast<uint64_t>(planes)) return false;
    return samples.size() >= pixels * static_cast<uint64_t>(planes);
}

// The sorted value at ⌊(count − 1) · fraction⌋.
float percentile(const std::vector<float>& sorted, double fraction) {
    const auto index = static_cast<size_t>(static_cast<double>(sorted.size() - 1) * fraction);
    return sorted[index];
}

// Window side of the spectral measurement for an image whose smaller side is
// `side`: the largest of 256, 128, 64, 32 that fits; 0 when none does.
int64_t spectralWindow(int64_t side) {
    for (int64_t n : {256, 128, 64, 32})
        if (side >= n) return n;
    return 0;
}

constexpr float cannotMeasureCutoff = 0.5f;

} // namespace

// ---- the pieces ------------------------------------------------------------------

ReferenceLevels referenceLevels(std::span<const float> reference) {
    const size_t n = reference.size();
    const size_t step = n >= 200000 ? n / 200000 : 1;
    std::vector<float> sample;
    sample.reserve(n / step + 1);
    for (size_t i = 0; i < n; i += step)
        if (std::isfinite(reference[i])) sample.push_back(reference[i]);

    ReferenceLevels levels;
    if (sample.empty()) return levels;
    std::sort(sample.begin(), sample.end());
    const size_t m = sample.size();
    levels.backgroundLevel = sample[m / 2];
    levels.referenceMax = percentile(sample, 0.999);
    // Sorted ascending: the saturated samples are the tail from the first ≥ 0.98.
    const auto saturated = sample.end() - std::lower_bound(sample.begin(), sample.end(), 0.98f);
    levels.saturatedFraction = static_cast<float>(static_cast<double>(saturated) / static_cast<double>(m));
    return levels;
}

std::optional<int64_t> objectSizePx(std::span<const float> reference, int64_t width, int64_t height,
                                    float background, float peak) {
    if (!holdsPlanes(reference, width, height, 1)) return std::nullopt;
    const float threshold = background + 0.15f * (peak - background);
    int64_t minX = std::numeric_limits<int64_t>::max(), maxX = -1;
    int64_t minY = std::numeric_limits<int64_t>::max(), maxY = -1;
    for (int64_t y = 0; y < height; y += 2) {
        const float* row = reference.data() + y * width;
        for (int64_t x = 0; x < width; x += 2) {
            if (!(row[x] > threshold)) continue;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    }
    if (maxX < 0 || !(minX < maxX)) return std::nullopt;
    return std::max(maxX - minX, maxY - minY);
}

float singleFrameSNR(std::span<const float> planar, int64_t width, int64_t height, int64_t channels,
                     float background, int bytesPerSample, int bitDepth) {
    if (!holdsPlanes(planar, width, height, channels) || width < 5 || height < 5) return 0;

    // Luminance: the mean of the planes.
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<float> luma(planar.begin(), planar.begin() + static_cast<std::ptrdiff_t>(pixels));
    if (channels > 1) {
        for (int64_t c = 1; c < channels; ++c) {
            const float* plane = planar.data() + static_cast<size_t>(c) * pixels;
            for (size_t i = 0; i < pixels; ++i) luma[i] += plane[i];
        }
        const auto planes = static_cast<float>(channels);
        for (float& v : luma) v /= planes;
    }

    // The frame's peak from every 7th pixel (a NaN never wins a comparison).
    float peak = 0;
    for (size_t i = 0; i < pixels; i += 7) peak = std::max(peak, luma[i]);
    const float threshold = background + 0.3f * (peak - background);

    // Residual of each bright pixel against the mean of its 8 neighbours:
    // smooth structure cancels, pixel noise stays.
    constexpr size_t maxResiduals = 100000;
    std::vector<float> residuals;
    double signal = 0;
    const auto at = [&](int64_t x, int64_t y) { return luma[static_cast<size_t>(y * width + x)]; };
    for (int64_t y = 2; y < height - 2 && residuals.size() < maxResiduals; y += 2) {
        for (int64_t x = 2; x < width - 2 && residuals.size() < maxResiduals; x += 2) {
            const float v = at(x, y);
            if (!(v > threshold)) continue;
            const float neighbours = at(x - 1, y - 1) + at(x, y - 1) + at(x + 1, y - 1) + at(x - 1, y) +
                                     at(x + 1, y) + at(x - 1, y + 1) + at(x, y + 1) + at(x + 1, y + 1);
            const float r = v - 0.125f * neighbours;
            if (!std::isfinite(r)) continue;
            residuals.push_back(r);
            signal += static_cast<double>(v - background);
        }
    }
    const size_t k = residuals.size();
    if (k < 101) return 0;

    // Median and median absolute deviation: only the middle element of each
    // ascending order is needed.
    std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(k / 2), residuals.end());
    const float median = residuals[k / 2];
    for (float& r : residuals) r = std::fabs(r - median);
    std::nth_element(residuals.begin(), residuals.begin() + static_cast<std::ptrdiff_t>(k / 2), residuals.end());
    const float sigma = 1.4826f * residuals[k / 2];

    // One step of the sample scale: noise below it cannot be told apart.
    const double steps = bytesPerSample == 1 ? 255.0 : std::ldexp(1.0, std::max(bitDepth, 8)) - 1.0;
    const float floorNoise = static_cast<float>(1.0 / steps);
    // The residual of white noise has √(1 + 8/64) = √(9/8) times its spread.
    const float noise = std::max(sigma / 1.0606601f, floorNoise);
    return static_cast<float>(signal / static_cast<double>(k)) / noise;
}

QualitySpread qualitySpread(std::span<const float> quality) {
    std::vector<float> sorted;
    sorted.reserve(quality.size());
    for (float q : quality)
        if (std::isfinite(q)) sorted.push_back(q);
    QualitySpread spread;
    if (sorted.empty()) return spread;
    std::sort(sorted.begin(), sorted.end());
    const float best = std::max(sorted.back(), 1e-12f);
    spread.p10 = percentile(sorted, 0.1) / best;
    spread.p50 = percentile(sorted, 0.5) / best;
    spread.p90 = percentile(sorted, 0.9) / best;
    return spread;
}

Motion motion(std::span<const Shift2D> shifts) {
    const auto finite = [](const Shift2D& s) { return std::isfinite(s.x) && std::isfinite(s.y); };
    Motion m;
    float minX = std::numeric_limits<float>::max(), maxX = std::numeric_limits<float>::lowest();
    float minY = minX, maxY = maxX;
    size_t count = 0;
    for (const Shift2D& s : shifts) {
        if (!finite(s)) continue;
        minX = std::min(minX, s.x);
        maxX = std::max(maxX, s.x);
        minY = std::min(minY, s.y);
        maxY = std::max(maxY, s.y);
        ++count;
    }
    if (count < 2) return m;
    m.driftPx = std::max(maxX - minX, maxY - minY);

    double squares = 0;
    size_t steps = 0;
    for (size_t i = 1; i < shifts.size(); ++i) {
        if (!finite(shifts[i]) || !finite(shifts[i - 1])) continue;
        const double dx = static_cast<double>(shifts[i].x) - static_cast<double>(shifts[i - 1].x);
        const double dy = static_cast<double>(shifts[i].y) - static_cast<double>(shifts[i - 1].y);
        squares += dx * dx + dy * dy;
        ++steps;
    }
    if (steps > 0) m.jitterPx = static_cast<float>(std::sqrt(squares / static_cast<double>(steps)));
    return m;
}

Timing timing(const std::optional<std::vector<Date>>& timestamps, int64_t frameCount) {
    Timing t;
    if (!timestamps || timestamps->empty() || static_cast<int64_t>(timestamps->size()) != frameCount) return t;
    const double duration = (timestamps->back() - timestamps->front()).count();
    if (!(duration > 0)) return t;
    t.durationSeconds = duration;
    t.framesPerSecond = static_cast<double>(frameCount - 1) / std::max(duration, 0.001);
    return t;
}

std::string_view sampling(float cutoff) {
    if (cutoff < 0.45f) return "oversampled";
    if (cutoff > 0.85f) return "undersampled";
    return "well sampled";
}

// ---- spectral cutoff -----------------------------------------------------------

float spectralCutoff(std::span<const float> reference, int64_t width, int64_t height, float background, float peak) {
    if (!holdsPlanes(reference, width, height, 1)) return cannotMeasureCutoff;
    const int64_t n = spectralWindow(std::min(width, height));
    if (n == 0) return cannotMeasureCutoff;
    const int64_t half = n / 2;

    // Centre on the object: the mean position of the bright samples of a
    // coarse grid, else the image centre.
    const float bright = background + 0.3f * (peak - background);
    double sumX = 0, sumY = 0;
    int64_t count = 0;
    for (int64_t y = 0; y < height; y += 4) {
        const float* row = reference.data() + y * width;
        for (int64_t x = 0; x < width; x += 4) {
            if (!(row[x] > bright)) continue;
            sumX += static_cast<double>(x);
            sumY += static_cast<double>(y);
            ++count;
        }
    }
    int64_t cx = width / 2, cy = height / 2;
    if (count > 0) {
        cx = static_cast<int64_t>(sumX / static_cast<double>(count));
        cy = static_cast<int64_t>(sumY / static_cast<double>(count));
    }
    // The window stays inside the image (n never exceeds the smaller side).
    const int64_t x0 = std::max<int64_t>(0, std::min(cx - half, width - n));
    const int64_t y0 = std::max<int64_t>(0, std::min(cy - half, height - n));

    // Mean of the window; a non-finite sample is left out here and counts as
    // the mean below, so it adds nothing to the spectrum.
    float sum = 0;
    int64_t finite = 0;
    for (int64_t j = 0; j < n; ++j) {
        const float* row = reference.data() + (y0 + j) * width + x0;
        for (int64_t k = 0; k < n; ++k) {
            if (!std::isfinite(row[k])) continue;
            sum += row[k];
            ++finite;
        }
    }
    if (finite == 0) return cannotMeasureCutoff;
    const float mean = sum / static_cast<float>(finite);

    try {
        const FFT2D fft(n);
        AlignedBuffer<ComplexF> data(n * n);
        const std::vector<float> w = normalisedHann(n);
        for (int64_t j = 0; j < n; ++j) {
            const float* row = reference.data() + (y0 + j) * width + x0;
            for (int64_t k = 0; k < n; ++k) {
                const float v = std::isfinite(row[k]) ? row[k] : mean;
                data[j * n + k] = ComplexF(w[static_cast<size_t>(j)] * ((v - mean) * w[static_cast<size_t>(k)]), 0);
            }
        }
        fft.forward(data);

        // Radially averaged power, bins 0 … n/2 by the rounded radius.
        std::vector<double> power(static_cast<size_t>(half + 1), 0.0);
        std::vector<double> hits(static_cast<size_t>(half + 1), 0.0);
        for (int64_t k = 0; k < n; ++k) {
            const int64_t ky = k > half ? k - n : k;
            for (int64_t l = 0; l < n; ++l) {
                const int64_t kx = l > half ? l - n : l;
                const auto r = static_cast<int64_t>(std::lround(std::sqrt(static_cast<double>(kx * kx + ky * ky))));
                if (r > half) continue;
                const ComplexF c = data[k * n + l];
                power[static_cast<size_t>(r)] += static_cast<double>(c.real() * c.real() + c.imag() * c.imag());
                hits[static_cast<size_t>(r)] += 1;
            }
        }
        std::vector<double> radial(static_cast<size_t>(half + 1), 0.0);
        for (size_t i = 0; i < radial.size(); ++i)
            if (hits[i] > 0) radial[i] = power[i] / hits[i];

        // Noise floor: the median radial mean of the top tenth of frequencies.
        std::vector<double> top;
        for (int64_t i = half * 9 / 10; i <= half; ++i)
            if (std::isfinite(radial[static_cast<size_t>(i)])) top.push_back(radial[static_cast<size_t>(i)]);
        if (top.empty()) return cannotMeasureCutoff;
        std::sort(top.begin(), top.end());
        const double threshold = 10.0 * std::max(top[top.size() / 2], 1e-30);

        int64_t cutoff = 1;
        for (int64_t i = half; i >= 1; --i) {
            if (radial[static_cast<size_t>(i)] > threshold) {
                cutoff = i;
                break;
            }
        }
        return static_cast<float>(cutoff) / static_cast<float>(half);
    } catch (const std::exception&) {
        // The transform could not be set up (planning or its buffers).
        return cannotMeasureCutoff;
    }
}

// ---- the summary -----------------------------------------------------------------

std::optional<Summary> summary(const FennikSession& session) {
    if (!session.analyzed || session.reference.empty()) return std::nullopt;
    const int64_t width = session.width();
    const int64_t height = session.height();
    // A reference of another size than the frames describes another capture.
    if (!holdsPlanes(session.reference, width, height, 1) ||
        session.reference.size() != static_cast<size_t>(width * height))
        return std::nullopt;
    const FrameSource& source = *session.ser;
    const bool planet = session.settings.alignMode == StackSettings::AlignMode::planet;

    Summary s;
    const ReferenceLevels levels = referenceLevels(session.reference);
    s.backgroundLevel = levels.backgroundLevel;
    s.referenceMax = levels.referenceMax;
    s.saturatedFraction = levels.saturatedFraction;

    if (planet)
        s.objectSizePx = objectSizePx(session.reference, width, height, s.backgroundLevel, s.referenceMax);

    // The best frame the stack would use; the best of all when every one is excluded.
    const std::vector<int64_t> usable = session.usable();
    const std::vector<int64_t>& candidates = usable.empty() ? session.ranking : usable;
    if (!candidates.empty()) {
        const int64_t position = candidates.front();
        if (position >= 0 && static_cast<size_t>(position) < session.frameIndices.size()) {
            const std::vector<float> frame = session.framePlanar(session.frameIndices[static_cast<size_t>(position)]);
            s.singleFrameSNR = singleFrameSNR(frame, width, height, session.channels(), s.backgroundLevel,
                                              source.bytesPerSample(), source.bitDepth());
        }
    }

    // The measurements of the frames the analysis read, in position order.
    std::vector<float> qualities;
    std::vector<Shift2D> shifts;
    for (size_t i = 0; i < session.quality.size(); ++i)
        if (!session.unreadable.contains(static_cast<int64_t>(i))) qualities.push_back(session.quality[i]);
    for (size_t i = 0; i < session.shifts.size(); ++i)
        if (!session.unreadable.contains(static_cast<int64_t>(i))) shifts.push_back(session.shifts[i]);

    const QualitySpread spread = qualitySpread(qualities);
    s.qualityP10 = spread.p10;
    s.qualityP50 = spread.p50;
    s.qualityP90 = spread.p90;

    const Motion moved = motion(shifts);
    s.driftPx = moved.driftPx;
    s.jitterPx = moved.jitterPx;

    const Timing times = timing(source.frameTimestampsUTC(), source.frameCount());
    s.durationSeconds = times.durationSeconds;
    s.framesPerSecond = times.framesPerSecond;

    s.spectralCutoff = spectralCutoff(session.reference, width, height, s.backgroundLevel, s.referenceMax);
    s.sampling = std::string(sampling(s.spectralCutoff));

    s.width = width;
    s.height = height;
    s.bitDepth = source.bitDepth();
    s.instrument = source.instrument();
    s.frames = static_cast<int64_t>(session.frameIndices.size());
    s.color = std::string(description(source.effectiveColor()));
    s.detectedMode = std::string(rawValue(session.settings.alignMode));
    s.objectFillsFrame = !planet;
    s.autoExcludedFrames = static_cast<int64_t>(session.autoExcluded.size());
    s.currentAPCount = static_cast<int64_t>(session.aps.size());
    s.current = session.settings;
    return s;
}

} // namespace fennik::SettingsAdvisor
