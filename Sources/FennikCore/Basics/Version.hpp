#pragma once

namespace fennik {

// The program's version text.
inline constexpr const char* ombrixVersion = "0.2.0";

// The application's reverse-DNS identifier: the name of its keyring entries
// and of its desktop file.
inline constexpr const char* ombrixApplicationID = "org.ombrix.Ombrix";

} // namespace fennik
