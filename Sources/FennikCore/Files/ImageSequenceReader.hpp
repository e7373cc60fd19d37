#pragma once
// A capture that is a folder of single frames: the FITS, XISF, TIFF, PNG and
// BMP files in it, in natural order of their names. Every file that can be
// read votes: the size most of them share is the folder's, and among its
// files the sample kind (floating-point FITS samples or others) most of them
// hold; the first of those gives colour layout and instrument. Every frame
// is delivered as interleaved little-endian 16-bit samples (three per pixel,
// red, green, blue, for an RGB folder), rows from the top. A frame that
// cannot be read, does not match the folder's size and plane count, holds
// floating-point FITS samples in a folder of the other kind, or holds no
// finite sample (of a colour), comes back black, and readFrame says so;
// samples that are not finite, single ones as well as margins and bands of
// any width, are filled from the nearest finite samples of their colour in
// their row and column.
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

class FloatScaleEvidence;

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
    // The same, with the rows whose every sample was not a number, filled
    // from the rows around them.
    bool readFrameNotingFilledRows(int index, void* buffer, std::vector<RowBand>& filled) override;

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
    // Floating-point FITS data is on a 0 … 1 scale. The first scaleVotes
    // floating-point frames of the folder's size that hold a finite value
    // other than 0 (of the first scaleFrameSearch frames) vote, the first of
    // them on a tie: a frame is on the 0 … 1 scale when the largest value of
    // each plane after a 3 × 3 median is at most 1.5, so that hot pixels,
    // even in small clusters, cannot decide and a small planet on a dark sky
    // can. True when no frame can tell. A floating-point frame whose own
    // values are plainly on the other scale, as one saved anew may be, is read
    // on its own scale when that is 0 … 65535, and not at all when it is
    // 0 … 1 in a 0 … 65535 folder (it cannot be told from a dark frame).
    bool floatUnit() const { return floatUnit_; }
    static constexpr size_t scaleFrameSearch = 64;
    static constexpr size_t scaleVotes = 3;

private:
    // A frame file of the folder, by name.
    struct Entry {
        std::string name;
        std::filesystem::path path;
        Kind type;
    };
    // The size and layout a frame file gives the folder, and whether it holds
    // floating-point FITS samples.
    struct Geometry {
        int64_t width = 0, height = 0;
        SERColor color = SERColor::mono;
        std::string instrument;
        bool floatingPoint = false;
    };

    // The steps of opening, in order. First the folder's frame files in
    // frame order.
    static std::vector<Entry> sortedFrames(const std::filesystem::path& folder);
    // Takes the files and parses the FITS and XISF headers.
    void examineFiles(const std::vector<Entry>& entries);
    // Every file that gives a size votes on the folder's size and sample
    // kind; throws the first file's reason when none gives one.
    void voteOnGeometry(const std::vector<std::string>& names);
    // The per-frame dates and the start date.
    void readDates();
    // The scale of floating-point FITS frames.
    void decideFloatScale();

    // The size and layout file `i` (named `name`) gives, or nothing and the
    // reason.
    std::optional<Geometry> geometryOf(size_t i, const std::string& name, std::string& reason) const;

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

    // The frame of file `i` into `out`; the rows filled whole into `filled`.
    bool readFile(size_t i, uint16_t* out, std::vector<RowBand>& filled) const;
    // Both read from `file` of `fileSize` bytes and add the positions of
    // values that are not finite to `nonFinite`.
    bool readFITS(const FITSHeader& header, const ReadOnlyFile& file, int64_t fileSize, uint16_t* out,
                  std::vector<size_t>& nonFinite) const;
    // The FITS data at `scale` into `out`; `evidence`, when given, gets each
    // row's marks.
    bool convertFITS(const FITSHeader& header, const ReadOnlyFile& file, double scale, uint16_t* out,
                     std::vector<size_t>& nonFinite, FloatScaleEvidence* evidence) const;
    bool readXISF(const XISFImage& image, const ReadOnlyFile& file, int64_t fileSize, uint16_t* out,
                  std::vector<size_t>& nonFinite) const;
    // Fills the samples at `positions` (made from values that are not finite;
    // a position may come twice) from the nearest finite samples of their
    // colour in their row and column, at any distance; false when a colour of
    // the frame has no finite sample.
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
