#pragma once
// Small text helpers for header fields read from capture files.

#include <cstddef>
#include <string>
#include <string_view>

namespace fennik {

// Decodes bytes as UTF-8; every invalid sequence becomes U+FFFD.
std::string decodeUTF8Lossy(std::string_view bytes);

// The bytes up to the first NUL, at most the whole view.
std::string_view untilNUL(std::string_view bytes);

// Removes leading and trailing spaces and tabs (line breaks stay).
std::string_view trimSpacesAndTabs(std::string_view text);

// A NUL-padded fixed-width header field: up to its first NUL, decoded as
// UTF-8 and trimmed of spaces and tabs.
std::string headerText(std::string_view field);

// The text with A–Z turned into a–z and every other byte as it is, whatever
// the locale: for extensions, host names and the like.
std::string asciiLowercased(std::string_view text);

// How many characters of a server's or a library's text a message keeps.
inline constexpr size_t kExcerptCharacters = 300;

// Text that a server, a library or a file controls, made fit for a message:
// decoded as UTF-8 (invalid bytes become U+FFFD) and cut after
// `maxCharacters` characters, with "…" where it was cut. The cut never
// splits a character; at most 4 · maxCharacters bytes are looked at.
std::string excerpt(std::string_view text, size_t maxCharacters = kExcerptCharacters);

} // namespace fennik
