#pragma once
// The colour layouts of a capture. The raw value is the SER colour identifier.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace fennik {

enum class SERColor : int32_t {
    mono = 0,
    rggb = 8,
    grbg = 9,
    gbrg = 10,
    bggr = 11,
    cyym = 16,
    cymy = 17,
    ycmy = 18,
    myyc = 19,
    rgb = 100,
    bgr = 101,
};

// All layouts in declaration order.
inline constexpr SERColor allSERColors[] = {
    SERColor::mono, SERColor::rggb, SERColor::grbg, SERColor::gbrg, SERColor::bggr, SERColor::cyym,
    SERColor::cymy, SERColor::ycmy, SERColor::myyc, SERColor::rgb,  SERColor::bgr,
};

inline constexpr int32_t rawValue(SERColor c) { return static_cast<int32_t>(c); }

// Exactly the eleven identifiers above; anything else gives nothing.
std::optional<SERColor> serColorFromRaw(int32_t raw);

// Samples per pixel in a raw frame: 3 for rgb and bgr, else 1 (the Bayer and
// CMY mosaics carry one sample per pixel).
int planes(SERColor c);

// Planes of the working image a frame of this layout becomes: 3 for the Bayer
// mosaics, RGB and BGR; 1 for mono and for the four CMY mosaics. There is no
// CMY demosaic, so CMY captures are processed as monochrome (their one sample
// per pixel unpacked like a mono frame). Every component that asks "how many
// channels" (frame loading, session, display, results, white balance) uses
// this one helper, so a CMY capture is treated the same everywhere.
int channelCount(SERColor c);

bool isBayer(SERColor c);

// (column, row) of the red sample in the 2 × 2 cell of a Bayer layout.
std::optional<std::pair<int, int>> bayerPattern(SERColor c);

// "Mono", "RGGB", … "BGR".
std::string_view description(SERColor c);

} // namespace fennik
