/*
 * Holds frames as 16-bit sample values and turns them into a SERBuilder. builder() packs each
 * sample into one or two bytes in the chosen order and converts the time stamps to ticks; write()
 * writes that builder's file. The capture generators draw frames with planetDisc, blobTexture and
 * gaussianBlur and feed them through addFrame, which scales the working range 0 … 1 to the bit
 * depth.
 */
#include "Support/SyntheticCapture.hpp"

#include "Support/SyntheticImage.hpp"

#include <algorithm>
#include <cmath>

namespace fennik::test {

SyntheticCapture& SyntheticCapture::addConstantFrames(int count, uint16_t value) {
    // Colour identifiers 100 and 101 have three samples per pixel, the same rule as
    // SERBuilder::planes.
    const int planes = (colorID == 100 || colorID == 101) ? 3 : 1;
    for (int i = 0; i < count; ++i) frames.emplace_back(size_t(width) * height * planes, value);
    return *this;
}

SyntheticCapture& SyntheticCapture::addFrame(const std::vector<float>& values) {
    const double full = bitDepth <= 8 ? 255.0 : 65535.0;
    // The frame has as many samples as `values`; it is not checked against width × height.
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
                // At 8 bits only the low byte is kept, so a value of 300 is written as 44.
                bytes.push_back(uint8_t(v));
            } else if (bigEndian) {
                // Big-endian: high byte first.
                bytes.push_back(uint8_t(v >> 8));
                bytes.push_back(uint8_t(v & 0xFF));
            } else {
                bytes.push_back(uint8_t(v & 0xFF));
                bytes.push_back(uint8_t(v >> 8));
            }
        }
        b.frames.push_back(std::move(bytes));
    }
    // Time stamps ≤ 0 become tick 0.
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
        // The same seed in every frame draws the same planet, only moved by (dx, dy); the blur is
        // applied after drawing.
        auto image = planetDisc(width, height, width / 2.0 + m.dx, height / 2.0 + m.dy, radius, seed);
        gaussianBlur(image, width, height, m.blur);
        capture.addFrame(image);
    }
    return capture;
}

SyntheticCapture colourPlanetCapture(int width, int height, double radius, const std::vector<FrameMotion>& frames,
                                     const Dispersion& dispersion, bool bayer, uint32_t seed) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    // A Bayer mosaic is one sample per pixel (identifier 8); interleaved RGB uses identifier 100
    // with three samples per pixel.
    capture.colorID = bayer ? 8 : 100;
    capture.bitDepth = 16;
    // Index 1 is green, which is not offset; red and blue move by the dispersion.
    const double offsetX[3] = {dispersion.redX, 0, dispersion.blueX};
    const double offsetY[3] = {dispersion.redY, 0, dispersion.blueY};
    const float gain[3] = {1.1f, 1.0f, 0.8f};
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (const FrameMotion& m : frames) {
        // Samples start at zero, and in Bayer mode each site is written only by the one plane that
        // owns it.
        std::vector<float> samples(bayer ? pixels : 3 * pixels);
        for (int c = 0; c < 3; ++c) {
            auto plane = planetDisc(width, height, width / 2.0 + m.dx + offsetX[c], height / 2.0 + m.dy + offsetY[c],
                                    radius, seed);
            gaussianBlur(plane, width, height, m.blur);
            for (size_t i = 0; i < pixels; ++i) {
                if (!bayer) {
                    // Interleaved order: pixel i holds red, green, blue at 3i, 3i + 1, 3i + 2.
                    samples[3 * i + static_cast<size_t>(c)] = plane[i] * gain[c];
                    continue;
                }
                const size_t x = i % static_cast<size_t>(width), y = i / static_cast<size_t>(width);
                // RGGB: even row and even column is red (0), odd row and odd column is blue (2),
                // the rest green (1); for example x = 3, y = 1 gives 2.
                const int site = y % 2 == 0 ? (x % 2 == 0 ? 0 : 1) : (x % 2 == 0 ? 1 : 2);
                if (site == c) samples[i] = plane[i] * gain[c];
            }
        }
        capture.addFrame(samples);
    }
    return capture;
}

SyntheticCapture surfaceCapture(int width, int height, const std::vector<FrameMotion>& frames, uint32_t seed) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    for (const FrameMotion& m : frames) {
        auto image = blobTexture(width, height, m.dx, m.dy, seed);
        // The 0.2 background becomes 0.42, and the blob contrast grows by 1.6.
        for (float& v : image) v = v * 1.6f + 0.1f; // use more of the 8-bit range
        gaussianBlur(image, width, height, m.blur);
        capture.addFrame(image);
    }
    return capture;
}

} // namespace fennik::test
