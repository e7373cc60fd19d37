// Phase correlation speed: one measurement (`shift`) per patch side on one
// thread, the throughput of one correlator per worker on all cores (as the
// surface-mode global alignment runs it), and the channel registration of a
// colour result. Usage: PhaseCorrelatorBench

#include "Engine/ChannelAlign.hpp"
#include "Engine/PhaseCorrelator.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <vector>

using namespace fennik;

namespace {

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A smooth moving pattern, cheap to make at any size.
std::vector<float> pattern(int64_t width, int64_t height, double dx, double dy) {
    // A sum of sinusoids shifted by (dx, dy). Amplitudes 0.2 + 0.1 + 0.05 keep every value within
    // [0.15, 0.85].
    std::vector<float> v(static_cast<std::size_t>(width * height));
    for (int64_t y = 0; y < height; ++y)
        for (int64_t x = 0; x < width; ++x) {
            const double u = static_cast<double>(x) - dx, w = static_cast<double>(y) - dy;
            v[static_cast<std::size_t>(y * width + x)] = static_cast<float>(
                0.5 + 0.2 * std::sin(u * 0.11) * std::cos(w * 0.07) + 0.1 * std::sin((u + w) * 0.31) +
                0.05 * std::cos(u * 0.53 - w * 0.41));
        }
    return v;
}

} // namespace

int main() {
    std::printf("%-6s %14s %22s\n", "side", "shift (ms)", "frames/s, all cores");
    for (int64_t n : {128, 256, 512, 1024, 2048}) {
        const auto ref = pattern(n, n, 0, 0);
        // The test image is the reference shifted by (2.3, −1.7).
        const auto img = pattern(n, n, 2.3, -1.7);
        PhaseCorrelator pc(n);
        pc.setReference(ref, n, 0, 0);
        // The first shift is untimed.
        pc.shift(img, n, 0, 0); // plans made, pages touched
        // Larger sides get fewer repetitions: 10 from 1024 up, otherwise 50.
        const int reps = n >= 1024 ? 10 : 50;
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < reps; ++i) pc.shift(img, n, 0, 0);
        const double single = seconds(t0) / reps;

        // Workers are clamped to 1 through 12. The max covers hardware_concurrency returning 0.
        const int workers = static_cast<int>(std::min(12u, std::max(1u, std::thread::hardware_concurrency())));
        const int perWorker = n >= 1024 ? 6 : 30;
        t0 = std::chrono::steady_clock::now();
        // Each worker builds its own correlator and reference inside the timed span, so the
        // all-cores rate includes that setup.
        tbb::parallel_for(0, workers, [&](int) {
            PhaseCorrelator own(n);
            own.setReference(ref, n, 0, 0);
            for (int i = 0; i < perWorker; ++i) own.shift(img, n, 0, 0);
        });
        const double all = seconds(t0);
        // Throughput is total shifts over wall time. For example, 12 workers × 30 in 0.5 s gives
        // 720 frames/s.
        std::printf("%-6lld %14.3f %22.1f\n", static_cast<long long>(n), single * 1000,
                    workers * perWorker / all);
    }

    for (int64_t side : {1024, 3000}) {
        // 3:4 frames: 1024 × 768 and 3000 × 2250.
        const int64_t width = side, height = side * 3 / 4, size = width * height;
        std::vector<float> planar;
        // Three planes are appended in order. The middle plane is unshifted and the outer two are
        // shifted in opposite directions.
        for (auto [dx, dy] : {std::pair{1.6, -0.8}, std::pair{0.0, 0.0}, std::pair{-2.2, 1.1}}) {
            const auto p = pattern(width, height, dx, dy);
            planar.insert(planar.end(), p.begin(), p.end());
        }
        auto t0 = std::chrono::steady_clock::now();
        const auto shifts = ChannelAlign::align(planar, width, height, 3, 8);
        std::printf("ChannelAlign %lld x %lld: %.1f ms (%s)\n", static_cast<long long>(width),
                    static_cast<long long>(height), seconds(t0) * 1000, ChannelAlign::reportText(shifts).c_str());
        (void)size;
    }
    return 0;
}
