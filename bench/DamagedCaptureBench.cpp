// What a stack makes of damaged captures and calibration frames as imagers
// deliver them: a frame whose lower half was lost (a readout cut short, lost
// USB packets: its rows left black) in a simulated lunar and planet capture,
// against the same capture intact, at 50 % and 100 %; and flats of optics
// whose image circle covers 38 % of the sensor, with nothing outside the
// circle, with a flat-dark subtracted, and with read noise in the unlit part.
// One line per case: for the captures the best frame and where the torn one
// ranks, the stack's lower half (mean, mean squared Laplacian) against the
// intact capture's, and the stack's position and blur against the truth; for
// the flats the share of samples the bad-pixel map marks, the dead pixels
// inside the circle it found, and whether the master loads, or the error.
// Usage: DamagedCaptureBench [FOLDER]   (scratch folder, emptied first; the
//        default is ombrix-damaged-capture in the temporary folder)

#include "Basics/FennikError.hpp"
#include "CaptureSimulator.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Calibration.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/SERBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace fennik;
using namespace fennik::bench;
namespace fs = std::filesystem;

namespace {

fs::path root;

void writeSER(const fs::path& path, int64_t width, int64_t height, const std::vector<std::vector<uint16_t>>& frames) {
    test::SERBuilder b;
    b.width = int32_t(width);
    b.height = int32_t(height);
    b.bitDepth = 16;
    for (const auto& f : frames) b.frames.push_back(test::littleEndian16(f));
    b.write(path);
}

// Mean and mean squared 4-neighbour Laplacian of rows [y0, y1) of a plane.
struct Half {
    double mean = 0, laplace = 0;
};

Half measureRows(const std::vector<float>& plane, int64_t w, int64_t y0, int64_t y1) {
    Half h;
    double sum = 0, l = 0;
    int64_t n = 0, m = 0;
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const size_t i = size_t(y * w + x);
            sum += plane[i];
            ++n;
            if (x < 1 || x + 1 >= w || y < 1 || y + 1 >= y1) continue;
            const double d = 4 * plane[i] - plane[i - 1] - plane[i + 1] - plane[i - size_t(w)] - plane[i + size_t(w)];
            l += d * d;
            ++m;
        }
    h.mean = n ? sum / double(n) : 0;
    h.laplace = m ? l / double(m) : 0;
    return h;
}

struct Stacked {
    std::string error;
    int64_t best = -1, tornRank = -1, frames = 0;
    std::vector<StackResult> results;
};

Stacked stackCapture(const fs::path& path, StackSettings::AlignMode mode, int64_t tornFrame) {
    Stacked s;
    try {
        auto session = FennikSession::open(path, ComputeContext::shared());
        session->settings.alignMode = mode;
        session->settings.apSize = mode == StackSettings::AlignMode::surface ? 64 : 48;
        session->settings.autoCrop = false;
        session->settings.stackPercents = {50, 100};
        session->analyze(nullptr);
        s.best = session->ranking.front();
        s.frames = int64_t(session->ranking.size());
        const auto at = std::find(session->ranking.begin(), session->ranking.end(), tornFrame);
        s.tornRank = at == session->ranking.end() ? -1 : int64_t(at - session->ranking.begin()) + 1;
        s.results = session->stack(nullptr);
    } catch (const FennikError& e) {
        s.error = e.description();
    } catch (const std::exception& e) {
        s.error = e.what();
    }
    return s;
}

void tornFrameRows(const char* name, const SimulationSettings& settings, StackSettings::AlignMode mode) {
    const CaptureSimulator simulator(settings);
    const int64_t w = settings.width, h = settings.height, n = settings.frames;
    std::vector<std::vector<uint16_t>> frames;
    for (int64_t i = 0; i < n; ++i) frames.push_back(simulator.frame(i));
    // A frame of middling seeing loses its lower half.
    std::vector<int64_t> byBlur(static_cast<size_t>(n));
    std::iota(byBlur.begin(), byBlur.end(), 0);
    std::sort(byBlur.begin(), byBlur.end(), [&](int64_t a, int64_t b) {
        return simulator.conditions()[size_t(a)].blur < simulator.conditions()[size_t(b)].blur;
    });
    const int64_t torn = byBlur[size_t(n / 2)];
    const fs::path intactPath = root / (std::string(name) + "-intact.ser");
    writeSER(intactPath, w, h, frames);
    std::fill(frames[size_t(torn)].begin() + w * (h / 2), frames[size_t(torn)].end(), uint16_t(0));
    const fs::path tornPath = root / (std::string(name) + "-torn.ser");
    writeSER(tornPath, w, h, frames);

    const Stacked intact = stackCapture(intactPath, mode, torn);
    const Stacked damaged = stackCapture(tornPath, mode, torn);
    if (!intact.error.empty() || !damaged.error.empty()) {
        std::printf("torn: %s: error \"%s\"\n", name, (intact.error.empty() ? damaged.error : intact.error).c_str());
        return;
    }
    std::printf("torn: %-8s %lld frames, rows %lld-%lld of frame %lld black: best frame %lld, the torn frame ranked "
                "%lld of %lld (intact capture: best %lld, frame %lld ranked %lld)\n",
                name, (long long)n, (long long)(h / 2), (long long)(h - 1), (long long)torn, (long long)damaged.best,
                (long long)damaged.tornRank, (long long)damaged.frames, (long long)intact.best, (long long)torn,
                (long long)intact.tornRank);
    for (size_t r = 0; r < damaged.results.size() && r < intact.results.size(); ++r) {
        const StackResult& a = intact.results[r];
        const StackResult& b = damaged.results[r];
        const auto lumaA = meanOfPlanes(a.data(), a.width(), a.height(), a.channels());
        const auto lumaB = meanOfPlanes(b.data(), b.width(), b.height(), b.channels());
        const Half lowerA = measureRows(lumaA, a.width(), a.height() / 2, a.height());
        const Half lowerB = measureRows(lumaB, b.width(), b.height() / 2, b.height());
        const Half wholeA = measureRows(lumaA, a.width(), 0, a.height());
        const Half wholeB = measureRows(lumaB, b.width(), 0, b.height());
        std::printf("torn: %-8s %3.0f %%: lower half mean %.4f (intact %.4f, %+.1f %%), laplace %.4g (intact %.4g, "
                    "%+.1f %%); whole mean %+.1f %%, laplace %+.1f %%",
                    name, b.percent(), lowerB.mean, lowerA.mean, 100 * (lowerB.mean / lowerA.mean - 1),
                    lowerB.laplace, lowerA.laplace, 100 * (lowerB.laplace / lowerA.laplace - 1),
                    100 * (wholeB.mean / wholeA.mean - 1), 100 * (wholeB.laplace / wholeA.laplace - 1));
        try {
            const StackScore sa = scoreAgainstTruth(simulator, lumaA, a.width(), a.height());
            const StackScore sb = scoreAgainstTruth(simulator, lumaB, b.width(), b.height());
            std::printf("; against the truth: shift (%.1f, %.1f) px, blur %.2f px (intact (%.1f, %.1f) px, %.2f px)\n",
                        sb.shiftX, sb.shiftY, sb.blurSigma, sa.shiftX, sa.shiftY, sa.blurSigma);
        } catch (const std::exception& e) {
            std::printf("; against the truth: %s\n", e.what());
        }
    }
}

// A flat of optics whose image circle covers 38 % of a 640 × 480 sensor:
// 30000 ADU inside with a two-pixel rim, `offset` ADU and `noise` ADU of read
// noise everywhere, dead pixels (5 % of the light) inside; with `flatDark`
// a flat-dark of the offset and noise alone is subtracted.
void imageCircleRow(const char* name, double offset, double noise, bool flatDark) {
    constexpr int64_t w = 640, h = 480;
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    const double radius = std::sqrt(0.38 * double(w * h) / M_PI);
    std::set<size_t> dead;
    std::mt19937 random(5);
    while (dead.size() < 40) {
        const double a = std::uniform_real_distribution<double>(0, 2 * M_PI)(random);
        const double d = std::uniform_real_distribution<double>(0, 0.9 * radius)(random);
        dead.insert(size_t(std::lround(cy + d * std::sin(a))) * size_t(w) + size_t(std::lround(cx + d * std::cos(a))));
    }
    const auto capture = [&](bool lit, uint32_t seed) {
        std::mt19937 r(seed);
        std::normal_distribution<double> gauss(0, 1);
        std::vector<std::vector<uint16_t>> frames;
        for (int f = 0; f < 16; ++f) {
            std::vector<uint16_t> frame(size_t(w * h));
            for (size_t k = 0; k < frame.size(); ++k) {
                const double d = std::hypot(double(int64_t(k) % w) - cx, double(int64_t(k) / w) - cy);
                const double light =
                    lit ? 30000 * std::clamp((radius - d) / 2 + 0.5, 0.0, 1.0) * (dead.count(k) ? 0.05 : 1.0) : 0.0;
                frame[k] = uint16_t(std::clamp(std::lround(offset + light + noise * gauss(r)), 0L, 65535L));
            }
            frames.push_back(std::move(frame));
        }
        return frames;
    };
    const fs::path flatPath = root / (std::string(name) + "-flat.ser");
    writeSER(flatPath, w, h, capture(true, 1));
    std::shared_ptr<FrameSource> flatSource = FennikSession::open(flatPath, ComputeContext::shared())->ser;
    std::shared_ptr<FrameSource> darkSource;
    if (flatDark) {
        const fs::path darkPath = root / (std::string(name) + "-flatdark.ser");
        writeSER(darkPath, w, h, capture(false, 2));
        darkSource = FennikSession::open(darkPath, ComputeContext::shared())->ser;
    }
    try {
        const auto built = Calibration::build(nullptr, flatSource, darkSource, true, 8);
        int64_t found = 0;
        for (size_t k : dead) found += (*built->badPixels())[k] != 0;
        const fs::path file = root / (std::string(name) + ".qvcal");
        built->save(file);
        std::string loads = "loads";
        try {
            Calibration::load(file);
        } catch (const FennikError& e) {
            loads = "load error \"" + e.description() + "\"";
        }
        std::printf("flat: %-46s built: %.1f %% of the samples marked, %lld of %zu dead pixels found, %s\n", name,
                    100.0 * double(built->badPixelCount()) / double(built->sampleCount()), (long long)found,
                    dead.size(), loads.c_str());
    } catch (const FennikError& e) {
        std::printf("flat: %-46s build error \"%s\"\n", name, e.description().c_str());
    }
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ombrix-damaged-capture";
    fs::remove_all(root);
    fs::create_directories(root);

    SimulationSettings lunar;
    lunar.scene = SimulationSettings::Scene::surface;
    lunar.width = 256;
    lunar.height = 192;
    lunar.frames = 24;
    lunar.seed = 3;
    tornFrameRows("lunar", lunar, StackSettings::AlignMode::surface);

    SimulationSettings planet;
    planet.width = 320;
    planet.height = 240;
    planet.radius = 80;
    planet.frames = 40;
    planet.seed = 4;
    tornFrameRows("planet", planet, StackSettings::AlignMode::planet);

    imageCircleRow("image circle, exactly 0 outside", 0, 0, false);
    imageCircleRow("image circle, flat-dark subtracted", 1000, 40, true);
    imageCircleRow("image circle, read noise in the unlit part", 0, 40, false);
    return 0;
}
