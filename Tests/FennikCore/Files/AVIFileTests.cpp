/*
 * Exercises AVIFile against files built with AVIBuilder or edited RIFFChunk trees: stream formats
 * with row padding and row order, messages for unsupported or broken files, which chunks the walk
 * takes as frames, AVIX parts, cut files, hostile sizes and nesting, the start time, failed and
 * short reads, and reads from many threads. Most tests take the builder's chunk tree, change one
 * chunk and serialize it with riffBytes. The fixture writes into a temporary folder, turns
 * constructor exceptions into message strings and reads every frame for comparison.
 */
#include "Files/AVIFile.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Basics/FennikError.hpp"
#include "Support/RIFFBuilder.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <algorithm>
#include <climits>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <thread>

using namespace fennik;
using fennik::test::AVIBuilder;
using fennik::test::RIFFChunk;
using fennik::test::TempDir;

namespace {

// The tests compare German messages.
class AVIFileTest : public ::testing::Test {
protected:
    // The language is set before each test and removed afterwards, so suites that run later see
    // the default again.
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override { DefaultsStore::shared().remove("appLanguage"); }

    // Both overloads write into the fixture's folder; a name other than the default lets a test
    // keep a second file open beside the first.
    std::filesystem::path write(const AVIBuilder& b, const std::string& name = "capture.avi") {
        auto path = dir / name;
        b.write(path);
        return path;
    }

    std::filesystem::path write(const std::vector<uint8_t>& bytes, const std::string& name = "capture.avi") {
        auto path = dir / name;
        test::writeBytes(path, bytes);
        return path;
    }

    // Returns the FennikError text thrown by the constructor, or an empty string when opening
    // succeeds, so an unexpected success fails as a mismatch against "".
    static std::string openError(const std::filesystem::path& path) {
        try {
            AVIFile file(path);
        } catch (const FennikError& e) {
            return e.description();
        }
        return "";
    }

    // Every frame of the file, as delivered.
    static std::vector<std::vector<uint8_t>> readAll(AVIFile& f) {
        std::vector<std::vector<uint8_t>> out;
        for (int i = 0; i < f.frameCount(); ++i) {
            std::vector<uint8_t> buf(static_cast<size_t>(f.frameByteCount()), 0xCD);
            EXPECT_TRUE(f.readFrame(i, buf.data())) << i;
            out.push_back(std::move(buf));
        }
        return out;
    }

    TempDir dir;
};

// padding is the number of bytes each stored row carries beyond width times planes; bottomUp is
// expected for a positive height, whose rows are stored last row first.
struct FormatCase {
    const char* name;
    int32_t width;
    int32_t height;
    uint16_t bits;
    const char* compression;
    SERColor color;
    int padding;
    bool bottomUp;
};

TEST_F(AVIFileTest, StreamFormats) {
    // Uncompressed rows are padded to a multiple of four: 641 mono becomes 644 bytes, 33 by 24
    // bits gives 99 plus 1, 3 by 24 bits gives 9 plus 3. The Y800, GREY and Y8 codes keep odd
    // widths such as 7 unpadded.
    const FormatCase cases[] = {
        {"8-bit 641 wide, bottom-up", 641, 3, 8, "", SERColor::mono, 3, true},
        {"24-bit 640 wide, bottom-up", 640, 2, 24, "", SERColor::bgr, 0, true},
        {"24-bit 33 wide, negative height", 33, -5, 24, "", SERColor::bgr, 1, false},
        {"8-bit 8 wide, negative height", 8, -4, 8, "", SERColor::mono, 0, false},
        {"8-bit 5 wide, 700 rows bottom-up", 5, 700, 8, "", SERColor::mono, 3, true},
        {"24-bit 3 wide, 300 rows bottom-up", 3, 300, 24, "", SERColor::bgr, 3, true},
        {"Y800 odd width", 7, 3, 8, "Y800", SERColor::mono, 0, false},
        {"Y800 negative height", 5, -3, 8, "Y800", SERColor::mono, 0, false},
        {"GREY", 6, 2, 8, "GREY", SERColor::mono, 0, false},
        {"Y8 and two blanks", 3, 3, 8, "Y8  ", SERColor::mono, 0, false},
    };
    for (const auto& c : cases) {
        AVIBuilder b;
        b.width = c.width;
        b.height = c.height;
        b.bitsPerPixel = c.bits;
        b.compression = c.compression;
        b.microSecPerFrame = 33'333;
        b.addPatternFrames(3);
        AVIFile f(write(b));
        EXPECT_EQ(f.width(), c.width) << c.name;
        EXPECT_EQ(f.height(), std::abs(c.height)) << c.name;
        EXPECT_EQ(f.color(), c.color) << c.name;
        EXPECT_EQ(f.rowPadding(), c.padding) << c.name;
        EXPECT_EQ(f.isBottomUp(), c.bottomUp) << c.name;
        EXPECT_EQ(f.frameCount(), 3) << c.name;
        EXPECT_EQ(f.bitDepth(), 8) << c.name;
        EXPECT_EQ(f.bytesPerSample(), 1) << c.name;
        // frameByteCount leaves out padding and expectedFrameSize includes it: for 641 by 3 mono
        // these are 1923 and 1932.
        EXPECT_EQ(f.frameByteCount(), int64_t{c.width} * std::abs(c.height) * planes(c.color)) << c.name;
        EXPECT_EQ(f.expectedFrameSize(), (int64_t{c.width} * planes(c.color) + c.padding) * std::abs(c.height))
            << c.name;
        EXPECT_EQ(f.microSecPerFrame(), 33'333u) << c.name;
        EXPECT_EQ(f.instrument(), "") << c.name;
        EXPECT_FALSE(f.frameTimestampsUTC()) << c.name;
        EXPECT_FALSE(f.colorOverride()) << c.name;
        EXPECT_FALSE(f.bigEndianSamples()) << c.name;
        // The builder holds frames in delivered order, so equality shows that readFrame removes
        // padding and puts bottom-up rows back in order.
        EXPECT_EQ(readAll(f), b.frames) << c.name;
    }
}

// The indexes follow the builder's layout: movi is the third child of the first RIFF.
RIFFChunk& movi(std::vector<RIFFChunk>& tree) {
    return tree[0].children[2];
}

// The stream format chunk is the second child of the first strl list inside hdrl.
RIFFChunk& strf(std::vector<RIFFChunk>& tree) {
    return tree[0].children[0].children[1].children[1];
}

// Writes little-endian: 0x01020304 becomes the bytes 04 03 02 01.
void poke32(std::vector<uint8_t>& data, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

struct ErrorCase {
    const char* name;
    std::function<void(AVIBuilder&)> mutate;
    const char* error;
};

TEST_F(AVIFileTest, FormatErrors) {
    const ErrorCase cases[] = {
        {"Y800 with 16 bits",
         [](AVIBuilder& b) {
             b.compression = "Y800";
             b.bitsPerPixel = 16;
         },
         "Nicht unterstütztes AVI-Format: Y800/16"},
        {"uncompressed 16 bits", [](AVIBuilder& b) { b.bitsPerPixel = 16; },
         "Nicht unterstütztes AVI-Format: BI_RGB/16"},
        {"uncompressed 32 bits", [](AVIBuilder& b) { b.bitsPerPixel = 32; },
         "Nicht unterstütztes AVI-Format: BI_RGB/32"},
        {"compressed",
         [](AVIBuilder& b) {
             b.compression = "MJPG";
             b.bitsPerPixel = 24;
         },
         "Nicht unterstütztes AVI-Format: MJPG/24"},
        {"width 0", [](AVIBuilder& b) { b.width = 0; }, "AVI ohne Videostream"},
        {"height 0", [](AVIBuilder& b) { b.height = 0; }, "AVI ohne Videostream"},
        {"no frame chunks", [](AVIBuilder& b) { b.frames.clear(); }, "Keine Frames in der AVI-Datei"},
        {"video is stream 1", [](AVIBuilder& b) { b.frameID = "01db"; }, "Keine Frames in der AVI-Datei"},
    };
    // Every case starts from a fresh two-frame builder, so only the mutation differs from a file
    // that opens.
    for (const auto& c : cases) {
        AVIBuilder b;
        b.addPatternFrames(2);
        c.mutate(b);
        EXPECT_EQ(openError(write(b)), c.error) << c.name;
    }

    // Sizes no file can hold, written into the format of a small capture.
    AVIBuilder small;
    small.bitsPerPixel = 24;
    small.addPatternFrames(2);
    auto tree = small.chunks();
    auto& format = strf(tree).data;
    // Offsets 4 and 8 of the format hold width and height; a height of INT32_MIN has no positive
    // int32 counterpart and is refused as no video stream.
    poke32(format, 8, static_cast<uint32_t>(INT32_MIN));
    EXPECT_EQ(openError(write(test::riffBytes(tree))), "AVI ohne Videostream");
    // With both at INT32_MAX the format is accepted, but no frame chunk is large enough to count
    // as a frame.
    poke32(format, 4, static_cast<uint32_t>(INT32_MAX));
    poke32(format, 8, static_cast<uint32_t>(INT32_MAX));
    EXPECT_EQ(openError(write(test::riffBytes(tree))), "Keine Frames in der AVI-Datei");
}

TEST_F(AVIFileTest, OpeningErrors) {
    auto missing = dir / "missing.avi";
    EXPECT_EQ(openError(missing), "Datei kann nicht geöffnet werden: missing.avi");
    // Eleven bytes are shorter than the 12-byte RIFF header of id, size and form type.
    EXPECT_EQ(openError(write(std::vector<uint8_t>(11, 0))), "Keine AVI-Datei");
    EXPECT_EQ(openError(dir.path()), "Keine AVI-Datei");
    // A FIFO of that name is refused at once, not waited on for a writer.
    auto fifo = dir / "fifo.avi";
    // The FIFO is made with mode 0600; ASSERT stops the test if the system refuses to create one.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(openError(fifo), "Keine AVI-Datei");

    AVIBuilder b;
    b.addPatternFrames(1);
    auto tree = b.chunks();
    // A WAVE form type, then a RIFX id with the AVI form restored, each give the same message as a
    // file with no RIFF at all.
    tree[0].listType = "WAVE";
    EXPECT_EQ(openError(write(test::riffBytes(tree))), "Keine AVI-Datei");
    tree[0].listType = "AVI ";
    tree[0].id = "RIFX";
    EXPECT_EQ(openError(write(test::riffBytes(tree))), "Keine AVI-Datei");

    // The only stream is audio.
    tree = b.chunks();
    // The first four bytes of strh are the stream type; overwriting them with "auds" leaves the
    // file with no video stream.
    auto& strh = tree[0].children[0].children[1].children[0];
    std::copy_n("auds", 4, strh.data.begin());
    EXPECT_EQ(openError(write(test::riffBytes(tree))), "AVI ohne Videostream");
}

// Edits of the chunk tree of a four-frame capture and the frames that are
// found afterwards.
struct TreeCase {
    const char* name;
    std::function<void(std::vector<RIFFChunk>&)> edit;
    std::vector<int> frames;
};

TEST_F(AVIFileTest, ChunkWalk) {
    AVIBuilder b;
    b.width = 5;
    b.height = 3;
    b.addPatternFrames(4);
    // Each case lists the indexes of the builder's frames that must come back, in order.
    const TreeCase cases[] = {
        {"as built", [](auto&) {}, {0, 1, 2, 3}},
        {"frames in rec lists are not found",
         [](auto& t) {
             auto& m = movi(t).children;
             // Frames 1 and 2 are wrapped in a rec list, so only frames 0 and 3 remain visible to
             // the walk.
             RIFFChunk rec = RIFFChunk::list("LIST", "rec ", {m[1], m[2]});
             m.erase(m.begin() + 1, m.begin() + 3);
             m.insert(m.begin() + 1, rec);
         },
         {0, 3}},
        {"00dc frames",
         [](auto& t) {
             for (auto& c : movi(t).children) c.id = "00dc";
         },
         {0, 1, 2, 3}},
        {"other streams' chunks are skipped",
         [](auto& t) {
             auto& m = movi(t).children;
             // After the three inserts the frames sit between chunks of stream 1 and a leading
             // index chunk, and those chunks are not taken as frames.
             m.insert(m.begin() + 1, RIFFChunk::leaf("01wb", std::vector<uint8_t>(15, 0)));
             m.insert(m.begin() + 3, RIFFChunk::leaf("01db", std::vector<uint8_t>(20, 0)));
             m.insert(m.begin(), RIFFChunk::leaf("ix00", std::vector<uint8_t>(24, 0)));
         },
         {0, 1, 2, 3}},
        {"a larger chunk is kept",
         [](auto& t) { movi(t).children[2].data.resize(movi(t).children[2].data.size() + 5, 0x77); },
         {0, 1, 2, 3}},
        {"a shorter chunk is dropped", [](auto& t) { movi(t).children[1].data.pop_back(); }, {0, 2, 3}},
        {"four zero bytes end the walk of a list",
         [](auto& t) {
             auto& m = movi(t).children;
             // The zero chunk sits after frames 0 and 1, so frames 2 and 3 behind it are not
             // found.
             m.insert(m.begin() + 2, RIFFChunk::leaf(std::string("\0\0\0\0", 4), {}));
         },
         {0, 1}},
        {"frames in other lists are not found",
         [](auto& t) {
             // Frame 0 is moved out of movi into an INFO list that sits beside movi.
             RIFFChunk info = RIFFChunk::list("LIST", "INFO", {movi(t).children[0]});
             movi(t).children.erase(movi(t).children.begin());
             t[0].children.insert(t[0].children.begin() + 1, info);
         },
         {1, 2, 3}},
        {"movi before hdrl",
         [](auto& t) { std::swap(t[0].children[0], t[0].children[2]); },
         {0, 1, 2, 3}},
        {"the first video stream's format counts",
         [&](auto& t) {
             // An audio stream with a short format first, a second video
             // stream with another format after the first.
             auto strl = t[0].children[0].children[1];
             // The audio copy's format is cut to 16 bytes, which HostileStructure shows is too
             // short for a video format; opening still succeeds, so only video streams' formats
             // are read.
             RIFFChunk audio = strl;
             std::copy_n("auds", 4, audio.children[0].data.begin());
             audio.children[1].data.resize(16);
             RIFFChunk other = strl;
             // Offset 14 of the format holds the bit count; the second video stream would give
             // bgr, yet mono is expected.
             other.children[1].data[14] = 24;  // 24 bits per pixel
             auto& h = t[0].children[0].children;
             h.insert(h.begin() + 1, audio);
             h.push_back(other);
         },
         {0, 1, 2, 3}},
        {"a huge format chunk size is capped",
         [](auto& t) { t[0].children[0].children[1].children[1].sizeField = 0xFFFFFFF0u; },
         {0, 1, 2, 3}},
        {"lists nested up to the depth limit",
         [&](auto& t) {
             // hdrl and strl plus the wrappers make maxListDepth levels.
             RIFFChunk nested = t[0].children[0];
             // Staying at maxListDepth still opens; HostileStructure shows that going deeper
             // fails.
             for (int i = 0; i < AVIFile::maxListDepth - 2; ++i) nested = RIFFChunk::list("LIST", "hdrl", {nested});
             t[0].children[0] = nested;
         },
         {0, 1, 2, 3}},
        {"odd-sized chunks are padded",
         [](auto& t) {
             auto& m = movi(t).children;
             // A one-byte chunk is followed by a pad byte; if the walk did not skip it, the
             // following frame headers would be misread.
             m.insert(m.begin() + 1, RIFFChunk::leaf("JUNK", std::vector<uint8_t>(1, 0)));
         },
         {0, 1, 2, 3}},
    };
    for (const auto& c : cases) {
        auto tree = b.chunks();
        c.edit(tree);
        AVIFile f(write(test::riffBytes(tree)));
        std::vector<std::vector<uint8_t>> expected;
        for (int i : c.frames) expected.push_back(b.frames[static_cast<size_t>(i)]);
        EXPECT_EQ(f.color(), SERColor::mono) << c.name;
        EXPECT_EQ(readAll(f), expected) << c.name;
    }
}

// Three frames per RIFF over seven frames gives three RIFFs holding 3, 3 and 1 frames, all of
// which must be read.
TEST_F(AVIFileTest, AVIXPartsFollowTheFirstRIFF) {
    AVIBuilder b;
    b.width = 6;
    b.height = 4;
    b.bitsPerPixel = 24;
    b.framesPerRIFF = 3;
    b.addPatternFrames(7);
    auto tree = b.chunks();
    ASSERT_EQ(tree.size(), 3u);
    AVIFile f(write(test::riffBytes(tree)));
    EXPECT_EQ(f.frameCount(), 7);
    EXPECT_EQ(readAll(f), b.frames);

    // A following RIFF chunk of another form is skipped; an odd RIFF size
    // still finds the parts after it.
    tree[1].listType = "AVIY";
    tree[0].children.push_back(RIFFChunk::leaf("JUNK", std::vector<uint8_t>(3, 0)));
    AVIFile g(write(test::riffBytes(tree), "other.avi"));
    auto frames = readAll(g);
    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[2], b.frames[2]);
    EXPECT_EQ(frames[3], b.frames[6]);
}

TEST_F(AVIFileTest, CutFiles) {
    AVIBuilder b;
    b.width = 7;
    b.height = 3;  // stored rows of 8 bytes, 24 bytes per frame
    b.addPatternFrames(6);
    auto tree = b.chunks();
    movi(tree).children.pop_back();  // frame 5 goes, so the list ends in frame 4
    tree[0].children.pop_back();     // no idx1
    const auto whole = test::riffBytes(tree);
    // Each frame chunk is an 8-byte header plus 24 bytes of data: 7 wide plus 1 byte of padding,
    // times 3 rows.
    const size_t frameChunk = 8 + 24;
    // With the last frame and idx1 removed, the file ends in five frame chunks, so this
    // subtraction lands on frame 0's header.
    const size_t moviData = whole.size() - 5 * frameChunk;  // first frame chunk

    struct CutCase {
        const char* name;
        size_t length;
        int frames;
    };
    // Cuts one byte into frame 4, 20 bytes into frame 2, right after frame 2, and inside frame 3's
    // header give 4, 2, 3 and 3 whole frames; -1 and -2 mark cases whose open must fail.
    const CutCase cases[] = {
        {"inside the last frame", whole.size() - 1, 4},
        {"inside an earlier frame", moviData + 2 * frameChunk + 20, 2},
        {"at a chunk boundary", moviData + 3 * frameChunk, 3},
        {"inside a chunk header", moviData + 3 * frameChunk + 5, 3},
        {"before the first frame", moviData, -1},
        {"inside the stream format", 180, -2},
    };
    for (const auto& c : cases) {
        auto bytes = whole;
        bytes.resize(c.length);
        auto path = write(bytes);
        if (c.frames == -1) {
            EXPECT_EQ(openError(path), "Keine Frames in der AVI-Datei") << c.name;
            continue;
        }
        if (c.frames == -2) {
            EXPECT_EQ(openError(path), "AVI-Datei beschädigt (Offset 164)") << c.name;
            continue;
        }
        AVIFile f(path);
        auto frames = readAll(f);
        EXPECT_EQ(frames, std::vector<std::vector<uint8_t>>(b.frames.begin(), b.frames.begin() + c.frames))
            << c.name;
    }
}

TEST_F(AVIFileTest, HostileStructure) {
    AVIBuilder b;
    b.addPatternFrames(2);

    // Lists nested without end: corrupt at the list beyond the depth limit
    // (each nested list header is 12 bytes after its parent's).
    auto tree = b.chunks();
    // Fifty wrappers exceed maxListDepth; in the expected offset, the leading 12 is the RIFF
    // header in front of the outermost list.
    RIFFChunk nested = tree[0].children[0];
    for (int i = 0; i < 50; ++i) nested = RIFFChunk::list("LIST", "hdrl", {nested});
    tree[0].children[0] = nested;
    EXPECT_EQ(openError(write(test::riffBytes(tree))),
              "AVI-Datei beschädigt (Offset " + std::to_string(12 + 12 * AVIFile::maxListDepth) + ")");

    // A video format too short for the fields that are read.
    tree = b.chunks();
    // Nineteen bytes end inside the four-byte field at offset 16 that follows the bit count.
    tree[0].children[0].children[1].children[1].data.resize(19);
    EXPECT_EQ(openError(write(test::riffBytes(tree))), "AVI-Datei beschädigt (Offset 164)");

    // Short main and stream headers are no stream.
    tree = b.chunks();
    // Headers too short to read count as no stream at all, not as corruption.
    tree[0].children[0].children[0].data.resize(3);
    tree[0].children[0].children[1].children[0].data.resize(3);
    EXPECT_EQ(openError(write(test::riffBytes(tree))), "AVI ohne Videostream");

    // Lists and a RIFF size that claim far more than the file holds.
    tree = b.chunks();
    tree[0].sizeField = 0xFFFFFFFEu;
    movi(tree).sizeField = 0xFFFFFF00u;
    tree[0].children[0].sizeField = 0x7FFFFFFFu;
    AVIFile f(write(test::riffBytes(tree)));
    // hdrl claims the rest of the file, so movi is walked inside it.
    EXPECT_EQ(readAll(f), b.frames);

    // A frame chunk claiming 4 GB at the end of the file keeps the frame the
    // file holds.
    tree = b.chunks();
    // Removing idx1 makes frame 1's chunk the last one in the file, so its 4 GB claim runs past
    // the end.
    tree[0].children.pop_back();
    movi(tree).children[1].sizeField = 0xFFFFFFFFu;
    AVIFile g(write(test::riffBytes(tree)));
    EXPECT_EQ(readAll(g), b.frames);
}

// 100 frames of 20000 microseconds last 2 s, so a modification time of 1,700,000,000.25 gives a
// start of 1,699,999,998.25; with a period of 0 the start equals the modification time.
TEST_F(AVIFileTest, StartTimeIsModificationTimeLessDuration) {
    AVIBuilder b;
    b.width = 1;
    b.height = 1;
    b.microSecPerFrame = 20'000;
    b.addPatternFrames(100);
    auto path = write(b);
    const timespec times[2] = {{1'700'000'000, 250'000'000}, {1'700'000'000, 250'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    AVIFile f(path);
    ASSERT_TRUE(f.startDateUTC());
    EXPECT_NEAR(unixSeconds(*f.startDateUTC()), 1'699'999'998.25, 1e-6);

    b.microSecPerFrame = 0;
    path = write(b, "noperiod.avi");
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    EXPECT_NEAR(unixSeconds(*AVIFile(path).startDateUTC()), 1'700'000'000.25, 1e-6);
}

TEST_F(AVIFileTest, ReadFrameOutOfRangeAndShortReads) {
    AVIBuilder b;
    b.width = 5;
    b.height = 6;  // bottom-up, stored rows of 8 bytes
    b.addPatternFrames(2);
    auto path = write(b);
    AVIFile f(path);
    std::vector<uint8_t> buf(static_cast<size_t>(f.frameByteCount()), 0xEE);
    // Index 2 equals frameCount, and INT_MAX checks that the range test cannot overflow; each
    // failed read also overwrites the 0xEE fill with zeros.
    for (int index : {-1, 2, INT_MAX}) {
        std::fill(buf.begin(), buf.end(), 0xEE);
        EXPECT_FALSE(f.readFrame(index, buf.data())) << index;
        EXPECT_EQ(buf, std::vector<uint8_t>(buf.size(), 0)) << index;
    }

    // The file shrinks under the open reader, 2 stored rows and 3 bytes into
    // the last frame: the bottom rows that arrived are delivered in place, the
    // rest is zero.
    const auto bytes = b.bytes();
    // This is the data of movi's second frame chunk; searching the whole file for it finds where
    // that frame's bytes begin.
    const auto last = b.chunks()[0].children[2].children[1].data;
    auto at = std::search(bytes.begin(), bytes.end(), last.begin(), last.end());
    ASSERT_NE(at, bytes.end());
    // The cut leaves 19 bytes, 2 stored rows of 8 plus 3. Stored rows 0 and 1 are delivered rows 5
    // and 4, and the 3 bytes start delivered row 3.
    std::filesystem::resize_file(path, static_cast<uintmax_t>(at - bytes.begin()) + 2 * 8 + 3);
    std::fill(buf.begin(), buf.end(), 0xEE);
    EXPECT_FALSE(f.readFrame(1, buf.data()));
    for (size_t i = 0; i < buf.size(); ++i) {
        const size_t row = i / 5;
        const size_t column = i % 5;
        const bool arrived = row >= 4 || (row == 3 && column < 3);
        EXPECT_EQ(buf[i], arrived ? b.frames[1][i] : 0) << i;
    }

    // The same for rows stored as delivered.
    AVIBuilder top;
    top.width = 8;
    top.height = -2;
    top.addPatternFrames(1);
    auto topPath = write(top, "top.avi");
    AVIFile t(topPath);
    // Removing 24 bytes drops idx1, an 8-byte header plus one 16-byte entry; 5 more bytes of the
    // frame go, so 11 of its 16 bytes remain.
    std::filesystem::resize_file(topPath, std::filesystem::file_size(topPath) - 16 - 8 - 5);  // no idx1, 5 bytes cut
    std::vector<uint8_t> tb(16, 0xEE);
    EXPECT_FALSE(t.readFrame(0, tb.data()));
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(tb[i], i < 11 ? top.frames[0][i] : 0) << i;
}

// Eight threads share one AVIFile and toggle the color override between reads, so frame reads and
// override changes overlap; failures are counted atomically.
TEST_F(AVIFileTest, ConcurrentReadsGiveTheRightBytes) {
    AVIBuilder b;
    b.width = 61;
    b.height = 43;
    b.bitsPerPixel = 24;
    b.addPatternFrames(24);
    AVIFile f(write(b));
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buf(static_cast<size_t>(f.frameByteCount()));
            for (int round = 0; round < 40; ++round) {
                // Index t*5 + round*7 modulo 24 spreads the threads over different frames in each
                // round.
                const int i = (t * 5 + round * 7) % f.frameCount();
                if (!f.readFrame(i, buf.data()) || buf != b.frames[static_cast<size_t>(i)]) ++wrong;
                f.setColorOverride(round % 2 ? std::optional<SERColor>(SERColor::rgb) : std::nullopt);
                (void)f.effectiveColor();
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
