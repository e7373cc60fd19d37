#pragma once
// White balance of colour results and of the shown frame: automatic gains
// (object neutral, sky subtracted) or the manual ones of the settings, and
// their application to a planar image.

#include "Engine/StackSettings.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace fennik {

struct WhiteBalance {
    // Gains of the red, green and blue planes; green is 1 when computed here.
    struct Gains {
        float red = 1.0f;
        float green = 1.0f;
        float blue = 1.0f;
        bool operator==(const Gains&) const = default;
    };

    // The gains the settings ask for (`whiteBalance`, `wbRed`, `wbBlue`):
    // nothing unless `channels` is 3; off: nothing; auto: autoGains;
    // manual: (wbRed, 1, wbBlue).
    static std::optional<Gains> gains(const StackSettings& settings, std::span<const float> planar, int64_t width,
                                      int64_t height, int64_t channels);

    // Gains that make the object's mean colour neutral after subtracting the
    // sky, each held to 0.1 … 10; nothing when the image is not a three-plane
    // colour image, or holds no clear object (50 or fewer unsaturated bright
    // sample pixels) or no positive object colour. NaN samples count as
    // neither object nor sky.
    static std::optional<Gains> autoGains(std::span<const float> planar, int64_t width, int64_t height,
                                          int64_t channels);

    // Multiplies the three planes of `planar` by the gains, first scaling the
    // gains down so that no plane's maximum exceeds 1. Returns the gains used
    // (the given ones unchanged when the image holds fewer than three planes).
    static Gains apply(const Gains& gains, std::span<float> planar, int64_t width, int64_t height);

    // The two halves of apply, for a display that renders a balanced image
    // without writing it: the largest sample of each of the three planes (0
    // at least; NaN never counts), or nothing when the image holds fewer
    // than three planes; and the gains apply uses for planes of those maxima.
    static std::optional<std::array<float, 3>> planeMaxima(std::span<const float> planar, int64_t width,
                                                           int64_t height);
    static Gains limited(const Gains& gains, const std::array<float, 3>& maxima);
};

} // namespace fennik
