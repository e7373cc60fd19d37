// Writes the seed corpus of the fuzz targets: a few tiny valid files of each
// kind, one folder per target below the given folder.
//   fuzz_seeds OUTDIR

#include "Support/FrameFiles.hpp"
#include "Support/RIFFBuilder.hpp"
#include "Support/SERBuilder.hpp"

#include "Engine/Calibration.hpp"
#include "Engine/StackSettings.hpp"

#include <lz4.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

using namespace fennik;
using test::Bytes;
namespace fs = std::filesystem;

namespace {

// Root of the seed corpus, set by main from its argument before any seed function runs; every file
// written here lands in one subfolder per fuzz target below it.
fs::path out;

// Creates the target's subfolder on each call, so seed functions can write in any order without
// setting up folders first.
void seed(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(out / target);
    test::writeFile(out / target / name, bytes);
}

void seed(const std::string& target, const std::string& name, const std::string& text) {
    seed(target, name, Bytes(text.begin(), text.end()));
}

// A frame file as the image-folder target takes it: its first byte picks
// the extension (fits, xisf, tif, png, bmp) and two copies.
void folderSeed(const std::string& name, int extension, const Bytes& file) {
    // The folder target reads the extension as byte % 5 and the copy count as 1 + byte / 5 % 3;
    // adding 5 keeps the extension and sets the count to two, e.g. extension 3 gives byte 8, 8 % 5
    // = 3 (png) and 1 + 1 % 3 = 2 copies.
    Bytes bytes{static_cast<uint8_t>(extension + 5)};
    bytes.insert(bytes.end(), file.begin(), file.end());
    seed("folder", name, bytes);
}

Bytes pattern(size_t n, unsigned step) {
    Bytes b(n);
    // Byte i is (i × step + 7) mod 256, e.g. n = 6 and step 40 give 7, 47, 87, 127, 167, 207.
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * step + 7);
    return b;
}

// Byte-shuffles whole items so that all first bytes come first, then all second bytes: byte j of
// item i moves to j × n + i, e.g. for 24 bytes in items of 2, raw[7] moves to s[15]; bytes past
// the last whole item keep their place because s starts as a copy.
Bytes shuffled(const Bytes& raw, size_t item) {
    Bytes s(raw);
    const size_t n = raw.size() / item;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < item; ++j) s[j * n + i] = raw[i * item + j];
    return s;
}

Bytes zlib(const Bytes& raw) {
    // compressBound gives the worst-case size; compress2 at level 9 overwrites n with the real
    // size, to which the buffer is then cut.
    uLongf n = compressBound(uLong(raw.size()));
    Bytes c(n);
    compress2(c.data(), &n, raw.data(), uLong(raw.size()), 9);
    c.resize(n);
    return c;
}

Bytes lz4(const Bytes& raw) {
    Bytes c(size_t(LZ4_compressBound(int(raw.size()))));
    // LZ4_compress_default returns the compressed length, which becomes the buffer's size.
    c.resize(size_t(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()), reinterpret_cast<char*>(c.data()),
                                         int(raw.size()), int(c.size()))));
    return c;
}

Bytes fileBytes(const fs::path& path) {
    Bytes b = test::readFile(path);
    // Removed at once so the next writer can reuse the same temporary name (t.tif and p.png are
    // each written twice).
    fs::remove(path);
    return b;
}

void serSeeds() {
    test::SERBuilder mono;
    mono.addPatternFrames(2);
    seed("ser", "mono8.ser", mono.bytes());
    test::SERBuilder deep;
    deep.bitDepth = 12;
    deep.colorID = 8;
    deep.addPatternFrames(2);
    // Two timestamps 0.02 s apart, one per pattern frame.
    deep.trailer = {test::serTicks(1.7e9), test::serTicks(1.7e9 + 0.02)};
    seed("ser", "rggb12-stamps.ser", deep.bytes());
    test::SERBuilder rgb;
    rgb.colorID = 100;
    rgb.width = 2;
    rgb.height = 2;
    rgb.addPatternFrames(1);
    seed("ser", "rgb8.ser", rgb.bytes());
}

void aviSeeds() {
    test::AVIBuilder grey;
    grey.width = 5;
    grey.addPatternFrames(2);
    seed("avi", "grey-padded.avi", grey.bytes());
    test::AVIBuilder bgr;
    bgr.bitsPerPixel = 24;
    bgr.height = -2;
    bgr.addPatternFrames(2);
    seed("avi", "bgr-topdown.avi", bgr.bytes());
    test::AVIBuilder y800;
    y800.compression = "Y800";
    // One frame per RIFF list with three frames, so the later frames fall into following lists.
    y800.framesPerRIFF = 1;
    y800.addPatternFrames(3);
    seed("avi", "y800-avix.avi", y800.bytes());
}

void fitsSeeds() {
    const Bytes a = test::fitsBytes({{"BITPIX", "16", ""}, {"NAXIS", "2", ""}, {"NAXIS1", "4", ""}, {"NAXIS2", "3", ""},
                                     {"BZERO", "32768", ""}, {"DATE-OBS", "'2024-03-01T21:14:05.250'", ""}},
                                    test::bigEndian16({1, -2, 300, -32768, 32767, 0, 5, 6, 7, 8, 9, 10}));
    const Bytes b = test::fitsBytes({{"BITPIX", "-32", ""}, {"NAXIS", "2", ""}, {"NAXIS1", "2", ""}, {"NAXIS2", "2", ""},
                                     {"BAYERPAT", "'RGGB'", ""}, {"ROWORDER", "'TOP-DOWN'", ""}},
                                    test::bigEndianFloat({0.f, 0.25f, 1.f, 0.5f}));
    const Bytes c = test::fitsBytes({{"BITPIX", "8", ""}, {"NAXIS", "3", ""}, {"NAXIS1", "2", ""}, {"NAXIS2", "1", ""},
                                     {"NAXIS3", "3", ""}, {"INSTRUME", "'cam'", ""}},
                                    pattern(6, 40));
    seed("fits", "int16.fits", a);
    seed("fits", "float-bayer.fits", b);
    seed("fits", "rgb8.fits", c);
    folderSeed("int16.fits", 0, a);
    folderSeed("rgb8.fits", 0, c);
}

void xisfSeeds() {
    // 4 × 3 × 1 samples of two bytes each, 24 bytes in all, the size that the shuffled zlib
    // variant names in its compression attribute.
    const Bytes raw = pattern(4 * 3 * 2, 11);
    const Bytes plain = test::xisfBytes("geometry=\"4:3:1\" sampleFormat=\"UInt16\"",
                                        "<FITSKeyword name=\"DATE-OBS\" value=\"'2024-03-01T21:14:05'\" comment=\"\"/>",
                                        raw);
    const Bytes z = zlib(shuffled(raw, 2));
    const Bytes zipped = test::xisfBytes("geometry=\"4:3:1\" sampleFormat=\"UInt16\" compression=\"zlib+sh:24:2\"", "", z);
    const Bytes rgb = pattern(2 * 2 * 3 * 4, 3);
    // The 48 bytes of the 2 × 2 × 3 UInt32 image are compressed as two 24-byte halves; the
    // subblocks attribute lists each half's compressed size beside its 24 raw bytes.
    const Bytes l1 = lz4(Bytes(rgb.begin(), rgb.begin() + 24)), l2 = lz4(Bytes(rgb.begin() + 24, rgb.end()));
    Bytes blocks = l1;
    blocks.insert(blocks.end(), l2.begin(), l2.end());
    const Bytes split = test::xisfBytes("geometry=\"2:2:3\" sampleFormat=\"UInt32\" pixelStorage=\"Normal\" "
                                        "compression=\"lz4:48\" subblocks=\"" +
                                            std::to_string(l1.size()) + ",24:" + std::to_string(l2.size()) + ",24\"",
                                        "", blocks);
    seed("xisf", "uint16.xisf", plain);
    seed("xisf", "zlib-shuffled.xisf", zipped);
    seed("xisf", "lz4-subblocks-rgb.xisf", split);
    folderSeed("uint16.xisf", 1, plain);
    folderSeed("zlib.xisf", 1, zipped);

    const auto block = [](uint8_t codec, uint32_t size, uint16_t item, const Bytes& data) {
        // Block input: a codec byte, the uncompressed size in three little-endian bytes and the
        // item size in two, then the compressed data; size 24 and item 2 give 0, 24, 0, 0, 2, 0
        // before the zlib data.
        Bytes b{codec, uint8_t(size), uint8_t(size >> 8), uint8_t(size >> 16), uint8_t(item), uint8_t(item >> 8)};
        b.insert(b.end(), data.begin(), data.end());
        return b;
    };
    seed("xisf_block", "zlib", block(0, 24, 2, z));
    seed("xisf_block", "lz4", block(1, 24, 4, l1));
}

void imageSeeds() {
    const auto dir = out / "tmp";
    fs::create_directories(dir);
    test::TIFFLayout grey;
    grey.width = 3;
    grey.height = 2;
    grey.bits = 16;
    test::writeTIFF(dir / "t.tif", grey, pattern(12, 5));
    const Bytes tiff = fileBytes(dir / "t.tif");
    test::TIFFLayout rgb;
    rgb.width = 2;
    rgb.height = 2;
    rgb.samplesPerPixel = 3;
    rgb.photometric = 2;
    rgb.compression = 5;  // LZW
    test::writeTIFF(dir / "t.tif", rgb, pattern(12, 9));
    const Bytes tiffRGB = fileBytes(dir / "t.tif");
    test::PNGLayout png;
    png.width = 3;
    png.height = 2;
    png.colorType = 6;  // RGBA
    test::writePNG(dir / "p.png", png, pattern(24, 13));
    const Bytes pngRGBA = fileBytes(dir / "p.png");
    test::PNGLayout palette;
    palette.width = 4;
    palette.height = 2;
    palette.bitDepth = 2;
    palette.colorType = 3;
    palette.palette = {0x000000, 0xFF0000, 0x00FF00, 0xFFFFFF};
    palette.interlaced = true;
    // Two bytes, one per row, each holding four 2-bit palette indices.
    test::writePNG(dir / "p.png", palette, {0x1B, 0xE4});
    const Bytes pngPalette = fileBytes(dir / "p.png");
    // Only the temporary files are gone by now; their bytes are held in memory for the seeds
    // below.
    fs::remove_all(dir);
    // The byte counts fit rows padded to four bytes: 3 × 3 = 9 bytes grow to 12, giving 24 for two
    // rows, and the 8-bit rows of 2 bytes grow to 4.
    const Bytes bmp = test::bmpBytes(3, -2, 24, 0, {}, {}, pattern(24, 17));
    const Bytes bmp8 = test::bmpBytes(2, 2, 8, 0, {}, {0x000000, 0x808080, 0xFFFFFF}, {0, 1, 0, 0, 2, 1, 0, 0});

    seed("image", "grey16.tif", tiff);
    seed("image", "rgb-lzw.tif", tiffRGB);
    seed("image", "rgba.png", pngRGBA);
    seed("image", "palette-interlaced.png", pngPalette);
    seed("image", "bgr24.bmp", bmp);
    seed("image", "palette8.bmp", bmp8);
    folderSeed("grey16.tif", 2, tiff);
    folderSeed("rgba.png", 3, pngRGBA);
    folderSeed("bgr24.bmp", 4, bmp);
}

void calibrationSeeds() {
    // Each array holds 3 × 2 × 1 = 6 entries; the RGB calibration's 1 × 2 × 3 also gives 6.
    Calibration cal(3, 2, 1);
    cal.setDark(std::vector<float>{0.01f, 0.02f, 0.5f, 0.01f, 0.f, 0.03f});
    cal.setFlat(std::vector<float>{1.f, 0.9f, 1.1f, 1.f, 0.2f, 1.f});
    cal.setBadPixels(std::vector<uint8_t>{0, 0, 1, 0, 1, 0});
    fs::create_directories(out / "qvcal");
    cal.save(out / "qvcal" / "full.qvcal");
    Calibration rgb(1, 2, 3);
    rgb.setFlat(std::vector<float>(6, 1.f));
    rgb.save(out / "qvcal" / "flat-rgb.qvcal");
}

void textSeeds() {
    seed("sidecar", "settings.txt",
         "[ZWO ASI224MC]\r\nExposure=12,5 ms\r\nGain=300\r\nTemperature=-10,5\xC2\xB0" "C\r\nFilter=IR\r\n"
         "Profile=Jupiter\r\nBinning=2x2\r\nNote=a=b\r\n");
    seed("sidecar", "shutter.txt", "Camera=QHY\nShutter=0.02s\nSensor temperature=21 C\nObject=Moon\n");
    // Numbers of 81 and 40 digits, far beyond the range of any integer type.
    seed("sidecar", "long-shutter.txt", "Shutter=1" + std::string(80, '0') + "\nGain=" + std::string(40, '9') + "\n");
    StackSettings settings;
    seed("settings", "default.json", settings.toJSON().dump());
    settings.derotPoleAngle = 12.5;
    settings.stackPercents = {10, 25.5};
    settings.alignMode = StackSettings::AlignMode::surface;
    seed("settings", "changed.json", settings.toJSON().dump());
    // Flat keys, an array, a number and a boolean; the next seed nests objects and arrays several
    // levels deep.
    seed("defaults", "store.json", R"({"appLanguage":"de","recent":["/a.ser","/b.avi"],"scale":1.5,"on":true})");
    seed("defaults", "nested.json", R"({"presets":{"a":{"apSize":64,"list":[1,[2,{"x":null}]]}}})");
    // Date forms: no zone with fractional seconds, an offset with surrounding whitespace, and Z.
    seed("date", "zone-less", "2024-03-01T21:14:05.250");
    seed("date", "offset", " 2024-03-01T21:14:05+01:00\t");
    seed("date", "zulu", "1999-12-31T23:59:59Z");
}

// Results for the writers target: width, height and planes from the first
// three bytes, then one byte per sample picking an extreme value (or, for
// larger bytes, a float from the next four).
void writerSeeds() {
    Bytes mono{4, 3, 0};
    for (uint8_t k = 0; k < 12; ++k) mono.push_back(k);
    seed("writers", "mono-extremes", mono);
    Bytes rgb{2, 1, 1};
    for (uint8_t k = 4; k < 16; ++k) rgb.push_back(k);
    seed("writers", "rgb-extremes", rgb);
    Bytes floats{1, 1, 1};
    for (float v : {0.25f, 0.75f, 0.0001f}) {
        floats.push_back(0xFF);
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        // Shifting the bits writes the float's bytes least significant first, the same on any
        // host; the 0xFF before them makes the target read a float instead of an extreme.
        for (int k = 0; k < 4; ++k) floats.push_back(static_cast<uint8_t>(bits >> (8 * k)));
    }
    seed("writers", "rgb-floats", floats);
}

} // namespace

int main(int argc, char** argv) {
    // Exits with status 2 unless exactly one output folder is given.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
        return 2;
    }
    out = argv[1];
    serSeeds();
    aviSeeds();
    fitsSeeds();
    xisfSeeds();
    imageSeeds();
    calibrationSeeds();
    textSeeds();
    writerSeeds();
    return 0;
}
