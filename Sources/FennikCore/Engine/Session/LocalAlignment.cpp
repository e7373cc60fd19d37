// The local alignment stage of a stack: every frame of the analysed range
// aligned at every alignment point, on one or two levels of points.
//
// Per position the GPU first loads the frame and runs the coarse search on
// half-resolution images (stage 1, committed one position ahead on the other
// processor); the CPU picks the coarse peaks, the GPU searches 5 × 5 shifts at
// full resolution around them, the CPU fits a parabola through the peak and
// measures the gains, and two Lucas-Kanade steps refine the shift. The
// second level predicts its shifts from the weighted first-level parents and
// refines them three times.

#include "Engine/Session/FennikSession.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Compute/Buffer.hpp"
#include "Compute/ComputeContext.hpp"
#include "Compute/KernelParams.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Engine/Session/PassCleanup.hpp"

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

std::vector<APCorner> corners(const std::vector<AlignmentPoint>& points, int64_t divisor) {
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

// The seven checkpoint timers of the profiling line.
enum Timer { setupTimer, waitStage1Timer, coarseTimer, waitFineTimer, prepTimer, waitLKTimer, loopTimer, timerCount };
constexpr const char* timerLabels[timerCount] = {
    "setup", "wait stage 1 (load+coarse)", "cpu coarse argmax", "wait fine search",
    "cpu parabola / fine-level prep", "wait LK", "loop/progress"};

struct Timers {
    std::array<double, timerCount> total{};
    double last = ComputeContext::hostTime();
    void mark(Timer t) {
        const double n = ComputeContext::hostTime();
        total[t] += n - last;
        last = n;
    }
};

} // namespace

LocalAlignment FennikSession::alignLocally(const Progress& givenProgress, std::shared_ptr<FrameProcessor> A,
                                           std::shared_ptr<FrameProcessor> B) {
    const Progress progress = givenProgress ? givenProgress : [](const std::string&, double) { return true; };
    stepCounter->reset();
    PassCleanup cleanup{*stepCounter, nullptr, nullptr, {}};

    const StackSettings p = processingSettings();
    const int64_t W = width();
    const int64_t H = height();
    const size_t n = frameIndices.size();
    if (!analyzed || n == 0 || shifts.size() != n || quality.size() != n ||
        reference.size() != static_cast<size_t>(W) * static_cast<size_t>(H))
        throw FennikError(L("Erst analysieren"));
    // The positions to align: those whose frame the analysis read. The
    // others keep the tables' first values and are never selected.
    std::vector<size_t> aligned;
    aligned.reserve(n);
    for (size_t i = 0; i < n; ++i)
        if (!unreadable.contains(static_cast<int64_t>(i))) aligned.push_back(i);
    if (aligned.empty()) throw FennikError(L("Erst analysieren"));
    const size_t alignedCount = aligned.size();

    // Only boxes wholly inside the reference: the kernels read the reference
    // at the box pixels (points from a session file are not checked).
    const int64_t apSize = p.apSize;
    const std::vector<AlignmentPoint> points = pointsInside(aps, apSize);
    if (points.empty()) throw FennikError(L("Keine Alignment-Punkte gesetzt"));
    const size_t P = points.size();

    if (!A) A = makeProcessor(p.noiseRobust);
    cleanup.a = A;

    // Sizes.
    const int64_t s1 = apSize < 48 ? 1 : 2;
    const int64_t h = apSize / 2;
    const int64_t s2 = apSize < 96 ? 1 : 2;
    const int64_t c = (p.searchRadius + 1) / 2;
    const int64_t V = 2 * c + 1;
    const size_t V2 = static_cast<size_t>(V * V);
    const int64_t W2 = W / 2, H2 = H / 2;
    const bool localQuality = p.localQuality;
    const int64_t qFactor = std::max<int64_t>(A->qFactor(), 1);

    // First-level buffers.
    const BufferRef referenceBuffer = valueBuffer(reference);
    const BufferRef apCorners = valueBuffer(corners(points, 1));
    const BufferRef apCornersQ = valueBuffer(corners(points, qFactor));
    const BufferRef apCornersHalf = valueBuffer(corners(points, 2));
    std::vector<float> halfReference(static_cast<size_t>(W2) * static_cast<size_t>(H2));
    for (int64_t y = 0; y < H2; ++y)
        for (int64_t x = 0; x < W2; ++x) {
            const float* r0 = reference.data() + (2 * y) * W + 2 * x;
            const float* r1 = r0 + W;
            halfReference[static_cast<size_t>(y * W2 + x)] = (r0[0] + r0[1] + r1[0] + r1[1]) * 0.25f;
        }
    const BufferRef halfReferenceBuffer = valueBuffer(halfReference);
    const BufferRef halfLuma = zeroBuffer<float>(halfReference.size());
    const std::array<BufferRef, 2> qualitySums = {zeroBuffer<float>(P), zeroBuffer<float>(P)};
    const std::array<BufferRef, 2> coarseScores = {zeroBuffer<float>(V2 * P), zeroBuffer<float>(V2 * P)};
    const BufferRef coarseFrameMeans = zeroBuffer<float>(V2 * P);
    const BufferRef coarseReferenceMeans = zeroBuffer<float>(P);
    const BufferRef coarseBase = zeroBuffer<APCorner>(P);
    const BufferRef fineScores = zeroBuffer<float>(25 * P);
    const BufferRef fineFrameMeans = zeroBuffer<float>(25 * P);
    const BufferRef fineReferenceMeans = zeroBuffer<float>(P);
    const BufferRef fineBase = zeroBuffer<APCorner>(P);
    const BufferRef refineState = zeroBuffer<RefineState>(P);
    const BufferRef inverseNormals = matrixBuffer(lkHessians(points, apSize, s1));

    // The second level: half-size points weighted onto the first-level
    // boxes whose inside holds their centre.
    LocalAlignment result;
    result.first.aps = points;
    result.first.apSize = apSize;
    result.second.apSize = h;
    if (p.apLevels >= 2 && apSize >= 32) {
        constexpr float pi = std::numbers::pi_v<float>;
        const float half = static_cast<float>(h) / 2.0f;
        const float side = static_cast<float>(apSize);
        for (const AlignmentPoint& a2 : gridAPs(h)) {
            std::vector<std::pair<int64_t, float>> parents;
            for (size_t k = 0; k < P; ++k) {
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
    const size_t P2 = result.second.aps.size();
    const BufferRef apCorners2 = valueBuffer(corners(result.second.aps, 1));
    const BufferRef apCorners2Q = valueBuffer(corners(result.second.aps, qFactor));
    const BufferRef qualitySums2 = zeroBuffer<float>(P2);
    const BufferRef refineState2 = zeroBuffer<RefineState>(P2);
    const BufferRef inverseNormals2 = matrixBuffer(lkHessians(result.second.aps, h, s2));

    // Tables.
    std::vector<Shift2D>& localShift = result.first.shifts;
    std::vector<float>& apGain = result.first.gains;
    std::vector<float>& localQualityTable = result.first.quality;
    // Large tables of new memory: in huge pages where the system has them.
    const auto fill = [](auto& table, size_t count, auto value) {
        table.reserve(count);
        Buffer::adviseHugePages(table.data(), count * sizeof(value));
        table.assign(count, value);
    };
    fill(localShift, n * P, Shift2D{});
    fill(apGain, n * P, 1.0f);
    fill(localQualityTable, n * P, 0.0f);
    result.frameGains.assign(n, 1.0f);
    fill(result.second.shifts, n * P2, Shift2D{});
    fill(result.second.gains, n * P2, 1.0f);
    fill(result.second.quality, n * P2, 0.0f);

    // Two processors taking turns along the positions to align, each
    // reading its own positions ahead.
    if (!B) B = makeProcessor(p.noiseRobust);
    cleanup.b = B;
    {
        std::vector<int> even, odd;
        for (size_t at = 0; at < alignedCount; ++at)
            (at % 2 == 0 ? even : odd).push_back(static_cast<int>(frameIndices[aligned[at]]));
        A->prefetch(std::move(even), 4);
        B->prefetch(std::move(odd), 4);
    }
    // The processor, quality sums and coarse scores of the position at
    // `at` in the list to align take turns.
    const auto processorOf = [&](size_t at) -> FrameProcessor& { return at % 2 == 0 ? *A : *B; };

    // Load, quality sums, binning and the coarse search of the position at
    // `at` in the list to align.
    const auto submitStage1 = [&](size_t at) {
        const size_t i = aligned[at];
        FrameProcessor& processor = processorOf(at);
        const Shift2D g = shifts[i];
        CommandBufferRef commandBuffer = ctx->makeCommandBuffer();
        const int frame = static_cast<int>(frameIndices[i]);
        if (!processor.encodeLoad(commandBuffer, frame, localQuality, false)) throw frameNoLongerReadable(frame);
        ComputeEncoder encoder = commandBuffer->makeComputeEncoder();
        if (localQuality) {
            const APQualityParams params{static_cast<uint32_t>(processor.qW()),
                                         static_cast<uint32_t>(processor.qH()),
                                         static_cast<uint32_t>(std::max<int64_t>(1, apSize / qFactor)),
                                         static_cast<uint32_t>(P),
                                         roundInt(g.x / static_cast<float>(qFactor)),
                                         roundInt(g.y / static_cast<float>(qFactor))};
            encoder.setBuffer(processor.qImg(), 0);
            encoder.setBuffer(apCornersQ, 1);
            encoder.setBuffer(qualitySums[at % 2], 2);
            encoder.setBytes(params, 3);
            ctx->dispatchGroups(encoder, "apQuality", static_cast<int64_t>(P), 1, 256);
        }
        const BinParams bin{static_cast<uint32_t>(W), static_cast<uint32_t>(H), 2, static_cast<uint32_t>(W2),
                            static_cast<uint32_t>(H2)};
        encoder.setBuffer(processor.luma(), 0);
        encoder.setBuffer(halfLuma, 1);
        encoder.setBytes(bin, 2);
        ctx->dispatchGrid(encoder, "binImage", W2, H2);
        const SearchParams search{static_cast<uint32_t>(W2), static_cast<uint32_t>(H2), static_cast<uint32_t>(h),
                                  static_cast<int32_t>(c),   static_cast<uint32_t>(s2), roundInt(g.x * 0.5f),
                                  roundInt(g.y * 0.5f),      acceptScore};
        encoder.setBuffer(halfLuma, 0);
        encoder.setBuffer(halfReferenceBuffer, 1);
        encoder.setBuffer(apCornersHalf, 2);
        encoder.setBuffer(coarseScores[at % 2], 3);
        encoder.setBytes(search, 4);
        encoder.setBuffer(coarseFrameMeans, 5);
        encoder.setBuffer(coarseReferenceMeans, 6);
        encoder.setBuffer(coarseBase, 7);
        ctx->dispatchGroups(encoder, "apSearch", static_cast<int64_t>(V2), static_cast<int64_t>(P), 256);
        encoder.endEncoding();
        commandBuffer->commit();
        cleanup.work.last = commandBuffer;
        return commandBuffer;
    };

    const bool profiling = std::getenv("FENNIK_PROFILE") != nullptr;
    const std::string stage = L("Lokal ausrichten (%@ APs)", intText(static_cast<int64_t>(P)));
    std::vector<uint8_t> passed(P, 0);
    std::vector<APCorner> bases(P);
    std::vector<RefineState> states(P);

    CommandBufferRef current = submitStage1(0);
    Timers timers;
    for (size_t at = 0; at < alignedCount; ++at) {
        timers.mark(loopTimer);
        const size_t i = aligned[at];
        FrameProcessor& processor = processorOf(at);
        const Shift2D g = shifts[i];
        const int32_t gx = roundInt(g.x), gy = roundInt(g.y);
        const int32_t hx = roundInt(g.x * 0.5f), hy = roundInt(g.y * 0.5f);
        const size_t row = i * P;
        timers.mark(setupTimer);

        waitFor(current);
        if (at + 1 < alignedCount) current = submitStage1(at + 1);
        timers.mark(waitStage1Timer);

        // Coarse peaks: the first of the highest scores; a peak on the
        // window's border or a weak one keeps the global shift.
        const float* coarse = coarseScores[at % 2]->contents<float>();
        APCorner* base = fineBase->contents<APCorner>();
        for (size_t k = 0; k < P; ++k) {
            const float* scores = coarse + k * V2;
            float best = -2.0f;
            size_t b = 0;
            for (size_t s = 0; s < V2; ++s)
                if (scores[s] > best) {
                    best = scores[s];
                    b = s;
                }
            const int64_t x = static_cast<int64_t>(b) % V, y = static_cast<int64_t>(b) / V;
            passed[k] = best > acceptScore && std::abs(x - c) < c && std::abs(y - c) < c;
            bases[k] = passed[k] ? APCorner{static_cast<int32_t>(2 * (hx + (x - c)) - gx),
                                            static_cast<int32_t>(2 * (hy + (y - c)) - gy)}
                                 : APCorner{0, 0};
            base[k] = bases[k];
        }
        CommandBufferRef fine = ctx->makeCommandBuffer();
        {
            ComputeEncoder encoder = fine->makeComputeEncoder();
            const SearchParams search{static_cast<uint32_t>(W), static_cast<uint32_t>(H), static_cast<uint32_t>(apSize),
                                      2, static_cast<uint32_t>(s1), gx, gy, acceptScore};
            encoder.setBuffer(processor.luma(), 0);
            encoder.setBuffer(referenceBuffer, 1);
            encoder.setBuffer(apCorners, 2);
            encoder.setBuffer(fineScores, 3);
            encoder.setBytes(search, 4);
            encoder.setBuffer(fineFrameMeans, 5);
            encoder.setBuffer(fineReferenceMeans, 6);
            encoder.setBuffer(fineBase, 7);
            ctx->dispatchGroups(encoder, "apSearch", 25, static_cast<int64_t>(P), 256);
            encoder.endEncoding();
        }
        timers.mark(coarseTimer);
        fine->commit();
        waitFor(fine);
        timers.mark(waitFineTimer);

        // The frame's brightness normalisation of the local qualities.
        double f = 0;
        if (localQuality) {
            const size_t qCount = static_cast<size_t>(processor.qW()) * static_cast<size_t>(processor.qH());
            const float* qBin = processor.qBin()->contents<float>();
            double m = 0;
            for (size_t j = 0; j < qCount; ++j) m += qBin[j];
            if (qCount > 0) m /= static_cast<double>(qCount);
            f = m * m <= 1e-12 ? 1e12 : 1.0 / (m * m);
        }

        const float* fineScore = fineScores->contents<float>();
        const float* fineFrameMean = fineFrameMeans->contents<float>();
        const float* fineReferenceMean = fineReferenceMeans->contents<float>();
        const float* qualitySum = qualitySums[at % 2]->contents<float>();
        double sumF = 0, sumR = 0;
        for (size_t k = 0; k < P; ++k) {
            localQualityTable[row + k] =
                localQuality ? static_cast<float>(f * static_cast<double>(qualitySum[k])) : quality[i];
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
            apGain[row + k] = mF > 1e-4f && mR > 1e-4f ? std::clamp(mR / mF, 0.5f, 2.0f) : 1.0f;
            sumF += static_cast<double>(mF);
            sumR += static_cast<double>(mR);

            Shift2D shift = g;
            if (passed[k] && best > acceptScore) {
                const int64_t x = static_cast<int64_t>(b) % 5, y = static_cast<int64_t>(b) / 5;
                const auto vertex = [&](float before, float after) {
                    const float d = before + after - 2.0f * best;
                    if (std::abs(d) < 1e-12f) return 0.0f;
                    return std::clamp((before - after) * 0.5f / d, -0.5f, 0.5f);
                };
                const float ox = x >= 1 && x <= 3 ? vertex(scores[b - 1], scores[b + 1]) : 0.0f;
                const float oy = y >= 1 && y <= 3 ? vertex(scores[b - 5], scores[b + 5]) : 0.0f;
                shift = {static_cast<float>(gx + bases[k].x + x - 2) + ox,
                         static_cast<float>(gy + bases[k].y + y - 2) + oy};
                states[k] = {shift.x, shift.y, shift.x, shift.y};
            } else {
                states[k] = {0, 0, 1e9f, 0};
            }
            localShift[row + k] = shift;
        }
        if (sumF > 1e-6) result.frameGains[i] = std::clamp(static_cast<float>(sumR / sumF), 0.5f, 2.0f);

        // Two Lucas-Kanade steps from the parabola's shift, in one launch.
        std::copy(states.begin(), states.end(), refineState->contents<RefineState>());
        CommandBufferRef refine = ctx->makeCommandBuffer();
        {
            ComputeEncoder encoder = refine->makeComputeEncoder();
            const RefineParams params{static_cast<uint32_t>(W), static_cast<uint32_t>(H),
                                      static_cast<uint32_t>(apSize), static_cast<uint32_t>(s1), 2};
            encoder.setBuffer(processor.luma(), 0);
            encoder.setBuffer(referenceBuffer, 1);
            encoder.setBuffer(apCorners, 2);
            encoder.setBuffer(refineState, 3);
            encoder.setBytes(params, 4);
            encoder.setBuffer(inverseNormals, 5);
            ctx->dispatchGroups(encoder, "apRefine", static_cast<int64_t>(P), 1, 256);
            encoder.endEncoding();
        }
        timers.mark(prepTimer);
        refine->commit();
        waitFor(refine);
        timers.mark(waitLKTimer);
        const RefineState* refined = refineState->contents<RefineState>();
        for (size_t k = 0; k < P; ++k)
            if (refined[k].zx < 1e8f) localShift[row + k] = {refined[k].sx, refined[k].sy};

        // The second level: shifts and gains predicted from the parents,
        // then three refinement steps in one launch.
        if (P2 > 0) {
            const size_t row2 = i * P2;
            RefineState* state2 = refineState2->contents<RefineState>();
            for (size_t j = 0; j < P2; ++j) {
                float S = 0, sx = 0, sy = 0, sg = 0;
                for (const auto& [k, w] : result.second.parents[j]) {
                    const Shift2D parent = localShift[row + static_cast<size_t>(k)];
                    S += w;
                    sx += w * parent.x;
                    sy += w * parent.y;
                    sg += w * apGain[row + static_cast<size_t>(k)];
                }
                Shift2D shift = g;
                float gain = result.frameGains[i];
                if (S > 1e-6f) {
                    shift = {sx / S, sy / S};
                    gain = sg / S;
                }
                result.second.shifts[row2 + j] = shift;
                result.second.gains[row2 + j] = gain;
                state2[j] = {shift.x, shift.y, shift.x, shift.y};
            }
            CommandBufferRef second = ctx->makeCommandBuffer();
            {
                ComputeEncoder encoder = second->makeComputeEncoder();
                if (localQuality) {
                    const APQualityParams params{static_cast<uint32_t>(processor.qW()),
                                                 static_cast<uint32_t>(processor.qH()),
                                                 static_cast<uint32_t>(std::max<int64_t>(1, h / qFactor)),
                                                 static_cast<uint32_t>(P2),
                                                 roundInt(g.x / static_cast<float>(qFactor)),
                                                 roundInt(g.y / static_cast<float>(qFactor))};
                    encoder.setBuffer(processor.qImg(), 0);
                    encoder.setBuffer(apCorners2Q, 1);
                    encoder.setBuffer(qualitySums2, 2);
                    encoder.setBytes(params, 3);
                    ctx->dispatchGroups(encoder, "apQuality", static_cast<int64_t>(P2), 1, 256);
                }
                const RefineParams params{static_cast<uint32_t>(W), static_cast<uint32_t>(H), static_cast<uint32_t>(h),
                                          static_cast<uint32_t>(s2), 3};
                encoder.setBuffer(processor.luma(), 0);
                encoder.setBuffer(referenceBuffer, 1);
                encoder.setBuffer(apCorners2, 2);
                encoder.setBuffer(refineState2, 3);
                encoder.setBytes(params, 4);
                encoder.setBuffer(inverseNormals2, 5);
                ctx->dispatchGroups(encoder, "apRefine", static_cast<int64_t>(P2), 1, 256);
                encoder.endEncoding();
            }
            timers.mark(prepTimer);
            second->commit();
            waitFor(second);
            timers.mark(waitLKTimer);
            const float* qualitySum2 = qualitySums2->contents<float>();
            for (size_t j = 0; j < P2; ++j) {
                result.second.shifts[row2 + j] = {state2[j].sx, state2[j].sy};
                result.second.quality[row2 + j] =
                    localQuality ? static_cast<float>(f * static_cast<double>(qualitySum2[j])) : quality[i];
            }
        }

        stepCounter->set(static_cast<int64_t>(at + 1), static_cast<int64_t>(alignedCount));
        if (at % 2 == 0 && !progress(stage, static_cast<double>(at) / static_cast<double>(alignedCount) * 0.5))
            throw CancellationError();
    }
    timers.mark(loopTimer);

    if (profiling) {
        std::string line = "PROFILE passC per frame: ";
        bool any = false;
        for (int t = 0; t < timerCount; ++t) {
            if (!(timers.total[static_cast<size_t>(t)] > 0)) continue;
            if (any) line += ", ";
            any = true;
            line += std::string(timerLabels[t]) + " " +
                    fixedText(timers.total[static_cast<size_t>(t)] / static_cast<double>(alignedCount) * 1000.0, 2) +
                    " ms";
        }
        std::array<int64_t, 10> bins{};
        for (const Shift2D& s : localShift) {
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

    if (localQuality) {
        const std::vector<int64_t> use = usable();
        weighLocalQuality(result.first, quality, use);
        weighLocalQuality(result.second, quality, use);
    }

    localShifts = localShift;
    B->stopPrefetch();
    stackAPs = P2 > 0 ? result.second.aps : points;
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
                                      const std::vector<int64_t>& positions) {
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
    tbb::parallel_for(size_t{0}, P, [&](size_t k) {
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
    // the farther axis, found through cells of one box side.
    const int64_t A = level.apSize;
    const auto cellOf = [&](int64_t v) { return v >= 0 ? v / A : -((-v + A - 1) / A); };
    const auto cellKey = [](int64_t cx, int64_t cy) { return (static_cast<uint64_t>(cx) << 32) ^ static_cast<uint32_t>(cy); };
    std::unordered_map<uint64_t, std::vector<size_t>> cells;
    for (size_t k = 0; k < P; ++k) cells[cellKey(cellOf(level.aps[k].x), cellOf(level.aps[k].y))].push_back(k);

    std::vector<float> share(P, 1.0f);
    tbb::parallel_for(size_t{0}, P, [&](size_t k) {
        if (!measurable[k]) return;
        const AlignmentPoint a = level.aps[k];
        const int64_t cx = cellOf(a.x), cy = cellOf(a.y);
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
