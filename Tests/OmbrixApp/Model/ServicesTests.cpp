// The completion of a save dialog's answer to the format's extension.

#include "Model/Services.hpp"

#include <gtest/gtest.h>

namespace fennik::test {
namespace {

TEST(SaveExtensionTest, TheAnswerEndsInAnOfferedExtension) {
    const std::vector<FileType> image{{"PNG", {"png"}}, {"TIFF", {"tif", "tiff"}}};
    const std::vector<FileType> session{{"Ombrix Session", {"qvsession"}}};
    struct Case {
        const char* path;
        const std::vector<FileType>* types;
        size_t chosen;
        const char* expected;
    };
    const Case cases[] = {
        // Dotted names get the extension even so.
        {"/d/jup_QV_P50_ap8_s1.5_wavelet", &image, 0, "/d/jup_QV_P50_ap8_s1.5_wavelet.png"},
        {"/d/jup_QV_P50_ap8_s1.5_wavelet", &image, 1, "/d/jup_QV_P50_ap8_s1.5_wavelet.tif"},
        {"/d/jup_2026.10.03", &session, 0, "/d/jup_2026.10.03.qvsession"},
        {"/d/plain", &session, 0, "/d/plain.qvsession"},
        // A right extension, in any case and of any offered type, stays.
        {"/d/jup_2026.10.03.qvsession", &session, 0, "/d/jup_2026.10.03.qvsession"},
        {"/d/Mond.TIFF", &image, 0, "/d/Mond.TIFF"},
        {"/d/Mond.png", &image, 1, "/d/Mond.png"},
        // Another extension is no format's: the chosen one follows it.
        {"/d/notes.txt", &session, 0, "/d/notes.txt.qvsession"},
        {"/d/Mond.", &image, 0, "/d/Mond.png"},
        // A choice out of range takes the first type.
        {"/d/x", &image, 7, "/d/x.png"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withSaveExtension(c.path, *c.types, c.chosen), std::filesystem::path(c.expected)) << c.path;
    EXPECT_EQ(withSaveExtension("/d/x.y", {}), std::filesystem::path("/d/x.y"));
}

} // namespace
} // namespace fennik::test
