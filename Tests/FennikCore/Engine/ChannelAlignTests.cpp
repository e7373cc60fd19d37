/*
 * Tests ChannelAlign::align, which measures how far the red and blue planes of a planar
 * three-plane float image sit from the green plane, resamples them in place and returns the two
 * shifts. It also tests the acceptance rule accepts, the report text, and the per-plane profile
 * output. rgbImage stacks three copies of one synthetic texture, each moved by a chosen amount, so
 * every test knows the true shifts. ProfileVariable sets or clears FENNIK_PROFILE for the lifetime
 * of a test, because what align and report print depends on it. The checks cover accuracy,
 * bilinear resampling with repeated edges, pass-through of shapes too small or with too few
 * planes, refusals, and input that is too short.
 */
#include "Engine/ChannelAlign.hpp"

#include "Support/SyntheticImage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

using namespace fennik;
using fennik::test::blobTexture;
using fennik::test::noiseImage;

namespace {

// A planar RGB image of one texture whose red and blue planes show the
// content moved by the given amounts.
std::vector<float> rgbImage(int64_t width, int64_t height, ChannelAlign::Shift red, ChannelAlign::Shift blue) {
    // Planes are appended in the order red, green (zero shift), blue, each width × height floats
    // long, so plane c starts at c × width × height.
    std::vector<float> planar;
    for (const auto& s : {red, ChannelAlign::Shift{}, blue}) {
        const auto plane = blobTexture(width, height, s.x, s.y, 4);
        planar.insert(planar.end(), plane.begin(), plane.end());
    }
    return planar;
}

// Returns a view of plane c in a buffer of planes that are size floats each. For example, size
// 30000 and c 2 give elements 60000 to 89999.
std::span<float> plane(std::vector<float>& planar, int64_t size, int64_t c) {
    return std::span<float>(planar).subspan(static_cast<std::size_t>(c * size), static_cast<std::size_t>(size));
}

// Keeps FENNIK_PROFILE set or unset for one test and restores it afterwards.
class ProfileVariable {
public:
    // Saves the current value before changing it so the destructor can put it back. Setting the
    // variable to an empty string still counts as present.
    explicit ProfileVariable(bool set) {
        if (const char* v = std::getenv("FENNIK_PROFILE")) saved_ = v;
        if (set) setenv("FENNIK_PROFILE", "", 1);
        else unsetenv("FENNIK_PROFILE");
    }
    // Puts back the saved value, or removes the variable if it was absent, so one test's setting
    // does not reach the next.
    ~ProfileVariable() {
        if (saved_) setenv("FENNIK_PROFILE", saved_->c_str(), 1);
        else unsetenv("FENNIK_PROFILE");
    }

private:
    // Empty when FENNIK_PROFILE was not set at construction.
    std::optional<std::string> saved_;
};

TEST(ChannelAlign, RegistersRedAndBlueOntoGreen) {
    // Keeps profile lines out of stdout while this test runs.
    ProfileVariable quiet(false);
    const int64_t width = 200, height = 150, size = width * height;
    // Fractional shifts with different signs on both axes check sub-pixel measurement in each
    // direction.
    const ChannelAlign::Shift red{2.5f, -1.25f}, blue{-3.0f, 1.75f};
    auto planar = rgbImage(width, height, red, blue);
    // Green is copied before align runs, because align rewrites planar in place.
    const std::vector<float> green(planar.begin() + size, planar.begin() + 2 * size);

    // The last argument is the largest shift allowed; the refusal test below needs 16 to accept a
    // 12 px move that 8 rejects.
    const auto shifts = ChannelAlign::align(planar, width, height, 3, 8);
    EXPECT_NEAR(shifts.red.x, red.x, 0.1);
    EXPECT_NEAR(shifts.red.y, red.y, 0.1);
    EXPECT_NEAR(shifts.blue.x, blue.x, 0.1);
    EXPECT_NEAR(shifts.blue.y, blue.y, 0.1);

    // Green is untouched; the interior of red and blue now matches it.
    for (int64_t i = 0; i < size; ++i) ASSERT_EQ(planar[static_cast<std::size_t>(size + i)], green[static_cast<std::size_t>(i)]);
    // Checks only red (0) and blue (2), and skips a 10-pixel border where repeated edges cannot
    // match green. The largest remaining difference must fall below a tenth of the largest
    // difference before alignment.
    for (int64_t c : {0, 2}) {
        const auto p = plane(planar, size, c);
        double worst = 0, before = 0;
        // The image is built again because planar now holds the registered planes.
        const auto original = rgbImage(width, height, red, blue);
        for (int64_t y = 10; y < height - 10; ++y)
            for (int64_t x = 10; x < width - 10; ++x) {
                const auto i = static_cast<std::size_t>(y * width + x);
                worst = std::max(worst, static_cast<double>(std::fabs(p[i] - green[i])));
                before = std::max(before, static_cast<double>(std::fabs(original[static_cast<std::size_t>(c * size) + i] - green[i])));
            }
        EXPECT_LT(worst, 0.1 * before) << "plane " << c;
    }
}

TEST(ChannelAlign, PlanetFillingThePatchIsMeasuredInFull) {
    ProfileVariable quiet(false);
    // A disc whose limb lies in the window's tail: a single measurement
    // finds the planes about a tenth nearer to green than they are.
    const int64_t side = 200;
    // Shifts are below a pixel, and the 0.02 px tolerance is much tighter than the error of about
    // a tenth that the comment above gives for a single measurement.
    const ChannelAlign::Shift red{0.3f, -0.7f}, blue{-0.4f, 0.6f};
    std::vector<float> planar;
    for (const auto& s : {red, ChannelAlign::Shift{}, blue}) {
        // Each plane is a disc whose centre is moved from (100, 100) by that plane's shift.
        auto p = fennik::test::planetDisc(side, side, 100 + s.x, 100 + s.y, 60, 3);
        // Blurring softens the edge of the disc in the same way on every plane.
        fennik::test::gaussianBlur(p, side, side, 0.8);
        planar.insert(planar.end(), p.begin(), p.end());
    }
    const auto shifts = ChannelAlign::align(planar, side, side, 3, 8);
    EXPECT_NEAR(shifts.red.x, red.x, 0.02);
    EXPECT_NEAR(shifts.red.y, red.y, 0.02);
    EXPECT_NEAR(shifts.blue.x, blue.x, 0.02);
    EXPECT_NEAR(shifts.blue.y, blue.y, 0.02);
}

TEST(ChannelAlign, ResamplesBilinearlyWithRepeatedEdges) {
    ProfileVariable quiet(false);
    // Whole-pixel moves of a texture: the registered plane is the original
    // plane read (x + dx, y + dy) away, edges repeated.
    const int64_t width = 64, height = 48, size = width * height;
    // Red is moved by whole pixels and blue not at all, so only red should be resampled.
    auto planar = rgbImage(width, height, {3, -2}, {0, 0});
    // The unregistered red plane, used as the source for the reference bilinear read.
    const std::vector<float> red(planar.begin(), planar.begin() + size);
    const auto shifts = ChannelAlign::align(planar, width, height, 3, 8);
    // Asserted rather than expected, so the comparisons below never run against an unmoved plane.
    ASSERT_NE(shifts.red, ChannelAlign::Shift{});
    const float dx = shifts.red.x, dy = shifts.red.y;
    // The sampled rows and columns include both edges and the column one in from the right, which
    // exercises clamping.
    for (int64_t Y : {int64_t{0}, int64_t{1}, int64_t{20}, height - 1})
        for (int64_t X : {int64_t{0}, int64_t{5}, int64_t{33}, width - 2, width - 1}) {
            // The source point is clamped to [0, width − 1], so reads past the border repeat the
            // edge pixel. With width 64, any sx above 63 becomes 63, giving x0 = x1 = 63 and fx =
            // 0.
            const float sx = std::clamp(static_cast<float>(X) + dx, 0.0f, static_cast<float>(width - 1));
            const float sy = std::clamp(static_cast<float>(Y) + dy, 0.0f, static_cast<float>(height - 1));
            const auto x0 = static_cast<int64_t>(std::floor(sx)), y0 = static_cast<int64_t>(std::floor(sy));
            // Clamping x1 and y1 pairs the last column or row with itself instead of reading past
            // the plane.
            const int64_t x1 = std::min(x0 + 1, width - 1), y1 = std::min(y0 + 1, height - 1);
            const float fx = sx - static_cast<float>(x0), fy = sy - static_cast<float>(y0);
            const auto v = [&](int64_t x, int64_t y) { return red[static_cast<std::size_t>(y * width + x)]; };
            const float a = v(x0, y0) + (v(x1, y0) - v(x0, y0)) * fx;
            const float b = v(x0, y1) + (v(x1, y1) - v(x0, y1)) * fx;
            // The 1e-6 tolerance requires align to follow exactly this bilinear formula.
            EXPECT_NEAR(planar[static_cast<std::size_t>(Y * width + X)], a + (b - a) * fy, 1e-6) << X << ", " << Y;
        }
    // The blue plane, identical to green, is left exactly as it was.
    EXPECT_EQ(shifts.blue, ChannelAlign::Shift{});
}

// name labels each generated test instance, and the PrintTo below makes gtest print the shape.
struct PassCase {
    const char* name;
    int64_t width, height, channels;
};

void PrintTo(const PassCase& c, std::ostream* out) { *out << c.width << " x " << c.height << " x " << c.channels; }

class ChannelAlignUnchanged : public testing::TestWithParam<PassCase> {};

// Channel c is moved by 2c pixels, so the planes differ. An unchanged result therefore comes from
// the shape alone, not from a lack of content.
TEST_P(ChannelAlignUnchanged, PassesTheImageThrough) {
    ProfileVariable quiet(false);
    const auto [name, width, height, channels] = GetParam();
    std::vector<float> planar;
    for (int64_t c = 0; c < channels; ++c) {
        const auto p = blobTexture(width, height, static_cast<double>(2 * c), 0, 4);
        planar.insert(planar.end(), p.begin(), p.end());
    }
    const auto before = planar;
    // One plane, two planes, a side of 31 (one below the 32 accepted in the next test) and an
    // empty image all give zero shifts and leave the data unchanged.
    EXPECT_EQ(ChannelAlign::align(planar, width, height, channels, 8), ChannelAlign::Shifts{});
    EXPECT_EQ(planar, before);
}

INSTANTIATE_TEST_SUITE_P(Shapes, ChannelAlignUnchanged,
                         testing::Values(PassCase{"mono", 100, 80, 1}, PassCase{"twoPlanes", 100, 80, 2},
                                         PassCase{"narrow", 31, 80, 3}, PassCase{"low", 80, 31, 3},
                                         PassCase{"empty", 0, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelAlign, SmallestRegisteredSideIs32) {
    ProfileVariable quiet(false);
    // 32 × 40 with red moved 1.5 px: the smaller side is exactly 32.
    auto planar = rgbImage(32, 40, {1.5f, 0}, {0, 0});
    const auto shifts = ChannelAlign::align(planar, 32, 40, 3, 8);
    // On so small a patch the window pulls the estimate towards zero.
    EXPECT_GT(shifts.red.x, 1.0f);
    EXPECT_LT(shifts.red.x, 1.6f);
}

// x and y are the measured shift, peak its strength, and maxShift the limit passed to accepts.
struct ThresholdCase {
    const char* name;
    float x, y, peak, maxShift;
    bool accepted;
};

void PrintTo(const ThresholdCase& c, std::ostream* out) {
    *out << "(" << c.x << ", " << c.y << ") peak " << c.peak << " max " << c.maxShift;
}

class ChannelAlignThreshold : public testing::TestWithParam<ThresholdCase> {};

TEST_P(ChannelAlignThreshold, AcceptsOnlyClearModerateMoves) {
    const auto c = GetParam();
    // These cases pin the rule: 0.03 + 0.01 = 0.04 is refused and 0.03 + 0.03 = 0.06 accepted. The
    // peak must exceed 0.02 (0.0201 passes). Either component may equal the limit but not exceed
    // it (8 passes, 8.1 fails). A NaN in the shift or the peak is refused.
    EXPECT_EQ(ChannelAlign::accepts({c.x, c.y, c.peak}, c.maxShift), c.accepted)
        << "(" << c.x << ", " << c.y << ") peak " << c.peak << " max " << c.maxShift;
}

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, ChannelAlignThreshold,
    testing::Values(ThresholdCase{"sumBelowMinimum", 0.03f, 0.01f, 1, 8, false},
                    ThresholdCase{"sumAboveMinimum", -0.03f, 0.03f, 1, 8, true},
                    ThresholdCase{"peakAtMinimum", 1, 1, 0.02f, 8, false},
                    ThresholdCase{"peakAboveMinimum", 1, 1, 0.0201f, 8, true},
                    ThresholdCase{"xAtLimit", 8, 0, 1, 8, true},
                    ThresholdCase{"yAtLimit", 0, -8, 1, 8, true},
                    ThresholdCase{"xBeyondLimit", 8.1f, 0, 1, 8, false},
                    ThresholdCase{"yBeyondLimit", 0, -8.1f, 1, 8, false},
                    ThresholdCase{"smallerLimit", 2, 2, 1, 1.5f, false},
                    ThresholdCase{"shiftNaN", nan, 1, 1, 8, false},
                    ThresholdCase{"peakNaN", 1, 1, nan, 8, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChannelAlign, RefusesFlatNoisyAndFarPlanes) {
    ProfileVariable quiet(false);
    const int64_t width = 128, height = 96, size = width * height;
    // Blue moved by 12 px is above the limit of 8, so it is refused on its own account.
    auto planar = rgbImage(width, height, {0, 0}, {12, 0}); // blue moved beyond 8 px
    // Red: no content at all.
    std::fill(planar.begin(), planar.begin() + size, 0.3f);
    auto before = planar;
    // With red flat and blue too far, both shifts are zero and the whole buffer stays as it was.
    EXPECT_EQ(ChannelAlign::align(planar, width, height, 3, 8), ChannelAlign::Shifts{});
    EXPECT_EQ(planar, before);

    // Red: faint noise only.
    const auto noise = noiseImage(width, height, 0.2f, 0.0005f, 9);
    std::copy(noise.begin(), noise.end(), planar.begin());
    before = planar;
    EXPECT_EQ(ChannelAlign::align(planar, width, height, 3, 8).red, ChannelAlign::Shift{});
    // The red plane must still equal the noise exactly, so nothing was resampled.
    EXPECT_EQ(std::vector<float>(planar.begin(), planar.begin() + size), noise);

    // The far blue move is applied once the limit allows it (measured a
    // little short: a 12 px move on a 64 px patch).
    const auto shifts = ChannelAlign::align(planar, width, height, 3, 16);
    EXPECT_NEAR(shifts.blue.x, 12, 1.0);
}

TEST(ChannelAlign, RefusesPlanarDataShorterThanItsSize) {
    // One float short of 3 × 40 × 40 must throw std::invalid_argument.
    std::vector<float> planar(3 * 40 * 40 - 1, 0.5f);
    EXPECT_THROW(ChannelAlign::align(planar, 40, 40, 3, 8), std::invalid_argument);
}

TEST(ChannelAlign, ReportLine) {
    // Values are printed with two decimals (1.234 becomes 1.23), with two spaces between the R and
    // B parts.
    EXPECT_EQ(ChannelAlign::reportText({{1.234f, -0.5f}, {0, 2}}), "RGB align: R (1.23, -0.50)  B (0.00, 2.00) px");

    {
        ProfileVariable quiet(false);
        testing::internal::CaptureStdout();
        // With FENNIK_PROFILE unset, zero shifts print nothing, and only the non-zero report
        // appears, followed by a newline.
        ChannelAlign::report({});
        ChannelAlign::report({{0, 0}, {0, 0.25f}});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "RGB align: R (0.00, 0.00)  B (0.00, 0.25) px\n");
    }
    {
        ProfileVariable profile(true);
        testing::internal::CaptureStdout();
        // With the variable set, even zero shifts print a line.
        ChannelAlign::report({});
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "RGB align: R (0.00, 0.00)  B (0.00, 0.00) px\n");
    }
}

TEST(ChannelAlign, ProfileLinesPerPlane) {
    ProfileVariable profile(true);
    // An 80 × 70 image with red moved 2 px, and FENNIK_PROFILE set.
    auto planar = rgbImage(80, 70, {2, 0}, {0, 0});
    testing::internal::CaptureStdout();
    ChannelAlign::align(planar, 80, 70, 3, 8);
    const std::string out = testing::internal::GetCapturedStdout();
    const auto second = out.find("\nchan 2 shift (");
    EXPECT_EQ(out.rfind("chan 0 shift (", 0), 0u) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_NE(out.find(" n 64\n"), std::string::npos) << out;
    EXPECT_NE(out.find(") peak "), std::string::npos) << out;
    // Exactly two lines, one each for planes 0 and 2, and no report line from align itself.
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
}

} // namespace
