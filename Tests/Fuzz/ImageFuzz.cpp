// TIFF, PNG and BMP frames through the decoder: the probed size is the one
// decoded, every decode reads the same twice, the grey frame is the luma of
// the colour frame, and another size is refused.

#include "Fuzz/FuzzSupport.hpp"

#include "Files/ImageDecoder.hpp"

#include <memory>

using namespace fennik;

namespace {

constexpr int64_t maxCheckedPixels = int64_t(4) << 20;

// Decodes twice into differently pre-filled buffers; both must agree.
std::pair<std::vector<uint16_t>, bool> decodeTwice(const std::filesystem::path& path, int64_t w, int64_t h, int planes) {
    const auto n = static_cast<size_t>(w * h * planes);
    std::vector<uint16_t> a(n, 0), b(n, 0xA5A5);
    const bool okA = ImageDecoder::decode(path, w, h, planes, a.data());
    const bool okB = ImageDecoder::decode(path, w, h, planes, b.data());
    FUZZ_CHECK(okA == okB);
    if (okA) FUZZ_CHECK(a == b);
    return {std::move(a), okA};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::inputFile("frame", data, size);
    const auto info = ImageDecoder::probe(path);
    if (!info) return 0;
    const int64_t w = info->width, h = info->height;
    FUZZ_CHECK(ImageDecoder::sizeAccepted(w, h));
    if (w * h > maxCheckedPixels) {
        // Large announced frames: decoded once into memory left untouched.
        std::unique_ptr<uint16_t[]> out(new uint16_t[size_t(w * h)]);
        ImageDecoder::decode(path, w, h, 1, out.get());
        return 0;
    }
    const auto [grey, greyOK] = decodeTwice(path, w, h, 1);
    const auto [colour, colourOK] = decodeTwice(path, w, h, 3);
    FUZZ_CHECK(greyOK == colourOK);
    if (greyOK) {
        for (size_t i = 0; i < grey.size(); ++i) {
            const uint32_t r = colour[3 * i], g = colour[3 * i + 1], b = colour[3 * i + 2];
            FUZZ_CHECK(grey[i] == (2126 * r + 7152 * g + 722 * b + 5000) / 10000);
            if (info->monochrome) FUZZ_CHECK(r == g && g == b);
        }
    }
    std::vector<uint16_t> other(size_t((w + 1) * h));
    FUZZ_CHECK(!ImageDecoder::decode(path, w + 1, h, 1, other.data()));
    return 0;
}
