// Capture sidecars: found beside a capture and read as parsed; the raw pairs
// are trimmed; every FITS keyword fits its card, a number's card reads back as
// the keyword's number (which may be written in a shorter form than the
// keyword's text) and that within its printed digits of the parsed value,
// texts printable and quoted.

#include "Fuzz/FuzzSupport.hpp"

#include "Files/CaptureMetadata.hpp"
#include "Files/FITS.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

using namespace fennik;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool trimmed(const std::string& s) { return s.empty() || (!isSpace(s.front()) && !isSpace(s.back())); }

// The value field of a card: from column 11 up to its comment, trimmed.
std::string cardValue(const std::string& card) {
    const size_t end = std::min(card.find(" / ", 10), card.size());
    std::string field = card.substr(10, end - 10);
    while (!field.empty() && field.back() == ' ') field.pop_back();
    const size_t first = field.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : field.substr(first);
}

// A number card: its value field is one number, the same number as the
// keyword's text, and that reads back as `x` within half of its last
// printed digit.
void checkNumber(const std::string& card, const std::string& value, double x, double halfDigit) {
    const std::string field = cardValue(card);
    FUZZ_CHECK(!field.empty());
    char* end = nullptr;
    const double inCard = std::strtod(field.c_str(), &end);
    FUZZ_CHECK(end == field.c_str() + field.size());
    const double back = std::strtod(value.c_str(), nullptr);
    FUZZ_CHECK(inCard == back);
    FUZZ_CHECK(std::isfinite(back) && std::fabs(back - x) <= halfDigit * 1.000001 + std::fabs(x) * 1e-15);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto meta = CaptureMetadata::parse(text);
    for (const auto& [key, value] : meta.raw) {
        FUZZ_CHECK(trimmed(key) && trimmed(value) && key.find('=') == std::string::npos);
    }

    for (const auto& k : meta.fitsKeywords()) {
        const std::string card = fitsCard(k.key, k.value, k.comment);
        FUZZ_CHECK(card.size() == 80);
        if (k.key == "EXPTIME") checkNumber(card, k.value, *meta.exposureMs / 1000, 5e-7);
        else if (k.key == "GAIN") checkNumber(card, k.value, *meta.gain, 5e-3);
        else if (k.key == "CCD-TEMP") checkNumber(card, k.value, *meta.temperatureC, 5e-3);
        else if (k.key == "XBINNING") checkNumber(card, k.value, double(*meta.binning), 0.5);
        else {
            FUZZ_CHECK(k.value.size() >= 2 && k.value.size() <= 68 && k.value.front() == '\'' && k.value.back() == '\'');
            for (char c : k.value) FUZZ_CHECK(c >= 32 && c <= 126);
        }
    }

    // The same text beside a capture is found and read alike (for ASCII
    // text; other bytes may be taken as ISO Latin-1).
    const auto dir = fuzz::freshFolder("capture");
    fuzz::writeFile(dir / "cap.CameraSettings.txt", data, size);
    const auto loaded = CaptureMetadata::load(dir / "cap.ser");
    FUZZ_CHECK(loaded.has_value());
    bool ascii = true;
    for (size_t i = 0; i < size; ++i) ascii = ascii && data[i] < 0x80;
    if (ascii) FUZZ_CHECK(*loaded == meta);
    return 0;
}
