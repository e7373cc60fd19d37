/*
 * Tests the frame kernels calibrateRaw, unpackFrame, binImage, laplacianSq and the fused
 * loadFrame. Each helper binds its inputs to fixed slot numbers, with the parameter record in the
 * last slot, then dispatches the kernel over a grid, waits for completion and copies the output
 * buffers back into vectors. Results are checked in four ways: against hand-worked values, against
 * an independent mask statement of the demosaicing, bit for bit between the shared context and a
 * context built with element-only kernels, and, for loadFrame, bit for bit against the separate
 * kernels chained one after another. Malformed launches are expected to throw
 * std::invalid_argument.
 */
#include "Compute/ComputeContext.hpp"
#include "Compute/FrameKernels.hpp"
#include "Compute/KernelParams.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

using namespace fennik;

namespace {

// Quiet NaN, used to poison a flat-field entry and a mosaic sample.
const float nan = std::numeric_limits<float>::quiet_NaN();

// The engine's kernels (fast rows) and the same kernels run element by element.
ComputeContext& fastContext() { return *ComputeContext::shared(); }
// Built on the first call and kept for the life of the process. C++ runs the static initialiser
// once, even when the first calls happen at the same time.
ComputeContext& elementContext() {
    static ComputeContext* ctx = [] {
        KernelLibrary lib;
        // Registers the same kernel names as the shared context, but takes the element-by-element
        // path, so the two contexts can be compared by name.
        addFrameKernels(lib, KernelPath::elementOnly);
        return new ComputeContext(std::move(lib));
    }();
    return *ctx;
}

template <class T>
BufferRef bufferOf(const std::vector<T>& v) {
    // An empty vector still yields a 16-byte buffer, so every slot is bound. This is how absent
    // masters are passed when their use flags are off.
    return v.empty() ? Buffer::make(16) : Buffer::make(std::span<const T>(v));
}

template <class T>
std::vector<T> valuesOf(const BufferRef& b, size_t n) {
    // Copies the first n elements. The buffer must hold at least n values of T.
    return std::vector<T>(b->contents<T>(), b->contents<T>() + n);
}

// Value-initialisation leaves the other fields zero: little-endian, no dark, flat or bad map, rx =
// ry = 0 and debayer method 0. The scale maps full scale to 1, so 255 → 1 for 8-bit samples and
// 65535 → 1 for 16-bit samples.
UnpackParams params(uint32_t w, uint32_t h, uint32_t colorMode = colorModeMono, uint32_t bytes = 2) {
    UnpackParams p{};
    p.width = w;
    p.height = h;
    p.bytesPerSample = bytes;
    p.colorMode = colorMode;
    p.scale = bytes == 1 ? 1.0f / 255.0f : 1.0f / 65535.0f;
    return p;
}

// Modes at or above colorModeRGB (RGB and BGR here) store three interleaved samples per pixel.
// Mono and Bayer store one.
uint32_t planesOf(const UnpackParams& p) { return p.colorMode >= colorModeRGB ? 3 : 1; }

// Per-sample inputs to calibrateRaw. An empty vector stands for a master that is not supplied.
struct CalInput {
    std::vector<uint8_t> raw;
    std::vector<float> dark, flat;
    std::vector<uint8_t> bad;
};

// One thread per sample: the grid is width × planes wide and height tall. Slots are 0 raw, 1
// output, 2 dark, 3 flat, 4 bad, 5 params. The output buffer is at least one float, so a
// zero-sized frame still binds a buffer.
std::vector<float> calibrate(ComputeContext& ctx, const CalInput& in, const UnpackParams& p) {
    const size_t n = size_t(p.width) * planesOf(p) * p.height;
    auto cal = Buffer::make(std::max<size_t>(n, 1) * sizeof(float));
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    enc.setBuffer(bufferOf(in.raw), 0);
    enc.setBuffer(cal, 1);
    enc.setBuffer(bufferOf(in.dark), 2);
    enc.setBuffer(bufferOf(in.flat), 3);
    enc.setBuffer(bufferOf(in.bad), 4);
    enc.setBytes(p, 5);
    ctx.dispatchGrid(enc, "calibrateRaw", int64_t(p.width) * planesOf(p), p.height);
    cb->commit();
    cb->waitUntilCompleted();
    return valuesOf<float>(cal, n);
}

// Raw 16-bit little-endian samples from values.
std::vector<uint8_t> raw16(const std::vector<uint16_t>& v) {
    std::vector<uint8_t> out;
    for (uint16_t s : v) {
        // Low byte first. For example, 0x1234 becomes 0x34 followed by 0x12.
        out.push_back(uint8_t(s & 0xFF));
        out.push_back(uint8_t(s >> 8));
    }
    return out;
}

// img holds three planes of width × height, red, then green, then blue. luma holds one plane.
struct Unpacked {
    std::vector<float> img, luma;
};

// The image buffer starts filled with `sentinel` so that unwritten planes show.
Unpacked unpack(ComputeContext& ctx, const std::vector<float>& cal, const UnpackParams& p, float sentinel = 0) {
    const size_t plane = size_t(p.width) * p.height;
    // Three planes are allocated whatever the mode. A mono frame writes only the first plane, so
    // the other two keep the sentinel.
    std::vector<float> start(3 * plane, sentinel);
    auto img = bufferOf(start);
    auto luma = Buffer::make(std::max<size_t>(plane, 1) * sizeof(float));
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    enc.setBuffer(bufferOf(cal), 0);
    enc.setBuffer(img, 1);
    enc.setBuffer(luma, 2);
    enc.setBytes(p, 3);
    // Unlike calibrateRaw, the grid here is one thread per pixel, not per sample.
    ctx.dispatchGrid(enc, "unpackFrame", p.width, p.height);
    cb->commit();
    cb->waitUntilCompleted();
    return {valuesOf<float>(img, 3 * plane), valuesOf<float>(luma, plane)};
}

// Slots are 0 source, 1 output, 2 params. The output size comes from outWidth × outHeight in the
// record, not from the source size.
std::vector<float> bin(ComputeContext& ctx, const std::vector<float>& src, const BinParams& p) {
    auto out = Buffer::make(std::max<size_t>(size_t(p.outWidth) * p.outHeight, 1) * sizeof(float));
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    enc.setBuffer(bufferOf(src), 0);
    enc.setBuffer(out, 1);
    enc.setBytes(p, 2);
    ctx.dispatchGrid(enc, "binImage", p.outWidth, p.outHeight);
    cb->commit();
    cb->waitUntilCompleted();
    return valuesOf<float>(out, size_t(p.outWidth) * p.outHeight);
}

// One thread per pixel, with the output the same size as the source.
std::vector<float> laplacian(ComputeContext& ctx, const std::vector<float>& src, uint32_t w, uint32_t h) {
    auto out = Buffer::make(std::max<size_t>(size_t(w) * h, 1) * sizeof(float));
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    enc.setBuffer(bufferOf(src), 0);
    enc.setBuffer(out, 1);
    enc.setBytes(LaplacianParams{w, h}, 2);
    ctx.dispatchGrid(enc, "laplacianSq", w, h);
    cb->commit();
    cb->waitUntilCompleted();
    return valuesOf<float>(out, size_t(w) * h);
}

// MARK: calibrateRaw

TEST(CalibrateRawTest, ReadsSamplesInEitherByteOrder) {
    struct Case {
        uint32_t bytes, bigEndian;
        std::vector<uint8_t> raw;
        float expected;
    };
    // With big-endian set, bytes 0x12 0x34 read as 0x1234; little-endian reads them as 0x3412. In
    // 8-bit samples the flag makes no difference.
    for (const Case& c : std::vector<Case>{{2, 1, {0x12, 0x34}, float(0x1234) * (1.0f / 65535.0f)},
                                           {2, 0, {0x12, 0x34}, float(0x3412) * (1.0f / 65535.0f)},
                                           {1, 0, {200}, 200.0f * (1.0f / 255.0f)},
                                           {1, 1, {200}, 200.0f * (1.0f / 255.0f)}}) {
        UnpackParams p = params(1, 1, colorModeMono, c.bytes);
        p.bigEndian = c.bigEndian;
        EXPECT_EQ(calibrate(fastContext(), {c.raw, {}, {}, {}}, p)[0], c.expected);
    }
}

TEST(CalibrateRawTest, SubtractsDarkThenDividesByFlatWithFloor) {
    // Read against divisor, the flat value is used only when it is above the floor. Zero,
    // negative, 0.01 and NaN all divide by 0.05, and 0.05 itself stays 0.05.
    const std::vector<float> flat = {0.0f, -1.0f, 0.01f, 0.05f, nan, 2.0f, 1.0f};
    const std::vector<float> divisor = {0.05f, 0.05f, 0.05f, 0.05f, 0.05f, 2.0f, 1.0f};
    const uint32_t n = uint32_t(flat.size());
    // Each sample 13107 scaled by 1/65535 is 0.2. Minus the dark 0.05 gives 0.15, and divided by
    // the floor 0.05 gives 3.
    CalInput in{raw16(std::vector<uint16_t>(n, 13107)), std::vector<float>(n, 0.05f), flat, {}};
    UnpackParams p = params(n, 1);
    p.useDark = 1;
    p.useFlat = 1;
    auto out = calibrate(fastContext(), in, p);
    for (uint32_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], (0.2f - 0.05f) / divisor[i]) << i;
    // Unset flags leave the masters unread (empty placeholders here).
    UnpackParams plain = params(n, 1);
    auto raw = calibrate(fastContext(), {in.raw, {}, {}, {}}, plain);
    for (float v : raw) EXPECT_FLOAT_EQ(v, 0.2f);
    // Nothing is clamped.
    CalInput over{raw16({1000, 65535}), {0.5f, 0.0f}, {}, {}};
    UnpackParams pd = params(2, 1);
    pd.useDark = 1;
    auto d = calibrate(fastContext(), over, pd);
    EXPECT_LT(d[0], 0.0f);
    EXPECT_FLOAT_EQ(d[1], 1.0f);
}

TEST(CalibrateRawTest, ReplacesBadSamplesByUsableSameColourNeighbours) {
    // 5 × 5 frames of 8-bit samples whose value is the sample index.
    struct Case {
        const char* name;
        uint32_t w, h, mode;
        std::vector<size_t> bad;  // sample indices marked bad
        size_t probe;             // sample checked
        float expected;           // in raw units
    };
    // Because each sample's value is its index, every expected value is the mean of its
    // neighbours' indices. For Bayer centre 12 at (2, 2), the neighbours are 2, 10, 14 and 22. For
    // RGB, a row is 9 samples: sample 13 is channel 1 of pixel (1, 1), with neighbours ±3 (10, 16)
    // and ±9 (4, 22). When no usable neighbour remains, the result is 0.
    const std::vector<Case> cases = {
        // mono: neighbours at ±1 column and ±1 row
        {"mono centre", 5, 5, colorModeMono, {12}, 12, (11 + 13 + 7 + 17) / 4.0f},
        {"mono corner", 5, 5, colorModeMono, {0}, 0, (1 + 5) / 2.0f},
        {"mono with bad neighbour", 5, 5, colorModeMono, {12, 13}, 12, (11 + 7 + 17) / 3.0f},
        {"mono all neighbours bad", 5, 5, colorModeMono, {12, 11, 13, 7, 17}, 12, 0.0f},
        {"mono corner, neighbours bad", 5, 5, colorModeMono, {0, 1, 5}, 0, 0.0f},
        // Bayer: the same colour two pixels away
        {"bayer centre", 5, 5, colorModeBayer, {12}, 12, (10 + 14 + 2 + 22) / 4.0f},
        {"bayer edge", 5, 5, colorModeBayer, {1}, 1, (3 + 11) / 2.0f},
        // RGB: the same channel of the next pixel, the row above and below
        {"rgb", 3, 3, colorModeRGB, {13}, 13, (10 + 16 + 4 + 22) / 4.0f},
        {"rgb left edge", 3, 3, colorModeRGB, {9}, 9, (12 + 0 + 18) / 3.0f},
    };
    for (const Case& c : cases) {
        UnpackParams p = params(c.w, c.h, c.mode, 1);
        // A scale of 1 keeps the outputs in raw units, so they compare directly with indices.
        p.scale = 1.0f;
        p.useBad = 1;
        const size_t n = size_t(c.w) * c.h * planesOf(p);
        CalInput in;
        for (size_t i = 0; i < n; ++i) in.raw.push_back(uint8_t(i));
        in.bad.assign(n, 0);
        for (size_t i : c.bad) in.bad[i] = 1;
        // Bad-pixel replacement is checked on both the row path and the element path.
        for (ComputeContext* ctx : {&fastContext(), &elementContext()}) {
            auto out = calibrate(*ctx, in, p);
            EXPECT_FLOAT_EQ(out[c.probe], c.expected) << c.name;
            // A sample that is not marked bad, at the far end from the probe, must keep its own
            // value.
            EXPECT_FLOAT_EQ(out[c.probe == 0 ? n - 1 : 0], float(c.probe == 0 ? n - 1 : 0)) << c.name;
        }
    }
}

TEST(CalibrateRawTest, BadNeighboursAreCalibratedToo) {
    UnpackParams p = params(3, 1, colorModeMono, 1);
    p.scale = 1.0f;
    p.useBad = 1;
    p.useDark = 1;
    p.useFlat = 1;
    // The bad sample's raw 99 is ignored. Its neighbours are calibrated first: (10 − 2) / 2 = 4
    // and (30 − 6) / 4 = 6, so the result is (4 + 6) / 2 = 5.
    CalInput in{{10, 99, 30}, {2, 0, 6}, {2, 1, 4}, {0, 1, 0}};
    auto out = calibrate(fastContext(), in, p);
    EXPECT_FLOAT_EQ(out[1], ((10 - 2) / 2.0f + (30 - 6) / 4.0f) / 2);
}

// MARK: unpackFrame

std::vector<float> randomValues(size_t n, uint32_t seed, float lo = -0.2f, float hi = 1.2f) {
    // The fixed seed makes the values repeatable. The default range reaches below 0 and above 1.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// Bayer parities of the four patterns: RGGB, GRBG, GBRG, BGGR.
const int32_t patterns[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};

// rx and ry give the column and row parity of the red sites, taken from the patterns table.
// debayer selects the method: 0 for bilinear, 1 for Malvar.
UnpackParams bayer(uint32_t w, uint32_t h, int pattern, uint32_t method) {
    UnpackParams p = params(w, h, colorModeBayer);
    p.rx = patterns[pattern][0];
    p.ry = patterns[pattern][1];
    p.debayer = method;
    return p;
}

// The Malvar-He-Cutler filters as 5 × 5 masks (÷ 8), applied with mirrored
// reads: an independent statement of the demosaicing.
const float gAtRB[5][5] = {{0, 0, -1, 0, 0}, {0, 0, 2, 0, 0}, {-1, 2, 4, 2, -1}, {0, 0, 2, 0, 0}, {0, 0, -1, 0, 0}};
const float rbAtBR[5][5] = {{0, 0, -1.5f, 0, 0}, {0, 2, 0, 2, 0}, {-1.5f, 0, 6, 0, -1.5f}, {0, 2, 0, 2, 0}, {0, 0, -1.5f, 0, 0}};
const float rowCol[5][5] = {{0, 0, 0.5f, 0, 0}, {0, -1, 0, -1, 0}, {-1, 4, 5, 4, -1}, {0, -1, 0, -1, 0}, {0, 0, 0.5f, 0, 0}};

// Sums the 5 × 5 mask over mirrored reads in double precision and divides by 8. The mirror
// reflects without repeating the edge sample, so index −1 reads 1 and index n reads n − 2.
float mask(const std::vector<float>& m, int w, int h, int x, int y, const float (&k)[5][5], bool transpose) {
    auto mirror = [](int v, int n) {
        if (v < 0) v = -v;
        if (v >= n) v = 2 * (n - 1) - v;
        return v;
    };
    double s = 0;
    for (int j = -2; j <= 2; ++j)
        for (int i = -2; i <= 2; ++i) {
            // Transposing swaps the mask's rows and columns. This turns rowCol into its vertical
            // form, for a colour whose same-colour neighbours lie above and below.
            float c = transpose ? k[i + 2][j + 2] : k[j + 2][i + 2];
            s += c * m[size_t(mirror(y + j, h) * w + mirror(x + i, w))];
        }
    return float(s / 8);
}

TEST(UnpackFrameTest, MalvarMatchesItsFilterMasksAtEverySite) {
    const int w = 7, h = 6;
    auto cal = randomValues(size_t(w * h), 5, 0.0f, 1.0f);
    for (int pattern = 0; pattern < 4; ++pattern) {
        // Method 1 is Malvar, run on all four patterns over the same random mosaic.
        auto out = unpack(fastContext(), cal, bayer(w, h, pattern, 1));
        const size_t plane = size_t(w * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // A pixel is on a red row when its row parity equals red's row parity. Columns
                // follow the same rule.
                const bool redRow = y % 2 == patterns[pattern][1];
                const bool redCol = x % 2 == patterns[pattern][0];
                const float c = cal[size_t(y * w + x)];
                float r, g, b;
                if (redRow && redCol) {
                    r = c, g = mask(cal, w, h, x, y, gAtRB, false), b = mask(cal, w, h, x, y, rbAtBR, false);
                } else if (!redRow && !redCol) {
                    b = c, g = mask(cal, w, h, x, y, gAtRB, false), r = mask(cal, w, h, x, y, rbAtBR, false);
                } else if (redRow) {
                    // On a green site in a red row, red lies left and right, so it takes rowCol as
                    // written; blue lies above and below, so it takes the transpose.
                    g = c, r = mask(cal, w, h, x, y, rowCol, false), b = mask(cal, w, h, x, y, rowCol, true);
                } else {
                    g = c, r = mask(cal, w, h, x, y, rowCol, true), b = mask(cal, w, h, x, y, rowCol, false);
                }
                const size_t i = size_t(y * w + x);
                // The expected values are clamped at zero like the kernel's output. The tolerance
                // absorbs float rounding against the double-precision sum.
                EXPECT_NEAR(out.img[i], std::max(r, 0.0f), 2e-6) << pattern << " " << x << "," << y;
                EXPECT_NEAR(out.img[plane + i], std::max(g, 0.0f), 2e-6) << pattern << " " << x << "," << y;
                EXPECT_NEAR(out.img[2 * plane + i], std::max(b, 0.0f), 2e-6) << pattern << " " << x << "," << y;
            }
    }
}

TEST(UnpackFrameTest, CornerReadsAreMirroredIntoTheFrame) {
    // 4 × 4 RGGB mosaic with distinct values.
    std::vector<float> cal(16);
    for (int i = 0; i < 16; ++i) cal[size_t(i)] = float(i + 1);
    auto at = [&](int x, int y) { return cal[size_t(y * 4 + x)]; };
    auto bil = unpack(fastContext(), cal, bayer(4, 4, 0, 0));
    // (0, 0) is red: its neighbours come from (1, 0) and (0, 1), the diagonals from (1, 1).
    EXPECT_FLOAT_EQ(bil.img[0], at(0, 0));
    EXPECT_FLOAT_EQ(bil.img[16], 0.25f * (at(0, 1) + at(0, 1) + at(1, 0) + at(1, 0)));
    EXPECT_FLOAT_EQ(bil.img[32], at(1, 1));
    auto mhc = unpack(fastContext(), cal, bayer(4, 4, 0, 1));
    const float c = at(0, 0), n1 = at(0, 1), w1 = at(1, 0), n2 = at(0, 2), w2 = at(2, 0);
    // The mirrored reads double each term. Green is (4·1 + 2·(10 + 4) − (18 + 6)) / 8 = 1.
    EXPECT_FLOAT_EQ(mhc.img[16], std::max(0.0f, (4 * c + 2 * (2 * n1 + 2 * w1) - (2 * n2 + 2 * w2)) / 8));
    // Blue is (6·1 + 8·6 − 1.5·24) / 8 = 2.25.
    EXPECT_FLOAT_EQ(mhc.img[32], std::max(0.0f, (6 * c + 2 * 4 * at(1, 1) - 1.5f * (2 * n2 + 2 * w2)) / 8));
}

TEST(UnpackFrameTest, BilinearSitesOfEveryPattern) {
    // Around (1, 1): north 8, west 4, north-west 16, all else 0, so
    // orth = 3, diag = 4, horiz = 2 and vert = 4.
    std::vector<float> cal(16, 0.0f);
    cal[1 * 4 + 0] = 4;  // west of (1, 1)
    cal[0 * 4 + 1] = 8;  // north of (1, 1)
    cal[0 * 4 + 0] = 16; // north-west of (1, 1)
    for (int pattern = 0; pattern < 4; ++pattern) {
        auto out = unpack(fastContext(), cal, bayer(4, 4, pattern, 0));
        // Pixel (1, 1) in a 4-wide plane is index 5. Green starts at 16 + i and blue at 32 + i.
        const size_t i = 5;
        const bool redRow = 1 % 2 == patterns[pattern][1];
        const bool redCol = 1 % 2 == patterns[pattern][0];
        float r = out.img[i], g = out.img[16 + i], b = out.img[32 + i];
        std::vector<float> expected;
        // A red site keeps its own value 0, takes green from orth and blue from diag. A blue site
        // mirrors this. Green on a red row takes red from horiz and blue from vert, and green on a
        // blue row swaps the two.
        if (redRow && redCol)
            expected = {0, 3, 4};
        else if (!redRow && !redCol)
            expected = {4, 3, 0};
        else if (redRow)
            expected = {2, 0, 4};
        else
            expected = {4, 0, 2};
        EXPECT_EQ((std::vector<float>{r, g, b}), expected) << pattern;
        // Exact equality shows the luma is 1/4 red + 1/2 green + 1/4 blue, computed from the
        // outputs just read.
        EXPECT_EQ(out.luma[i], 0.25f * r + 0.5f * g + 0.25f * b);
    }
}

TEST(UnpackFrameTest, UniformMosaicGivesGreyOfItsValue) {
    struct Size {
        uint32_t w, h;
    };
    // The sizes include frames one pixel wide or high, where most reads fall off the frame.
    // Pattern 3 is BGGR.
    for (Size s : std::vector<Size>{{1, 1}, {2, 1}, {1, 2}, {2, 2}, {3, 3}, {9, 7}}) {
        for (uint32_t method : {0u, 1u})
            for (float a : {0.5f, 0.3721f}) {
                std::vector<float> cal(size_t(s.w) * s.h, a);
                auto out = unpack(fastContext(), cal, bayer(s.w, s.h, 3, method));
                const size_t plane = cal.size();
                for (size_t i = 0; i < plane; ++i) {
                    for (int c = 0; c < 3; ++c) EXPECT_NEAR(out.img[c * plane + i], a, 1e-6) << s.w << "x" << s.h;
                    EXPECT_NEAR(out.luma[i], a, 1e-6);
                }
            }
    }
}

TEST(UnpackFrameTest, MalvarClampsNegativesBilinearKeepsThem) {
    // Inputs lie mostly below zero. Malvar output must never go negative.
    auto cal = randomValues(64, 9, -1.0f, 0.3f);
    auto mhc = unpack(fastContext(), cal, bayer(8, 8, 0, 1));
    for (float v : mhc.img) EXPECT_GE(v, 0.0f);
    std::vector<float> negative(64, -0.25f);
    auto bil = unpack(fastContext(), negative, bayer(8, 8, 0, 0));
    // Bilinear interpolation averages −0.25 with itself, so it stays −0.25 with no clamp.
    for (float v : bil.img) EXPECT_FLOAT_EQ(v, -0.25f);
    // A sample that is not a number becomes 0 in Malvar's output.
    std::vector<float> withNaN(64, 0.5f);
    withNaN[0] = nan;
    auto m = unpack(fastContext(), withNaN, bayer(8, 8, 0, 1));
    // Pixel 0 is a red site in RGGB, so plane 0 index 0 is the NaN sample's own output.
    EXPECT_EQ(m.img[0], 0.0f);
}

TEST(UnpackFrameTest, MonoWritesOnlyTheFirstPlaneAndColourOrders) {
    auto mono = unpack(fastContext(), {0.1f, 0.2f, 0.3f, 0.4f}, params(2, 2), -7.0f);
    // Planes 1 and 2 keep the −7 sentinel, and the luma of a mono pixel is its sample.
    EXPECT_EQ(mono.img, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, -7, -7, -7, -7, -7, -7, -7, -7}));
    EXPECT_EQ(mono.luma, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f}));
    const std::vector<float> cal = {1, 2, 3, 5, 6, 7};
    auto rgb = unpack(fastContext(), cal, params(2, 1, colorModeRGB));
    // Interleaved input: pixel 0 is (1, 2, 3) and pixel 1 is (5, 6, 7). This gives the planes R =
    // [1, 5], G = [2, 6] and B = [3, 7].
    EXPECT_EQ(rgb.img, (std::vector<float>{1, 5, 2, 6, 3, 7}));
    EXPECT_EQ(rgb.luma, (std::vector<float>{0.25f * 1 + 0.5f * 2 + 0.25f * 3, 0.25f * 5 + 0.5f * 6 + 0.25f * 7}));
    auto bgr = unpack(fastContext(), cal, params(2, 1, colorModeBGR));
    // BGR reads each pixel's samples in reverse, so red comes from the third sample.
    EXPECT_EQ(bgr.img, (std::vector<float>{3, 7, 2, 6, 1, 5}));
}

// MARK: binImage and laplacianSq

TEST(BinImageTest, BoxMeansOverWholeBoxes) {
    std::vector<float> src(7 * 5);
    // Each value is its index in rows 7 wide, so every box mean can be worked out by hand.
    for (size_t i = 0; i < src.size(); ++i) src[i] = float(i);
    EXPECT_EQ(bin(fastContext(), src, {7, 5, 1, 7, 5}), src);
    EXPECT_EQ(bin(fastContext(), src, {7, 5, 2, 3, 2}),
              (std::vector<float>{4, 6, 8, 18, 20, 22}));  // (0+1+7+8)/4 = 4 …
    // Factor 3 gives 2 × 1 boxes. The first covers 0–2, 7–9 and 14–16 with mean 8, and the next is
    // 3 higher at 11. Column 6 and rows 3–4 are left out.
    EXPECT_EQ(bin(fastContext(), src, {7, 5, 3, 2, 1}), (std::vector<float>{8, 11}));
}

TEST(LaplacianSqTest, FlatAndSlopedPlanesGiveZeroAndBordersStayZero) {
    const uint32_t w = 9, h = 6;
    std::vector<float> constant(w * h, 0.75f), inexact(w * h, 0.7f), slope(w * h), spike(w * h, 0.0f);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) slope[y * w + x] = 0.5f * float(x) - 0.25f * float(y);
    // A single spike at (3, 2). The expected values fit a four-neighbour Laplacian, squared: the
    // centre gives (−4)² = 16 and each orthogonal neighbour 1² = 1.
    spike[2 * w + 3] = 1.0f;
    for (float v : laplacian(fastContext(), constant, w, h)) EXPECT_EQ(v, 0.0f);
    // A plane linear in x and y has zero Laplacian, and the test expects exactly zero.
    for (float v : laplacian(fastContext(), slope, w, h)) EXPECT_EQ(v, 0.0f);
    // 0.7 is not exact in binary, so this case allows only a tiny residue.
    for (float v : laplacian(fastContext(), inexact, w, h)) EXPECT_NEAR(v, 0.0f, 1e-12);
    auto s = laplacian(fastContext(), spike, w, h);
    EXPECT_EQ(s[2 * w + 3], 16.0f);
    EXPECT_EQ(s[2 * w + 4], 1.0f);
    EXPECT_EQ(s[1 * w + 3], 1.0f);
    auto r = laplacian(fastContext(), randomValues(w * h, 3), w, h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x)
            if (x == 0 || y == 0 || x == w - 1 || y == h - 1) {
                // Border pixels are written as zero, whatever the data.
                EXPECT_EQ(r[y * w + x], 0.0f);
            }
}

// MARK: fast rows against the element functions

TEST(FrameKernelPathsTest, RowsGiveTheElementFunctionsValues) {
    struct Size {
        uint32_t w, h;
    };
    // The sizes range from one pixel to a 33000-wide frame, and include odd widths and heights.
    const std::vector<Size> sizes = {{1, 1}, {2, 2}, {3, 3}, {4, 5}, {5, 4}, {37, 23}, {33000, 3}};
    // memcmp compares bit patterns, so NaN results and the sign of zero must also match.
    auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
        return a.size() == b.size() &&
               (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
    };
    uint32_t seed = 1;
    for (Size s : sizes) {
        for (uint32_t mode : {colorModeMono, colorModeBayer, colorModeRGB, colorModeBGR}) {
            UnpackParams p = params(s.w, s.h, mode);
            p.rx = 1;
            const size_t n = size_t(s.w) * s.h * planesOf(p);
            CalInput in;
            std::mt19937 gen(seed++);
            // 2n bytes cover 16-bit samples, the size params gives by default.
            for (size_t i = 0; i < 2 * n; ++i) in.raw.push_back(uint8_t(gen()));
            in.dark = randomValues(n, seed++, -0.01f, 0.05f);
            in.flat = randomValues(n, seed++, 0.0f, 1.6f);
            in.flat[0] = nan;
            in.bad.resize(n);
            // About one sample in 13 is marked bad, with values 1 to 3, so any nonzero entry has
            // to count as bad on both paths.
            for (auto& b : in.bad) b = gen() % 13 == 0 ? uint8_t(gen() % 3 + 1) : 0;
            // The four bits give every combination of dark, flat, bad map and byte order.
            for (uint32_t flags = 0; flags < 16; ++flags) {
                p.useDark = flags & 1;
                p.useFlat = (flags >> 1) & 1;
                p.useBad = (flags >> 2) & 1;
                p.bigEndian = (flags >> 3) & 1;
                ASSERT_TRUE(same(calibrate(fastContext(), in, p), calibrate(elementContext(), in, p)))
                    << s.w << "x" << s.h << " mode " << mode << " flags " << flags;
            }
            // After the loop, flags was last 15, so the mosaic for unpacking is calibrated with
            // every option on, big-endian included.
            auto cal = calibrate(fastContext(), in, p);
            for (uint32_t method : {0u, 1u}) {
                p.debayer = method;
                auto a = unpack(fastContext(), cal, p);
                auto b = unpack(elementContext(), cal, p);
                ASSERT_TRUE(same(a.img, b.img) && same(a.luma, b.luma)) << s.w << "x" << s.h << " mode " << mode;
            }
        }
        auto plane = randomValues(size_t(s.w) * s.h, seed++);
        ASSERT_TRUE(same(laplacian(fastContext(), plane, s.w, s.h), laplacian(elementContext(), plane, s.w, s.h)));
        for (uint32_t f : {1u, 2u, 3u}) {
            // Output sizes round down, so a 1 × 1 frame with factor 2 bins to an empty image. Both
            // paths must then return empty vectors.
            BinParams bp{s.w, s.h, f, s.w / f, s.h / f};
            ASSERT_TRUE(same(bin(fastContext(), plane, bp), bin(elementContext(), plane, bp))) << f;
        }
    }
}

// MARK: loadFrame against the kernels one after another

struct LoadCase {
    const char* name;
    uint32_t w, h, mode, bytes, debayer;
    bool calibrated;          // dark, flat and bad-pixel map all in use
    // Box factors for the quality and analysis reductions. The output sizes come from the frame
    // size divided by these.
    uint32_t qFactor, aFactor;
    bool quality, analysis;
};

struct LoadOutputs {
    // The fused kernel's outputs: image, luma, the quality bin with its Laplacian, and the
    // analysis bin.
    std::vector<float> img, luma, qBin, qImg, aBin;
};

// Prefilled into every fused output, so buffers the kernel did not write can be detected.
const float sentinel = -123.0f;

// The outputs the fused launch leaves alone keep the sentinel.
std::vector<float> sentinels(size_t n) { return std::vector<float>(std::max<size_t>(n, 1), sentinel); }

// The reference result: calibrate, unpack, bin the luma for quality and take its Laplacian, and
// bin the luma again for analysis.
LoadOutputs separateLoad(const CalInput& in, const LoadParams& lp) {
    ComputeContext& ctx = fastContext();
    const UnpackParams& p = lp.unpack;
    const size_t plane = size_t(p.width) * p.height;
    const auto cal = calibrate(ctx, in, p);
    Unpacked u = unpack(ctx, cal, p, sentinel);
    // Trimmed to one plane so it matches the fused image buffer, which holds only plane × 1 floats
    // for mono.
    if (p.colorMode == colorModeMono) u.img.resize(plane);
    LoadOutputs out{u.img, u.luma, {}, {}, {}};
    if (lp.quality != 0) {
        out.qBin = bin(ctx, u.luma, BinParams{p.width, p.height, lp.qFactor, lp.qWidth, lp.qHeight});
        out.qImg = laplacian(ctx, out.qBin, lp.qWidth, lp.qHeight);
    }
    if (lp.analysis != 0) out.aBin = bin(ctx, u.luma, BinParams{p.width, p.height, lp.aFactor, lp.aWidth, lp.aHeight});
    return out;
}

LoadOutputs fusedLoad(const CalInput& in, const LoadParams& lp) {
    ComputeContext& ctx = fastContext();
    const UnpackParams& p = lp.unpack;
    const size_t plane = size_t(p.width) * p.height;
    const size_t channels = p.colorMode == colorModeMono ? 1 : 3;
    const size_t q = size_t(lp.qWidth) * lp.qHeight, a = size_t(lp.aWidth) * lp.aHeight;
    // Each output buffer is at least one float and starts as the sentinel.
    auto img = bufferOf(sentinels(plane * channels));
    auto luma = bufferOf(sentinels(plane));
    auto qBin = bufferOf(sentinels(q));
    auto qImg = bufferOf(sentinels(q));
    auto aBin = bufferOf(sentinels(a));
    auto cb = ctx.makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    enc.setBuffer(bufferOf(in.raw), 0);
    // Slot 1 is a calibrated-sample buffer the kernel can write to; it is not read back.
    enc.setBuffer(Buffer::make(std::max<size_t>(plane * planesOf(p), 1) * sizeof(float)), 1);
    enc.setBuffer(bufferOf(in.dark), 2);
    enc.setBuffer(bufferOf(in.flat), 3);
    enc.setBuffer(bufferOf(in.bad), 4);
    enc.setBuffer(img, 5);
    enc.setBuffer(luma, 6);
    enc.setBuffer(qBin, 7);
    enc.setBuffer(qImg, 8);
    enc.setBuffer(aBin, 9);
    enc.setBytes(lp, 10);
    // One thread per pixel over the whole frame.
    ctx.dispatchGrid(enc, "loadFrame", p.width, p.height);
    enc.endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_FALSE(cb->error());
    return {valuesOf<float>(img, plane * channels), valuesOf<float>(luma, plane), valuesOf<float>(qBin, q),
            valuesOf<float>(qImg, q), valuesOf<float>(aBin, a)};
}

TEST(LoadFrameTest, GivesTheValuesOfTheKernelsOneAfterAnotherBitForBit) {
    const std::vector<LoadCase> cases = {
        // The planet capture's load: 8-bit mono, quality by 3, analysis by 1,
        // in several bands.
        {"mono 8-bit bands", 640, 120, colorModeMono, 1, 0, false, 3, 1, true, true},
        {"mono 16-bit calibrated", 301, 157, colorModeMono, 2, 0, true, 3, 2, true, true},
        {"mono quality only", 301, 157, colorModeMono, 2, 0, false, 2, 1, true, false},
        {"mono analysis only", 301, 157, colorModeMono, 1, 0, true, 2, 3, false, true},
        {"mono neither", 37, 23, colorModeMono, 1, 0, false, 3, 1, false, false},
        {"bayer bilinear", 257, 131, colorModeBayer, 2, 0, false, 3, 2, true, true},
        {"bayer malvar calibrated", 257, 131, colorModeBayer, 2, 1, true, 3, 2, true, true},
        {"bayer 8-bit malvar", 64, 300, colorModeBayer, 1, 1, true, 4, 1, true, true},
        {"rgb", 199, 101, colorModeRGB, 2, 0, true, 3, 1, true, true},
        {"bgr 8-bit", 199, 101, colorModeBGR, 1, 0, false, 2, 2, true, true},
        // Edges: odd widths, one row, one column, boxes larger than the frame.
        {"one row", 333, 1, colorModeMono, 2, 0, true, 1, 1, true, true},
        {"one row bayer", 33, 1, colorModeBayer, 1, 1, false, 1, 1, true, true},
        {"one column", 1, 77, colorModeBayer, 2, 0, true, 1, 1, true, true},
        {"one pixel", 1, 1, colorModeRGB, 1, 0, true, 1, 1, true, true},
        {"boxes beyond the frame", 5, 4, colorModeMono, 2, 0, false, 8, 8, true, true},
        // Boxes of both factors taller than the frame: binned after the bands.
        {"tall boxes", 211, 30, colorModeMono, 2, 0, true, 7, 5, true, true},
        {"tall boxes bayer", 211, 30, colorModeBayer, 2, 1, true, 7, 5, true, true},
    };
    uint32_t seed = 100;
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        for (uint32_t bigEndian : {0u, 1u}) {
            // Byte order has no meaning for 8-bit samples, so each such case runs once.
            if (bigEndian != 0 && c.bytes == 1) continue;
            LoadParams lp{};
            lp.unpack = params(c.w, c.h, c.mode, c.bytes);
            lp.unpack.bigEndian = bigEndian;
            lp.unpack.debayer = c.debayer;
            lp.unpack.rx = 1;
            lp.unpack.useDark = lp.unpack.useFlat = lp.unpack.useBad = c.calibrated ? 1 : 0;
            lp.qFactor = c.qFactor;
            // Sizes round down: for example, 301 / 3 = 100 boxes across, leaving one column out.
            lp.qWidth = c.w / c.qFactor;
            lp.qHeight = c.h / c.qFactor;
            lp.aFactor = c.aFactor;
            lp.aWidth = c.w / c.aFactor;
            lp.aHeight = c.h / c.aFactor;
            lp.quality = c.quality ? 1 : 0;
            lp.analysis = c.analysis ? 1 : 0;
            // images = 1 asks for the full image and the luma. The loop below varies this value.
            lp.images = 1;

            const size_t n = size_t(c.w) * c.h * planesOf(lp.unpack);
            CalInput in;
            std::mt19937 gen(seed++);
            // bytes × n bytes give exactly one raw sample per calibrated sample.
            for (size_t i = 0; i < c.bytes * n; ++i) in.raw.push_back(uint8_t(gen()));
            if (c.calibrated) {
                in.dark = randomValues(n, seed++, -0.01f, 0.05f);
                in.flat = randomValues(n, seed++, 0.0f, 1.6f);
                in.bad.resize(n);
                for (auto& b : in.bad) b = gen() % 13 == 0 ? 1 : 0;
            }
            const LoadOutputs want = separateLoad(in, lp);
            const LoadOutputs got = fusedLoad(in, lp);
            auto same = [](const std::vector<float>& a, const std::vector<float>& b) {
                return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * 4) == 0);
            };
            EXPECT_TRUE(same(got.img, want.img));
            EXPECT_TRUE(same(got.luma, want.luma));
            const size_t q = size_t(lp.qWidth) * lp.qHeight, a = size_t(lp.aWidth) * lp.aHeight;
            // A reduction that is switched off must leave its buffer entirely at the sentinel.
            EXPECT_TRUE(same(got.qBin, c.quality ? want.qBin : std::vector<float>(q, sentinel)));
            EXPECT_TRUE(same(got.qImg, c.quality ? want.qImg : std::vector<float>(q, sentinel)));
            EXPECT_TRUE(same(got.aBin, c.analysis ? want.aBin : std::vector<float>(a, sentinel)));
            // Without the working images (0), or with the luma alone (2), the
            // reduced images are the same; with the luma alone the luma too,
            // and a mono frame's image is left as it was.
            for (const uint32_t images : {0u, 2u}) {
                // With images 0, only the reduced outputs are compared. With images 2, the luma
                // must also match, and a mono image buffer must still be all sentinel.
                LoadParams fewer = lp;
                fewer.images = images;
                const LoadOutputs only = fusedLoad(in, fewer);
                EXPECT_TRUE(same(only.qBin, got.qBin)) << images;
                EXPECT_TRUE(same(only.qImg, got.qImg)) << images;
                EXPECT_TRUE(same(only.aBin, got.aBin)) << images;
                if (images == 0) continue;
                EXPECT_TRUE(same(only.luma, got.luma));
                if (c.mode == colorModeMono) {
                    EXPECT_TRUE(same(only.img, std::vector<float>(only.img.size(), sentinel)));
                }
            }
        }
    }
}

TEST(FrameKernelPathsTest, LaunchesThatWouldReachOutsideTheirBuffersAreRefused) {
    ComputeContext& ctx = fastContext();
    // small is 16 bytes and big is 64 KiB. Every 64 × 64 buffer the cases bind fits in big: four
    // planes of floats, or the raw 16-bit frame.
    auto small = Buffer::make(16);
    auto big = Buffer::make(1 << 16);
    struct Case {
        const char* kernel;
        std::vector<BufferRef> slots;
        int recordSlot;
        std::vector<uint8_t> record;
    };
    // Copies a record's bytes, so records of different types share one vector and one setBytes
    // call.
    auto bytesOf = [](const auto& r) {
        std::vector<uint8_t> v(sizeof(r));
        std::memcpy(v.data(), &r, sizeof(r));
        return v;
    };
    UnpackParams p = params(64, 64);
    UnpackParams pDark = p;
    pDark.useDark = 1;
    UnpackParams pMode = p;
    // 7 is outside the colour modes used in these tests.
    pMode.colorMode = 7;

    LoadParams load{};
    load.unpack = p;
    load.qFactor = 2;
    load.qWidth = 32;
    load.qHeight = 32;
    load.aFactor = 1;
    load.aWidth = 64;
    load.aHeight = 64;
    load.quality = 1;
    load.analysis = 1;
    load.images = 1;
    // 33 boxes of 2 need 66 columns of a 64-wide frame.
    LoadParams loadWideBoxes = load;
    loadWideBoxes.qWidth = 33;
    LoadParams loadDark = load;
    loadDark.unpack.useDark = 1;
    LoadParams loadBayer = load;
    loadBayer.unpack.colorMode = colorModeBayer;
    LoadParams loadTall = load;
    loadTall.unpack.height = 65;
    // raw, calibrated, dark, flat, bad, image, luma, qBin, qImg, aBin
    const std::vector<BufferRef> loadSlots = {big, small, small, small, small, big, big, big, big, big};
    auto with = [&](size_t slot, BufferRef buffer) {
        auto slots = loadSlots;
        slots[slot] = std::move(buffer);
        return slots;
    };
    // In order: calibrateRaw with raw, output or dark too small, or an unknown mode; unpackFrame
    // with a small image; binImage with factor 0, boxes beyond the frame, or a small source;
    // laplacianSq with a small output; then loadFrame with each buffer or record made invalid in
    // turn.
    const std::vector<Case> cases = {
        {"calibrateRaw", {small, big, small, small, small}, 5, bytesOf(p)},
        {"calibrateRaw", {big, small, small, small, small}, 5, bytesOf(p)},
        {"calibrateRaw", {big, big, small, small, small}, 5, bytesOf(pDark)},
        {"calibrateRaw", {big, big, big, big, big}, 5, bytesOf(pMode)},
        {"unpackFrame", {big, small, big}, 3, bytesOf(p)},
        {"binImage", {big, big}, 2, bytesOf(BinParams{64, 64, 0, 64, 64})},
        {"binImage", {big, big}, 2, bytesOf(BinParams{64, 64, 2, 33, 32})},
        {"binImage", {small, big}, 2, bytesOf(BinParams{64, 64, 2, 32, 32})},
        {"laplacianSq", {big, small}, 2, bytesOf(LaplacianParams{64, 64})},
        {"loadFrame", with(0, small), 10, bytesOf(load)},
        {"loadFrame", with(5, small), 10, bytesOf(load)},
        {"loadFrame", with(6, small), 10, bytesOf(load)},
        {"loadFrame", with(7, small), 10, bytesOf(load)},
        {"loadFrame", with(8, small), 10, bytesOf(load)},
        {"loadFrame", with(9, small), 10, bytesOf(load)},
        {"loadFrame", loadSlots, 10, bytesOf(loadWideBoxes)},
        {"loadFrame", loadSlots, 10, bytesOf(loadDark)},
        {"loadFrame", loadSlots, 10, bytesOf(loadBayer)},  // a mosaic needs the calibrated buffer
        {"loadFrame", loadSlots, 10, bytesOf(loadTall)},   // the grid is not the frame
    };
    for (const Case& c : cases) {
        auto cb = ctx.makeCommandBuffer();
        auto enc = cb->makeComputeEncoder();
        for (size_t s = 0; s < c.slots.size(); ++s) enc.setBuffer(c.slots[s], int(s));
        enc.setBytes(c.record.data(), c.record.size(), c.recordSlot);
        // Every grid is 64 × 64, so each case is refused for its buffers or record alone, and the
        // dispatch must throw std::invalid_argument.
        EXPECT_THROW(ctx.dispatchGrid(enc, c.kernel, 64, 64), std::invalid_argument) << c.kernel;
    }
}

} // namespace
