#pragma once
// Every processing choice of one run, as one copyable record. The same record
// is the JSON body of remembered settings, presets and session files, and
// travels inside the advisor's summary; toJSON / fromJSON below are the one
// codec all of them use.

#include "Engine/DebayerMethod.hpp"
#include "Engine/Planet.hpp"
#include "Engine/WhiteBalanceMode.hpp"
#include "Files/OutputFormat.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace fennik {

// The most stacking percentages one run makes (the first of a longer list).
inline constexpr size_t maxStackPercents = 100;

struct StackSettings {
    // Global alignment: by the disc centroid (planets) or by phase correlation
    // (Moon and Sun). The raw value is its JSON form.
    enum class AlignMode { planet, surface };

    AlignMode alignMode = AlignMode::planet;
    int64_t noiseRobust = 3;          // binning factor of the quality image
    double referencePercent = 10.0;   // percent of usable frames in the reference
    int64_t apSize = 64;              // alignment-point box side, pixels
    float apMinBrightness = 0.12f;    // fraction of the brightest 4 × 4 block
    int64_t searchRadius = 6;         // local search radius, pixels
    std::vector<double> stackPercents = {50.0}; // one stack per entry; empty stacks as [50]
    float scale = 1.0f;               // output scale (drizzle when above 1)
    bool localQuality = true;         // select frames per alignment point
    int64_t firstFrame = 0;           // first frame of the range; negative counts as 0
    int64_t lastFrame = -1;           // last frame, inclusive; negative: the last of the capture
    std::vector<OutputFormat> outputFormats = {OutputFormat::fits32, OutputFormat::xisf32, OutputFormat::tiff16};
    DebayerMethod debayer = DebayerMethod::malvar;
    bool autoCrop = true;             // planet mode: crop to the object
    bool alignRGB = true;             // register red and blue onto green
    bool drizzle = true;              // use pixfrac when scale > 1
    float pixfrac = 0.7f;             // drizzle drop size
    float sigmaClip = 0.0f;           // kappa of sigma clipping; 0 is off
    int64_t apLevels = 2;             // 2 or more: a second level of half-size points
    bool derotate = false;
    Planet planet = Planet::jupiter;
    double rotationPeriodH = 9.9279;  // used when planet is custom
    std::optional<double> derotPoleAngle; // degrees; absent: measured
    double subEarthLat = 0.0;         // degrees
    WhiteBalanceMode whiteBalance = WhiteBalanceMode::off;
    float wbRed = 1.0f;
    float wbBlue = 1.0f;

    // All 27 fields equal (numbers by numeric equality, lists in order).
    bool operator==(const StackSettings&) const = default;

    // The JSON object with one member per field, named like the field.
    // Enumerations are their raw values; 32-bit floats are written in their
    // shortest form (0.12, not 0.11999999731779099); derotPoleAngle only when
    // present. A NaN or infinite number cannot be written as JSON: that throws
    // nlohmann::json::type_error naming the member.
    nlohmann::json toJSON() const;

    // Lenient decoding: `json` must be an object (else nlohmann::json::type_error);
    // then every member on its own takes the field's default when it is missing,
    // null, or not readable as the field's type (wrong JSON type, a fraction or
    // out-of-range number for an integer, a number beyond the 32-bit range for
    // a float, an unknown enumeration text, a list with any unreadable element).
    // Unknown members are ignored.
    static StackSettings fromJSON(const nlohmann::json& json);
    // The same, also counting the members it took (present and readable as
    // their field's type): an object of which it takes none holds no settings.
    static StackSettings fromJSON(const nlohmann::json& json, size_t& membersRead);

    // A copy with every value held to a range the passes can use safely; the
    // record itself keeps what was stored. NaN takes the field's default before
    // clamping. Ranges (where the settings advisor limits a value, its range):
    //
    //   field             processing range
    //   noiseRobust       1 … 8
    //   referencePercent  1 … 50
    //   apSize            16 … 256
    //   apMinBrightness   0.01 … 0.6
    //   searchRadius      2 … 24
    //   stackPercents     each 0.01 … 100 (the stacking panel takes any value above 0,
    //                     so small fractions of long captures stay possible);
    //                     at most 100 entries (the first kept);
    //                     order and duplicates kept; empty stays empty (stacked as 50)
    //   scale             1 … 3 (not snapped to the picker's steps)
    //   firstFrame        0 or more
    //   lastFrame         any negative value becomes −1 (the last frame)
    //   outputFormats     repeated formats dropped (the first kept)
    //   pixfrac           0.1 … 1
    //   sigmaClip         below 1: 0 (off); else 1.5 … 4
    //   apLevels          1 … 2 (every value from 2 up means two levels)
    //   rotationPeriodH   0 … 100000 h (a period up to 0.5 h stays invalid and is
    //                     reported by the derotation measurement)
    //   derotPoleAngle    not finite: absent (measured)
    //   subEarthLat       −90 … 90
    //   wbRed, wbBlue     0.1 … 10 (the range of the automatic gains)
    //   enumerations and switches as they are
    StackSettings clampedForProcessing() const;
};

// "planet", "surface".
std::string_view rawValue(StackSettings::AlignMode mode);
// Exact, case-sensitive; anything else gives nothing.
std::optional<StackSettings::AlignMode> alignModeFromRaw(std::string_view raw);
inline constexpr StackSettings::AlignMode allAlignModes[] = {StackSettings::AlignMode::planet,
                                                             StackSettings::AlignMode::surface};

// nlohmann::json conversions: `json j = settings;`, `j.get<StackSettings>()`.
// The align mode's JSON form is its raw value; an unknown text throws
// nlohmann::json::type_error (inside StackSettings decoding it falls back to
// the default instead).
void to_json(nlohmann::json& json, StackSettings::AlignMode mode);
void from_json(const nlohmann::json& json, StackSettings::AlignMode& mode);
void to_json(nlohmann::json& json, const StackSettings& settings);
void from_json(const nlohmann::json& json, StackSettings& settings);

} // namespace fennik
