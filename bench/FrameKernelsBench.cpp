// Frame kernels against memory bandwidth.
//
// Loads 1280 × 960 16-bit RGGB frames from an SER capture in the temporary
// folder (read from the page cache) through calibrateRaw (dark, flat and
// bad-pixel map), unpackFrame (Malvar-He-Cutler), binImage (factor 2) and
// laplacianSq, the way the frame loader chains them, with up to four frames in
// flight. Beside it, in the same run, a copy on all cores of as many bytes as
// the chain reads and writes per frame.
//
//   FrameKernelsBench [frames]

#include "Basics/NumberText.hpp"
#include "BenchCapture.hpp"
#include "Compute/ComputeContext.hpp"
#include "Compute/KernelParams.hpp"
#include "Files/SERFile.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

using namespace fennik;

namespace {

// Frames are 1280 × 960, so n = 1,228,800 samples in every per-frame size below.
constexpr uint32_t W = 1280;
constexpr uint32_t H = 960;
// Binning by 2 gives 640 × 480, so the binned buffers hold q = 307,200 floats.
constexpr uint32_t binFactor = 2;
constexpr int captureFrames = 24;
// Sets both the number of raw buffers and the number of command-buffer slots that `run` cycles
// through.
constexpr int inFlight = 4;

// Only `raw` has one buffer per slot. Every other buffer is a single buffer that each encoded
// frame binds.
struct Chain {
    ComputeContext& ctx;
    std::vector<BufferRef> raw;
    BufferRef cal, dark, flat, bad, img, luma, qBin, qImg;
    UnpackParams params{};
    BinParams binParams{};
    LaplacianParams lapParams{};

    explicit Chain(ComputeContext& c) : ctx(c) {
        // Sizes per sample: raw 2 bytes (16-bit), calibrated 4, img 12 (three floats), luma 4, and
        // each binned buffer 4 per binned sample.
        const size_t n = size_t(W) * H;
        for (int i = 0; i < inFlight; ++i) raw.push_back(Buffer::make(2 * n));
        cal = Buffer::make(4 * n);
        std::vector<float> d(n), f(n);
        std::vector<uint8_t> b(n, 0);
        // The fixed seed makes the dark, flat and bad-pixel maps the same on every run.
        std::mt19937 gen(2);
        for (size_t i = 0; i < n; ++i) {
            // gen() % 100 runs from 0 to 99, so dark values lie in [0.01, 0.01099].
            d[i] = 0.01f + float(gen() % 100) * 1e-5f;
            // Flat values lie in [0.9, 1.099], since gen() % 200 tops out at 199 × 1e-3.
            f[i] = 0.9f + float(gen() % 200) * 1e-3f;
            // Roughly one pixel in 5000 is marked bad, about 246 of the 1,228,800.
            if (gen() % 5000 == 0) b[i] = 1;
        }
        dark = Buffer::make(std::span<const float>(d));
        flat = Buffer::make(std::span<const float>(f));
        bad = Buffer::make(std::span<const uint8_t>(b));
        img = Buffer::make(12 * n);
        luma = Buffer::make(4 * n);
        // 4 × 1,228,800 / 4 = 1,228,800 bytes, which is 307,200 floats for the 640 × 480 binned
        // grid.
        qBin = Buffer::make(4 * n / (binFactor * binFactor));
        qImg = Buffer::make(4 * n / (binFactor * binFactor));
        // One parameter block is bound to both calibrateRaw and unpackFrame.
        params = UnpackParams{W, H, 2, colorModeBayer, 0, 0, 0, 1.0f / 65535.0f, 1, 1, 1, 1};
        // The output size must match binImage's dispatch grid and the Laplacian's input size. All
        // three are derived from binFactor.
        binParams = BinParams{W, H, binFactor, W / binFactor, H / binFactor};
        lapParams = LaplacianParams{W / binFactor, H / binFactor};
    }

    // Bytes the four kernels read and write per frame (each neighbourhood read
    // counted once).
    static double bytesPerFrame() {
        // Worked total: reads 19n + 4q = 24,576,000 bytes and writes 20n + 8q = 27,033,600 bytes,
        // which sum to 51,609,600 bytes (about 51.6 MB).
        const double n = double(W) * H;
        const double q = n / (binFactor * binFactor);
        const double reads = 2 * n + 4 * n + 4 * n + n  // raw, dark, flat, map
                             + 4 * n                     // calibrated samples
                             + 4 * n                     // luma into the binning
                             + 4 * q;                    // binned luma into the Laplacian
        // Write terms in order: calibrated floats, three-float image, luma, binned luma, and the
        // Laplacian output.
        const double writes = 4 * n + 12 * n + 4 * n + 4 * q + 4 * q;
        return reads + writes;
    }

    // All four kernels go into one encoder in chain order. Each kernel reads the buffer the
    // previous one wrote (cal, then luma, then qBin), so reordering the dispatches would feed a
    // kernel stale data. Binding indices restart at 0 for each kernel.
    void encode(CommandBuffer& cb, const BufferRef& rawBuffer) const {
        auto enc = cb.makeComputeEncoder();
        enc.setBuffer(rawBuffer, 0);
        enc.setBuffer(cal, 1);
        enc.setBuffer(dark, 2);
        enc.setBuffer(flat, 3);
        enc.setBuffer(bad, 4);
        enc.setBytes(params, 5);
        ctx.dispatchGrid(enc, "calibrateRaw", W, H);
        enc.setBuffer(cal, 0);
        enc.setBuffer(img, 1);
        enc.setBuffer(luma, 2);
        enc.setBytes(params, 3);
        ctx.dispatchGrid(enc, "unpackFrame", W, H);
        enc.setBuffer(luma, 0);
        enc.setBuffer(qBin, 1);
        enc.setBytes(binParams, 2);
        // The last two kernels run over the 640 × 480 binned grid, not the full frame.
        ctx.dispatchGrid(enc, "binImage", binParams.outWidth, binParams.outHeight);
        enc.setBuffer(qBin, 0);
        enc.setBuffer(qImg, 1);
        enc.setBytes(lapParams, 2);
        ctx.dispatchGrid(enc, "laplacianSq", lapParams.width, lapParams.height);
        enc.endEncoding();
    }

    // Frames per second over `frames` frames; with a source, every frame is
    // read from it first (on this thread, while earlier frames compute).
    double run(int frames, SERFile* source) {
        // Each slot holds the last command buffer that used raw[s]. Slots start empty, so the
        // first four frames wait on nothing.
        std::vector<CommandBufferRef> slots(inFlight);
        const double start = ComputeContext::hostTime();
        for (int k = 0; k < frames; ++k) {
            // Frame k reuses raw[k % 4], the buffer frame k − 4 used. For example, k = 5 waits for
            // frame 1 before its read overwrites raw[1].
            const int s = k % inFlight;
            if (slots[s]) slots[s]->waitUntilCompleted();
            // Frame indices wrap around the capture's frames, so 600 frames cycle through the 24
            // written.
            if (source) source->readFrame(k % source->frameCount(), raw[s]->contents());
            auto cb = ctx.makeCommandBuffer();
            encode(*cb, raw[s]);
            cb->commit();
            slots[s] = cb;
        }
        // The final drain is inside the timed span, so frames per second covers every frame's
        // completion.
        for (auto& cb : slots)
            if (cb) cb->waitUntilCompleted();
        return frames / (ComputeContext::hostTime() - start);
    }
};

// Copies per second of `bytes` bytes, split over all cores.
double copyRate(size_t bytes, int repeats) {
    auto src = Buffer::make(bytes);
    auto dst = Buffer::make(bytes);
    // Both buffers are written once before timing so page faults on first touch are not counted.
    std::memset(src->contents(), 1, bytes);
    std::memset(dst->contents(), 2, bytes);
    // Chunks are 256 KiB. For 51,609,600 bytes that gives 197 chunks, the last one being 229,376
    // bytes.
    constexpr size_t chunk = 1 << 18;
    auto once = [&] {
        tbb::parallel_for(tbb::blocked_range<size_t>(0, (bytes + chunk - 1) / chunk), [&](const auto& r) {
            for (size_t c = r.begin(); c != r.end(); ++c) {
                const size_t begin = c * chunk;
                // The min only shortens the final chunk. Every other chunk copies the full 262,144
                // bytes.
                const size_t size = std::min(chunk, bytes - begin);
                std::memcpy(dst->contents<std::byte>() + begin, src->contents<std::byte>() + begin, size);
            }
        });
    };
    // One untimed copy first, so the timed repeats start with threads and pages warm.
    once();
    const double start = ComputeContext::hostTime();
    for (int i = 0; i < repeats; ++i) once();
    return repeats / (ComputeContext::hostTime() - start);
}

// Milliseconds per launch of one kernel of the chain, run alone.
double kernelMs(const Chain& chain, const char* name, int repeats) {
    // All repeats go into one command buffer, and its own start and end times give the figure, so
    // host-side encoding and the wait are not counted.
    auto cb = chain.ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    const std::string k = name;
    for (int i = 0; i < repeats; ++i) {
        // Names are matched as strings. Any name other than the first three takes the laplacianSq
        // bindings.
        if (k == "calibrateRaw") {
            enc.setBuffer(chain.raw[0], 0);
            enc.setBuffer(chain.cal, 1);
            enc.setBuffer(chain.dark, 2);
            enc.setBuffer(chain.flat, 3);
            enc.setBuffer(chain.bad, 4);
            enc.setBytes(chain.params, 5);
            chain.ctx.dispatchGrid(enc, k, W, H);
        } else if (k == "unpackFrame") {
            enc.setBuffer(chain.cal, 0);
            enc.setBuffer(chain.img, 1);
            enc.setBuffer(chain.luma, 2);
            enc.setBytes(chain.params, 3);
            chain.ctx.dispatchGrid(enc, k, W, H);
        } else if (k == "binImage") {
            enc.setBuffer(chain.luma, 0);
            enc.setBuffer(chain.qBin, 1);
            enc.setBytes(chain.binParams, 2);
            chain.ctx.dispatchGrid(enc, k, chain.binParams.outWidth, chain.binParams.outHeight);
        } else {
            enc.setBuffer(chain.qBin, 0);
            enc.setBuffer(chain.qImg, 1);
            enc.setBytes(chain.lapParams, 2);
            chain.ctx.dispatchGrid(enc, k, chain.lapParams.width, chain.lapParams.height);
        }
    }
    cb->commit();
    cb->waitUntilCompleted();
    // The span is in seconds, scaled to milliseconds and divided by the repeats. For example, 0.05
    // s over 100 launches gives 0.5 ms.
    return 1000 * (cb->endTime() - cb->startTime()) / repeats;
}

std::string fixed(double v, int decimals) { return fixedText(v, decimals); }

} // namespace

int main(int argc, char** argv) {
    // A non-numeric or small argument is raised to 8, since atoi returns 0 for text. With no
    // argument the count is 600.
    const int frames = argc > 1 ? std::max(8, std::atoi(argv[1])) : 600;
    ComputeContext& ctx = *ComputeContext::shared();
    std::printf("device: %s\n", ctx.deviceName().c_str());
    std::printf("frames: %u x %u 16-bit RGGB, dark + flat + bad-pixel map, Malvar-He-Cutler, bin %u, Laplacian\n", W,
                H, binFactor);

    auto path = fennik::bench::makeRGGBCapture("kernels", W, H, captureFrames);
    SERFile source(path);
    Chain chain(ctx);
    const double bytes = Chain::bytesPerFrame();

    // 16 warm-up frames, four rounds of the slots, before anything is timed.
    chain.run(inFlight * 4, &source);  // warm-up
    const double loaded = chain.run(frames, &source);
    // Without a source no frame is read, so this isolates the four kernels.
    const double computed = chain.run(frames, nullptr);
    // The copy moves the chain's per-frame byte count as many times as there are frames, so the
    // copy rate and frame rates compare byte for byte.
    const double copies = copyRate(size_t(bytes), frames);
    std::filesystem::remove(path);

    std::printf("bytes read and written by the four kernels per frame: %s MB\n", fixed(bytes / 1e6, 1).c_str());
    std::printf("chain, frames read from the capture:  %s frames/s (%s ms/frame, %s GB/s through the kernels)\n",
                fixed(loaded, 1).c_str(), fixed(1000 / loaded, 2).c_str(), fixed(loaded * bytes / 1e9, 1).c_str());
    std::printf("chain, kernels alone:                 %s frames/s (%s ms/frame, %s GB/s through the kernels)\n",
                fixed(computed, 1).c_str(), fixed(1000 / computed, 2).c_str(),
                fixed(computed * bytes / 1e9, 1).c_str());
    std::printf("copy of %s MB on all cores:           %s copies/s (%s GB/s copied)\n", fixed(bytes / 1e6, 1).c_str(),
                fixed(copies, 1).c_str(), fixed(copies * bytes / 1e9, 1).c_str());
    // Both runs move the same bytes per unit, so frames/s divided by copies/s is the chain's
    // bandwidth as a fraction of the copy's.
    std::printf("ratio chain / copy: %s with reading, %s kernels alone (target at least 0.33)\n",
                fixed(loaded / copies, 2).c_str(), fixed(computed / copies, 2).c_str());
    for (const char* k : {"calibrateRaw", "unpackFrame", "binImage", "laplacianSq"})
        std::printf("  %-13s %s ms per launch\n", k, fixed(kernelMs(chain, k, 100), 3).c_str());
    return 0;
}
