/*
 * Opens a capture through a table of frame-source factories keyed by file extension or by
 * "folder", guarded by a mutex. It wraps network sources in a cache when asked, then decides from
 * the middle frame between surface and planet alignment and guesses the planet. Frames for display
 * go through one loader that is built lazily under displayLock_ and rebuilt when the colour layout
 * or the calibration changes; the current derotation is attached to it again on every call.
 * Calibration, derotation model and note share stateLock_, while capture metadata is loaded at
 * most once under metadataLock_.
 */
#include "Engine/Session/FennikSession.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/MiddleOut.hpp"
#include "Basics/RankedValues.hpp"
#include "Basics/Text.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Calibration.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Engine/Session/PassCleanup.hpp"
#include "Files/AVIFile.hpp"
#include "Files/CachedFrameSource.hpp"
#include "Files/ImageSequenceReader.hpp"
#include "Files/SERColor.hpp"
#include "Files/SERFile.hpp"

#include <algorithm>
#include <atomic>
#include <map>
#include <system_error>

namespace fennik {

// MARK: Reader table

namespace {

struct ReaderTable {
    std::mutex lock;
    // The transparent comparator lets find() take a string_view key without building a
    // std::string.
    std::map<std::string, FennikSession::SourceFactory, std::less<>> factories;
};

ReaderTable& readerTable() {
    // Function-local static initialisation runs once even with concurrent first callers, so the
    // three built-in readers are registered exactly once.
    static ReaderTable* table = [] {
        auto* t = new ReaderTable;
        t->factories["ser"] = [](const std::filesystem::path& url) -> std::shared_ptr<FrameSource> {
            return std::make_shared<SERFile>(url);
        };
        t->factories["avi"] = [](const std::filesystem::path& url) -> std::shared_ptr<FrameSource> {
            return std::make_shared<AVIFile>(url);
        };
        t->factories["folder"] = [](const std::filesystem::path& url) -> std::shared_ptr<FrameSource> {
            return std::make_shared<ImageSequenceReader>(url);
        };
        return t;
    }();
    return *table;
}

// Defaults to caching; it is read and written atomically without any other lock.
std::atomic<bool> cacheNetworkSourcesFlag{true};

// "Capture.SER" gives "ser", and a path without an extension gives "".
std::string lowercasedExtension(const std::filesystem::path& url) {
    std::string ext = asciiLowercased(url.extension().string());
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    return ext;
}

} // namespace

// Returns a copy, so the caller invokes the factory after the lock is released; an unknown key
// gives an empty function.
FennikSession::SourceFactory FennikSession::sourceFactory(std::string_view key) {
    ReaderTable& table = readerTable();
    std::lock_guard guard(table.lock);
    auto it = table.factories.find(key);
    return it == table.factories.end() ? SourceFactory{} : it->second;
}

// An empty factory erases the key, and that includes the built-in "ser", "avi" and "folder"
// entries.
void FennikSession::setSourceFactory(const std::string& key, SourceFactory factory) {
    ReaderTable& table = readerTable();
    std::lock_guard guard(table.lock);
    if (factory)
        table.factories[key] = std::move(factory);
    else
        table.factories.erase(key);
}

bool FennikSession::cacheNetworkSources() { return cacheNetworkSourcesFlag.load(); }
void FennikSession::setCacheNetworkSources(bool cache) { cacheNetworkSourcesFlag.store(cache); }

std::shared_ptr<FrameSource> FennikSession::openSource(const std::filesystem::path& url) {
    std::error_code error;
    // The error_code overload turns a failed query into false, so a missing path falls through to
    // the extension lookup.
    if (std::filesystem::is_directory(url, error)) {
        SourceFactory folder = sourceFactory("folder");
        if (!folder) throw FennikError(L("Bildordner werden noch nicht unterstützt"));
        return folder(url);
    }
    if (SourceFactory factory = sourceFactory(lowercasedExtension(url))) return factory(url);
    // Any unregistered extension, e.g. "clip.xyz", is opened as SER.
    return std::make_shared<SERFile>(url);
}

// MARK: Opening

FennikSession::FennikSession(const std::filesystem::path& url, std::shared_ptr<ComputeContext> context) {
    std::shared_ptr<FrameSource> source = openSource(url);
    if (!source) throw FennikError(L("Die Aufnahme enthält kein vollständiges Frame"));
    // A capture shorter than one frame has nothing to show or process.
    if (source->frameCount() < 1 || source->width() < 1 || source->height() < 1)
        throw FennikError(L("Die Aufnahme enthält kein vollständiges Frame"));

    // The SER byte order of samples is guessed from the file itself before any frame is decoded.
    if (auto* serFile = dynamic_cast<SERFile*>(source.get()))
        serFile->setBigEndianSamples(SERFile::guessBigEndian(*serFile));

    // The decision may replace the source with a caching wrapper; its note is kept for display.
    CachedFrameSource::Decision cache = CachedFrameSource::wrapIfOnNetworkVolume(std::move(source), cacheNetworkSources());
    ser = std::move(cache.source);
    cacheNote = std::move(cache.note);

    // ctx must be set before the middle-frame probe below, because displayFrame builds a processor
    // and a command buffer from it.
    ctx = std::move(context);

    // Surface captures (Moon, Sun) align by phase correlation. The middle
    // frame decides, or, when it cannot be read or shows nothing (all its
    // samples alike), the nearest frame to it that can and does.
    PlanarSamples middle;
    // A frame counts only if it was read and not every sample equals the first; middle keeps the
    // samples of the last frame tried.
    const bool shown = frameNearestMiddle(ser->frameCount(), [&](int64_t frame) {
        bool read = false;
        middle = displayFrame(frame, &read);
        const auto differs = [&](float v) { return v != middle[0]; };
        return read && !middle.empty() && std::any_of(middle.begin(), middle.end(), differs);
    }).has_value();
    if (shown && looksLikeSurface(middle, width(), height(), channels())) {
        settings.alignMode = StackSettings::AlignMode::surface;
        // The larger side decides, e.g. 1920×1080 gets 100 and 1280×960 gets 64.
        settings.apSize = std::max(width(), height()) >= 1401 ? 100 : 64;
    }

    // Planet guess: the sidecar's object name first, then the file name.
    const std::optional<CaptureMetadata> metadata = captureMetadata();
    std::optional<Planet> planet = guessPlanet(metadata && metadata->object ? *metadata->object : std::string());
    if (!planet) planet = guessPlanet(url.filename().string());
    if (planet) settings.planet = *planet;
    // Records the guess even when it is empty, so callers can tell that no planet was recognised.
    guessedPlanet = planet;
}

// MARK: Frame loading

std::shared_ptr<FrameProcessor> FennikSession::makeProcessor(int64_t noiseRobust) const {
    return makeProcessor(noiseRobust, derotationInForce());
}

std::shared_ptr<FrameProcessor> FennikSession::makeProcessor(int64_t noiseRobust,
                                                            const std::optional<DerotationModel>& derotation) const {
    auto processor = std::make_shared<FrameProcessor>(ctx, ser, noiseRobust, calibration(), settings.debayer);
    if (derotation) attachDerotation(*processor, *derotation);
    return processor;
}

// Derotation applies only with planet alignment and the derotate setting on; otherwise loaders
// stay unturned.
std::optional<DerotationModel> FennikSession::derotationInForce() const {
    if (!settings.derotate || settings.alignMode != StackSettings::AlignMode::planet) return std::nullopt;
    return derotation();
}

std::vector<float> FennikSession::framePlanar(int64_t frame) const {
    const PlanarSamples samples = displayFrame(frame);
    return std::vector<float>(samples.begin(), samples.end());
}

PlanarSamples FennikSession::displayFrame(int64_t frame, bool* delivered) const {
    std::lock_guard guard(displayLock_);
    const std::shared_ptr<const Calibration> calibration = this->calibration();
    // The loader's buffers and masters follow the layout and the
    // calibration it was made with.
    if (!display_ || display_->color() != ser->effectiveColor() || displayCalibration_ != calibration) {
        // The stale loader is dropped before the replacement is built, so the two never exist
        // together.
        display_.reset();
        display_ = makeProcessor(1, std::nullopt);
        displayCalibration_ = calibration;
    }
    FrameProcessor& processor = *display_;
    processor.setDebayerMethod(settings.debayer);
    // Clearing first and reattaching on each call means a changed model or setting takes effect on
    // the next frame, and with none in force the loader loads unturned frames.
    processor.setDerotation({});
    if (const std::optional<DerotationModel> model = derotationInForce()) attachDerotation(processor, *model);
    processor.detachSharedImage();

    try {
        CommandBufferRef commandBuffer = ctx->makeCommandBuffer();
        // An index outside the capture loads as a black frame.
        const int index = frame >= 0 && frame < ser->frameCount() ? static_cast<int>(frame) : -1;
        // The read flag is reported through delivered only when the caller asked for it.
        const bool read = processor.encodeLoad(commandBuffer, index, false, false);
        if (delivered) *delivered = read;
        commandBuffer->commit();
        // Waiting makes sure img() holds the finished frame before the samples are handed back.
        waitFor(commandBuffer);
    } catch (...) {
        // Nothing of a load that went wrong is kept.
        display_.reset();
        // display_ is now empty, so the next call builds a fresh loader.
        throw;
    }
    // One plane per channel, e.g. 640×480×3 gives 921600 samples.
    const size_t count = static_cast<size_t>(processor.width()) * static_cast<size_t>(processor.height()) *
                         static_cast<size_t>(processor.channels());
    return PlanarSamples(processor.img(), count);
}

void FennikSession::releaseDisplayLoader() const {
    // Declared before the guard, so the loader is destroyed after the guard unlocks, and its
    // teardown runs outside displayLock_.
    std::shared_ptr<FrameProcessor> released;
    std::lock_guard guard(displayLock_);
    released = std::move(display_);
    displayCalibration_.reset();
}

// MARK: Computed properties

int64_t FennikSession::width() const { return ser->width(); }
int64_t FennikSession::height() const { return ser->height(); }
int64_t FennikSession::channels() const { return channelCount(ser->effectiveColor()); }

std::vector<int64_t> FennikSession::usable() const {
    std::vector<int64_t> result;
    result.reserve(ranking.size());
    for (int64_t p : ranking)
        if (!excluded.contains(p) && !autoExcluded.contains(p)) result.push_back(p);
    return result;
}

std::optional<CaptureMetadata> FennikSession::captureMetadata() const {
    std::lock_guard guard(metadataLock_);
    // The flag is set even when loading yields nothing, so a missing sidecar is not looked up
    // again.
    if (!metadataLoaded_) {
        captureMetadata_ = CaptureMetadata::load(ser->url());
        metadataLoaded_ = true;
    }
    return captureMetadata_;
}

void FennikSession::setCaptureMetadata(std::optional<CaptureMetadata> metadata) {
    std::lock_guard guard(metadataLock_);
    captureMetadata_ = std::move(metadata);
    metadataLoaded_ = true;
}

std::shared_ptr<const Calibration> FennikSession::calibration() const {
    std::lock_guard guard(stateLock_);
    return calibration_;
}

void FennikSession::setCalibration(std::shared_ptr<const Calibration> calibration) {
    bool changed = false;
    {
        std::lock_guard guard(stateLock_);
        // Compares pointers, so an equal master held in a new object still counts as a change.
        changed = calibration != calibration_;
        calibration_ = std::move(calibration);
    }
    // The same master, or none before and after, loads the same frames: the
    // analysis made with them still holds.
    if (changed) analyzed = false;
}

std::optional<DerotationModel> FennikSession::derotation() const {
    std::lock_guard guard(stateLock_);
    return derotation_;
}

void FennikSession::setDerotation(std::optional<DerotationModel> model) {
    // The model carries its own snapshot of the shifts and of the first frame index, which
    // attachDerotation reads under stateLock_. A frame number minus first gives its shift
    // position, and clearing the model clears both.
    std::vector<Shift2D> kept = model ? shifts : std::vector<Shift2D>{};
    const int64_t first = model && !frameIndices.empty() ? frameIndices.front() : 0;
    std::lock_guard guard(stateLock_);
    derotation_ = std::move(model);
    derotationFirstFrame_ = first;
    derotationShifts_ = std::move(kept);
}

std::optional<std::string> FennikSession::derotationNote() const {
    std::lock_guard guard(stateLock_);
    return derotationNote_;
}

void FennikSession::setDerotationNote(std::optional<std::string> note) {
    std::lock_guard guard(stateLock_);
    derotationNote_ = std::move(note);
}

// MARK: Surface test

bool FennikSession::looksLikeSurface(std::span<const float> planar, int64_t W, int64_t H, int64_t C) {
    if (W < 1 || H < 1 || C < 1) return false;
    // Divides instead of multiplying W·H·C so the size test cannot overflow; e.g. 640×480 mono
    // needs at least 307200 samples.
    if (static_cast<uint64_t>(planar.size()) / static_cast<uint64_t>(C) / static_cast<uint64_t>(W) <
        static_cast<uint64_t>(H))
        return false;

    // One sample per 4 × 4 block (its top-left pixel), summed over the planes.
    const int64_t bw = (W + 3) / 4;
    // Rounded up, so H=481 gives 121 block rows and the last one samples row 480.
    const int64_t bh = (H + 3) / 4;
    const size_t plane = static_cast<size_t>(W) * static_cast<size_t>(H);
    std::vector<float> blocks(static_cast<size_t>(bw) * static_cast<size_t>(bh));
    for (int64_t i = 0; i < bh; ++i)
        for (int64_t j = 0; j < bw; ++j) {
            const size_t pixel = static_cast<size_t>(4 * i) * static_cast<size_t>(W) + static_cast<size_t>(4 * j);
            float v = 0;
            for (int64_t c = 0; c < C; ++c) v += planar[static_cast<size_t>(c) * plane + pixel];
            blocks[static_cast<size_t>(i * bw + j)] = v;
        }

    std::vector<float> sorted = blocks;
    const size_t count = sorted.size();
    // Median and 99.9th-percentile block values; with 1000 blocks these are ranks 500 and 998.
    const auto [m, p] =
        valuesAtRanks(sorted, count / 2, static_cast<size_t>(static_cast<double>(count - 1) * 0.999));
    // A uniform frame, or NaN values, cannot be classified and gives false.
    if (!(m < p)) return false;

    // The threshold sits 15 % of the way up, e.g. m=10 and p=110 give 25.
    const float t = m + 0.15f * (p - m);
    int64_t bright = 0;
    int64_t minCol = bw, maxCol = -1, minRow = bh, maxRow = -1;
    for (int64_t i = 0; i < bh; ++i)
        for (int64_t j = 0; j < bw; ++j) {
            if (!(blocks[static_cast<size_t>(i * bw + j)] > t)) continue;
            ++bright;
            minCol = std::min(minCol, j);
            maxCol = std::max(maxCol, j);
            minRow = std::min(minRow, i);
            maxRow = std::max(maxRow, i);
        }

    const double frac = static_cast<double>(bright) / static_cast<double>(count);
    // More than half the blocks bright means the subject fills the frame.
    if (frac > 0.5) return true;
    // The bright box in pixels: block columns 10 to 220 give 210·4+4=844, which is above 800 and
    // so counts as surface.
    const int64_t extent = std::max(maxRow - minRow, maxCol - minCol) * 4 + 4;
    if (extent > 800) return true;

    // Margin in blocks, about 1/200 of the side, e.g. W=1280 gives 6 blocks (24 px); sides under
    // 197 get 1.
    const int64_t mx = W + 3 >= 200 ? (W + 3) / 200 : 1;
    const int64_t my = H + 3 >= 200 ? (H + 3) / 200 : 1;
    const bool inside = minCol >= mx && minRow >= my && maxCol < bw - mx && maxRow < bh - my;
    // More than 6 % bright with the bright box reaching a margin counts as surface; a small bright
    // region clear of every edge gives false.
    return frac > 0.06 && !inside;
}

} // namespace fennik
