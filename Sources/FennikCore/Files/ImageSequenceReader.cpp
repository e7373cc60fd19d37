#include "Files/ImageSequenceReader.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/Date.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/SameColourFill.hpp"
#include "Basics/Text.hpp"
#include "Files/ImageDecoder.hpp"
#include "Files/ReadOnlyFile.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <map>
#include <fcntl.h>
#include <new>
#include <type_traits>
#include <sys/stat.h>

namespace fennik {

static_assert(std::endian::native == std::endian::little, "frames are delivered as little-endian samples");

namespace {

using Kind = ImageSequenceReader::Kind;

// The frame files by lower-cased extension; anything else is no frame.
std::optional<Kind> fileType(const std::filesystem::path& path) {
    std::string ext = asciiLowercased(path.extension().string());
    if (ext.size() < 2) return std::nullopt;
    ext.erase(0, 1);
    for (const ImageSequenceReader::FrameFormat& format : ImageSequenceReader::frameFormats()) {
        if (std::find(format.extensions.begin(), format.extensions.end(), ext) == format.extensions.end()) continue;
        if (format.name == "FITS") return Kind::fits;
        if (format.name == "XISF") return Kind::xisf;
        return Kind::image;
    }
    return std::nullopt;
}

// The folder's frame files, hidden files (names beginning with a dot) and
// everything but regular files left out; empty when the folder cannot be
// listed.
template <class Entry>
std::vector<Entry> listFrames(const std::filesystem::path& folder) {
    std::vector<Entry> entries;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    if (ec) return entries;
    for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        auto type = fileType(it->path());
        if (!type) continue;
        // A folder or a FIFO of that name is no frame (a FIFO would hang the
        // reads); a link to a regular file is followed.
        std::error_code statusError;
        if (!it->is_regular_file(statusError)) continue;
        entries.push_back({std::move(name), it->path(), *type});
    }
    return entries;
}

// The next character of a file name: a UTF-8 sequence as its code point, an
// invalid byte as itself above the Unicode range.
char32_t nextCharacter(std::string_view s, size_t& i) {
    const auto b0 = static_cast<uint8_t>(s[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    const size_t extra = (b0 >= 0xC2 && b0 <= 0xDF) ? 1 : (b0 >= 0xE0 && b0 <= 0xEF) ? 2
                       : (b0 >= 0xF0 && b0 <= 0xF4) ? 3 : 0;
    char32_t c = extra == 1 ? (b0 & 0x1F) : extra == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    bool valid = extra > 0 && i + extra < s.size();
    for (size_t k = 1; valid && k <= extra; ++k) {
        const auto b = static_cast<uint8_t>(s[i + k]);
        valid = (b & 0xC0) == 0x80;
        c = (c << 6) | (b & 0x3F);
    }
    if (!valid) {
        ++i;
        return 0x110000 + b0;
    }
    i += extra + 1;
    return c;
}

// Lower case for the letters of the Latin, Greek and Cyrillic alphabets.
char32_t folded(char32_t c) {
    if (c >= U'A' && c <= U'Z') return c + 32;
    if (c < 0xC0) return c;
    if (c <= 0xDE) return c == 0xD7 ? c : c + 32;
    if (c >= 0x100 && c <= 0x17F) {
        const bool evenUpper = (c <= 0x137 && c != 0x130 && c != 0x131) || (c >= 0x14A && c <= 0x177);
        const bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        if ((evenUpper && c % 2 == 0) || (oddUpper && c % 2 == 1)) return c + 1;
        return c;
    }
    if (c >= 0x391 && c <= 0x3AB && c != 0x3A2) return c + 32;
    if (c >= 0x410 && c <= 0x42F) return c + 32;
    if (c >= 0x400 && c <= 0x40F) return c + 80;
    return c;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// −1, 0 or 1: the natural, case-insensitive order of two names.
int naturalCompare(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            const size_t ai = i, bj = j;
            while (i < a.size() && isDigit(a[i])) ++i;
            while (j < b.size() && isDigit(b[j])) ++j;
            std::string_view da = a.substr(ai, i - ai), db = b.substr(bj, j - bj);
            while (da.size() > 1 && da[0] == '0') da.remove_prefix(1);
            while (db.size() > 1 && db[0] == '0') db.remove_prefix(1);
            if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
            if (int c = da.compare(db); c != 0) return c < 0 ? -1 : 1;
            continue;
        }
        const char32_t ca = folded(nextCharacter(a, i));
        const char32_t cb = folded(nextCharacter(b, j));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    if (i < a.size()) return 1;
    if (j < b.size()) return -1;
    return 0;
}

bool digits(std::string_view s, size_t at, size_t count) {
    if (at + count > s.size()) return false;
    for (size_t k = at; k < at + count; ++k) {
        if (!isDigit(s[k])) return false;
    }
    return true;
}

int number(std::string_view s, size_t at, size_t count) {
    int v = 0;
    for (size_t k = at; k < at + count; ++k) v = v * 10 + (s[k] - '0');
    return v;
}

// Ends with a zone offset: [+-]\d\d:?\d\d
bool endsWithZoneOffset(std::string_view s) {
    const size_t n = s.size();
    if (n >= 5 && (s[n - 5] == '+' || s[n - 5] == '-') && digits(s, n - 4, 4)) return true;
    return n >= 6 && (s[n - 6] == '+' || s[n - 6] == '-') && digits(s, n - 5, 2) && s[n - 3] == ':' &&
           digits(s, n - 2, 2);
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int daysInMonth(int y, int m) {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : days[m - 1];
}

// The creation ("birth") time of a file where the file system keeps one.
std::optional<Date> creationDate(const std::filesystem::path& path) {
    struct statx st {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME, &st) != 0 || (st.stx_mask & STATX_BTIME) == 0) {
        return std::nullopt;
    }
    return dateFromUnixSeconds(static_cast<double>(st.stx_btime.tv_sec) +
                               static_cast<double>(st.stx_btime.tv_nsec) * 1e-9);
}

std::optional<std::string> keyword(const XISFImage& image, const std::string& name) {
    auto it = image.keywords.find(name);
    if (it == image.keywords.end()) return std::nullopt;
    return it->second;
}


// Frame data is read and converted in pieces of about this many bytes, so
// that no frame-sized buffer is needed beside the caller's.
constexpr int64_t kChunkBytes = int64_t(1) << 18;

inline uint16_t swapped(uint16_t v) { return __builtin_bswap16(v); }
inline uint32_t swapped(uint32_t v) { return __builtin_bswap32(v); }
inline uint64_t swapped(uint64_t v) { return __builtin_bswap64(v); }

template <typename T>
inline T loadBigEndian(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return swapped(v);
}

template <int Bitpix>
inline double fitsValue(const uint8_t* p) {
    if constexpr (Bitpix == 8) {
        return p[0];
    } else if constexpr (Bitpix == 16) {
        return static_cast<int16_t>(loadBigEndian<uint16_t>(p));
    } else if constexpr (Bitpix == 32) {
        return static_cast<int32_t>(loadBigEndian<uint32_t>(p));
    } else if constexpr (Bitpix == -32) {
        return std::bit_cast<float>(loadBigEndian<uint32_t>(p));
    } else {
        return std::bit_cast<double>(loadBigEndian<uint64_t>(p));
    }
}

} // namespace

// Whether a float frame is on the 0 … 1 scale, from its rows fed plane by
// plane (either order of the rows gives the same answer): the largest value
// of each plane after a 3 × 3 median, that is the largest value five samples
// of some 3 × 3 window reach, is at most 1.5; in a plane narrower or lower
// than three samples, its largest value. Hot pixels, even in small clusters,
// and values that are not finite cannot decide; a planet of a few pixels
// across can, however dark the sky around it. Nothing when the frame holds no
// finite value other than 0 (a closed shutter, a dropped frame), which
// cannot tell.
class FloatScaleEvidence {
public:
    static constexpr double unitLimit = 1.5;
    // One value's mark: 1 when it is finite and above the limit. (Wider than
    // a byte, so that writing it cannot alias the conversion's state.)
    using Mark = uint32_t;

    FloatScaleEvidence(size_t width, size_t height)
        : width_(width), small_(width < 3 || height < 3), rows_(3 * width), columns_(width) {}

    // What one row holds: a finite value other than 0, a mark.
    struct RowNote {
        bool signal = false;
        bool marked = false;
    };

    void startPlane() {
        std::fill(rows_.begin(), rows_.end(), uint8_t{0});
        std::fill(columns_.begin(), columns_.end(), uint8_t{0});
        std::fill(std::begin(slotMarked_), std::end(slotMarked_), false);
        rowCount_ = 0;
    }

    // Notes value `v` in the row's note.
    static void noteValue(double v, RowNote& note) {
        const bool finite = std::isfinite(v);
        note.marked |= finite && v > unitLimit;
        note.signal |= finite && v != 0;
    }
    // The same, and marks it in `above`.
    static void mark(double v, Mark& above, RowNote& note) {
        const bool finite = std::isfinite(v);
        const bool high = finite && v > unitLimit;
        above = high;
        note.marked |= high;
        note.signal |= finite && v != 0;
    }

    // The next row of the plane, noted by noteValue() or mark(); `above` is read
    // only when the row has a mark, and must then be marked by mark().
    void addRow(const Mark* above, RowNote note) {
        signal_ |= note.signal;
        if (wide_) return;
        if (small_) {
            wide_ = note.marked;
            return;
        }
        // Rows without a mark leave the column counts as they are; most
        // frames of a 0 … 1 folder have none.
        const size_t slotIndex = rowCount_ % 3, w = width_;
        uint8_t* slot = rows_.data() + slotIndex * w;
        uint8_t* columns = columns_.data();
        if (note.marked) {
            for (size_t c = 0; c < w; ++c) {
                columns[c] = static_cast<uint8_t>(columns[c] - slot[c] + above[c]);
                slot[c] = static_cast<uint8_t>(above[c]);
            }
        } else if (slotMarked_[slotIndex]) {
            for (size_t c = 0; c < w; ++c) {
                columns[c] = static_cast<uint8_t>(columns[c] - slot[c]);
                slot[c] = 0;
            }
        }
        slotMarked_[slotIndex] = note.marked;
        if (++rowCount_ < 3 || !(slotMarked_[0] || slotMarked_[1] || slotMarked_[2])) return;
        bool found = false;
        for (size_t c = 1; c + 1 < w; ++c) found |= columns[c - 1] + columns[c] + columns[c + 1] >= 5;
        wide_ = found;
    }

    std::optional<bool> unitScale() const {
        if (!signal_) return std::nullopt;
        return !wide_;
    }

private:
    size_t width_;
    bool small_;
    std::vector<uint8_t> rows_;     // the last three rows' marks
    std::vector<uint8_t> columns_;  // per column, the marks in those rows
    bool slotMarked_[3] = {false, false, false};
    size_t rowCount_ = 0;
    bool signal_ = false;
    bool wide_ = false;
};

namespace {

// The same, of a frame's physical values in the file's order (planes one
// after the other).
std::optional<bool> onUnitScale(const std::vector<double>& values, size_t width, size_t height, size_t planes) {
    FloatScaleEvidence evidence(width, height);
    std::vector<FloatScaleEvidence::Mark> above(width);
    for (size_t p = 0; p < planes; ++p) {
        evidence.startPlane();
        for (size_t r = 0; r < height; ++r) {
            const double* row = values.data() + (p * height + r) * width;
            FloatScaleEvidence::RowNote note;
            for (size_t c = 0; c < width; ++c) FloatScaleEvidence::mark(row[c], above[c], note);
            evidence.addRow(above.data(), note);
        }
    }
    return evidence.unitScale();
}

struct FITSConversion {
    size_t width;
    size_t planes;
    double bzero, bscale, scale;
    // The frame's first sample, and where the positions of values that are
    // not finite go.
    const uint16_t* frame;
    std::vector<size_t>* nonFinite;
    // Where floating-point data gets the marks of its row for the scale's
    // evidence (nothing for other data).
    FloatScaleEvidence::Mark* above = nullptr;
    FloatScaleEvidence::RowNote* note = nullptr;
};

// How one row of FITS samples becomes 16-bit samples. The exact cases of
// unsigned 16-bit data (BZERO 32768), signed 16-bit data and 8-bit data skip
// the floating-point path; they give the same numbers.
enum class FITSRowKind { generic, unsigned16, signed16, byte, withEvidence };

template <int Bitpix, FITSRowKind Kind>
void convertFITSRow(const uint8_t* src, const FITSConversion& f, uint16_t* o) {
    constexpr size_t bytes = Bitpix == 8 ? 1 : Bitpix == 16 ? 2 : Bitpix == -64 ? 8 : 4;
    const bool physical = f.bzero != 0 || f.bscale != 1;
    const uint8_t* const row = src;
    FloatScaleEvidence::RowNote note;
    for (size_t c = 0; c < f.width; ++c, src += bytes) {
        uint16_t s;
        if constexpr (Kind == FITSRowKind::unsigned16) {
            s = static_cast<uint16_t>(loadBigEndian<uint16_t>(src) ^ 0x8000);
        } else if constexpr (Kind == FITSRowKind::signed16) {
            const auto v = static_cast<int16_t>(loadBigEndian<uint16_t>(src));
            s = static_cast<uint16_t>(v < 0 ? 0 : v);
        } else if constexpr (Kind == FITSRowKind::byte) {
            s = static_cast<uint16_t>(src[0] * 257);
        } else {
            double v = fitsValue<Bitpix>(src);
            if (physical) v = f.bzero + f.bscale * v;
            if (!std::isfinite(v)) [[unlikely]]
                f.nonFinite->push_back(static_cast<size_t>(o + c * f.planes - f.frame));
            if constexpr (Kind == FITSRowKind::withEvidence) FloatScaleEvidence::noteValue(v, note);
            s = ImageDecoder::toSample16(f.scale * v);
        }
        o[c * f.planes] = s;
    }
    if constexpr (Kind == FITSRowKind::withEvidence) {
        // The marks themselves only for a row that has one.
        if (note.marked) {
            for (size_t c = 0; c < f.width; ++c) {
                double v = fitsValue<Bitpix>(row + c * bytes);
                if (physical) v = f.bzero + f.bscale * v;
                FloatScaleEvidence::mark(v, f.above[c], note);
            }
        }
        *f.note = note;
    }
}

template <int Bitpix>
void convertFITSRow(const uint8_t* src, const FITSConversion& f, uint16_t* o) {
    if constexpr (Bitpix == 16) {
        if (f.bscale == 1 && f.scale == 1 && f.bzero == 32768) {
            return convertFITSRow<16, FITSRowKind::unsigned16>(src, f, o);
        }
        if (f.bscale == 1 && f.scale == 1 && f.bzero == 0) {
            return convertFITSRow<16, FITSRowKind::signed16>(src, f, o);
        }
    }
    if constexpr (Bitpix == 8) {
        if (f.bscale == 1 && f.bzero == 0 && f.scale == 257) return convertFITSRow<8, FITSRowKind::byte>(src, f, o);
    }
    if constexpr (Bitpix < 0) {
        if (f.above) return convertFITSRow<Bitpix, FITSRowKind::withEvidence>(src, f, o);
    }
    convertFITSRow<Bitpix, FITSRowKind::generic>(src, f, o);
}

using FITSRowConverter = void (*)(const uint8_t*, const FITSConversion&, uint16_t*);

FITSRowConverter fitsRowConverter(int64_t bitpix) {
    switch (bitpix) {
    case 8: return convertFITSRow<8>;
    case 16: return convertFITSRow<16>;
    case 32: return convertFITSRow<32>;
    case -32: return convertFITSRow<-32>;
    default: return convertFITSRow<-64>;
    }
}

enum class XISFFormat { u8, u16, u32, f32, f64 };

std::optional<XISFFormat> xisfFormat(const std::string& name) {
    if (name == "UInt8") return XISFFormat::u8;
    if (name == "UInt16") return XISFFormat::u16;
    if (name == "UInt32") return XISFFormat::u32;
    if (name == "Float32") return XISFFormat::f32;
    if (name == "Float64") return XISFFormat::f64;
    return std::nullopt;  // other integer widths, complex samples
}

struct XISFConversion {
    size_t pixels;
    size_t channels;
    bool planar;
    double low, range;
    // Where the positions of values that are not finite go.
    std::vector<size_t>* nonFinite;
};

// The sample at position `at` of the frame.
template <XISFFormat F, bool Swap>
inline uint16_t xisfSample(const uint8_t* p, const XISFConversion& x, size_t at) {
    using Word = std::conditional_t<F == XISFFormat::u8, uint8_t,
                                    std::conditional_t<F == XISFFormat::u16, uint16_t,
                                                       std::conditional_t<F == XISFFormat::f64, uint64_t, uint32_t>>>;
    Word v;
    std::memcpy(&v, p, sizeof(Word));
    if constexpr (Swap && sizeof(Word) > 1) v = swapped(v);
    if constexpr (F == XISFFormat::u8) {
        return static_cast<uint16_t>(v * 257);
    } else if constexpr (F == XISFFormat::u16) {
        return v;
    } else if constexpr (F == XISFFormat::u32) {
        // v ÷ 65537 rounded; never a half, as 65537 is odd.
        return static_cast<uint16_t>((uint64_t{v} + 32768) / 65537);
    } else {
        double value;
        if constexpr (F == XISFFormat::f32)
            value = static_cast<double>(std::bit_cast<float>(v));
        else
            value = std::bit_cast<double>(v);
        if (!std::isfinite(value)) [[unlikely]]
            x.nonFinite->push_back(at);
        return ImageDecoder::toSample16((value - x.low) / x.range * 65535);
    }
}

// Converts `count` samples of the data block, starting with sample `first`,
// from `src`.
template <XISFFormat F, bool Swap>
void convertXISF(const uint8_t* src, size_t first, size_t count, const XISFConversion& x, uint16_t* out) {
    constexpr size_t bytes = F == XISFFormat::u8 ? 1 : F == XISFFormat::u16 ? 2 : F == XISFFormat::f64 ? 8 : 4;
    if (!x.planar || x.channels == 1) {
        // Stored in the frame's own order.
        uint16_t* o = out + first;
        for (size_t j = 0; j < count; ++j) o[j] = xisfSample<F, Swap>(src + j * bytes, x, first + j);
        return;
    }
    size_t p = first / x.pixels, k = first % x.pixels;
    for (size_t j = 0; j < count; ++j) {
        const size_t at = k * x.channels + p;
        out[at] = xisfSample<F, Swap>(src + j * bytes, x, at);
        if (++k == x.pixels) {
            k = 0;
            ++p;
        }
    }
}

using XISFConverter = void (*)(const uint8_t*, size_t, size_t, const XISFConversion&, uint16_t*);

template <XISFFormat F>
XISFConverter xisfConverter(bool swap) {
    return swap ? convertXISF<F, true> : convertXISF<F, false>;
}

XISFConverter xisfConverter(XISFFormat format, bool swap) {
    switch (format) {
    case XISFFormat::u8: return xisfConverter<XISFFormat::u8>(swap);
    case XISFFormat::u16: return xisfConverter<XISFFormat::u16>(swap);
    case XISFFormat::u32: return xisfConverter<XISFFormat::u32>(swap);
    case XISFFormat::f32: return xisfConverter<XISFFormat::f32>(swap);
    case XISFFormat::f64: break;
    }
    return xisfConverter<XISFFormat::f64>(swap);
}

} // namespace

bool ImageSequenceReader::namePrecedes(std::string_view a, std::string_view b) {
    const int c = naturalCompare(a, b);
    if (c != 0) return c < 0;
    return a < b;
}

std::optional<Date> ImageSequenceReader::parseDate(std::string_view text) {
    std::string t(trimSpacesAndTabs(text));
    if (!t.ends_with('Z') && !endsWithZoneOffset(t)) t += 'Z';
    // YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh[:]mm)
    if (t.size() < 20 || !digits(t, 0, 4) || t[4] != '-' || !digits(t, 5, 2) || t[7] != '-' || !digits(t, 8, 2) ||
        t[10] != 'T' || !digits(t, 11, 2) || t[13] != ':' || !digits(t, 14, 2) || t[16] != ':' ||
        !digits(t, 17, 2)) {
        return std::nullopt;
    }
    const int year = number(t, 0, 4), month = number(t, 5, 2), day = number(t, 8, 2);
    const int hour = number(t, 11, 2), minute = number(t, 14, 2), second = number(t, 17, 2);
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }
    size_t i = 19;
    double fraction = 0;
    if (i < t.size() && t[i] == '.') {
        ++i;
        const size_t start = i;
        double scale = 0.1;
        while (i < t.size() && isDigit(t[i])) {
            fraction += (t[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    int offset = 0;
    const std::string_view zone = std::string_view(t).substr(i);
    if (zone == "Z") {
        offset = 0;
    } else if ((zone.size() == 5 || zone.size() == 6) && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) &&
               (zone.size() == 5 ? digits(zone, 3, 2) : zone[3] == ':' && digits(zone, 4, 2))) {
        const int oh = number(zone, 1, 2), om = number(zone, zone.size() - 2, 2);
        if (oh > 23 || om > 59) return std::nullopt;
        offset = (zone[0] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    } else {
        return std::nullopt;
    }
    const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    const Date date = dateFromUnixSeconds(static_cast<double>(seconds) + fraction);
    // Only dates the ISO writer can give back: no year 0000, and none that
    // the zone offset moves out of the years 1 … 9999.
    if (year < 1 || !isoDateText(date, true)) return std::nullopt;
    return date;
}

std::vector<ImageSequenceReader::Entry> ImageSequenceReader::sortedFrames(const std::filesystem::path& folder) {
    std::vector<Entry> entries = listFrames<Entry>(folder);
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return namePrecedes(a.name, b.name); });
    return entries;
}

const std::vector<ImageSequenceReader::FrameFormat>& ImageSequenceReader::frameFormats() {
    static const std::vector<FrameFormat> formats{{"FITS", {"fits", "fit", "fts"}},
                                                  {"XISF", {"xisf"}},
                                                  {"TIFF", {"tif", "tiff"}},
                                                  {"PNG", {"png"}},
                                                  {"BMP", {"bmp"}}};
    return formats;
}

ImageSequenceReader::ImageSequenceReader(const std::filesystem::path& folder) : url_(folder) {
    const std::vector<Entry> entries = sortedFrames(folder);
    if (entries.empty()) throw FennikError(L("Keine Bilder im Ordner"));
    examineFiles(entries);
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const Entry& e : entries) names.push_back(e.name);
    voteOnGeometry(names);
    readDates();
    decideFloatScale();
}

void ImageSequenceReader::examineFiles(const std::vector<Entry>& entries) {
    files_.reserve(entries.size());
    headers_.resize(entries.size());
    xisf_.resize(entries.size());
    kinds_.reserve(entries.size());
    layouts_.reserve(entries.size());
    const auto noLayout = std::make_shared<const Layout>();
    for (size_t i = 0; i < entries.size(); ++i) {
        files_.push_back(entries[i].path);
        const Kind kind = entries[i].type;
        kinds_.push_back(kind);
        if (kind == Kind::image) {
            layouts_.push_back(noLayout);
            continue;
        }
        // The header and the stamp of one and the same open file.
        const ReadOnlyFile file(entries[i].path);
        layouts_.push_back(examine(kind, file, file.stamp()));
        headers_[i] = layouts_.back()->fits;
        xisf_[i] = layouts_.back()->xisf;
    }
}

std::optional<ImageSequenceReader::Geometry> ImageSequenceReader::geometryOf(size_t i, const std::string& name,
                                                                             std::string& reason) const {
    // The file's length when it was examined; nothing for one that could not
    // be opened.
    const bool sized = layouts_[i]->stamp.has_value();
    const int64_t size = sized ? layouts_[i]->stamp->size : 0;
    switch (kinds_[i]) {
    case Kind::xisf: {
        const auto& x = xisf_[i];
        if (!x || (x->channels != 1 && x->channels != 3) || x->location.size <= 0 ||
            !ImageDecoder::sizeAccepted(x->width, x->height)) {
            reason = L("Nicht unterstützte XISF-Datei: %@", name);
            return std::nullopt;
        }
        if (x->codec && *x->codec != "zlib" && *x->codec != "lz4" && *x->codec != "lz4hc") {
            reason = L("XISF-Kompression %@ wird nicht unterstützt (zlib/LZ4 oder unkomprimiert speichern)", *x->codec);
            return std::nullopt;
        }
        if (!sized || !x->blockHoldsImage(size)) {
            reason = L("Bild kann nicht gelesen werden: %@", name);
            return std::nullopt;
        }
        return Geometry{x->width, x->height, x->channels == 3 ? SERColor::rgb : bayer(keyword(*x, "BAYERPAT")),
                        keyword(*x, "INSTRUME").value_or(""), false};
    }
    case Kind::fits: {
        const auto& h = headers_[i];
        if (!h || h->naxis1 <= 0 || h->naxis2 <= 0 || (h->naxis3 != 1 && h->naxis3 != 3) ||
            fitsSampleBytes(h->bitpix) == 0 || !ImageDecoder::sizeAccepted(h->naxis1, h->naxis2)) {
            reason = L("Nicht unterstützte FITS-Datei: %@", name);
            return std::nullopt;
        }
        const auto dataBytes = fitsDataBytes(*h);
        if (!sized || !dataBytes || !rangeFits(h->dataOffset, *dataBytes, size)) {
            reason = L("Bild kann nicht gelesen werden: %@", name);
            return std::nullopt;
        }
        return Geometry{h->naxis1, h->naxis2, h->color(), h->instrument.value_or(""), h->bitpix < 0};
    }
    case Kind::image: break;
    }
    const auto info = ImageDecoder::probe(files_[i]);
    if (!info) {
        reason = L("Bild kann nicht gelesen werden: %@", name);
        return std::nullopt;
    }
    return Geometry{info->width, info->height, info->monochrome ? SERColor::mono : SERColor::rgb, "", false};
}

void ImageSequenceReader::voteOnGeometry(const std::vector<std::string>& names) {
    // Every file that gives a size votes; the first reason of those that give
    // none is the folder's when none does.
    std::string firstReason;
    std::vector<std::pair<size_t, Geometry>> votes;
    for (size_t i = 0; i < files_.size(); ++i) {
        std::string reason;
        if (auto geometry = geometryOf(i, names[i], reason))
            votes.emplace_back(i, std::move(*geometry));
        else if (firstReason.empty())
            firstReason = std::move(reason);
    }
    if (votes.empty()) throw FennikError(firstReason);

    // The size most files share wins, the earliest on a tie; then, among the
    // files of that size, floating-point FITS samples or the others, whichever
    // more of them hold (the earlier on a tie). The first file of the winners
    // gives the colour layout (grey and colour image files of a size are read
    // in either layout) and the instrument. A file of another size, or one
    // that cannot be read, then counts as a frame that cannot be read rather
    // than making the others so.
    struct Tally {
        size_t count = 0, first = 0;
        size_t floating = 0, firstFloating = SIZE_MAX, firstOther = SIZE_MAX;
    };
    std::map<std::pair<int64_t, int64_t>, Tally> sizes;
    for (size_t v = 0; v < votes.size(); ++v) {
        const Geometry& g = votes[v].second;
        Tally& t = sizes[{g.width, g.height}];
        if (t.count++ == 0) t.first = v;
        if (g.floatingPoint) {
            ++t.floating;
            t.firstFloating = std::min(t.firstFloating, v);
        } else {
            t.firstOther = std::min(t.firstOther, v);
        }
    }
    const Tally* won = nullptr;
    for (const auto& [size, tally] : sizes) {
        if (!won || tally.count > won->count || (tally.count == won->count && tally.first < won->first)) won = &tally;
    }
    const size_t others = won->count - won->floating;
    floatFolder_ = won->floating > others || (won->floating == others && won->firstFloating < won->firstOther);
    const Geometry& geometry = votes[floatFolder_ ? won->firstFloating : won->firstOther].second;
    width_ = static_cast<int>(geometry.width);
    height_ = static_cast<int>(geometry.height);
    color_ = geometry.color;
    instrument_ = geometry.instrument;
    planes_ = planes(color_);
    frameByteCount_ = int64_t(width_) * height_ * planes_ * 2;
}

void ImageSequenceReader::readDates() {
    // Per-frame dates: the FITS DATE-OBS, else the XISF observation start,
    // else the XISF DATE-OBS keyword.
    std::vector<Date> dates;
    dates.reserve(files_.size());
    for (size_t i = 0; i < files_.size(); ++i) {
        std::optional<std::string> text;
        if (headers_[i] && headers_[i]->dateObs) {
            text = headers_[i]->dateObs;
        } else if (xisf_[i] && xisf_[i]->observationStart) {
            text = xisf_[i]->observationStart;
        } else if (xisf_[i]) {
            text = keyword(*xisf_[i], "DATE-OBS");
        }
        auto date = text ? parseDate(*text) : std::nullopt;
        if (!date) break;
        dates.push_back(*date);
    }
    if (dates.size() == files_.size()) {
        startDateUTC_ = dates.front();
        frameTimestampsUTC_ = std::move(dates);
    } else {
        startDateUTC_ = creationDate(files_.front());
    }
}

void ImageSequenceReader::decideFloatScale() {
    floatUnit_ = false;
    if (!floatFolder_) return;
    // The first floating-point frames of the folder's size that hold a value
    // that can tell vote, the first one on a tie; a folder where none can
    // tell is taken as 0 … 1.
    size_t unit = 0, wide = 0;
    std::optional<bool> first;
    for (size_t i = 0, tried = 0; i < files_.size() && tried < scaleFrameSearch && unit + wide < scaleVotes; ++i) {
        const auto& h = headers_[i];
        if (!h || h->bitpix >= 0 || h->naxis1 != width_ || h->naxis2 != height_ || planes(h->color()) != planes_)
            continue;
        ++tried;
        const auto values = fennik::readFITSPhysical(files_[i], *h);
        if (!values) continue;
        const std::optional<bool> verdict = onUnitScale(*values, static_cast<size_t>(width_),
                                                        static_cast<size_t>(height_), static_cast<size_t>(planes_));
        if (!verdict) continue;
        if (!first) first = verdict;
        ++(*verdict ? unit : wide);
    }
    floatUnit_ = !first || unit > wide || (unit == wide && *first);
}

std::shared_ptr<const ImageSequenceReader::Layout>
ImageSequenceReader::examine(Kind kind, const ReadOnlyFile& file, const std::optional<FileStamp>& stamp) {
    auto layout = std::make_shared<Layout>();
    layout->stamp = stamp;
    if (kind == Kind::fits) layout->fits = fennik::parseFITSHeader(file);
    if (kind == Kind::xisf) layout->xisf = XISFImage::header(file);
    return layout;
}

std::shared_ptr<const ImageSequenceReader::Layout>
ImageSequenceReader::layoutNow(size_t i, const ReadOnlyFile& file, const FileStamp& stamp) const {
    {
        std::lock_guard guard(layoutLock_);
        if (layouts_[i]->stamp == stamp) return layouts_[i];
    }
    std::shared_ptr<const Layout> fresh = examine(kinds_[i], file, stamp);
    std::lock_guard guard(layoutLock_);
    layouts_[i] = fresh;
    return fresh;
}

bool ImageSequenceReader::readFrame(int index, void* buffer) {
    std::vector<RowBand> filled;
    return readFrameNotingFilledRows(index, buffer, filled);
}

bool ImageSequenceReader::readFrameNotingFilledRows(int index, void* buffer, std::vector<RowBand>& filled) {
    filled.clear();
    const auto bytes = static_cast<size_t>(frameByteCount_);
    if (index < 0 || index >= frameCount()) {
        std::memset(buffer, 0, bytes);
        return false;
    }
    bool ok = false;
    try {
        // Samples are written as 16-bit words: a buffer that is not aligned
        // for them gets the frame through an aligned copy.
        std::vector<uint16_t> aligned;
        uint16_t* out = static_cast<uint16_t*>(buffer);
        if (reinterpret_cast<uintptr_t>(buffer) % alignof(uint16_t) != 0) {
            aligned.resize(bytes / 2);
            out = aligned.data();
        }
        ok = readFile(static_cast<size_t>(index), out, filled);
        if (ok && !aligned.empty()) std::memcpy(buffer, aligned.data(), bytes);
    } catch (const std::exception&) {
        ok = false;  // out of memory: the frame is black
    }
    if (!ok) {
        std::memset(buffer, 0, bytes);
        filled.clear();
    }
    return ok;
}

namespace {

// The bands of rows of `rowLength` samples every one of which is at one of
// `positions` (which may name a sample twice).
std::vector<RowBand> wholeRows(std::vector<size_t> positions, size_t rowLength) {
    std::vector<RowBand> rows;
    if (positions.size() < rowLength || rowLength == 0) return rows;
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    for (size_t k = 0; k + rowLength <= positions.size();) {
        const size_t row = positions[k] / rowLength;
        // Distinct and ascending: the row is whole when its last sample comes
        // rowLength - 1 places later.
        if (positions[k] % rowLength == 0 && positions[k + rowLength - 1] == positions[k] + rowLength - 1) {
            const auto y = static_cast<int32_t>(row);
            if (!rows.empty() && rows.back().end == y)
                ++rows.back().end;
            else
                rows.push_back({y, y + 1});
            k += rowLength;
        } else {
            ++k;
        }
    }
    return rows;
}

} // namespace

bool ImageSequenceReader::readFile(size_t i, uint16_t* out, std::vector<RowBand>& filled) const {
    std::vector<size_t> nonFinite;
    const auto decode = [&] { return ImageDecoder::decode(files_[i], width_, height_, planes_, out, &nonFinite); };
    bool ok;
    if (kinds_[i] == Kind::image) {
        ok = decode();
    } else {
        // Read with the header the file has now; a FITS- or XISF-named file
        // whose header does not parse goes to the image decoder.
        const ReadOnlyFile file(files_[i]);
        const std::optional<FileStamp> stamp = file.stamp();
        if (!stamp) return false;
        const std::shared_ptr<const Layout> layout = layoutNow(i, file, *stamp);
        if (layout->fits)
            ok = readFITS(*layout->fits, file, stamp->size, out, nonFinite);
        else if (layout->xisf)
            ok = readXISF(*layout->xisf, file, stamp->size, out, nonFinite);
        else
            ok = decode();
        // A file written to while it was read holds a mix of two states.
        ok = ok && file.stamp() == stamp;
    }
    if (!ok || !fillNonFinite(out, nonFinite)) return false;
    filled = wholeRows(std::move(nonFinite), static_cast<size_t>(width_) * static_cast<size_t>(planes_));
    return true;
}

bool ImageSequenceReader::fillNonFinite(uint16_t* out, const std::vector<size_t>& positions) const {
    // The layout the frame is calibrated and demosaiced in.
    const int64_t step = isBayer(effectiveColor()) ? 2 : 1;
    return fillFromNearestSameColour(out, int64_t(width_) * planes_, height_, planes_, step, positions);
}

bool ImageSequenceReader::readFITS(const FITSHeader& h, const ReadOnlyFile& f, int64_t fileSize, uint16_t* out,
                                   std::vector<size_t>& nonFinite) const {
    // One or three planes, as a file must have to give a folder its layout.
    if (h.naxis3 != 1 && h.naxis3 != 3) return false;
    if (h.naxis1 != width_ || h.naxis2 != height_ || planes(h.color()) != planes_) return false;
    // Floating-point samples have a scale only in a folder whose deciding
    // file holds floating-point samples too: among integer frames such a
    // frame cannot be put on the folder's scale.
    if (h.bitpix < 0 && !floatFolder_) return false;
    const int bytes = fitsSampleBytes(h.bitpix);
    // The whole data array must be in the file, though only the planes the
    // frame uses are read.
    const auto byteCount = fitsDataBytes(h);
    if (bytes == 0 || !byteCount) return false;
    if (!rangeFits(h.dataOffset, *byteCount, fileSize)) return false;
    if (h.bitpix >= 0) return convertFITS(h, f, h.bitpix == 8 ? 257 : 1, out, nonFinite, nullptr);

    // A floating-point frame is read on the folder's scale unless its own
    // values are plainly on the other one, as a frame saved anew into the
    // open folder may be: a 0 … 65535 frame of a 0 … 1 folder is read as it
    // is; a frame of a 0 … 65535 folder whose values all lie within the 0 … 1
    // scale cannot be told from a merely dark one, and is not read.
    FloatScaleEvidence evidence(static_cast<size_t>(width_), static_cast<size_t>(height_));
    if (!convertFITS(h, f, floatUnit_ ? 65535 : 1, out, nonFinite, &evidence)) return false;
    const std::optional<bool> unit = evidence.unitScale();
    if (!unit || *unit == floatUnit_) return true;
    if (*unit) return false;
    nonFinite.clear();
    return convertFITS(h, f, 1, out, nonFinite, nullptr);
}

bool ImageSequenceReader::convertFITS(const FITSHeader& h, const ReadOnlyFile& f, double scale, uint16_t* out,
                                      std::vector<size_t>& nonFinite, FloatScaleEvidence* evidence) const {
    std::string order = h.roworder.value_or("");
    for (char& c : order) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    // Stored rows run from the bottom unless the header says otherwise.
    const bool flip = order != "TOP-DOWN";
    std::vector<FloatScaleEvidence::Mark> above(evidence ? static_cast<size_t>(width_) : 0);
    FloatScaleEvidence::RowNote note;
    FITSConversion conversion{static_cast<size_t>(width_), static_cast<size_t>(planes_), h.bzero, h.bscale,
                              scale, out, &nonFinite};
    if (evidence) {
        conversion.above = above.data();
        conversion.note = &note;
    }
    const FITSRowConverter convert = fitsRowConverter(h.bitpix);

    const int bytes = fitsSampleBytes(h.bitpix);
    const int64_t rowBytes = int64_t(width_) * bytes;
    const int64_t rowsPerChunk = std::clamp<int64_t>(kChunkBytes / rowBytes, 1, height_);
    std::vector<uint8_t> chunk(static_cast<size_t>(rowsPerChunk * rowBytes));
    const size_t outRow = static_cast<size_t>(width_) * static_cast<size_t>(planes_);
    for (int64_t p = 0; p < planes_; ++p) {
        if (evidence) evidence->startPlane();
        for (int64_t r0 = 0; r0 < height_; r0 += rowsPerChunk) {
            const int64_t n = std::min<int64_t>(rowsPerChunk, height_ - r0);
            // Output rows r0 … r0 + n − 1 come from these n stored rows.
            const int64_t stored = flip ? height_ - r0 - n : r0;
            if (!f.readAt(h.dataOffset + (p * height_ + stored) * rowBytes, chunk.data(), n * rowBytes)) return false;
            for (int64_t k = 0; k < n; ++k) {
                const uint8_t* src = chunk.data() + (flip ? n - 1 - k : k) * rowBytes;
                convert(src, conversion, out + static_cast<size_t>(r0 + k) * outRow + static_cast<size_t>(p));
                if (evidence) {
                    evidence->addRow(above.data(), note);
                }
            }
        }
    }
    return true;
}

bool ImageSequenceReader::readXISF(const XISFImage& x, const ReadOnlyFile& f, int64_t fileSize, uint16_t* out,
                                   std::vector<size_t>& nonFinite) const {
    if (x.width != width_ || x.height != height_ || x.channels != planes_) return false;
    const auto format = xisfFormat(x.sampleFormat);
    if (!format) return false;
    const double span = x.bounds.second - x.bounds.first;
    const XISFConversion conversion{static_cast<size_t>(width_) * static_cast<size_t>(height_),
                                    static_cast<size_t>(planes_), x.planar, x.bounds.first,
                                    span <= 1e-12 ? 1e-12 : span, &nonFinite};
    const XISFConverter convert = xisfConverter(*format, x.bigEndian);
    const int64_t bytes = x.bytesPerSample();
    const int64_t samples = int64_t(width_) * height_ * planes_;

    if (x.codec) {
        const auto data = x.readData(f);
        if (!data) return false;
        convert(data->data(), 0, static_cast<size_t>(samples), conversion, out);
        return true;
    }
    // Uncompressed: the block must be in the file and hold the image; it is
    // read in pieces.
    if (!rangeFits(x.location.offset, x.location.size, fileSize) || x.location.size < samples * bytes) return false;
    const int64_t perChunk = std::max<int64_t>(kChunkBytes / bytes, 1);
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min(perChunk, samples) * bytes));
    for (int64_t first = 0; first < samples; first += perChunk) {
        const int64_t n = std::min(perChunk, samples - first);
        if (!f.readAt(x.location.offset + first * bytes, chunk.data(), n * bytes)) return false;
        convert(chunk.data(), static_cast<size_t>(first), static_cast<size_t>(n), conversion, out);
    }
    return true;
}

} // namespace fennik
