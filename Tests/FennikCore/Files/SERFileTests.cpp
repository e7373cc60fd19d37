/*
 * Exercises SERFile against captures built byte by byte with SERBuilder in a temporary folder. The
 * tests cover header parsing and trimming, refusal messages, the rule that picks the frame count,
 * when trailing per-frame times are kept, and frame reads. Frame reads are checked on shrunk
 * files, on files overwritten in place and from several threads. The remaining tests cover the
 * colour override, the byte-order guess and the colour-id table. The fixture switches the app
 * language before each test and removes the setting after, so error descriptions are compared as
 * German text. Each test gets its own TempDir, and reusing a file name overwrites the earlier
 * capture.
 */
#include "Files/SERFile.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Support/FrameFiles.hpp"
#include "Support/SERBuilder.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace fennik;
using fennik::test::SERBuilder;
using fennik::test::TempDir;

namespace {

// The tests compare German messages.
class SERFileTest : public ::testing::Test {
protected:
    // TearDown removes the key rather than restoring a value, so later tests see the store without
    // any language setting.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }

    // Builds the capture's bytes into dir / name; the same name again replaces the earlier file.
    std::filesystem::path write(const SERBuilder& b, const std::string& name = "capture.ser") {
        auto path = dir / name;
        b.write(path);
        return path;
    }

    // Returns the description of a FennikError thrown while opening, or "" when the file opens;
    // any other exception escapes and fails the test.
    std::string openError(const std::filesystem::path& path) {
        try {
            SERFile file(path);
        } catch (const FennikError& e) {
            return e.description();
        }
        return "";
    }

    TempDir dir;
};

TEST_F(SERFileTest, OpensHeaderFields) {
    SERBuilder b;
    b.colorID = 8;
    b.width = 5;
    b.height = 4;
    b.bitDepth = 12;
    // Leading and trailing blanks, including the tab after "C11", are trimmed by the reader, as
    // the observer and telescope checks show.
    b.observer = "  Jane  ";
    b.instrument = "ZWO ASI462MC";
    b.telescope = "C11\t";
    // serTicks turns Unix seconds into the file's tick count; the half second must survive the
    // round trip to within 1e-6 s.
    b.dateTimeUTC = test::serTicks(1'700'000'000.5);
    b.addPatternFrames(3);
    SERFile f(write(b));
    EXPECT_EQ(f.width(), 5);
    EXPECT_EQ(f.height(), 4);
    EXPECT_EQ(f.bitDepth(), 12);
    // A depth of 12 needs more than one byte, so samples take 2 bytes and a 5 × 4 single-plane
    // frame takes 40 bytes.
    EXPECT_EQ(f.bytesPerSample(), 2);
    EXPECT_EQ(f.color(), SERColor::rggb);
    EXPECT_EQ(f.frameByteCount(), 5 * 4 * 2);
    EXPECT_EQ(f.frameCount(), 3);
    EXPECT_EQ(f.observer(), "Jane");
    EXPECT_EQ(f.instrument(), "ZWO ASI462MC");
    EXPECT_EQ(f.telescope(), "C11");
    ASSERT_TRUE(f.startDateUTC());
    EXPECT_NEAR(unixSeconds(*f.startDateUTC()), 1'700'000'000.5, 1e-6);
    // The builder wrote no trailer here, so there are no per-frame times.
    EXPECT_FALSE(f.frameTimestampsUTC());
    EXPECT_FALSE(f.colorOverride());
    EXPECT_FALSE(f.bigEndianSamples());
}

// One header mutation and the exact German message it must produce; an empty message means the
// file must open.
struct HeaderCase {
    const char* name;
    std::function<void(SERBuilder&)> mutate;
    const char* error;  // empty: opens
};

// The id may be preceded by blanks, but it is compared case-sensitively. The message quotes the id
// with its blanks trimmed.
TEST_F(SERFileTest, HeaderRules) {
    const HeaderCase cases[] = {
        {"leading spaces before LUCAM", [](SERBuilder& b) { b.fileID = "  LUCAM-REC"; }, ""},
        {"lower-case id", [](SERBuilder& b) { b.fileID = " lucam-rec "; }, "Keine SER-Datei (ID 'lucam-rec')"},
        {"other id", [](SERBuilder& b) { b.fileID = "RIFF"; }, "Keine SER-Datei (ID 'RIFF')"},
        {"bit depth 0", [](SERBuilder& b) { b.bitDepth = 0; }, "Ungültiger SER-Header"},
        {"bit depth 17", [](SERBuilder& b) { b.bitDepth = 17; }, "Ungültiger SER-Header"},
        {"width 0", [](SERBuilder& b) { b.width = 0; }, "Ungültiger SER-Header"},
        {"negative height", [](SERBuilder& b) { b.height = -3; }, "Ungültiger SER-Header"},
        {"frame size beyond 64 bits",
         [](SERBuilder& b) {
             // Three planes of 2 bytes over 0x7fffffff × 0x7fffffff pixels is about 2.77e19 bytes,
             // above 2^64 (about 1.84e19). The size must be refused rather than wrap around. No
             // frames are written, so only the header decides.
             b.colorID = 100;
             b.bitDepth = 16;
             b.width = 0x7fffffff;
             b.height = 0x7fffffff;
             b.frames.clear();
         },
         "Ungültiger SER-Header"},
        {"unknown colour opens as mono", [](SERBuilder& b) { b.colorID = 12; }, ""},
    };
    // Every case starts from the same two-frame capture, so only the mutated field differs from a
    // valid file.
    for (const auto& c : cases) {
        SERBuilder b;
        b.addPatternFrames(2);
        c.mutate(b);
        auto path = write(b);
        EXPECT_EQ(openError(path), c.error) << c.name;
    }
}

TEST_F(SERFileTest, TooShortAndUnreadable) {
    auto path = dir / "short.ser";
    // 100 bytes cannot hold a header, whatever they contain.
    std::ofstream(path, std::ios::binary) << std::string(100, 'x');
    EXPECT_EQ(openError(path), "Keine gültige SER-Datei (zu kurz)");
    auto missing = dir / "missing.ser";
    // A missing file gets its own message, which carries the full path.
    EXPECT_EQ(openError(missing), "Datei nicht lesbar: " + missing.string());

    // Neither a folder nor a FIFO (refused at once, not waited on for a
    // writer) is a capture file.
    auto folder = dir / "folder.ser";
    std::filesystem::create_directory(folder);
    EXPECT_EQ(openError(folder), "Keine gültige SER-Datei (zu kurz)");
    auto fifo = dir / "fifo.ser";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(openError(fifo), "Keine gültige SER-Datei (zu kurz)");
}

TEST_F(SERFileTest, BytesPerSampleFollowsBitDepth) {
    // Depths 1 to 8 fit one byte and 9 to 16 need two.
    for (auto [depth, bytes] : {std::pair{1, 1}, {8, 1}, {9, 2}, {16, 2}}) {
        SERBuilder b;
        b.bitDepth = depth;
        b.addPatternFrames(1);
        SERFile f(write(b));
        EXPECT_EQ(f.bytesPerSample(), bytes) << depth;
    }
}

TEST_F(SERFileTest, ColourLayouts) {
    SERBuilder b;
    b.colorID = 100;
    b.bitDepth = 16;
    b.addPatternFrames(2);
    SERFile rgb(write(b));
    EXPECT_EQ(rgb.color(), SERColor::rgb);
    // RGB stores three planes, so the builder's default frame (4 × 3, as the expected counts show)
    // takes 4 × 3 × 3 planes × 2 bytes = 72 bytes.
    EXPECT_EQ(rgb.frameByteCount(), 3 * 4 * 3 * 2);
    EXPECT_EQ(rgb.frameCount(), 2);

    SERBuilder cmy;
    cmy.colorID = 17;
    cmy.addPatternFrames(1);
    SERFile c(write(cmy, "cmy.ser"));
    // Colour id 17 is a CMY mosaic, which keeps one plane: 4 × 3 × 1 byte.
    EXPECT_EQ(c.color(), SERColor::cymy);
    EXPECT_EQ(c.frameByteCount(), 4 * 3);
}

struct CountCase {
    const char* name;
    int64_t headerCount;
    int wholeFrames;
    size_t extraBytes;  // a partial frame after the whole ones
    int expected;
};

// The header count is used only when it is positive and no larger than the number of whole frames
// in the file; otherwise the whole frames are counted. A trailing partial frame never counts. For
// example, header 100 over 4 frames gives 4, header 2 over 4 gives 2, and header 7 with no whole
// frame gives 0.
TEST_F(SERFileTest, FrameCountRule) {
    const CountCase cases[] = {
        {"exact", 4, 4, 0, 4},
        {"zero", 0, 4, 0, 4},
        {"negative", -5, 4, 0, 4},
        {"larger than file", 100, 4, 0, 4},
        {"partial last frame not counted", 0, 3, 5, 3},
        {"smaller than file", 2, 4, 0, 2},
        {"no whole frame", 7, 0, 5, 0},
    };
    for (const auto& c : cases) {
        SERBuilder b;
        b.addPatternFrames(c.wholeFrames);
        // The partial frame is appended as an extra, shorter frame, so the file ends mid-frame.
        if (c.extraBytes) b.frames.push_back(std::vector<uint8_t>(c.extraBytes, 9));
        b.headerFrameCount = c.headerCount;
        SERFile f(write(b));
        EXPECT_EQ(f.frameCount(), c.expected) << c.name;
    }
}

TEST_F(SERFileTest, TrailerRule) {
    const double t0 = 1'650'000'000.0;
    SERBuilder b;
    b.addPatternFrames(3);
    // One tick value per frame, written after the frames.
    b.trailer = {test::serTicks(t0), test::serTicks(t0 + 0.1), test::serTicks(t0 + 0.2)};
    {
        SERFile f(write(b));
        ASSERT_TRUE(f.frameTimestampsUTC());
        ASSERT_EQ(f.frameTimestampsUTC()->size(), 3u);
        EXPECT_NEAR(unixSeconds((*f.frameTimestampsUTC())[2]), t0 + 0.2, 1e-6);
    }
    {
        // Cut inside the trailer: no time stamps.
        auto bytes = b.bytes();
        // Dropping 3 bytes leaves all three frames whole but makes the trailer incomplete, so the
        // frame count is unchanged while the times are dropped.
        bytes.resize(bytes.size() - 3);
        auto path = dir / "cut.ser";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        SERFile f(path);
        EXPECT_EQ(f.frameCount(), 3);
        EXPECT_FALSE(f.frameTimestampsUTC());
    }
    {
        // Zero ticks are skipped.
        SERBuilder z = b;
        // A zero tick is left out rather than refusing the trailer, so there may be fewer times
        // than frames.
        z.trailer[1] = 0;
        SERFile f(write(z, "zero.ser"));
        ASSERT_TRUE(f.frameTimestampsUTC());
        EXPECT_EQ(f.frameTimestampsUTC()->size(), 2u);
    }
    {
        // Header count larger than the file: the count is replaced and the
        // trailer is not read.
        SERBuilder big = b;
        // Header 9 over 3 frames falls back to the file's count, and in that case no trailer is
        // looked for.
        big.headerFrameCount = 9;
        big.trailer.clear();
        SERFile f(write(big, "big.ser"));
        EXPECT_FALSE(f.frameTimestampsUTC());
    }
}

// Times after the frames are kept only when every one is plausible: in the
// years 1990 … 2200 and never going back.
TEST_F(SERFileTest, TrailerTimesMustBePlausible) {
    const double t0 = 1'650'000'000.0;
    // The two bounds are given in Unix seconds: the first tick of the lower bound must be accepted
    // and the first tick past the upper bound refused.
    const int64_t first1990 = test::serTicks(631'152'000.0);
    const int64_t first2201 = test::serTicks(7'289'654'400.0);
    struct Case {
        const char* name;
        std::vector<int64_t> trailer;
        bool kept;
    };
    // Equal neighbours pass, so times need only never decrease. A step back is caught even when a
    // zero tick sits between the two times, so the comparison is against the last non-zero time.
    const Case cases[] = {
        {"steady", {test::serTicks(t0), test::serTicks(t0 + 0.1), test::serTicks(t0 + 0.2)}, true},
        {"two equal times", {test::serTicks(t0), test::serTicks(t0), test::serTicks(t0 + 0.2)}, true},
        {"one going back", {test::serTicks(t0), test::serTicks(t0 - 0.1), test::serTicks(t0 + 0.2)}, false},
        {"back across a skipped zero", {test::serTicks(t0), 0, test::serTicks(t0 - 0.1)}, false},
        {"first tick of 1990", {first1990, test::serTicks(t0), test::serTicks(t0 + 0.2)}, true},
        {"before 1990", {first1990 - 1, test::serTicks(t0), test::serTicks(t0 + 0.2)}, false},
        {"last tick of 2200", {test::serTicks(t0), test::serTicks(t0 + 0.1), first2201 - 1}, true},
        {"after 2200", {test::serTicks(t0), test::serTicks(t0 + 0.1), first2201}, false},
    };
    for (const auto& c : cases) {
        SERBuilder b;
        b.addPatternFrames(3);
        b.trailer = c.trailer;
        SERFile f(write(b));
        EXPECT_EQ(f.frameTimestampsUTC().has_value(), c.kept) << c.name;
    }
}

// A header counting 900 of the file's 1200 frames: what follows frame 899 is
// pixels, not times, and the capture has none.
TEST_F(SERFileTest, PixelsAfterAShortHeaderCountAreNoTimes) {
    SERBuilder b;
    b.width = 8;
    b.height = 4;
    b.bitDepth = 16;
    b.addPatternFrames(1200);
    for (int i = 0; i < 1200; ++i) b.trailer.push_back(test::serTicks(1'650'000'000.0 + 0.01 * i));
    b.headerFrameCount = 900;
    // With the header count at 900, the bytes that would be read as times are frame 900 onward,
    // not the real trailer, and they must not pass as plausible times.
    SERFile f(write(b));
    EXPECT_EQ(f.frameCount(), 900);
    EXPECT_FALSE(f.frameTimestampsUTC());

    b.headerFrameCount = 1200;
    // The same bytes with the full count put the trailer right after the last frame, so all 1200
    // times are kept.
    SERFile whole(write(b, "whole.ser"));
    ASSERT_TRUE(whole.frameTimestampsUTC());
    EXPECT_EQ(whole.frameTimestampsUTC()->size(), 1200u);
}

TEST_F(SERFileTest, ReadFrameDeliversBytesAndReportsShortReads) {
    SERBuilder b;
    b.addPatternFrames(3);
    b.frames.push_back(std::vector<uint8_t>(5, 0xAB));  // partial fourth frame
    // The header claims 4 frames but only 3 are whole, so the count drops to 3 and frame 3 cannot
    // be read.
    b.headerFrameCount = 4;
    auto path = write(b);
    SERFile f(path);
    ASSERT_EQ(f.frameCount(), 3);
    // 0xEE marks bytes the reader never wrote, so leftovers and zero-filling can be told apart.
    std::vector<uint8_t> buf(f.frameByteCount(), 0xEE);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(f.readFrame(i, buf.data()));
        EXPECT_EQ(buf, b.frames[i]) << i;
    }
    // Out of range: nothing left over from the earlier frame.
    EXPECT_FALSE(f.readFrame(3, buf.data()));
    // A refused read zero-fills the whole buffer, so it holds nothing of the frame read before.
    EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0));
    EXPECT_FALSE(f.readFrame(-1, buf.data()));

    // The file shrinks under an open reader: the lost bytes are zero.
    ASSERT_TRUE(f.readFrame(2, buf.data()));
    // headerSize plus two frames plus 4 bytes leaves frame 2 with only its first 4 bytes on disk.
    // The read reports failure, copies those 4 bytes and zeroes the rest.
    std::filesystem::resize_file(path, SERFile::headerSize + 2 * f.frameByteCount() + 4);
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_FALSE(f.readFrame(2, buf.data()));
    for (size_t i = 0; i < buf.size(); ++i) EXPECT_EQ(buf[i], i < 4 ? b.frames[2][i] : 0) << i;
}

// Eight threads read 40 frames while flipping the byte-order flag and the colour override on the
// same SERFile. readFrame must still return each frame's stored bytes unchanged, whatever those
// settings are.
TEST_F(SERFileTest, ConcurrentReadsGiveTheRightBytes) {
    SERBuilder b;
    b.width = 64;
    b.height = 48;
    b.bitDepth = 16;
    b.addPatternFrames(40);
    SERFile f(write(b));
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buf(f.frameByteCount());
            for (int round = 0; round < 50; ++round) {
                // Multipliers 7 and 13 spread threads and rounds over different frames; the modulo
                // keeps the index in 0 … 39.
                int i = (t * 7 + round * 13) % f.frameCount();
                if (!f.readFrame(i, buf.data()) || buf != b.frames[i]) ++wrong;
                f.setBigEndianSamples(round % 2 == 0);
                f.setColorOverride(round % 3 ? std::optional<SERColor>(SERColor::bggr) : std::nullopt);
                (void)f.effectiveColor();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(SERFileTest, ColorOverrideAndEffectiveColor) {
    SERBuilder b;
    b.colorID = 8;
    b.addPatternFrames(1);
    SERFile f(write(b));
    EXPECT_EQ(f.effectiveColor(), SERColor::rggb);
    // The override changes only the reported colour, not the frame size taken from the header.
    f.setColorOverride(SERColor::rgb);
    EXPECT_EQ(f.effectiveColor(), SERColor::rgb);
    EXPECT_EQ(f.frameByteCount(), 4 * 3);  // follows the file's own layout
    // Clearing the override falls back to the header's colour.
    f.setColorOverride(std::nullopt);
    EXPECT_EQ(f.effectiveColor(), SERColor::rggb);
}

// A smooth 16-bit ramp stored in either byte order.
SERBuilder rampCapture(bool bigEndian, int width, int height, int frames) {
    SERBuilder b;
    b.width = width;
    b.height = height;
    b.bitDepth = 16;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> data;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // Sample values vary slowly across the frame: 1000 at the first pixel of frame 0,
                // and at most 1000 + 49·37 + 29·11 + 2 = 3134 for a 50 × 30 capture with 3 frames.
                // The value fits 16 bits, and its high byte is written first when bigEndian is
                // set.
                uint16_t v = static_cast<uint16_t>(1000 + x * 37 + y * 11 + f);
                uint8_t lo = v & 0xff, hi = v >> 8;
                data.push_back(bigEndian ? hi : lo);
                data.push_back(bigEndian ? lo : hi);
            }
        }
        b.frames.push_back(std::move(data));
    }
    return b;
}

TEST_F(SERFileTest, GuessBigEndian) {
    EXPECT_TRUE(SERFile::guessBigEndian(SERFile(write(rampCapture(true, 50, 30, 3), "be.ser"))));
    // The same ramp stored low byte first must be guessed as little-endian.
    EXPECT_FALSE(SERFile::guessBigEndian(SERFile(write(rampCapture(false, 50, 30, 3), "le.ser"))));
    // Tall frames are sampled every (height / 400)-th row.
    EXPECT_TRUE(SERFile::guessBigEndian(SERFile(write(rampCapture(true, 20, 900, 1), "tall.ser"))));

    SERBuilder eight;
    eight.addPatternFrames(2);
    // 8-bit samples have no byte order, so the guess is false.
    EXPECT_FALSE(SERFile::guessBigEndian(SERFile(write(eight, "8bit.ser"))));

    SERBuilder empty = rampCapture(true, 10, 10, 0);
    // With no frames there is nothing to inspect, and the guess falls back to false.
    EXPECT_FALSE(SERFile::guessBigEndian(SERFile(write(empty, "empty.ser"))));
}

// A black or flat middle frame cannot tell the byte order: the nearest frame
// to the middle that shows anything does.
TEST_F(SERFileTest, GuessBigEndianPassesOverFramesThatShowNothing) {
    struct Case {
        const char* frames;  // r a ramp, b black, f flat (every sample 0x1234)
        bool bigEndian;
    };
    const Case cases[] = {
        {"rbr", true}, {"rrbbr", true}, {"rrfbr", true}, {"bbbbb", false}, {"rbbbbbbb", true},
    };
    for (const Case& c : cases) {
        // Starts with no frames; each letter then appends one frame of the ramp's size.
        SERBuilder b = rampCapture(true, 50, 30, 0);
        const SERBuilder ramp = rampCapture(true, 50, 30, 1);
        for (const char* k = c.frames; *k; ++k) {
            if (*k == 'r') b.frames.push_back(ramp.frames[0]);
            if (*k == 'b') b.frames.emplace_back(ramp.frames[0].size(), 0);
            if (*k == 'f') {
                std::vector<uint8_t> flat(ramp.frames[0].size());
                // Alternating 0x12, 0x34 bytes make every sample the same value in either byte
                // order, so a flat frame carries no hint.
                for (size_t i = 0; i < flat.size(); ++i) flat[i] = i % 2 ? 0x34 : 0x12;
                b.frames.push_back(flat);
            }
        }
        EXPECT_EQ(SERFile::guessBigEndian(SERFile(write(b, std::string(c.frames) + ".ser"))), c.bigEndian) << c.frames;
    }
}

// A capture written over the open file in place is read as it is now: its
// frames while its header gives the size and sample layout opened, none
// while it gives another.
TEST_F(SERFileTest, AFileWrittenOverInPlaceIsReadAsItIsNow) {
    SERBuilder first = rampCapture(false, 20, 10, 3);
    const auto path = write(first);
    SERFile f(path);
    std::vector<uint8_t> buf(f.frameByteCount());
    ASSERT_TRUE(f.readFrame(1, buf.data()));
    EXPECT_EQ(buf, first.frames[1]);

    // Replaces the file's bytes on disk while f stays open, using the test support helpers.
    const auto overwrite = [&](const SERBuilder& b) {
        fennik::test::writeFile(path, b.bytes());
        fennik::test::markSavedLater(path);
    };
    SERBuilder second = rampCapture(true, 20, 10, 3);
    // Byte order and depth change but samples stay 2 bytes, so the layout still matches and the
    // new bytes are returned.
    second.bitDepth = 12;  // another depth of two bytes: the same layout
    overwrite(second);
    ASSERT_TRUE(f.readFrame(1, buf.data()));
    EXPECT_EQ(buf, second.frames[1]);

    struct Case {
        const char* what;
        std::function<void(SERBuilder&)> change;
    };
    // 10 × 20 keeps the 200-pixel frame size but changes the width, so the width and height are
    // checked, not just the byte count. Each of these changes makes reads fail with a zeroed
    // buffer.
    const Case cases[] = {
        {"another width", [](SERBuilder& b) { b.width = 10; b.height = 20; }},
        {"another sample size", [](SERBuilder& b) { b.bitDepth = 8; }},
        {"another plane count", [](SERBuilder& b) { b.colorID = 100; }},
        {"no SER header", [](SERBuilder& b) { b.fileID = "RIFF"; }},
    };
    for (const Case& c : cases) {
        SERBuilder b = second;
        c.change(b);
        overwrite(b);
        std::fill(buf.begin(), buf.end(), 0xEE);
        EXPECT_FALSE(f.readFrame(1, buf.data())) << c.what;
        EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0)) << c.what;
    }
    // The opened layout again: the frames read again.
    overwrite(first);
    ASSERT_TRUE(f.readFrame(2, buf.data()));
    EXPECT_EQ(buf, first.frames[2]);
}

TEST_F(SERFileTest, SequentialAdviceIsHarmless) {
    SERBuilder b;
    b.addPatternFrames(2);
    SERFile f(write(b));
    // After the access hint, reads must return the same bytes as before.
    f.adviseSequential();
    std::vector<uint8_t> buf(f.frameByteCount());
    EXPECT_TRUE(f.readFrame(1, buf.data()));
    EXPECT_EQ(buf, b.frames[1]);
}

TEST(SERColorTest, Table) {
    struct Row {
        int32_t raw;
        SERColor color;
        int planes;
        int channels;
        bool bayer;
        const char* name;
    };
    // CMY mosaics have no demosaic and are processed as one channel.
    const Row rows[] = {
        {0, SERColor::mono, 1, 1, false, "Mono"},  {8, SERColor::rggb, 1, 3, true, "RGGB"},
        {9, SERColor::grbg, 1, 3, true, "GRBG"},   {10, SERColor::gbrg, 1, 3, true, "GBRG"},
        {11, SERColor::bggr, 1, 3, true, "BGGR"},  {16, SERColor::cyym, 1, 1, false, "CYYM"},
        {17, SERColor::cymy, 1, 1, false, "CYMY"}, {18, SERColor::ycmy, 1, 1, false, "YCMY"},
        {19, SERColor::myyc, 1, 1, false, "MYYC"}, {100, SERColor::rgb, 3, 3, false, "RGB"},
        {101, SERColor::bgr, 3, 3, false, "BGR"},
    };
    for (const auto& r : rows) {
        ASSERT_EQ(serColorFromRaw(r.raw), r.color) << r.raw;
        EXPECT_EQ(planes(r.color), r.planes) << r.raw;
        EXPECT_EQ(channelCount(r.color), r.channels) << r.raw;
        EXPECT_EQ(isBayer(r.color), r.bayer) << r.raw;
        EXPECT_EQ(description(r.color), r.name) << r.raw;
    }
    // Values just outside each valid id range, and the gaps between ranges, give no colour.
    for (int32_t bad : {-1, 1, 7, 12, 20, 99, 102}) EXPECT_FALSE(serColorFromRaw(bad)) << bad;
    // Each pair matches the column and row of the red sample in the 2×2 cell that the pattern's
    // name spells out; non-Bayer layouts give none.
    EXPECT_EQ(bayerPattern(SERColor::rggb), std::make_pair(0, 0));
    EXPECT_EQ(bayerPattern(SERColor::grbg), std::make_pair(1, 0));
    EXPECT_EQ(bayerPattern(SERColor::gbrg), std::make_pair(0, 1));
    EXPECT_EQ(bayerPattern(SERColor::bggr), std::make_pair(1, 1));
    EXPECT_FALSE(bayerPattern(SERColor::cyym));
}

} // namespace
