#include "Compute/FrameKernels.hpp"

#include "Basics/SameColourFill.hpp"
#include "Compute/KernelParams.hpp"
#include "Compute/KernelVectors.hpp"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

// Every kernel has an element function, the arithmetic of one output element,
// and a row function for the engine's launches. The row functions compute the
// interior of a row with the same expressions in the same order (written once,
// as templates shared by both), so both paths give identical values; only the
// reads at the frame's edges differ in how they find their neighbours.

namespace fennik {

namespace {

// The vector code below does in each lane exactly the element function's
// arithmetic, in its order.

// MARK: Calibration

struct CalBuffers {
    const uint8_t* raw;
    float* cal;
    const float* dark;
    const float* flat;
    const uint8_t* bad;

    // The slots of calibrateRaw and of loadFrame (0 raw, 2 dark, 3 flat,
    // 4 bad-pixel map); the calibrated samples go to `out`.
    CalBuffers(const Bindings& b, float* out)
        : raw(b.buffer<uint8_t>(0)),
          cal(out),
          dark(b.buffer<float>(2)),
          flat(b.buffer<float>(3)),
          bad(b.buffer<uint8_t>(4)) {}
    explicit CalBuffers(const Bindings& b) : CalBuffers(b, b.buffer<float>(1)) {}
};

inline uint32_t rawPlanes(const UnpackParams& p) { return p.colorMode >= colorModeRGB ? 3u : 1u; }

inline float divisorOf(float flat) {
    // A flat that is not a number divides by the floor too.
    return flat > flatFloor ? flat : flatFloor;
}

template <bool twoBytes, bool bigEndian>
inline float rawSample(const uint8_t* raw, size_t i, float scale) {
    if constexpr (!twoBytes) {
        return static_cast<float>(raw[i]) * scale;
    } else {
        const uint32_t b0 = raw[2 * i];
        const uint32_t b1 = raw[2 * i + 1];
        const uint32_t v = bigEndian ? b0 * 256u + b1 : b1 * 256u + b0;
        return static_cast<float>(v) * scale;
    }
}

template <bool twoBytes, bool bigEndian, bool useDark, bool useFlat>
inline float calSampleT(const CalBuffers& c, size_t i, float scale) {
    float v = rawSample<twoBytes, bigEndian>(c.raw, i, scale);
    if constexpr (useDark) v = v - c.dark[i];
    if constexpr (useFlat) v = v / divisorOf(c.flat[i]);
    return v;
}

inline float calSample(const CalBuffers& c, size_t i, const UnpackParams& p) {
    float v;
    if (p.bytesPerSample == 1)
        v = rawSample<false, false>(c.raw, i, p.scale);
    else if (p.bigEndian != 0)
        v = rawSample<true, true>(c.raw, i, p.scale);
    else
        v = rawSample<true, false>(c.raw, i, p.scale);
    if (p.useDark != 0) v = v - c.dark[i];
    if (p.useFlat != 0) v = v / divisorOf(c.flat[i]);
    return v;
}

// The mean of the usable same-colour neighbours of a marked sample, 0 when
// none is usable.
inline float badPixelValue(const CalBuffers& c, uint32_t x, uint32_t y, const UnpackParams& p) {
    const int64_t planes = rawPlanes(p);
    const int64_t step = p.colorMode == colorModeBayer ? 2 : 1;
    return sameColourNeighbourMean(
        x, y, static_cast<int64_t>(p.width) * planes, p.height, planes, step,
        [&](size_t j) { return c.bad[j] == 0; }, [&](size_t j) { return calSample(c, j, p); });
}

void calibrateElement(uint32_t x, uint32_t y, uint32_t, const UnpackParams& p, const Bindings& b) {
    const uint32_t sw = p.width * rawPlanes(p);
    if (x >= sw || y >= p.height) return;
    const CalBuffers c(b);
    const size_t i = static_cast<size_t>(y) * sw + x;
    if (p.useBad != 0 && c.bad[i] != 0)
        c.cal[i] = badPixelValue(c, x, y, p);
    else
        c.cal[i] = calSample(c, i, p);
}

// Vectors of `lanes` samples.
template <int lanes>
struct SampleVectors;
template <>
struct SampleVectors<4> {
    using Floats = Float4;
    using Ints = Int4;
    using Bytes = Bytes4;
    using Shorts = Shorts4;
};
template <>
struct SampleVectors<8> {
    using Floats = Float8;
    using Ints = Int8;
    using Bytes = Bytes8;
    using Shorts = Shorts8;
};

// `lanes` samples of calSampleT at once, from sample i on into out: every
// lane goes through the operations of calSampleT, so the values are the same.
template <int lanes, bool twoBytes, bool bigEndian, bool useDark, bool useFlat>
[[gnu::always_inline]] inline void calSamples(const CalBuffers& c, size_t i, float scale, float* out) {
    using Floats = typename SampleVectors<lanes>::Floats;
    using Ints = typename SampleVectors<lanes>::Ints;
    Floats v, scales, floor;
    for (int k = 0; k < lanes; ++k) {
        scales[k] = scale;
        floor[k] = flatFloor;
    }
    if constexpr (!twoBytes) {
        typename SampleVectors<lanes>::Bytes b;
        std::memcpy(&b, c.raw + i, sizeof b);
        v = __builtin_convertvector(b, Floats) * scales;
    } else {
        typename SampleVectors<lanes>::Shorts q;
        std::memcpy(&q, c.raw + 2 * i, sizeof q);
        if constexpr (bigEndian) q = (q >> 8) | (q << 8);
        v = __builtin_convertvector(q, Floats) * scales;
    }
    if constexpr (useDark) {
        Floats dark;
        std::memcpy(&dark, c.dark + i, sizeof dark);
        v = v - dark;
    }
    if constexpr (useFlat) {
        // divisorOf in every lane: the flat above the floor, else the floor
        // (casts between vectors of one size keep the bits).
        Floats flat;
        std::memcpy(&flat, c.flat + i, sizeof flat);
        const Ints above = flat > floor;
        v = v / (Floats)(((Ints)flat & above) | ((Ints)floor & ~above));
    }
    std::memcpy(out, &v, sizeof v);
}

// Samples begin ..< end into out[0 …].
template <bool twoBytes, bool bigEndian, bool useDark, bool useFlat>
void calibrateSpan(const CalBuffers& c, float* out, size_t begin, size_t end, float scale) {
    size_t i = begin;
    for (; i + 4 <= end; i += 4) calSamples<4, twoBytes, bigEndian, useDark, useFlat>(c, i, scale, out + (i - begin));
    for (; i < end; ++i) out[i - begin] = calSampleT<twoBytes, bigEndian, useDark, useFlat>(c, i, scale);
}

// The same eight samples at a time, for processors with 256-bit vectors.
template <bool twoBytes, bool bigEndian, bool useDark, bool useFlat>
__attribute__((target("avx2"))) void calibrateSpanWide(const CalBuffers& c, float* out, size_t begin, size_t end,
                                                       float scale) {
    size_t i = begin;
    for (; i + 8 <= end; i += 8) calSamples<8, twoBytes, bigEndian, useDark, useFlat>(c, i, scale, out + (i - begin));
    calibrateSpan<twoBytes, bigEndian, useDark, useFlat>(c, out + (i - begin), i, end, scale);
}

using SpanFn = void (*)(const CalBuffers&, float*, size_t, size_t, float);

template <bool twoBytes, bool bigEndian, bool useDark, bool useFlat>
SpanFn spanOf() {
    return hasWideVectors() ? calibrateSpanWide<twoBytes, bigEndian, useDark, useFlat>
                            : calibrateSpan<twoBytes, bigEndian, useDark, useFlat>;
}

template <bool twoBytes, bool bigEndian>
SpanFn spanFor(bool dark, bool flat) {
    if (dark) return flat ? spanOf<twoBytes, bigEndian, true, true>() : spanOf<twoBytes, bigEndian, true, false>();
    return flat ? spanOf<twoBytes, bigEndian, false, true>() : spanOf<twoBytes, bigEndian, false, false>();
}

SpanFn spanFor(const UnpackParams& p) {
    const bool dark = p.useDark != 0;
    const bool flat = p.useFlat != 0;
    if (p.bytesPerSample == 1) return spanFor<false, false>(dark, flat);
    return p.bigEndian != 0 ? spanFor<true, true>(dark, flat) : spanFor<true, false>(dark, flat);
}

// Samples x0 ..< x1 (within the row) of row y into out[x0 …]; the caller
// keeps them inside.
void calibrateRow(const CalBuffers& c, float* out, uint32_t x0, uint32_t x1, uint32_t y, const UnpackParams& p) {
    const size_t row = static_cast<size_t>(y) * p.width * rawPlanes(p);
    spanFor(p)(c, out + x0, row + x0, row + x1, p.scale);
    if (p.useBad == 0) return;
    // Marked samples are rare: find them and redo them one by one.
    for (uint32_t x = x0; x < x1; ++x)
        if (c.bad[row + x] != 0) out[x] = badPixelValue(c, x, y, p);
}

float* rowOf(float* plane, uint32_t y, size_t width) { return plane + static_cast<size_t>(y) * width; }

void calibrateRows(uint32_t x0, uint32_t x1, uint32_t y, uint32_t, const UnpackParams& p, const Bindings& b) {
    const uint32_t sw = p.width * rawPlanes(p);
    if (y >= p.height || x0 >= sw) return;
    const CalBuffers c(b);
    calibrateRow(c, rowOf(c.cal, y, sw), x0, std::min(x1, sw), y, p);
}

void validateCalibrate(const Bindings& b, GridSize grid) {
    const auto& p = b.bytes<UnpackParams>(5);
    if (p.colorMode > colorModeBGR) throw std::invalid_argument("calibrateRaw: unknown colour mode");
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
    const uint64_t n = uint64_t(p.width) * rawPlanes(p) * p.height;
    const uint64_t sampleBytes = p.bytesPerSample == 1 ? 1 : 2;
    auto need = [&](int slot, uint64_t bytes, const char* what) {
        if (!b.hasBuffer(slot) || b.length(slot) < bytes)
            throw std::invalid_argument(std::string("calibrateRaw: ") + what + " buffer too small");
    };
    need(0, n * sampleBytes, "raw");
    need(1, n * sizeof(float), "calibrated");
    if (p.useDark != 0) need(2, n * sizeof(float), "dark");
    if (p.useFlat != 0) need(3, n * sizeof(float), "flat");
    if (p.useBad != 0) need(4, n, "bad-pixel");
}

// MARK: Unpacking and demosaicing

struct BayerValues {
    float r, g, b;
};

// The colours at one mosaic site; read(dx, dy) gives the calibrated sample at
// the offset from the site.
template <bool malvar, class Read>
inline BayerValues bayerSite(const Read& read, bool redRow, bool redCol) {
    const float c = read(0, 0);
    const float n1 = read(0, -1), s1 = read(0, 1), w1 = read(-1, 0), e1 = read(1, 0);
    const float nw = read(-1, -1), ne = read(1, -1), sw = read(-1, 1), se = read(1, 1);
    float r, g, b;
    if constexpr (!malvar) {
        const float orth = 0.25f * (n1 + s1 + w1 + e1);
        const float diag = 0.25f * (nw + ne + sw + se);
        const float horiz = 0.5f * (w1 + e1);
        const float vert = 0.5f * (n1 + s1);
        if (redRow && redCol) {
            r = c, g = orth, b = diag;
        } else if (!redRow && !redCol) {
            b = c, g = orth, r = diag;
        } else if (redRow) {
            g = c, r = horiz, b = vert;
        } else {
            g = c, r = vert, b = horiz;
        }
    } else {
        const float n2 = read(0, -2), s2 = read(0, 2), w2 = read(-2, 0), e2 = read(2, 0);
        const float d4 = nw + ne + sw + se;
        const float hv2 = n2 + s2 + w2 + e2;
        if (redRow == redCol) {
            const float gAtRB = (4.0f * c + 2.0f * (n1 + s1 + w1 + e1) - hv2) * 0.125f;
            const float rbAtBR = (6.0f * c + 2.0f * d4 - 1.5f * hv2) * 0.125f;
            g = gAtRB;
            if (redRow)
                r = c, b = rbAtBR;
            else
                b = c, r = rbAtBR;
        } else {
            const float rowCol = (5.0f * c + 4.0f * (w1 + e1) - d4 - (w2 + e2) + 0.5f * (n2 + s2)) * 0.125f;
            const float colRow = (5.0f * c + 4.0f * (n1 + s1) - d4 - (n2 + s2) + 0.5f * (w2 + e2)) * 0.125f;
            g = c;
            if (redRow)
                r = rowCol, b = colRow;
            else
                r = colRow, b = rowCol;
        }
        // Raised to at least 0 (a value that is not a number becomes 0).
        r = r > 0.0f ? r : 0.0f;
        g = g > 0.0f ? g : 0.0f;
        b = b > 0.0f ? b : 0.0f;
    }
    return {r, g, b};
}

inline float lumaOf(float r, float g, float b) { return 0.25f * r + 0.5f * g + 0.25f * b; }

struct UnpackBuffers {
    const float* cal;
    float* img;
    float* luma;
};

UnpackBuffers unpackBuffers(const Bindings& b) { return {b.buffer<float>(0), b.buffer<float>(1), b.buffer<float>(2)}; }

inline void writePixel(const UnpackBuffers& u, size_t i, size_t plane, BayerValues v) {
    u.img[i] = v.r;
    u.img[plane + i] = v.g;
    u.img[2 * plane + i] = v.b;
    u.luma[i] = lumaOf(v.r, v.g, v.b);
}

// Mirrors a coordinate about the first and last row or column, then keeps it
// inside frames narrower than three pixels.
inline int64_t mirrored(int64_t v, int64_t n) {
    if (v < 0) v = -v;
    if (v >= n) v = 2 * (n - 1) - v;
    return v < 0 ? 0 : (v >= n ? n - 1 : v);
}

template <bool malvar>
inline void bayerElement(const UnpackBuffers& u, uint32_t x, uint32_t y, const UnpackParams& p) {
    const int64_t w = p.width, h = p.height;
    const bool redRow = int64_t(y % 2) == p.ry;
    const bool redCol = int64_t(x % 2) == p.rx;
    auto read = [&](int dx, int dy) {
        return u.cal[mirrored(int64_t(y) + dy, h) * w + mirrored(int64_t(x) + dx, w)];
    };
    const size_t i = static_cast<size_t>(y) * p.width + x;
    writePixel(u, i, static_cast<size_t>(w) * static_cast<size_t>(h), bayerSite<malvar>(read, redRow, redCol));
}

void unpackOne(const UnpackBuffers& u, uint32_t x, uint32_t y, const UnpackParams& p) {
    const size_t i = static_cast<size_t>(y) * p.width + x;
    const size_t plane = static_cast<size_t>(p.width) * p.height;
    switch (p.colorMode) {
    case colorModeMono:
        u.img[i] = u.cal[i];
        u.luma[i] = u.cal[i];
        return;
    case colorModeBayer:
        if (p.debayer == 1)
            bayerElement<true>(u, x, y, p);
        else
            bayerElement<false>(u, x, y, p);
        return;
    default: {
        const float c0 = u.cal[3 * i], c1 = u.cal[3 * i + 1], c2 = u.cal[3 * i + 2];
        BayerValues v = p.colorMode == colorModeRGB ? BayerValues{c0, c1, c2} : BayerValues{c2, c1, c0};
        writePixel(u, i, plane, v);
        return;
    }
    }
}

void unpackElement(uint32_t x, uint32_t y, uint32_t, const UnpackParams& p, const Bindings& b) {
    if (x >= p.width || y >= p.height) return;
    unpackOne(unpackBuffers(b), x, y, p);
}

template <bool malvar>
void bayerRow(const UnpackBuffers& u, uint32_t x0, uint32_t x1, uint32_t y, const UnpackParams& p) {
    constexpr uint32_t reach = malvar ? 2 : 1;
    const uint32_t w = p.width, h = p.height;
    if (y < reach || y + reach >= h || w < 2 * reach + 1) {
        for (uint32_t x = x0; x < x1; ++x) bayerElement<malvar>(u, x, y, p);
        return;
    }
    const uint32_t inner0 = std::max(x0, reach);
    const uint32_t inner1 = std::min(x1, w - reach);
    for (uint32_t x = x0; x < std::min(x1, inner0); ++x) bayerElement<malvar>(u, x, y, p);
    const bool redRow = int64_t(y % 2) == p.ry;
    const size_t plane = static_cast<size_t>(w) * h;
    const float* rowStart = u.cal + static_cast<size_t>(y) * w;
    for (uint32_t x = inner0; x < inner1; ++x) {
        const float* at = rowStart + x;
        auto read = [at, w](int dx, int dy) { return at[static_cast<ptrdiff_t>(dy) * w + dx]; };
        const bool redCol = int64_t(x % 2) == p.rx;
        writePixel(u, static_cast<size_t>(y) * w + x, plane, bayerSite<malvar>(read, redRow, redCol));
    }
    for (uint32_t x = std::max(x0, inner1); x < x1; ++x) bayerElement<malvar>(u, x, y, p);
}

// Pixels x0 ..< x1 (within the row) of row y.
void unpackRow(const UnpackBuffers& u, uint32_t x0, uint32_t x1, uint32_t y, const UnpackParams& p) {
    const size_t row = static_cast<size_t>(y) * p.width;
    const size_t plane = static_cast<size_t>(p.width) * p.height;
    switch (p.colorMode) {
    case colorModeMono:
        for (size_t i = row + x0; i < row + x1; ++i) {
            u.img[i] = u.cal[i];
            u.luma[i] = u.cal[i];
        }
        return;
    case colorModeBayer:
        if (p.debayer == 1)
            bayerRow<true>(u, x0, x1, y, p);
        else
            bayerRow<false>(u, x0, x1, y, p);
        return;
    case colorModeRGB:
        for (size_t i = row + x0; i < row + x1; ++i)
            writePixel(u, i, plane, BayerValues{u.cal[3 * i], u.cal[3 * i + 1], u.cal[3 * i + 2]});
        return;
    default:
        for (uint32_t x = x0; x < x1; ++x) unpackOne(u, x, y, p);
        return;
    }
}

void unpackRows(uint32_t x0, uint32_t x1, uint32_t y, uint32_t, const UnpackParams& p, const Bindings& b) {
    if (y >= p.height || x0 >= p.width) return;
    unpackRow(unpackBuffers(b), x0, std::min(x1, p.width), y, p);
}

void validateUnpack(const Bindings& b, GridSize grid) {
    const auto& p = b.bytes<UnpackParams>(3);
    if (p.colorMode > colorModeBGR) throw std::invalid_argument("unpackFrame: unknown colour mode");
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
    const uint64_t n = uint64_t(p.width) * p.height;
    auto need = [&](int slot, uint64_t values, const char* what) {
        if (!b.hasBuffer(slot) || b.count<float>(slot) < values)
            throw std::invalid_argument(std::string("unpackFrame: ") + what + " buffer too small");
    };
    need(0, n * rawPlanes(p), "calibrated");
    need(1, n * (p.colorMode == colorModeMono ? 1 : 3), "image");
    need(2, n, "luma");
}

// MARK: Binning

void binElement(uint32_t x, uint32_t y, uint32_t, const BinParams& p, const Bindings& b) {
    if (x >= p.outWidth || y >= p.outHeight) return;
    const float* src = b.buffer<float>(0);
    float sum = 0.0f;
    for (uint32_t j = 0; j < p.factor; ++j) {
        const float* row = src + (static_cast<size_t>(y) * p.factor + j) * p.width + static_cast<size_t>(x) * p.factor;
        for (uint32_t i = 0; i < p.factor; ++i) sum += row[i];
    }
    b.buffer<float>(1)[static_cast<size_t>(y) * p.outWidth + x] = sum / static_cast<float>(p.factor * p.factor);
}

// Small boxes: each output pixel's sum in a register, added in the element
// function's order (rows of the box outer, columns inner); boxes of 1, 2 and
// 3 four output pixels at a time, each lane's columns gathered from whole
// vectors of the source rows. `box` is the first source row of the boxes.
template <uint32_t f>
void binRowOf(const float* box, float* out, uint32_t x0, uint32_t x1, size_t width) {
    const float area = static_cast<float>(f * f);
    uint32_t x = x0;
    if constexpr (f <= 3) {
        const Float4 areas = splat4(area);
        for (; x + 4 <= x1; x += 4) {
            Float4 sum = splat4(0.0f);
            for (uint32_t j = 0; j < f; ++j) {
                const float* at = box + j * width + static_cast<size_t>(x) * f;
                if constexpr (f == 1) {
                    sum += load4(at);
                } else if constexpr (f == 2) {
                    const Float4 a = load4(at), b = load4(at + 4);
                    sum += __builtin_shufflevector(a, b, 0, 2, 4, 6);
                    sum += __builtin_shufflevector(a, b, 1, 3, 5, 7);
                } else {
                    const Float4 a = load4(at), b = load4(at + 4), c = load4(at + 8);
                    sum += __builtin_shufflevector(__builtin_shufflevector(a, b, 0, 3, 6, 6), c, 0, 1, 2, 5);
                    sum += __builtin_shufflevector(__builtin_shufflevector(a, b, 1, 4, 7, 7), c, 0, 1, 2, 6);
                    sum += __builtin_shufflevector(__builtin_shufflevector(a, b, 2, 5, 5, 5), c, 0, 1, 4, 7);
                }
            }
            store4(out + x, sum / areas);
        }
    }
    for (; x < x1; ++x) {
        const float* at = box + static_cast<size_t>(x) * f;
        float sum = 0.0f;
        for (uint32_t j = 0; j < f; ++j)
            for (uint32_t i = 0; i < f; ++i) sum += at[j * width + i];
        out[x] = sum / area;
    }
}

// Output pixels x0 ..< x1 (within the row) of the output row `out` whose
// boxes start at the source row `box` (rows p.width apart).
void binBoxRow(const float* box, float* out, uint32_t x0, uint32_t x1, const BinParams& p) {
    const uint32_t f = p.factor;
    switch (f) {
    case 1: return binRowOf<1>(box, out, x0, x1, p.width);
    case 2: return binRowOf<2>(box, out, x0, x1, p.width);
    case 3: return binRowOf<3>(box, out, x0, x1, p.width);
    case 4: return binRowOf<4>(box, out, x0, x1, p.width);
    default: break;
    }
    // The destination row holds the running sums, added per output pixel in
    // the element function's order: rows of the box outer, columns inner.
    for (uint32_t x = x0; x < x1; ++x) out[x] = 0.0f;
    for (uint32_t j = 0; j < f; ++j) {
        const float* row = box + static_cast<size_t>(j) * p.width;
        for (uint32_t x = x0; x < x1; ++x)
            for (uint32_t i = 0; i < f; ++i) out[x] += row[static_cast<size_t>(x) * f + i];
    }
    const float area = static_cast<float>(f * f);
    for (uint32_t x = x0; x < x1; ++x) out[x] = out[x] / area;
}

// Output pixels x0 ..< x1 (within the row) of output row y.
void binRow(const float* src, float* dst, uint32_t x0, uint32_t x1, uint32_t y, const BinParams& p) {
    binBoxRow(src + static_cast<size_t>(y) * p.factor * p.width, dst + static_cast<size_t>(y) * p.outWidth, x0, x1, p);
}

void binRows(uint32_t x0, uint32_t x1, uint32_t y, uint32_t, const BinParams& p, const Bindings& b) {
    if (y >= p.outHeight || x0 >= p.outWidth) return;
    binRow(b.buffer<float>(0), b.buffer<float>(1), x0, std::min(x1, p.outWidth), y, p);
}

void validateBin(const Bindings& b, GridSize grid) {
    const auto& p = b.bytes<BinParams>(2);
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
    if (p.factor < 1 || p.factor > 65535) throw std::invalid_argument("binImage: factor out of range");
    if (uint64_t(p.outWidth) * p.factor > p.width || uint64_t(p.outHeight) * p.factor > p.height)
        throw std::invalid_argument("binImage: boxes reach outside the source");
    if (!b.hasBuffer(0) || b.count<float>(0) < uint64_t(p.width) * p.height)
        throw std::invalid_argument("binImage: source buffer too small");
    if (!b.hasBuffer(1) || b.count<float>(1) < uint64_t(p.outWidth) * p.outHeight)
        throw std::invalid_argument("binImage: destination buffer too small");
}

// MARK: Laplacian

void laplacianElement(uint32_t x, uint32_t y, uint32_t, const LaplacianParams& p, const Bindings& b) {
    if (x >= p.width || y >= p.height) return;
    const float* s = b.buffer<float>(0);
    const size_t w = p.width;
    const size_t i = static_cast<size_t>(y) * w + x;
    float* out = b.buffer<float>(1);
    if (x == 0 || y == 0 || x == p.width - 1 || y == p.height - 1) {
        out[i] = 0.0f;
        return;
    }
    const float v = 4.0f * s[i] - s[i - 1] - s[i + 1] - s[i - w] - s[i + w];
    out[i] = v * v;
}

// Pixels x0 ..< x1 (within the row) of row y.
void laplacianRow(const float* src, float* dst, uint32_t x0, uint32_t x1, uint32_t y, const LaplacianParams& p) {
    const size_t w = p.width;
    const float* s = src + static_cast<size_t>(y) * w;
    float* out = dst + static_cast<size_t>(y) * w;
    if (y == 0 || y == p.height - 1) {
        for (uint32_t x = x0; x < x1; ++x) out[x] = 0.0f;
        return;
    }
    uint32_t begin = x0;
    uint32_t end = x1;
    if (begin == 0) out[begin++] = 0.0f;
    if (end == p.width && end > begin) out[--end] = 0.0f;
    // The rows above and below (x - w would wrap as an unsigned offset).
    const float* up = s - w;
    const float* down = s + w;
    for (uint32_t x = begin; x < end; ++x) {
        const float v = 4.0f * s[x] - s[x - 1] - s[x + 1] - up[x] - down[x];
        out[x] = v * v;
    }
}

void laplacianRows(uint32_t x0, uint32_t x1, uint32_t y, uint32_t, const LaplacianParams& p, const Bindings& b) {
    if (y >= p.height || x0 >= p.width) return;
    laplacianRow(b.buffer<float>(0), b.buffer<float>(1), x0, std::min(x1, p.width), y, p);
}

void validateLaplacian(const Bindings& b, GridSize grid) {
    const auto& p = b.bytes<LaplacianParams>(2);
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
    const uint64_t n = uint64_t(p.width) * p.height;
    if (!b.hasBuffer(0) || b.count<float>(0) < n) throw std::invalid_argument("laplacianSq: source buffer too small");
    if (!b.hasBuffer(1) || b.count<float>(1) < n)
        throw std::invalid_argument("laplacianSq: destination buffer too small");
}

// MARK: The whole load in one launch

// loadFrame slots: 0 raw, 1 calibrated, 2 dark, 3 flat, 4 bad-pixel map,
// 5 image, 6 luma, 7 qBin, 8 qImg, 9 aBin, 10 LoadParams.
constexpr int loadRecordSlot = 10;

// A band of rows is one task; at least this many pixels make a band.
constexpr uint64_t pixelsPerBand = 16384;
// Bins are formed inside the bands while the rows of a band that holds whole
// boxes of both factors stay at most this many pixels; else after the bands.
constexpr uint64_t widestBinBand = uint64_t(1) << 20;

struct LoadPlan {
    bool quality = false, analysis = false;
    bool binInBands = false;
    uint32_t unit = 1;         // bands start at multiples of this many rows
    uint32_t rowsPerBand = 1;
    uint32_t bands = 0;
    BinParams q{}, a{};
    LaplacianParams lap{};
};

LoadPlan planLoad(const LoadParams& lp, int concurrency) {
    const UnpackParams& p = lp.unpack;
    LoadPlan plan;
    plan.q = BinParams{p.width, p.height, lp.qFactor, lp.qWidth, lp.qHeight};
    plan.a = BinParams{p.width, p.height, lp.aFactor, lp.aWidth, lp.aHeight};
    plan.lap = LaplacianParams{lp.qWidth, lp.qHeight};
    plan.quality = lp.quality != 0 && lp.qWidth > 0 && lp.qHeight > 0;
    plan.analysis = lp.analysis != 0 && lp.aWidth > 0 && lp.aHeight > 0;
    // Bands start at rows that are whole multiples of both factors, so that
    // every box lies inside one band.
    uint64_t unit = 1;
    if (plan.quality) unit = std::lcm(unit, uint64_t(lp.qFactor));
    if (plan.analysis) unit = std::lcm(unit, uint64_t(lp.aFactor));
    plan.binInBands = unit <= p.height && unit * p.width <= widestBinBand;
    if (!plan.binInBands) unit = 1;
    plan.unit = static_cast<uint32_t>(unit);
    // As many bands as the pixels pay for, at most two per thread.
    const uint64_t pixels = uint64_t(p.width) * p.height;
    const uint64_t wanted = std::clamp<uint64_t>(pixels / pixelsPerBand, 1, uint64_t(std::max(concurrency, 1)) * 2);
    uint64_t rows = (p.height + wanted - 1) / wanted;
    rows = (rows + unit - 1) / unit * unit;
    plan.rowsPerBand = static_cast<uint32_t>(std::max<uint64_t>(rows, 1));
    plan.bands = static_cast<uint32_t>((p.height + plan.rowsPerBand - 1) / plan.rowsPerBand);
    return plan;
}

template <class Body>
void forEachBand(uint32_t bands, const Body& body) {
    if (bands == 1) {
        body(0u);
        return;
    }
    tbb::parallel_for(
        tbb::blocked_range<uint32_t>(0, bands, 1),
        [&](const tbb::blocked_range<uint32_t>& r) {
            for (uint32_t band = r.begin(); band != r.end(); ++band) body(band);
        },
        tbb::simple_partitioner());
}

// The output rows [first, last) of a binning whose boxes lie in source rows
// [y0, y1), y0 a multiple of the factor.
std::pair<uint32_t, uint32_t> binRowsIn(uint32_t y0, uint32_t y1, const BinParams& b) {
    return {std::min(y0 / b.factor, b.outHeight), std::min(y1 / b.factor, b.outHeight)};
}

// Whether a band that holds the binned rows [first, last) has all that the
// Laplacian of row y reads (the first and last rows read nothing).
bool laplacianInside(uint32_t y, uint32_t first, uint32_t last, uint32_t height) {
    return (y == 0 || y - 1 >= first) && (y + 1 == height || y + 1 < last);
}

void runLoad(const Bindings& b, GridSize grid) {
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
    const LoadParams lp = b.bytes<LoadParams>(loadRecordSlot);
    const UnpackParams& p = lp.unpack;
    const LoadPlan plan = planLoad(lp, tbb::this_task_arena::max_concurrency());
    const uint32_t w = p.width, h = p.height;
    const bool mono = p.colorMode == colorModeMono;
    const bool mosaic = p.colorMode == colorModeBayer;
    // A mono frame whose image and luma need not be kept goes through a
    // scratch of one unit of rows: its reduced images come from the frame
    // without the whole frame being written out.
    const bool throughScratch = mono && lp.images == 0 && plan.binInBands;
    // A mono frame whose image need not be kept is calibrated straight into
    // the luma, which holds the same values (its image is left as it was).
    const bool lumaOnly = lp.images == 2;
    float* img = b.buffer<float>(5);
    float* luma = b.buffer<float>(6);
    float* qBin = b.buffer<float>(7);
    float* qImg = b.buffer<float>(8);
    float* aBin = b.buffer<float>(9);
    // A mono frame is calibrated straight into the image, whose one plane is
    // what unpacking would copy there; the other layouts go through `cal`.
    const CalBuffers c(b, mono ? img : b.buffer<float>(1));
    const UnpackBuffers u{c.cal, img, luma};
    const uint32_t sampleWidth = w * rawPlanes(p);
    const auto bandRows = [&](uint32_t band) {
        const uint32_t y0 = band * plan.rowsPerBand;
        return std::pair{y0, std::min(h, y0 + plan.rowsPerBand)};
    };
    // The binned rows of source rows [y0, y1) (y0 a multiple of the unit),
    // their source rows at `source` (row y0 first).
    const auto binBand = [&](const float* source, uint32_t y0, uint32_t y1) {
        if (plan.quality) {
            const auto [first, last] = binRowsIn(y0, y1, plan.q);
            for (uint32_t y = first; y < last; ++y)
                binBoxRow(source + static_cast<size_t>(y * plan.q.factor - y0) * w, rowOf(qBin, y, plan.q.outWidth), 0,
                          plan.q.outWidth, plan.q);
        }
        if (plan.analysis) {
            const auto [first, last] = binRowsIn(y0, y1, plan.a);
            for (uint32_t y = first; y < last; ++y)
                binBoxRow(source + static_cast<size_t>(y * plan.a.factor - y0) * w, rowOf(aBin, y, plan.a.outWidth), 0,
                          plan.a.outWidth, plan.a);
        }
    };

    // A mosaic's sites read the calibrated rows around them: calibrate first.
    if (mosaic)
        forEachBand(plan.bands, [&](uint32_t band) {
            const auto [y0, y1] = bandRows(band);
            for (uint32_t y = y0; y < y1; ++y) calibrateRow(c, rowOf(c.cal, y, sampleWidth), 0, sampleWidth, y, p);
        });

    forEachBand(plan.bands, [&](uint32_t band) {
        const auto [y0, y1] = bandRows(band);
        if (throughScratch) {
            std::vector<float> scratch(static_cast<size_t>(plan.unit) * w);
            for (uint32_t s0 = y0; s0 < y1; s0 += plan.unit) {
                const uint32_t s1 = std::min(y1, s0 + plan.unit);
                for (uint32_t y = s0; y < s1; ++y) calibrateRow(c, scratch.data() + size_t(y - s0) * w, 0, w, y, p);
                binBand(scratch.data(), s0, s1);
            }
        } else {
            for (uint32_t y = y0; y < y1; ++y) {
                if (mono && lumaOnly) {
                    calibrateRow(c, rowOf(luma, y, w), 0, w, y, p);
                } else if (mono) {
                    float* row = rowOf(img, y, w);
                    calibrateRow(c, row, 0, w, y, p);
                    std::copy(row, row + w, rowOf(luma, y, w));
                } else {
                    if (!mosaic) calibrateRow(c, rowOf(c.cal, y, sampleWidth), 0, sampleWidth, y, p);
                    unpackRow(u, 0, w, y, p);
                }
            }
            if (plan.binInBands) binBand(rowOf(luma, y0, w), y0, y1);
        }
        if (plan.binInBands && plan.quality) {
            const auto [first, last] = binRowsIn(y0, y1, plan.q);
            for (uint32_t y = first; y < last; ++y)
                if (laplacianInside(y, first, last, plan.lap.height)) laplacianRow(qBin, qImg, 0, plan.lap.width, y, plan.lap);
        }
    });

    if (plan.binInBands) {
        // The Laplacian rows at the bands' edges, from the rows of both bands.
        if (plan.quality)
            for (uint32_t band = 0; band < plan.bands; ++band) {
                const auto [y0, y1] = bandRows(band);
                const auto [first, last] = binRowsIn(y0, y1, plan.q);
                for (uint32_t y = first; y < last; ++y)
                    if (!laplacianInside(y, first, last, plan.lap.height))
                        laplacianRow(qBin, qImg, 0, plan.lap.width, y, plan.lap);
            }
        return;
    }
    // Boxes too tall for the bands: the reduced images afterwards, each in
    // as many parts of whole rows as there were bands.
    const auto inParts = [&](uint32_t height, const auto& row) {
        const uint32_t parts = std::min(height, plan.bands);
        forEachBand(parts, [&](uint32_t part) {
            const auto y0 = static_cast<uint32_t>(uint64_t(height) * part / parts);
            const auto y1 = static_cast<uint32_t>(uint64_t(height) * (part + 1) / parts);
            for (uint32_t y = y0; y < y1; ++y) row(y);
        });
    };
    if (plan.quality) {
        inParts(plan.q.outHeight, [&](uint32_t y) { binRow(luma, qBin, 0, plan.q.outWidth, y, plan.q); });
        inParts(plan.lap.height, [&](uint32_t y) { laplacianRow(qBin, qImg, 0, plan.lap.width, y, plan.lap); });
    }
    if (plan.analysis) inParts(plan.a.outHeight, [&](uint32_t y) { binRow(luma, aBin, 0, plan.a.outWidth, y, plan.a); });
}

void validateLoad(const Bindings& b, GridSize grid) {
    const auto& lp = b.bytes<LoadParams>(loadRecordSlot);
    const UnpackParams& p = lp.unpack;
    if (p.colorMode > colorModeBGR) throw std::invalid_argument("loadFrame: unknown colour mode");
    if (grid.width == 0 || grid.height == 0 || grid.depth == 0) return;
    if (grid.width != p.width || grid.height != p.height || grid.depth != 1)
        throw std::invalid_argument("loadFrame: the grid is not the frame");
    const uint64_t n = uint64_t(p.width) * p.height;
    const uint64_t samples = n * rawPlanes(p);
    auto need = [&](int slot, uint64_t bytes, const char* what) {
        if (!b.hasBuffer(slot) || b.length(slot) < bytes)
            throw std::invalid_argument(std::string("loadFrame: ") + what + " buffer too small");
    };
    need(0, samples * (p.bytesPerSample == 1 ? 1 : 2), "raw");
    if (p.colorMode != colorModeMono) need(1, samples * sizeof(float), "calibrated");
    if (p.useDark != 0) need(2, samples * sizeof(float), "dark");
    if (p.useFlat != 0) need(3, samples * sizeof(float), "flat");
    if (p.useBad != 0) need(4, samples, "bad-pixel");
    need(5, n * (p.colorMode == colorModeMono ? 1 : 3) * sizeof(float), "image");
    need(6, n * sizeof(float), "luma");
    auto binned = [&](uint32_t factor, uint32_t outWidth, uint32_t outHeight, std::initializer_list<int> slots) {
        if (factor < 1 || factor > 65535) throw std::invalid_argument("loadFrame: binning factor out of range");
        if (uint64_t(outWidth) * factor > p.width || uint64_t(outHeight) * factor > p.height)
            throw std::invalid_argument("loadFrame: boxes reach outside the frame");
        for (int slot : slots) need(slot, uint64_t(outWidth) * outHeight * sizeof(float), "binned");
    };
    if (lp.quality != 0) binned(lp.qFactor, lp.qWidth, lp.qHeight, {7, 8});
    if (lp.analysis != 0) binned(lp.aFactor, lp.aWidth, lp.aHeight, {9});
}

template <class P, class Element, class Rows>
KernelFunction make(const char* name, int slot, KernelPath path, Element element, Rows rows,
                    void (*validate)(const Bindings&, GridSize)) {
    KernelFunction k = path == KernelPath::fast ? gridKernel<P>(name, slot, element, rows)
                                                : gridKernel<P>(name, slot, element);
    k.validate = validate;
    return k;
}

} // namespace

void addFrameKernels(KernelLibrary& library, KernelPath path) {
    library.push_back(make<UnpackParams>("calibrateRaw", 5, path, calibrateElement, calibrateRows, validateCalibrate));
    library.push_back(make<UnpackParams>("unpackFrame", 3, path, unpackElement, unpackRows, validateUnpack));
    library.push_back(make<BinParams>("binImage", 2, path, binElement, binRows, validateBin));
    library.push_back(make<LaplacianParams>("laplacianSq", 2, path, laplacianElement, laplacianRows, validateLaplacian));
    KernelFunction load = launchKernel<LoadParams>("loadFrame", KernelShape::grid, loadRecordSlot, runLoad);
    load.validate = validateLoad;
    library.push_back(std::move(load));
}

} // namespace fennik
