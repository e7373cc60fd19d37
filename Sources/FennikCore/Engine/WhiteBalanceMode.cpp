/*
 * Maps each white-balance mode to its stored text and back, by exact match over the listed modes.
 */
#include "Engine/WhiteBalanceMode.hpp"

namespace fennik {

std::string_view rawValue(WhiteBalanceMode mode) {
    switch (mode) {
    case WhiteBalanceMode::off: return "off";
    case WhiteBalanceMode::automatic: return "auto";
    case WhiteBalanceMode::manual: return "manual";
    }
    // A value outside the enumerators reads as off.
    return "off";
}

std::optional<WhiteBalanceMode> whiteBalanceModeFromRaw(std::string_view raw) {
    for (WhiteBalanceMode m : allWhiteBalanceModes) {
        if (rawValue(m) == raw) return m;
    }
    return std::nullopt;
}

} // namespace fennik
