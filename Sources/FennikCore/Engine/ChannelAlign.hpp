#pragma once
// Registration of the red and blue planes of a stacked colour result onto
// its green plane, by phase correlation of one centred patch.

#include "Engine/PhaseCorrelator.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace fennik {

struct ChannelAlign {
    struct Shift {
        float x = 0;
        float y = 0;
        bool operator==(const Shift&) const = default;
    };

    // The shifts applied to the red and the blue plane; (0, 0) for a plane
    // left as it was.
    struct Shifts {
        Shift red;
        Shift blue;
        bool operator==(const Shifts&) const = default;
    };

    // A measured shift is applied only above this peak …
    static constexpr float minimumPeak = 0.02f;
    // … and only when |x| + |y| exceeds this (smaller moves are noise).
    static constexpr float minimumMove = 0.05f;

    // The blur the shifts are measured with: Gaussian standard deviation in
    // capture pixels. Malvar-He-Cutler demosaicing adds to red and blue a
    // share of green's Laplacian (and to green a share of theirs), so their
    // fine detail follows green rather than their own content, and a
    // correlation that weighs that detail finds red and blue nearer to green
    // than they are. The shared part grows with the square of the frequency;
    // measured through this blur it weighs next to nothing.
    static constexpr float lowPassSigma = 4.0f;

    // True when a plane measured as `m` is moved: peak > minimumPeak,
    // |x| ≤ maxShift, |y| ≤ maxShift and |x| + |y| > minimumMove.
    static bool accepts(const PhaseCorrelator::Measurement& m, float maxShift);

    // Registers planes 0 (red) and 2 (blue) of a planar image (plane after
    // plane, rows in order) onto plane 1 (green), in place. Images that are
    // not 3-plane, or whose smaller side is 31 pixels or less, stay as they
    // are. The shift is measured on the centred patch of the largest power of
    // two not above min(width, height, 1024), low-passed by lowPassSigma ×
    // `sampling` pixels (`sampling`: image pixels per capture pixel, the
    // output scale of a stack; at most n / 16), and refined once on the
    // plane's patch moved by that estimate; an accepted plane is resampled
    // bilinearly at (X + x, Y + y) from its unfiltered values, with the
    // edges repeated.
    // With FENNIK_PROFILE set, a "chan" line per measured plane goes to
    // standard output. `planar` must hold channels × width × height values
    // (std::invalid_argument otherwise).
    //
    // A caller holding white-balance gains for the image drops them: the
    // registration runs before white balance.
    static Shifts align(std::span<float> planar, int64_t width, int64_t height, int64_t channels, float maxShift,
                        float sampling = 1);

    // "RGB align: R (x, y)  B (x, y) px", two decimals, full stop.
    static std::string reportText(const Shifts& shifts);
    // Writes reportText and a line end to standard output when FENNIK_PROFILE
    // is set or either shift has a non-zero component.
    static void report(const Shifts& shifts);
};

} // namespace fennik
