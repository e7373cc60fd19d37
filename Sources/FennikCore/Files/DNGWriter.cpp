/*
 * Checks the planar image and then writes it as one linear DNG file made from a single strip. The
 * size checks run first, so no oversized buffer is ever made. TIFFBuilder then collects the header
 * entries, and interleaved16 produces the sample buffer that build appends after them. The
 * finished bytes go to writeFileAtomically in one call, so a check that throws leaves nothing on
 * disk.
 */
#include "Files/DNGWriter.hpp"

#include "Basics/AtomicFile.hpp"
#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/ImageError.hpp"
#include "Files/ImageIOWriter.hpp"
#include "Files/TIFFBuilder.hpp"

#include <array>
#include <string>

namespace fennik::DNGWriter {

void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, std::string_view camera) {
    // A product that overflows gives nothing and is rejected like a mismatch, and the count must
    // equal planar.size() exactly: a 4 × 3 image with 3 channels needs 36 floats.
    auto count = checkedProduct({width, height, channels});
    if (!count || width < 1 || height < 1 || (channels != 1 && channels != 3) ||
        static_cast<uint64_t>(*count) != planar.size()) {
        throw ImageError("Invalid data count");
    }
    // This runs after the count check, so a malformed buffer reports the count error first.
    if (width > 65535 || height > 65535) {
        throw ImageError("Image wider or taller than 65535 pixels cannot be written as DNG");
    }
    // The builder refuses a file beyond 4 GB; refuse it before the samples
    // are converted, so no such buffer is ever made.
    auto stripBytes = checkedProduct({width, height, 6});
    // Six bytes per pixel is three 16-bit samples, for one-channel input too. For example, 30000 ×
    // 30000 gives 5 400 000 000 bytes and throws here.
    if (!stripBytes || *stripBytes > 4294967294LL) throw FennikError(L("Datei > 4 GB, für TIFF/DNG zu groß"));

    // The checks above hold both values to 1…65535, so these casts keep them unchanged.
    const auto W = static_cast<uint32_t>(width);
    const auto H = static_cast<uint32_t>(height);
    TIFFBuilder b;
    b.long_(254, std::array<uint32_t, 1>{0});
    b.long_(256, std::array<uint32_t, 1>{W});
    b.long_(257, std::array<uint32_t, 1>{H});
    b.short_(258, std::array<uint16_t, 3>{16, 16, 16});
    b.short_(259, std::array<uint16_t, 1>{1});
    b.short_(262, std::array<uint16_t, 1>{34892});
    b.ascii(271, "Ombrix");
    const std::string model = TIFFBuilder::printableASCII(camera);
    // When filtering leaves nothing, the fixed name is used, so the Model text is never empty.
    b.ascii(272, model.empty() ? std::string_view("Ombrix") : std::string_view(model));
    b.short_(274, std::array<uint16_t, 1>{1});
    b.short_(277, std::array<uint16_t, 1>{3});
    b.long_(278, std::array<uint32_t, 1>{H});
    // This is the same width × height × 6 as stripBytes, multiplied in 64 bits; the check above
    // keeps it below 2^32 before the cast.
    b.long_(279, std::array<uint32_t, 1>{static_cast<uint32_t>(static_cast<uint64_t>(W) * H * 6)});
    b.short_(284, std::array<uint16_t, 1>{1});
    b.ascii(305, "Ombrix");
    b.byte(50706, std::array<uint8_t, 4>{1, 4, 0, 0});
    b.byte(50707, std::array<uint8_t, 4>{1, 1, 0, 0});
    b.ascii(50708, "Ombrix Linear RGB");
    b.long_(50717, std::array<uint32_t, 3>{65535, 65535, 65535});
    b.rational(50721,
               std::array<double, 9>{3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.2040, 1.0570},
               true);
    b.rational(50728, std::array<double, 3>{1, 1, 1}, false);
    b.short_(50778, std::array<uint16_t, 1>{21});

    // Samples are converted only after every check passed; 3 is the output channel count for both
    // one- and three-channel input.
    const auto samples = interleaved16(planar, width, height, channels, 3, 1.0f);
    const auto file = b.build(samples);
    writeFileAtomically(url, std::as_bytes(std::span(file)));
}

} // namespace fennik::DNGWriter
