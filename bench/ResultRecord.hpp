#pragma once
// A record of what a build computed on a capture: named arrays of floats
// (frame qualities, shifts, the reference, local alignment tables, stacked
// images), stored one after another as (name length, name, value count,
// values), all little-endian 64-bit counts and 32-bit floats. fennik-results
// writes and compares them; CoreScalingBench checks its runs against each
// other with them.

#include "Engine/Session/FennikSession.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace fennik::bench {

using Record = std::map<std::string, std::vector<float>>;

// Appends `values` to the record's array `name` (a shift as its x and y).
template <class T>
void put(Record& record, const std::string& name, const std::vector<T>& values) {
    std::vector<float>& out = record[name];
    for (const T& v : values) {
        if constexpr (std::is_same_v<T, Shift2D>) {
            out.push_back(v.x);
            out.push_back(v.y);
        } else {
            out.push_back(static_cast<float>(v));
        }
    }
}

// Writes the record to `path`; false when it cannot be written.
inline bool save(const Record& record, const std::string& path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& [name, values] : record) {
        const uint64_t length = name.size(), count = values.size();
        out.write(reinterpret_cast<const char*>(&length), 8);
        out.write(name.data(), static_cast<std::streamsize>(length));
        out.write(reinterpret_cast<const char*>(&count), 8);
        out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float)));
    }
    return static_cast<bool>(out.flush());
}

// The record at `path`; nothing when it cannot be read or is cut short.
inline std::optional<Record> load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Record record;
    uint64_t length = 0, count = 0;
    while (in.read(reinterpret_cast<char*>(&length), 8)) {
        if (length > (uint64_t(1) << 16)) return std::nullopt;
        std::string name(length, '\0');
        if (!in.read(name.data(), static_cast<std::streamsize>(length)) || !in.read(reinterpret_cast<char*>(&count), 8) ||
            count > (uint64_t(1) << 34))
            return std::nullopt;
        std::vector<float> values(count);
        if (!in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(count * sizeof(float))))
            return std::nullopt;
        record[name] = std::move(values);
    }
    return record;
}

} // namespace fennik::bench
