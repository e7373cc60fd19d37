#pragma once
// The seven result formats. The raw value is the text stored in settings,
// presets and sessions.

#include <optional>
#include <string>
#include <string_view>

namespace fennik {

enum class OutputFormat { fits32, xisf32, tiff16, tiff32, dng16, png16, bmp8 };

inline constexpr OutputFormat allOutputFormats[] = {
    OutputFormat::fits32, OutputFormat::xisf32, OutputFormat::tiff16, OutputFormat::tiff32,
    OutputFormat::dng16,  OutputFormat::png16,  OutputFormat::bmp8,
};

// "fits32", "xisf32", … (also the format's identity).
std::string_view rawValue(OutputFormat format);
// Exact, case-sensitive; anything else gives nothing.
std::optional<OutputFormat> outputFormatFromRaw(std::string_view raw);
// The label shown to the user, through L.
std::string label(OutputFormat format);
// "fits", "xisf", "tif", "tif", "dng", "png", "bmp".
std::string_view fileExtension(OutputFormat format);

} // namespace fennik
