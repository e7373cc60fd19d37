#include "Support/SyntheticCapture.hpp"

namespace fennik::test {

SyntheticCapture& SyntheticCapture::addConstantFrames(int count, uint16_t value) {
    const int planes = (colorID == 100 || colorID == 101) ? 3 : 1;
    for (int i = 0; i < count; ++i) frames.emplace_back(size_t(width) * height * planes, value);
    return *this;
}

SERBuilder SyntheticCapture::builder() const {
    SERBuilder b;
    b.width = width;
    b.height = height;
    b.colorID = colorID;
    b.bitDepth = bitDepth;
    for (const auto& f : frames) {
        std::vector<uint8_t> bytes;
        bytes.reserve(f.size() * (bitDepth > 8 ? 2 : 1));
        for (uint16_t v : f) {
            if (bitDepth <= 8) {
                bytes.push_back(uint8_t(v));
            } else if (bigEndian) {
                bytes.push_back(uint8_t(v >> 8));
                bytes.push_back(uint8_t(v & 0xFF));
            } else {
                bytes.push_back(uint8_t(v & 0xFF));
                bytes.push_back(uint8_t(v >> 8));
            }
        }
        b.frames.push_back(std::move(bytes));
    }
    return b;
}

void SyntheticCapture::write(const std::filesystem::path& path) const { builder().write(path); }

} // namespace fennik::test
