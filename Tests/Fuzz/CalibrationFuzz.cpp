// Calibration files: a file that loads holds exactly the masters stored in
// its bytes, and masters that can calibrate; saved and loaded again it gives
// the same masters.

#include "Fuzz/FuzzSupport.hpp"

#include "Basics/FennikError.hpp"
#include "Engine/Calibration.hpp"

#include <nlohmann/json.hpp>

#include <cstring>
#include <memory>
#include <system_error>

using namespace fennik;

namespace {

// Returns nullptr when loading throws a FennikError, a JSON exception or a system_error, so the
// fuzz target rejects such inputs; any other exception still escapes.
std::shared_ptr<Calibration> load(const std::filesystem::path& path) {
    try {
        return Calibration::load(path);
    } catch (const FennikError&) {
    } catch (const nlohmann::json::exception&) {
    } catch (const std::system_error&) {
    }
    return nullptr;
}

// The arrays equal, bit for bit (NaN included).
template <typename T>
bool sameBytes(const std::optional<std::vector<T>>& a, const std::optional<std::vector<T>>& b) {
    // Two absent arrays count as equal; present arrays must match in length before memcmp compares
    // their bytes.
    if (a.has_value() != b.has_value()) return false;
    return !a || (a->size() == b->size() && std::memcmp(a->data(), b->data(), a->size() * sizeof(T)) == 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::inputFile("c.qvcal", data, size);
    const auto cal = load(path);
    if (!cal) return 0;
    // A loaded file must start with the 8-byte magic and a 4-byte header length, so it needs more
    // than 12 bytes.
    FUZZ_CHECK(size > 12 && std::memcmp(data, "QVCAL001", 8) == 0);
    // The header length is little-endian: bytes 10 00 00 00 give 16.
    const uint32_t headerLength = uint32_t(data[8]) | uint32_t(data[9]) << 8 | uint32_t(data[10]) << 16 |
                                  uint32_t(data[11]) << 24;
    // The JSON header fills the headerLength bytes right after the length field.
    const auto header = nlohmann::json::parse(data + 12, data + 12 + headerLength);
    FUZZ_CHECK(header.at("width").get<int64_t>() == cal->width());
    FUZZ_CHECK(header.at("height").get<int64_t>() == cal->height());
    FUZZ_CHECK(header.at("planes").get<int64_t>() == cal->planes());
    // For example, a 4 by 3 image with 1 plane holds 12 samples.
    FUZZ_CHECK(cal->sampleCount() == cal->width() * cal->height() * cal->planes());
    const auto n = static_cast<size_t>(cal->sampleCount());

    // The masters are the file's bytes after the header, in order.
    size_t at = 12 + headerLength;
    // Each call advances at, so the dark, flat and bad-pixel calls must keep the file's order.
    const auto take = [&](bool present, const auto& array, size_t bytesPerValue) {
        FUZZ_CHECK(array.has_value() == present);
        if (!present) return;
        // The bounds check comes before memcmp so the comparison stays inside the input.
        FUZZ_CHECK(array->size() == n && at + n * bytesPerValue <= size);
        // With zero samples the memcmp is skipped.
        FUZZ_CHECK(n == 0 || std::memcmp(array->data(), data + at, n * bytesPerValue) == 0);
        at += n * bytesPerValue;
    };
    take(header.at("hasDark").get<bool>(), cal->dark(), 4);
    take(header.at("hasFlat").get<bool>(), cal->flat(), 4);
    take(header.at("hasBad").get<bool>(), cal->badPixels(), 1);
    // Bad-pixel bytes count when nonzero: 0, 2, 1 gives 2.
    int64_t marked = 0;
    if (cal->badPixels())
        for (uint8_t b : *cal->badPixels()) marked += b != 0;
    FUZZ_CHECK(cal->badPixelCount() == marked);
    // What loads can calibrate.
    FUZZ_CHECK(cal->contentsUsable());

    // A fresh folder keeps earlier outputs from being read back.
    const auto saved = fuzz::freshFolder("out") / "c.qvcal";
    cal->save(saved);
    const auto again = load(saved);
    FUZZ_CHECK(again != nullptr);
    FUZZ_CHECK(again->width() == cal->width() && again->height() == cal->height() && again->planes() == cal->planes());
    FUZZ_CHECK(sameBytes(again->dark(), cal->dark()) && sameBytes(again->flat(), cal->flat()) &&
               sameBytes(again->badPixels(), cal->badPixels()));
    return 0;
}
