#pragma once
// XISF 1.0 monolithic files: a 16-byte preamble ("XISF0100", the header
// length, four reserved bytes), the XML header, and data blocks at absolute
// offsets. Frames of an image folder are read from them (the first Image
// element only; zlib, LZ4 and LZ4HC blocks, byte shuffling, sub-blocks), and
// results are written as 32-bit float images.
//
// Reading never throws: any problem gives an absent result.

#include "Files/FITS.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fennik {

class ReadOnlyFile;

// What the reader takes from the first Image element of a header.
struct XISFImage {
    struct Location {
        int64_t offset = 0;
        int64_t size = 0;
        bool operator==(const Location&) const = default;
    };
    struct Subblock {
        int64_t c = 0;  // compressed size
        int64_t u = 0;  // uncompressed size
        bool operator==(const Subblock&) const = default;
    };

    int64_t width = 0;
    int64_t height = 0;
    int64_t channels = 1;
    std::string sampleFormat = "UInt16";
    bool planar = true;
    bool bigEndian = false;
    Location location;
    std::optional<std::string> codec;  // "+sh" removed
    int64_t uncompressedSize = 0;
    int64_t itemSize = 1;
    bool shuffled = false;
    std::vector<Subblock> subblocks;
    std::pair<double, double> bounds{0, 1};
    std::map<std::string, std::string> keywords;  // names and values as valid UTF-8
    std::optional<std::string> observationStart;

    // Bytes per sample: UInt8 1, UInt16 2, Float64 8, any other name 4.
    int bytesPerSample() const;

    // Reads the preamble and the header. Absent when the file is not a readable
    // XISF 1.0 file with an image of at least one column, one row and one
    // channel.
    static std::optional<XISFImage> header(const std::filesystem::path& url);
    // The same of a file already open, so that the header is the one of the
    // file the caller goes on to read.
    static std::optional<XISFImage> header(const ReadOnlyFile& file);

    // Parses header text as header() does after the preamble.
    static std::optional<XISFImage> parseHeaderText(std::string_view xml);

    // True when the data block lies in a file of `fileSize` bytes and can
    // hold bytesPerSample × width × height × channels bytes: uncompressed,
    // that many stored bytes; compressed, a stored size that the codec can
    // expand that far, and an uncompressed size in the compression attribute
    // (when it gives one) equal to it. Checked from the header alone, so a
    // tiny file that announces a huge image is refused before anything
    // frame-sized is made for it.
    bool blockHoldsImage(int64_t fileSize) const;

    // The image's samples, decompressed and unshuffled, in the file's layout
    // (planar, bigEndian and sampleFormat tell how to read them); at least
    // bytesPerSample × width × height × channels bytes. Absent on any failure;
    // the block's position and sizes are checked against the file before
    // anything is allocated.
    std::optional<std::vector<uint8_t>> readData(const std::filesystem::path& url) const;
    // The same from a file already open.
    std::optional<std::vector<uint8_t>> readData(const ReadOnlyFile& file) const;

    // One compressed block decoded to exactly `size` bytes: "zlib" (a zlib
    // stream whose checksum is not verified), "lz4" or "lz4hc" (one raw LZ4
    // block). Absent for any other codec, a decoder error, another length, or
    // a size the data cannot expand to.
    static std::optional<std::vector<uint8_t>> decompress(std::span<const uint8_t> data, std::string_view codec,
                                                          int64_t size);

    // The inverse of XISF byte shuffling with the given item size; trailing
    // bytes that do not fill an item stay in place (all of them when the item
    // size is larger than the data).
    static std::vector<uint8_t> unshuffle(std::span<const uint8_t> data, int64_t itemSize);

    // The header's element handler (below).
    class Parser;

    bool operator==(const XISFImage&) const = default;
};

// The header's element handler: fed the elements in document order, it
// collects the first Image element and the keywords and properties inside
// it, and ignores everything after that image.
class XISFImage::Parser {
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    void startElement(std::string_view name, const Attributes& attributes);
    void endElement(std::string_view name);

    XISFImage img;
    bool inImage = false;
    bool done = false;
};

// A (id, type, value) property of a written image.
struct XISFProperty {
    std::string id;
    std::string type;
    std::string value;
};

namespace XISFWriter {

// Writes a monolithic XISF file of 32-bit little-endian floats, atomically.
// `planar` holds width × height × channels floats, plane after plane, rows
// from the top. Texts are escaped for XML and lose control characters.
// Throws ImageError "Invalid data count" when the count does not match,
// std::system_error when the file cannot be written.
void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, std::span<const XISFProperty> properties,
           std::span<const FITSKeyword> fitsKeywords);

// The header text naming the data block at `dataOffset` of `dataSize` bytes,
// with the given creation time ("2024-05-01T21:03:04Z").
std::string headerText(int64_t width, int64_t height, int64_t channels, int64_t dataOffset, int64_t dataSize,
                       std::span<const XISFProperty> properties, std::span<const FITSKeyword> fitsKeywords,
                       std::string_view creationTime);

// The smallest multiple of 4096 (at least 4096) that leaves room for the
// preamble and the header that names it.
int64_t dataOffset(int64_t width, int64_t height, int64_t channels, int64_t dataSize,
                   std::span<const XISFProperty> properties, std::span<const FITSKeyword> fitsKeywords,
                   std::string_view creationTime);

} // namespace XISFWriter

} // namespace fennik
