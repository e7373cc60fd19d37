#pragma once
// The frame kernels: calibrateRaw (raw samples to calibrated floats with dark,
// flat and bad-pixel correction), unpackFrame (calibrated samples to a planar
// image and a luma image, demosaicing Bayer mosaics bilinearly or by
// Malvar-He-Cutler), binImage (box mean) and laplacianSq (squared Laplacian).
//
// Buffer slots:
//   calibrateRaw  0 raw bytes, 1 calibrated floats (out), 2 dark, 3 flat,
//                 4 bad-pixel map (bytes), 5 UnpackParams;
//                 grid (width × planes, height)
//   unpackFrame   0 calibrated floats, 1 planar image (out), 2 luma (out),
//                 3 UnpackParams; grid (width, height)
//   binImage      0 source, 1 destination (out), 2 BinParams;
//                 grid (outWidth, outHeight)
//   laplacianSq   0 source, 1 destination (out), 2 LaplacianParams;
//                 grid (width, height)
// A master whose flag is 0 is never read; any small buffer may fill its slot.

#include "Compute/Kernel.hpp"

namespace fennik {

// Adds the four frame kernels.
void addFrameKernels(KernelLibrary& library, KernelPath path = KernelPath::fast);

} // namespace fennik
