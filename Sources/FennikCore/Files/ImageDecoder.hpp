#pragma once
// Decoding of the TIFF, PNG and BMP frames of an image folder straight into
// 16-bit samples. The format is told by the file's first bytes, not by its
// name. TIFF goes through libtiff and PNG through libpng, each with a handle
// of its own per call and errors caught (nothing is printed); BMP is decoded
// here.
//
// Samples keep their stored values, without colour management: 8-bit values
// v become v × 257, 16-bit values stay, 1-, 2- and 4-bit values are spread
// over 0 … 65535, 32-bit integers are divided by 65537, floating-point values
// are clamped to 0 … 1 and times 65535 (those that are not finite are
// listed, for the caller to fill). A colour image read into one plane
// becomes its Rec. 709 luma, (2126 R + 7152 G + 722 B) / 10000, rounded; a
// grey image read into three planes gives the same value in all three. Alpha
// (PNG, and TIFF unassociated alpha) is composited over black; BMP alpha is
// ignored.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace fennik::ImageDecoder {

// The largest frames accepted: each side at most maxSide pixels, at most
// maxPixels pixels in all.
inline constexpr int64_t maxSide = 65535;
inline constexpr int64_t maxPixels = int64_t(1) << 29;

// The most deflate expands its data: 1032:1. PNG, TIFF's deflate compression
// and XISF's zlib blocks are bounded by it.
inline constexpr int64_t deflateRatio = 1032;

// True when a frame of this size is at least 1 × 1 and within the limits.
inline bool sizeAccepted(int64_t width, int64_t height) {
    return width >= 1 && height >= 1 && width <= maxSide && height <= maxSide && width * height <= maxPixels;
}

// The 16-bit sample of a value on the 0 … 65535 scale: rounded to the
// nearest integer, halves away from zero; below 0 gives 0, above 65535 and
// not-a-number give 65535.
inline uint16_t toSample16(double v) {
    const double c = std::isnan(v) ? 65535.0 : v < 0 ? 0.0 : v > 65535 ? 65535.0 : v;
    // c − t is exact, so this rounds halves up as round() would.
    const auto t = static_cast<int32_t>(c);
    return static_cast<uint16_t>(t + (c - t >= 0.5 ? 1 : 0));
}

struct Info {
    int64_t width = 0;
    int64_t height = 0;
    // Grey samples: grey TIFF and PNG images, and palette images whose
    // entries are all grey.
    bool monochrome = false;
};

// Size and colour model of the file's first image, read from its headers.
// Absent when the file is no TIFF, PNG or BMP image this decoder can read, its
// size is outside the limits, or the file is too small to hold that image
// (compressed data counted at the coding's largest plausible ratio: deflate's
// 1032:1 for PNG, by compression for TIFF).
std::optional<Info> probe(const std::filesystem::path& url);

// Decodes the file's first image into width × height pixels of `planes` (1 or
// 3) interleaved 16-bit samples in machine order, rows from the top. False
// when the file cannot be read or decoded, or its image has another size;
// `out` may then hold anything. Samples that need converting pass through a
// buffer of a few rows (all rows only for an interlaced PNG). `nonFinite`,
// when given, gets the positions in `out` of the samples made from
// floating-point values that are not finite (a position may come twice).
bool decode(const std::filesystem::path& url, int64_t width, int64_t height, int planes, uint16_t* out,
            std::vector<size_t>* nonFinite = nullptr);

} // namespace fennik::ImageDecoder
