#pragma once
// Parameter records of the compute kernels, as the kernels read them: each is a
// sequence of 32-bit fields (unsigned, signed or float) in the order below, a
// pair or triple of floats being one vector field. The host fills a record and
// binds it with ComputeEncoder::setBytes in the kernel's record slot; the
// launch keeps a copy.
//
// One section per kernel family.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace fennik {

// Every record is a plain block of 32-bit fields.
template <class P>
inline constexpr bool isKernelRecord = std::is_trivially_copyable_v<P> && std::is_standard_layout_v<P> &&
                                       sizeof(P) % 4 == 0 && alignof(P) == 4;

// MARK: Frame kernels (calibrateRaw, unpackFrame, binImage, laplacianSq, loadFrame)

// Values of UnpackParams::colorMode.
enum : uint32_t { colorModeMono = 0, colorModeBayer = 1, colorModeRGB = 2, colorModeBGR = 3 };

// calibrateRaw divides by the flat, but never by less than this (a flat
// sample at or below it, or one that is not a number, divides by it).
inline constexpr float flatFloor = 0.05f;

// calibrateRaw (record slot 5) and unpackFrame (record slot 3).
struct UnpackParams {
    uint32_t width;           // frame width in pixels
    uint32_t height;          // frame height in pixels
    uint32_t bytesPerSample;  // 1, else 2-byte samples
    uint32_t colorMode;       // 0 mono, 1 Bayer mosaic, 2 interleaved RGB, 3 interleaved BGR
    int32_t rx;               // column parity (0 or 1) of the mosaic's red sites
    int32_t ry;               // row parity (0 or 1) of the mosaic's red sites
    uint32_t bigEndian;       // nonzero: 2-byte samples are high byte first
    float scale;              // sample value to working scale (1/255 or 1/65535)
    uint32_t useDark;         // nonzero: subtract the dark master
    uint32_t useFlat;         // nonzero: divide by the flat master
    uint32_t useBad;          // nonzero: replace samples marked in the bad-pixel map
    uint32_t debayer;         // 0 bilinear, 1 Malvar-He-Cutler
};
static_assert(sizeof(UnpackParams) == 48 && isKernelRecord<UnpackParams>);

// binImage (record slot 2): box mean by `factor`; every box lies inside the source.
struct BinParams {
    uint32_t width;      // source size
    uint32_t height;
    uint32_t factor;     // box side, at least 1
    uint32_t outWidth;   // destination size, at most width / factor, height / factor
    uint32_t outHeight;
};
static_assert(sizeof(BinParams) == 20 && isKernelRecord<BinParams>);

// laplacianSq (record slot 2): the plane's size.
struct LaplacianParams {
    uint32_t width;
    uint32_t height;
};
static_assert(sizeof(LaplacianParams) == 8 && isKernelRecord<LaplacianParams>);

// loadFrame (record slot 10): calibrateRaw, unpackFrame and, on request, the
// quality image (binImage by qFactor, then laplacianSq) and the analysis image
// (binImage by aFactor) of one frame in one launch, with the values of those
// kernels launched one after another.
struct LoadParams {
    UnpackParams unpack;  // the frame, its layout and its calibration
    uint32_t qFactor;     // quality image: luma binned by qFactor into qWidth × qHeight
    uint32_t qWidth;
    uint32_t qHeight;
    uint32_t aFactor;     // analysis image: luma binned by aFactor into aWidth × aHeight
    uint32_t aWidth;
    uint32_t aHeight;
    uint32_t quality;     // nonzero: write the quality image and its binned luma
    uint32_t analysis;    // nonzero: write the analysis image
    uint32_t images;      // 1: write the image and the luma; 2: the luma (the image
                          // is scratch, unspecified afterwards); 0: both are scratch
};
static_assert(sizeof(LoadParams) == 84 && isKernelRecord<LoadParams>);

// MARK: Alignment-point and accumulation kernels

// apQuality: sharpness sum of each alignment point's box in the quality image.
struct APQualityParams {
    uint32_t qWidth;   // size of the quality image
    uint32_t qHeight;
    uint32_t box;      // box side in quality-image pixels
    uint32_t nAP;      // number of alignment points (informative; the launch gives the count)
    int32_t sx;        // the frame's global shift in quality-image pixels
    int32_t sy;
};

// apSearch: normalised cross-correlation over a square of integer shifts.
struct SearchParams {
    uint32_t width;    // image size
    uint32_t height;
    uint32_t apSize;   // box side
    int32_t radius;    // search radius r: the square of shifts has side 2r + 1
    uint32_t step;     // sampling step inside the box
    int32_t gx;        // the frame's global shift in pixels
    int32_t gy;
    float threshold = 0.3f;  // level the caller compares each point's best score with
};

// apRefine: Lucas-Kanade steps with a gain and offset model, run one after
// another for each point within one launch.
struct RefineParams {
    uint32_t width;
    uint32_t height;
    uint32_t apSize;
    uint32_t step;   // sample spacing in the box
    uint32_t steps = 0;  // Lucas-Kanade steps per point, at most 64; 0 (records filled without it) takes one
};

// accumulateGlobal and accumulateAP.
struct AccParams {
    uint32_t width;      // input frame size
    uint32_t height;
    uint32_t channels;   // 1 to 3 planes in the frame and the accumulators
    uint32_t outWidth;   // accumulator size
    uint32_t outHeight;
    float scale;         // output pixels per input pixel
    uint32_t apSize;     // box side in input pixels (accumulateAP)
    float weight;        // weight of this frame (accumulateGlobal)
    float gain;          // brightness gain of this frame (accumulateGlobal)
    uint32_t mode;       // 0 plain sums; 1 plus weighted sums of squared luma; 2 kappa-sigma rejection
    float kappa;         // rejection threshold in standard deviations (mode 2)
    float pixfrac;       // > 0: drizzle drop size in input pixels; 0: bilinear sampling
};

// Buffer elements of these kernels.
struct APCorner {      // top-left corner of an alignment point's box
    int32_t x;
    int32_t y;
};
struct RefineState {   // apRefine's record per alignment point
    float sx, sy;      // current shift
    float zx, zy;      // start shift; zx > 1e8 marks a point to leave alone
};
struct APSelection {   // accumulateAP's record per selected alignment point
    float ax, ay;      // box corner, input pixels
    float tx, ty;      // shift, input pixels
};

static_assert(isKernelRecord<APQualityParams> && sizeof(APQualityParams) == 24);
static_assert(offsetof(APQualityParams, nAP) == 12 && offsetof(APQualityParams, sy) == 20);
static_assert(isKernelRecord<SearchParams> && sizeof(SearchParams) == 32);
static_assert(offsetof(SearchParams, radius) == 12 && offsetof(SearchParams, step) == 16 &&
              offsetof(SearchParams, gy) == 24 && offsetof(SearchParams, threshold) == 28);
static_assert(isKernelRecord<RefineParams> && sizeof(RefineParams) == 20 && offsetof(RefineParams, steps) == 16);
static_assert(isKernelRecord<AccParams> && sizeof(AccParams) == 48);
static_assert(offsetof(AccParams, scale) == 20 && offsetof(AccParams, weight) == 28 &&
              offsetof(AccParams, mode) == 36 && offsetof(AccParams, pixfrac) == 44);
static_assert(isKernelRecord<APCorner> && sizeof(APCorner) == 8);
static_assert(isKernelRecord<RefineState> && sizeof(RefineState) == 16);
static_assert(isKernelRecord<APSelection> && sizeof(APSelection) == 16);

// MARK: Derotation kernel

// Vector fields of a record: two or three consecutive floats.
struct KernelFloat2 {
    float x, y;
};
struct KernelFloat3 {
    float x, y, z;
};

// derotate: the per-frame turn of the planet's disc (the engine's DerotGPUParams).
struct DerotParams {
    float cx, cy;        // disc centre in this frame, pixels
    float R;             // equatorial radius, pixels
    float Rp;            // polar radius, pixels
    KernelFloat2 ex;     // unit vector of the disc's equatorial direction in the image
    KernelFloat2 ey;     // unit vector of the projected pole axis in the image
    KernelFloat3 pole;   // rotation axis in disc coordinates (X along ex, Y along ey, Z to the observer)
    float cosA, sinA;    // the angle the disc is turned by about `pole`
    uint32_t width;      // frame size
    uint32_t height;
    uint32_t channels;   // planes of the frame's image
};

static_assert(isKernelRecord<DerotParams> && sizeof(DerotParams) == 64);
static_assert(offsetof(DerotParams, ex) == 16 && offsetof(DerotParams, ey) == 24 &&
              offsetof(DerotParams, pole) == 32 && offsetof(DerotParams, cosA) == 44 &&
              offsetof(DerotParams, width) == 52 && offsetof(DerotParams, channels) == 60);

} // namespace fennik
