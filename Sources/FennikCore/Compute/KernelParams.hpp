#pragma once
// Parameter records of the compute kernels, as the kernels read them: each is a
// sequence of 32-bit fields (unsigned, signed or float) in the order below, a
// pair or triple of floats being one vector field. The host fills a record and
// binds it with ComputeEncoder::setBytes in the kernel's record slot; the
// launch keeps a copy.
//
// One section per kernel family.

#include <cstdint>
#include <type_traits>

namespace fennik {

// Every record is a plain block of 32-bit fields.
template <class P>
inline constexpr bool isKernelRecord = std::is_trivially_copyable_v<P> && std::is_standard_layout_v<P> &&
                                       sizeof(P) % 4 == 0 && alignof(P) == 4;

// MARK: Frame kernels (calibrateRaw, unpackFrame, binImage, laplacianSq)

// Values of UnpackParams::colorMode.
enum : uint32_t { colorModeMono = 0, colorModeBayer = 1, colorModeRGB = 2, colorModeBGR = 3 };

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

// MARK: Alignment-point and accumulation kernels

// MARK: Derotation kernel

} // namespace fennik
