/*
 * Checks that allOutputFormats lists the seven output formats in row order, and that each format's
 * raw string round-trips through outputFormatFromRaw and maps to the expected label and file
 * extension.
 */
#include "Files/OutputFormat.hpp"

#include <gtest/gtest.h>

using namespace fennik;

TEST(OutputFormatTest, RawValuesLabelsAndExtensions) {
    struct Row {
        OutputFormat format;
        const char* raw;
        const char* label;
        const char* ext;
    };
    const Row rows[] = {
        {OutputFormat::fits32, "fits32", "FITS 32-bit float", "fits"},
        {OutputFormat::xisf32, "xisf32", "XISF 1.0 32-bit float (PixInsight)", "xisf"},
        {OutputFormat::tiff16, "tiff16", "TIFF 16-bit", "tif"},
        {OutputFormat::tiff32, "tiff32", "TIFF 32-bit float", "tif"},
        {OutputFormat::dng16, "dng16", "DNG 16-bit (Linear DNG)", "dng"},
        {OutputFormat::png16, "png16", "PNG 16-bit", "png"},
        {OutputFormat::bmp8, "bmp8", "BMP 8-bit", "bmp"},
    };
    size_t i = 0;
    for (const auto& r : rows) {
        // The running index ties the table's row order to allOutputFormats, so reordering either
        // makes this fail.
        EXPECT_EQ(allOutputFormats[i++], r.format);
        EXPECT_EQ(rawValue(r.format), r.raw);
        EXPECT_EQ(outputFormatFromRaw(r.raw), r.format);
        EXPECT_EQ(label(r.format), r.label);
        EXPECT_EQ(fileExtension(r.format), r.ext);
    }
    // Parsing is exact and case-sensitive: an extension ("tif", "fits"), a wrongly cased raw value
    // and the empty string all give no format.
    for (const char* bad : {"tif", "TIFF16", "", "fits"}) EXPECT_FALSE(outputFormatFromRaw(bad)) << bad;
}
