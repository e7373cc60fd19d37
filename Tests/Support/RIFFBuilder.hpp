#pragma once
// Builds RIFF files for tests: a chunk tree that is written exactly as given
// (size fields can be falsified), and on top of it uncompressed AVI captures
// with free stream formats, frames split into "AVIX" parts, and access to the
// tree so tests can add, remove or damage chunks.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace fennik::test {

struct RIFFChunk {
    // Four characters.
    std::string id;
    // RIFF and LIST chunks: the form or list type.
    std::string listType;
    // Other chunks: their data.
    std::vector<uint8_t> data;
    // RIFF and LIST chunks: the chunks inside.
    std::vector<RIFFChunk> children;
    // Written in place of the true size.
    std::optional<uint32_t> sizeField;

    static RIFFChunk leaf(std::string id, std::vector<uint8_t> data);
    static RIFFChunk list(std::string id, std::string type, std::vector<RIFFChunk> children = {});

    bool isList() const { return id == "RIFF" || id == "LIST"; }
    // Header, data (or type and children), and a pad byte after odd-sized data.
    std::vector<uint8_t> bytes() const;
};

// Chunks one after another.
std::vector<uint8_t> riffBytes(const std::vector<RIFFChunk>& chunks);
void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);

struct AVIBuilder {
    int32_t width = 4;
    // As stored in the stream format: for uncompressed RGB, positive means
    // rows stored bottom-up, negative top-down.
    int32_t height = 3;
    uint16_t bitsPerPixel = 8;
    // Empty: uncompressed RGB (compression 0); else the FourCC.
    std::string compression;
    uint32_t microSecPerFrame = 40'000;
    std::string frameID = "00db";
    // 0: every frame in the first RIFF chunk. Else the first RIFF chunk holds
    // this many frames and each following "AVIX" part as many again.
    int framesPerRIFF = 0;
    // Frames upright and unpadded, as a reader delivers them.
    std::vector<std::vector<uint8_t>> frames;

    int bytesPerPixel() const { return bitsPerPixel / 8; }
    int rows() const { return height < 0 ? -height : height; }
    size_t rowBytes() const { return static_cast<size_t>(width) * bytesPerPixel(); }
    // Uncompressed RGB rows are padded to four bytes; FourCC formats are not.
    size_t rowPadding() const;
    bool bottomUp() const { return compression.empty() && height > 0; }
    size_t frameBytes() const { return rowBytes() * rows(); }

    // Appends `count` upright frames whose bytes differ from frame to frame.
    AVIBuilder& addPatternFrames(int count);
    // An upright frame in the stored layout: padded rows, flipped when stored
    // bottom-up (padding bytes are 0xEE so that they show when delivered).
    std::vector<uint8_t> storedFrame(const std::vector<uint8_t>& upright) const;

    // The file as a chunk tree: RIFF "AVI " (hdrl with avih and one video
    // stream, movi, idx1), then the AVIX parts.
    std::vector<RIFFChunk> chunks() const;
    std::vector<uint8_t> bytes() const { return riffBytes(chunks()); }
    void write(const std::filesystem::path& path) const { writeBytes(path, bytes()); }
};

// Little-endian field writers for chunk data.
void putLE(std::vector<uint8_t>& out, uint64_t value, int bytes);
void putFourCC(std::vector<uint8_t>& out, const std::string& code);

} // namespace fennik::test
