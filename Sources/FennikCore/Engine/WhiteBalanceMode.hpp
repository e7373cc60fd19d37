#pragma once
// The user's white-balance choice for results and the shown frame. The raw
// value is the text stored in settings, presets and sessions.

#include <optional>
#include <string_view>

namespace fennik {

// `automatic` is the mode stored as "auto" (a reserved word in C++).
enum class WhiteBalanceMode { off, automatic, manual };

inline constexpr WhiteBalanceMode allWhiteBalanceModes[] = {WhiteBalanceMode::off, WhiteBalanceMode::automatic,
                                                            WhiteBalanceMode::manual};

// "off", "auto", "manual".
std::string_view rawValue(WhiteBalanceMode mode);
// Exact, case-sensitive; anything else gives nothing.
std::optional<WhiteBalanceMode> whiteBalanceModeFromRaw(std::string_view raw);

} // namespace fennik
