#include "Support/SyntheticCapture.hpp"

#include "Support/SyntheticImage.hpp"

#include <algorithm>
#include <cmath>

namespace fennik::test {

SyntheticCapture& SyntheticCapture::addConstantFrames(int count, uint16_t value) {
    const int planes = (colorID == 100 || colorID == 101) ? 3 : 1;
    for (int i = 0; i < count; ++i) frames.emplace_back(size_t(width) * height * planes, value);
    return *this;
}

SyntheticCapture& SyntheticCapture::addFrame(const std::vector<float>& values) {
    const double full = bitDepth <= 8 ? 255.0 : 65535.0;
    std::vector<uint16_t> frame(values.size());
    for (size_t i = 0; i < values.size(); ++i)
        frame[i] = static_cast<uint16_t>(std::lround(std::clamp(static_cast<double>(values[i]), 0.0, 1.0) * full));
    frames.push_back(std::move(frame));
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
    for (double t : timestamps) b.trailer.push_back(t > 0 ? serTicks(t) : 0);
    return b;
}

void SyntheticCapture::write(const std::filesystem::path& path) const { builder().write(path); }

SyntheticCapture planetCapture(int width, int height, double radius, const std::vector<FrameMotion>& frames,
                               uint32_t seed) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    for (const FrameMotion& m : frames) {
        auto image = planetDisc(width, height, width / 2.0 + m.dx, height / 2.0 + m.dy, radius, seed);
        gaussianBlur(image, width, height, m.blur);
        capture.addFrame(image);
    }
    return capture;
}

SyntheticCapture surfaceCapture(int width, int height, const std::vector<FrameMotion>& frames, uint32_t seed) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    for (const FrameMotion& m : frames) {
        auto image = blobTexture(width, height, m.dx, m.dy, seed);
        for (float& v : image) v = v * 1.6f + 0.1f; // use more of the 8-bit range
        gaussianBlur(image, width, height, m.blur);
        capture.addFrame(image);
    }
    return capture;
}

} // namespace fennik::test
