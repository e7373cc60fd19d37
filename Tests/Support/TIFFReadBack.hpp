#pragma once
// Helpers for tests of the TIFF-structured writers: the raw directory of a
// little-endian file, the file read back through libtiff with its warnings
// collected, and a large read-only memory range that costs no memory (for
// size limits that only huge images reach).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fennik::test {

std::string readFileBytes(const std::filesystem::path& path);

uint32_t le16(const std::string& bytes, size_t at);
uint32_t le32(const std::string& bytes, size_t at);

struct RawEntry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;  // the value field as a 32-bit number

    bool operator==(const RawEntry&) const = default;
};

// The entries of the first directory, as stored.
std::vector<RawEntry> rawDirectory(const std::string& bytes);

// A file read back with libtiff.
struct LibTIFFImage {
    bool opened = false;
    uint32_t width = 0, height = 0;
    uint16_t bitsPerSample = 0, samplesPerPixel = 0, sampleFormat = 0, photometric = 0, planarConfig = 0,
             compression = 0;
    std::string software, make, model;
    std::vector<uint8_t> pixels;  // all scanlines, as stored
    std::string messages;         // libtiff's warnings and errors
};
LibTIFFImage readWithLibTIFF(const std::filesystem::path& path);

// `size` bytes of zero-filled, read-only address space, mapped on demand.
class ReservedRange {
public:
    explicit ReservedRange(size_t size);
    ~ReservedRange();
    ReservedRange(const ReservedRange&) = delete;
    ReservedRange& operator=(const ReservedRange&) = delete;
    const void* data() const { return data_; }
    size_t size() const { return size_; }

private:
    void* data_;
    size_t size_;
};

} // namespace fennik::test
