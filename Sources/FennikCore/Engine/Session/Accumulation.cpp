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

uint64_t saturatingProduct(std::initializer_list<uint64_t> factors) {
    uint64_t product = 1;
    for (uint64_t f : factors)
        if (__builtin_mul_overflow(product, f, &product)) return std::numeric_limits<uint64_t>::max();
    return product;
}

uint64_t saturatingSum(uint64_t a, uint64_t b) {
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<uint64_t>::max() : sum;
}

// Bytes as gigabytes with one decimal, rounded up for a need and down for
// what is available, so that a need above what is available never reads as
// the same figure.
std::string gigabytes(uint64_t bytes, bool roundUp) {
    const double tenths = static_cast<double>(bytes) / 1e8;
    return fixedText((roundUp ? std::ceil(tenths) : std::floor(tenths)) / 10.0, 1);
}

// The stacks first … end − 1, accumulated in one run of passes.
struct StackGroup {
    size_t first = 0, end = 0;
};

// The `stacks` stacks in order, in as few groups as fit `budget` bytes, of
// sizes as even as can be: all in one group when they fit together. Throws
// when not even one stack fits.
std::vector<StackGroup> stackGroups(const FennikSession::StackMemory& memory, size_t stacks, uint64_t budget) {
    if (memory.need(1) > budget)
        throw FennikError(L("Zu wenig Arbeitsspeicher für diesen Stack: %@ GB nötig, %@ GB verfügbar",
                            gigabytes(memory.need(1), true), gigabytes(budget, false)));
    size_t most = 1;
    while (most < stacks && memory.need(most + 1) <= budget) ++most;
    const size_t count = (stacks + most - 1) / most;
    std::vector<StackGroup> groups;
    size_t first = 0;
    for (size_t g = 0; g < count; ++g) {
        const size_t size = stacks / count + (g < stacks % count ? 1 : 0);
        groups.push_back({first, first + size});
        first += size;
    }
    return groups;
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

} // namespace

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
                                                      bool rejection, size_t stacks) {
    const uint64_t plane = saturatingProduct(
        {static_cast<uint64_t>(std::max<int64_t>(outWidth, 0)), static_cast<uint64_t>(std::max<int64_t>(outHeight, 0)),
         sizeof(float)});
    const uint64_t image = saturatingProduct({plane, static_cast<uint64_t>(std::max<int64_t>(channels, 0))});
    StackMemory memory;
    // num and bgNum of every channel, den and bgDen; sq, mean, m2 and w.
    memory.perStack = saturatingSum(saturatingProduct({image, 2}), saturatingProduct({plane, rejection ? 6u : 2u}));
    memory.shared = saturatingProduct({image, static_cast<uint64_t>(stacks) + 1});
    return memory;
}

uint64_t FennikSession::StackMemory::need(size_t group) const {
    return saturatingSum(saturatingProduct({perStack, static_cast<uint64_t>(group)}), shared);
}

std::vector<StackResult> FennikSession::stack(const Progress& givenProgress) {
    const Progress progress = givenProgress ? givenProgress : [](const std::string&, double) { return true; };
    stepCounter->reset();
    PassCleanup cleanup{*stepCounter, nullptr, nullptr, {}};

    const StackSettings p = processingSettings();
    if (!analyzed) throw FennikError(L("Erst analysieren"));
    if (aps.empty()) throw FennikError(L("Keine Alignment-Punkte gesetzt"));

    // MARK: Memory

    // What the accumulation holds follows from the output size and the
    // frame counts alone, so a stack that cannot fit is refused before the
    // local alignment reads a frame.
    const int64_t W = width(), H = height();
    const int64_t C = channels();
    const float scale = static_cast<float>(p.scale);
    const int64_t outW = std::max<int64_t>(std::lround(scale * static_cast<float>(W)), 1);
    const int64_t outH = std::max<int64_t>(std::lround(scale * static_cast<float>(H)), 1);
    const size_t plane = static_cast<size_t>(outW) * static_cast<size_t>(outH);
    const size_t planes = plane * static_cast<size_t>(C);

    const std::vector<double> percents = p.stackPercents.empty() ? std::vector<double>{50.0} : p.stackPercents;
    const size_t K = percents.size();
    const std::vector<int64_t> use = usable();
    std::vector<int64_t> counts;
    for (double percent : percents) counts.push_back(framesForPercent(percent, static_cast<int64_t>(use.size())));
    const bool rejection =
        p.sigmaClip > 0 && std::all_of(counts.begin(), counts.end(), [](int64_t n) { return n > 4; });
    const std::vector<StackGroup> groups =
        stackGroups(stackMemory(outW, outH, C, rejection, K), K, stackMemoryBudget.value_or(memoryBudget()));

    // The derotation of this stack is the one in force now, for both loaders.
    const std::optional<DerotationModel> derotation = derotationInForce();
    cleanup.a = makeProcessor(p.noiseRobust, derotation);
    cleanup.b = makeProcessor(p.noiseRobust, derotation);
    FrameProcessor& A = *cleanup.a;

    const LocalAlignment aligned = alignLocally(progress, cleanup.a, cleanup.b);
    if (use.empty()) throw FennikError(L("Alle Frames sind ausgeschlossen"));

    // MARK: Selection

    const APLevel& level = aligned.stacking();
    const size_t Q = level.count();
    const size_t positions = frameIndices.size();
    const FrameSelection selection = selectFrames(use, level.quality, Q, positions, percents);

    // MARK: Accumulation set-up

    const BufferRef dummy = Buffer::make(4);
    std::vector<Accumulators> acc(K);
    const auto makeAccumulators = [&](Accumulators& a) {
        a.num = Buffer::make(planes * sizeof(float));
        a.den = Buffer::make(plane * sizeof(float));
        a.bgNum = Buffer::make(planes * sizeof(float));
        a.bgDen = Buffer::make(plane * sizeof(float));
        if (rejection) {
            a.sq = Buffer::make(plane * sizeof(float));
            a.mean = Buffer::make(plane * sizeof(float));
            a.m2 = Buffer::make(plane * sizeof(float));
            a.w = Buffer::make(plane * sizeof(float));
        }
    };
    const int64_t apSide = level.apSize;
    const int64_t m = static_cast<int64_t>(std::ceil(scale * static_cast<float>(apSide))) + 1;
    const float pixfrac = p.drizzle && p.scale > 1 ? static_cast<float>(p.pixfrac) : 0.0f;

    // One pass over the frames `takingPart` (ascending positions) with the
    // launches of the stacks of `group`.
    const std::string stage = L("Stacken");
    const auto accumulatePass = [&](const StackGroup& group, const std::vector<int64_t>& takingPart, uint32_t mode,
                                    double progressFrom, double progressSpan) {
        std::vector<int> takingFrames;
        takingFrames.reserve(takingPart.size());
        for (int64_t t : takingPart) takingFrames.push_back(static_cast<int>(frameIndices[static_cast<size_t>(t)]));
        A.prefetch(takingFrames, 4);
        std::counting_semaphore<3> inFlight(3);
        std::mutex errorLock;
        std::exception_ptr failure;
        const size_t T = takingPart.size();
        // However the pass ends, its command buffers have run (their handlers
        // use the semaphore above) and its read-ahead is stopped.
        struct PassEnd {
            PassCleanup& cleanup;
            FrameProcessor& loader;
            PassEnd(PassCleanup& c, FrameProcessor& l) : cleanup(c), loader(l) {}
            PassEnd(const PassEnd&) = delete;
            PassEnd& operator=(const PassEnd&) = delete;
            ~PassEnd() {
                cleanup.work.settle();
                loader.stopPrefetch();
            }
        };
        std::optional<PassEnd> passEnd;
        passEnd.emplace(cleanup, A);

        for (size_t j = 0; j < T; ++j) {
            const size_t t = static_cast<size_t>(takingPart[j]);
            CommandBufferRef commandBuffer = ctx->makeCommandBuffer();
            if (!A.encodeLoad(commandBuffer, takingFrames[j], false, false))
                throw frameNoLongerReadable(takingFrames[j]);
            ComputeEncoder encoder = commandBuffer->makeComputeEncoder();
            for (size_t k = group.first; k < group.end; ++k) {
                Accumulators& a = acc[k];
                if (selection.background[k][t] && mode != 2) {
                    const AccParams params{static_cast<uint32_t>(W), static_cast<uint32_t>(H),
                                           static_cast<uint32_t>(C), static_cast<uint32_t>(outW),
                                           static_cast<uint32_t>(outH), scale, 0, 1.0f, aligned.frameGains[t],
                                           0, 0.0f, 0.0f};
                    const Shift2D g = shifts[t];
                    const KernelFloat2 shift{g.x, g.y};
                    encoder.setBuffer(A.img(), 0);
                    encoder.setBuffer(a.bgNum, 1);
                    encoder.setBuffer(a.bgDen, 2);
                    encoder.setBytes(params, 3);
                    encoder.setBytes(shift, 4);
                    ctx->dispatchGrid(encoder, "accumulateGlobal", outW, outH);
                }
                std::vector<APSelection> records;
                std::vector<float> gains;
                for (const auto& [stackIndex, q] : selection.points[t]) {
                    if (static_cast<size_t>(stackIndex) != k) continue;
                    const AlignmentPoint corner = level.aps[static_cast<size_t>(q)];
                    const Shift2D s = level.shifts[t * Q + static_cast<size_t>(q)];
                    records.push_back({static_cast<float>(corner.x), static_cast<float>(corner.y), s.x, s.y});
                    gains.push_back(level.gains[t * Q + static_cast<size_t>(q)]);
                }
                if (records.empty()) continue;
                const AccParams params{static_cast<uint32_t>(W), static_cast<uint32_t>(H), static_cast<uint32_t>(C),
                                       static_cast<uint32_t>(outW), static_cast<uint32_t>(outH), scale,
                                       static_cast<uint32_t>(apSide), 1.0f, 1.0f, mode,
                                       static_cast<float>(p.sigmaClip), pixfrac};
                encoder.setBuffer(A.img(), 0);
                encoder.setBuffer(a.num, 1);
                encoder.setBuffer(a.den, 2);
                encoder.setBytes(params, 3);
                encoder.setBuffer(Buffer::make(records.data(), records.size() * sizeof(APSelection)), 4);
                encoder.setBuffer(Buffer::make(gains.data(), gains.size() * sizeof(float)), 5);
                const bool sigma = mode != 0;
                encoder.setBuffer(sigma ? a.sq : dummy, 6);
                encoder.setBuffer(sigma ? a.mean : dummy, 7);
                encoder.setBuffer(sigma ? a.m2 : dummy, 8);
                encoder.setBuffer(sigma ? a.w : dummy, 9);
                ctx->dispatchGrid(encoder, "accumulateAP", m, m, static_cast<int64_t>(records.size()));
            }
            encoder.endEncoding();
            inFlight.acquire();
            // The frame's selection buffers go with the command buffer's
            // bindings once it has run.
            commandBuffer->addCompletedHandler([&inFlight, &errorLock, &failure](CommandBuffer& done) {
                if (std::exception_ptr error = done.failure()) {
                    std::lock_guard guard(errorLock);
                    if (!failure) failure = error;
                }
                inFlight.release();
            });
            commandBuffer->commit();
            cleanup.work.last = commandBuffer;

            stepCounter->set(static_cast<int64_t>(j + 1), static_cast<int64_t>(T));
            if (j % 2 == 0 &&
                !progress(stage, progressFrom + progressSpan * static_cast<double>(j) / static_cast<double>(T))) {
                passEnd.reset();
                throw CancellationError();
            }
        }
        passEnd.reset();
        std::lock_guard guard(errorLock);
        if (failure) std::rethrow_exception(failure);
    };

    // The weighted mean luma and mean squared luma of each pixel, for the
    // rejection pass; the points' sums start again from zero.
    const auto prepareRejection = [&](Accumulators& a) {
        float* num = a.num->contents<float>();
        float* den = a.den->contents<float>();
        const float* sq = a.sq->contents<float>();
        float* mean = a.mean->contents<float>();
        float* m2 = a.m2->contents<float>();
        float* w = a.w->contents<float>();
        tbb::parallel_for(int64_t(0), outH, [&](int64_t y) {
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
        std::fill_n(num, planes, 0.0f);
        std::fill_n(den, plane, 0.0f);
    };

    // The accumulators of the first stack, the local shifts and the points,
    // written to `folder` and reported on standard output.
    const auto writeDebugImages = [&](const std::filesystem::path& folder, const Accumulators& first) {
        const std::string size = "_" + intText(outW) + "x" + intText(outH) + ".f32";
        writeDebugFloats(folder, "den" + size, first.den->contents<float>(), plane);
        writeDebugFloats(folder, "bgden" + size, first.bgDen->contents<float>(), plane);
        writeDebugFloats(folder, "num" + size, first.num->contents<float>(), planes);
        writeDebugFloats(folder, "bgnum" + size, first.bgNum->contents<float>(), planes);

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
    };

    // The background mean first, carried out to the pixels no background
    // frame reaches; then the points' windows over it.
    const auto blend = [&](const Accumulators& a, int64_t frames) {
        const float b = 0.02f * static_cast<float>(frames);
        const float* num = a.num->contents<float>();
        const float* den = a.den->contents<float>();
        const float* bgNum = a.bgNum->contents<float>();
        const float* bgDen = a.bgDen->contents<float>();
        std::vector<float> blended(planes);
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
    };

    // MARK: Passes, blend and finishing, group by group

    // Each group loads only the frames its stacks use, and takes its share
    // of the progress by their count.
    std::vector<std::vector<int64_t>> takingParts;
    size_t totalFrames = 0;
    for (const StackGroup& group : groups) {
        takingParts.push_back(takingPartOf(selection, group));
        totalFrames += takingParts.back().size();
    }
    const char* debugDir = std::getenv("FENNIK_DEBUG_DIR");
    std::vector<StackResult> results;
    size_t framesBefore = 0;
    for (size_t g = 0; g < groups.size(); ++g) {
        const StackGroup& group = groups[g];
        const std::vector<int64_t>& takingPart = takingParts[g];
        for (size_t k = group.first; k < group.end; ++k) makeAccumulators(acc[k]);
        const double from = 0.5 + 0.5 * static_cast<double>(framesBefore) / static_cast<double>(totalFrames);
        const double span = 0.5 * static_cast<double>(takingPart.size()) / static_cast<double>(totalFrames);
        if (!rejection) {
            accumulatePass(group, takingPart, 0, from, span);
        } else {
            accumulatePass(group, takingPart, 1, from, span / 2);
            for (size_t k = group.first; k < group.end; ++k) prepareRejection(acc[k]);
            accumulatePass(group, takingPart, 2, from + span / 2, span / 2);
        }
        if (g == 0 && debugDir) writeDebugImages(std::filesystem::path(debugDir), acc.front());
        for (size_t k = group.first; k < group.end; ++k) {
            results.push_back(finishStack(
                StackResult(percents[k], selection.counts[k], outW, outH, C, blend(acc[k], selection.counts[k])), p));
            acc[k] = Accumulators{};
        }
        framesBefore += takingPart.size();
    }
    progress(L("Fertig"), 1.0);
    return results;
}

} // namespace fennik
