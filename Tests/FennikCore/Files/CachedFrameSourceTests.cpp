/*
 * Tests the CachedFrameSource wrapper, which copies each frame into a local file the first time it
 * is read from a base source and serves later reads from that file. The fixture replaces the
 * system hooks for the network-volume check, free space and cache folder with lambdas over shared
 * state that single tests change; TearDown puts systemHooks back. The tests cover the space
 * threshold with its margin and overflow, the refusal of network folders, the file's name, mode,
 * size and deletion, reading and caching when base reads, cache writes or the file fail,
 * forwarding to the base, concurrent reads, removal of stale files, and the opening decision with
 * its note. They also check pure helpers that classify file systems and parse mountinfo text.
 */
#include "Files/CachedFrameSource.hpp"

#include "Basics/DefaultsStore.hpp"
#include "Support/FakeFrameSource.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace fennik;
using fennik::test::FakeFrameSource;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

// The error_code overload makes a missing folder give an empty list instead of throwing; the
// extension comparison is case-sensitive.
std::vector<fs::path> framesFiles(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) {
        if (e.path().extension() == ".frames") files.push_back(e.path());
    }
    return files;
}

// Shrinks the result to the bytes actually read, so a range past the end of the file yields a
// shorter vector.
std::vector<uint8_t> fileBytes(const fs::path& path, int64_t offset, int64_t count) {
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    std::ifstream in(path, std::ios::binary);
    in.seekg(offset);
    in.read(reinterpret_cast<char*>(bytes.data()), count);
    bytes.resize(static_cast<size_t>(in.gcount()));
    return bytes;
}

// Sets both access and modification time to now minus the given hours, split into the seconds and
// nanoseconds that utimensat takes.
void setAge(const fs::path& path, double hours) {
    const auto now = std::chrono::system_clock::now();
    const auto then = now - std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(hours * 3600));
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(then.time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = ns % 1'000'000'000;
    times[1] = times[0];
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx.frames" with lower-case hex digits
// and y one of 8, 9, a, b.
bool isUUIDv4FileName(const std::string& name) {
    // Template: h is a lower-case hex digit, v one of 8, 9, a, b, and every other character must
    // match literally.
    const std::string pattern = "hhhhhhhh-hhhh-4hhh-vhhh-hhhhhhhhhhhh.frames";
    if (name.size() != pattern.size()) return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        if (pattern[i] == 'h' && !hex) return false;
        if (pattern[i] == 'v' && c != '8' && c != '9' && c != 'a' && c != 'b') return false;
        if (pattern[i] != 'h' && pattern[i] != 'v' && c != pattern[i]) return false;
    }
    return true;
}

void touch(const fs::path& path) { std::ofstream(path) << "x"; }

// Every test runs with a fake system: a local volume with plenty of space and
// a cache folder of its own; single tests change one answer.
class CachedFrameSourceTest : public ::testing::Test {
protected:
    // By default the fake volume has 2^50 free bytes and no network paths, so make succeeds unless
    // a test changes one of them.
    void SetUp() override {
        networkPaths = std::make_shared<std::vector<fs::path>>();
        freeSpace = std::make_shared<std::optional<int64_t>>(int64_t{1} << 50);
        applyHooks();
    }
    void TearDown() override {
        CachedFrameSource::setHooks(CachedFrameSource::systemHooks());
        DefaultsStore::shared().remove("appLanguage");
    }

    // The lambdas hold copies of the shared pointers, so later changes to *freeSpace and
    // networkPaths reach them. cacheFolder is copied by value, so changing it would need another
    // applyHooks. A path counts as network only when it equals a listed path exactly.
    void applyHooks() {
        auto net = networkPaths;
        auto space = freeSpace;
        auto folder = cacheFolder;
        CachedFrameSource::setHooks({
            [net](const fs::path& p) {
                for (const auto& n : *net) {
                    if (p == n) return true;
                }
                return false;
            },
            [space](const fs::path&) { return *space; },
            [folder]() { return folder; },
        });
    }

    std::shared_ptr<FakeFrameSource> source(int frames = 4, int width = 6, int height = 5) {
        return std::make_shared<FakeFrameSource>(width, height, frames);
    }

    TempDir dir;
    // Keeping the default cache folder inside the temporary folder means tests of the default
    // folder never touch the user's real cache.
    fs::path cacheFolder = dir.path() / "caches" / "Ombrix";
    std::shared_ptr<std::vector<fs::path>> networkPaths;
    std::shared_ptr<std::optional<int64_t>> freeSpace;
};

TEST_F(CachedFrameSourceTest, NeedsMoreFreeSpaceThanCaptureAndMargin) {
    auto base = source(4, 10, 10); // 400 bytes
    const int64_t total = 400;
    struct Case {
        std::optional<int64_t> free;
        bool cached;
    };
    const Case cases[] = {
        {std::nullopt, false},
        {0, false},
        {total + CachedFrameSource::freeSpaceMargin - 1, false},
        {total + CachedFrameSource::freeSpaceMargin, false},
        {total + CachedFrameSource::freeSpaceMargin + 1, true},
    };
    // A cache needs strictly more than capture plus margin: equality, zero and an unknown amount
    // all give nullptr.
    for (const auto& c : cases) {
        *freeSpace = c.free;
        auto cache = CachedFrameSource::make(base, dir.path());
        EXPECT_EQ(cache != nullptr, c.cached) << (c.free ? *c.free : -1);
    }
    EXPECT_EQ(CachedFrameSource::freeSpaceMargin, 10'000'000'000);
    EXPECT_TRUE(framesFiles(dir.path()).empty()); // no file left behind
}

TEST_F(CachedFrameSourceTest, CaptureSizeThatOverflowsGivesNoCache) {
    auto base = source(4);
    base->frameByteCountOverride = INT64_MAX / 2;
    // Four frames of INT64_MAX / 2 bytes overflow int64_t, and this gives no cache instead of a
    // wrapped size.
    EXPECT_EQ(CachedFrameSource::make(base, dir.path()), nullptr);
    // One frame that fits, but not with the margin added.
    auto one = std::make_shared<FakeFrameSource>(1, 1, 1);
    // One frame fits in int64_t, but adding the 10,000,000,000-byte margin would overflow.
    one->frameByteCountOverride = INT64_MAX - 5'000'000'000;
    *freeSpace = INT64_MAX;
    EXPECT_EQ(CachedFrameSource::make(one, dir.path()), nullptr);
    EXPECT_TRUE(framesFiles(dir.path()).empty());
}

TEST_F(CachedFrameSourceTest, NoCacheWhenCacheFolderIsOnNetworkVolume) {
    networkPaths->push_back(dir.path());
    EXPECT_EQ(CachedFrameSource::make(source(), dir.path()), nullptr);
    EXPECT_TRUE(framesFiles(dir.path()).empty());
}

TEST_F(CachedFrameSourceTest, CreatesPrivateSparseFileNamedByUUIDAndDeletesItWithTheWrapper) {
    auto base = source(4, 6, 5);
    fs::path file;
    {
        // Leaving the block destroys both wrappers, which must delete their files.
        auto cache = CachedFrameSource::make(base); // default folder, created
        ASSERT_NE(cache, nullptr);
        file = cache->cacheURL();
        EXPECT_EQ(file.parent_path(), cacheFolder);
        EXPECT_TRUE(isUUIDv4FileName(file.filename().string())) << file;

        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // The file is sized for every frame up front: 4 frames of 6 by 5 bytes are 120.
        EXPECT_EQ(st.st_size, 4 * 30);
        ASSERT_EQ(::stat(cacheFolder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);

        EXPECT_EQ(cache->cachedCount(), 0);
        EXPECT_EQ(cache->base(), base);
        EXPECT_EQ(cache->url(), base->url()); // the capture's, not the cache file's

        // A second wrapper on the same base gets a file of its own.
        auto second = CachedFrameSource::make(base);
        ASSERT_NE(second, nullptr);
        EXPECT_NE(second->cacheURL(), file);
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(framesFiles(cacheFolder).empty());
}

TEST_F(CachedFrameSourceTest, CaptureWithoutFramesGetsAnEmptyFile) {
    // A capture without frames still gets a wrapper, with a zero-length file.
    auto cache = CachedFrameSource::make(source(0), dir.path());
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(fs::file_size(cache->cacheURL()), 0u);
    EXPECT_EQ(cache->frameCount(), 0);
    EXPECT_EQ(cache->cachedCount(), 0);
}

TEST_F(CachedFrameSourceTest, SecondReadComesFromTheCacheFile) {
    auto base = source(4);
    auto cache = CachedFrameSource::make(base, dir.path());
    ASSERT_NE(cache, nullptr);
    const auto n = static_cast<size_t>(base->frameByteCount());
    const auto original = base->expectedFrame(2);

    std::vector<uint8_t> buf(n);
    EXPECT_TRUE(cache->readFrame(2, buf.data()));
    EXPECT_EQ(buf, original);
    EXPECT_EQ(base->readsOf(2), 1);
    EXPECT_EQ(cache->cachedCount(), 1);
    // Frame 2 is stored at offset 2 * n, its index times the frame size.
    EXPECT_EQ(fileBytes(cache->cacheURL(), 2 * static_cast<int64_t>(n), static_cast<int64_t>(n)), original);

    // The base would now deliver other bytes: the cached ones prove the source.
    base->setGeneration(1);
    std::fill(buf.begin(), buf.end(), 0);
    EXPECT_TRUE(cache->readFrame(2, buf.data()));
    EXPECT_EQ(buf, original);
    EXPECT_EQ(base->readsOf(2), 1);
    EXPECT_EQ(cache->cachedCount(), 1);
}

TEST_F(CachedFrameSourceTest, FailedBaseReadIsNotCached) {
    auto base = source(4);
    auto cache = CachedFrameSource::make(base, dir.path());
    ASSERT_NE(cache, nullptr);
    std::vector<uint8_t> buf(static_cast<size_t>(base->frameByteCount()));

    base->failReads(1, 1);
    // The failed read is not counted as cached, so its bytes are never served from the file.
    EXPECT_FALSE(cache->readFrame(1, buf.data()));
    EXPECT_EQ(cache->cachedCount(), 0);

    // The next read goes to the base again and keeps the whole frame.
    EXPECT_TRUE(cache->readFrame(1, buf.data()));
    EXPECT_EQ(buf, base->expectedFrame(1));
    EXPECT_EQ(base->readsOf(1), 2);
    EXPECT_EQ(cache->cachedCount(), 1);
    EXPECT_TRUE(cache->readFrame(1, buf.data()));
    EXPECT_EQ(base->readsOf(1), 2);
    EXPECT_EQ(buf, base->expectedFrame(1));
}

TEST_F(CachedFrameSourceTest, ShortenedCacheFileFallsBackToBaseAndRewrites) {
    auto base = source(4);
    auto cache = CachedFrameSource::make(base, dir.path());
    ASSERT_NE(cache, nullptr);
    const int64_t n = base->frameByteCount();
    std::vector<uint8_t> buf(static_cast<size_t>(n));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(cache->readFrame(i, buf.data()));
    ASSERT_EQ(cache->cachedCount(), 4);

    // Cut to 1.5 frames, the file no longer holds frame 3 at offset 3n, but frame 0 at offset 0 is
    // still whole.
    fs::resize_file(cache->cacheURL(), static_cast<uintmax_t>(n + n / 2)); // behind the wrapper's back
    EXPECT_TRUE(cache->readFrame(3, buf.data()));
    EXPECT_EQ(buf, base->expectedFrame(3));
    EXPECT_EQ(base->readsOf(3), 2);
    EXPECT_EQ(fileBytes(cache->cacheURL(), 3 * n, n), base->expectedFrame(3));
    // The count stays 4 because frame 3 is written back and marked again, not added a second time.
    EXPECT_EQ(cache->cachedCount(), 4);

    // A frame still wholly in the file stays cached.
    EXPECT_TRUE(cache->readFrame(0, buf.data()));
    EXPECT_EQ(base->readsOf(0), 1);
}

TEST_F(CachedFrameSourceTest, FailedCacheWriteStillDeliversTheFrameUnmarked) {
    auto base = source(4);
    auto cache = CachedFrameSource::make(base, dir.path());
    ASSERT_NE(cache, nullptr);
    const int64_t n = base->frameByteCount();
    std::vector<uint8_t> buf(static_cast<size_t>(n));

    // With the file shortened and a file-size limit of one frame, writing
    // frame 3 fails.
    fs::resize_file(cache->cacheURL(), 0);
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // SIGXFSZ is ignored so the write past the limit fails with an error instead of ending the
    // process; the limit and the handler are restored right after the read.
    auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved;
    limit.rlim_cur = static_cast<rlim_t>(n);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    const bool read = cache->readFrame(3, buf.data());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);

    EXPECT_TRUE(read);
    EXPECT_EQ(buf, base->expectedFrame(3));
    // The frame is delivered even though its write failed, but it is not marked, so the next read
    // goes to the base again and then caches it.
    EXPECT_EQ(cache->cachedCount(), 0);
    EXPECT_TRUE(cache->readFrame(3, buf.data()));
    EXPECT_EQ(base->readsOf(3), 2);
    EXPECT_EQ(cache->cachedCount(), 1);
}

TEST_F(CachedFrameSourceTest, IndexOutsideCaptureGoesToBaseOnly) {
    auto base = source(2);
    auto cache = CachedFrameSource::make(base, dir.path());
    ASSERT_NE(cache, nullptr);
    std::vector<uint8_t> buf(static_cast<size_t>(base->frameByteCount()), 0xAA);
    EXPECT_FALSE(cache->readFrame(2, buf.data()));
    EXPECT_FALSE(cache->readFrame(-1, buf.data()));
    EXPECT_EQ(cache->cachedCount(), 0);
    // Indexes outside the capture are passed to the base, which counts two reads, and nothing is
    // cached.
    EXPECT_EQ(base->totalReads(), 2);
}

TEST_F(CachedFrameSourceTest, ForwardsEverythingButReading) {
    // 8 by 4 pixels with 2 bytes per sample give the frameByteCount of 64 checked below.
    auto base = std::make_shared<FakeFrameSource>(8, 4, 3, SERColor::rggb, 2, "/mnt/net/jup.ser");
    auto cache = CachedFrameSource::make(base, dir.path());
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(cache->width(), 8);
    EXPECT_EQ(cache->height(), 4);
    EXPECT_EQ(cache->frameCount(), 3);
    EXPECT_EQ(cache->bitDepth(), 16);
    EXPECT_EQ(cache->bytesPerSample(), 2);
    EXPECT_EQ(cache->color(), SERColor::rggb);
    EXPECT_EQ(cache->frameByteCount(), 64);
    EXPECT_EQ(cache->instrument(), "Fake Cam");
    EXPECT_EQ(cache->startDateUTC(), base->startDateUTC());
    EXPECT_EQ(cache->url(), fs::path("/mnt/net/jup.ser"));

    // The override and the byte order set through the wrapper land on the base, and a change made
    // on the base shows through the wrapper, so this state lives in the base.
    cache->setColorOverride(SERColor::mono);
    EXPECT_EQ(base->colorOverride(), SERColor::mono);
    EXPECT_EQ(base->effectiveColor(), SERColor::mono);
    EXPECT_EQ(cache->effectiveColor(), SERColor::mono);
    base->setColorOverride(std::nullopt);
    EXPECT_EQ(cache->effectiveColor(), SERColor::rggb);

    cache->setBigEndianSamples(true);
    EXPECT_TRUE(base->bigEndianSamples());
    EXPECT_TRUE(cache->bigEndianSamples());
}

TEST_F(CachedFrameSourceTest, ConcurrentReadsDeliverEveryFrameAndCountEachOnce) {
    constexpr int frames = 24;
    auto base = source(frames, 64, 32);
    auto cache = CachedFrameSource::make(base, dir.path());
    ASSERT_NE(cache, nullptr);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> buf(static_cast<size_t>(base->frameByteCount()));
            for (int round = 0; round < 3; ++round) {
                for (int k = 0; k < frames; ++k) {
                    // Since 7 and 24 share no factor, k*7 visits every frame once per round for
                    // each thread.
                    const int i = (k * 7 + t * 5) % frames;
                    if (!cache->readFrame(i, buf.data()) || buf != base->expectedFrame(i)) ++wrong;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(cache->cachedCount(), frames);

    // After the threads finish, a further pass over all frames must cause no base reads.
    const int before = base->totalReads();
    std::vector<uint8_t> buf(static_cast<size_t>(base->frameByteCount()));
    for (int i = 0; i < frames; ++i) {
        ASSERT_TRUE(cache->readFrame(i, buf.data()));
        EXPECT_EQ(buf, base->expectedFrame(i));
    }
    EXPECT_EQ(base->totalReads(), before);
}

TEST_F(CachedFrameSourceTest, RemovesStaleFilesByModificationTime) {
    fs::create_directories(cacheFolder);
    struct Case {
        const char* name;
        double ageHours;
        bool kept;
    };
    // Of regular .frames files, 7 and 6.5 hours old are removed and 5 hours old is kept; the
    // extension must match in lower case and a directory is never removed.
    const Case cases[] = {
        {"old.frames", 7, false},
        {"recent.frames", 5, true},
        {"capital.FRAMES", 24, true},
        {"other.txt", 24, true},
        {"frames", 24, true},
    };
    for (const auto& c : cases) {
        touch(cacheFolder / c.name);
        setAge(cacheFolder / c.name, c.ageHours);
    }
    fs::create_directory(cacheFolder / "folder.frames");
    setAge(cacheFolder / "folder.frames", 24);

    CachedFrameSource::removeStaleFiles(); // the default folder
    for (const auto& c : cases) EXPECT_EQ(fs::exists(cacheFolder / c.name), c.kept) << c.name;
    EXPECT_TRUE(fs::exists(cacheFolder / "folder.frames"));

    // A folder given by the caller; a missing folder is no error.
    touch(dir / "given.frames");
    setAge(dir / "given.frames", 6.5);
    CachedFrameSource::removeStaleFiles(dir.path());
    EXPECT_FALSE(fs::exists(dir / "given.frames"));
    CachedFrameSource::removeStaleFiles(dir / "missing");
}

TEST_F(CachedFrameSourceTest, OpeningDecision) {
    DefaultsStore::shared().set("appLanguage", "de");
    auto base = source(1000);
    // 1000 frames of 2,000,000 bytes are 2,000,000,000 bytes, the 2.0 GB in the note.
    base->frameByteCountOverride = 2'000'000; // 2 GB, never read
    const fs::path capture = base->url();

    // A local capture stays as it is, without a note.
    auto local = CachedFrameSource::wrapIfOnNetworkVolume(base);
    EXPECT_EQ(local.source, base);
    EXPECT_FALSE(local.note);

    networkPaths->push_back(capture);
    // With the second argument false, a capture on a network volume is returned unwrapped and
    // without a note.
    auto off = CachedFrameSource::wrapIfOnNetworkVolume(base, false);
    EXPECT_EQ(off.source, base);
    EXPECT_FALSE(off.note);

    // On a network volume: stale files go first, then the cache is made.
    fs::create_directories(cacheFolder);
    touch(cacheFolder / "left.frames");
    setAge(cacheFolder / "left.frames", 8);
    {
        auto cached = CachedFrameSource::wrapIfOnNetworkVolume(base);
        auto* wrapper = dynamic_cast<CachedFrameSource*>(cached.source.get());
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(wrapper->base(), base);
        EXPECT_EQ(cached.note,
                  "Netzlaufwerk: Frames werden beim ersten Lesen in den lokalen Cache-Ordner zwischengespeichert "
                  "(bis 2.0 GB, wird beim Schließen gelöscht).");
        // The cache lives in the user's cache folder, not on a fixed disk.
        DefaultsStore::shared().set("appLanguage", "en");
        EXPECT_EQ(*CachedFrameSource::wrapIfOnNetworkVolume(base).note,
                  "Network volume: frames are cached in the local cache folder when first read (up to 2.0 GB, deleted "
                  "when closed).");
        DefaultsStore::shared().set("appLanguage", "de");
        EXPECT_FALSE(fs::exists(cacheFolder / "left.frames"));
    }

    *freeSpace = 2'000'000'000 + CachedFrameSource::freeSpaceMargin;
    auto tooSmall = CachedFrameSource::wrapIfOnNetworkVolume(base);
    EXPECT_EQ(tooSmall.source, base);
    EXPECT_EQ(tooSmall.note, "Netzlaufwerk, aber zu wenig freier Platz für den lokalen Zwischenspeicher (12 GB nötig) – "
                             "jeder Durchgang liest vom Netz.");

    DefaultsStore::shared().set("appLanguage", "en");
    EXPECT_EQ(CachedFrameSource::wrapIfOnNetworkVolume(base).note,
              "Network volume, but not enough free space for the local cache (12 GB needed) – every pass reads from "
              "the network.");
    // No cache file is left once every wrapper made in the block is gone.
    EXPECT_TRUE(framesFiles(cacheFolder).empty());
}

TEST(CachedFrameSourceSystemTest, ClassifiesFileSystems) {
    struct Case {
        int64_t type;
        const char* mountType;
        bool network;
    };
    // Rows sharing one type number differ only in their mount type, so for that number the mount
    // type alone decides: sshfs, gvfsd-fuse and rclone are network, the other FUSE types and the
    // empty string are not.
    const Case cases[] = {
        {0x6969, "nfs4", true},
        {0x517B, "smbfs", true},
        {0xFF534D42, "cifs", true},
        {0xFE534D42, "smb3", true},
        {0x01021997, "9p", true},
        {0x5346414F, "afs", true},
        {0x6B414653, "afs", true},
        {0x00C36400, "ceph", true},
        {0x65735546, "fuse.sshfs", true},
        {0x65735546, "fuse.gvfsd-fuse", true},
        {0x65735546, "fuse.rclone", true},
        {0x65735546, "fuse.encfs", false},
        {0x65735546, "fuseblk", false},
        {0x65735546, "fuse", false},
        {0x65735546, "", false},
        {0xEF53, "ext4", false},
        {0x01021994, "tmpfs", false},
        {0x9123683E, "btrfs", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CachedFrameSource::isNetworkFileSystem(c.type, c.mountType), c.network) << c.mountType;
    }
}

TEST(CachedFrameSourceSystemTest, FindsMountTypeByDevice) {
    // A mountinfo line holds id, parent, major:minor, root, mount point and options, then optional
    // fields ended by "-", then the type. The second line has two optional fields, the broken line
    // is skipped, and 0:61 has no separator, so no type is found for it.
    const std::string mountinfo =
        "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "61 22 0:52 / /home/jane/remote rw,nosuid,nodev,relatime shared:30 master:4 - fuse.sshfs jane@host:/data rw\n"
        "70 22 0:60 / /mnt/nas rw,relatime - nfs4 nas:/export rw,vers=4.2\n"
        "broken line\n"
        "71 22 0:61 / /mnt/odd rw\n";
    EXPECT_EQ(CachedFrameSource::mountTypeOfDevice(mountinfo, 8, 2), "ext4");
    EXPECT_EQ(CachedFrameSource::mountTypeOfDevice(mountinfo, 0, 52), "fuse.sshfs");
    EXPECT_EQ(CachedFrameSource::mountTypeOfDevice(mountinfo, 0, 60), "nfs4");
    EXPECT_EQ(CachedFrameSource::mountTypeOfDevice(mountinfo, 0, 61), std::nullopt);
    EXPECT_EQ(CachedFrameSource::mountTypeOfDevice(mountinfo, 0, 5), std::nullopt);
    EXPECT_EQ(CachedFrameSource::mountTypeOfDevice("", 8, 2), std::nullopt);
}

TEST(CachedFrameSourceSystemTest, SystemAnswersForLocalFolders) {
    TempDir dir;
    // The real hooks on the temporary folder: a local path and a missing path are not network, and
    // free bytes exist for the folder but not for the missing path.
    const auto h = CachedFrameSource::systemHooks();
    EXPECT_FALSE(h.isNetworkVolume(dir.path()));
    EXPECT_FALSE(h.isNetworkVolume(dir / "missing"));
    auto freeBytes = h.freeBytes(dir.path());
    ASSERT_TRUE(freeBytes);
    EXPECT_GT(*freeBytes, 0);
    EXPECT_FALSE(h.freeBytes(dir / "missing"));

    // The cache folder follows XDG_CACHE_HOME, else HOME.
    const std::string savedXDG = std::getenv("XDG_CACHE_HOME") ? std::getenv("XDG_CACHE_HOME") : "";
    const std::string savedHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    setenv("XDG_CACHE_HOME", "/var/tmp/xdg", 1);
    EXPECT_EQ(h.cacheFolder(), fs::path("/var/tmp/xdg/Ombrix"));
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", "/home/jane", 1);
    EXPECT_EQ(h.cacheFolder(), fs::path("/home/jane/.cache/Ombrix"));
    setenv("XDG_CACHE_HOME", "relative", 1); // not absolute: ignored
    EXPECT_EQ(h.cacheFolder(), fs::path("/home/jane/.cache/Ombrix"));
    setenv("XDG_CACHE_HOME", savedXDG.c_str(), 1);
    setenv("HOME", savedHome.c_str(), 1);
}

} // namespace
