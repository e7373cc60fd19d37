#pragma once
// The fill of a sample that cannot be used (marked in the bad-pixel map, or
// not a number in a float frame): the mean of its nearest same-colour
// neighbours. The calibration kernel and the frame readers fill with this one
// rule, so a marked pixel and a non-finite sample come out alike.

#include <cstddef>
#include <cstdint>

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

} // namespace fennik
