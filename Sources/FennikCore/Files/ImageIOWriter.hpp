#pragma once
// 16-bit PNG and 8-bit BMP results, the 16-bit sample conversion shared with
// the DNG writer, and 8-bit display images as PNG bytes in memory.

#include "Files/OutputFormat.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace fennik {

// Planar floats (channels planes of width × height, rows from the top) to
// interleaved little-endian unsigned 16-bit samples, outChannels per pixel.
// Output channel j reads plane j, or plane 0 for every j when the input has
// one channel. Each sample is 65535 when scale × v ≥ 1 or not a number, else
// ⌊max(scale × v, 0) × 65535 + 0.5⌋. Rows are converted in parallel.
// Throws ImageError "Invalid data count" when planar does not hold
// width × height × channels values or a needed plane is missing.
std::vector<uint8_t> interleaved16(std::span<const float> planar, int64_t width, int64_t height, int64_t channels,
                                   int64_t outChannels, float scale);

namespace ImageIOWriter {

// Writes a PNG for png16 (16-bit grey for one channel; 16-bit RGB tagged
// linear sRGB with gAMA 1.0 and the sRGB primaries in cHRM for three) and a
// 24-bit BMP for every other format (sRGB-encoded 8-bit samples, rows bottom
// up), atomically. Throws FennikError "Bild konnte nicht erzeugt werden (%@)"
// when the image cannot be made (also for channels other than 1 and 3 or a
// sample count that does not match), "Schreiben fehlgeschlagen: %@" when the
// file cannot be written.
void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, OutputFormat format);

// An 8-bit display image as the bytes of an 8-bit RGB PNG file, in memory:
// rows of width pixels from the top, each pixel red, green, blue and, with
// four bytes per pixel, an unused fourth byte that the file leaves out (the
// RGBX layout of DisplayImage). Throws FennikError "Bild konnte nicht erzeugt
// werden (%@)" for an empty or oversized image, bytesPerPixel other than 3 or
// 4, or a byte count other than width × height × bytesPerPixel.
std::vector<uint8_t> pngData(std::span<const uint8_t> pixels, int64_t width, int64_t height, int64_t bytesPerPixel);

} // namespace ImageIOWriter

} // namespace fennik
