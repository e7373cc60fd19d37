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

// Replaces `plane` (width × height) by its values sampled at (X + dx, Y + dy):
// the point clamped into the plane, the right and lower neighbours clamped to
// the last column and row.
void resample(float* plane, int64_t width, int64_t height, float dx, float dy) {
    const std::vector<float> source(plane, plane + width * height);

    std::vector<int64_t> x0(static_cast<std::size_t>(width)), x1(x0.size());
    std::vector<float> fx(x0.size());
    const float lastX = static_cast<float>(width - 1);
    for (int64_t X = 0; X < width; ++X) {
        const float sx = std::clamp(static_cast<float>(X) + dx, 0.0f, lastX);
        const auto i = static_cast<std::size_t>(X);
        x0[i] = static_cast<int64_t>(std::floor(sx));
        x1[i] = std::min(x0[i] + 1, width - 1);
        fx[i] = sx - static_cast<float>(x0[i]);
    }

    const float lastY = static_cast<float>(height - 1);
    tbb::parallel_for(int64_t{0}, height, [&](int64_t Y) {
        const float sy = std::clamp(static_cast<float>(Y) + dy, 0.0f, lastY);
        const auto y0 = static_cast<int64_t>(std::floor(sy));
        const int64_t y1 = std::min(y0 + 1, height - 1);
        const float fy = sy - static_cast<float>(y0);
        const float* top = source.data() + y0 * width;
        const float* bottom = source.data() + y1 * width;
        float* out = plane + Y * width;
        for (std::size_t X = 0; X < x0.size(); ++X) {
            const float a = top[x0[X]] + (top[x1[X]] - top[x0[X]]) * fx[X];
            const float b = bottom[x0[X]] + (bottom[x1[X]] - bottom[x0[X]]) * fx[X];
            out[X] = a + (b - a) * fy;
        }
    });
}

} // namespace

bool ChannelAlign::accepts(const PhaseCorrelator::Measurement& m, float maxShift) {
    return m.peak > minimumPeak && std::fabs(m.x) <= maxShift && std::fabs(m.y) <= maxShift &&
           std::fabs(m.x) + std::fabs(m.y) > minimumMove;
}

ChannelAlign::Shifts ChannelAlign::align(std::span<float> planar, int64_t width, int64_t height, int64_t channels,
                                         float maxShift) {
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

    const bool profile = profiling();
    for (int64_t c : {int64_t{0}, int64_t{2}}) {
        const PhaseCorrelator::Measurement m = correlator.shift(plane(c), width, ox, oy);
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
