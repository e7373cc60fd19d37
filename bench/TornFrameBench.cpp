// Which frames the analysis takes for torn, on ordinary captures that have
// not a single black or empty row (cloud, a pedestal, a faint target on a
// bright sky, a tiny or noisy disc, a crescent, a close double star), on
// ordinary captures whose sky or night side is exactly 0 (a lunar run with
// night along its top rows, drifting), on a dim capture with a saturated
// glint in a few frames, and on captures with torn frames (rows lost from a
// random row to the bottom: 0 in a SER capture, not a number in a folder of
// float FITS frames), also when most frames are torn.
// One line per capture: the frames flagged torn (how many of them are torn
// indeed, and how many torn frames were missed), the frames excluded, the
// best frame (its blur, brightness, and whether it is torn or has the
// glint), and what the ranking puts first (the tenth of the usable frames
// that the reference and a 10 % stack draw on): their mean blur and
// brightness and how many of them are torn or have the glint; for the glint
// capture also how far the glint frames' shifts are from the truth.
// Usage: TornFrameBench [FOLDER]   (scratch folder, emptied first; the
//        default is ombrix-torn-frames in the temporary folder)

#include "Basics/FennikError.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/SERBuilder.hpp"
#include "Support/SyntheticImage.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

using namespace fennik;
namespace fs = std::filesystem;

namespace {

// What was done to one frame.
struct Truth {
    double blur = 1, gain = 1, dx = 0, dy = 0;
    bool torn = false, glint = false;
};

// A scene drawn at an offset: full scale 1, before blur, gain and noise.
using Scene = std::function<std::vector<float>(int64_t w, int64_t h, double dx, double dy)>;

struct Capture {
    std::string name;
    int64_t w = 160, h = 120;
    StackSettings::AlignMode mode = StackSettings::AlignMode::planet;
    int bits = 8;            // 8 or 16 (SER), or 32 for a folder of float FITS frames
    double pedestal = 0;     // full scale
    double noise = 0;        // standard deviation, full scale
    int64_t blackRows = 0;   // rows at the bottom the camera leaves black in every frame
    std::vector<Truth> truth;
    Scene scene;
    uint32_t seed = 1;
};

double uniform(std::mt19937& r, double a, double b) { return std::uniform_real_distribution<double>(a, b)(r); }

// A limb-darkened, banded disc of radius r at the centre plus (dx, dy), of
// `level` over a sky of 0; with `phase` > 0 the part within `phase` × r of
// the lit limb only (a crescent).
Scene disc(double r, double level, double phase = 0) {
    return [=](int64_t w, int64_t h, double dx, double dy) {
        std::vector<float> image(size_t(w * h));
        const double cx = (w - 1) / 2.0 + dx, cy = (h - 1) / 2.0 + dy;
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const double u = (x - cx) / r, v = (y - cy) / r;
                const double rr = std::sqrt(u * u + v * v);
                double cover = std::clamp((1 - rr) * r + 0.5, 0.0, 1.0);
                if (phase > 0) {
                    // Lit where the point lies within phase × r of the left limb.
                    const double limb = -std::sqrt(std::max(0.0, 1 - v * v));
                    cover *= std::clamp((limb + phase - u) * r + 0.5, 0.0, 1.0);
                }
                if (cover <= 0) continue;
                const double body = (0.7 + 0.3 * std::sqrt(std::max(0.0, 1 - rr * rr))) * (1 + 0.12 * std::sin(9 * v));
                image[size_t(y * w + x)] = float(level * cover * body);
            }
        return image;
    };
}

// Two stars of `level`, Gaussian of sigma 1, `apart` pixels apart.
Scene doubleStar(double apart, double level) {
    return [=](int64_t w, int64_t h, double dx, double dy) {
        std::vector<float> image(size_t(w * h));
        const double cx = (w - 1) / 2.0 + dx, cy = (h - 1) / 2.0 + dy;
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                const double a = std::hypot(x - cx + apart / 2, y - cy), b = std::hypot(x - cx - apart / 2, y - cy);
                image[size_t(y * w + x)] = float(level * (std::exp(-a * a / 2) + 0.7 * std::exp(-b * b / 2)));
            }
        return image;
    };
}

// A surface filling the frame; with `night` > 0 everything above the scene
// row `night` (measured from the top at no offset) is exactly 0, the
// terminator two pixels wide.
Scene surface(double night = 0) {
    return [=](int64_t w, int64_t h, double dx, double dy) {
        std::vector<float> image = test::blobTexture(w, h, dx, dy, 7);
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0; x < w; ++x) {
                float& v = image[size_t(y * w + x)];
                v = std::min(1.0f, v * 1.6f + 0.1f);
                if (night > 0) v *= float(std::clamp((y - dy - night) / 2.0, 0.0, 1.0));
            }
        return image;
    };
}

// Frames of seeing from `best` to `worst`, tip-tilt of `tilt` pixels.
std::vector<Truth> seeing(int64_t n, double best, double worst, double tilt, uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<Truth> truth(static_cast<size_t>(n));
    for (Truth& t : truth) {
        t.blur = uniform(r, best, worst);
        t.dx = uniform(r, -tilt, tilt);
        t.dy = uniform(r, -tilt, tilt);
    }
    return truth;
}

// `count` of the frames, at random, dimmed to lo … hi.
void dim(std::vector<Truth>& truth, int64_t count, double lo, double hi, uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<size_t> order(truth.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), r);
    for (int64_t k = 0; k < count && size_t(k) < order.size(); ++k) truth[order[size_t(k)]].gain = uniform(r, lo, hi);
}

// `count` of the frames, at random, marked torn (or with a glint).
void mark(std::vector<Truth>& truth, int64_t count, bool Truth::*flag, uint32_t seed) {
    std::mt19937 r(seed);
    std::vector<size_t> order(truth.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), r);
    for (int64_t k = 0; k < count && size_t(k) < order.size(); ++k) truth[order[size_t(k)]].*flag = true;
}

// The frame's samples on the full scale (0 … 1), rows lost as NaN.
std::vector<float> render(const Capture& c, size_t i, std::mt19937& r) {
    const Truth& t = c.truth[i];
    std::vector<float> image = c.scene(c.w, c.h, t.dx, t.dy);
    test::gaussianBlur(image, c.w, c.h, t.blur);
    std::normal_distribution<double> gauss(0, 1);
    const double step = c.bits == 8 ? 255 : 65535;
    for (float& v : image) {
        const double value = std::clamp(t.gain * v + c.pedestal + c.noise * gauss(r), 0.0, 1.0);
        v = c.bits == 32 ? float(value) : float(std::round(value * step) / step);
    }
    if (t.glint) {
        const int64_t x = int64_t(uniform(r, 0.2, 0.8) * double(c.w)), y = int64_t(uniform(r, 0.2, 0.8) * double(c.h));
        for (int64_t v = y; v < y + 2; ++v)
            for (int64_t u = x; u < x + 2; ++u) image[size_t(v * c.w + u)] = 1.0f;
    }
    std::fill(image.end() - c.blackRows * c.w, image.end(), 0.0f);
    if (t.torn) {
        const int64_t from = int64_t(uniform(r, 0.3, 0.7) * double(c.h));
        std::fill(image.begin() + from * c.w, image.end(),
                  c.bits == 32 ? std::numeric_limits<float>::quiet_NaN() : 0.0f);
    }
    return image;
}

fs::path writeCapture(const Capture& c, const fs::path& root) {
    std::mt19937 r(c.seed);
    if (c.bits == 32) {
        const fs::path folder = root / c.name;
        fs::create_directories(folder);
        for (size_t i = 0; i < c.truth.size(); ++i) {
            const std::vector<FITSKeyword> cards = {{"BITPIX", "-32", ""},
                                                    {"NAXIS", "2", ""},
                                                    {"NAXIS1", std::to_string(c.w), ""},
                                                    {"NAXIS2", std::to_string(c.h), ""},
                                                    {"ROWORDER", "'TOP-DOWN'", ""}};
            test::writeFile(folder / ("f" + std::to_string(1000 + i) + ".fits"),
                            test::fitsBytes(cards, test::bigEndianFloat(render(c, i, r))));
        }
        return folder;
    }
    test::SERBuilder b;
    b.width = int32_t(c.w);
    b.height = int32_t(c.h);
    b.bitDepth = c.bits;
    b.littleEndian = 1;
    for (size_t i = 0; i < c.truth.size(); ++i) {
        const std::vector<float> image = render(c, i, r);
        std::vector<uint8_t> bytes;
        for (float v : image) {
            if (c.bits == 8) {
                bytes.push_back(uint8_t(std::lround(v * 255)));
            } else {
                const auto s = uint16_t(std::lround(v * 65535));
                bytes.push_back(uint8_t(s & 0xff));
                bytes.push_back(uint8_t(s >> 8));
            }
        }
        b.frames.push_back(std::move(bytes));
    }
    const fs::path path = root / (c.name + ".ser");
    b.write(path);
    return path;
}

void run(const Capture& c, const fs::path& root) {
    const fs::path path = writeCapture(c, root);
    std::shared_ptr<FennikSession> session;
    try {
        session = FennikSession::open(path, ComputeContext::shared());
        session->settings.alignMode = c.mode;
        session->analyze(nullptr);
    } catch (const FennikError& e) {
        std::printf("%-38s error \"%s\"\n", c.name.c_str(), e.description().c_str());
        return;
    }
    const auto& truth = c.truth;
    int64_t flagged = 0, right = 0, missed = 0, torn = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        const bool isTorn = session->torn.contains(int64_t(i));
        flagged += isTorn;
        right += isTorn && truth[i].torn;
        missed += !isTorn && truth[i].torn;
        torn += truth[i].torn;
    }
    const std::vector<int64_t> usable = session->usable();
    const size_t k = std::max<size_t>(1, usable.size() / 10);
    double blur = 0, gain = 0;
    int64_t tornTaken = 0, glintTaken = 0;
    for (size_t j = 0; j < k && j < usable.size(); ++j) {
        const Truth& t = truth[size_t(usable[j])];
        blur += t.blur;
        gain += t.gain;
        tornTaken += t.torn;
        glintTaken += t.glint;
    }
    const int64_t bestPosition = session->ranking.front();
    const Truth& best = truth[size_t(bestPosition)];
    // The best blur any frame had, for scale.
    double sharpest = std::numeric_limits<double>::infinity();
    for (const Truth& t : truth)
        if (!t.torn) sharpest = std::min(sharpest, t.blur);
    std::printf("%-38s %3zu frames (%3lld torn): flagged %3lld (%lld torn, %lld missed), excluded %3zu; best: blur %.2f "
                "(sharpest %.2f) gain %.2f%s%s; first %zu usable: blur %.2f gain %.2f, %lld torn, %lld glint",
                c.name.c_str(), truth.size(), (long long)torn, (long long)flagged, (long long)right,
                (long long)missed, session->autoExcluded.size(), best.blur, sharpest, best.gain,
                best.torn ? " TORN" : "", best.glint ? " GLINT" : "", k, blur / double(k), gain / double(k),
                (long long)tornTaken, (long long)glintTaken);
    bool glints = false;
    for (const Truth& t : truth) glints = glints || t.glint;
    if (glints) {
        // The shifts of the glint frames against the truth (relative to the best frame).
        double worst = 0;
        for (size_t i = 0; i < truth.size(); ++i) {
            if (!truth[i].glint) continue;
            const double ex = session->shifts[i].x - (truth[i].dx - best.dx);
            const double ey = session->shifts[i].y - (truth[i].dy - best.dy);
            worst = std::max(worst, std::hypot(ex, ey));
        }
        double others = 0;
        for (size_t i = 0; i < truth.size(); ++i) {
            if (truth[i].glint) continue;
            others = std::max(others, std::hypot(session->shifts[i].x - (truth[i].dx - best.dx),
                                                  session->shifts[i].y - (truth[i].dy - best.dy)));
        }
        std::printf("; glint frames' shift error up to %.2f px (other frames %.2f px)", worst, others);
    }
    std::printf("\n");
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ombrix-torn-frames";
    fs::remove_all(root);
    fs::create_directories(root);

    std::vector<Capture> captures;
    {
        Capture c;
        c.name = "thin cloud, pedestal 10 ADU";
        c.truth = seeing(100, 0.8, 2.5, 2, 11);
        dim(c.truth, 60, 0.3, 0.7, 12);
        c.scene = disc(30, 0.5);
        c.pedestal = 10 / 255.0;
        c.noise = 2 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "300 frames, 60 % dimmed to 10-20 %";
        c.w = 128;
        c.h = 96;
        c.truth = seeing(300, 0.8, 2.5, 2, 21);
        dim(c.truth, 180, 0.1, 0.2, 22);
        c.scene = disc(24, 228 / 255.0);
        c.pedestal = 6 / 255.0;
        c.noise = 1.5 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "twilight: sky 6 %, disc 60 %";
        c.truth = seeing(100, 0.8, 2.5, 2, 31);
        c.scene = disc(30, 0.54);
        c.pedestal = 0.06;
        c.noise = 2 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "tiny disc r 4, blur 0.8-3.5";
        c.w = 96;
        c.h = 72;
        c.truth = seeing(100, 0.8, 3.5, 1.5, 41);
        c.scene = disc(4, 0.8);
        c.pedestal = 4 / 255.0;
        c.noise = 1.5 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "r 15, sky noise 10 ADU over 0";
        c.w = 128;
        c.h = 96;
        c.truth = seeing(40, 0.8, 4, 2, 51);
        c.scene = disc(15, 0.7);
        c.noise = 10 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "r 30 on a sky at 0, blur 0.8-4";
        c.truth = seeing(100, 0.8, 4, 2, 55);
        c.scene = disc(30, 0.8);
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "tiny disc r 4 on a sky at 0";
        c.w = 96;
        c.h = 72;
        c.truth = seeing(100, 0.8, 3.5, 1.5, 45);
        c.scene = disc(4, 0.8);
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "daylight crescent, sky 4 %";
        c.truth = seeing(100, 0.8, 2.5, 2, 61);
        c.scene = disc(40, 0.8, 0.5);
        c.pedestal = 0.04;
        c.noise = 2 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "close double star, pedestal 2 %";
        c.w = 96;
        c.h = 72;
        c.truth = seeing(100, 0.6, 2.0, 1.5, 71);
        c.scene = doubleStar(4, 0.8);
        c.pedestal = 0.02;
        c.noise = 1.5 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "lunar, night on top, drift 25 %";
        c.mode = StackSettings::AlignMode::surface;
        c.truth = seeing(100, 0.8, 3.0, 2, 81);
        std::mt19937 r(82);
        for (Truth& t : c.truth) t.dy = uniform(r, 0, 0.25 * 120);
        c.scene = surface(20);
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "dim disc 5 %, 2x2 glint in 3 of 40";
        c.bits = 16;
        c.truth = seeing(40, 0.8, 2.5, 2, 91);
        mark(c.truth, 3, &Truth::glint, 92);
        c.scene = disc(30, 0.05);
        c.pedestal = 0.003;
        c.noise = 0.001;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "4 black camera rows at the bottom";
        c.truth = seeing(100, 0.8, 2.5, 3, 95);
        c.scene = disc(30, 0.7);
        c.pedestal = 6 / 255.0;
        c.noise = 2 / 255.0;
        c.blackRows = 4;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "planet, 40 of 100 torn";
        c.truth = seeing(100, 0.8, 2.5, 2, 101);
        mark(c.truth, 40, &Truth::torn, 102);
        c.scene = disc(30, 0.7);
        c.pedestal = 6 / 255.0;
        c.noise = 2 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "planet on a sky at 0, 10 of 100 torn";
        c.truth = seeing(100, 0.8, 4, 2, 105);
        mark(c.truth, 10, &Truth::torn, 106);
        c.scene = disc(30, 0.8);
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "lunar, 60 of 101 torn";
        c.mode = StackSettings::AlignMode::surface;
        c.truth = seeing(101, 0.8, 3.0, 3, 111);
        mark(c.truth, 60, &Truth::torn, 112);
        c.scene = surface();
        c.noise = 1 / 255.0;
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "lunar night on top, 10 of 100 torn";
        c.mode = StackSettings::AlignMode::surface;
        c.truth = seeing(100, 0.8, 3.0, 2, 121);
        std::mt19937 r(122);
        for (Truth& t : c.truth) t.dy = uniform(r, 0, 0.25 * 120);
        mark(c.truth, 10, &Truth::torn, 123);
        c.scene = surface(20);
        captures.push_back(c);
    }
    {
        Capture c;
        c.name = "float folder, NaN tear in 6 of 40";
        c.mode = StackSettings::AlignMode::surface;
        c.bits = 32;
        c.truth = seeing(40, 0.8, 3.0, 2, 131);
        mark(c.truth, 6, &Truth::torn, 132);
        c.scene = surface();
        c.noise = 0.003;
        captures.push_back(c);
    }
    for (const Capture& c : captures) run(c, root);
    fs::remove_all(root);
    return 0;
}
