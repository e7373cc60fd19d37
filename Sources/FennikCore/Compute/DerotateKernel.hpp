#pragma once
// The derotation kernel: resamples a frame so that the visible hemisphere of
// the planet shows it as it was at the reference time (DerotParams, the
// engine's DerotGPUParams, in Compute/KernelParams.hpp).
//
// derotate   per element over (width, height)
//   0 image (channels planes, read), 1 luma (read), 2 output image (write),
//   3 output luma (write), 4 DerotParams.
//   A pixel inside the disc short of the limb (r² < 0.995 in disc coordinates)
//   is taken from where its surface point lies after turning by the angle
//   (cosA, sinA) about `pole`, when that point faces the observer; every other
//   pixel, and every sampling point outside the frame, keeps its own value.
//   The outputs are separate buffers; the launch checks their sizes when it
//   is encoded (std::invalid_argument when one is too small).

#include "Compute/Kernel.hpp"

namespace fennik {

// Adds derotate.
void addDerotateKernel(KernelLibrary& library);

} // namespace fennik
