/*
 * Decodes a PNG with libpng into a PNGReadBack, either from an open file or from a byte vector.
 * Both go through one shared reader that differs only in how the input is attached. Any libpng
 * error jumps back to the reader and yields a default result with ok false.
 */
#include "Support/PNGReadBack.hpp"

#include <algorithm>
#include <cstdio>

namespace fennik::test {

std::vector<uint16_t> PNGReadBack::samples() const {
    std::vector<uint16_t> all;
    for (const auto& row : rows) all.insert(all.end(), row.begin(), row.end());
    return all;
}

namespace {

// Reads the image whose source `attach` sets on the read struct.
template <class Attach>
PNGReadBack readWith(const Attach& attach) {
    PNGReadBack img;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // The jump point must exist before attach and png_read_png, because libpng reports errors by
    // jumping here; the partly filled img is then dropped for an empty result.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return PNGReadBack{};
    }
    attach(png);
    png_read_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    img.width = png_get_image_width(png, info);
    img.height = png_get_image_height(png, info);
    img.bitDepth = png_get_bit_depth(png, info);
    img.colorType = png_get_color_type(png, info);
    img.hasGAMA = png_get_gAMA_fixed(png, info, &img.gamma) != 0;
    img.hasCHRM = png_get_cHRM_fixed(png, info, &img.chrm[0], &img.chrm[1], &img.chrm[2], &img.chrm[3], &img.chrm[4],
                                     &img.chrm[5], &img.chrm[6], &img.chrm[7]) != 0;
    img.hasSRGB = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
    img.hasICCP = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
    // Samples per row are width times channels: an RGBA image of width 5 gives 20.
    const uint32_t perRow = img.width * png_get_channels(png, info);
    png_bytepp rows = png_get_rows(png, info);
    for (uint32_t y = 0; y < img.height; ++y) {
        std::vector<uint16_t> row(perRow);
        for (uint32_t i = 0; i < perRow; ++i)
            row[i] = img.bitDepth == 16 ? static_cast<uint16_t>(rows[y][2 * i] << 8 | rows[y][2 * i + 1]) : rows[y][i];
        img.rows.push_back(std::move(row));
    }
    png_destroy_read_struct(&png, &info, nullptr);
    img.ok = true;
    return img;
}

} // namespace

PNGReadBack readPNG(const std::filesystem::path& path) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    PNGReadBack img = readWith([f](png_structp png) { png_init_io(png, f); });
    std::fclose(f);
    return img;
}

PNGReadBack decodePNG(const std::vector<uint8_t>& bytes) {
    struct Input {
        const std::vector<uint8_t>* bytes;
        size_t at = 0;
    } input{&bytes};
    return readWith([&input](png_structp png) {
        png_set_read_fn(png, &input, [](png_structp p, png_bytep data, png_size_t length) {
            auto* in = static_cast<Input*>(png_get_io_ptr(p));
            // A read past the end raises a libpng error, which lands in readWith's setjmp branch
            // and returns the empty result.
            if (in->at + length > in->bytes->size()) png_error(p, "short");
            std::copy_n(in->bytes->data() + in->at, length, data);
            in->at += length;
        });
    });
}

} // namespace fennik::test
