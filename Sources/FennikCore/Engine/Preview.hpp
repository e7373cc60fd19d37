#pragma once
// Rendering of planar float images (captures, references, results) into 8-bit
// display images with a percentile stretch and a gamma curve.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace fennik {

// An 8-bit RGBX image: rows of 4 × width bytes, each pixel red, green, blue
// and an unused byte (always 255), top row first. The window shows it as it
// is, without copying.
struct DisplayImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<uint8_t> rgbx;

    int64_t bytesPerRow() const { return 4 * width; }
};

struct Preview {
    // The display values the application uses for everything it shows.
    static constexpr float lowPercentile = 0.001f;
    static constexpr float highPercentile = 0.9995f;
    static constexpr float displayGamma = 0.45454544f; // 1 / 2.2

    // Renders a planar image of 1 or 3 channels, point-sampled with the step
    // q = max(1, ⌈max(width, height) / maxSide⌉) to ⌊width / q⌋ × ⌊height / q⌋
    // pixels. The stretch runs from the lowPct to the highPct percentile of the
    // channel mean of a bounded sample (about 65,536 pixels), one pair for all
    // channels; then the gamma curve. A one-channel image is shown grey.
    // NaN samples render as 0 and are left out of the percentiles.
    // Nothing when the size, the channel count or maxSide is not usable, the
    // image holds fewer than channels × width × height values, or the image is
    // too narrow or too low for the step (an empty output).
    static std::optional<DisplayImage> displayImage(std::span<const float> planar, int64_t width, int64_t height,
                                                    int64_t channels, float lowPct, float highPct, float gamma,
                                                    int64_t maxSide);
    // The same image as displayImage gives for the planes after each was
    // multiplied by its factor (red, green, blue; a one-channel image uses the
    // first), as WhiteBalance::apply leaves them, without writing the planes:
    // every sample read is multiplied as it is read, so only the sampled
    // pixels are touched.
    static std::optional<DisplayImage> displayImage(std::span<const float> planar, int64_t width, int64_t height,
                                                    int64_t channels, float lowPct, float highPct, float gamma,
                                                    int64_t maxSide, const std::array<float, 3>& factors);
};

} // namespace fennik
