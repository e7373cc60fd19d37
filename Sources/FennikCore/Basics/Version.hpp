#pragma once

namespace fennik {

// The program's version text.
inline constexpr const char* ombrixVersion = "0.2.0";

} // namespace fennik
