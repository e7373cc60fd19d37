// Frame read rate of AVIFile from a file in the page cache: rows stored as
// delivered (one read per frame), and bottom-up or padded rows (scattered
// reads). Usage: AVIReadBench [folder for the temporary files]

#include "Files/AVIFile.hpp"

#include <tbb/parallel_for.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Appends v least significant byte first, e.g. put(out, 56, 4) appends 38 00 00 00.
void put(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Appends exactly four characters, without the terminator.
void fourCC(std::vector<uint8_t>& out, const char* code) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(code[i]));
}

// A minimal AVI: hdrl with one video stream, then movi with `frames` frames.
void writeAVI(const std::filesystem::path& path, int width, int height, int bits, const char* compression,
              int frames) {
    // A row is width · bits / 8 bytes. With no FourCC (BI_RGB) rows are padded to a multiple of 4,
    // e.g. 642 grey pixels pad to 644 and 1918 × 24 bit (5754 bytes) pads to 5756. A negative
    // height, meaning top-down, counts by its magnitude.
    const int64_t rowBytes = int64_t{width} * bits / 8;
    const int64_t padding = compression[0] ? 0 : (rowBytes + 3) / 4 * 4 - rowBytes;
    const int64_t frameSize = (rowBytes + padding) * (height < 0 ? -height : height);

    std::vector<uint8_t> hdrl;
    fourCC(hdrl, "hdrl");
    fourCC(hdrl, "avih");
    // avih chunk: size 56, a frame period of 40000 µs, then 52 zero bytes for the rest of the main
    // header.
    put(hdrl, 56, 4);
    put(hdrl, 40'000, 4);
    hdrl.resize(hdrl.size() + 52, 0);
    fourCC(hdrl, "LIST");
    // The strl list size is 4 for the list type, 64 for strh with its 8-byte chunk header, and 48
    // for strf with its chunk header.
    put(hdrl, 4 + 64 + 48, 4);
    fourCC(hdrl, "strl");
    fourCC(hdrl, "strh");
    put(hdrl, 56, 4);
    fourCC(hdrl, "vids");
    hdrl.resize(hdrl.size() + 52, 0);
    fourCC(hdrl, "strf");
    // BITMAPINFOHEADER: its own size 40, width, height with its sign kept, one plane, bits, and a
    // compression of zero or the FourCC, making 20 bytes, then 20 zero bytes to fill 40.
    put(hdrl, 40, 4);
    put(hdrl, 40, 4);
    put(hdrl, static_cast<uint32_t>(width), 4);
    put(hdrl, static_cast<uint32_t>(height), 4);
    put(hdrl, 1, 2);
    put(hdrl, static_cast<uint32_t>(bits), 2);
    if (compression[0]) fourCC(hdrl, compression);
    else put(hdrl, 0, 4);
    hdrl.resize(hdrl.size() + 20, 0);

    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::vector<uint8_t> head;
    // movi holds its list type plus, for each frame, an 8-byte chunk header and the frame. The
    // frame sizes main uses are all even, so no RIFF pad bytes are needed.
    const int64_t moviSize = 4 + frames * (8 + frameSize);
    fourCC(head, "RIFF");
    // The RIFF size counts from the form type: "AVI ", the hdrl list header and body, and the movi
    // list header and body.
    put(head, static_cast<uint32_t>(4 + 8 + hdrl.size() + 8 + moviSize), 4);
    fourCC(head, "AVI ");
    fourCC(head, "LIST");
    put(head, hdrl.size(), 4);
    head.insert(head.end(), hdrl.begin(), hdrl.end());
    fourCC(head, "LIST");
    put(head, static_cast<uint32_t>(moviSize), 4);
    fourCC(head, "movi");
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    std::vector<uint8_t> chunk;
    fourCC(chunk, "00db");
    put(chunk, static_cast<uint32_t>(frameSize), 4);
    chunk.resize(chunk.size() + static_cast<size_t>(frameSize));
    for (int f = 0; f < frames; ++f) {
        // The fill depends on the frame (byte i·7 + f), so no two frames in a row are identical.
        // The first 8 bytes keep the chunk header.
        for (size_t i = 8; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i * 7 + f);
        out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
}

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

void measure(const std::filesystem::path& folder, const char* name, int width, int height, int bits,
             const char* compression, int frames) {
    const auto path = folder / (std::string("bench-") + name + ".avi");
    writeAVI(path, width, height, bits, compression, frames);
    fennik::AVIFile avi(path);
    const auto frameBytes = static_cast<size_t>(avi.frameByteCount());
    std::vector<uint8_t> buffer(frameBytes);
    // One untimed pass, so the timed reads below come from the page cache.
    for (int i = 0; i < avi.frameCount(); ++i) avi.readFrame(i, buffer.data());  // into the page cache

    constexpr int rounds = 3;
    auto start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < avi.frameCount(); ++i) avi.readFrame(i, buffer.data());
    }
    const double one = seconds(start);

    start = std::chrono::steady_clock::now();
    for (int r = 0; r < rounds; ++r) {
        // Parallel pass: each thread reads into its own thread_local buffer, resized to the frame
        // size.
        tbb::parallel_for(0, avi.frameCount(), [&](int i) {
            thread_local std::vector<uint8_t> local;
            local.resize(frameBytes);
            avi.readFrame(i, local.data());
        });
    }
    const double all = seconds(start);

    // Throughput counts frameByteCount bytes per frame read over all rounds, divided by each
    // pass's time.
    const double bytes = static_cast<double>(frameBytes) * avi.frameCount() * rounds;
    std::printf("%-34s %4d x %4d  pad %d  %-9s  1 thread %6.2f GB/s  all threads %6.2f GB/s\n", name, width,
                height < 0 ? -height : height, avi.rowPadding(), avi.isBottomUp() ? "bottom-up" : "top-down",
                bytes / one / 1e9, bytes / all / 1e9);
    // Each measurement deletes its file, so only one capture is on disk at a time.
    std::filesystem::remove(path);
}

} // namespace

int main(int argc, char** argv) {
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    // A negative height is written as it is and marks a top-down bitmap. 642 grey pixels and 1918
    // × 24 bit are the widths whose rows get padding.
    measure(folder, "grey Y800 (one read)", 640, 480, 8, "Y800", 2000);
    measure(folder, "grey BI_RGB top-down (one read)", 640, -480, 8, "", 2000);
    measure(folder, "grey BI_RGB bottom-up", 640, 480, 8, "", 2000);
    measure(folder, "grey BI_RGB bottom-up, padded", 642, 480, 8, "", 2000);
    measure(folder, "BGR BI_RGB bottom-up", 1920, 1080, 24, "", 150);
    measure(folder, "BGR BI_RGB top-down, padded", 1918, -1080, 24, "", 150);
    return 0;
}
