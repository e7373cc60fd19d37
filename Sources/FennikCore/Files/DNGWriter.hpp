#pragma once
// Linear DNG results: three 16-bit samples per pixel (a one-channel image as
// grey RGB), sRGB primaries, D65, built with TIFFBuilder.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

namespace fennik::DNGWriter {

// Writes `planar` (channels planes of width × height floats, rows from the
// top; channels 1 or 3) as a linear DNG file, atomically, with the printable
// ASCII of `camera` as the Model ("Ombrix" when that is empty). Throws FennikError when the file would pass
// 4 GB, ImageError for a sample count that does not match or an image wider
// or taller than 65535 pixels (nothing is written then), std::system_error
// when the file cannot be written.
void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, std::string_view camera);

} // namespace fennik::DNGWriter
