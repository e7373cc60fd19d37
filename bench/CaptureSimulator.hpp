#pragma once
// A simulated high-frame-rate capture through turbulent air, with the truth
// it was made from, and the measure of how close a stack comes to that truth.
//
// The scene (a planet disc with limb darkening, belts, festoons and small
// spots, a cratered surface that fills the frame, or a low-contrast texture
// with detail at every scale, its power falling as 1/f, that fills the frame
// too) is a function that can be drawn at any sub-pixel offset. Each frame sees it through the
// atmosphere: a global tip-tilt shift, a smooth local warp (a sum of
// low-frequency sinusoidal displacement fields of up to `warpMax` pixels), a
// Gaussian seeing blur whose strength varies from frame to frame and, within
// a frame, smoothly across the field (so the best frame for one area is not
// the best for all), then photon and read noise, quantised to 16 bits. Frames
// sample the truth bilinearly from its pixel grid, which softens them a
// little more (about as much as a pixel's own area would).
// Frames are mono or an RGGB Bayer mosaic of a three-colour scene. The same
// settings give the same capture, byte for byte, whatever the thread count.

#include "Support/SyntheticImage.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace fennik::bench {

struct SimulationSettings {
    enum class Scene { planet, surface, texture };

    int64_t width = 640;
    int64_t height = 480;
    int64_t frames = 300;
    Scene scene = Scene::planet;
    bool bayer = false;           // an RGGB mosaic of a coloured scene; else mono
    double radius = 160;          // planet disc radius, pixels
    double tipTilt = 2.5;         // standard deviation of the global shift, pixels
    double warpMax = 1.5;         // largest local displacement, pixels
    double blurBest = 0.7;        // seeing blur (Gaussian sigma, pixels) of the best frames
    double blurWorst = 2.6;       // ... and of the worst
    double blurSpread = 0.3;      // relative change of the blur across one frame
    double fullScaleElectrons = 4000; // photon count of a full-scale pixel
    double readNoise = 0.0025;    // read noise, fraction of full scale
    double textureContrast = 0.06; // texture scene: standard deviation of its brightness
    uint32_t seed = 1;
};

// What the atmosphere did to one frame.
struct FrameConditions {
    double dx = 0, dy = 0; // global shift of the content, pixels
    double warp = 0;       // amplitude of the local displacement, pixels
    double blur = 0;       // mean seeing sigma, pixels
};

class CaptureSimulator {
public:
    explicit CaptureSimulator(const SimulationSettings& settings);

    const SimulationSettings& settings() const { return settings_; }
    const std::vector<FrameConditions>& conditions() const { return conditions_; }

    // The truth's brightness (for colour, the mean of red, green and blue),
    // unwarped, unblurred and noiseless, on a width × height grid, with the
    // content moved by (dx, dy): pixel (x, y) shows the scene at (x − dx, y − dy).
    std::vector<float> truthLuma(int64_t width, int64_t height, double dx = 0, double dy = 0) const;

    // Whether the truth position (x, y) belongs to the scored interior: well
    // inside the disc (0.9 radius), or for a surface away from the frame's
    // border by more than the largest motion.
    bool interior(double x, double y) const;

    // The seeing blur (Gaussian sigma, pixels) of frame `index` at the
    // frame position (x, y): the frame's blur as it varies across the field.
    double localBlur(int64_t index, double x, double y) const;

    // Writes the capture as an SER file (colour identifier 0 or 8) of `bits`
    // significant bits: the 16-bit samples as they are (16), shifted down to
    // 12 bits in 16-bit words (12), or rounded to bytes (8). Frames are made
    // in parallel, in batches.
    void writeSER(const std::filesystem::path& path, int bits = 16) const;

    // One frame exactly as writeSER stores it (16-bit samples, mosaic for
    // Bayer), width × height values.
    std::vector<uint16_t> frame(int64_t index) const;

private:
    struct Spot {
        double x, y, sigmaX, sigmaY, amplitude; // planet: disc units; surface: pixels
    };
    struct Crater {
        double x, y, radius, depth;
    };

    // Channel c (0 red, 1 green, 2 blue; mono uses 1) of the scene on a
    // width × height grid with the content moved by (dx, dy).
    void render(float* out, int64_t width, int64_t height, double dx, double dy, int channel) const;
    void renderPlanet(float* out, int64_t width, int64_t height, double dx, double dy, int channel) const;
    void renderSurface(float* out, int64_t width, int64_t height, double dx, double dy, int channel) const;
    void renderTexture(float* out, int64_t width, int64_t height, double dx, double dy, int channel) const;
    int channels() const { return settings_.bayer ? 3 : 1; }

    SimulationSettings settings_;
    std::vector<FrameConditions> conditions_;
    double cx_ = 0, cy_ = 0; // disc centre in truth pixels
    double bandPhase_[6] = {};
    std::vector<Spot> spots_;
    std::vector<Crater> craters_;
    // The scene drawn once with a margin for the frames to sample from,
    // one plane per channel.
    int64_t margin_ = 0;
    std::vector<std::vector<float>> canvas_;
};

// Gaussian blur of standard deviation `sigma` pixels, in place (separable,
// kernel cut at 3 sigma, edges repeated); nothing for sigma ≤ 0. The one the
// test fixtures use.
using fennik::test::gaussianBlur;

// How close one stacked image comes to the simulated truth.
struct StackScore {
    // Position of the stack's content relative to the truth, pixels.
    double shiftX = 0, shiftY = 0;
    // The stack matched the truth as gain × truth + offset.
    double gain = 1, offset = 0;
    // RMS of (stack − offset) / gain − truth over the interior, full scale 1,
    // and the same relative to the mean truth there.
    double rms = 0;
    double relativeRMS = 0;
    // The Gaussian sigma that brings the truth closest to the stack (its
    // effective blur, pixels; lower is sharper) and the RMS left then.
    double blurSigma = 0;
    double residualRMS = 0;
    int64_t pixels = 0;
};

// Registers `luma` (width × height, a stack's brightness; any crop of the
// truth's frame) onto the truth (phase correlation, then a least-squares
// refinement of shift, gain and offset against the exactly shifted truth),
// and measures it over the interior. Throws std::runtime_error when the
// images do not overlap.
StackScore scoreAgainstTruth(const CaptureSimulator& simulator, std::span<const float> luma, int64_t width,
                             int64_t height);

// The brightness of a planar image: the mean of its `channels` planes.
std::vector<float> meanOfPlanes(std::span<const float> planar, int64_t width, int64_t height, int64_t channels);

// Reads one simulation option at args[i] (and its value, advancing i past
// it); false when args[i] is none of them. The options:
//   --surface, --texture   the scene (default the planet); --texture also
//                          takes the noisy defaults of a faint surface: full
//                          well 400 e-, read noise 2 e-, seeing 1.0 … 2.1 px
//   --bayer                an RGGB mosaic of a coloured scene
//   --bits 8|12|16         significant bits of the written samples
//   --width W, --height H, --frames N, --seed N
//   --warp PX              largest local displacement
//   --blur BEST WORST      seeing sigma of the best and of the worst frames
//   --spread S             relative change of the blur across one frame
//   --full-well E, --read-noise E   electrons
//   --contrast C           texture scene: standard deviation of its brightness
bool takeSimulationOption(int argc, char** argv, int& i, SimulationSettings& settings, int& bits);

// The options of takeSimulationOption, for a usage line.
inline constexpr const char* simulationOptionsUsage =
    "[--surface|--texture] [--bayer] [--bits 8|12|16] [--width W] [--height H] [--frames N] [--seed N] "
    "[--warp PX] [--blur BEST WORST] [--spread S] [--full-well E] [--read-noise E] [--contrast C]";

// A path for a generated capture in the temporary folder, unique to this process.
std::filesystem::path temporaryCapturePath(const std::string& name);

} // namespace fennik::bench
