/*
 * Maps each OutputFormat to its stored raw name, its localized label and its file extension, and
 * maps a raw name back to a format. outputFormatFromRaw finds a format by comparing the rawValue
 * of each entry of allOutputFormats, so the raw names must stay distinct.
 */
#include "Files/OutputFormat.hpp"

#include "Basics/L10n.hpp"

namespace fennik {

std::string_view rawValue(OutputFormat format) {
    switch (format) {
    case OutputFormat::fits32: return "fits32";
    case OutputFormat::xisf32: return "xisf32";
    case OutputFormat::tiff16: return "tiff16";
    case OutputFormat::tiff32: return "tiff32";
    case OutputFormat::dng16: return "dng16";
    case OutputFormat::png16: return "png16";
    case OutputFormat::bmp8: return "bmp8";
    }
    // A value outside the listed enumerators falls back to the FITS name.
    return "fits32";
}

// The comparison is exact and case-sensitive, so "FITS32" gives nullopt while "fits32" gives
// fits32.
std::optional<OutputFormat> outputFormatFromRaw(std::string_view raw) {
    for (OutputFormat f : allOutputFormats) {
        if (rawValue(f) == raw) return f;
    }
    return std::nullopt;
}

std::string label(OutputFormat format) {
    switch (format) {
    case OutputFormat::fits32: return L("FITS 32-bit float");
    case OutputFormat::xisf32: return L("XISF 1.0 32-bit float (PixInsight)");
    case OutputFormat::tiff16: return L("TIFF 16-bit");
    case OutputFormat::tiff32: return L("TIFF 32-bit float");
    case OutputFormat::dng16: return L("DNG 16-bit (Linear DNG)");
    case OutputFormat::png16: return L("PNG 16-bit");
    case OutputFormat::bmp8: return L("BMP 8-bit");
    }
    return {};
}

std::string_view fileExtension(OutputFormat format) {
    switch (format) {
    case OutputFormat::fits32: return "fits";
    case OutputFormat::xisf32: return "xisf";
    // Both TIFF formats share "tif", so an extension alone cannot tell 16-bit from 32-bit float.
    case OutputFormat::tiff16:
    case OutputFormat::tiff32: return "tif";
    case OutputFormat::dng16: return "dng";
    case OutputFormat::png16: return "png";
    case OutputFormat::bmp8: return "bmp";
    }
    return {};
}

} // namespace fennik
