/*
 * Collects TIFF entries as little-endian byte runs, and build turns them into one file: the
 * directory sorted by tag, then the values too long for an entry, then the strip. entries stays in
 * adding order. build stable-sorts pointers, so entries with the same tag keep that order, and any
 * StripOffsets entry added is dropped in favour of the one build makes.
 */
#include "Files/TIFFBuilder.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/Text.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace fennik {

namespace {

// Low byte first: 0x1234 becomes 34 12.
void append16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

void append32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

constexpr uint16_t kStripOffsets = 273;

} // namespace

// Only the six codes of T are accepted; 6 to 9 and anything above 10 give nothing.
std::optional<TIFFBuilder::T> TIFFBuilder::typeFromRaw(uint16_t raw) {
    switch (raw) {
    case 1: return T::byte;
    case 2: return T::ascii;
    case 3: return T::short_;
    case 4: return T::long_;
    case 5: return T::rational;
    case 10: return T::srational;
    default: return std::nullopt;
    }
}

// Three values make 6 bytes, which build then stores after the directory.
void TIFFBuilder::short_(uint16_t tag, std::span<const uint16_t> values) {
    Entry e{tag, T::short_, static_cast<int64_t>(values.size()), {}};
    for (uint16_t v : values) append16(e.bytes, v);
    entries.push_back(std::move(e));
}

void TIFFBuilder::long_(uint16_t tag, std::span<const uint32_t> values) {
    Entry e{tag, T::long_, static_cast<int64_t>(values.size()), {}};
    for (uint32_t v : values) append32(e.bytes, v);
    entries.push_back(std::move(e));
}

void TIFFBuilder::byte(uint16_t tag, std::span<const uint8_t> values) {
    entries.push_back({tag, T::byte, static_cast<int64_t>(values.size()), {values.begin(), values.end()}});
}

// A byte of 0xC0 or more becomes '?', and bytes 0x80 to 0xBF are dropped. So a two-byte character
// such as C3 A9 gives a single '?'. DEL (0x7F) is dropped along with the control characters.
std::string TIFFBuilder::printableASCII(std::string_view text) {
    const std::string decoded = decodeUTF8Lossy(text);
    std::string out;
    out.reserve(decoded.size());
    for (char ch : decoded) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 0x20 && c < 0x7F) {
            out.push_back(ch);
        } else if (c >= 0xC0) {
            out.push_back('?');  // the first byte of a character beyond ASCII
        }
        // Control characters and the following bytes of a character are left out.
    }
    return out;
}

void TIFFBuilder::ascii(uint16_t tag, std::string_view text) {
    const std::string printable = printableASCII(text);
    // The count includes the terminating zero: "abc" gives count 4 and the bytes 61 62 63 00,
    // small enough to sit in the entry itself.
    Entry e{tag, T::ascii, static_cast<int64_t>(printable.size() + 1), {printable.begin(), printable.end()}};
    e.bytes.push_back(0);
    entries.push_back(std::move(e));
}

// The denominator is always 10000, so 1.23456 becomes 12346/10000. NaN becomes 0, values beyond
// the 32-bit range are clamped, and negative values become 0 when unsigned. A signed -1.5 is
// stored as the two's complement of -15000.
void TIFFBuilder::rational(uint16_t tag, std::span<const double> values, bool isSigned) {
    Entry e{tag, isSigned ? T::srational : T::rational, static_cast<int64_t>(values.size()), {}};
    for (double x : values) {
        double r = std::round(x * 10000.0);  // halves away from zero
        uint32_t numerator;
        if (isSigned) {
            r = std::isnan(r) ? 0 : std::clamp(r, double(std::numeric_limits<int32_t>::min()),
                                              double(std::numeric_limits<int32_t>::max()));
            numerator = static_cast<uint32_t>(static_cast<int32_t>(r));
        } else {
            r = std::isnan(r) ? 0 : std::clamp(r, 0.0, double(std::numeric_limits<uint32_t>::max()));
            numerator = static_cast<uint32_t>(r);
        }
        append32(e.bytes, numerator);
        append32(e.bytes, 10000);
    }
    entries.push_back(std::move(e));
}

std::vector<uint8_t> TIFFBuilder::build(std::span<const uint8_t> strip) const {
    std::vector<const Entry*> sorted;
    for (const auto& e : entries) {
        if (e.tag != kStripOffsets) sorted.push_back(&e);
    }
    // A placeholder: the real strip offset is written in its place when the directory is emitted.
    const Entry stripOffsets{kStripOffsets, T::long_, 1, {0, 0, 0, 0}};
    sorted.push_back(&stripOffsets);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->tag < b->tag; });

    // The header takes 8 bytes, the entry count 2, each entry 12 and the next-directory offset 4.
    // With ten entries, the first extra byte falls at 134.
    const int64_t first = 14 + 12 * static_cast<int64_t>(sorted.size());
    std::vector<uint8_t> extra;
    std::vector<int64_t> offsets(sorted.size(), -1);
    for (size_t i = 0; i < sorted.size(); ++i) {
        // Values of up to four bytes go in the entry itself, left-aligned and zero-padded.
        if (sorted[i]->bytes.size() <= 4) continue;
        // first is always even (14 + 12n), so padding extra keeps every stored value at an even
        // offset.
        if (extra.size() % 2 != 0) extra.push_back(0);
        offsets[i] = first + static_cast<int64_t>(extra.size());
        extra.insert(extra.end(), sorted[i]->bytes.begin(), sorted[i]->bytes.end());
    }
    if (extra.size() % 2 != 0) extra.push_back(0);
    const int64_t stripOffset = first + static_cast<int64_t>(extra.size());
    // Keeps the whole file within 4,294,967,294 bytes, so that the strip offset and the sizes fit
    // the 32-bit fields.
    if (static_cast<int64_t>(strip.size()) > 4294967294LL - stripOffset) {
        throw FennikError(L("Datei > 4 GB, für TIFF/DNG zu groß"));
    }

    std::vector<uint8_t> out;
    out.reserve(static_cast<size_t>(stripOffset) + strip.size());
    // II marks little-endian, 42 is the TIFF version, and the directory follows at offset 8.
    out.push_back(0x49);
    out.push_back(0x49);
    append16(out, 42);
    append32(out, 8);
    append16(out, static_cast<uint16_t>(sorted.size()));
    for (size_t i = 0; i < sorted.size(); ++i) {
        const Entry& e = *sorted[i];
        append16(out, e.tag);
        append16(out, static_cast<uint16_t>(e.type));
        append32(out, static_cast<uint32_t>(e.count));
        if (e.tag == kStripOffsets) {
            append32(out, static_cast<uint32_t>(stripOffset));
        } else if (offsets[i] >= 0) {
            append32(out, static_cast<uint32_t>(offsets[i]));
        } else {
            uint8_t field[4] = {0, 0, 0, 0};
            std::memcpy(field, e.bytes.data(), e.bytes.size());
            out.insert(out.end(), field, field + 4);
        }
    }
    // A zero next-directory offset: the file has a single directory.
    append32(out, 0);
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), strip.begin(), strip.end());
    return out;
}

} // namespace fennik
