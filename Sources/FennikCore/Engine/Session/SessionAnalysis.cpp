// The analysis pass: quality of every frame of the range, global alignment,
// automatic exclusion, ranking, reference image and the alignment-point grid.

#include "Engine/Session/FennikSession.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/MemoryBudget.hpp"
#include "Basics/NumberText.hpp"
#include "Compute/Buffer.hpp"
#include "Compute/ComputeContext.hpp"
#include "Compute/KernelVectors.hpp"
#include "Compute/KernelParams.hpp"
#include "Engine/Calibration.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Engine/Session/IsolatedSamples.hpp"
#include "Engine/Session/PassCleanup.hpp"
#include "Engine/Session/TornFrames.hpp"
#include "Engine/FFT.hpp"
#include "Engine/HalfFloat.hpp"
#include "Engine/PhaseCorrelator.hpp"
#include "Files/SERFile.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <tuple>
#include <atomic>
#include <cmath>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <semaphore>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace fennik {

namespace {

std::atomic<int64_t> stashLimit{3'000'000'000};

// The surface stash: anonymous memory asked for in huge pages, so that the
// first write of a large stash does not fault in every 4 KB page on its own.
// A thread of its own makes the pages present ahead of the writes, 2 MB at
// a time from the start: new memory can cost more to fault in than the
// analysis spends on a frame, and the pass need not wait for it.
class StashMemory {
public:
    explicit StashMemory(size_t count) : bytes_(count * sizeof(uint16_t)) {
        void* p = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        Buffer::adviseHugePages(p, bytes_);
        data_ = static_cast<uint16_t*>(p);
    }
    // Starts making the pages present (once the pass has made its own
    // mappings: the filling and new mappings take turns at the process's
    // memory map).
    void fillAhead() {
#ifdef MADV_POPULATE_WRITE
        if (filler_.joinable()) return;
        try {
            filler_ = std::thread([this] {
                constexpr size_t piece = size_t(2) << 20;
                auto* bytes = reinterpret_cast<std::byte*>(data_);
                for (size_t at = 0; at < bytes_ && !stop_.load(std::memory_order_relaxed); at += piece)
                    if (::madvise(bytes + at, std::min(piece, bytes_ - at), MADV_POPULATE_WRITE) != 0) return;
            });
        } catch (const std::system_error&) {
            // Without the thread the writes fault the pages in themselves.
        }
#endif
    }
    ~StashMemory() {
        stop_ = true;
        if (filler_.joinable()) filler_.join();
        ::munmap(data_, bytes_);
    }
    StashMemory(const StashMemory&) = delete;
    StashMemory& operator=(const StashMemory&) = delete;
    uint16_t* get() const { return data_; }

private:
    size_t bytes_;
    uint16_t* data_ = nullptr;
    std::atomic<bool> stop_ = false;
    std::thread filler_;
};

// The analysis results as they were before a pass; put back when the pass
// does not complete, so a cancelled or failed analysis leaves the session
// as it found it.
class AnalysisRollback {
public:
    explicit AnalysisRollback(FennikSession& session)
        : session_(session), frameIndices_(session.frameIndices), quality_(std::move(session.quality)),
          shifts_(std::move(session.shifts)), ranking_(std::move(session.ranking)),
          reference_(std::move(session.reference)), referenceRGB_(std::move(session.referenceRGB)),
          aps_(std::move(session.aps)), excluded_(session.excluded), autoExcluded_(std::move(session.autoExcluded)),
          unreadable_(std::move(session.unreadable)), torn_(std::move(session.torn)), analyzed_(session.analyzed),
          derotation_(session.derotation()),
          derotationNote_(session.derotationNote()) {
        session.quality.clear();
        session.shifts.clear();
        session.ranking.clear();
        session.reference.clear();
        session.referenceRGB.clear();
        session.aps.clear();
        session.autoExcluded.clear();
        session.unreadable.clear();
        session.torn.clear();
    }
    ~AnalysisRollback() {
        if (committed_) return;
        session_.frameIndices = std::move(frameIndices_);
        session_.quality = std::move(quality_);
        session_.shifts = std::move(shifts_);
        session_.ranking = std::move(ranking_);
        session_.reference = std::move(reference_);
        session_.referenceRGB = std::move(referenceRGB_);
        session_.aps = std::move(aps_);
        session_.excluded = std::move(excluded_);
        session_.autoExcluded = std::move(autoExcluded_);
        session_.unreadable = std::move(unreadable_);
        session_.torn = std::move(torn_);
        session_.analyzed = analyzed_;
        // Last, once the frame range and shifts it belongs to are back.
        session_.setDerotation(std::move(derotation_));
        session_.setDerotationNote(std::move(derotationNote_));
    }
    AnalysisRollback(const AnalysisRollback&) = delete;
    AnalysisRollback& operator=(const AnalysisRollback&) = delete;

    const std::vector<int64_t>& previousFrameIndices() const { return frameIndices_; }
    void commit() { committed_ = true; }

private:
    FennikSession& session_;
    std::vector<int64_t> frameIndices_;
    std::vector<float> quality_;
    std::vector<Shift2D> shifts_;
    std::vector<int64_t> ranking_;
    std::vector<float> reference_;
    std::vector<float> referenceRGB_;
    std::vector<AlignmentPoint> aps_;
    std::set<int64_t> excluded_;
    std::set<int64_t> autoExcluded_;
    std::set<int64_t> unreadable_;
    std::set<int64_t> torn_;
    bool analyzed_;
    std::optional<DerotationModel> derotation_;
    std::optional<std::string> derotationNote_;
    bool committed_ = false;
};

// Sets the step counter to (0, 0) when a pass ends, however it ends.
struct CounterReset {
    StepCounter& counter;
    ~CounterReset() { counter.reset(); }
};

// What exactSumAndMaximum gathers of one block of values.
struct ExactPart {
    double sum = 0;
    float maximum = -std::numeric_limits<float>::infinity();
    float largest = 0;           // of the magnitudes
    uint32_t finest = 0xffu;     // the smallest exponent field of a value not zero
    bool finite = true;
};

// Eight lanes, each with its own sums, so that the loop is not bound by the
// latency of one chain of additions and the compiler can put the lanes into
// vectors: the sum is exact whenever it is used, so the order of its terms
// does not change it. The maxima are those of std::max in any order (no
// value that is not a number takes part: such a block is never used).
[[gnu::always_inline]] inline ExactPart exactPartBody(const float* image, size_t begin, size_t end) {
    constexpr size_t lanes = 8;
    int32_t finest[lanes], widest[lanes];
    float largest[lanes], maximum[lanes];
    double sum[lanes];
    for (size_t k = 0; k < lanes; ++k) {
        finest[k] = 0xff;
        widest[k] = 0;
        largest[k] = 0;
        maximum[k] = -std::numeric_limits<float>::infinity();
        sum[k] = 0;
    }
    const auto take = [&](size_t k, float v) {
        const int32_t bits = std::bit_cast<int32_t>(v);
        const int32_t field = (bits >> 23) & 0xff;
        const int32_t magnitude = bits & 0x7fffffff;
        finest[k] = std::min(finest[k], magnitude != 0 ? field : 0xff);
        widest[k] = std::max(widest[k], field);
        const float a = std::bit_cast<float>(magnitude);
        largest[k] = largest[k] < a ? a : largest[k];
        maximum[k] = maximum[k] < v ? v : maximum[k];
        sum[k] += static_cast<double>(v);
    };
    size_t i = begin;
    for (; i + lanes <= end; i += lanes)
        for (size_t k = 0; k < lanes; ++k) take(k, image[i + k]);
    for (; i < end; ++i) take(0, image[i]);
    ExactPart part;
    int32_t wide = 0;
    for (size_t k = 0; k < lanes; ++k) {
        part.sum += sum[k];
        part.maximum = std::max(part.maximum, maximum[k]);
        part.largest = std::max(part.largest, largest[k]);
        part.finest = std::min(part.finest, static_cast<uint32_t>(finest[k]));
        wide = std::max(wide, widest[k]);
    }
    part.finite = wide < 0xff;
    return part;
}

ExactPart exactPart(const float* image, size_t begin, size_t end) { return exactPartBody(image, begin, end); }

#if defined(__x86_64__)
// The same with 256-bit vectors, for processors that have them.
__attribute__((target("avx2"))) ExactPart exactPartWide(const float* image, size_t begin, size_t end) {
    return exactPartBody(image, begin, end);
}
#endif

ExactPart exactPartOf(const float* image, size_t begin, size_t end) {
#if defined(__x86_64__)
    if (hasWideVectors()) return exactPartWide(image, begin, end);
#endif
    return exactPart(image, begin, end);
}

// The sum and maximum of an image in blocks on several threads, when the sum
// is sure to be exact: every value is a whole multiple of the finest step q
// of the smallest value that is not zero, and count × max |v| stays within
// 2^52 q, so every partial sum, in any order, is a double without rounding
// and the result is the one of the sum in pixel order to the bit. Nothing
// when that does not hold (or a value is not finite).
std::optional<std::pair<double, float>> exactSumAndMaximum(const float* image, size_t count) {
    constexpr size_t block = 16384;
    const size_t blocks = (count + block - 1) / block;
    std::vector<ExactPart> parts(blocks);
    tbb::parallel_for(tbb::blocked_range<size_t>(0, blocks, 1), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t b = r.begin(); b != r.end(); ++b) parts[b] = exactPartOf(image, b * block, std::min(count, (b + 1) * block));
    });
    ExactPart all;
    for (const ExactPart& part : parts) {
        all.sum += part.sum;
        all.maximum = std::max(all.maximum, part.maximum);
        all.largest = std::max(all.largest, part.largest);
        all.finest = std::min(all.finest, part.finest);
        all.finite = all.finite && part.finite;
    }
    if (!all.finite) return std::nullopt;
    if (all.finest == 0xffu) return std::pair{0.0, all.maximum};  // every value zero
    const double step = std::ldexp(1.0, static_cast<int>(std::max<uint32_t>(all.finest, 1)) - 150);
    if (static_cast<double>(count) * static_cast<double>(all.largest) > std::ldexp(step, 52)) return std::nullopt;
    return std::pair{all.sum, all.maximum};
}

// The sum and maximum of the first `count` values of an image.
struct DiscStats {
    double sum = 0;
    float maximum = -std::numeric_limits<float>::infinity();
};

DiscStats discStats(std::span<const float> image, size_t count) {
    DiscStats stats;
    const auto exact = count >= 65536 ? exactSumAndMaximum(image.data(), count) : std::nullopt;
    if (exact) {
        std::tie(stats.sum, stats.maximum) = *exact;
    } else {
        for (size_t i = 0; i < count; ++i) {
            stats.sum += image[i];
            stats.maximum = std::max(stats.maximum, image[i]);
        }
    }
    return stats;
}

// The threshold a quarter of the way from the mean to the maximum.
float discThreshold(const DiscStats& stats, size_t count) {
    const float mean = static_cast<float>(stats.sum / static_cast<double>(count));
    return mean + 0.25f * (stats.maximum - mean);
}

float discThreshold(std::span<const float> image, size_t count) { return discThreshold(discStats(image, count), count); }

size_t pixelCount(std::span<const float> image, int64_t width, int64_t height) {
    if (width < 1 || height < 1) return 0;
    const auto count = checkedMul(width, height);
    if (!count || static_cast<uint64_t>(*count) > image.size()) return 0;
    return static_cast<size_t>(*count);
}

} // namespace

int64_t FennikSession::surfaceStashLimit() { return stashLimit.load(); }
void FennikSession::setSurfaceStashLimit(int64_t bytes) { stashLimit.store(bytes); }

// MARK: Disc measurements

namespace {

// The weight and the weighted x of one row of pixels above the threshold.
struct RowSums {
    double w = 0, x = 0;
};

RowSums rowAbove(const float* row, int64_t W, float t) {
    RowSums r;
    for (int64_t x = 0; x < W; ++x) {
        const float v = row[x];
        if (!(v > t)) continue;
        const double w = static_cast<double>(v - t);
        r.w += w;
        r.x += w * static_cast<double>(x);
    }
    return r;
}

// Eight rows at once, each in a lane of its own with the sums of rowAbove in
// its order: a pixel not above the threshold adds +0 to both of its row's
// sums, which leaves them as they are (they are never -0), so the lanes need
// no branch, and the chains of additions of the eight rows overlap.
using Double4 = double __attribute__((vector_size(32)));
using Float4 = float __attribute__((vector_size(16)));
using Int4 = int32_t __attribute__((vector_size(16)));

// The excess over the threshold of each lane above it, else +0.
[[gnu::always_inline]] inline Float4 aboveIn(Float4 v, Float4 threshold) {
    const Int4 above = v > threshold;
    return std::bit_cast<Float4>(std::bit_cast<Int4>(v - threshold) & above);
}

[[gnu::always_inline]] inline void eightRowsAboveBody(const float* row, int64_t W, float t, RowSums* out) {
    Double4 w0 = {0, 0, 0, 0}, x0 = {0, 0, 0, 0}, w1 = {0, 0, 0, 0}, x1 = {0, 0, 0, 0};
    const Float4 threshold = {t, t, t, t};
    const float* r = row;
    for (int64_t i = 0; i < W; ++i, ++r) {
        const Double4 d0 = __builtin_convertvector(aboveIn(Float4{r[0], r[W], r[2 * W], r[3 * W]}, threshold), Double4);
        const Double4 d1 =
            __builtin_convertvector(aboveIn(Float4{r[4 * W], r[5 * W], r[6 * W], r[7 * W]}, threshold), Double4);
        const double at = static_cast<double>(i);
        w0 += d0;
        x0 += d0 * at;
        w1 += d1;
        x1 += d1 * at;
    }
    for (int k = 0; k < 4; ++k) {
        out[k] = RowSums{w0[k], x0[k]};
        out[4 + k] = RowSums{w1[k], x1[k]};
    }
}

void eightRowsAbove(const float* row, int64_t W, float t, RowSums* out) { eightRowsAboveBody(row, W, t, out); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void eightRowsAboveWide(const float* row, int64_t W, float t, RowSums* out) {
    eightRowsAboveBody(row, W, t, out);
}
#endif

// The sums of rows [y0, y1) of the image into out[y0 …].
void rowsAbove(const float* image, int64_t W, int64_t y0, int64_t y1, float t, RowSums* out) {
    int64_t y = y0;
#if defined(__x86_64__)
    const bool wide = hasWideVectors();
#endif
    for (; y + 8 <= y1; y += 8) {
#if defined(__x86_64__)
        if (wide) {
            eightRowsAboveWide(image + y * W, W, t, out + y);
            continue;
        }
#endif
        eightRowsAbove(image + y * W, W, t, out + y);
    }
    for (; y < y1; ++y) out[y] = rowAbove(image + y * W, W, t);
}

// The rows are summed apart (in parallel when `scratch` is given) and then
// added up in row order, so the result is the same either way.
std::pair<float, float> centroidAbove(std::span<const float> image, int64_t W, int64_t H, float t,
                                      std::vector<RowSums>* scratch = nullptr) {
    double sw = 0, sx = 0, sy = 0;
    if (scratch && H > 1) {
        scratch->resize(static_cast<size_t>(H));
        RowSums* rows = scratch->data();
        // Tasks of whole groups of eight rows.
        const int64_t groups = (H + 7) / 8;
        const int64_t grain = std::max<int64_t>(1, 65536 / std::max<int64_t>(8 * W, 1));
        tbb::parallel_for(tbb::blocked_range<int64_t>(0, groups, grain), [&](const tbb::blocked_range<int64_t>& r) {
            rowsAbove(image.data(), W, r.begin() * 8, std::min(H, r.end() * 8), t, rows);
        });
        for (int64_t y = 0; y < H; ++y) {
            sw += rows[y].w;
            sx += rows[y].x;
            sy += rows[y].w * static_cast<double>(y);
        }
    } else {
        for (int64_t y = 0; y < H; ++y) {
            const RowSums r = rowAbove(image.data() + y * W, W, t);
            sw += r.w;
            sx += r.x;
            sy += r.w * static_cast<double>(y);
        }
    }
    if (!(sw > 0)) return {static_cast<float>(W) * 0.5f, static_cast<float>(H) * 0.5f};
    return {static_cast<float>(sx / sw), static_cast<float>(sy / sw)};
}

bool touchesAbove(std::span<const float> image, int64_t W, int64_t H, float t) {
    const int64_t bx = std::max<int64_t>(1, W / 100);
    const int64_t by = std::max<int64_t>(1, H / 100);
    for (int64_t y = 0; y < H; ++y) {
        const float* row = image.data() + y * W;
        if (y < by || y >= H - by) {
            for (int64_t x = 0; x < W; ++x)
                if (row[x] > t) return true;
        } else {
            for (int64_t x = 0; x < std::min(bx, W); ++x)
                if (row[x] > t) return true;
            for (int64_t x = std::max<int64_t>(0, W - bx); x < W; ++x)
                if (row[x] > t) return true;
        }
    }
    return false;
}

} // namespace

std::pair<float, float> FennikSession::centroid(std::span<const float> image, int64_t W, int64_t H) {
    const size_t count = pixelCount(image, W, H);
    if (count == 0) return {static_cast<float>(W) * 0.5f, static_cast<float>(H) * 0.5f};
    return centroidAbove(image, W, H, discThreshold(image, count));
}

bool FennikSession::discTouchesBorder(std::span<const float> image, int64_t W, int64_t H) {
    const size_t count = pixelCount(image, W, H);
    if (count == 0) return false;
    return touchesAbove(image, W, H, discThreshold(image, count));
}

// MARK: Reference average

FennikSession::Average FennikSession::averageFrames(FrameProcessor& processor, const std::vector<int64_t>& positions,
                                                    double from, double span, const std::string& stage,
                                                    const Progress& progress) {
    const int64_t W = processor.width();
    const int64_t H = processor.height();
    const int64_t C = processor.channels();
    const size_t plane = static_cast<size_t>(W) * static_cast<size_t>(H);
    const auto floats = [](size_t count) { return Buffer::make(std::max<size_t>(count, 1) * sizeof(float)); };
    const BufferRef lumaNumerator = floats(plane);
    const BufferRef lumaDenominator = floats(plane);
    const BufferRef colourNumerator = floats(plane * static_cast<size_t>(C));
    const BufferRef colourDenominator = floats(plane);

    std::vector<int> frames;
    frames.reserve(positions.size());
    for (int64_t p : positions) frames.push_back(static_cast<int>(frameIndices.at(static_cast<size_t>(p))));
    processor.prefetch(frames, 4);

    // At most three command buffers in flight. The semaphore is shared with
    // the completion handlers, which may run after this function has left.
    auto slots = std::make_shared<std::counting_semaphore<>>(3);
    InFlight inFlight;
    const size_t k = positions.size();
    for (size_t i = 0; i < k; ++i) {
        const Shift2D shift = shifts.at(static_cast<size_t>(positions[i]));
        CommandBufferRef commandBuffer = ctx->makeCommandBuffer();
        if (!processor.encodeLoad(commandBuffer, frames[i], false, false)) throw frameNoLongerReadable(frames[i]);
        ComputeEncoder encoder = commandBuffer->makeComputeEncoder();
        AccParams params{};
        params.width = static_cast<uint32_t>(W);
        params.height = static_cast<uint32_t>(H);
        params.channels = 1;
        params.outWidth = static_cast<uint32_t>(W);
        params.outHeight = static_cast<uint32_t>(H);
        params.scale = 1.0f;
        params.apSize = 0;
        params.weight = 1.0f;
        params.gain = 1.0f;
        params.mode = 0;
        params.kappa = 0.0f;
        params.pixfrac = 0.0f;
        const float shiftRecord[2] = {shift.x, shift.y};
        encoder.setBuffer(processor.luma(), 0);
        encoder.setBuffer(lumaNumerator, 1);
        encoder.setBuffer(lumaDenominator, 2);
        encoder.setBytes(params, 3);
        encoder.setBytes(shiftRecord, sizeof(shiftRecord), 4);
        ctx->dispatchGrid(encoder, "accumulateGlobal", W, H);
        params.channels = static_cast<uint32_t>(C);
        encoder.setBuffer(processor.img(), 0);
        encoder.setBuffer(colourNumerator, 1);
        encoder.setBuffer(colourDenominator, 2);
        encoder.setBytes(params, 3);
        ctx->dispatchGrid(encoder, "accumulateGlobal", W, H);
        encoder.endEncoding();
        slots->acquire();
        commandBuffer->addCompletedHandler([slots](CommandBuffer&) { slots->release(); });
        commandBuffer->commit();
        inFlight.last = commandBuffer;
        stepCounter->set(static_cast<int64_t>(i + 1), static_cast<int64_t>(k));
        if (!progress(stage, from + span * static_cast<double>(i + 1) / static_cast<double>(k))) {
            waitFor(commandBuffer);
            throw CancellationError();
        }
    }
    if (inFlight.last) waitFor(inFlight.last);

    Average average;
    average.luma.resize(plane);
    average.planar.resize(plane * static_cast<size_t>(C));
    const float* ln = lumaNumerator->contents<float>();
    const float* ld = lumaDenominator->contents<float>();
    const float* cn = colourNumerator->contents<float>();
    const float* cd = colourDenominator->contents<float>();
    for (size_t i = 0; i < plane; ++i) average.luma[i] = ld[i] > 1e-6f ? ln[i] / ld[i] : 0.0f;
    for (size_t c = 0; c < static_cast<size_t>(C); ++c)
        for (size_t i = 0; i < plane; ++i)
            average.planar[c * plane + i] = cd[i] > 1e-6f ? cn[c * plane + i] / cd[i] : 0.0f;
    return average;
}

// MARK: The pass

namespace {

// The frame numbers of the range the settings choose, ascending: a range
// needs at least two frames. A range that has fewer ends the pass before it
// has changed anything, so an earlier analysis stays whole, as it does when
// any later stage fails or is cancelled.
std::vector<int64_t> analysisRange(const FennikSession& session, const StackSettings& p) {
    const int64_t frameCount = session.ser->frameCount();
    const int64_t first = std::max<int64_t>(p.firstFrame, 0);
    const int64_t last = p.lastFrame < 0 ? frameCount - 1 : std::min<int64_t>(p.lastFrame, frameCount - 1);
    if (first >= last) throw FennikError(L("Zu wenige Frames im gewählten Bereich"));
    const int64_t n = last - first + 1;
    std::vector<int64_t> indices(static_cast<size_t>(n));
    std::iota(indices.begin(), indices.end(), first);
    return indices;
}

// The session as the pass starts on the range `indices`.
void beginAnalysis(FennikSession& session, const std::vector<int64_t>& indices,
                   const std::vector<int64_t>& previousIndices) {
    // No derotation of an earlier analysis applies while the range and the
    // shifts change: the frames of this pass, and frames shown meanwhile,
    // load as they are.
    session.setDerotation(std::nullopt);
    session.setDerotationNote(std::nullopt);
    if (indices != previousIndices) session.excluded.clear();
    session.frameIndices = indices;
    session.analyzed = false;
}

// The per-frame timings of pass A and the profile line made of them, printed
// when FENNIK_PROFILE is set.
struct QualityPassProfile {
    const bool on = std::getenv("FENNIK_PROFILE") != nullptr;
    double wait = 0, gpu = 0, cpu = 0;

    // One frame: waited from t0 to t1 for its load, which took `loadTime` on
    // the compute context; measured from t1 until now.
    void frameDone(double t0, double t1, double loadTime) {
        wait += t1 - t0;
        gpu += loadTime;
        cpu += ComputeContext::hostTime() - t1;
    }

    void print(int64_t frames) const {
        if (!on) return;
        const double scale = 1000.0 / static_cast<double>(frames);
        const std::string line = "PROFILE passA per frame: wait " + fixedText(wait * scale, 2) + " ms (GPU busy " +
                                 fixedText(gpu * scale, 2) + " ms), CPU " + fixedText(cpu * scale, 2) + " ms\n";
        std::fputs(line.c_str(), stdout);
        std::fflush(stdout);
    }
};

// The K × K window the surface phase correlation measures: K the largest
// power of two up to 1024 that fits the analysis image, in its middle.
struct CorrelationWindow {
    int64_t side = 1;
    int64_t x = 0, y = 0;
};

// One run of the analysis, stage by stage: its frame loaders, what pass A
// measures of each frame, the surface stash and the timings of pass A.
// Positions index `indices`, the range of the run; the measurements go to
// the session once the frames are ranked.
class AnalysisPass {
public:
    using Progress = FennikSession::Progress;

    // Makes the loaders and the stash and starts the read-ahead of pass A.
    AnalysisPass(FennikSession& session, const StackSettings& settings, std::vector<int64_t> indices,
                 const Progress& progress);
    AnalysisPass(const AnalysisPass&) = delete;
    AnalysisPass& operator=(const AnalysisPass&) = delete;

    // Pass A: each frame read once, its quality measured, in planet mode its
    // disc's centroid and border test, in surface mode its analysis image
    // kept in the stash; then the profile line.
    void measureQuality();
    // The frames pass A could not read, left out of every later stage.
    void leaveOutUnreadable();
    // The automatic exclusion of discs that touch the border.
    void excludeAtBorder();
    // The best frame, against which the global shifts are measured: among
    // the frames without lost rows while there are any, as a torn frame must
    // never be the best.
    void pickBestFrame();
    // The global shift of each frame read: by the disc centroids in planet
    // mode, by phase correlation in surface mode.
    void alignGlobally();
    // The frames read that lost picture (TornFrames), by the aligned frames;
    // they are excluded too, while any other frame read remains. When the
    // best frame is then another (a frame with lost rows that is not torn
    // is better), the shifts are measured again against it, as if it had
    // never been in doubt. The surface stash is let go afterwards.
    void findTornFrames();
    // The frames read, best quality first.
    void rank();
    // Hands the measurements to the session.
    void keepMeasurements();
    // The reference from the best usable frames.
    void buildReference();
    // In planet mode with derotation: the measurement, and on success the
    // reference again from derotated frames.
    void measureDerotation();
    // The analysis is complete: the alignment-point grid on the reference.
    void placeGrid();
    // The last progress call (its answer is ignored); the read-ahead of the
    // loaders other than the first stops (the first's ends when the pass
    // lets it go).
    void end();

private:
    // Frame i of pass A loads on processor i mod 3.
    static constexpr int64_t ring = 3;

    int frameOf(int64_t position) const { return static_cast<int>(indices_[static_cast<size_t>(position)]); }
    FrameProcessor& processorOf(int64_t position) const { return *processors_[static_cast<size_t>(position % ring)]; }
    bool derotationFollows() const { return settings_.derotate && !surface_; }

    // Workers of the phase correlation with the stash.
    static int correlationWorkers();
    // Frames each loader of the pass reads ahead.
    static constexpr int readAheadDepth = 4;
    // What the pass holds beside the stash while the stash is in use.
    uint64_t memoryBesideStash() const;
    // The least the pass holds at once, and the refusal of a pass that
    // cannot hold it, before anything is made.
    uint64_t leastMemory() const;
    void requireMemory() const;
    void makeStash();
    void startReadAhead();
    void measureFrame(FrameProcessor& P, int64_t i);
    void measureSharpness(FrameProcessor& P, int64_t i);
    void measureDisc(std::span<const float> aBin, int64_t i);
    // The first of the highest quality among the frames read and not
    // excluded, preferring those not in `doubtful`.
    int64_t bestFrame(const std::set<int64_t>& doubtful) const;
    void keepImage(std::span<const float> aBin, int64_t i);
    void alignByCentroids();
    void alignBySurface();
    CorrelationWindow correlationWindow() const;
    std::vector<float> loadBestAnalysisImage();
    void correlateReloading(PhaseCorrelator& correlator, const CorrelationWindow& window);
    void correlateStash(const std::vector<float>& bestImage, const CorrelationWindow& window);

    FennikSession& session_;
    const StackSettings& settings_;
    const Progress& progress_;
    const std::vector<int64_t> indices_;
    const int64_t n_;
    const bool surface_;

    std::shared_ptr<FrameProcessor> A_;
    // The sizes of the pass's frame loaders, and the bytes each holds with
    // its read-ahead.
    FrameProcessor::Layout layout_;
    uint64_t loaderBytes_ = 0;
    int64_t aW_ = 0, aH_ = 0;
    size_t aCount_ = 0;
    float aFactor_ = 1;

    // Pass A, per position.
    std::vector<float> qualities_;
    std::vector<std::pair<float, float>> centroids_;
    std::vector<char> touching_;
    // Whether each position's frame was read whole.
    std::vector<char> readable_;
    // The lost rows of each position's frame, and what the evidence frames
    // show where others lost theirs.
    std::unique_ptr<TornFrames> tornTest_;
    std::vector<RowSums> rowSums_;
    QualityPassProfile profile_;

    // Surface mode keeps the analysis images for the phase correlation when
    // they fit.
    std::unique_ptr<StashMemory> stash_;
    bool useStash_ = false;
    bool analysisImage_ = false;
    std::vector<std::shared_ptr<FrameProcessor>> processors_;

    std::set<int64_t> unreadable_;
    int64_t readCount_ = 0;
    std::set<int64_t> torn_;
    std::set<int64_t> autoExcluded_;
    int64_t best_ = -1;
    std::vector<Shift2D> shifts_;
    std::vector<int64_t> ranking_;
    std::vector<int64_t> referencePositions_;
};

AnalysisPass::AnalysisPass(FennikSession& session, const StackSettings& settings, std::vector<int64_t> indices,
                           const Progress& progress)
    : session_(session), settings_(settings), progress_(progress), indices_(std::move(indices)),
      n_(static_cast<int64_t>(indices_.size())), surface_(settings.alignMode == StackSettings::AlignMode::surface) {
    layout_ = FrameProcessor::layoutOf(*session_.ser, settings_.noiseRobust);
    loaderBytes_ = FrameProcessor::bytesHeld(layout_, session_.calibration().get(), readAheadDepth, false);
    aW_ = layout_.aW;
    aH_ = layout_.aH;
    aCount_ = static_cast<size_t>(aW_) * static_cast<size_t>(aH_);
    aFactor_ = static_cast<float>(layout_.aFactor);
    requireMemory();
    A_ = session_.makeProcessor(settings_.noiseRobust);
    if (auto* serFile = dynamic_cast<SERFile*>(session_.ser.get())) serFile->adviseSequential();

    qualities_.assign(static_cast<size_t>(n_), 0.0f);
    centroids_.resize(static_cast<size_t>(n_));
    touching_.assign(static_cast<size_t>(n_), 0);
    readable_.assign(static_cast<size_t>(n_), 0);
    tornTest_ = std::make_unique<TornFrames>(n_, A_->qW(), A_->qH(), A_->qFactor());
    makeStash();
    startReadAhead();
}

int AnalysisPass::correlationWorkers() { return std::clamp(tbb::this_task_arena::max_concurrency(), 1, 12); }

// A correlator of side n: window and patch of n² floats, two half spectra of
// n × (n / 2 + 1) complex floats.
uint64_t correlatorBytes(int64_t n) {
    const uint64_t side = static_cast<uint64_t>(std::max<int64_t>(n, 0));
    return side * side * 2 * sizeof(float) + 2 * side * (side / 2 + 1) * 2 * sizeof(float);
}

// The frame loaders of pass A with their read-ahead (all made alike), the
// best frame's analysis image, and each correlation worker's image and
// correlator.
uint64_t AnalysisPass::memoryBesideStash() const {
    const uint64_t image = aCount_ * sizeof(float);
    const uint64_t correlator = correlatorBytes(correlationWindow().side);
    return static_cast<uint64_t>(ring) * loaderBytes_ + image +
           static_cast<uint64_t>(correlationWorkers()) * (image + correlator);
}

// Without the stash: the frame loaders and the best frame's analysis image,
// beside them in surface mode first the phase correlation (a frame at the
// stash's precision, a correlator, and the room FFTW asks for to plan its
// transforms), then the reference's sums and averages (luma and colour, the
// sums with their weights) with the session's copies.
uint64_t AnalysisPass::leastMemory() const {
    const auto n = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
    const uint64_t image = aCount_ * sizeof(float);
    const uint64_t plane = saturatingProduct({n(layout_.width), n(layout_.height), sizeof(float)});
    const uint64_t channels = n(layout_.channels);
    uint64_t stage = saturatingProduct({plane, 3 + channels + 2 * (1 + channels)});
    if (surface_) {
        const int64_t side = correlationWindow().side;
        stage = std::max<uint64_t>(stage, image + aCount_ * sizeof(uint16_t) + correlatorBytes(side) +
                                              FFT2D::roomToPlanReal(side));
    }
    return saturatingSum(saturatingProduct({ring, loaderBytes_}), saturatingSum(image, stage));
}

// Refused with figures before a frame is read when even that does not fit.
void AnalysisPass::requireMemory() const {
    const uint64_t need = leastMemory();
    const uint64_t ceiling = session_.passMemoryCeiling ? *session_.passMemoryCeiling : memoryCeiling();
    if (need > ceiling)
        throw FennikError(L("Zu wenig Arbeitsspeicher für die Analyse: %@ GB nötig, %@ GB verfügbar",
                            gigabytesText(need, true), gigabytesText(ceiling, false)));
}

// The stash is taken when it is within its limit and fits the budget beside
// everything else the pass holds meanwhile; otherwise the frames are read
// again for the phase correlation.
void AnalysisPass::makeStash() {
    if (surface_) {
        const auto bytes = checkedProduct({2, aW_, aH_, n_});
        const uint64_t budget =
            session_.analysisMemoryBudget ? *session_.analysisMemoryBudget : memoryBudget();
        const auto fits = [&](uint64_t stash) {
            const uint64_t beside = memoryBesideStash();
            return beside <= budget && stash <= budget - beside;
        };
        if (bytes && *bytes > 0 && *bytes <= FennikSession::surfaceStashLimit() &&
            fits(static_cast<uint64_t>(*bytes)))
            stash_ = std::make_unique<StashMemory>(static_cast<size_t>(*bytes / 2));
    }
    useStash_ = surface_ && stash_;
    analysisImage_ = !surface_ || useStash_;
}

// Pass A: the queue loads the next frames while the host measures frame i.
// Two loads wait ahead of the measurement, so the queue goes on to the next
// load as soon as one ends; each load has a processor of its own (frame i on
// processor i mod 3) whose reduced images stay until the host has measured
// them.
void AnalysisPass::startReadAhead() {
    processors_ = {A_};
    for (int64_t r = 1; r < ring; ++r) processors_.push_back(session_.makeProcessor(settings_.noiseRobust));
    // Pass A notes the rows each frame lost.
    for (const std::shared_ptr<FrameProcessor>& processor : processors_) processor->setNotesLostRows(true);
    std::vector<std::vector<int>> lists(static_cast<size_t>(ring));
    for (int64_t i = 0; i < n_; ++i) lists[static_cast<size_t>(i % ring)].push_back(frameOf(i));
    for (int64_t r = 0; r < ring; ++r)
        processors_[static_cast<size_t>(r)]->prefetch(std::move(lists[static_cast<size_t>(r)]), readAheadDepth);
}

void AnalysisPass::measureQuality() {
    {
        InFlight inFlight;
        std::deque<CommandBufferRef> loads;
        // Pass A reads only the reduced images of its loads.
        const auto loadAhead = [&](int64_t i) {
            CommandBufferRef commandBuffer = session_.ctx->makeCommandBuffer();
            readable_[static_cast<size_t>(i)] =
                processorOf(i).encodeLoad(commandBuffer, frameOf(i), true, analysisImage_, false);
            commandBuffer->commit();
            inFlight.last = commandBuffer;
            loads.push_back(std::move(commandBuffer));
        };
        for (int64_t i = 0; i < std::min(n_, ring - 1); ++i) loadAhead(i);
        if (useStash_) stash_->fillAhead();
        for (int64_t i = 0; i < n_; ++i) {
            const double t0 = ComputeContext::hostTime();
            const CommandBufferRef current = std::move(loads.front());
            loads.pop_front();
            waitFor(current);
            // The processor of frame i - 1 is free again: its frame has been measured.
            if (i + ring - 1 < n_) loadAhead(i + ring - 1);
            const double t1 = ComputeContext::hostTime();
            const double loadTime = current->endTime() - current->startTime();
            // A frame that could not be read is not measured: it takes no
            // further part.
            if (readable_[static_cast<size_t>(i)]) measureFrame(processorOf(i), i);
            session_.stepCounter->set(i + 1, n_);
            if (i % 4 == 0) {
                const double fraction = (surface_ ? 0.4 : 0.8) * static_cast<double>(i) / static_cast<double>(n_);
                if (!progress_(L("Qualität analysieren"), fraction)) throw CancellationError();
            }
            profile_.frameDone(t0, t1, loadTime);
        }
    }
    for (const std::shared_ptr<FrameProcessor>& processor : processors_) processor->setNotesLostRows(false);
    profile_.print(n_);
}

// The frame's measurements side by side: each keeps its own sums in its own
// order, so the results do not depend on the threads.
void AnalysisPass::measureFrame(FrameProcessor& P, int64_t i) {
    const std::span<const float> aBin(P.aBin()->contents<float>(), aCount_);
    tornTest_->noteLostRows(i, P.lostRows());
    tbb::parallel_invoke([&] { measureSharpness(P, i); },
                         [&] { tornTest_->noteFrame(i, P.qBin()->contents<float>()); },
                         [&] { measureDisc(aBin, i); }, [&] { keepImage(aBin, i); });
}

// Mean squared Laplacian over the squared mean brightness. Isolated samples
// (IsolatedSamples) are measured as the median round them: their share of
// both sums is taken out and the cleaned one put in.
void AnalysisPass::measureSharpness(FrameProcessor& P, int64_t i) {
    const size_t qCount = static_cast<size_t>(P.qW()) * static_cast<size_t>(P.qH());
    if (qCount == 0) return;
    const float* qImg = P.qImg()->contents<float>();
    const float* qBin = P.qBin()->contents<float>();
    double S = 0, M = 0;
    float maximum = -std::numeric_limits<float>::infinity();
    for (size_t j = 0; j < qCount; ++j) {
        S += qImg[j];
        M += qBin[j];
        maximum = std::max(maximum, qBin[j]);
    }
    const int64_t qW = P.qW(), qH = P.qH();
    const IsolatedSamples isolated =
        IsolatedSamples::find(qBin, qW, qH, M / static_cast<double>(qCount), maximum);
    if (!isolated.empty()) {
        std::vector<size_t> touched;
        for (const IsolatedSamples::Sample& sample : isolated.samples()) {
            M += static_cast<double>(sample.replacement) - static_cast<double>(qBin[sample.at]);
            const auto x = static_cast<int64_t>(sample.at % static_cast<size_t>(qW));
            const auto y = static_cast<int64_t>(sample.at / static_cast<size_t>(qW));
            for (const auto& [u, v] : {std::pair{x, y}, {x - 1, y}, {x + 1, y}, {x, y - 1}, {x, y + 1}})
                if (u > 0 && v > 0 && u < qW - 1 && v < qH - 1) touched.push_back(static_cast<size_t>(v * qW + u));
        }
        std::sort(touched.begin(), touched.end());
        touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
        // The squared Laplacian of the quality image, there, with the samples cleaned.
        const size_t w = static_cast<size_t>(qW);
        for (size_t j : touched) {
            const auto at = [&](size_t k) { return isolated.valueAt(qBin, k); };
            const float d = 4.0f * at(j) - at(j - 1) - at(j + 1) - at(j - w) - at(j + w);
            S += static_cast<double>(d * d) - static_cast<double>(qImg[j]);
        }
    }
    M /= static_cast<double>(qCount);
    qualities_[static_cast<size_t>(i)] = static_cast<float>(S / std::max(M * M, 1e-12) / static_cast<double>(qCount));
}

// The centroid and the border test of the disc, with one threshold; on a
// cleaned copy of the image when it has isolated samples, which would set
// the threshold (through the maximum) and pull the centroid to them.
void AnalysisPass::measureDisc(std::span<const float> aBin, int64_t i) {
    if (surface_) return;
    if (aCount_ == 0) {
        centroids_[static_cast<size_t>(i)] = FennikSession::centroid(aBin, aW_, aH_);
        return;
    }
    const DiscStats stats = discStats(aBin, aCount_);
    const IsolatedSamples isolated = IsolatedSamples::find(aBin.data(), aW_, aH_,
                                                           stats.sum / static_cast<double>(aCount_), stats.maximum);
    std::vector<float> cleaned;
    std::span<const float> image = aBin;
    DiscStats measured = stats;
    if (!isolated.empty()) {
        cleaned.assign(aBin.begin(), aBin.begin() + static_cast<std::ptrdiff_t>(aCount_));
        isolated.replaceIn(cleaned.data());
        image = cleaned;
        measured = discStats(image, aCount_);
    }
    const float t = discThreshold(measured, aCount_);
    centroids_[static_cast<size_t>(i)] = centroidAbove(image, aW_, aH_, t, &rowSums_);
    touching_[static_cast<size_t>(i)] = touchesAbove(image, aW_, aH_, t);
}

void AnalysisPass::keepImage(std::span<const float> aBin, int64_t i) {
    if (!useStash_) return;
    // In pieces on several threads: the stash's pages are new, and their
    // first writes cost more than the conversion.
    uint16_t* to = stash_->get() + static_cast<size_t>(i) * aCount_;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, aCount_, 64 * 1024), [&](const tbb::blocked_range<size_t>& r) {
        toHalves(aBin.data() + r.begin(), to + r.begin(), r.size());
    });
}

// Frames that could not be read are left out from here on: no border test,
// no best frame, no shift, no ranking, no reference.
void AnalysisPass::leaveOutUnreadable() {
    for (int64_t i = 0; i < n_; ++i)
        if (!readable_[static_cast<size_t>(i)]) unreadable_.insert(i);
    readCount_ = n_ - static_cast<int64_t>(unreadable_.size());
    // The range was long enough: what is missing is frames that could be read.
    if (readCount_ < 2) throw FennikError(L("Nur %@ von %@ Frames lesbar", intText(readCount_), intText(n_)));
}

void AnalysisPass::excludeAtBorder() {
    std::set<int64_t> border;
    for (int64_t i = 0; i < n_; ++i)
        if (touching_[static_cast<size_t>(i)]) border.insert(i);
    // Most frames touching the border means a large object, not bad frames.
    autoExcluded_ = static_cast<int64_t>(border.size()) < (8 * readCount_) / 10 ? border : std::set<int64_t>{};
}

// The first of the highest quality among the frames read and kept (the
// border test always keeps one of the frames read) that are not in
// `doubtful`; among those only when no other is kept.
int64_t AnalysisPass::bestFrame(const std::set<int64_t>& doubtful) const {
    int64_t best = -1;
    for (const bool sureOnly : {true, false}) {
        for (int64_t i = 0; i < n_; ++i) {
            if (!readable_[static_cast<size_t>(i)] || autoExcluded_.contains(i)) continue;
            if (sureOnly && doubtful.contains(i)) continue;
            if (best < 0 || qualities_[static_cast<size_t>(i)] > qualities_[static_cast<size_t>(best)]) best = i;
        }
        if (best >= 0) return best;
    }
    return std::find(readable_.begin(), readable_.end(), 1) - readable_.begin();
}

void AnalysisPass::pickBestFrame() {
    std::set<int64_t> withLostRows;
    for (int64_t i = 0; i < n_; ++i)
        if (tornTest_->candidate(i)) withLostRows.insert(i);
    best_ = bestFrame(withLostRows);
}

void AnalysisPass::findTornFrames() {
    if (tornTest_->anyCandidate()) {
        TornFrames::Judgement judgement = tornTest_->judge(shifts_, readable_, surface_);
        torn_ = std::move(judgement.torn);
        // A torn frame would stack its black part and the edge of its tear:
        // it is left out too, while any frame read remains.
        std::set<int64_t> withTorn = autoExcluded_;
        withTorn.insert(torn_.begin(), torn_.end());
        if (static_cast<int64_t>(withTorn.size()) < readCount_) autoExcluded_ = std::move(withTorn);
        // A frame no other could judge stays in doubt for the best.
        std::set<int64_t> doubtful = std::move(judgement.unjudged);
        doubtful.insert(torn_.begin(), torn_.end());
        const int64_t best = bestFrame(doubtful);
        if (best != best_) {
            best_ = best;
            alignGlobally();
        }
    }
    stash_.reset();
}

void AnalysisPass::alignGlobally() {
    shifts_ = std::vector<Shift2D>(static_cast<size_t>(n_));
    if (!surface_)
        alignByCentroids();
    else
        alignBySurface();
}

void AnalysisPass::alignByCentroids() {
    const auto [bx, by] = centroids_[static_cast<size_t>(best_)];
    for (int64_t i = 0; i < n_; ++i) {
        if (!readable_[static_cast<size_t>(i)]) continue;
        const auto [cx, cy] = centroids_[static_cast<size_t>(i)];
        shifts_[static_cast<size_t>(i)] = {(cx - bx) * aFactor_, (cy - by) * aFactor_};
    }
}

// Every frame read against the best frame's analysis image: from the stash
// when it was kept, else loaded again.
void AnalysisPass::alignBySurface() {
    const CorrelationWindow window = correlationWindow();
    PhaseCorrelator correlator(window.side);
    const std::vector<float> bestImage = loadBestAnalysisImage();
    correlator.setReference(bestImage, aW_, window.x, window.y);
    if (!useStash_)
        correlateReloading(correlator, window);
    else
        correlateStash(bestImage, window);
}

CorrelationWindow AnalysisPass::correlationWindow() const {
    CorrelationWindow window;
    while (window.side * 2 <= std::min<int64_t>(std::min(aW_, aH_), 1024)) window.side *= 2;
    window.x = (aW_ - window.side) / 2;
    window.y = (aH_ - window.side) / 2;
    return window;
}

std::vector<float> AnalysisPass::loadBestAnalysisImage() {
    {
        CommandBufferRef commandBuffer = session_.ctx->makeCommandBuffer();
        if (!A_->encodeLoad(commandBuffer, frameOf(best_), false, true, false))
            throw frameNoLongerReadable(frameOf(best_));
        commandBuffer->commit();
        waitFor(commandBuffer);
    }
    return std::vector<float>(A_->aBin()->contents<float>(), A_->aBin()->contents<float>() + aCount_);
}

// Without the stash: the frames read, loaded again one by one, and measured
// at the stash's precision (16-bit floats), so that the shifts are the ones
// the stash would have given.
void AnalysisPass::correlateReloading(PhaseCorrelator& correlator, const CorrelationWindow& window) {
    std::vector<int> read;
    for (int64_t i = 0; i < n_; ++i)
        if (readable_[static_cast<size_t>(i)]) read.push_back(frameOf(i));
    A_->prefetch(std::move(read), readAheadDepth);
    std::vector<uint16_t> halves(aCount_);
    std::vector<float> image(aCount_);
    for (int64_t i = 0; i < n_; ++i) {
        if (readable_[static_cast<size_t>(i)]) {
            CommandBufferRef commandBuffer = session_.ctx->makeCommandBuffer();
            if (!A_->encodeLoad(commandBuffer, frameOf(i), false, true, false)) throw frameNoLongerReadable(frameOf(i));
            commandBuffer->commit();
            waitFor(commandBuffer);
            toHalves(A_->aBin()->contents<float>(), halves.data(), aCount_);
            fromHalves(halves.data(), image.data(), aCount_);
            const auto m = correlator.shift(image, aW_, window.x, window.y);
            shifts_[static_cast<size_t>(i)] = {m.x * aFactor_, m.y * aFactor_};
        }
        session_.stepCounter->set(i + 1, n_);
        if (i % 4 == 0 &&
            !progress_(L("Global ausrichten"), 0.4 + 0.4 * static_cast<double>(i) / static_cast<double>(n_)))
            throw CancellationError();
    }
}

// With the stash: up to twelve workers, each with its own correlator, on
// disjoint positions; only worker 0 reports progress. The stash is let go
// afterwards.
void AnalysisPass::correlateStash(const std::vector<float>& bestImage, const CorrelationWindow& window) {
    const int workers = correlationWorkers();
    std::mutex lock;
    int64_t done = 0;
    bool cancelled = false;
    const std::string stage = L("Global ausrichten");
    const auto work = [&](int w) {
        PhaseCorrelator own(window.side);
        own.setReference(bestImage, aW_, window.x, window.y);
        std::vector<float> image(aCount_);
        for (int64_t i = w; i < n_; i += workers) {
            {
                std::lock_guard guard(lock);
                if (cancelled) return;
            }
            if (readable_[static_cast<size_t>(i)]) {
                fromHalves(stash_->get() + static_cast<size_t>(i) * aCount_, image.data(), aCount_);
                const auto m = own.shift(image, aW_, window.x, window.y);
                shifts_[static_cast<size_t>(i)] = {m.x * aFactor_, m.y * aFactor_};
            }
            int64_t doneNow;
            {
                std::lock_guard guard(lock);
                doneNow = ++done;
                session_.stepCounter->set(doneNow, n_);
            }
            if (w == 0 && !progress_(stage, 0.4 + 0.4 * static_cast<double>(doneNow) / static_cast<double>(n_))) {
                std::lock_guard guard(lock);
                cancelled = true;
            }
        }
    };
    tbb::parallel_for(
        tbb::blocked_range<int>(0, workers, 1),
        [&](const tbb::blocked_range<int>& r) {
            for (int w = r.begin(); w != r.end(); ++w) work(w);
        },
        tbb::simple_partitioner());
    if (cancelled) throw CancellationError();
}

// Best quality first, equal qualities in position order (a quality that is
// not a number ranks last); the torn frames after all intact ones, in the
// same order among themselves.
void AnalysisPass::rank() {
    ranking_.reserve(static_cast<size_t>(readCount_));
    for (int64_t i = 0; i < n_; ++i)
        if (readable_[static_cast<size_t>(i)]) ranking_.push_back(i);
    const auto key = [&](int64_t i) {
        const float q = qualities_[static_cast<size_t>(i)];
        return std::isnan(q) ? -std::numeric_limits<float>::infinity() : q;
    };
    std::stable_sort(ranking_.begin(), ranking_.end(), [&](int64_t a, int64_t b) {
        const bool tornA = torn_.contains(a), tornB = torn_.contains(b);
        if (tornA != tornB) return tornB;
        return key(a) > key(b);
    });
}

void AnalysisPass::keepMeasurements() {
    session_.quality = std::move(qualities_);
    session_.shifts = std::move(shifts_);
    session_.ranking = std::move(ranking_);
    session_.autoExcluded = std::move(autoExcluded_);
    session_.unreadable = std::move(unreadable_);
    session_.torn = std::move(torn_);
}

// From the best usable frames (the whole ranking when the user excluded
// every frame), torn frames left out while any other remains: a tenth by
// default, 3 to 50 frames.
void AnalysisPass::buildReference() {
    std::vector<int64_t> candidates = session_.usable();
    if (candidates.empty()) candidates = session_.ranking;
    std::vector<int64_t> intact;
    for (int64_t p : candidates)
        if (!session_.torn.contains(p)) intact.push_back(p);
    if (!intact.empty()) candidates = std::move(intact);
    const int64_t count = static_cast<int64_t>(candidates.size());
    int64_t k = static_cast<int64_t>(settings_.referencePercent * static_cast<double>(count) / 100.0);
    k = std::min({std::max<int64_t>(k, 3), int64_t{50}, count});
    candidates.resize(static_cast<size_t>(k));
    referencePositions_ = std::move(candidates);

    // With a derotation measurement to follow, the first reference takes
    // 0.8 … 0.85 so that the fractions keep rising through the stages.
    FennikSession::Average average = session_.averageFrames(
        *A_, referencePositions_, 0.8, derotationFollows() ? 0.05 : 0.2, L("Referenz erstellen"), progress_);
    session_.reference = std::move(average.luma);
    session_.referenceRGB = std::move(average.planar);
}

// The derotation model and note were cleared at the start. The model is
// published only once its measurement has ended, and then the reference is
// built again from frames turned back to its reference time.
void AnalysisPass::measureDerotation() {
    if (!derotationFollows()) return;
    if (std::optional<DerotationModel> model = session_.estimateDerotation(*A_, progress_)) {
        session_.setDerotation(model);
        session_.attachDerotation(*A_, *model);
        FennikSession::Average derotated =
            session_.averageFrames(*A_, referencePositions_, 0.9, 0.1, L("Referenz erstellen"), progress_);
        session_.reference = std::move(derotated.luma);
        session_.referenceRGB = std::move(derotated.planar);
    }
}

void AnalysisPass::placeGrid() {
    session_.analyzed = true;
    session_.aps = session_.gridAPs(settings_.apSize);
}

void AnalysisPass::end() {
    progress_(L("Analyse fertig"), 1.0);
    for (size_t r = 1; r < processors_.size(); ++r) processors_[r]->stopPrefetch();
}

} // namespace

void FennikSession::analyze(const Progress& givenProgress) {
    // No callback: go on to the end.
    const Progress progress = givenProgress ? givenProgress : [](const std::string&, double) { return true; };
    stepCounter->reset();
    CounterReset counterReset{*stepCounter};
    const StackSettings p = processingSettings();
    std::vector<int64_t> indices = analysisRange(*this, p);
    AnalysisRollback rollback(*this);
    beginAnalysis(*this, indices, rollback.previousFrameIndices());

    AnalysisPass pass(*this, p, std::move(indices), progress);
    pass.measureQuality();
    pass.leaveOutUnreadable();
    pass.excludeAtBorder();
    pass.pickBestFrame();
    pass.alignGlobally();
    pass.findTornFrames();
    pass.rank();
    pass.keepMeasurements();
    pass.buildReference();
    pass.measureDerotation();
    pass.placeGrid();
    pass.end();
    rollback.commit();
}

} // namespace fennik
