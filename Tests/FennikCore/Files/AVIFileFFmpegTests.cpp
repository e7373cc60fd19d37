// AVI files written by ffmpeg's rawvideo encoder read back to the bytes
// ffmpeg was given. ffmpeg is installed by scripts/install-deps.sh.

#include "Files/AVIFile.hpp"

#include "Support/RIFFBuilder.hpp"
#include "Support/RunProgram.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <ostream>

using namespace fennik;
using fennik::test::TempDir;

namespace {

// Pairs the pixel format passed to ffmpeg's -pix_fmt with the SERColor that AVIFile must report
// for the file ffmpeg writes from it.
struct FFmpegCase {
    const char* pixelFormat;
    SERColor color;
};

// Found by gtest through argument-dependent lookup, so failure messages show the parameter as its
// format name instead of raw struct bytes.
void PrintTo(const FFmpegCase& c, std::ostream* out) {
    *out << c.pixelFormat;
}

class AVIFileFFmpegTest : public ::testing::TestWithParam<FFmpegCase> {};

TEST_P(AVIFileFFmpegTest, ReadsBackTheFramesGiven) {
    const FFmpegCase c = GetParam();
    constexpr int width = 33;
    constexpr int height = 17;
    constexpr int frames = 8;
    // Width 33 is not a multiple of four, so the AVI stores padded rows; frameBytes has no
    // padding, so the comparison checks that readFrame strips it.
    const size_t frameBytes = static_cast<size_t>(width) * height * planes(c.color);

    // Frames whose bytes differ at every position and from frame to frame.
    std::vector<std::vector<uint8_t>> input;
    std::vector<uint8_t> raw;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> frame(frameBytes);
        // Without the i / 256 term, positions 256 apart would get equal bytes, since i * 11 wraps
        // in uint8_t; frame 0 gives 3 at byte 0 and 4 at byte 256.
        for (size_t i = 0; i < frameBytes; ++i) frame[i] = static_cast<uint8_t>(f * 37 + i * 11 + i / 256 + 3);
        // The frames go back to back with no header, which is what the rawvideo input format reads
        // when given -s and -pix_fmt.
        raw.insert(raw.end(), frame.begin(), frame.end());
        input.push_back(std::move(frame));
    }
    TempDir dir;
    const auto rawPath = dir / "frames.raw";
    const auto aviPath = dir / "capture.avi";
    test::writeBytes(rawPath, raw);

    // -r 25 yields the 40000 microseconds per frame checked below; -c:v rawvideo keeps the frames
    // uncompressed so their bytes survive unchanged.
    const int status = test::runProgram({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "rawvideo",
                                         "-pix_fmt", c.pixelFormat, "-s", "33x17", "-r", "25", "-i",
                                         rawPath.string(), "-c:v", "rawvideo", aviPath.string()});
    ASSERT_EQ(status, 0) << "ffmpeg failed or is missing (scripts/install-deps.sh installs it)";

    AVIFile f(aviPath);
    EXPECT_EQ(f.width(), width);
    EXPECT_EQ(f.height(), height);
    EXPECT_EQ(f.color(), c.color);
    EXPECT_EQ(f.frameCount(), frames);
    EXPECT_EQ(f.frameByteCount(), static_cast<int64_t>(frameBytes));
    EXPECT_EQ(f.microSecPerFrame(), 40'000u);
    for (int i = 0; i < frames; ++i) {
        // The 0xCD fill makes any byte that readFrame leaves unwritten show up as a mismatch.
        std::vector<uint8_t> buf(frameBytes, 0xCD);
        EXPECT_TRUE(f.readFrame(i, buf.data())) << i;
        EXPECT_EQ(buf, input[static_cast<size_t>(i)]) << c.pixelFormat << " frame " << i;
    }

    // Start: the file's modification time less 8 frames of 40 ms.
    const auto modified = std::filesystem::last_write_time(aviPath);
    const double modifiedSeconds =
        std::chrono::duration<double>(std::chrono::file_clock::to_sys(modified).time_since_epoch()).count();
    ASSERT_TRUE(f.startDateUTC());
    // 8 frames of 40000 microseconds are 0.32 seconds before the modification time, within a
    // tolerance of 1 ms.
    EXPECT_NEAR(unixSeconds(*f.startDateUTC()), modifiedSeconds - 0.32, 1e-3);
}

INSTANTIATE_TEST_SUITE_P(PixelFormats, AVIFileFFmpegTest,
                         ::testing::Values(FFmpegCase{"gray", SERColor::mono}, FFmpegCase{"bgr24", SERColor::bgr}),
                         [](const auto& info) { return std::string(info.param.pixelFormat); });

} // namespace
