#pragma once
// Samples that stand alone far above the picture round them: a cosmic ray,
// a flickering hot pixel, a satellite's glint. A few of them in a dim frame
// would otherwise set the frame's sharpness (their Laplacian dwarfs the
// picture's) and the disc's threshold and centroid (its maximum). Found only
// in frames whose brightest samples are not part of the picture, and kept
// out of the measures by the median of their 3 × 3 neighbourhood; a frame
// without them is measured as it is.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fennik {

class IsolatedSamples {
public:
    struct Sample {
        size_t at = 0;          // index in the image
        float replacement = 0;  // the median of its 3 × 3 neighbourhood
    };

    // The isolated samples of `image` (W × H, rows one after another) whose
    // values have mean `mean` and maximum `maximum`: samples more than twice
    // as far above the mean as the brightest value three neighbours in a row
    // share (the picture's bright level, which a spot of two samples across
    // cannot set), and more than eight times as far above it as the median of
    // their 3 × 3 neighbourhood (which a spot of 2 × 2 cannot set, and which a
    // sharp star's peak stays near), by more than 16 times the image's noise
    // (so that the noise of a frame without picture is left alone). None,
    // found at once, when three samples
    // in a row reach halfway from the mean to the maximum (then no sample can
    // be twice as far above the mean as the picture); none either when more
    // than `mostSamples` would be isolated: that is no longer a few stray
    // samples, but the picture.
    static IsolatedSamples find(const float* image, int64_t W, int64_t H, double mean, float maximum);
    static constexpr size_t mostSamples = 64;

    bool empty() const { return samples_.empty(); }
    // Ascending by index.
    const std::vector<Sample>& samples() const { return samples_; }
    // The value of the image at index `at` with the samples replaced.
    float valueAt(const float* image, size_t at) const;
    // Replaces the samples in `image` (W × H as found).
    void replaceIn(float* image) const;

private:
    std::vector<Sample> samples_;
};

} // namespace fennik
