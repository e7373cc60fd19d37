#include "Files/CaptureMetadata.hpp"

#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"
#include "Files/ReadOnlyFile.hpp"

#include <cerrno>
#include <cmath>
#include <unistd.h>

namespace fennik {

namespace {

// A camera-settings file is a few kilobytes; anything this large beside a
// capture is some other text and is not read into memory.
constexpr int64_t maxSidecarBytes = 4 * 1024 * 1024;

// Length of the white-space or line-break character that starts `s`, or 0.
// Covers ASCII blanks and line breaks, the Unicode space separators and the
// Unicode line and paragraph separators.
size_t leadingSpaceLength(std::string_view s) {
    if (s.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    if (s.size() >= 2 && c0 == 0xC2) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        if (c1 == 0x85 || c1 == 0xA0) return 2; // NEL, no-break space
    }
    if (s.size() >= 3) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        const auto c2 = static_cast<unsigned char>(s[2]);
        if (c0 == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3; // U+1680
        if (c0 == 0xE2 && c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) {
            return 3; // U+2000…U+200A, U+2028, U+2029, U+202F
        }
        if (c0 == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3; // U+205F
        if (c0 == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3; // U+3000
    }
    return 0;
}

// Length of the white-space character that ends `s`, or 0. Every byte
// sequence that leadingSpaceLength accepts begins with a lead byte, so a
// matching tail is always a whole character.
size_t trailingSpaceLength(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        if (leadingSpaceLength(s.substr(s.size() - len)) == len) return len;
    }
    return 0;
}

std::string_view trimmed(std::string_view s) {
    while (size_t n = leadingSpaceLength(s)) s.remove_prefix(n);
    while (size_t n = trailingSpaceLength(s)) s.remove_suffix(n);
    return s;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool endsWith(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// An optional sign, digits, optionally a full stop and digits, at the start
// of the trimmed text (a comma counts as the full stop).
std::optional<double> numberRule(std::string_view value) {
    std::string t(trimmed(value));
    for (char& c : t) {
        if (c == ',') c = '.';
    }
    size_t i = 0;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t firstDigit = i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == firstDigit) return std::nullopt;
    if (i + 1 < t.size() && t[i] == '.' && isDigit(t[i + 1])) {
        ++i;
        while (i < t.size() && isDigit(t[i])) ++i;
    }
    auto v = parseDouble(std::string_view(t).substr(0, i));
    if (!v || !std::isfinite(*v)) return std::nullopt;
    return v;
}

// Exposure in milliseconds: "12.5 ms", "250 µs", "0.02s" or a bare number
// (milliseconds).
std::optional<double> exposureRule(std::string_view value) {
    std::string_view v = trimmed(value);
    const std::string lower = asciiLowercased(v);
    std::optional<double> ms;
    if (endsWith(lower, "ms")) {
        ms = numberRule(v.substr(0, v.size() - 2));
    } else if (endsWith(lower, "\xC2\xB5s") || endsWith(lower, "\xCE\xBCs")) { // micro sign, Greek mu
        auto us = numberRule(v.substr(0, v.size() - 3));
        if (us) ms = *us / 1000.0;
    } else if (endsWith(lower, "us")) {
        auto us = numberRule(v.substr(0, v.size() - 2));
        if (us) ms = *us / 1000.0;
    } else if (endsWith(lower, "s")) {
        auto s = numberRule(v.substr(0, v.size() - 1));
        if (s) ms = *s * 1000.0;
    } else {
        ms = numberRule(v);
    }
    if (ms && !std::isfinite(*ms)) return std::nullopt;
    return ms;
}

// Degrees Celsius: the degree sign and the letter C are dropped first.
std::optional<double> temperatureRule(std::string_view value) {
    std::string_view v = trimmed(value);
    std::string cleaned;
    cleaned.reserve(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (v.substr(i, 2) == "\xC2\xB0") { // °
            ++i;
            continue;
        }
        if (v[i] == 'C' || v[i] == 'c') continue;
        cleaned.push_back(v[i]);
    }
    return numberRule(cleaned);
}

// A binning factor: the number truncated toward zero. Values beyond any
// sensible integer are dropped rather than converted.
std::optional<int64_t> binningRule(std::string_view value) {
    auto v = numberRule(value);
    if (!v) return std::nullopt;
    const double t = std::trunc(*v);
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return std::nullopt;
    return static_cast<int64_t>(t);
}

std::string latin1ToUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        const auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) {
            out.push_back(ch);
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
    return out;
}

// The whole content of a regular file of sane size, or nothing.
std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
    // A FIFO of that name cannot hang the caller.
    int fd = openForReading(path);
    if (fd < 0) return std::nullopt;
    const std::optional<int64_t> size = regularFileSize(fd);
    if (!size || *size < 0 || *size > maxSidecarBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<size_t>(*size));
    size_t done = 0;
    bool failed = false;
    while (done < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failed = true;
            break;
        }
        if (n == 0) break; // the file shrank while reading: keep what arrived
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    if (failed) return std::nullopt;
    bytes.resize(done);
    return bytes;
}

// The text of a sidecar file: UTF-8 when it is valid UTF-8, else ISO Latin-1.
std::optional<std::string> readSidecarText(const std::filesystem::path& path) {
    auto bytes = readSmallFile(path);
    if (!bytes) return std::nullopt;
    if (decodeUTF8Lossy(*bytes) == *bytes) return bytes;
    return latin1ToUTF8(*bytes);
}

} // namespace

std::vector<std::filesystem::path> CaptureMetadata::sidecarCandidates(const std::filesystem::path& captureURL) {
    // A folder given as "…/frames/" still names the folder "frames".
    std::string s = captureURL.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    const std::filesystem::path url(s);
    const std::string name = url.filename().native();
    const std::string base = url.stem().native();
    if (name.empty() || base.empty() || name == "/") return {};
    const std::filesystem::path dir = url.parent_path();
    return {dir / (base + ".CameraSettings.txt"), dir / (base + ".txt"), dir / (name + ".txt")};
}

std::optional<CaptureMetadata> CaptureMetadata::load(const std::filesystem::path& captureURL) {
    for (const auto& candidate : sidecarCandidates(captureURL)) {
        if (auto text = readSidecarText(candidate)) return parse(*text);
    }
    return std::nullopt;
}

CaptureMetadata CaptureMetadata::parse(std::string_view text) {
    CaptureMetadata m;
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3); // byte-order mark
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trimmed(text.substr(start, end - start));
        start = end + 1;
        if (line.empty()) continue;

        if (line.front() == '[' && line.back() == ']' && line.size() >= 2) {
            m.camera = std::string(line.substr(1, line.size() - 2));
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string key(trimmed(line.substr(0, eq)));
        const std::string value(trimmed(line.substr(eq + 1)));
        m.raw[key] = value;

        if (key == "Camera") {
            m.camera = value;
        } else if (key == "Exposure" || key == "Shutter") {
            m.exposureMs = exposureRule(value);
        } else if (key == "Gain") {
            m.gain = numberRule(value);
        } else if (key == "Temperature" || key == "Sensor temperature") {
            m.temperatureC = temperatureRule(value);
        } else if (key == "Filter") {
            m.filter = value;
        } else if (key == "Profile" || key == "Object") {
            m.object = value;
        } else if (key == "Binning") {
            m.binning = binningRule(value);
        }
    }
    return m;
}

std::string CaptureMetadata::fitsText(std::string_view text) {
    // Printable ASCII only, at most 66 characters; the quotes inside are
    // doubled once, by fitsCard, which also keeps a doubled pair whole when
    // it cuts the value to fit.
    constexpr size_t maxInner = 66;
    std::string inner;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 32 || c > 126) continue;
        if (inner.size() == maxInner) break;
        inner.push_back(ch);
    }
    return "'" + inner + "'";
}

std::vector<CaptureMetadata::FITSKeyword> CaptureMetadata::fitsKeywords() const {
    std::vector<FITSKeyword> cards;
    if (exposureMs) cards.push_back({"EXPTIME", fixedText(*exposureMs / 1000.0, 6), "Exposure time (seconds)"});
    if (gain) cards.push_back({"GAIN", fixedText(*gain, 2), "Camera gain"});
    if (temperatureC) cards.push_back({"CCD-TEMP", fixedText(*temperatureC, 2), "Sensor temperature (Celsius)"});
    if (filter) cards.push_back({"FILTER", fitsText(*filter), "Filter name"});
    if (object) cards.push_back({"OBJECT", fitsText(*object), "Target object"});
    if (binning) cards.push_back({"XBINNING", intText(*binning), "Horizontal binning"});
    if (camera) cards.push_back({"INSTRUME", fitsText(*camera), "Instrument name"});
    return cards;
}

} // namespace fennik
