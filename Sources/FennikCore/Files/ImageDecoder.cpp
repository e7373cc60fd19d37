#include "Files/ImageDecoder.hpp"

#include "Basics/CheckedSize.hpp"
#include "Files/ReadOnlyFile.hpp"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <array>
#include <bit>
#include <csetjmp>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

namespace fennik::ImageDecoder {

static_assert(std::endian::native == std::endian::little, "frames are delivered as little-endian samples");

namespace {

enum class Kind { none, tiff, png, bmp };

Kind sniff(const ReadOnlyFile& file, int64_t size) {
    uint8_t m[8]{};
    if (size < 8 || !file.readAt(0, m, 8)) return Kind::none;
    static constexpr uint8_t pngSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (std::memcmp(m, pngSignature, 8) == 0) return Kind::png;
    // Classic TIFF (42) and BigTIFF (43), either byte order.
    if ((m[0] == 'I' && m[1] == 'I' && (m[2] == 42 || m[2] == 43) && m[3] == 0) ||
        (m[0] == 'M' && m[1] == 'M' && m[2] == 0 && (m[3] == 42 || m[3] == 43))) {
        return Kind::tiff;
    }
    if (m[0] == 'B' && m[1] == 'M') return Kind::bmp;
    return Kind::none;
}

// ---------------------------------------------------------------------------
// Decoded samples to the frame's layout.

// v composited over black with unassociated alpha a.
inline uint32_t over(uint32_t v, uint32_t a) { return (v * a + 32767) / 65535; }

// Rec. 709 luma; exact for grey pixels (the weights add up to 10000).
inline uint16_t luma(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint16_t>((2126 * r + 7152 * g + 722 * b + 5000) / 10000);
}

// Where a decoder puts its samples: `channels` per pixel (grey, grey and
// alpha, RGB, or RGB and alpha), a band of rows at a time. When that is the
// frame's own layout the samples go straight into the frame; otherwise into a
// buffer of the band's rows that finish() converts into the frame, so no
// second frame-sized buffer is needed.
class Canvas {
public:
    // `nonFinite`, when given, collects the positions of the frame's samples
    // made from values that are not finite (markNonFinite).
    Canvas(uint16_t* out, int64_t width, int planes, int channels, std::vector<size_t>* nonFinite = nullptr)
        : out_(out), width_(static_cast<size_t>(width)), planes_(planes), channels_(channels), nonFinite_(nonFinite) {}

    int channels() const { return channels_; }

    // Room for the frame's rows y0 … y0 + rows − 1 in the decoder's layout.
    uint16_t* rows(int64_t y0, int64_t rows) {
        y0_ = static_cast<size_t>(y0);
        rows_ = static_cast<size_t>(rows);
        if (channels_ == planes_) return band_ = out_ + y0_ * width_ * static_cast<size_t>(planes_);
        buffer_.resize(rows_ * width_ * static_cast<size_t>(channels_));
        return band_ = buffer_.data();
    }

    // The sample at `at`, in the rows last asked for, was made from a value
    // that is not finite.
    void markNonFinite(const uint16_t* at) {
        if (!nonFinite_) return;
        const auto offset = static_cast<size_t>(at - band_);
        if (channels_ == planes_)
            nonFinite_->push_back(y0_ * width_ * static_cast<size_t>(planes_) + offset);
        else
            marks_.push_back(offset);
    }

    // Converts the rows last asked for into the frame.
    void finish() {
        if (channels_ == planes_) return;
        listMarks();
        const uint16_t* src = buffer_.data();
        uint16_t* out = out_ + y0_ * width_ * static_cast<size_t>(planes_);
        const size_t c = static_cast<size_t>(channels_);
        const size_t pixels = rows_ * width_;
        for (size_t i = 0; i < pixels; ++i) {
            const uint16_t* s = src + i * c;
            uint32_t r, g, b;
            if (c <= 2) {
                r = g = b = c == 2 ? over(s[0], s[1]) : s[0];
            } else {
                r = s[0];
                g = s[1];
                b = s[2];
                if (c == 4) {
                    r = over(r, s[3]);
                    g = over(g, s[3]);
                    b = over(b, s[3]);
                }
            }
            if (planes_ == 1) {
                out[i] = c <= 2 ? static_cast<uint16_t>(r) : luma(r, g, b);
            } else {
                out[3 * i] = static_cast<uint16_t>(r);
                out[3 * i + 1] = static_cast<uint16_t>(g);
                out[3 * i + 2] = static_cast<uint16_t>(b);
            }
        }
    }

private:
    // The frame's samples made from the marked samples of the band: each of
    // a pixel's planes that its colour channel goes into (all of them for a
    // grey or alpha sample, the one luma sample of a grey frame).
    void listMarks() {
        const auto c = static_cast<size_t>(channels_);
        for (const size_t offset : marks_) {
            const size_t pixel = y0_ * width_ + offset / c, channel = offset % c;
            if (planes_ == 1) {
                nonFinite_->push_back(pixel);
            } else if (c >= 3 && channel < 3) {
                nonFinite_->push_back(3 * pixel + channel);
            } else {
                for (size_t p = 0; p < 3; ++p) nonFinite_->push_back(3 * pixel + p);
            }
        }
        marks_.clear();
    }

    uint16_t* out_;
    size_t width_;
    int planes_;
    int channels_;
    std::vector<size_t>* nonFinite_;
    size_t y0_ = 0;
    size_t rows_ = 0;
    uint16_t* band_ = nullptr;
    std::vector<uint16_t> buffer_;
    std::vector<size_t> marks_;  // offsets into buffer_
};

// True when a file of `fileSize` bytes can hold `dataBytes` bytes of image
// data stored at most `ratio` times smaller: a tiny file that announces a
// huge image is refused before anything is allocated for it.
bool fileCanHold(int64_t fileSize, int64_t dataBytes, int64_t ratio) {
    const auto most = checkedMul(fileSize, ratio);
    return !most || dataBytes <= *most;
}

uint32_t le16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8; }
uint32_t le32(const uint8_t* p) { return le16(p) | le16(p + 2) << 16; }

// A value of `bits` bits (1 … 32) spread over 0 … 65535.
inline uint16_t spread(uint64_t value, int bits) {
    const uint64_t max = (uint64_t(1) << bits) - 1;
    return static_cast<uint16_t>((value * 65535 + max / 2) / max);
}

// ---------------------------------------------------------------------------
// BMP

struct BMPLayout {
    int64_t width = 0;
    int64_t height = 0;
    bool topDown = false;
    int bits = 0;
    bool paletted = false;
    // Three samples (red, green, blue) per palette entry.
    std::vector<uint16_t> palette;
    bool greyPalette = false;
    // Red, green and blue masks of 16- and 32-bit pixels, with the shift and
    // width of each.
    std::array<uint32_t, 3> masks{};
    std::array<int, 3> shifts{};
    std::array<int, 3> widths{};
    int64_t dataOffset = 0;
    int64_t stride = 0;
    int64_t rowBytes = 0;
};

std::optional<BMPLayout> bmpLayout(const ReadOnlyFile& file, int64_t size) {
    uint8_t h[14 + 124] = {};
    if (size < 14 + 12 || !file.readAt(0, h, 18)) return std::nullopt;
    if (h[0] != 'B' || h[1] != 'M') return std::nullopt;
    const int64_t offBits = le32(h + 10);
    const uint32_t dibSize = le32(h + 14);
    const bool core = dibSize == 12;
    if (!core && dibSize != 40 && dibSize != 52 && dibSize != 56 && dibSize != 108 && dibSize != 124) {
        return std::nullopt;
    }
    if (!file.readAt(14, h + 14, dibSize)) return std::nullopt;
    const uint8_t* d = h + 14;

    BMPLayout L;
    uint32_t compression = 0;
    int64_t colorsUsed = 0;
    if (core) {
        L.width = le16(d + 4);
        L.height = le16(d + 6);
        L.bits = static_cast<int>(le16(d + 10));
    } else {
        L.width = static_cast<int32_t>(le32(d + 4));
        const int64_t stored = static_cast<int32_t>(le32(d + 8));
        L.topDown = stored < 0;
        L.height = stored < 0 ? -stored : stored;
        L.bits = static_cast<int>(le16(d + 14));
        compression = le32(d + 16);
        colorsUsed = le32(d + 32);
    }
    if (!sizeAccepted(L.width, L.height)) return std::nullopt;

    constexpr uint32_t biRGB = 0, biBitfields = 3, biAlphaBitfields = 6;
    switch (L.bits) {
    case 1: case 2: case 4: case 8:
        if (compression != biRGB) return std::nullopt;
        L.paletted = true;
        break;
    case 24:
        if (compression != biRGB) return std::nullopt;
        break;
    case 16: case 32:
        if (compression == biRGB) {
            L.masks = L.bits == 16 ? std::array<uint32_t, 3>{0x7C00, 0x03E0, 0x001F}
                                   : std::array<uint32_t, 3>{0xFF0000, 0x00FF00, 0x0000FF};
        } else if (compression == biBitfields || compression == biAlphaBitfields) {
            uint8_t m[12];
            if (dibSize >= 52) {
                std::memcpy(m, d + 40, 12);
            } else if (!file.readAt(14 + 40, m, 12)) {
                return std::nullopt;
            }
            for (int k = 0; k < 3; ++k) L.masks[k] = le32(m + 4 * k);
        } else {
            return std::nullopt;  // run-length, JPEG or PNG compression
        }
        for (int k = 0; k < 3; ++k) {
            const uint32_t mask = L.bits == 16 ? (L.masks[k] & 0xFFFF) : L.masks[k];
            L.masks[k] = mask;
            if (mask == 0) continue;
            L.shifts[k] = std::countr_zero(mask);
            const uint32_t run = mask >> L.shifts[k];
            if ((run & (run + 1)) != 0) return std::nullopt;  // not one run of bits
            L.widths[k] = std::popcount(run);
        }
        break;
    default:
        return std::nullopt;
    }

    if (L.paletted) {
        const int64_t entry = core ? 3 : 4;
        const int64_t paletteAt = 14 + dibSize;
        int64_t count = int64_t(1) << L.bits;
        if (colorsUsed > 0 && colorsUsed < count) count = colorsUsed;
        // Some writers leave less room for the palette than it claims.
        if (offBits > paletteAt) count = std::min(count, (offBits - paletteAt) / entry);
        if (count < 1 || !rangeFits(paletteAt, count * entry, size)) return std::nullopt;
        std::vector<uint8_t> raw(static_cast<size_t>(count * entry));
        if (!file.readAt(paletteAt, raw.data(), count * entry)) return std::nullopt;
        L.palette.resize(static_cast<size_t>(count) * 3);
        L.greyPalette = true;
        for (int64_t i = 0; i < count; ++i) {
            const uint8_t* e = raw.data() + i * entry;
            L.palette[3 * i] = static_cast<uint16_t>(e[2] * 257);
            L.palette[3 * i + 1] = static_cast<uint16_t>(e[1] * 257);
            L.palette[3 * i + 2] = static_cast<uint16_t>(e[0] * 257);
            if (e[0] != e[1] || e[1] != e[2]) L.greyPalette = false;
        }
    }

    L.rowBytes = (L.width * L.bits + 7) / 8;
    L.stride = (L.width * L.bits + 31) / 32 * 4;
    L.dataOffset = offBits;
    // The last row may lack its padding.
    if (offBits < 14 + dibSize || !rangeFits(offBits, L.stride * (L.height - 1) + L.rowBytes, size)) {
        return std::nullopt;
    }
    return L;
}

bool decodeBMP(const ReadOnlyFile& file, const BMPLayout& L, int planes, uint16_t* out) {
    const int64_t dataBytes = L.stride * (L.height - 1) + L.rowBytes;
    std::vector<uint8_t> data(static_cast<size_t>(dataBytes));
    if (!file.readAt(L.dataOffset, data.data(), dataBytes)) return false;

    const bool grey = L.paletted && L.greyPalette;
    Canvas canvas(out, L.width, planes, grey ? 1 : 3);
    const size_t w = static_cast<size_t>(L.width);
    const size_t paletteCount = L.palette.size() / 3;
    for (int64_t y = 0; y < L.height; ++y) {
        const int64_t stored = L.topDown ? y : L.height - 1 - y;
        const uint8_t* row = data.data() + stored * L.stride;
        uint16_t* o = canvas.rows(y, 1);
        if (L.paletted) {
            const int bits = L.bits;
            const uint32_t indexMask = (1u << bits) - 1;
            for (size_t x = 0; x < w; ++x) {
                const size_t bit = x * static_cast<size_t>(bits);
                const size_t index = (row[bit / 8] >> (8 - bits - static_cast<int>(bit % 8))) & indexMask;
                // An index beyond the palette is black.
                const uint16_t* e = index < paletteCount ? &L.palette[3 * index] : nullptr;
                if (grey) {
                    o[x] = e ? e[0] : 0;
                } else {
                    for (int k = 0; k < 3; ++k) o[3 * x + k] = e ? e[k] : 0;
                }
            }
        } else if (L.bits == 24) {
            for (size_t x = 0; x < w; ++x) {
                o[3 * x] = static_cast<uint16_t>(row[3 * x + 2] * 257);
                o[3 * x + 1] = static_cast<uint16_t>(row[3 * x + 1] * 257);
                o[3 * x + 2] = static_cast<uint16_t>(row[3 * x] * 257);
            }
        } else {
            for (size_t x = 0; x < w; ++x) {
                const uint32_t v = L.bits == 16 ? le16(row + 2 * x) : le32(row + 4 * x);
                for (int k = 0; k < 3; ++k) {
                    o[3 * x + k] = L.widths[k] == 0 ? 0 : spread((v & L.masks[k]) >> L.shifts[k], L.widths[k]);
                }
            }
        }
        canvas.finish();
    }
    return true;
}

// ---------------------------------------------------------------------------
// PNG

struct PNGInput {
    const ReadOnlyFile* file;
    int64_t offset;
};

void pngRead(png_structp png, png_bytep data, size_t length) {
    auto* in = static_cast<PNGInput*>(png_get_io_ptr(png));
    if (!in->file->readAt(in->offset, data, static_cast<int64_t>(length))) png_error(png, "read");
    in->offset += static_cast<int64_t>(length);
}

// Errors return to the setjmp of the function that runs libpng; nothing is
// printed.
void pngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void pngWarning(png_structp, png_const_charp) {}

struct PNGHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    bool monochrome = false;
    int channels = 0;  // after expansion to 16-bit grey / RGB, with or without alpha
    int passes = 1;
    int64_t storedBytes = 0;  // the rows as stored, before any expansion and without filter bytes
};

// Reads the header and sets up the expansion to 16-bit little-endian samples.
// Only plain locals live here, so libpng's error jump skips no destructor.
bool pngReadHeader(png_structp png, png_infop info, PNGHeader* header) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_user_limits(png, static_cast<png_uint_32>(maxSide), static_cast<png_uint_32>(maxSide));
    png_set_chunk_malloc_max(png, 8 << 20);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    header->width = width;
    header->height = height;
    header->storedBytes = static_cast<int64_t>(height) * static_cast<int64_t>(png_get_rowbytes(png, info));
    header->monochrome = (colorType & PNG_COLOR_MASK_COLOR) == 0;
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette = nullptr;
        int count = 0;
        header->monochrome = png_get_PLTE(png, info, &palette, &count) != 0 && count > 0;
        for (int i = 0; i < count && header->monochrome; ++i) {
            header->monochrome = palette[i].red == palette[i].green && palette[i].green == palette[i].blue;
        }
    }
    png_set_expand(png);     // palette to RGB, low bit depths to 8 bits, tRNS to alpha
    png_set_expand_16(png);  // 8-bit v to v × 257
    png_set_swap(png);       // little-endian 16-bit samples
    header->passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    header->channels = png_get_channels(png, info);
    return png_get_rowbytes(png, info) == static_cast<size_t>(width) * static_cast<size_t>(header->channels) * 2;
}

bool pngReadRows(png_structp png, Canvas& canvas, uint32_t width, uint32_t height, int channels, int passes) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (passes > 1) {
        // The passes of an interlaced image fill in each other's rows: the
        // whole image is decoded before it is converted.
        uint16_t* all = canvas.rows(0, height);
        const size_t stride = static_cast<size_t>(width) * static_cast<size_t>(channels);
        for (int pass = 0; pass < passes; ++pass) {
            for (uint32_t y = 0; y < height; ++y) png_read_row(png, reinterpret_cast<png_bytep>(all + y * stride), nullptr);
        }
        canvas.finish();
        return true;
    }
    for (uint32_t y = 0; y < height; ++y) {
        png_read_row(png, reinterpret_cast<png_bytep>(canvas.rows(y, 1)), nullptr);
        canvas.finish();
    }
    // The chunks after the image data are not needed.
    return true;
}

class PNGReader {
public:
    PNGReader(const ReadOnlyFile& file, int64_t fileSize) : input_{&file, 0}, fileSize_(fileSize) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngError, pngWarning);
        if (png_) info_ = png_create_info_struct(png_);
        if (info_) png_set_read_fn(png_, &input_, pngRead);
    }
    ~PNGReader() {
        if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
    }
    PNGReader(const PNGReader&) = delete;
    PNGReader& operator=(const PNGReader&) = delete;

    std::optional<PNGHeader> header() {
        PNGHeader h;
        if (!info_ || !pngReadHeader(png_, info_, &h)) return std::nullopt;
        if (!sizeAccepted(h.width, h.height) || h.channels < 1 || h.channels > 4) return std::nullopt;
        // The compressed rows must fit in the file.
        if (!fileCanHold(fileSize_, h.storedBytes, deflateRatio)) return std::nullopt;
        return h;
    }

    bool rows(const PNGHeader& h, Canvas& canvas) {
        return pngReadRows(png_, canvas, h.width, h.height, h.channels, h.passes);
    }

private:
    PNGInput input_;
    int64_t fileSize_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

// ---------------------------------------------------------------------------
// TIFF

struct TIFFInput {
    const ReadOnlyFile* file;
    int64_t size;
    int64_t offset;
};

tmsize_t tiffRead(thandle_t h, void* buffer, tmsize_t length) {
    auto* in = static_cast<TIFFInput*>(h);
    if (length <= 0) return 0;
    const int64_t n = std::min<int64_t>(length, std::max<int64_t>(in->size - in->offset, 0));
    if (n <= 0 || !in->file->readAt(in->offset, buffer, n)) return 0;
    in->offset += n;
    return static_cast<tmsize_t>(n);
}

tmsize_t tiffWrite(thandle_t, void*, tmsize_t) { return -1; }

toff_t tiffSeek(thandle_t h, toff_t offset, int whence) {
    auto* in = static_cast<TIFFInput*>(h);
    const int64_t base = whence == SEEK_CUR ? in->offset : whence == SEEK_END ? in->size : 0;
    if (offset > static_cast<toff_t>(INT64_MAX)) return static_cast<toff_t>(-1);
    auto to = checkedAdd(base, static_cast<int64_t>(offset));
    if (!to) return static_cast<toff_t>(-1);
    in->offset = *to;
    return static_cast<toff_t>(*to);
}

int tiffClose(thandle_t) { return 0; }
toff_t tiffSize(thandle_t h) { return static_cast<toff_t>(static_cast<TIFFInput*>(h)->size); }
int tiffMap(thandle_t, void**, toff_t*) { return 0; }
void tiffUnmap(thandle_t, void*, toff_t) {}

// libtiff's errors and warnings are dropped: a frame that cannot be read is
// black, and the handler's result keeps the process-wide handlers silent.
int tiffQuiet(TIFF*, void*, const char*, const char*, va_list) { return 1; }

class TIFFReader {
public:
    TIFFReader(const ReadOnlyFile& file, int64_t size, int64_t maxAllocation) : input_{&file, size, 0} {
        TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
        if (!options) return;
        TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(maxAllocation));
        TIFFOpenOptionsSetErrorHandlerExtR(options, tiffQuiet, nullptr);
        TIFFOpenOptionsSetWarningHandlerExtR(options, tiffQuiet, nullptr);
        tif_ = TIFFClientOpenExt("frame", "rm", &input_, tiffRead, tiffWrite, tiffSeek, tiffClose, tiffSize, tiffMap,
                                 tiffUnmap, options);
        TIFFOpenOptionsFree(options);
    }
    ~TIFFReader() {
        if (tif_) TIFFClose(tif_);
    }
    TIFFReader(const TIFFReader&) = delete;
    TIFFReader& operator=(const TIFFReader&) = delete;

    TIFF* get() const { return tif_; }

private:
    TIFFInput input_;
    TIFF* tif_ = nullptr;
};

// How the samples of a TIFF image are read.
enum class SampleKind { bits, u8, u16, u32, f32, f64 };

struct TIFFLayout {
    int64_t width = 0;
    int64_t height = 0;
    uint16_t bits = 1;
    uint16_t samplesPerPixel = 1;
    bool contiguous = true;
    bool tiled = false;
    // Grey, RGB and palette images are read sample by sample; every other
    // photometric interpretation through libtiff's 8-bit RGBA reading.
    bool viaRGBA = false;
    SampleKind kind = SampleKind::u16;
    bool minIsWhite = false;
    bool paletted = false;
    bool greyPalette = false;
    std::array<const uint16_t*, 3> colormap{};
    bool colormap8 = false;  // old files store 8-bit entries
    int channels = 1;        // canonical samples per pixel
    std::array<int, 4> source{};  // the stored sample of each canonical channel
    bool monochrome = false;
};

// The most a TIFF compression expands the image data: deflate 1032:1, LZW
// about 1700:1 (rounded up generously), PackBits 64:1; the other codings
// (fax codings of blank rows, LZMA, ZSTD, JPEG) stay below 65536:1.
int64_t tiffExpansionRatio(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE: return deflateRatio;
    case COMPRESSION_LZW: return 4096;
    default: return 65536;
    }
}

std::optional<TIFFLayout> tiffLayout(TIFF* t, int64_t fileSize) {
    TIFFLayout L;
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width) || !TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height)) {
        return std::nullopt;
    }
    L.width = width;
    L.height = height;
    if (!sizeAccepted(L.width, L.height)) return std::nullopt;
    uint16_t format = SAMPLEFORMAT_UINT, photometric = 0, planar = PLANARCONFIG_CONTIG, compression = 1;
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &L.bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &L.samplesPerPixel);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &compression);
    if (!TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    if (!TIFFIsCODECConfigured(compression)) return std::nullopt;
    if (L.samplesPerPixel < 1 || L.samplesPerPixel > 32) return std::nullopt;
    L.contiguous = planar == PLANARCONFIG_CONTIG || L.samplesPerPixel == 1;
    L.tiled = TIFFIsTiled(t) != 0;
    // The image's data as stored (chroma subsampling counted), which the file
    // must be able to hold.
    const auto dataBytes = checkedMul(static_cast<int64_t>(TIFFVStripSize64(t, height)),
                                      L.contiguous ? 1 : L.samplesPerPixel);
    if (!dataBytes || *dataBytes <= 0 || !fileCanHold(fileSize, *dataBytes, tiffExpansionRatio(compression))) {
        return std::nullopt;
    }

    const bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
    const bool rgb = photometric == PHOTOMETRIC_RGB;
    L.paletted = photometric == PHOTOMETRIC_PALETTE;
    if (!grey && !rgb && !L.paletted) {
        char message[1024];
        if (!TIFFRGBAImageOK(t, message)) return std::nullopt;
        L.viaRGBA = true;
        L.channels = 3;
        return L;
    }

    if (format == SAMPLEFORMAT_UINT || format == SAMPLEFORMAT_VOID) {
        switch (L.bits) {
        case 1: case 2: case 4: L.kind = SampleKind::bits; break;
        case 8: L.kind = SampleKind::u8; break;
        case 16: L.kind = SampleKind::u16; break;
        case 32: L.kind = SampleKind::u32; break;
        default: return std::nullopt;
        }
    } else if (format == SAMPLEFORMAT_IEEEFP && (L.bits == 32 || L.bits == 64)) {
        L.kind = L.bits == 32 ? SampleKind::f32 : SampleKind::f64;
    } else {
        return std::nullopt;  // signed integers, complex numbers, half floats
    }

    const int colorSamples = rgb ? 3 : 1;
    if (L.samplesPerPixel < colorSamples) return std::nullopt;
    for (int k = 0; k < colorSamples; ++k) L.source[static_cast<size_t>(k)] = k;
    L.channels = colorSamples;
    L.minIsWhite = photometric == PHOTOMETRIC_MINISWHITE;

    if (L.paletted) {
        if (L.bits > 16 || L.kind == SampleKind::f32 || L.kind == SampleKind::f64) return std::nullopt;
        uint16_t *r = nullptr, *g = nullptr, *b = nullptr;
        if (!TIFFGetField(t, TIFFTAG_COLORMAP, &r, &g, &b) || !r || !g || !b) return std::nullopt;
        L.colormap = {r, g, b};
        const size_t entries = size_t(1) << L.bits;
        L.greyPalette = true;
        L.colormap8 = true;
        for (size_t i = 0; i < entries; ++i) {
            if (r[i] != g[i] || g[i] != b[i]) L.greyPalette = false;
            if (r[i] > 255 || g[i] > 255 || b[i] > 255) L.colormap8 = false;
        }
        L.channels = L.greyPalette ? 1 : 3;
    } else {
        // The first extra sample that is alpha: unassociated alpha is
        // composited, associated (premultiplied) alpha has nothing left to do.
        uint16_t extraCount = 0;
        uint16_t* extraTypes = nullptr;
        TIFFGetFieldDefaulted(t, TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
        for (int i = 0; extraTypes && i < extraCount && colorSamples + i < L.samplesPerPixel; ++i) {
            if (extraTypes[i] == EXTRASAMPLE_ASSOCALPHA) break;
            if (extraTypes[i] == EXTRASAMPLE_UNASSALPHA) {
                L.source[static_cast<size_t>(L.channels)] = colorSamples + i;
                ++L.channels;
                break;
            }
        }
    }
    L.monochrome = grey || (L.paletted && L.greyPalette);
    return L;
}

template <SampleKind K>
inline uint16_t tiffSample(const uint8_t* row, size_t i, int bits) {
    if constexpr (K == SampleKind::u8) {
        return static_cast<uint16_t>(row[i] * 257);
    } else if constexpr (K == SampleKind::u16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    } else if constexpr (K == SampleKind::u32) {
        uint32_t v;
        std::memcpy(&v, row + 4 * i, 4);
        return static_cast<uint16_t>((static_cast<uint64_t>(v) + 32768) / 65537);
    } else {
        const size_t bit = i * static_cast<size_t>(bits);
        const uint32_t v = (row[bit / 8] >> (8 - bits - static_cast<int>(bit % 8))) & ((1u << bits) - 1);
        return spread(v, bits);
    }
}

// The value of sample i of a row of floating-point samples.
template <SampleKind K>
inline double tiffFloat(const uint8_t* row, size_t i) {
    if constexpr (K == SampleKind::f32) {
        float v;
        std::memcpy(&v, row + 4 * i, 4);
        return static_cast<double>(v);
    } else {
        double v;
        std::memcpy(&v, row + 8 * i, 8);
        return v;
    }
}

// The raw value (a palette index) of sample i of a row of unsigned samples.
inline uint32_t tiffIndex(const uint8_t* row, size_t i, int bits) {
    if (bits == 8) return row[i];
    if (bits == 16) {
        uint16_t v;
        std::memcpy(&v, row + 2 * i, 2);
        return v;
    }
    const size_t bit = i * static_cast<size_t>(bits);
    return (row[bit / 8] >> (8 - bits - static_cast<int>(bit % 8))) & ((1u << bits) - 1);
}

// One decoded strip or tile: `rows` rows of `rowBytes` bytes, `cols` of its
// pixels inside the image, placed at (x0, y0). `perPixel` stored samples per
// pixel; `plane` is the stored sample a separated block holds (−1 when the
// block holds all of them).
struct Block {
    const uint8_t* data;
    size_t rowBytes;
    int64_t rows, cols, x0, y0;
    int perPixel;
    int plane;
};

template <SampleKind K>
void placeBlock(const TIFFLayout& L, const Block& b, uint16_t* canvas, Canvas& marks) {
    const size_t c = static_cast<size_t>(L.channels);
    const size_t w = static_cast<size_t>(L.width);
    for (int64_t r = 0; r < b.rows; ++r) {
        const uint8_t* row = b.data + static_cast<size_t>(r) * b.rowBytes;
        uint16_t* o = canvas + (static_cast<size_t>(b.y0 + r) * w + static_cast<size_t>(b.x0)) * c;
        for (size_t k = 0; k < c; ++k) {
            const int s = L.source[k];
            if (b.plane >= 0 && s != b.plane) continue;
            const size_t offset = b.plane >= 0 ? 0 : static_cast<size_t>(s);
            const bool invert = L.minIsWhite && k == 0;
            for (int64_t x = 0; x < b.cols; ++x) {
                const size_t i = static_cast<size_t>(x) * static_cast<size_t>(b.perPixel) + offset;
                uint16_t* at = o + static_cast<size_t>(x) * c + k;
                uint16_t v;
                if constexpr (K == SampleKind::f32 || K == SampleKind::f64) {
                    const double value = tiffFloat<K>(row, i);
                    if (!std::isfinite(value)) [[unlikely]]
                        marks.markNonFinite(at);
                    v = toSample16(value * 65535.0);
                } else {
                    v = tiffSample<K>(row, i, L.bits);
                }
                *at = invert ? static_cast<uint16_t>(65535 - v) : v;
            }
        }
    }
}

void placePaletteBlock(const TIFFLayout& L, const Block& b, uint16_t* canvas) {
    const size_t c = static_cast<size_t>(L.channels);
    const size_t w = static_cast<size_t>(L.width);
    for (int64_t r = 0; r < b.rows; ++r) {
        const uint8_t* row = b.data + static_cast<size_t>(r) * b.rowBytes;
        uint16_t* o = canvas + (static_cast<size_t>(b.y0 + r) * w + static_cast<size_t>(b.x0)) * c;
        for (int64_t x = 0; x < b.cols; ++x) {
            const uint32_t index = tiffIndex(row, static_cast<size_t>(x) * static_cast<size_t>(b.perPixel), L.bits);
            for (size_t k = 0; k < c; ++k) {
                const uint16_t v = L.colormap[k][index];
                o[static_cast<size_t>(x) * c + k] = L.colormap8 ? static_cast<uint16_t>(v * 257) : v;
            }
        }
    }
}

void place(const TIFFLayout& L, const Block& b, uint16_t* canvas, Canvas& marks) {
    if (L.paletted) return placePaletteBlock(L, b, canvas);
    switch (L.kind) {
    case SampleKind::bits: return placeBlock<SampleKind::bits>(L, b, canvas, marks);
    case SampleKind::u8: return placeBlock<SampleKind::u8>(L, b, canvas, marks);
    case SampleKind::u16: return placeBlock<SampleKind::u16>(L, b, canvas, marks);
    case SampleKind::u32: return placeBlock<SampleKind::u32>(L, b, canvas, marks);
    case SampleKind::f32: return placeBlock<SampleKind::f32>(L, b, canvas, marks);
    case SampleKind::f64: return placeBlock<SampleKind::f64>(L, b, canvas, marks);
    }
}

// The most libtiff may allocate at once for a file: room for its tags while
// probing, and for a decoded block of an image of the given size.
int64_t tiffAllocationLimit(int64_t width, int64_t height) {
    constexpr int64_t base = int64_t(64) << 20;
    return checkedAdd(checkedProduct({width, height, 32}).value_or(INT64_MAX / 2), base).value_or(INT64_MAX / 2);
}

bool decodeTIFFSamples(TIFF* t, const TIFFLayout& L, Canvas& canvas) {
    int64_t blockWidth = L.width, blockHeight = L.height;
    if (L.tiled) {
        uint32_t tw = 0, th = 0;
        if (!TIFFGetField(t, TIFFTAG_TILEWIDTH, &tw) || !TIFFGetField(t, TIFFTAG_TILELENGTH, &th)) return false;
        blockWidth = tw;
        blockHeight = th;
    } else {
        uint32_t rowsPerStrip = 0;
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip);
        if (rowsPerStrip >= 1 && rowsPerStrip < L.height) blockHeight = rowsPerStrip;
    }
    if (blockWidth < 1 || blockHeight < 1) return false;
    const int perPixel = L.contiguous ? L.samplesPerPixel : 1;
    auto rowBits = checkedProduct({blockWidth, perPixel, L.bits});
    if (!rowBits) return false;
    const int64_t rowBytes = (*rowBits + 7) / 8;
    auto blockBytes = checkedMul(rowBytes, blockHeight);
    // A hostile tile size must not make a buffer far beyond the image.
    if (!blockBytes || *blockBytes > tiffAllocationLimit(L.width, L.height)) return false;
    const int planes = L.contiguous ? 1 : L.samplesPerPixel;

    // 16-bit strips that hold exactly the canonical samples are decoded
    // straight into place.
    bool identity = L.channels == L.samplesPerPixel;
    for (int k = 0; k < L.channels; ++k) identity = identity && L.source[static_cast<size_t>(k)] == k;
    if (identity && L.contiguous && !L.tiled && L.kind == SampleKind::u16 && !L.paletted && !L.minIsWhite) {
        for (int64_t y0 = 0; y0 < L.height; y0 += blockHeight) {
            const int64_t rows = std::min(blockHeight, L.height - y0);
            const int64_t need = rows * rowBytes;
            const uint32_t strip = TIFFComputeStrip(t, static_cast<uint32_t>(y0), 0);
            if (TIFFReadEncodedStrip(t, strip, canvas.rows(y0, rows), static_cast<tmsize_t>(need)) < need) {
                return false;
            }
            canvas.finish();
        }
        return true;
    }

    // One band of strips or tiles at a time: every plane of it, then it is
    // converted into the frame.
    std::vector<uint8_t> buffer(static_cast<size_t>(*blockBytes));
    for (int64_t y0 = 0; y0 < L.height; y0 += blockHeight) {
        const int64_t rows = std::min(blockHeight, L.height - y0);
        uint16_t* band = canvas.rows(y0, rows);
        for (int plane = 0; plane < planes; ++plane) {
            if (!L.contiguous &&
                std::find(L.source.begin(), L.source.begin() + L.channels, plane) == L.source.begin() + L.channels) {
                continue;  // a sample the frame does not use
            }
            const auto sample = static_cast<uint16_t>(plane);
            for (int64_t x0 = 0; x0 < L.width; x0 += blockWidth) {
                tmsize_t got;
                int64_t need;
                if (L.tiled) {
                    const uint32_t tile = TIFFComputeTile(t, static_cast<uint32_t>(x0), static_cast<uint32_t>(y0),
                                                          0, sample);
                    need = *blockBytes;
                    got = TIFFReadEncodedTile(t, tile, buffer.data(), static_cast<tmsize_t>(*blockBytes));
                } else {
                    const uint32_t strip = TIFFComputeStrip(t, static_cast<uint32_t>(y0), sample);
                    need = rows * rowBytes;
                    got = TIFFReadEncodedStrip(t, strip, buffer.data(), static_cast<tmsize_t>(need));
                }
                if (got < need) return false;
                const Block b{buffer.data(), static_cast<size_t>(rowBytes), rows, std::min(blockWidth, L.width - x0),
                              x0, 0, perPixel, L.contiguous ? -1 : plane};
                place(L, b, band, canvas);
            }
        }
        canvas.finish();
    }
    return true;
}

// Whether libtiff's RGBA reading turns the file's rows upside down to put
// them top first (it only flips; turned orientations are read as flips).
bool rgbaFlipsRows(uint16_t orientation) {
    return orientation == ORIENTATION_BOTRIGHT || orientation == ORIENTATION_BOTLEFT ||
           orientation == ORIENTATION_RIGHTBOT || orientation == ORIENTATION_LEFTBOT;
}

bool decodeTIFFViaRGBA(TIFF* t, const TIFFLayout& L, Canvas& canvas) {
    char message[1024];
    TIFFRGBAImage img{};
    if (!TIFFRGBAImageBegin(&img, t, 1, message)) return false;
    struct End {
        TIFFRGBAImage* img;
        ~End() { TIFFRGBAImageEnd(img); }
    } end{&img};
    img.req_orientation = ORIENTATION_TOPLEFT;

    // Bands of whole strips or tiles (at least 64 rows), so that each is
    // decoded once.
    uint32_t step = 0;
    if (L.tiled) {
        TIFFGetField(t, TIFFTAG_TILELENGTH, &step);
    } else {
        TIFFGetFieldDefaulted(t, TIFFTAG_ROWSPERSTRIP, &step);
    }
    const int64_t unit = std::clamp<int64_t>(step, 1, L.height);
    const int64_t bandRows = std::min(L.height, unit * std::max<int64_t>(1, 64 / unit));
    const bool flipped = rgbaFlipsRows(img.orientation);
    const size_t w = static_cast<size_t>(L.width);
    std::vector<uint32_t> raster(static_cast<size_t>(bandRows) * w);
    for (int64_t r0 = 0; r0 < L.height; r0 += bandRows) {
        // Stored rows r0 … r0 + n − 1; read upside down, they are the frame's
        // rows from height − r0 − n on.
        const int64_t n = std::min(bandRows, L.height - r0);
        img.row_offset = static_cast<int>(r0);
        img.col_offset = 0;
        if (!TIFFRGBAImageGet(&img, raster.data(), static_cast<uint32_t>(L.width), static_cast<uint32_t>(n))) {
            return false;
        }
        uint16_t* band = canvas.rows(flipped ? L.height - r0 - n : r0, n);
        // The RGBA reading gives premultiplied samples: alpha needs nothing more.
        for (size_t i = 0; i < static_cast<size_t>(n) * w; ++i) {
            band[3 * i] = static_cast<uint16_t>(TIFFGetR(raster[i]) * 257);
            band[3 * i + 1] = static_cast<uint16_t>(TIFFGetG(raster[i]) * 257);
            band[3 * i + 2] = static_cast<uint16_t>(TIFFGetB(raster[i]) * 257);
        }
        canvas.finish();
    }
    return true;
}

} // namespace

std::optional<Info> probe(const std::filesystem::path& url) try {
    ReadOnlyFile file(url);
    auto size = file.size();
    if (!size) return std::nullopt;
    switch (sniff(file, *size)) {
    case Kind::bmp: {
        auto L = bmpLayout(file, *size);
        if (!L) return std::nullopt;
        return Info{L->width, L->height, L->paletted && L->greyPalette};
    }
    case Kind::png: {
        PNGReader reader(file, *size);
        auto h = reader.header();
        if (!h) return std::nullopt;
        return Info{h->width, h->height, h->monochrome};
    }
    case Kind::tiff: {
        TIFFReader reader(file, *size, int64_t(64) << 20);
        if (!reader.get()) return std::nullopt;
        auto L = tiffLayout(reader.get(), *size);
        if (!L) return std::nullopt;
        return Info{L->width, L->height, L->monochrome};
    }
    case Kind::none: break;
    }
    return std::nullopt;
} catch (const std::exception&) {
    return std::nullopt;  // out of memory: the file reads as unreadable
}

bool decode(const std::filesystem::path& url, int64_t width, int64_t height, int planes, uint16_t* out,
            std::vector<size_t>* nonFinite) try {
    if ((planes != 1 && planes != 3) || !sizeAccepted(width, height)) return false;
    ReadOnlyFile file(url);
    auto size = file.size();
    if (!size) return false;
    switch (sniff(file, *size)) {
    case Kind::bmp: {
        auto L = bmpLayout(file, *size);
        if (!L || L->width != width || L->height != height) return false;
        return decodeBMP(file, *L, planes, out);
    }
    case Kind::png: {
        PNGReader reader(file, *size);
        auto h = reader.header();
        if (!h || h->width != width || h->height != height) return false;
        Canvas canvas(out, width, planes, h->channels);
        return reader.rows(*h, canvas);
    }
    case Kind::tiff: {
        TIFFReader reader(file, *size, tiffAllocationLimit(width, height));
        if (!reader.get()) return false;
        auto L = tiffLayout(reader.get(), *size);
        if (!L || L->width != width || L->height != height) return false;
        Canvas canvas(out, width, planes, L->channels, nonFinite);
        return L->viaRGBA ? decodeTIFFViaRGBA(reader.get(), *L, canvas) : decodeTIFFSamples(reader.get(), *L, canvas);
    }
    case Kind::none: break;
    }
    return false;
} catch (const std::exception&) {
    return false;  // out of memory: the frame reads as black
}

} // namespace fennik::ImageDecoder
