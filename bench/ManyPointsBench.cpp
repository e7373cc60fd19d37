// The local alignment stage, and its end after a cancel, with many alignment
// points placed as densely as a session file can place them (a corner at
// every pixel of a block), and the weighing of the local qualities alone
// over up to a million such points.
//
// Writes a generated 8-bit mono SER capture (by default 16 frames of
// 640 × 480) to the temporary folder and analyses it in planet mode. Then,
// for each count of points (the most a session file may bring to this
// capture, maxAlignmentPoints, then 10^4, 3 × 10^4 and 10^5): the time of
// the whole local alignment stage at points of 64 pixels with two levels,
// and the time from a cancel, asked half that time into a second run, to
// the stage's end. Last,
// weighLocalQuality over 20 frames of random qualities of 10^4, 10^5 and
// 10^6 points of 64 pixels. A case that takes longer than `limit` seconds
// (default 120) ends the benchmark with a note.
//
//   ManyPointsBench [frames] [limit]

#include "BenchCapture.hpp"
#include "Basics/CancellationError.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FennikSession.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace fennik;
using namespace fennik::bench;

namespace {

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// `count` corners of `box`-pixel boxes, row by row at every pixel of the
// region where such boxes fit a width × height frame (repeating from the top
// when it holds fewer).
std::vector<AlignmentPoint> densePoints(size_t count, int box, int width, int height) {
    std::vector<AlignmentPoint> points;
    points.reserve(count);
    const int columns = width - box + 1, rows = height - box + 1;
    for (size_t k = 0; k < count; ++k) {
        const size_t at = k % (static_cast<size_t>(columns) * static_cast<size_t>(rows));
        points.push_back({static_cast<int32_t>(at % static_cast<size_t>(columns)),
                          static_cast<int32_t>(at / static_cast<size_t>(columns))});
    }
    return points;
}

// Runs `work` on a thread of its own; false when it did not end within
// `limit` seconds (the thread is then left to the process's exit).
bool within(double limit, std::function<void()> work) {
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto done = std::make_shared<bool>(false);
    std::thread([state, done, work = std::move(work)] {
        work();
        std::lock_guard guard(state->first);
        *done = true;
        state->second.notify_all();
    }).detach();
    std::unique_lock lock(state->first);
    return state->second.wait_for(lock, std::chrono::duration<double>(limit), [&] { return *done; });
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 16;
    const double limit = argc > 2 ? std::max(1.0, std::atof(argv[2])) : 120.0;
    std::printf("generating %d frames of %d x %d, 8 bit ...\n", frames, W, H);
    const auto path = makeCapture("many-points", frames);
    const auto session = FennikSession::open(path, ComputeContext::shared());
    session->settings.alignMode = StackSettings::AlignMode::planet;
    session->settings.apSize = 64;
    session->settings.apLevels = 2;
    session->analyze(nullptr);
    std::printf("grid of the analysis: %zu points\n", session->aps.size());
    std::fflush(stdout);

    // First as many as a session file may bring to this capture.
    for (size_t count : {session->maxAlignmentPoints(), size_t{10000}, size_t{30000}, size_t{100000}}) {
        session->aps = densePoints(count, 64, W, H);
        double whole = 0;
        if (!within(limit, [&] {
                const auto t0 = std::chrono::steady_clock::now();
                session->alignLocally(nullptr);
                whole = since(t0);
            })) {
            std::printf("local alignment, %7zu points: more than %.0f s, stopped here\n", count, limit);
            std::fflush(stdout);
            std::_Exit(0);
        }
        // A cancel asked halfway through the stage, by its whole time.
        std::atomic<bool> cancel{false};
        std::chrono::steady_clock::time_point asked;
        double latency = 0;
        bool early = false;
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::duration<double>(whole * 0.5));
            asked = std::chrono::steady_clock::now();
            cancel.store(true);
        });
        const bool ended = within(limit, [&] {
            try {
                session->alignLocally([&](const std::string&, double) { return !cancel.load(); });
            } catch (const CancellationError&) {
            }
            early = !cancel.load();
            while (!cancel.load()) std::this_thread::yield();
            latency = since(asked);
        });
        canceller.join();
        if (!ended) {
            std::printf("local alignment, %7zu points: %8.2f s; cancel: not ended within %.0f s, stopped here\n",
                        count, whole, limit);
            std::fflush(stdout);
            std::_Exit(0);
        }
        if (early)
            std::printf("local alignment, %7zu points: %8.2f s; ended before the cancel\n", count, whole);
        else
            std::printf("local alignment, %7zu points: %8.2f s; ended %.3f s after the cancel\n", count, whole, latency);
        std::fflush(stdout);
    }
    std::filesystem::remove(path);

    constexpr size_t positions = 20;
    std::vector<int64_t> rows(positions);
    std::iota(rows.begin(), rows.end(), int64_t{0});
    std::mt19937 random(3);
    std::uniform_real_distribution<float> value(0.5f, 1.5f);
    std::vector<float> frameQuality(positions);
    for (float& q : frameQuality) q = value(random);
    for (size_t count : {size_t{10000}, size_t{100000}, size_t{1000000}}) {
        APLevel level;
        level.apSize = 64;
        level.aps = densePoints(count, 64, 1064, 1064);
        level.quality.resize(positions * count);
        for (float& q : level.quality) q = value(random);
        double t = 0;
        if (!within(limit, [&] {
                const auto t0 = std::chrono::steady_clock::now();
                FennikSession::weighLocalQuality(level, frameQuality, rows);
                t = since(t0);
            })) {
            std::printf("weighLocalQuality, %7zu points: more than %.0f s, stopped here\n", count, limit);
            std::fflush(stdout);
            std::_Exit(0);
        }
        std::printf("weighLocalQuality, %7zu points: %8.2f s\n", count, t);
        std::fflush(stdout);
    }
    return 0;
}
