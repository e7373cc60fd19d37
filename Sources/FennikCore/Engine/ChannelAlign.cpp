#include "Engine/ChannelAlign.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/NumberText.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace fennik {

namespace {

bool profiling() { return std::getenv("FENNIK_PROFILE") != nullptr; }

void printLine(const std::string& line) {
    std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// Writes to `out` (w × h, row order) the values of `source` (width × height)
// sampled bilinearly at (x0 + X + dx, y0 + Y + dy): the point clamped into
// the plane, the right and lower neighbours clamped to the last column and
// row (the edges repeat). Rows in parallel.
void sampleShifted(const float* source, int64_t width, int64_t height, int64_t x0, int64_t y0, int64_t w,
                   int64_t h, float dx, float dy, float* out) {
    std::vector<int64_t> left(static_cast<std::size_t>(w)), right(left.size());
    std::vector<float> fx(left.size());
    const float lastX = static_cast<float>(width - 1);
    for (int64_t X = 0; X < w; ++X) {
        const float sx = std::clamp(static_cast<float>(x0 + X) + dx, 0.0f, lastX);
        const auto i = static_cast<std::size_t>(X);
        left[i] = static_cast<int64_t>(std::floor(sx));
        right[i] = std::min(left[i] + 1, width - 1);
        fx[i] = sx - static_cast<float>(left[i]);
    }

    const float lastY = static_cast<float>(height - 1);
    tbb::parallel_for(int64_t{0}, h, [&](int64_t Y) {
        const float sy = std::clamp(static_cast<float>(y0 + Y) + dy, 0.0f, lastY);
        const auto top = static_cast<int64_t>(std::floor(sy));
        const int64_t bottom = std::min(top + 1, height - 1);
        const float fy = sy - static_cast<float>(top);
        const float* upper = source + top * width;
        const float* lower = source + bottom * width;
        float* row = out + Y * w;
        for (std::size_t X = 0; X < left.size(); ++X) {
            const float a = upper[left[X]] + (upper[right[X]] - upper[left[X]]) * fx[X];
            const float b = lower[left[X]] + (lower[right[X]] - lower[left[X]]) * fx[X];
            row[X] = a + (b - a) * fy;
        }
    });
}

// Replaces `plane` (width × height) by its values sampled at (X + dx, Y + dy).
void resample(float* plane, int64_t width, int64_t height, float dx, float dy) {
    const std::vector<float> source(plane, plane + width * height);
    sampleShifted(source.data(), width, height, 0, 0, width, height, dx, dy, plane);
}

} // namespace

bool ChannelAlign::accepts(const PhaseCorrelator::Measurement& m, float maxShift) {
    return m.peak > minimumPeak && std::fabs(m.x) <= maxShift && std::fabs(m.y) <= maxShift &&
           std::fabs(m.x) + std::fabs(m.y) > minimumMove;
}

ChannelAlign::Shifts ChannelAlign::align(std::span<float> planar, int64_t width, int64_t height, int64_t channels,
                                         float maxShift, float sampling) {
    Shifts shifts;
    if (channels != 3 || std::min(width, height) <= 31) return shifts;
    const auto planeSize = checkedMul(width, height);
    const auto total = planeSize ? checkedMul(*planeSize, 3) : std::nullopt;
    if (!total || static_cast<uint64_t>(*total) > planar.size())
        throw std::invalid_argument("planar image smaller than its size");

    int64_t n = 1;
    while (n * 2 <= std::min<int64_t>({width, height, 1024})) n *= 2;
    const int64_t ox = (width - n) / 2;
    const int64_t oy = (height - n) / 2;

    const auto plane = [&](int64_t c) { return planar.subspan(static_cast<std::size_t>(c * *planeSize),
                                                              static_cast<std::size_t>(*planeSize)); };
    PhaseCorrelator correlator(n);
    correlator.setReference(plane(1), width, ox, oy);

    // The shift is measured on low-passed patches (see lowPassSigma), the
    // blur at most a sixteenth of the patch side so that a small patch keeps
    // detail enough to correlate, and then once more on the plane's patch
    // moved by that first estimate: what is left is the part the window
    // pulled towards zero. The peak, and with it the decision whether the
    // plane has content to register, is the first measurement's.
    const float pixels = sampling > 0 && std::isfinite(sampling) ? sampling : 1.0f;
    const float sigma = std::min(lowPassSigma * pixels, static_cast<float>(n) / 16);
    std::vector<float> moved(static_cast<std::size_t>(n * n));
    const bool profile = profiling();
    for (int64_t c : {int64_t{0}, int64_t{2}}) {
        PhaseCorrelator::Measurement m = correlator.shift(plane(c), width, ox, oy, sigma);
        if (accepts(m, maxShift)) {
            sampleShifted(plane(c).data(), width, height, ox, oy, n, n, m.x, m.y, moved.data());
            const PhaseCorrelator::Measurement rest = correlator.shift(moved, n, 0, 0, sigma);
            m.x += rest.x;
            m.y += rest.y;
        }
        if (profile)
            printLine("chan " + intText(c) + " shift (" + shortestText(m.x) + ", " + shortestText(m.y) + ") peak " +
                      shortestText(m.peak) + " n " + intText(n));
        if (!accepts(m, maxShift)) continue;
        resample(plane(c).data(), width, height, m.x, m.y);
        (c == 0 ? shifts.red : shifts.blue) = Shift{m.x, m.y};
    }
    return shifts;
}

std::string ChannelAlign::reportText(const Shifts& s) {
    return "RGB align: R (" + fixedText(s.red.x, 2) + ", " + fixedText(s.red.y, 2) + ")  B (" +
           fixedText(s.blue.x, 2) + ", " + fixedText(s.blue.y, 2) + ") px";
}

void ChannelAlign::report(const Shifts& s) {
    const bool moved = s.red.x != 0 || s.red.y != 0 || s.blue.x != 0 || s.blue.y != 0;
    if (moved || profiling()) printLine(reportText(s));
}

} // namespace fennik
