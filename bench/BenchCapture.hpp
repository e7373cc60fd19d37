#pragma once
// The generated capture the session benchmarks run on: an 8-bit mono SER of
// 640 × 480 frames showing a textured planet disc that wanders by sub-pixel
// amounts, with noise, written to the temporary folder.

#include "Files/SERFile.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace fennik::bench {

constexpr int W = 640;
constexpr int H = 480;

inline void put32(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The 178-byte header of an SER capture with the given layout.
inline std::string serHeader(uint32_t colorID, uint32_t width, uint32_t height, uint32_t bitDepth, uint32_t frames) {
    std::string header("LUCAM-RECORDER");
    put32(header, 0);  // camera series
    put32(header, colorID);
    put32(header, 0);  // little-endian flag (ignored)
    put32(header, width);
    put32(header, height);
    put32(header, bitDepth);
    put32(header, frames);
    header.resize(178, '\0');
    return header;
}

// A disc of radius 150 with bands and spots, drawn on a larger canvas once;
// each frame is a window of it moved by a few pixels, with noise.
inline std::filesystem::path makeCapture(const std::string& name, int frames) {
    const int margin = 16;
    const int CW = W + 2 * margin, CH = H + 2 * margin;
    std::vector<float> canvas(static_cast<size_t>(CW) * CH);
    for (int y = 0; y < CH; ++y)
        for (int x = 0; x < CW; ++x) {
            const double u = (x - CW / 2.0) / 150.0, v = (y - CH / 2.0) / 150.0;
            const double r = std::sqrt(u * u + v * v);
            double value = 0.03;
            if (r < 1) value += (0.55 + 0.12 * std::sin(v * 9.0) + 0.06 * std::sin(v * 23.0 + u * 3.0)) *
                                (0.75 + 0.25 * std::sqrt(1 - r * r));
            canvas[static_cast<size_t>(y) * CW + x] = static_cast<float>(value);
        }

    const auto path =
        std::filesystem::temp_directory_path() / ("ombrix-" + name + "-bench-" + std::to_string(::getpid()) + ".ser");
    const std::string header = serHeader(0, W, H, 8, static_cast<uint32_t>(frames));  // mono
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::mt19937 random(7);
    std::uniform_real_distribution<double> wander(-6, 6);
    std::normal_distribution<double> noise(0, 2.0);
    std::vector<uint8_t> frame(static_cast<size_t>(W) * H);
    for (int f = 0; f < frames; ++f) {
        // A sub-pixel offset: bilinear mix of the four nearest canvas pixels.
        const double dx = wander(random), dy = wander(random);
        const int ix = static_cast<int>(std::floor(dx)), iy = static_cast<int>(std::floor(dy));
        const float fx = static_cast<float>(dx - ix), fy = static_cast<float>(dy - iy);
        for (int y = 0; y < H; ++y) {
            const float* r0 = canvas.data() + static_cast<size_t>(y + margin - iy - 1) * CW + margin - ix - 1;
            const float* r1 = r0 + CW;
            for (int x = 0; x < W; ++x) {
                const float top = r0[x + 1] + (r0[x] - r0[x + 1]) * fx;
                const float bottom = r1[x + 1] + (r1[x] - r1[x + 1]) * fx;
                const double v = (bottom + (top - bottom) * fy) * 255.0 + noise(random);
                frame[static_cast<size_t>(y) * W + x] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    return path;
}

// A 16-bit RGGB capture of smooth wave frames (moving one pixel a frame)
// with noise, written to the temporary folder.
inline std::filesystem::path makeRGGBCapture(const std::string& name, uint32_t width, uint32_t height, int frames) {
    const auto path =
        std::filesystem::temp_directory_path() / ("ombrix-" + name + "-bench-" + std::to_string(::getpid()) + ".ser");
    const std::string header = serHeader(8, width, height, 16, static_cast<uint32_t>(frames));  // RGGB
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), std::streamsize(header.size()));
    std::mt19937 gen(1);
    std::vector<uint16_t> frame(size_t(width) * height);
    for (int f = 0; f < frames; ++f) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x)
                frame[size_t(y) * width + x] =
                    uint16_t(20000 + 10000 * std::sin(0.01 * (x + f)) * std::cos(0.013 * y) + (gen() & 1023));
        out.write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size() * 2));
    }
    return path;
}

inline double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

inline double readAll(SERFile& file) {
    std::vector<uint8_t> buffer(static_cast<size_t>(file.frameByteCount()));
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < file.frameCount(); ++i) file.readFrame(i, buffer.data());
    return seconds(t0);
}


} // namespace fennik::bench
