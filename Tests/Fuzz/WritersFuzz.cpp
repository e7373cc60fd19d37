// Result writers: a result made from the input (size, one or three planes,
// samples including the extremes) written in every result format and read
// back by the program's own readers (FITS, XISF, and the frame decoder for
// TIFF, PNG and BMP; DNG through libtiff, which the TIFF reading rests on).
// The float formats must give every sample back bit for bit, the 16-bit
// formats to half a step of 1/65535 after clamping to 0 … 1 (not a number
// counts as 1), BMP its sRGB encoding to half a step of 1/255.

#include "Fuzz/FuzzSupport.hpp"

#include "Files/DNGWriter.hpp"
#include "Files/FITS.hpp"
#include "Files/ImageDecoder.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/OutputFormat.hpp"
#include "Files/TIFFWriter.hpp"
#include "Files/XISF.hpp"

#include <tiffio.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>

using namespace fennik;

namespace {

// Samples the input picks by a byte: values at and beyond the edges of
// 0 … 1 and of the float range, or (for any other byte) the next four input
// bytes as a float.
float sample(const uint8_t*& p, const uint8_t* end) {
    static const float special[] = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 0.5f,
                                 std::nextafter(1.0f, 2.0f),
                                 std::nextafter(1.0f, 0.0f),
                                 0.5f / 65535,
                                 0.0031308f,
                                 -1.0f,
                                 std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),
                                 std::numeric_limits<float>::max(),
                                 std::numeric_limits<float>::lowest(),
                                 std::numeric_limits<float>::denorm_min(),
                                 std::numeric_limits<float>::min()};
    if (p == end) return 0.25f;
    const uint8_t pick = *p++;
    if (pick < std::size(special)) return special[pick];
    if (end - p < 4) return float(pick) / 255;
    uint32_t bits;
    std::memcpy(&bits, p, 4);
    p += 4;
    return std::bit_cast<float>(bits);
}

bool sameFloat(float a, float b) {
    return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b) || (std::isnan(a) && std::isnan(b));
}

// A sample on the 0 … 1 scale as the integer formats hold it.
double clamped(float v) { return std::isnan(v) ? 1.0 : std::clamp(double(v), 0.0, 1.0); }

void checkStep(double stored, double expected, double steps) {
    // The writers scale in single precision: a few thousandths of a step.
    FUZZ_CHECK(std::fabs(stored - expected * steps) <= 0.5 + 0.01);
}

double srgb(double v) { return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055; }

// Plane c of pixel i of the result, as a one-plane result is shown in three.
float at(const std::vector<float>& planar, int64_t pixels, int64_t channels, int64_t i, int64_t c) {
    return planar[size_t((channels == 1 ? 0 : c) * pixels + i)];
}

void silentTIFF(const char*, const char*, va_list) {}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    const int64_t width = 1 + data[0] % 24, height = 1 + data[1] % 24, channels = data[2] % 2 ? 3 : 1;
    const int64_t pixels = width * height;
    std::vector<float> planar(size_t(pixels * channels));
    const uint8_t* p = data + 3;
    for (float& v : planar) v = sample(p, data + size);

    const auto dir = fuzz::freshFolder("writers");

    // FITS: 32-bit floats, stored unchanged, rows from the top.
    {
        const auto url = dir / "r.fits";
        FITSWriter::write(url, width, height, channels, planar, {});
        const auto header = parseFITSHeader(url);
        FUZZ_CHECK(header && header->bitpix == -32 && header->naxis1 == width && header->naxis2 == height);
        FUZZ_CHECK((channels == 1 ? header->naxis == 2 : header->naxis == 3 && header->naxis3 == 3));
        const auto values = readFITSPhysical(url, *header);
        FUZZ_CHECK(values && values->size() == planar.size());
        // Physical values are BZERO + BSCALE × stored, which turns −0 into 0.
        for (size_t i = 0; i < planar.size(); ++i) {
            const float back = float((*values)[i]);
            FUZZ_CHECK(back == planar[i] || (std::isnan(back) && std::isnan(planar[i])));
        }
    }

    // XISF: 32-bit little-endian floats, plane after plane.
    {
        const auto url = dir / "r.xisf";
        XISFWriter::write(url, width, height, channels, planar, {}, {});
        const auto image = XISFImage::header(url);
        FUZZ_CHECK(image && image->width == width && image->height == height && image->channels == channels);
        FUZZ_CHECK(image->sampleFormat == "Float32" && image->planar && !image->bigEndian);
        const auto bytes = image->readData(url);
        FUZZ_CHECK(bytes && bytes->size() >= planar.size() * 4);
        for (size_t i = 0; i < planar.size(); ++i) {
            uint32_t bits = 0;
            for (int k = 0; k < 4; ++k) bits |= uint32_t((*bytes)[4 * i + size_t(k)]) << (8 * k);
            FUZZ_CHECK(sameFloat(std::bit_cast<float>(bits), planar[i]));
        }
    }

    // TIFF 16 and 32, PNG and BMP through the frame decoder, on its 16-bit
    // scale (a 32-bit float TIFF is read there to 16 bits too).
    const int decoded = channels == 3 ? 3 : 1;
    std::vector<uint16_t> out(size_t(pixels * 3));
    auto decode = [&](const std::filesystem::path& url, int planes) {
        const auto info = ImageDecoder::probe(url);
        FUZZ_CHECK(info && info->width == width && info->height == height);
        FUZZ_CHECK(ImageDecoder::decode(url, width, height, planes, out.data()));
    };
    for (const auto format : {TIFFWriter::Format::uint16, TIFFWriter::Format::float32}) {
        const auto url = dir / (format == TIFFWriter::Format::uint16 ? "r16.tif" : "r32.tif");
        TIFFWriter::write(url, width, height, channels, planar, format);
        decode(url, decoded);
        for (int64_t i = 0; i < pixels; ++i)
            for (int64_t c = 0; c < decoded; ++c)
                checkStep(out[size_t(i * decoded + c)], clamped(at(planar, pixels, channels, i, c)), 65535);
    }
    {
        const auto url = dir / "r.png";
        ImageIOWriter::write(url, width, height, channels, planar, OutputFormat::png16);
        decode(url, decoded);
        for (int64_t i = 0; i < pixels; ++i)
            for (int64_t c = 0; c < decoded; ++c)
                checkStep(out[size_t(i * decoded + c)], clamped(at(planar, pixels, channels, i, c)), 65535);
    }
    {
        const auto url = dir / "r.bmp";
        ImageIOWriter::write(url, width, height, channels, planar, OutputFormat::bmp8);
        decode(url, 3);
        for (int64_t i = 0; i < pixels; ++i)
            for (int64_t c = 0; c < 3; ++c) {
                const uint16_t v = out[size_t(i * 3 + c)];
                FUZZ_CHECK(v % 257 == 0);
                checkStep(v / 257, srgb(clamped(at(planar, pixels, channels, i, c))), 255);
            }
    }

    // DNG: three 16-bit linear samples per pixel in one strip, rows from the
    // top, a one-plane result as grey.
    {
        const auto url = dir / "r.dng";
        DNGWriter::write(url, width, height, channels, planar, "");
        TIFFSetErrorHandler(silentTIFF);
        TIFFSetWarningHandler(silentTIFF);
        std::unique_ptr<TIFF, void (*)(TIFF*)> t(TIFFOpen(url.c_str(), "r"), TIFFClose);
        FUZZ_CHECK(t != nullptr);
        uint32_t w = 0, h = 0;
        uint16_t bits = 0, samples = 0, photometric = 0;
        FUZZ_CHECK(TIFFGetField(t.get(), TIFFTAG_IMAGEWIDTH, &w) && TIFFGetField(t.get(), TIFFTAG_IMAGELENGTH, &h));
        FUZZ_CHECK(TIFFGetField(t.get(), TIFFTAG_BITSPERSAMPLE, &bits) &&
                   TIFFGetField(t.get(), TIFFTAG_SAMPLESPERPIXEL, &samples) &&
                   TIFFGetField(t.get(), TIFFTAG_PHOTOMETRIC, &photometric));
        FUZZ_CHECK(w == width && h == height && bits == 16 && samples == 3 && photometric == 34892);
        FUZZ_CHECK(int64_t(TIFFScanlineSize64(t.get())) == width * 6);
        std::vector<uint16_t> row(size_t(width * 3));
        for (uint32_t y = 0; y < h; ++y) {
            FUZZ_CHECK(TIFFReadScanline(t.get(), row.data(), y, 0) == 1);
            for (int64_t x = 0; x < width; ++x)
                for (int64_t c = 0; c < 3; ++c)
                    checkStep(row[size_t(x * 3 + c)], clamped(at(planar, pixels, channels, y * width + x, c)), 65535);
        }
    }
    return 0;
}
