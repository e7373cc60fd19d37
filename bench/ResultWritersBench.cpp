// Time to write one stacked result in every output format, and to read the
// FITS and XISF files back as a frame reader would.
// Usage: ResultWritersBench [width height channels]   (default 4000 3000 3)

#include "Files/DNGWriter.hpp"
#include "Files/FITS.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/TIFFWriter.hpp"
#include "Files/XISF.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <unistd.h>
#include <vector>

using namespace fennik;

namespace {

// Runs `work` once without timing, then three times, and prints the mean time per run in
// milliseconds.
void timed(const char* name, const std::function<void()>& work) {
    work();  // warm the page cache and the thread pool
    const int runs = 3;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) work();
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
    std::printf("%-22s %9.1f ms\n", name, ms);
}

} // namespace

int main(int argc, char** argv) {
    // All three sizes are read only when width, height and channels are all given; otherwise the
    // defaults are 4000 × 3000 × 3.
    const int64_t w = argc > 3 ? std::atoll(argv[1]) : 4000;
    const int64_t h = argc > 3 ? std::atoll(argv[2]) : 3000;
    const int64_t c = argc > 3 ? std::atoll(argv[3]) : 3;
    std::vector<float> planar(static_cast<size_t>(w * h * c));
    // A sine of the sample index mapped into [0, 1], repeating about every 6283 samples.
    for (size_t i = 0; i < planar.size(); ++i) planar[i] = 0.5f + 0.5f * std::sin(static_cast<float>(i) * 0.001f);

    // The process id in the folder name keeps simultaneous runs from writing the same files.
    auto dir = std::filesystem::temp_directory_path() / ("ombrix-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::printf("%lld x %lld x %lld floats\n", static_cast<long long>(w), static_cast<long long>(h),
                static_cast<long long>(c));

    const std::vector<FITSKeyword> keywords = {{"CREATOR", "'Ombrix 0.2.0'", "bench"}};
    // Every run writes the same file name again, so each run replaces the previous file.
    timed("FITS 32-bit write", [&] { FITSWriter::write(dir / "r.fits", w, h, c, planar, keywords); });
    timed("XISF 32-bit write", [&] { XISFWriter::write(dir / "r.xisf", w, h, c, planar, {}, keywords); });
    timed("TIFF 16-bit write",
          [&] { TIFFWriter::write(dir / "r16.tif", w, h, c, planar, TIFFWriter::Format::uint16); });
    timed("TIFF 32-bit write",
          [&] { TIFFWriter::write(dir / "r32.tif", w, h, c, planar, TIFFWriter::Format::float32); });
    timed("DNG 16-bit write", [&] { DNGWriter::write(dir / "r.dng", w, h, c, planar, "bench"); });
    timed("PNG 16-bit write", [&] { ImageIOWriter::write(dir / "r.png", w, h, c, planar, OutputFormat::png16); });
    timed("BMP 8-bit write", [&] { ImageIOWriter::write(dir / "r.bmp", w, h, c, planar, OutputFormat::bmp8); });

    // The reads use the files written above, so they must come after the writes.
    timed("FITS read physical", [&] {
        auto header = parseFITSHeader(dir / "r.fits");
        // Aborts when the header or the data cannot be read, so a failed read is never reported as
        // a time.
        if (!header || !readFITSPhysical(dir / "r.fits", *header)) std::abort();
    });
    timed("XISF read data", [&] {
        auto img = XISFImage::header(dir / "r.xisf");
        if (!img || !img->readData(dir / "r.xisf")) std::abort();
    });
    // Removes the folder and everything in it; an abort above leaves the folder in place.
    std::filesystem::remove_all(dir);
}
