// Observation dates of folder frames: a text that parses is a date and time
// of the years 1 … 9999, and the date written back as text parses to the same
// time (to the millisecond).

#include "Fuzz/FuzzSupport.hpp"

#include "Basics/Date.hpp"
#include "Files/ImageSequenceReader.hpp"

#include <cmath>

using namespace fennik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto date = ImageSequenceReader::parseDate(text);
    if (!date) return 0;
    FUZZ_CHECK(text.find('T') != std::string_view::npos && text.find(':') != std::string_view::npos);
    const auto written = isoDateText(*date, true);
    FUZZ_CHECK(written.has_value());
    const auto back = ImageSequenceReader::parseDate(*written);
    FUZZ_CHECK(back.has_value());
    // Half a millisecond of rounding, plus the resolution of the seconds
    // themselves (about 8 µs for the first centuries).
    const double t = unixSeconds(*date);
    const double resolution = std::nextafter(std::fabs(t), INFINITY) - std::fabs(t);
    FUZZ_CHECK(std::fabs(unixSeconds(*back) - t) <= 0.0005 + 4 * resolution + 1e-9);
    return 0;
}
