// Times the host-side finishing of a result: automatic white balance and its
// application, six-level wavelet sharpening with denoise, and the display
// rendering, on a synthetic planetary-sized colour image.
//
//   ResultFinishingBench [width height]

#include "Engine/Preview.hpp"
#include "Engine/WaveletSharpen.hpp"
#include "Engine/WhiteBalance.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace fennik;

namespace {

template <typename F>
double bestMilliseconds(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        f();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    return best;
}

} // namespace

int main(int argc, char** argv) {
    // Width and height come from the arguments only when both are given (argc > 2); a single
    // argument falls back to the defaults of 2000 × 1500.
    const int64_t w = argc > 2 ? std::atoll(argv[1]) : 2000;
    const int64_t h = argc > 2 ? std::atoll(argv[2]) : 1500;
    const int64_t n = w * h;
    // Planar layout: the red plane, then green, then blue, each of n floats, so a sample sits at
    // plane * n + y * w + x; the default size gives 3 × 3,000,000 floats.
    std::vector<float> img(static_cast<size_t>(3 * n));
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            // The distance from the centre in units of 0.35 of the shorter side, so by default the
            // disc has a radius of 0.35 × 1500 = 525 px.
            const double r = std::hypot(x - w / 2.0, y - h / 2.0) / (0.35 * std::min(w, h));
            // Inside the disc the level falls from 0.6 at the centre to 0.36 at the rim, with a
            // ripple of ±0.05 along x; outside it is 0.02.
            const float disc = r < 1 ? static_cast<float>(0.6 * (1 - 0.4 * r * r) + 0.05 * std::sin(x * 0.05)) : 0.02f;
            // The channel ratios 1.1 : 1 : 0.8 give the image a colour cast.
            img[static_cast<size_t>(y * w + x)] = disc * 1.1f;
            img[static_cast<size_t>(n + y * w + x)] = disc;
            img[static_cast<size_t>(2 * n + y * w + x)] = disc * 0.8f;
        }
    }

    std::optional<WhiteBalance::Gains> gains;
    // If autoGains returns nothing, the apply step below uses default-constructed gains.
    const double tAuto = bestMilliseconds(5, [&] { gains = WhiteBalance::autoGains(img, w, h, 3); });
    std::vector<float> balanced;
    const double tApply = bestMilliseconds(5, [&] {
        // Each run starts from a fresh copy of the unbalanced image, so the copy is part of the
        // measured time.
        balanced = img;
        WhiteBalance::apply(gains.value_or(WhiteBalance::Gains{}), balanced, w, h);
    });
    const std::vector<float> amounts = {2.0f, 1.5f, 1.2f, 1.0f, 1.0f, 1.0f}, denoise = {0.5f, 0.25f};
    const double tWavelet =
        bestMilliseconds(3, [&] { balanced = WaveletSharpen::sharpen(img, w, h, 3, amounts, denoise); });
    std::optional<DisplayImage> shown;
    const double tPreview = bestMilliseconds(5, [&] {
        shown = Preview::displayImage(img, w, h, 3, Preview::lowPercentile, Preview::highPercentile,
                                      Preview::displayGamma, 2048);
    });

    std::printf("image %lld x %lld x 3\n", static_cast<long long>(w), static_cast<long long>(h));
    std::printf("autoGains            %8.2f ms\n", tAuto);
    std::printf("apply (incl. copy)   %8.2f ms\n", tApply);
    std::printf("sharpen, 6 levels    %8.2f ms\n", tWavelet);
    // Prints 0 × 0 when no display image was produced.
    std::printf("display image        %8.2f ms (%lld x %lld)\n", tPreview,
                static_cast<long long>(shown ? shown->width : 0), static_cast<long long>(shown ? shown->height : 0));
    return 0;
}
