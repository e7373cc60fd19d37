#pragma once
// A PNG read back with libpng for the writers' tests: the header, the colour
// chunks, and the samples as stored (no transformations), from a file or from
// bytes in memory.

#include <png.h>

#include <cstdint>
#include <filesystem>
#include <vector>

namespace fennik::test {

struct PNGReadBack {
    bool ok = false;
    uint32_t width = 0, height = 0;
    int bitDepth = 0, colorType = 0;
    bool hasGAMA = false, hasCHRM = false, hasSRGB = false, hasICCP = false;
    png_fixed_point gamma = 0;
    png_fixed_point chrm[8] = {};
    std::vector<std::vector<uint16_t>> rows;  // samples per row, from the top, interleaved

    // All samples, row after row.
    std::vector<uint16_t> samples() const;
};

PNGReadBack readPNG(const std::filesystem::path& path);
PNGReadBack decodePNG(const std::vector<uint8_t>& bytes);

} // namespace fennik::test
