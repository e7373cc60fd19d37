// The frame loader with and without read-ahead.
//
// Loads 1280 × 960 16-bit RGGB frames from an SER capture in the temporary
// folder the way the analysis pass does (two processors alternating, quality
// and analysis images, the next load committed before the current one is
// read), once with synchronous reads and once with a read-ahead of four per
// processor. Each read first waits `delay` milliseconds, standing in for a
// disk or a network volume (0: the page cache alone).
//
//   FrameLoaderBench [frames] [delay ms]

#include "Basics/NumberText.hpp"
#include "BenchCapture.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Files/SERFile.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

using namespace fennik;

namespace {

constexpr uint32_t W = 1280;
constexpr uint32_t H = 960;
constexpr int captureFrames = 32;

// An SER capture whose every read takes at least `delay`.
class SlowSource : public FrameSource {
public:
    SlowSource(const std::filesystem::path& path, std::chrono::microseconds delay)
        : file_(std::make_shared<SERFile>(path)), delay_(delay) {}
    const std::filesystem::path& url() const override { return file_->url(); }
    int width() const override { return file_->width(); }
    int height() const override { return file_->height(); }
    int frameCount() const override { return file_->frameCount(); }
    int bitDepth() const override { return file_->bitDepth(); }
    int bytesPerSample() const override { return file_->bytesPerSample(); }
    SERColor color() const override { return file_->color(); }
    int64_t frameByteCount() const override { return file_->frameByteCount(); }
    std::string instrument() const override { return file_->instrument(); }
    std::optional<Date> startDateUTC() const override { return file_->startDateUTC(); }
    std::optional<std::vector<Date>> frameTimestampsUTC() const override { return file_->frameTimestampsUTC(); }
    bool readFrame(int index, void* buffer) override {
        if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
        return file_->readFrame(index, buffer);
    }

private:
    std::shared_ptr<SERFile> file_;
    std::chrono::microseconds delay_;
};

// Frames per second of the analysis pattern over `frames` frames.
double run(const std::shared_ptr<FrameSource>& source, int frames, bool readAhead) {
    const auto& ctx = ComputeContext::shared();
    auto a = std::make_shared<FrameProcessor>(ctx, source, 3, nullptr, DebayerMethod::malvar);
    auto b = std::make_shared<FrameProcessor>(ctx, source, 3, nullptr, DebayerMethod::malvar);
    const double start = ComputeContext::hostTime();
    if (readAhead) {
        std::vector<int> even, odd;
        for (int i = 0; i < frames; ++i) (i % 2 == 0 ? even : odd).push_back(i % source->frameCount());
        a->prefetch(even, 4);
        b->prefetch(odd, 4);
    }
    auto loadOn = [&](int i) {
        auto cb = ctx->makeCommandBuffer();
        (i % 2 == 0 ? a : b)->encodeLoad(cb, i % source->frameCount(), true, true);
        cb->commit();
        return cb;
    };
    double sink = 0;
    CommandBufferRef current = loadOn(0);
    for (int i = 0; i < frames; ++i) {
        current->waitUntilCompleted();
        CommandBufferRef next = i + 1 < frames ? loadOn(i + 1) : nullptr;
        const FrameProcessor& p = i % 2 == 0 ? *a : *b;
        const float* q = p.qImg()->contents<float>();
        for (int64_t k = 0; k < p.qW() * p.qH(); ++k) sink += q[k];
        current = next;
    }
    const double seconds = ComputeContext::hostTime() - start;
    if (sink < 0) std::puts("");
    return frames / seconds;
}

} // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(2, std::atoi(argv[1])) : 200;
    const double delayMs = argc > 2 ? std::max(0.0, std::atof(argv[2])) : 4.0;
    const auto path = fennik::bench::makeRGGBCapture("loader", W, H, captureFrames);
    auto delay = std::chrono::microseconds(int64_t(delayMs * 1000));
    {
        auto source = std::make_shared<SlowSource>(path, delay);
        std::printf("%s\n", ComputeContext::shared()->deviceName().c_str());
        std::printf("%u x %u 16-bit RGGB, %d frames, %s ms per read\n", W, H, frames, fixedText(delayMs, 1).c_str());
        run(source, 8, false);  // warm-up
        const double sync = run(source, frames, false);
        const double ahead = run(source, frames, true);
        std::printf("synchronous reads: %s frames/s\n", fixedText(sync, 1).c_str());
        std::printf("read-ahead of 4:   %s frames/s\n", fixedText(ahead, 1).c_str());
    }
    std::filesystem::remove(path);
    return 0;
}
