/*
 * Turns header fields and other outside text into valid UTF-8. decodeUTF8Lossy checks each
 * multi-byte sequence by its lead byte and a narrowed range for its second byte. The other helpers
 * cut at NUL, trim, lowercase ASCII or shorten on top of it. excerpt decodes only a bounded
 * prefix, then counts characters by skipping continuation bytes.
 */
#include "Basics/Text.hpp"

#include <algorithm>
#include <cstdint>

namespace fennik {

std::string decodeUTF8Lossy(std::string_view bytes) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const uint8_t*>(bytes.data());
    size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        uint8_t b = s[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        // Expected length and the allowed range of the second byte.
        size_t need = 0;
        // The UTF-8 standard narrows the second byte in four cases. E0 needs A0–BF, which rules
        // out overlong three-byte forms. ED needs 80–9F, which rules out surrogates. F0 needs
        // 90–BF, which rules out overlong four-byte forms. F4 needs 80–8F, which keeps code points
        // below U+110000.
        uint8_t lo = 0x80, hi = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) {
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            need = 2;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            out.append(kReplacement);
            ++i;
            continue;
        }
        // Take the longest valid prefix; an incomplete sequence is one
        // replacement character.
        size_t j = i + 1;
        size_t got = 0;
        while (got < need && j < n) {
            uint8_t c = s[j];
            uint8_t l = got == 0 ? lo : 0x80;
            uint8_t h = got == 0 ? hi : 0xBF;
            if (c < l || c > h) break;
            ++j;
            ++got;
        }
        if (got == need) {
            out.append(bytes.substr(i, need + 1));
        } else {
            out.append(kReplacement);
        }
        // Resuming at j lets a byte that broke a sequence be read again as a possible start: E2 82
        // 41 gives one U+FFFD, then 'A'.
        i = j;
    }
    return out;
}

std::string_view untilNUL(std::string_view bytes) {
    size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

std::string_view trimSpacesAndTabs(std::string_view text) {
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string_view::npos) return {};
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

std::string headerText(std::string_view field) {
    std::string decoded = decodeUTF8Lossy(untilNUL(field));
    return std::string(trimSpacesAndTabs(decoded));
}

std::string asciiLowercased(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

std::string excerpt(std::string_view text, size_t maxCharacters) {
    // A character is at most 4 bytes, so the first 4 · max + 4 bytes hold
    // every character kept and tell whether anything follows.
    const size_t look = maxCharacters > (SIZE_MAX - 4) / 4 ? text.size() : 4 * maxCharacters + 4;
    const bool longInBytes = text.size() > look;
    std::string decoded = decodeUTF8Lossy(text.substr(0, std::min(text.size(), look)));
    size_t characters = 0;
    size_t cut = 0;
    while (cut < decoded.size() && characters < maxCharacters) {
        ++cut;
        while (cut < decoded.size() && (static_cast<unsigned char>(decoded[cut]) & 0xC0) == 0x80) ++cut;
        ++characters;
    }
    if (cut >= decoded.size() && !longInBytes) return decoded;
    decoded.resize(cut);
    decoded.append("\xE2\x80\xA6"); // …
    return decoded;
}

} // namespace fennik
