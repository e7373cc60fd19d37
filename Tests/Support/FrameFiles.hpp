#pragma once
// Single-frame image files for tests of image-folder captures, in the layouts
// other programs write them: FITS with free cards and data, XISF with a free
// Image element, BMP with a free header, and TIFF and PNG files written
// through libtiff and libpng in any layout those libraries support.

#include "Files/FITS.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fennik::test {

using Bytes = std::vector<uint8_t>;

void writeFile(const std::filesystem::path& path, const Bytes& bytes);
// Moves the file's modification time a second past its current one, as a
// later save would: two writes within one step of the file system's clock
// (a few milliseconds) leave the same time behind.
void markSavedLater(const std::filesystem::path& path);
Bytes readFile(const std::filesystem::path& path);

// The 16-bit frame an image-folder reader delivers from `values` (the
// file's values in frame order, interleaved, `rowLength` = width × planes a
// row; each finite value made a sample by `sample`): a value that is not
// finite takes the samples of the nearest finite same-colour values to its
// left and right (`step` × planes samples apart) and above and below (`step`
// rows apart), at any distance, each weighted by the inverse of its distance
// in those steps, summed in that order and rounded; one with none of them
// takes, in a second round, the values so filled. Nothing when a colour has
// no finite value: the frame cannot be read.
std::optional<std::vector<uint16_t>> filledFrame(const std::vector<double>& values, size_t rowLength,
                                                 const std::function<uint16_t(double)>& sample, size_t planes = 1,
                                                 size_t step = 1);

// Samples in big-endian order, as FITS stores them.
Bytes bigEndian16(const std::vector<int16_t>& samples);
Bytes bigEndian32(const std::vector<int32_t>& samples);
Bytes bigEndianFloat(const std::vector<float>& samples);
Bytes bigEndianDouble(const std::vector<double>& samples);
// Samples in little-endian order.
Bytes littleEndian16(const std::vector<uint16_t>& samples);
Bytes littleEndian32(const std::vector<uint32_t>& samples);
Bytes littleEndianFloat(const std::vector<float>& samples);
Bytes littleEndianDouble(const std::vector<double>& samples);

// A FITS file: SIMPLE, then the given cards (formatted with fitsCard), END,
// the header padded to 2880 bytes, then `data` padded with zeros.
Bytes fitsBytes(const std::vector<FITSKeyword>& cards, const Bytes& data);

// A monolithic XISF file whose header is one Image element with the given
// attributes and content; `location="attachment:@:N"` is filled in with the
// data block's offset right after the header and N = data size (the
// attributes must not name a location themselves).
Bytes xisfBytes(const std::string& imageAttributes, const std::string& content, const Bytes& data);

// A BMP file with a 40-byte info header. A negative height stores the rows
// top-down. `masks` (red, green, blue) follow the header when given;
// `palette` entries are 0xRRGGBB. `pixels` are the stored rows, padding
// included.
Bytes bmpBytes(int32_t width, int32_t height, uint16_t bits, uint32_t compression, const std::vector<uint32_t>& masks,
               const std::vector<uint32_t>& palette, const Bytes& pixels);

// A TIFF written through libtiff. `samples` are whole rows as stored: for
// contiguous samples the rows of all samples of each pixel, for separate
// planes one plane after the other; 16-, 32- and 64-bit samples in machine
// order. With tileSide > 0 the image is written in square tiles (8 bits or
// more per sample).
struct TIFFLayout {
    uint32_t width = 1;
    uint32_t height = 1;
    uint16_t bits = 8;
    uint16_t samplesPerPixel = 1;
    uint16_t photometric = 1;  // PHOTOMETRIC_MINISBLACK
    uint16_t planar = 1;       // PLANARCONFIG_CONTIG
    uint16_t sampleFormat = 1; // SAMPLEFORMAT_UINT
    uint16_t compression = 1;  // COMPRESSION_NONE
    uint32_t rowsPerStrip = 0; // 0: one strip
    uint32_t tileSide = 0;
    uint16_t orientation = 0;  // 0: no Orientation tag
    std::vector<uint16_t> extraSamples;
    std::vector<uint16_t> colormap;  // red entries, then green, then blue
};
void writeTIFF(const std::filesystem::path& path, const TIFFLayout& layout, const Bytes& samples);

// A PNG written through libpng. `rows` are the stored rows one after the
// other (16-bit samples big-endian, as PNG keeps them).
struct PNGLayout {
    uint32_t width = 1;
    uint32_t height = 1;
    int bitDepth = 8;
    int colorType = 0;  // PNG_COLOR_TYPE_GRAY
    bool interlaced = false;
    std::vector<uint32_t> palette;  // 0xRRGGBB
    Bytes transparency;             // tRNS of a palette image: alpha per entry
};
void writePNG(const std::filesystem::path& path, const PNGLayout& layout, const Bytes& rows);

} // namespace fennik::test
