// Compute: the compute backend (ComputeContext with its queue and kernel
// table, buffers, ordered command buffers, grids over the pool), the kernels,
// a file a family, and their parameter records. Includes Basics only.

#include "Compute/APKernels.hpp"

#include "Compute/KernelParams.hpp"
#include "Compute/KernelVectors.hpp"
#include "Compute/LaunchChecks.hpp"
#include "Compute/Sampler.hpp"
#include "Compute/ScratchPool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace fennik {

namespace {

constexpr float pi = std::numbers::pi_v<float>;

inline int64_t clampIndex(int64_t v, int64_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

// Samples of the AP kernels that make one task of a launch: fewer points
// than that run on the launching thread, more are split into tasks of about
// this size.
constexpr int64_t samplesPerTask = 64 * 1024;

// Runs work(begin, end) over the points begin ..< end of 0 ..< count, in
// tasks of at least samplesPerTask samples of `perItem` each.
template <class Work>
void forEachPointRange(uint32_t count, int64_t perItem, const Work& work) {
    const size_t grain = size_t(std::max<int64_t>(1, samplesPerTask / std::max<int64_t>(perItem, 1)));
    if (count <= grain) {
        if (count > 0) work(uint32_t(0), count);
        return;
    }
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, count, static_cast<uint32_t>(grain)),
                      [&](const tbb::blocked_range<uint32_t>& r) { work(r.begin(), r.end()); },
                      tbb::simple_partitioner());
}

// Runs work(a) for a in 0 ..< count, in the same tasks.
template <class Work>
void forEachPoint(uint32_t count, int64_t perItem, const Work& work) {
    forEachPointRange(count, perItem, [&](uint32_t begin, uint32_t end) {
        for (uint32_t a = begin; a != end; ++a) work(a);
    });
}

// MARK: apQuality

void apQualityGroup(uint32_t g, const APQualityParams& p, const Bindings& b) {
    const float* q = b.buffer<float>(0);
    const APCorner corner = b.buffer<APCorner>(1)[g];
    const int64_t W = p.qWidth, H = p.qHeight, B = p.box;
    const int64_t x0 = int64_t(corner.x) + p.sx;
    const int64_t y0 = int64_t(corner.y) + p.sy;
    // Columns x0 + i lie inside for iLo ≤ i < iHi; those before read column 0,
    // those after column W − 1.
    const int64_t iLo = std::clamp<int64_t>(-x0, 0, B);
    const int64_t iHi = std::max(iLo, std::clamp<int64_t>(W - x0, 0, B));
    double sum = 0;
    for (int64_t j = 0; j < B; ++j) {
        const float* row = q + clampIndex(y0 + j, H) * W;
        double s = double(iLo) * row[0] + double(B - iHi) * row[W - 1];
        for (int64_t i = iLo; i < iHi; ++i) s += row[x0 + i];
        sum += s;
    }
    b.buffer<float>(2)[g] = static_cast<float>(sum);
}

void runAPQuality(const Bindings& b, GridSize groups) {
    if (launch::empty(groups)) return;  // further rows of groups would only repeat the same work
    const APQualityParams p = b.bytes<APQualityParams>(3);
    forEachPoint(groups.width, int64_t(p.box) * p.box, [&](uint32_t g) { apQualityGroup(g, p, b); });
}

void validateAPQuality(const Bindings& b, GridSize grid) {
    if (launch::empty(grid)) return;
    const auto& p = b.bytes<APQualityParams>(3);
    if (p.qWidth == 0 || p.qHeight == 0) throw std::invalid_argument("apQuality: empty quality image");
    launch::requireBuffer<float>(b, "apQuality", 0, launch::count("apQuality", {p.qWidth, p.qHeight}));
    launch::requireBuffer<APCorner>(b, "apQuality", 1, grid.width);
    launch::requireBuffer<float>(b, "apQuality", 2, grid.width);
}

// MARK: apSearch
//
// All shifts of one AP share its reference samples and the frame pixels they
// reach, so one task per AP gathers both once: the reference samples into a
// contiguous array, and the frame window that the shifts cover (clamped into
// the image) split by the sampling step into step × step lattices, so that
// the samples of every shift are an n × n block of one lattice. Summed-area
// tables of each lattice give Σf and Σf² of any block at once; Σf·r is a dot
// product over the block. All sums are formed in double precision around a
// per-AP centre (the window's middle pixel, the reference samples' mean),
// which keeps Σf² − (Σf)²/N from cancelling on near-flat boxes and makes it
// exactly 0 on flat ones.
//
// Points go first through the float path below (Σ f·r in float within short
// runs); this double computation is the reference it is bounded against and
// what a point whose decisions the float sums cannot settle gets instead.

[[gnu::always_inline]] inline void load8(const float* at, Float8& v) { std::memcpy(&v, at, sizeof v); }

[[gnu::always_inline]] inline float laneSum(const Float8& v) {
    return ((v[0] + v[4]) + (v[1] + v[5])) + ((v[2] + v[6]) + (v[3] + v[7]));
}

// The values of the search's windows and reference samples, centred.
using SearchValue = double;
using SearchVector = SearchValue __attribute__((vector_size(32)));
constexpr size_t searchLanes = sizeof(SearchVector) / sizeof(SearchValue);

// Σ f·r over n rows of n values: row i of f at f + i·stride, of r at r + i·n.
[[gnu::always_inline]] inline double blockDotBody(const SearchValue* f, size_t stride, const SearchValue* r, size_t n) {
    SearchVector a = {}, b = {};
    SearchValue tail = 0;
    const size_t pairs = n / (2 * searchLanes);
    for (size_t iy = 0; iy < n; ++iy) {
        const SearchValue* fRow = f + iy * stride;
        const SearchValue* rRow = r + iy * n;
        for (size_t k = 0; k < pairs; ++k) {
            SearchVector f0, f1, r0, r1;
            std::memcpy(&f0, fRow + 2 * searchLanes * k, sizeof f0);
            std::memcpy(&f1, fRow + 2 * searchLanes * k + searchLanes, sizeof f1);
            std::memcpy(&r0, rRow + 2 * searchLanes * k, sizeof r0);
            std::memcpy(&r1, rRow + 2 * searchLanes * k + searchLanes, sizeof r1);
            a += f0 * r0;
            b += f1 * r1;
        }
        for (size_t ix = pairs * 2 * searchLanes; ix < n; ++ix) tail += fRow[ix] * rRow[ix];
    }
    const SearchVector c = a + b;
    double sum = tail;
    for (size_t k = 0; k < searchLanes; ++k) sum += c[k];
    return sum;
}

double blockDot(const SearchValue* f, size_t stride, const SearchValue* r, size_t n) {
    return blockDotBody(f, stride, r, n);
}

// The same with 256-bit vectors, for processors that have them.
__attribute__((target("avx2"))) double blockDotWide(const SearchValue* f, size_t stride, const SearchValue* r,
                                                    size_t n) {
    return blockDotBody(f, stride, r, n);
}

// Σ f, Σ f² and Σ f·r of one block in one pass (same layout as blockDot).
struct BlockSums {
    double f = 0, ff = 0, fr = 0;
};

[[gnu::always_inline]] inline BlockSums blockSumsBody(const SearchValue* f, size_t stride, const SearchValue* r,
                                                      size_t n) {
    SearchVector a = {}, aa = {}, ar = {};
    BlockSums tail;
    const size_t vectors = n / searchLanes;
    for (size_t iy = 0; iy < n; ++iy) {
        const SearchValue* fRow = f + iy * stride;
        const SearchValue* rRow = r + iy * n;
        for (size_t k = 0; k < vectors; ++k) {
            SearchVector fv, rv;
            std::memcpy(&fv, fRow + searchLanes * k, sizeof fv);
            std::memcpy(&rv, rRow + searchLanes * k, sizeof rv);
            a += fv;
            aa += fv * fv;
            ar += fv * rv;
        }
        for (size_t ix = vectors * searchLanes; ix < n; ++ix) {
            tail.f += fRow[ix];
            tail.ff += fRow[ix] * fRow[ix];
            tail.fr += fRow[ix] * rRow[ix];
        }
    }
    for (size_t k = 0; k < searchLanes; ++k) {
        tail.f += a[k];
        tail.ff += aa[k];
        tail.fr += ar[k];
    }
    return tail;
}

BlockSums blockSums(const SearchValue* f, size_t stride, const SearchValue* r, size_t n) {
    return blockSumsBody(f, stride, r, n);
}

__attribute__((target("avx2"))) BlockSums blockSumsWide(const SearchValue* f, size_t stride, const SearchValue* r,
                                                        size_t n) {
    return blockSumsBody(f, stride, r, n);
}

struct SearchLaunch {
    const float* frame;
    const float* reference;
    const APCorner* corners;
    const APCorner* base;
    float* correlation;
    float* frameMean;
    float* referenceMean;
    SearchParams p;
    uint32_t shifts;  // shift groups per AP
};

// The largest frame window (in values) and sample grid gathered per AP; a
// launch asking for more is computed sample by sample.
constexpr int64_t maxWindowValues = int64_t(1) << 19;
constexpr int64_t maxGridSide = 2048;

// Working memory of one AP's search, kept for the next AP.
struct SearchScratch {
    std::vector<SearchValue> ref, window;
    std::vector<double> sat1, sat2;
    std::vector<float> floatRef, floatWindow;
    std::vector<double> columns, shiftSums;
    size_t capacityBytes() const {
        return sizeof(SearchValue) * (ref.capacity() + window.capacity()) +
               sizeof(double) * (sat1.capacity() + sat2.capacity() + columns.capacity() + shiftSums.capacity()) +
               sizeof(float) * (floatRef.capacity() + floatWindow.capacity());
    }
};

// Never destroyed: kernels may still run while the process ends.
ScratchPool<SearchScratch, size_t(2) << 20>& searchScratchPool() {
    static auto* pool = new ScratchPool<SearchScratch, size_t(2) << 20>();
    return *pool;
}

// Sums of one shift, the frame values taken relative to the centre cf.
struct ShiftSums {
    double f = 0, ff = 0, fr = 0;
};

// Reference samples of one AP: relative to their mean cr, and their sums.
struct ReferenceSums {
    double N = 0, cr = 0, r = 0, rr = 0;
};

void writeSearchResult(const SearchLaunch& L, const ReferenceSums& R, uint32_t a, uint32_t s, ShiftSums fs,
                       double cf) {
    const double cov = fs.fr - fs.f * R.r / R.N;
    const double vf = fs.ff - fs.f * fs.f / R.N;
    const double vr = R.rr - R.r * R.r / R.N;
    const size_t o = size_t(a) * L.shifts + s;
    L.correlation[o] = static_cast<float>(cov / std::sqrt(std::max(vf * vr, 1e-30)));
    L.frameMean[o] = static_cast<float>(fs.f / R.N + cf);
    if (s == 0) L.referenceMean[a] = static_cast<float>(R.r / R.N + R.cr);
}

// MARK: apSearch in float
//
// The float path of a point's search: the frame window and the reference
// samples are gathered as floats relative to the same centres as in double
// (cf, the window's middle pixel; cr, about the samples' mean, rounded to
// float). Σ f·r of every shift is formed in float over at most floatChain
// products per vector lane and carried on in double from there; Σf and Σf²
// of every shift are double sums of column sums that the shifts share. Each
// score comes with a bound on its distance from the double computation's,
// and where the bounds leave the point's first highest score, or its
// comparison with the caller's threshold, in doubt, the point is computed
// again in double: those decisions are always the double computation's.

// The float path runs on processors with AVX2 and FMA (the others take the
// double path); its helpers carry the same target.
#define FENNIK_FLOAT_SEARCH_TARGET __attribute__((target("avx2,fma")))

// Vectors at any float or double address (vectors go by reference, since a
// 256-bit vector returned by value would depend on the caller's instruction
// set).
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void loadAt(const float* at, Float8& v) {
    v = _mm256_loadu_ps(at);
}

[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void storeAt(float* at, const Float8& v) {
    _mm256_storeu_ps(at, v);
}

[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void widen4(const float* at, Double4& out) {
    out = _mm256_cvtps_pd(_mm_loadu_ps(at));
}

// sum += the 8 lanes of v in double, as two vectors of 4.
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void addLanes(const Float8& v, Double4& sum) {
    const __m256 w = v;
    sum += _mm256_cvtps_pd(_mm256_castps256_ps128(w)) + _mm256_cvtps_pd(_mm256_extractf128_ps(w, 1));
}

[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void load4(const double* at, Double4& out) {
    out = _mm256_loadu_pd(at);
}

[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void store4(double* at, const Double4& v) {
    _mm256_storeu_pd(at, v);
}

[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline double lanes4(const Double4& v) {
    return (v[0] + v[1]) + (v[2] + v[3]);
}

constexpr int64_t floatChain = 32;  // products per lane added in float before the sum goes on in double
constexpr int floatGroup = 8;       // most shifts of one row whose dot products share the reference loads

// Σ f·r of G shifts over `rows` sample rows of V vectors of 8 samples: shift
// g reads f + offset(g) + iy·fStride, the reference r + iy·rStride; the
// float lane sums are added to sums[g] in double. offset(g) is offset[g],
// or with a fixed sampling step (Step > 0, the group's first shift in
// lattice 0) (g mod Step)·latticeWidth + ⌊g / Step⌋, which leaves one
// address register per lattice.
template <int V, int G, int Step>
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void dotRows(const float* f, const int64_t* offset,
                                                                      int64_t latticeWidth, int64_t fStride,
                                                                      const float* r, int64_t rStride, int64_t rows,
                                                                      Double4* sums) {
    Float8 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = Float8{};
    const float* lattice[Step > 0 ? Step : 1];
    for (int k = 0; k < (Step > 0 ? Step : 1); ++k) lattice[k] = f + k * latticeWidth;
    for (int64_t iy = 0; iy < rows; ++iy) {
        Float8 rv[V];
        for (int v = 0; v < V; ++v) loadAt(r + iy * rStride + 8 * v, rv[v]);
        for (int g = 0; g < G; ++g) {
            const float* at = Step > 0 ? lattice[g % (Step > 0 ? Step : 1)] + g / (Step > 0 ? Step : 1) + iy * fStride
                                       : f + offset[g] + iy * fStride;
            for (int v = 0; v < V; ++v) {
                Float8 fv;
                loadAt(at + 8 * v, fv);
                acc[g] += fv * rv[v];
            }
        }
    }
    for (int g = 0; g < G; ++g) addLanes(acc[g], sums[g]);
}

// dotRows for `count` (1 ... G) shifts.
template <int V, int Step, int G = floatGroup>
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void dotRowsOf(int count, const float* f,
                                                                        const int64_t* offset, int64_t latticeWidth,
                                                                        int64_t fStride, const float* r,
                                                                        int64_t rStride, int64_t rows, Double4* sums) {
    if constexpr (G > 1) {
        if (count < G)
            return dotRowsOf<V, Step, G - 1>(count, f, offset, latticeWidth, fStride, r, rStride, rows, sums);
    }
    dotRows<V, G, Step>(f, offset, latticeWidth, fStride, r, rStride, rows, sums);
}

// dotRowsOf for V (1 ... 4) vectors a row.
template <int Step>
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void dotRowsWith(int V, int count, const float* f,
                                                                          const int64_t* offset, int64_t latticeWidth,
                                                                          int64_t fStride, const float* r,
                                                                          int64_t rStride, int64_t rows,
                                                                          Double4* sums) {
    switch (V) {
    case 1: dotRowsOf<1, Step>(count, f, offset, latticeWidth, fStride, r, rStride, rows, sums); break;
    case 2: dotRowsOf<2, Step>(count, f, offset, latticeWidth, fStride, r, rStride, rows, sums); break;
    case 3: dotRowsOf<3, Step>(count, f, offset, latticeWidth, fStride, r, rStride, rows, sums); break;
    default: dotRowsOf<4, Step>(count, f, offset, latticeWidth, fStride, r, rStride, rows, sums); break;
    }
}

// The window and sample grid of one point's search (see searchGeometry).
struct SearchGeometry {
    int64_t W, H, step, n, side, px, py, X0, Y0, PW, PH;
};

// One point's float search: n × n samples a shift. The window's rows lie
// rowStride floats apart, each split by the step into `step` lattices of
// latticeWidth floats (lattice k holds the columns k + j·step, zeros after
// the window); the reference samples lie in rows of nPad floats (zeros after
// the n-th). Per shift s (= row · side + column): fr, sf, sff (Σ f·r, Σf,
// Σf²), the score and its bound; vf is scratch.
struct FloatSearch {
    SearchGeometry g;
    int64_t nPad = 0, shifts = 0, rowsUsed = 0, latticeWidth = 0, rowStride = 0;
    const float* frame = nullptr;
    const float* reference = nullptr;
    float* window = nullptr;
    float* ref = nullptr;
    double* columns = nullptr;  // 2 × rowsUsed × rowStride
    double *fr = nullptr, *sf = nullptr, *sff = nullptr, *vf = nullptr, *score = nullptr, *bound = nullptr;
    float cf = 0, cr = 0;
    double sr = 0, srr = 0, vr = 0;  // Σr, Σr² of the centred reference samples, and their variance sum
};

// The bound of a score in the regular case (vf > 0, vf·vr ≥ 1e-30), from
// |c|, a ≥ √(Σf²/vf) (a² = Σf²/vf) and b = √(Σr²/vr) (b² = Σr²/vr): the
// float sums of f·r (chains of floatChain + 1 roundings, the last for the
// product where it is not fused) bounded through Σ|f·r| ≤ √(Σf² Σr²), which
// relative to √(vf·vr) is a·b; the rounding of the centred samples to float
// (one unit each, which moves the covariance by at most u(a + b)√(vf·vr) and
// the variances by at most 2u·a·vf and 2u·b·vr, so the score by
// u(a + b)(1 + |c|)); and the double rounding of both computations, which
// can matter only where a or b is large (a box nearly flat next to its
// centring). For doubles or vectors of 4.
template <class T>
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline T regularScoreBound(T magnitude, T a, T a2, double b,
                                                                             double b2) {
    constexpr double u = 0x1p-24;
    constexpr double k = double(floatChain + 1);
    constexpr double gamma = k * u / (1 - k * u);
    return 1.05 * (gamma * b * a + u * (a + b) * (1 + magnitude)) + 1e-13 * (1 + magnitude) * (a2 + b2) + 1e-12;
}

// The same bound for any case, scores of clamped variance products included
// (the ratios become infinite where a variance is not positive).
double scoreBound(double c, double ff, double vf, double rr, double vr, double d) {
    constexpr double u = 0x1p-24;
    constexpr double k = double(floatChain + 1);
    constexpr double gamma = k * u / (1 - k * u);
    const double root = std::sqrt(d);
    const double pf = std::max(vf, 0.0), pr = std::max(vr, 0.0);
    auto ratio = [](double sum, double variance) {
        return sum <= 0 ? 0.0 : (variance > 0 ? sum / variance : std::numeric_limits<double>::infinity());
    };
    const double fRatio = ratio(ff, vf), rRatio = ratio(rr, vr);
    const double sizes = c == 0 ? 0.0 : std::abs(c) * (std::sqrt(fRatio) + std::sqrt(rRatio));
    const double floatPart =
        gamma * std::sqrt(ff * rr) / root + u * ((std::sqrt(ff * pr) + std::sqrt(pf * rr)) / root + sizes);
    return 1.05 * floatPart + 1e-13 * (1 + std::abs(c)) * (fRatio + rRatio) + 1e-12;
}

// Column sums of Σf and Σf² (c1, c2: rowsUsed rows of rowStride) for the
// columns e0 ... e0 + 4V − 1 of every shift row (see frameSums).
template <int V>
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void columnSums(const FloatSearch& S, int64_t e0, double* c1,
                                                                         double* c2) {
    const int64_t n = S.g.n, step = S.g.step, RS = S.rowStride;
    for (int64_t q = 0; q < step && q < S.rowsUsed; ++q) {
        Double4 a1[V], a2[V];
        for (int v = 0; v < V; ++v) a1[v] = a2[v] = Double4{};
        for (int64_t iy = 0; iy < n; ++iy) {
            const float* src = S.window + (q + iy * step) * RS + e0;
            for (int v = 0; v < V; ++v) {
                Double4 d;
                widen4(src + 4 * v, d);
                a1[v] += d;
                a2[v] += d * d;
            }
        }
        for (int v = 0; v < V; ++v) {
            store4(c1 + q * RS + e0 + 4 * v, a1[v]);
            store4(c2 + q * RS + e0 + 4 * v, a2[v]);
        }
        for (int64_t row = q + step; row < S.rowsUsed; row += step) {
            const float* enter = S.window + (row + (n - 1) * step) * RS + e0;
            const float* leave = S.window + (row - step) * RS + e0;
            for (int v = 0; v < V; ++v) {
                Double4 in, out;
                widen4(enter + 4 * v, in);
                widen4(leave + 4 * v, out);
                a1[v] += in - out;
                a2[v] += in * in - out * out;
                store4(c1 + row * RS + e0 + 4 * v, a1[v]);
                store4(c2 + row * RS + e0 + 4 * v, a2[v]);
            }
        }
    }
}

// The stages of floatSearch, one after another on point S.

// The reference samples into rows of nPad floats, and cr, about their mean
// (rows inside are read 8 samples at a time, which at step 2 reads the pixel
// after the last sample too).
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void gatherReference(FloatSearch& S) {
    const SearchGeometry& g = S.g;
    const int64_t W = g.W, H = g.H, n = g.n, step = g.step, nPad = S.nPad, vectors = nPad / 8;
    const double N = double(n) * double(n);
    const bool refColumnsInside = g.px >= 0 && g.px + n * step <= W;
    const int64_t whole = n / 8 * 8;
    Float8 total = {};
    for (int64_t iy = 0; iy < n; ++iy) {
        const float* src = S.reference + clampIndex(g.py + iy * step, H) * W;
        float* dst = S.ref + iy * nPad;
        int64_t ix = 0;
        if (refColumnsInside && step <= 2) {
            const float* from = src + g.px;
            for (; ix < whole; ix += 8) {
                Float8 x;
                if (step == 1) {
                    loadAt(from + ix, x);
                } else {
                    Float8 lo, hi;
                    loadAt(from + 2 * ix, lo);
                    loadAt(from + 2 * ix + 8, hi);
                    x = __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14);
                }
                storeAt(dst + ix, x);
            }
        }
        for (; ix < n; ++ix) dst[ix] = src[clampIndex(g.px + ix * step, W)];
        for (; ix < nPad; ++ix) dst[ix] = 0.0f;
        for (int64_t v = 0; v < vectors; ++v) {
            Float8 x;
            loadAt(dst + 8 * v, x);
            total += x;
        }
    }
    S.cr = static_cast<float>(double(laneSum(total)) / N);
}

// The reference samples centred on cr, with their sums sr and srr (two sums
// of each kind, half the samples each, shorten the chains of dependent
// additions).
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void centreReference(FloatSearch& S) {
    const int64_t n = S.g.n, nPad = S.nPad, vectors = nPad / 8;
    Double4 s1[2] = {}, s2[2] = {};
    Float8 centre = {};
    centre += S.cr;
    for (int64_t iy = 0; iy < n; ++iy) {
        float* row = S.ref + iy * nPad;
        for (int64_t v = 0; v < vectors; ++v) {
            Float8 x;
            loadAt(row + 8 * v, x);
            storeAt(row + 8 * v, x - centre);
        }
        for (int64_t ix = n; ix < nPad; ++ix) row[ix] = 0.0f;
        for (int64_t e = 0; e < nPad; e += 8) {
            Double4 d0, d1;
            widen4(row + e, d0);
            widen4(row + e + 4, d1);
            s1[0] += d0;
            s2[0] += d0 * d0;
            s1[1] += d1;
            s2[1] += d1 * d1;
        }
    }
    S.sr = lanes4(s1[0] + s1[1]);
    S.srr = lanes4(s2[0] + s2[1]);
}

// One row of the window from the frame row src, centred on cf (`centre` is
// cf in every lane), its columns inside the image: at step 1 the row as it
// is, at step 2 its even and odd columns into the two lattices.
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void windowRowStep1(const FloatSearch& S, const float* src,
                                                                             float* dst, float cf,
                                                                             const Float8& centre) {
    const SearchGeometry& g = S.g;
    const int64_t LW = S.latticeWidth;
    const float* from = src + g.X0;
    int64_t j = 0;
    for (; j + 8 <= g.PW; j += 8) {
        Float8 x;
        loadAt(from + j, x);
        storeAt(dst + j, x - centre);
    }
    for (; j < g.PW; ++j) dst[j] = from[j] - cf;
    for (; j < LW; ++j) dst[j] = 0.0f;
}

[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void windowRowStep2(const FloatSearch& S, const float* src,
                                                                             float* dst, float cf,
                                                                             const Float8& centre) {
    const SearchGeometry& g = S.g;
    const int64_t LW = S.latticeWidth;
    const float* from = src + g.X0;
    const int64_t even = (g.PW + 1) / 2, odd = g.PW / 2;
    int64_t j = 0;
    for (; 2 * j + 16 <= g.PW; j += 8) {
        Float8 lo, hi;
        loadAt(from + 2 * j, lo);
        loadAt(from + 2 * j + 8, hi);
        storeAt(dst + j, __builtin_shufflevector(lo, hi, 0, 2, 4, 6, 8, 10, 12, 14) - centre);
        storeAt(dst + LW + j, __builtin_shufflevector(lo, hi, 1, 3, 5, 7, 9, 11, 13, 15) - centre);
    }
    for (int64_t i = j; i < odd; ++i) {
        dst[i] = from[2 * i] - cf;
        dst[LW + i] = from[2 * i + 1] - cf;
    }
    if (even > odd) dst[odd] = from[2 * odd] - cf;
    for (int64_t i = even; i < LW; ++i) dst[i] = 0.0f;
    for (int64_t i = odd; i < LW; ++i) dst[LW + i] = 0.0f;
}

// The same for any step and any columns, every read clamped.
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void windowRowClamped(const FloatSearch& S, const float* src,
                                                                               float* dst, float cf) {
    const SearchGeometry& g = S.g;
    const int64_t W = g.W, step = g.step, LW = S.latticeWidth;
    for (int64_t k = 0; k < step; ++k) {
        float* lane = dst + k * LW;
        const int64_t count = k < g.PW ? (g.PW - k + step - 1) / step : 0;
        for (int64_t j = 0; j < count; ++j) lane[j] = src[clampIndex(g.X0 + k + j * step, W)] - cf;
        std::fill(lane + count, lane + LW, 0.0f);
    }
}

// The window, centred on its middle pixel cf.
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void gatherWindow(FloatSearch& S) {
    const SearchGeometry& g = S.g;
    const int64_t W = g.W, H = g.H, step = g.step, RS = S.rowStride;
    S.cf = S.frame[clampIndex(g.Y0 + g.PH / 2, H) * W + clampIndex(g.X0 + g.PW / 2, W)];
    const float cf = S.cf;
    Float8 centre = {};
    centre += cf;
    const bool columnsInside = g.X0 >= 0 && g.X0 + g.PW <= W;
    for (int64_t y = 0; y < g.PH; ++y) {
        const float* src = S.frame + clampIndex(g.Y0 + y, H) * W;
        float* dst = S.window + y * RS;
        if (columnsInside && step == 1)
            windowRowStep1(S, src, dst, cf, centre);
        else if (columnsInside && step == 2)
            windowRowStep2(S, src, dst, cf, centre);
        else
            windowRowClamped(S, src, dst, cf);
    }
}

// Σ f·r of the `count` shifts c0 ... c0 + count − 1 of one shift row, which
// share the reference loads.
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void dotProductsOfGroup(FloatSearch& S, int64_t row,
                                                                                 int64_t c0, int count) {
    const SearchGeometry& g = S.g;
    const int64_t n = g.n, step = g.step, RS = S.rowStride, LW = S.latticeWidth;
    const int64_t nPad = S.nPad, vectors = nPad / 8;
    int64_t offset[floatGroup] = {};
    for (int i = 0; i < count; ++i) offset[i] = ((c0 + i) % step) * LW + (c0 + i) / step;
    Double4 sums[floatGroup];
    for (Double4& v : sums) v = Double4{};
    for (int64_t v0 = 0; v0 < vectors; v0 += 4) {
        const int V = int(std::min<int64_t>(4, vectors - v0));
        const int64_t rowsPerChain = floatChain / V;
        for (int64_t iy = 0; iy < n; iy += rowsPerChain) {
            const int64_t rows = std::min(rowsPerChain, n - iy);
            const float* f = S.window + (row + iy * step) * RS + 8 * v0;
            const float* r = S.ref + iy * nPad + 8 * v0;
            if (step == 1)
                dotRowsWith<1>(V, count, f + c0, offset, LW, RS, r, nPad, rows, sums);
            else if (step == 2)
                dotRowsWith<2>(V, count, f + c0 / 2, offset, LW, 2 * RS, r, nPad, rows, sums);
            else
                dotRowsWith<0>(V, count, f, offset, LW, step * RS, r, nPad, rows, sums);
        }
    }
    for (int i = 0; i < count; ++i) S.fr[row * g.side + c0 + i] = lanes4(sums[i]);
}

// Σ f·r of every shift: the shifts of one row in groups of even sizes, each
// starting in lattice 0.
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void dotProducts(FloatSearch& S) {
    const SearchGeometry& g = S.g;
    const int64_t step = g.step;
    for (int64_t row = 0; row < S.rowsUsed; ++row) {
        const int64_t cols = std::min(g.side, S.shifts - row * g.side);
        const int64_t groups = (cols + floatGroup - 1) / floatGroup;
        int64_t perGroup = (cols + groups - 1) / groups;
        if (step <= 2) perGroup = std::min<int64_t>(floatGroup / step * step, (perGroup + step - 1) / step * step);
        for (int64_t c0 = 0; c0 < cols; c0 += perGroup)
            dotProductsOfGroup(S, row, c0, int(std::min(perGroup, cols - c0)));
    }
}

// Σf and Σf² of every shift of one shift row, from the row's column sums
// (r1, r2): per lattice the sum of its first n columns, then sliding along
// the shifts of the lattice.
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void frameSumsOfRow(FloatSearch& S, int64_t row,
                                                                             const double* r1, const double* r2) {
    const SearchGeometry& g = S.g;
    const int64_t n = g.n, step = g.step, LW = S.latticeWidth;
    const int64_t cols = std::min(g.side, S.shifts - row * g.side);
    for (int64_t k = 0; k < step && k < cols; ++k) {
        const double* l1 = r1 + k * LW;
        const double* l2 = r2 + k * LW;
        Double4 s1 = {}, s2 = {};
        int64_t i = 0;
        for (; i + 4 <= n; i += 4) {
            Double4 v1, v2;
            load4(l1 + i, v1);
            load4(l2 + i, v2);
            s1 += v1;
            s2 += v2;
        }
        double t1 = lanes4(s1), t2 = lanes4(s2);
        for (; i < n; ++i) {
            t1 += l1[i];
            t2 += l2[i];
        }
        for (int64_t c = k, j = 0; c < cols; c += step, ++j) {
            if (j > 0) {
                t1 += l1[j - 1 + n] - l1[j - 1];
                t2 += l2[j - 1 + n] - l2[j - 1];
            }
            S.sf[row * g.side + c] = t1;
            S.sff[row * g.side + c] = t2;
        }
    }
}

// Σf and Σf² of every shift: the sums of every window column over each
// shift row's n sample rows, four vectors of columns at a time (the rows of
// one phase follow each other by adding the row that enters and taking away
// the one that leaves); then per shift the sum of its n columns.
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void frameSums(FloatSearch& S) {
    const int64_t RS = S.rowStride;
    double* c1 = S.columns;
    double* c2 = S.columns + S.rowsUsed * RS;
    int64_t e0 = 0;
    for (; e0 + 16 <= RS; e0 += 16) columnSums<4>(S, e0, c1, c2);
    for (; e0 < RS; e0 += 4) columnSums<1>(S, e0, c1, c2);
    for (int64_t row = 0; row < S.rowsUsed; ++row) frameSumsOfRow(S, row, c1 + row * RS, c2 + row * RS);
}

// Scores and their bounds, for the regular case; the others are bounded
// again by the caller. (1 + a²)/2 ≥ a stands in for a = √(Σf²/vf). (The
// score arrays have room for a multiple of 4.)
[[gnu::always_inline]] FENNIK_FLOAT_SEARCH_TARGET inline void scoresAndBounds(FloatSearch& S) {
    const double N = double(S.g.n) * double(S.g.n);
    S.vr = S.srr - S.sr * S.sr / N;
    const double vr = S.vr, rMean = S.sr / N;
    const double b2 = S.srr / std::max(vr, 1e-300), b = std::sqrt(b2);
    const __m256d tiny = _mm256_set1_pd(1e-30), least = _mm256_set1_pd(1e-300);
    for (int64_t s = 0; s < S.shifts; s += 4) {
        Double4 fr, sf, sff;
        load4(S.fr + s, fr);
        load4(S.sf + s, sf);
        load4(S.sff + s, sff);
        const Double4 vf = sff - sf * sf / N;
        const Double4 c = (fr - sf * rMean) / Double4(_mm256_sqrt_pd(_mm256_max_pd(vf * vr, tiny)));
        const Double4 a2 = sff / Double4(_mm256_max_pd(vf, least));
        const Double4 magnitude = _mm256_max_pd(c, -c);
        store4(S.vf + s, vf);
        store4(S.score + s, c);
        store4(S.bound + s, regularScoreBound(magnitude, 0.5 * (1 + a2), a2, b, b2));
    }
}

// Gathers point S and fills its sums, scores and bounds.
FENNIK_FLOAT_SEARCH_TARGET void floatSearch(FloatSearch& S) {
    gatherReference(S);
    centreReference(S);
    gatherWindow(S);
    dotProducts(S);
    frameSums(S);
    scoresAndBounds(S);
}

// True when every set of scores within the bounds e of c gives, once rounded
// to float, the same first highest score, on the same side of `threshold`.
bool searchDecisionsHold(const double* c, const double* e, uint32_t count, double threshold) {
    constexpr double margin = 3e-7;  // more than two float steps below 2, for the rounding to float
    uint32_t best = 0;
    for (uint32_t s = 0; s < count; ++s) {
        if (!std::isfinite(c[s]) || !std::isfinite(e[s])) return false;
        if (c[s] > c[best]) best = s;
    }
    const double low = c[best] - e[best];
    for (uint32_t s = 0; s < count; ++s)
        if (s != best && !(low - (c[s] + e[s]) > margin)) return false;
    return std::abs(c[best] - threshold) > e[best] + margin;
}

// The largest float window gathered per point.
constexpr int64_t maxFloatWindow = int64_t(1) << 20;

// The layout of point S's float search for `shifts` shifts (see FloatSearch);
// false when its window is too large for the float path.
bool layOutFloatSearch(FloatSearch& S, const SearchGeometry& g, uint32_t shifts) {
    S.g = g;
    S.nPad = (g.n + 7) / 8 * 8;
    S.shifts = shifts;
    S.rowsUsed = (S.shifts - 1) / g.side + 1;
    const int64_t colsUsed = std::min(S.shifts, g.side);
    const int64_t lattice = (g.PW + g.step - 1) / g.step;
    S.latticeWidth = (std::max(lattice, (colsUsed - 1) / g.step + S.nPad) + 3) / 4 * 4;
    S.rowStride = g.step * S.latticeWidth;
    return S.rowStride * g.PH <= maxFloatWindow;
}

// Point S's arrays in the task's working memory.
void takeFloatScratch(FloatSearch& S, const SearchLaunch& L, SearchScratch& scratch) {
    scratch.floatRef.resize(static_cast<size_t>(S.g.n * S.nPad));
    scratch.floatWindow.resize(static_cast<size_t>(S.rowStride * S.g.PH));
    scratch.columns.resize(static_cast<size_t>(2 * S.rowsUsed * S.rowStride));
    const size_t shifts = L.shifts, room = (shifts + 3) / 4 * 4;
    scratch.shiftSums.resize(6 * room);  // the lanes after the last shift are read but not used
    S.frame = L.frame;
    S.reference = L.reference;
    S.window = scratch.floatWindow.data();
    S.ref = scratch.floatRef.data();
    S.columns = scratch.columns.data();
    S.fr = scratch.shiftSums.data();
    S.sf = S.fr + room;
    S.sff = S.sf + room;
    S.vf = S.sff + room;
    S.score = S.vf + room;
    S.bound = S.score + room;
}

// The bounds of the scores outside the regular case.
void boundOtherScores(FloatSearch& S, uint32_t shifts) {
    for (size_t s = 0; s < shifts; ++s) {
        const double d = S.vf[s] * S.vr;
        if (!(S.vf[s] > 0 && d >= 1e-30))
            S.bound[s] = scoreBound(S.score[s], S.sff[s], S.vf[s], S.srr, S.vr, std::max(d, 1e-30));
    }
}

// Point a's results from its float search S.
void writeFloatResults(const SearchLaunch& L, uint32_t a, const FloatSearch& S) {
    const double N = double(S.g.n) * double(S.g.n);
    const size_t shifts = L.shifts, o = size_t(a) * shifts;
    for (size_t s = 0; s < shifts; ++s) {
        L.correlation[o + s] = static_cast<float>(S.score[s]);
        L.frameMean[o + s] = static_cast<float>(S.sf[s] / N + double(S.cf));
    }
    L.referenceMean[a] = static_cast<float>(S.sr / N + double(S.cr));
}

// Searches point a in float; false (nothing written) where the bounds leave
// a decision in doubt or the window is too large for the float path.
bool searchPointInFloat(const SearchLaunch& L, uint32_t a, SearchScratch& scratch, const SearchGeometry& g) {
    if (!hasFusedWideVectors()) return false;
    FloatSearch S;
    if (!layOutFloatSearch(S, g, L.shifts)) return false;
    takeFloatScratch(S, L, scratch);
    floatSearch(S);
    boundOtherScores(S, L.shifts);
    if (!searchDecisionsHold(S.score, S.bound, L.shifts, double(L.p.threshold))) return false;
    writeFloatResults(L, a, S);
    return true;
}

// Point a's window and sample grid. Shift s lies at column s mod side and
// row ⌊s / side⌋ of the square of shifts; the frame window holds every pixel
// that any shift's samples reach, from (X0, Y0) on.
SearchGeometry searchGeometry(const SearchLaunch& L, uint32_t a) {
    const SearchParams& p = L.p;
    const int64_t W = p.width, H = p.height;
    const int64_t step = p.step, n = p.apSize / p.step;
    const int64_t radius = p.radius, side = 2 * radius + 1;
    const APCorner corner = L.corners[a];
    const APCorner base = L.base[a];
    const int64_t px = corner.x, py = corner.y;
    const int64_t X0 = px + p.gx + base.x - radius, Y0 = py + p.gy + base.y - radius;
    const int64_t PW = std::min<int64_t>(L.shifts - 1, side - 1) + (n - 1) * step + 1;
    const int64_t PH = (int64_t(L.shifts) - 1) / side + (n - 1) * step + 1;
    return SearchGeometry{W, H, step, n, side, px, py, X0, Y0, PW, PH};
}

// The window gathered into step × step lattices of LW × LH pixels; not
// gathered when it or its grid is too large (then computed sample by sample).
struct WindowLattices {
    int64_t LW = 0, LH = 0;
    bool gathered = false;
};

WindowLattices windowLattices(const SearchGeometry& g) {
    const int64_t n = g.n, step = g.step, PW = g.PW, PH = g.PH;
    const bool small = n <= maxGridSide && step <= maxGridSide && PW <= maxWindowValues && PH <= maxWindowValues;
    const int64_t LW = small ? (PW + step - 1) / step : 0, LH = small ? (PH + step - 1) / step : 0;
    return {LW, LH, small && step * step * (LW + 1) * (LH + 1) <= 2 * maxWindowValues};
}

// The reference sample (ix, iy) of the grid and the frame pixel (x, y), reads
// clamped into the image.
inline double referenceSample(const SearchLaunch& L, const SearchGeometry& g, int64_t ix, int64_t iy) {
    return double(L.reference[clampIndex(g.py + iy * g.step, g.H) * g.W + clampIndex(g.px + ix * g.step, g.W)]);
}

inline double framePixel(const SearchLaunch& L, const SearchGeometry& g, int64_t x, int64_t y) {
    return double(L.frame[clampIndex(y, g.H) * g.W + clampIndex(x, g.W)]);
}

// Point a sample by sample, with the same centring, its shifts in parallel.
void searchSampleBySample(const SearchLaunch& L, uint32_t a, const SearchGeometry& g) {
    const int64_t n = g.n, step = g.step, side = g.side, X0 = g.X0, Y0 = g.Y0;
    auto refAt = [&](int64_t ix, int64_t iy) { return referenceSample(L, g, ix, iy); };
    ReferenceSums R;
    R.N = double(n) * double(n);
    double sum = 0;
    for (int64_t iy = 0; iy < n; ++iy)
        for (int64_t ix = 0; ix < n; ++ix) sum += refAt(ix, iy);
    R.cr = sum / R.N;
    for (int64_t iy = 0; iy < n; ++iy)
        for (int64_t ix = 0; ix < n; ++ix) {
            const double r = refAt(ix, iy) - R.cr;
            R.r += r;
            R.rr += r * r;
        }
    const double cf = framePixel(L, g, X0, Y0);
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, L.shifts), [&](const tbb::blocked_range<uint32_t>& range) {
        for (uint32_t s = range.begin(); s != range.end(); ++s) {
            const int64_t col = s % side, row = s / side;
            ShiftSums fs;
            for (int64_t iy = 0; iy < n; ++iy)
                for (int64_t ix = 0; ix < n; ++ix) {
                    const double f = framePixel(L, g, X0 + col + ix * step, Y0 + row + iy * step) - cf;
                    fs.f += f;
                    fs.ff += f * f;
                    fs.fr += f * (refAt(ix, iy) - R.cr);
                }
            writeSearchResult(L, R, a, s, fs, cf);
        }
    });
}

// Point a in double, in the task's working memory: the reference samples,
// the window's lattices, then the sums of every shift.
class DoubleSearch {
public:
    DoubleSearch(const SearchLaunch& L, uint32_t a, const SearchGeometry& g, WindowLattices lattices,
                 SearchScratch& scratch)
        : L_(L), g_(g), a_(a), LW_(lattices.LW), LH_(lattices.LH), lattices_(g.step * g.step),
          latticeSize_(LW_ * LH_), tableSize_((LW_ + 1) * (LH_ + 1)), ref_(scratch.ref), window_(scratch.window),
          sat1_(scratch.sat1), sat2_(scratch.sat2) {
        R_.N = double(g.n) * double(g.n);
    }

    // The reference samples, centred on their mean.
    void gatherReference() {
        const int64_t W = g_.W, H = g_.H, n = g_.n, step = g_.step;
        ref_.resize(static_cast<size_t>(n * n));
        double sum = 0;
        for (int64_t iy = 0; iy < n; ++iy) {
            const float* src = L_.reference + clampIndex(g_.py + iy * step, H) * W;
            SearchValue* dst = ref_.data() + iy * n;
            for (int64_t ix = 0; ix < n; ++ix) sum += dst[ix] = src[clampIndex(g_.px + ix * step, W)];
        }
        R_.cr = sum / R_.N;
        double sr = 0, srr = 0;
        for (SearchValue& value : ref_) {
            const double r = double(value) - R_.cr;
            value = static_cast<SearchValue>(r);
            sr += r;
            srr += r * r;
        }
        R_.r = sr;
        R_.rr = srr;
    }

    // The window as step × step lattices: lattice (k, q) holds the window
    // pixels at columns k + j·step and rows q + t·step (LW × LH of them, the
    // last ones clamped reads that no shift uses), centred on the window's
    // middle pixel cf.
    void gatherWindow() {
        const int64_t W = g_.W, H = g_.H, step = g_.step, X0 = g_.X0, Y0 = g_.Y0;
        const int64_t LW = LW_, LH = LH_, latticeSize = latticeSize_;
        cf_ = framePixel(L_, g_, X0 + g_.PW / 2, Y0 + g_.PH / 2);
        const double cf = cf_;
        window_.resize(static_cast<size_t>(lattices_ * latticeSize));
        // Columns X0 + k + j·step of every lattice lie inside for j < LW when
        // the window's columns do: then they are read without clamping.
        const bool columnsInside = X0 >= 0 && X0 + step * LW <= W;
        for (int64_t q = 0; q < step; ++q)
            for (int64_t t = 0; t < LH; ++t) {
                const float* src = L_.frame + clampIndex(Y0 + q + t * step, H) * W;
                for (int64_t k = 0; k < step; ++k) {
                    SearchValue* dst = window_.data() + (q * step + k) * latticeSize + t * LW;
                    if (columnsInside) {
                        const float* from = src + X0 + k;
                        for (int64_t j = 0; j < LW; ++j)
                            dst[j] = static_cast<SearchValue>(double(from[j * step]) - cf);
                    } else {
                        for (int64_t j = 0; j < LW; ++j)
                            dst[j] = static_cast<SearchValue>(double(src[clampIndex(X0 + k + j * step, W)]) - cf);
                    }
                }
            }
    }

    // Whether the shifts are few for the lattices' size (the fine search):
    // then Σf and Σf² are formed in the pass of the dot product rather than
    // from summed-area tables.
    bool fewShifts() const { return 3 * int64_t(L_.shifts) * g_.n * g_.n < 40 * lattices_ * latticeSize_; }

    // The sums of every shift block by block, in one pass each.
    void sumBlocks() const {
        const bool wide = hasWideVectors();
        for (uint32_t s = 0; s != L_.shifts; ++s) {
            const SearchValue* f = values(blockOf(s));
            const BlockSums sums = wide ? blockSumsWide(f, size_t(LW_), ref_.data(), size_t(g_.n))
                                        : blockSums(f, size_t(LW_), ref_.data(), size_t(g_.n));
            writeSearchResult(L_, R_, a_, s, ShiftSums{sums.f, sums.ff, sums.fr}, cf_);
        }
    }

    // Summed-area tables of f − cf and (f − cf)² per lattice: entry (t, j)
    // is the sum over the rows before t and the columns before j.
    void buildTables() {
        sat1_.resize(static_cast<size_t>(lattices_ * tableSize_));
        sat2_.resize(sat1_.size());
        for (int64_t l = 0; l < lattices_; ++l)
            tablesOf(window_.data() + l * latticeSize_, sat1_.data() + l * tableSize_, sat2_.data() + l * tableSize_);
    }

    // Σf and Σf² of every shift from the tables, Σ f·r as a dot product; the
    // shifts of one point one after another (the launch runs its points in
    // parallel).
    void sumFromTables() const {
        const bool wide = hasWideVectors();
        for (uint32_t s = 0; s != L_.shifts; ++s) {
            const Block b = blockOf(s);
            const SearchValue* f = values(b);
            ShiftSums fs;
            fs.f = blockSum(sat1_.data() + b.lattice * tableSize_, b.t0, b.j0);
            fs.ff = blockSum(sat2_.data() + b.lattice * tableSize_, b.t0, b.j0);
            fs.fr = wide ? blockDotWide(f, size_t(LW_), ref_.data(), size_t(g_.n))
                         : blockDot(f, size_t(LW_), ref_.data(), size_t(g_.n));
            writeSearchResult(L_, R_, a_, s, fs, cf_);
        }
    }

private:
    // The samples of shift s: the n × n block of its lattice from row t0 and
    // column j0 on.
    struct Block {
        int64_t lattice, t0, j0;
    };

    Block blockOf(uint32_t s) const {
        const int64_t col = s % g_.side, row = s / g_.side, step = g_.step;
        return {(row % step) * step + col % step, row / step, col / step};
    }

    const SearchValue* values(Block b) const {
        return window_.data() + b.lattice * latticeSize_ + b.t0 * LW_ + b.j0;
    }

    // The tables s1, s2 of one lattice v. Rows are summed four at a time
    // (independent running sums), then added down.
    void tablesOf(const SearchValue* v, double* s1, double* s2) const {
        const int64_t LW = LW_, LH = LH_, TW = LW + 1;
        std::fill(s1, s1 + TW, 0.0);
        std::fill(s2, s2 + TW, 0.0);
        int64_t t = 0;
        for (; t + 4 <= LH; t += 4) {
            double a[4] = {0, 0, 0, 0}, b[4] = {0, 0, 0, 0};
            for (int i = 0; i < 4; ++i) s1[(t + 1 + i) * TW] = s2[(t + 1 + i) * TW] = 0;
            for (int64_t j = 0; j < LW; ++j)
                for (int i = 0; i < 4; ++i) {
                    const double f = v[(t + i) * LW + j];
                    a[i] += f;
                    b[i] += f * f;
                    s1[(t + 1 + i) * TW + j + 1] = a[i];
                    s2[(t + 1 + i) * TW + j + 1] = b[i];
                }
        }
        for (; t < LH; ++t) {
            double a = 0, b = 0;
            s1[(t + 1) * TW] = s2[(t + 1) * TW] = 0;
            for (int64_t j = 0; j < LW; ++j) {
                const double f = v[t * LW + j];
                a += f;
                b += f * f;
                s1[(t + 1) * TW + j + 1] = a;
                s2[(t + 1) * TW + j + 1] = b;
            }
        }
        for (int64_t r = 1; r <= LH; ++r)
            for (int64_t j = 1; j < TW; ++j) {
                s1[r * TW + j] += s1[(r - 1) * TW + j];
                s2[r * TW + j] += s2[(r - 1) * TW + j];
            }
    }

    // The sum of the n × n block at (t0, j0) from a table.
    double blockSum(const double* table, int64_t t0, int64_t j0) const {
        const int64_t n = g_.n;
        const double* top = table + t0 * (LW_ + 1);
        const double* bottom = table + (t0 + n) * (LW_ + 1);
        return (bottom[j0 + n] - bottom[j0]) - (top[j0 + n] - top[j0]);
    }

    const SearchLaunch& L_;
    const SearchGeometry& g_;
    uint32_t a_;
    int64_t LW_, LH_, lattices_, latticeSize_, tableSize_;
    std::vector<SearchValue>& ref_;
    std::vector<SearchValue>& window_;
    std::vector<double>& sat1_;
    std::vector<double>& sat2_;
    ReferenceSums R_;
    double cf_ = 0;
};

void searchPoint(const SearchLaunch& L, uint32_t a, SearchScratch& scratch) {
    const SearchParams& p = L.p;
    if (p.step == 0 || p.apSize / p.step == 0 || L.shifts == 0) return;  // no samples: skipped
    const SearchGeometry g = searchGeometry(L, a);
    const WindowLattices lattices = windowLattices(g);
    if (!lattices.gathered) return searchSampleBySample(L, a, g);
    if (searchPointInFloat(L, a, scratch, g)) return;
    DoubleSearch search(L, a, g, lattices, scratch);
    search.gatherReference();
    search.gatherWindow();
    if (search.fewShifts()) return search.sumBlocks();
    search.buildTables();
    search.sumFromTables();
}

void runAPSearch(const Bindings& b, GridSize groups) {
    if (launch::empty(groups)) return;
    SearchLaunch L{b.buffer<float>(0),    b.buffer<float>(1), b.buffer<APCorner>(2),   b.buffer<APCorner>(7),
                   b.buffer<float>(3),    b.buffer<float>(5), b.buffer<float>(6),      b.bytes<SearchParams>(4),
                   groups.width};
    const int64_t n = L.p.step == 0 ? 0 : L.p.apSize / L.p.step;
    // One working set per task, kept for its points one after another.
    forEachPointRange(groups.height, int64_t(groups.width) * n * n, [&](uint32_t begin, uint32_t end) {
        const auto scratch = searchScratchPool().take();
        for (uint32_t a = begin; a != end; ++a) searchPoint(L, a, *scratch);
    });
}

void validateAPSearch(const Bindings& b, GridSize grid) {
    const auto& p = b.bytes<SearchParams>(4);
    if (p.radius < 0) throw std::invalid_argument("apSearch: negative search radius");
    if (launch::empty(grid)) return;
    if (p.width == 0 || p.height == 0) throw std::invalid_argument("apSearch: empty image");
    const int64_t pixels = launch::count("apSearch", {p.width, p.height});
    const int64_t results = launch::count("apSearch", {grid.width, grid.height});
    launch::requireBuffer<float>(b, "apSearch", 0, pixels);
    launch::requireBuffer<float>(b, "apSearch", 1, pixels);
    launch::requireBuffer<APCorner>(b, "apSearch", 2, grid.height);
    launch::requireBuffer<float>(b, "apSearch", 3, results);
    launch::requireBuffer<float>(b, "apSearch", 5, results);
    launch::requireBuffer<float>(b, "apSearch", 6, grid.height);
    launch::requireBuffer<APCorner>(b, "apSearch", 7, grid.height);
}

// MARK: apRefine
//
// Every sample of one AP sees the frame at the same sub-pixel shift, so the
// bilinear weights are the same across the box. A box whose samples, the
// frame pixels they interpolate and the reference neighbours of the gradients
// all lie inside the image takes the fast path: no bounds checks, rows read
// contiguously (every second value for step 2), eight samples at a time.
// Every other box takes the edge path, sample by sample with the checks.
// Sums are formed in float along one row of samples and added up across the
// rows in double.
//
// A launch runs the record's number of steps for each point in turn, so the
// box's rows stay in cache from one step to the next; each step is the same
// arithmetic as a launch of one step.

// sin²(π(t + 0.5) / n), the window of sample t of n.
inline float hannWeight(uint32_t t, uint32_t n) {
    const float u = (static_cast<float>(t) + 0.5f) / static_cast<float>(n);
    const float s = std::sin(pi * u);
    return s * s;
}

// At most this many steps in one launch.
constexpr uint32_t maxRefineSteps = 64;

struct RefineLaunch {
    const float* frame;
    const float* ref;
    const APCorner* corners;
    RefineState* states;
    const float* hinv;
    RefineParams p;
    uint32_t steps;       // Lucas-Kanade steps per point (the record's count, 0 read as 1)
    const float* window;  // the n window weights of one axis; nullptr: computed per sample
    bool fast;            // boxes wholly inside take the fast path
};

// The four sums (Σ Rx·f, Σ Ry·f, Σ r·f, Σ f, f the windowed frame sample)
// sample by sample, every read checked.
void refineSumsEdge(const RefineLaunch& L, APCorner corner, float sx, float sy, double sums[4]) {
    const RefineParams& p = L.p;
    const uint32_t n = p.apSize / p.step;
    const int64_t W = p.width, H = p.height, step = p.step;
    const auto window = [&](uint32_t t) { return L.window ? L.window[t] : hannWeight(t, n); };
    for (uint32_t iy = 0; iy < n; ++iy) {
        const int64_t qy = int64_t(corner.y) + iy * step;
        if (qy < 0 || qy >= H) continue;  // reference point outside: skipped, as in the normal matrix
        BilinearAxis ay;
        if (!bilinearAxis(static_cast<float>(qy) + sy, p.height, ay)) continue;
        const float wy = window(iy);
        const float* row = L.ref + qy * W;
        const float* above = L.ref + std::max<int64_t>(qy - 1, 0) * W;
        const float* below = L.ref + std::min<int64_t>(qy + 1, H - 1) * W;
        for (uint32_t ix = 0; ix < n; ++ix) {
            const int64_t qx = int64_t(corner.x) + ix * step;
            if (qx < 0 || qx >= W) continue;
            BilinearAxis ax;
            if (!bilinearAxis(static_cast<float>(qx) + sx, p.width, ax)) continue;
            const float w = window(ix) * wy;
            const float f = w * bilinearValue(L.frame, size_t(W), ax, ay);
            const float rx = 0.5f * (row[std::min<int64_t>(qx + 1, W - 1)] - row[std::max<int64_t>(qx - 1, 0)]);
            const float ry = 0.5f * (below[qx] - above[qx]);
            sums[0] += double(rx) * f;
            sums[1] += double(ry) * f;
            sums[2] += double(row[qx]) * f;
            sums[3] += f;
        }
    }
}

// The frame offset and bilinear fractions of a box on the fast path: every
// sample (px + i·step + bx + fx, py + j·step + by + fy) lies inside with its
// right and lower neighbours, and every sample point with its reference
// neighbours. False for every other box.
struct InsideBox {
    int64_t bx, by;
    float fx, fy;
};

bool insideBox(const RefineParams& p, APCorner corner, float sx, float sy, InsideBox& box) {
    if (!(std::fabs(sx) < 1e6f && std::fabs(sy) < 1e6f)) return false;  // NaN included
    const int64_t n = p.apSize / p.step, W = p.width, H = p.height;
    const int64_t x0 = corner.x, y0 = corner.y, x1 = x0 + (n - 1) * p.step, y1 = y0 + (n - 1) * p.step;
    const float flx = std::floor(sx), fly = std::floor(sy);
    box = {int64_t(flx), int64_t(fly), sx - flx, sy - fly};
    return x0 >= 1 && y0 >= 1 && x1 + 1 < W && y1 + 1 < H && x0 + box.bx >= 0 && y0 + box.by >= 0 &&
           x1 + box.bx + 1 < W && y1 + box.by + 1 < H;
}

// Values at[0], at[step], … of eight samples, and the values right of them.
template <int step>
[[gnu::always_inline]] inline void samples8(const float* at, Float8& even, Float8& odd) {
    if constexpr (step == 1) {
        load8(at, even);
        load8(at + 1, odd);
    } else {
        static_assert(step == 2);
        Float8 a, b;
        load8(at, a);
        load8(at + 8, b);
        even = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
        odd = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
    }
}

// The lane sums ((v0 + v4) + (v1 + v5)) + ((v2 + v6) + (v3 + v7)) of a, b, c
// and d at once, the same additions in the same order four lanes at a time.
[[gnu::always_inline]] inline Float4 laneSums(const Float8& a, const Float8& b, const Float8& c, const Float8& d) {
    const auto halves = [](const Float8& v) -> Float4 {
        return __builtin_shufflevector(v, v, 0, 1, 2, 3) + __builtin_shufflevector(v, v, 4, 5, 6, 7);
    };
    const Float4 ha = halves(a), hb = halves(b), hc = halves(c), hd = halves(d);
    const Float4 ab = __builtin_shufflevector(ha, hb, 0, 2, 4, 6) + __builtin_shufflevector(ha, hb, 1, 3, 5, 7);
    const Float4 cd = __builtin_shufflevector(hc, hd, 0, 2, 4, 6) + __builtin_shufflevector(hc, hd, 1, 3, 5, 7);
    return __builtin_shufflevector(ab, cd, 0, 2, 4, 6) + __builtin_shufflevector(ab, cd, 1, 3, 5, 7);
}

// The four sums of a box on the fast path; step 1, 2 or any other (`step` 0:
// the step of the record, sample by sample). At step 1 the lower frame row of
// one row of samples is the upper one of the next: its interpolated values
// are carried over (rows of up to 128 samples).
template <int step>
[[gnu::always_inline]] inline void refineSumsInsideBody(const RefineLaunch& L, APCorner corner, const InsideBox& box,
                                                        double sums[4]) {
    const RefineParams& p = L.p;
    const int64_t n = p.apSize / p.step, W = p.width, s = step == 0 ? int64_t(p.step) : int64_t(step);
    const float fx = box.fx, fy = box.fy;
    const int64_t blocks = step == 0 ? 0 : n / 8;
    constexpr int64_t carriedBlocks = 16;
    const bool carry = step == 1 && blocks <= carriedBlocks;
    Float8 carried[step == 1 ? carriedBlocks : 1];
    Double4 total = {0, 0, 0, 0};
    for (int64_t iy = 0; iy < n; ++iy) {
        const int64_t qy = corner.y + iy * s;
        const float* row = L.ref + qy * W + corner.x;
        const float* above = row - W;
        const float* below = row + W;
        const float* f0 = L.frame + (qy + box.by) * W + corner.x + box.bx;
        const float* f1 = f0 + W;
        Float4 rowSums = {0, 0, 0, 0};
        if constexpr (step != 0) {
            Float8 aX = {}, aY = {}, aR = {}, aF = {};
            for (int64_t b = 0; b < blocks; ++b) {
                const int64_t o = b * 8 * step;
                Float8 top, p01, p11, r, rRight, rLeft, unused, up, down, w;
                if (carry && iy > 0) {
                    top = carried[b];
                } else {
                    Float8 p00, p10;
                    samples8<step>(f0 + o, p00, p10);
                    top = p00 + (p10 - p00) * fx;
                }
                samples8<step>(f1 + o, p01, p11);
                samples8<step>(row + o, r, rRight);
                samples8<step>(row + o - 1, rLeft, unused);
                samples8<step>(above + o, up, unused);
                samples8<step>(below + o, down, unused);
                load8(L.window + b * 8, w);
                const Float8 bottom = p01 + (p11 - p01) * fx;
                if (carry) carried[b] = bottom;
                const Float8 f = (top + (bottom - top) * fy) * w;
                aX += (rRight - rLeft) * f;
                aY += (down - up) * f;
                aR += r * f;
                aF += f;
            }
            rowSums = laneSums(aX, aY, aR, aF);
        }
        for (int64_t ix = blocks * 8; ix < n; ++ix) {
            const int64_t o = ix * s;
            const float top = f0[o] + (f0[o + 1] - f0[o]) * fx;
            const float bottom = f1[o] + (f1[o + 1] - f1[o]) * fx;
            const float f = (top + (bottom - top) * fy) * L.window[ix];
            rowSums[0] += (row[o + 1] - row[o - 1]) * f;
            rowSums[1] += (below[o] - above[o]) * f;
            rowSums[2] += row[o] * f;
            rowSums[3] += f;
        }
        const double wy = L.window[iy];
        total += __builtin_convertvector(rowSums, Double4) * wy;
    }
    sums[0] = 0.5 * total[0];
    sums[1] = 0.5 * total[1];
    sums[2] = total[2];
    sums[3] = total[3];
}

template <int step>
void refineSumsInside(const RefineLaunch& L, APCorner corner, const InsideBox& box, double sums[4]) {
    refineSumsInsideBody<step>(L, corner, box, sums);
}

// The same with 256-bit vectors, for processors that have them.
template <int step>
__attribute__((target("avx2"))) void refineSumsInsideWide(const RefineLaunch& L, APCorner corner,
                                                          const InsideBox& box, double sums[4]) {
    refineSumsInsideBody<step>(L, corner, box, sums);
}

void refineSums(const RefineLaunch& L, APCorner corner, float sx, float sy, double sums[4]) {
    InsideBox box;
    if (!L.fast || !insideBox(L.p, corner, sx, sy, box)) return refineSumsEdge(L, corner, sx, sy, sums);
    const bool wide = hasWideVectors();
    switch (L.p.step) {
    case 1: return wide ? refineSumsInsideWide<1>(L, corner, box, sums) : refineSumsInside<1>(L, corner, box, sums);
    case 2: return wide ? refineSumsInsideWide<2>(L, corner, box, sums) : refineSumsInside<2>(L, corner, box, sums);
    default: return refineSumsInside<0>(L, corner, box, sums);
    }
}

// One Lucas-Kanade step from the record's shift; false when it leaves the
// record as it was (a further step would repeat it exactly).
bool refineStep(const RefineLaunch& L, uint32_t a, RefineState& state) {
    const float sx = state.sx, sy = state.sy;
    double sums[4] = {0, 0, 0, 0};
    refineSums(L, L.corners[a], sx, sy, sums);
    const float* hinv = L.hinv + size_t(a) * 16;
    // sol = Hinv × sums; the matrix is stored by columns: entry (i, j) at 4j + i.
    double sol[4];
    for (int i = 0; i < 4; ++i) {
        double v = 0;
        for (int j = 0; j < 4; ++j) v += double(hinv[4 * j + i]) * sums[j];
        sol[i] = v;
    }
    // sol = (gain·dx, gain·dy, gain, offset).
    if (!std::isfinite(sol[0]) || !std::isfinite(sol[1]) || !std::isfinite(sol[2]) || !(sol[2] >= 0.2)) return false;
    const float dx = std::clamp(static_cast<float>(sol[0] / sol[2]), -0.75f, 0.75f);
    const float dy = std::clamp(static_cast<float>(sol[1] / sol[2]), -0.75f, 0.75f);
    const float nx = sx - dx, ny = sy - dy;
    if (!(std::fabs(nx - state.zx) <= 1.0f && std::fabs(ny - state.zy) <= 1.0f)) return false;
    state.sx = nx;
    state.sy = ny;
    return std::bit_cast<uint32_t>(nx) != std::bit_cast<uint32_t>(sx) ||
           std::bit_cast<uint32_t>(ny) != std::bit_cast<uint32_t>(sy);
}

void refinePoint(const RefineLaunch& L, uint32_t a) {
    RefineState& state = L.states[a];
    if (state.zx > 1e8f) return;  // left alone
    for (uint32_t k = 0; k < L.steps; ++k)
        if (!refineStep(L, a, state)) return;
}

void runAPRefine(const Bindings& b, GridSize groups, bool fast) {
    if (launch::empty(groups)) return;  // further rows of groups would step the same records again
    const RefineParams p = b.bytes<RefineParams>(4);
    if (p.step == 0 || p.apSize / p.step == 0) return;  // no samples: skipped
    const uint32_t n = p.apSize / p.step;
    const uint32_t steps = std::max<uint32_t>(p.steps, 1);
    // The window of one axis, once per launch (boxes too large for a table
    // compute it per sample).
    const bool tabled = n <= 65536;
    std::vector<float> window(tabled ? n : 0);
    for (uint32_t t = 0; t < window.size(); ++t) window[t] = hannWeight(t, n);
    const RefineLaunch L{b.buffer<float>(0), b.buffer<float>(1), b.buffer<APCorner>(2),
                         b.buffer<RefineState>(3), b.buffer<float>(5), p, steps,
                         tabled ? window.data() : nullptr, fast && tabled};
    forEachPoint(groups.width, int64_t(steps) * n * n, [&](uint32_t a) { refinePoint(L, a); });
}

void validateAPRefine(const Bindings& b, GridSize grid) {
    const auto& p = b.bytes<RefineParams>(4);
    if (p.steps > maxRefineSteps)
        throw std::invalid_argument("apRefine: " + std::to_string(p.steps) + " steps in one launch (at most " +
                                    std::to_string(maxRefineSteps) + ")");
    if (launch::empty(grid)) return;
    const int64_t pixels = launch::count("apRefine", {p.width, p.height});
    launch::requireBuffer<float>(b, "apRefine", 0, pixels);
    launch::requireBuffer<float>(b, "apRefine", 1, pixels);
    launch::requireBuffer<APCorner>(b, "apRefine", 2, grid.width);
    launch::requireBuffer<RefineState>(b, "apRefine", 3, grid.width);
    launch::requireBuffer<float>(b, "apRefine", 5, launch::count("apRefine", {grid.width, 16}));
}

} // namespace

void addAPKernels(KernelLibrary& library, KernelPath path) {
    const bool fast = path == KernelPath::fast;
    KernelFunction quality = launchKernel<APQualityParams>("apQuality", KernelShape::groups, 3, runAPQuality);
    quality.validate = validateAPQuality;
    library.push_back(std::move(quality));

    KernelFunction search = launchKernel<SearchParams>("apSearch", KernelShape::groups, 4, runAPSearch);
    search.validate = validateAPSearch;
    library.push_back(std::move(search));

    KernelFunction refine = launchKernel<RefineParams>(
        "apRefine", KernelShape::groups, 4, [fast](const Bindings& b, GridSize groups) { runAPRefine(b, groups, fast); });
    refine.validate = validateAPRefine;
    library.push_back(std::move(refine));
}

} // namespace fennik
