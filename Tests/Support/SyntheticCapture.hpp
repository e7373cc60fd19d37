#pragma once
// Synthetic SER captures for engine tests: frames given as sample values,
// written as 8-bit or 16-bit samples in either byte order.

#include "Support/SERBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace fennik::test {

struct SyntheticCapture {
    int width = 4;
    int height = 3;
    int colorID = 0;  // SER colour identifier
    int bitDepth = 8;
    bool bigEndian = false;  // byte order of 16-bit samples
    // Each frame: width × height × planes sample values.
    std::vector<std::vector<uint16_t>> frames;

    // Appends `count` frames of one value.
    SyntheticCapture& addConstantFrames(int count, uint16_t value);
    // Appends a frame given on the working scale (full scale 1.0): each value
    // clamped to 0 … 1 and rounded to 255 or 65535 steps by the bit depth
    // (2-byte samples keep their full 16-bit range, as the loader reads them).
    SyntheticCapture& addFrame(const std::vector<float>& values);

    SERBuilder builder() const;
    void write(const std::filesystem::path& path) const;
};

} // namespace fennik::test
