#pragma once
// A capture that is a folder of single frames: the FITS, XISF, TIFF, PNG and
// BMP files in it, in natural order of their names. Size, colour layout and
// instrument come from the first file that can be read, or, when the first
// files differ in size, from the first of the size most of them share; every
// frame is delivered as interleaved little-endian 16-bit samples (three per
// pixel, red, green, blue, for an RGB folder), rows from the top. A frame
// that cannot be read, does not match the folder's size and plane count,
// holds floating-point FITS samples in a folder whose deciding file does not,
// or holds no finite sample, comes back black, and readFrame says so; single
// samples that are not finite are filled from their same-colour neighbours,
// as the calibration fills a marked pixel.
//
// A file is read as it is when it is read: FITS and XISF headers are parsed
// when the folder opens and again whenever the file's stamp (which file,
// its length, its last changes) differs from the one they were parsed from,
// so a frame saved anew into the open folder is never decoded with the layout
// it had before.

#include "Files/FITS.hpp"
#include "Files/FrameSource.hpp"
#include "Files/ReadOnlyFile.hpp"
#include "Files/XISF.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

class ImageSequenceReader final : public FrameSource {
public:
    // The FITS reading belongs to this reader's namespace.
    using FITSHeader = fennik::FITSHeader;
    static std::optional<FITSHeader> parseFITSHeader(const std::filesystem::path& url) {
        return fennik::parseFITSHeader(url);
    }
    static std::optional<std::vector<double>> readFITSPhysical(const std::filesystem::path& url,
                                                               const FITSHeader& header) {
        return fennik::readFITSPhysical(url, header);
    }
    static SERColor bayer(const std::optional<std::string>& text) { return fennik::bayer(text); }

    // The frame files the reader takes, by format, with their extensions
    // (lower case; the reader compares them in any case): FITS, XISF, TIFF,
    // PNG, BMP.
    struct FrameFormat {
        std::string_view name;
        std::vector<std::string_view> extensions;
    };
    static const std::vector<FrameFormat>& frameFormats();

    // A DATE-OBS text or XISF observation time: ISO 8601 date and time with
    // colons, optional fractional seconds and a zone ("Z" or an offset such
    // as "+01:00"); a time without a zone is UTC. Absent for anything else,
    // also for a date without a time.
    static std::optional<Date> parseDate(std::string_view text);

    // The frame order of two file names: case-insensitive, runs of digits
    // compared by their numeric value (frame2 before frame10); names that
    // compare equal so are ordered by their bytes.
    static bool namePrecedes(std::string_view a, std::string_view b);

    // Lists, orders and examines the folder's frames. Throws FennikError
    // "Keine Bilder im Ordner" when it holds none; when none of its files can
    // give the folder's size and layout, the first file's reason: the
    // unsupported-file messages, or "Bild kann nicht gelesen werden" when it
    // cannot be decoded or (FITS, XISF) does not hold the data its header
    // announces.
    explicit ImageSequenceReader(const std::filesystem::path& folder);

    const std::filesystem::path& url() const override { return url_; }
    int width() const override { return width_; }
    int height() const override { return height_; }
    int frameCount() const override { return static_cast<int>(files_.size()); }
    int bitDepth() const override { return 16; }
    int bytesPerSample() const override { return 2; }
    // mono, one of the four Bayer layouts, or rgb.
    SERColor color() const override { return color_; }
    int64_t frameByteCount() const override { return frameByteCount_; }
    std::string instrument() const override { return instrument_; }
    // The first frame's date when every frame has one, else the first file's
    // creation time where the file system keeps it.
    std::optional<Date> startDateUTC() const override { return startDateUTC_; }
    // One date per frame, or absent when a frame has none.
    std::optional<std::vector<Date>> frameTimestampsUTC() const override { return frameTimestampsUTC_; }

    // Writes frame `index` as 16-bit samples. False, with an all-zero frame,
    // for an index outside 0 ..< frameCount and for a frame that cannot be
    // read. Each call opens the file itself, so frames can be read from
    // several threads at once.
    bool readFrame(int index, void* buffer) override;

    // How a frame file is read, by its extension.
    enum class Kind : uint8_t { fits, xisf, image };

    // The frames in frame order.
    const std::vector<std::filesystem::path>& files() const { return files_; }
    // Per file: its FITS header when the folder opened, present for FITS
    // files whose header parsed.
    const std::vector<std::optional<FITSHeader>>& headers() const { return headers_; }
    // Per file: its XISF image header when the folder opened, present for
    // XISF files whose header parsed.
    const std::vector<std::optional<XISFImage>>& xisf() const { return xisf_; }
    // Floating-point FITS data is on a 0 … 1 scale. The first floating-point
    // frame of the folder's size that holds a finite value other than 0
    // decides (of the first scaleFrameSearch frames): its 98th percentile of
    // those values is at most 1.5, so that hot pixels and other outliers up
    // to 2 % of the frame cannot decide. True when no frame holds one.
    bool floatUnit() const { return floatUnit_; }
    static constexpr size_t scaleFrameSearch = 64;
    // How many of the first files that can be read vote on the folder's size.
    static constexpr size_t geometryVotes = 8;

private:
    // What a FITS or XISF file held when it was last looked at: its stamp
    // and its header then (absent when it did not parse).
    struct Layout {
        std::optional<FileStamp> stamp;
        std::optional<FITSHeader> fits;
        std::optional<XISFImage> xisf;
    };
    // `stamp` is the file's stamp, taken before its header is read.
    static std::shared_ptr<const Layout> examine(Kind kind, const ReadOnlyFile& file,
                                                 const std::optional<FileStamp>& stamp);
    // The layout of file `i` as `file` (open on it) now is: the one kept when
    // its stamp is `stamp`, else the file examined anew, and kept.
    std::shared_ptr<const Layout> layoutNow(size_t i, const ReadOnlyFile& file, const FileStamp& stamp) const;

    // The frame of file `i` into `out`.
    bool readFile(size_t i, uint16_t* out) const;
    // Both read from `file` of `fileSize` bytes and add the positions of
    // values that are not finite to `nonFinite`.
    bool readFITS(const FITSHeader& header, const ReadOnlyFile& file, int64_t fileSize, uint16_t* out,
                  std::vector<size_t>& nonFinite) const;
    bool readXISF(const XISFImage& image, const ReadOnlyFile& file, int64_t fileSize, uint16_t* out,
                  std::vector<size_t>& nonFinite) const;
    // Fills the samples at `positions` (made from values that are not finite;
    // a position may come twice) from their same-colour neighbours, as the
    // calibration fills a marked pixel; false when no sample of the frame is
    // finite.
    bool fillNonFinite(uint16_t* out, const std::vector<size_t>& positions) const;

    std::filesystem::path url_;
    int width_ = 0;
    int height_ = 0;
    SERColor color_ = SERColor::mono;
    int planes_ = 1;
    int64_t frameByteCount_ = 0;
    std::string instrument_;
    std::optional<Date> startDateUTC_;
    std::optional<std::vector<Date>> frameTimestampsUTC_;
    std::vector<std::filesystem::path> files_;
    std::vector<std::optional<FITSHeader>> headers_;
    std::vector<std::optional<XISFImage>> xisf_;
    std::vector<Kind> kinds_;
    mutable std::mutex layoutLock_;  // guards layouts_
    mutable std::vector<std::shared_ptr<const Layout>> layouts_;
    // The file that decided the size holds floating-point FITS samples: only
    // then can such frames be put on the folder's scale.
    bool floatFolder_ = false;
    bool floatUnit_ = false;
};

} // namespace fennik
