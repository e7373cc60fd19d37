#pragma once
// 16-bit integer and 32-bit float TIFF results: little-endian, one image, one
// uncompressed strip of interleaved samples, laid out by hand (a 15-entry
// directory at offset 8, its extra values after it at even offsets, then the
// pixels at 218 for one channel, 230 for three).

#include <cstdint>
#include <filesystem>
#include <span>

namespace fennik::TIFFWriter {

enum class Format {
    uint16,   // unsigned 16-bit samples, 0 … 1 scaled to 0 … 65535
    float32,  // the float samples unchanged
};

// Writes `planar` (channels planes of width × height floats, rows from the
// top; channels 1 or 3) as a TIFF file, atomically. Throws ImageError
// "Invalid data count" when the count does not match, "File exceeds 4 GB
// limit" for a file beyond 32-bit offsets, and refuses images wider or taller
// than 65535 pixels (nothing is written in any of these cases); file-system
// errors pass through as std::system_error.
void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, Format format);

} // namespace fennik::TIFFWriter
