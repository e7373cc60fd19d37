#pragma once
// Standard Base64 (RFC 4648, section 4): the alphabet A–Z a–z 0–9 + /, "="
// padding to a multiple of four characters, no line breaks. Used for the
// preview image inside a provider request's JSON body.

#include <cstdint>
#include <span>
#include <string>

namespace fennik {

std::string base64Encoded(std::span<const uint8_t> bytes);

} // namespace fennik
