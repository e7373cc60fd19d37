// SER captures: the header fields and the frame-count rule recomputed from the
// bytes, every frame equal to the file's bytes at its place, read twice.

#include "Fuzz/FuzzSupport.hpp"

#include "Basics/FennikError.hpp"
#include "Files/SERFile.hpp"

#include <algorithm>
#include <memory>

using namespace fennik;

namespace {

// Joins four bytes least significant first and reads the result as signed, so the bytes 10 00 00
// 00 (hex) give 16 and FF FF FF FF give −1.
int32_t le32(const uint8_t* p) {
    return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::inputFile("x.ser", data, size);
    std::unique_ptr<SERFile> ser;
    try {
        ser = std::make_unique<SERFile>(path);
    } catch (const FennikError&) {
        return 0;
    }
    // The header is 178 bytes, so any input the reader accepted must hold at least that much.
    FUZZ_CHECK(size >= 178);
    const int32_t width = le32(data + 26), height = le32(data + 30), depth = le32(data + 34);
    const int32_t headerCount = le32(data + 38), colorID = le32(data + 18);
    FUZZ_CHECK(ser->width() == width && ser->height() == height && ser->bitDepth() == depth);
    FUZZ_CHECK(depth >= 1 && depth <= 16);
    const int bytesPerSample = depth <= 8 ? 1 : 2;
    const int planes = colorID == 100 || colorID == 101 ? 3 : 1;
    // Worked out in 64 bits so width × height cannot wrap; for example, a 640×480 16-bit mono
    // capture gives 640 × 480 × 1 × 2 = 614400 bytes.
    const int64_t frameBytes = int64_t(width) * height * planes * bytesPerSample;
    FUZZ_CHECK(ser->frameByteCount() == frameBytes);
    const int64_t available = (int64_t(size) - 178) / frameBytes;
    // A positive header count is capped by the frames the bytes hold (header 10, room for 3 → 3);
    // zero or less means the count comes from the file size alone.
    FUZZ_CHECK(ser->frameCount() == (headerCount > 0 ? std::min<int64_t>(headerCount, available) : available));
    // Timestamps may be reported only when every frame the header counts is present.
    if (auto stamps = ser->frameTimestampsUTC()) FUZZ_CHECK(ser->frameCount() == headerCount);

    fuzz::checkFrames(*ser, bytesPerSample, 64, [&](int index, const std::vector<uint8_t>& frame, bool ok) {
        FUZZ_CHECK(ok);
        // Frame k starts right after the 178-byte header, at 178 + k × frameBytes.
        FUZZ_CHECK(std::equal(frame.begin(), frame.end(), data + 178 + index * frameBytes));
    });
    // Run on every accepted capture; its answer is not checked.
    SERFile::guessBigEndian(*ser);
    return 0;
}
