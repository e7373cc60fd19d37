/*
 * Maps SER colour identifiers to layouts and derives, from the layout alone, its sample counts,
 * the red position in a Bayer cell and its display name.
 */
#include "Files/SERColor.hpp"

namespace fennik {

// Linear search of allSERColors: 8 gives rggb, and an unlisted identifier such as 12 gives
// nothing.
std::optional<SERColor> serColorFromRaw(int32_t raw) {
    for (SERColor c : allSERColors) {
        if (rawValue(c) == raw) return c;
    }
    return std::nullopt;
}

int planes(SERColor c) {
    return (c == SERColor::rgb || c == SERColor::bgr) ? 3 : 1;
}

int channelCount(SERColor c) {
    return (isBayer(c) || c == SERColor::rgb || c == SERColor::bgr) ? 3 : 1;
}

bool isBayer(SERColor c) {
    return bayerPattern(c).has_value();
}

// For grbg the red sample is second in the top row, hence (1, 0); the CMY, mono, RGB and BGR
// layouts give nothing.
std::optional<std::pair<int, int>> bayerPattern(SERColor c) {
    switch (c) {
    case SERColor::rggb: return std::pair{0, 0};
    case SERColor::grbg: return std::pair{1, 0};
    case SERColor::gbrg: return std::pair{0, 1};
    case SERColor::bggr: return std::pair{1, 1};
    default: return std::nullopt;
    }
}

std::string_view description(SERColor c) {
    switch (c) {
    case SERColor::mono: return "Mono";
    case SERColor::rggb: return "RGGB";
    case SERColor::grbg: return "GRBG";
    case SERColor::gbrg: return "GBRG";
    case SERColor::bggr: return "BGGR";
    case SERColor::cyym: return "CYYM";
    case SERColor::cymy: return "CYMY";
    case SERColor::ycmy: return "YCMY";
    case SERColor::myyc: return "MYYC";
    case SERColor::rgb: return "RGB";
    case SERColor::bgr: return "BGR";
    }
    // Reached only by a value outside the named members, since the switch covers every one of
    // them.
    return "Mono";
}

} // namespace fennik
