#include "Model/SessionFile.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/JSONDepth.hpp"
#include "Basics/JSONNumbers.hpp"
#include "Basics/L10n.hpp"
#include "Basics/RegularFile.hpp"
#include "Basics/Text.hpp"

#include <algorithm>
#include <limits>
#include <unordered_set>
#include <system_error>

namespace fennik {

using nlohmann::json;

namespace {

// A key of the file that is missing or cannot be read as its type.
[[noreturn]] void damagedKey(const char* key) {
    throw FennikError(L("Sitzungsdatei beschädigt: „%@“ fehlt oder ist ungültig", key));
}

std::optional<int32_t> jsonInt32(const json& value) {
    const auto n = jsonInt64(value);
    if (!n || *n < std::numeric_limits<int32_t>::min() || *n > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(*n);
}

// An optional path key: absent or null is none, a text is the path (an empty
// text names nothing and counts as none), anything else is damage.
std::optional<std::filesystem::path> optionalPath(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) damagedKey(key);
    const auto& text = it->get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return std::filesystem::path(text);
}

} // namespace

bool isValidUTF8(const std::string& bytes) {
    // The lossy decoder replaces every invalid sequence (overlong forms and
    // surrogates included) and copies valid text unchanged.
    return decodeUTF8Lossy(bytes) == bytes;
}

std::string displayText(const std::filesystem::path& path) {
    return decodeUTF8Lossy(path.string());
}

std::string jsonPathText(const std::filesystem::path& path) {
    std::string bytes = path.string();
    if (!isValidUTF8(bytes)) throw FennikError(L("Der Pfad ist kein gültiges UTF-8: %@", decodeUTF8Lossy(bytes)));
    return bytes;
}

json SessionFile::toJSON() const {
    json object = json::object();
    object["source"] = jsonPathText(source);
    object["settings"] = settings.toJSON();
    json points = json::array();
    for (const AlignmentPoint& p : aps) points.push_back(json::array({p.x, p.y}));
    object["aps"] = std::move(points);
    object["colorOverride"] = colorOverride;
    if (calibration) object["calibration"] = jsonPathText(*calibration);
    if (outputFolder) object["outputFolder"] = jsonPathText(*outputFolder);
    return object;
}

std::string SessionFile::encoded() const {
    // nlohmann's object keeps its keys sorted, so the file reads "aps",
    // "calibration", "colorOverride", "outputFolder", "settings", "source".
    return toJSON().dump(2) + "\n";
}

SessionFile SessionFile::fromJSON(const json& object) {
    if (!object.is_object()) throw FennikError(L("Sitzungsdatei beschädigt: kein JSON-Objekt"));
    SessionFile file;

    const auto source = object.find("source");
    if (source == object.end() || !source->is_string()) damagedKey("source");
    file.source = source->get_ref<const std::string&>();

    const auto settings = object.find("settings");
    if (settings == object.end() || !settings->is_object()) damagedKey("settings");
    file.settings = StackSettings::fromJSON(*settings);

    const auto aps = object.find("aps");
    if (aps == object.end() || !aps->is_array()) damagedKey("aps");
    std::unordered_set<uint64_t> seen;
    for (const json& entry : *aps) {
        // Anything but a pair of whole 32-bit numbers is no point; skipping it
        // keeps the rest of the grid.
        if (!entry.is_array() || entry.size() != 2) continue;
        const auto x = jsonInt32(entry[0]);
        const auto y = jsonInt32(entry[1]);
        if (!x || !y) continue;
        // A repeated point aligns the same box again and only costs time.
        if (!seen.insert((uint64_t(uint32_t(*x)) << 32) | uint32_t(*y)).second) {
            ++file.repeatedPoints;
            continue;
        }
        file.aps.push_back(AlignmentPoint{*x, *y});
    }

    const auto color = object.find("colorOverride");
    if (color == object.end()) damagedKey("colorOverride");
    const auto colorValue = jsonInt32(*color);
    if (!colorValue) damagedKey("colorOverride");
    file.colorOverride = *colorValue;

    file.calibration = optionalPath(object, "calibration");
    file.outputFolder = optionalPath(object, "outputFolder");
    return file;
}

size_t boundStackPercents(StackSettings& settings) {
    std::vector<double> kept;
    size_t dropped = 0;
    for (double p : settings.stackPercents) {
        const bool settable = p > 0 && p <= 100;
        if (!settable || kept.size() == maxStackPercents || std::find(kept.begin(), kept.end(), p) != kept.end()) {
            ++dropped;
            continue;
        }
        kept.push_back(p);
    }
    settings.stackPercents = kept.empty() ? StackSettings{}.stackPercents : std::move(kept);
    return dropped;
}

SessionFile SessionFile::read(const std::filesystem::path& url) {
    try {
        return fromJSON(readJSONDocument(url));
    } catch (const json::exception& e) {
        // Any of the JSON library's errors (a syntax error, a number out of
        // range, a value of the wrong type) is damage of the file; its text
        // quotes the file and is cut.
        throw FennikError(L("Sitzungsdatei beschädigt: %@", excerpt(e.what())));
    }
}

json readJSONDocument(const std::filesystem::path& url) {
    const RegularFileRead read = readRegularFile(url, maxJSONDocumentBytes);
    switch (read.failure) {
    case RegularFileRead::Failure::none: break;
    case RegularFileRead::Failure::cannotOpen:
    case RegularFileRead::Failure::readFailed:
        throw std::system_error(read.error, std::generic_category(), url.string());
    case RegularFileRead::Failure::notRegular:
        throw FennikError(L("Datei kann nicht geöffnet werden: %@", displayText(url)));
    case RegularFileRead::Failure::tooLarge: throw FennikError(L("Datei zu groß: %@", displayText(url.filename())));
    }
    const std::string& text = read.bytes;

    // The parser itself does not recurse, but copying a JSON value does: a
    // document nested deeper than any session or preset needs is refused.
    if (jsonNestingDepth(text) > static_cast<size_t>(maxJSONDocumentNesting))
        throw FennikError(L("JSON zu tief verschachtelt: %@", displayText(url.filename())));
    json document = json::parse(text);
    return document;
}

} // namespace fennik
