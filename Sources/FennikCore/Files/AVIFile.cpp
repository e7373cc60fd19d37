// Files: the frame sources (SER, AVI, folders of FITS, XISF, TIFF, PNG and BMP
// frames, the local cache of network captures) with their metadata, and the
// writers of the result files. Includes Basics only.

#include "Files/AVIFile.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/PositionalRead.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Basics/Text.hpp"
#include "Files/ReadOnlyFile.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <unistd.h>

namespace fennik {

namespace {

uint32_t readU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

int32_t readI32(const uint8_t* p) {
    return static_cast<int32_t>(readU32(p));
}

uint16_t readU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

bool isFourCC(const uint8_t* p, std::string_view code) {
    return std::memcmp(p, code.data(), 4) == 0;
}

// Four bytes as text, invalid UTF-8 replaced.
std::string readFourCC(const uint8_t* p) {
    return decodeUTF8Lossy(std::string_view(reinterpret_cast<const char*>(p), 4));
}

// A frame of stream 0: "00db" (uncompressed) or "00dc".
bool isFrameChunk(const uint8_t* id) {
    return id[0] == '0' && id[1] == '0' && id[2] == 'd' && (id[3] == 'b' || id[3] == 'c');
}

FennikError corrupted(int64_t offset) {
    return FennikError(L("AVI-Datei beschädigt (Offset %@)", intText(offset)));
}

} // namespace

AVIFile::AVIFile(const std::filesystem::path& url) : url_(url) {
    // Opened without blocking, so that a FIFO of that name is refused below
    // instead of waiting for a writer.
    fd_ = openForReading(url);
    if (fd_ < 0) throw FennikError(L("Datei kann nicht geöffnet werden: %@", url.filename().string()));
    try {
        parse();
    } catch (...) {
        ::close(fd_);
        fd_ = -1;
        throw;
    }
}

AVIFile::~AVIFile() {
    if (fd_ >= 0) ::close(fd_);
}

void AVIFile::parse() {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw std::system_error(errno, std::generic_category(), url_.string());
    // Only a regular file has a size to walk.
    if (!S_ISREG(st.st_mode) || st.st_size < 12) throw FennikError(L("Keine AVI-Datei"));
    fileSize_ = static_cast<int64_t>(st.st_size);

    uint8_t head[12];
    readBytes(0, 12, head);
    if (!isFourCC(head, "RIFF") || !isFourCC(head + 8, "AVI ")) throw FennikError(L("Keine AVI-Datei"));
    const uint32_t riffSize = readU32(head + 4);
    const int64_t riffEnd = static_cast<int64_t>(riffSize) + (riffSize & 1) + 8;

    // The first RIFF chunk, then whatever follows it (the "AVIX" parts of
    // files beyond the size one RIFF chunk can describe).
    auto walk = [&] {
        parseChunks(12, std::min(fileSize_, riffEnd), 0);
        parseChunks(riffEnd, fileSize_, 0);
    };
    walk();
    if (!foundFormat_) throw FennikError(L("AVI ohne Videostream"));
    if (framesBeforeFormat_) {
        // Frame chunks came before the stream format, so their sizes could
        // not be judged: walk again now that the frame size is known, rather
        // than holding every chunk seen on the way.
        frameOffsets_.clear();
        walk();
    }
    if (frameOffsets_.empty()) throw FennikError(L("Keine Frames in der AVI-Datei"));

    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    const double duration =
        static_cast<double>(frameOffsets_.size()) * static_cast<double>(microSecPerFrame_) / 1'000'000.0;
    startDateUTC_ = dateFromUnixSeconds(modified - duration);
}

void AVIFile::readBytes(int64_t offset, int64_t length, void* destination) const {
    if (!rangeFits(offset, length, fileSize_)) throw corrupted(offset);
    if (!preadAll(fd_, destination, length, offset)) throw corrupted(offset);
}

void AVIFile::parseChunks(int64_t from, int64_t to, int depth) {
    // A range is never walked beyond the end of the file: a chunk that claims
    // more than the file holds is taken as far as the file goes.
    const int64_t end = std::min(to, fileSize_);
    int64_t p = from;
    while (p >= 0 && rangeFits(p, 8, end)) {
        uint8_t header[8];
        readBytes(p, 8, header);
        const uint32_t size = readU32(header + 4);
        const int64_t data = p + 8;
        // The chunk's data bytes that are in the file.
        const int64_t held = std::min<int64_t>(size, fileSize_ - data);
        const int64_t next = data + size + (size & 1);

        if (isFourCC(header, std::string_view("\0\0\0\0", 4))) return;
        const bool isList = isFourCC(header, "LIST");
        if (isList || isFourCC(header, "RIFF")) {
            if (held >= 4) {
                uint8_t type[4];
                readBytes(data, 4, type);
                const bool descend = isList ? (isFourCC(type, "hdrl") || isFourCC(type, "strl") ||
                                               isFourCC(type, "movi"))
                                            : isFourCC(type, "AVIX");
                if (descend) {
                    if (depth >= maxListDepth) throw corrupted(p);
                    parseChunks(data + 4, next, depth + 1);
                }
            }
        } else if (isFourCC(header, "avih")) {
            if (held >= 4) {
                uint8_t period[4];
                readBytes(data, 4, period);
                microSecPerFrame_ = readU32(period);
            }
        } else if (isFourCC(header, "strh")) {
            isVideoStream_ = false;
            if (held >= 4) {
                uint8_t type[4];
                readBytes(data, 4, type);
                isVideoStream_ = isFourCC(type, "vids") && !foundFormat_;
            }
        } else if (isFourCC(header, "strf")) {
            if (isVideoStream_) takeFormat(p, held);
        } else if (isFrameChunk(header)) {
            addFrame(data, held);
        }
        // Anything else (JUNK, idx1, other streams) is skipped.
        p = next;
    }
}

void AVIFile::takeFormat(int64_t chunkOffset, int64_t dataBytes) {
    // The bitmap header up to its compression field.
    constexpr int64_t used = 20;
    if (dataBytes < used) throw corrupted(chunkOffset);
    uint8_t f[used];
    readBytes(chunkOffset + 8, used, f);
    const int64_t width = readI32(f + 4);
    const int64_t storedHeight = readI32(f + 8);
    const int64_t height = storedHeight < 0 ? -storedHeight : storedHeight;
    const int bitsPerPixel = readU16(f + 14);
    const uint8_t* compression = f + 16;
    if (width < 1 || height < 1 || height > INT_MAX) throw FennikError(L("AVI ohne Videostream"));

    const bool uncompressedRGB = isFourCC(compression, std::string_view("\0\0\0\0", 4));
    const bool grey = isFourCC(compression, "Y800") || isFourCC(compression, "GREY") || isFourCC(compression, "Y8  ");
    int64_t rowBytes = 0;
    if (uncompressedRGB && (bitsPerPixel == 8 || bitsPerPixel == 24)) {
        bytesPerPixel_ = bitsPerPixel / 8;
        color_ = bitsPerPixel == 8 ? SERColor::mono : SERColor::bgr;
        // A positive height means the rows are stored bottom-up; each row is
        // padded to a multiple of four bytes.
        isBottomUp_ = storedHeight > 0;
        rowBytes = bytesPerPixel_ * width;
        rowPadding_ = static_cast<int>((rowBytes + 3) / 4 * 4 - rowBytes);
    } else if (grey && bitsPerPixel == 8) {
        bytesPerPixel_ = 1;
        color_ = SERColor::mono;
        isBottomUp_ = false;
        rowBytes = width;
        rowPadding_ = 0;
    } else {
        const std::string name = uncompressedRGB ? std::string("BI_RGB") : readFourCC(compression);
        throw FennikError(L("Nicht unterstütztes AVI-Format: %@/%@", name, intText(bitsPerPixel)));
    }
    width_ = static_cast<int>(width);
    height_ = static_cast<int>(height);
    // A frame size beyond 64 bits cannot be in the file: no chunk is kept.
    expectedFrameSize_ = checkedProduct({rowBytes + rowPadding_, height}).value_or(INT64_MAX);
    frameByteCount_ = checkedProduct({rowBytes, height}).value_or(INT64_MAX);
    foundFormat_ = true;
    isVideoStream_ = false;
}

void AVIFile::addFrame(int64_t dataOffset, int64_t dataBytes) {
    if (!foundFormat_) {
        framesBeforeFormat_ = true;
        return;
    }
    // A chunk shorter than a stored frame (a cut file) is dropped; a longer
    // one is kept and its first bytes are the frame.
    if (dataBytes >= expectedFrameSize_ && frameOffsets_.size() < static_cast<size_t>(INT_MAX)) {
        frameOffsets_.push_back(dataOffset);
    }
}

bool AVIFile::readFrame(int index, void* buffer) {
    auto* out = static_cast<uint8_t*>(buffer);
    const size_t total = static_cast<size_t>(frameByteCount_);
    if (index < 0 || index >= frameCount()) {
        std::memset(out, 0, total);
        return false;
    }
    const off_t offset = static_cast<off_t>(frameOffsets_[static_cast<size_t>(index)]);

    if (rowPadding_ == 0 && !isBottomUp_) {
        // Stored exactly as delivered: one read straight into the buffer.
        const size_t done = static_cast<size_t>(preadRange(fd_, out, static_cast<int64_t>(total), offset).bytesRead);
        if (done < total) std::memset(out + done, 0, total - done);
        return done == total;
    }

    // Scattered reads: each stored row goes straight to its upright place,
    // the padding after it into a sink. The last row's padding is not read.
    const size_t rows = static_cast<size_t>(height_);
    const size_t rowBytes = static_cast<size_t>(width_) * static_cast<size_t>(bytesPerPixel_);
    const size_t stride = rowBytes + static_cast<size_t>(rowPadding_);
    const size_t wanted = stride * (rows - 1) + rowBytes;
    auto destination = [&](size_t storedRow) {
        return out + (isBottomUp_ ? rows - 1 - storedRow : storedRow) * rowBytes;
    };
    uint8_t sink[4];
    constexpr size_t maxSegments = 512;
    iovec segments[maxSegments];
    size_t done = 0;
    while (done < wanted) {
        size_t count = 0;
        for (size_t at = done; count < maxSegments && at < wanted; ++count) {
            const size_t row = at / stride;
            const size_t within = at % stride;
            if (within < rowBytes) {
                segments[count] = iovec{destination(row) + within, rowBytes - within};
                at += rowBytes - within;
            } else {
                segments[count] = iovec{sink + (within - rowBytes), stride - within};
                at += stride - within;
            }
        }
        ssize_t n = ::preadv(fd_, segments, static_cast<int>(count), offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    if (done < wanted) {
        for (size_t row = done / stride; row < rows; ++row) {
            const size_t start = row * stride;
            const size_t got = done > start ? std::min(done - start, rowBytes) : 0;
            std::memset(destination(row) + got, 0, rowBytes - got);
        }
    }
    return done == wanted;
}

} // namespace fennik
