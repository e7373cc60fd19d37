/*
 * Tests StackComparison: the fixed layout of the report text, bandPower against a direct
 * transform, compare on identical, shifted and rescaled, unrelated, differently sized and
 * too-small images, and load from files of several formats. The fixture switches the app language
 * to German so error descriptions can be compared as literal strings, and gives each test its own
 * TempDir. Helpers write images through the format writers, wrap luma samples directly in a
 * ComparisonImage, and turn a thrown FennikError into its description. The load tests redirect
 * TMPDIR with TemporaryFolder to check that loading leaves that folder empty and fails when it
 * cannot be written.
 */
#include "Engine/Session/StackComparison.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Files/FITS.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/OutputFormat.hpp"
#include "Files/TIFFWriter.hpp"
#include "Files/XISF.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

using namespace fennik;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Edge length of most test images; two 128-pixel images overlap by 127 pixels, which gives the
// 64-pixel analysis tile the tests expect.
constexpr int64_t side = 128;

// The tests compare German messages.
class StackComparisonTest : public ::testing::Test {
protected:
    // Set before every test so that FennikError::description() yields the German messages used
    // below; TearDown removes the key again so it does not reach other tests.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }

    // Google Test builds a new fixture for each test, so every test writes into its own empty
    // folder.
    TempDir dir;
};

// Points the process's temporary folder (TMPDIR) somewhere else for the
// life of the object.
class TemporaryFolder {
public:
    explicit TemporaryFolder(const fs::path& path) {
        // The value is copied into a string because the pointer getenv returns may be invalidated
        // by the setenv call that follows.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", path.c_str(), 1);
    }
    // Restores exactly the earlier state: a variable that was unset before becomes unset again
    // rather than set to an empty string.
    ~TemporaryFolder() {
        if (old_) {
            setenv("TMPDIR", old_->c_str(), 1);
        } else {
            unsetenv("TMPDIR");
        }
    }
    // Copying is forbidden so that two destructors never restore the variable twice or in the
    // wrong order.
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

private:
    // Empty when TMPDIR was not set at construction.
    std::optional<std::string> old_;
};

// A textured image on a level that keeps every value inside 0 … 1, its
// content moved by (+dx, +dy), then scaled as gain × v + offset.
std::vector<float> texture(double dx, double dy, uint32_t seed, float gain = 1, float offset = 0) {
    // The 0.3 lift happens before gain and offset, so for a sample of 0.2 with gain 0.6 and offset
    // 0.1 the result is 0.6 × 0.5 + 0.1 = 0.4.
    std::vector<float> v = test::blobTexture(side, side, dx, dy, seed);
    for (float& x : v) x = gain * (x + 0.3f) + offset;
    return v;
}

// Sends each format to its writer; formats not listed, such as png16, go to ImageIOWriter. The
// samples are planar: all values of channel 0, then all of channel 1, and so on.
void writeImage(const fs::path& path, OutputFormat format, int64_t w, int64_t h, int64_t channels,
                const std::vector<float>& planar) {
    switch (format) {
    case OutputFormat::fits32: FITSWriter::write(path, w, h, channels, planar, {}); break;
    case OutputFormat::xisf32: XISFWriter::write(path, w, h, channels, planar, {}, {}); break;
    case OutputFormat::tiff16: TIFFWriter::write(path, w, h, channels, planar, TIFFWriter::Format::uint16); break;
    case OutputFormat::tiff32: TIFFWriter::write(path, w, h, channels, planar, TIFFWriter::Format::float32); break;
    default: ImageIOWriter::write(path, w, h, channels, planar, format); break;
    }
}

// Builds a ComparisonImage straight from luma samples, so compare can be tested without any file.
ComparisonImage image(int64_t w, int64_t h, std::vector<float> luma) { return {w, h, std::move(luma)}; }

// Returns an empty string when compare succeeds; exceptions other than FennikError, such as
// std::invalid_argument, pass through to the caller.
std::string compareError(const ComparisonImage& a, const ComparisonImage& b) {
    try {
        StackComparison::compare(a, b);
    } catch (const FennikError& e) {
        return e.description();
    }
    return "";
}

std::string loadError(const fs::path& path) {
    try {
        StackComparison::load(path);
    } catch (const FennikError& e) {
        return e.description();
    }
    return "";
}

bool isEmptyFolder(const fs::path& path) { return fs::is_directory(path) && fs::is_empty(path); }

// The band powers written out directly: mean removal, window, a direct DFT
// over the whole spectrum in double precision, and each frequency sorted
// into its band.
std::array<double, 4> naiveBandPower(const std::vector<float>& tile, int64_t n) {
    // The tile mean is removed first so the zero frequency carries no level, which is why a flat
    // tile gives zero in every band.
    double mean = 0;
    for (float v : tile) mean += v;
    mean /= static_cast<double>(tile.size());
    std::vector<double> w(static_cast<std::size_t>(n));
    // The window is separable: each sample is weighted by w[x] × w[y], and w falls to 0 at k = 0.
    for (int64_t k = 0; k < n; ++k)
        w[static_cast<std::size_t>(k)] = 0.8165 * (1 - std::cos(2 * M_PI * static_cast<double>(k) / static_cast<double>(n)));
    std::array<double, 4> sum{}, count{};
    for (int64_t l = 0; l < n; ++l)
        for (int64_t k = 0; k < n; ++k) {
            std::complex<double> X;
            for (int64_t y = 0; y < n; ++y)
                for (int64_t x = 0; x < n; ++x) {
                    const double v = (tile[static_cast<std::size_t>(y * n + x)] - mean) * w[static_cast<std::size_t>(x)] *
                                     w[static_cast<std::size_t>(y)];
                    X += v * std::polar(1.0, -2 * M_PI * static_cast<double>(k * x + l * y) / static_cast<double>(n));
                }
            // Indices above n/2 stand for negative frequencies: with n = 32, k = 20 becomes −12,
            // so fk = −0.375 cycles per pixel.
            const double fk = static_cast<double>(k > n / 2 ? k - n : k) / static_cast<double>(n);
            const double fl = static_cast<double>(l > n / 2 ? l - n : l) / static_cast<double>(n);
            const double f = std::sqrt(fk * fk + fl * fl);
            // A band takes frequencies with lo ≤ f < hi; a frequency outside every range adds to
            // no band.
            for (std::size_t b = 0; b < 4; ++b)
                if (f >= StackComparison::bandRanges[b].lo && f < StackComparison::bandRanges[b].hi) {
                    sum[b] += std::norm(X);
                    count[b] += 1;
                }
        }
    // Each band holds the mean power of its frequencies; max(1, count) leaves an empty band at 0
    // instead of dividing by zero.
    for (std::size_t b = 0; b < 4; ++b) sum[b] /= std::max(1.0, count[b]);
    return sum;
}

// ---------------------------------------------------------------------------
// The report text

TEST(StackComparisonText, FollowsTheFixedLayout) {
    ComparisonReport r;
    r.shift = {1.2345f, -0.5f};
    r.gain = 0.98765f;
    r.offset = -0.00123f;
    r.tile = 64;
    r.correlation = 0.987654;
    r.bands = {{"coarse", 0.02, 0.08, 1234.5678, 1200},
               {"medium", 0.08, 0.16, 0.00012345, 0.0002},
               {"fine", 0.16, 0.30, 3.5e-7, 0},
               {"noise", 0.40, 0.50, 2e-8, 1e-9}};
    // Worked numbers: 1200 / 1234.5678 gives 0.972 in the B/A column, and the detail line divides
    // medium plus fine by noise, so A is (0.00012345 + 3.5e-7) / 2e-8 = 6190 and B is 0.0002 /
    // 1e-9 = 200000.
    EXPECT_EQ(r.text(),
              "registration: B is shifted by (1.23, -0.50) px relative to A; brightness B' = 0.988 * B -0.0012\n"
              "analysed tile 64 x 64 px, correlation 0.9877\n"
              "band     cycles/px            A           B      B/A\n"
              "coarse   0.02-0.08        1235        1200    0.972\n"
              "medium   0.08-0.16   0.0001234      0.0002    1.620\n"
              "fine     0.16-0.30     3.5e-07           0    0.000\n"
              "noise    0.40-0.50       2e-08       1e-09    0.050\n"
              "detail / noise (mid+fine vs. noise band): A 6190.0  B 200000.0\n");

    // A positive offset keeps its sign; a zero band of A divides by 1e-30;
    // without all four bands there is no detail line.
    r.offset = 0.25f;
    // With A's fine band at 0 the divisor becomes 1e-30, so B/A is 1e-33 / 1e-30 = 0.001.
    r.bands = {{"fine", 0.16, 0.30, 0, 1e-33}};
    EXPECT_EQ(r.text(),
              "registration: B is shifted by (1.23, -0.50) px relative to A; brightness B' = 0.988 * B +0.2500\n"
              "analysed tile 64 x 64 px, correlation 0.9877\n"
              "band     cycles/px            A           B      B/A\n"
              "fine     0.16-0.30           0       1e-33    0.001\n");
}

// ---------------------------------------------------------------------------
// Band power

TEST(StackComparisonBandPower, MatchesTheDirectTransform) {
    // Small enough that the direct O(n⁴) transform stays affordable: 32⁴ is about a million terms
    // per tile.
    constexpr int64_t n = 32;
    // Noise puts power into every band; a cosine of 0.125 cycles per pixel
    // almost only into "medium".
    std::vector<float> cosine(n * n);
    for (int64_t y = 0; y < n; ++y)
        for (int64_t x = 0; x < n; ++x)
            cosine[static_cast<std::size_t>(y * n + x)] = 0.5f + 0.25f * static_cast<float>(std::cos(2 * M_PI * 4 * static_cast<double>(x) / n));
    for (const auto& tile : {test::noiseImage(n, n, 0.4f, 0.1f, 7), test::blobTexture(n, n, 0, 0, 9), cosine}) {
        const auto expected = naiveBandPower(tile, n);
        const auto power = StackComparison::bandPower(tile, n);
        for (std::size_t b = 0; b < 4; ++b) {
            EXPECT_GT(expected[b], 0) << b;
            // Two bounds must both hold: an absolute one scaled by the larger of the coarse and
            // medium powers, and a relative one per band with a 1e-12 floor for bands near zero.
            EXPECT_NEAR(power[b], expected[b], 1e-4 * std::max(expected[0], expected[1])) << b;
            EXPECT_NEAR(power[b], expected[b], 1e-3 * expected[b] + 1e-12) << b;
        }
    }
    const auto medium = StackComparison::bandPower(cosine, n);
    EXPECT_GT(medium[1], 1e6 * (medium[0] + medium[2] + medium[3]));

    // A flat tile has no power at all; a tile of one sample counts nothing.
    EXPECT_EQ(StackComparison::bandPower(std::vector<float>(n * n, 0.3f), n), (std::array<double, 4>{}));
    // A single sample equals its own mean, so nothing is left after mean removal.
    EXPECT_EQ(StackComparison::bandPower(std::vector<float>{0.7f}, 1), (std::array<double, 4>{}));
}

TEST(StackComparisonBandPower, RejectsOtherShapes) {
    // Each call is rejected: a 48 × 48 tile of the right size, a sample count that is not n × n,
    // and an empty tile with n = 0.
    EXPECT_THROW(StackComparison::bandPower(std::vector<float>(48 * 48), 48), std::invalid_argument);
    EXPECT_THROW(StackComparison::bandPower(std::vector<float>(32 * 31), 32), std::invalid_argument);
    EXPECT_THROW(StackComparison::bandPower({}, 0), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Comparison

TEST_F(StackComparisonTest, AnImageWithItself) {
    writeImage(dir / "a.fits", OutputFormat::fits32, side, side, 1, texture(0, 0, 3));
    const ComparisonImage a = StackComparison::load(dir / "a.fits");
    const ComparisonReport r = StackComparison::compare(a, a);

    EXPECT_NEAR(r.shift.x, 0, 1e-3);
    EXPECT_NEAR(r.shift.y, 0, 1e-3);
    // Gain and offset are compared exactly, not within a tolerance, when both images are the same.
    EXPECT_EQ(r.gain, 1);
    EXPECT_EQ(r.offset, 0);
    EXPECT_DOUBLE_EQ(r.correlation, 1);
    // The overlap of 128-pixel images is 127 pixels: the tile is 64.
    EXPECT_EQ(r.tile, 64);
    EXPECT_EQ(r.tileA.size(), 64u * 64u);
    EXPECT_EQ(r.tileA, r.tileB);
    ASSERT_EQ(r.bands.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(r.bands[i].name, StackComparison::bandRanges[i].name);
        EXPECT_EQ(r.bands[i].lo, StackComparison::bandRanges[i].lo);
        EXPECT_EQ(r.bands[i].hi, StackComparison::bandRanges[i].hi);
        EXPECT_GT(r.bands[i].a, 0) << i;
        EXPECT_EQ(r.bands[i].a, r.bands[i].b) << i;
    }
    EXPECT_EQ(r.bands[0].name, "coarse");
    EXPECT_EQ(r.bands[3].name, "noise");
    // The tile is the centre of the overlap of A: columns (and rows) 0 … 126,
    // or 1 … 126 when rounding left the shift a little below 0.
    const int64_t x0 = r.shift.x < 0 ? 32 : 31, y0 = r.shift.y < 0 ? 32 : 31;
    for (int64_t y = 0; y < 64; ++y)
        for (int64_t x = 0; x < 64; ++x)
            ASSERT_EQ(r.tileA[static_cast<std::size_t>(y * 64 + x)], a.luma[static_cast<std::size_t>((y0 + y) * side + x0 + x)])
                << x << ", " << y;
    // At this point the text must show an identity brightness match and a correlation printed as
    // exactly 1.0000.
    EXPECT_NE(r.text().find("brightness B' = 1.000 * B +0.0000\nanalysed tile 64 x 64 px, correlation 1.0000\n"),
              std::string::npos)
        << r.text();
}

TEST_F(StackComparisonTest, AShiftedAndScaledCopy) {
    struct Case {
        double dx, dy;
        float gain, offset;
        OutputFormat formatB;
    };
    // A is always 32-bit FITS while B goes through 16-bit TIFF, XISF and 16-bit PNG, with whole,
    // fractional and half-pixel shifts.
    for (const Case& c : {Case{3.3, -1.8, 0.6f, 0.1f, OutputFormat::tiff16}, Case{-6.75, 4.2, 1.3f, -0.05f, OutputFormat::xisf32},
                          Case{0.5, 0.25, 0.9f, 0.02f, OutputFormat::png16}}) {
        SCOPED_TRACE(testing::Message() << c.dx << ", " << c.dy);
        // A separate folder for each case keeps one case's files from affecting the next.
        TempDir folder;
        writeImage(folder / "a.fits", OutputFormat::fits32, side, side, 1, texture(0, 0, 5));
        const fs::path b = folder / ("b." + std::string(fileExtension(c.formatB)));
        writeImage(b, c.formatB, side, side, 1, texture(c.dx, c.dy, 5, c.gain, c.offset));

        const ComparisonReport r = StackComparison::compare(StackComparison::load(folder / "a.fits"),
                                                            StackComparison::load(b));
        // The parabola through the peak leaves up to about a tenth of a pixel.
        EXPECT_NEAR(r.shift.x, c.dx, 0.15);
        EXPECT_NEAR(r.shift.y, c.dy, 0.15);
        // B' = gain × B + offset undoes the scaling.
        EXPECT_NEAR(r.gain, 1 / c.gain, 0.03 / c.gain);
        EXPECT_NEAR(r.offset, -c.offset / c.gain, 0.02);
        EXPECT_GT(r.correlation, 0.97);
        EXPECT_LE(r.correlation, 1);
        EXPECT_EQ(r.tile, 64);

        // B after matching has A's mean, and its detail is A's within the
        // residual sub-pixel misregistration.
        double meanA = 0, meanB = 0;
        for (std::size_t i = 0; i < r.tileA.size(); ++i) {
            meanA += r.tileA[i];
            meanB += r.tileB[i];
        }
        EXPECT_NEAR(meanB / static_cast<double>(r.tileB.size()), meanA / static_cast<double>(r.tileA.size()), 1e-5);
        // The coarse band gets a tighter tolerance than the medium band.
        EXPECT_NEAR(r.bands[0].b / r.bands[0].a, 1, 0.1);
        EXPECT_NEAR(r.bands[1].b / r.bands[1].a, 1, 0.2);
    }
}

TEST_F(StackComparisonTest, UnrelatedImages) {
    const ComparisonReport r =
        StackComparison::compare(image(side, side, texture(0, 0, 11)), image(side, side, texture(0, 0, 12)));
    // Different seeds give unrelated content; compare still returns a report with the full tile
    // rather than failing on low correlation.
    EXPECT_LT(std::abs(r.correlation), 0.3);
    EXPECT_EQ(r.tile, 64);
}

TEST_F(StackComparisonTest, ImagesOfDifferentSizes) {
    // B is A's centre, 80 × 72 pixels from (20, 30): A's content at (x, y)
    // is in B at (x − 20, y − 30).
    const std::vector<float> full = texture(0, 0, 21);
    std::vector<float> crop;
    for (int64_t y = 30; y < 102; ++y)
        for (int64_t x = 20; x < 100; ++x) crop.push_back(full[static_cast<std::size_t>(y * side + x)]);
    // Because B holds A's samples exactly, the report must find the integer shift and two
    // identical tiles.
    const ComparisonReport r = StackComparison::compare(image(side, side, full), image(80, 72, crop));
    EXPECT_NEAR(r.shift.x, -20, 0.1);
    EXPECT_NEAR(r.shift.y, -30, 0.1);
    EXPECT_EQ(r.tile, 64);
    EXPECT_NEAR(r.correlation, 1, 1e-6);
    EXPECT_EQ(r.tileA, r.tileB);
}

TEST_F(StackComparisonTest, TooLittleOverlap) {
    // Every case below that lacks enough usable overlap must give this same message.
    const std::string message = "Die Bilder überlappen nicht ausreichend";
    const auto narrow = [](int64_t w) {
        std::vector<float> v = test::blobTexture(w, 96, 0, 0, 4);
        return image(w, 96, v);
    };
    // Identical images 32 pixels wide overlap by 31 at most; 34 pixels wide
    // by at least 32.
    EXPECT_EQ(compareError(narrow(32), narrow(32)), message);
    const ComparisonReport ok = StackComparison::compare(narrow(34), narrow(34));
    // Worked number: two 34-pixel-wide images overlap by at least 32 columns, which allows a
    // 32-pixel tile.
    EXPECT_EQ(ok.tile, 32);

    std::vector<float> withNaN = texture(0, 0, 3);
    // A single NaN sample is enough for compare to refuse the image pair.
    withNaN[500] = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        ComparisonImage a, b;
    } cases[] = {
        {"empty image", image(0, 0, {}), image(side, side, texture(0, 0, 3))},
        {"31 rows", image(side, side, texture(0, 0, 3)), image(side, 31, std::vector<float>(side * 31, 0.5f))},
        {"not-a-number sample", image(side, side, withNaN), image(side, side, texture(0, 0, 3))},
    };
    for (const auto& c : cases) EXPECT_EQ(compareError(c.a, c.b), message) << c.name;

    // Inconsistent input, such as 15 samples for a 4 × 4 image or a negative width, throws
    // std::invalid_argument and not the overlap FennikError.
    EXPECT_THROW(StackComparison::compare(image(4, 4, std::vector<float>(15)), image(side, side, texture(0, 0, 3))),
                 std::invalid_argument);
    EXPECT_THROW(StackComparison::compare(image(-1, 4, {}), image(side, side, texture(0, 0, 3))),
                 std::invalid_argument);
}

// ---------------------------------------------------------------------------
// Loading one file

TEST_F(StackComparisonTest, LoadGivesTheMeanOfTheSamples) {
    // Values that every 16-bit writer stores exactly.
    const auto q = [](int k) { return static_cast<float>(k) / 65535.0f; };
    const std::vector<float> mono = {q(0), q(1000), q(65535), q(30000), q(7), q(12345)};
    writeImage(dir / "mono.png", OutputFormat::png16, 3, 2, 1, mono);
    const ComparisonImage m = StackComparison::load(dir / "mono.png");
    EXPECT_EQ(m.width, 3);
    EXPECT_EQ(m.height, 2);
    EXPECT_EQ(m.luma, mono);

    // Worked number: the middle pixel is (100 + 200 + 301) / 3 / 65535 ≈ 0.003057, the plain mean
    // of the three channels.
    const std::vector<int> r = {0, 100, 65535}, g = {3, 200, 65535}, b = {6, 301, 0};
    std::vector<float> planar;
    // The planes are pushed one after another, all red, then all green, then all blue, as
    // writeImage expects.
    for (const auto* plane : {&r, &g, &b})
        for (int k : *plane) planar.push_back(q(k));
    writeImage(dir / "rgb.tif", OutputFormat::tiff16, 3, 1, 3, planar);
    const ComparisonImage c = StackComparison::load(dir / "rgb.tif");
    ASSERT_EQ(c.luma.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FLOAT_EQ(c.luma[i], static_cast<float>(r[i] + g[i] + b[i]) / 3.0f / 65535.0f) << i;
}

TEST_F(StackComparisonTest, LoadCleansUpAndLeavesTheFileAlone) {
    const fs::path tmp = dir / "tmp";
    const fs::path files = dir / "files";
    fs::create_directories(tmp);
    fs::create_directories(files);
    // TMPDIR now points at an empty folder, so anything load leaves behind there shows up in
    // isEmptyFolder.
    TemporaryFolder temporary(tmp);

    writeImage(files / "good.fits", OutputFormat::fits32, 40, 40, 1, test::blobTexture(40, 40, 0, 0, 2));
    test::writeFile(files / "notes.txt", {'h', 'i'});
    // A FITS header whose data is missing, and one of two planes.
    test::writeFile(files / "short.fits", test::fitsBytes({{"BITPIX", "16", ""}, {"NAXIS", "2", ""}, {"NAXIS1", "40", ""},
                                                            {"NAXIS2", "40", ""}},
                                                           {}));
    test::writeFile(files / "planes.fits",
                    test::fitsBytes({{"BITPIX", "16", ""}, {"NAXIS", "3", ""}, {"NAXIS1", "2", ""}, {"NAXIS2", "2", ""},
                                     {"NAXIS3", "2", ""}},
                                    test::Bytes(16)));

    struct Case {
        std::string file;
        std::string error;
    };
    // A file that is not an image and a path that does not exist both give "Keine Bilder im
    // Ordner"; the two broken FITS files give their own messages, each naming the file.
    for (const Case& c : {Case{"good.fits", ""}, Case{"notes.txt", "Keine Bilder im Ordner"},
                          Case{"short.fits", "Bild kann nicht gelesen werden: short.fits"},
                          Case{"planes.fits", "Nicht unterstützte FITS-Datei: planes.fits"},
                          Case{"missing.fits", "Keine Bilder im Ordner"}}) {
        const fs::path file = files / c.file;
        const bool existed = fs::exists(file);
        // A snapshot taken before loading, so the check below can prove that load does not change
        // the file.
        const test::Bytes before = existed ? test::readFile(file) : test::Bytes{};
        if (c.error.empty()) {
            const ComparisonImage image = StackComparison::load(file);
            EXPECT_EQ(image.width, 40);
            EXPECT_EQ(image.luma.size(), 1600u);
        } else {
            EXPECT_EQ(loadError(file), c.error) << c.file;
        }
        // The folder and its link are gone; the file is as it was.
        EXPECT_TRUE(isEmptyFolder(tmp)) << c.file;
        // Also makes sure that load never creates the missing file.
        EXPECT_EQ(fs::exists(file), existed) << c.file;
        if (existed) {
            EXPECT_EQ(test::readFile(file), before) << c.file;
        }
    }

    // A relative location names the file from the working folder.
    const fs::path previous = fs::current_path();
    // load is called between the two changes of the working folder, so the relative name is
    // resolved inside files.
    fs::current_path(files);
    const ComparisonImage relative = StackComparison::load("good.fits");
    fs::current_path(previous);
    // The result must equal the one loaded through the absolute path.
    EXPECT_EQ(relative.luma, StackComparison::load(files / "good.fits").luma);
    EXPECT_TRUE(isEmptyFolder(tmp));
    EXPECT_TRUE(fs::exists(files / "good.fits"));
}

TEST_F(StackComparisonTest, LoadWithoutATemporaryFolder) {
    writeImage(dir / "a.fits", OutputFormat::fits32, 40, 40, 1, test::blobTexture(40, 40, 0, 0, 2));
    // The temporary folder is a file, then a folder that cannot be written.
    test::writeFile(dir / "plain", {'x'});
    {
        TemporaryFolder temporary(dir / "plain");
        // A plain file cannot hold a temporary folder, so load throws std::system_error instead of
        // a FennikError.
        EXPECT_THROW(StackComparison::load(dir / "a.fits"), std::system_error);
    }
    // Skipped when running as root, because root can write to the folder despite its permissions.
    if (geteuid() != 0) {
        fs::create_directories(dir / "locked");
        // Reading and listing are allowed but not writing, so load cannot create anything inside
        // it.
        fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);
        TemporaryFolder temporary(dir / "locked");
        EXPECT_THROW(StackComparison::load(dir / "a.fits"), std::system_error);
        // Write access is given back so the folder can be removed when dir is destroyed.
        fs::permissions(dir / "locked", fs::perms::owner_all);
    }
    // Neither failure may remove or move the source file.
    EXPECT_TRUE(fs::exists(dir / "a.fits"));
}

} // namespace
