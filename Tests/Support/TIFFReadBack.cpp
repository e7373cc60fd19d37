/*
 * Reads back TIFF output for tests in two ways. Byte-level helpers decode the first image
 * directory straight from the file bytes as little-endian. readWithLibTIFF opens the file with
 * libtiff and collects its warnings and errors as text. ReservedRange maps a read-only block of
 * address space without reserving memory behind it and unmaps it when destroyed.
 */
#include "Support/TIFFReadBack.hpp"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/mman.h>

namespace fennik::test {

std::string readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t le16(const std::string& b, size_t at) {
    // at() throws std::out_of_range on truncated input instead of reading past the end.
    return static_cast<uint8_t>(b.at(at)) | static_cast<uint32_t>(static_cast<uint8_t>(b.at(at + 1))) << 8;
}

uint32_t le32(const std::string& b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

std::vector<RawEntry> rawDirectory(const std::string& bytes) {
    std::vector<RawEntry> entries;
    // Bytes 4 … 7 of the TIFF header hold the offset of the first directory.
    const size_t ifd = le32(bytes, 4);
    const uint32_t n = le16(bytes, ifd);
    for (uint32_t i = 0; i < n; ++i) {
        // Entries are 12 bytes each after the 2-byte count, so entry 3 starts at ifd + 38. Each
        // holds tag, type, count and value-or-offset.
        const size_t at = ifd + 2 + 12 * i;
        entries.push_back({static_cast<uint16_t>(le16(bytes, at)), static_cast<uint16_t>(le16(bytes, at + 2)),
                           le32(bytes, at + 4), le32(bytes, at + 8)});
    }
    return entries;
}

namespace {

// Points at the messages of the current readWithLibTIFF call; while it is null, collect drops
// every message.
thread_local std::string* messageSink = nullptr;

void collect(const char* module, const char* fmt, va_list ap) {
    if (!messageSink) return;
    char text[1024];
    // Messages longer than 1023 characters are cut.
    std::vsnprintf(text, sizeof text, fmt, ap);
    *messageSink += std::string(module ? module : "") + ": " + text + "\n";
}

} // namespace

LibTIFFImage readWithLibTIFF(const std::filesystem::path& path) {
    LibTIFFImage img;
    messageSink = &img.messages;
    // The previous handlers are kept so they can be put back after the read.
    TIFFErrorHandler oldWarning = TIFFSetWarningHandler(collect);
    TIFFErrorHandler oldError = TIFFSetErrorHandler(collect);
    if (TIFF* t = TIFFOpen(path.c_str(), "r")) {
        img.opened = true;
        // A tag the file lacks leaves its field as it was.
        TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &img.width);
        TIFFGetField(t, TIFFTAG_IMAGELENGTH, &img.height);
        TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &img.bitsPerSample);
        TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &img.samplesPerPixel);
        TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &img.sampleFormat);
        TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &img.photometric);
        TIFFGetField(t, TIFFTAG_PLANARCONFIG, &img.planarConfig);
        TIFFGetField(t, TIFFTAG_COMPRESSION, &img.compression);
        char* text = nullptr;
        if (TIFFGetField(t, TIFFTAG_SOFTWARE, &text) && text) img.software = text;
        if (TIFFGetField(t, TIFFTAG_MAKE, &text) && text) img.make = text;
        if (TIFFGetField(t, TIFFTAG_MODEL, &text) && text) img.model = text;
        // Rows are stored back to back, each one scanline size long.
        const tmsize_t line = TIFFScanlineSize(t);
        img.pixels.resize(static_cast<size_t>(line) * img.height);
        for (uint32_t y = 0; y < img.height; ++y) {
            // A failed row is noted in the messages and the read goes on with the next row.
            if (TIFFReadScanline(t, img.pixels.data() + static_cast<size_t>(line) * y, y, 0) < 0) {
                img.messages += "scanline " + std::to_string(y) + " unreadable\n";
            }
        }
        TIFFClose(t);
    }
    TIFFSetWarningHandler(oldWarning);
    TIFFSetErrorHandler(oldError);
    // Cleared so no later message is written into `img` after it is returned.
    messageSink = nullptr;
    return img;
}

ReservedRange::ReservedRange(size_t size) : size_(size) {
    // MAP_NORESERVE with PROT_READ claims address space, which counts against RLIMIT_AS, without
    // committing memory. A failed mapping throws.
    data_ = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (data_ == MAP_FAILED) throw std::runtime_error("cannot reserve address space");
}

// Unmaps exactly the size that was mapped.
ReservedRange::~ReservedRange() { ::munmap(data_, size_); }

} // namespace fennik::test
