/*
 * Reads and writes monolithic XISF files. header() checks the preamble, reads the XML header, lets
 * pugixml parse it and walk() feeds its elements to a Parser, which fills an XISFImage from the
 * first Image element only. readData() checks the data block against the file, splits it into one
 * block or the listed sub-blocks, and checks each block's announced size against what its codec
 * can expand to. Only then does it read and decompress the blocks (zlib through inflateRaw, LZ4
 * after lz4DecodedLength agrees), join them and unshuffle the result. The writer builds the header
 * text, uses dataOffset to place the samples on a 4096-byte boundary, and writes preamble, header
 * and little-endian floats in one atomic file write.
 */
#include "Files/XISF.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/Date.hpp"
#include "Basics/ImageError.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"
#include "Files/ImageDecoder.hpp"
#include "Files/ReadOnlyFile.hpp"

#include <lz4.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>

namespace fennik {

namespace {

// Header lengths above this are refused before the header string is allocated.
constexpr int64_t kMaxHeaderLength = 0x3FFFFFF;

// The pieces of `text` between `sep`, empty pieces dropped.
std::vector<std::string_view> pieces(std::string_view text, char sep) {
    std::vector<std::string_view> out;
    size_t start = 0;
    // The test is <= rather than < so that a last piece after the final separator is still taken;
    // "a::b" gives "a" (0..1), skips the empty piece at 2, gives "b" (3..4), and stops at start 5.
    while (start <= text.size()) {
        size_t end = text.find(sep, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Linear search that returns the first attribute with this name, or nullptr. The pointer points
// into `attributes` and is valid only while that vector lives.
const std::string* attribute(const XISFImage::Parser::Attributes& attributes, std::string_view name) {
    for (const auto& [k, v] : attributes) {
        if (k == name) return &v;
    }
    return nullptr;
}

// For example "'G2V   '" becomes "G2V". Only the ends are stripped, so inner quotes and blanks
// stay.
std::string_view trimBlanksAndQuotes(std::string_view t) {
    auto strip = [](char c) { return c == ' ' || c == '\t' || c == '\''; };
    while (!t.empty() && strip(t.front())) t.remove_prefix(1);
    while (!t.empty() && strip(t.back())) t.remove_suffix(1);
    return t;
}

// Attributes that are absent leave img's fields as they are, except sampleFormat, planar and
// bigEndian, which are set on every call. Geometry pieces that are not integers are skipped.
// "100:80" gives one channel. Fewer than two numbers leave width and height at 0, and
// parseHeaderText then refuses the header.
void readImageAttributes(XISFImage& img, const XISFImage::Parser::Attributes& a) {
    if (const auto* g = attribute(a, "geometry")) {
        std::vector<int64_t> numbers;
        for (auto p : pieces(*g, ':')) {
            if (auto n = parseDecimalInteger(p)) numbers.push_back(*n);
        }
        if (numbers.size() >= 2) {
            img.width = numbers[0];
            img.height = numbers[1];
            img.channels = numbers.size() >= 3 ? numbers[2] : 1;
        }
    }
    const auto* format = attribute(a, "sampleFormat");
    img.sampleFormat = format ? *format : "UInt16";
    const auto* storage = attribute(a, "pixelStorage");
    // Planar when the attribute is missing or reads exactly "Planar"; any other value means
    // interleaved samples.
    img.planar = !storage || *storage == "Planar";
    const auto* order = attribute(a, "byteOrder");
    img.bigEndian = order && *order == "big";
    if (const auto* loc = attribute(a, "location")) {
        auto p = pieces(*loc, ':');
        // Only the "attachment:offset:size" form sets the location; any other form, or a piece
        // that is not a number, leaves the default {0, 0}.
        if (p.size() == 3 && p[0] == "attachment") {
            auto offset = parseDecimalInteger(p[1]);
            auto size = parseDecimalInteger(p[2]);
            if (offset && size) img.location = {*offset, *size};
        }
    }
    // The form is "codec[+sh]:uncompressedSize:itemSize". For example "lz4hc+sh:4096:2" gives
    // codec "lz4hc", shuffled, 4096 and an item size of 2. The loop removes every "+sh" from the
    // codec, but shuffled is set only for a trailing one.
    if (const auto* comp = attribute(a, "compression")) {
        auto p = pieces(*comp, ':');
        std::string first = p.empty() ? std::string() : std::string(p[0]);
        img.shuffled = first.ends_with("+sh");
        std::string codec;
        for (size_t i = 0; i < first.size();) {
            if (first.compare(i, 3, "+sh") == 0) {
                i += 3;
            } else {
                codec.push_back(first[i++]);
            }
        }
        img.codec = codec;
        // A missing or unreadable size gives 0, which readData takes to mean the image's expected
        // size. A missing item size gives 1, so nothing is unshuffled.
        img.uncompressedSize = (p.size() >= 2 ? parseDecimalInteger(p[1]) : std::nullopt).value_or(0);
        img.itemSize = (p.size() >= 3 ? parseDecimalInteger(p[2]) : std::nullopt).value_or(1);
    }
    // The form is "c,u:c,u:…". A pair that is malformed or not numeric is dropped without notice,
    // so the remaining blocks shift up.
    if (const auto* sub = attribute(a, "subblocks")) {
        for (auto piece : pieces(*sub, ':')) {
            auto cu = pieces(piece, ',');
            if (cu.size() != 2) continue;
            auto c = parseDecimalInteger(cu[0]);
            auto u = parseDecimalInteger(cu[1]);
            if (c && u) img.subblocks.push_back({*c, *u});
        }
    }
    if (const auto* b = attribute(a, "bounds")) {
        std::vector<double> numbers;
        for (auto p : pieces(*b, ':')) {
            if (auto n = parseDecimalReal(p)) numbers.push_back(*n);
        }
        // Bounds are set only when there are exactly two numbers; otherwise they stay {0, 1}.
        if (numbers.size() == 2) img.bounds = {numbers[0], numbers[1]};
    }
}

// Feeds the elements of a parsed document to the handler in document order,
// without recursion (a hostile header may nest deeply).
void walk(const pugi::xml_node& root, XISFImage::Parser& parser) {
    pugi::xml_node node = root.first_child();
    XISFImage::Parser::Attributes attributes;
    // The walk stops as soon as the parser reports done, so nothing after the first Image element
    // is visited.
    while (node && !parser.done) {
        if (node.type() == pugi::node_element) {
            attributes.clear();
            for (const auto& a : node.attributes()) attributes.emplace_back(a.name(), a.value());
            parser.startElement(node.name(), attributes);
            // The walk descends into the first child before the element is ended. Its endElement
            // comes later, from the climbing loop, once its last child is finished.
            if (node.first_child()) {
                node = node.first_child();
                continue;
            }
            // An element with no children ends at once.
            parser.endElement(node.name());
        }
        // Next sibling, else climb, ending each element left behind.
        while (node && !node.next_sibling()) {
            node = node.parent();
            // Reaching the root ends the walk. The root is the document node, so it gets no
            // endElement.
            if (!node || node == root) return;
            if (node.type() == pugi::node_element) parser.endElement(node.name());
        }
        if (node) node = node.next_sibling();
    }
}

// LZ4 expands at most about 255:1 (each further length byte of a match
// stands for 255 bytes), rounded up.
constexpr int64_t kLZ4Ratio = 256;

// The most a block of `length` compressed bytes can expand to.
int64_t expansionLimit(std::string_view codec, int64_t length) {
    // Only "zlib" takes the deflate ratio; every other codec name is bounded with the LZ4 ratio.
    const int64_t ratio = codec == "zlib" ? ImageDecoder::deflateRatio : kLZ4Ratio;
    // The arithmetic saturates. An overflowing product becomes INT64_MAX - 1024, so adding 1024
    // gives INT64_MAX. The 1024 lets tiny blocks announce small sizes; for example 100 LZ4 bytes
    // allow up to 26624.
    return checkedAdd(checkedMul(length, ratio).value_or(INT64_MAX - 1024), 1024).value_or(INT64_MAX);
}

// Decodes a raw DEFLATE stream that must yield exactly `size` bytes. The
// output grows with what the stream really produces, so an announced size
// alone never makes a large buffer.
std::optional<std::vector<uint8_t>> inflateRaw(std::span<const uint8_t> data, int64_t size) {
    const auto target = static_cast<size_t>(size);
    std::vector<uint8_t> out;
    z_stream zs{};
    // Window bits of -15 select raw DEFLATE, with no zlib header or trailing checksum; decompress
    // strips the two header bytes first.
    if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
    // This guard runs inflateEnd on every return after a successful init, including the early
    // failures.
    struct End {
        z_stream* s;
        ~End() { inflateEnd(s); }
    } end{&zs};

    zs.next_in = const_cast<Bytef*>(data.data());
    size_t inLeft = data.size();
    // Input is handed over at most 2^30 bytes at a time because avail_in is a uInt; feed only
    // refills once zlib has used up the previous chunk.
    auto feed = [&] {
        if (zs.avail_in == 0 && inLeft > 0) {
            zs.avail_in = static_cast<uInt>(std::min<size_t>(inLeft, 1u << 30));
            inLeft -= zs.avail_in;
        }
    };
    size_t produced = 0;
    while (produced < target) {
        if (produced == out.size()) {
            // The buffer doubles with the bytes produced, starting at 64 KiB and never past the
            // target. For a target of 200000 it grows 65536, 131072, 200000.
            const size_t grow = std::min(target - produced, std::max<size_t>(produced, 1 << 16));
            out.resize(produced + std::min<size_t>(grow, 1u << 30));
        }
        feed();
        zs.next_out = out.data() + produced;
        zs.avail_out = static_cast<uInt>(out.size() - produced);
        const int rc = inflate(&zs, Z_NO_FLUSH);
        // Progress is measured from what inflate left unused in the output window.
        produced = out.size() - zs.avail_out;
        if (rc == Z_STREAM_END) break;
        // Input that runs out before the target is reached shows up as Z_BUF_ERROR and fails here.
        if (rc != Z_OK) return std::nullopt;  // damaged, or the data ran out
    }
    // A stream that ended early fails here.
    if (produced != target) return std::nullopt;
    // The buffer is full: the block must not hold more than announced.
    uint8_t extra = 0;
    // A one-byte probe: if inflate can still write a byte, the stream holds more than announced
    // and the block is refused. A stream that has already ended writes nothing.
    feed();
    zs.next_out = &extra;
    zs.avail_out = 1;
    (void)inflate(&zs, Z_NO_FLUSH);
    if (zs.avail_out == 0) return std::nullopt;
    return out;
}

// The number of bytes a raw LZ4 block decodes to, read from its sequences
// without decoding; nothing when the block is malformed.
std::optional<int64_t> lz4DecodedLength(std::span<const uint8_t> block) {
    const uint8_t* p = block.data();
    const uint8_t* end = p + block.size();
    int64_t total = 0;
    // A nibble below 15 is the length itself. At 15, continuation bytes are added until one is not
    // 255; for example 15, then 255 and 10, gives 280.
    auto length = [&](int64_t base) -> std::optional<int64_t> {
        if (base != 15) return base;
        while (true) {
            if (p == end) return std::nullopt;
            const uint8_t b = *p++;
            base += b;
            if (b != 255) return base;
        }
    };
    // An empty block is treated as malformed.
    if (p == end) return std::nullopt;
    while (p < end) {
        const uint8_t token = *p++;
        auto literals = length(token >> 4);
        // The literals must fit in the bytes that remain.
        if (!literals || *literals > end - p) return std::nullopt;
        p += *literals;
        total += *literals;
        if (p == end) return total;  // the last sequence holds only literals
        if (end - p < 2) return std::nullopt;
        // The two-byte little-endian offset must be nonzero and must not reach back before the
        // first decoded byte.
        const int offset = p[0] | p[1] << 8;
        p += 2;
        if (offset == 0 || offset > total) return std::nullopt;
        auto match = length(token & 15);
        if (!match) return std::nullopt;
        // Every match is at least 4 bytes longer than its stored length.
        total += *match + 4;
        // Capping the total keeps later additions from overflowing int64_t.
        if (total > INT64_MAX / 2) return std::nullopt;
    }
    return std::nullopt;  // ended after a match
}

// Texts written into the header: valid UTF-8 without control characters or
// the two non-characters XML forbids, with & < > " escaped.
std::string xmlText(std::string_view raw) {
    // Decoding first means the bytes checked below form valid UTF-8, so C2 followed by 80–9F is
    // exactly U+0080–U+009F.
    std::string text = decodeUTF8Lossy(raw);
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        // Tab, newline and carriage return are dropped as well.
        if (c < 0x20 || c == 0x7F) continue;
        if (c == 0xC2 && i + 1 < text.size()) {
            auto d = static_cast<unsigned char>(text[i + 1]);
            if (d >= 0x80 && d <= 0x9F) {  // C1 controls
                ++i;
                continue;
            }
        }
        // EF BF BE and EF BF BF are the UTF-8 forms of U+FFFE and U+FFFF.
        if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF) {
            auto d = static_cast<unsigned char>(text[i + 2]);
            if (d == 0xBE || d == 0xBF) {  // U+FFFE, U+FFFF
                i += 2;
                continue;
            }
        }
        // The apostrophe is left as it is because the header puts every attribute value in double
        // quotes.
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out.push_back(static_cast<char>(c));
        }
    }
    return out;
}

std::string nowUTCText() {
    const Date now = std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now());
    // A formatting failure leaves only the "Z" suffix.
    return isoDateText(now, false).value_or("") + "Z";
}

} // namespace

int XISFImage::bytesPerSample() const {
    if (sampleFormat == "UInt8") return 1;
    if (sampleFormat == "UInt16") return 2;
    if (sampleFormat == "Float64") return 8;
    // UInt32, Float32 and any unknown name all count as 4 bytes.
    return 4;
}

void XISFImage::Parser::startElement(std::string_view name, const Attributes& attributes) {
    if (name == "Image") {
        // Once the first image has ended, a later Image element is ignored.
        if (done) return;
        inImage = true;
        readImageAttributes(img, attributes);
    } else if (name == "FITSKeyword" && inImage) {
        // A keyword without a name is skipped, a repeated name keeps its last value, and a missing
        // value gives an empty text.
        const auto* key = attribute(attributes, "name");
        if (!key) return;
        const auto* value = attribute(attributes, "value");
        // The XML parser passes bytes on unchecked: keyword texts are decoded
        // as UTF-8 here, as the FITS and SER headers are.
        img.keywords[decodeUTF8Lossy(*key)] = value ? decodeUTF8Lossy(trimBlanksAndQuotes(*value)) : std::string();
    } else if (name == "Property" && inImage) {
        const auto* id = attribute(attributes, "id");
        // Only the observation start property is taken. A repeated one overwrites the earlier one,
        // and one without a value clears it.
        if (id && *id == "Observation:Time:Start") {
            const auto* value = attribute(attributes, "value");
            img.observationStart = value ? std::optional<std::string>(decodeUTF8Lossy(*value)) : std::nullopt;
        }
    }
}

void XISFImage::Parser::endElement(std::string_view name) {
    // Ending the open image sets done, which stops walk().
    if (name == "Image" && inImage) {
        inImage = false;
        done = true;
    }
}

std::optional<XISFImage> XISFImage::parseHeaderText(std::string_view xml) {
    pugi::xml_document doc;
    // A malformed tail does not matter: what was read before it counts.
    (void)doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
    Parser parser;
    walk(doc, parser);
    const XISFImage& img = parser.img;
    // A header without a usable geometry keeps width and height at 0 and reads as absent.
    if (img.width < 1 || img.height < 1 || img.channels < 1) return std::nullopt;
    return img;
}

std::optional<XISFImage> XISFImage::header(const std::filesystem::path& url) { return header(ReadOnlyFile(url)); }

std::optional<XISFImage> XISFImage::header(const ReadOnlyFile& file) try {
    if (!file.isOpen()) return std::nullopt;
    auto fileSize = file.size();
    uint8_t preamble[16];
    // Files shorter than the 16-byte preamble fail the read.
    if (!fileSize || !file.readAt(0, preamble, 16)) return std::nullopt;
    if (std::memcmp(preamble, "XISF0100", 8) != 0) return std::nullopt;
    // Bytes 8–11 hold the header length, least significant byte first; bytes 12–15 are not read.
    int64_t length = int64_t(preamble[8]) | int64_t(preamble[9]) << 8 | int64_t(preamble[10]) << 16 |
                     int64_t(preamble[11]) << 24;
    // The header must lie entirely inside the file after the preamble.
    if (length == 0 || length > kMaxHeaderLength || !rangeFits(16, length, *fileSize)) return std::nullopt;
    std::string xml(static_cast<size_t>(length), '\0');
    if (!file.readAt(16, xml.data(), length)) return std::nullopt;
    return parseHeaderText(xml);
} catch (const std::bad_alloc&) {
    return std::nullopt;  // an image too large for this machine reads as absent
}

std::optional<std::vector<uint8_t>> XISFImage::decompress(std::span<const uint8_t> data, std::string_view codec,
                                                          int64_t size) try {
    if (size < 0) return std::nullopt;
    if (codec == "zlib") {
        // A zlib stream needs its two header bytes plus data. The header bytes are skipped
        // unchecked, and raw inflate stops at the stream's end without reading the checksum.
        if (data.size() < 3) return std::nullopt;
        auto deflated = data.subspan(2);
        // An impossible size is refused before inflateRaw allocates anything.
        if (size > expansionLimit(codec, static_cast<int64_t>(deflated.size()))) return std::nullopt;
        return inflateRaw(deflated, size);
    }
    if (codec == "lz4" || codec == "lz4hc") {
        if (size > expansionLimit(codec, static_cast<int64_t>(data.size()))) return std::nullopt;
        // The LZ4 API takes int lengths.
        if (data.size() > static_cast<size_t>(INT32_MAX) || size > INT32_MAX) return std::nullopt;
        // The block must decode to the announced size; learn that before the
        // buffer is made.
        if (lz4DecodedLength(data) != size) return std::nullopt;
        std::vector<uint8_t> out(static_cast<size_t>(size));
        uint8_t spare = 0;
        // A block that decodes to zero bytes leaves `out` empty, so the decoder gets a valid
        // one-byte address instead.
        char* dst = reinterpret_cast<char*>(out.empty() ? &spare : out.data());
        int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()), dst, static_cast<int>(data.size()),
                                    static_cast<int>(size));
        if (n < 0 || n != size) return std::nullopt;
        return out;
    }
    return std::nullopt;
} catch (const std::bad_alloc&) {
    return std::nullopt;  // an image too large for this machine reads as absent
}

std::vector<uint8_t> XISFImage::unshuffle(std::span<const uint8_t> data, int64_t itemSize) {
    std::vector<uint8_t> out(data.begin(), data.end());
    // With an item size of 1, or one larger than the data, no item is
    // rearranged: the data stays as it is (an empty block as well).
    if (itemSize < 2 || static_cast<uint64_t>(itemSize) > data.size()) return out;
    const size_t item = static_cast<size_t>(itemSize);
    // In shuffled data, byte i of every full item sits in one run of n bytes. With an item size of
    // 2, "a0 a1 b0 b1" becomes "a0 b0 a1 b1". Trailing bytes keep the copy made above.
    const size_t n = data.size() / item;
    for (size_t i = 0; i < item; ++i) {
        const uint8_t* src = data.data() + i * n;
        uint8_t* dst = out.data() + i;
        for (size_t k = 0; k < n; ++k) dst[k * item] = src[k];
    }
    return out;
}

bool XISFImage::blockHoldsImage(int64_t fileSize) const {
    // An overflowing byte count makes the image unreadable.
    const auto expected = checkedProduct({bytesPerSample(), width, height, channels});
    if (!expected || width < 1 || height < 1 || channels < 1) return false;
    if (!rangeFits(location.offset, location.size, fileSize)) return false;
    // Uncompressed data needs at least the image's bytes stored; more is allowed.
    if (!codec) return location.size >= *expected;
    // An announced uncompressed size of 0 means none was given and is not compared.
    if (uncompressedSize >= 1 && uncompressedSize != *expected) return false;
    // The codec name itself is not checked here; "zlib" takes the deflate ratio and every other
    // name the LZ4 ratio.
    return expansionLimit(*codec, location.size) >= *expected;
}

std::optional<std::vector<uint8_t>> XISFImage::readData(const std::filesystem::path& url) const {
    return readData(ReadOnlyFile(url));
}

std::optional<std::vector<uint8_t>> XISFImage::readData(const ReadOnlyFile& file) const try {
    auto expected = checkedProduct({bytesPerSample(), width, height, channels});
    if (!expected || width < 1 || height < 1 || channels < 1) return std::nullopt;

    if (!file.isOpen()) return std::nullopt;
    auto fileSize = file.size();
    if (!fileSize || !rangeFits(location.offset, location.size, *fileSize)) return std::nullopt;

    if (!codec) {
        // The whole stored block is returned, which may be longer than the image.
        if (location.size < *expected) return std::nullopt;
        std::vector<uint8_t> bytes(static_cast<size_t>(location.size));
        if (!file.readAt(location.offset, bytes.data(), location.size)) return std::nullopt;
        return bytes;
    }

    // The blocks as (offset into the stored bytes, compressed, uncompressed),
    // checked before anything is read or allocated.
    struct Block {
        int64_t start, c, u;
    };
    std::vector<Block> blocks;
    if (subblocks.empty()) {
        // A single block is decoded to the announced size, or to the expected size when none was
        // given.
        blocks.push_back({0, location.size, uncompressedSize >= 1 ? uncompressedSize : *expected});
    } else {
        int64_t start = 0;
        for (const auto& s : subblocks) {
            // Sub-blocks lie back to back from the start of the stored block and must stay inside
            // it; stored bytes after the last one are not decoded.
            if (!rangeFits(start, s.c, location.size) || s.u < 0) return std::nullopt;
            blocks.push_back({start, s.c, s.u});
            start += s.c;
        }
    }
    int64_t total = 0;
    for (const auto& b : blocks) {
        // Each block's size must be reachable by its codec, and the sum is checked for overflow.
        if (b.u > expansionLimit(*codec, b.c)) return std::nullopt;
        auto t = checkedAdd(total, b.u);
        if (!t) return std::nullopt;
        total = *t;
    }
    if (total < *expected) return std::nullopt;
    // An unknown codec is refused before the stored bytes are read.
    if (*codec != "zlib" && *codec != "lz4" && *codec != "lz4hc") return std::nullopt;

    std::vector<uint8_t> stored(static_cast<size_t>(location.size));
    if (!file.readAt(location.offset, stored.data(), location.size)) return std::nullopt;

    // The output grows with the blocks that really decode: the announced
    // total alone never makes a large buffer.
    std::vector<uint8_t> result;
    for (const auto& b : blocks) {
        auto part = decompress(std::span(stored).subspan(static_cast<size_t>(b.start), static_cast<size_t>(b.c)),
                               *codec, b.u);
        if (!part) return std::nullopt;
        // The first part is moved in rather than copied.
        if (result.empty()) {
            result = std::move(*part);
        } else {
            result.insert(result.end(), part->begin(), part->end());
        }
    }
    // Unshuffling runs over the joined result, not over each block separately.
    if (shuffled && itemSize >= 2) result = unshuffle(result, itemSize);
    if (static_cast<int64_t>(result.size()) < *expected) return std::nullopt;
    return result;
} catch (const std::bad_alloc&) {
    return std::nullopt;  // an image too large for this machine reads as absent
}

namespace XISFWriter {

std::string headerText(int64_t width, int64_t height, int64_t channels, int64_t dataOffset, int64_t dataSize,
                       std::span<const XISFProperty> properties, std::span<const FITSKeyword> fitsKeywords,
                       std::string_view creationTime) {
    std::string h;
    h += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    h += "<xisf version=\"1.0\" xmlns=\"http://www.pixinsight.com/xisf\" "
         "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
         "xsi:schemaLocation=\"http://www.pixinsight.com/xisf http://pixinsight.com/xisf/xisf-1.0.xsd\">";
    // The geometry is always Float32 with bounds 0:1 and planar storage. The colour space is Gray
    // for one channel and RGB otherwise.
    h += "\n<Image geometry=\"" + intText(width) + ":" + intText(height) + ":" + intText(channels) +
         "\" sampleFormat=\"Float32\" bounds=\"0:1\" colorSpace=\"" + (channels == 1 ? "Gray" : "RGB") +
         "\" pixelStorage=\"Planar\" location=\"attachment:" + intText(dataOffset) + ":" + intText(dataSize) +
         "\">\n";
    for (const auto& p : properties) {
        // Every text passes through xmlText, so quotes in it cannot end the attribute early.
        h += "<Property id=\"" + xmlText(p.id) + "\" type=\"" + xmlText(p.type) + "\" value=\"" + xmlText(p.value) +
             "\"/>\n";
    }
    for (const auto& k : fitsKeywords) {
        h += "<FITSKeyword name=\"" + xmlText(k.key) + "\" value=\"" + xmlText(k.value) + "\" comment=\"" +
             xmlText(k.comment) + "\"/>\n";
    }
    h += "</Image>\n<Metadata>\n";
    h += "<Property id=\"XISF:CreatorApplication\" type=\"String\">Ombrix</Property>\n";
    // The creation time is inserted without escaping.
    h += "<Property id=\"XISF:CreationTime\" type=\"TimePoint\" value=\"" + std::string(creationTime) + "\"/>\n";
    h += "</Metadata>\n</xisf>";
    return h;
}

int64_t dataOffset(int64_t width, int64_t height, int64_t channels, int64_t dataSize,
                   std::span<const XISFProperty> properties, std::span<const FITSKeyword> fitsKeywords,
                   std::string_view creationTime) {
    // The header names its own offset, so its length depends on the offset's digits. Starting at
    // 4096 and stepping by 4096 until the preamble and header fit settles this; a 5000-byte header
    // gives 8192.
    int64_t offset = 4096;
    while (offset < 16 + static_cast<int64_t>(headerText(width, height, channels, offset, dataSize, properties,
                                                         fitsKeywords, creationTime)
                                                  .size())) {
        offset += 4096;
    }
    return offset;
}

void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, std::span<const XISFProperty> properties,
           std::span<const FITSKeyword> fitsKeywords) {
    auto count = checkedProduct({width, height, channels});
    // A zero channel count is refused, as is any count that differs from the samples given;
    // nothing is written in these cases.
    if (!count || channels < 1 || static_cast<uint64_t>(*count) != planar.size()) {
        throw ImageError("Invalid data count");
    }
    // Each sample is stored as 4 bytes.
    const int64_t dataSize = static_cast<int64_t>(planar.size()) * 4;
    // One timestamp serves both the sizing and the final header, so the header has the length
    // dataOffset measured.
    const std::string created = nowUTCText();
    const int64_t offset = dataOffset(width, height, channels, dataSize, properties, fitsKeywords, created);
    const std::string header =
        headerText(width, height, channels, offset, dataSize, properties, fitsKeywords, created);

    // The buffer starts zeroed, which clears the reserved preamble bytes 12–15 and the gap between
    // the header and the data.
    std::vector<uint8_t> file(static_cast<size_t>(offset + dataSize), 0);
    std::memcpy(file.data(), "XISF0100", 8);
    const auto length = static_cast<uint32_t>(header.size());
    // The header length is stored least significant byte first.
    for (int i = 0; i < 4; ++i) file[8 + i] = static_cast<uint8_t>(length >> (8 * i));
    std::memcpy(file.data() + 16, header.data(), header.size());
    uint8_t* out = file.data() + offset;
    // On a little-endian host the floats already have the file's byte order; otherwise each one's
    // bits are written least significant byte first.
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(out, planar.data(), static_cast<size_t>(dataSize));
    } else {
        for (float f : planar) {
            uint32_t bits = std::bit_cast<uint32_t>(f);
            for (int i = 0; i < 4; ++i) *out++ = static_cast<uint8_t>(bits >> (8 * i));
        }
    }
    // The file appears only once it is complete; errors from the write pass to the caller.
    writeFileAtomically(url, std::as_bytes(std::span(file)));
}

} // namespace XISFWriter

} // namespace fennik
