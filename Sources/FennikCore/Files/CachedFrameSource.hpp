#pragma once
// A read-through local cache for captures on network volumes. Each frame is
// copied into one sparse local file the first time it is read, so every later
// pass reads it from the local disk. The cache file is deleted with the
// wrapper; files left behind by a program that did not end cleanly are
// removed by removeStaleFiles once they are six hours old.

#include "Files/FrameSource.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {

class CachedFrameSource final : public FrameSource {
public:
    // The questions the cache asks the system. Tests replace them so that
    // every rule can be checked without a network mount.
    struct Hooks {
        // Whether the volume holding the path is a network volume.
        std::function<bool(const std::filesystem::path&)> isNetworkVolume;
        // Bytes available to this user on the volume holding the path, or
        // nothing when the system does not say.
        std::function<std::optional<int64_t>(const std::filesystem::path&)> freeBytes;
        // The default cache folder.
        std::function<std::filesystem::path()> cacheFolder;
    };

    // The system's answers: statfs / mountinfo, statvfs, and
    // $XDG_CACHE_HOME/Ombrix (else ~/.cache/Ombrix).
    static Hooks systemHooks();
    // The hooks in force (the system's unless replaced); process-wide.
    static Hooks hooks();
    // Replaces the hooks; a member left empty keeps the system's answer.
    static void setHooks(Hooks hooks);

    // Free space needed beyond the cache file's full size.
    static constexpr int64_t freeSpaceMargin = 10'000'000'000;
    // Cache files last modified longer ago than this are stale.
    static constexpr double staleAgeSeconds = 21'600;

    // Wraps `base` with a new cache file in `directory` (absent: the default
    // cache folder). Gives nothing when the cache cannot be set up: free space
    // not above the capture's size plus freeSpaceMargin, the folder itself on
    // a network volume, or the file cannot be created or sized.
    static std::shared_ptr<CachedFrameSource> make(std::shared_ptr<FrameSource> base,
                                                   std::optional<std::filesystem::path> directory = std::nullopt);

    // True when the volume holding `url` is a network volume; false when it
    // is local or the question cannot be answered.
    static bool isOnNetworkVolume(const std::filesystem::path& url);

    // Deletes the files ending in ".frames" in `directory` (absent: the
    // default cache folder) that were last modified more than six hours ago.
    static void removeStaleFiles(std::optional<std::filesystem::path> directory = std::nullopt);

    // What opening a capture does about the cache: when caching is on and the
    // capture lies on a network volume, removes stale cache files and wraps
    // the source. `note` tells the user what happened (absent for a local
    // capture): the cached notice with the capture's size, or the notice of
    // too little space with the space needed.
    struct Decision {
        std::shared_ptr<FrameSource> source;
        std::optional<std::string> note;
    };
    static Decision wrapIfOnNetworkVolume(std::shared_ptr<FrameSource> source, bool cacheNetworkSources = true);

    // System classification behind isOnNetworkVolume, exposed for tests.
    // `statfsType` is statfs's f_type; `mountType` the file-system type that
    // /proc/self/mountinfo lists for the mount ("fuse.sshfs"), needed only for
    // FUSE mounts.
    static bool isNetworkFileSystem(int64_t statfsType, std::string_view mountType);
    // The file-system type of the mount with device major:minor in a
    // mountinfo text, or nothing.
    static std::optional<std::string> mountTypeOfDevice(std::string_view mountinfo, unsigned major, unsigned minor);

    ~CachedFrameSource() override;
    CachedFrameSource(const CachedFrameSource&) = delete;
    CachedFrameSource& operator=(const CachedFrameSource&) = delete;

    const std::shared_ptr<FrameSource>& base() const { return base_; }
    const std::filesystem::path& cacheURL() const { return cacheURL_; }
    // Frames stored in the cache file so far.
    int cachedCount() const;

    // FrameSource, forwarded to the base source except readFrame.
    const std::filesystem::path& url() const override { return base_->url(); }
    int width() const override { return base_->width(); }
    int height() const override { return base_->height(); }
    int frameCount() const override { return base_->frameCount(); }
    int bitDepth() const override { return base_->bitDepth(); }
    int bytesPerSample() const override { return base_->bytesPerSample(); }
    SERColor color() const override { return base_->color(); }
    int64_t frameByteCount() const override { return base_->frameByteCount(); }
    std::string instrument() const override { return base_->instrument(); }
    std::optional<Date> startDateUTC() const override { return base_->startDateUTC(); }
    std::optional<std::vector<Date>> frameTimestampsUTC() const override { return base_->frameTimestampsUTC(); }
    std::optional<SERColor> colorOverride() const override { return base_->colorOverride(); }
    void setColorOverride(std::optional<SERColor> override) override { base_->setColorOverride(override); }
    bool bigEndianSamples() const override { return base_->bigEndianSamples(); }
    void setBigEndianSamples(bool bigEndian) override { base_->setBigEndianSamples(bigEndian); }

    // From the cache file when the frame is there, else from the base source;
    // a frame the base source read whole is then stored and marked.
    bool readFrame(int index, void* buffer) override;
    // The same; the rows the base source filled are kept with the frame.
    bool readFrameNotingFilledRows(int index, void* buffer, std::vector<RowBand>& filled) override;

private:
    CachedFrameSource(std::shared_ptr<FrameSource> base, std::filesystem::path cacheURL, int fd, size_t frames,
                      int64_t frameBytes);

    std::shared_ptr<FrameSource> base_;
    std::filesystem::path cacheURL_;
    int fd_;
    // Bytes per frame when the file was laid out; frame i starts at i × this.
    int64_t frameBytes_;
    mutable std::mutex lock_;
    std::vector<bool> cached_;
    // The rows the base source filled, of the frames cached with any.
    std::map<int, std::vector<RowBand>> filled_;
    int cachedCount_ = 0;
};

} // namespace fennik
