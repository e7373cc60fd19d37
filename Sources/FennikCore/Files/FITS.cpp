/*
 * Reads and writes FITS images. A header is scanned in 2880-byte blocks of 80-character cards
 * until END, and only the keywords applyCard knows are copied into a FITSHeader. dataOffset then
 * points at the block after END, and readFITSPhysical decodes the big-endian samples from there,
 * applying BZERO and BSCALE. Writing builds each card with fitsCard, pads header and data to whole
 * blocks and stores the file atomically. Running out of memory while reading gives an absent
 * result, not an exception.
 */
#include "Files/FITS.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/ImageError.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"
#include "Files/ReadOnlyFile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

namespace fennik {

namespace {

// One block holds 36 cards of 80 characters. Reading gives up after kMaxHeaderBlocks blocks (576
// 000 bytes) without an END card.
constexpr int64_t kBlock = 2880;
constexpr int64_t kCard = 80;
constexpr int kMaxHeaderBlocks = 200;

// The code points of valid UTF-8 text (as decodeUTF8Lossy gives it).
std::u32string codePoints(std::string_view utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const uint8_t*>(utf8.data());
    size_t n = utf8.size();
    // Each character is decoded from its lead byte alone, without checking the continuation bytes,
    // which relies on valid input. For example, C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
    for (size_t i = 0; i < n;) {
        uint8_t b = s[i];
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        ++i;
        for (int k = 0; k < extra && i < n; ++k, ++i) c = (c << 6) | (s[i] & 0x3F);
        out.push_back(c);
    }
    return out;
}

bool isBlank(char32_t c) { return c == U' ' || c == U'\t'; }

// Only spaces and tabs are removed, so other control characters stay in a value.
std::u32string trimmed(std::u32string_view t) {
    size_t a = 0, b = t.size();
    while (a < b && isBlank(t[a])) ++a;
    while (b > a && isBlank(t[b - 1])) --b;
    return std::u32string(t.substr(a, b - a));
}

// Header values are ASCII in every valid file; anything else cannot match a
// number and is kept only as replacement text.
std::string narrow(std::u32string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char32_t c : t) {
        // Re-encodes each code point as UTF-8 by its range: one byte below 0x80, two below 0x800,
        // three below 0x10000, else four. ASCII text therefore comes back byte for byte.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

// The value of a card: the text from its 11th character. A string value (its
// first non-blank character a quote) runs to the closing quote, a doubled
// quote standing for one; any other value ends at a "/" comment.
std::string cardValue(std::u32string_view field) {
    size_t start = 0;
    while (start < field.size() && isBlank(field[start])) ++start;
    // An unterminated string takes the rest of the field. Blanks inside the quotes are trimmed, so
    // 'RGGB    ' gives RGGB.
    if (start < field.size() && field[start] == U'\'') {
        std::u32string text;
        for (size_t i = start + 1; i < field.size(); ++i) {
            if (field[i] == U'\'') {
                if (i + 1 < field.size() && field[i + 1] == U'\'') {
                    text.push_back(U'\'');
                    ++i;
                    continue;
                }
                break;
            }
            text.push_back(field[i]);
        }
        return narrow(trimmed(text));
    }
    // For example, "  42 / gain" gives "42"; without a slash the whole field is the value.
    size_t slash = field.find(U'/');
    return narrow(trimmed(field.substr(0, slash == std::u32string_view::npos ? field.size() : slash)));
}

void applyCard(FITSHeader& h, std::string_view key, const std::string& value) {
    // A value that does not parse sets the keyword's default instead of keeping an earlier value,
    // so "NAXIS = x" sets naxis to 2. An empty text clears the field, unknown keys are ignored and
    // a repeated key takes the last value.
    auto setInt = [&](int64_t& field, int64_t fallback) { field = parseDecimalInteger(value).value_or(fallback); };
    auto setReal = [&](double& field, double fallback) { field = parseDecimalReal(value).value_or(fallback); };
    auto setText = [&](std::optional<std::string>& field) {
        field = value.empty() ? std::nullopt : std::optional<std::string>(value);
    };
    if (key == "BITPIX") setInt(h.bitpix, 16);
    else if (key == "NAXIS") setInt(h.naxis, 2);
    else if (key == "NAXIS1") setInt(h.naxis1, 0);
    else if (key == "NAXIS2") setInt(h.naxis2, 0);
    else if (key == "NAXIS3") setInt(h.naxis3, 1);
    else if (key == "BZERO") setReal(h.bzero, 0);
    else if (key == "BSCALE") setReal(h.bscale, 1);
    else if (key == "BAYERPAT") setText(h.bayerpat);
    else if (key == "ROWORDER") setText(h.roworder);
    else if (key == "INSTRUME") setText(h.instrument);
    else if (key == "DATE-OBS") setText(h.dateObs);
}


uint64_t bigEndianAt(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    // Bytes are added most significant first: for 2 bytes, 0x12 0x34 gives 0x1234. Callers pass 1,
    // 2, 4 or 8 bytes, so the value fits in 64 bits.
    for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
    return v;
}

// The 80 output bytes of one card's characters: 32 … 126 as themselves,
// everything else "?".
void appendCardBytes(std::string& out, std::u32string_view card) {
    for (char32_t c : card) out.push_back(c >= 32 && c <= 126 ? static_cast<char>(c) : '?');
}

// Characters left for the value after "KEYWORD = ".
constexpr size_t valueRoom = 70;

// A real as FITS writes it: the shortest text that reads back to the value,
// the exponent with "E" and its mantissa with a decimal point.
std::string realText(double value) {
    std::string text = shortestText(value);
    const size_t e = text.find('e');
    // Only text with an exponent is changed, e.g. "1e20" becomes "1.0E20"; plain decimals are
    // returned as they are.
    if (e == std::string::npos) return text;
    text[e] = 'E';
    if (text.find('.') == std::string::npos) text.insert(e, ".0");
    return text;
}

} // namespace

SERColor bayer(const std::optional<std::string>& text) {
    if (!text) return SERColor::mono;
    // Matching happens after ASCII upper-casing, so "rggb" also counts; an absent or unknown
    // pattern reads as mono.
    std::string upper = *text;
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    if (upper == "RGGB") return SERColor::rggb;
    if (upper == "GRBG") return SERColor::grbg;
    if (upper == "GBRG") return SERColor::gbrg;
    if (upper == "BGGR") return SERColor::bggr;
    return SERColor::mono;
}

SERColor FITSHeader::color() const {
    // Three planes decide the colour whatever BAYERPAT says.
    if (naxis3 == 3) return SERColor::rgb;
    return bayer(bayerpat);
}

std::optional<FITSHeader> parseFITSHeader(const std::filesystem::path& url) {
    return parseFITSHeader(ReadOnlyFile(url));
}

std::optional<FITSHeader> parseFITSHeader(const ReadOnlyFile& file) try {
    if (!file.isOpen()) return std::nullopt;
    FITSHeader h;
    std::string block(static_cast<size_t>(kBlock), '\0');
    for (int b = 0; b < kMaxHeaderBlocks; ++b) {
        // A short read before END, including a file smaller than one block, means there is no
        // header.
        if (!file.readAt(b * kBlock, block.data(), kBlock)) return std::nullopt;
        for (int64_t c = 0; c < kBlock / kCard; ++c) {
            // Each 80-byte slice is decoded on its own, so a bad byte in one card cannot shift the
            // positions inside the next.
            std::u32string card = codePoints(decodeUTF8Lossy(std::string_view(block).substr(c * kCard, kCard)));
            std::string key = narrow(trimmed(std::u32string_view(card).substr(0, std::min<size_t>(8, card.size()))));
            // END is recognised by its keyword alone, and the data starts at the next block: END
            // in the first block gives dataOffset 2880.
            if (key == "END") {
                h.dataOffset = (b + 1) * kBlock;
                return h;
            }
            // Cards without "=" in the ninth column, such as comments or blank cards, are skipped;
            // the value starts at the eleventh.
            if (card.size() < 10 || card[8] != U'=') continue;
            applyCard(h, key, cardValue(std::u32string_view(card).substr(10)));
        }
    }
    return std::nullopt;
} catch (const std::bad_alloc&) {
    return std::nullopt;  // an image too large for this machine reads as absent
}

int fitsSampleBytes(int64_t bitpix) {
    switch (bitpix) {
    case 8: return 1;
    case 16: return 2;
    case 32: case -32: return 4;
    case -64: return 8;
    // 0 marks an unsupported BITPIX, which both callers below treat as unreadable.
    default: return 0;
    }
}

std::optional<int64_t> fitsDataBytes(const FITSHeader& header) {
    const int bytes = fitsSampleBytes(header.bitpix);
    if (bytes == 0) return std::nullopt;
    // A third axis counts only from 2 upward, so NAXIS3 of 0 or 1 means one plane. For example,
    // 1000 × 800 × 3 at BITPIX -32 gives 9 600 000 bytes.
    return checkedProduct({header.naxis1, header.naxis2, header.naxis3 >= 2 ? header.naxis3 : 1, bytes});
}

std::optional<std::vector<double>> readFITSPhysical(const std::filesystem::path& url, const FITSHeader& header) try {
    const int bytes = fitsSampleBytes(header.bitpix);
    if (bytes == 0) return std::nullopt;
    auto count = checkedProduct({header.naxis1, header.naxis2, header.naxis3 >= 2 ? header.naxis3 : 1});
    if (!count) return std::nullopt;
    auto byteCount = checkedMul(*count, bytes);
    if (!byteCount) return std::nullopt;

    ReadOnlyFile file(url);
    if (!file.isOpen()) return std::nullopt;
    auto fileSize = file.size();
    // Only the samples themselves must lie inside the file; the padding after them is not
    // required.
    if (!fileSize || !rangeFits(header.dataOffset, *byteCount, *fileSize)) return std::nullopt;

    std::vector<uint8_t> raw(static_cast<size_t>(*byteCount));
    if (!file.readAt(header.dataOffset, raw.data(), *byteCount)) return std::nullopt;

    std::vector<double> values(static_cast<size_t>(*count));
    const uint8_t* p = raw.data();
    // BITPIX 8 is read unsigned, 16 and 32 as two's-complement signed, -32 as a float. The default
    // branch is -64, because fitsSampleBytes admitted only these five values.
    for (size_t i = 0; i < values.size(); ++i, p += bytes) {
        uint64_t v = bigEndianAt(p, bytes);
        switch (header.bitpix) {
        case 8: values[i] = static_cast<double>(v); break;
        case 16: values[i] = static_cast<int16_t>(static_cast<uint16_t>(v)); break;
        case 32: values[i] = static_cast<int32_t>(static_cast<uint32_t>(v)); break;
        case -32: values[i] = std::bit_cast<float>(static_cast<uint32_t>(v)); break;
        default: values[i] = std::bit_cast<double>(v); break;
        }
    }
    // This is skipped for identity scaling; otherwise, for example, BZERO 32768 with a stored
    // -32768 gives 0.
    if (header.bzero != 0 || header.bscale != 1) {
        for (double& v : values) v = header.bzero + header.bscale * v;
    }
    return values;
} catch (const std::bad_alloc&) {
    return std::nullopt;  // an image too large for this machine reads as absent
}

std::string fitsCard(std::string_view key, std::string_view value, std::string_view comment) {
    std::u32string card;
    std::u32string k = codePoints(decodeUTF8Lossy(key));
    for (char32_t& c : k) {
        if (c >= U'a' && c <= U'z') c = c - U'a' + U'A';
    }
    // The keyword is upper-cased for ASCII letters, cut to 8 and padded to 8 with spaces, so "= "
    // puts the value at column 11.
    k.resize(std::min<size_t>(k.size(), 8));
    k.resize(8, U' ');
    card += k;
    card += U"= ";

    std::u32string v = codePoints(decodeUTF8Lossy(value));
    // A value that starts with a quote is taken as already quoted, and its first and last
    // characters are dropped as the enclosing quotes.
    if (!v.empty() && v.front() == U'\'') {
        // The text between the enclosing quotes, each quote inside doubled;
        // cut to 66 characters, never between the two quotes of a pair.
        std::u32string_view inner(v);
        inner.remove_prefix(1);
        if (!inner.empty()) inner.remove_suffix(1);
        std::u32string text;
        for (char32_t c : inner) {
            // A doubled pair is added whole or not at all: with 65 characters kept, a quote
            // needing 2 more ends the text at 65.
            size_t need = c == U'\'' ? 2 : 1;
            if (text.size() + need > 66) break;
            text.append(need, c);
        }
        // A short string is padded to 8 characters inside its quotes and then left-aligned in 20
        // columns; other values are right-aligned in 20.
        if (text.size() < 8) text.resize(8, U' ');
        std::u32string quoted = U"'" + text + U"'";
        if (quoted.size() < 20) quoted.resize(20, U' ');
        card += quoted;
    } else {
        if (v.size() > valueRoom) {
            // A number too long for the card (a fixed-point text of a huge
            // value) goes in the shortest form that reads back to the same
            // value; cut, it would be a different number.
            if (const std::optional<double> number = parseDecimalReal(value)) v = codePoints(realText(*number));
        }
        if (v.size() < 20) v.insert(0, 20 - v.size(), U' ');
        card += v;
    }

    // The comment is added only when " / " can start by column 77, and the cut to 80 then shortens
    // a long comment.
    if (!comment.empty() && card.size() <= 76) {
        card += U" / ";
        card += codePoints(decodeUTF8Lossy(comment));
    }
    card.resize(std::min<size_t>(card.size(), 80));
    card.resize(80, U' ');
    std::string out;
    out.reserve(80);
    // Characters outside printable ASCII leave as "?", so the card is exactly 80 bytes.
    appendCardBytes(out, card);
    return out;
}

namespace FITSWriter {

void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, std::span<const FITSKeyword> keywords) {
    auto count = checkedProduct({width, height, channels});
    // The sample count must match exactly and at least one channel is needed; any count other than
    // 1 writes a third axis.
    if (!count || channels < 1 || static_cast<uint64_t>(*count) != planar.size()) {
        throw ImageError("Invalid data count");
    }

    std::string header;
    header += fitsCard("SIMPLE", "T", "conforms to FITS standard");
    header += fitsCard("BITPIX", "-32", "32-bit floating point");
    header += fitsCard("NAXIS", channels != 1 ? "3" : "2", "number of axes");
    header += fitsCard("NAXIS1", intText(width), "");
    header += fitsCard("NAXIS2", intText(height), "");
    if (channels > 1) header += fitsCard("NAXIS3", intText(channels), "");
    header += fitsCard("EXTEND", "T", "may contain extensions");
    header += fitsCard("ROWORDER", "'TOP-DOWN'", "row order");
    for (const auto& k : keywords) header += fitsCard(k.key, k.value, k.comment);
    // After END the header is padded with spaces to a whole block: 12 cards are 960 bytes and pad
    // to 2880.
    header += "END" + std::string(77, ' ');
    if (header.size() % kBlock != 0) header.resize((header.size() / kBlock + 1) * kBlock, ' ');

    uint64_t dataBytes = planar.size() * 4;
    // Four bytes per sample, padded with zeros to a whole block: 1000 samples are 4000 bytes and
    // take 5760.
    uint64_t paddedData = (dataBytes + kBlock - 1) / kBlock * kBlock;
    std::vector<uint8_t> file(header.size() + paddedData, 0);
    std::memcpy(file.data(), header.data(), header.size());
    uint8_t* out = file.data() + header.size();
    for (float f : planar) {
        // Each float's bits are stored most significant byte first, the order readFITSPhysical
        // reads back.
        uint32_t bits = std::bit_cast<uint32_t>(f);
        out[0] = static_cast<uint8_t>(bits >> 24);
        out[1] = static_cast<uint8_t>(bits >> 16);
        out[2] = static_cast<uint8_t>(bits >> 8);
        out[3] = static_cast<uint8_t>(bits);
        out += 4;
    }
    writeFileAtomically(url, std::as_bytes(std::span(file)));
}

} // namespace FITSWriter

} // namespace fennik
