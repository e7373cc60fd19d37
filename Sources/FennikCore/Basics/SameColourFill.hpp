#pragma once
// The fill of a sample that cannot be used (marked in the bad-pixel map, or
// not a number in a float frame) from its same-colour neighbours. A marked
// pixel of the calibration takes the mean of its four nearest neighbours; a
// frame's missing samples, which may form margins and bands of any width,
// take the nearest usable same-colour samples in their row and column at any
// distance. Where every one of the four nearest neighbours is usable, the two
// rules give the same value.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fennik {

// The mean of the usable same-colour neighbours of sample (x, y) of a frame
// of interleaved samples, `rowLength` samples (width × planes) a row and
// `height` rows: the samples `step` pixels to the left and to the right in the
// row and `step` rows above and below, in this order; a neighbour outside the
// frame or refused by `usable(j)` is left out, `value(j)` gives the others
// (j = row × rowLength + column). 0 when none is left. `step` is 2 in a colour
// mosaic (the same colour lies two pixels away), else 1.
template <class Usable, class Value>
inline float sameColourNeighbourMean(int64_t x, int64_t y, int64_t rowLength, int64_t height, int64_t planes,
                                     int64_t step, const Usable& usable, const Value& value) {
    const int64_t ds = step * planes;
    const int64_t xs[4] = {x - ds, x + ds, x, x};
    const int64_t ys[4] = {y, y, y - step, y + step};
    float sum = 0;
    int count = 0;
    for (int k = 0; k < 4; ++k) {
        if (xs[k] < 0 || xs[k] >= rowLength || ys[k] < 0 || ys[k] >= height) continue;
        const size_t j = static_cast<size_t>(ys[k] * rowLength + xs[k]);
        if (!usable(j)) continue;
        sum += value(j);
        ++count;
    }
    return count > 0 ? sum / static_cast<float>(count) : 0.0f;
}

// Fills the samples at `positions` (a position may come twice) of a frame of
// interleaved samples, `rowLength` samples (width × planes) a row and
// `height` rows, from the nearest usable sample of the same colour in each of
// the four directions (left and right in the row, up and down in the column,
// at any distance), each weighted by the inverse of its distance in
// same-colour steps: linear interpolation across a band, the edge value
// carried into a margin, and the mean of the four neighbours for a single
// sample. A sample with none in its row and column is filled in a second round
// from the samples filled in the first. False, with the frame partly filled,
// when a colour (a plane, or a site of the mosaic) has no usable sample at
// all. `step` is 2 in a colour mosaic, else 1. The work is linear in the
// rows that hold a missing sample and the columns that are searched.
bool fillFromNearestSameColour(uint16_t* samples, int64_t rowLength, int64_t height, int64_t planes, int64_t step,
                               const std::vector<size_t>& positions);

} // namespace fennik
