// Engine: the algorithms and records a session is made of: calibration, FFT
// and phase correlation, channel registration, the derotation model, the
// finishing steps (white balance, wavelet sharpening, preview), the settings
// and the result record. Includes Basics, Files and Compute; never
// Engine/Session, which builds on this folder.

#include "Engine/Calibration.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/PositionalRead.hpp"
#include "Basics/CancellationError.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/IOStats.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"
#include "Compute/KernelParams.hpp"
#include "Files/FrameSource.hpp"
#include "Files/ReadOnlyFile.hpp"
#include "Files/SERColor.hpp"

#include <nlohmann/json.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unistd.h>

namespace fennik {

namespace {

// A header longer than this is damaged: a real one is well under 200 bytes.
constexpr uint32_t maxHeaderLength = 1 << 20;
constexpr int64_t fixedHeadLength = 12;

[[noreturn]] void damaged() { throw FennikError(L("Kalibrierdatei beschädigt")); }

template <class T>
void checkLength(const std::optional<std::vector<T>>& values, int64_t count) {
    if (values && static_cast<int64_t>(values->size()) != count)
        throw std::invalid_argument("calibration array of the wrong length");
}

// 32-bit values to and from the file's little-endian order.
uint32_t toLittle(uint32_t v) {
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    return v;
}

void appendU32(std::vector<std::byte>& out, uint32_t v) {
    v = toLittle(v);
    const auto* p = reinterpret_cast<const std::byte*>(&v);
    out.insert(out.end(), p, p + 4);
}

void appendFloats(std::vector<std::byte>& out, const std::vector<float>& values) {
    const size_t at = out.size();
    if (values.empty()) return;  // data() may be null
    out.resize(at + values.size() * 4);
    std::memcpy(out.data() + at, values.data(), values.size() * 4);
    if constexpr (std::endian::native == std::endian::big) {
        for (size_t i = at; i < out.size(); i += 4) std::reverse(out.begin() + long(i), out.begin() + long(i + 4));
    }
}

struct File {
    int fd = -1;
    std::filesystem::path path;
    ~File() {
        if (fd >= 0) ::close(fd);
    }
    [[noreturn]] void fail(int err) const { throw std::system_error(err, std::generic_category(), path.string()); }

    // Reads exactly `size` bytes at `offset`; false when the file ends first.
    bool read(void* into, size_t size, int64_t offset) const {
        auto r = preadRange(fd, into, static_cast<int64_t>(size), offset);
        if (r.error) fail(r.error);
        return r.bytesRead == static_cast<int64_t>(size);
    }
};

// An integer field of the header: a JSON integer, or a number with an integral
// value, within the signed 64-bit range.
int64_t integerField(const nlohmann::json& header, const char* key) {
    const nlohmann::json& v = header.at(key);
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) damaged();
        return int64_t(v.get<uint64_t>());
    }
    if (v.is_number_integer()) return v.get<int64_t>();
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || d != std::trunc(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
            damaged();
        return int64_t(d);
    }
    return v.get<int64_t>();  // the JSON library's type error
}

// The local level of every sample, judged from its same-colour neighbours
// alone, so that a sample that stands out cannot raise its own level. Along
// the row, the column and both diagonals the level is interpolated between
// the two neighbours on either side or, where one of them is missing (the
// frame's edge, a value that is not finite), extrapolated along the line from
// the two on the other side; the level is the median of these estimates, so
// a bad neighbour spoils one of them at most. A smooth structure (an amp
// glow, a vignetting, the rim of a dust shadow) is followed up to its
// curvature, also where it is brightest at the frame's edge. Same-colour
// neighbours lie two pixels apart in one-plane frames (a colour mosaic
// repeats every two pixels; a mono frame loses nothing by it) and one pixel
// apart in interleaved colour frames. Not a number where no estimate exists.
std::vector<float> localLevel(const std::vector<float>& values, int64_t width, int64_t height, int64_t planes) {
    const int64_t rowLength = width * planes;
    const int64_t step = planes == 1 ? 2 : 1;
    const int64_t dx = step * planes;
    const std::array<std::array<int64_t, 2>, 4> directions = {{{dx, 0}, {0, step}, {dx, step}, {dx, -step}}};
    std::vector<float> level(values.size());
    tbb::parallel_for(tbb::blocked_range<int64_t>(0, height), [&](const tbb::blocked_range<int64_t>& rows) {
        for (int64_t y = rows.begin(); y < rows.end(); ++y)
            for (int64_t c = 0; c < rowLength; ++c) {
                // The finite value at (c + k·ux, y + k·uy), if inside the frame.
                auto at = [&](int64_t ux, int64_t uy, int64_t k, float& v) {
                    const int64_t cc = c + k * ux, yy = y + k * uy;
                    if (cc < 0 || cc >= rowLength || yy < 0 || yy >= height) return false;
                    v = values[size_t(yy * rowLength + cc)];
                    return std::isfinite(v);
                };
                std::array<float, 4> estimates{};
                int n = 0;
                for (const auto& [ux, uy] : directions) {
                    float before = 0, after = 0, further = 0;
                    const bool hasBefore = at(ux, uy, -1, before), hasAfter = at(ux, uy, 1, after);
                    float e;
                    if (hasBefore && hasAfter)
                        e = 0.5f * (before + after);
                    else if (hasAfter && at(ux, uy, 2, further))
                        e = 2.0f * after - further;
                    else if (hasBefore && at(ux, uy, -2, further))
                        e = 2.0f * before - further;
                    else
                        continue;
                    if (!std::isfinite(e)) continue;
                    int i = n++;  // kept in order
                    for (; i > 0 && estimates[size_t(i - 1)] > e; --i) estimates[size_t(i)] = estimates[size_t(i - 1)];
                    estimates[size_t(i)] = e;
                }
                const size_t m = size_t(n / 2);
                level[size_t(y * rowLength + c)] = n == 0     ? std::numeric_limits<float>::quiet_NaN()
                                                   : n % 2 == 1 ? estimates[m]
                                                                : 0.5f * (estimates[m - 1] + estimates[m]);
            }
    });
    return level;
}

// The samples of the large unlit parts of a flat, from its local level:
// connected areas (the eight neighbours of a sample in the capture's sample
// order) where the level is not above the division's floor, each holding at
// least a hundredth of the samples. The corners an image circle leaves dark
// are such an area, whatever the noise in them; a dead pixel or a dead
// column inside the circle is not (its neighbours give it a level).
std::vector<uint8_t> unlitAreas(const std::vector<float>& level, int64_t rowLength, int64_t height) {
    const size_t count = level.size();
    // 0: lit; 1: dark, not yet reached; 2: dark and reached (once its area
    // is measured: in a small one); 3: unlit.
    std::vector<uint8_t> state(count, 0);
    for (size_t k = 0; k < count; ++k) state[k] = level[k] > flatFloor ? 0 : 1;
    const size_t large = std::max<size_t>(1, count / 100);
    std::vector<size_t> area, pending;
    for (size_t seed = 0; seed < count; ++seed) {
        if (state[seed] != 1) continue;
        area.clear();
        pending.assign(1, seed);
        state[seed] = 2;
        while (!pending.empty()) {
            const size_t k = pending.back();
            pending.pop_back();
            area.push_back(k);
            const int64_t y = int64_t(k) / rowLength, c = int64_t(k) % rowLength;
            for (int64_t dy = -1; dy <= 1; ++dy)
                for (int64_t dc = -1; dc <= 1; ++dc) {
                    const int64_t yy = y + dy, cc = c + dc;
                    if (yy < 0 || yy >= height || cc < 0 || cc >= rowLength) continue;
                    const size_t j = size_t(yy * rowLength + cc);
                    if (state[j] != 1) continue;
                    state[j] = 2;
                    pending.push_back(j);
                }
        }
        if (area.size() >= large)
            for (size_t k : area) state[k] = 3;
    }
    for (uint8_t& v : state) v = v == 3 ? 1 : 0;
    return state;
}

} // namespace

Calibration::Calibration(int64_t width, int64_t height, int64_t planes)
    : width_(width), height_(height), planes_(planes), sampleCount_(0) {
    auto n = checkedProduct({width, height, planes});
    if (!n) throw std::invalid_argument("calibration size out of range");
    sampleCount_ = *n;
}

int64_t Calibration::badPixelCount() const {
    if (!badPixels_) return 0;
    return std::count_if(badPixels_->begin(), badPixels_->end(), [](uint8_t v) { return v != 0; });
}

void Calibration::setDark(std::optional<std::vector<float>> dark) {
    checkLength(dark, sampleCount_);
    dark_ = std::move(dark);
}

void Calibration::setFlat(std::optional<std::vector<float>> flat) {
    checkLength(flat, sampleCount_);
    flat_ = std::move(flat);
}

void Calibration::setBadPixels(std::optional<std::vector<uint8_t>> map) {
    checkLength(map, sampleCount_);
    badPixels_ = std::move(map);
}

bool Calibration::badPixelShareUsable() const {
    return static_cast<double>(badPixelCount()) <= maxBadPixelShare * static_cast<double>(sampleCount_);
}

bool Calibration::contentsUsable() const {
    if (dark_ && !std::all_of(dark_->begin(), dark_->end(), [](float v) { return v >= 0.0f && v <= 1.0f; }))
        return false;
    if (flat_) {
        if (!std::all_of(flat_->begin(), flat_->end(), [](float v) { return std::isfinite(v); })) return false;
        if (std::none_of(flat_->begin(), flat_->end(), [](float v) { return v > flatFloor; })) return false;
    }
    return badPixelShareUsable();
}

bool Calibration::fits(int64_t width, int64_t height, int64_t planes) const {
    return width == width_ && height == height_ && planes == planes_;
}

bool Calibration::fits(const FrameSource& source) const {
    return fits(source.width(), source.height(), fennik::planes(source.effectiveColor()));
}

// MARK: Building

std::shared_ptr<Calibration> Calibration::build(const std::shared_ptr<FrameSource>& dark,
                                                const std::shared_ptr<FrameSource>& flat,
                                                const std::shared_ptr<FrameSource>& flatDark, bool detectBadPixels,
                                                float hotSigma, const std::function<bool()>& keepGoing) {
    if (!dark && !flat) throw FennikError(L("Kein Dark oder Flat angegeben"));
    const FrameSource& reference = dark ? *dark : *flat;
    const int64_t planes = fennik::planes(reference.effectiveColor());
    for (const auto* source : {dark.get(), flat.get(), flatDark.get()}) {
        if (!source) continue;
        if (source->width() != reference.width() || source->height() != reference.height() ||
            fennik::planes(source->effectiveColor()) != planes)
            throw FennikError(L("Kalibrierbilder haben unterschiedliche Größen"));
    }
    auto calibration = std::make_shared<Calibration>(reference.width(), reference.height(), planes);
    if (dark) calibration->setDark(average(*dark, 256, {}, keepGoing));
    if (flat) {
        std::vector<float> f = average(*flat, 256, {}, keepGoing);
        if (flatDark) {
            const std::vector<float> fd = average(*flatDark, 256, {}, keepGoing);
            for (size_t k = 0; k < f.size(); ++k) f[k] -= fd[k];
        }
        calibration->setFlat(normaliseFlat(std::move(f), calibration->width(), calibration->height(), planes,
                                           isBayer(flat->effectiveColor())));
    }
    if (keepGoing && !keepGoing()) throw CancellationError();
    if (detectBadPixels) calibration->setBadPixels(calibration->detectBadPixels(hotSigma));
    // Averages of raw samples lie on the working scale and a normalised flat
    // has values about 1, so only the map can be unusable here.
    if (!calibration->badPixelShareUsable()) {
        const double share = 100.0 * static_cast<double>(calibration->badPixelCount()) /
                             static_cast<double>(calibration->sampleCount());
        throw FennikError(L("Zu viele Fehlpixel erkannt (%@ %) – Dark und Flat prüfen", fixedText(share, 0)));
    }
    return calibration;
}

std::vector<float> Calibration::average(FrameSource& source, int maxFrames,
                                        const std::function<void(double)>& progress,
                                        const std::function<bool()>& keepGoing) {
    const int64_t planes = fennik::planes(source.effectiveColor());
    const int bytesPerSample = source.bytesPerSample() == 1 ? 1 : 2;
    auto count = checkedProduct({int64_t(source.width()), int64_t(source.height()), planes});
    auto sampleBytes = count ? checkedMul(*count, bytesPerSample) : std::nullopt;
    if (!sampleBytes) throw std::invalid_argument("capture size out of range");
    const size_t n = size_t(*count);
    std::vector<double> sums(n, 0.0);
    // A colour override may ask for more samples than a raw frame holds; the
    // missing ones read as zero.
    std::vector<uint8_t> frame(size_t(std::max(*sampleBytes, std::max<int64_t>(source.frameByteCount(), 0))), 0);
    const int frames = std::max(0, std::min(maxFrames, source.frameCount()));
    const bool bigEndian = source.bigEndianSamples();
    for (int f = 0; f < frames; ++f) {
        if (keepGoing && !keepGoing()) throw CancellationError();
        // A frame that cannot be read whole would darken the master: the
        // build stops rather than average it.
        if (!source.readFrame(f, frame.data())) {
            const std::filesystem::path& url = source.url();
            const std::string name = url.has_filename() ? url.filename().string() : url.string();
            throw FennikError(L("Frame %@ von %@ nicht lesbar", intText(f + 1), name));
        }
        IOStats::add(source.frameByteCount());
        const uint8_t* bytes = frame.data();
        tbb::parallel_for(tbb::blocked_range<size_t>(0, n, 1 << 16), [&](const tbb::blocked_range<size_t>& r) {
            if (bytesPerSample == 1) {
                for (size_t k = r.begin(); k < r.end(); ++k) sums[k] += bytes[k];
            } else if (bigEndian) {
                for (size_t k = r.begin(); k < r.end(); ++k) sums[k] += (unsigned(bytes[2 * k]) << 8) | bytes[2 * k + 1];
            } else {
                for (size_t k = r.begin(); k < r.end(); ++k) sums[k] += (unsigned(bytes[2 * k + 1]) << 8) | bytes[2 * k];
            }
        });
        if (progress) progress(double(f + 1) / frames);
    }
    const double s = bytesPerSample == 1 ? 1.0 / 255.0 : 1.0 / 65535.0;
    const double factor = s / std::max(1, frames);
    std::vector<float> mean(n);
    for (size_t k = 0; k < n; ++k) mean[k] = float(factor * sums[k]);
    return mean;
}

std::vector<float> Calibration::normaliseFlat(std::vector<float> values, int64_t width, int64_t height,
                                              int64_t planes, bool bayer) {
    auto count = checkedProduct({width, height, planes});
    if (!count || planes < 1 || int64_t(values.size()) != *count)
        throw std::invalid_argument("flat of the wrong size");
    const int64_t rowLength = width * planes;
    auto phaseOf = [&](int64_t y, int64_t c) -> int {
        return bayer ? int(2 * (y % 2) + (c % 2)) : int(c % planes);
    };
    std::vector<double> sum(size_t(bayer ? 4 : planes), 0.0);
    std::vector<int64_t> n(sum.size(), 0);
    const int64_t y0 = height / 10, y1 = height - height / 10;
    const int64_t c0 = rowLength / 10, c1 = rowLength - rowLength / 10;
    for (int64_t y = y0; y < y1; ++y)
        for (int64_t c = c0; c < c1; ++c) {
            const int p = phaseOf(y, c);
            sum[size_t(p)] += values[size_t(y * rowLength + c)];
            ++n[size_t(p)];
        }
    std::vector<float> mean(sum.size());
    for (size_t p = 0; p < sum.size(); ++p) mean[p] = n[p] > 0 ? float(sum[p] / double(n[p])) : 1.0f;
    for (int64_t y = 0; y < height; ++y)
        for (int64_t c = 0; c < rowLength; ++c) {
            float& v = values[size_t(y * rowLength + c)];
            const float m = mean[size_t(phaseOf(y, c))];
            v = m > 0.0f ? v / m : 1.0f;
        }
    return values;
}

std::vector<uint8_t> Calibration::detectBadPixels(float hotSigma) const {
    std::vector<uint8_t> map(size_t(sampleCount_), 0);
    if (dark_ && !dark_->empty()) {
        // How far each sample stands above its local level: a glow or a
        // gradient of the dark is no hot pixel, it is subtracted with the dark.
        const std::vector<float>& d = *dark_;
        std::vector<float> excess = localLevel(d, width_, height_, planes_);
        for (size_t k = 0; k < d.size(); ++k) excess[k] = d[k] - excess[k];
        const size_t stride = std::max<size_t>(1, excess.size() / 200000);
        std::vector<float> taken;
        taken.reserve(excess.size() / stride + 1);
        for (size_t i = 0; i < excess.size(); i += stride)
            if (!std::isnan(excess[i])) taken.push_back(excess[i]);
        if (!taken.empty()) {
            auto middle = taken.begin() + long(taken.size() / 2);
            std::nth_element(taken.begin(), middle, taken.end());
            const float median = *middle;
            std::vector<float> deviations;
            deviations.reserve(taken.size());
            for (float v : taken) {
                const float dev = std::fabs(v - median);
                if (!std::isnan(dev)) deviations.push_back(dev);
            }
            float mad = 0.0f;
            if (!deviations.empty()) {
                auto mid = deviations.begin() + long(deviations.size() / 2);
                std::nth_element(deviations.begin(), mid, deviations.end());
                mad = *mid;
            }
            const float threshold = median + hotSigma * std::fmax(1.4826f * mad, 0.000001f);
            for (size_t k = 0; k < excess.size(); ++k)
                if (excess[k] > threshold) map[k] = 1;
        }
    }
    if (flat_ && !flat_->empty()) {
        // Dead or stuck samples against the local flat: vignetting and dust
        // shadows are smooth and the division by the flat corrects them.
        // Without a positive local level a sample is judged by its own value.
        // A large unlit area (the corners outside an image circle) gets no
        // light in the captures either: it is left to the division's floor,
        // whatever the noise in it, and not marked.
        const std::vector<float>& f = *flat_;
        const std::vector<float> level = localLevel(f, width_, height_, planes_);
        const std::vector<uint8_t> unlit = unlitAreas(level, width_ * planes_, height_);
        for (size_t k = 0; k < f.size(); ++k) {
            if (unlit[k] != 0) continue;
            const float ratio = level[k] > 0.0f ? f[k] / level[k] : f[k];
            if (ratio < 0.5f || ratio > 1.5f) map[k] = 1;
        }
    }
    return map;
}

// MARK: The calibration file

void Calibration::save(const std::filesystem::path& url) const {
    nlohmann::json header = {
        {"width", width_},          {"height", height_},        {"planes", planes_},
        {"hasDark", dark_.has_value()}, {"hasFlat", flat_.has_value()}, {"hasBad", badPixels_.has_value()},
    };
    const std::string json = header.dump();
    std::vector<std::byte> out;
    int64_t total = fixedHeadLength + int64_t(json.size());
    if (dark_) total += 4 * sampleCount_;
    if (flat_) total += 4 * sampleCount_;
    if (badPixels_) total += sampleCount_;
    out.reserve(size_t(total));
    const auto* m = reinterpret_cast<const std::byte*>(magic.data());
    out.insert(out.end(), m, m + magic.size());
    appendU32(out, uint32_t(json.size()));
    const auto* j = reinterpret_cast<const std::byte*>(json.data());
    out.insert(out.end(), j, j + json.size());
    if (dark_) appendFloats(out, *dark_);
    if (flat_) appendFloats(out, *flat_);
    if (badPixels_) {
        const auto* b = reinterpret_cast<const std::byte*>(badPixels_->data());
        out.insert(out.end(), b, b + badPixels_->size());
    }
    writeFileAtomically(url, out);
}

std::shared_ptr<Calibration> Calibration::load(const std::filesystem::path& url) {
    // Through the readers' guard: a FIFO named *.qvcal must not wait for a
    // writer forever, and only a regular file is read.
    File file{openForReading(url), url};
    if (file.fd < 0) file.fail(errno);
    const std::optional<int64_t> regularSize = regularFileSize(file.fd);
    if (!regularSize) throw FennikError(L("Keine Ombrix-Kalibrierdatei"));
    const int64_t size = *regularSize;

    // The fixed head: magic and header length.
    std::array<unsigned char, fixedHeadLength> head{};
    if (size <= fixedHeadLength || !file.read(head.data(), head.size(), 0) ||
        std::memcmp(head.data(), magic.data(), magic.size()) != 0)
        throw FennikError(L("Keine Ombrix-Kalibrierdatei"));
    const uint32_t headerLength =
        uint32_t(head[8]) | (uint32_t(head[9]) << 8) | (uint32_t(head[10]) << 16) | (uint32_t(head[11]) << 24);
    if (headerLength > maxHeaderLength || !rangeFits(fixedHeadLength, headerLength, size)) damaged();

    std::string json(headerLength, '\0');
    if (!file.read(json.data(), json.size(), fixedHeadLength)) damaged();
    Header h;
    try {
        const nlohmann::json header = nlohmann::json::parse(json);
        h.width = integerField(header, "width");
        h.height = integerField(header, "height");
        h.planes = integerField(header, "planes");
        h.hasDark = header.at("hasDark").get<bool>();
        h.hasFlat = header.at("hasFlat").get<bool>();
        h.hasBad = header.at("hasBad").get<bool>();
    } catch (const nlohmann::json::exception& e) {
        // Malformed JSON, a missing key, a wrong type or a number beyond
        // range: the header is damaged. The library's text quotes the
        // header (up to a megabyte of it) and is cut.
        throw FennikError(L("Kalibrierdatei beschädigt: %@", excerpt(e.what())));
    }

    // No capture has an empty frame or samples per pixel other than 1 or 3.
    if (h.width < 1 || h.height < 1 || (h.planes != 1 && h.planes != 3)) damaged();
    auto count = checkedProduct({h.width, h.height, h.planes});
    auto floatBytes = count ? checkedMul(*count, 4) : std::nullopt;
    if (!floatBytes) damaged();
    auto calibration = std::make_shared<Calibration>(h.width, h.height, h.planes);

    int64_t position = fixedHeadLength + headerLength;
    auto take = [&](int64_t bytes, void* into) {
        if (!rangeFits(position, bytes, size)) damaged();
        if (!file.read(into, size_t(bytes), position)) damaged();
        position += bytes;
    };
    auto takeFloats = [&] {
        if (!rangeFits(position, *floatBytes, size)) damaged();  // before allocating
        std::vector<float> values(static_cast<size_t>(*count));
        take(*floatBytes, values.data());
        if constexpr (std::endian::native == std::endian::big) {
            for (float& v : values) v = std::bit_cast<float>(__builtin_bswap32(std::bit_cast<uint32_t>(v)));
        }
        return values;
    };
    if (h.hasDark) calibration->setDark(takeFloats());
    if (h.hasFlat) calibration->setFlat(takeFloats());
    if (h.hasBad) {
        if (!rangeFits(position, *count, size)) damaged();
        std::vector<uint8_t> map(static_cast<size_t>(*count));
        take(*count, map.data());
        calibration->setBadPixels(std::move(map));
    }
    // Samples that calibrate to nonsense (not numbers, a dark beyond full
    // scale, a flat of nothing but the floor, a map of almost every pixel)
    // would stack a plainly wrong image without a word.
    if (!calibration->contentsUsable()) damaged();
    return calibration;
}

} // namespace fennik
