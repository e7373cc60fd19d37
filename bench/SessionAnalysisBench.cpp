// Speed of the analysis pass beside the speed of simply reading the frames.
//
// Writes a generated 8-bit mono SER capture (by default 1000 frames of
// 640 × 480: a textured planet disc wandering by sub-pixel amounts, with
// noise) to the temporary folder, reads every frame once to warm the page
// cache, then times in the same run: reading every frame into one buffer,
// the analysis in planet mode, and the analysis in surface mode (phase
// correlation; the analysis images are kept in memory).
//
//   SessionAnalysisBench [frames]

#include "BenchCapture.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Files/SERFile.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace fennik;

using namespace fennik::bench;

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 1000;
    std::printf("generating %d frames of %d x %d, 8 bit ...\n", frames, W, H);
    const auto path = makeCapture("analysis", frames);
    {
        SERFile file(path);
        readAll(file); // page cache warm
        const double read = readAll(file);
        std::printf("%-34s %9.1f frames/s\n", "read frames (readFrame)", frames / read);
    }

    const auto session = FennikSession::open(path, ComputeContext::shared());
    const auto ignore = [](const std::string&, double) { return true; };
    for (StackSettings::AlignMode mode : {StackSettings::AlignMode::planet, StackSettings::AlignMode::surface}) {
        session->settings.alignMode = mode;
        const auto t0 = std::chrono::steady_clock::now();
        session->analyze(ignore);
        const double t = seconds(t0);
        const std::string label = std::string("analysis, ") + std::string(rawValue(mode)) + " mode";
        std::printf("%-34s %9.1f frames/s  (%.2f s, %zu alignment points)\n", label.c_str(), frames / t, t,
                    session->aps.size());
    }
    std::filesystem::remove(path);
    return 0;
}
