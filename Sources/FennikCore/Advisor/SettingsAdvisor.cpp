/*
 * Maps each provider to its stored raw text, its shown label and its default endpoint, and
 * converts the measurement summary to and from JSON. Going out, toJSON refuses any non-finite
 * number with a FennikError naming the member, and passes every text through decodeUTF8Lossy.
 * Coming in, fromJSON checks every member by hand and throws the JSON library's own out_of_range
 * or type_error naming the member, so a malformed summary says which member is wrong. The free
 * to_json and from_json functions let the JSON library convert both types implicitly.
 */
#include "Advisor/SettingsAdvisor.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/JSONNumbers.hpp"
#include "Basics/L10n.hpp"
#include "Basics/Text.hpp"

#include <cmath>

namespace fennik::SettingsAdvisor {

using nlohmann::json;

// ---- provider ------------------------------------------------------------------

std::string_view rawValue(Provider provider) {
    switch (provider) {
    case Provider::local: return "local";
    case Provider::openai: return "openai";
    case Provider::anthropic: return "anthropic";
    }
    // Reached only for a value outside the enumerators, such as an integer cast to Provider; it
    // falls back to local.
    return "local";
}

// An exact, case-sensitive comparison over allProviders, so "OpenAI" or " local" gives nothing;
// AIPrefs::provider then counts such a stored text as local.
std::optional<Provider> providerFromRaw(std::string_view raw) {
    for (Provider p : allProviders) {
        if (rawValue(p) == raw) return p;
    }
    return std::nullopt;
}

std::string label(Provider provider) {
    switch (provider) {
    // Only the local label goes through L for translation; the two cloud labels are kept as they
    // are in every language.
    case Provider::local: return L("Lokal (LM Studio, Ollama …)");
    case Provider::openai: return "OpenAI";
    case Provider::anthropic: return "Claude (Anthropic)";
    }
    return {};
}

std::string_view defaultEndpoint(Provider provider) {
    switch (provider) {
    case Provider::local: return "http://localhost:1234/v1";
    case Provider::openai: return "https://api.openai.com/v1";
    case Provider::anthropic: return "https://api.anthropic.com/v1";
    }
    return {};
}

// Every provider but local needs an API key.
bool needsKey(Provider provider) {
    return provider != Provider::local;
}

void to_json(json& j, Provider provider) {
    j = std::string(rawValue(provider));
}

void from_json(const json& j, Provider& provider) {
    // Code 302 matches the library's own type errors, so a caller that catches json::type_error
    // handles an unknown provider like any other wrong type.
    if (!j.is_string()) throw json::type_error::create(302, "type must be string, but is " + std::string(j.type_name()), &j);
    auto p = providerFromRaw(j.get_ref<const std::string&>());
    if (!p) throw json::type_error::create(302, "unknown provider \"" + j.get<std::string>() + "\"", &j);
    provider = *p;
}

// ---- summary -------------------------------------------------------------------

namespace {

// JSON has no NaN or infinity (the JSON library would write null).
void requireFinite(double v, const char* key) {
    // std::isfinite rejects NaN and both infinities; the message names the member, for example
    // "driftPx".
    if (!std::isfinite(v)) throw FennikError(L("Messwert ist keine endliche Zahl: %@", key));
}

json floatValue(float v, const char* key) {
    requireFinite(v, key);
    return shortestJSONNumber(v);
}

json doubleValue(double v, const char* key) {
    requireFinite(v, key);
    return v;
}

// A text that the JSON writer can always write.
json textValue(const std::string& text) {
    return decodeUTF8Lossy(text);
}

// Declared [[noreturn]], so the read helpers below need no return after calling it.
[[noreturn]] void wrongType(const char* key, const char* expected, const json& v) {
    throw json::type_error::create(
        302, std::string("member \"") + key + "\" must be " + expected + ", but is " + v.type_name(), &v);
}

const json& required(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) throw json::out_of_range::create(403, std::string("key '") + key + "' not found", &object);
    return *it;
}

// A present, non-null optional member, or nullptr.
const json* optionalMember(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

int64_t readInt(const json& v, const char* key) {
    // Any value that jsonInt64 refuses, for example 2.5 or a string, is reported as not a whole
    // number.
    if (auto i = jsonInt64(v)) return *i;
    wrongType(key, "a whole number", v);
}

double readDouble(const json& v, const char* key) {
    if (auto d = jsonDouble(v)) return *d;
    wrongType(key, "a number", v);
}

float readFloat(const json& v, const char* key) {
    if (auto f = jsonFloat(v)) return *f;
    wrongType(key, "a 32-bit number", v);
}

bool readBool(const json& v, const char* key) {
    if (!v.is_boolean()) wrongType(key, "a boolean", v);
    return v.get<bool>();
}

std::string readText(const json& v, const char* key) {
    if (!v.is_string()) wrongType(key, "a string", v);
    return v.get<std::string>();
}

} // namespace

json Summary::toJSON() const {
    json j = json::object();
    // Members are written in a fixed order; the three optional ones (durationSeconds,
    // framesPerSecond, objectSizePx) are left out when absent rather than written as null.
    j["width"] = width;
    j["height"] = height;
    j["bitDepth"] = bitDepth;
    j["frames"] = frames;
    j["color"] = textValue(color);
    if (durationSeconds) j["durationSeconds"] = doubleValue(*durationSeconds, "durationSeconds");
    if (framesPerSecond) j["framesPerSecond"] = doubleValue(*framesPerSecond, "framesPerSecond");
    j["instrument"] = textValue(instrument);
    j["detectedMode"] = textValue(detectedMode);
    if (objectSizePx) j["objectSizePx"] = *objectSizePx;
    j["objectFillsFrame"] = objectFillsFrame;
    j["referenceMax"] = floatValue(referenceMax, "referenceMax");
    j["backgroundLevel"] = floatValue(backgroundLevel, "backgroundLevel");
    j["saturatedFraction"] = floatValue(saturatedFraction, "saturatedFraction");
    j["singleFrameSNR"] = floatValue(singleFrameSNR, "singleFrameSNR");
    j["spectralCutoff"] = floatValue(spectralCutoff, "spectralCutoff");
    j["sampling"] = textValue(sampling);
    j["qualityP10"] = floatValue(qualityP10, "qualityP10");
    j["qualityP50"] = floatValue(qualityP50, "qualityP50");
    j["qualityP90"] = floatValue(qualityP90, "qualityP90");
    j["driftPx"] = floatValue(driftPx, "driftPx");
    j["jitterPx"] = floatValue(jitterPx, "jitterPx");
    j["autoExcludedFrames"] = autoExcludedFrames;
    j["currentAPCount"] = currentAPCount;
    // A type_error from the nested settings writer becomes the same FennikError the summary's own
    // members give, with "current" as the member name.
    try {
        j["current"] = current.toJSON();
    } catch (const json::type_error&) {
        // The settings' own writer refuses a non-finite number too.
        throw FennikError(L("Messwert ist keine endliche Zahl: %@", "current"));
    }
    return j;
}

Summary Summary::fromJSON(const json& j) {
    // A non-object, such as an array or null, is refused before any member is read.
    if (!j.is_object()) throw json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()), &j);
    Summary s;
    s.width = readInt(required(j, "width"), "width");
    s.height = readInt(required(j, "height"), "height");
    s.bitDepth = readInt(required(j, "bitDepth"), "bitDepth");
    s.frames = readInt(required(j, "frames"), "frames");
    s.color = readText(required(j, "color"), "color");
    // A missing member and an explicit null both leave the optional empty; a present value of the
    // wrong type still throws.
    if (auto* v = optionalMember(j, "durationSeconds")) s.durationSeconds = readDouble(*v, "durationSeconds");
    if (auto* v = optionalMember(j, "framesPerSecond")) s.framesPerSecond = readDouble(*v, "framesPerSecond");
    s.instrument = readText(required(j, "instrument"), "instrument");
    s.detectedMode = readText(required(j, "detectedMode"), "detectedMode");
    if (auto* v = optionalMember(j, "objectSizePx")) s.objectSizePx = readInt(*v, "objectSizePx");
    s.objectFillsFrame = readBool(required(j, "objectFillsFrame"), "objectFillsFrame");
    // readFloat goes through jsonFloat, so a number that it refuses (for example one too large for
    // a float) is reported as "a 32-bit number".
    s.referenceMax = readFloat(required(j, "referenceMax"), "referenceMax");
    s.backgroundLevel = readFloat(required(j, "backgroundLevel"), "backgroundLevel");
    s.saturatedFraction = readFloat(required(j, "saturatedFraction"), "saturatedFraction");
    s.singleFrameSNR = readFloat(required(j, "singleFrameSNR"), "singleFrameSNR");
    s.spectralCutoff = readFloat(required(j, "spectralCutoff"), "spectralCutoff");
    s.sampling = readText(required(j, "sampling"), "sampling");
    s.qualityP10 = readFloat(required(j, "qualityP10"), "qualityP10");
    s.qualityP50 = readFloat(required(j, "qualityP50"), "qualityP50");
    s.qualityP90 = readFloat(required(j, "qualityP90"), "qualityP90");
    s.driftPx = readFloat(required(j, "driftPx"), "driftPx");
    s.jitterPx = readFloat(required(j, "jitterPx"), "jitterPx");
    s.autoExcludedFrames = readInt(required(j, "autoExcludedFrames"), "autoExcludedFrames");
    s.currentAPCount = readInt(required(j, "currentAPCount"), "currentAPCount");
    // The nested settings are read by StackSettings::fromJSON, which throws its own errors for a
    // bad object; a missing "current" throws out_of_range here first.
    s.current = StackSettings::fromJSON(required(j, "current"));
    return s;
}

void to_json(json& j, const Summary& summary) {
    // Delegates to toJSON, so implicit conversion throws FennikError for a non-finite value just
    // as a direct call does.
    j = summary.toJSON();
}

// The target is assigned only after fromJSON has finished, so a summary that fails to parse leaves
// it unchanged.
void from_json(const json& j, Summary& summary) {
    summary = Summary::fromJSON(j);
}

} // namespace fennik::SettingsAdvisor
