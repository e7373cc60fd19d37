// Speed of the local alignment stage of a stack.
//
// Writes a generated 8-bit mono SER capture (by default 500 frames of
// 640 × 480: a textured planet disc wandering by sub-pixel amounts, with
// noise) to the temporary folder, analyses it in planet mode, then times the
// local alignment at the grid's alignment points with two levels and with
// one, for alignment-point sizes 64 and 32.
//
//   LocalAlignmentBench [frames]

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
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 500;
    std::printf("generating %d frames of %d x %d, 8 bit ...\n", frames, W, H);
    const auto path = makeCapture("local-alignment", frames);
    {
        SERFile file(path);
        readAll(file); // page cache warm
    }

    const auto session = FennikSession::open(path, ComputeContext::shared());
    const auto ignore = [](const std::string&, double) { return true; };
    session->settings.alignMode = StackSettings::AlignMode::planet;
    for (int64_t apSize : {64, 32}) {
        session->settings.apSize = apSize;
        session->analyze(ignore);
        for (int64_t levels : {2, 1}) {
            session->settings.apLevels = levels;
            const auto t0 = std::chrono::steady_clock::now();
            const LocalAlignment result = session->alignLocally(ignore);
            const double t = seconds(t0);
            const std::string label = "local alignment, AP " + std::to_string(apSize) + ", " +
                                      std::to_string(levels) + (levels == 1 ? " level" : " levels");
            std::printf("%-34s %9.1f frames/s  (%.2f s, %zu + %zu alignment points)\n", label.c_str(), frames / t, t,
                        result.first.count(), result.second.count());
        }
    }
    std::filesystem::remove(path);
    return 0;
}
