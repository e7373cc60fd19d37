#include "Engine/Session/StackComparison.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Engine/FFT.hpp"
#include "Engine/PhaseCorrelator.hpp"
#include "Files/ImageSequenceReader.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace fennik {

namespace {

// ---------------------------------------------------------------------------
// The temporary folder of one load

// A folder of random name below the temporary folder holding one symbolic
// link to the file to read. The destructor removes the link itself (never
// what it points to) and then the folder; failures there are ignored.
class LinkFolder {
public:
    explicit LinkFolder(const std::filesystem::path& file) {
        std::string pattern = (std::filesystem::temp_directory_path() / "qvcmp-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) {
            throw std::filesystem::filesystem_error("cannot create the comparison folder", pattern,
                                                    std::error_code(errno, std::generic_category()));
        }
        folder_ = pattern;
        try {
            // An absolute target: a relative one would be taken relative to
            // the link's own folder.
            std::filesystem::path link = folder_ / file.filename();
            std::filesystem::create_symlink(std::filesystem::absolute(file), link);
            link_ = std::move(link);
        } catch (...) {
            ::rmdir(folder_.c_str());
            throw;
        }
    }

    ~LinkFolder() {
        ::unlink(link_.c_str());
        ::rmdir(folder_.c_str());
    }

    LinkFolder(const LinkFolder&) = delete;
    LinkFolder& operator=(const LinkFolder&) = delete;

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::filesystem::path link_;
};

// ---------------------------------------------------------------------------
// Registration

void requireLuma(const ComparisonImage& image) {
    auto count = checkedMul(image.width, image.height);
    if (!count || static_cast<uint64_t>(*count) != image.luma.size())
        throw std::invalid_argument("comparison image does not hold width × height values");
}

[[noreturn]] void throwNoOverlap() { throw FennikError(L("Die Bilder überlappen nicht ausreichend")); }

struct Canvas {
    AlignedBuffer<float> samples;
    int64_t ox = 0;
    int64_t oy = 0;
};

// The image's first min(g, width) columns and min(g, height) rows, minus the
// mean of the whole image, times the separable window of those lengths,
// centred on a zero g × g canvas.
Canvas place(const ComparisonImage& image, int64_t g) {
    const int64_t usedW = std::min(g, image.width), usedH = std::min(g, image.height);
    double sum = 0;
    for (float v : image.luma) sum += v;
    const double mean = sum / static_cast<double>(image.luma.size());
    const std::vector<float> wx = normalisedHann(usedW), wy = normalisedHann(usedH);

    Canvas canvas{AlignedBuffer<float>(g * g), (g - usedW) / 2, (g - usedH) / 2};
    for (int64_t y = 0; y < usedH; ++y) {
        const float* in = image.luma.data() + y * image.width;
        float* out = canvas.samples.data() + (canvas.oy + y) * g + canvas.ox;
        const double wyy = wy[static_cast<std::size_t>(y)];
        for (int64_t x = 0; x < usedW; ++x)
            out[x] = static_cast<float>((in[x] - mean) * wx[static_cast<std::size_t>(x)] * wyy);
    }
    return canvas;
}

struct Span1D {
    int64_t start;
    int64_t length;
};

// The positions of A along one axis whose partners in B, moved by `s`, lie
// inside B.
Span1D overlapAlong(int64_t sideA, int64_t sideB, double s) {
    const int64_t start = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(-s)));
    const int64_t end = std::min<int64_t>(sideA, static_cast<int64_t>(std::floor(static_cast<double>(sideB) - 1 - s)));
    return {start, end - start};
}

// ---------------------------------------------------------------------------
// The report's numbers, as C's printf writes them (but never localised)

std::string padLeft(std::string text, int width) {
    if (static_cast<int>(text.size()) < width) text.insert(0, static_cast<std::size_t>(width) - text.size(), ' ');
    return text;
}

std::string nonFinite(double v) {
    if (std::isnan(v)) return std::signbit(v) ? "-nan" : "nan";
    return v < 0 ? "-inf" : "inf";
}

// %[+][width].[precision]f
std::string fixed(double v, int precision, int width = 0, bool plus = false) {
    std::string s;
    if (!std::isfinite(v)) {
        s = nonFinite(v);
    } else {
        char buf[400];
        auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
        s.assign(buf, res.ptr);
    }
    if (plus && s.front() != '-') s.insert(0, 1, '+');
    return padLeft(std::move(s), width);
}

// %[width].[precision]g
std::string general(double v, int precision, int width) {
    if (!std::isfinite(v)) return padLeft(nonFinite(v), width);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, precision);
    return padLeft(std::string(buf, res.ptr), width);
}

} // namespace

// ---------------------------------------------------------------------------

ComparisonImage StackComparison::load(const std::filesystem::path& location) {
    LinkFolder link(location);
    ImageSequenceReader reader(link.folder());

    const int64_t width = reader.width(), height = reader.height();
    const SERColor color = reader.color();
    const int64_t perPixel = (color == SERColor::rgb || color == SERColor::bgr) ? 3 : 1;
    const auto pixels = checkedMul(width, height);
    const auto samples = pixels ? checkedMul(*pixels, perPixel) : std::nullopt;
    if (!samples || *samples * 2 != reader.frameByteCount())
        throw FennikError(L("Bild kann nicht gelesen werden: %@", location.filename().string()));

    std::vector<uint16_t> frame(static_cast<std::size_t>(*samples));
    // A frame the reader cannot deliver comes back black; for a single image
    // that is an unreadable file, not a black result.
    if (!reader.readFrame(0, frame.data()))
        throw FennikError(L("Bild kann nicht gelesen werden: %@", location.filename().string()));

    ComparisonImage image{width, height, std::vector<float>(static_cast<std::size_t>(*pixels))};
    const float divisor = static_cast<float>(perPixel);
    for (std::size_t i = 0; i < image.luma.size(); ++i) {
        uint32_t sum = 0;
        for (int64_t p = 0; p < perPixel; ++p) sum += frame[i * static_cast<std::size_t>(perPixel) + static_cast<std::size_t>(p)];
        image.luma[i] = static_cast<float>(sum) / divisor / 65535.0f;
    }
    return image;
}

ComparisonReport StackComparison::compare(const ComparisonImage& a, const ComparisonImage& b) {
    requireLuma(a);
    requireLuma(b);
    // No overlap of minimumOverlap pixels is possible with a smaller side
    // (and an empty image has no mean to remove).
    if (std::min({a.width, a.height, b.width, b.height}) < minimumOverlap) throwNoOverlap();

    // The canvas: a power of two of at least 64 and at least twice the
    // largest side, up to 4096.
    const int64_t largest = std::max({a.width, a.height, b.width, b.height});
    const int64_t wanted = std::min<int64_t>(4096, 2 * largest);
    int64_t g = 64;
    while (g < wanted) g *= 2;

    ComparisonReport report;
    {
        const Canvas canvasA = place(a, g);
        const Canvas canvasB = place(b, g);
        PhaseCorrelator correlator(g);
        correlator.setReference(canvasA.samples.span(), g, 0, 0);
        const PhaseCorrelator::Measurement m = correlator.shift(canvasB.samples.span(), g, 0, 0);
        report.shift = {m.x + static_cast<float>(canvasA.ox - canvasB.ox),
                        m.y + static_cast<float>(canvasA.oy - canvasB.oy)};
    }
    const double sx = report.shift.x, sy = report.shift.y;
    // Non-finite samples leave no position to measure from.
    if (!std::isfinite(sx) || !std::isfinite(sy)) throwNoOverlap();

    const Span1D columns = overlapAlong(a.width, b.width, sx);
    const Span1D rows = overlapAlong(a.height, b.height, sy);
    if (columns.length < minimumOverlap || rows.length < minimumOverlap) throwNoOverlap();

    int64_t T = minimumOverlap;
    while (T * 2 <= std::min(columns.length, rows.length)) T *= 2;
    report.tile = T;

    // Tile A centred in the overlap; tile B at the same place moved by the
    // rounded shift, its coordinates kept inside B.
    const int64_t x0 = columns.start + (columns.length - T) / 2;
    const int64_t y0 = rows.start + (rows.length - T) / 2;
    const auto rx = static_cast<int64_t>(std::round(sx));
    const auto ry = static_cast<int64_t>(std::round(sy));
    const auto count = static_cast<std::size_t>(T * T);
    report.tileA.resize(count);
    report.tileB.resize(count);
    for (int64_t y = 0; y < T; ++y) {
        const int64_t by = std::clamp<int64_t>(y0 + y + ry, 0, b.height - 1);
        const float* rowA = a.luma.data() + (y0 + y) * a.width + x0;
        const float* rowB = b.luma.data() + by * b.width;
        float* outA = report.tileA.data() + y * T;
        float* outB = report.tileB.data() + y * T;
        for (int64_t x = 0; x < T; ++x) {
            outA[x] = rowA[x];
            outB[x] = rowB[std::clamp<int64_t>(x0 + x + rx, 0, b.width - 1)];
        }
    }

    // Least squares A ≈ gain × B + offset over the tiles.
    double sumA = 0, sumB = 0;
    for (std::size_t i = 0; i < count; ++i) {
        sumA += report.tileA[i];
        sumB += report.tileB[i];
    }
    const double n = static_cast<double>(count);
    const double meanA = sumA / n, meanB = sumB / n;
    double cov = 0, varA = 0, varB = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double da = report.tileA[i] - meanA, db = report.tileB[i] - meanB;
        cov += da * db;
        varA += da * da;
        varB += db * db;
    }
    cov /= n;
    varA /= n;
    varB /= n;
    const double gain = varB == 0 ? 1.0 : cov / varB;
    const double offset = meanA - gain * meanB;
    report.gain = static_cast<float>(gain);
    report.offset = static_cast<float>(offset);
    report.correlation = cov / std::max(std::sqrt(varA * varB), 1e-30);
    for (float& v : report.tileB) v = static_cast<float>(gain * v + offset);

    const std::array<double, 4> powerA = bandPower(report.tileA, T);
    const std::array<double, 4> powerB = bandPower(report.tileB, T);
    report.bands.reserve(bandRanges.size());
    for (std::size_t i = 0; i < bandRanges.size(); ++i) {
        const BandRange& r = bandRanges[i];
        report.bands.push_back({std::string(r.name), r.lo, r.hi, powerA[i], powerB[i]});
    }
    return report;
}

std::array<double, 4> StackComparison::bandPower(std::span<const float> tile, int64_t side) {
    if (!isPowerOfTwo(side) || side > FFT2D::maxSide)
        throw std::invalid_argument("band power tile side must be a power of two up to 16384");
    const int64_t T = side;
    if (tile.size() != static_cast<std::size_t>(T * T))
        throw std::invalid_argument("band power tile does not hold side × side values");

    double sum = 0;
    for (float v : tile) sum += v;
    const double mean = sum / static_cast<double>(tile.size());
    const std::vector<float> w = normalisedHann(T);

    AlignedBuffer<float> samples(T * T);
    for (int64_t y = 0; y < T; ++y)
        for (int64_t x = 0; x < T; ++x)
            samples[y * T + x] = static_cast<float>((tile[static_cast<std::size_t>(y * T + x)] - mean) *
                                                    w[static_cast<std::size_t>(x)] * w[static_cast<std::size_t>(y)]);
    const FFT2D fft(T);
    AlignedBuffer<ComplexF> spectrum(T * fft.halfWidth());
    fft.forwardReal(samples, spectrum);

    // The half spectrum holds the columns k = 0 … T/2; every column strictly
    // between stands for itself and its mirror (T − k, T − l), which has the
    // same power and the same radial frequency, so it counts twice.
    std::array<double, 4> power{};
    std::array<double, 4> counted{};
    const int64_t half = T / 2;
    const double side64 = static_cast<double>(T);
    for (int64_t l = 0; l < T; ++l) {
        const double fl = static_cast<double>(l > half ? l - T : l) / side64;
        const ComplexF* row = spectrum.data() + l * fft.halfWidth();
        for (int64_t k = 0; k <= half; ++k) {
            const double fk = static_cast<double>(k) / side64;
            const double f = std::sqrt(fk * fk + fl * fl);
            const double weight = (k == 0 || k == half) ? 1.0 : 2.0;
            const double re = row[k].real(), im = row[k].imag();
            for (std::size_t band = 0; band < bandRanges.size(); ++band) {
                if (f >= bandRanges[band].lo && f < bandRanges[band].hi) {
                    power[band] += weight * (re * re + im * im);
                    counted[band] += weight;
                }
            }
        }
    }
    for (std::size_t band = 0; band < power.size(); ++band) power[band] /= std::max(1.0, counted[band]);
    return power;
}

std::string ComparisonReport::text() const {
    std::string s;
    s += "registration: B is shifted by (" + fixed(shift.x, 2) + ", " + fixed(shift.y, 2) +
         ") px relative to A; brightness B' = " + fixed(gain, 3) + " * B " + fixed(offset, 4, 0, true) + "\n";
    s += "analysed tile " + intText(tile) + " x " + intText(tile) + " px, correlation " + fixed(correlation, 4) + "\n";
    s += "band     cycles/px            A           B      B/A\n";
    for (const Band& band : bands) {
        std::string name = band.name.substr(0, std::min<std::size_t>(band.name.size(), 8));
        name.resize(8, ' ');
        s += name + " " + fixed(band.lo, 2, 4) + "-" + fixed(band.hi, 2, 4) + "  " + general(band.a, 4, 10) + "  " +
             general(band.b, 4, 10) + "  " + fixed(band.b / std::max(band.a, 1e-30), 3, 7) + "\n";
    }
    if (bands.size() > 3) {
        const auto detail = [&](double medium, double fine, double noise) {
            return fixed((medium + fine) / std::max(noise, 1e-30), 1);
        };
        s += "detail / noise (mid+fine vs. noise band): A " + detail(bands[1].a, bands[2].a, bands[3].a) + "  B " +
             detail(bands[1].b, bands[2].b, bands[3].b) + "\n";
    }
    return s;
}

} // namespace fennik
