/*
 * Writes a planar float image as an uncompressed little-endian TIFF with one fixed 15-entry
 * directory and one strip. Samples are interleaved per pixel, as 16-bit unsigned integers or
 * 32-bit floats. The offsets of the extra values and of the strip are worked out first, and the
 * whole file is allocated zeroed. Then the header and directory are filled in, the pixels are
 * converted in parallel by rows, and the file is written atomically.
 */
#include "Files/TIFFWriter.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/ImageError.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

namespace fennik::TIFFWriter {

namespace {

constexpr int64_t kMaxSide = 65535;

void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    out[at] = static_cast<uint8_t>(v);
    out[at + 1] = static_cast<uint8_t>(v >> 8);
}

void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Clamps to 0…1: NaN and 1 or more give 65535, and negatives give 0. For example, 0.5 gives
// lround(32767.5) = 32768.
uint16_t sample16(float v) {
    if (v >= 1.0f || std::isnan(v)) return 65535;
    return static_cast<uint16_t>(std::lround(std::max(v, 0.0f) * 65535.0f));
}

} // namespace

void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, Format format) {
    auto count = checkedProduct({width, height, channels});
    // For example, a 4 × 3 RGB image needs exactly 36 floats.
    if (!count || width < 1 || height < 1 || static_cast<uint64_t>(*count) != planar.size()) {
        throw ImageError("Invalid data count");
    }
    if (channels != 1 && channels != 3) throw ImageError("Unsupported channel count for TIFF");
    const int64_t sampleBytes = format == Format::uint16 ? 2 : 4;
    const int64_t c = channels;

    // The extra area after the directory, in its fixed order.
    const int64_t extraStart = 194;
    // 194 = 8 header + 2 count + 15 × 12 entries + 4 next offset. With three channels, the extras
    // are bits at 194, xRes 200, yRes 208, software 216 and sample formats 224, with the strip at
    // 230. With one channel, they are xRes 194, yRes 202 and software 210, with the strip at 218.
    int64_t pos = extraStart;
    const int64_t bitsAt = pos;
    if (c == 3) pos += 6;
    const int64_t xResAt = pos;
    pos += 8;
    const int64_t yResAt = pos;
    pos += 8;
    const int64_t softwareAt = pos;
    pos += 7;
    // The SampleFormat values go to the next even offset (224 for three
    // channels) so that readers which check word alignment accept them.
    if (c == 3 && pos % 2 != 0) ++pos;
    const int64_t sampleFormatAt = pos;
    if (c == 3) pos += 6;
    if (pos % 2 != 0) ++pos;
    const int64_t stripOffset = pos;

    const int64_t dataBytes = *count * sampleBytes;
    // StripByteCounts and StripOffsets are 32-bit, so the pixel data must end within that range.
    if (dataBytes > 4294967295LL - stripOffset) throw ImageError("File exceeds 4 GB limit");
    // Width and height are written as SHORT entries.
    if (width > kMaxSide || height > kMaxSide) {
        throw ImageError("Image wider or taller than 65535 pixels cannot be written as TIFF");
    }

    std::vector<uint8_t> file(static_cast<size_t>(stripOffset + dataBytes), 0);
    file[0] = 0x49;
    file[1] = 0x49;
    put16(file, 2, 42);
    put32(file, 4, 8);
    // The directory count, which must match the fifteen add calls below.
    put16(file, 8, 15);

    const uint32_t bits = format == Format::uint16 ? 16 : 32;
    const uint32_t sampleFormat = format == Format::uint16 ? 1 : 3;
    size_t entry = 10;
    // A SHORT value sits in the low two bytes of the 4-byte value field, which put32 writes first.
    auto add = [&](uint16_t tag, uint16_t type, uint32_t n, uint32_t value) {
        put16(file, entry, tag);
        put16(file, entry + 2, type);
        put32(file, entry + 4, n);
        put32(file, entry + 8, value);
        entry += 12;
    };
    constexpr uint16_t SHORT = 3, LONG = 4, RATIONAL = 5, ASCII = 2;
    const auto C = static_cast<uint32_t>(c);
    // Tags are added in ascending order, as TIFF directories require.
    add(256, SHORT, 1, static_cast<uint32_t>(width));
    add(257, SHORT, 1, static_cast<uint32_t>(height));
    // Three 16-bit values do not fit the 4-byte field, so it holds their offset; a single value
    // fits inline.
    add(258, SHORT, C, c == 3 ? static_cast<uint32_t>(bitsAt) : bits);
    add(259, SHORT, 1, 1);
    // Photometric 2 is RGB; 1 is grey with black as zero.
    add(262, SHORT, 1, c == 3 ? 2 : 1);
    add(273, LONG, 1, static_cast<uint32_t>(stripOffset));
    add(277, SHORT, 1, C);
    // RowsPerStrip equal to the height makes a single strip.
    add(278, LONG, 1, static_cast<uint32_t>(height));
    add(279, LONG, 1, static_cast<uint32_t>(dataBytes));
    add(282, RATIONAL, 1, static_cast<uint32_t>(xResAt));
    add(283, RATIONAL, 1, static_cast<uint32_t>(yResAt));
    // Planar configuration 1 (interleaved samples), then resolution unit 2 (inch).
    add(284, SHORT, 1, 1);
    add(296, SHORT, 1, 2);
    // Seven bytes: six characters plus the terminating zero that the memcpy below copies.
    add(305, ASCII, 7, static_cast<uint32_t>(softwareAt));
    // SampleFormat 1 is unsigned integer; 3 is IEEE float.
    add(339, SHORT, C, c == 3 ? static_cast<uint32_t>(sampleFormatAt) : sampleFormat);
    put32(file, entry, 0);  // no further directory

    if (c == 3) {
        for (int i = 0; i < 3; ++i) put16(file, static_cast<size_t>(bitsAt + 2 * i), bits);
        for (int i = 0; i < 3; ++i) put16(file, static_cast<size_t>(sampleFormatAt + 2 * i), sampleFormat);
    }
    put32(file, static_cast<size_t>(xResAt), 72);
    put32(file, static_cast<size_t>(xResAt + 4), 1);
    put32(file, static_cast<size_t>(yResAt), 72);
    put32(file, static_cast<size_t>(yResAt + 4), 1);
    std::memcpy(file.data() + softwareAt, "Ombrix", 7);

    // Pixels: sample (pixel p, channel k) = planar[k × W × H + p].
    const size_t plane = static_cast<size_t>(width * height);
    const size_t w = static_cast<size_t>(width);
    uint8_t* data = file.data() + stripOffset;
    // Rows write disjoint parts of file: row y starts y × W × C × sampleBytes bytes into the
    // strip.
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, height), [&](const tbb::blocked_range<int64_t>& rows) {
        for (int64_t y = rows.begin(); y != rows.end(); ++y) {
            const size_t row = static_cast<size_t>(y) * w;
            uint8_t* out = data + row * C * static_cast<size_t>(sampleBytes);
            for (size_t x = 0; x < w; ++x) {
                for (size_t k = 0; k < C; ++k) {
                    const float v = planar[k * plane + row + x];
                    if (format == Format::uint16) {
                        const uint16_t s = sample16(v);
                        out[0] = static_cast<uint8_t>(s);
                        out[1] = static_cast<uint8_t>(s >> 8);
                        out += 2;
                    } else {
                        // The float's bits are written low byte first, whatever the host byte
                        // order.
                        const uint32_t b = std::bit_cast<uint32_t>(v);
                        for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(b >> (8 * i));
                        out += 4;
                    }
                }
            }
        }
    });
    writeFileAtomically(url, std::as_bytes(std::span(file)));
}

} // namespace fennik::TIFFWriter
