/*
 * Builds image files for tests. writeFile, readFile and markSavedLater handle whole files, and
 * filledFrame computes the frame a reader should deliver, filling values that are not finite from
 * their neighbours. The byte-order helpers, all built on ordered, give sample data that fitsBytes,
 * xisfBytes and bmpBytes wrap in headers assembled byte by byte. writeTIFF and writePNG pass a
 * layout and the stored rows to libtiff and libpng. No function keeps state between calls.
 */
#include "Support/FrameFiles.hpp"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <csetjmp>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <unistd.h>

namespace fennik::test {

// Writes the whole buffer, looping over partial writes, then cuts the file to that length so the
// tail of longer earlier content is gone; a failure throws only after the descriptor is closed.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    // Written over and cut to length rather than truncated first: truncating
    // a file that holds data is slow on some file systems, and the damage
    // tests rewrite one file thousands of times.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    bool ok = fd >= 0;
    size_t done = 0;
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    ok = ok && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
    if (fd >= 0) ::close(fd);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

void markSavedLater(const std::filesystem::path& path) {
    // Uses the throwing std::filesystem overloads, so a missing file raises filesystem_error.
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) + std::chrono::seconds(1));
}

std::optional<std::vector<uint16_t>> filledFrame(const std::vector<double>& values, size_t rowLength,
                                                 const std::function<uint16_t(double)>& sample, size_t planes,
                                                 size_t step) {
    const size_t n = values.size(), height = rowLength ? n / rowLength : 0;
    std::vector<uint16_t> out(n);
    std::vector<bool> known(n);
    for (size_t k = 0; k < n; ++k) {
        known[k] = std::isfinite(values[k]);
        if (known[k]) out[k] = sample(values[k]);
    }
    // Horizontal neighbours are step × planes samples apart so they share a colour, and vertical
    // ones are step rows apart; with planes 3 and step 2, a gap looks 6 samples left and right and
    // 2 rows up and down.
    const auto x0 = static_cast<std::ptrdiff_t>(step * planes), y0 = static_cast<std::ptrdiff_t>(step);
    // Each round reads only what was known at its start and collects new values in filled, so a
    // value filled in round one feeds others only in round two.
    for (int round = 0; round < 2; ++round) {
        std::vector<bool> filled = known;
        for (size_t k = 0; k < n; ++k) {
            if (known[k]) continue;
            const auto x = static_cast<std::ptrdiff_t>(k % rowLength), y = static_cast<std::ptrdiff_t>(k / rowLength);
            double sum = 0, weights = 0;
            // The nearest known value from (x, y) in steps of (dx, dy).
            const auto take = [&](std::ptrdiff_t dx, std::ptrdiff_t dy) {
                // Walks outward past unknown values until the frame edge, and the first known
                // value counts with weight 1/d; a left value of 100 at d = 1 and a right value of
                // 400 at d = 3 give (100 + 400/3) / (1 + 1/3) = 175.
                for (std::ptrdiff_t d = 1;; ++d) {
                    const std::ptrdiff_t cx = x + d * dx, cy = y + d * dy;
                    if (cx < 0 || cy < 0 || cx >= std::ptrdiff_t(rowLength) || cy >= std::ptrdiff_t(height)) return;
                    const size_t j = size_t(cy) * rowLength + size_t(cx);
                    if (!known[j]) continue;
                    sum += 1.0 / double(d) * out[j];
                    weights += 1.0 / double(d);
                    return;
                }
            };
            take(-x0, 0);
            take(x0, 0);
            take(0, -y0);
            take(0, y0);
            // No known value in any direction this round, so the sample stays unknown and may be
            // filled in the next.
            if (weights == 0) continue;
            out[k] = static_cast<uint16_t>(std::lround(sum / weights));
            filled[k] = true;
        }
        known = filled;
    }
    // Anything still unknown after both rounds makes the frame unreadable.
    if (std::find(known.begin(), known.end(), false) != known.end()) return std::nullopt;
    return out;
}

Bytes readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened yields an empty result rather than an error.
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

template <typename T>
Bytes ordered(const std::vector<T>& samples, bool big) {
    Bytes out;
    out.reserve(samples.size() * sizeof(T));
    for (T s : samples) {
        uint8_t b[sizeof(T)];
        std::memcpy(b, &s, sizeof(T));
        if (big) {
            for (size_t i = sizeof(T); i-- > 0;) out.push_back(b[i]);
        } else {
            out.insert(out.end(), b, b + sizeof(T));
        }
    }
    return out;
}

void put16(Bytes& b, uint32_t v) {
    // Both helpers write little-endian, and put32 writes its low half first, so 0x00012345 becomes
    // 45 23 01 00.
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(Bytes& b, uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

} // namespace

// ordered assumes the native byte order is little-endian, and this stops the build anywhere else.
static_assert(std::endian::native == std::endian::little);

Bytes bigEndian16(const std::vector<int16_t>& s) { return ordered(s, true); }
Bytes bigEndian32(const std::vector<int32_t>& s) { return ordered(s, true); }
Bytes bigEndianFloat(const std::vector<float>& s) { return ordered(s, true); }
Bytes bigEndianDouble(const std::vector<double>& s) { return ordered(s, true); }
Bytes littleEndian16(const std::vector<uint16_t>& s) { return ordered(s, false); }
Bytes littleEndian32(const std::vector<uint32_t>& s) { return ordered(s, false); }
Bytes littleEndianFloat(const std::vector<float>& s) { return ordered(s, false); }
Bytes littleEndianDouble(const std::vector<double>& s) { return ordered(s, false); }

Bytes fitsBytes(const std::vector<FITSKeyword>& cards, const Bytes& data) {
    std::string header = fitsCard("SIMPLE", "T", "");
    for (const auto& c : cards) header += fitsCard(c.key, c.value, c.comment);
    // END padded with 77 spaces fills an 80-character card.
    header += "END" + std::string(77, ' ');
    // The header is padded with spaces to a multiple of 2880 and the data with zeros the same way:
    // 5761 data bytes take 8640, while empty data adds nothing.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    Bytes out(header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    out.resize(header.size() + (data.size() + 2879) / 2880 * 2880, 0);
    return out;
}

Bytes xisfBytes(const std::string& imageAttributes, const std::string& content, const Bytes& data) {
    auto headerFor = [&](size_t offset) {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\" "
               "xmlns=\"http://www.pixinsight.com/xisf\"><Image " +
               imageAttributes + " location=\"attachment:" + std::to_string(offset) + ":" +
               std::to_string(data.size()) + "\">" + content + "</Image></xisf>";
    };
    // The header names its own data offset (16 preamble bytes plus its size), and the offset's
    // digit count changes that size, so it is rebuilt until stable. A 250-byte header with offset
    // 16 moves the offset to 266; the extra digit gives 267, whose header keeps the same length.
    size_t offset = 16;
    std::string header = headerFor(offset);
    while (16 + header.size() != offset) {
        offset = 16 + header.size();
        header = headerFor(offset);
    }
    // Preamble: eight signature bytes, the header length and four zero bytes, 16 in all.
    Bytes out{'X', 'I', 'S', 'F', '0', '1', '0', '0'};
    put32(out, static_cast<uint32_t>(header.size()));
    put32(out, 0);
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes bmpBytes(int32_t width, int32_t height, uint16_t bits, uint32_t compression, const std::vector<uint32_t>& masks,
               const std::vector<uint32_t>& palette, const Bytes& pixels) {
    // 14-byte file header, 40-byte info header, then 4 bytes per mask and per palette entry; 8
    // bits with 256 entries and no masks give 1078.
    const uint32_t offBits = static_cast<uint32_t>(14 + 40 + 4 * masks.size() + 4 * palette.size());
    Bytes out{'B', 'M'};
    put32(out, offBits + static_cast<uint32_t>(pixels.size()));
    put32(out, 0);
    put32(out, offBits);
    put32(out, 40);
    // The height is stored as given, so a negative one keeps its two's complement form.
    put32(out, static_cast<uint32_t>(width));
    put32(out, static_cast<uint32_t>(height));
    put16(out, 1);
    put16(out, bits);
    put32(out, compression);
    put32(out, static_cast<uint32_t>(pixels.size()));
    put32(out, 2835);
    put32(out, 2835);
    put32(out, static_cast<uint32_t>(palette.size()));
    put32(out, 0);
    for (uint32_t m : masks) put32(out, m);
    // Each 0xRRGGBB entry is stored blue, green, red, then a zero byte.
    for (uint32_t p : palette) {
        out.push_back(static_cast<uint8_t>(p));
        out.push_back(static_cast<uint8_t>(p >> 8));
        out.push_back(static_cast<uint8_t>(p >> 16));
        out.push_back(0);
    }
    out.insert(out.end(), pixels.begin(), pixels.end());
    return out;
}

// Sets the layout's tags, then writes in tiles or in strips. Once one write fails, ok
// short-circuits all the rest, and TIFFClose runs before the failure throws.
void writeTIFF(const std::filesystem::path& path, const TIFFLayout& s, const Bytes& samples) {
    TIFF* t = TIFFOpen(path.c_str(), "w");
    if (!t) throw std::runtime_error("cannot create " + path.string());
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, s.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, s.samplesPerPixel);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, s.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, s.planar);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, s.sampleFormat);
    TIFFSetField(t, TIFFTAG_COMPRESSION, s.compression);
    if (s.orientation != 0) TIFFSetField(t, TIFFTAG_ORIENTATION, s.orientation);
    if (!s.extraSamples.empty()) {
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, static_cast<uint16_t>(s.extraSamples.size()), s.extraSamples.data());
    }
    if (!s.colormap.empty()) {
        const size_t n = s.colormap.size() / 3;
        // colormap is split into thirds: the red, green and blue entry arrays.
        TIFFSetField(t, TIFFTAG_COLORMAP, s.colormap.data(), s.colormap.data() + n, s.colormap.data() + 2 * n);
    }
    const bool contiguous = s.planar == PLANARCONFIG_CONTIG;
    const size_t perPixel = contiguous ? s.samplesPerPixel : 1;
    // Bits per row are rounded up to whole bytes (ten 1-bit samples take 2 bytes), and row y of
    // plane p starts at (p × height + y) × rowBytes.
    const size_t rowBytes = (s.width * perPixel * s.bits + 7) / 8;
    const size_t planes = contiguous ? 1 : s.samplesPerPixel;
    bool ok = true;
    if (s.tileSide > 0) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, s.tileSide);
        TIFFSetField(t, TIFFTAG_TILELENGTH, s.tileSide);
        // Integer bytes per pixel, which is why tiles need 8 bits or more per sample.
        const size_t pixelBytes = perPixel * s.bits / 8;
        const size_t tileRow = s.tileSide * pixelBytes;
        Bytes tile(tileRow * s.tileSide);
        for (size_t p = 0; p < planes; ++p) {
            for (uint32_t y0 = 0; y0 < s.height; y0 += s.tileSide) {
                for (uint32_t x0 = 0; x0 < s.width; x0 += s.tileSide) {
                    // Cleared for each tile so the parts past the right or bottom edge stay zero;
                    // with width 100 and tileSide 16, the last tile column, at x0 = 96, copies 4
                    // pixels a row.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (uint32_t r = 0; r < s.tileSide && y0 + r < s.height; ++r) {
                        const size_t cols = std::min<size_t>(s.tileSide, s.width - x0);
                        const uint8_t* src = samples.data() + (p * s.height + y0 + r) * rowBytes + x0 * pixelBytes;
                        std::memcpy(tile.data() + r * tileRow, src, cols * pixelBytes);
                    }
                    const uint32_t index = TIFFComputeTile(t, x0, y0, 0, static_cast<uint16_t>(p));
                    ok = ok && TIFFWriteEncodedTile(t, index, tile.data(), static_cast<tmsize_t>(tile.size())) >= 0;
                }
            }
        }
    } else {
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip ? s.rowsPerStrip : s.height);
        Bytes row(rowBytes);
        for (size_t p = 0; p < planes; ++p) {
            for (uint32_t y = 0; y < s.height; ++y) {
                std::memcpy(row.data(), samples.data() + (p * s.height + y) * rowBytes, rowBytes);
                ok = ok && TIFFWriteScanline(t, row.data(), y, static_cast<uint16_t>(p)) >= 0;
            }
        }
    }
    TIFFClose(t);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

namespace {

// Only plain locals here: libpng's error jump skips no destructor.
bool encodePNG(FILE* file, const PNGLayout& s, png_bytep* rows, png_color* palette, int paletteCount,
               const png_byte* alpha, int alphaCount) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    // libpng jumps back to this setjmp on any later error. Both paths destroy the write
    // structures, passing no info pointer if none was created, and report failure.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, info ? &info : nullptr);
        return false;
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, s.width, s.height, s.bitDepth, s.colorType,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (paletteCount > 0) png_set_PLTE(png, info, palette, paletteCount);
    if (alphaCount > 0) png_set_tRNS(png, info, alpha, alphaCount, nullptr);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

void writePNG(const std::filesystem::path& path, const PNGLayout& s, const Bytes& rows) {
    // Each stored row is rows.size() / height bytes, and the pointers address the rows in place.
    const size_t rowBytes = rows.size() / s.height;
    std::vector<png_bytep> pointers(s.height);
    for (uint32_t y = 0; y < s.height; ++y) pointers[y] = const_cast<png_bytep>(rows.data() + y * rowBytes);
    std::vector<png_color> palette;
    // Each 0xRRGGBB entry becomes a png_color of red, green and blue.
    for (uint32_t p : s.palette) {
        palette.push_back({static_cast<png_byte>(p >> 16), static_cast<png_byte>(p >> 8), static_cast<png_byte>(p)});
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path.string());
    const bool ok = encodePNG(f, s, pointers.data(), palette.data(), static_cast<int>(palette.size()),
                              s.transparency.data(), static_cast<int>(s.transparency.size()));
    std::fclose(f);
    if (!ok) throw std::runtime_error("cannot write " + path.string());
}

} // namespace fennik::test
