#pragma once
// Comparison of two result images of the same object (say two stacks made
// with different settings): B is registered onto A by phase correlation, its
// brightness is matched to A by a least-squares fit, and the two are measured
// by their correlation and by their detail in four bands of spatial
// frequency. The report text is English only: it is a developer's tool that
// no window shows.

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

// One image as the comparison sees it: its brightness, full scale 1.0.
struct ComparisonImage {
    int64_t width = 0;
    int64_t height = 0;
    std::vector<float> luma; // width × height, rows in order
};

struct ComparisonReport {
    struct Shift {
        float x = 0;
        float y = 0;
    };

    // The mean spectral power of both tiles in one band of radial frequency
    // lo ≤ f < hi, in cycles per pixel.
    struct Band {
        std::string name;
        double lo = 0;
        double hi = 0;
        double a = 0;
        double b = 0;
    };

    // Position of B relative to A in pixels: A's content at (x, y) is found
    // in B at (x + shift.x, y + shift.y).
    Shift shift;
    // B was matched to A as gain × B + offset.
    float gain = 1;
    float offset = 0;
    // Side of the square tiles analysed.
    int64_t tile = 0;
    // Correlation coefficient of the two tiles.
    double correlation = 0;
    // coarse, medium, fine, noise.
    std::vector<Band> bands;
    // The analysed tiles, tile × tile each, rows in order; B after the
    // brightness matching.
    std::vector<float> tileA;
    std::vector<float> tileB;

    // The report: registration, tile and correlation, one line per band and,
    // with all four bands, the ratio of detail to noise. Numbers with a full
    // stop whatever the locale.
    std::string text() const;
};

struct StackComparison {
    struct BandRange {
        std::string_view name;
        double lo;
        double hi;
    };
    static constexpr std::array<BandRange, 4> bandRanges{{
        {"coarse", 0.02, 0.08},
        {"medium", 0.08, 0.16},
        {"fine", 0.16, 0.30},
        {"noise", 0.40, 0.50},
    }};

    // The overlap of the registered images must be at least this many
    // pixels in each direction.
    static constexpr int64_t minimumOverlap = 32;

    // One image file (FITS, XISF, TIFF, PNG or BMP), read as the image-folder
    // capture reader reads it, through a symbolic link in a fresh folder of
    // random name below the temporary folder; the link and the folder are
    // removed again on every path out (the file itself is never touched).
    // Colour images give the mean of red, green and blue.
    //
    // Throws the reader's FennikError messages ("Keine Bilder im Ordner" for
    // a file that is no image, the unsupported-file messages), FennikError
    // "Bild kann nicht gelesen werden: %@" with the file name when the data
    // cannot be read, and std::system_error (std::filesystem::filesystem_error)
    // when the folder or the link cannot be made.
    static ComparisonImage load(const std::filesystem::path& location);

    // Registers B onto A, matches its brightness and measures both. Throws
    // FennikError "Die Bilder überlappen nicht ausreichend" when the
    // registered images overlap by fewer than minimumOverlap pixels in either
    // direction (also when an image is empty or the registration gives no
    // finite shift), std::invalid_argument when an image's luma does not hold
    // width × height values.
    static ComparisonReport compare(const ComparisonImage& a, const ComparisonImage& b);

    // The mean power of a square tile of side T (a power of two; `tile` holds
    // T × T values in row order) in each of the bandRanges: the tile minus its
    // mean, times the separable normalised Hann window, transformed (unscaled)
    // and |X|² averaged over the frequencies of each band. std::invalid_argument
    // for a side that is no power of two up to FFT2D::maxSide or a tile of
    // another size.
    static std::array<double, 4> bandPower(std::span<const float> tile, int64_t side);
};

} // namespace fennik
