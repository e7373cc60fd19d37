// The local alignment stage of a stack: every frame of the analysed range
// aligned at every alignment point, on one or two levels of points.
//
// Per position the kernels first load the frame and run the coarse search on
// half-resolution images (stage 1); the host picks the coarse peaks, the
// kernels search 5 × 5 shifts at full resolution around them, the host fits a
// parabola through the peak and measures the gains, and two Lucas-Kanade
// steps refine the shift. The second level predicts its shifts from the
// weighted first-level parents and refines them three times.
//
// Positions are independent: each reads the shared buffers (the reference,
// the points' boxes and refinement matrices) and writes its own rows of the
// tables. So several are aligned at once, each on a slot of its own
// (FramesInFlight) with its own frame loader and working buffers, its whole
// work on the slot's thread; the step counter and the progress reports follow
// the positions' order. The results are the same for any number of slots.

#include "Engine/Session/FennikSession.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/MemoryBudget.hpp"
#include "Basics/NumberText.hpp"
#include "Compute/Buffer.hpp"
#include "Compute/ComputeContext.hpp"
#include "Compute/KernelParams.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Engine/Session/FramesInFlight.hpp"
#include "Engine/Session/PassCleanup.hpp"
#include "Engine/Session/PointLoopCheck.hpp"

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace fennik {

namespace {

// The lowest best correlation of a point's search that moves the point; the
// search kernel keeps the comparison with it that of its double sums.
constexpr float acceptScore = 0.3f;

// Rounds to the nearest integer, halves away from zero.
int32_t roundInt(float v) { return static_cast<int32_t>(std::lround(v)); }

// A buffer of `count` values of T, at least one, all zero.
template <class T>
BufferRef zeroBuffer(size_t count) {
    return Buffer::make(std::max<size_t>(count, 1) * sizeof(T));
}

// A buffer holding `values` (one zero value when there are none).
template <class T>
BufferRef valueBuffer(const std::vector<T>& values) {
    if (values.empty()) return zeroBuffer<T>(1);
    return Buffer::make(values.data(), values.size() * sizeof(T));
}

std::vector<APCorner> cornersOf(const std::vector<AlignmentPoint>& points, int64_t divisor) {
    std::vector<APCorner> result;
    result.reserve(points.size());
    for (const AlignmentPoint& p : points)
        result.push_back({static_cast<int32_t>(p.x / divisor), static_cast<int32_t>(p.y / divisor)});
    return result;
}

BufferRef matrixBuffer(const std::vector<std::array<float, 16>>& matrices) {
    if (matrices.empty()) return zeroBuffer<float>(16);
    return Buffer::make(matrices.data(), matrices.size() * sizeof(std::array<float, 16>));
}

// MARK: Profiling

// The seven checkpoint timers of the profiling line.
enum Timer { setupTimer, waitStage1Timer, coarseTimer, waitFineTimer, prepTimer, waitLKTimer, loopTimer, timerCount };
constexpr const char* timerLabels[timerCount] = {
    "setup", "wait stage 1 (load+coarse)", "cpu coarse argmax", "wait fine search",
    "cpu parabola / fine-level prep", "wait LK", "loop/progress"};

// The pass's timing, kept by each slot for its frames: each mark adds the
// time since the previous one (the first since start) to its timer; the
// slots' timers are added up at the end. With FENNIK_PROFILE set, print
// writes the timers per position and a histogram of the sub-pixel parts of
// the local shifts.
struct Profile {
    bool on = std::getenv("FENNIK_PROFILE") != nullptr;
    std::array<double, timerCount> total{};
    double last = 0;

    void start() { last = ComputeContext::hostTime(); }
    void mark(Timer t) {
        const double n = ComputeContext::hostTime();
        total[t] += n - last;
        last = n;
    }
    void add(const Profile& other) {
        for (size_t t = 0; t < total.size(); ++t) total[t] += other.total[t];
    }

    // The timers' totals per position of the `positions` aligned, and the
    // x components of `shifts` (every entry of the first level's table).
    void print(size_t positions, const std::vector<Shift2D>& shifts) const {
        if (!on) return;
        std::string line = "PROFILE passC per frame: ";
        bool any = false;
        for (int t = 0; t < timerCount; ++t) {
            if (!(total[static_cast<size_t>(t)] > 0)) continue;
            if (any) line += ", ";
            any = true;
            line += std::string(timerLabels[t]) + " " +
                    fixedText(total[static_cast<size_t>(t)] / static_cast<double>(positions) * 1000.0, 2) + " ms";
        }
        std::array<int64_t, 10> bins{};
        for (const Shift2D& s : shifts) {
            const float fraction = s.x - std::floor(s.x);
            if (!std::isfinite(fraction)) continue;
            bins[static_cast<size_t>(std::clamp(static_cast<int>(std::floor(fraction * 10.0f)), 0, 9))] += 1;
        }
        std::string histogram = "PROFILE local shift x fraction histogram (0.0-1.0 in 0.1 steps): [";
        for (size_t b = 0; b < bins.size(); ++b) histogram += (b == 0 ? "" : ", ") + intText(bins[b]);
        histogram += "]";
        std::fputs((line + "\n" + histogram + "\n").c_str(), stdout);
        std::fflush(stdout);
    }
};

// MARK: What the pass aligns

// The positions to align: those whose frame the analysis read. The others
// keep the tables' first values and are never selected. Throws FennikError
// "Erst analysieren" without a current analysis or without such a position.
std::vector<size_t> positionsToAlign(const FennikSession& session) {
    const int64_t W = session.width();
    const int64_t H = session.height();
    const size_t n = session.frameIndices.size();
    if (!session.analyzed || n == 0 || session.shifts.size() != n || session.quality.size() != n ||
        session.reference.size() != static_cast<size_t>(W) * static_cast<size_t>(H))
        throw FennikError(L("Erst analysieren"));
    std::vector<size_t> aligned;
    aligned.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (!session.unreadable.contains(static_cast<int64_t>(i))) aligned.push_back(i);
    if (aligned.empty()) throw FennikError(L("Erst analysieren"));
    return aligned;
}

// Only boxes wholly inside the reference: the kernels read the reference at
// the box pixels (points from a session file are not checked). Throws
// FennikError "Keine Alignment-Punkte gesetzt" when none is left.
std::vector<AlignmentPoint> pointsToAlign(const FennikSession& session, int64_t apSize) {
    std::vector<AlignmentPoint> points = session.pointsInside(session.aps, apSize);
    if (points.empty()) throw FennikError(L("Keine Alignment-Punkte gesetzt"));
    return points;
}

// The sizes of a pass: the frame, both levels' boxes and sampling steps, the
// coarse window at half resolution and the quality images' scale.
struct Sizes {
    int64_t W = 0, H = 0;        // the frame
    size_t P = 0;                // first-level points
    int64_t apSize = 0, s1 = 0;  // first-level box side and sampling step
    int64_t h = 0, s2 = 0;       // second-level box side and sampling step
    int64_t c = 0, V = 0;        // coarse search radius and window side
    size_t V2 = 0;               // shifts of the coarse window
    int64_t W2 = 0, H2 = 0;      // half resolution
    int64_t qFactor = 1;         // binning of the quality images
    bool localQuality = false;
};

Sizes sizesOf(const StackSettings& p, int64_t W, int64_t H, size_t P, int64_t qFactor) {
    Sizes z;
    z.W = W;
    z.H = H;
    z.P = P;
    z.apSize = p.apSize;
    z.s1 = z.apSize < 48 ? 1 : 2;
    z.h = z.apSize / 2;
    z.s2 = z.apSize < 96 ? 1 : 2;
    z.c = (p.searchRadius + 1) / 2;
    z.V = 2 * z.c + 1;
    z.V2 = static_cast<size_t>(z.V * z.V);
    z.W2 = W / 2;
    z.H2 = H / 2;
    z.qFactor = std::max<int64_t>(qFactor, 1);
    z.localQuality = p.localQuality;
    return z;
}

// MARK: Working buffers

// What the quality and refinement kernels read of one level of points;
// shared by the slots, which only read it.
struct LevelBuffers {
    size_t count = 0;             // points
    int64_t box = 0, step = 0;    // box side and sampling step
    BufferRef corners;            // box corners
    BufferRef cornersQ;           // box corners at the quality images' scale
    BufferRef inverseNormals;     // per point: the refinement's 16 matrix values
};

// The mean of each 2 × 2 block of the reference (an odd last row or column
// is dropped).
std::vector<float> halfResolution(const std::vector<float>& reference, int64_t W, int64_t W2, int64_t H2) {
    std::vector<float> half(static_cast<size_t>(W2) * static_cast<size_t>(H2));
    for (int64_t y = 0; y < H2; ++y)
        for (int64_t x = 0; x < W2; ++x) {
            const float* r0 = reference.data() + (2 * y) * W + 2 * x;
            const float* r1 = r0 + W;
            half[static_cast<size_t>(y * W2 + x)] = (r0[0] + r0[1] + r1[0] + r1[1]) * 0.25f;
        }
    return half;
}

// The first level's shared buffers: the reference at both resolutions and
// the points' boxes.
struct FirstLevel : LevelBuffers {
    BufferRef reference;        // the reference luma
    BufferRef cornersHalf;      // box corners at half resolution
    BufferRef halfReference;    // the reference at half resolution
    BufferRef coarseBase;       // the coarse search's base offsets, all zero

    FirstLevel(const FennikSession& session, const Sizes& z, const std::vector<AlignmentPoint>& points,
               const std::function<bool()>& goOn)
        : LevelBuffers{z.P, z.apSize, z.s1, {}, {}, {}} {
        reference = valueBuffer(session.reference);
        corners = valueBuffer(cornersOf(points, 1));
        cornersQ = valueBuffer(cornersOf(points, z.qFactor));
        cornersHalf = valueBuffer(cornersOf(points, 2));
        halfReference = valueBuffer(halfResolution(session.reference, z.W, z.W2, z.H2));
        coarseBase = zeroBuffer<APCorner>(z.P);
        inverseNormals = matrixBuffer(session.lkHessians(points, z.apSize, z.s1, goOn));
    }
};

// Cell of one box side holding a coordinate (rounded down, negative ones too).
int64_t cellOf(int64_t v, int64_t side) { return v >= 0 ? v / side : -((-v + side - 1) / side); }
uint64_t cellKey(int64_t cx, int64_t cy) {
    return (static_cast<uint64_t>(cx) << 32) ^ static_cast<uint32_t>(cy);
}

// The two levels' points. The second, when it runs, takes the half-size
// grid's points, each weighted onto the first-level boxes whose inside holds
// its centre (sin² of the centre's place in the box along each axis); a point
// without such a box is dropped. The boxes round a centre are found through
// cells of one box side, taken in the order of the points.
LocalAlignment pointLevels(const FennikSession& session, int64_t apLevels, const Sizes& z,
                           const std::vector<AlignmentPoint>& points, PointLoopCheck& check) {
    LocalAlignment result;
    result.first.aps = points;
    result.first.apSize = z.apSize;
    result.second.apSize = z.h;
    if (apLevels >= 2 && z.apSize >= 32) {
        constexpr float pi = std::numbers::pi_v<float>;
        const float half = static_cast<float>(z.h) / 2.0f;
        const float side = static_cast<float>(z.apSize);
        std::unordered_map<uint64_t, std::vector<size_t>> cells;
        for (size_t k = 0; k < z.P; ++k) {
            check.point();
            cells[cellKey(cellOf(points[k].x, z.apSize), cellOf(points[k].y, z.apSize))].push_back(k);
        }
        std::vector<size_t> near;
        for (const AlignmentPoint& a2 : session.gridAPs(z.h)) {
            check.point();
            // A box holds the centre inside when its corner lies less than
            // one side before it: in the centre's cell or the one before.
            const int64_t cx = cellOf(a2.x + z.h / 2, z.apSize), cy = cellOf(a2.y + z.h / 2, z.apSize);
            near.clear();
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dx = -1; dx <= 1; ++dx) {
                    const auto found = cells.find(cellKey(cx + dx, cy + dy));
                    if (found != cells.end()) near.insert(near.end(), found->second.begin(), found->second.end());
                }
            std::sort(near.begin(), near.end());
            std::vector<std::pair<int64_t, float>> parents;
            for (size_t k : near) {
                const float u = (static_cast<float>(a2.x) + half - static_cast<float>(points[k].x)) / side;
                const float v = (static_cast<float>(a2.y) + half - static_cast<float>(points[k].y)) / side;
                if (!(u > 0 && u < 1 && v > 0 && v < 1)) continue;
                const float su = std::sin(pi * u), sv = std::sin(pi * v);
                parents.emplace_back(static_cast<int64_t>(k), su * su * sv * sv);
            }
            if (parents.empty()) continue;
            result.second.aps.push_back(a2);
            result.second.parents.push_back(std::move(parents));
        }
    }
    return result;
}

// The second level's shared buffers (one zero corner and one zero matrix
// when it kept no point).
struct SecondLevel : LevelBuffers {
    SecondLevel(const FennikSession& session, const Sizes& z, const APLevel& level, const std::function<bool()>& goOn)
        : LevelBuffers{level.count(), z.h, z.s2, {}, {}, {}} {
        corners = valueBuffer(cornersOf(level.aps, 1));
        cornersQ = valueBuffer(cornersOf(level.aps, z.qFactor));
        inverseNormals = matrixBuffer(session.lkHessians(level.aps, z.h, z.s2, goOn));
    }
};

// What one slot keeps for the frames it aligns, made once per pass: its frame
// loader, its own copy of every buffer the kernels of a frame write, what its
// thread keeps of each point between the launches of a frame, and its timers.
struct SlotWork {
    std::shared_ptr<FrameProcessor> loader;
    BufferRef halfLuma;                                // the frame at half resolution
    BufferRef qualitySums, qualitySums2;               // per point of each level
    BufferRef coarseScores, coarseFrameMeans;          // per shift and point
    BufferRef coarseReferenceMeans;                    // per point
    BufferRef fineScores, fineFrameMeans;              // per shift and point
    BufferRef fineReferenceMeans, fineBase;            // per point
    BufferRef refineState, refineState2;               // per point of each level: RefineState
    std::vector<uint8_t> passed;                       // per point: its coarse peak moves it
    std::vector<APCorner> bases;                       // per point: the fine search's base offset
    std::vector<RefineState> states;                   // per point: where its refinement starts
    Profile profile;
    bool started = false;                              // the timers have started

    SlotWork(std::shared_ptr<FrameProcessor> frameLoader, const Sizes& z, size_t P2)
        : loader(std::move(frameLoader)), passed(z.P, 0), bases(z.P), states(z.P) {
        halfLuma = zeroBuffer<float>(static_cast<size_t>(z.W2) * static_cast<size_t>(z.H2));
        qualitySums = zeroBuffer<float>(z.P);
        qualitySums2 = zeroBuffer<float>(P2);
        coarseScores = zeroBuffer<float>(z.V2 * z.P);
        coarseFrameMeans = zeroBuffer<float>(z.V2 * z.P);
        coarseReferenceMeans = zeroBuffer<float>(z.P);
        fineScores = zeroBuffer<float>(25 * z.P);
        fineFrameMeans = zeroBuffer<float>(25 * z.P);
        fineReferenceMeans = zeroBuffer<float>(z.P);
        fineBase = zeroBuffer<APCorner>(z.P);
        refineState = zeroBuffer<RefineState>(z.P);
        refineState2 = zeroBuffer<RefineState>(P2);
    }

    // The bytes of one slot whose loader is like `loader` with a read-ahead
    // of `depth`.
    static uint64_t bytes(const FrameProcessor& loader, const Sizes& z, size_t P2, int depth) {
        const uint64_t P = z.P, V2 = z.V2;
        const uint64_t floats = static_cast<uint64_t>(z.W2) * static_cast<uint64_t>(z.H2) + P + P2 + 2 * V2 * P + P +
                                2 * 25 * P + P;
        return loader.bytesHeld(depth) + floats * sizeof(float) + P * sizeof(APCorner) +
               (P + P2) * sizeof(RefineState) + P * (1 + sizeof(APCorner) + sizeof(RefineState));
    }
};

// Both levels' tables for `n` positions: shifts zero, gains 1, local
// qualities 0, frame gains 1.
void makeTables(LocalAlignment& result, size_t n) {
    // Large tables of new memory: in huge pages where the system has them.
    const auto fill = [](auto& table, size_t count, auto value) {
        table.reserve(count);
        Buffer::adviseHugePages(table.data(), count * sizeof(value));
        table.assign(count, value);
    };
    const size_t P = result.first.count(), P2 = result.second.count();
    fill(result.first.shifts, n * P, Shift2D{});
    fill(result.first.gains, n * P, 1.0f);
    fill(result.first.quality, n * P, 0.0f);
    result.frameGains.assign(n, 1.0f);
    fill(result.second.shifts, n * P2, Shift2D{});
    fill(result.second.gains, n * P2, 1.0f);
    fill(result.second.quality, n * P2, 0.0f);
}

// MARK: The kernels of both levels

// Encodes the sums of the loader's quality image over a level's boxes, each
// moved by the frame's global shift `g` at the quality scale, into `sums`.
void encodeQuality(const ComputeContext& ctx, ComputeEncoder& encoder, const FrameProcessor& loader,
                   const LevelBuffers& level, int64_t qFactor, Shift2D g, const BufferRef& sums) {
    const APQualityParams params{static_cast<uint32_t>(loader.qW()),
                                 static_cast<uint32_t>(loader.qH()),
                                 static_cast<uint32_t>(std::max<int64_t>(1, level.box / qFactor)),
                                 static_cast<uint32_t>(level.count),
                                 roundInt(g.x / static_cast<float>(qFactor)),
                                 roundInt(g.y / static_cast<float>(qFactor))};
    encoder.setBuffer(loader.qImg(), 0);
    encoder.setBuffer(level.cornersQ, 1);
    encoder.setBuffer(sums, 2);
    encoder.setBytes(params, 3);
    ctx.dispatchGroups(encoder, "apQuality", static_cast<int64_t>(level.count), 1, 256);
}

// Encodes `steps` Lucas-Kanade steps of every point of a level in one
// launch, from the shifts in `state`.
void encodeRefine(const ComputeContext& ctx, ComputeEncoder& encoder, const Sizes& z, const BufferRef& luma,
                  const BufferRef& reference, const LevelBuffers& level, const BufferRef& state, uint32_t steps) {
    const RefineParams params{static_cast<uint32_t>(z.W), static_cast<uint32_t>(z.H),
                              static_cast<uint32_t>(level.box), static_cast<uint32_t>(level.step), steps};
    encoder.setBuffer(luma, 0);
    encoder.setBuffer(reference, 1);
    encoder.setBuffer(level.corners, 2);
    encoder.setBuffer(state, 3);
    encoder.setBytes(params, 4);
    encoder.setBuffer(level.inverseNormals, 5);
    ctx.dispatchGroups(encoder, "apRefine", static_cast<int64_t>(level.count), 1, 256);
}

// The frame's brightness normalisation of the local qualities: 1 / m² for the
// mean m of the loader's binned luma, 10¹² when m² ≤ 10⁻¹².
double qualityNormalisation(const FrameProcessor& loader) {
    const size_t qCount = static_cast<size_t>(loader.qW()) * static_cast<size_t>(loader.qH());
    const float* qBin = loader.qBin()->contents<float>();
    double m = 0;
    for (size_t j = 0; j < qCount; ++j) m += qBin[j];
    if (qCount > 0) m /= static_cast<double>(qCount);
    return m * m <= 1e-12 ? 1e12 : 1.0 / (m * m);
}

// MARK: The pass

// A position being aligned: its place in the list to align and in the
// analysed range, and its global shift, rounded at full and at half
// resolution.
struct Position {
    size_t at;
    size_t i;
    Shift2D g;
    int32_t gx, gy;
    int32_t hx, hy;
};

// One position on one slot: the slot's buffers, the lane its command buffers
// go on, and the check its loops over the points count in.
struct OnSlot {
    SlotWork& w;
    FrameProcessor& loader;
    Lane lane;
    PointLoopCheck& check;
};

// The alignment of one position, the whole of it on one slot: it reads the
// shared buffers and the session's analysis and writes only its own rows of
// the tables, so positions run side by side on slots of their own.
struct LocalPass {
    const ComputeContext& ctx;
    const FennikSession& session;         // frameIndices, shifts, quality
    const Sizes& z;
    const std::vector<size_t>& aligned;   // the positions to align, in order
    const FirstLevel& first;
    const SecondLevel& second;
    LocalAlignment& result;               // the tables being filled

    // The position at `at`: load and coarse search, coarse peaks, fine
    // search, parabola and gains, refinement, second level. Throws
    // CancellationError when `slot.check` is told to stop.
    void alignPosition(size_t at, const OnSlot& slot) {
        Profile& profile = slot.w.profile;
        if (slot.w.started) {
            profile.mark(loopTimer);
        } else {
            profile.start();
            slot.w.started = true;
        }
        const Position pos = position(at);
        profile.mark(setupTimer);
        waitFor(submitLoad(pos, slot));
        profile.mark(waitStage1Timer);
        coarsePeaks(pos, slot);
        fineSearch(pos, slot);
        const double f = z.localQuality ? qualityNormalisation(slot.loader) : 0;
        parabolaAndGains(pos, slot, f);
        refine(pos, slot);
        if (second.count > 0) secondLevel(pos, slot, f);
    }

    Position position(size_t at) const {
        const size_t i = aligned[at];
        const Shift2D g = session.shifts[i];
        return {at, i, g, roundInt(g.x), roundInt(g.y), roundInt(g.x * 0.5f), roundInt(g.y * 0.5f)};
    }

    // Stage 1, committed: the frame's load, the points' quality sums, the
    // frame binned to half resolution, and the coarse search there.
    CommandBufferRef submitLoad(const Position& pos, const OnSlot& slot) {
        SlotWork& w = slot.w;
        CommandBufferRef commandBuffer = ctx.makeCommandBuffer(slot.lane);
        const int frame = static_cast<int>(session.frameIndices[pos.i]);
        // The pass reads the luma alone (and the quality images).
        if (!slot.loader.encodeLoad(commandBuffer, frame, z.localQuality, false, FrameProcessor::LoadedImages::luma))
            throw frameNoLongerReadable(frame);
        ComputeEncoder encoder = commandBuffer->makeComputeEncoder();
        if (z.localQuality) encodeQuality(ctx, encoder, slot.loader, first, z.qFactor, pos.g, w.qualitySums);
        const BinParams bin{static_cast<uint32_t>(z.W), static_cast<uint32_t>(z.H), 2, static_cast<uint32_t>(z.W2),
                            static_cast<uint32_t>(z.H2)};
        encoder.setBuffer(slot.loader.luma(), 0);
        encoder.setBuffer(w.halfLuma, 1);
        encoder.setBytes(bin, 2);
        ctx.dispatchGrid(encoder, "binImage", z.W2, z.H2);
        const SearchParams search{static_cast<uint32_t>(z.W2), static_cast<uint32_t>(z.H2), static_cast<uint32_t>(z.h),
                                  static_cast<int32_t>(z.c),   static_cast<uint32_t>(z.s2), pos.hx,
                                  pos.hy,                      acceptScore};
        encoder.setBuffer(w.halfLuma, 0);
        encoder.setBuffer(first.halfReference, 1);
        encoder.setBuffer(first.cornersHalf, 2);
        encoder.setBuffer(w.coarseScores, 3);
        encoder.setBytes(search, 4);
        encoder.setBuffer(w.coarseFrameMeans, 5);
        encoder.setBuffer(w.coarseReferenceMeans, 6);
        encoder.setBuffer(first.coarseBase, 7);
        ctx.dispatchGroups(encoder, "apSearch", static_cast<int64_t>(z.V2), static_cast<int64_t>(z.P), 256);
        encoder.endEncoding();
        commandBuffer->commit();
        return commandBuffer;
    }

    // Coarse peaks: the first of the highest scores; a peak on the window's
    // border or a weak one keeps the global shift. The passing points' base
    // offsets of the fine search go to its buffer.
    void coarsePeaks(const Position& pos, const OnSlot& slot) {
        SlotWork& w = slot.w;
        const float* coarse = w.coarseScores->contents<float>();
        APCorner* base = w.fineBase->contents<APCorner>();
        for (size_t k = 0; k < z.P; ++k) {
            slot.check.point();
            const float* scores = coarse + k * z.V2;
            float best = -2.0f;
            size_t b = 0;
            for (size_t s = 0; s < z.V2; ++s)
                if (scores[s] > best) {
                    best = scores[s];
                    b = s;
                }
            const int64_t x = static_cast<int64_t>(b) % z.V, y = static_cast<int64_t>(b) / z.V;
            w.passed[k] = best > acceptScore && std::abs(x - z.c) < z.c && std::abs(y - z.c) < z.c;
            w.bases[k] = w.passed[k] ? APCorner{static_cast<int32_t>(2 * (pos.hx + (x - z.c)) - pos.gx),
                                                static_cast<int32_t>(2 * (pos.hy + (y - z.c)) - pos.gy)}
                                     : APCorner{0, 0};
            base[k] = w.bases[k];
        }
    }

    // The 5 × 5 shifts at full resolution around each coarse result.
    void fineSearch(const Position& pos, const OnSlot& slot) {
        SlotWork& w = slot.w;
        CommandBufferRef fine = ctx.makeCommandBuffer(slot.lane);
        {
            ComputeEncoder encoder = fine->makeComputeEncoder();
            const SearchParams search{static_cast<uint32_t>(z.W),      static_cast<uint32_t>(z.H),
                                      static_cast<uint32_t>(z.apSize), 2,
                                      static_cast<uint32_t>(z.s1),     pos.gx,
                                      pos.gy,                          acceptScore};
            encoder.setBuffer(slot.loader.luma(), 0);
            encoder.setBuffer(first.reference, 1);
            encoder.setBuffer(first.corners, 2);
            encoder.setBuffer(w.fineScores, 3);
            encoder.setBytes(search, 4);
            encoder.setBuffer(w.fineFrameMeans, 5);
            encoder.setBuffer(w.fineReferenceMeans, 6);
            encoder.setBuffer(w.fineBase, 7);
            ctx.dispatchGroups(encoder, "apSearch", 25, static_cast<int64_t>(z.P), 256);
            encoder.endEncoding();
        }
        w.profile.mark(coarseTimer);
        fine->commit();
        waitFor(fine);
        w.profile.mark(waitFineTimer);
    }

    // Per point its local quality (`f` × its quality sum, or the frame's
    // quality without local quality), its fine peak with the parabola's
    // sub-pixel vertex, and its gain; then the frame's gain. A point whose
    // coarse or fine peak is weak keeps the unrounded global shift and is
    // left alone by the refinement.
    void parabolaAndGains(const Position& pos, const OnSlot& slot, double f) {
        SlotWork& w = slot.w;
        const size_t row = pos.i * z.P;
        const float frameQuality = session.quality[pos.i];
        const float* fineScore = w.fineScores->contents<float>();
        const float* fineFrameMean = w.fineFrameMeans->contents<float>();
        const float* fineReferenceMean = w.fineReferenceMeans->contents<float>();
        const float* qualitySum = w.qualitySums->contents<float>();
        double sumF = 0, sumR = 0;
        for (size_t k = 0; k < z.P; ++k) {
            slot.check.point();
            result.first.quality[row + k] =
                z.localQuality ? static_cast<float>(f * static_cast<double>(qualitySum[k])) : frameQuality;
            const float* scores = fineScore + k * 25;
            size_t b = 0;
            float best = scores[0] > -2.0f ? scores[0] : -2.0f;
            for (size_t s = 1; s < 25; ++s)
                if (scores[s] > best) {
                    best = scores[s];
                    b = s;
                }
            const float mF = fineFrameMean[k * 25 + b];
            const float mR = fineReferenceMean[k];
            result.first.gains[row + k] = mF > 1e-4f && mR > 1e-4f ? std::clamp(mR / mF, 0.5f, 2.0f) : 1.0f;
            sumF += static_cast<double>(mF);
            sumR += static_cast<double>(mR);

            Shift2D shift = pos.g;
            if (w.passed[k] && best > acceptScore) {
                const int64_t x = static_cast<int64_t>(b) % 5, y = static_cast<int64_t>(b) / 5;
                const auto vertex = [&](float before, float after) {
                    const float d = before + after - 2.0f * best;
                    if (std::abs(d) < 1e-12f) return 0.0f;
                    return std::clamp((before - after) * 0.5f / d, -0.5f, 0.5f);
                };
                const float ox = x >= 1 && x <= 3 ? vertex(scores[b - 1], scores[b + 1]) : 0.0f;
                const float oy = y >= 1 && y <= 3 ? vertex(scores[b - 5], scores[b + 5]) : 0.0f;
                shift = {static_cast<float>(pos.gx + w.bases[k].x + x - 2) + ox,
                         static_cast<float>(pos.gy + w.bases[k].y + y - 2) + oy};
                w.states[k] = {shift.x, shift.y, shift.x, shift.y};
            } else {
                w.states[k] = {0, 0, 1e9f, 0};
            }
            result.first.shifts[row + k] = shift;
        }
        if (sumF > 1e-6) result.frameGains[pos.i] = std::clamp(static_cast<float>(sumR / sumF), 0.5f, 2.0f);
    }

    // Two Lucas-Kanade steps from the parabola's shifts, in one launch; the
    // points that took part take the refined shifts.
    void refine(const Position& pos, const OnSlot& slot) {
        SlotWork& w = slot.w;
        std::copy(w.states.begin(), w.states.end(), w.refineState->contents<RefineState>());
        CommandBufferRef commandBuffer = ctx.makeCommandBuffer(slot.lane);
        {
            ComputeEncoder encoder = commandBuffer->makeComputeEncoder();
            encodeRefine(ctx, encoder, z, slot.loader.luma(), first.reference, first, w.refineState, 2);
            encoder.endEncoding();
        }
        w.profile.mark(prepTimer);
        commandBuffer->commit();
        waitFor(commandBuffer);
        w.profile.mark(waitLKTimer);
        const size_t row = pos.i * z.P;
        const RefineState* refined = w.refineState->contents<RefineState>();
        for (size_t k = 0; k < z.P; ++k) {
            slot.check.point();
            if (refined[k].zx < 1e8f) result.first.shifts[row + k] = {refined[k].sx, refined[k].sy};
        }
    }

    // The second level: shifts and gains predicted from the parents (the
    // global shift and the frame's gain without them), then its quality sums
    // and three refinement steps in one launch.
    void secondLevel(const Position& pos, const OnSlot& slot, double f) {
        SlotWork& w = slot.w;
        const size_t row = pos.i * z.P;
        const size_t row2 = pos.i * second.count;
        RefineState* state2 = w.refineState2->contents<RefineState>();
        for (size_t j = 0; j < second.count; ++j) {
            slot.check.point();
            float S = 0, sx = 0, sy = 0, sg = 0;
            for (const auto& [k, weight] : result.second.parents[j]) {
                const Shift2D parent = result.first.shifts[row + static_cast<size_t>(k)];
                S += weight;
                sx += weight * parent.x;
                sy += weight * parent.y;
                sg += weight * result.first.gains[row + static_cast<size_t>(k)];
            }
            Shift2D shift = pos.g;
            float gain = result.frameGains[pos.i];
            if (S > 1e-6f) {
                shift = {sx / S, sy / S};
                gain = sg / S;
            }
            result.second.shifts[row2 + j] = shift;
            result.second.gains[row2 + j] = gain;
            state2[j] = {shift.x, shift.y, shift.x, shift.y};
        }
        CommandBufferRef commandBuffer = ctx.makeCommandBuffer(slot.lane);
        {
            ComputeEncoder encoder = commandBuffer->makeComputeEncoder();
            if (z.localQuality) encodeQuality(ctx, encoder, slot.loader, second, z.qFactor, pos.g, w.qualitySums2);
            encodeRefine(ctx, encoder, z, slot.loader.luma(), first.reference, second, w.refineState2, 3);
            encoder.endEncoding();
        }
        w.profile.mark(prepTimer);
        commandBuffer->commit();
        waitFor(commandBuffer);
        w.profile.mark(waitLKTimer);
        const float* qualitySum2 = w.qualitySums2->contents<float>();
        for (size_t j = 0; j < second.count; ++j) {
            slot.check.point();
            result.second.shifts[row2 + j] = {state2[j].sx, state2[j].sy};
            result.second.quality[row2 + j] =
                z.localQuality ? static_cast<float>(f * static_cast<double>(qualitySum2[j])) : session.quality[pos.i];
        }
    }
};

// Read-ahead depth of each slot's loader: with several slots in flight, each
// reading its own frames ahead while it aligns the one before, one buffer a
// slot keeps them fed (a frame takes far longer to align than to read); one
// slot alone reads four ahead.
int readAheadDepth(size_t slots) { return slots > 1 ? 1 : 4; }

// The slots' work: slot 0 loads on `a`, slot 1 on `b` (made here when null),
// the others on twins of `a`; each reads its own positions ahead.
std::vector<SlotWork> makeSlots(const FennikSession& session, const FramesInFlight& flight, const Sizes& z,
                                size_t P2, const std::vector<size_t>& aligned, const std::shared_ptr<FrameProcessor>& a,
                                std::shared_ptr<FrameProcessor>& b) {
    std::vector<SlotWork> slots;
    slots.reserve(flight.slots());
    for (size_t s = 0; s < flight.slots(); ++s) {
        std::shared_ptr<FrameProcessor> loader = a;
        if (s == 1) {
            if (!b) b = a->twin();
            loader = b;
        } else if (s > 1) {
            loader = a->twin();
        }
        std::vector<int> frames;
        for (size_t at : flight.framesOf(s)) frames.push_back(static_cast<int>(session.frameIndices[aligned[at]]));
        loader->prefetch(std::move(frames), readAheadDepth(flight.slots()));
        slots.emplace_back(std::move(loader), z, P2);
    }
    return slots;
}

// The hand-over: with local quality on, the local qualities weighed by how
// much of them is detail; the session keeps the first level's shifts and the
// stacking level's points. The slots' read-ahead ends here.
void handOver(FennikSession& session, LocalAlignment& result, std::vector<SlotWork>& slots, bool localQuality,
              const std::function<bool()>& goOn) {
    if (localQuality) {
        const std::vector<int64_t> use = session.usable();
        FennikSession::weighLocalQuality(result.first, session.quality, use, goOn);
        FennikSession::weighLocalQuality(result.second, session.quality, use, goOn);
    }
    session.localShifts = result.first.shifts;
    for (SlotWork& slot : slots) slot.loader->stopPrefetch();
    session.stackAPs = result.second.count() > 0 ? result.second.aps : result.first.aps;
}

} // namespace

FennikSession::AlignmentMemory FennikSession::localAlignmentMemory(const StackSettings& p) const {
    AlignmentMemory memory;
    const Sizes z = sizesOf(p, width(), height(), pointsInside(aps, p.apSize).size(), p.noiseRobust);
    const size_t P2 = p.apLevels >= 2 && z.apSize >= 32 ? gridAPs(z.h).size() : 0;
    const uint64_t n = frameIndices.size();
    // Shifts, gains and local qualities of both levels, and the frame gains.
    const uint64_t perEntry = sizeof(Shift2D) + 2 * sizeof(float);
    memory.tables = saturatingSum(saturatingProduct({n, z.P + P2, perEntry}), n * sizeof(float));
    // The reference, its half and the frame's half; per first-level point
    // its coarse scores (two loaders) and frame means, fine scores and
    // means, corners, states and matrices; per second-level point its
    // corners, state, matrices and parents. The weighing holds a rest per
    // position and point of the larger level.
    const auto n64 = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
    const uint64_t images = saturatingProduct({n64(z.W) * n64(z.H) + 3 * n64(z.W2) * n64(z.H2), sizeof(float)});
    const uint64_t perPoint = (3 * z.V2 + 2 * 25 + 8) * sizeof(float) + 3 * sizeof(APCorner) +
                              2 * sizeof(RefineState) + 2 * sizeof(std::array<float, 16>) + 64;
    const uint64_t perPoint2 = 2 * sizeof(APCorner) + sizeof(RefineState) + 2 * sizeof(std::array<float, 16>) +
                               sizeof(std::vector<std::pair<int64_t, float>>) + 4 * sizeof(std::pair<int64_t, float>);
    const uint64_t weighing =
        p.localQuality ? saturatingProduct({n, std::max<uint64_t>(z.P, P2), sizeof(float)}) : 0;
    memory.working = saturatingSum(saturatingSum(images, saturatingProduct({z.P, perPoint})),
                                   saturatingSum(saturatingProduct({P2, perPoint2}), weighing));
    memory.stackingPoints = P2 > 0 ? P2 : z.P;
    return memory;
}

LocalAlignment FennikSession::alignLocally(const Progress& givenProgress, std::shared_ptr<FrameProcessor> A,
                                           std::shared_ptr<FrameProcessor> B) {
    stepCounter->reset();
    PassCleanup cleanup{*stepCounter, nullptr, nullptr, {}};
    const StackSettings p = processingSettings();
    const std::vector<size_t> aligned = positionsToAlign(*this);
    const std::vector<AlignmentPoint> points = pointsToAlign(*this, p.apSize);
    if (!A) A = makeProcessor(p.noiseRobust);
    cleanup.a = A;
    const Sizes sizes = sizesOf(p, width(), height(), points.size(), A->qFactor());
    // Every report of the pass goes through one gate: the set-up's loops
    // over the points ask to go on as the first position does, the slots'
    // loops as the last position reported did.
    const std::string stage = L("Lokal ausrichten (%@ APs)", intText(static_cast<int64_t>(points.size())));
    FramesInFlight::SharedProgress progress(givenProgress, stage, 0.0);
    const std::function<bool()> goOnAtStart = [&] { return progress.again(); };
    PointLoopCheck setupCheck(goOnAtStart);
    FirstLevel first(*this, sizes, points, goOnAtStart);
    LocalAlignment result = pointLevels(*this, p.apLevels, sizes, points, setupCheck);
    SecondLevel second(*this, sizes, result.second, goOnAtStart);
    makeTables(result, frameIndices.size());

    // Positions side by side, one slot each; each writes its own rows of the
    // tables, so the slots may run ahead of the reports.
    std::vector<SlotWork> slots;
    const size_t L = aligned.size();
    const uint64_t perSlot = SlotWork::bytes(*A, sizes, second.count, readAheadDepth(2));
    FramesInFlight flight(*ctx, L, FramesInFlight::slotCount(*ctx, L, perSlot, memoryBudget()),
                          FramesInFlight::Options{FramesInFlight::unboundedAhead});
    slots = makeSlots(*this, flight, sizes, second.count, aligned, A, B);
    cleanup.b = B;
    LocalPass pass{*ctx, *this, sizes, aligned, first, second, result};
    flight.run(
        [&](size_t at, const FramesInFlight::Slot& slot) {
            // One check a position, so a grid of the usual size is never
            // asked within one.
            PointLoopCheck check([&] { return !flight.stopped() && progress.again(); });
            SlotWork& work = slots[slot.index];
            pass.alignPosition(at, OnSlot{work, *work.loader, slot.lane, check});
        },
        [&](size_t at, const FramesInFlight::Slot&) {
            stepCounter->set(static_cast<int64_t>(at + 1), static_cast<int64_t>(L));
            if (at % 2 == 0 && !progress.report(stage, static_cast<double>(at) / static_cast<double>(L) * 0.5))
                throw CancellationError();
        });

    Profile profile;
    for (const SlotWork& slot : slots) profile.add(slot.profile);
    profile.print(L, result.first.shifts);
    handOver(*this, result, slots, sizes.localQuality, [&] { return progress.report(stage, 0.5); });
    return result;
}

// A point's box sum of the squared Laplacian is its detail plus the noise's
// share, and on a faint, noisy surface the noise's random part can outweigh
// the change of detail from frame to frame: ranked by the raw sums, a point
// then picks nearly random frames. What the whole frame's quality predicts
// of the point is nearly free of that noise (it averages the whole frame);
// the rest is the seeing that differs across the field plus the noise. The
// seeing part is shared by neighbouring points, the noise of two disjoint
// boxes is not, so the correlation of the rests of nearby disjoint points
// says how much of a point's rest is detail, and the rest is kept in that
// share only.
void FennikSession::weighLocalQuality(APLevel& level, const std::vector<float>& frameQuality,
                                      const std::vector<int64_t>& positions, const std::function<bool()>& goOn) {
    const size_t P = level.count();
    if (P == 0 || level.apSize <= 0) return;
    const size_t L = level.quality.size() / P;
    std::vector<size_t> rows;
    for (int64_t p : positions)
        if (p >= 0 && static_cast<size_t>(p) < L && static_cast<size_t>(p) < frameQuality.size() &&
            std::isfinite(frameQuality[static_cast<size_t>(p)]))
            rows.push_back(static_cast<size_t>(p));
    const size_t m = rows.size();
    if (m < minSharedFrames) return;

    // The frame quality over the rows, centred.
    double gMean = 0;
    for (size_t r : rows) gMean += static_cast<double>(frameQuality[r]);
    gMean /= static_cast<double>(m);
    double gVar = 0;
    for (size_t r : rows) gVar += (static_cast<double>(frameQuality[r]) - gMean) * (static_cast<double>(frameQuality[r]) - gMean);

    // Per point: the prediction from the frame quality (mean + slope, the
    // slope never negative) and the rest on the rows, with its spread.
    const std::vector<float>& q = level.quality;
    std::vector<double> mean(P, 0), slope(P, 0), spread(P, 0);
    std::vector<uint8_t> measurable(P, 0);
    std::vector<float> rest(m * P, 0.0f); // row-major by point: rest[k * m + j]
    PointLoopCheck check(goOn, 1024);
    tbb::parallel_for(size_t{0}, P, [&](size_t k) {
        check.point();
        double sum = 0;
        for (size_t r : rows) sum += static_cast<double>(q[r * P + k]);
        if (!std::isfinite(sum)) return;
        const double mk = sum / static_cast<double>(m);
        double cov = 0;
        for (size_t r : rows)
            cov += (static_cast<double>(q[r * P + k]) - mk) * (static_cast<double>(frameQuality[r]) - gMean);
        const double b = gVar > 0 ? std::max(cov / gVar, 0.0) : 0.0;
        double ss = 0;
        for (size_t j = 0; j < m; ++j) {
            const size_t r = rows[j];
            const double e = static_cast<double>(q[r * P + k]) - mk - b * (static_cast<double>(frameQuality[r]) - gMean);
            rest[k * m + j] = static_cast<float>(e);
            ss += e * e;
        }
        mean[k] = mk;
        slope[k] = b;
        spread[k] = std::sqrt(ss);
        measurable[k] = std::isfinite(ss) ? 1 : 0;
    });

    // Nearby disjoint points: corners apart by one to two box sides along
    // the farther axis, found through cells of one box side. A cell holds at
    // most maxNeighboursPerCell of them (the first in point order): a grid
    // never puts more in one, and points placed more densely have neighbours
    // enough in them.
    const int64_t A = level.apSize;
    std::unordered_map<uint64_t, std::vector<size_t>> cells;
    for (size_t k = 0; k < P; ++k) {
        check.point();
        std::vector<size_t>& cell = cells[cellKey(cellOf(level.aps[k].x, A), cellOf(level.aps[k].y, A))];
        if (cell.size() < maxNeighboursPerCell) cell.push_back(k);
    }

    std::vector<float> share(P, 1.0f);
    tbb::parallel_for(size_t{0}, P, [&](size_t k) {
        check.point();
        if (!measurable[k]) return;
        const AlignmentPoint a = level.aps[k];
        const int64_t cx = cellOf(a.x, A), cy = cellOf(a.y, A);
        double correlation = 0;
        int64_t count = 0;
        for (int64_t dy = -2; dy <= 2; ++dy)
            for (int64_t dx = -2; dx <= 2; ++dx) {
                const auto found = cells.find(cellKey(cx + dx, cy + dy));
                if (found == cells.end()) continue;
                for (size_t j : found->second) {
                    const AlignmentPoint b = level.aps[j];
                    const int64_t apart = std::max(std::abs(b.x - a.x), std::abs(b.y - a.y));
                    if (j == k || !measurable[j] || apart < A || apart > 2 * A) continue;
                    ++count;
                    if (!(spread[k] > 0 && spread[j] > 0)) continue;
                    double sum = 0;
                    const float* ek = rest.data() + k * m;
                    const float* ej = rest.data() + j * m;
                    for (size_t t = 0; t < m; ++t) sum += static_cast<double>(ek[t]) * static_cast<double>(ej[t]);
                    correlation += sum / (spread[k] * spread[j]);
                }
            }
        if (count > 0) share[k] = static_cast<float>(std::clamp(correlation / static_cast<double>(count), 0.0, 1.0));
    });

    // Every position (the excluded ones too) takes the weighed quality.
    for (size_t i = 0; i < L; ++i) {
        if (i >= frameQuality.size() || !std::isfinite(frameQuality[i])) continue;
        const double g = static_cast<double>(frameQuality[i]) - gMean;
        for (size_t k = 0; k < P; ++k) {
            if (!measurable[k] || share[k] >= 1.0f) continue;
            float& v = level.quality[i * P + k];
            const double predicted = mean[k] + slope[k] * g;
            v = static_cast<float>(predicted + static_cast<double>(share[k]) * (static_cast<double>(v) - predicted));
        }
    }
}

} // namespace fennik
