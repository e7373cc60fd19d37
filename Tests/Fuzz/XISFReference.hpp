#pragma once
// XISF data blocks decoded here with zlib and LZ4 directly, and unshuffled
// here, to compare with the reader.

#include <lz4.h>
#include <zlib.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace fennik::fuzz {

// A block decoded to exactly `size` bytes: a zlib stream (its checksum not
// verified, so raw DEFLATE after the two header bytes) that ends there, or
// an LZ4 block. Absent when the data does not decode to that size.
inline std::optional<std::vector<uint8_t>> referenceDecode(std::span<const uint8_t> data, std::string_view codec,
                                                           int64_t size) {
    if (size < 0 || size > (int64_t(64) << 20)) return std::nullopt;
    // Neither codec expands more than about 1032:1 (zlib) or 255:1 (LZ4);
    // larger sizes cannot be reached, so no buffer is made for them.
    if (size > 1032 * int64_t(data.size()) + 1024) return std::nullopt;
    std::vector<uint8_t> out(static_cast<size_t>(size) + 1);
    if (codec == "zlib") {
        if (data.size() < 3) return std::nullopt;
        z_stream zs{};
        if (inflateInit2(&zs, -15) != Z_OK) return std::nullopt;
        zs.next_in = const_cast<Bytef*>(data.data() + 2);
        zs.avail_in = static_cast<uInt>(data.size() - 2);
        zs.next_out = out.data();
        zs.avail_out = static_cast<uInt>(out.size());
        const int rc = inflate(&zs, Z_FINISH);
        const auto produced = static_cast<int64_t>(zs.total_out);
        inflateEnd(&zs);
        if (rc != Z_STREAM_END || produced != size) return std::nullopt;
    } else if (codec == "lz4" || codec == "lz4hc") {
        if (data.size() > size_t(INT_MAX)) return std::nullopt;
        const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(data.data()),
                                          reinterpret_cast<char*>(out.data()), static_cast<int>(data.size()),
                                          static_cast<int>(size));
        if (n != size) return std::nullopt;
    } else {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(size));
    return out;
}

// XISF byte shuffling undone: byte j of item i was stored at j × n + i (n
// whole items); the bytes after the last whole item stay where they are.
inline std::vector<uint8_t> referenceUnshuffle(std::span<const uint8_t> data, size_t itemSize) {
    std::vector<uint8_t> out(data.begin(), data.end());
    if (itemSize < 2) return out;
    const size_t n = data.size() / itemSize;
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < itemSize; ++j) out[i * itemSize + j] = data[j * n + i];
    return out;
}

} // namespace fennik::fuzz
