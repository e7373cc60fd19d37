// Engine/Session: FennikSession with a file for each of its passes (analysis,
// alignment points, local alignment, accumulation, results, derotation), the
// frame loader, batch runs and the comparison of stacks. Includes Engine and
// what Engine builds on (Compute, Files, Basics).

// The stack: local alignment, then per stacking percentage the choice of the
// frames each alignment point takes and of the background frames, their
// accumulation at the output scale (drizzle, kappa-sigma rejection) and the
// blend of the points' windows with the background, then the finishing of
// each stack.
//
// Every frame that any point or background of any stack uses is loaded once
// per pass; one command buffer per frame carries the launches of every stack,
// with at most three command buffers in flight. When the accumulators of all
// stacks do not fit the memory budget together, the stacks are accumulated
// in groups that do, one run of passes over the frames of each group; each
// stack's accumulators see the same launches in the same order either way.

#include "Engine/Session/FennikSession.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/CancellationError.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/MemoryBudget.hpp"
#include "Basics/NumberText.hpp"
#include "Compute/ComputeContext.hpp"
#include "Compute/KernelParams.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Engine/Session/PassCleanup.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <numeric>
#include <semaphore>
#include <stdexcept>
#include <string>

namespace fennik {

namespace {

// The accumulators of one stack.
struct Accumulators {
    BufferRef num, den, bgNum, bgDen;
    // Kappa-sigma statistics, only when rejection runs.
    BufferRef sq, mean, m2, w;
};

// A value of the debug line: the shortest text that reads back as the same
// float, with at least one digit after the point.
std::string debugNumber(float v) {
    std::string text = shortestText(v);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

void writeDebugFloats(const std::filesystem::path& folder, const std::string& name, const float* values,
                      size_t count) {
    try {
        writeFileAtomically(folder / name,
                            std::string_view(reinterpret_cast<const char*>(values), count * sizeof(float)));
    } catch (...) {
        // Debug images are a diagnostic: a failed write does not stop the stack.
    }
}


// Gives every pixel of the planar image that has no sample (`count` not above
// 0) the values of the nearest pixel that has one, nearest counted in steps
// to neighbouring pixels (edge neighbours taken before diagonal ones).
// Nothing changes when no pixel or every pixel has a sample.
//
// The background needs this at its border: a frame reaches no output pixel
// whose centre lies beyond its last pixel centre, which at a scale above 1 is
// the outer part of every edge pixel, and the frames' shifts widen that band
// on the side they point away from.
void extendToNearestSample(std::vector<float>& image, int64_t width, int64_t height, int64_t channels,
                           const float* count) {
    enum : uint8_t { missing, known, queued };
    const size_t plane = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<uint8_t> state(plane, missing);
    size_t knownCount = 0;
    for (size_t o = 0; o < plane; ++o)
        if (count[o] > 0) {
            state[o] = known;
            ++knownCount;
        }
    if (knownCount == 0 || knownCount == plane) return;

    static constexpr int steps[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {1, -1}, {-1, 1}, {1, 1}};
    const auto forNeighbours = [&](size_t o, auto&& visit) {
        const int64_t x = static_cast<int64_t>(o % static_cast<size_t>(width));
        const int64_t y = static_cast<int64_t>(o / static_cast<size_t>(width));
        for (const auto& [dx, dy] : steps) {
            const int64_t nx = x + dx, ny = y + dy;
            if (nx >= 0 && ny >= 0 && nx < width && ny < height && visit(static_cast<size_t>(ny * width + nx)))
                return;
        }
    };
    // One ring of missing pixels after the other, each pixel taking a known
    // neighbour from the rings before it; a ring becomes known only once it
    // is complete, so the values do not depend on the order within it.
    std::vector<size_t> ring;
    for (size_t o = 0; o < plane; ++o)
        if (state[o] == missing)
            forNeighbours(o, [&](size_t n) {
                if (state[n] != known) return false;
                ring.push_back(o);
                return true;
            });
    for (size_t o : ring) state[o] = queued;
    std::vector<size_t> next;
    while (!ring.empty()) {
        for (size_t o : ring)
            forNeighbours(o, [&](size_t n) {
                if (state[n] != known) return false;
                for (int64_t c = 0; c < channels; ++c)
                    image[static_cast<size_t>(c) * plane + o] = image[static_cast<size_t>(c) * plane + n];
                return true;
            });
        for (size_t o : ring) state[o] = known;
        next.clear();
        for (size_t o : ring)
            forNeighbours(o, [&](size_t n) {
                if (state[n] == missing) {
                    state[n] = queued;
                    next.push_back(n);
                }
                return false;
            });
        std::swap(ring, next);
    }
}

// The stacks first … end − 1, accumulated in one run of passes.
struct StackGroup {
    size_t first = 0, end = 0;
};

// `stacks` stacks in order in `count` groups (1 … stacks) of sizes as even
// as can be, the larger ones first.
std::vector<StackGroup> evenGroups(size_t stacks, size_t count) {
    std::vector<StackGroup> groups;
    size_t first = 0;
    for (size_t g = 0; g < count; ++g) {
        const size_t size = stacks / count + (g < stacks % count ? 1 : 0);
        groups.push_back({first, first + size});
        first += size;
    }
    return groups;
}

// The `stacks` stacks in order, in as few groups as fit `budget` bytes, of
// sizes as even as can be: all in one group when they fit together; when
// none fits, in as few as fit `ceiling` (the most the stack may hold). Throws
// when not even one stack at a time fits that.
std::vector<StackGroup> stackGroups(const FennikSession::StackMemory& memory, size_t stacks, uint64_t budget,
                                    uint64_t ceiling) {
    for (const uint64_t most : {std::min(budget, ceiling), ceiling})
        for (size_t count = 1; count <= stacks; ++count)
            if (memory.inGroups(stacks, count) <= most) return evenGroups(stacks, count);
    const uint64_t least = memory.inGroups(stacks, std::max<size_t>(stacks, 1));
    throw FennikError(L("Zu wenig Arbeitsspeicher für diesen Stack: %@ GB nötig, %@ GB verfügbar",
                        gigabytesText(least, true), gigabytesText(ceiling, false)));
}

// The positions taking part that a point or the background of a stack of
// `group` uses, ascending.
std::vector<int64_t> takingPartOf(const FennikSession::FrameSelection& selection, const StackGroup& group) {
    const auto inGroup = [&](size_t k) { return k >= group.first && k < group.end; };
    std::vector<int64_t> part;
    for (int64_t position : selection.takingPart) {
        const size_t t = static_cast<size_t>(position);
        bool used = false;
        for (size_t k = group.first; k < group.end && !used; ++k) used = selection.background[k][t] != 0;
        for (size_t i = 0; i < selection.points[t].size() && !used; ++i)
            used = inGroup(static_cast<size_t>(selection.points[t][i].first));
        if (used) part.push_back(position);
    }
    return part;
}

// MARK: Memory and groups

// The sizes of a stack: the source frame (W × H, C channels) and the output
// at the scale.
struct StackGeometry {
    int64_t W = 0, H = 0, C = 0;
    float scale = 1;
    int64_t outW = 0, outH = 0;
    // Floats of one output plane, and of all C planes.
    size_t plane = 0, planes = 0;
};

// What a stack makes, fixed before it reads a frame: the sizes, the
// percentages, the usable positions, whether rejection runs and the groups
// of stacks accumulated together.
struct StackPlan {
    StackGeometry size;
    std::vector<double> percents;
    std::vector<int64_t> usable;
    bool rejection = false;
    std::vector<StackGroup> groups;
};

// What the stack holds beside its accumulation: its two frame loaders, the
// local alignment and the frame selection.
void countBesideAccumulation(FennikSession::StackMemory& memory, const FennikSession& session,
                             const StackSettings& p, const std::vector<int64_t>& counts, size_t usable) {
    const FrameProcessor::Layout layout = FrameProcessor::layoutOf(*session.ser, p.noiseRobust);
    const uint64_t loader = FrameProcessor::bytesHeld(layout, session.calibration().get(), 4,
                                                      session.derotationInForce().has_value());
    const FennikSession::AlignmentMemory alignment = session.localAlignmentMemory(p);
    memory.held = saturatingSum(saturatingProduct({loader, 2}), alignment.tables);
    memory.aligning = alignment.working;
    memory.selecting =
        FennikSession::selectionMemory(counts, alignment.stackingPoints, session.frameIndices.size(), usable);
}

// What the stack holds follows from the output size, the finished size (the
// auto crop's box, which the session's reference fixes), the points and the
// frame counts alone, so a stack that cannot fit is refused (stackGroups
// throws) before the local alignment reads a frame. A budget given for the
// stack counts its accumulation alone.
StackPlan planStacks(const FennikSession& session, const StackSettings& p, int64_t W, int64_t H, int64_t C,
                     std::vector<int64_t> usable, const std::optional<uint64_t>& budget) {
    StackPlan plan;
    StackGeometry& size = plan.size;
    size.W = W;
    size.H = H;
    size.C = C;
    size.scale = static_cast<float>(p.scale);
    size.outW = std::max<int64_t>(std::lround(size.scale * static_cast<float>(W)), 1);
    size.outH = std::max<int64_t>(std::lround(size.scale * static_cast<float>(H)), 1);
    size.plane = static_cast<size_t>(size.outW) * static_cast<size_t>(size.outH);
    size.planes = size.plane * static_cast<size_t>(C);

    plan.percents = FennikSession::stackPercentages(p);
    const size_t K = plan.percents.size();
    plan.usable = std::move(usable);
    std::vector<int64_t> counts;
    for (double percent : plan.percents)
        counts.push_back(FennikSession::framesForPercent(percent, static_cast<int64_t>(plan.usable.size())));
    plan.rejection = p.sigmaClip > 0 && std::all_of(counts.begin(), counts.end(), [](int64_t n) { return n > 4; });
    int64_t resultW = size.outW, resultH = size.outH;
    if (const std::optional<FennikSession::ROI> box = session.finishingCrop(p, size.outW)) {
        const auto kept = StackResult::croppedRect(size.outW, size.outH, box->x, box->y, box->w, box->h);
        resultW = kept[2];
        resultH = kept[3];
    }
    FennikSession::StackMemory memory =
        FennikSession::stackMemory(size.outW, size.outH, C, plan.rejection, resultW, resultH);
    if (budget) {
        plan.groups = stackGroups(memory, K, *budget, *budget);
    } else {
        countBesideAccumulation(memory, session, p, counts, plan.usable.size());
        plan.groups = stackGroups(memory, K, memoryBudget(), session.passMemoryCeiling.value_or(memoryCeiling()));
    }
    return plan;
}

// MARK: Debug images

// With FENNIK_DEBUG_DIR set, the accumulators of the first stack, the local
// shifts and the points, written to that folder and reported on standard
// output.
void writeDebugImages(const Accumulators& first, const StackGeometry& size, const APLevel& level,
                      const std::vector<Shift2D>& shifts, size_t positions) {
    const char* debugDir = std::getenv("FENNIK_DEBUG_DIR");
    if (!debugDir) return;
    const std::filesystem::path folder(debugDir);
    const size_t plane = size.plane, planes = size.planes, Q = level.count();
    const std::string suffix = "_" + intText(size.outW) + "x" + intText(size.outH) + ".f32";
    writeDebugFloats(folder, "den" + suffix, first.den->contents<float>(), plane);
    writeDebugFloats(folder, "bgden" + suffix, first.bgDen->contents<float>(), plane);
    writeDebugFloats(folder, "num" + suffix, first.num->contents<float>(), planes);
    writeDebugFloats(folder, "bgnum" + suffix, first.bgNum->contents<float>(), planes);

    int64_t fallbacks = 0;
    std::vector<float> moved;
    for (size_t i = 0; i < positions; ++i)
        for (size_t q = 0; q < Q; ++q) {
            const Shift2D s = level.shifts[i * Q + q];
            const float dx = s.x - shifts[i].x, dy = s.y - shifts[i].y;
            if (dx == 0 && dy == 0)
                ++fallbacks;
            else
                moved.push_back(std::max(std::abs(dx), std::abs(dy)));
        }
    std::sort(moved.begin(), moved.end());
    const auto at = [&](double fraction) {
        if (moved.empty()) return 0.0f;
        return moved[static_cast<size_t>(std::floor(static_cast<double>(moved.size() - 1) * fraction))];
    };
    const std::string line = "DEBUG local shifts: fallback " + intText(fallbacks) + "/" +
                             intText(static_cast<int64_t>(positions * Q)) + ", |d| p50 " + debugNumber(at(0.5)) +
                             " p90 " + debugNumber(at(0.9)) + " p99 " + debugNumber(at(0.99)) + " max " +
                             debugNumber(moved.empty() ? 0.0f : moved.back()) + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);

    std::vector<float> corners;
    for (const AlignmentPoint& a : level.aps) {
        corners.push_back(static_cast<float>(a.x));
        corners.push_back(static_cast<float>(a.y));
    }
    writeDebugFloats(folder, "aps.f32", corners.data(), corners.size());
}

// MARK: Blend

// The background mean first, carried out to the pixels no background frame
// reaches; then the points' windows over it, the background weighing 0.02 per
// frame of a point.
std::vector<float> blend(const Accumulators& a, int64_t frames, const StackGeometry& size) {
    const int64_t outW = size.outW, outH = size.outH, C = size.C;
    const size_t plane = size.plane;
    const float b = 0.02f * static_cast<float>(frames);
    const float* num = a.num->contents<float>();
    const float* den = a.den->contents<float>();
    const float* bgNum = a.bgNum->contents<float>();
    const float* bgDen = a.bgDen->contents<float>();
    std::vector<float> blended(size.planes);
    tbb::parallel_for(int64_t(0), outH, [&](int64_t y) {
        for (size_t o = static_cast<size_t>(y * outW); o < static_cast<size_t>((y + 1) * outW); ++o)
            for (int64_t c = 0; c < C; ++c) {
                const size_t i = static_cast<size_t>(c) * plane + o;
                blended[i] = bgDen[o] > 0 ? bgNum[i] / bgDen[o] : 0.0f;
            }
    });
    extendToNearestSample(blended, outW, outH, C, bgDen);
    tbb::parallel_for(int64_t(0), outH, [&](int64_t y) {
        for (size_t o = static_cast<size_t>(y * outW); o < static_cast<size_t>((y + 1) * outW); ++o)
            for (int64_t c = 0; c < C; ++c) {
                const size_t i = static_cast<size_t>(c) * plane + o;
                blended[i] = (b * blended[i] + num[i]) / (b + den[o]);
            }
    });
    return blended;
}

// MARK: Accumulation

// The frames a group of stacks loads, and how many the groups before it
// loaded (its share of the progress follows from both).
struct GroupFrames {
    std::vector<int64_t> takingPart;
    size_t before = 0;
};

// The accumulation of the stacks over the frames they take, group by group:
// the accumulators of each stack (made for its group, released once it is
// finished), the frames of each group and what every launch gets.
class Accumulation {
public:
    Accumulation(ComputeContext& ctx, FrameProcessor& loader, PassCleanup& cleanup,
                 const FennikSession::Progress& progress, const StackSettings& p, const StackPlan& plan,
                 const LocalAlignment& aligned, const FennikSession::FrameSelection& selection,
                 const std::vector<int64_t>& frameIndices, const std::vector<Shift2D>& shifts);

    // The accumulators of the stacks of group g made and filled: one plain
    // pass, or with rejection the pass with the sums of squares, the
    // statistics and the pass that rejects.
    void accumulate(size_t g);
    const Accumulators& first() const { return acc_.front(); }
    // Stack k blended, as the raw stack to finish.
    StackResult blended(size_t k) const;
    void release(size_t k) { acc_[k] = Accumulators{}; }

private:
    void makeAccumulators(Accumulators& a) const;
    // One pass over the frames `takingPart` (ascending positions) with the
    // launches of the stacks of `group`; mode 0 plain, 1 plain with the sums
    // of squares, 2 with rejection (no background launches).
    void pass(const StackGroup& group, const std::vector<int64_t>& takingPart, uint32_t mode, double progressFrom,
              double progressSpan);
    // The launches of one frame (position t) for stack k.
    void encodeBackground(ComputeEncoder& encoder, Accumulators& a, size_t t) const;
    void encodePoints(ComputeEncoder& encoder, Accumulators& a, size_t t, size_t k, uint32_t mode) const;
    // The statistics the rejection pass reads.
    void rejectionStatistics(Accumulators& a) const;

    ComputeContext& ctx_;
    FrameProcessor& loader_;
    PassCleanup& cleanup_;
    const FennikSession::Progress& progress_;
    const StackPlan& plan_;
    const StackGeometry& size_;
    const APLevel& level_;
    const std::vector<float>& frameGains_;
    const FennikSession::FrameSelection& selection_;
    const std::vector<int64_t>& frameIndices_;
    const std::vector<Shift2D>& shifts_;
    const size_t Q_;

    // Bound in place of the statistics in the plain pass.
    const BufferRef dummy_;
    std::vector<Accumulators> acc_;
    // Box side of the point launches.
    const int64_t side_;
    const float kappa_;
    // 0: bilinear sampling.
    const float pixfrac_;
    const std::string stage_;
    std::vector<GroupFrames> groups_;
    size_t totalFrames_ = 0;
};

Accumulation::Accumulation(ComputeContext& ctx, FrameProcessor& loader, PassCleanup& cleanup,
                           const FennikSession::Progress& progress, const StackSettings& p, const StackPlan& plan,
                           const LocalAlignment& aligned, const FennikSession::FrameSelection& selection,
                           const std::vector<int64_t>& frameIndices, const std::vector<Shift2D>& shifts)
    : ctx_(ctx), loader_(loader), cleanup_(cleanup), progress_(progress), plan_(plan), size_(plan.size),
      level_(aligned.stacking()), frameGains_(aligned.frameGains), selection_(selection), frameIndices_(frameIndices),
      shifts_(shifts), Q_(level_.count()), dummy_(Buffer::make(4)), acc_(plan.percents.size()),
      side_(static_cast<int64_t>(std::ceil(size_.scale * static_cast<float>(level_.apSize))) + 1),
      kappa_(static_cast<float>(p.sigmaClip)),
      pixfrac_(p.drizzle && p.scale > 1 ? static_cast<float>(p.pixfrac) : 0.0f), stage_(L("Stacken")) {
    // Each group loads only the frames its stacks use, and takes its share
    // of the progress by their count.
    for (const StackGroup& group : plan.groups) {
        groups_.push_back({takingPartOf(selection, group), totalFrames_});
        totalFrames_ += groups_.back().takingPart.size();
    }
}

void Accumulation::accumulate(size_t g) {
    const StackGroup& group = plan_.groups[g];
    const std::vector<int64_t>& takingPart = groups_[g].takingPart;
    for (size_t k = group.first; k < group.end; ++k) makeAccumulators(acc_[k]);
    const double total = static_cast<double>(totalFrames_);
    const double from = 0.5 + 0.5 * static_cast<double>(groups_[g].before) / total;
    const double span = 0.5 * static_cast<double>(takingPart.size()) / total;
    if (!plan_.rejection) {
        pass(group, takingPart, 0, from, span);
    } else {
        pass(group, takingPart, 1, from, span / 2);
        for (size_t k = group.first; k < group.end; ++k) rejectionStatistics(acc_[k]);
        pass(group, takingPart, 2, from + span / 2, span / 2);
    }
}

StackResult Accumulation::blended(size_t k) const {
    const int64_t frames = selection_.counts[k];
    return StackResult(plan_.percents[k], frames, size_.outW, size_.outH, size_.C, blend(acc_[k], frames, size_));
}

void Accumulation::makeAccumulators(Accumulators& a) const {
    a.num = Buffer::make(size_.planes * sizeof(float));
    a.den = Buffer::make(size_.plane * sizeof(float));
    a.bgNum = Buffer::make(size_.planes * sizeof(float));
    a.bgDen = Buffer::make(size_.plane * sizeof(float));
    if (plan_.rejection) {
        a.sq = Buffer::make(size_.plane * sizeof(float));
        a.mean = Buffer::make(size_.plane * sizeof(float));
        a.m2 = Buffer::make(size_.plane * sizeof(float));
        a.w = Buffer::make(size_.plane * sizeof(float));
    }
}

void Accumulation::pass(const StackGroup& group, const std::vector<int64_t>& takingPart, uint32_t mode,
                        double progressFrom, double progressSpan) {
    std::vector<int> takingFrames;
    takingFrames.reserve(takingPart.size());
    for (int64_t t : takingPart) takingFrames.push_back(static_cast<int>(frameIndices_[static_cast<size_t>(t)]));
    loader_.prefetch(takingFrames, 4);
    std::counting_semaphore<3> inFlight(3);
    std::mutex errorLock;
    std::exception_ptr failure;
    const size_t T = takingPart.size();
    // However the pass ends, its command buffers have run (their handlers
    // use the semaphore above) and its read-ahead is stopped.
    const auto end = [&] {
        cleanup_.work.settle();
        loader_.stopPrefetch();
    };
    try {
        for (size_t j = 0; j < T; ++j) {
            const size_t t = static_cast<size_t>(takingPart[j]);
            CommandBufferRef commandBuffer = ctx_.makeCommandBuffer();
            if (!loader_.encodeLoad(commandBuffer, takingFrames[j], false, false))
                throw frameNoLongerReadable(takingFrames[j]);
            ComputeEncoder encoder = commandBuffer->makeComputeEncoder();
            for (size_t k = group.first; k < group.end; ++k) {
                if (selection_.background[k][t] && mode != 2) encodeBackground(encoder, acc_[k], t);
                encodePoints(encoder, acc_[k], t, k, mode);
            }
            encoder.endEncoding();
            inFlight.acquire();
            // The frame's selection buffers go with the command buffer's
            // bindings once it has run.
            commandBuffer->addCompletedHandler([&inFlight, &errorLock, &failure](CommandBuffer& done) {
                if (std::exception_ptr error = done.failure()) {
                    std::lock_guard guard(errorLock);
                    if (!failure) failure = std::move(error);
                }
                inFlight.release();
            });
            commandBuffer->commit();
            cleanup_.work.last = commandBuffer;

            cleanup_.counter.set(static_cast<int64_t>(j + 1), static_cast<int64_t>(T));
            if (j % 2 == 0 &&
                !progress_(stage_, progressFrom + progressSpan * static_cast<double>(j) / static_cast<double>(T)))
                throw CancellationError();
        }
    } catch (...) {
        end();
        throw;
    }
    end();
    std::lock_guard guard(errorLock);
    if (failure) std::rethrow_exception(failure);
}

void Accumulation::encodeBackground(ComputeEncoder& encoder, Accumulators& a, size_t t) const {
    const AccParams params{static_cast<uint32_t>(size_.W), static_cast<uint32_t>(size_.H),
                           static_cast<uint32_t>(size_.C), static_cast<uint32_t>(size_.outW),
                           static_cast<uint32_t>(size_.outH), size_.scale, 0, 1.0f, frameGains_[t], 0, 0.0f, 0.0f};
    const Shift2D g = shifts_[t];
    const KernelFloat2 shift{g.x, g.y};
    encoder.setBuffer(loader_.img(), 0);
    encoder.setBuffer(a.bgNum, 1);
    encoder.setBuffer(a.bgDen, 2);
    encoder.setBytes(params, 3);
    encoder.setBytes(shift, 4);
    ctx_.dispatchGrid(encoder, "accumulateGlobal", size_.outW, size_.outH);
}

void Accumulation::encodePoints(ComputeEncoder& encoder, Accumulators& a, size_t t, size_t k, uint32_t mode) const {
    std::vector<APSelection> records;
    std::vector<float> gains;
    for (const auto& [stackIndex, q] : selection_.points[t]) {
        if (static_cast<size_t>(stackIndex) != k) continue;
        const AlignmentPoint corner = level_.aps[static_cast<size_t>(q)];
        const Shift2D s = level_.shifts[t * Q_ + static_cast<size_t>(q)];
        records.push_back({static_cast<float>(corner.x), static_cast<float>(corner.y), s.x, s.y});
        gains.push_back(level_.gains[t * Q_ + static_cast<size_t>(q)]);
    }
    if (records.empty()) return;
    const AccParams params{static_cast<uint32_t>(size_.W), static_cast<uint32_t>(size_.H),
                           static_cast<uint32_t>(size_.C), static_cast<uint32_t>(size_.outW),
                           static_cast<uint32_t>(size_.outH), size_.scale, static_cast<uint32_t>(level_.apSize),
                           1.0f, 1.0f, mode, kappa_, pixfrac_};
    encoder.setBuffer(loader_.img(), 0);
    encoder.setBuffer(a.num, 1);
    encoder.setBuffer(a.den, 2);
    encoder.setBytes(params, 3);
    encoder.setBuffer(Buffer::make(records.data(), records.size() * sizeof(APSelection)), 4);
    encoder.setBuffer(Buffer::make(gains.data(), gains.size() * sizeof(float)), 5);
    const bool sigma = mode != 0;
    encoder.setBuffer(sigma ? a.sq : dummy_, 6);
    encoder.setBuffer(sigma ? a.mean : dummy_, 7);
    encoder.setBuffer(sigma ? a.m2 : dummy_, 8);
    encoder.setBuffer(sigma ? a.w : dummy_, 9);
    ctx_.dispatchGrid(encoder, "accumulateAP", side_, side_, static_cast<int64_t>(records.size()));
}

// The weighted mean luma and mean squared luma of each pixel, for the
// rejection pass; the points' sums start again from zero.
void Accumulation::rejectionStatistics(Accumulators& a) const {
    const int64_t outW = size_.outW, C = size_.C;
    const size_t plane = size_.plane;
    float* num = a.num->contents<float>();
    float* den = a.den->contents<float>();
    const float* sq = a.sq->contents<float>();
    float* mean = a.mean->contents<float>();
    float* m2 = a.m2->contents<float>();
    float* w = a.w->contents<float>();
    tbb::parallel_for(int64_t(0), size_.outH, [&](int64_t y) {
        for (size_t o = static_cast<size_t>(y * outW); o < static_cast<size_t>((y + 1) * outW); ++o) {
            w[o] = den[o];
            if (den[o] > 0) {
                float sum = 0;
                for (int64_t c = 0; c < C; ++c) sum += num[static_cast<size_t>(c) * plane + o];
                mean[o] = sum / static_cast<float>(C) / den[o];
                m2[o] = sq[o] / den[o];
            } else {
                mean[o] = 0;
                m2[o] = 0;
            }
        }
    });
    std::fill_n(num, size_.planes, 0.0f);
    std::fill_n(den, size_.plane, 0.0f);
}

} // namespace

std::vector<double> FennikSession::stackPercentages(const StackSettings& settings) {
    return settings.stackPercents.empty() ? std::vector<double>{50.0} : settings.stackPercents;
}

int64_t FennikSession::framesForPercent(double percent, int64_t usableCount) {
    const double n = std::round(percent * static_cast<double>(usableCount) / 100.0);
    const double limited = std::isfinite(n) ? std::min(n, static_cast<double>(usableCount)) : 1.0;
    return std::max<int64_t>(static_cast<int64_t>(limited), 1);
}

FennikSession::FrameSelection FennikSession::selectFrames(const std::vector<int64_t>& usable,
                                                          const std::vector<float>& localQuality, size_t pointCount,
                                                          size_t positions, const std::vector<double>& percents) {
    FrameSelection selection;
    const int64_t N = static_cast<int64_t>(usable.size());
    for (double p : percents) selection.counts.push_back(framesForPercent(p, N));
    selection.points.resize(positions);
    selection.background.assign(percents.size(), std::vector<uint8_t>(positions, 0));

    // A NaN quality ranks below every number, so the order stays a strict one.
    const auto key = [&](int64_t position, size_t q) {
        const float v = localQuality[static_cast<size_t>(position) * pointCount + q];
        return std::isnan(v) ? -std::numeric_limits<float>::infinity() : v;
    };
    // Chained from point to point, the order at point q is that of the
    // qualities at q, then at q − 1, … back to point 0, then of `usable`.
    // Only which frames are a point's best counts matters, not their order:
    // where no two frames of equal quality straddle the cut of any stack they
    // are the same however ties are ordered, so the points are ranked one by
    // one, in parallel; a point with a tie at a cut is ranked again with the
    // qualities of the points before it. Ties that reach further back than
    // `reach` points (a capture of many equal qualities) are left to the
    // chain itself.
    constexpr size_t reach = 64;
    const size_t best = static_cast<size_t>(std::min<int64_t>(
        N, selection.counts.empty() ? 0 : *std::max_element(selection.counts.begin(), selection.counts.end())));
    std::vector<int32_t> chosen(pointCount * best);  // positions, as the selection holds them
    std::atomic<bool> tooDeep = false;
    tbb::parallel_for(tbb::blocked_range<size_t>(0, pointCount, 16), [&](const tbb::blocked_range<size_t>& r) {
        std::vector<float> keys(static_cast<size_t>(N));
        std::vector<int64_t> at(static_cast<size_t>(N));
        for (size_t q = r.begin(); q != r.end() && !tooDeep.load(std::memory_order_relaxed); ++q) {
            for (size_t i = 0; i < keys.size(); ++i) keys[i] = key(usable[i], q);
            std::iota(at.begin(), at.end(), int64_t(0));
            std::sort(at.begin(), at.end(), [&](int64_t a, int64_t b) {
                const float ka = keys[static_cast<size_t>(a)], kb = keys[static_cast<size_t>(b)];
                return ka > kb || (ka == kb && a < b);
            });
            const auto keyAt = [&](int64_t n) { return keys[static_cast<size_t>(at[static_cast<size_t>(n)])]; };
            bool tied = false;
            for (int64_t n : selection.counts) tied = tied || (n < N && keyAt(n - 1) == keyAt(n));
            if (tied)
                std::sort(at.begin(), at.end(), [&](int64_t a, int64_t b) {
                    const float ka = keys[static_cast<size_t>(a)], kb = keys[static_cast<size_t>(b)];
                    if (ka != kb) return ka > kb;
                    const int64_t pa = usable[static_cast<size_t>(a)], pb = usable[static_cast<size_t>(b)];
                    for (size_t back = 1; back <= q; ++back) {
                        if (back > reach) {
                            tooDeep = true;
                            break;
                        }
                        const float qa = key(pa, q - back), qb = key(pb, q - back);
                        if (qa != qb) return qa > qb;
                    }
                    return a < b;
                });
            for (size_t j = 0; j < best; ++j)
                chosen[q * best + j] = static_cast<int32_t>(usable[static_cast<size_t>(at[j])]);
        }
    });
    const auto take = [&](size_t q, const auto* ranked) {
        for (size_t k = 0; k < percents.size(); ++k)
            for (int64_t j = 0; j < selection.counts[k] && j < N; ++j)
                selection.points[static_cast<size_t>(ranked[j])].emplace_back(static_cast<int32_t>(k),
                                                                               static_cast<int32_t>(q));
    };
    if (!tooDeep) {
        for (size_t q = 0; q < pointCount; ++q) take(q, chosen.data() + q * best);
    } else {
        std::vector<int64_t> working = usable;
        for (size_t q = 0; q < pointCount; ++q) {
            std::stable_sort(working.begin(), working.end(),
                             [&](int64_t a, int64_t b) { return key(a, q) > key(b, q); });
            take(q, working.data());
        }
    }
    for (size_t k = 0; k < percents.size(); ++k)
        for (int64_t j = 0; j < selection.counts[k] && j < N; ++j)
            selection.background[k][static_cast<size_t>(usable[static_cast<size_t>(j)])] = 1;
    for (size_t t = 0; t < positions; ++t) {
        bool part = !selection.points[t].empty();
        for (size_t k = 0; k < percents.size() && !part; ++k) part = selection.background[k][t] != 0;
        if (part) selection.takingPart.push_back(static_cast<int64_t>(t));
    }
    return selection;
}

FennikSession::StackMemory FennikSession::stackMemory(int64_t outWidth, int64_t outHeight, int64_t channels,
                                                      bool rejection, int64_t resultWidth, int64_t resultHeight) {
    const auto side = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
    const uint64_t C = side(channels);
    const uint64_t plane = saturatingProduct({side(outWidth), side(outHeight), sizeof(float)});
    StackMemory memory;
    memory.image = saturatingProduct({plane, C});
    // num and bgNum of every channel, den and bgDen; sq, mean, m2 and w.
    memory.perStack =
        saturatingSum(saturatingProduct({memory.image, 2}), saturatingProduct({plane, rejection ? 6u : 2u}));
    memory.result = saturatingProduct({side(resultWidth), side(resultHeight), C, sizeof(float)});
    return memory;
}

uint64_t FennikSession::StackMemory::need(size_t group, size_t before) const {
    // The accumulators of the group, the results finished so far, and the
    // stack being finished: its blended image and, counted at the result's
    // size, its finished copy (the crop, or the plane that channel
    // registration copies).
    const uint64_t accumulation = saturatingSum(saturatingProduct({perStack, static_cast<uint64_t>(group)}),
                                                saturatingProduct({result, static_cast<uint64_t>(before)}));
    // Beside it the loaders and tables, and the selection, which comes after
    // the alignment's working buffers are let go.
    const uint64_t after = saturatingSum(selecting, saturatingSum(accumulation, saturatingSum(image, result)));
    return saturatingSum(held, std::max(aligning, after));
}

uint64_t FennikSession::selectionMemory(const std::vector<int64_t>& counts, size_t points, size_t positions,
                                        size_t usable) {
    uint64_t perPoint = 0, most = 0;
    for (int64_t n : counts) {
        const uint64_t frames = static_cast<uint64_t>(std::clamp<int64_t>(n, 0, static_cast<int64_t>(usable)));
        perPoint = saturatingSum(perPoint, frames);
        most = std::max(most, frames);
    }
    const uint64_t pairs = saturatingProduct({perPoint, points, 2 * sizeof(std::pair<int32_t, int32_t>)});
    const uint64_t chosen = saturatingProduct({most, points, sizeof(int32_t)});
    const uint64_t lists = saturatingProduct({positions, sizeof(std::vector<std::pair<int32_t, int32_t>>) +
                                                             counts.size() + sizeof(int64_t)});
    return saturatingSum(pairs, saturatingSum(chosen, lists));
}

uint64_t FennikSession::StackMemory::inGroups(size_t stacks, size_t groups) const {
    uint64_t most = 0;
    for (const StackGroup& g : evenGroups(stacks, std::clamp<size_t>(groups, 1, std::max<size_t>(stacks, 1))))
        most = std::max(most, need(g.end - g.first, g.first));
    return most;
}

std::vector<StackResult> FennikSession::stack(const Progress& givenProgress) {
    const Progress progress = givenProgress ? givenProgress : [](const std::string&, double) { return true; };
    stepCounter->reset();
    PassCleanup cleanup{*stepCounter, nullptr, nullptr, {}};

    const StackSettings p = processingSettings();
    if (!analyzed) throw FennikError(L("Erst analysieren"));
    if (aps.empty()) throw FennikError(L("Keine Alignment-Punkte gesetzt"));
    const StackPlan plan = planStacks(*this, p, width(), height(), channels(), usable(), stackMemoryBudget);

    // The derotation of this stack is the one in force now, for both loaders.
    const std::optional<DerotationModel> derotation = derotationInForce();
    cleanup.a = makeProcessor(p.noiseRobust, derotation);
    cleanup.b = makeProcessor(p.noiseRobust, derotation);
    const LocalAlignment aligned = alignLocally(progress, cleanup.a, cleanup.b);
    if (plan.usable.empty()) throw FennikError(L("Alle Frames sind ausgeschlossen"));

    const APLevel& level = aligned.stacking();
    const FrameSelection selection =
        selectFrames(plan.usable, level.quality, level.count(), frameIndices.size(), plan.percents);

    Accumulation accumulation(*ctx, *cleanup.a, cleanup, progress, p, plan, aligned, selection, frameIndices, shifts);
    std::vector<StackResult> results;
    for (size_t g = 0; g < plan.groups.size(); ++g) {
        accumulation.accumulate(g);
        if (g == 0) writeDebugImages(accumulation.first(), plan.size, level, shifts, frameIndices.size());
        for (size_t k = plan.groups[g].first; k < plan.groups[g].end; ++k) {
            results.push_back(finishStack(accumulation.blended(k), p));
            accumulation.release(k);
        }
    }
    progress(L("Fertig"), 1.0);
    return results;
}

} // namespace fennik
