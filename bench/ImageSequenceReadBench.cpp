// Frame read rate of ImageSequenceReader from files in the page cache, per
// frame format: 16-bit FITS (BZERO 32768, as capture programs write it),
// 32-bit float FITS and XISF results, uncompressed 16-bit XISF, 16-bit TIFF,
// 16-bit PNG and 24-bit BMP. Usage: ImageSequenceReadBench [folder for the
// temporary files]

#include "Basics/AtomicFile.hpp"
#include "Basics/NumberText.hpp"
#include "Files/FITS.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/ImageSequenceReader.hpp"
#include "Files/TIFFWriter.hpp"
#include "Files/XISF.hpp"

#include <tbb/parallel_for.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using Writer = std::function<void(const std::filesystem::path&, int64_t, int64_t, int64_t, const std::vector<float>&)>;

// Elapsed seconds on the steady clock since the given time point.
double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes a 16-bit FITS with BZERO 32768: each sample is stored signed, big-endian, shifted down by
// 32768.
void writeFITS16(const std::filesystem::path& path, int64_t w, int64_t h, int64_t c, const std::vector<float>& p) {
    std::string header = fennik::fitsCard("SIMPLE", "T", "") + fennik::fitsCard("BITPIX", "16", "") +
                         fennik::fitsCard("NAXIS", c > 1 ? "3" : "2", "") +
                         fennik::fitsCard("NAXIS1", fennik::intText(w), "") +
                         fennik::fitsCard("NAXIS2", fennik::intText(h), "");
    if (c > 1) header += fennik::fitsCard("NAXIS3", fennik::intText(c), "");
    header += fennik::fitsCard("BZERO", "32768", "") + fennik::fitsCard("ROWORDER", "'TOP-DOWN'", "");
    // The END card is padded to the 80-character card width.
    header += "END" + std::string(77, ' ');
    // Pads the header to the 2880-byte FITS block. For example, eight cards take 640 bytes, padded
    // to 2880.
    header.resize((header.size() + 2879) / 2880 * 2880, ' ');
    std::string file = header;
    for (float v : p) {
        // Worked: v = 1.0 gives 65535 − 32768 = 32767, and v = 0 gives −32768. Inputs here stay
        // below 1, so the cast stays in range.
        const auto s = static_cast<int16_t>(static_cast<int32_t>(v * 65535.0f + 0.5f) - 32768);
        // High byte first, as FITS stores big-endian data.
        file.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
        file.push_back(static_cast<char>(s & 0xFF));
    }
    // The data is padded with zeros to a whole 2880-byte block as well.
    file.resize((file.size() + 2879) / 2880 * 2880, '\0');
    fennik::writeFileAtomically(path, file);
}

// Writes an uncompressed UInt16 XISF: a signature, the XML header's length, four zero bytes, then
// the XML, with samples starting at byte 4096 as the location attribute states.
void writeXISF16(const std::filesystem::path& path, int64_t w, int64_t h, int64_t c, const std::vector<float>& p) {
    const std::string header = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<xisf version=\"1.0\"><Image geometry=\"" +
                               fennik::intText(w) + ":" + fennik::intText(h) + ":" + fennik::intText(c) +
                               "\" sampleFormat=\"UInt16\" location=\"attachment:4096:" +
                               fennik::intText(w * h * c * 2) + "\"/></xisf>";
    std::string file = "XISF0100";
    // The XML length is written as four little-endian bytes.
    for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>(header.size() >> (8 * i)));
    file += std::string(4, '\0') + header;
    // Padding to 4096 puts the data where the header says. The XML must fit in the 4080 bytes
    // after the first 16, or the resize would cut it.
    file.resize(4096, '\0');
    for (float v : p) {
        // Rounds to the nearest 16-bit value, stored little-endian below.
        const auto s = static_cast<uint16_t>(v * 65535.0f + 0.5f);
        file.push_back(static_cast<char>(s & 0xFF));
        file.push_back(static_cast<char>(s >> 8));
    }
    fennik::writeFileAtomically(path, file);
}

void measure(const std::filesystem::path& root, const char* name, const char* extension, const Writer& write,
             int width, int height, int channels, int frames) {
    const auto folder = root / (std::string("bench-frames-") + name);
    std::filesystem::create_directories(folder);
    std::vector<float> planar(static_cast<size_t>(width) * height * channels);
    for (int f = 0; f < frames; ++f) {
        // Values lie in [0, 4095/4096] and shift by 13 samples per frame, so no two frames carry
        // the same data.
        for (size_t i = 0; i < planar.size(); ++i) planar[i] = static_cast<float>((i * 7 + f * 13) % 4096) / 4096.0f;
        write(folder / ("frame" + std::to_string(f) + extension), width, height, channels, planar);
    }
    fennik::ImageSequenceReader reader(folder);
    const auto frameBytes = static_cast<size_t>(reader.frameByteCount());
    std::vector<uint8_t> buffer(frameBytes);
    // Into the page cache, and every worker's buffer made.
    for (int i = 0; i < reader.frameCount(); ++i) reader.readFrame(i, buffer.data());
    auto parallelRound = [&] {
        tbb::parallel_for(0, reader.frameCount(), [&](int i) {
            // Each worker thread keeps one buffer for all rounds. The untimed round at 438
            // allocates these, so timed rounds do not pay for it.
            thread_local std::vector<uint8_t> local;
            local.resize(frameBytes);
            reader.readFrame(i, local.data());
        });
    };
    parallelRound();

    // Three full passes per mode. With 24 frames that is 72 reads per figure.
    constexpr int rounds = 3;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < reader.frameCount(); ++i) reader.readFrame(i, buffer.data());
    }
    const double one = seconds(start);

    start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) parallelRound();
    const double all = seconds(start);

    const double count = static_cast<double>(reader.frameCount()) * rounds;
    // Byte rates use the reader's decoded frame size, not the file size on disk.
    const double bytes = static_cast<double>(frameBytes) * count;
    std::printf("%-22s %4d x %4d x %d  1 thread %7.1f frames/s %6.2f GB/s   all threads %7.1f frames/s %6.2f GB/s\n",
                name, width, height, channels, count / one, bytes / one / 1e9, count / all, bytes / all / 1e9);
    // The folder is removed after each format, so the next format starts with an empty folder.
    std::filesystem::remove_all(folder);
}

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path root =
        argc > 1 ? std::filesystem::path(argv[1]) : std::filesystem::temp_directory_path();
    using fennik::OutputFormat;
    // Each lambda adapts a writer to the common Writer signature so `measure` can run any format.
    const Writer fits32 = [](auto& p, int64_t w, int64_t h, int64_t c, auto& v) {
        fennik::FITSWriter::write(p, w, h, c, v, {});
    };
    const Writer xisf32 = [](auto& p, int64_t w, int64_t h, int64_t c, auto& v) {
        fennik::XISFWriter::write(p, w, h, c, v, {}, {});
    };
    const Writer tiff16 = [](auto& p, int64_t w, int64_t h, int64_t c, auto& v) {
        fennik::TIFFWriter::write(p, w, h, c, v, fennik::TIFFWriter::Format::uint16);
    };
    const Writer png16 = [](auto& p, int64_t w, int64_t h, int64_t c, auto& v) {
        fennik::ImageIOWriter::write(p, w, h, c, v, OutputFormat::png16);
    };
    const Writer bmp8 = [](auto& p, int64_t w, int64_t h, int64_t c, auto& v) {
        fennik::ImageIOWriter::write(p, w, h, c, v, OutputFormat::bmp8);
    };
    for (int channels : {1, 3}) {
        // Mono frames are 1936 × 1096 and colour frames 1280 × 960, 24 frames each.
        const int w = channels == 1 ? 1936 : 1280, h = channels == 1 ? 1096 : 960, n = 24;
        measure(root, "FITS 16-bit", ".fits", writeFITS16, w, h, channels, n);
        measure(root, "FITS float", ".fits", fits32, w, h, channels, n);
        measure(root, "XISF UInt16", ".xisf", writeXISF16, w, h, channels, n);
        measure(root, "XISF Float32", ".xisf", xisf32, w, h, channels, n);
        measure(root, "TIFF 16-bit", ".tif", tiff16, w, h, channels, n);
        measure(root, "PNG 16-bit", ".png", png16, w, h, channels, n);
        // BMP is measured only for three channels, as 24-bit colour.
        if (channels == 3) measure(root, "BMP 24-bit", ".bmp", bmp8, w, h, channels, n);
    }
    return 0;
}
