/*
 * Turns planar float images into image files and PNG bytes. write checks the sizes, builds either
 * a 16-bit PNG (pngFile) or a 24-bit sRGB-encoded BMP (bmpFile) in memory, and stores it with
 * writeFileAtomically. pngFile first repacks the planes with interleaved16 into little-endian
 * 16-bit interleaved samples. pngData encodes ready 8-bit RGB or RGBX pixels. Both PNG paths go
 * through encodePNG, which collects libpng's output in a vector through pngWrite and turns libpng
 * errors into a false return that callers throw as FennikError.
 */
#include "Files/ImageIOWriter.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/ImageError.hpp"
#include "Basics/L10n.hpp"

#include <png.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <system_error>

namespace fennik {

// The output has width × height × outChannels samples, two bytes each, low byte first. A single
// input plane is repeated into every output channel; otherwise output channel j reads plane j, so
// outChannels may not exceed channels.
std::vector<uint8_t> interleaved16(std::span<const float> planar, int64_t width, int64_t height, int64_t channels,
                                   int64_t outChannels, float scale) {
    auto count = checkedProduct({width, height, channels});
    auto outCount = checkedProduct({width, height, outChannels, 2});
    // An absent product rejects the sizes, and the planar span must hold exactly width × height ×
    // channels values.
    if (!count || !outCount || channels < 1 || outChannels < 1 || static_cast<uint64_t>(*count) != planar.size() ||
        (channels != 1 && outChannels > channels)) {
        throw ImageError("Invalid data count");
    }
    std::vector<uint8_t> out(static_cast<size_t>(*outCount));
    const size_t w = static_cast<size_t>(width);
    const size_t plane = static_cast<size_t>(width * height);
    const size_t oc = static_cast<size_t>(outChannels);
    const bool mono = channels == 1;
    // Each row writes only its own slice of `out`, starting at row × oc × 2 bytes, so rows can run
    // in parallel without overlapping.
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, height), [&](const tbb::blocked_range<int64_t>& rows) {
        for (int64_t y = rows.begin(); y != rows.end(); ++y) {
            const size_t row = static_cast<size_t>(y) * w;
            uint8_t* o = out.data() + row * oc * 2;
            for (size_t x = 0; x < w; ++x) {
                for (size_t j = 0; j < oc; ++j) {
                    const float v = scale * planar[(mono ? 0 : j) * plane + row + x];
                    uint16_t s = 65535;
                    // The negated test sends NaN and anything at or above 1, including +∞, to
                    // 65535; −∞ and negatives become 0 through max. Example: 0.5 × 65535 + 0.5 =
                    // 32768 after floor.
                    if (!(v >= 1.0f) && !std::isnan(v)) {
                        s = static_cast<uint16_t>(std::floor(std::max(v, 0.0f) * 65535.0f + 0.5f));
                    }
                    o[0] = static_cast<uint8_t>(s);
                    o[1] = static_cast<uint8_t>(s >> 8);
                    o += 2;
                }
            }
        }
    });
    return out;
}

namespace ImageIOWriter {

namespace {

// Handed to libpng as its I/O pointer. `failed` records that appending to `bytes` threw.
struct PNGOutput {
    std::vector<uint8_t>* bytes;
    bool failed = false;
};

// The exception from insert is caught here and reported through png_error, which jumps back to the
// setjmp in encodePNG, so a failed allocation makes encodePNG return false.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<PNGOutput*>(png_get_io_ptr(png));
    try {
        out->bytes->insert(out->bytes->end(), data, data + length);
    } catch (...) {
        out->failed = true;
    }
    if (out->failed) png_error(png, "out of memory");
}

// Output stays in memory, so there is nothing to flush.
void pngFlush(png_structp) {}

// Warnings are discarded.
void pngQuietWarning(png_structp, png_const_charp) {}

// What libpng is told about the samples handed to encodePNG.
struct PNGLayout {
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 8;                     // 8, or 16 with little-endian samples
    int colorType = PNG_COLOR_TYPE_RGB;   // PNG_COLOR_TYPE_GRAY or PNG_COLOR_TYPE_RGB
    size_t rowBytes = 0;                  // bytes of one input row
    bool stripFiller = false;             // every input pixel ends in an unused byte
    bool linearRGB = false;               // tag gAMA 1.0 with the sRGB primaries
};

// Encodes interleaved samples as PNG into `bytes`; false when libpng reports
// an error. Only trivially destructible locals live here, so libpng's error
// jump skips no destructor.
bool encodePNG(std::vector<uint8_t>& bytes, const uint8_t* samples, const PNGLayout& layout, png_bytep* rows) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, pngQuietWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    PNGOutput output{&bytes};
    // Any png_error raised after this point lands here, and both libpng structures are freed
    // before returning false.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &output, pngWrite, pngFlush);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (layout.linearRGB) {
        // Linear sRGB: the sRGB primaries and white point, gamma 1.0.
        png_set_gAMA_fixed(png, info, PNG_FP_1);
        // Chromaticities in units of 1/100000: white 0.3127/0.3290, red 0.64/0.33, green
        // 0.30/0.60, blue 0.15/0.06.
        png_set_cHRM_fixed(png, info, 31270, 32900, 64000, 33000, 30000, 60000, 15000, 6000);
    }
    png_write_info(png, info);
    if (layout.bitDepth == 16) png_set_swap(png);  // our samples are little-endian, PNG stores big-endian
    if (layout.stripFiller) png_set_filler(png, 0, PNG_FILLER_AFTER);  // on writing: drops the fourth byte
    // `rows` must have room for height pointers. Each one points into the caller's samples, one
    // rowBytes apart.
    for (uint32_t y = 0; y < layout.height; ++y) rows[y] = const_cast<png_bytep>(samples + y * layout.rowBytes);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// A 16-bit PNG with the same number of channels as the input. Values are taken as 0 … 1 (scale 1).
// Three-channel images are tagged as linear sRGB.
std::vector<uint8_t> pngFile(int64_t width, int64_t height, int64_t channels, std::span<const float> planar,
                             OutputFormat format) {
    auto cannotMake = [&] { return FennikError(L("Bild konnte nicht erzeugt werden (%@)", label(format))); };
    if (width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX) throw cannotMake();
    const auto samples = interleaved16(planar, width, height, channels, channels, 1.0f);
    // The row pointers are allocated here, outside encodePNG, so libpng's error jump cannot skip
    // the vector's destructor.
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    std::vector<uint8_t> bytes;
    PNGLayout layout;
    layout.width = static_cast<uint32_t>(width);
    layout.height = static_cast<uint32_t>(height);
    layout.bitDepth = 16;
    layout.colorType = channels == 1 ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
    // For example, a 100-pixel RGB row takes 100 × 3 × 2 = 600 bytes.
    layout.rowBytes = static_cast<size_t>(width) * static_cast<size_t>(channels) * 2;
    layout.linearRGB = channels == 3;
    if (!encodePNG(bytes, samples.data(), layout, rows.data())) {
        throw cannotMake();
    }
    return bytes;
}

// Clamps to 0 … 1, with NaN counted as 1 (255). Applies the sRGB transfer curve and rounds to the
// nearest value. Example: 0.5 gives 1.055 × 0.5^(1/2.4) − 0.055 ≈ 0.7354, and 0.7354 × 255 + 0.5 ≈
// 188.0, so the byte is 188.
uint8_t srgb8(float v) {
    if (std::isnan(v)) v = 1;
    v = std::min(v, 1.0f);
    if (v < 0) v = 0;
    const float e = v <= 0.0031308f ? 12.92f * v : 1.055f * std::pow(v, 1.0f / 2.4f) - 0.055f;
    return static_cast<uint8_t>(std::floor(e * 255.0f + 0.5f));
}

// BMP header fields are little-endian, so put16 and put32 store the low byte first.
void put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A 24-bit BMP: file header, BITMAPINFOHEADER, rows bottom up in
// blue-green-red order, each padded to a multiple of four bytes.
std::vector<uint8_t> bmpFile(int64_t width, int64_t height, int64_t channels, std::span<const float> planar,
                             OutputFormat format) {
    constexpr int64_t kHeader = 14 + 40;
    // Each row is rounded up to a multiple of four bytes. For example, a width of 5 takes 15 bytes
    // and is stored in (15 + 3) / 4 × 4 = 16.
    const int64_t stride = (width * 3 + 3) / 4 * 4;
    auto image = checkedMul(stride, height);
    // The whole file must fit the 32-bit size field, and both sides must fit the header's signed
    // 32-bit width and height.
    if (!image || *image > 0xFFFFFFFFLL - kHeader || width > INT32_MAX || height > INT32_MAX) {
        throw FennikError(L("Bild konnte nicht erzeugt werden (%@)", label(format)));
    }
    const auto fileSize = static_cast<uint32_t>(kHeader + *image);
    // The vector starts zero-filled, so row padding and every header field not set below stay 0.
    std::vector<uint8_t> file(fileSize, 0);
    uint8_t* h = file.data();
    h[0] = 'B';
    h[1] = 'M';
    put32(h + 2, fileSize);
    put32(h + 10, kHeader);
    put32(h + 14, 40);
    put32(h + 18, static_cast<uint32_t>(width));
    put32(h + 22, static_cast<uint32_t>(height));  // positive: bottom-up rows
    put16(h + 26, 1);
    put16(h + 28, 24);
    put32(h + 30, 0);  // no compression
    put32(h + 34, static_cast<uint32_t>(*image));
    put32(h + 38, 2835);  // 72 dpi
    put32(h + 42, 2835);

    const size_t w = static_cast<size_t>(width);
    const size_t plane = static_cast<size_t>(width * height);
    // For a grey image all three offsets are 0, so blue, green and red read the same plane. In
    // colour, red is plane 0, green plane 1 and blue plane 2.
    const size_t red = 0, green = channels == 1 ? 0 : plane, blue = channels == 1 ? 0 : 2 * plane;
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, height), [&](const tbb::blocked_range<int64_t>& rows) {
        for (int64_t y = rows.begin(); y != rows.end(); ++y) {
            const size_t src = static_cast<size_t>(y) * w;
            // Source row y, counted from the top, goes to file row height − 1 − y, because BMP
            // rows are stored bottom up.
            uint8_t* out = file.data() + kHeader + static_cast<size_t>(height - 1 - y) * static_cast<size_t>(stride);
            for (size_t x = 0; x < w; ++x) {
                out[3 * x] = srgb8(planar[blue + src + x]);
                out[3 * x + 1] = srgb8(planar[green + src + x]);
                out[3 * x + 2] = srgb8(planar[red + src + x]);
            }
        }
    });
    return file;
}

} // namespace

// Encodes 8-bit RGB from 3 or 4 bytes per pixel, without colour chunks. With 4 bytes, the filler
// setting drops each pixel's last byte. Any other layout, or a span whose size is not width ×
// height × bytesPerPixel, throws.
std::vector<uint8_t> pngData(std::span<const uint8_t> pixels, int64_t width, int64_t height, int64_t bytesPerPixel) {
    const auto cannotMake = [] { return FennikError(L("Bild konnte nicht erzeugt werden (%@)", "PNG")); };
    auto count = checkedProduct({width, height, bytesPerPixel});
    if (!count || width < 1 || height < 1 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX ||
        (bytesPerPixel != 3 && bytesPerPixel != 4) || static_cast<uint64_t>(*count) != pixels.size()) {
        throw cannotMake();
    }
    PNGLayout layout;
    layout.width = static_cast<uint32_t>(width);
    layout.height = static_cast<uint32_t>(height);
    layout.bitDepth = 8;
    layout.colorType = PNG_COLOR_TYPE_RGB;
    layout.rowBytes = static_cast<size_t>(width) * static_cast<size_t>(bytesPerPixel);
    layout.stripFiller = bytesPerPixel == 4;
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    std::vector<uint8_t> bytes;
    if (!encodePNG(bytes, pixels.data(), layout, rows.data())) throw cannotMake();
    return bytes;
}

// Only 1- or 3-channel images whose planar size matches width × height × channels are accepted. A
// std::system_error from the atomic write becomes a FennikError naming the path.
void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, OutputFormat format) {
    auto count = checkedProduct({width, height, channels});
    if (!count || width < 1 || height < 1 || (channels != 1 && channels != 3) ||
        static_cast<uint64_t>(*count) != planar.size()) {
        throw FennikError(L("Bild konnte nicht erzeugt werden (%@)", label(format)));
    }
    // Every format other than png16 produces a BMP.
    const auto bytes = format == OutputFormat::png16 ? pngFile(width, height, channels, planar, format)
                                                      : bmpFile(width, height, channels, planar, format);
    try {
        writeFileAtomically(url, std::as_bytes(std::span(bytes)));
    } catch (const std::system_error&) {
        throw FennikError(L("Schreiben fehlgeschlagen: %@", url.string()));
    }
}

} // namespace ImageIOWriter

} // namespace fennik
