/*
 * Serialises RIFF chunk trees to bytes and builds AVI captures as such trees. RIFFChunk::bytes
 * recurses through children and writes each header with the true body size unless sizeField
 * overrides it. AVIBuilder::chunks lays out the header lists, the frames in stored layout and an
 * idx1 index. When framesPerRIFF is set, it splits the frames into a first AVI part and following
 * AVIX parts.
 */
#include "Support/RIFFBuilder.hpp"

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace fennik::test {

void putLE(std::vector<uint8_t>& out, uint64_t value, int bytes) {
    // Writes the low `bytes` bytes of value, least significant first; higher bytes are dropped.
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putFourCC(std::vector<uint8_t>& out, const std::string& code) {
    // Codes shorter than four characters are padded with zero bytes, and longer ones are cut to
    // four.
    for (size_t i = 0; i < 4; ++i) out.push_back(i < code.size() ? static_cast<uint8_t>(code[i]) : 0);
}

RIFFChunk RIFFChunk::leaf(std::string id, std::vector<uint8_t> data) {
    RIFFChunk c;
    c.id = std::move(id);
    c.data = std::move(data);
    return c;
}

RIFFChunk RIFFChunk::list(std::string id, std::string type, std::vector<RIFFChunk> children) {
    RIFFChunk c;
    c.id = std::move(id);
    c.listType = std::move(type);
    c.children = std::move(children);
    return c;
}

std::vector<uint8_t> RIFFChunk::bytes() const {
    std::vector<uint8_t> body;
    if (isList()) {
        putFourCC(body, listType);
        for (const auto& child : children) {
            auto b = child.bytes();
            body.insert(body.end(), b.begin(), b.end());
        }
    } else {
        body = data;
    }
    std::vector<uint8_t> out;
    putFourCC(out, id);
    // The size counts only the body, not the eight header bytes or the pad byte; a list's body
    // includes its four-character type.
    putLE(out, sizeField.value_or(static_cast<uint32_t>(body.size())), 4);
    out.insert(out.end(), body.begin(), body.end());
    // Odd bodies get one pad byte so the next chunk starts at an even offset; the pad is not
    // counted in the size.
    if (body.size() % 2) out.push_back(0);
    return out;
}

std::vector<uint8_t> riffBytes(const std::vector<RIFFChunk>& chunks) {
    std::vector<uint8_t> out;
    for (const auto& c : chunks) {
        auto b = c.bytes();
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

void writeBytes(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (!file) throw std::runtime_error("cannot write " + path.string());
    file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!file) throw std::runtime_error("cannot write " + path.string());
}

size_t AVIBuilder::rowPadding() const {
    if (!compression.empty()) return 0;
    // Rounds the row up to a multiple of four: width 5 at 24 bits gives 15 bytes and one byte of
    // padding.
    return (rowBytes() + 3) / 4 * 4 - rowBytes();
}

AVIBuilder& AVIBuilder::addPatternFrames(int count) {
    for (int f = 0; f < count; ++f) {
        const size_t index = frames.size();
        std::vector<uint8_t> frame(frameBytes());
        // The byte depends on the frame's index as well as its position, so consecutive frames
        // differ; values wrap at 256.
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(index * 41 + i * 7 + i / 251 + 3);
        frames.push_back(std::move(frame));
    }
    return *this;
}

std::vector<uint8_t> AVIBuilder::storedFrame(const std::vector<uint8_t>& upright) const {
    const size_t rb = rowBytes();
    const size_t n = static_cast<size_t>(rows());
    std::vector<uint8_t> out;
    out.reserve((rb + rowPadding()) * n);
    for (size_t s = 0; s < n; ++s) {
        const size_t row = bottomUp() ? n - 1 - s : s;
        // A short upright frame is clamped so that missing bytes are filled with zeros rather than
        // read out of range.
        const size_t start = std::min(row * rb, upright.size());
        const size_t end = std::min(start + rb, upright.size());
        out.insert(out.end(), upright.begin() + static_cast<std::ptrdiff_t>(start),
                   upright.begin() + static_cast<std::ptrdiff_t>(end));
        out.resize(out.size() + (rb - (end - start)), 0);
        out.resize(out.size() + rowPadding(), 0xEE);
    }
    return out;
}

std::vector<RIFFChunk> AVIBuilder::chunks() const {
    const auto frameCount = static_cast<uint32_t>(frames.size());
    // Every frame is announced with the same stored size, padded row bytes times rows: 4 pixels of
    // 8 bits by 3 rows gives 12.
    const uint32_t stored = static_cast<uint32_t>((rowBytes() + rowPadding()) * rows());

    std::vector<uint8_t> avih;
    putLE(avih, microSecPerFrame, 4);
    putLE(avih, 0, 4);          // max bytes per second
    putLE(avih, 0, 4);          // padding granularity
    putLE(avih, 0x10, 4);       // flags: has index
    putLE(avih, frameCount, 4); // total frames (first part)
    putLE(avih, 0, 4);          // initial frames
    putLE(avih, 1, 4);          // streams
    putLE(avih, stored, 4);     // suggested buffer size
    putLE(avih, static_cast<uint32_t>(width), 4);
    putLE(avih, static_cast<uint32_t>(rows()), 4);
    avih.resize(56, 0);

    std::vector<uint8_t> strh;
    putFourCC(strh, "vids");
    putFourCC(strh, compression);
    putLE(strh, 0, 4);                 // flags
    putLE(strh, 0, 4);                 // priority, language
    putLE(strh, 0, 4);                 // initial frames
    putLE(strh, microSecPerFrame, 4);  // scale
    putLE(strh, 1'000'000, 4);         // rate
    putLE(strh, 0, 4);                 // start
    putLE(strh, frameCount, 4);        // length
    putLE(strh, stored, 4);            // suggested buffer size
    strh.resize(56, 0);

    std::vector<uint8_t> strf;
    // A 40-byte bitmap info header; the height is written as given, so a negative value stays
    // negative in two's complement.
    putLE(strf, 40, 4);
    putLE(strf, static_cast<uint32_t>(width), 4);
    putLE(strf, static_cast<uint32_t>(height), 4);
    putLE(strf, 1, 2);  // planes
    putLE(strf, bitsPerPixel, 2);
    putFourCC(strf, compression);
    putLE(strf, stored, 4);
    strf.resize(40, 0);

    RIFFChunk riff = RIFFChunk::list("RIFF", "AVI ");
    riff.children.push_back(RIFFChunk::list(
        "LIST", "hdrl",
        {RIFFChunk::leaf("avih", avih),
         RIFFChunk::list("LIST", "strl", {RIFFChunk::leaf("strh", strh), RIFFChunk::leaf("strf", strf)})}));
    riff.children.push_back(RIFFChunk::leaf("JUNK", std::vector<uint8_t>(13, 0)));

    std::vector<RIFFChunk> parts;
    // With framesPerRIFF 0, all frames go in one part; the max with 1 keeps perPart positive so
    // the loop advances even with no frames.
    const size_t perPart = framesPerRIFF > 0 ? static_cast<size_t>(framesPerRIFF) : std::max<size_t>(frames.size(), 1);
    // At least one pass runs, so an empty capture still gets the first RIFF with an empty movi and
    // idx1.
    for (size_t first = 0; first < std::max<size_t>(frames.size(), 1); first += perPart) {
        RIFFChunk movi = RIFFChunk::list("LIST", "movi");
        std::vector<uint8_t> idx1;
        // Offsets count from the movi list type, so the first frame chunk sits at 4; each entry
        // advances by header, data and pad: with 12 bytes of data, the offsets run 4, 24, 44.
        uint32_t position = 4;
        for (size_t i = first; i < std::min(frames.size(), first + perPart); ++i) {
            movi.children.push_back(RIFFChunk::leaf(frameID, storedFrame(frames[i])));
            putFourCC(idx1, frameID);
            putLE(idx1, 0x10, 4);
            putLE(idx1, position, 4);
            putLE(idx1, stored, 4);
            position += 8 + stored + (stored & 1);
        }
        // Only the first part carries the headers, JUNK and an idx1 chunk; later parts are AVIX
        // lists holding only a movi.
        if (first == 0) {
            riff.children.push_back(std::move(movi));
            riff.children.push_back(RIFFChunk::leaf("idx1", idx1));
            parts.push_back(std::move(riff));
        } else {
            parts.push_back(RIFFChunk::list("RIFF", "AVIX", {std::move(movi)}));
        }
    }
    return parts;
}

} // namespace fennik::test
