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

    SERBuilder builder() const;
    void write(const std::filesystem::path& path) const;
};

} // namespace fennik::test
