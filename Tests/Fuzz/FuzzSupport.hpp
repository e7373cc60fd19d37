#pragma once
// What the libFuzzer harnesses share: one temporary folder per process
// (removed at exit), writing the input as a file, failing checks, and reading
// every frame of a source twice into differently pre-filled buffers.

#include "Files/FrameSource.hpp"
#include "Support/TempDir.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fennik::fuzz {

// A failed check: says which and stops with a trap, so libFuzzer keeps the
// input as a crash.
[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    __builtin_trap();
}

#define FUZZ_CHECK(condition) \
    do { \
        if (!(condition)) ::fennik::fuzz::fail(#condition, __FILE__, __LINE__); \
    } while (0)

// The process's own folder below the system's temporary folder.
inline const std::filesystem::path& folder() {
    static const fennik::test::TempDir dir("ombrix-fuzz");
    return dir.path();
}

// A fresh, empty folder inside it for one run.
inline std::filesystem::path freshFolder(const std::string& name) {
    const auto path = folder() / name;
    std::filesystem::remove_all(path);
    std::filesystem::create_directories(path);
    return path;
}

inline void writeFile(const std::filesystem::path& path, const uint8_t* data, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
}

// The input as the only file of a folder (a harness always uses the same
// name, so the file is simply overwritten).
inline std::filesystem::path inputFile(const std::string& name, const uint8_t* data, size_t size) {
    static const auto dir = freshFolder("in");
    const auto path = dir / name;
    writeFile(path, data, size);
    return path;
}

inline std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Frames read in full at most by the harnesses (larger ones are read once).
inline constexpr int64_t maxCheckedFrameBytes = int64_t(64) << 20;

// Frames read outside the frame range at most: such a read only fills the
// buffer with zeros, and a header can announce frames far larger than its
// file, which would cost each run megabytes of zero-filling for nothing.
inline constexpr int64_t maxOutOfRangeFrameBytes = int64_t(256) << 10;

// Reads frame `index` twice, into a buffer of zeros and one of 0xA5 bytes:
// both reads must report the same and deliver the same bytes (a reader that
// leaves bytes unwritten shows here). Returns the frame and the result.
inline std::pair<std::vector<uint8_t>, bool> readFrameTwice(FrameSource& source, int index) {
    const auto bytes = static_cast<size_t>(source.frameByteCount());
    std::vector<uint8_t> a(bytes, 0x00), b(bytes, 0xA5);
    const bool okA = source.readFrame(index, a.data());
    const bool okB = source.readFrame(index, b.data());
    FUZZ_CHECK(okA == okB);
    FUZZ_CHECK(a == b);
    return {std::move(a), okA};
}

// The general promises of a source: frameByteCount follows the geometry and
// colour, every frame reads the same twice, and indices outside the frames
// give an all-zero frame and false (checked for frames of at most
// maxOutOfRangeFrameBytes). Calls `check` with each frame (index,
// bytes, whether it was read in full). Frames beyond `maxFrames` are skipped.
template <typename Check>
void checkFrames(FrameSource& source, int bytesPerSample, int maxFrames, Check&& check) {
    FUZZ_CHECK(source.width() >= 1 && source.height() >= 1 && source.frameCount() >= 0);
    FUZZ_CHECK(source.bytesPerSample() == bytesPerSample);
    FUZZ_CHECK(source.frameByteCount() ==
               int64_t(source.width()) * source.height() * planes(source.color()) * bytesPerSample);
    if (source.frameByteCount() > maxCheckedFrameBytes) return;
    if (source.frameByteCount() <= maxOutOfRangeFrameBytes) {
        for (int index : {-1, source.frameCount()}) {
            const auto [frame, ok] = readFrameTwice(source, index);
            FUZZ_CHECK(!ok);
            for (uint8_t byte : frame) FUZZ_CHECK(byte == 0);
        }
    }
    const int frames = source.frameCount() < maxFrames ? source.frameCount() : maxFrames;
    for (int i = 0; i < frames; ++i) {
        const auto [frame, ok] = readFrameTwice(source, i);
        check(i, frame, ok);
    }
}

} // namespace fennik::fuzz
