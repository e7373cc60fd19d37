#pragma once
// The record of a session file (".qvsession"): which capture was opened with
// which settings, alignment points, colour override, calibration file and
// output folder, so a piece of work can be taken up again. No analysis result
// is stored; a loaded session is analysed again.
//
// The file is one JSON object, pretty-printed with sorted keys:
//   "aps"            [[x, y], …]   alignment points, top-left corners
//   "calibration"    text          calibration file (left out when none)
//   "colorOverride"  integer       −1: the capture's own layout
//   "outputFolder"   text          (left out when none)
//   "settings"       object        StackSettings, read leniently
//   "source"         text          the capture (file or folder)
//
// Also here: the guarded reading of the small JSON documents the model loads
// (session files and presets), and the UTF-8 test for paths that go into JSON.

#include "Engine/Session/FennikSession.hpp"
#include "Engine/StackSettings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fennik {

struct SessionFile {
    std::filesystem::path source;
    StackSettings settings;
    std::vector<AlignmentPoint> aps;
    // Points of the file left out of aps because they repeat an earlier one.
    size_t repeatedPoints = 0;
    int32_t colorOverride = -1;
    std::optional<std::filesystem::path> calibration;
    std::optional<std::filesystem::path> outputFolder;

    // The JSON object of the file. JSON text is UTF-8 while a path is any
    // bytes: a path that is not valid UTF-8 throws FennikError "Der Pfad ist
    // kein gültiges UTF-8: %@" (so nothing half-encoded is ever written), and
    // settings that cannot be written (NaN) throw nlohmann's type_error.
    nlohmann::json toJSON() const;
    // toJSON pretty-printed (keys sorted), ending in a line break.
    std::string encoded() const;

    // Reads the record from a parsed file. Throws FennikError when the value
    // is not an object, or a required key is missing or of the wrong type
    // ("colorOverride" must be a whole number within 32 bits, "settings" an
    // object, "aps" an array, "source" a text; an optional key that is
    // present must be a text or null). Alignment points that are not exactly
    // two whole numbers within 32 bits are left out, in file order, and so
    // is every repeat of a point (counted in repeatedPoints).
    static SessionFile fromJSON(const nlohmann::json& json);

    // Reads and parses a session file (readJSONDocument), then fromJSON.
    static SessionFile read(const std::filesystem::path& url);
};

// Holds the stack percentages of settings read from a session or preset file
// to what a stack can make of them: the values the stacking panel can set
// (above 0, at most 100), each once (the first in file order), at most
// maxStackPercents of them. A list left empty is no setting and takes the
// default. Gives the number of values dropped.
size_t boundStackPercents(StackSettings& settings);

// Largest JSON document the model reads; anything bigger is no session or
// preset file, and reading it whole would only cost memory.
inline constexpr int64_t maxJSONDocumentBytes = 16 << 20;
// Levels of nesting a document may have (the top value is one).
inline constexpr int maxJSONDocumentNesting = 64;

// Reads a JSON document: only a regular file (a FIFO is never waited on), at
// most maxJSONDocumentBytes, nested at most maxJSONDocumentNesting levels.
// Throws std::system_error naming the path when the file cannot be read,
// FennikError for a file that is too large, too deep or not a regular file,
// and nlohmann's parse_error for text that is not JSON.
nlohmann::json readJSONDocument(const std::filesystem::path& url);

// Whether the bytes are valid UTF-8, i.e. can stand in a JSON text.
bool isValidUTF8(const std::string& bytes);
// The path as JSON text; FennikError "Der Pfad ist kein gültiges UTF-8: %@"
// (with invalid bytes replaced in the message) when it cannot be one.
std::string jsonPathText(const std::filesystem::path& path);
// The path's bytes shown as text: invalid UTF-8 sequences replaced.
std::string displayText(const std::filesystem::path& path);

} // namespace fennik
