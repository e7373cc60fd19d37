#pragma once
// FITS files as the program reads and writes them: the primary header only,
// fixed-format 80-character cards in 2880-byte blocks, big-endian data.
//
// Reading (frames of an image folder) never throws: any problem gives an
// absent result and the caller decides. Writing (32-bit float results) throws
// ImageError for a sample count that does not fit the size, and passes
// file-system errors (std::system_error) through.

#include "Files/SERColor.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

class ReadOnlyFile;

// The cards of a primary header that the program uses; each field keeps its
// default when its card is missing.
struct FITSHeader {
    int64_t bitpix = 16;
    int64_t naxis = 2;
    int64_t naxis1 = 0;  // width
    int64_t naxis2 = 0;  // height
    int64_t naxis3 = 1;  // planes
    double bzero = 0;
    double bscale = 1;
    std::optional<std::string> bayerpat;
    std::optional<std::string> roworder;
    std::optional<std::string> instrument;  // INSTRUME
    std::optional<std::string> dateObs;     // DATE-OBS
    int64_t dataOffset = 0;                 // byte offset of the data array

    // rgb when NAXIS3 is 3, else the Bayer layout named by BAYERPAT.
    SERColor color() const;

    bool operator==(const FITSHeader&) const = default;
};

// The colour layout of a BAYERPAT text: "RGGB", "GRBG", "GBRG", "BGGR" in any
// case give the Bayer layouts; absent or anything else gives mono.
SERColor bayer(const std::optional<std::string>& text);

// Reads and parses the primary header. Absent when the file cannot be opened,
// ends inside the header, or has no END card within 200 blocks.
std::optional<FITSHeader> parseFITSHeader(const std::filesystem::path& url);
// The same of a file already open, so that the header is the one of the file
// the caller goes on to read.
std::optional<FITSHeader> parseFITSHeader(const ReadOnlyFile& file);

// Bytes per stored sample of BITPIX 8, 16, 32, -32 and -64, the ones the
// readers take; 0 for any other.
int fitsSampleBytes(int64_t bitpix);

// The length in bytes of the data array the header announces: NAXIS1 ×
// NAXIS2 × NAXIS3 (one plane when NAXIS3 is below 2) samples of BITPIX 8, 16,
// 32, -32 or -64. Absent for another BITPIX, a negative NAXIS1 or NAXIS2, or
// a length that does not fit 64 bits.
std::optional<int64_t> fitsDataBytes(const FITSHeader& header);

// The data array as physical values (BZERO + BSCALE × stored value), in the
// file's order (axis 1 fastest). Only BITPIX 8, 16, 32, -32 and -64 are read;
// absent on any failure, also when the file holds fewer bytes than the header
// announces.
std::optional<std::vector<double>> readFITSPhysical(const std::filesystem::path& url, const FITSHeader& header);

// One header card of exactly 80 bytes. `value` is already formatted: numbers
// and logicals as their text, strings enclosed in single quotes (quotes inside
// a string are passed as they are; the card doubles them). A number too long
// for the card is written in the shortest form that reads back to the same
// value, never cut. Characters outside 32 … 126 are written as "?".
std::string fitsCard(std::string_view key, std::string_view value, std::string_view comment);

// A (key, value, comment) card for a writer; the value as for fitsCard.
struct FITSKeyword {
    std::string key;
    std::string value;
    std::string comment;

    bool operator==(const FITSKeyword&) const = default;
};

namespace FITSWriter {

// Writes a single-image FITS file of 32-bit floats, atomically. `planar` holds
// width × height × channels floats, channel after channel, rows from the top;
// they are stored unchanged. The caller's cards follow the fixed ones in
// their order. Throws ImageError "Invalid data count" when the count does not
// match (nothing is written), std::system_error when the file cannot be
// written.
void write(const std::filesystem::path& url, int64_t width, int64_t height, int64_t channels,
           std::span<const float> planar, std::span<const FITSKeyword> keywords);

} // namespace FITSWriter

} // namespace fennik
