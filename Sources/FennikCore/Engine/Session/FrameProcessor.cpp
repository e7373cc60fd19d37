/*
 * Loads frames of a capture onto the compute context. Raw bytes come either from a
 * FramePrefetcher, whose reader thread fills a ring of buffers, or from a synchronous read into
 * the processor's one raw buffer. encodeLoad then encodes the loadFrame launch and, when the
 * provider supplies a derotation record, the derotate launch, blit copies and binning launches.
 * The prefetcher and its taker share a mutex-guarded free list and ready queue, paced by two
 * counting semaphores. A taken buffer rides in a RawLease to the command buffer's completion
 * handler, which hands it back through recycle.
 */
#include "Engine/Session/FrameProcessor.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/IOStats.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Calibration.hpp"
#include "Files/FrameSource.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <system_error>

namespace fennik {

namespace {

// Reads one frame into `buffer`; never throws. Answers whether the whole
// frame was read. Whatever could not be read is zero (the sources promise
// that for a short read; a source that throws gets its frame zeroed here).
// Only a frame read whole counts its bytes in IOStats: the sources do not
// say how much of a failed read arrived. With `lost`, the frame's lost rows
// go there (none for a frame not read whole).
bool readInto(FrameSource& source, int frame, Buffer& buffer, int64_t frameBytes,
              std::vector<RowBand>* lost = nullptr) {
    // The count to zero is capped by both the buffer length and the frame size, and a negative
    // frame size gives 0; e.g. a 6,000,000-byte frame in a 6,000,016-byte buffer zeroes 6,000,000
    // bytes.
    const size_t n = std::min(buffer.length(), static_cast<size_t>(std::max<int64_t>(frameBytes, 0)));
    bool delivered = false;
    std::vector<RowBand> filled;
    try {
        delivered = lost ? source.readFrameNotingFilledRows(frame, buffer.contents(), filled)
                         : source.readFrame(frame, buffer.contents());
    } catch (...) {
        // The throwing source may have written part of the frame, so zeroing here keeps unread
        // bytes zero; `delivered` stays false.
        std::memset(buffer.contents(), 0, n);
    }
    if (delivered) IOStats::add(frameBytes);
    if (lost) {
        lost->clear();
        // The scan covers `n` bytes over the source's height, so a buffer shorter than the frame
        // shortens each row lostRowsOf checks.
        if (delivered)
            *lost = lostRowsOf(static_cast<const std::byte*>(buffer.contents()), static_cast<int64_t>(n),
                               source.height(), filled);
    }
    return delivered;
}

// Whether `count` bytes from `p` are all zero; stops at the first block
// that is not.
bool allZero(const std::byte* p, size_t count) {
    // Each 64-byte block is OR-ed without a branch inside it, and the block is tested once at its
    // end.
    constexpr size_t block = 64;
    size_t i = 0;
    for (; i + block <= count; i += block) {
        unsigned char any = 0;
        for (size_t k = 0; k < block; ++k) any |= static_cast<unsigned char>(p[i + k]);
        if (any != 0) return false;
    }
    // The tail shorter than one block; e.g. count 200 leaves 8 bytes after three blocks.
    unsigned char any = 0;
    for (; i < count; ++i) any |= static_cast<unsigned char>(p[i]);
    return any == 0;
}

// The product of `factors` as a size_t; throws when checkedProduct gives nothing or the product
// exceeds half of size_t's range. E.g. 4096 × 4096 × 3 × 4 = 201,326,592 passes.
size_t checkedBytes(std::initializer_list<int64_t> factors) {
    auto n = checkedProduct(factors);
    if (!n || static_cast<uint64_t>(*n) > std::numeric_limits<size_t>::max() / 2)
        throw std::length_error("frame buffer size out of range");
    return static_cast<size_t>(*n);
}

// A float buffer of `count` values, at least one.
BufferRef floats(size_t count) { return Buffer::make(checkedBytes({static_cast<int64_t>(std::max<size_t>(count, 1)), 4})); }

// Kernel parameters are 32-bit: negative values become 0, values above 4,294,967,295 become that
// maximum.
uint32_t u32(int64_t v) {
    return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}

// A read-ahead buffer lent to one command buffer: it goes back to its ring
// when the command buffer completes, or when the command buffer is dropped
// without ever running, whichever comes first.
class RawLease {
public:
    // Holding the prefetcher by shared_ptr keeps the ring alive while the buffer is in flight,
    // even after stopPrefetch dropped the loader's reference.
    RawLease(std::shared_ptr<FramePrefetcher> owner, BufferRef buffer)
        : owner_(std::move(owner)), buffer_(std::move(buffer)) {}
    // Runs when the completion handler holding the lease is destroyed, which is how a command
    // buffer dropped unrun still returns its buffer.
    ~RawLease() { giveBack(); }
    RawLease(const RawLease&) = delete;
    RawLease& operator=(const RawLease&) = delete;

    // The lock and the resets make a second call a no-op, so the handler and the destructor
    // together return the buffer once.
    void giveBack() {
        std::lock_guard guard(lock_);
        if (owner_ && buffer_) owner_->recycle(std::move(buffer_));
        buffer_.reset();
        owner_.reset();
    }

private:
    std::mutex lock_;
    std::shared_ptr<FramePrefetcher> owner_;
    BufferRef buffer_;
};

} // namespace

// MARK: FramePrefetcher

FramePrefetcher::FramePrefetcher(std::shared_ptr<FrameSource> source, std::vector<int> frames, int depth,
                                 size_t bufferBytes, bool noteLostRows)
    : freeSlots_(std::max(depth, 1)), frames_(std::move(frames)), depth_(std::max(depth, 1)),
      noteLostRows_(noteLostRows), source_(std::move(source)) {
    // freeSlots_ starts at depth_, matching the number of buffers put on the free list here.
    freeList_.reserve(static_cast<size_t>(depth_));
    for (int i = 0; i < depth_; ++i) freeList_.push_back(Buffer::make(std::max<size_t>(bufferBytes, 16)));
}

std::shared_ptr<FramePrefetcher> FramePrefetcher::start(std::shared_ptr<FrameSource> source, std::vector<int> frames,
                                                        int depth, size_t bufferBytes, bool noteLostRows) {
    // Made with `new` because the constructor is private and std::make_shared cannot reach it.
    std::shared_ptr<FramePrefetcher> p(
        new FramePrefetcher(std::move(source), std::move(frames), depth, bufferBytes, noteLostRows));
    // The thread only ever sees the object through `this`: the object's
    // destructor joins it before anything of the object goes away.
    p->reader_ = std::thread([raw = p.get()] { raw->run(); });
    return p;
}

FramePrefetcher::~FramePrefetcher() {
    // Cancel comes first: a reader blocked on freeSlots_ wakes only through cancel's release, and
    // join would otherwise wait on it.
    cancel();
    join();
}

void FramePrefetcher::run() {
    const int64_t frameBytes = source_->frameByteCount();
    for (int frame : frames_) {
        // Waits for a recycled buffer; cancel's extra release also ends this wait.
        freeSlots_.acquire();
        BufferRef buffer;
        {
            std::lock_guard guard(lock_);
            // After cancel the reader stops here; the free list can be empty when the release came
            // from cancel rather than recycle.
            if (cancelled_ || freeList_.empty()) return;
            buffer = std::move(freeList_.back());
            freeList_.pop_back();
        }
        std::vector<RowBand> lost;
        const bool delivered = readInto(*source_, frame, *buffer, frameBytes, noteLostRows_ ? &lost : nullptr);
        {
            std::lock_guard guard(lock_);
            ready_.push_back({frame, std::move(buffer), delivered, std::move(lost)});
        }
        // Released after the push, so a taker that passes acquire always finds the entry in
        // ready_.
        readySlots_.release();
    }
}

BufferRef FramePrefetcher::take(int frame, bool* delivered, std::vector<RowBand>* lost) {
    {
        std::lock_guard guard(lock_);
        // A frame out of list order returns null without consuming, so the loader reads it
        // synchronously and the list stays where it was.
        if (cancelled_ || consumed_ >= static_cast<int64_t>(frames_.size()) ||
            frames_[static_cast<size_t>(consumed_)] != frame)
            return nullptr;
        // Counted before the wait, under the lock, so a second take for the same frame is refused.
        ++consumed_;
    }
    // The reader fills the list in order, so the oldest ready buffer is this
    // frame's.
    readySlots_.acquire();
    std::lock_guard guard(lock_);
    // Each readySlots_ release follows one push, so after acquire ready_ has a front entry, the
    // one for this frame.
    BufferRef buffer = std::move(ready_.front().buffer);
    if (delivered) *delivered = ready_.front().delivered;
    if (lost) *lost = std::move(ready_.front().lost);
    ready_.pop_front();
    return buffer;
}

void FramePrefetcher::recycle(BufferRef buffer) {
    if (!buffer) return;
    {
        std::lock_guard guard(lock_);
        freeList_.push_back(std::move(buffer));
    }
    // Released after the push so the reader's acquire finds a buffer on the list.
    freeSlots_.release();
}

void FramePrefetcher::cancel() {
    {
        std::lock_guard guard(lock_);
        cancelled_ = true;
    }
    // One release suffices to wake a reader blocked in acquire; it then sees cancelled_ under the
    // lock.
    freeSlots_.release();
}

void FramePrefetcher::join() {
    // joinLock_ serialises join calls from stopPrefetch and the destructor, as std::thread::join
    // may not run twice at once.
    std::lock_guard guard(joinLock_);
    if (reader_.joinable()) reader_.join();
}

int64_t FramePrefetcher::consumed() const {
    std::lock_guard guard(lock_);
    return consumed_;
}

size_t FramePrefetcher::readyCount() const {
    std::lock_guard guard(lock_);
    return ready_.size();
}

bool FramePrefetcher::cancelled() const {
    std::lock_guard guard(lock_);
    return cancelled_;
}

// MARK: FrameProcessor

int64_t FrameProcessor::analysisFactor(int64_t width, int64_t height) {
    // E.g. 4096 × 3000 gives side 4096 and (4096 + 1023) / 1024 = 4; 1024 gives 1, 1025 gives 2,
    // zero sizes give 1.
    const int64_t side = std::max<int64_t>({width, height, 0});
    return std::max<int64_t>(1, (side + 1023) / 1024);
}

FrameProcessor::Layout FrameProcessor::layoutOf(const FrameSource& source, int64_t noiseRobust) {
    Layout z;
    z.width = std::max(source.width(), 0);
    z.height = std::max(source.height(), 0);
    z.color = source.effectiveColor();
    z.channels = channelCount(z.color);
    z.rawPlanes = planes(z.color);
    z.qFactor = std::max<int64_t>(1, noiseRobust);
    z.aFactor = analysisFactor(z.width, z.height);
    // Integer division drops the remainder columns and rows; e.g. width 1000 with qFactor 3 gives
    // qW 333. A result of 0 still gets a one-float buffer through floats.
    z.qW = z.width / z.qFactor;
    z.qH = z.height / z.qFactor;
    z.aW = z.width / z.aFactor;
    z.aH = z.height / z.aFactor;
    // Any sample size other than 1 byte is taken as 2. E.g. 1920 × 1080 RGB at 2 bytes needs
    // 12,441,600 bytes, and rawBytes is the largest of that, frameByteCount and 16.
    const int64_t sampleBytes = source.bytesPerSample() == 1 ? 1 : 2;
    // What the kernels read of the layout, and what the source writes.
    z.rawBytes = std::max<size_t>({checkedBytes({z.width, z.height, z.rawPlanes, sampleBytes}),
                                   static_cast<size_t>(std::max<int64_t>(source.frameByteCount(), 0)), 16});
    return z;
}

uint64_t FrameProcessor::bytesHeld(const Layout& z, const Calibration* calibration, int readAhead, bool derotated) {
    const auto n = [](int64_t v) { return static_cast<uint64_t>(std::max<int64_t>(v, 0)); };
    const uint64_t pixels = saturatingProduct({n(z.width), n(z.height)});
    // img, luma, cal; qBin and qImg; aBin.
    uint64_t floatCount = saturatingSum(saturatingProduct({pixels, n(z.channels) + 1 + n(z.rawPlanes)}),
                                        saturatingSum(saturatingProduct({n(z.qW), n(z.qH), 2}),
                                                      saturatingProduct({n(z.aW), n(z.aH)})));
    // The derotation's image and luma.
    if (derotated) floatCount = saturatingSum(floatCount, saturatingProduct({pixels, n(z.channels) + 1}));
    // Raw buffers are readAhead + 1: the ring plus the synchronous raw buffer. E.g. mono 8-bit
    // 1000 × 1000, qFactor 1, aFactor 1, readAhead 4: 6,000,000 floats (24,000,000 bytes) plus
    // 5,000,000 raw bytes.
    uint64_t bytes = saturatingSum(saturatingProduct({floatCount, sizeof(float)}),
                                   saturatingProduct({z.rawBytes, static_cast<uint64_t>(std::max(readAhead, 0)) + 1}));
    // The same fit test the constructor uses to keep a calibration; each sample costs two floats
    // and one byte.
    if (calibration && calibration->fits(z.width, z.height, z.rawPlanes)) {
        const uint64_t samples = n(calibration->sampleCount());
        bytes = saturatingSum(bytes, saturatingProduct({samples, 2 * sizeof(float) + 1}));  // dark, flat, bad pixels
    }
    return bytes;
}

FrameProcessor::FrameProcessor(std::shared_ptr<ComputeContext> ctx, std::shared_ptr<FrameSource> ser,
                               int64_t noiseRobust, std::shared_ptr<const Calibration> calibration,
                               DebayerMethod debayer)
    : ctx_(std::move(ctx)), ser_(std::move(ser)) {
    if (!ctx_ || !ser_) throw std::invalid_argument("frame processor without context or source");
    // The layout must exist before makeBuffers, which sizes everything from it.
    z_ = layoutOf(*ser_, noiseRobust);
    makeBuffers();
    if (calibration && calibration->fits(z_.width, z_.height, z_.rawPlanes)) calibration_ = std::move(calibration);
    debayerMethod_ = kernelValue(debayer);

    // An absent or empty master becomes a 16-byte placeholder so every binding slot of loadFrame
    // has a buffer; the use flags of unpackParams tell the kernel to ignore it.
    auto master = [](const auto& array) -> BufferRef {
        if (!array || array->empty()) return Buffer::make(16);
        return Buffer::make(array->data(), array->size() * sizeof((*array)[0]));
    };
    darkBuf_ = calibration_ ? master(calibration_->dark()) : Buffer::make(16);
    flatBuf_ = calibration_ ? master(calibration_->flat()) : Buffer::make(16);
    badBuf_ = calibration_ ? master(calibration_->badPixels()) : Buffer::make(16);
}

// The working buffers of the layout; the raw buffer of loads without
// read-ahead is made at the first such load.
void FrameProcessor::makeBuffers() {
    const size_t pixels = checkedBytes({z_.width, z_.height});
    img_ = floats(checkedBytes({z_.width, z_.height, z_.channels}));
    luma_ = floats(pixels);
    qBin_ = floats(checkedBytes({z_.qW, z_.qH}));
    qImg_ = floats(checkedBytes({z_.qW, z_.qH}));
    aBin_ = floats(checkedBytes({z_.aW, z_.aH}));
    // Sized by rawPlanes, not channels, since it holds calibrated raw samples.
    cal_ = floats(checkedBytes({z_.width, z_.height, z_.rawPlanes}));
}

FrameProcessor::FrameProcessor(std::shared_ptr<ComputeContext> ctx, std::shared_ptr<FrameSource> ser, const Layout& layout)
    : ctx_(std::move(ctx)), ser_(std::move(ser)), z_(layout) {
    makeBuffers();
}

FrameProcessor::~FrameProcessor() { stopPrefetch(); }

std::shared_ptr<FrameProcessor> FrameProcessor::twin() const {
    // The calibration's masters are only read: the twin shares them.
    // The layout is this processor's own, whatever the source's colour
    // override says by now.
    std::shared_ptr<FrameProcessor> made(new FrameProcessor(ctx_, ser_, z_));
    // The masters are shared, not copied; the twin has no raw buffer, read-ahead or lost rows yet
    // and makes its raw buffer at its first synchronous load.
    made->calibration_ = calibration_;
    made->darkBuf_ = darkBuf_;
    made->flatBuf_ = flatBuf_;
    made->badBuf_ = badBuf_;
    made->debayerMethod_ = debayerMethod_;
    made->derotation_ = derotation_;
    made->notesLostRows_ = notesLostRows_;
    return made;
}

uint64_t FrameProcessor::bytesHeld(int depth) const {
    // No calibration is passed since twins share the masters; a non-empty provider counts imgD and
    // lumaD.
    return bytesHeld(z_, nullptr, depth, static_cast<bool>(derotation_));
}

void FrameProcessor::detachSharedImage() {
    // Another holder keeps the old buffer; this processor's next load writes into the fresh one.
    if (img_.use_count() > 1) img_ = floats(checkedBytes({z_.width, z_.height, z_.channels}));
}

const BufferRef& FrameProcessor::imgD() {
    // Made only on a derotated load, so processors without derotation never allocate them.
    if (!imgD_) imgD_ = floats(checkedBytes({z_.width, z_.height, z_.channels}));
    return imgD_;
}

const BufferRef& FrameProcessor::lumaD() {
    if (!lumaD_) lumaD_ = floats(checkedBytes({z_.width, z_.height}));
    return lumaD_;
}

UnpackParams FrameProcessor::unpackParams() const {
    UnpackParams p{};
    p.width = u32(z_.width);
    p.height = u32(z_.height);
    p.bytesPerSample = ser_->bytesPerSample() == 1 ? 1 : 2;
    // The Bayer pattern's pair gives the red sample's x and y.
    if (auto red = bayerPattern(z_.color)) {
        p.colorMode = colorModeBayer;
        p.rx = red->first;
        p.ry = red->second;
    } else if (z_.color == SERColor::rgb) {
        p.colorMode = colorModeRGB;
    } else if (z_.color == SERColor::bgr) {
        p.colorMode = colorModeBGR;
    } else {
        p.colorMode = colorModeMono;  // mono and the CMY mosaics
    }
    p.bigEndian = ser_->bigEndianSamples() ? 1 : 0;
    // Maps the full sample range to 0…1; e.g. 65535 at 2 bytes becomes 1.0.
    p.scale = p.bytesPerSample == 1 ? 1.0f / 255.0f : 1.0f / 65535.0f;
    // Without a kept calibration all three flags are 0 and the kernel sees only placeholder
    // buffers.
    p.useDark = calibration_ && calibration_->dark() ? 1 : 0;
    p.useFlat = calibration_ && calibration_->flat() ? 1 : 0;
    p.useBad = calibration_ && calibration_->badPixels() ? 1 : 0;
    p.debayer = debayerMethod_;
    return p;
}

bool FrameProcessor::encodeLoad(const CommandBufferRef& commandBuffer, int frame, bool quality, bool analysis,
                                LoadedImages images) {
    if (!commandBuffer) throw std::invalid_argument("encodeLoad without a command buffer");
    if (commandBuffer->status() != CommandBuffer::Status::notEnqueued)
        throw std::logic_error("encodeLoad into a command buffer that has been committed");

    // 1. Raw bytes: the read-ahead buffer of this frame, else a synchronous read.
    BufferRef rawBuffer;
    bool delivered = false;
    // Cleared so that a load which does not note lost rows leaves lostRows() empty.
    lostRows_.clear();
    if (prefetcher_) {
        // A null result (frame not next, list used up, cancelled) falls through to the synchronous
        // read.
        if (BufferRef taken = prefetcher_->take(frame, &delivered, &lostRows_)) {
            // Shared between the handler and nobody else: if the command buffer is dropped unrun,
            // destroying the handler destroys the lease, which returns the buffer.
            auto lease = std::make_shared<RawLease>(prefetcher_, taken);
            commandBuffer->addCompletedHandler([lease](CommandBuffer&) { lease->giveBack(); });
            rawBuffer = std::move(taken);
        }
    }
    if (!rawBuffer) {
        // A still-live earlier command buffer reads raw_; waiting on one never enqueued would
        // never end, hence the throw.
        if (CommandBufferRef busy = rawBusy_.lock()) {
            if (busy->status() == CommandBuffer::Status::notEnqueued)
                throw std::logic_error("a load waits in a command buffer that has not been committed");
            busy->waitUntilCompleted();
        }
        if (!raw_) raw_ = Buffer::make(z_.rawBytes);
        delivered = readInto(*ser_, frame, *raw_, ser_->frameByteCount(), notesLostRows_ ? &lostRows_ : nullptr);
        // Recorded weakly, so the next synchronous load waits for this command buffer only while
        // it exists.
        rawBusy_ = commandBuffer;
        rawBuffer = raw_;
    }

    const ComputeContext& ctx = *ctx_;
    std::optional<DerotGPUParams> turn = derotation_ ? derotation_(frame) : std::nullopt;
    if (turn) {
        // Overwritten so the derotate launch always matches this processor's buffers.
        turn->width = u32(z_.width);
        turn->height = u32(z_.height);
        turn->channels = u32(z_.channels);
    }

    // 2. Calibration, unpacking and, without derotation, the reduced images:
    // one launch.
    LoadParams load{};
    load.unpack = unpackParams();
    load.qFactor = u32(z_.qFactor);
    load.qWidth = u32(z_.qW);
    load.qHeight = u32(z_.qH);
    load.aFactor = u32(z_.aFactor);
    load.aWidth = u32(z_.aW);
    load.aHeight = u32(z_.aH);
    // With derotation the reduced images are left out of loadFrame and made after the turn, from
    // the turned luma.
    load.quality = quality && !turn ? 1 : 0;
    load.analysis = analysis && !turn ? 1 : 0;
    // The derotation turns img and luma, and the reduced images come from them.
    load.images = images == LoadedImages::all || turn ? 1 : images == LoadedImages::luma ? 2 : 0;
    auto enc = commandBuffer->makeComputeEncoder();
    // These slot numbers must match the loadFrame kernel's bindings.
    enc.setBuffer(rawBuffer, 0);
    enc.setBuffer(cal_, 1);
    enc.setBuffer(darkBuf_, 2);
    enc.setBuffer(flatBuf_, 3);
    enc.setBuffer(badBuf_, 4);
    enc.setBuffer(img_, 5);
    enc.setBuffer(luma_, 6);
    enc.setBuffer(qBin_, 7);
    enc.setBuffer(qImg_, 8);
    enc.setBuffer(aBin_, 9);
    enc.setBytes(load, 10);
    ctx.dispatchGrid(enc, "loadFrame", z_.width, z_.height);
    if (!turn) {
        enc.endEncoding();
        return delivered;
    }

    // 3. Derotation into imgD and lumaD, copied back over img and luma.
    enc.setBuffer(img_, 0);
    enc.setBuffer(luma_, 1);
    enc.setBuffer(imgD(), 2);
    enc.setBuffer(lumaD(), 3);
    enc.setBytes(*turn, 4);
    ctx.dispatchGrid(enc, "derotate", z_.width, z_.height);
    enc.endEncoding();
    // The compute encoder is ended before the blit, and the copies put the turned images back
    // where later kernels and callers read img and luma.
    auto blit = commandBuffer->makeBlitEncoder();
    blit.copy(imgD_, 0, img_, 0, img_->length());
    blit.copy(lumaD_, 0, luma_, 0, luma_->length());
    blit.endEncoding();
    enc = commandBuffer->makeComputeEncoder();

    // 4. Quality image, from the turned luma.
    if (quality) {
        // binImage writes qBin and laplacianSq reads it next in the same encoder, so their order
        // here matters.
        const BinParams bin{u32(z_.width), u32(z_.height), u32(z_.qFactor), u32(z_.qW), u32(z_.qH)};
        enc.setBuffer(luma_, 0);
        enc.setBuffer(qBin_, 1);
        enc.setBytes(bin, 2);
        ctx.dispatchGrid(enc, "binImage", z_.qW, z_.qH);
        const LaplacianParams lap{u32(z_.qW), u32(z_.qH)};
        enc.setBuffer(qBin_, 0);
        enc.setBuffer(qImg_, 1);
        enc.setBytes(lap, 2);
        ctx.dispatchGrid(enc, "laplacianSq", z_.qW, z_.qH);
    }

    // 5. Analysis image, from the turned luma.
    if (analysis) {
        const BinParams bin{u32(z_.width), u32(z_.height), u32(z_.aFactor), u32(z_.aW), u32(z_.aH)};
        enc.setBuffer(luma_, 0);
        enc.setBuffer(aBin_, 1);
        enc.setBytes(bin, 2);
        ctx.dispatchGrid(enc, "binImage", z_.aW, z_.aH);
    }
    enc.endEncoding();
    return delivered;
}

std::vector<RowBand> lostRowsOf(const std::byte* frame, int64_t frameBytes, int64_t height,
                                const std::vector<RowBand>& filled) {
    std::vector<RowBand> bands;
    // No height, or fewer bytes than rows, gives no bands.
    if (height < 1 || frameBytes < height) return bands;
    // Truncated row length; e.g. 1001 bytes over 10 rows gives rows of 100 bytes and the last byte
    // is never checked.
    const size_t rowBytes = static_cast<size_t>(frameBytes / height);
    const auto rows = static_cast<int32_t>(std::min<int64_t>(height, std::numeric_limits<int32_t>::max()));
    std::vector<char> lost(static_cast<size_t>(rows), 0);
    for (const RowBand& band : filled)
        for (int32_t y = std::max(band.begin, 0); y < std::min(band.end, rows); ++y) lost[static_cast<size_t>(y)] = 1;
    for (int32_t y = 0; y < rows; ++y)
        if (!lost[static_cast<size_t>(y)]) lost[static_cast<size_t>(y)] = allZero(frame + size_t(y) * rowBytes, rowBytes);
    for (int32_t y = 0; y < rows; ++y) {
        if (!lost[static_cast<size_t>(y)]) continue;
        // Consecutive lost rows grow the last band; e.g. rows 3, 4, 5 and 9 give bands 3–6 and
        // 9–10.
        if (!bands.empty() && bands.back().end == y)
            ++bands.back().end;
        else
            bands.push_back({y, y + 1});
    }
    return bands;
}

FennikError frameNoLongerReadable(int64_t frame) {
    return FennikError(L("Frame %@ nicht mehr lesbar", intText(frame + 1)));
}

void FrameProcessor::prefetch(std::vector<int> frames, int depth) {
    // The old reader has ended before a new one starts, so two threads never read for this
    // processor.
    stopPrefetch();
    if (frames.empty()) return;
    try {
        prefetcher_ = FramePrefetcher::start(ser_, std::move(frames), depth, z_.rawBytes, notesLostRows_);
    } catch (const std::system_error&) {
        prefetcher_.reset();  // no thread to spare: loads read synchronously
    }
}

void FrameProcessor::stopPrefetch() {
    if (!prefetcher_) return;
    // Buffers still in leases keep the prefetcher object alive after the reset; only its thread is
    // gone.
    prefetcher_->cancel();
    prefetcher_->join();
    prefetcher_.reset();
}

} // namespace fennik
