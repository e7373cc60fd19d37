/*
 * Builds frame bytes from a formula of frame index, byte position and generation, so expectedFrame
 * and readFrame always agree. readFrame may first sleep, then counts the read either per frame or
 * as out of range, and consumes a pending scripted failure under failLock_.
 */
#include "Support/FakeFrameSource.hpp"

#include <cstring>
#include <thread>

namespace fennik::test {

// With zero or fewer frames the counter array still gets one slot, while failures_ stays empty.
FakeFrameSource::FakeFrameSource(int width, int height, int frames, SERColor color, int bytesPerSample,
                                 std::filesystem::path url)
    : url_(std::move(url)), width_(width), height_(height), frames_(frames), color_(color),
      bytesPerSample_(bytesPerSample), reads_(new std::atomic<int>[frames > 0 ? frames : 1]),
      failures_(static_cast<size_t>(frames > 0 ? frames : 0), 0) {
    for (int i = 0; i < (frames > 0 ? frames : 1); ++i) reads_[i] = 0;
}

int64_t FakeFrameSource::frameByteCount() const {
    if (frameByteCountOverride >= 0) return frameByteCountOverride;
    return static_cast<int64_t>(width_) * height_ * planes(color_) * bytesPerSample_;
}

// Values wrap to 8 bits; for frame 2, byte 3 and generation 0 the value is 62 + 21 + 0 + 1 = 84,
// and generation 1 makes it 185.
std::vector<uint8_t> FakeFrameSource::expectedFrame(int index) const {
    std::vector<uint8_t> bytes(static_cast<size_t>(frameByteCount()));
    const int g = generation_.load();
    for (size_t j = 0; j < bytes.size(); ++j) {
        bytes[j] = static_cast<uint8_t>(index * 31 + static_cast<int>(j) * 7 + g * 101 + 1);
    }
    return bytes;
}

// at() throws for an index outside the frames; repeated calls add up.
void FakeFrameSource::failReads(int index, int times) {
    std::lock_guard guard(failLock_);
    failures_.at(static_cast<size_t>(index)) += times;
}

int FakeFrameSource::readsOf(int index) const { return reads_[index].load(); }

// Out-of-range reads are counted in the total as well.
int FakeFrameSource::totalReads() const {
    int sum = outOfRangeReads_.load();
    for (int i = 0; i < frames_; ++i) sum += reads_[i].load();
    return sum;
}

bool FakeFrameSource::readFrame(int index, void* buffer) {
    const auto n = static_cast<size_t>(frameByteCount());
    // The shared counter advances once per read, so concurrent reads draw different delays; the
    // modulo gives 0 to maxDelay microseconds inclusive.
    if (const int64_t maxDelay = maxDelayMicros_.load(); maxDelay > 0) {
        // splitmix64 of a per-read counter: a fresh delay for every read.
        uint64_t z = delaySeed_.fetch_add(0x9E3779B97F4A7C15ull) + 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>(z % uint64_t(maxDelay + 1))));
    }
    if (index < 0 || index >= frames_) {
        ++outOfRangeReads_;
        std::memset(buffer, 0, n);
        return false;
    }
    // The read is counted even when it then fails.
    ++reads_[index];
    const std::vector<uint8_t> bytes = expectedFrame(index);
    bool fail = false;
    {
        std::lock_guard guard(failLock_);
        if (failures_[static_cast<size_t>(index)] > 0) {
            --failures_[static_cast<size_t>(index)];
            fail = true;
        }
    }
    // For n = 5, two bytes are copied and three are zeroed.
    if (fail) {
        std::memcpy(buffer, bytes.data(), n / 2);
        std::memset(static_cast<uint8_t*>(buffer) + n / 2, 0, n - n / 2);
        return false;
    }
    std::memcpy(buffer, bytes.data(), n);
    return true;
}

} // namespace fennik::test
