#pragma once
// Synthetic SER captures for engine tests: frames given as sample values,
// written as 8-bit or 16-bit samples in either byte order.

#include "Support/SERBuilder.hpp"

#include <cstdint>
#include <filesystem>
#include <vector>

namespace fennik::test {

struct SyntheticCapture {
    int width = 4;
    int height = 3;
    int colorID = 0;  // SER colour identifier
    int bitDepth = 8;
    bool bigEndian = false;  // byte order of 16-bit samples
    // Each frame: width × height × planes sample values.
    std::vector<std::vector<uint16_t>> frames;
    // Per-frame time stamps, Unix seconds, written as the SER trailer (none
    // when empty; a value ≤ 0 writes a zero tick, which readers skip).
    std::vector<double> timestamps;

    // Appends `count` frames of one value.
    SyntheticCapture& addConstantFrames(int count, uint16_t value);
    // Appends a frame given on the working scale (full scale 1.0): each value
    // clamped to 0 … 1 and rounded to 255 or 65535 steps by the bit depth
    // (2-byte samples keep their full 16-bit range, as the loader reads them).
    SyntheticCapture& addFrame(const std::vector<float>& values);

    SERBuilder builder() const;
    void write(const std::filesystem::path& path) const;
};

// One frame of a moving capture: the content's offset in pixels (positive x
// right, y down) and the blur (Gaussian standard deviation, pixels; 0 sharp).
struct FrameMotion {
    double dx = 0;
    double dy = 0;
    double blur = 0;
};

// An 8-bit mono capture of a textured planet disc of radius `radius` centred
// at (width / 2 + dx, height / 2 + dy) in each frame.
SyntheticCapture planetCapture(int width, int height, double radius, const std::vector<FrameMotion>& frames,
                               uint32_t seed = 1);

// Lateral colour (atmospheric dispersion): where the red and the blue
// plane's content lies relative to green's, pixels (positive x right, y down).
struct Dispersion {
    double redX = 0, redY = 0;
    double blueX = 0, blueY = 0;
};

// A 16-bit colour capture of the textured planet disc of planetCapture:
// green shows the disc centred at (width / 2 + dx, height / 2 + dy), red and
// blue the same disc moved further by the dispersion, which is the same in
// every frame; each plane is blurred by the frame's blur. The three planes
// differ in brightness, as a planet's do. `bayer`: an RGGB mosaic (SER colour
// identifier 8, red on even rows and columns), each plane sampled at its
// sites; otherwise interleaved RGB (identifier 100).
SyntheticCapture colourPlanetCapture(int width, int height, double radius, const std::vector<FrameMotion>& frames,
                                     const Dispersion& dispersion, bool bayer, uint32_t seed = 1);

// An 8-bit mono capture of a surface texture (blobTexture) that fills the
// frame, its content moved by (dx, dy) in each frame.
SyntheticCapture surfaceCapture(int width, int height, const std::vector<FrameMotion>& frames, uint32_t seed = 1);

} // namespace fennik::test
