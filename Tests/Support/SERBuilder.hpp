#pragma once
// Builds SER files for tests: header fields can be set freely (also to
// invalid values), frames are given as raw bytes, and a trailer of time
// stamps can be appended.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace fennik::test {

struct SERBuilder {
    std::string fileID = "LUCAM-RECORDER";
    int32_t cameraSeries = 0;
    int32_t colorID = 0;
    int32_t littleEndian = 0;
    int32_t width = 4;
    int32_t height = 3;
    int32_t bitDepth = 8;
    // The count written into the header; -1 writes the number of frames given.
    int64_t headerFrameCount = -1;
    std::string observer;
    std::string instrument;
    std::string telescope;
    int64_t dateTime = 0;
    int64_t dateTimeUTC = 0;
    // Raw frames, each frameBytes() long (not checked, so tests can write
    // partial frames).
    std::vector<std::vector<uint8_t>> frames;
    // Time stamps written after the frames (none when empty).
    std::vector<int64_t> trailer;

    int planes() const { return (colorID == 100 || colorID == 101) ? 3 : 1; }
    int bytesPerSample() const { return bitDepth <= 8 ? 1 : 2; }
    size_t frameBytes() const {
        return static_cast<size_t>(width) * static_cast<size_t>(height) * planes() * bytesPerSample();
    }

    // Appends `count` frames whose bytes are a pattern of the frame's index.
    SERBuilder& addPatternFrames(int count);

    std::vector<uint8_t> bytes() const;
    void write(const std::filesystem::path& path) const;
};

// Ticks (100 ns since 0001-01-01 UTC) for seconds since 1970.
int64_t serTicks(double unixSeconds);

} // namespace fennik::test
