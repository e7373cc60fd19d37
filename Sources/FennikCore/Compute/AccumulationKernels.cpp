#include "Compute/AccumulationKernels.hpp"

#include "Compute/KernelParams.hpp"
#include "Compute/KernelVectors.hpp"
#include "Compute/LaunchChecks.hpp"
#include "Compute/Sampler.hpp"
#include "Compute/ScratchPool.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace fennik {

float drizzleGather(const float* planes, uint32_t width, uint32_t height, uint32_t channels, float scale,
                    float pixfrac, float fx, float fy, float* values) {
    channels = std::min<uint32_t>(channels, 3);
    const float ho = 0.5f / scale;    // half an output pixel, in input pixels
    const float hd = 0.5f * pixfrac;  // half a drop
    const float xa = std::ceil(fx - ho - hd), xb = std::floor(fx + ho + hd);
    const float ya = std::ceil(fy - ho - hd), yb = std::floor(fy + ho + hd);
    // The index ranges, clamped into the image before they become integers
    // (a NaN coordinate gives none).
    const double x0 = std::max<double>(xa, 0.0), x1 = std::min<double>(xb, double(width) - 1.0);
    const double y0 = std::max<double>(ya, 0.0), y1 = std::min<double>(yb, double(height) - 1.0);
    if (!(x0 <= x1) || !(y0 <= y1)) return 0;
    const size_t plane = size_t(width) * height;
    float sums[3] = {0, 0, 0};
    float area = 0;
    for (int64_t iy = int64_t(y0); iy <= int64_t(y1); ++iy) {
        const float cy = static_cast<float>(iy);
        const float oy = std::min(fy + ho, cy + hd) - std::max(fy - ho, cy - hd);
        if (!(oy > 0.0f)) continue;
        const float* row = planes + size_t(iy) * width;
        for (int64_t ix = int64_t(x0); ix <= int64_t(x1); ++ix) {
            const float cx = static_cast<float>(ix);
            const float ox = std::min(fx + ho, cx + hd) - std::max(fx - ho, cx - hd);
            if (!(ox > 0.0f)) continue;
            const float a = ox * oy;
            for (uint32_t c = 0; c < channels; ++c) sums[c] += a * row[c * plane + size_t(ix)];
            area += a;
        }
    }
    if (!(area > 0.0f)) return 0;
    for (uint32_t c = 0; c < channels; ++c) values[c] = sums[c] / area;
    return area * scale * scale / (pixfrac * pixfrac);
}

namespace {

constexpr float pi = std::numbers::pi_v<float>;

void requireChannels(std::string_view kernel, uint32_t channels) {
    if (channels < 1 || channels > 3)
        throw std::invalid_argument(std::string(kernel) + ": channels must be 1 to 3");
}

// MARK: accumulateGlobal

KernelFloat2 globalShift(const Bindings& b) {
    if (b.hasBuffer(4)) {
        const float* s = b.buffer<float>(4);
        return {s[0], s[1]};
    }
    return b.bytes<KernelFloat2>(4);
}

void accumulateGlobalRow(uint32_t x0, uint32_t x1, uint32_t y, uint32_t z, const AccParams& p, const Bindings& b) {
    // One thread per output pixel: layers beyond the first would add the frame again.
    if (z != 0 || y >= p.outHeight) return;
    x1 = std::min(x1, p.outWidth);
    if (x0 >= x1) return;
    const KernelFloat2 t = globalShift(b);
    BilinearAxis ay;
    if (!bilinearAxis((static_cast<float>(y) + 0.5f) / p.scale - 0.5f + t.y, p.height, ay)) return;
    const float* frame = b.buffer<float>(0);
    float* num = b.buffer<float>(1);
    float* den = b.buffer<float>(2);
    const size_t inPlane = size_t(p.width) * p.height;
    const size_t outPlane = size_t(p.outWidth) * p.outHeight;
    const float wg = p.weight * p.gain;
    const size_t rowStart = size_t(y) * p.outWidth;
    // Pieces of the row: the sampler axes first; a piece whose input columns
    // are consecutive and inside is then added four pixels at a time.
    constexpr uint32_t piece = 64;
    BilinearAxis ax[piece];
    bool inside[piece];
    float fx[piece];
    for (uint32_t xs = x0; xs < x1; xs += piece) {
        const uint32_t n = std::min(piece, x1 - xs);
        bool run = true;
        for (uint32_t i = 0; i < n; ++i) {
            inside[i] = bilinearAxis((static_cast<float>(xs + i) + 0.5f) / p.scale - 0.5f + t.x, p.width, ax[i]);
            fx[i] = ax[i].f;
            run = run && inside[i] && ax[i].i1 == ax[i].i0 + 1 && ax[i].i0 == ax[0].i0 + i;
        }
        const size_t o = rowStart + xs;
        if (run) {
            for (uint32_t c = 0; c < p.channels; ++c) {
                const float* plane = frame + c * inPlane;
                const float* top = plane + size_t(ay.i0) * p.width + ax[0].i0;
                const float* bottom = plane + size_t(ay.i1) * p.width + ax[0].i0;
                float* out = num + c * outPlane + o;
                uint32_t i = 0;
                for (; i + 4 <= n; i += 4) {
                    const Float4 f = load4(fx + i);
                    const Float4 a = load4(top + i) + (load4(top + i + 1) - load4(top + i)) * f;
                    const Float4 d = load4(bottom + i) + (load4(bottom + i + 1) - load4(bottom + i)) * f;
                    store4(out + i, load4(out + i) + wg * (a + (d - a) * ay.f));
                }
                for (; i < n; ++i)
                    out[i] += wg * bilinearMix(bilinearMix(top[i], top[i + 1], fx[i]),
                                               bilinearMix(bottom[i], bottom[i + 1], fx[i]), ay.f);
            }
            for (uint32_t i = 0; i < n; ++i) den[o + i] += p.weight;
            continue;
        }
        for (uint32_t i = 0; i < n; ++i) {
            if (!inside[i]) continue;
            for (uint32_t c = 0; c < p.channels; ++c)
                num[c * outPlane + o + i] += wg * bilinearValue(frame + c * inPlane, p.width, ax[i], ay);
            den[o + i] += p.weight;
        }
    }
}

void accumulateGlobalElement(uint32_t x, uint32_t y, uint32_t z, const AccParams& p, const Bindings& b) {
    if (x < UINT32_MAX) accumulateGlobalRow(x, x + 1, y, z, p, b);
}

void validateAccumulateGlobal(const Bindings& b, GridSize grid) {
    if (launch::empty(grid)) return;
    const auto& p = b.bytes<AccParams>(3);
    requireChannels("accumulateGlobal", p.channels);
    const int64_t outPlane = launch::count("accumulateGlobal", {p.outWidth, p.outHeight});
    launch::requireBuffer<float>(b, "accumulateGlobal", 0,
                                 launch::count("accumulateGlobal", {p.width, p.height, p.channels}));
    launch::requireBuffer<float>(b, "accumulateGlobal", 1, launch::count("accumulateGlobal", {outPlane, p.channels}));
    launch::requireBuffer<float>(b, "accumulateGlobal", 2, outPlane);
    if (b.hasBuffer(4))
        launch::requireBuffer<float>(b, "accumulateGlobal", 4, 2);
    else if (b.bytesLength(4) != sizeof(KernelFloat2))
        throw std::invalid_argument("accumulateGlobal: no shift in slot 4");
}

// MARK: accumulateAP
//
// Every selection's box is an outer product of a row axis and a column axis:
// the window is sin²(πu)·sin²(πv), the sample point (rx + tx, ry + ty), and
// the drizzle overlaps of an input pixel depend on one axis each. So each
// selection's columns and rows (output index, window factor, sample
// coordinate, its sampler axis and its drizzle taps) are found once per
// launch, with the same arithmetic as the per-element rule. The output is
// then split into bands of rows; each band walks the selections in launch
// order and adds the pixels of theirs that fall into it.

struct Tap {
    uint32_t i;     // input column (row)
    float overlap;  // ox (oy) of the drizzle gather
};

struct AxisEntry {
    uint32_t o;          // output column (row)
    float w;             // sin²(π·u) (sin²(π·v))
    float at;            // input coordinate of the shifted sample point
    bool inside;         // `at` lies inside the frame
    BilinearAxis axis;   // its sampler axis
    uint32_t taps;       // drizzle: input pixels of positive overlap
};

// The axes of all selections of a launch: selection k's column entries are
// cols[k·maxCols …], their taps colTaps[(k·maxCols + e)·maxTaps …].
//
// A bilinear selection whose columns are consecutive output and input columns,
// all inside the frame and of positive window factor, is a run: its rows are
// added four pixels at a time, from the factors and fractions as arrays.
struct ColumnRun {
    bool run = false;
    uint32_t i0 = 0, o0 = 0;  // first input and output column
    float minW = 0;           // smallest window factor
};

struct APWorkspace {
    std::vector<AxisEntry> cols, rows;
    std::vector<uint32_t> colCount, rowCount;
    std::vector<Tap> colTaps, rowTaps;
    std::vector<ColumnRun> runs;
    std::vector<float> colW, colF;  // runs: window factor and fraction of each column
    size_t capacityBytes() const {
        return sizeof(AxisEntry) * (cols.capacity() + rows.capacity()) +
               sizeof(uint32_t) * (colCount.capacity() + rowCount.capacity()) +
               sizeof(Tap) * (colTaps.capacity() + rowTaps.capacity()) + sizeof(ColumnRun) * runs.capacity() +
               sizeof(float) * (colW.capacity() + colF.capacity());
    }
};

// Never destroyed: kernels may still run while the process ends.
ScratchPool<APWorkspace, size_t(64) << 20>& apWorkspacePool() {
    static auto* pool = new ScratchPool<APWorkspace, size_t(64) << 20>();
    return *pool;
}

struct APLaunch {
    AccParams p;
    const float* frame;
    float* num;
    float* den;
    const APSelection* selections;
    const float* gains;
    float* sq;
    const float* mean;
    const float* m2;
    const float* weightSum;
    size_t inPlane, outPlane;
    float boxO;
    float ho, hd;       // drizzle: half an output pixel, half a drop (input pixels)
    bool tapped;        // drizzle taps are precomputed (else gathered per pixel)
    uint32_t maxCols, maxRows, maxTaps;
};

// The drizzle taps of coordinate c on an axis of n input pixels, as the
// gather finds them; returns their count.
uint32_t drizzleTaps(const APLaunch& L, float c, uint32_t n, Tap* taps) {
    const float a = std::ceil(c - L.ho - L.hd), b = std::floor(c + L.ho + L.hd);
    const double lo = std::max<double>(a, 0.0), hi = std::min<double>(b, double(n) - 1.0);
    if (!(lo <= hi)) return 0;
    uint32_t count = 0;
    for (int64_t i = int64_t(lo); i <= int64_t(hi) && count < L.maxTaps; ++i) {
        const float ci = static_cast<float>(i);
        const float ov = std::min(c + L.ho, ci + L.hd) - std::max(c - L.ho, ci - L.hd);
        if (ov > 0.0f) taps[count++] = {static_cast<uint32_t>(i), ov};
    }
    return count;
}

// The entries of one axis of a selection (corner a, shift t, grid extent
// gridN, accumulator extent outN, frame extent inN) into `out`; their count.
uint32_t buildAxis(const APLaunch& L, float a, float t, uint32_t gridN, uint32_t outN, uint32_t inN, uint32_t maxOut,
                   AxisEntry* out, Tap* taps) {
    const float start = std::floor(a * L.p.scale);
    if (!(start > -1e15f && start < 1e15f)) return 0;  // not a number, or no pixel of it reaches the accumulator
    const int64_t o0 = static_cast<int64_t>(start);
    const int64_t begin = std::max<int64_t>(0, -o0);
    const int64_t end = std::min<int64_t>(gridN, int64_t(outN) - o0);
    uint32_t count = 0;
    for (int64_t x = begin; x < end && count < maxOut; ++x) {
        if (!(static_cast<float>(x) < L.boxO + 1.0f)) break;  // threads beyond the box stop
        const int64_t o = o0 + x;
        const float r = (static_cast<float>(o) + 0.5f) / L.p.scale - 0.5f;
        const float u = (r - a) / static_cast<float>(L.p.apSize);
        if (!(u >= 0.0f && u <= 1.0f)) continue;
        const float s = std::sin(pi * u);
        // A factor of 0 makes every window of this column (row) 0: no pixel.
        if (!(s * s > 0.0f)) continue;
        AxisEntry& e = out[count];
        e.o = static_cast<uint32_t>(o);
        e.w = s * s;
        e.at = r + t;
        e.inside = bilinearAxis(e.at, inN, e.axis);
        e.taps = L.tapped ? drizzleTaps(L, e.at, inN, taps + size_t(count) * L.maxTaps) : 0;
        ++count;
    }
    return count;
}

ColumnRun findRun(const AxisEntry* cols, uint32_t n, float* w, float* f) {
    ColumnRun r;
    if (n == 0) return r;
    r.i0 = cols[0].axis.i0;
    r.o0 = cols[0].o;
    r.minW = cols[0].w;
    for (uint32_t e = 0; e < n; ++e) {
        const AxisEntry& c = cols[e];
        if (!c.inside || !(c.w > 0.0f) || c.o != r.o0 + e || c.axis.i0 != r.i0 + e || c.axis.i1 != c.axis.i0 + 1)
            return ColumnRun{};
        r.minW = std::min(r.minW, c.w);
        w[e] = c.w;
        f[e] = c.axis.f;
    }
    r.run = true;
    return r;
}

// A row of a run (modes 0 and 1, bilinear): the per-element rule, four
// pixels at a time. Every pixel of the row is inside with a positive weight.
template <uint32_t C, uint32_t Mode>
void addRunRow(const APLaunch& L, const APWorkspace& ws, uint32_t k, const AxisEntry& row) {
    const AccParams& p = L.p;
    const ColumnRun& run = ws.runs[k];
    const uint32_t n = ws.colCount[k];
    const float* cw = ws.colW.data() + size_t(k) * L.maxCols;
    const float* cf = ws.colF.data() + size_t(k) * L.maxCols;
    const float rw = row.w, fy = row.axis.f, G = L.gains[k];
    const float* top[C];
    const float* bottom[C];
    float* num[C];
    for (uint32_t c = 0; c < C; ++c) {
        const float* plane = L.frame + c * L.inPlane;
        top[c] = plane + size_t(row.axis.i0) * p.width + run.i0;
        bottom[c] = plane + size_t(row.axis.i1) * p.width + run.i0;
        num[c] = L.num + c * L.outPlane + size_t(row.o) * p.outWidth + run.o0;
    }
    float* den = L.den + size_t(row.o) * p.outWidth + run.o0;
    float* sq = Mode == 1 ? L.sq + size_t(row.o) * p.outWidth + run.o0 : nullptr;
    uint32_t e = 0;
    for (; e + 4 <= n; e += 4) {
        const Float4 w = load4(cw + e) * rw;
        const Float4 fx = load4(cf + e);
        const Float4 wG = w * G;
        Float4 sum = {0, 0, 0, 0};
        for (uint32_t c = 0; c < C; ++c) {
            const Float4 p00 = load4(top[c] + e), p10 = load4(top[c] + e + 1);
            const Float4 p01 = load4(bottom[c] + e), p11 = load4(bottom[c] + e + 1);
            const Float4 a = p00 + (p10 - p00) * fx;
            const Float4 b = p01 + (p11 - p01) * fx;
            const Float4 v = a + (b - a) * fy;
            store4(num[c] + e, load4(num[c] + e) + wG * v);
            sum = c == 0 ? v : sum + v;
        }
        store4(den + e, load4(den + e) + w);
        if constexpr (Mode == 1) {
            const Float4 l = G * sum / static_cast<float>(C);
            store4(sq + e, load4(sq + e) + w * (l * l));
        }
    }
    for (; e < n; ++e) {
        const float w = cw[e] * rw;
        const float fx = cf[e];
        const float wG = w * G;
        float sum = 0;
        for (uint32_t c = 0; c < C; ++c) {
            const float a = bilinearMix(top[c][e], top[c][e + 1], fx);
            const float b = bilinearMix(bottom[c][e], bottom[c][e + 1], fx);
            const float v = bilinearMix(a, b, fy);
            num[c][e] += wG * v;
            sum = c == 0 ? v : sum + v;
        }
        den[e] += w;
        if constexpr (Mode == 1) {
            const float l = G * sum / static_cast<float>(C);
            sq[e] += w * (l * l);
        }
    }
}

// Adds selection k's pixels of one output row (row entry `ri`).
template <uint32_t C, bool Drizzle, uint32_t Mode>
void addSelectionRow(const APLaunch& L, const APWorkspace& ws, uint32_t k, size_t ri) {
    const AccParams& p = L.p;
    const AxisEntry& row = ws.rows[ri];
    if (!Drizzle && !row.inside) return;
    if constexpr (!Drizzle && Mode != 2) {
        const ColumnRun& run = ws.runs[k];
        if (run.run && row.w * run.minW > 0.0f) return addRunRow<C, Mode>(L, ws, k, row);
    }
    const float G = L.gains[k];
    const size_t colBase = size_t(k) * L.maxCols;
    const uint32_t ncols = ws.colCount[k];
    const size_t rowStart = size_t(row.o) * p.outWidth;
    const Tap* rowTaps = Drizzle && L.tapped ? ws.rowTaps.data() + ri * L.maxTaps : nullptr;
    for (uint32_t e = 0; e < ncols; ++e) {
        const AxisEntry& col = ws.cols[colBase + e];
        float w = col.w * row.w;
        if (!(w > 0.0f)) continue;
        float v[C];
        if constexpr (Drizzle) {
            float dw;
            if (L.tapped) {
                // The gather, rows outer and columns inner.
                const Tap* colTaps = ws.colTaps.data() + (colBase + e) * L.maxTaps;
                float sums[C] = {};
                float area = 0;
                for (uint32_t i = 0; i < row.taps; ++i) {
                    const float* src = L.frame + size_t(rowTaps[i].i) * p.width;
                    for (uint32_t j = 0; j < col.taps; ++j) {
                        const float a = colTaps[j].overlap * rowTaps[i].overlap;
                        #pragma GCC unroll 3
                        for (uint32_t c = 0; c < C; ++c) sums[c] += a * src[c * L.inPlane + colTaps[j].i];
                        area += a;
                    }
                }
                if (!(area > 0.0f)) continue;
                #pragma GCC unroll 3
                for (uint32_t c = 0; c < C; ++c) v[c] = sums[c] / area;
                dw = area * p.scale * p.scale / (p.pixfrac * p.pixfrac);
            } else {
                dw = drizzleGather(L.frame, p.width, p.height, C, p.scale, p.pixfrac, col.at, row.at, v);
            }
            if (!(dw > 0.0f)) continue;
            w *= dw;
        } else {
            if (!col.inside) continue;
            #pragma GCC unroll 3
            for (uint32_t c = 0; c < C; ++c) v[c] = bilinearValue(L.frame + c * L.inPlane, p.width, col.axis, row.axis);
        }
        const size_t o = rowStart + col.o;
        if constexpr (Mode != 0) {
            float sum = v[0];
            #pragma GCC unroll 3
            for (uint32_t c = 1; c < C; ++c) sum += v[c];
            const float l = G * sum / static_cast<float>(C);  // the sample's luma
            if constexpr (Mode == 2) {
                // Leave-one-out: judge the sample against the mean and spread of the others.
                const double Wt = L.weightSum[o], M = L.mean[o], M2 = L.m2[o];
                const double wd = w, ld = l;
                const double Wr = Wt - wd;
                if (Wr > wd) {
                    const double inv = 1.0 / Wr;
                    const double m = (M * Wt - wd * ld) * inv;
                    const double var = std::max((M2 * Wt - wd * ld * ld) * inv - m * m, 0.0);
                    if (std::fabs(ld - m) > double(p.kappa) * std::sqrt(var) + 1e-4) continue;
                }
            } else {
                L.sq[o] += w * (l * l);
            }
        }
        const float wG = w * G;
        #pragma GCC unroll 3
        for (uint32_t c = 0; c < C; ++c) L.num[c * L.outPlane + o] += wG * v[c];
        L.den[o] += w;
    }
}

using SelectionRowFn = void (*)(const APLaunch&, const APWorkspace&, uint32_t, size_t);

template <uint32_t C, bool Drizzle>
SelectionRowFn selectionRowFn(uint32_t mode) {
    if (mode == 1) return addSelectionRow<C, Drizzle, 1>;
    if (mode == 2) return addSelectionRow<C, Drizzle, 2>;
    return addSelectionRow<C, Drizzle, 0>;
}

template <uint32_t C>
SelectionRowFn selectionRowFn(bool drizzle, uint32_t mode) {
    return drizzle ? selectionRowFn<C, true>(mode) : selectionRowFn<C, false>(mode);
}

constexpr uint32_t rowsPerBand = 8;
// Precomputed drizzle taps per axis entry at most; larger drops gather per pixel.
constexpr uint32_t maxPrecomputedTaps = 16;

void runAccumulateAP(const Bindings& b, GridSize grid) {
    if (launch::empty(grid)) return;
    APLaunch L;
    L.p = b.bytes<AccParams>(3);
    const AccParams& p = L.p;
    L.frame = b.buffer<float>(0);
    L.num = b.buffer<float>(1);
    L.den = b.buffer<float>(2);
    L.selections = b.buffer<APSelection>(4);
    L.gains = b.buffer<float>(5);
    L.sq = b.buffer<float>(6);
    L.mean = b.buffer<float>(7);
    L.m2 = b.buffer<float>(8);
    L.weightSum = b.buffer<float>(9);
    L.inPlane = size_t(p.width) * p.height;
    L.outPlane = size_t(p.outWidth) * p.outHeight;
    L.boxO = static_cast<float>(p.apSize) * p.scale;
    if (L.outPlane == 0 || p.channels < 1 || p.channels > 3) return;
    const bool drizzle = p.pixfrac > 0.0f;
    L.ho = 0.5f / p.scale;
    L.hd = 0.5f * p.pixfrac;
    const float reach = 2.0f * (L.ho + L.hd);
    L.tapped = drizzle && reach >= 0.0f && reach <= float(maxPrecomputedTaps - 3);
    L.maxTaps = L.tapped ? uint32_t(reach) + 3 : 0;
    // A selection has at most this many columns (rows): threads beyond the
    // box (x ≥ boxO + 1) and outside the accumulator stop.
    const uint32_t boxSide = L.boxO >= 0.0f && L.boxO < 4e9f ? static_cast<uint32_t>(L.boxO) + 2 : UINT32_MAX;
    L.maxCols = std::min({grid.width, p.outWidth, boxSide});
    L.maxRows = std::min({grid.height, p.outHeight, boxSide});

    const uint32_t count = grid.depth;
    const auto ws = apWorkspacePool().take();
    ws->cols.resize(size_t(count) * L.maxCols);
    ws->rows.resize(size_t(count) * L.maxRows);
    ws->colCount.assign(count, 0);
    ws->rowCount.assign(count, 0);
    ws->colTaps.resize(size_t(count) * L.maxCols * L.maxTaps);
    ws->rowTaps.resize(size_t(count) * L.maxRows * L.maxTaps);
    ws->runs.assign(count, ColumnRun{});
    ws->colW.resize(drizzle ? 0 : size_t(count) * L.maxCols);
    ws->colF.resize(ws->colW.size());
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, count, 8), [&](const tbb::blocked_range<uint32_t>& r) {
        for (uint32_t k = r.begin(); k != r.end(); ++k) {
            const APSelection& s = L.selections[k];
            const size_t rb = size_t(k) * L.maxRows, cb = size_t(k) * L.maxCols;
            ws->rowCount[k] = buildAxis(L, s.ay, s.ty, grid.height, p.outHeight, p.height, L.maxRows,
                                        ws->rows.data() + rb, ws->rowTaps.data() + rb * L.maxTaps);
            if (ws->rowCount[k] > 0)
                ws->colCount[k] = buildAxis(L, s.ax, s.tx, grid.width, p.outWidth, p.width, L.maxCols,
                                            ws->cols.data() + cb, ws->colTaps.data() + cb * L.maxTaps);
            if (!drizzle)
                ws->runs[k] = findRun(ws->cols.data() + cb, ws->colCount[k], ws->colW.data() + cb,
                                      ws->colF.data() + cb);
        }
    });

    SelectionRowFn addRow = p.channels == 1   ? selectionRowFn<1>(drizzle, p.mode)
                            : p.channels == 2 ? selectionRowFn<2>(drizzle, p.mode)
                                              : selectionRowFn<3>(drizzle, p.mode);
    const uint32_t bands = (p.outHeight + rowsPerBand - 1) / rowsPerBand;
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, bands, 1), [&](const tbb::blocked_range<uint32_t>& r) {
        for (uint32_t band = r.begin(); band != r.end(); ++band) {
            const uint32_t top = band * rowsPerBand;
            const uint32_t bottom = std::min(p.outHeight, top + rowsPerBand);
            for (uint32_t k = 0; k < count; ++k) {
                const uint32_t nrows = ws->rowCount[k];
                if (nrows == 0 || ws->colCount[k] == 0) continue;
                const AxisEntry* rk = ws->rows.data() + size_t(k) * L.maxRows;
                if (rk[nrows - 1].o < top || rk[0].o >= bottom) continue;
                const AxisEntry* it = std::lower_bound(rk, rk + nrows, top,
                                                       [](const AxisEntry& e, uint32_t v) { return e.o < v; });
                for (; it != rk + nrows && it->o < bottom; ++it) addRow(L, *ws, k, size_t(it - ws->rows.data()));
            }
        }
    });
}

void validateAccumulateAP(const Bindings& b, GridSize grid) {
    if (launch::empty(grid)) return;
    const auto& p = b.bytes<AccParams>(3);
    requireChannels("accumulateAP", p.channels);
    const int64_t outPlane = launch::count("accumulateAP", {p.outWidth, p.outHeight});
    launch::requireBuffer<float>(b, "accumulateAP", 0, launch::count("accumulateAP", {p.width, p.height, p.channels}));
    launch::requireBuffer<float>(b, "accumulateAP", 1, launch::count("accumulateAP", {outPlane, p.channels}));
    launch::requireBuffer<float>(b, "accumulateAP", 2, outPlane);
    launch::requireBuffer<APSelection>(b, "accumulateAP", 4, grid.depth);
    launch::requireBuffer<float>(b, "accumulateAP", 5, grid.depth);
    if (p.mode == 1) launch::requireBuffer<float>(b, "accumulateAP", 6, outPlane);
    if (p.mode == 2)
        for (int slot : {7, 8, 9}) launch::requireBuffer<float>(b, "accumulateAP", slot, outPlane);
}

} // namespace

void addAccumulationKernels(KernelLibrary& library) {
    KernelFunction global =
        gridKernel<AccParams>("accumulateGlobal", 3, accumulateGlobalElement, accumulateGlobalRow);
    global.validate = validateAccumulateGlobal;
    library.push_back(std::move(global));

    KernelFunction ap = launchKernel<AccParams>("accumulateAP", KernelShape::grid, 3, runAccumulateAP);
    ap.validate = validateAccumulateAP;
    library.push_back(std::move(ap));
}

} // namespace fennik
