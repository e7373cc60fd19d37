/*
 * Checks how ImageSequenceReader opens a folder of FITS, XISF, TIFF, PNG and BMP frame files and
 * delivers each frame as interleaved little-endian 16-bit samples into a caller's buffer. Each
 * test builds files in a fresh subfolder of a temporary directory, opens a reader on that folder,
 * and compares what readFrame writes with samples worked out from the stored values. Opening fixes
 * the frame order and the size, plane layout, sample kind and float scale that the whole folder
 * shares. A file that disagrees with these still gets a frame index, but reads as black, with
 * readFrame returning false.
 */
#include "Files/ImageSequenceReader.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/NumberText.hpp"
#include "Files/ImageDecoder.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/ReadOnlyFile.hpp"
#include "Files/TIFFWriter.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>
#include <lz4.h>
#include <png.h>
#include <tiffio.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <thread>

using namespace fennik;
using fennik::test::Bytes;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

using Samples = std::vector<uint16_t>;

// The tests compare German messages.
class ImageSequenceReaderTest : public ::testing::Test {
protected:
    // Every test starts with this language default. TearDown removes the key rather than restoring
    // an earlier value, so a test that switches language, as FirstFileMessages does to "en",
    // leaves nothing behind for the next test.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }

    // A fresh folder below the test's folder.
    fs::path folder(const std::string& name) {
        // create_directories also succeeds when the folder already exists. The tests build names
        // from a prefix and a running case number, so no two cases share files.
        fs::path p = dir / name;
        fs::create_directories(p);
        return p;
    }

    // Constructing the reader is the whole check. A FennikError yields its description, and a
    // reader that opens yields the empty string, so comparing with an expected message fails both
    // when opening succeeds and when it fails with another text. Exceptions of other types are not
    // caught here, and the test fails on them.
    static std::string openError(const fs::path& path) {
        try {
            ImageSequenceReader reader(path);
        } catch (const FennikError& e) {
            return e.description();
        }
        return "";
    }

    // The buffer holds frameByteCount()/2 samples because every sample takes two bytes. It is
    // filled with 0xABCD so that any sample readFrame leaves untouched shows up as 43981. The
    // tests compare unreadable frames with all zeros, so readFrame must clear the whole buffer
    // when it returns false.
    static Samples frame(ImageSequenceReader& r, int index, bool expectRead = true) {
        Samples buf(static_cast<size_t>(r.frameByteCount() / 2), 0xABCD);
        EXPECT_EQ(r.readFrame(index, buf.data()), expectRead) << "frame " << index;
        return buf;
    }

    // Keeps only the leaf names of files(), in the reader's order, so the order tests can compare
    // plain name lists.
    static std::vector<std::string> names(const ImageSequenceReader& r) {
        std::vector<std::string> out;
        for (const auto& f : r.files()) out.push_back(f.filename().string());
        return out;
    }

    // Root of every folder() and of scratch files such as valid.png and one.png, which are written
    // directly below it.
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Frame files

std::vector<FITSKeyword> fitsAxes(int bitpix, int64_t w, int64_t h, int64_t planes = 1) {
    // NAXIS is "3" only for more than one plane. With planes = 3 the cards are BITPIX, NAXIS,
    // NAXIS1, NAXIS2 and NAXIS3 "3"; with planes = 1 the list stops at NAXIS2. A width or height
    // of 0 passes through unchanged, which the "FITS without width" case relies on.
    std::vector<FITSKeyword> cards = {{"BITPIX", intText(bitpix), ""},
                                      {"NAXIS", planes > 1 ? "3" : "2", ""},
                                      {"NAXIS1", intText(w), ""},
                                      {"NAXIS2", intText(h), ""}};
    if (planes > 1) cards.push_back({"NAXIS3", intText(planes), ""});
    return cards;
}

// Takes the left list by value and appends the right one, so card lists chain in one expression,
// such as fitsAxes(...) + {BZERO, BSCALE, ROWORDER} + extra. The axis cards stay first.
std::vector<FITSKeyword> operator+(std::vector<FITSKeyword> a, const std::vector<FITSKeyword>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 16-bit unsigned samples (planar) stored with BZERO 32768, top-down.
void writeFITS16(const fs::path& path, int64_t w, int64_t h, const Samples& planar, int64_t planes = 1,
                 const std::vector<FITSKeyword>& extra = {}) {
    std::vector<int16_t> stored;
    // Each stored value is the sample minus 32768, so 0 becomes −32768 and 65535 becomes 32767;
    // BZERO 32768 with BSCALE 1 brings them back. ROWORDER 'TOP-DOWN' makes the first stored row
    // the top row, unlike a FITS without the card (see FITSSamples).
    for (uint16_t v : planar) stored.push_back(static_cast<int16_t>(static_cast<int32_t>(v) - 32768));
    test::writeFile(path, test::fitsBytes(fitsAxes(16, w, h, planes) +
                                              std::vector<FITSKeyword>{{"BZERO", "32768", ""},
                                                                       {"BSCALE", "1", ""},
                                                                       {"ROWORDER", "'TOP-DOWN'", ""}} +
                                              extra,
                                          test::bigEndian16(stored)));
}

void writeXISF(const fs::path& path, const std::string& attributes, const Bytes& data,
               const std::string& content = "") {
    // The cases put geometry, sampleFormat, byteOrder, bounds and compression into attributes.
    // They put FITSKeyword or Property elements into content, and pass the attached sample bytes
    // as data.
    test::writeFile(path, test::xisfBytes(attributes, content, data));
}

// Planar floats through the project's result writers.
void writeResult(const fs::path& path, OutputFormat format, int64_t w, int64_t h, int64_t c,
                 const std::vector<float>& planar) {
    // FITS, XISF and the two TIFF formats have their own writers, with TIFF choosing 16-bit
    // integer or 32-bit float samples. Every other format, including the png16 and bmp8 used
    // below, goes through ImageIOWriter. The tests pass planar values on the 0 … 1 scale, w × h
    // per channel.
    switch (format) {
    case OutputFormat::fits32: FITSWriter::write(path, w, h, c, planar, {}); break;
    case OutputFormat::xisf32: XISFWriter::write(path, w, h, c, planar, {}, {}); break;
    case OutputFormat::tiff16: TIFFWriter::write(path, w, h, c, planar, TIFFWriter::Format::uint16); break;
    case OutputFormat::tiff32: TIFFWriter::write(path, w, h, c, planar, TIFFWriter::Format::float32); break;
    default: ImageIOWriter::write(path, w, h, c, planar, format); break;
    }
}

// Turns planar order into pixel order by out[k·planes + p] = planar[p·n + k]. For planes 3 and n
// 2, {R0, R1, G0, G1, B0, B1} becomes {R0, G0, B0, R1, G1, B1}. planar.size() must be a multiple
// of planes.
Samples interleave(const Samples& planar, size_t planes) {
    const size_t n = planar.size() / planes;
    Samples out(planar.size());
    for (size_t p = 0; p < planes; ++p) {
        for (size_t k = 0; k < n; ++k) out[k * planes + p] = planar[p * n + k];
    }
    return out;
}

// Weighted sum rounded to the nearest integer. Pure red at 65535 gives 0.2126 × 65535 = 13932.74,
// hence 13933. The three weights sum to 1, so white at 65535 stays 65535.
uint16_t luma709(uint32_t r, uint32_t g, uint32_t b) {
    return static_cast<uint16_t>(std::lround(0.2126 * r + 0.7152 * g + 0.0722 * b));
}

// ---------------------------------------------------------------------------
// Folder order

TEST_F(ImageSequenceReaderTest, FolderOrder) {
    struct Case {
        std::vector<std::string> entries;  // a trailing "/" makes a folder
        std::vector<std::string> order;
    };
    // The second case shows the filter. Hidden files, other extensions, a trailing ".bak", a name
    // without extension and a folder called "sub.fits" are not frames, while ".FIT" and ".Fts"
    // are, so extensions match in any case. The first case puts "IMG1" before "img2": letters
    // compare without case and digit runs compare as numbers. In the last case the first runs
    // decide (2 < 10), and only then do the second runs (9 < 10).
    const Case cases[] = {
        {{"img2.fits", "img10.fits", "IMG1.fits"}, {"IMG1.fits", "img2.fits", "img10.fits"}},
        {{".hidden.fits", "notes.txt", "b.FIT", "a.fits", "c.Fts", "d.fits.bak", "e", "sub.fits/"},
         {"a.fits", "b.FIT", "c.Fts"}},
        // Equal for the natural order: the bytes decide.
        {{"frame1.fits", "frame01.fits", "Frame1.fits"}, {"Frame1.fits", "frame01.fits", "frame1.fits"}},
        // Runs of digits of any length.
        {{"a100000000000000000000.fits", "a99999999999999999999.fits"},
         {"a99999999999999999999.fits", "a100000000000000000000.fits"}},
        {{"ärger2.fits", "Ärger1.fits", "Zebra.fits", "apfel.fits"},
         {"apfel.fits", "Zebra.fits", "Ärger1.fits", "ärger2.fits"}},
        {{"f_10.fits", "f_9.fits", "f.fits"}, {"f.fits", "f_9.fits", "f_10.fits"}},
        {{"s2x10.fits", "s2x9.fits", "s10x1.fits"}, {"s2x9.fits", "s2x10.fits", "s10x1.fits"}},
    };
    // Names with a frame extension become valid 2 × 1 FITS frames, a trailing "/" becomes a
    // subfolder, and anything else becomes a one-byte file. Only the name and the kind of entry
    // decide whether it is listed.
    int n = 0;
    for (const auto& c : cases) {
        fs::path f = folder("order" + std::to_string(n++));
        for (const auto& e : c.entries) {
            if (e.ends_with('/')) {
                fs::create_directory(f / e.substr(0, e.size() - 1));
            } else if (e.ends_with(".fits") || e.ends_with(".FIT") || e.ends_with(".Fts")) {
                writeFITS16(f / e, 2, 1, {1, 2});
            } else {
                test::writeFile(f / e, {'x'});
            }
        }
        // In the digit-run case both runs exceed 18446744073709551615, the largest 64-bit unsigned
        // value. Their expected order shows that runs of digits are compared without converting
        // them to fixed-width integers.
        ImageSequenceReader r(f);
        EXPECT_EQ(names(r), c.order) << f;
        EXPECT_EQ(r.frameCount(), static_cast<int>(c.order.size()));
        EXPECT_EQ(r.url(), f);
    }
}

TEST_F(ImageSequenceReaderTest, NameOrderIsStrict) {
    // Listed in the expected strict order. Names that are equal under the natural order are split
    // by their bytes: "A1" < "a01" < "a1", because 'A' is below 'a' and '0' below '1'. "a"
    // precedes "A1" as a shorter prefix, "a10" precedes "a10b", and "img1" precedes "img_" because
    // the byte '1' is below '_'. Of the last two entries, the shorter one comes first.
    const std::vector<std::string> sorted = {"a",     "A1",     "a01",  "a1",   "a2",     "a10",
                                             "a10b",  "b",      "img1", "img_", "\xff",   "\xff\xfe"};
    // For every entry namePrecedes(x, x) must be false, and for i < j it must hold in one
    // direction only. These are the irreflexivity and asymmetry std::sort needs from a comparison,
    // and together they pin the list to exactly this order.
    for (size_t i = 0; i < sorted.size(); ++i) {
        EXPECT_FALSE(ImageSequenceReader::namePrecedes(sorted[i], sorted[i])) << sorted[i];
        for (size_t j = i + 1; j < sorted.size(); ++j) {
            EXPECT_TRUE(ImageSequenceReader::namePrecedes(sorted[i], sorted[j])) << sorted[i] << " " << sorted[j];
            EXPECT_FALSE(ImageSequenceReader::namePrecedes(sorted[j], sorted[i])) << sorted[j] << " " << sorted[i];
        }
    }
}

// A FIFO with a frame's name is no frame: listing and reading never wait on it.
TEST_F(ImageSequenceReaderTest, SpecialFilesAreSkipped) {
    fs::path f = folder("fifo");
    // Opening a FIFO for reading blocks until a writer appears, so a reader that opened every
    // matching name would hang here. The test expects only the regular file b.fits to be listed
    // and read. A return of 0 from mkfifo means the FIFO exists.
    ASSERT_EQ(::mkfifo((f / "a.fits").c_str(), 0600), 0);
    writeFITS16(f / "b.fits", 2, 1, {7, 8});
    ImageSequenceReader r(f);
    EXPECT_EQ(names(r), std::vector<std::string>{"b.fits"});
    EXPECT_EQ(frame(r, 0), (Samples{7, 8}));
}

// ---------------------------------------------------------------------------
// The first file

TEST_F(ImageSequenceReaderTest, FirstFileMessages) {
    // Expected message for an XISF whose compression codec the reader does not take; the case
    // declares "zstd:8".
    const std::string compression =
        "XISF-Kompression zstd wird nicht unterstützt (zlib/LZ4 oder unkomprimiert speichern)";
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        std::string message;
    };
    // Returns a maker that writes a.fits with the given cards and dataBytes zero bytes. The
    // default of 8 holds 2 × 2 16-bit samples, so only the header decides the outcome.
    auto fits = [](std::vector<FITSKeyword> cards, size_t dataBytes = 8) {
        return [cards, dataBytes](const fs::path& f) {
            test::writeFile(f / "a.fits", test::fitsBytes(cards, Bytes(dataBytes, 0)));
        };
    };
    // Writes raw bytes under a chosen name, for contents no encoder would produce.
    auto file = [](std::string name, Bytes bytes) {
        return [name, bytes](const fs::path& f) { test::writeFile(f / name, bytes); };
    };
    // A real 2 × 2 16-bit PNG. The "cut in its header" case keeps its first 20 bytes: the 8-byte
    // signature, the IHDR length and type, and the 4-byte width, but not the height.
    const Bytes validPNG = [&] {
        fs::path p = dir / "valid.png";
        writeResult(p, OutputFormat::png16, 2, 2, 1, {0, 0, 0, 0});
        return test::readFile(p);
    }();
    // Each "Nicht unterstützte" case is a header the reader parses but will not take: three planes
    // in one FITS, BITPIX 64, width 0, width 70000 at 8 bits, no END in 3000 bytes, two XISF
    // channels, or no XISF data. Each "Bild kann nicht gelesen werden" case is a file whose
    // decoding fails. These include FITS bytes under a .png name, a BMP with compression 1, a BMP
    // of height 0, a 100000 × 100000 BMP holding 8 data bytes, and a TIFF of signed 16-bit
    // samples.
    const Case cases[] = {
        {"empty folder", [](const fs::path&) {}, "Keine Bilder im Ordner"},
        {"other files only", file("notes.txt", {'x'}), "Keine Bilder im Ordner"},
        {"hidden frames only", [](const fs::path& f) { writeFITS16(f / ".a.fits", 2, 2, {1, 2, 3, 4}); },
         "Keine Bilder im Ordner"},
        {"FITS with NAXIS3 2", fits(fitsAxes(16, 2, 2, 2)), "Nicht unterstützte FITS-Datei: a.fits"},
        {"FITS with BITPIX 64", fits(fitsAxes(64, 2, 2)), "Nicht unterstützte FITS-Datei: a.fits"},
        {"FITS without width", fits(fitsAxes(16, 0, 2)), "Nicht unterstützte FITS-Datei: a.fits"},
        {"FITS wider than frames can be", fits(fitsAxes(8, 70000, 1)), "Nicht unterstützte FITS-Datei: a.fits"},
        {"FITS without END", file("a.fits", Bytes(3000, ' ')), "Nicht unterstützte FITS-Datei: a.fits"},
        {"XISF codec", [](const fs::path& f) {
             writeXISF(f / "a.xisf", "geometry=\"2:2:1\" sampleFormat=\"UInt16\" compression=\"zstd:8\"", Bytes(8));
         }, compression},
        {"XISF with two channels",
         [](const fs::path& f) { writeXISF(f / "a.xisf", "geometry=\"2:2:2\" sampleFormat=\"UInt16\"", Bytes(16)); },
         "Nicht unterstützte XISF-Datei: a.xisf"},
        {"XISF without data",
         [](const fs::path& f) { writeXISF(f / "a.xisf", "geometry=\"2:2:1\" sampleFormat=\"UInt16\"", {}); },
         "Nicht unterstützte XISF-Datei: a.xisf"},
        {"not XISF", file("a.xisf", Bytes(64, 'x')), "Nicht unterstützte XISF-Datei: a.xisf"},
        {"PNG of text", file("a.png", Bytes(64, 'x')), "Bild kann nicht gelesen werden: a.png"},
        {"PNG cut in its header", file("a.png", Bytes(validPNG.begin(), validPNG.begin() + 20)),
         "Bild kann nicht gelesen werden: a.png"},
        {"empty TIFF", file("a.tif", {}), "Bild kann nicht gelesen werden: a.tif"},
        {"BMP with run-length data", file("a.bmp", test::bmpBytes(2, 2, 8, 1, {}, {0, 0xFFFFFF}, Bytes(8))),
         "Bild kann nicht gelesen werden: a.bmp"},
        {"BMP of height 0", file("a.bmp", test::bmpBytes(2, 0, 24, 0, {}, {}, Bytes(8))),
         "Bild kann nicht gelesen werden: a.bmp"},
        {"BMP far too large", file("a.bmp", test::bmpBytes(100000, 100000, 24, 0, {}, {}, Bytes(8))),
         "Bild kann nicht gelesen werden: a.bmp"},
        {"FITS data in a PNG file", [](const fs::path& f) { writeFITS16(f / "a.png", 2, 2, {1, 2, 3, 4}); },
         "Bild kann nicht gelesen werden: a.png"},
        {"signed TIFF samples",
         [](const fs::path& f) {
             test::TIFFLayout s;
             s.width = 2;
             s.bits = 16;
             s.sampleFormat = SAMPLEFORMAT_INT;
             test::writeTIFF(f / "a.tif", s, Bytes(4));
         },
         "Bild kann nicht gelesen werden: a.tif"},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path f = folder("first" + std::to_string(n++));
        c.make(f);
        EXPECT_EQ(openError(f), c.message) << c.what;

        // With a frame that can be read after it, the folder is that frame's,
        // and the file that cannot give a size is a frame that cannot be read.
        if (c.message == "Keine Bilder im Ordner") continue;
        // Folders with no frame at all are skipped, since there z.fits would be the only frame and
        // nothing about the bad first file would be tested. "z.fits" sorts after every "a.*" name,
        // so the bad file stays frame 0 and the readable one is frame 1. The folder takes its 2 ×
        // 2 size from z.fits, and frame 0 must return false with four zeros.
        writeFITS16(f / "z.fits", 2, 2, {1, 2, 3, 4});
        ImageSequenceReader r(f);
        ASSERT_EQ(r.frameCount(), 2) << c.what;
        EXPECT_EQ(r.width(), 2) << c.what;
        EXPECT_EQ(r.height(), 2) << c.what;
        EXPECT_EQ(frame(r, 0, false), Samples(4, 0)) << c.what;
        EXPECT_EQ(frame(r, 1), (Samples{1, 2, 3, 4})) << c.what;
    }
    // A folder that does not exist gives the same message as an empty one, not another error.
    EXPECT_EQ(openError(dir / "missing"), "Keine Bilder im Ordner");

    // Switching the language changes only the description of the same failure; TearDown removes
    // the key afterwards.
    DefaultsStore::shared().set("appLanguage", "en");
    EXPECT_EQ(openError(dir / "missing"), "No images in the folder");
}

// The size most of the first files share is the folder's, whatever the
// first file's; the odd files are frames that cannot be read.
TEST_F(ImageSequenceReaderTest, TheSizeMostFilesShareIsTheFolders) {
    struct Case {
        const char* what;
        std::vector<std::pair<int, int>> sizes;  // per file; 0 × 0: a file cut inside its data
        int width, height;
    };
    // In the third case 4 × 3 and 3 × 2 each appear twice, and the expected 4 × 3 is the size met
    // first, in file 0. The fourth case has eight 4 × 3 files before nine 3 × 2 files and expects
    // 3 × 2, so the count covers every file, not just the first few.
    const Case cases[] = {
        {"first file of another size", {{4, 3}, {3, 2}, {3, 2}, {3, 2}}, 3, 2},
        {"first file cut short", {{0, 0}, {3, 2}, {3, 2}}, 3, 2},
        {"two sizes alike often: the earlier", {{4, 3}, {3, 2}, {3, 2}, {4, 3}, {5, 5}}, 4, 3},
        {"every file votes: eight of one size, then nine of another",
         {{4, 3}, {4, 3}, {4, 3}, {4, 3}, {4, 3}, {4, 3}, {4, 3}, {4, 3},
          {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}, {3, 2}},
         3, 2},
        {"one file", {{4, 3}}, 4, 3},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path f = folder("vote" + std::to_string(n++));
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            const auto [w, h] = c.sizes[i];
            // Names f10, f11, … keep two digits for up to 90 files, so list order equals i.
            const fs::path file = f / ("f" + std::to_string(10 + i) + ".fits");
            if (w == 0) {
                // A 3 × 2 frame cut to its 2880-byte header block plus 5 of its 12 data bytes.
                writeFITS16(file, 3, 2, Samples(6, 7));
                fs::resize_file(file, 2880 + 5);
            } else {
                // Every sample of file i is i + 1, so each delivered frame shows which file it
                // came from.
                writeFITS16(file, w, h, Samples(size_t(w) * h, static_cast<uint16_t>(i + 1)));
            }
        }
        ImageSequenceReader r(f);
        EXPECT_EQ(r.width(), c.width) << c.what;
        EXPECT_EQ(r.height(), c.height) << c.what;
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            // A file reads only when its size is the folder's; any other must return false with
            // zeros. Here `fits` is a flag, not the format.
            const bool fits = c.sizes[i] == std::pair{c.width, c.height};
            const Samples expected(size_t(c.width) * c.height, fits ? static_cast<uint16_t>(i + 1) : 0);
            EXPECT_EQ(frame(r, static_cast<int>(i), fits), expected) << c.what << ", file " << i;
        }
    }
}

// Among the files of the folder's size, floating-point FITS frames or the
// others, whichever most of them hold, give the folder its sample kind; a
// floating-point frame in a folder of the other kind cannot be read (it has
// no scale there), an integer frame keeps its own.
TEST_F(ImageSequenceReaderTest, TheSampleKindMostFilesHoldIsTheFolders) {
    // The unit values (k·37 mod 100)/100 lie in 0 … 0.99, so these float frames sit on the 0 … 1
    // scale. The integer values k·1000 + 7 stay below 29008 for k < 30.
    constexpr int w = 6, h = 5;
    constexpr size_t n = size_t(w) * h;
    std::vector<float> unit(n);
    Samples integer(n);
    for (size_t k = 0; k < n; ++k) {
        unit[k] = static_cast<float>(double((k * 37) % 100) / 100.0);
        integer[k] = static_cast<uint16_t>(k * 1000 + 7);
    }
    Samples unitSamples(n);
    for (size_t k = 0; k < n; ++k) unitSamples[k] = ImageDecoder::toSample16(double(unit[k]) * 65535);
    struct Case {
        const char* what;
        std::string kinds;  // per file: f floating-point, i 16-bit integers
        bool floatFolder;
    };
    // With the counts tied, as in "ifif" and "fifi", the kind of the first file decides. In
    // "iffff" the float frames give the folder its kind, and the integer frame still reads with
    // its own values.
    const Case cases[] = {
        {"a 16-bit first file, then float frames", "iffff", true},
        {"a float first file, then 16-bit frames", "fiiii", false},
        {"as many of each: the first file's kind", "ifif", false},
        {"as many of each, a float file first", "fifi", true},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path f = folder("kind" + std::to_string(index++));
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            const fs::path file = f / ("f" + std::to_string(10 + i) + ".fits");
            // A BITPIX −32 frame with TOP-DOWN rows and no BZERO, so the stored values are the
            // unit floats themselves.
            if (c.kinds[i] == 'f')
                test::writeFile(file, test::fitsBytes(fitsAxes(-32, w, h) +
                                                          std::vector<FITSKeyword>{{"ROWORDER", "'TOP-DOWN'", ""}},
                                                      test::bigEndianFloat(unit)));
            else
                writeFITS16(file, w, h, integer);
        }
        ImageSequenceReader r(f);
        for (size_t i = 0; i < c.kinds.size(); ++i) {
            const bool isFloat = c.kinds[i] == 'f';
            // Integer frames read in every folder. Float frames read only in a folder of float
            // kind; elsewhere readFrame returns false and zeros.
            const bool reads = !isFloat || c.floatFolder;
            EXPECT_EQ(frame(r, int(i), reads), !reads ? Samples(n, 0) : isFloat ? unitSamples : integer)
                << c.what << ", file " << i;
        }
    }
}

TEST_F(ImageSequenceReaderTest, FirstFileGivesSizeLayoutAndInstrument) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make;
        int width, height;
        SERColor color;
        std::string instrument;
    };
    // The first case's BAYERPAT is lower case and padded with spaces, and still gives rggb. In the
    // second case, three planes give rgb and the GBRG pattern is ignored. In the non-UTF-8 case,
    // each of the two invalid bytes becomes the same three-byte sequence in instrument(). A 24-bit
    // BMP written from one grey channel still reports rgb, because its pixels are stored as three
    // colours.
    const Case cases[] = {
        {"Bayer FITS",
         [](const fs::path& f) {
             writeFITS16(f / "a.fits", 3, 2, Samples(6), 1,
                         {{"BAYERPAT", "'rggb    '", ""}, {"INSTRUME", "'ZWO ASI462MC'", ""}});
         },
         3, 2, SERColor::rggb, "ZWO ASI462MC"},
        {"RGB FITS beats BAYERPAT",
         [](const fs::path& f) { writeFITS16(f / "a.fits", 3, 2, Samples(18), 3, {{"BAYERPAT", "'GBRG'", ""}}); }, 3,
         2, SERColor::rgb, ""},
        {"XISF keywords",
         [](const fs::path& f) {
             writeXISF(f / "a.xisf", "geometry=\"4:1:1\" sampleFormat=\"UInt8\"", Bytes(4),
                       "<FITSKeyword name=\"BAYERPAT\" value=\"'BGGR'\" comment=\"\"/>"
                       "<FITSKeyword name=\"INSTRUME\" value=\"'QHY5III'\" comment=\"\"/>");
         },
         4, 1, SERColor::bggr, "QHY5III"},
        {"XISF instrument that is no UTF-8",
         [](const fs::path& f) {
             writeXISF(f / "a.xisf", "geometry=\"4:1:1\" sampleFormat=\"UInt8\"", Bytes(4),
                       "<FITSKeyword name=\"INSTRUME\" value=\"'cam\xFF\xFF'\" comment=\"\"/>");
         },
         4, 1, SERColor::mono, "cam\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"RGB XISF",
         [](const fs::path& f) { writeResult(f / "a.xisf", OutputFormat::xisf32, 2, 3, 3, std::vector<float>(18)); },
         2, 3, SERColor::rgb, ""},
        {"grey PNG",
         [](const fs::path& f) { writeResult(f / "a.png", OutputFormat::png16, 5, 4, 1, std::vector<float>(20)); },
         5, 4, SERColor::mono, ""},
        {"colour TIFF",
         [](const fs::path& f) { writeResult(f / "a.tif", OutputFormat::tiff16, 2, 2, 3, std::vector<float>(12)); },
         2, 2, SERColor::rgb, ""},
        {"24-bit BMP of a grey image",
         [](const fs::path& f) { writeResult(f / "a.bmp", OutputFormat::bmp8, 2, 2, 1, std::vector<float>(4)); }, 2, 2,
         SERColor::rgb, ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path f = folder("layout" + std::to_string(n++));
        c.make(f);
        // Whatever the stored sample format (8-bit XISF, float XISF, 16-bit FITS), the reader
        // reports 16-bit little-endian samples of 2 bytes with no colour override. So
        // frameByteCount is width × height × planes × 2: 36 bytes for the 2 × 3 RGB XISF and 40
        // for the 5 × 4 grey PNG.
        ImageSequenceReader r(f);
        EXPECT_EQ(r.width(), c.width) << c.what;
        EXPECT_EQ(r.height(), c.height) << c.what;
        EXPECT_EQ(r.color(), c.color) << c.what;
        EXPECT_EQ(r.instrument(), c.instrument) << c.what;
        EXPECT_EQ(r.bitDepth(), 16);
        EXPECT_EQ(r.bytesPerSample(), 2);
        EXPECT_FALSE(r.bigEndianSamples());
        EXPECT_FALSE(r.colorOverride());
        EXPECT_EQ(r.frameByteCount(), int64_t(c.width) * c.height * planes(c.color) * 2) << c.what;
    }
}

// ---------------------------------------------------------------------------
// The project's own results read back

TEST_F(ImageSequenceReaderTest, ProjectResultsReadBack) {
    // Values whose 16-bit samples no writer's rounding can change.
    const std::vector<float> grey = {0, 0.2f, 0.25f, 0.6f, 0.75f, 1};
    // The grey values × 65535, rounded: 0.2 gives 13107 exactly, 0.25 gives 16383.75 → 16384, 0.6
    // gives 39321, and 0.75 gives 49151.25 → 49151.
    const Samples greySamples = {0, 13107, 16384, 39321, 49151, 65535};
    std::vector<float> rgb = grey;
    Samples rgbSamples = greySamples;
    // The red plane is grey, the green plane is grey reversed, and the blue plane is 0.2 six
    // times. rgbSamples is built in step, so both lists stay planar.
    for (int k = 5; k >= 0; --k) {
        rgb.push_back(grey[static_cast<size_t>(k)]);
        rgbSamples.push_back(greySamples[static_cast<size_t>(k)]);
    }
    for (int k = 0; k < 6; ++k) {
        rgb.push_back(0.2f);
        rgbSamples.push_back(13107);
    }
    const OutputFormat formats[] = {OutputFormat::fits32, OutputFormat::xisf32, OutputFormat::tiff16,
                                    OutputFormat::tiff32, OutputFormat::png16};
    for (OutputFormat format : formats) {
        for (int channels : {1, 3}) {
            SCOPED_TRACE(std::string(rawValue(format)) + " with " + std::to_string(channels) + " channels");
            fs::path f = folder(std::string(rawValue(format)) + std::to_string(channels));
            const auto& planar = channels == 1 ? grey : rgb;
            // Two frames, the second upside down, so that row order shows.
            std::vector<float> flipped(planar.size());
            // flipped swaps the two 3-sample rows inside each plane: index p·6 + r·3 + c takes its
            // value from row 1 − r.
            for (size_t p = 0; p < static_cast<size_t>(channels); ++p) {
                for (size_t r = 0; r < 2; ++r) {
                    for (size_t c = 0; c < 3; ++c) flipped[p * 6 + r * 3 + c] = planar[p * 6 + (1 - r) * 3 + c];
                }
            }
            writeResult(f / ("r1." + std::string(fileExtension(format))), format, 3, 2, channels, planar);
            writeResult(f / ("r2." + std::string(fileExtension(format))), format, 3, 2, channels, flipped);
            ImageSequenceReader r(f);
            EXPECT_EQ(r.color(), channels == 1 ? SERColor::mono : SERColor::rgb);
            const Samples expected =
                interleave(channels == 1 ? greySamples : rgbSamples, static_cast<size_t>(channels));
            EXPECT_EQ(frame(r, 0), expected);
            Samples second = frame(r, 1);
            const size_t row = 3 * static_cast<size_t>(channels);
            // Rotating the second frame by one row (3·channels samples) swaps its two rows back.
            // The comparison therefore fails if the reader delivers either frame upside down.
            std::rotate(second.begin(), second.begin() + static_cast<std::ptrdiff_t>(row), second.end());
            EXPECT_EQ(second, expected);
        }
    }

    // BMP: the 8-bit samples stored bottom-up as blue, green, red.
    fs::path f = folder("bmp");
    writeResult(f / "r.bmp", OutputFormat::bmp8, 3, 2, 3, rgb);
    const Bytes bmp = test::readFile(f / "r.bmp");
    Samples expected;
    for (int y = 0; y < 2; ++y) {
        // Pixel rows start at byte 54, after the 14-byte file header and the 40-byte info header.
        // Each 3-pixel row of 9 bytes is padded to 12, a multiple of 4. Frame row y is file row 1
        // − y because the rows are stored bottom-up.
        const size_t row = 54 + static_cast<size_t>(1 - y) * 12;
        for (int x = 0; x < 3; ++x) {
            // k running from 2 down to 0 takes red, green and blue from the blue-green-red bytes;
            // × 257 maps 255 to 65535.
            for (int k = 2; k >= 0; --k) expected.push_back(static_cast<uint16_t>(bmp[row + 3 * x + k] * 257));
        }
    }
    ImageSequenceReader r(f);
    EXPECT_EQ(r.color(), SERColor::rgb);
    EXPECT_EQ(frame(r, 0), expected);
    // expected[0] is red of pixel 0 (grey[0] = 0) and expected[15] is red of pixel 5 (grey[5] =
    // 1), so the 8-bit path reaches both ends of the range.
    EXPECT_EQ(expected[0], 0);
    EXPECT_EQ(expected[3 * 5], 65535);
}

TEST_F(ImageSequenceReaderTest, FITSSamples) {
    struct Case {
        const char* what;
        int bitpix;
        std::vector<FITSKeyword> cards;
        Bytes data;
        Samples expected;  // 2 × 2, rows from the top
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Without ROWORDER the first stored row is the bottom: bytes {0, 128, 255, 1} give a top row
    // of 65535 and 257 and a bottom row of 0 and 32896. Negative values clamp, so −5 gives 0.
    // BSCALE 0.5 turns 131070 into 65535, 3 into 1.5 → 2, and −2 into 0. On the other float scale
    // 0.5 rounds to 1 and 70000 clamps to 65535. The NaN takes the mean of its row and column
    // neighbours' delivered samples: (65535 + 1000)/2 = 33267.5 → 33268.
    const Case cases[] = {
        {"8-bit, no ROWORDER: flipped", 8, {}, Bytes{0, 128, 255, 1}, {65535, 257, 0, 32896}},
        {"16-bit with BZERO 32768", 16, {{"BZERO", "32768", ""}, {"ROWORDER", "'TOP-DOWN'", ""}},
         test::bigEndian16({-32768, 32767, 0, -1}), {0, 65535, 32768, 32767}},
        {"signed 16-bit, bottom-up", 16, {{"ROWORDER", "'BOTTOM-UP'", ""}}, test::bigEndian16({-5, 7, 100, 65}),
         {100, 65, 0, 7}},
        {"row order in lower case", 16, {{"ROWORDER", "'top-down'", ""}}, test::bigEndian16({1, 2, 3, 4}),
         {1, 2, 3, 4}},
        {"32-bit with BSCALE", 32, {{"BSCALE", "0.5", ""}, {"ROWORDER", "'TOP-DOWN'", ""}},
         test::bigEndian32({131070, 10, -2, 3}), {65535, 5, 0, 2}},
        {"float on a 0…1 scale", -32, {{"ROWORDER", "'TOP-DOWN'", ""}}, test::bigEndianFloat({0.5f, 1, -0.1f, 0}),
         {32768, 65535, 0, 0}},
        {"float on another scale", -32, {{"ROWORDER", "'TOP-DOWN'", ""}},
         test::bigEndianFloat({0.5f, 1000.4f, 70000, nan}), {1, 1000, 65535, 33268}},  // NaN: its neighbours' mean
        {"double on a 0…1 scale", -64, {{"ROWORDER", "'TOP-DOWN'", ""}}, test::bigEndianDouble({0.25, 0, 1, 0.75}),
         {16384, 0, 65535, 49151}},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path f = folder("fits" + std::to_string(n++));
        // One file per folder, so each case's header alone decides the scale.
        test::writeFile(f / "a.fits", test::fitsBytes(fitsAxes(c.bitpix, 2, 2) + c.cards, c.data));
        ImageSequenceReader r(f);
        EXPECT_EQ(frame(r, 0), c.expected) << c.what;
    }
}

// The first float frame that can tell decides the folder's scale; outliers
// up to 2 % of it, non-finite values and frames with nothing but zeros or
// non-finite values must not decide it.
TEST_F(ImageSequenceReaderTest, FloatFolderScale) {
    const int w = 50, h = 40;
    const size_t n = size_t(w) * h;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Values (k·37 mod 1000)/1000, rounded through float and spread over 0 … 0.999.
    auto unit = [&] {
        std::vector<double> v(n);
        for (size_t k = 0; k < n; ++k) v[k] = static_cast<float>(double(k * 37 % 1000) / 1000.0);
        return v;
    };
    // 100 + m·60 for m up to 999 gives 100 … 60040: well above 1 and within 0 … 65535.
    auto wide = [&] {
        std::vector<double> v(n);
        for (size_t k = 0; k < n; ++k) v[k] = 100.0 + double(k * 37 % 1000) * 60.0;
        return v;
    };
    // `count` values, every 7th from the k-th, set to `value`.
    auto with = [](std::vector<double> v, size_t k, size_t count, double value) {
        for (size_t i = 0; i < count; ++i) v[k + i * 7] = value;
        return v;
    };
    // A small bright object on black: 5 × 4 values (1 %) of 0 … 65535 data.
    auto smallObject = [&] {
        std::vector<double> v(n, 0.0);
        // Index (20 + i/5)·w + 10 + i%5 fills rows 20 … 23 and columns 10 … 14 with 5000 … 6900;
        // every other value stays 0.
        for (size_t i = 0; i < 20; ++i) v[(20 + i / 5) * size_t(w) + 10 + i % 5] = 5000.0 + 100.0 * double(i);
        return v;
    };
    // Dim 0 … 65535 data: a small planet (1.5 % of the frame) on a sky of
    // `sky` ± `noise` ADU, as over-subtracted bias or averaged frames leave.
    auto dimPlanet = [&](double sky, double noise) {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> spread(-noise, noise);
        std::vector<double> v(n);
        for (size_t k = 0; k < n; ++k) {
            // Pixels within √9.5 ≈ 3.08 of (30, 15) form the planet: 29 of the 2000 pixels, about
            // 1.5 %, valued 18500 … 21500. The fixed seed 7 gives every run the same sky noise.
            const double dx = double(k % size_t(w)) - 30, dy = double(k / size_t(w)) - 15;
            v[k] = dx * dx + dy * dy <= 9.5 ? 20000.0 + 500.0 * dx : sky + spread(random);
        }
        return v;
    };
    struct Case {
        const char* what;
        int bitpix;
        std::vector<double> first, second;  // the folder's two frames
        bool floatUnit;
    };
    // The 0.1 %, 0.2 %, 1 % and 5 % cases set 2, 4, 20 and 100 of the 2000 values to 3.0, every
    // 7th from index 20. The "all zero" and "no finite value" first frames cannot tell, so the
    // second frame decides. When no frame can tell, the folder ends on the 0 … 1 scale.
    const Case cases[] = {
        {"clean 0…1", -32, unit(), unit(), true},
        {"one hot pixel of 2.0", -32, with(unit(), 10, 1, 2.0), unit(), true},
        {"one hot pixel, 64-bit", -64, with(unit(), 10, 1, 2.0), unit(), true},
        {"one inf", -32, with(unit(), 500, 1, inf), unit(), true},
        {"NaNs", -32, with(unit(), 3, 40, nan), unit(), true},
        {"NaNs and an inf", -32, with(with(unit(), 3, 40, nan), 1001, 1, inf), unit(), true},
        {"0.1 % above 1.5", -32, with(unit(), 20, 2, 3.0), unit(), true},
        {"0.2 % above 1.5", -32, with(unit(), 20, 4, 3.0), unit(), true},
        {"1 % above 1.5", -32, with(unit(), 20, 20, 3.0), unit(), true},
        {"5 % scattered above 1.5", -32, with(unit(), 20, 100, 3.0), unit(), true},
        {"0 … 65535 data", -32, wide(), wide(), false},
        {"0 … 65535 data with NaNs", -32, with(wide(), 3, 40, nan), wide(), false},
        {"0 … 65535, a small object on black", -32, smallObject(), wide(), false},
        {"0 … 65535, a small planet on a sky of −8 ± 3", -32, dimPlanet(-8, 3), dimPlanet(-8, 3), false},
        {"0 … 65535, a small planet on a sky of 0 ± 0.5", -32, dimPlanet(0, 0.5), dimPlanet(0, 0.5), false},
        {"no finite value, then 0…1", -32, std::vector<double>(n, nan), unit(), true},
        {"no finite value, then 0 … 65535", -32, std::vector<double>(n, nan), wide(), false},
        {"all zero, then 0 … 65535", -32, std::vector<double>(n, 0.0), wide(), false},
        {"all zero, then 0 … 65535, 64-bit", -64, std::vector<double>(n, 0.0), wide(), false},
        {"no frame can tell", -32, std::vector<double>(n, 0.0), std::vector<double>(n, nan), true},
    };
    // The delivered sample of a finite value at the folder's scale.
    auto sample = [](double v, bool floatUnit) -> uint16_t {
        // Multiplies by 65535 only on the 0 … 1 scale, then clamps to 0 … 65535 and rounds. For
        // example, 3.0 in a unit folder gives 196605 → 65535, and −8 in a 0 … 65535 folder gives
        // 0.
        const double x = floatUnit ? v * 65535 : v;
        if (x > 65535) return 65535;
        return x < 0 ? 0 : static_cast<uint16_t>(std::lround(x));
    };
    // 64-bit frames store the doubles as they are. 32-bit frames narrow them to float first, which
    // matches the float-rounded values unit() produced.
    auto fits = [&](int bitpix, const std::vector<double>& v) {
        const std::vector<FITSKeyword> order = {{"ROWORDER", "'TOP-DOWN'", ""}};
        if (bitpix == -64) return test::fitsBytes(fitsAxes(-64, w, h) + order, test::bigEndianDouble(v));
        return test::fitsBytes(fitsAxes(-32, w, h) + order,
                               test::bigEndianFloat(std::vector<float>(v.begin(), v.end())));
    };
    int index = 0;
    for (const auto& c : cases) {
        fs::path f = folder("scale" + std::to_string(index++));
        test::writeFile(f / "a1.fits", fits(c.bitpix, c.first));
        test::writeFile(f / "a2.fits", fits(c.bitpix, c.second));
        ImageSequenceReader r(f);
        EXPECT_EQ(r.floatUnit(), c.floatUnit) << c.what;
        const auto atScale = [&](double v) { return sample(v, c.floatUnit); };
        for (int k = 0; k < 2; ++k) {
            // filledFrame converts each value with atScale after filling non-finite ones, and has
            // no value for a frame the reader must refuse, such as the all-NaN frames here. Such a
            // frame must return false with zeros.
            const std::optional<Samples> expected = test::filledFrame(k == 0 ? c.first : c.second, w, atScale);
            EXPECT_EQ(frame(r, k, expected.has_value()), expected.value_or(Samples(n, 0))) << c.what << ", frame " << k;
        }
    }
}

TEST_F(ImageSequenceReaderTest, XISFSamples) {
    // Byte-shuffles 2-byte items, all first bytes followed by all second bytes, so {a0 a1 b0 b1}
    // becomes {a0 b0 a1 b1}. The result is then compressed with zlib at level 9. The case declares
    // 8 and 2, the raw byte count and the item size used here.
    auto zlibShuffled = [](const Bytes& data) {
        Bytes shuffled(data.size());
        const size_t n = data.size() / 2;
        for (size_t k = 0; k < n; ++k) {
            shuffled[k] = data[2 * k];
            shuffled[n + k] = data[2 * k + 1];
        }
        uLongf length = compressBound(static_cast<uLong>(shuffled.size()));
        Bytes out(length);
        compress2(out.data(), &length, shuffled.data(), static_cast<uLong>(shuffled.size()), 9);
        out.resize(length);
        return out;
    };
    struct Case {
        const char* what;
        std::string attributes;
        Bytes data;
        Samples expected;
        bool read = true;
    };
    const Bytes rgb16 = test::littleEndian16({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // UInt8 scales by 257. UInt32 divides by 65537: 65537 → 1, 98305 → 1.49998 → 1, 4294967295 →
    // 65535. With bounds 100:300 a value maps by (v − 100)/200, so 200 → 32767.5 → 32768 and 150 →
    // 16383.75 → 16384. Bounds 5:5 have no width: 5.001 gives 65535, while 5 and 4 give 0. Without
    // pixelStorage the samples are planar ({1…4} red, {5…8} green, {9…12} blue) and come out
    // interleaved; "Normal" storage passes through as stored.
    const Case cases[] = {
        {"UInt8", "geometry=\"2:2:1\" sampleFormat=\"UInt8\"", Bytes{255, 1, 0, 128}, {65535, 257, 0, 32896}},
        {"UInt16 big-endian", "geometry=\"2:2:1\" sampleFormat=\"UInt16\" byteOrder=\"big\"",
         Bytes{0x12, 0x34, 0, 1, 0xFF, 0xFF, 1, 0}, {0x1234, 1, 65535, 256}},
        {"UInt32", "geometry=\"2:2:1\" sampleFormat=\"UInt32\"",
         test::littleEndian32({4294967295u, 65537, 0, 98305}), {65535, 1, 0, 1}},
        {"Float32 bounds 0:1", "geometry=\"2:2:1\" sampleFormat=\"Float32\" bounds=\"0:1\"",
         test::littleEndianFloat({1, 0.5f, 0, 2}), {65535, 32768, 0, 65535}},
        {"Float32 bounds 5:5", "geometry=\"2:2:1\" sampleFormat=\"Float32\" bounds=\"5:5\"",
         test::littleEndianFloat({5, 5.001f, 4, 5}), {0, 65535, 0, 0}},
        {"Float32 bounds 100:300", "geometry=\"2:2:1\" sampleFormat=\"Float32\" bounds=\"100:300\"",
         test::littleEndianFloat({200, 100, 300, 150}), {32768, 0, 65535, 16384}},
        {"Float64", "geometry=\"2:2:1\" sampleFormat=\"Float64\"", test::littleEndianDouble({0.25, 1, 0, 0.75}),
         {16384, 65535, 0, 49151}},
        {"planar RGB", "geometry=\"2:2:3\" sampleFormat=\"UInt16\"", rgb16,
         {1, 5, 9, 2, 6, 10, 3, 7, 11, 4, 8, 12}},
        {"interleaved RGB", "geometry=\"2:2:3\" sampleFormat=\"UInt16\" pixelStorage=\"Normal\"", rgb16,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
        {"zlib, byte-shuffled",
         "geometry=\"2:2:1\" sampleFormat=\"UInt16\" compression=\"zlib+sh:8:2\"",
         zlibShuffled(test::littleEndian16({100, 200, 300, 40000})), {100, 200, 300, 40000}},
        {"64-bit integers", "geometry=\"2:2:1\" sampleFormat=\"UInt64\"", Bytes(32, 1), Samples(4, 0), false},
        {"complex samples", "geometry=\"2:2:1\" sampleFormat=\"Complex32\"", Bytes(32, 1), Samples(4, 0), false},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path f = folder("xisf" + std::to_string(n++));
        writeXISF(f / "a.xisf", c.attributes, c.data);
        ImageSequenceReader r(f);
        // When c.read is false, the folder still opens but readFrame returns false and leaves
        // zeros, as for UInt64 and Complex32 samples.
        EXPECT_EQ(frame(r, 0, c.read), c.expected) << c.what;
    }
}

// Grey and colour frames in one folder: the first file's plane count decides.
TEST_F(ImageSequenceReaderTest, GreyAndColourFrames) {
    // R, G, B, white.
    const std::vector<float> colours = {1, 0, 0, 1, 0, 1, 0, 1, 0, 0, 1, 1};
    // Green gives 0.7152 × 65535 = 46870.6 → 46871 and blue gives 0.0722 × 65535 = 4731.6 → 4732;
    // white stays 65535 because the weights sum to 1.
    const Samples luma = {luma709(65535, 0, 0), luma709(0, 65535, 0), luma709(0, 0, 65535), 65535};
    EXPECT_EQ(luma, (Samples{13933, 46871, 4732, 65535}));

    // A one-plane FITS comes first, so the colour PNG and TIFF frames are delivered as their luma,
    // while the three-plane FITS is refused.
    fs::path mono = folder("mono");
    writeFITS16(mono / "a.fits", 4, 1, {1, 2, 3, 4});
    writeResult(mono / "b.png", OutputFormat::png16, 4, 1, 3, colours);
    writeResult(mono / "c.tif", OutputFormat::tiff16, 4, 1, 3, colours);
    writeFITS16(mono / "d.fits", 4, 1, Samples(12, 9), 3);  // colour FITS: another plane count
    ImageSequenceReader r(mono);
    EXPECT_EQ(frame(r, 1), luma);
    EXPECT_EQ(frame(r, 2), luma);
    EXPECT_EQ(frame(r, 3, false), Samples(4, 0));

    // With a one-plane Bayer first file, a colour PNG is also reduced to luma, one sample per
    // pixel.
    fs::path bayer = folder("bayer");
    writeFITS16(bayer / "a.fits", 4, 1, {1, 2, 3, 4}, 1, {{"BAYERPAT", "'RGGB'", ""}});
    writeResult(bayer / "b.png", OutputFormat::png16, 4, 1, 3, colours);
    ImageSequenceReader b(bayer);
    EXPECT_EQ(b.color(), SERColor::rggb);
    EXPECT_EQ(frame(b, 1), luma);

    // With a colour first file, a grey PNG repeats each value in all three channels (0.2 → 13107
    // three times), but a one-plane FITS does not read.
    fs::path colour = folder("colour");
    writeResult(colour / "a.png", OutputFormat::png16, 4, 1, 3, colours);
    writeResult(colour / "b.png", OutputFormat::png16, 4, 1, 1, {0, 0.2f, 0.6f, 1});
    writeFITS16(colour / "c.fits", 4, 1, {1, 2, 3, 4});
    ImageSequenceReader c(colour);
    EXPECT_EQ(c.color(), SERColor::rgb);
    EXPECT_EQ(frame(c, 0), (Samples{65535, 0, 0, 0, 65535, 0, 0, 0, 65535, 65535, 65535, 65535}));
    EXPECT_EQ(frame(c, 1), (Samples{0, 0, 0, 13107, 13107, 13107, 39321, 39321, 39321, 65535, 65535, 65535}));
    EXPECT_EQ(frame(c, 2, false), Samples(12, 0));
}

// Frames larger than the pieces the reader converts at a time, with rows
// flipped across piece boundaries and planes that start inside a piece.
TEST_F(ImageSequenceReaderTest, LargeFramesReadInPieces) {
    const int w = 512, h = 400;
    const size_t n = size_t(w) * h;
    // A pattern that differs between planes, pixels and rows (k/512 adds 17 per row), so a
    // misplaced row, plane or pixel changes the values.
    auto sample = [](size_t p, size_t k) { return static_cast<uint16_t>((p * 7919 + k * 131 + k / 512 * 17) % 65536); };
    Samples planar(3 * n);
    for (size_t p = 0; p < 3; ++p) {
        for (size_t k = 0; k < n; ++k) planar[p * n + k] = sample(p, k);
    }
    Samples upright = interleave(planar, 3);
    Samples flipped(3 * n);
    // Row r of flipped is row h − 1 − r of upright, which is what a FITS without ROWORDER
    // delivers.
    for (size_t r = 0; r < static_cast<size_t>(h); ++r) {
        std::copy_n(upright.begin() + static_cast<std::ptrdiff_t>((h - 1 - r) * w * 3), w * 3,
                    flipped.begin() + static_cast<std::ptrdiff_t>(r * w * 3));
    }

    fs::path f = folder("large");
    std::vector<int16_t> stored;
    for (uint16_t v : planar) stored.push_back(static_cast<int16_t>(static_cast<int32_t>(v) - 32768));
    // No ROWORDER card, so a1.fits reads bottom-up. Its planar 512 × 400 × 3 data takes 1,228,800
    // bytes, more than a single conversion piece, as the header comment of this test says.
    test::writeFile(f / "a1.fits",
                    test::fitsBytes(fitsAxes(16, w, h, 3) + std::vector<FITSKeyword>{{"BZERO", "32768", ""}},
                                    test::bigEndian16(stored)));
    // The XISF holds the same planar data little-endian and reads upright.
    writeXISF(f / "a2.xisf", "geometry=\"512:400:3\" sampleFormat=\"UInt16\"", test::littleEndian16(planar));
    test::TIFFLayout s;
    s.width = w;
    s.height = h;
    s.bits = 16;
    s.samplesPerPixel = 3;
    s.photometric = PHOTOMETRIC_RGB;
    // Strips of 7 rows: the 400 rows make 57 full strips and a last strip of one row.
    s.rowsPerStrip = 7;
    test::writeTIFF(f / "a3.tif", s, test::littleEndian16(upright));

    ImageSequenceReader r(f);
    EXPECT_EQ(frame(r, 0), flipped);
    EXPECT_EQ(frame(r, 1), upright);
    EXPECT_EQ(frame(r, 2), upright);

    // Floating-point data on a 0 … 1 scale, bottom-up.
    fs::path g = folder("largeFloat");
    std::vector<float> values(n);
    // Each 16-bit value divided by 65535 as a float; the test expects × 65535 and rounding to give
    // it back exactly.
    for (size_t k = 0; k < n; ++k) values[k] = static_cast<float>(planar[k]) / 65535.0f;
    test::writeFile(g / "a.fits", test::fitsBytes(fitsAxes(-32, w, h), test::bigEndianFloat(values)));
    ImageSequenceReader gr(g);
    // All values lie in 0 … 1, so the folder is on the unit float scale.
    ASSERT_TRUE(gr.floatUnit());
    Samples expected(n);
    // Only plane 0 was written as floats, flipped because there is no ROWORDER.
    for (size_t r0 = 0; r0 < static_cast<size_t>(h); ++r0) {
        std::copy_n(planar.begin() + static_cast<std::ptrdiff_t>((h - 1 - r0) * w), w,
                    expected.begin() + static_cast<std::ptrdiff_t>(r0 * w));
    }
    EXPECT_EQ(frame(gr, 0), expected);
}

// ---------------------------------------------------------------------------
// TIFF, PNG and BMP files of other programs

TEST_F(ImageSequenceReaderTest, ImageFileLayouts) {
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> write;
        SERColor color;
        Samples expected;  // 2 × 2, rows from the top
    };
    // Every TIFF case is 2 × 2, whatever the layout sets.
    auto tiff = [](test::TIFFLayout s, Bytes data) {
        s.width = 2;
        s.height = 2;
        return [s, data](const fs::path& p) { test::writeTIFF(p, s, data); };
    };
    // A width or height of 1 becomes 2, so layouts that leave them at 1 give 2 × 2 images.
    auto png = [](test::PNGLayout s, Bytes rows) {
        if (s.width == 1) s.width = 2;
        if (s.height == 1) s.height = 2;
        return [s, rows](const fs::path& p) { test::writePNG(p, s, rows); };
    };
    // Always 2 pixels wide; a negative height marks top-down rows, as in the "top-down" cases.
    auto bmp = [](int32_t height, uint16_t bits, uint32_t compression, std::vector<uint32_t> masks,
                  std::vector<uint32_t> palette, Bytes pixels) {
        return [=](const fs::path& p) {
            test::writeFile(p, test::bmpBytes(2, height, bits, compression, masks, palette, pixels));
        };
    };
    test::TIFFLayout lzw;
    lzw.compression = COMPRESSION_LZW;
    lzw.rowsPerStrip = 1;
    test::TIFFLayout tiled;
    tiled.bits = 16;
    tiled.samplesPerPixel = 3;
    tiled.photometric = PHOTOMETRIC_RGB;
    // 16-bit RGB with each plane stored separately in 16-pixel tiles, larger than the 2 × 2 image.
    tiled.planar = PLANARCONFIG_SEPARATE;
    tiled.tileSide = 16;
    test::TIFFLayout unassociated;
    unassociated.samplesPerPixel = 4;
    unassociated.photometric = PHOTOMETRIC_RGB;
    // With unassociated alpha, colour is multiplied by alpha over black, so {255, 0, 255, 51}
    // gives 51 × 257 = 13107 for red and blue, and alpha 0 gives black. Associated alpha leaves
    // the colour as stored, so {1, 2, 3, 4} reads 257, 514, 771.
    unassociated.extraSamples = {EXTRASAMPLE_UNASSALPHA};
    test::TIFFLayout associated = unassociated;
    associated.extraSamples = {EXTRASAMPLE_ASSOCALPHA};
    test::TIFFLayout colourPalette;
    colourPalette.bits = 4;
    colourPalette.photometric = PHOTOMETRIC_PALETTE;
    // 4-bit indices use 16 entries per channel, 48 in all: red entries first, then green from 16,
    // then blue from 32. The data 0x12, 0x30 holds indices 1, 2, 3, 0, which give red, green, blue
    // at 1000, and black.
    colourPalette.colormap.assign(48, 0);
    colourPalette.colormap[1] = 65535;            // entry 1 red
    colourPalette.colormap[16 + 2] = 65535;       // entry 2 green
    colourPalette.colormap[32 + 3] = 1000;        // entry 3 dark blue
    // 256 entries per channel, equal across the channels and none above 255. The expected samples
    // treat them as 8-bit and mono: index 1 → 254 × 257 = 65278, and index 128 → 127 × 257 =
    // 32639.
    test::TIFFLayout greyPalette;
    greyPalette.photometric = PHOTOMETRIC_PALETTE;
    for (int k = 0; k < 3; ++k) {
        for (int i = 0; i < 256; ++i) greyPalette.colormap.push_back(static_cast<uint16_t>(255 - i));  // 8-bit entries
    }
    // With MINISWHITE a set bit is black, so 0x80 gives row 0 as black then white, and 0x40 gives
    // white then black.
    test::TIFFLayout whiteIsZero;
    whiteIsZero.bits = 1;
    whiteIsZero.photometric = PHOTOMETRIC_MINISWHITE;
    test::TIFFLayout floats;
    floats.bits = 32;
    floats.sampleFormat = SAMPLEFORMAT_IEEEFP;
    // 32-bit unsigned integers, scaled down by 65537 like XISF UInt32.
    test::TIFFLayout u32 = floats;
    u32.sampleFormat = SAMPLEFORMAT_UINT;
    // Four 8-bit inks, with R = 255 − C when K = 0. So {255, 0, 255, 0} reads green, {0, 255, 255,
    // 0} red, and {0, 0, 0, 255} black.
    test::TIFFLayout cmyk;
    cmyk.samplesPerPixel = 4;
    cmyk.photometric = PHOTOMETRIC_SEPARATED;

    test::PNGLayout grey8;
    test::PNGLayout grey1;
    grey1.bitDepth = 1;
    test::PNGLayout palette8;
    palette8.colorType = PNG_COLOR_TYPE_PALETTE;
    // The alphas are 255, 0, 255 and 51. Green at alpha 0 turns black, and grey 0x80 at alpha 51
    // gives 32896 × 51/255 = 6579.2 → 6579.
    palette8.palette = {0xFF0000, 0x00FF00, 0x0000FF, 0x808080};
    palette8.transparency = {255, 0, 255, 51};
    test::PNGLayout greyPalettePNG;
    greyPalettePNG.colorType = PNG_COLOR_TYPE_PALETTE;
    // Entries with equal channels give a mono frame.
    greyPalettePNG.palette = {0x000000, 0x808080, 0xFFFFFF};
    test::PNGLayout greyAlpha;
    greyAlpha.colorType = PNG_COLOR_TYPE_GRAY_ALPHA;

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // In the float TIFF the NaN at the bottom right takes its row neighbour 2 → 65535 and its
    // column neighbour 0.5 → 32768, averaged to 49151.5 → 49152. In a 1-bit PNG a set bit is
    // white, unlike MINISWHITE. The grey-palette BMP is bottom-up: the second stored row {1, 7} is
    // the top, and index 7, past the three entries, gives 0. In 5-6-5, blue 16 of 31 gives 16 ×
    // 65535/31 = 33824.5 → 33825. The 32-bit BMP ignores its fourth byte.
    const Case cases[] = {
        {"8-bit grey TIFF, LZW strips", "a.tif", tiff(lzw, {0, 1, 128, 255}), SERColor::mono, {0, 257, 32896, 65535}},
        {"16-bit RGB TIFF, separate planes in tiles", "a.tif",
         tiff(tiled, test::littleEndian16({1, 2, 3, 4, 10, 20, 30, 40, 100, 200, 300, 400})), SERColor::rgb,
         {1, 10, 100, 2, 20, 200, 3, 30, 300, 4, 40, 400}},
        {"TIFF with unassociated alpha", "a.tif",
         tiff(unassociated, {200, 100, 50, 255, 10, 20, 30, 0, 255, 0, 255, 51, 0, 0, 0, 255}), SERColor::rgb,
         {51400, 25700, 12850, 0, 0, 0, 13107, 0, 13107, 0, 0, 0}},
        {"TIFF with associated alpha", "a.tif",
         tiff(associated, {100, 50, 25, 128, 0, 0, 0, 0, 1, 2, 3, 4, 255, 255, 255, 255}), SERColor::rgb,
         {25700, 12850, 6425, 0, 0, 0, 257, 514, 771, 65535, 65535, 65535}},
        {"4-bit colour palette TIFF", "a.tif", tiff(colourPalette, {0x12, 0x30}), SERColor::rgb,
         {65535, 0, 0, 0, 65535, 0, 0, 0, 1000, 0, 0, 0}},
        {"TIFF with a grey palette of 8-bit entries", "a.tif", tiff(greyPalette, {0, 1, 255, 128}), SERColor::mono,
         {65535, 65278, 0, 32639}},
        {"1-bit TIFF, white is zero", "a.tif", tiff(whiteIsZero, {0x80, 0x40}), SERColor::mono, {0, 65535, 65535, 0}},
        {"32-bit float TIFF", "a.tif", tiff(floats, test::littleEndianFloat({-1, 0.5f, 2, nan})), SERColor::mono,
         {0, 32768, 65535, 49152}},  // NaN: its neighbours' mean
        {"32-bit integer TIFF", "a.tif", tiff(u32, test::littleEndian32({0, 65537, 4294967295u, 98305})),
         SERColor::mono, {0, 1, 65535, 1}},
        {"CMYK TIFF", "a.tif", tiff(cmyk, {0, 0, 0, 0, 255, 0, 255, 0, 0, 0, 0, 255, 0, 255, 255, 0}), SERColor::rgb,
         {65535, 65535, 65535, 0, 65535, 0, 0, 0, 0, 65535, 0, 0}},
        {"8-bit grey PNG", "a.png", png(grey8, {0, 1, 128, 255}), SERColor::mono, {0, 257, 32896, 65535}},
        {"1-bit grey PNG", "a.png", png(grey1, {0x80, 0x40}), SERColor::mono, {65535, 0, 0, 65535}},
        {"palette PNG with transparency", "a.png", png(palette8, {0, 1, 2, 3}), SERColor::rgb,
         {65535, 0, 0, 0, 0, 0, 0, 0, 65535, 6579, 6579, 6579}},
        {"grey palette PNG", "a.png", png(greyPalettePNG, {0, 1, 2, 1}), SERColor::mono, {0, 32896, 65535, 32896}},
        {"grey PNG with alpha", "a.png", png(greyAlpha, {200, 255, 200, 0, 255, 51, 10, 255}), SERColor::mono,
         {51400, 0, 13107, 2570}},
        {"8-bit grey-palette BMP, bottom-up", "a.bmp",
         bmp(2, 8, 0, {}, {0x000000, 0x808080, 0xFFFFFF}, {2, 0, 0, 0, 1, 7, 0, 0}), SERColor::mono,
         {32896, 0, 65535, 0}},
        {"1-bit BMP", "a.bmp", bmp(2, 1, 0, {}, {0x000000, 0xFFFFFF}, {0x40, 0, 0, 0, 0x80, 0, 0, 0}), SERColor::mono,
         {65535, 0, 0, 65535}},
        {"4-bit colour BMP, top-down", "a.bmp",
         bmp(-2, 4, 0, {}, {0x000000, 0xFF0000, 0x00FF00}, {0x12, 0, 0, 0, 0x21, 0, 0, 0}), SERColor::rgb,
         {65535, 0, 0, 0, 65535, 0, 0, 65535, 0, 65535, 0, 0}},
        {"24-bit BMP, top-down", "a.bmp", bmp(-2, 24, 0, {}, {}, {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0}),
         SERColor::rgb, {771, 514, 257, 1542, 1285, 1028, 2313, 2056, 1799, 3084, 2827, 2570}},
        {"32-bit BMP with bit fields", "a.bmp",
         bmp(-2, 32, 3, {0xFF0000, 0xFF00, 0xFF}, {}, {1, 2, 3, 0, 4, 5, 6, 99, 7, 8, 9, 0, 10, 11, 12, 255}),
         SERColor::rgb, {771, 514, 257, 1542, 1285, 1028, 2313, 2056, 1799, 3084, 2827, 2570}},
        {"16-bit BMP, 5-6-5", "a.bmp",
         bmp(-2, 16, 3, {0xF800, 0x07E0, 0x001F}, {}, {0x00, 0xF8, 0xE0, 0x07, 0x10, 0x00, 0xFF, 0xFF}),
         SERColor::rgb, {65535, 0, 0, 0, 65535, 0, 0, 0, 33825, 65535, 65535, 65535}},
        {"16-bit BMP, 5-5-5", "a.bmp", bmp(-2, 16, 0, {}, {}, {0x00, 0x7C, 0xE0, 0x03, 0x1F, 0x00, 0x00, 0x00}),
         SERColor::rgb, {65535, 0, 0, 0, 65535, 0, 0, 0, 65535, 0, 0, 0}},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path f = folder("layouts" + std::to_string(n++));
        c.write(f / c.name);
        ImageSequenceReader r(f);
        EXPECT_EQ(r.color(), c.color) << c.what;
        EXPECT_EQ(frame(r, 0), c.expected) << c.what;
    }
}

// A file far too small for the image its header announces is refused when
// the folder is opened, before any frame-sized buffer is made.
TEST_F(ImageSequenceReaderTest, HugeImagesInTinyFilesAreRefused) {
    // A 1 × 1 RGBA16 PNG whose header is changed to 23170 × 23170.
    const Bytes hugePNG = [&] {
        test::PNGLayout s;
        s.bitDepth = 16;
        s.colorType = PNG_COLOR_TYPE_RGBA;
        fs::path p = dir / "one.png";
        test::writePNG(p, s, Bytes(8, 0));
        Bytes b = test::readFile(p);
        // Width and height sit at bytes 16 and 20 of the file, after the 8-byte signature and
        // IHDR's length and type. Their two low bytes are set to 0x5A and 0x82, which is 23170. As
        // RGBA16 that announces 536,848,900 pixels of 8 bytes each, 4,294,791,200 bytes, in a file
        // of a few dozen bytes.
        for (int k : {16, 20}) {
            b[static_cast<size_t>(k) + 2] = 0x5A;  // 0x00005A82 = 23170
            b[static_cast<size_t>(k) + 3] = 0x82;
        }
        // The chunk CRC covers bytes 12 … 28, "IHDR" and its 13 data bytes, and is written
        // big-endian at bytes 29 … 32. With it recomputed, libpng takes the header, and only the
        // announced size is left to refuse.
        const uLong crc = crc32(0, b.data() + 12, 17);  // "IHDR" and its 13 bytes
        for (int i = 0; i < 4; ++i) b[29 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (24 - 8 * i));
        return b;
    }();
    struct Case {
        const char* what;
        uint16_t compression, photometric, samplesPerPixel, bits;
    };
    // TIFF files of 23170 × 23170 pixels in strips of 64 rows that hold only
    // the first row.
    const Case cases[] = {
        {"uncompressed CMYK", COMPRESSION_NONE, PHOTOMETRIC_SEPARATED, 4, 8},
        {"uncompressed grey", COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK, 1, 16},
        {"deflate RGB", COMPRESSION_ADOBE_DEFLATE, PHOTOMETRIC_RGB, 3, 16},
        {"LZW CMYK", COMPRESSION_LZW, PHOTOMETRIC_SEPARATED, 4, 8},
        {"PackBits grey", COMPRESSION_PACKBITS, PHOTOMETRIC_MINISBLACK, 1, 8},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each TIFF announces 23170 × 23170 pixels in strips of 64 rows, and only one scanline is
        // written.
        const uint32_t side = 23170;
        fs::path file = folder("huge" + std::to_string(n++)) / "a.tif";
        TIFF* t = TIFFOpen(file.c_str(), "w");
        ASSERT_TRUE(t);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, c.bits);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, c.samplesPerPixel);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, c.photometric);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(t, TIFFTAG_COMPRESSION, c.compression);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 64);
        // One scanline at the case's samples and bit depth, for example 23170 × 4 × 8/8 = 92,680
        // bytes for CMYK.
        Bytes row(size_t(side) * c.samplesPerPixel * c.bits / 8, 0);
        EXPECT_GE(TIFFWriteScanline(t, row.data(), 0, 0), 0);
        TIFFClose(t);
        EXPECT_EQ(openError(file.parent_path()), "Bild kann nicht gelesen werden: a.tif");
    }
    fs::path f = folder("hugePNG");
    test::writeFile(f / "a.png", hugePNG);
    // Both files are huge, so no readable file can give the folder a size, and opening fails on
    // a.png.
    test::writeFile(f / "b.png", hugePNG);
    EXPECT_EQ(openError(f), "Bild kann nicht gelesen werden: a.png");

    // As a later frame it reads as black.
    fs::path g = folder("hugeLater");
    // a.png gives the folder its 2 × 2 size, so the huge b.png is only a frame that fails to read,
    // and readFrame leaves four zeros.
    writeResult(g / "a.png", OutputFormat::png16, 2, 2, 1, {0, 0, 0, 0});
    test::writeFile(g / "b.png", hugePNG);
    ImageSequenceReader r(g);
    EXPECT_EQ(frame(r, 1, false), Samples(4, 0));
}

// FITS and XISF frames whose header announces more data than the file holds
// are refused when the folder is opened, before anything frame-sized is made
// for them; files that hold exactly their frame, or compress it about as far
// as the codec can, still open and read.
TEST_F(ImageSequenceReaderTest, FramesAnnouncingMoreThanTheFileHoldsAreRefused) {
    // zlib at level 9, checked for Z_OK and trimmed to the compressed length.
    auto zlib = [](const Bytes& raw) {
        uLongf length = compressBound(static_cast<uLong>(raw.size()));
        Bytes out(length);
        EXPECT_EQ(compress2(out.data(), &length, raw.data(), static_cast<uLong>(raw.size()), 9), Z_OK);
        out.resize(length);
        return out;
    };
    // LZ4_compressBound sizes the output. The returned count, which is 0 on failure, trims it, and
    // std::max keeps the new size from going negative.
    auto lz4 = [](const Bytes& raw) {
        Bytes out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
        const int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                           reinterpret_cast<char*>(out.data()), static_cast<int>(raw.size()),
                                           static_cast<int>(out.size()));
        EXPECT_GT(n, 0);
        out.resize(static_cast<size_t>(std::max(n, 0)));
        return out;
    };
    // A 40 × 40 16-bit FITS frame ends 3200 bytes after its one header block;
    // `keep` bytes of its data are left in the file (no padding).
    auto fits40 = [](int64_t keep) {
        // fitsBytes adds 3200 bytes of 7, and the resize keeps keep of them. 2880 + 3199 is one
        // byte short; 2880 + 3200 is exactly the data, with no padding to a multiple of 2880.
        Bytes b = test::fitsBytes(fitsAxes(16, 40, 40), Bytes(3200, 7));
        b.resize(static_cast<size_t>(2880 + keep));
        return b;
    };
    const std::string huge = "geometry=\"23170:23170:3\" sampleFormat=\"UInt16\"";
    // 23170 · 23170 · 3 · 2 = 3,221,093,400 bytes, the raw size of the huge geometry, written as
    // decimal text for the compression attribute.
    const std::string hugeBytes = intText(int64_t(23170) * 23170 * 3 * 2);
    // A raw size of 2 · 2 · 1 · 2 = 8 bytes; the "one byte short" case gives 7, and "zlib:16"
    // declares a size that does not match it.
    const std::string grey2 = "geometry=\"2:2:1\" sampleFormat=\"UInt16\"";
    const std::string fitsError = "Bild kann nicht gelesen werden: a.fits";
    const std::string xisfError = "Bild kann nicht gelesen werden: a.xisf";
    struct Refused {
        const char* what;
        std::string name;
        Bytes bytes;
        std::string message;
    };
    // An announced size is refused when the file cannot hold it: 8 data bytes behind a 3.2 GB
    // header, a FITS one byte short, and 4096 zeros compressed for a 3.2 GB XISF, whether the size
    // is declared or left out.
    const Refused refused[] = {
        {"FITS of 23170 × 23170 × 3 with 8 bytes of data", "a.fits",
         test::fitsBytes(fitsAxes(16, 23170, 23170, 3), Bytes(8)), fitsError},
        {"float FITS of 23170 × 23170 with 8 bytes of data", "a.fits",
         test::fitsBytes(fitsAxes(-32, 23170, 23170), Bytes(8)), fitsError},
        {"FITS one byte short", "a.fits", fits40(3199), fitsError},
        {"uncompressed XISF of 23170 × 23170 × 3", "a.xisf", test::xisfBytes(huge, "", Bytes(8)), xisfError},
        {"uncompressed XISF one byte short", "a.xisf", test::xisfBytes(grey2, "", Bytes(7)), xisfError},
        {"zlib XISF announcing 3 GB", "a.xisf",
         test::xisfBytes(huge + " compression=\"zlib:" + hugeBytes + "\"", "", zlib(Bytes(4096))), xisfError},
        {"zlib XISF of 23170 × 23170 × 3 without a size", "a.xisf",
         test::xisfBytes(huge + " compression=\"zlib\"", "", zlib(Bytes(4096))), xisfError},
        {"LZ4 XISF announcing 3 GB", "a.xisf",
         test::xisfBytes(huge + " compression=\"lz4:" + hugeBytes + "\"", "", lz4(Bytes(4096))), xisfError},
        {"zlib XISF whose size is not the geometry's", "a.xisf",
         test::xisfBytes(grey2 + " compression=\"zlib:16\"", "", zlib(Bytes(16))), xisfError},
    };
    int n = 0;
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const fs::path f = folder("announced" + std::to_string(n++));
        test::writeFile(f / c.name, c.bytes);
        EXPECT_EQ(openError(f), c.message);
    }

    struct Readable {
        const char* what;
        std::string name;
        Bytes bytes;
        int width, height;
        uint16_t sample;  // of every pixel
    };
    // 2000 × 2000 16-bit zeros take 8,000,000 bytes. zlib and LZ4 shrink them very far, and these
    // files must still open.
    const uint32_t w = 2000, h = 2000;
    const Bytes zeros(size_t(w) * h * 2, 0);
    const std::string big = "geometry=\"2000:2000:1\" sampleFormat=\"UInt16\"";
    // The FITS bytes of 7 read as 0x0707 = 1799 = 7 × 257, since there is no BZERO. The XISF
    // values are little-endian and read as stored.
    const Readable readable[] = {
        {"FITS that ends with its data", "a.fits", fits40(3200), 40, 40, 7 * 257},
        {"uncompressed XISF", "a.xisf", test::xisfBytes(grey2, "", test::littleEndian16({9, 9, 9, 9})), 2, 2, 9},
        {"zlib XISF without a size", "a.xisf", test::xisfBytes(grey2 + " compression=\"zlib\"", "",
                                                               zlib(test::littleEndian16({5, 5, 5, 5}))),
         2, 2, 5},
        {"zlib XISF of zeros", "a.xisf",
         test::xisfBytes(big + " compression=\"zlib:" + intText(int64_t(zeros.size())) + "\"", "", zlib(zeros)),
         int(w), int(h), 0},
        {"LZ4 XISF of zeros", "a.xisf",
         test::xisfBytes(big + " compression=\"lz4:" + intText(int64_t(zeros.size())) + "\"", "", lz4(zeros)),
         int(w), int(h), 0},
    };
    // n carries on from the refused cases, so the folder names stay distinct.
    for (const auto& c : readable) {
        SCOPED_TRACE(c.what);
        const fs::path f = folder("announced" + std::to_string(n++));
        test::writeFile(f / c.name, c.bytes);
        ImageSequenceReader r(f);
        ASSERT_EQ(r.width(), c.width);
        ASSERT_EQ(r.height(), c.height);
        EXPECT_EQ(frame(r, 0), Samples(size_t(c.width) * size_t(c.height), c.sample));
    }
}

// Real large frames of the most compressible content still pass the bound on
// the compression ratio.
TEST_F(ImageSequenceReaderTest, LargeCompressedFramesAreRead) {
    // 6000 × 4000 16-bit zeros take 48,000,000 bytes per file.
    const uint32_t w = 6000, h = 4000;
    const Bytes zeros(size_t(w) * h * 2, 0);
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> write;
    };
    // rowsPerStrip 0 puts the whole image in one strip, as the case names say; PackBits uses
    // strips of 64 rows.
    auto tiff = [&](uint16_t compression, uint32_t rowsPerStrip) {
        return [&, compression, rowsPerStrip](const fs::path& p) {
            test::TIFFLayout s;
            s.width = w;
            s.height = h;
            s.bits = 16;
            s.compression = compression;
            s.rowsPerStrip = rowsPerStrip;
            test::writeTIFF(p, s, zeros);
        };
    };
    const Case cases[] = {
        {"PNG", "a.png",
         [&](const fs::path& p) {
             test::PNGLayout s;
             s.width = w;
             s.height = h;
             s.bitDepth = 16;
             test::writePNG(p, s, zeros);
         }},
        {"deflate TIFF, one strip", "a.tif", tiff(COMPRESSION_ADOBE_DEFLATE, 0)},
        {"LZW TIFF, one strip", "a.tif", tiff(COMPRESSION_LZW, 0)},
        {"PackBits TIFF", "a.tif", tiff(COMPRESSION_PACKBITS, 64)},
        {"uncompressed TIFF", "a.tif", tiff(COMPRESSION_NONE, 0)},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::path f = folder("big" + std::to_string(n++));
        c.write(f / c.name);
        ImageSequenceReader r(f);
        EXPECT_EQ(r.width(), int(w));
        EXPECT_EQ(r.height(), int(h));
        // Sized for one plane of w × h, since every image is grey; every sample must come back as
        // 0.
        Samples buf(size_t(w) * h, 0xABCD);
        EXPECT_TRUE(r.readFrame(0, buf.data()));
        EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), std::ptrdiff_t(buf.size()));
        // Each case's large file is removed before the next one is written.
        fs::remove_all(f);
    }
}

// Frames whose samples need converting (alpha dropped, CMYK through libtiff's
// RGBA reading) are converted band by band; every band lands in its place,
// also for files stored bottom-up or mirrored.
TEST_F(ImageSequenceReaderTest, FramesConvertedInBands) {
    const uint32_t w = 37, h = 150;
    // Channel values wrap at 256 through the uint8 casts: at x = 36, y = 149 red is 36 × 7 + 149 =
    // 401 → 145.
    auto rgb = [](uint32_t x, uint32_t y) {
        return std::array<uint8_t, 3>{static_cast<uint8_t>(x * 7 + y), static_cast<uint8_t>(x + y * 3),
                                      static_cast<uint8_t>(x * y)};
    };
    // Expected frame: the stored pixel (x, y) as RGB, 8-bit values × 257.
    auto expected = [&](bool mirrorX, bool mirrorY) {
        Samples out;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // The mirror flags take stored pixel w − 1 − x or h − 1 − y, as the orientation
                // tags in the cases ask.
                const auto v = rgb(mirrorX ? w - 1 - x : x, mirrorY ? h - 1 - y : y);
                for (uint8_t c : v) out.push_back(static_cast<uint16_t>(c * 257));
            }
        }
        return out;
    };
    // Stored samples, RGBA with opaque alpha, or CMYK (C = 255 − R, and so
    // on, K = 0): contiguous, or one plane after the other.
    auto stored = [&](bool cmyk, bool separate) {
        Bytes out(size_t(w) * h * 4);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const auto v = rgb(x, y);
                const uint8_t s[4] = {static_cast<uint8_t>(cmyk ? 255 - v[0] : v[0]),
                                      static_cast<uint8_t>(cmyk ? 255 - v[1] : v[1]),
                                      static_cast<uint8_t>(cmyk ? 255 - v[2] : v[2]),
                                      static_cast<uint8_t>(cmyk ? 0 : 255)};
                for (size_t k = 0; k < 4; ++k) {
                    const size_t pixel = size_t(y) * w + x;
                    // With separate planes, sample k of a pixel goes to k·w·h + pixel; otherwise
                    // it goes to pixel·4 + k.
                    out[separate ? k * w * h + pixel : pixel * 4 + k] = s[k];
                }
            }
        }
        return out;
    };
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const fs::path&)> write;
        Samples expected;
    };
    // RGB files get an unassociated-alpha fourth sample of 255. CMYK files have no extra sample,
    // their fourth being K = 0.
    auto tiff = [&](bool cmyk, bool separate, uint32_t rowsPerStrip, uint32_t tileSide, uint16_t orientation) {
        return [=, &stored](const fs::path& p) {
            test::TIFFLayout s;
            s.width = w;
            s.height = h;
            s.samplesPerPixel = 4;
            s.photometric = cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB;
            s.planar = separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG;
            s.compression = COMPRESSION_ADOBE_DEFLATE;
            s.rowsPerStrip = rowsPerStrip;
            s.tileSide = tileSide;
            s.orientation = orientation;
            if (!cmyk) s.extraSamples = {EXTRASAMPLE_UNASSALPHA};
            test::writeTIFF(p, s, stored(cmyk, separate));
        };
    };
    auto png = [&](bool interlaced) {
        return [=, &stored](const fs::path& p) {
            test::PNGLayout s;
            s.width = w;
            s.height = h;
            s.colorType = PNG_COLOR_TYPE_RGBA;
            s.interlaced = interlaced;
            test::writePNG(p, s, stored(false, false));
        };
    };
    // BOTLEFT stores the bottom row first, TOPRIGHT mirrors the columns, and BOTRIGHT does both.
    // 150 rows per strip put the whole image in one strip, and 16-pixel tiles do not divide 37 ×
    // 150 evenly.
    const Case cases[] = {
        {"RGBA TIFF, strips of 7 rows", "a.tif", tiff(false, false, 7, 0, 0), expected(false, false)},
        {"RGBA TIFF, separate planes in strips", "a.tif", tiff(false, true, 7, 0, 0), expected(false, false)},
        {"RGBA TIFF, separate planes in tiles", "a.tif", tiff(false, true, 0, 16, 0), expected(false, false)},
        {"CMYK TIFF, strips of 7 rows", "a.tif", tiff(true, false, 7, 0, 0), expected(false, false)},
        {"CMYK TIFF, bottom-up", "a.tif", tiff(true, false, 7, 0, ORIENTATION_BOTLEFT), expected(false, true)},
        {"CMYK TIFF, mirrored", "a.tif", tiff(true, false, 7, 0, ORIENTATION_TOPRIGHT), expected(true, false)},
        {"CMYK TIFF, turned", "a.tif", tiff(true, false, 150, 0, ORIENTATION_BOTRIGHT), expected(true, true)},
        {"CMYK TIFF in tiles, bottom-up", "a.tif", tiff(true, false, 0, 16, ORIENTATION_BOTLEFT),
         expected(false, true)},
        {"RGBA PNG", "a.png", png(false), expected(false, false)},
        {"interlaced RGBA PNG", "a.png", png(true), expected(false, false)},
    };
    int n = 0;
    for (const auto& c : cases) {
        fs::path f = folder("bands" + std::to_string(n++));
        c.write(f / c.name);
        ImageSequenceReader r(f);
        // Alpha is dropped and CMYK is converted, so every case reports three planes.
        ASSERT_EQ(r.color(), SERColor::rgb) << c.what;
        EXPECT_EQ(frame(r, 0), c.expected) << c.what;
    }
}

TEST_F(ImageSequenceReaderTest, InterlacedPNG) {
    test::PNGLayout s;
    s.width = 5;
    s.height = 3;
    s.bitDepth = 16;
    s.colorType = PNG_COLOR_TYPE_RGB;
    // Adam7 interlacing splits the 5 × 3 image into passes, some of them empty, and each pass's
    // pixels must land in place.
    s.interlaced = true;
    Bytes rows;
    Samples expected;
    // 5 × 3 × 3 = 45 samples, written high byte first as 16-bit PNG rows are stored; the values
    // i·1000 + 7 reach 44007.
    for (int i = 0; i < 45; ++i) {
        const uint16_t v = static_cast<uint16_t>(i * 1000 + 7);
        rows.push_back(static_cast<uint8_t>(v >> 8));
        rows.push_back(static_cast<uint8_t>(v));
        expected.push_back(v);
    }
    fs::path f = folder("interlaced");
    test::writePNG(f / "a.png", s, rows);
    ImageSequenceReader r(f);
    EXPECT_EQ(frame(r, 0), expected);
}

// Samples that are not finite are filled from their same-colour neighbours,
// as the calibration fills a bad pixel, so that no NaN becomes a full-scale
// streak; a frame without a finite sample cannot be read.
TEST_F(ImageSequenceReaderTest, SamplesThatAreNotFiniteAreFilledFromTheirNeighbours) {
    constexpr int w = 8, h = 6;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Interleaved 0 … 1 values in frame order.
    auto ramp = [](size_t count) {
        std::vector<double> v(count);
        // Values (k·29 mod 100)/100 through float, 0 … 0.99, so every file is on the 0 … 1 scale.
        for (size_t k = 0; k < count; ++k) v[k] = static_cast<float>(double((k * 29) % 100) / 100.0);
        return v;
    };
    // A bad column (column 3, every plane) and two more samples.
    auto damaged = [&](size_t planes) {
        std::vector<double> v = ramp(size_t(w) * h * planes);
        for (size_t y = 0; y < size_t(h); ++y)
            for (size_t p = 0; p < planes; ++p) v[(y * w + 3) * planes + p] = nan;
        // +inf at row 1, column 6 in plane 0, and −inf at row 4, column 0 in the last plane, on
        // the left edge where only one row neighbour exists.
        v[(1 * w + 6) * planes] = inf;
        v[(4 * w + 0) * planes + planes - 1] = -inf;
        return v;
    };
    const std::vector<FITSKeyword> topDown = {{"ROWORDER", "'TOP-DOWN'", ""}};
    // FITS keeps its planes one after the other.
    auto planarFloats = [&](const std::vector<double>& v, size_t planes) {
        std::vector<float> out(v.size());
        const size_t pixels = v.size() / planes;
        // out[p·pixels + k] = v[k·planes + p], the reverse of interleave.
        for (size_t k = 0; k < pixels; ++k)
            for (size_t p = 0; p < planes; ++p) out[p * pixels + k] = static_cast<float>(v[k * planes + p]);
        return out;
    };
    // Three samples per pixel get RGB photometric and one gets MINISBLACK; the samples are floats
    // either way.
    auto floatTIFF = [&](uint16_t bits, uint16_t samples) {
        test::TIFFLayout t;
        t.width = w;
        t.height = h;
        t.bits = bits;
        t.samplesPerPixel = samples;
        t.photometric = samples == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
        t.sampleFormat = SAMPLEFORMAT_IEEEFP;
        return t;
    };
    struct Case {
        const char* what;
        // step is the distance to the next same-colour sample in a row: 2 for the RGGB mosaic, 1
        // otherwise. planes counts the interleaved planes in the frame.
        size_t planes, step;
        std::function<void(const fs::path&, const std::vector<double>&)> write;
    };
    const Case cases[] = {
        {"mono FITS", 1, 1,
         [&](const fs::path& f, const std::vector<double>& v) {
             test::writeFile(f, test::fitsBytes(fitsAxes(-32, w, h) + topDown, test::bigEndianFloat(planarFloats(v, 1))));
         }},
        {"64-bit FITS", 1, 1,
         [&](const fs::path& f, const std::vector<double>& v) {
             test::writeFile(f, test::fitsBytes(fitsAxes(-64, w, h) + topDown, test::bigEndianDouble(v)));
         }},
        {"Bayer FITS: the same colour two pixels away", 1, 2,
         [&](const fs::path& f, const std::vector<double>& v) {
             test::writeFile(f, test::fitsBytes(fitsAxes(-32, w, h) + topDown +
                                                    std::vector<FITSKeyword>{{"BAYERPAT", "'RGGB'", ""}},
                                                test::bigEndianFloat(planarFloats(v, 1))));
         }},
        {"RGB FITS: the same plane of the next pixel", 3, 1,
         [&](const fs::path& f, const std::vector<double>& v) {
             test::writeFile(f, test::fitsBytes(fitsAxes(-32, w, h, 3) + topDown,
                                                test::bigEndianFloat(planarFloats(v, 3))));
         }},
        {"XISF Float32", 1, 1,
         [&](const fs::path& f, const std::vector<double>& v) {
             writeXISF(f, "geometry=\"8:6:1\" sampleFormat=\"Float32\" bounds=\"0:1\"",
                       test::littleEndianFloat(std::vector<float>(v.begin(), v.end())));
         }},
        {"interleaved RGB XISF Float64", 3, 1,
         [&](const fs::path& f, const std::vector<double>& v) {
             writeXISF(f, "geometry=\"8:6:3\" sampleFormat=\"Float64\" pixelStorage=\"Normal\" bounds=\"0:1\"",
                       test::littleEndianDouble(v));
         }},
        {"float TIFF", 1, 1,
         [&](const fs::path& f, const std::vector<double>& v) {
             test::writeTIFF(f, floatTIFF(32, 1), test::littleEndianFloat(std::vector<float>(v.begin(), v.end())));
         }},
        {"RGB float TIFF", 3, 1,
         [&](const fs::path& f, const std::vector<double>& v) {
             test::writeTIFF(f, floatTIFF(64, 3), test::littleEndianDouble(v));
         }},
    };
    const auto sample = [](double v) { return ImageDecoder::toSample16(v * 65535); };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path f = folder("nonfinite" + std::to_string(index++));
        // The extension comes from the case name, so the write lambdas need not know it.
        const std::string extension = std::string(c.what).find("TIFF") != std::string::npos   ? ".tif"
                                      : std::string(c.what).find("XISF") != std::string::npos ? ".xisf"
                                                                                              : ".fits";
        const std::vector<double> bad = damaged(c.planes);
        // f1 is damaged and reads filled, f2 has no finite value and must return false, and f3 is
        // the clean ramp. The files sort as frames 0, 1 and 2.
        c.write(f / ("f1" + extension), bad);
        c.write(f / ("f2" + extension), std::vector<double>(bad.size(), nan));
        c.write(f / ("f3" + extension), ramp(bad.size()));
        ImageSequenceReader r(f);
        ASSERT_EQ(size_t(planes(r.color())), c.planes) << c.what;
        // filledFrame gets the row length w·planes, the plane count and the step. The expected
        // fill therefore looks only at neighbours of the same plane and, in the mosaic, of the
        // same colour.
        EXPECT_EQ(frame(r, 0), *test::filledFrame(bad, size_t(w) * c.planes, sample, c.planes, c.step)) << c.what;
        EXPECT_EQ(frame(r, 1, false), Samples(bad.size(), 0)) << c.what;
        EXPECT_EQ(frame(r, 2), *test::filledFrame(ramp(bad.size()), size_t(w) * c.planes, sample)) << c.what;
    }
}

// Margins of NaN, as registration and derotation tools pad their frames, and
// NaN bands across the picture are missing data of any width: each sample is
// filled from the nearest finite samples of its colour in its row and
// column, so that no black or full-scale area is left.
TEST_F(ImageSequenceReaderTest, NaNMarginsAndBandsAreFilled) {
    constexpr int w = 40, h = 32;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        size_t step;                  // 2: an RGGB mosaic
        int left, top, right, bottom;  // margin widths
        int bandColumn, bandWidth;     // a vertical band
        int bandRow, bandHeight;       // a horizontal band
    };
    const Case cases[] = {
        {"mono, a 12 px margin on the left and 6 px on top, bands 7 and 3 wide", 1, 12, 6, 0, 0, 22, 7, 20, 3},
        {"mono, 8 px margins all round", 1, 8, 8, 8, 8, 20, 3, 0, 0},
        {"RGGB mosaic, a 12 px margin on the left and 6 px on top, bands 7 and 3 wide", 2, 12, 6, 0, 0, 22, 7, 20, 3},
        {"RGGB mosaic, 9 px margins all round", 2, 9, 9, 9, 9, 19, 4, 0, 0},
    };
    // A smooth picture; in the mosaic each colour has a level of its own.
    auto picture = [&](size_t step) {
        std::vector<double> v(size_t(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The colour offset is −0.3 at even x and even y, −0.1 at odd x and even y, +0.1
                // at even x and odd y, and +0.3 at odd x and odd y. With the gradients added,
                // every value stays within 0.15 … 0.999.
                const double colour = step == 1 ? 0 : 0.2 * ((x % 2) + 2 * (y % 2)) - 0.3;
                v[size_t(y) * w + x] = 0.45 + colour + 0.004 * x + 0.003 * y;
            }
        return v;
    };
    const auto sample = [](double v) { return ImageDecoder::toSample16(v * 65535); };
    int index = 0;
    for (const auto& c : cases) {
        const std::vector<double> clean = picture(c.step);
        std::vector<double> v = clean;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // In the first case, columns 0 … 11, rows 0 … 5, columns 22 … 28 and rows 20 … 22
                // become NaN.
                const bool margin = x < c.left || y < c.top || x >= w - c.right || y >= h - c.bottom;
                const bool band = (x >= c.bandColumn && x < c.bandColumn + c.bandWidth) ||
                                  (y >= c.bandRow && y < c.bandRow + c.bandHeight);
                if (margin || band) v[size_t(y) * w + x] = nan;
            }
        const fs::path f = folder("nanmargin" + std::to_string(index++));
        // TOP-DOWN rows, so index y·w + x of v is row y of the delivered frame.
        std::vector<FITSKeyword> cards = fitsAxes(-32, w, h) + std::vector<FITSKeyword>{{"ROWORDER", "'TOP-DOWN'", ""}};
        if (c.step == 2) cards.push_back({"BAYERPAT", "'RGGB'", ""});
        test::writeFile(f / "f1.fits", test::fitsBytes(cards, test::bigEndianFloat(std::vector<float>(v.begin(), v.end()))));
        ImageSequenceReader r(f);
        ASSERT_EQ(r.color(), c.step == 2 ? SERColor::rggb : SERColor::mono) << c.what;
        const Samples got = frame(r, 0);
        EXPECT_EQ(got, *test::filledFrame(v, w, sample, 1, c.step)) << c.what;
        // Every filled sample lies within the finite samples of its colour:
        // none is black or full scale, none takes another colour's level.
        for (size_t k = 0; k < got.size(); ++k) {
            // For each filled sample, low and high span the finite samples of its colour (the same
            // x and y parity in the mosaic). ASSERT stops at the first failure instead of
            // reporting hundreds.
            if (std::isfinite(v[k])) continue;
            const size_t x = k % w, y = k / w;
            uint16_t low = 65535, high = 0;
            for (size_t j = 0; j < got.size(); ++j) {
                if (!std::isfinite(v[j]) || (c.step == 2 && (j % w % 2 != x % 2 || j / w % 2 != y % 2))) continue;
                low = std::min(low, sample(v[j]));
                high = std::max(high, sample(v[j]));
            }
            ASSERT_GE(got[k], low) << c.what << ", sample " << x << ", " << y;
            ASSERT_LE(got[k], high) << c.what << ", sample " << x << ", " << y;
        }
        // Inside a band the fill follows the picture across it; in a margin
        // it carries the edge on.
        const int y = c.top + 2 * int(c.step);
        // y lies two same-colour rows below the top margin, and x lies in the middle of the
        // vertical band on the band's colour. In the first case y = 8 and x = 22 + 3 = 25; in the
        // third, y = 10 and x = 22 + 1 × 2 = 24. The fill there must come within 70 of the clean
        // picture.
        const int x = c.bandColumn + (c.bandWidth / 2 / int(c.step)) * int(c.step);
        EXPECT_NEAR(got[size_t(y) * w + size_t(x)], sample(clean[size_t(y) * w + size_t(x)]), 70) << c.what;
        // The first column past the left margin with column 0's colour: 12 for a 12 px margin, and
        // 10 for the mosaic's 9 px margin. Column 0 must hold exactly that column's value.
        const int edge = c.left + (c.left % int(c.step) == 0 ? 0 : 1);
        EXPECT_EQ(got[size_t(y) * w], got[size_t(y) * w + size_t(edge)]) << c.what;
    }
}

// ---------------------------------------------------------------------------
// Frames saved anew while the folder is open

// A frame saved anew into an open folder is read as it is now: with its own
// header when that still gives the folder's size and sample kind, else as a
// frame that cannot be read; never with the layout it had at opening. The
// reader opened before the change reads what a reader opened after it reads.
TEST_F(ImageSequenceReaderTest, FramesSavedAnewAreReadAsTheyAreNow) {
    // Three 0 … 1 float frames too large to hold their samples as doubles in
    // the blocks they fill.
    constexpr int w = 48, h = 36;
    // 48 × 36 floats take 6912 bytes and fill three 2880-byte blocks (8640 bytes). As doubles they
    // need 13824 bytes, more than those blocks, so changing only BITPIX to −64 leaves a file too
    // short for its header.
    constexpr size_t n = size_t(w) * h;
    // The frame number shifts the pattern by 101, so frames 0 … 2 and the rewritten value sets 7
    // and 8 all differ.
    auto values = [&](int frame) {
        std::vector<float> v(n);
        for (size_t k = 0; k < n; ++k) v[k] = static_cast<float>(double((k * 37 + size_t(frame) * 101) % 1000) / 1000.0);
        return v;
    };
    const std::vector<FITSKeyword> topDown = {{"ROWORDER", "'TOP-DOWN'", ""}};
    auto fits32 = [&](const std::vector<float>& v, const std::vector<FITSKeyword>& extra = {}) {
        return test::fitsBytes(fitsAxes(-32, w, h) + topDown + extra, test::bigEndianFloat(v));
    };
    auto fits64 = [&](const std::vector<float>& v) {
        return test::fitsBytes(fitsAxes(-64, w, h) + topDown, test::bigEndianDouble(std::vector<double>(v.begin(), v.end())));
    };
    auto xisf = [&](const std::string& format, const std::vector<float>& v) {
        const Bytes data = format == "Float64"
                               ? test::littleEndianDouble(std::vector<double>(v.begin(), v.end()))
                               : test::littleEndianFloat(v);
        return test::xisfBytes("geometry=\"" + std::to_string(w) + ":" + std::to_string(h) +
                                   ":1\" sampleFormat=\"" + format + "\" bounds=\"0:1\"",
                               "", data);
    };
    struct Case {
        const char* what;
        bool xisfFolder;
        std::function<void(const fs::path&)> change;  // of the folder
        bool middleReads;                             // the changed middle frame reads
    };
    // f11 is frame 1 of f10, f11 and f12.
    const auto middle = [](const fs::path& f) { return f / "f11.fits"; };
    // Writes the bytes, then calls test::markSavedLater on the file; the rename case leaves that
    // call out.
    const auto save = [](const fs::path& file, const Bytes& bytes) {
        test::writeFile(file, bytes);
        test::markSavedLater(file);
    };
    // "one more header block": 40 more 80-byte cards bring the header past 2880 bytes, so the data
    // starts one block later. "rows stored bottom-up now": no ROWORDER with flipped data gives the
    // same picture. The 16-bit frame reads in the float folder with its own values. A frame of
    // twice the size no longer has the folder's size and must fail.
    const Case cases[] = {
        {"every frame saved again as 64-bit floats", false,
         [&](const fs::path& f) {
             for (int i = 0; i < 3; ++i) save(f / ("f1" + std::to_string(i) + ".fits"), fits64(values(i)));
         },
         true},
        {"BITPIX −32 → −64, the data as it was", false,
         [&](const fs::path& f) {
             Bytes b = fits32(values(1));
             // fitsCard gives the 80-byte card text the header holds. std::search finds it, and
             // the −64 card is copied over it in place, leaving the length and the data as they
             // were.
             const std::string card = fitsCard("BITPIX", "-32", "");
             const auto at = std::search(b.begin(), b.end(), card.begin(), card.end());
             const std::string changed = fitsCard("BITPIX", "-64", "");
             std::copy(changed.begin(), changed.end(), at);
             save(middle(f), b);
         },
         false},
        {"replaced by a frame of twice the size", false,
         [&](const fs::path& f) {
             save(middle(f), test::fitsBytes(fitsAxes(-32, 2 * w, 2 * h) + topDown,
                                             test::bigEndianFloat(std::vector<float>(4 * n, 0.5f))));
         },
         false},
        {"one more header block (the data moved)", false,
         [&](const fs::path& f) {
             std::vector<FITSKeyword> padding;
             for (int k = 0; k < 40; ++k) padding.push_back({"PAD" + std::to_string(k), "1", ""});
             save(middle(f), fits32(values(1), padding));
         },
         true},
        {"rows stored bottom-up now", false,
         [&](const fs::path& f) {
             const std::vector<float> v = values(1);
             std::vector<float> flipped(n);
             for (int r = 0; r < h; ++r)
                 std::copy_n(v.begin() + (h - 1 - r) * w, w, flipped.begin() + r * w);
             save(middle(f), test::fitsBytes(fitsAxes(-32, w, h), test::bigEndianFloat(flipped)));
         },
         true},
        {"other values, rewritten in place at the same length", false,
         [&](const fs::path& f) { save(middle(f), fits32(values(7))); }, true},
        {"other values, put in place by a rename", false,
         [&](const fs::path& f) {
             // Written under another name, then renamed over f11.fits, without markSavedLater.
             test::writeFile(f / "new.tmp", fits32(values(8)));
             fs::rename(f / "new.tmp", middle(f));
         },
         true},
        {"saved again as 16-bit integers", false,
         [&](const fs::path& f) {
             Samples planar(n);
             for (size_t k = 0; k < n; ++k) planar[k] = static_cast<uint16_t>(k * 13);
             // writeFITS16 writes over the file; markSavedLater follows, as in save.
             writeFITS16(middle(f), w, h, planar);
             test::markSavedLater(middle(f));
         },
         true},
        {"XISF Float32 → Float64", true,
         [&](const fs::path& f) { save(f / "f11.xisf", xisf("Float64", values(1))); }, true},
        {"XISF replaced by a frame of twice the size", true,
         [&](const fs::path& f) {
             save(f / "f11.xisf",
                  test::xisfBytes("geometry=\"96:72:1\" sampleFormat=\"Float32\" bounds=\"0:1\"", "",
                                  test::littleEndianFloat(std::vector<float>(4 * n, 0.5f))));
         },
         false},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path f = folder("saved" + std::to_string(index++));
        for (int i = 0; i < 3; ++i) {
            const std::string name = "f1" + std::to_string(i) + (c.xisfFolder ? ".xisf" : ".fits");
            test::writeFile(f / name, c.xisfFolder ? xisf("Float32", values(i)) : fits32(values(i)));
        }
        // before opens on the original three frames and after on the changed folder; each frame
        // must then read alike through both.
        ImageSequenceReader before(f);
        ASSERT_EQ(before.width(), w) << c.what;
        c.change(f);
        ImageSequenceReader after(f);
        ASSERT_EQ(after.width(), w) << c.what;
        EXPECT_EQ(before.floatUnit(), after.floatUnit()) << c.what;
        for (int i = 0; i < 3; ++i) {
            const bool reads = i != 1 || c.middleReads;
            const Samples now = frame(after, i, reads);
            EXPECT_EQ(frame(before, i, reads), now) << c.what << ", frame " << i;
        }
        // A second read through before must still match after, so reading the changed frame once
        // does not change what later reads give.
        if (c.middleReads) {
            EXPECT_EQ(frame(before, 1), frame(after, 1)) << c.what << ", read again";
        }
    }
}

// A float frame saved anew on the other scale: on 0 … 65535 into a 0 … 1
// folder it is read as it is; on 0 … 1 into a 0 … 65535 folder it cannot be
// told from a dark frame and is not read. A reader opened before the change
// reads what one opened after it reads.
TEST_F(ImageSequenceReaderTest, AFloatFrameSavedAnewOnTheOtherScale) {
    constexpr int w = 24, h = 20, frames = 5;
    constexpr size_t n = size_t(w) * h;
    // A planet disc on a dark sky, on the 0 … 1 scale.
    auto planet = [&](int i) {
        std::vector<float> v(n);
        for (size_t k = 0; k < n; ++k) {
            // A disc of radius √30 ≈ 5.48 around x = 12 + 0.5·i, y = 10, moving half a pixel per
            // frame, with values 0.3 + 0.02(dx + dy); the sky stays at or below 0.0006.
            const double dx = double(k % w) - 12 - 0.5 * i, dy = double(k / w) - 10;
            v[k] = static_cast<float>(dx * dx + dy * dy <= 30 ? 0.3 + 0.02 * (dx + dy) : 0.0001 * double(k % 7));
        }
        return v;
    };
    // The planet values multiplied by scale and stored as floats with TOP-DOWN rows.
    auto fits = [&](int i, double scale) {
        std::vector<float> v = planet(i);
        for (float& x : v) x = static_cast<float>(double(x) * scale);
        return test::fitsBytes(fitsAxes(-32, w, h) + std::vector<FITSKeyword>{{"ROWORDER", "'TOP-DOWN'", ""}},
                               test::bigEndianFloat(v));
    };
    // Frame i read from values saved at `scale`, each on its own scale.
    auto samples = [&](int i, double scale) {
        const std::vector<float> v = planet(i);
        Samples out(n);
        for (size_t k = 0; k < n; ++k)
            out[k] = ImageDecoder::toSample16(double(static_cast<float>(double(v[k]) * scale)) * (65535 / scale));
        return out;
    };
    struct Case {
        const char* what;
        double scale, savedScale;  // of the folder, of the frames saved anew
        bool everyFrame;           // every frame saved anew, else the middle one
    };
    const Case cases[] = {
        {"0 … 1 folder, the middle frame saved on 0 … 65535", 1, 65535, false},
        {"0 … 1 folder, every frame saved on 0 … 65535", 1, 65535, true},
        {"0 … 65535 folder, the middle frame saved on 0 … 1", 65535, 1, false},
        {"0 … 65535 folder, every frame saved on 0 … 1", 65535, 1, true},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path f = folder("rescaled" + std::to_string(index++));
        const auto name = [&](int i) { return f / ("f" + std::to_string(10 + i) + ".fits"); };
        // Five frames, f10 … f14; frames/2 = 2 makes f12 the middle one.
        for (int i = 0; i < frames; ++i) test::writeFile(name(i), fits(i, c.scale));
        ImageSequenceReader before(f);
        ASSERT_EQ(before.floatUnit(), c.scale == 1) << c.what;
        for (int i = 0; i < frames; ++i) {
            if (!c.everyFrame && i != frames / 2) continue;
            test::writeFile(name(i), fits(i, c.savedScale));
            test::markSavedLater(name(i));
        }
        ImageSequenceReader after(f);
        // after decides from the files as they are now: the saved scale when all five changed,
        // otherwise the original scale of the four unchanged frames.
        EXPECT_EQ(after.floatUnit(), c.everyFrame ? c.savedScale == 1 : c.scale == 1) << c.what;
        for (ImageSequenceReader* r : {&before, &after}) {
            // The scale each reader holds: before keeps the one fixed at its own opening, and
            // after has the one expected just above.
            const bool opensAsUnit = r == &before ? c.scale == 1 : (c.everyFrame ? c.savedScale == 1 : c.scale == 1);
            for (int i = 0; i < frames; ++i) {
                const bool saved = c.everyFrame || i == frames / 2;
                const double scale = saved ? c.savedScale : c.scale;
                // A frame on 0 … 65535 reads in either folder. A frame on 0 … 1 reads only in a
                // unit folder; elsewhere it returns false with zeros.
                const bool reads = scale != 1 || opensAsUnit;
                EXPECT_EQ(frame(*r, i, reads), reads ? samples(i, scale) : Samples(n, 0))
                    << c.what << (r == &before ? ", opened before" : ", opened after") << ", frame " << i;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Frames that cannot be read

TEST_F(ImageSequenceReaderTest, AFrameSavedWhileItIsReadIsNeverDecodedAsAMix) {
    // A 16-bit frame saved again in place as 8-bit data of the same file size
    // between the stamp its read took and the read of its samples: the header
    // the read goes by no longer describes the bytes it gets.
    constexpr int w = 8, h = 6;
    // The 16-bit values 1000 + 977k reach 46919 at k = 47, and the 8-bit values 250 − 3k fall to
    // 109.
    Samples before(w * h);
    std::vector<uint8_t> after(w * h);
    for (size_t k = 0; k < before.size(); ++k) {
        before[k] = static_cast<uint16_t>(1000 + 977 * k);
        after[k] = static_cast<uint8_t>(250 - 3 * k);
    }
    const fs::path f = folder("saved");
    writeFITS16(f / "f1.fits", w, h, before);
    writeFITS16(f / "f2.fits", w, h, before);
    // The 8-bit version has the same file size as f2.fits, which the ASSERT checks, so the
    // overwrite changes bytes but not the length.
    const Bytes saved = test::fitsBytes(fitsAxes(8, w, h) + std::vector<FITSKeyword>{{"ROWORDER", "'TOP-DOWN'", ""}},
                                        Bytes(after.begin(), after.end()));
    ASSERT_EQ(saved.size(), fs::file_size(f / "f2.fits"));
    Samples asSaved(after.size());
    for (size_t k = 0; k < after.size(); ++k) asSaved[k] = static_cast<uint16_t>(after[k] * 257);

    ImageSequenceReader reader(f);
    int saves = 0;
    // A hook on ReadOnlyFile that runs during readFrame. Its first call overwrites f2.fits with
    // the 8-bit version, and later calls do nothing. saves counts every call, and the test
    // requires exactly one during this read.
    ReadOnlyFile::beforeRead = [&] {
        if (saves++ > 0) return;
        // In place, as a program saving over the file does; its time moves on
        // as it would after any real pause.
        std::FILE* out = std::fopen((f / "f2.fits").c_str(), "r+b");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(std::fwrite(saved.data(), 1, saved.size(), out), saved.size());
        std::fclose(out);
        test::markSavedLater(f / "f2.fits");
    };
    Samples buf(static_cast<size_t>(reader.frameByteCount() / 2), 0xABCD);
    const bool read = reader.readFrame(1, buf.data());
    // The hook is cleared right after the read, so no later read, here or in another test, runs
    // it.
    ReadOnlyFile::beforeRead = nullptr;
    ASSERT_EQ(saves, 1);
    // Counted unreadable (and black), or read whole as the file is now.
    if (read)
        EXPECT_EQ(buf, asSaved);
    else
        EXPECT_EQ(buf, Samples(buf.size(), 0));
    // Read again, it is what was saved.
    EXPECT_EQ(frame(reader, 1), asSaved);
    // Frame 0 never changed and keeps its 16-bit values.
    EXPECT_EQ(frame(reader, 0), before);
}

TEST_F(ImageSequenceReaderTest, UnreadableFramesAreBlack) {
    fs::path f = folder("faults");
    const Samples good = {10, 20, 30, 40};
    // Frames 0 … 12 are named a00 … a12; two digits keep the list order equal to the numbers.
    writeFITS16(f / "a00.fits", 2, 2, good);
    writeFITS16(f / "a01.fits", 3, 2, Samples(6, 5));  // another size
    {
        Bytes cut = test::readFile(f / "a00.fits");
        // The 2880 header bytes plus 7 of the 8 data bytes.
        cut.resize(2880 + 7);  // data one byte short
        test::writeFile(f / "a02.fits", cut);
    }
    writeResult(f / "a03.png", OutputFormat::png16, 2, 2, 1, {0.1f, 0.2f, 0.3f, 0.4f});
    {
        Bytes damaged = test::readFile(f / "a03.png");
        // One byte, 20 from the end, is flipped by XOR with 0x55.
        damaged[damaged.size() - 20] ^= 0x55;  // inside the image data
        test::writeFile(f / "a03.png", damaged);
    }
    writeResult(f / "a04.tif", OutputFormat::tiff16, 2, 2, 1, {0.1f, 0.2f, 0.3f, 0.4f});
    {
        Bytes cut = test::readFile(f / "a04.tif");
        cut.resize(cut.size() - 3);
        test::writeFile(f / "a04.tif", cut);
    }
    writeResult(f / "a05.bmp", OutputFormat::bmp8, 2, 2, 1, {0.1f, 0.2f, 0.3f, 0.4f});
    {
        Bytes cut = test::readFile(f / "a05.bmp");
        cut.resize(cut.size() - 4);
        test::writeFile(f / "a05.bmp", cut);
    }
    // Declared zlib with 8 raw bytes; the test expects this frame not to read.
    writeXISF(f / "a06.xisf", "geometry=\"2:2:1\" sampleFormat=\"UInt16\" compression=\"zlib:8\"",
              Bytes{0x78, 0x9C, 1, 2, 3, 4, 5, 6});
    writeFITS16(f / "a07.fits", 2, 2, good);
    writeFITS16(f / "a08.fits", 2, 2, Samples(12, 1), 3);  // another plane count
    writeXISF(f / "a09.xisf", "geometry=\"2:2:3\" sampleFormat=\"UInt16\"", Bytes(24, 1));
    // A PNG named .fits reads here as 0, 13107, 39321, 65535, while FirstFileMessages refuses FITS
    // bytes under a .png name.
    writeResult(f / "a10.fits", OutputFormat::png16, 2, 2, 1, {0, 0.2f, 0.6f, 1});  // a PNG under a FITS name
    writeFITS16(f / "a11.fits", 2, 2, good);
    // Floating-point samples among integer frames: the folder has no scale
    // for them.
    test::writeFile(f / "a12.fits",
                    test::fitsBytes(fitsAxes(-32, 2, 2) + std::vector<FITSKeyword>{{"ROWORDER", "'TOP-DOWN'", ""}},
                                    test::bigEndianFloat({0.1f, 0.2f, 0.3f, 0.4f})));

    ImageSequenceReader r(f);
    // Thirteen frames are listed; whether each can be read is decided when it is read.
    ASSERT_EQ(r.frameCount(), 13);
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < r.frameCount(); ++i) {
        // a00, a07 and a11 share the folder's 2 × 2, one-plane, 16-bit layout, and a10 reads as
        // well.
        const bool readable = i == 0 || i == 7 || i == 10 || i == 11;
        const Samples got = frame(r, i, readable);
        if (!readable) {
            EXPECT_EQ(got, Samples(4, 0)) << i;
        } else if (i == 10) {
            EXPECT_EQ(got, (Samples{0, 13107, 39321, 65535}));
        } else {
            EXPECT_EQ(got, good) << i;
        }
    }
    // libtiff and libpng said nothing about the damaged files.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

    // Out of range, and a file that went away after opening.
    EXPECT_EQ(frame(r, -1, false), Samples(4, 0));
    // Index frameCount is one past the end and must fail like −1.
    EXPECT_EQ(frame(r, r.frameCount(), false), Samples(4, 0));
    // Removing a07.fits after opening makes frame 7 fail to read, with zeros, rather than raise an
    // error.
    fs::remove(f / "a07.fits");
    EXPECT_EQ(frame(r, 7, false), Samples(4, 0));
}

// Every cut and many damaged versions of a frame file: no crash, and either
// a whole frame or a black one.
TEST_F(ImageSequenceReaderTest, DamagedFilesNeverCrash) {
    // Despite the name, this layout uses deflate compression: 6 × 4 16-bit samples in strips of 2
    // rows.
    test::TIFFLayout lzw;
    lzw.width = 6;
    lzw.height = 4;
    lzw.bits = 16;
    lzw.compression = COMPRESSION_ADOBE_DEFLATE;
    lzw.rowsPerStrip = 2;
    Samples tiffSamples;
    // The values i·2000 reach 46000; the FITS and XISF cases store the same samples.
    for (int i = 0; i < 24; ++i) tiffSamples.push_back(static_cast<uint16_t>(i * 2000));

    std::vector<float> grey(24);
    for (int i = 0; i < 24; ++i) grey[static_cast<size_t>(i)] = static_cast<float>(i) / 23.0f;

    struct Case {
        std::string name;
        std::function<void(const fs::path&)> write;
    };
    const Case cases[] = {
        {"f.tif", [&](const fs::path& p) { test::writeTIFF(p, lzw, test::littleEndian16(tiffSamples)); }},
        {"f.png", [&](const fs::path& p) { writeResult(p, OutputFormat::png16, 6, 4, 1, grey); }},
        {"f.bmp",
         [&](const fs::path& p) {
             // An 8-bit BMP with 4 palette entries; 32 pixel bytes of index 2 make 4 rows of 6
             // bytes, each padded to 8.
             test::writeFile(p, test::bmpBytes(6, 4, 8, 0, {}, {0x000000, 0x404040, 0x808080, 0xFFFFFF}, Bytes(32, 2)));
         }},
        {"f.fits", [&](const fs::path& p) { writeFITS16(p, 6, 4, tiffSamples); }},
        {"f.xisf",
         [&](const fs::path& p) {
             Bytes raw = test::littleEndian16(tiffSamples);
             uLongf length = compressBound(static_cast<uLong>(raw.size()));
             Bytes packed(length);
             compress2(packed.data(), &length, raw.data(), static_cast<uLong>(raw.size()), 9);
             packed.resize(length);
             // zlib of the 48 raw bytes, declared as 48.
             writeXISF(p, "geometry=\"6:4:1\" sampleFormat=\"UInt16\" compression=\"zlib:48\"", packed);
         }},
    };
    // The fixed seed 11 makes the random damage the same in every run.
    std::mt19937 random(11);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path f = folder("damaged-" + c.name);
        c.write(f / ("a." + c.name));
        const Bytes original = test::readFile(f / ("a." + c.name));
        // The reference reads a.* whole. Each check then puts b.* beside it as frame 1, so the
        // folder always opens from a.* and only b.* is damaged.
        ImageSequenceReader reference(f);
        const Samples whole = frame(reference, 0);

        // A fresh reader for each variant. When readFrame fails, the buffer must be all zeros; a
        // successful read is not compared.
        auto check = [&](const Bytes& bytes) {
            test::writeFile(f / ("b." + c.name), bytes);
            ImageSequenceReader r(f);
            Samples buf(whole.size(), 0xABCD);
            if (!r.readFrame(1, buf.data())) {
                EXPECT_EQ(buf, Samples(whole.size(), 0));
            }
        };
        // About 150 cut lengths from 0 up, with a step of at least 1.
        const size_t step = std::max<size_t>(1, original.size() / 150);
        for (size_t length = 0; length < original.size(); length += step) {
            check(Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length)));
        }
        for (int k = 0; k < 300; ++k) {
            Bytes damaged = original;
            // For FITS the hits stay within the header block and the 48 data bytes (2880 + 48),
            // not the padding after them.
            const size_t limit = std::min<size_t>(damaged.size(), c.name == "f.fits" ? 2880 + 48 : damaged.size());
            for (int hits = 0; hits < 3; ++hits) {
                // Three random bytes are set to random values in each of the 300 variants per
                // format.
                damaged[random() % limit] = static_cast<uint8_t>(random());
            }
            check(damaged);
        }
    }
}

// ---------------------------------------------------------------------------
// Threads

TEST_F(ImageSequenceReaderTest, ConcurrentReadsGiveTheSameBytes) {
    fs::path f = folder("threads");
    const int w = 8, h = 6;
    std::vector<std::string> expectedNames;
    // 20 files cycle through six writers by i % 6; the values (k·1237 + i·4001) mod 65536 differ
    // per frame.
    for (int i = 0; i < 20; ++i) {
        std::vector<float> planar(w * h);
        Samples samples(w * h);
        for (int k = 0; k < w * h; ++k) {
            samples[static_cast<size_t>(k)] = static_cast<uint16_t>((k * 1237 + i * 4001) % 65536);
            planar[static_cast<size_t>(k)] = static_cast<float>(samples[static_cast<size_t>(k)]) / 65535.0f;
        }
        const std::string base = "f" + std::to_string(i);
        std::string name;
        switch (i % 6) {
        case 0: name = base + ".fits"; writeFITS16(f / name, w, h, samples); break;
        case 1:
            name = base + ".xisf";
            writeXISF(f / name, "geometry=\"8:6:1\" sampleFormat=\"UInt16\"", test::littleEndian16(samples));
            break;
        case 2: name = base + ".tif"; writeResult(f / name, OutputFormat::tiff16, w, h, 1, planar); break;
        case 3: name = base + ".png"; writeResult(f / name, OutputFormat::png16, w, h, 1, planar); break;
        // bmp8 keeps 8 bits per sample, so these frames differ from `samples`; the threads compare
        // with the sequential reads, not with these values.
        case 4: name = base + ".bmp"; writeResult(f / name, OutputFormat::bmp8, w, h, 1, planar); break;
        default: {
            test::TIFFLayout s;
            s.width = w;
            s.height = h;
            s.bits = 16;
            s.compression = COMPRESSION_LZW;
            // One 16-pixel tile covers the whole 8 × 6 image.
            s.tileSide = 16;
            name = base + ".tiff";
            test::writeTIFF(f / name, s, test::littleEndian16(samples));
        }
        }
        expectedNames.push_back(name);
    }
    ImageSequenceReader r(f);
    // The names f0 … f19 list in number order, f2 before f10, which byte order alone would not
    // give.
    EXPECT_EQ(names(r), expectedNames);
    std::vector<Samples> sequential;
    for (int i = 0; i < r.frameCount(); ++i) sequential.push_back(frame(r, i));

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    // Eight threads share one reader, each with its own buffer and a different start frame (k + 3t
    // + round). Every failed read or differing frame counts as a mismatch.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            Samples buf(sequential[0].size());
            for (int round = 0; round < 5; ++round) {
                for (int k = 0; k < r.frameCount(); ++k) {
                    const int i = (k + t * 3 + round) % r.frameCount();
                    if (!r.readFrame(i, buf.data()) || buf != sequential[static_cast<size_t>(i)]) ++mismatches;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ImageSequenceReaderTest, UnalignedBuffer) {
    fs::path f = folder("unaligned");
    // Samples 0, 13107, 39321 and 65535.
    writeResult(f / "a.png", OutputFormat::png16, 2, 2, 1, {0, 0.2f, 0.6f, 1});
    ImageSequenceReader r(f);
    std::vector<uint8_t> buf(9, 0xEE);
    // buf.data() + 1 is an odd address, misaligned for uint16_t. Byte 0 must keep 0xEE, and each
    // sample follows little-endian: 0x3333 = 13107 and 0x9999 = 39321.
    ASSERT_TRUE(r.readFrame(0, buf.data() + 1));
    EXPECT_EQ(buf, (std::vector<uint8_t>{0xEE, 0, 0, 0x33, 0x33, 0x99, 0x99, 0xFF, 0xFF}));
}

// ---------------------------------------------------------------------------
// Dates

TEST_F(ImageSequenceReaderTest, ParseDate) {
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    const double march1 = 1709251200;  // 2024-03-01T00:00:00Z
    // 21 h 14 min 5 s is 76445 seconds after march1.
    const double evening = march1 + 21 * 3600 + 14 * 60 + 5;
    // A time without a zone is UTC. "+01:00" subtracts 3600 seconds and "−0130" adds 5400.
    // Fractions keep microseconds, and a leap day is taken only in a leap year. Hour 24, a space
    // separator, missing seconds, a dot without digits and a one-digit offset hour are refused.
    // The year must lie in 1 … 9999 both as written and after the offset, so year 0 is refused
    // even when the offset would bring it into year 1.
    const Case cases[] = {
        {"2024-03-01T21:14:05.250", evening + 0.25},
        {"2024-03-01T21:14:05.250+01:00", evening - 3600 + 0.25},
        {"2024-03-01T21:14:05+01:00", evening - 3600},
        {" \t2024-03-01T21:14:05Z\t ", evening},
        {"2024-03-01T21:14:05-0130", evening + 5400},
        {"2023-12-31T23:59:59.999999Z", 1704067199.999999},
        {"1969-12-31T23:59:59Z", -1},
        {"2024-02-29T12:00:00", 1709208000},
        // Only the years the ISO writer can give back.
        {"0001-01-01T00:00:00Z", -62135596800},
        {"9999-12-31T23:59:59Z", 253402300799},
        {"0000-05-09T07:15:07Z", std::nullopt},
        {"0000-12-31T23:00:00-02:00", std::nullopt},
        {"0001-01-01T00:30:00+01:00", std::nullopt},
        {"9999-12-31T23:30:00-01:00", std::nullopt},
        {"2024-03-01", std::nullopt},
        {"2023-02-29T12:00:00", std::nullopt},
        {"2024-03-01T24:00:00", std::nullopt},
        {"2024-03-01 21:14:05", std::nullopt},
        {"2024-03-01T21:14", std::nullopt},
        {"2024-03-01T21:14:05.Z", std::nullopt},
        {"2024-03-01T21:14:05+1:00", std::nullopt},
        {"", std::nullopt},
        {"yesterday", std::nullopt},
    };
    for (const auto& c : cases) {
        auto d = ImageSequenceReader::parseDate(c.text);
        ASSERT_EQ(d.has_value(), c.seconds.has_value()) << c.text;
        if (d) {
            // A tolerance of 1e-6 seconds, so the microsecond case is checked too.
            EXPECT_NEAR(unixSeconds(*d), *c.seconds, 1e-6) << c.text;
        }
    }
}

TEST_F(ImageSequenceReaderTest, FrameDates) {
    const auto dated = [](const std::string& date) {
        return std::vector<FITSKeyword>{{"DATE-OBS", "'" + date + "'", ""}};
    };
    fs::path fits = folder("fitsDates");
    // a1 and a2 are one second apart, and the start is a1's: 1709251200 + 76445 + 0.25 =
    // 1709327645.25.
    writeFITS16(fits / "a1.fits", 1, 1, {1}, 1, dated("2024-03-01T21:14:05.250"));
    writeFITS16(fits / "a2.fits", 1, 1, {1}, 1, dated("2024-03-01T21:14:06.250"));
    ImageSequenceReader r(fits);
    ASSERT_TRUE(r.frameTimestampsUTC());
    ASSERT_EQ(r.frameTimestampsUTC()->size(), 2u);
    EXPECT_NEAR(unixSeconds((*r.frameTimestampsUTC())[1]) - unixSeconds((*r.frameTimestampsUTC())[0]), 1, 1e-9);
    ASSERT_TRUE(r.startDateUTC());
    EXPECT_NEAR(unixSeconds(*r.startDateUTC()), 1709327645.25, 1e-6);

    // XISF: the observation start, else the DATE-OBS keyword.
    fs::path xisf = folder("xisfDates");
    const std::string attributes = "geometry=\"1:1:1\" sampleFormat=\"UInt8\"";
    // In a1, Observation:Time:Start wins over its DATE-OBS, which holds another time; a2 has only
    // DATE-OBS and gives 1709327647.
    writeXISF(xisf / "a1.xisf", attributes, {1},
              "<Property id=\"Observation:Time:Start\" type=\"TimePoint\" value=\"2024-03-01T21:14:05Z\"/>"
              "<FITSKeyword name=\"DATE-OBS\" value=\"'2000-01-01T00:00:00'\" comment=\"\"/>");
    writeXISF(xisf / "a2.xisf", attributes, {1},
              "<FITSKeyword name=\"DATE-OBS\" value=\"'2024-03-01T21:14:07'\" comment=\"\"/>");
    ImageSequenceReader x(xisf);
    ASSERT_TRUE(x.frameTimestampsUTC());
    EXPECT_NEAR(unixSeconds((*x.frameTimestampsUTC())[0]), 1709327645, 1e-6);
    EXPECT_NEAR(unixSeconds((*x.frameTimestampsUTC())[1]), 1709327647, 1e-6);

    // One frame without a usable date: no timestamps, and the start is the
    // first file's creation time where the file system keeps it.
    const auto noDates = [&](const std::string& name, const std::function<void(const fs::path&)>& make) {
        fs::path f = folder(name);
        writeFITS16(f / "a1.fits", 1, 1, {1}, 1, dated("2024-03-01T21:14:05"));
        make(f);
        ImageSequenceReader s(f);
        EXPECT_FALSE(s.frameTimestampsUTC()) << name;
        if (s.startDateUTC()) {
            const double now = unixSeconds(std::chrono::system_clock::now());
            EXPECT_NEAR(unixSeconds(*s.startDateUTC()), now, 120) << name;
        }
    };
    // A date without a time, which parseDate refuses.
    noDates("dateOnly", [&](const fs::path& f) { writeFITS16(f / "a2.fits", 1, 1, {1}, 1, dated("2024-03-01")); });
    noDates("undated", [&](const fs::path& f) { writeFITS16(f / "a2.fits", 1, 1, {1}); });
    noDates("png", [&](const fs::path& f) { writeResult(f / "a2.png", OutputFormat::png16, 1, 1, 1, {0}); });
    // An unparsable observation start is not replaced by the keyword.
    noDates("badStart", [&](const fs::path& f) {
        writeXISF(f / "a2.xisf", attributes, {1},
                  "<Property id=\"Observation:Time:Start\" type=\"TimePoint\" value=\"soon\"/>"
                  "<FITSKeyword name=\"DATE-OBS\" value=\"'2024-03-01T21:14:07'\" comment=\"\"/>");
    });
}

TEST_F(ImageSequenceReaderTest, FITSHelpersAreTheReadersOwn) {
    fs::path f = folder("helpers");
    writeFITS16(f / "a.fits", 2, 1, {1, 2}, 1, {{"BAYERPAT", "'GRBG'", ""}});
    // A static function, usable without opening a reader.
    const std::optional<ImageSequenceReader::FITSHeader> h = ImageSequenceReader::parseFITSHeader(f / "a.fits");
    ASSERT_TRUE(h);
    // One 2880-byte header block, with the data right after it.
    EXPECT_EQ(h->dataOffset, 2880);
    EXPECT_EQ(ImageSequenceReader::bayer(h->bayerpat), SERColor::grbg);
    // Returns the values with BZERO applied: the stored −32767 and −32766 plus 32768 give 1 and 2.
    EXPECT_EQ(ImageSequenceReader::readFITSPhysical(f / "a.fits", *h), (std::vector<double>{1, 2}));
    ImageSequenceReader r(f);
    ASSERT_EQ(r.headers().size(), 1u);
    // headers() holds each file's parsed header, equal to the static parse, and xisf() is false
    // for the FITS file.
    EXPECT_EQ(r.headers()[0], h);
    EXPECT_FALSE(r.xisf()[0]);
    EXPECT_FALSE(r.floatUnit());
}

} // namespace
