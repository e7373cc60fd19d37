// What a stack makes of captures that are not what they seem: frames changed
// on disk after the capture was opened (re-saved with another sample type,
// another header, another size; a SER overwritten in place), a float folder
// whose first frames are black, blank or hot, a black frame in the middle, an
// odd first file in a folder, NaN samples, margins and bands, dim float
// folders, folders whose frames change size or sample kind part-way, and
// calibration masters whose samples are nonsense. One line per case: the stack's mean, brightest value,
// full-scale and non-finite samples, the frames left out as unreadable, the
// mode the capture opened in and a sharpness figure (mean squared Laplacian),
// or the error the run stopped with.
// Usage: CaptureChangeBench [FOLDER]   (scratch folder, emptied first; the
//        default is ombrix-capture-change in the temporary folder)

#include "Basics/FennikError.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Calibration.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Files/FITS.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/ImageSequenceReader.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/SERBuilder.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using namespace fennik;
namespace fs = std::filesystem;
using test::Bytes;

// Scratch folder set once in main; every case builds its files under it, and later cases reopen
// folders that earlier ones left here (the "clean" folder above all).
static fs::path root;
// Double NaN used to fill samples; fits() narrows -32 frames to float, and a NaN stays NaN when
// narrowed, so it reaches the file as a float NaN.
static const double NaN = std::numeric_limits<double>::quiet_NaN();

// --- files ---------------------------------------------------------------

void writeInPlace(const fs::path& p, const Bytes& b) {
    // Same inode, cut to length; then a later time, as a later save.
    FILE* f = std::fopen(p.c_str(), fs::exists(p) ? "r+b" : "wb");
    // "r+b" reuses an existing file without truncating it, so the new bytes overwrite the old ones
    // from offset 0.
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
    // Needed whenever the new file is shorter than the old one: without it the old file's trailing
    // bytes would stay after the new data and change what a reader sees.
    fs::resize_file(p, b.size());
    test::markSavedLater(p);
}

// A 2-D float FITS frame of `bitpix` -32 or -64, with `extraBlocks` more
// header blocks and, when given, a BITPIX card that says otherwise.
Bytes fits(int bitpix, int w, int h, const std::vector<double>& v, int extraBlocks = 0, int declaredBitpix = 0) {
    // declaredBitpix 0 means the card matches the data; any other value changes only the card, so
    // fits(-32, …, 0, -64) writes 4-byte floats under a BITPIX -64 card.
    std::vector<FITSKeyword> cards = {{"BITPIX", std::to_string(declaredBitpix ? declaredBitpix : bitpix), ""},
                                      {"NAXIS", "2", ""},
                                      {"NAXIS1", std::to_string(w), ""},
                                      {"NAXIS2", std::to_string(h), ""},
                                      {"ROWORDER", "'TOP-DOWN'", ""}};
    // Each extra block is 36 cards: a FITS header block is 2880 bytes of 80-character cards, so
    // this lengthens the header by exactly 2880 bytes per block.
    for (int k = 0; k < extraBlocks * 36; ++k) cards.push_back({"PAD" + std::to_string(k), "1", ""});
    // Any bitpix other than -32 encodes the samples as big-endian doubles.
    return test::fitsBytes(cards, bitpix == -32 ? test::bigEndianFloat(std::vector<float>(v.begin(), v.end()))
                                                : test::bigEndianDouble(v));
}

// One-channel XISF of width:height:1 with bounds 0:1; any format other than "Float32" stores the
// samples as little-endian doubles.
Bytes xisf(const std::string& format, int w, int h, const std::vector<double>& v) {
    return test::xisfBytes("geometry=\"" + std::to_string(w) + ":" + std::to_string(h) + ":1\" sampleFormat=\"" +
                               format + "\" bounds=\"0:1\"",
                           "",
                           format == "Float32" ? test::littleEndianFloat(std::vector<float>(v.begin(), v.end()))
                                               : test::littleEndianDouble(v));
}

// A 2-D 16-bit FITS frame of values on the 0 … 1 scale.
Bytes fits16(int w, int h, const std::vector<double>& v) {
    // Each sample is clamped to 0 … 1, scaled to 0 … 65535 and shifted down by 32768 to fit int16;
    // the BZERO card of 32768 undoes the shift on reading. For example, 1.0 → 32767, 0 → -32768
    // and 0.5 → lround(32767.5) = 32768 → 0.
    std::vector<int16_t> stored;
    stored.reserve(v.size());
    for (double x : v)
        stored.push_back(static_cast<int16_t>(std::lround(std::clamp(x, 0.0, 1.0) * 65535) - 32768));
    return test::fitsBytes({{"BITPIX", "16", ""},
                            {"NAXIS", "2", ""},
                            {"NAXIS1", std::to_string(w), ""},
                            {"NAXIS2", std::to_string(h), ""},
                            {"BZERO", "32768", ""},
                            {"ROWORDER", "'TOP-DOWN'", ""}},
                           test::bigEndian16(stored));
}

// 16-bit mono SER of frames on the 0 … 1 scale.
Bytes ser(int w, int h, const std::vector<std::vector<double>>& frames, bool bigEndian) {
    // Only width, height, bit depth and the per-frame sample bytes are set on the builder; all
    // frames must hold w × h samples.
    test::SERBuilder b;
    b.width = w;
    b.height = h;
    b.bitDepth = 16;
    for (const auto& f : frames) {
        std::vector<uint16_t> samples;
        // Values are clamped, so negative or above-1 samples come out as 0 or 65535.
        for (double x : f) samples.push_back(uint16_t(std::lround(std::clamp(x, 0.0, 1.0) * 65535)));
        // The big-endian path converts each uint16 to int16 to reuse bigEndian16; the conversion
        // keeps the bit pattern (52428 becomes -13108 with the same bits), so the stored bytes are
        // the same unsigned values.
        if (bigEndian)
            b.frames.push_back(test::bigEndian16(std::vector<int16_t>(samples.begin(), samples.end())));
        else
            b.frames.push_back(test::littleEndian16(samples));
    }
    return b.bytes();
}

// --- scenes --------------------------------------------------------------

constexpr int W = 200, H = 160, N = 30;

// A textured planet disc, moving and blurring a little, on dark sky.
std::vector<double> planetFrame(int i, int w = W, int h = H, double brightness = 0.8, double dxOff = 0) {
    std::vector<double> v(size_t(w) * h);
    // The centre wobbles by up to ±3 px in x and ±2 px in y from frame to frame, plus dxOff; the
    // alignment has to follow this motion.
    const double cx = w / 2.0 + 3 * std::sin(i * 1.3) + dxOff, cy = h / 2.0 + 2 * std::cos(i * 0.7);
    // Disc radius: 0.28 × 160 = 44.8 px at the default 200 × 160 size.
    const double r = 0.28 * std::min(w, h);
    // Blur widths repeat 0.6, 1.1, 1.6 with i % 3, so every third frame (i % 3 == 0) has the
    // sharpest edge.
    const double blur = 0.6 + 0.5 * (i % 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            // The tanh step is about 1 inside the disc and 0 outside, with a soft edge set by
            // blur.
            const double edge = 0.5 * (1 - std::tanh((d - r) / blur));
            const double tex = 0.75 + 0.25 * std::sin((x - cx) * 0.35) * std::cos((y - cy) * 0.27) +
                               0.1 * std::sin((y - cy) * 0.9 + std::sin((x - cx) * 0.15) * 3);
            // Sky is 0.02; tex ranges up to 0.75 + 0.25 + 0.1 = 1.1, so the peak is about 0.02 +
            // 0.8 × 1.1 × 0.6 ≈ 0.548 at the default brightness, and about 0.812 at brightness
            // 1.2.
            v[size_t(y) * w + x] = 0.02 + brightness * edge * tex * 0.6;
        }
    return v;
}

// Lunar surface texture filling the frame.
std::vector<double> surfaceFrame(int i, int w, int h) {
    std::vector<double> v(size_t(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The whole pattern shifts by up to 1.3 px in x and 1.1 px in y per frame, with no sky
            // and no edge.
            const double X = x + 1.3 * std::sin(i * 0.9), Y = y + 1.1 * std::cos(i * 0.5);
            double s = 0.45;
            s += 0.12 * std::sin(X * 0.11) * std::cos(Y * 0.13);
            s += 0.08 * std::sin(X * 0.41 + Y * 0.23);
            s += 0.05 * std::sin(X * 1.1) * std::sin(Y * 0.9);
            s += 0.04 * std::cos(X * 2.3 + Y * 1.7);
            // The four terms add at most 0.29 either way around 0.45, so samples stay within about
            // 0.16 … 0.74 and are never zero.
            v[size_t(y) * w + x] = s;
        }
    return v;
}

// A small planet (under 2 % of the frame) of 0 … 65535 data on a sky of
// `sky` ± `noise` ADU: over-subtracted bias, or averaged frames.
std::vector<double> dimPlanetFrame(int i, double sky, double noise) {
    std::vector<double> v(size_t(W) * H);
    // Seeded with 100 + i, so each frame's noise is the same on every run and the float and 16-bit
    // copies of a frame share it.
    std::mt19937 random(static_cast<unsigned>(100 + i));
    std::normal_distribution<double> spread(0, noise);
    // Radius 8 gives about 201 px of disc in 32000, about 0.6 % of the frame.
    const double cx = W / 2.0 + 2 * std::sin(i * 1.3), cy = H / 2.0 + 1.5 * std::cos(i * 0.7), r = 8;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const double d = std::hypot(x - cx, y - cy);
            const double edge = 0.5 * (1 - std::tanh((d - r) / 0.5));
            const double tex = 0.8 + 0.2 * std::sin((x - cx) * 0.9) * std::cos((y - cy) * 0.7);
            // The peak is about 0.6 × 65535 ≈ 39300 ADU above the sky; the noise is added to every
            // pixel, disc included, so samples can go below zero when the sky is negative.
            v[size_t(y) * W + x] = edge * tex * 0.6 * 65535 + sky + spread(random);
        }
    return v;
}

// --- runs ----------------------------------------------------------------

struct Outcome {
    // When non-empty the run stopped, and the numeric fields keep whatever had been filled before
    // the throw.
    std::string error;
    double mean = 0;
    double laplace = 0;
    int64_t aps = 0;
    int64_t unreadable = 0;
    int64_t frames = 0;
    std::string mode;
    // Starts at 0, so a stack with no positive finite sample reports a max of 0.
    double max = 0;
    int64_t fullScale = 0, notFinite = 0;
    // The first result's samples, row-major with stride w; the column and band helpers index it as
    // data[y × w + x].
    std::vector<float> data;
    int64_t w = 0, h = 0;
};

// Every session shares the one compute context from ComputeContext::shared().
std::shared_ptr<FennikSession> open(const fs::path& p) { return FennikSession::open(p, ComputeContext::shared()); }

// Opened with fixed planet settings, so the mode each capture opens in does
// not change its stack (the surface cases keep what opening decided).
std::shared_ptr<FennikSession> openPlanet(const fs::path& p) {
    // Settings are overwritten after open, so whatever align mode the capture opened in is
    // replaced, and run() will report "planet".
    auto s = open(p);
    s->settings.alignMode = StackSettings::AlignMode::planet;
    s->settings.apSize = 32;
    s->settings.stackPercents = {50};
    return s;
}

Outcome run(const std::shared_ptr<FennikSession>& s) {
    Outcome o;
    // The mode is read from the settings at run time, before analyze; any mode other than surface
    // prints as "planet".
    o.mode = s->settings.alignMode == StackSettings::AlignMode::surface ? "surface" : "planet";
    try {
        // analyze must come before stack; the AP and unreadable counts are taken between the two
        // calls.
        s->analyze(nullptr);
        o.aps = int64_t(s->aps.size());
        o.unreadable = int64_t(s->unreadable.size());
        const auto results = s->stack(nullptr);
        // at(0) throws std::out_of_range when stack() returns no result, and that lands in the
        // std::exception handler below.
        const auto& r = results.at(0);
        o.data = r.data();
        o.w = r.width();
        o.h = r.height();
        o.frames = r.framesPerAP();
        double sum = 0;
        for (float v : o.data) {
            if (!std::isfinite(v)) {
                ++o.notFinite;
                continue;
            }
            sum += v;
            o.max = std::max(o.max, double(v));
            // Counts saturated samples on the 0 … 1 scale; on a 0 … 65535 stack every sample of
            // 0.9999 or more counts, sky included.
            if (v >= 0.9999f) ++o.fullScale;
        }
        // The sum skips non-finite samples but the divisor is every sample, so each non-finite
        // sample pulls the mean towards zero; empty data gives 0 / 0, which is NaN.
        o.mean = sum / double(o.data.size());
        // Mean squared 4-neighbour Laplacian of the first plane.
        double l = 0;
        int64_t n = 0;
        // Only interior pixels have four neighbours, so a w × h stack gives (w − 2)(h − 2) terms;
        // a single NaN in the first plane makes the figure NaN.
        for (int64_t y = 1; y + 1 < o.h; ++y)
            for (int64_t x = 1; x + 1 < o.w; ++x) {
                const size_t i = size_t(y * o.w + x);
                const double d = 4 * o.data[i] - o.data[i - 1] - o.data[i + 1] - o.data[i - o.w] - o.data[i + o.w];
                l += d * d;
                ++n;
            }
        o.laplace = n ? l / double(n) : 0;
    } catch (const FennikError& e) {
        o.error = e.description();
    } catch (const std::exception& e) {
        o.error = e.what();
    }
    return o;
}

void print(const std::string& name, const Outcome& o) {
    if (!o.error.empty()) {
        // %-74s pads every case name to one column width so the figures line up.
        std::printf("%-74s error \"%s\"\n", name.c_str(), o.error.c_str());
        return;
    }
    std::printf("%-74s mean %.4g  max %.3g  full-scale %lld  non-finite %lld  unreadable %lld  frames/AP %lld  APs %lld  %s  laplace %.3g\n",
                name.c_str(), o.mean, o.max, (long long)o.fullScale, (long long)o.notFinite, (long long)o.unreadable,
                (long long)o.frames, (long long)o.aps, o.mode.c_str(), o.laplace);
}

// Writes frame_0000 … frame_NNNN with writeInPlace, so building a folder of a name already used
// rewrites its files in place; create_directories does not fail when the folder exists.
fs::path folderOf(const std::string& name, const std::function<Bytes(int)>& file, const char* ext, int frames = N) {
    const fs::path f = root / name;
    fs::create_directories(f);
    for (int i = 0; i < frames; ++i) {
        char n[32];
        std::snprintf(n, sizeof n, "frame_%04d%s", i, ext);
        // The generator gets the frame index, so cases can make single frames differ by index.
        writeInPlace(f / n, file(i));
    }
    return f;
}

// Must build the same names as folderOf, or the change lambdas would write new files beside the
// frames instead of over them.
fs::path frameName(const fs::path& f, int i, const char* ext) {
    char n[32];
    std::snprintf(n, sizeof n, "frame_%04d%s", i, ext);
    return f / n;
}

int main(int argc, char** argv) {
    // Line buffering makes each case's line appear as soon as it is printed, even when the output
    // is piped.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "ombrix-capture-change";
    // Everything under the given folder is deleted before the run, so no case can read files left
    // by an earlier run.
    fs::remove_all(root);
    fs::create_directories(root);

    // The default frame: a 0 … 1 planet as 32-bit float FITS.
    const auto f32 = [](int i) { return fits(-32, W, H, planetFrame(i)); };

    // Frames changed after opening.
    {
        // Baseline for the changed cases; the "clean" folder is opened again later by the NaN and
        // band cases.
        const fs::path f = folderOf("clean", f32, ".fits");
        auto s = openPlanet(f);
        print("changed: clean float FITS folder", run(s));
    }
    // Opens a session, applies the change, runs that earlier session, then opens a fresh one on
    // the changed files.
    const auto changed = [&](const std::string& name, const std::function<void(const fs::path&)>& change,
                             const char* ext = ".fits",
                             std::function<Bytes(int)> file = nullptr) {
        const fs::path f = folderOf(name, file ? file : f32, ext);
        auto before = openPlanet(f);
        change(f);
        print("changed: " + name + " (opened before)", run(before));
        // Only the second open is guarded here; run() catches its own errors, and an open that
        // throws before the change is left uncaught.
        try {
            auto after = openPlanet(f);
            print("changed: " + name + " (opened after)", run(after));
        } catch (const FennikError& e) {
            std::printf("changed: %s (opened after): open error \"%s\"\n", name.c_str(), e.description().c_str());
        }
    };
    changed("resaved-64bit", [](const fs::path& f) {
        // Every frame becomes 8-byte doubles, so the sample data doubles in size while the header
        // stays one block.
        for (int i = 0; i < N; ++i) writeInPlace(frameName(f, i, ".fits"), fits(-64, W, H, planetFrame(i)));
    });
    changed("bitpix-card-64", [](const fs::path& f) {
        // The data stays 4-byte floats while the card claims 8-byte samples, so the header asks
        // for twice the data the file holds.
        for (int i = 0; i < N; ++i) writeInPlace(frameName(f, i, ".fits"), fits(-32, W, H, planetFrame(i), 0, -64));
    });
    changed("one-frame-400x320", [](const fs::path& f) {
        // Only frame 7 changes, to 400 × 320, four times its pixel count.
        writeInPlace(frameName(f, 7, ".fits"), fits(-32, 2 * W, 2 * H, planetFrame(7, 2 * W, 2 * H)));
    });
    changed("one-more-header-block", [](const fs::path& f) {
        // Every header grows by 2880 bytes, moving the start of the samples.
        for (int i = 0; i < N; ++i) writeInPlace(frameName(f, i, ".fits"), fits(-32, W, H, planetFrame(i), 1));
    });
    changed(
        "xisf-float32-to-float64",
        [](const fs::path& f) {
            // The same pixels, but stored as 8-byte instead of 4-byte samples.
            for (int i = 0; i < N; ++i) writeInPlace(frameName(f, i, ".xisf"), xisf("Float64", W, H, planetFrame(i)));
        },
        ".xisf", [](int i) { return xisf("Float32", W, H, planetFrame(i)); });
    {
        std::vector<std::vector<double>> a, b;
        for (int i = 0; i < N; ++i) {
            a.push_back(planetFrame(i));
            // b has the same size and count as a but is brighter (1.2), moved 20 px right and 5
            // frames later in the wobble, so only the content differs.
            b.push_back(planetFrame(i + 5, W, H, 1.2, 20));
        }
        const fs::path p = root / "over.ser";
        writeInPlace(p, ser(W, H, a, false));
        auto before = openPlanet(p);
        // Overwritten after the session opened but before it runs.
        writeInPlace(p, ser(W, H, b, false));
        print("changed: SER overwritten in place (opened before)", run(before));
        auto after = openPlanet(p);
        print("changed: SER overwritten in place (opened after)", run(after));

        // By a capture of another size.
        std::vector<std::vector<double>> c;
        // c is 240 × 160, so the overwrite changes the frame size as well as the content.
        for (int i = 0; i < N; ++i) c.push_back(planetFrame(i, W + 40, H, 1.2, 20));
        const fs::path q = root / "over-wide.ser";
        writeInPlace(q, ser(W, H, a, false));
        auto wideBefore = openPlanet(q);
        writeInPlace(q, ser(W + 40, H, c, false));
        print("changed: SER overwritten in place by a 240 x 160 capture (opened before)", run(wideBefore));
        auto wideAfter = openPlanet(q);
        print("changed: SER overwritten in place by a 240 x 160 capture (opened after)", run(wideAfter));
    }

    // A float folder's scale.
    {
        // Scales the 0 … 1 planet to 0 … 65535, so its peak is about 0.548 × 65535 ≈ 35900.
        const auto wide = [](int i) {
            std::vector<double> v = planetFrame(i);
            for (double& x : v) x *= 65535;
            return v;
        };
        const fs::path ref = folderOf("wide", [&](int i) { return fits(-32, W, H, wide(i)); }, ".fits");
        auto r = openPlanet(ref);
        print("scale: 0…65535 float folder", run(r));
        for (const auto& [name, first] :
             {std::pair<std::string, double>{"first frame all zero", 0.0}, {"first frame all NaN", NaN}}) {
            // NaN never compares equal to 0, so the NaN variant goes to "wide-1" and the zero
            // variant to "wide-0".
            const fs::path f = folderOf("wide-" + std::to_string(first == 0 ? 0 : 1), [&](int i) {
                return i == 0 ? fits(-32, W, H, std::vector<double>(size_t(W) * H, first)) : fits(-32, W, H, wide(i));
            }, ".fits");
            auto s = openPlanet(f);
            print("scale: 0…65535 float folder, " + name, run(s));
        }
        const fs::path f = folderOf("hot", [&](int i) {
            std::vector<double> v = planetFrame(i);
            if (i == 0)
                for (size_t k = 0; k < v.size(); k += 500) v[k] = 3.0;  // 0.2 %
            return fits(-32, W, H, v);
        }, ".fits");
        auto s = openPlanet(f);
        print("scale: 0…1 float folder, 0.2 % hot pixels in frame 0", run(s));
    }

    // The deciding middle frame; the folder's size.
    {
        // Each capture clean, then with its middle frame black.
        const auto cases = [](std::vector<std::vector<double>> frames) {
            std::vector<std::pair<std::string, std::vector<std::vector<double>>>> out = {{"clean", frames}};
            frames[N / 2].assign(frames[N / 2].size(), 0.0);
            out.emplace_back("black middle frame", std::move(frames));
            return out;
        };
        const int SW = 320, SH = 240;
        std::vector<std::vector<double>> surface, planet;
        for (int i = 0; i < N; ++i) {
            surface.push_back(surfaceFrame(i, SW, SH));
            planet.push_back(planetFrame(i));
        }
        for (const auto& [name, frames] : cases(surface)) {
            const fs::path p = root / ("surface-" + name + ".ser");
            writeInPlace(p, ser(SW, SH, frames, false));
            // Plain open without openPlanet, so the align mode opening decided is kept; only the
            // stack percentage is set.
            auto s = open(p);
            s->settings.stackPercents = {50};
            print("deciding: surface capture, " + name, run(s));
        }
        for (const auto& [name, frames] : cases(planet)) {
            const fs::path p = root / ("be-" + name + ".ser");
            // Written with big-endian samples; the next line prints what the reader reports for
            // the byte order before the run.
            writeInPlace(p, ser(W, H, frames, true));
            auto s = openPlanet(p);
            std::printf("deciding: big-endian SER, %s: bigEndianSamples %d\n", name.c_str(), int(s->ser->bigEndianSamples()));
            print("deciding: big-endian SER, " + name, run(s));
        }
        // 40 files, of which only the first is 400 × 320.
        const fs::path odd = folderOf("odd-first", [&](int i) {
            return i == 0 ? fits(-32, 2 * W, 2 * H, planetFrame(0, 2 * W, 2 * H)) : f32(i);
        }, ".fits", 40);
        try {
            auto s = openPlanet(odd);
            print("deciding: 40-frame folder, first file of another size", run(s));
        } catch (const FennikError& e) {
            std::printf("deciding: 40-frame folder, first file of another size: open error \"%s\"\n", e.description().c_str());
        }
        const fs::path cut = folderOf("cut-first", f32, ".fits", 60);
        // 3880 bytes is one 2880-byte header block plus 1000 of the 128000 sample bytes (200 × 160
        // × 4).
        fs::resize_file(frameName(cut, 0, ".fits"), 2880 + 1000);
        try {
            auto s = openPlanet(cut);
            print("deciding: 60-frame folder, first file cut short", run(s));
        } catch (const FennikError& e) {
            std::printf("deciding: 60-frame folder, first file cut short: open error \"%s\"\n", e.description().c_str());
        }
    }

    // NaN samples.
    {
        const fs::path col = folderOf("nan-column", [&](int i) {
            std::vector<double> v = planetFrame(i);
            // Column 101 is next to the disc's centre column, so every frame has a NaN column
            // across the planet.
            for (int y = 0; y < H; ++y) v[size_t(y) * W + 101] = NaN;
            return fits(-32, W, H, v);
        }, ".fits");
        auto s = openPlanet(col);
        const Outcome o = run(s);
        print("nan: NaN column in every frame", o);
        // A column against its neighbours in the stack (the stack is
        // cropped, so the brightest column step of all).
        const auto worstColumn = [](const Outcome& r) {
            double worst = 0;
            for (int64_t x = 1; x + 1 < r.w; ++x) {
                double c = 0, n = 0;
                for (int64_t y = 0; y < r.h; ++y) {
                    c += r.data[size_t(y * r.w + x)];
                    n += 0.5 * (r.data[size_t(y * r.w + x - 1)] + r.data[size_t(y * r.w + x + 1)]);
                }
                worst = std::max(worst, (c - n) / double(r.h));
            }
            return worst;
        };
        // A new session on the folder from the first case, for a clean stack to compare with.
        auto clean = openPlanet(root / "clean");
        std::printf("nan: clean folder: largest column excess over its neighbours %.4f\n", worstColumn(run(clean)));
        if (o.error.empty())
            std::printf("nan: NaN column: largest column excess over its neighbours %.4f\n", worstColumn(o));
        const fs::path all = folderOf("nan-frame", [&](int i) {
            return i == 11 ? fits(-32, W, H, std::vector<double>(size_t(W) * H, NaN)) : f32(i);
        }, ".fits");
        auto t = openPlanet(all);
        print("nan: one all-NaN frame of 30", run(t));
        // The same session runs again: run() calls analyze again with the new percentage.
        t->settings.stackPercents = {100};
        print("nan: one all-NaN frame of 30, stacked at 100 %", run(t));
        // The clean session is rerun at 100 % so the all-NaN case has a like-for-like comparison.
        clean->settings.stackPercents = {100};
        print("nan: clean folder, stacked at 100 %", run(clean));
    }

    // NaN margins and bands.
    {
        // The mean of a band of rows or columns of a stack.
        const auto bandMean = [](const Outcome& r, bool rows, int64_t from, int64_t to) {
            // Only samples whose row (rows true) or column index lies in [from, to) count; an
            // empty band returns 0.
            double sum = 0;
            int64_t n = 0;
            for (int64_t y = 0; y < r.h; ++y)
                for (int64_t x = 0; x < r.w; ++x) {
                    const int64_t at = rows ? y : x;
                    if (at < from || at >= to) continue;
                    sum += r.data[size_t(y * r.w + x)];
                    ++n;
                }
            return n ? sum / double(n) : 0.0;
        };
        // The darkest column of the middle third of the stack, over its
        // middle third of rows.
        const auto darkestColumn = [](const Outcome& r) {
            double darkest = 1e9;
            // Columns w/3 … 2w/3 − 1 over rows h/3 … 2h/3 − 1; for h = 160 that is rows 53 … 105,
            // 53 rows, which is the divisor below.
            for (int64_t x = r.w / 3; x < 2 * r.w / 3; ++x) {
                double c = 0;
                for (int64_t y = r.h / 3; y < 2 * r.h / 3; ++y) c += r.data[size_t(y * r.w + x)];
                darkest = std::min(darkest, c / double(2 * r.h / 3 - r.h / 3));
            }
            return darkest;
        };
        const auto edges = [&](const std::string& name, const Outcome& o) {
            // Edge bands are 3 rows or columns wide; cases that stopped with an error print
            // nothing here.
            if (!o.error.empty()) return;
            std::printf("%s: edge rows top %.3f bottom %.3f, edge columns left %.3f right %.3f, whole %.3f\n",
                        name.c_str(), bandMean(o, true, 0, 3), bandMean(o, true, o.h - 3, o.h),
                        bandMean(o, false, 0, 3), bandMean(o, false, o.w - 3, o.w), o.mean);
        };
        const int SW = 320, SH = 240;
        const fs::path clean = folderOf("margin-clean", [&](int i) { return fits(-32, SW, SH, surfaceFrame(i, SW, SH)); },
                                        ".fits");
        // Registration padding of 6 … 12 px, its width changing with the frame.
        const fs::path margin = folderOf("margin-nan", [&](int i) {
            std::vector<double> v = surfaceFrame(i, SW, SH);
            // For example, frame 3 gets left 9, top 9, right 11 and bottom 9 px; over the folder
            // left and top span 6 … 12, right 8 … 12 and bottom 6 … 9.
            const int left = 6 + i % 7, top = 12 - i % 7, right = 8 + i % 5, bottom = 6 + i % 4;
            for (int y = 0; y < SH; ++y)
                for (int x = 0; x < SW; ++x)
                    if (x < left || y < top || x >= SW - right || y >= SH - bottom) v[size_t(y) * SW + x] = NaN;
            return fits(-32, SW, SH, v);
        }, ".fits");
        for (const auto& [name, f] : {std::pair<std::string, fs::path>{"margin: clean surface folder", clean},
                                      {"margin: surface folder with NaN margins of 6 … 12 px", margin}}) {
            // Surface folders use plain open, so the align mode from opening is kept.
            auto s = open(f);
            s->settings.stackPercents = {50};
            const Outcome o = run(s);
            print(name, o);
            edges(name, o);
        }
        const fs::path bands = folderOf("bands-nan", [&](int i) {
            std::vector<double> v = planetFrame(i);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if ((x >= 88 && x < 91) || (x >= 104 && x < 111)) v[size_t(y) * W + x] = NaN;
            return fits(-32, W, H, v);
        }, ".fits");
        // A fresh clean session gives the comparison figure for the darkest column.
        auto plain = openPlanet(root / "clean");
        const Outcome cleanPlanet = run(plain);
        auto banded = openPlanet(bands);
        const Outcome o = run(banded);
        print("bands: NaN bands 3 and 7 columns wide across the planet", o);
        // 0.0 stands in for the banded figure when its run stopped with an error.
        std::printf("bands: darkest middle column %.3f (clean folder %.3f)\n", o.error.empty() ? darkestColumn(o) : 0.0,
                    darkestColumn(cleanPlanet));
    }

    // Dim float folders, frames saved anew on the other scale, a folder's
    // sample kind.
    {
        for (const auto& [name, sky, noise] : {std::tuple<std::string, double, double>{"sky -8 ± 3 ADU", -8, 3},
                                              {"sky 0 ± 0.5 ADU", 0, 0.5}}) {
            // int(sky) names the folders "dim--8" and "dim-0".
            const fs::path f = folderOf("dim-" + std::to_string(int(sky)), [&](int i) {
                return fits(-32, W, H, dimPlanetFrame(i, sky, noise));
            }, ".fits");
            const fs::path g = folderOf("dim16-" + std::to_string(int(sky)), [&](int i) {
                std::vector<double> v = dimPlanetFrame(i, sky, noise);
                // The division brings the frames to 0 … 1 for fits16, which clamps at 0, so the
                // negative sky samples become 0 in the 16-bit copy.
                for (double& x : v) x /= 65535;
                return fits16(W, H, v);
            }, ".fits");
            auto s = openPlanet(f);
            print("dim: 0…65535 float folder, small planet, " + name, run(s));
            auto t = openPlanet(g);
            print("dim: the same frames as 16-bit FITS, " + name, run(t));
        }
        const auto wide = [](int i) {
            std::vector<double> v = planetFrame(i);
            for (double& x : v) x *= 65535;
            return v;
        };
        for (const auto& [name, fromWide] : {std::pair<std::string, bool>{"0…1 folder saved again on 0…65535", false},
                                             {"0…65535 folder saved again on 0…1", true}}) {
            // fromWide false names the folder "rescaled-to-wide": it starts on 0 … 1 and is
            // rewritten on 0 … 65535; true goes the other way.
            const fs::path f = folderOf(fromWide ? "rescaled-to-unit" : "rescaled-to-wide", [&](int i) {
                return fits(-32, W, H, fromWide ? wide(i) : planetFrame(i));
            }, ".fits");
            auto before = openPlanet(f);
            // Every frame is rewritten on the other scale after the first session opened and
            // before it runs.
            for (int i = 0; i < N; ++i)
                writeInPlace(frameName(f, i, ".fits"), fits(-32, W, H, fromWide ? planetFrame(i) : wide(i)));
            print("rescaled: " + name + " (opened before)", run(before));
            auto after = openPlanet(f);
            print("rescaled: " + name + " (opened after)", run(after));
        }
        const fs::path kind = folderOf("kind-16-then-float", [&](int i) {
            // Only frame 0 is 16-bit integer FITS; frames 1 … 29 are 32-bit float.
            return i == 0 ? fits16(W, H, planetFrame(0)) : f32(i);
        }, ".fits");
        try {
            auto s = openPlanet(kind);
            print("kind: a 16-bit first file, then 29 float frames", run(s));
        } catch (const FennikError& e) {
            std::printf("kind: a 16-bit first file, then 29 float frames: open error \"%s\"\n", e.description().c_str());
        }
    }

    // The folder's size; the cost of every file's vote.
    {
        const int BW = 320, BH = 240;
        // Frames 0 … 7 are 200 × 160 and frames 8 … 29 are 320 × 240.
        const fs::path f = folderOf("size-8-then-22", [&](int i) {
            return i < 8 ? f32(i) : fits(-32, BW, BH, planetFrame(i, BW, BH));
        }, ".fits");
        auto s = openPlanet(f);
        // Prints the size the reader opened the folder at, before the run.
        std::printf("size: 8 frames of 200 x 160, then 22 of 320 x 240: opens %d x %d\n", s->ser->width(),
                    s->ser->height());
        print("size: 8 frames of 200 x 160, then 22 of 320 x 240", run(s));
        const int files = 1000;
        const fs::path png = root / "open-png";
        fs::create_directories(png);
        const std::vector<double> frame0 = planetFrame(0);
        const std::vector<float> planar(frame0.begin(), frame0.end());
        // Planar single-channel samples, written once as 16-bit PNG and copied 999 times below.
        ImageIOWriter::write(png / "frame_0000.png", W, H, 1, planar, OutputFormat::png16);
        // copy_file throws when the target exists; the scratch folder was emptied at start, so
        // every target is new.
        for (int i = 1; i < files; ++i) fs::copy_file(png / "frame_0000.png", frameName(png, i, ".png"));
        const fs::path fitsFolder = root / "open-fits";
        fs::create_directories(fitsFolder);
        writeInPlace(fitsFolder / "frame_0000.fits", f32(0));
        for (int i = 1; i < files; ++i) fs::copy_file(fitsFolder / "frame_0000.fits", frameName(fitsFolder, i, ".fits"));
        for (const auto& [name, folder] : {std::pair<std::string, fs::path>{"PNG", png}, {"float FITS", fitsFolder}}) {
            double best = 1e9;
            // Only constructing the reader is timed; it is destroyed after its time is taken, and
            // the best of 5 runs is kept to damp noise.
            for (int k = 0; k < 5; ++k) {
                const auto t0 = std::chrono::steady_clock::now();
                ImageSequenceReader reader(folder);
                best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
            std::printf("open: folder of %d %s frames of 200 x 160: %.1f ms (best of 5)\n", files, name.c_str(), best);
        }
    }

    // Calibration contents.
    {
        std::vector<std::vector<double>> planet;
        for (int i = 0; i < N; ++i) planet.push_back(planetFrame(i));
        const fs::path p = root / "cal.ser";
        writeInPlace(p, ser(W, H, planet, false));
        // Samples in one 200 × 160 plane, the size of every master here.
        const size_t n = size_t(W) * H;
        struct Row {
            std::string name;
            std::function<void(Calibration&)> fill;
        };
        const float fnan = std::numeric_limits<float>::quiet_NaN(), finf = std::numeric_limits<float>::infinity();
        // Each row sets only the masters its lambda calls; the others keep what the Calibration
        // constructor gives them.
        const std::vector<Row> rows = {
            {"sane (dark 0, flat 1)", [&](Calibration& c) { c.setDark(std::vector<float>(n, 0)); c.setFlat(std::vector<float>(n, 1)); }},
            {"flat all 0", [&](Calibration& c) { c.setFlat(std::vector<float>(n, 0)); }},
            {"flat all NaN", [&](Calibration& c) { c.setFlat(std::vector<float>(n, fnan)); }},
            {"flat all 1e-30", [&](Calibration& c) { c.setFlat(std::vector<float>(n, 1e-30f)); }},
            {"flat all +inf", [&](Calibration& c) { c.setFlat(std::vector<float>(n, finf)); }},
            {"map marking every pixel", [&](Calibration& c) { c.setBadPixels(std::vector<uint8_t>(n, 1)); }},
            {"dark all NaN", [&](Calibration& c) { c.setDark(std::vector<float>(n, fnan)); }},
            {"dark all +inf", [&](Calibration& c) { c.setDark(std::vector<float>(n, finf)); }},
            {"dark all 2.0", [&](Calibration& c) { c.setDark(std::vector<float>(n, 2.0f)); }},
            {"dark with one NaN sample", [&](Calibration& c) {
                 std::vector<float> d(n, 0);
                 // n / 2 = 16000 is row 80, column 0; adding W / 2 = 100 puts the NaN at row 80,
                 // column 100, the frame's centre.
                 d[n / 2 + W / 2] = fnan;
                 c.setDark(d);
             }},
        };
        for (const Row& row : rows) {
            // Sized to the capture, 200 × 160 with one plane.
            Calibration c(W, H, 1);
            row.fill(c);
            // Each row saves over the same file, and the session is given the loaded copy, so what
            // is stacked is what survived a save and a load.
            const fs::path file = root / "row.qvcal";
            c.save(file);
            std::shared_ptr<Calibration> loaded;
            try {
                loaded = Calibration::load(file);
            } catch (const FennikError& e) {
                // A master that fails to load is reported and its row skips the stack.
                std::printf("calibration: %-61s load error \"%s\"\n", row.name.c_str(), e.description().c_str());
                continue;
            }
            // A fresh session per row, so no row's calibration or quality carries into the next.
            auto s = openPlanet(p);
            s->setCalibration(loaded);
            const Outcome o = run(s);
            print("calibration: " + row.name + " (loaded)", o);
            if (o.error.empty()) {
                // Quality selection: how many of the stacked best half were
                // the sharpest (blur level 0 is i % 3 == 0).
                int64_t nanQ = 0;
                // Counts NaN entries in the session's per-frame quality after the run.
                for (float q : s->quality) nanQ += std::isnan(q);
                std::printf("calibration:   %s: qualities that are not numbers %lld of %zu\n", row.name.c_str(), (long long)nanQ,
                            s->quality.size());
            }
        }
    }

    // Counts.
    {
        const fs::path f = folderOf("29-of-30", [&](int i) {
            // Frame 0 stays whole; the others are cut to 3000 bytes, one 2880-byte header block
            // plus 120 sample bytes.
            if (i == 0) return f32(0);
            Bytes b = f32(i);
            b.resize(3000);
            return b;
        }, ".fits");
        auto s = openPlanet(f);
        print("counts: 29 of 30 frames unreadable", run(s));
    }
    // Returns 0 whatever the cases printed; errors show only in the output lines.
    return 0;
}
