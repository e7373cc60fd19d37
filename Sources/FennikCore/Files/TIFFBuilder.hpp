#pragma once
// A little-endian TIFF file with one image file directory and one strip,
// built from a list of entries: entries are written in tag order, values of
// more than four bytes after the directory (each at an even offset), then the
// strip.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

struct TIFFBuilder {
    // The TIFF field types used.
    enum class T : uint16_t { byte = 1, ascii = 2, short_ = 3, long_ = 4, rational = 5, srational = 10 };
    static std::optional<T> typeFromRaw(uint16_t raw);

    struct Entry {
        uint16_t tag = 0;
        T type = T::byte;
        int64_t count = 0;           // number of values
        std::vector<uint8_t> bytes;  // the values, little-endian
    };

    std::vector<Entry> entries;  // in the order added

    void short_(uint16_t tag, std::span<const uint16_t> values);
    void long_(uint16_t tag, std::span<const uint32_t> values);
    void byte(uint16_t tag, std::span<const uint8_t> values);
    // The text as printableASCII gives it and a terminating zero byte.
    void ascii(uint16_t tag, std::string_view text);
    // What an ASCII field may hold of a text: its printable ASCII characters;
    // control characters are left out and every other character (or byte
    // that is no UTF-8) becomes '?'.
    static std::string printableASCII(std::string_view text);
    // Each value as round(x × 10000) / 10000 (halves away from zero).
    void rational(uint16_t tag, std::span<const double> values, bool isSigned);

    // The complete file with `strip` as the pixel data; the StripOffsets entry
    // (tag 273) is made here. Throws FennikError when the file would pass
    // 4 GB.
    std::vector<uint8_t> build(std::span<const uint8_t> strip) const;
};

} // namespace fennik
