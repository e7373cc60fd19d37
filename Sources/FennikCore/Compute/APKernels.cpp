#include "Compute/APKernels.hpp"

#include "Compute/KernelParams.hpp"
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

namespace {

constexpr float pi = std::numbers::pi_v<float>;

inline int64_t clampIndex(int64_t v, int64_t n) { return v < 0 ? 0 : (v >= n ? n - 1 : v); }

// MARK: apQuality

void apQualityGroup(uint32_t g, uint32_t gy, const APQualityParams& p, const Bindings& b) {
    if (gy != 0) return;  // further rows of groups would only repeat the same work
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

using Double2 = double __attribute__((vector_size(16)));
using Double4 = double __attribute__((vector_size(32)));

// Σ f·r over n rows of n values: row i of f at f + i·stride, of r at r + i·n.
double blockDot(const double* f, size_t stride, const double* r, size_t n) {
    Double2 a0 = {0, 0}, a1 = a0;
    double tail = 0;
    for (size_t iy = 0; iy < n; ++iy) {
        const double* fRow = f + iy * stride;
        const double* rRow = r + iy * n;
        size_t ix = 0;
        for (; ix + 4 <= n; ix += 4) {
            Double2 f0, f1, r0, r1;
            std::memcpy(&f0, fRow + ix, sizeof f0);
            std::memcpy(&f1, fRow + ix + 2, sizeof f1);
            std::memcpy(&r0, rRow + ix, sizeof r0);
            std::memcpy(&r1, rRow + ix + 2, sizeof r1);
            a0 += f0 * r0;
            a1 += f1 * r1;
        }
        for (; ix < n; ++ix) tail += fRow[ix] * rRow[ix];
    }
    const Double2 a = a0 + a1;
    return tail + (a[0] + a[1]);
}

// The same with 256-bit vectors, for processors that have them.
__attribute__((target("avx2"))) double blockDotWide(const double* f, size_t stride, const double* r, size_t n) {
    Double4 a0 = {0, 0, 0, 0}, a1 = a0;
    double tail = 0;
    for (size_t iy = 0; iy < n; ++iy) {
        const double* fRow = f + iy * stride;
        const double* rRow = r + iy * n;
        size_t ix = 0;
        for (; ix + 8 <= n; ix += 8) {
            Double4 f0, f1, r0, r1;
            std::memcpy(&f0, fRow + ix, sizeof f0);
            std::memcpy(&f1, fRow + ix + 4, sizeof f1);
            std::memcpy(&r0, rRow + ix, sizeof r0);
            std::memcpy(&r1, rRow + ix + 4, sizeof r1);
            a0 += f0 * r0;
            a1 += f1 * r1;
        }
        for (; ix < n; ++ix) tail += fRow[ix] * rRow[ix];
    }
    const Double4 a = a0 + a1;
    return tail + ((a[0] + a[1]) + (a[2] + a[3]));
}

bool hasWideVectors() {
    static const bool wide = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return wide;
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
    std::vector<double> ref, window, sat1, sat2;
    size_t capacityBytes() const {
        return sizeof(double) * (ref.capacity() + window.capacity() + sat1.capacity() + sat2.capacity());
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

void searchPoint(const SearchLaunch& L, uint32_t a) {
    const SearchParams& p = L.p;
    if (p.step == 0 || p.apSize / p.step == 0 || L.shifts == 0) return;  // no samples: skipped
    const int64_t W = p.width, H = p.height;
    const int64_t step = p.step, n = p.apSize / p.step;
    const int64_t radius = p.radius, side = 2 * radius + 1;
    const APCorner corner = L.corners[a];
    const APCorner base = L.base[a];
    const int64_t px = corner.x, py = corner.y;
    // Shift s lies at column s mod side and row ⌊s / side⌋ of the square of
    // shifts; the frame window holds every pixel that any shift's samples
    // reach, from (X0, Y0) on.
    const int64_t X0 = px + p.gx + base.x - radius, Y0 = py + p.gy + base.y - radius;
    const int64_t PW = std::min<int64_t>(L.shifts - 1, side - 1) + (n - 1) * step + 1;
    const int64_t PH = (int64_t(L.shifts) - 1) / side + (n - 1) * step + 1;

    auto refAt = [&](int64_t ix, int64_t iy) {
        return double(L.reference[clampIndex(py + iy * step, H) * W + clampIndex(px + ix * step, W)]);
    };
    auto frameAt = [&](int64_t x, int64_t y) { return double(L.frame[clampIndex(y, H) * W + clampIndex(x, W)]); };

    ReferenceSums R;
    R.N = double(n) * double(n);
    // The window is gathered into step × step lattices of LW × LH pixels.
    const bool small = n <= maxGridSide && step <= maxGridSide && PW <= maxWindowValues && PH <= maxWindowValues;
    const int64_t LW = small ? (PW + step - 1) / step : 0, LH = small ? (PH + step - 1) / step : 0;
    const bool gathered = small && step * step * (LW + 1) * (LH + 1) <= 2 * maxWindowValues;
    if (!gathered) {
        // Sample by sample, with the same centring.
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
        const double cf = frameAt(X0, Y0);
        tbb::parallel_for(tbb::blocked_range<uint32_t>(0, L.shifts), [&](const tbb::blocked_range<uint32_t>& range) {
            for (uint32_t s = range.begin(); s != range.end(); ++s) {
                const int64_t col = s % side, row = s / side;
                ShiftSums fs;
                for (int64_t iy = 0; iy < n; ++iy)
                    for (int64_t ix = 0; ix < n; ++ix) {
                        const double f = frameAt(X0 + col + ix * step, Y0 + row + iy * step) - cf;
                        fs.f += f;
                        fs.ff += f * f;
                        fs.fr += f * (refAt(ix, iy) - R.cr);
                    }
                writeSearchResult(L, R, a, s, fs, cf);
            }
        });
        return;
    }

    const auto scratch = searchScratchPool().take();

    // Reference samples, centred on their mean.
    std::vector<double>& ref = scratch->ref;
    ref.resize(static_cast<size_t>(n * n));
    {
        double sum = 0;
        for (int64_t iy = 0; iy < n; ++iy) {
            const float* src = L.reference + clampIndex(py + iy * step, H) * W;
            double* dst = ref.data() + iy * n;
            for (int64_t ix = 0; ix < n; ++ix) sum += dst[ix] = src[clampIndex(px + ix * step, W)];
        }
        R.cr = sum / R.N;
        double sr = 0, srr = 0;
        for (double& r : ref) {
            r -= R.cr;
            sr += r;
            srr += r * r;
        }
        R.r = sr;
        R.rr = srr;
    }

    // The window as step × step lattices: lattice (k, q) holds the window
    // pixels at columns k + j·step and rows q + t·step (LW × LH of them, the
    // last ones clamped reads that no shift uses), centred on the window's
    // middle pixel cf.
    const int64_t lattices = step * step, latticeSize = LW * LH, tableSize = (LW + 1) * (LH + 1);
    const double cf = frameAt(X0 + PW / 2, Y0 + PH / 2);
    std::vector<double>& window = scratch->window;
    window.resize(static_cast<size_t>(lattices * latticeSize));
    for (int64_t q = 0; q < step; ++q)
        for (int64_t t = 0; t < LH; ++t) {
            const float* src = L.frame + clampIndex(Y0 + q + t * step, H) * W;
            for (int64_t k = 0; k < step; ++k) {
                double* dst = window.data() + (q * step + k) * latticeSize + t * LW;
                for (int64_t j = 0; j < LW; ++j) dst[j] = double(src[clampIndex(X0 + k + j * step, W)]) - cf;
            }
        }
    // Summed-area tables of f − cf and (f − cf)² per lattice: entry (t, j)
    // is the sum over the rows before t and the columns before j. Rows are
    // summed four at a time (independent running sums), then added down.
    std::vector<double>& sat1 = scratch->sat1;
    std::vector<double>& sat2 = scratch->sat2;
    sat1.resize(static_cast<size_t>(lattices * tableSize));
    sat2.resize(sat1.size());
    const int64_t TW = LW + 1;
    for (int64_t l = 0; l < lattices; ++l) {
        const double* v = window.data() + l * latticeSize;
        double* s1 = sat1.data() + l * tableSize;
        double* s2 = sat2.data() + l * tableSize;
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
    auto blockSum = [&](const double* table, int64_t t0, int64_t j0) {
        const double* top = table + t0 * (LW + 1);
        const double* bottom = table + (t0 + n) * (LW + 1);
        return (bottom[j0 + n] - bottom[j0]) - (top[j0 + n] - top[j0]);
    };

    const bool wide = hasWideVectors();
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, L.shifts, 4), [&](const tbb::blocked_range<uint32_t>& range) {
        for (uint32_t s = range.begin(); s != range.end(); ++s) {
            const int64_t col = s % side, row = s / side;
            const int64_t l = (row % step) * step + col % step, t0 = row / step, j0 = col / step;
            const double* f = window.data() + l * latticeSize + t0 * LW + j0;
            ShiftSums fs;
            fs.f = blockSum(sat1.data() + l * tableSize, t0, j0);
            fs.ff = blockSum(sat2.data() + l * tableSize, t0, j0);
            fs.fr = wide ? blockDotWide(f, size_t(LW), ref.data(), size_t(n))
                                : blockDot(f, size_t(LW), ref.data(), size_t(n));
            writeSearchResult(L, R, a, s, fs, cf);
        }
    });
}

void runAPSearch(const Bindings& b, GridSize groups) {
    if (launch::empty(groups)) return;
    SearchLaunch L{b.buffer<float>(0),    b.buffer<float>(1), b.buffer<APCorner>(2),   b.buffer<APCorner>(7),
                   b.buffer<float>(3),    b.buffer<float>(5), b.buffer<float>(6),      b.bytes<SearchParams>(4),
                   groups.width};
    tbb::parallel_for(tbb::blocked_range<uint32_t>(0, groups.height, 1), [&](const tbb::blocked_range<uint32_t>& r) {
        for (uint32_t a = r.begin(); a != r.end(); ++a) searchPoint(L, a);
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

// sin²(π(t + 0.5) / n), the window of sample t of n.
inline float hannWeight(uint32_t t, uint32_t n) {
    const float u = (static_cast<float>(t) + 0.5f) / static_cast<float>(n);
    const float s = std::sin(pi * u);
    return s * s;
}

void apRefineGroup(uint32_t a, uint32_t gy, const RefineParams& p, const Bindings& b) {
    if (gy != 0) return;  // further rows of groups would step the same record again
    RefineState& state = b.buffer<RefineState>(3)[a];
    if (state.zx > 1e8f) return;  // left alone
    if (p.step == 0 || p.apSize / p.step == 0) return;  // no samples: skipped
    const uint32_t n = p.apSize / p.step;
    const int64_t W = p.width, H = p.height, step = p.step;
    const float* frame = b.buffer<float>(0);
    const float* ref = b.buffer<float>(1);
    const APCorner corner = b.buffer<APCorner>(2)[a];
    const float* hinv = b.buffer<float>(5) + size_t(a) * 16;

    thread_local std::vector<float> windowTable;
    const bool tabled = n <= 65536;
    if (tabled) {
        windowTable.resize(n);
        for (uint32_t t = 0; t < n; ++t) windowTable[t] = hannWeight(t, n);
    }
    auto window = [&](uint32_t t) { return tabled ? windowTable[t] : hannWeight(t, n); };

    const float sx = state.sx, sy = state.sy;
    double sums[4] = {0, 0, 0, 0};
    for (uint32_t iy = 0; iy < n; ++iy) {
        const int64_t qy = int64_t(corner.y) + iy * step;
        if (qy < 0 || qy >= H) continue;  // reference point outside: skipped, as in the normal matrix
        BilinearAxis ay;
        if (!bilinearAxis(static_cast<float>(qy) + sy, p.height, ay)) continue;
        const float wy = window(iy);
        const float* row = ref + qy * W;
        const float* above = ref + std::max<int64_t>(qy - 1, 0) * W;
        const float* below = ref + std::min<int64_t>(qy + 1, H - 1) * W;
        for (uint32_t ix = 0; ix < n; ++ix) {
            const int64_t qx = int64_t(corner.x) + ix * step;
            if (qx < 0 || qx >= W) continue;
            BilinearAxis ax;
            if (!bilinearAxis(static_cast<float>(qx) + sx, p.width, ax)) continue;
            const float w = window(ix) * wy;
            const float f = w * bilinearValue(frame, size_t(W), ax, ay);
            const float rx = 0.5f * (row[std::min<int64_t>(qx + 1, W - 1)] - row[std::max<int64_t>(qx - 1, 0)]);
            const float ry = 0.5f * (below[qx] - above[qx]);
            sums[0] += double(rx) * f;
            sums[1] += double(ry) * f;
            sums[2] += double(row[qx]) * f;
            sums[3] += f;
        }
    }
    // sol = Hinv × sums; the matrix is stored by columns: entry (i, j) at 4j + i.
    double sol[4];
    for (int i = 0; i < 4; ++i) {
        double v = 0;
        for (int j = 0; j < 4; ++j) v += double(hinv[4 * j + i]) * sums[j];
        sol[i] = v;
    }
    // sol = (gain·dx, gain·dy, gain, offset).
    if (!std::isfinite(sol[0]) || !std::isfinite(sol[1]) || !std::isfinite(sol[2]) || !(sol[2] >= 0.2)) return;
    const float dx = std::clamp(static_cast<float>(sol[0] / sol[2]), -0.75f, 0.75f);
    const float dy = std::clamp(static_cast<float>(sol[1] / sol[2]), -0.75f, 0.75f);
    const float nx = sx - dx, ny = sy - dy;
    if (std::fabs(nx - state.zx) <= 1.0f && std::fabs(ny - state.zy) <= 1.0f) {
        state.sx = nx;
        state.sy = ny;
    }
}

void validateAPRefine(const Bindings& b, GridSize grid) {
    if (launch::empty(grid)) return;
    const auto& p = b.bytes<RefineParams>(4);
    const int64_t pixels = launch::count("apRefine", {p.width, p.height});
    launch::requireBuffer<float>(b, "apRefine", 0, pixels);
    launch::requireBuffer<float>(b, "apRefine", 1, pixels);
    launch::requireBuffer<APCorner>(b, "apRefine", 2, grid.width);
    launch::requireBuffer<RefineState>(b, "apRefine", 3, grid.width);
    launch::requireBuffer<float>(b, "apRefine", 5, launch::count("apRefine", {grid.width, 16}));
}

} // namespace

void addAPKernels(KernelLibrary& library) {
    KernelFunction quality = groupKernel<APQualityParams>("apQuality", 3, apQualityGroup);
    quality.validate = validateAPQuality;
    library.push_back(std::move(quality));

    KernelFunction search = launchKernel<SearchParams>("apSearch", KernelShape::groups, 4, runAPSearch);
    search.validate = validateAPSearch;
    library.push_back(std::move(search));

    KernelFunction refine = groupKernel<RefineParams>("apRefine", 4, apRefineGroup);
    refine.validate = validateAPRefine;
    library.push_back(std::move(refine));
}

} // namespace fennik
