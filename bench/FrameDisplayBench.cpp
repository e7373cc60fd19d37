// The window's frame display, through the application model as the window
// drives it: opening a capture with its first frame, showing another frame
// (load, calibration, demosaicing, white balance, display image), and
// redrawing the shown frame after a white-balance or demosaicing change.
// Also the process's resident memory before opening, right after the first
// frame, and at rest (the event loop idle for a few seconds).
//
// Runs on two generated SER captures in the temporary folder: 3096 × 2080
// 16-bit RGGB (a planet disc on dark sky, so the automatic white balance
// finds an object) and 640 × 480 8-bit mono. Every figure is the median of
// `rounds` runs, in milliseconds; the captures are read once before timing,
// so they come from the page cache.
//
//   FrameDisplayBench [rounds] [large|small|both]
//
// The model's defaults go to a folder of the run's own (XDG_CONFIG_HOME), so
// the user's recent files stay as they are.

#include "BenchCapture.hpp"
#include "Model/AppModel.hpp"

#include <unistd.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

using namespace fennik;

namespace {

double nowMs() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Resident memory of the process, MB.
double residentMB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

void put16(std::vector<uint8_t>& frame, size_t i, double value) {
    const auto v = static_cast<uint16_t>(std::clamp(value, 0.0, 65535.0));
    frame[2 * i] = static_cast<uint8_t>(v & 0xFF);
    frame[2 * i + 1] = static_cast<uint8_t>(v >> 8);
}

// `frames` frames of a banded disc on dark sky with noise: 16-bit RGGB
// (red on even rows and columns, the planes of unequal brightness) or 8-bit
// mono.
std::filesystem::path makeCapture(const std::string& name, int width, int height, bool bayer, int frames) {
    const auto path = std::filesystem::temp_directory_path() /
                      ("ombrix-display-bench-" + name + "-" + std::to_string(::getpid()) + ".ser");
    const int bitDepth = bayer ? 16 : 8;
    const std::string header = bench::serHeader(bayer ? 8 : 0, static_cast<uint32_t>(width),
                                                static_cast<uint32_t>(height), static_cast<uint32_t>(bitDepth),
                                                static_cast<uint32_t>(frames));
    std::ofstream out(path, std::ios::binary);
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 1.0);
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> frame(pixels * (bayer ? 2 : 1));
    const double radius = 0.35 * std::min(width, height);
    for (int f = 0; f < frames; ++f) {
        const double cx = width / 2.0 + 3 * std::sin(f), cy = height / 2.0 + 3 * std::cos(f);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const double u = (x - cx) / radius, v = (y - cy) / radius;
                const double r = std::sqrt(u * u + v * v);
                double value = 0.02;
                if (r < 1) value += (0.5 + 0.1 * std::sin(v * 11.0) + 0.05 * std::sin(u * 5.0 + v * 17.0)) *
                                    (0.7 + 0.3 * std::sqrt(1 - r * r));
                const size_t i = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x);
                if (bayer) {
                    // Red on even rows and columns, blue on odd ones.
                    const bool redRow = y % 2 == 0, redCol = x % 2 == 0;
                    const double gain = redRow && redCol ? 0.8 : (!redRow && !redCol ? 0.6 : 1.0);
                    put16(frame, i, value * gain * 60000.0 + noise(random) * 300.0);
                } else {
                    frame[i] = static_cast<uint8_t>(std::clamp(value * 230.0 + noise(random) * 2.0, 0.0, 255.0));
                }
            }
        out.write(reinterpret_cast<const char*>(frame.data()), static_cast<std::streamsize>(frame.size()));
    }
    return path;
}

// Runs the event loop for `ms` milliseconds (timers fire, queued calls run).
void idle(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

void report(const char* what, const std::vector<double>& times) {
    std::printf("  %-44s median %8.1f ms   (min %.1f, max %.1f, n %zu)\n", what, median(times),
                *std::min_element(times.begin(), times.end()), *std::max_element(times.begin(), times.end()),
                times.size());
}

void runCapture(const char* title, int width, int height, bool bayer, int rounds) {
    const int frames = 8;
    const std::filesystem::path path = makeCapture(bayer ? "rggb16" : "mono8", width, height, bayer, frames);
    {
        // Into the page cache.
        std::ifstream in(path, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        }
    }
    std::printf("%s: %d x %d, %s, %d frames\n", title, width, height, bayer ? "16-bit RGGB" : "8-bit mono", frames);

    const double before = residentMB();
    std::vector<double> open, shown, shownAuto, balance, demosaic;
    double afterFirst = 0, atRest = 0;
    {
        AppModel model;
        for (int r = 0; r < rounds; ++r) {
            const double t0 = nowMs();
            model.open(path);
            open.push_back(nowMs() - t0);
            if (!model.image()) {
                std::printf("  no image shown: %s\n", model.message().toStdString().c_str());
                return;
            }
            if (r == 0) afterFirst = residentMB();
            idle(10);
        }
        // At rest: the event loop idle long enough for anything kept for
        // browsing to go.
        idle(3000);
        atRest = residentMB();

        auto showFrames = [&](std::vector<double>& times) {
            for (int r = 0; r < rounds; ++r) {
                model.setFrameIndex(1 + r % (frames - 1));
                const double t0 = nowMs();
                model.loadFrame();
                times.push_back(nowMs() - t0);
            }
        };
        showFrames(shown);

        StackSettings settings = model.settings();
        if (bayer) {
            settings.whiteBalance = WhiteBalanceMode::automatic;
            model.setSettings(settings);
            model.whiteBalanceChanged();
            showFrames(shownAuto);
            for (int r = 0; r < rounds; ++r) {
                settings.whiteBalance = r % 2 == 0 ? WhiteBalanceMode::manual : WhiteBalanceMode::automatic;
                settings.wbRed = 1.1f + 0.01f * static_cast<float>(r);
                settings.wbBlue = 1.3f;
                model.setSettings(settings);
                const double t0 = nowMs();
                model.whiteBalanceChanged();
                balance.push_back(nowMs() - t0);
            }
            for (int r = 0; r < rounds; ++r) {
                settings.debayer = r % 2 == 0 ? DebayerMethod::bilinear : DebayerMethod::malvar;
                model.setSettings(settings);
                const double t0 = nowMs();
                model.applyDebayerMethod();
                demosaic.push_back(nowMs() - t0);
            }
        }
    }
    report("open with the first frame", open);
    report("frame shown (white balance off)", shown);
    if (bayer) {
        report("frame shown (automatic white balance)", shownAuto);
        report("white-balance change redrawn", balance);
        report("demosaicing change redrawn", demosaic);
    }
    std::printf("  resident memory: before opening %.1f MB, after the first frame +%.1f MB, at rest +%.1f MB\n",
                before, afterFirst - before, atRest - before);
    std::filesystem::remove(path);
}

} // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    const std::string which = argc > 2 ? argv[2] : "both";
    // The model keeps recent files in the defaults store: a folder of this
    // run's own.
    const auto config = std::filesystem::temp_directory_path() / ("ombrix-display-bench-config-" + std::to_string(::getpid()));
    std::filesystem::create_directories(config);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    QCoreApplication app(argc, argv);
    if (which == "large" || which == "both") runCapture("Large", 3096, 2080, true, rounds);
    if (which == "small" || which == "both") runCapture("Small", 640, 480, false, rounds);
    std::error_code error;
    std::filesystem::remove_all(config, error);
    return 0;
}
