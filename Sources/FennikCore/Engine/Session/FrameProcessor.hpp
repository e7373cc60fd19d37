#pragma once
// The frame loader: one frame of a capture turned into the engine's working
// images on the compute context, and the read-ahead that fills a ring of raw
// frame buffers on a thread of its own while the kernels run.
//
// A load (encodeLoad) reads the frame's raw bytes, calibrates them
// (calibrateRaw), demosaics or de-interleaves them into the planar image
// `img` and the luma image `luma` (unpackFrame), optionally turns a planet
// back to the reference time (derotate), and on request makes the quality
// image (luma binned by qFactor into `qBin`, its squared Laplacian in `qImg`)
// and the analysis image (luma binned by aFactor into `aBin`). Both reduced
// images come from the (possibly derotated) luma.
//
// Calling order: make a command buffer on the context, encodeLoad, encode
// further kernels that read img, luma, qBin, qImg or aBin, commit, and read
// those buffers on the host only after the command buffer has completed.
// Without read-ahead each command buffer holding a load must be committed (or
// dropped) before the next encodeLoad on the same processor: the next load
// waits for it, because both use the one raw buffer. With read-ahead each
// load holds one buffer of the ring until its command buffer has completed
// (or is dropped unrun): a load while all `depth` buffers sit in command
// buffers that are not committed would wait for ever.
//
// Frames that cannot be read (a short read, an index outside the capture, a
// file of the folder that does not fit it, a reader that throws) are no
// error of the loader: the reader leaves the bytes it could not read zero,
// the load computes on them (so such a frame comes out dark where its bytes
// are missing) and answers that the frame was not delivered. What to do with
// such a frame is the caller's: the analysis leaves it out, the later passes
// stop with frameNoLongerReadable, the display shows it and says so. Only a
// frame read whole adds the source's frameByteCount to IOStats.
//
// The processor takes its colour layout (the source's effectiveColor) when it
// is made: its buffer sizes follow from it. A colour override changed later
// takes effect in the next processor. The byte order (bigEndianSamples) is
// read at every load.
//
// CMY layouts are processed as monochrome: one channel, colour mode 0, their
// one sample per pixel unpacked like a mono frame (channelCount).

#include "Basics/FennikError.hpp"
#include "Compute/Buffer.hpp"
#include "Compute/CommandBuffer.hpp"
#include "Compute/KernelParams.hpp"
#include "Engine/DebayerMethod.hpp"
#include "Engine/DerotationModel.hpp"
#include "Files/FrameSource.hpp"
#include "Files/SERColor.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>
#include <vector>

namespace fennik {

class Calibration;
class ComputeContext;

// Reads a list of frames ahead, in list order, into a ring of raw buffers.
// One reader thread fills free buffers; the loader takes them in list order
// and hands each back (recycle) when the command buffer that read it has
// completed. Cancelling wakes the reader, which then ends at its next check;
// the destructor cancels and waits for the reader, so no thread outlives its
// prefetcher. Shared (std::shared_ptr): the loader and the completion
// handlers of the work in flight keep it alive.
class FramePrefetcher {
public:
    // Starts reading `frames` in order into `depth` (at least 1) buffers of
    // `bufferBytes` bytes (at least 16), with `noteLostRows` each frame's
    // lost rows (lostRowsOf) beside it. Throws std::system_error when the
    // thread cannot be started, std::bad_alloc when the buffers cannot be made.
    static std::shared_ptr<FramePrefetcher> start(std::shared_ptr<FrameSource> source, std::vector<int> frames,
                                                  int depth, size_t bufferBytes, bool noteLostRows = false);

    ~FramePrefetcher();
    FramePrefetcher(const FramePrefetcher&) = delete;
    FramePrefetcher& operator=(const FramePrefetcher&) = delete;

    // The filled buffer of `frame` when it is the next frame of the list
    // (waits until the reader has filled it), with `delivered` (when given)
    // set to whether the whole frame was read into it and `lost` (when
    // given) to its lost rows (empty unless the read-ahead notes them);
    // nothing, and no change, when all frames have been taken, `frame` is
    // not the next one, or the read-ahead was cancelled.
    BufferRef take(int frame, bool* delivered = nullptr, std::vector<RowBand>* lost = nullptr);

    // Returns a taken buffer to the ring. Safe from any thread.
    void recycle(BufferRef buffer);

    // Asks the reader to stop and wakes it; does not wait. Safe from any thread.
    void cancel();
    // Waits until the reader thread has ended (after cancel, or after the
    // last frame). Not from the reader itself.
    void join();

    const std::vector<int>& frames() const { return frames_; }
    int depth() const { return depth_; }
    // Frames of the list taken so far.
    int64_t consumed() const;
    // Filled buffers waiting to be taken.
    size_t readyCount() const;
    bool cancelled() const;

private:
    FramePrefetcher(std::shared_ptr<FrameSource> source, std::vector<int> frames, int depth, size_t bufferBytes,
                    bool noteLostRows);
    void run();

    mutable std::mutex lock_;  // guards freeList_, ready_, cancelled_, consumed_
    std::counting_semaphore<> freeSlots_;
    std::counting_semaphore<> readySlots_{0};
    std::vector<BufferRef> freeList_;
    struct Filled {
        int frame;
        BufferRef buffer;
        bool delivered;  // the whole frame was read
        std::vector<RowBand> lost;
    };
    std::deque<Filled> ready_;
    bool cancelled_ = false;
    const std::vector<int> frames_;
    int64_t consumed_ = 0;
    const int depth_;
    const bool noteLostRows_;
    const std::shared_ptr<FrameSource> source_;
    std::mutex joinLock_;
    std::thread reader_;
};

// Turns frames of one capture into working images. One per pass (two
// alternate in the analysis and local-alignment passes) or per displayed
// frame; shared (std::shared_ptr). Not for use from several threads at once,
// except that its read-ahead runs on a thread of its own.
class FrameProcessor {
public:
    // The per-frame derotation record for a frame number, or nothing for a
    // frame to load without derotation. Installed by the session; called
    // while a load is encoded, on the thread that encodes. The record's
    // width, height and channels are replaced by the processor's own, so
    // that the launch always matches its buffers.
    using DerotationProvider = std::function<std::optional<DerotGPUParams>(int frame)>;

    // Makes every buffer (sizes below). `noiseRobust` is the binning factor of
    // the quality image (values below 1 mean 1). The calibration is kept only
    // when its width, height and planes each equal the frame's (else it is
    // dropped without a message). Throws std::length_error for a frame whose
    // sizes do not fit memory's address range, std::bad_alloc when memory runs out.
    FrameProcessor(std::shared_ptr<ComputeContext> ctx, std::shared_ptr<FrameSource> ser, int64_t noiseRobust,
                   std::shared_ptr<const Calibration> calibration, DebayerMethod debayer);
    // Stops the read-ahead (its thread has ended when this returns).
    ~FrameProcessor();
    FrameProcessor(const FrameProcessor&) = delete;
    FrameProcessor& operator=(const FrameProcessor&) = delete;

    // A new processor like this one, with working buffers of its own: the
    // same context, source, quality binning factor, kept
    // calibration (its masters shared, they are only read), demosaicing
    // method and derotation provider. A frame in flight of a pass loads on
    // one of these. Throws as the constructor does.
    std::shared_ptr<FrameProcessor> twin() const;

    // The bytes of the processor's own buffers with a read-ahead of `depth`
    // raw buffers and the raw buffer of loads without it, the derotation
    // outputs counted when a provider is installed: what each twin costs
    // (the masters are shared).
    uint64_t bytesHeld(int depth) const;

    // The binning factor of the analysis image for a frame size:
    // max(1, ⌈max(width, height) / 1024⌉).
    static int64_t analysisFactor(int64_t width, int64_t height);

    // The sizes of a loader of a source with a binning factor of the quality
    // image (as the constructor takes them).
    struct Layout {
        int64_t width = 0, height = 0;
        SERColor color = SERColor::mono;
        int64_t channels = 1, rawPlanes = 1;
        int64_t qFactor = 1, aFactor = 1;
        int64_t qW = 0, qH = 0, aW = 0, aH = 0;
        size_t rawBytes = 16;
    };
    // Throws std::length_error for a frame whose sizes do not fit memory's
    // address range.
    static Layout layoutOf(const FrameSource& source, int64_t noiseRobust);
    // The bytes a loader of `layout` holds, without making it: its buffers,
    // `readAhead` raw frames read ahead, the masters of `calibration` when it
    // fits the frame, and the derotation's images when `derotated` (the
    // largest value when that does not fit 64 bits).
    static uint64_t bytesHeld(const Layout& layout, const Calibration* calibration, int readAhead, bool derotated);

    const std::shared_ptr<ComputeContext>& ctx() const { return ctx_; }
    const std::shared_ptr<FrameSource>& ser() const { return ser_; }

    int64_t width() const { return z_.width; }
    int64_t height() const { return z_.height; }
    // The colour layout the processor works with (the source's effective
    // layout when the processor was made).
    SERColor color() const { return z_.color; }
    // Planes of the working image: channelCount(color), 1 or 3.
    int64_t channels() const { return z_.channels; }
    // Samples per pixel of the raw frame: planes(color), 1 or 3.
    int64_t rawPlanes() const { return z_.rawPlanes; }
    int64_t qFactor() const { return z_.qFactor; }
    int64_t aFactor() const { return z_.aFactor; }
    int64_t qW() const { return z_.qW; }
    int64_t qH() const { return z_.qH; }
    int64_t aW() const { return z_.aW; }
    int64_t aH() const { return z_.aH; }

    // One raw frame, for loads without a read-ahead buffer: at least the
    // source's frameByteCount and what the kernels read of the layout
    // (width × height × rawPlanes samples), at least 16 bytes. Made at the
    // first such load (null until then): a loader that reads ahead all it
    // loads never needs it.
    const BufferRef& raw() const { return raw_; }
    // Planar working image: channels planes of width × height floats.
    const BufferRef& img() const { return img_; }
    // Luma, width × height floats.
    const BufferRef& luma() const { return luma_; }
    // Luma binned by qFactor, qW × qH floats.
    const BufferRef& qBin() const { return qBin_; }
    // Squared Laplacian of qBin, qW × qH floats (the quality image).
    const BufferRef& qImg() const { return qImg_; }
    // Luma binned by aFactor, aW × aH floats (the analysis image).
    const BufferRef& aBin() const { return aBin_; }
    // Calibrated samples, width × height × rawPlanes floats: the load's
    // scratch for colour layouts (a mono frame is calibrated straight into
    // img, and this buffer is left as it was).
    const BufferRef& cal() const { return cal_; }
    // Bytes of each raw buffer (raw and the read-ahead ring).
    size_t rawBytes() const { return z_.rawBytes; }

    // The kept calibration, or nothing.
    const std::shared_ptr<const Calibration>& calibration() const { return calibration_; }
    // 0 bilinear, 1 Malvar-He-Cutler.
    uint32_t debayerMethod() const { return debayerMethod_; }
    // The method of the next loads (the buffers do not depend on it).
    void setDebayerMethod(DebayerMethod debayer) { debayerMethod_ = kernelValue(debayer); }

    // Installs (or, with an empty function, removes) the derotation provider.
    void setDerotation(DerotationProvider provider) { derotation_ = std::move(provider); }
    const DerotationProvider& derotation() const { return derotation_; }

    // Gives the processor a new planar image (untouched, so it costs memory
    // only once a load writes it) when the current one is also held
    // elsewhere: a loader that hands its image out (the session's frames for
    // display) never writes a load into samples someone still reads.
    void detachSharedImage();

    // The derotation outputs, sized like img and luma, made on first use.
    const BufferRef& imgD();
    const BufferRef& lumaD();

    // Whether loads note the frame's lost rows (lostRows); from the next
    // prefetch on for a read-ahead. Off at first.
    void setNotesLostRows(bool on) { notesLostRows_ = on; }
    bool notesLostRows() const { return notesLostRows_; }
    // The lost rows (lostRowsOf) of the frame of the last load, when loads
    // note them; else empty.
    const std::vector<RowBand>& lostRows() const { return lostRows_; }

    // The record of calibrateRaw and unpackFrame for this processor's layout,
    // the source's current byte order and the kept calibration.
    UnpackParams unpackParams() const;

    // What a load leaves in the working images beside the reduced ones it is
    // asked for.
    enum class LoadedImages {
        // Only the reduced images: img and luma may be left as they were or
        // hold anything afterwards (a mono frame is not written out whole,
        // which saves most of a load's memory traffic).
        reduced,
        // The luma as well; img may be left as it was or hold anything (a
        // mono frame is written once, into the luma, so a loader whose img
        // is never asked for never touches its pages).
        luma,
        // img and luma.
        all,
    };

    // Encodes the load of `frame` into `commandBuffer` (not committed): the
    // read-ahead buffer of the frame when the read-ahead has it next, else a
    // synchronous read into `raw` (after waiting for the last command buffer
    // that reads `raw`). `quality` adds qBin and qImg, `analysis` adds aBin.
    // Answers whether the frame's raw bytes were read whole (false for a
    // short read, an index outside the capture or a reader that threw); the
    // load is encoded either way.
    // `images` says what the load leaves in img and luma (see LoadedImages).
    // Throws std::logic_error when a synchronous load would overwrite `raw`
    // while an earlier load waits in a command buffer that is not committed,
    // or when `commandBuffer` is already committed.
    bool encodeLoad(const CommandBufferRef& commandBuffer, int frame, bool quality, bool analysis,
                    LoadedImages images);
    // The same with LoadedImages::all, or without `images` ::reduced.
    bool encodeLoad(const CommandBufferRef& commandBuffer, int frame, bool quality, bool analysis,
                    bool images = true) {
        return encodeLoad(commandBuffer, frame, quality, analysis, images ? LoadedImages::all : LoadedImages::reduced);
    }

    // Starts reading `frames` ahead in that order into `depth` buffers (the
    // passes ask for 4); replaces a running read-ahead. An empty list only
    // stops the running one. Without a thread to spare, loads simply read
    // synchronously.
    void prefetch(std::vector<int> frames, int depth);
    // Stops the read-ahead and drops it; its thread has ended when this
    // returns. Buffers still in flight return through their command buffers.
    void stopPrefetch();
    // The running read-ahead, if any.
    const std::shared_ptr<FramePrefetcher>& prefetcher() const { return prefetcher_; }

private:
    // A twin's start: the layout given, no calibration.
    FrameProcessor(std::shared_ptr<ComputeContext> ctx, std::shared_ptr<FrameSource> ser, const Layout& layout);
    void makeBuffers();

    std::shared_ptr<ComputeContext> ctx_;
    std::shared_ptr<FrameSource> ser_;
    Layout z_;
    BufferRef raw_, img_, luma_, qBin_, qImg_, aBin_, cal_;
    std::shared_ptr<const Calibration> calibration_;
    uint32_t debayerMethod_ = 0;
    BufferRef darkBuf_, flatBuf_, badBuf_;
    DerotationProvider derotation_;
    // The last command buffer that reads `raw` (weak: a buffer dropped
    // without commit no longer blocks the next load).
    std::weak_ptr<CommandBuffer> rawBusy_;
    BufferRef imgD_, lumaD_;
    std::shared_ptr<FramePrefetcher> prefetcher_;
    bool notesLostRows_ = false;
    std::vector<RowBand> lostRows_;
};

// The rows of a raw frame of `height` rows (`frameBytes` bytes, rows of
// equal length) that hold no picture as read: every byte of the row zero
// (what a readout cut short or lost packets leave), or named in `filled`
// (rows the source filled whole). Ascending bands, apart.
std::vector<RowBand> lostRowsOf(const std::byte* frame, int64_t frameBytes, int64_t height,
                                const std::vector<RowBand>& filled);

// The error of a pass that cannot read frame `frame` (a frame number) which
// the analysis read: the capture has changed on disk since.
// FennikError "Frame %@ nicht mehr lesbar" with the frame counted from 1, as
// the frame browser counts.
FennikError frameNoLongerReadable(int64_t frame);

} // namespace fennik
