#pragma once
// The alignment-point kernels: group kernels with one work item per
// alignment point (AP), or per shift of one. AP corners are APCorner pairs,
// the top-left corner of the AP's box in the image the kernel reads; records
// and buffer elements are in Compute/KernelParams.hpp.
//
// apQuality  groups (number of APs, 1)
//   0 quality image (qWidth × qHeight floats), 1 AP corners, 2 one float per AP
//   (write), 3 APQualityParams.
//   Result g = Σ over the box × box pixels of the quality image at
//   (clamp(px + i + sx), clamp(py + j + sy)).
//
// apSearch   groups ((2r + 1)², number of APs): group (s, a) is shift s of AP a
//   0 frame luma, 1 reference luma (both width × height), 2 AP corners,
//   3 correlation per (AP, shift) (write), 4 SearchParams, 5 frame mean per
//   (AP, shift) (write), 6 reference mean per AP (write), 7 base shift per AP
//   (APCorner pairs). Results of (a, s) at a × (shift groups) + s.
//   Shift s is dx = (s mod side) − r + base.x, dy = ⌊s / side⌋ − r + base.y;
//   over the n × n sample grid (n = ⌊apSize / step⌋) the frame is read at the
//   clamped shifted point, the reference at the clamped sample point; the
//   correlation is cov / √max(vf·vr, 1e-30). Scores may come from float sums
//   (about 1e-6 from the exact ones on textured boxes, more on nearly flat
//   ones), but each point's first highest score, and whether it exceeds
//   SearchParams::threshold, are those of the exact scores rounded to float.
//
// apRefine   groups (number of APs, 1)
//   0 frame luma, 1 reference luma, 2 AP corners, 3 RefineState per AP (read
//   and write), 4 RefineParams, 5 one 4 × 4 float matrix per AP (the inverse
//   normal matrix, stored by columns).
//   The record's number of Lucas-Kanade steps (1 to 64, 0 read as 1) with a
//   gain and offset model, one after another for each point: each step is
//   the same as a launch of one step. A point is left untouched when its
//   start x exceeds 1e8; a step leaves the shift as it was when the fitted
//   gain is below 0.2 or not a number, or when it would carry the shift more
//   than one pixel from the start. A step moves at most 0.75 pixel per axis.
//
// Boxes may reach outside the image (corners come from session files too):
// apQuality and apSearch clamp every read into the image; apRefine skips the
// samples whose reference point lies outside, as the normal matrices do. A
// box that gives no samples (⌊apSize / step⌋ = 0, or step 0) is skipped: its
// group writes nothing.
//
// Launches check their buffers when encoded (std::invalid_argument when one
// is too small, when the image is empty, or when the search radius is
// negative).

#include "Compute/Kernel.hpp"

namespace fennik {

// Adds apQuality, apSearch and apRefine. With KernelPath::elementOnly every
// box takes the bounds-checked edge path (to check the fast path against).
void addAPKernels(KernelLibrary& library, KernelPath path = KernelPath::fast);

} // namespace fennik
