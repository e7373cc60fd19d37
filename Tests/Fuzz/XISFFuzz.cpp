// XISF frames: the image's data block decoded here with zlib or LZ4 and
// unshuffled, compared with the reader's; the 16-bit frame of a one-file
// folder recomputed from those samples, read twice.

#include "Fuzz/FuzzSupport.hpp"
#include "Fuzz/XISFReference.hpp"

#include "Basics/FennikError.hpp"
#include "Files/ImageDecoder.hpp"
#include "Files/ImageSequenceReader.hpp"
#include "Files/XISF.hpp"
#include "Support/FrameFiles.hpp"

#include <bit>
#include <cstring>
#include <optional>

using namespace fennik;

namespace {

// The image's samples as stored, decoded here; absent where this does not
// decode them (sizes beyond its limit included).
std::optional<std::vector<uint8_t>> referenceData(const XISFImage& img, const uint8_t* data, size_t size) {
    const auto& loc = img.location;
    // The bound is written as size − offset so that offset + size cannot overflow; for example,
    // input 100, offset 90, size 20 fails because 20 > 10.
    if (loc.offset < 0 || loc.size < 0 || loc.offset > int64_t(size) || loc.size > int64_t(size) - loc.offset)
        return std::nullopt;
    const std::span<const uint8_t> stored(data + loc.offset, size_t(loc.size));
    // Computed in 128 bits, so that a huge width × height × channels × sample size cannot wrap to
    // a small number.
    const auto expected = static_cast<unsigned __int128>(img.bytesPerSample()) * uint64_t(img.width) *
                          uint64_t(img.height) * uint64_t(img.channels);
    if (!img.codec) {
        // Raw data needs at least the expected bytes; any surplus is kept and compared too.
        if (static_cast<unsigned __int128>(loc.size) < expected) return std::nullopt;
        return std::vector<uint8_t>(stored.begin(), stored.end());
    }
    std::vector<uint8_t> out;
    if (img.subblocks.empty()) {
        // A single block decodes to the declared uncompressed size when that is at least 1, and to
        // the size the geometry implies otherwise.
        auto block = fuzz::referenceDecode(stored, *img.codec, img.uncompressedSize >= 1 ? img.uncompressedSize
                                                                                        : int64_t(expected));
        if (!block) return std::nullopt;
        out = std::move(*block);
    } else {
        size_t start = 0;
        for (const auto& s : img.subblocks) {
            // Each subblock's compressed size must fit in what remains after the earlier ones, and
            // the joined output stays within 64 MiB.
            if (s.c < 0 || s.c > int64_t(stored.size() - start)) return std::nullopt;
            auto block = fuzz::referenceDecode(stored.subspan(start, size_t(s.c)), *img.codec, s.u);
            if (!block || out.size() + block->size() > size_t(64) << 20) return std::nullopt;
            out.insert(out.end(), block->begin(), block->end());
            start += size_t(s.c);
        }
    }
    // Shuffling is undone on the joined output only when the item size is at least 2.
    if (img.shuffled && img.itemSize >= 2) out = fuzz::referenceUnshuffle(out, size_t(img.itemSize));
    // Decoded data shorter than the image needs counts as undecodable, and longer data is kept.
    if (out.size() < expected) return std::nullopt;
    return out;
}

// Sample `index` of the stored data as stored (integers as their value).
double storedValue(const XISFImage& img, const std::vector<uint8_t>& bytes, size_t index) {
    const int n = img.bytesPerSample();
    uint64_t v = 0;
    for (int b = 0; b < n; ++b) {
        const uint8_t byte = bytes[index * size_t(n) + size_t(b)];
        // For two bytes 01 02, this gives 258 in big-endian order and 513 in little-endian order.
        v |= img.bigEndian ? uint64_t(byte) << (8 * (n - 1 - b)) : uint64_t(byte) << (8 * b);
    }
    const bool integer = img.sampleFormat == "UInt8" || img.sampleFormat == "UInt16" || img.sampleFormat == "UInt32";
    if (integer) return double(v);
    // Eight-byte samples are read as doubles and all others as floats from the low 32 bits.
    return n == 8 ? std::bit_cast<double>(v) : double(std::bit_cast<float>(uint32_t(v)));
}

// A stored value as a folder frame's 16-bit sample.
uint16_t frameSample(const XISFImage& img, double v) {
    // Integers are scaled to the full 16 bits: 255 × 257 = 65535, and 4294967295 / 65537 = 65535.
    if (img.sampleFormat == "UInt8") return ImageDecoder::toSample16(v * 257);
    if (img.sampleFormat == "UInt16") return ImageDecoder::toSample16(v);
    if (img.sampleFormat == "UInt32") return ImageDecoder::toSample16(v / 65537);
    // Floats map from bounds.first to bounds.second, with the span floored at 1e-12; for bounds 0
    // … 2, a value of 1 gives 32767.5 before conversion.
    const double range = img.bounds.second - img.bounds.first > 1e-12 ? img.bounds.second - img.bounds.first : 1e-12;
    return ImageDecoder::toSample16((v - img.bounds.first) / range * 65535);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::inputFile("f.xisf", data, size);
    const auto img = XISFImage::header(path);
    if (!img) return 0;
    FUZZ_CHECK(img->width >= 1 && img->height >= 1 && img->channels >= 1);
    const auto samples = img->readData(path);
    const auto reference = referenceData(*img, data, size);
    // Whatever the reference decodes, the reader must decode too and give the same bytes; without
    // a codec, the reader may not succeed where the reference fails.
    if (reference) FUZZ_CHECK(samples.has_value());
    if (samples && reference) FUZZ_CHECK(*samples == *reference);
    if (samples && !img->codec) FUZZ_CHECK(reference.has_value());
    if (!samples || !reference) return 0;

    std::optional<ImageSequenceReader> folder;
    try {
        // The folder of the single written input is opened as an image sequence; a folder the
        // reader refuses ends the run quietly.
        folder.emplace(path.parent_path());
    } catch (const FennikError&) {
        return 0;
    }
    const int64_t w = img->width, h = img->height, planes = fennik::planes(folder->color());
    FUZZ_CHECK(folder->width() == w && folder->height() == h && planes == img->channels);
    const auto& format = img->sampleFormat;
    const bool known = format == "UInt8" || format == "UInt16" || format == "UInt32" || format == "Float32" ||
                       format == "Float64";
    // The values in frame order; those that are not finite are filled from
    // their same-colour neighbours, a frame of none finite cannot be read.
    std::vector<double> inFrame(size_t(w * h * planes));
    // For unknown sample formats, inFrame is left as zeros, and the frame must then fail to read.
    if (known)
        for (int64_t p = 0; p < planes; ++p)
            for (int64_t k = 0; k < w * h; ++k)
                inFrame[size_t(k * planes + p)] =
                    storedValue(*img, *reference, size_t(img->planar ? p * w * h + k : k * img->channels + p));
    const auto expected = test::filledFrame(inFrame, size_t(w * planes), [&](double v) { return frameSample(*img, v); },
                                            size_t(planes), isBayer(folder->effectiveColor()) ? 2 : 1);
    fuzz::checkFrames(*folder, 2, 1, [&](int, const std::vector<uint8_t>& frame, bool ok) {
        // The frame reads only when the format is known and the expected frame could be filled; it
        // is then compared over two bytes per sample.
        FUZZ_CHECK(ok == (known && expected.has_value()));
        if (!ok) return;
        FUZZ_CHECK(std::memcmp(frame.data(), expected->data(), expected->size() * 2) == 0);
    });
    return 0;
}
