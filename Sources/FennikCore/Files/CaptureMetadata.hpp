#pragma once
// The camera settings that capture programs write beside a recording, read
// from that small text file (the sidecar): recognised values plus every raw
// key = value pair, and the FITS keywords made from them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

struct CaptureMetadata {
    // One FITS header keyword as three texts. `value` is the complete FITS
    // value text: numbers as plain decimal text with a full stop, strings
    // already enclosed in single quotes with inner quotes doubled.
    struct FITSKeyword {
        std::string key = {};
        std::string value = {};
        std::string comment = {};
        bool operator==(const FITSKeyword&) const = default;
    };

    std::optional<std::string> camera = std::nullopt;
    std::optional<double> exposureMs = std::nullopt;
    std::optional<double> gain = std::nullopt;
    std::optional<double> temperatureC = std::nullopt;
    std::optional<std::string> filter = std::nullopt;
    std::optional<std::string> object = std::nullopt;
    std::optional<int64_t> binning = std::nullopt;
    // Every key = value line of the file, keys and values trimmed; a later
    // line with the same key wins.
    std::map<std::string, std::string> raw = {};

    bool operator==(const CaptureMetadata&) const = default;

    // Looks beside the capture (a file, or the folder of an image sequence)
    // for NAME.CameraSettings.txt, NAME.txt and FULLNAME.txt, in that order,
    // and parses the first one that can be read. Absent when there is none.
    static std::optional<CaptureMetadata> load(const std::filesystem::path& captureURL);

    // The candidate sidecar paths of a capture, in the order load tries them;
    // empty when the capture's name has no base part.
    static std::vector<std::filesystem::path> sidecarCandidates(const std::filesystem::path& captureURL);

    // Reads a sidecar's text. Never fails: unknown or unreadable values only
    // stay in `raw`.
    static CaptureMetadata parse(std::string_view text);

    // One keyword per present value: EXPTIME, GAIN, CCD-TEMP, FILTER, OBJECT,
    // XBINNING, INSTRUME.
    std::vector<FITSKeyword> fitsKeywords() const;

    // A text as a quoted FITS string value: printable ASCII only, single
    // quotes doubled, at most 66 characters between the enclosing quotes.
    static std::string fitsText(std::string_view text);
};

} // namespace fennik
