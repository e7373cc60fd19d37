#pragma once
// The demosaicing method of the frame loader. The raw value is the text stored
// in settings, presets and sessions.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fennik {

enum class DebayerMethod { bilinear, malvar };

// Both methods in picker order.
inline constexpr DebayerMethod allDebayerMethods[] = {DebayerMethod::bilinear, DebayerMethod::malvar};

// "bilinear", "malvar".
std::string_view rawValue(DebayerMethod method);
// Exact, case-sensitive; anything else gives nothing.
std::optional<DebayerMethod> debayerMethodFromRaw(std::string_view raw);
// The label shown to the user, through L.
std::string label(DebayerMethod method);
// The value the unpack kernel takes: 0 bilinear, 1 Malvar-He-Cutler.
uint32_t kernelValue(DebayerMethod method);

} // namespace fennik
