#pragma once
// The frame kernels: calibrateRaw (raw samples to calibrated floats with dark,
// flat and bad-pixel correction), unpackFrame (calibrated samples to a planar
// image and a luma image, demosaicing Bayer mosaics bilinearly or by
// Malvar-He-Cutler), binImage (box mean) and laplacianSq (squared Laplacian),
// and loadFrame: the frame load of the engine in one launch, with the values
// of calibrateRaw, unpackFrame, binImage and laplacianSq run one after another
// (its row bands each calibrate, unpack and bin their own rows, so that a
// frame is not passed over once per kernel with a join after each).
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
//   loadFrame     0 raw bytes, 1 calibrated floats (scratch of colour
//                 layouts; a mono frame is calibrated into its image and
//                 leaves it unwritten), 2 dark, 3 flat, 4 bad-pixel map,
//                 5 planar image (out), 6 luma (out), 7 luma binned by
//                 qFactor (out), 8 its squared Laplacian (out), 9 luma binned
//                 by aFactor (out), 10 LoadParams; grid (width, height) of
//                 the frame. 7 and 8 are read only with `quality`, 9 only
//                 with `analysis`; without `images` slots 5 and 6 may be
//                 left as they were or hold anything afterwards.
// A master whose flag is 0 is never read; any small buffer may fill its slot.

#include "Compute/Kernel.hpp"

namespace fennik {

// Adds the frame kernels.
void addFrameKernels(KernelLibrary& library, KernelPath path = KernelPath::fast);

} // namespace fennik
