#pragma once
// The accumulation kernels: shift-and-add of a planar frame into accumulator
// planes at the output scale (AccParams in Compute/KernelParams.hpp).
//
// accumulateGlobal   per element over (outWidth, outHeight)
//   0 frame image (channels planes of width × height), 1 numerator (channels
//   planes of outWidth × outHeight), 2 denominator (one plane), 3 AccParams,
//   4 shift (two floats: a buffer, or a record of 8 bytes).
//   Output pixel (x, y) samples every channel bilinearly at
//   ((x + 0.5) / scale − 0.5 + tx, (y + 0.5) / scale − 0.5 + ty); when the point
//   is outside it writes nothing, else numerator[c] += weight·gain·value and
//   denominator += weight.
//
// accumulateAP       per element over (m, m, number of selections),
//                    m ≥ ⌈apSize × scale⌉ + 1
//   0 frame image, 1 numerator planes, 2 denominator, 3 AccParams,
//   4 APSelection records, 5 one gain per selection, 6 sum of squares,
//   7 mean luma, 8 mean squared luma, 9 weight sum (6 written in mode 1,
//   7 to 9 read in mode 2; unused slots may hold a placeholder buffer).
//   Every selection adds its AP box, Hann-windowed (boxes at half-box spacing
//   add up to a constant weight), sampled bilinearly or, with pixfrac > 0,
//   through the drizzle gather; mode 2 leaves out each sample farther than
//   kappa sigma from the mean of the other samples of its pixel.
//   Overlapping selections add into the same pixels: the output is split into
//   bands of rows, and each band adds the selections in their order, so a
//   launch gives the same sums whatever the number of threads.
//
// Both check their buffers when encoded (std::invalid_argument when one is
// too small or channels lies outside 1 … 3).

#include "Compute/Kernel.hpp"

#include <cstdint>

namespace fennik {

// The drizzle gather of one output pixel whose centre lies at input point
// (fx, fy): the overlap-weighted mean of the input pixels that a drop of side
// pixfrac around each input pixel centre shares with the output pixel (side
// 1 / scale). Planes are consecutive width × height planes. Returns the
// gather's weight, area × scale² / pixfrac², and the channel values in
// `values`; 0 (values untouched) when no input pixel overlaps.
float drizzleGather(const float* planes, uint32_t width, uint32_t height, uint32_t channels, float scale,
                    float pixfrac, float fx, float fy, float* values);

// Adds accumulateGlobal and accumulateAP.
void addAccumulationKernels(KernelLibrary& library);

} // namespace fennik
