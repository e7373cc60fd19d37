// FITS frames: the physical values recomputed from the data bytes, and the
// 16-bit frame of a one-file folder recomputed from them (scale, row order,
// planes, values that are not finite filled), read twice.

#include "Fuzz/FuzzSupport.hpp"

#include "Basics/FennikError.hpp"
#include "Files/FITS.hpp"
#include "Files/ImageDecoder.hpp"
#include "Files/ImageSequenceReader.hpp"
#include "Support/FrameFiles.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

using namespace fennik;

namespace {

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The data array as BZERO + BSCALE × stored value, read here from the bytes.
std::optional<std::vector<double>> physical(const uint8_t* data, size_t size, const FITSHeader& h) {
    const int bytes = h.bitpix == 8 ? 1 : h.bitpix == 16 ? 2 : h.bitpix == 32 || h.bitpix == -32 ? 4 : h.bitpix == -64 ? 8 : 0;
    if (bytes == 0 || h.naxis1 < 0 || h.naxis2 < 0 || h.naxis3 < 0) return std::nullopt;
    const auto limit = static_cast<unsigned __int128>(fuzz::maxCheckedFrameBytes);
    const auto count = static_cast<unsigned __int128>(h.naxis1) * static_cast<unsigned __int128>(h.naxis2) *
                       static_cast<unsigned __int128>(h.naxis3 >= 2 ? h.naxis3 : 1);
    if (count * bytes > limit || h.dataOffset + int64_t(count * bytes) > int64_t(size)) return std::nullopt;
    std::vector<double> values(static_cast<size_t>(count));
    for (size_t i = 0; i < values.size(); ++i) {
        uint64_t v = 0;
        for (int b = 0; b < bytes; ++b) v = v << 8 | data[size_t(h.dataOffset) + i * bytes + size_t(b)];
        double x = h.bitpix == 8    ? double(v)
                   : h.bitpix == 16 ? double(int16_t(uint16_t(v)))
                   : h.bitpix == 32 ? double(int32_t(uint32_t(v)))
                   : h.bitpix == -32 ? double(std::bit_cast<float>(uint32_t(v)))
                                     : std::bit_cast<double>(v);
        if (h.bzero != 0 || h.bscale != 1) x = h.bzero + h.bscale * x;
        values[i] = x;
    }
    return values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto path = fuzz::inputFile("f.fits", data, size);
    const auto header = parseFITSHeader(path);
    if (!header) return 0;
    // The data starts after the block holding the END card.
    FUZZ_CHECK(header->dataOffset >= 2880 && header->dataOffset % 2880 == 0 && header->dataOffset <= int64_t(size));
    bool endFound = false;
    for (int64_t card = header->dataOffset - 2880; card < header->dataOffset && !endFound; card += 80)
        endFound = std::string_view(reinterpret_cast<const char*>(data + card), 80).find("END") != std::string_view::npos;
    FUZZ_CHECK(endFound);

    const auto values = readFITSPhysical(path, *header);
    const auto expected = physical(data, size, *header);
    if (expected) FUZZ_CHECK(values.has_value());
    if (!values || !expected) return 0;
    FUZZ_CHECK(values->size() == expected->size());
    for (size_t i = 0; i < values->size(); ++i) FUZZ_CHECK(same((*values)[i], (*expected)[i]));

    // The same file as the only frame of a folder.
    std::optional<ImageSequenceReader> folder;
    try {
        folder.emplace(path.parent_path());
    } catch (const FennikError&) {
        return 0;
    }
    // Float data is on a 0 … 1 scale unless, in some plane, five values of a
    // 3 × 3 window (in a plane narrower or lower than three, one value) are
    // finite and above 1.5; and when it holds no finite value other than 0.
    const int64_t nx = header->naxis1, ny = header->naxis2, nz = header->naxis3 >= 2 ? header->naxis3 : 1;
    const auto above = [&](int64_t p, int64_t r, int64_t c) {
        const double v = (*values)[size_t((p * ny + r) * nx + c)];
        return std::isfinite(v) && v > 1.5;
    };
    bool telling = false, wide = false;
    for (double v : *values) telling = telling || (std::isfinite(v) && v != 0);
    for (int64_t p = 0; p < nz && !wide; ++p)
        for (int64_t r = 0; r < ny && !wide; ++r)
            for (int64_t c = 0; c < nx && !wide; ++c) {
                if (nx < 3 || ny < 3) {
                    wide = above(p, r, c);
                    continue;
                }
                if (r + 2 >= ny || c + 2 >= nx) continue;
                int count = 0;
                for (int64_t dr = 0; dr < 3; ++dr)
                    for (int64_t dc = 0; dc < 3; ++dc) count += above(p, r + dr, c + dc);
                wide = count >= 5;
            }
    const bool floatUnit = header->bitpix < 0 && (!telling || !wide);
    FUZZ_CHECK(folder->floatUnit() == floatUnit);
    const double scale = header->bitpix == 8 ? 257 : floatUnit ? 65535 : 1;
    std::string order = header->roworder.value_or("");
    for (char& c : order) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const bool topDown = order == "TOP-DOWN";
    const int64_t w = folder->width(), h = folder->height(), planes = fennik::planes(folder->color());
    // The values in frame order; those that are not finite are filled from
    // their same-colour neighbours, a frame of none finite cannot be read.
    std::vector<double> inFrame(size_t(w * h * planes));
    for (int64_t p = 0; p < planes; ++p)
        for (int64_t r = 0; r < h; ++r)
            for (int64_t c = 0; c < w; ++c)
                inFrame[size_t((r * w + c) * planes + p)] = (*values)[size_t((p * h + (topDown ? r : h - 1 - r)) * w + c)];
    const auto expectedFrame =
        test::filledFrame(inFrame, size_t(w * planes), [&](double v) { return ImageDecoder::toSample16(scale * v); },
                          size_t(planes), isBayer(folder->effectiveColor()) ? 2 : 1);
    fuzz::checkFrames(*folder, 2, 1, [&](int, const std::vector<uint8_t>& frame, bool ok) {
        FUZZ_CHECK(ok == expectedFrame.has_value());
        if (!ok) return;
        FUZZ_CHECK(std::memcmp(frame.data(), expectedFrame->data(), expectedFrame->size() * 2) == 0);
    });
    return 0;
}
