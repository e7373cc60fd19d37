/*
 * Reads SER captures. The constructor maps the whole file privately, parses the header, derives
 * the frame size and count, and keeps the time-stamp trailer when it is plausible. Each frame is
 * then read with a positioned read on the descriptor, after layoutHolds confirms the header still
 * matches the opened layout. That answer is cached per file stamp under stampLock_, starting from
 * the stamp taken at open with layoutHolds_ true. guessBigEndian judges byte order from the mapped
 * frames.
 */
#include "Files/SERFile.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/MiddleOut.hpp"
#include "Basics/PositionalRead.hpp"
#include "Basics/Text.hpp"
#include "Files/ReadOnlyFile.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fennik {

namespace {

// Little-endian: the bytes 01 00 00 00 give 1. Building in an unsigned value keeps every shift
// defined before the final cast.
int32_t readI32(const std::byte* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return static_cast<int32_t>(v);
}

int64_t readI64(const std::byte* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return static_cast<int64_t>(v);
}

// Ticks between 0001-01-01 and 1970-01-01.
constexpr int64_t unixEpochTicks = 621'355'968'000'000'000;

std::string_view field(const std::byte* base, size_t offset, size_t length) {
    return std::string_view(reinterpret_cast<const char*>(base) + offset, length);
}

// The fields of a header that give its frames' layout.
struct HeaderLayout {
    std::string id;
    SERColor color = SERColor::mono;
    int64_t width = 0, height = 0, depth = 0;

    // rfind from position 0 tests only the prefix, so any ID that begins with those five letters
    // passes.
    bool isSER() const { return id.rfind("LUCAM", 0) == 0; }
    // Depth 12 passes and takes two bytes per sample; depth 0 or 17 fails.
    bool valid() const { return width >= 1 && height >= 1 && depth >= 1 && depth <= 16; }
    int64_t bytesPerSample() const { return depth <= 8 ? 1 : 2; }
};

// The ID is 14 bytes at 0, then colour at 18, width at 26, height at 30 and depth at 34. An
// unknown colour identifier is read as mono.
HeaderLayout headerLayout(const std::byte* header) {
    return {headerText(field(header, 0, 14)), serColorFromRaw(readI32(header + 18)).value_or(SERColor::mono),
            readI32(header + 26), readI32(header + 30), readI32(header + 34)};
}

} // namespace

// Ticks equal to unixEpochTicks give Unix second 0, and every 10,000,000 ticks make one second.
Date SERFile::dateFromTicks(int64_t ticks) {
    int64_t sinceUnix = ticks - unixEpochTicks;
    return dateFromUnixSeconds(static_cast<double>(sinceUnix) / 10'000'000.0);
}

// A throwing constructor runs no destructor, so each failure releases what was taken before it.
// checkedStamp_ keeps the stamp taken here, so reads of an unchanged file skip the header check.
SERFile::SERFile(const std::filesystem::path& url) : url_(url) {
    fd_ = openForReading(url);
    if (fd_ < 0) throw FennikError(L("Datei nicht lesbar: %@", url.string()));

    // A FIFO, a device or a folder has no frames to map.
    checkedStamp_ = regularFileStamp(fd_);
    if (!checkedStamp_ || checkedStamp_->size < headerSize) {
        ::close(fd_);
        throw FennikError(L("Keine gültige SER-Datei (zu kurz)"));
    }
    fileSize_ = checkedStamp_->size;

    void* map = ::mmap(nullptr, static_cast<size_t>(fileSize_), PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED || map == nullptr) {
        ::close(fd_);
        throw FennikError(L("mmap fehlgeschlagen"));
    }
    base_ = static_cast<const std::byte*>(map);

    auto release = [this] {
        ::munmap(const_cast<std::byte*>(base_), static_cast<size_t>(fileSize_));
        ::close(fd_);
    };

    const HeaderLayout layout = headerLayout(base_);
    if (!layout.isSER()) {
        release();
        throw FennikError(L("Keine SER-Datei (ID '%@')", layout.id));
    }
    if (!layout.valid()) {
        release();
        throw FennikError(L("Ungültiger SER-Header"));
    }
    color_ = layout.color;
    width_ = static_cast<int>(layout.width);
    height_ = static_cast<int>(layout.height);
    bitDepth_ = static_cast<int>(layout.depth);
    bytesPerSample_ = static_cast<int>(layout.bytesPerSample());

    // This counts planes, not channels. An RGGB 640 × 480 capture at 12 bits takes 1 × 640 × 480 ×
    // 2 = 614,400 bytes per frame, and an RGB one three times that. A missing product is rejected
    // as a bad header.
    auto bytes = checkedProduct({planes(color_), layout.width, layout.height, bytesPerSample_});
    if (!bytes) {
        release();
        throw FennikError(L("Ungültiger SER-Header"));
    }
    frameByteCount_ = *bytes;

    // The header count is trusted only up to the whole frames present: 1000 claimed with 998
    // present gives 998. A count of zero or less uses what the file holds, and the division drops
    // a partial last frame.
    int64_t headerCount = readI32(base_ + 38);
    int64_t available = (fileSize_ - headerSize) / frameByteCount_;
    int64_t count = headerCount > 0 ? std::min(headerCount, available) : available;
    frameCount_ = static_cast<int>(std::min<int64_t>(count, INT_MAX));

    observer_ = headerText(field(base_, 42, 40));
    instrument_ = headerText(field(base_, 82, 40));
    telescope_ = headerText(field(base_, 122, 40));

    int64_t startTicks = readI64(base_ + 170);
    if (startTicks > 0) startDateUTC_ = dateFromTicks(startTicks);

    // Time stamps only when the header count is exact and the whole trailer
    // is in the file. frameCount × frameByteCount ≤ fileSize, so the sum
    // cannot overflow.
    if (frameCount_ == headerCount) {
        // The trailer is 8 bytes per frame, right after the last frame. It is read only when
        // rangeFits accepts that span within the file.
        int64_t trailerStart = headerSize + static_cast<int64_t>(frameCount_) * frameByteCount_;
        if (rangeFits(trailerStart, 8 * headerCount, fileSize_)) frameTimestampsUTC_ = readTrailer(trailerStart);
    }
}

// previous starts at the 1990 bound, so the first kept stamp must fall on or after it. Skipped
// zero ticks leave previous unchanged. A trailer of only zeros gives an empty list, not nothing.
std::optional<std::vector<Date>> SERFile::readTrailer(int64_t trailerStart) const {
    // A header that counts fewer frames than the file holds puts the
    // following frame's pixels where the trailer should be: the times are
    // kept only when every one lies in the years 1990 … 2200 and none goes
    // back in time. Ticks of zero or less (no time taken) are skipped.
    constexpr auto ticksAt = [](std::chrono::year year) {
        const auto days = std::chrono::sys_days{year / std::chrono::January / 1}.time_since_epoch().count();
        return unixEpochTicks + static_cast<int64_t>(days) * 86'400 * 10'000'000;
    };
    constexpr int64_t firstTicks = ticksAt(std::chrono::year{1990});
    // 2201 is used so that all of 2200 stays below the excluded end.
    constexpr int64_t endTicks = ticksAt(std::chrono::year{2201});

    std::vector<Date> stamps;
    stamps.reserve(static_cast<size_t>(frameCount_));
    int64_t previous = firstTicks;
    for (int64_t i = 0; i < frameCount_; ++i) {
        const int64_t ticks = readI64(base_ + trailerStart + 8 * i);
        if (ticks <= 0) continue;
        if (ticks < previous || ticks >= endTicks) return std::nullopt;
        previous = ticks;
        stamps.push_back(dateFromTicks(ticks));
    }
    return stamps;
}

SERFile::~SERFile() {
    if (base_) ::munmap(const_cast<std::byte*>(base_), static_cast<size_t>(fileSize_));
    if (fd_ >= 0) ::close(fd_);
}

// The check compares planes and bytes per sample, not colour or depth, so a rewrite from RGGB to
// mono, or from 12 to 16 bits, still holds. The header is read outside the lock, so two threads
// that see a new stamp may both read it; the later store wins.
bool SERFile::layoutHolds(const FileStamp& now) {
    {
        std::lock_guard guard(stampLock_);
        if (checkedStamp_ == now) return layoutHolds_;
    }
    std::byte header[headerSize];
    bool holds = preadAll(fd_, header, headerSize, 0);
    if (holds) {
        const HeaderLayout layout = headerLayout(header);
        holds = layout.isSER() && layout.valid() && layout.width == width_ && layout.height == height_ &&
                planes(layout.color) == planes(color_) && layout.bytesPerSample() == bytesPerSample_;
    }
    std::lock_guard guard(stampLock_);
    checkedStamp_ = now;
    layoutHolds_ = holds;
    return holds;
}

// The buffer is always filled to frameByteCount bytes. Whatever could not be read is zeroed, and
// all of it is zeroed for a bad index, a missing stamp or a changed layout. Only a complete read
// returns true.
bool SERFile::readFrame(int index, void* buffer) {
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t total = static_cast<size_t>(frameByteCount_);
    size_t done = 0;
    const std::optional<FileStamp> now = regularFileStamp(fd_);
    if (index >= 0 && index < frameCount_ && now && layoutHolds(*now)) {
        // Frame 2 of a 614,400-byte layout starts at 178 + 2 × 614,400 = 1,228,978.
        off_t offset = static_cast<off_t>(headerSize + static_cast<int64_t>(index) * frameByteCount_);
        done = static_cast<size_t>(preadRange(fd_, out, static_cast<int64_t>(total), offset).bytesRead);
    }
    if (done < total) std::memset(out + done, 0, total - done);
    return done == total;
}

// Both the mapping and the descriptor are advised, because frames are read through the descriptor
// while guessBigEndian reads the mapping.
void SERFile::adviseSequential() {
    ::madvise(const_cast<std::byte*>(base_), static_cast<size_t>(fileSize_), MADV_SEQUENTIAL);
    ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
}

// The result is false unless samples are two bytes and there is a frame. Above 400 rows, one row
// in height / 400 is sampled (for 1000 rows, every second row). In each sampled row, sample k is
// compared with sample k + 2, both as stored and byte-swapped. Big-endian wins only when the
// swapped differences sum to under a quarter of the native ones.
bool SERFile::guessBigEndian(const SERFile& file) {
    if (file.bytesPerSample_ != 2 || file.frameCount_ < 1) return false;
    const int64_t n = static_cast<int64_t>(planes(file.color_)) * file.width_;
    const int step = file.height_ < 401 ? 1 : file.height_ / 400;
    double native = 0;
    double swapped = 0;
    // A frame whose samples two apart are all alike (black, flat) shows
    // nothing to judge by.
    const auto shows = [&](int64_t frame) {
        const std::byte* data = file.base_ + headerSize + frame * file.frameByteCount_;
        native = 0;
        swapped = 0;
        for (int64_t row = 0; row < file.height_; row += step) {
            const auto* p = reinterpret_cast<const uint8_t*>(data + row * n * 2);
            for (int64_t k = 0; k + 2 < n; ++k) {
                const uint8_t* a = p + 2 * k;
                const uint8_t* b = p + 2 * (k + 2);
                int le = static_cast<int>(a[0] | (a[1] << 8)) - static_cast<int>(b[0] | (b[1] << 8));
                int be = static_cast<int>((a[0] << 8) | a[1]) - static_cast<int>((b[0] << 8) | b[1]);
                native += std::abs(le);
                swapped += std::abs(be);
            }
        }
        return native > 0 || swapped > 0;
    };
    // native and swapped hold the sums of the frame that shows judged last. When no frame shows
    // anything, the result is false.
    return frameNearestMiddle(file.frameCount_, shows) && swapped * 4 < native;
}

} // namespace fennik
