/*
 * Serialises a SERBuilder into the bytes of a SER file: a fixed header of zero-padded text fields
 * and little-endian integers, then the frames back to back, then the trailer of 64-bit time
 * stamps. bytes() checks nothing, so invalid headers and short frames come out as given. write()
 * puts those bytes into a file.
 */
#include "Support/SERBuilder.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace fennik::test {

namespace {

// Low byte first, for example v = 0x0102 over 2 bytes gives 02 01.
void putLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Cut or zero-padded to exactly `width` bytes; a string that fills the field gets no terminator.
void putText(std::vector<uint8_t>& out, const std::string& s, size_t width) {
    for (size_t i = 0; i < width; ++i) out.push_back(i < s.size() ? static_cast<uint8_t>(s[i]) : 0);
}

} // namespace

SERBuilder& SERBuilder::addPatternFrames(int count) {
    for (int f = 0; f < count; ++f) {
        int index = static_cast<int>(frames.size());
        std::vector<uint8_t> frame(frameBytes());
        // Byte i of frame k is (31k + 7i + 1) mod 256, so neighbouring bytes and frames differ. k
        // counts the frames already present, so later calls continue the sequence.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(index * 31 + i * 7 + 1);
        frames.push_back(std::move(frame));
    }
    return *this;
}

std::vector<uint8_t> SERBuilder::bytes() const {
    std::vector<uint8_t> out;
    putText(out, fileID, 14);
    putLE(out, static_cast<uint32_t>(cameraSeries), 4);
    putLE(out, static_cast<uint32_t>(colorID), 4);
    putLE(out, static_cast<uint32_t>(littleEndian), 4);
    putLE(out, static_cast<uint32_t>(width), 4);
    putLE(out, static_cast<uint32_t>(height), 4);
    putLE(out, static_cast<uint32_t>(bitDepth), 4);
    // Only -1 is replaced by the frame count; every other negative value is written as given.
    int64_t count = headerFrameCount >= 0 || headerFrameCount < -1 ? headerFrameCount
                                                                     : static_cast<int64_t>(frames.size());
    putLE(out, static_cast<uint32_t>(static_cast<int32_t>(count)), 4);
    putText(out, observer, 40);
    putText(out, instrument, 40);
    putText(out, telescope, 40);
    putLE(out, static_cast<uint64_t>(dateTime), 8);
    putLE(out, static_cast<uint64_t>(dateTimeUTC), 8);
    for (const auto& f : frames) out.insert(out.end(), f.begin(), f.end());
    for (int64_t t : trailer) putLE(out, static_cast<uint64_t>(t), 8);
    return out;
}

void SERBuilder::write(const std::filesystem::path& path) const {
    auto data = bytes();
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path.string());
    file.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

int64_t serTicks(double unixSeconds) {
    // The constant is the tick count at the 1970 epoch, and one second is 10^7 ticks, so
    // serTicks(1.5) = 621355968015000000. The cast truncates fractions of a tick toward zero.
    return 621'355'968'000'000'000LL + static_cast<int64_t>(unixSeconds * 10'000'000.0);
}

} // namespace fennik::test
