// Reading the language model's answer into checked settings. The answer is
// outside input of any size and shape: it is searched with plain string
// searches (no regular expressions, whose matcher recurses per character),
// its nesting is bounded before any value is built, every number is checked
// against its field's type before it is converted, and every failure of the
// JSON library ends in the one readable error.

#include "Advisor/SettingsAdvisor.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/JSONDepth.hpp"
#include "Basics/JSONNumbers.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fennik::SettingsAdvisor {

using nlohmann::json;

namespace {

// Deeper JSON than any answer needs (the settings' lists sit at depth 2).
constexpr int maxNesting = 64;

// The summary and each reason are prose for a sheet the user reads: a few
// sentences. Anything longer is cut here, so no view ever lays out megabytes.
constexpr size_t kMaxProseCharacters = 2000;

struct Unreadable {};

[[noreturn]] void unreadable() { throw Unreadable{}; }

// The text without its "<think>…</think>" blocks: each from a "<think>" to the
// next "</think>", tags included. An opening tag without a closing one stays,
// and so does everything after it.
std::string withoutThinkBlocks(std::string_view text) {
    constexpr std::string_view open = "<think>";
    constexpr std::string_view close = "</think>";
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t start = text.find(open, pos);
        if (start == std::string_view::npos) break;
        const size_t end = text.find(close, start + open.size());
        if (end == std::string_view::npos) break;
        out.append(text.substr(pos, start - pos));
        pos = end + close.size();
    }
    out.append(text.substr(std::min(pos, text.size())));
    return out;
}

// From the first "{" through the last "}" when both exist in that order, so
// prose and code fences around the object fall away; else the whole text.
std::string_view objectPart(std::string_view text) {
    const size_t first = text.find('{');
    const size_t last = text.rfind('}');
    if (first == std::string_view::npos || last == std::string_view::npos || last < first) return text;
    return text.substr(first, last - first + 1);
}

json parseBounded(std::string_view text) {
    // A deeply nested answer is refused before anything of it is built.
    if (jsonNestingDepth(text) > static_cast<size_t>(maxNesting)) unreadable();
    return json::parse(text.begin(), text.end());
}

// ---- decoding: present and of the right type, or unreadable ----

// The member's value, or nullptr when it is missing or null.
const json* member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

std::optional<int64_t> wholeNumber(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (auto i = jsonInt64(*v)) return i;
    unreadable();
}

std::optional<double> doubleNumber(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (auto d = jsonDouble(*v)) return d;
    unreadable();
}

std::optional<float> floatNumber(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (auto f = jsonFloat(*v)) return f;
    unreadable();
}

std::optional<bool> boolean(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_boolean()) unreadable();
    return v->get<bool>();
}

std::optional<std::string> textMember(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_string()) unreadable();
    return v->get<std::string>();
}

std::optional<std::vector<double>> doubleList(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v) return std::nullopt;
    if (!v->is_array()) unreadable();
    std::vector<double> out;
    out.reserve(v->size());
    for (const json& e : *v) {
        auto d = jsonDouble(e);
        if (!d) unreadable();
        out.push_back(*d);
    }
    return out;
}

// The 13 settings a model may propose; absent ones keep the current value.
struct ProposedSettings {
    std::optional<std::string> alignMode;
    std::optional<int64_t> apSize;
    std::optional<float> apMinBrightness;
    std::optional<int64_t> searchRadius;
    std::optional<int64_t> noiseRobust;
    std::optional<double> referencePercent;
    std::optional<std::vector<double>> stackPercents;
    std::optional<float> scale;
    std::optional<bool> drizzle;
    std::optional<float> sigmaClip;
    std::optional<std::string> debayer;
    std::optional<bool> alignRGB;
    std::optional<bool> autoCrop;
};

struct Answer {
    ProposedSettings settings;
    std::map<std::string, std::string> reasons;
    std::string summary;
};

Answer decodeAnswer(const json& j) {
    if (!j.is_object()) unreadable();
    const json* settings = member(j, "settings");
    if (!settings || !settings->is_object()) unreadable();

    Answer a;
    ProposedSettings& s = a.settings;
    s.alignMode = textMember(*settings, "alignMode");
    s.apSize = wholeNumber(*settings, "apSize");
    s.apMinBrightness = floatNumber(*settings, "apMinBrightness");
    s.searchRadius = wholeNumber(*settings, "searchRadius");
    s.noiseRobust = wholeNumber(*settings, "noiseRobust");
    s.referencePercent = doubleNumber(*settings, "referencePercent");
    s.stackPercents = doubleList(*settings, "stackPercents");
    s.scale = floatNumber(*settings, "scale");
    s.drizzle = boolean(*settings, "drizzle");
    s.sigmaClip = floatNumber(*settings, "sigmaClip");
    s.debayer = textMember(*settings, "debayer");
    s.alignRGB = boolean(*settings, "alignRGB");
    s.autoCrop = boolean(*settings, "autoCrop");

    if (const json* reasons = member(j, "reasons")) {
        if (!reasons->is_object()) unreadable();
        for (const auto& [key, value] : reasons->items()) {
            if (!value.is_string()) unreadable();
            a.reasons[key] = excerpt(value.get_ref<const std::string&>(), kMaxProseCharacters);
        }
    }
    if (auto summary = textMember(j, "summary")) a.summary = excerpt(*summary, kMaxProseCharacters);
    return a;
}

// ---- applying within the safe ranges ----

// The nearest of the scale picker's steps 1, 1.5, 2 and 3, a tie going to the
// smaller one. The value is first held to 1 … 3: far outside it the float
// distances to the steps round to the same number and would all tie.
float nearestScale(float v) {
    v = std::clamp(v, 1.0f, 3.0f);
    float best = 1.0f;
    for (float step : {1.5f, 2.0f, 3.0f})
        if (std::fabs(step - v) < std::fabs(best - v)) best = step;
    return best;
}

// Rounded to whole percents 1 … 100, without repeats, ascending, at most the
// four smallest. The values are finite (the decoder checked them).
std::vector<double> wholePercents(const std::vector<double>& proposed) {
    std::vector<double> out;
    out.reserve(proposed.size());
    for (double p : proposed) out.push_back(std::clamp(std::round(p), 1.0, 100.0));
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    if (out.size() > 4) out.resize(4);
    return out;
}

StackSettings applied(const ProposedSettings& p, const StackSettings& current) {
    StackSettings s = current;
    if (p.alignMode)
        if (auto mode = alignModeFromRaw(*p.alignMode)) s.alignMode = *mode;
    if (p.apSize) s.apSize = std::clamp<int64_t>(*p.apSize, 16, 256);
    if (p.apMinBrightness) s.apMinBrightness = std::clamp(*p.apMinBrightness, 0.01f, 0.6f);
    if (p.searchRadius) s.searchRadius = std::clamp<int64_t>(*p.searchRadius, 2, 24);
    if (p.noiseRobust) s.noiseRobust = std::clamp<int64_t>(*p.noiseRobust, 1, 8);
    if (p.referencePercent) s.referencePercent = std::clamp(*p.referencePercent, 1.0, 50.0);
    if (p.stackPercents && !p.stackPercents->empty()) s.stackPercents = wholePercents(*p.stackPercents);
    if (p.scale) s.scale = nearestScale(*p.scale);
    if (p.drizzle) s.drizzle = *p.drizzle;
    if (p.sigmaClip) s.sigmaClip = *p.sigmaClip < 1.0f ? 0.0f : std::clamp(*p.sigmaClip, 1.5f, 4.0f);
    if (p.debayer)
        if (auto method = debayerMethodFromRaw(*p.debayer)) s.debayer = *method;
    if (p.alignRGB) s.alignRGB = *p.alignRGB;
    if (p.autoCrop) s.autoCrop = *p.autoCrop;
    return s;
}

// ---- the change list ----

// Equal as numbers; a NaN kept from the current settings equals itself, so an
// untouched value is never listed as changed.
template <class T>
bool sameNumber(T a, T b) {
    return a == b || (std::isnan(a) && std::isnan(b));
}

// The shortest text that reads back as the same value, with a fraction part
// when it would otherwise look like a whole number: "0.05", "2.0", "1e-05".
template <class T>
std::string numberText(T v) {
    std::string s = shortestText(v);
    if (s.find_first_not_of("-0123456789") == std::string::npos) s += ".0";
    return s;
}

// A percentage truncated toward zero as a whole number. Current values come
// from presets and may be anything a double holds: whole values beyond the
// 64-bit range keep their shortest text, a NaN or infinity its name.
std::string truncatedPercentText(double v) {
    const double t = std::trunc(v);
    if (std::isfinite(t) && std::fabs(t) < 9223372036854775808.0) return intText(static_cast<int64_t>(t));
    return shortestText(t);
}

// "[10, 25, 50]"; "[]" for an empty list.
std::string percentsText(const std::vector<double>& percents) {
    std::string s = "[";
    for (size_t i = 0; i < percents.size(); ++i) {
        if (i > 0) s += ", ";
        s += truncatedPercentText(percents[i]);
    }
    return s + "]";
}

const char* boolText(bool v) { return v ? "true" : "false"; }

std::vector<Change> changesBetween(const StackSettings& old, const StackSettings& now) {
    std::vector<Change> changes;
    const auto add = [&](const char* key, std::string oldText, std::string newText) {
        changes.push_back(Change{key, std::move(oldText), std::move(newText)});
    };
    if (old.alignMode != now.alignMode)
        add("alignMode", std::string(rawValue(old.alignMode)), std::string(rawValue(now.alignMode)));
    if (old.apSize != now.apSize) add("apSize", intText(old.apSize), intText(now.apSize));
    if (!sameNumber(old.apMinBrightness, now.apMinBrightness))
        add("apMinBrightness", numberText(old.apMinBrightness), numberText(now.apMinBrightness));
    if (old.searchRadius != now.searchRadius) add("searchRadius", intText(old.searchRadius), intText(now.searchRadius));
    if (old.noiseRobust != now.noiseRobust) add("noiseRobust", intText(old.noiseRobust), intText(now.noiseRobust));
    if (!sameNumber(old.referencePercent, now.referencePercent))
        add("referencePercent", numberText(old.referencePercent), numberText(now.referencePercent));
    // Compared as the whole numbers they show as: [10.4] and [10] are alike.
    // The texts stand for those numbers one to one (NaN for NaN).
    if (std::string before = percentsText(old.stackPercents), after = percentsText(now.stackPercents);
        before != after)
        add("stackPercents", std::move(before), std::move(after));
    if (!sameNumber(old.scale, now.scale)) add("scale", numberText(old.scale), numberText(now.scale));
    if (old.drizzle != now.drizzle) add("drizzle", boolText(old.drizzle), boolText(now.drizzle));
    if (!sameNumber(old.sigmaClip, now.sigmaClip))
        add("sigmaClip", numberText(old.sigmaClip), numberText(now.sigmaClip));
    if (old.debayer != now.debayer)
        add("debayer", std::string(rawValue(old.debayer)), std::string(rawValue(now.debayer)));
    if (old.alignRGB != now.alignRGB) add("alignRGB", boolText(old.alignRGB), boolText(now.alignRGB));
    if (old.autoCrop != now.autoCrop) add("autoCrop", boolText(old.autoCrop), boolText(now.autoCrop));
    return changes;
}

// The values the analysis itself depends on.
bool affectsAnalysis(const StackSettings& old, const StackSettings& now) {
    return old.debayer != now.debayer || !sameNumber(old.referencePercent, now.referencePercent) ||
           old.alignMode != now.alignMode || old.noiseRobust != now.noiseRobust;
}

} // namespace

Proposal parse(std::string_view answerText, const StackSettings& current) {
    Answer answer;
    try {
        const std::string cleaned = withoutThinkBlocks(answerText);
        answer = decodeAnswer(parseBounded(objectPart(cleaned)));
    } catch (const Unreadable&) {
        throw FennikError(L("Die KI-Antwort konnte nicht gelesen werden"));
    } catch (const json::exception&) {
        // Parse errors, and also the range error of a number beyond the
        // double range (1e400): the library's own text is not passed on.
        throw FennikError(L("Die KI-Antwort konnte nicht gelesen werden"));
    }

    Proposal proposal;
    proposal.settings = applied(answer.settings, current);
    proposal.changes = changesBetween(current, proposal.settings);
    proposal.needsReanalysis = affectsAnalysis(current, proposal.settings);
    proposal.reasons = std::move(answer.reasons);
    proposal.summary = std::move(answer.summary);
    return proposal;
}

} // namespace fennik::SettingsAdvisor
