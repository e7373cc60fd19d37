// TIFF, PNG and BMP frames through the decoder: the probed size is the one
// decoded, every decode reads the same twice, the grey frame is the luma of
// the colour frame, another size is refused, and the colour frame agrees with
// an independent decode of the same bytes: libtiff's RGBA reader for TIFF
// images of plain grey, RGB or palette samples, libpng's simplified reader
// for PNG images without gamma information. A scaling, palette, alpha or row
// order fault of the decoder shows there.

#include "Fuzz/FuzzSupport.hpp"

#include "Files/ImageDecoder.hpp"

#include <png.h>
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

using namespace fennik;

namespace {

constexpr int64_t maxCheckedPixels = int64_t(4) << 20;

// Decodes twice into differently pre-filled buffers; both must agree.
std::pair<std::vector<uint16_t>, bool> decodeTwice(const std::filesystem::path& path, int64_t w, int64_t h, int planes) {
    const auto n = static_cast<size_t>(w * h * planes);
    std::vector<uint16_t> a(n, 0), b(n, 0xA5A5);
    const bool okA = ImageDecoder::decode(path, w, h, planes, a.data());
    const bool okB = ImageDecoder::decode(path, w, h, planes, b.data());
    FUZZ_CHECK(okA == okB);
    if (okA) FUZZ_CHECK(a == b);
    return {std::move(a), okA};
}

// An independent decode: interleaved RGB samples on a 0 … `scale` scale and
// how far the decoder's 16-bit samples, brought to that scale, may be from
// them (rounding on both sides).
struct Reference {
    std::vector<uint32_t> rgb;
    double scale = 255;
    double tolerance = 1;
};

bool hasChunk(const uint8_t* data, size_t size, std::string_view name) {
    return std::search(data, data + size, name.begin(), name.end()) != data + size;
}

// Whether libtiff met damage while giving the reference: then the two
// readers may fill what cannot be read differently (the RGBA reader repeats
// the last strip it could read), so nothing is compared. A warning counts
// when it is about the strips or tiles (offsets or sizes ignored or guessed).
bool tiffTrouble = false;

void tiffError(const char*, const char*, va_list) { tiffTrouble = true; }

void tiffWarning(const char* module, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string all = std::string(module ? module : "") + " " + text;
    for (char& c : all) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (all.find("strip") != std::string::npos || all.find("tile") != std::string::npos) tiffTrouble = true;
}

// libtiff's RGBA reader, asked for the file's own orientation so that it
// keeps the rows as stored, as the decoder does for these images. Only plain
// unsigned grey, RGB and palette samples of 1 to 16 bits are compared; the
// reader premultiplies unassociated alpha, which is the decoder's
// compositing over black.
std::optional<Reference> tiffReference(const std::filesystem::path& path, int64_t w, int64_t h) {
    TIFFSetErrorHandler(tiffError);
    TIFFSetWarningHandler(tiffWarning);
    tiffTrouble = false;
    std::unique_ptr<TIFF, void (*)(TIFF*)> t(TIFFOpen(path.c_str(), "r"), TIFFClose);
    if (!t) return std::nullopt;
    uint16_t photometric = 0, bits = 1, format = SAMPLEFORMAT_UINT, orientation = ORIENTATION_TOPLEFT;
    if (!TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric)) return std::nullopt;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_ORIENTATION, &orientation);
    if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE &&
        photometric != PHOTOMETRIC_RGB && photometric != PHOTOMETRIC_PALETTE)
        return std::nullopt;
    if (format != SAMPLEFORMAT_UINT && format != SAMPLEFORMAT_VOID) return std::nullopt;
    if (bits != 1 && bits != 2 && bits != 4 && bits != 8 && bits != 16) return std::nullopt;
    // Extra samples: the reader looks at the first one only and keeps grey
    // samples beside their alpha unmultiplied, so only colour images whose
    // first extra sample is alpha (or that have none) are compared.
    uint16_t samples = 1, extraCount = 0;
    uint16_t* extraTypes = nullptr;
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t.get(), TIFFTAG_EXTRASAMPLES, &extraCount, &extraTypes);
    const uint16_t colourSamples = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (samples != colourSamples) {
        if (colourSamples == 1 || extraCount < 1 || !extraTypes) return std::nullopt;
        if (extraTypes[0] != EXTRASAMPLE_ASSOCALPHA && extraTypes[0] != EXTRASAMPLE_UNASSALPHA) return std::nullopt;
    }
    char message[1024];
    if (!TIFFRGBAImageOK(t.get(), message)) return std::nullopt;
    std::vector<uint32_t> raster(static_cast<size_t>(w * h));
    if (!TIFFReadRGBAImageOriented(t.get(), static_cast<uint32_t>(w), static_cast<uint32_t>(h), raster.data(),
                                   orientation, 0) ||
        tiffTrouble)
        return std::nullopt;
    Reference ref;
    ref.rgb.resize(raster.size() * 3);
    for (size_t i = 0; i < raster.size(); ++i) {
        ref.rgb[3 * i] = TIFFGetR(raster[i]);
        ref.rgb[3 * i + 1] = TIFFGetG(raster[i]);
        ref.rgb[3 * i + 2] = TIFFGetB(raster[i]);
    }
    // Two roundings to 8 bits (sample and alpha) before premultiplying.
    ref.tolerance = 2;
    return ref;
}

// libpng's simplified reader. Without gAMA or sRGB chunks it takes 8-bit
// samples as they are and 16-bit samples as linear, so neither is converted:
// 16-bit images are read in its linear form (alpha composited over black),
// the others in its 8-bit form with alpha kept, composited here.
std::optional<Reference> pngReference(const uint8_t* data, size_t size, int64_t w, int64_t h) {
    if (hasChunk(data, size, "gAMA") || hasChunk(data, size, "sRGB") || hasChunk(data, size, "iCCP")) return std::nullopt;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, data, size)) return std::nullopt;
    struct Free {
        png_image* image;
        ~Free() { png_image_free(image); }
    } release{&image};
    if (image.width != uint32_t(w) || image.height != uint32_t(h)) return std::nullopt;
    Reference ref;
    ref.rgb.resize(size_t(w * h) * 3);
    if (image.format & PNG_FORMAT_FLAG_LINEAR) {
        image.format = PNG_FORMAT_LINEAR_RGB;
        std::vector<uint16_t> out(PNG_IMAGE_SIZE(image) / 2);
        if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return std::nullopt;
        std::copy(out.begin(), out.begin() + long(ref.rgb.size()), ref.rgb.begin());
        ref.scale = 65535;
        ref.tolerance = 1;
    } else {
        image.format = PNG_FORMAT_RGBA;
        std::vector<uint8_t> out(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, out.data(), 0, nullptr)) return std::nullopt;
        for (size_t i = 0; i < size_t(w * h); ++i) {
            const uint32_t alpha = out[4 * i + 3];
            for (size_t c = 0; c < 3; ++c) ref.rgb[3 * i + c] = (out[4 * i + c] * 257u * alpha + 127) / 255;
        }
        ref.scale = 65535;
        ref.tolerance = 1;
    }
    return ref;
}

bool isTIFF(const uint8_t* data, size_t size) {
    return size >= 4 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
}

bool isPNG(const uint8_t* data, size_t size) {
    static constexpr uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    return size >= 8 && std::equal(signature, signature + 8, data);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::inputFile("frame", data, size);
    const auto info = ImageDecoder::probe(path);
    if (!info) return 0;
    const int64_t w = info->width, h = info->height;
    FUZZ_CHECK(ImageDecoder::sizeAccepted(w, h));
    if (w * h > maxCheckedPixels) {
        // Large announced frames: decoded once into memory left untouched.
        std::unique_ptr<uint16_t[]> out(new uint16_t[size_t(w * h)]);
        ImageDecoder::decode(path, w, h, 1, out.get());
        return 0;
    }
    const auto [grey, greyOK] = decodeTwice(path, w, h, 1);
    const auto [colour, colourOK] = decodeTwice(path, w, h, 3);
    FUZZ_CHECK(greyOK == colourOK);
    if (greyOK) {
        for (size_t i = 0; i < grey.size(); ++i) {
            const uint32_t r = colour[3 * i], g = colour[3 * i + 1], b = colour[3 * i + 2];
            FUZZ_CHECK(grey[i] == (2126 * r + 7152 * g + 722 * b + 5000) / 10000);
            if (info->monochrome) FUZZ_CHECK(r == g && g == b);
        }
        std::optional<Reference> ref;
        if (isTIFF(data, size)) ref = tiffReference(path, w, h);
        else if (isPNG(data, size)) ref = pngReference(data, size, w, h);
        if (ref) {
            for (size_t i = 0; i < colour.size(); ++i) {
                const double ours = colour[i] * ref->scale / 65535.0;
                FUZZ_CHECK(std::abs(ours - double(ref->rgb[i])) <= ref->tolerance);
            }
        }
    }
    std::vector<uint16_t> other(size_t((w + 1) * h));
    FUZZ_CHECK(!ImageDecoder::decode(path, w + 1, h, 1, other.data()));
    return 0;
}
