// XISF block decoding and unshuffling against zlib, LZ4 and a plain
// unshuffle. Input: codec (1 byte), decoded size (3 bytes), item size
// (2 bytes), then the block. (Huge item sizes come through the xisf target.)

#include "Fuzz/FuzzSupport.hpp"
#include "Fuzz/XISFReference.hpp"

#include "Files/XISF.hpp"

using namespace fennik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    static const char* const codecs[] = {"zlib", "lz4", "lz4hc", "zstd"};
    const std::string_view codec = codecs[data[0] % 4];
    const int64_t decoded = int64_t(data[1]) | int64_t(data[2]) << 8 | int64_t(data[3]) << 16;
    const int64_t itemSize = int64_t(data[4]) | int64_t(data[5]) << 8;
    const std::span<const uint8_t> block(data + 6, size - 6);

    const auto ours = XISFImage::decompress(block, codec, decoded);
    const auto reference = fuzz::referenceDecode(block, codec, decoded);
    // What the reader decodes, the libraries decode alike. The reader may
    // refuse more than liblz4 does: the library decodes a match offset of 0,
    // which the block format forbids, into whatever its buffer held.
    if (ours && reference) FUZZ_CHECK(ours == reference);
    if (ours && codec != "zlib") FUZZ_CHECK(reference.has_value());
    if (reference && codec == "zlib") FUZZ_CHECK(ours == reference);
    if (ours) FUZZ_CHECK(int64_t(ours->size()) == decoded);

    FUZZ_CHECK(XISFImage::unshuffle(block, itemSize) == fuzz::referenceUnshuffle(block, size_t(itemSize)));
    return 0;
}
