// Time of one batch item from opening to the written files, split into the
// analysis, the stack (with finishing) and the writing of the results.
//
// Writes a generated 8-bit mono SER capture (by default 300 frames of
// 640 × 480, a textured planet disc) to the temporary folder and processes it
// with the default settings (one stack at 50 %, FITS, XISF and 16-bit TIFF),
// or with every output format when "all" is given.
//
//   BatchBench [frames] [all]

#include "BenchCapture.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/Batch.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

using namespace fennik;
using namespace fennik::bench;

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 300;
    const bool allFormats = argc > 2 && std::strcmp(argv[2], "all") == 0;
    std::printf("generating %d frames of %d x %d, 8 bit ...\n", frames, W, H);
    const auto path = makeCapture("batch", frames);
    {
        SERFile file(path);
        readAll(file); // page cache warm
    }
    const auto out = std::filesystem::temp_directory_path() / ("ombrix-batch-bench-" + std::to_string(::getpid()));

    StackSettings settings;
    if (allFormats) settings.outputFormats.assign(std::begin(allOutputFormats), std::end(allOutputFormats));

    using Clock = std::chrono::steady_clock;
    const auto t0 = Clock::now();
    Clock::time_point stackStart{}, stackEnd{};
    const auto progress = [&](const std::string&, double fraction) {
        if (fraction <= 0.4) stackStart = Clock::now();  // the analysis's end
        if (fraction >= 1.0) stackEnd = Clock::now();
        return true;
    };
    const auto written =
        Batch::process(path, settings, true, nullptr, std::nullopt, out, ComputeContext::shared(), progress);
    const auto t1 = Clock::now();

    auto ms = [](Clock::time_point a, Clock::time_point b) {
        return std::chrono::duration<double, std::milli>(b - a).count();
    };
    std::printf("analysis             %8.1f ms\n", ms(t0, stackStart));
    std::printf("stack and finishing  %8.1f ms\n", ms(stackStart, stackEnd));
    std::printf("writing %zu files     %8.1f ms\n", written.size(), ms(stackEnd, t1));
    std::printf("whole item           %8.1f ms (%.1f frames/s)\n", ms(t0, t1), frames / (ms(t0, t1) / 1000.0));

    std::error_code error;
    std::filesystem::remove_all(out, error);
    std::filesystem::remove(path, error);
    return 0;
}
