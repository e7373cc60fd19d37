/*
 * Encodes StackSettings as JSON, decodes it leniently, and makes a clamped copy for the processing
 * passes. toJSON writes each field under its own name and refuses non-finite numbers. fromJSON
 * starts from the defaults and lets take overwrite one field per member that is present and
 * readable, counting those it takes. The nlohmann to_json/from_json hooks route to these two,
 * except that the align mode's own hooks decode strictly. clampedForProcessing works on the record
 * alone and never touches JSON.
 */
#include "Engine/StackSettings.hpp"

#include "Basics/JSONNumbers.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace fennik {

using nlohmann::json;

// Any value other than surface gives "planet".
std::string_view rawValue(StackSettings::AlignMode mode) {
    return mode == StackSettings::AlignMode::surface ? "surface" : "planet";
}

// Compares against the raw value of each mode in turn, so decoding accepts exactly the texts
// rawValue writes.
std::optional<StackSettings::AlignMode> alignModeFromRaw(std::string_view raw) {
    for (StackSettings::AlignMode m : allAlignModes) {
        if (rawValue(m) == raw) return m;
    }
    return std::nullopt;
}

void to_json(json& j, StackSettings::AlignMode mode) {
    j = std::string(rawValue(mode));
}

// Strict, unlike fromJSON's lenient readers: a non-string or an unknown text throws type_error
// 302, with the value as context.
void from_json(const json& j, StackSettings::AlignMode& mode) {
    if (!j.is_string()) throw json::type_error::create(302, "type must be string, but is " + std::string(j.type_name()), &j);
    auto m = alignModeFromRaw(j.get_ref<const std::string&>());
    if (!m) throw json::type_error::create(302, "unknown alignment mode \"" + j.get<std::string>() + "\"", &j);
    mode = *m;
}

void to_json(json& j, const StackSettings& settings) {
    j = settings.toJSON();
}

void from_json(const json& j, StackSettings& settings) {
    settings = StackSettings::fromJSON(j);
}

namespace {

// ---- encoding ---------------------------------------------------------------

void requireFinite(double v, const char* key) {
    // Both NaN and infinities fail; the error carries the member name but no JSON context.
    if (!std::isfinite(v)) {
        throw json::type_error::create(
            302, std::string("number member \"") + key + "\" is not finite and cannot be written as JSON", nullptr);
    }
}

json doubleValue(double v, const char* key) {
    requireFinite(v, key);
    return v;
}

json floatValue(float v, const char* key) {
    requireFinite(v, key);
    // Floats go through shortestJSONNumber so that 0.12f is written as 0.12 rather than as its
    // widened double digits.
    return shortestJSONNumber(v);
}

// ---- lenient decoding ---------------------------------------------------------
// Each reader gives nothing when the member's value cannot be read as the type.

constexpr auto readInt = jsonInt64;
constexpr auto readDouble = jsonDouble;
constexpr auto readFloat = jsonFloat;

std::optional<bool> readBool(const json& v) {
    // Only a JSON boolean counts; 0, 1 and the texts "true" and "false" are unreadable.
    if (!v.is_boolean()) return std::nullopt;
    return v.get<bool>();
}

template <typename Enum, typename FromRaw>
std::optional<Enum> readEnum(const json& v, FromRaw fromRaw) {
    // A non-string gives nothing, and so does a text that fromRaw does not know.
    if (!v.is_string()) return std::nullopt;
    return fromRaw(v.get_ref<const std::string&>());
}

template <typename T, typename Reader>
std::optional<std::vector<T>> readList(const json& v, Reader read) {
    // All or nothing: one unreadable element rejects the whole list, so the field keeps its
    // default; an empty array is readable and gives an empty list.
    if (!v.is_array()) return std::nullopt;
    std::vector<T> out;
    out.reserve(v.size());
    for (const json& e : v) {
        auto x = read(e);
        if (!x) return std::nullopt;
        out.push_back(*x);
    }
    return out;
}

// The members of a settings object as decoding takes them, with the count of
// those taken.
struct Members {
    // Both are references, to the caller's object and counter, which is why take can increment
    // taken through a const Members.
    const json& object;
    size_t& taken;
};

// Assigns the member's value when present and readable, and counts it; else
// leaves the default.
template <typename T, typename Reader>
void take(const Members& members, const char* key, T& field, Reader read) {
    auto it = members.object.find(key);
    // A null member is handled like a missing one: the default stays and nothing is counted.
    if (it == members.object.end() || it->is_null()) return;
    if (auto value = read(*it)) {
        field = *value;
        // Counted only after a successful read, so a present but unreadable member leaves
        // membersRead unchanged.
        ++members.taken;
    }
}

// ---- clamping -----------------------------------------------------------------

template <typename T>
T clampOr(T v, T fallback, T lo, T hi) {
    // NaN is replaced first because std::clamp compares with <, which is false for NaN, so it
    // would return NaN unchanged; infinities still end at lo or hi.
    if (std::isnan(v)) v = fallback;
    return std::clamp(v, lo, hi);
}

// The lower bound of each stack percentage, which keeps every percentage above 0.
constexpr double minStackPercent = 0.01;

} // namespace

json StackSettings::toJSON() const {
    json j = json::object();
    j["alignMode"] = std::string(rawValue(alignMode));
    j["noiseRobust"] = noiseRobust;
    j["referencePercent"] = doubleValue(referencePercent, "referencePercent");
    j["apSize"] = apSize;
    j["apMinBrightness"] = floatValue(apMinBrightness, "apMinBrightness");
    j["searchRadius"] = searchRadius;
    json percents = json::array();
    // A non-finite entry throws naming stackPercents, without saying which entry.
    for (double p : stackPercents) percents.push_back(doubleValue(p, "stackPercents"));
    j["stackPercents"] = std::move(percents);
    j["scale"] = floatValue(scale, "scale");
    j["localQuality"] = localQuality;
    j["firstFrame"] = firstFrame;
    j["lastFrame"] = lastFrame;
    json formats = json::array();
    for (OutputFormat f : outputFormats) formats.push_back(std::string(rawValue(f)));
    j["outputFormats"] = std::move(formats);
    j["debayer"] = std::string(rawValue(debayer));
    j["autoCrop"] = autoCrop;
    j["alignRGB"] = alignRGB;
    j["drizzle"] = drizzle;
    j["pixfrac"] = floatValue(pixfrac, "pixfrac");
    j["sigmaClip"] = floatValue(sigmaClip, "sigmaClip");
    j["apLevels"] = apLevels;
    j["derotate"] = derotate;
    j["planet"] = std::string(rawValue(planet));
    j["rotationPeriodH"] = doubleValue(rotationPeriodH, "rotationPeriodH");
    // An absent angle writes no member at all, which fromJSON reads back as absent.
    if (derotPoleAngle) j["derotPoleAngle"] = doubleValue(*derotPoleAngle, "derotPoleAngle");
    j["subEarthLat"] = doubleValue(subEarthLat, "subEarthLat");
    j["whiteBalance"] = std::string(rawValue(whiteBalance));
    j["wbRed"] = floatValue(wbRed, "wbRed");
    j["wbBlue"] = floatValue(wbBlue, "wbBlue");
    return j;
}

StackSettings StackSettings::fromJSON(const json& object) {
    size_t membersRead = 0;
    return fromJSON(object, membersRead);
}

StackSettings StackSettings::fromJSON(const json& object, size_t& membersRead) {
    // Reset before the object check, so the caller sees 0 even when the check throws.
    membersRead = 0;
    if (!object.is_object())
        throw json::type_error::create(302, "type must be object, but is " + std::string(object.type_name()), &object);
    const Members j{object, membersRead};
    // Starts from the defaults; each take below is independent, so one bad member never spoils
    // another.
    StackSettings s;
    take(j, "alignMode", s.alignMode, [](const json& v) { return readEnum<AlignMode>(v, alignModeFromRaw); });
    take(j, "noiseRobust", s.noiseRobust, readInt);
    take(j, "referencePercent", s.referencePercent, readDouble);
    take(j, "apSize", s.apSize, readInt);
    take(j, "apMinBrightness", s.apMinBrightness, readFloat);
    take(j, "searchRadius", s.searchRadius, readInt);
    take(j, "stackPercents", s.stackPercents, [](const json& v) { return readList<double>(v, readDouble); });
    take(j, "scale", s.scale, readFloat);
    take(j, "localQuality", s.localQuality, readBool);
    take(j, "firstFrame", s.firstFrame, readInt);
    take(j, "lastFrame", s.lastFrame, readInt);
    take(j, "outputFormats", s.outputFormats, [](const json& v) {
        return readList<OutputFormat>(v, [](const json& e) { return readEnum<OutputFormat>(e, outputFormatFromRaw); });
    });
    take(j, "debayer", s.debayer, [](const json& v) { return readEnum<DebayerMethod>(v, debayerMethodFromRaw); });
    take(j, "autoCrop", s.autoCrop, readBool);
    take(j, "alignRGB", s.alignRGB, readBool);
    take(j, "drizzle", s.drizzle, readBool);
    take(j, "pixfrac", s.pixfrac, readFloat);
    take(j, "sigmaClip", s.sigmaClip, readFloat);
    take(j, "apLevels", s.apLevels, readInt);
    take(j, "derotate", s.derotate, readBool);
    take(j, "planet", s.planet, [](const json& v) { return readEnum<Planet>(v, planetFromRaw); });
    take(j, "rotationPeriodH", s.rotationPeriodH, readDouble);
    // The field is itself optional, so the reader wraps the number twice: an empty outer optional
    // means unreadable and leaves the field absent, a filled one sets the angle.
    take(j, "derotPoleAngle", s.derotPoleAngle, [](const json& v) -> std::optional<std::optional<double>> {
        if (auto d = readDouble(v)) return std::optional<double>(*d);
        return std::nullopt;
    });
    take(j, "subEarthLat", s.subEarthLat, readDouble);
    take(j, "whiteBalance", s.whiteBalance,
         [](const json& v) { return readEnum<WhiteBalanceMode>(v, whiteBalanceModeFromRaw); });
    take(j, "wbRed", s.wbRed, readFloat);
    take(j, "wbBlue", s.wbBlue, readFloat);
    return s;
}

StackSettings StackSettings::clampedForProcessing() const {
    const StackSettings d; // the defaults, for NaN
    StackSettings c = *this;
    c.noiseRobust = std::clamp<int64_t>(noiseRobust, 1, 8);
    c.referencePercent = clampOr(referencePercent, d.referencePercent, 1.0, 50.0);
    c.apSize = std::clamp<int64_t>(apSize, 16, 256);
    c.apMinBrightness = clampOr(apMinBrightness, d.apMinBrightness, 0.01f, 0.6f);
    c.searchRadius = std::clamp<int64_t>(searchRadius, 2, 24);

    c.stackPercents.clear();
    for (double p : stackPercents) {
        if (c.stackPercents.size() == maxStackPercents) break;
        // NaN entries become 50 rather than a field default, since the default is a whole list:
        // [NaN, 0, 250] gives [50, 0.01, 100].
        c.stackPercents.push_back(clampOr(p, 50.0, minStackPercent, 100.0));
    }

    c.scale = clampOr(scale, d.scale, 1.0f, 3.0f);
    c.firstFrame = std::max<int64_t>(firstFrame, 0);
    c.lastFrame = lastFrame < 0 ? -1 : lastFrame;

    c.outputFormats.clear();
    for (OutputFormat f : outputFormats) {
        // Keeps the first occurrence of each format, in the original order.
        if (std::find(c.outputFormats.begin(), c.outputFormats.end(), f) == c.outputFormats.end())
            c.outputFormats.push_back(f);
    }

    c.pixfrac = clampOr(pixfrac, d.pixfrac, 0.1f, 1.0f);
    // Values below 1 switch clipping off and the rest are clamped: 0.5 gives 0, 1.2 gives 1.5, 9
    // gives 4, NaN gives 0.
    if (std::isnan(sigmaClip) || sigmaClip < 1.0f)
        c.sigmaClip = 0.0f;
    else
        c.sigmaClip = std::clamp(sigmaClip, 1.5f, 4.0f);
    c.apLevels = std::clamp<int64_t>(apLevels, 1, 2);
    c.rotationPeriodH = clampOr(rotationPeriodH, d.rotationPeriodH, 0.0, 100000.0);
    // The angle has no range, only a finiteness check; NaN or an infinity makes it absent.
    if (derotPoleAngle && !std::isfinite(*derotPoleAngle)) c.derotPoleAngle.reset();
    c.subEarthLat = clampOr(subEarthLat, d.subEarthLat, -90.0, 90.0);
    c.wbRed = clampOr(wbRed, d.wbRed, 0.1f, 10.0f);
    c.wbBlue = clampOr(wbBlue, d.wbBlue, 0.1f, 10.0f);
    return c;
}

} // namespace fennik
