#include "Engine/Session/FrameProcessor.hpp"

#include "Basics/IOStats.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Calibration.hpp"
#include "Files/SERFile.hpp"
#include "Support/FakeFrameSource.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <random>
#include <semaphore>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace fennik;
using fennik::test::FakeFrameSource;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;

namespace {

const std::shared_ptr<ComputeContext>& context() { return ComputeContext::shared(); }

std::shared_ptr<FrameProcessor> processor(std::shared_ptr<FrameSource> source, int64_t noiseRobust = 1,
                                          std::shared_ptr<const Calibration> calibration = nullptr,
                                          DebayerMethod debayer = DebayerMethod::bilinear) {
    return std::make_shared<FrameProcessor>(context(), std::move(source), noiseRobust, std::move(calibration), debayer);
}

std::vector<float> values(const BufferRef& b, int64_t n) {
    return std::vector<float>(b->contents<float>(), b->contents<float>() + n);
}

// The working images of one load, copied out after completion.
struct Images {
    std::vector<float> img, luma, qBin, qImg, aBin;
    bool operator==(const Images&) const = default;
};

Images imagesOf(const FrameProcessor& p) {
    const int64_t n = p.width() * p.height();
    return {values(p.img(), n * p.channels()), values(p.luma(), n), values(p.qBin(), p.qW() * p.qH()),
            values(p.qImg(), p.qW() * p.qH()), values(p.aBin(), p.aW() * p.aH())};
}

// Loads one frame with both reduced images, commits, waits.
Images load(FrameProcessor& p, int frame, bool quality = true, bool analysis = true) {
    auto cb = context()->makeCommandBuffer();
    p.encodeLoad(cb, frame, quality, analysis);
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_FALSE(cb->error()) << *cb->error();
    return imagesOf(p);
}

// Appends to `cb` a copy of the processor's planar image into a new buffer,
// so that the image of this load survives the loads after it.
BufferRef copyImage(const CommandBufferRef& cb, const FrameProcessor& p) {
    auto out = Buffer::make(p.img()->length());
    auto blit = cb->makeBlitEncoder();
    blit.copy(p.img(), 0, out, 0, p.img()->length());
    blit.endEncoding();
    return out;
}

std::vector<float> scaled8(const std::vector<uint8_t>& bytes) {
    std::vector<float> v;
    for (uint8_t b : bytes) v.push_back(float(b) * (1.0f / 255.0f));
    return v;
}

// Waits (without a time limit of its own: the test runner has one) until
// `done` holds.
template <class F>
void waitFor(F done) {
    while (!done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// MARK: Parameters and sizes

struct LayoutCase {
    SERColor color;
    uint32_t colorMode;
    int32_t rx, ry;
    int64_t channels, rawPlanes;
};

const LayoutCase layoutCases[] = {
    {SERColor::mono, colorModeMono, 0, 0, 1, 1},  {SERColor::rggb, colorModeBayer, 0, 0, 3, 1},
    {SERColor::grbg, colorModeBayer, 1, 0, 3, 1}, {SERColor::gbrg, colorModeBayer, 0, 1, 3, 1},
    {SERColor::bggr, colorModeBayer, 1, 1, 3, 1}, {SERColor::cyym, colorModeMono, 0, 0, 1, 1},
    {SERColor::cymy, colorModeMono, 0, 0, 1, 1},  {SERColor::ycmy, colorModeMono, 0, 0, 1, 1},
    {SERColor::myyc, colorModeMono, 0, 0, 1, 1},  {SERColor::rgb, colorModeRGB, 0, 0, 3, 3},
    {SERColor::bgr, colorModeBGR, 0, 0, 3, 3},
};

TEST(FrameProcessorTest, ParametersAndBuffersForEveryColourLayout) {
    static_assert(std::size(layoutCases) == std::size(allSERColors));
    for (const LayoutCase& c : layoutCases) {
        SCOPED_TRACE(std::string(description(c.color)));
        // The capture's own layout, and the same layout forced on a mono
        // capture (whose frames hold one sample per pixel).
        auto own = std::make_shared<FakeFrameSource>(5, 4, 2, c.color);
        auto forced = std::make_shared<FakeFrameSource>(5, 4, 2, SERColor::mono);
        forced->setColorOverride(c.color);
        for (const auto& source : {own, forced}) {
            auto p = processor(source);
            const UnpackParams u = p->unpackParams();
            EXPECT_EQ(u.colorMode, c.colorMode);
            EXPECT_EQ(u.rx, c.rx);
            EXPECT_EQ(u.ry, c.ry);
            EXPECT_EQ(p->channels(), c.channels);
            EXPECT_EQ(p->channels(), channelCount(c.color));
            EXPECT_EQ(p->rawPlanes(), c.rawPlanes);
            EXPECT_EQ(u.width, 5u);
            EXPECT_EQ(u.height, 4u);
            EXPECT_EQ(p->img()->length(), size_t(5 * 4 * c.channels * 4));
            EXPECT_EQ(p->cal()->length(), size_t(5 * 4 * c.rawPlanes * 4));
            EXPECT_GE(p->rawBytes(), size_t(std::max<int64_t>(source->frameByteCount(), 5 * 4 * c.rawPlanes)));
            // Every layout loads without a launch reaching outside its buffers.
            load(*p, 1);
        }
    }
}

TEST(FrameProcessorTest, SampleSizeByteOrderAndDemosaicingMethod) {
    auto eight = std::make_shared<FakeFrameSource>(4, 4, 1, SERColor::rggb, 1);
    auto p8 = processor(eight, 1, nullptr, DebayerMethod::malvar);
    UnpackParams u = p8->unpackParams();
    EXPECT_EQ(u.bytesPerSample, 1u);
    EXPECT_EQ(u.scale, 1.0f / 255.0f);
    EXPECT_EQ(u.debayer, 1u);
    EXPECT_EQ(p8->debayerMethod(), 1u);
    EXPECT_EQ(u.useDark + u.useFlat + u.useBad, 0u);

    auto sixteen = std::make_shared<FakeFrameSource>(4, 4, 1, SERColor::mono, 2);
    auto p16 = processor(sixteen, 1, nullptr, DebayerMethod::bilinear);
    u = p16->unpackParams();
    EXPECT_EQ(u.bytesPerSample, 2u);
    EXPECT_EQ(u.scale, 1.0f / 65535.0f);
    EXPECT_EQ(u.debayer, 0u);
    EXPECT_EQ(u.bigEndian, 0u);
    // The byte order is the source's at each load.
    sixteen->setBigEndianSamples(true);
    EXPECT_EQ(p16->unpackParams().bigEndian, 1u);
}

TEST(FrameProcessorTest, BinningFactorsAndReducedSizes) {
    EXPECT_EQ(FrameProcessor::analysisFactor(4096, 3000), 4);
    EXPECT_EQ(FrameProcessor::analysisFactor(1024, 768), 1);
    EXPECT_EQ(FrameProcessor::analysisFactor(1025, 10), 2);
    EXPECT_EQ(FrameProcessor::analysisFactor(0, 0), 1);

    struct Case {
        int width, height;
        int64_t noiseRobust, qFactor, qW, qH, aFactor, aW, aH;
    };
    const Case cases[] = {
        {7, 5, 0, 1, 7, 5, 1, 7, 5},         {7, 5, 1, 1, 7, 5, 1, 7, 5},
        {7, 5, 3, 3, 2, 1, 1, 7, 5},         {2100, 10, 2, 2, 1050, 5, 3, 700, 3},
        {3, 3, 8, 8, 0, 0, 1, 3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " n" + std::to_string(c.noiseRobust));
        auto p = processor(std::make_shared<FakeFrameSource>(c.width, c.height, 1), c.noiseRobust);
        EXPECT_EQ(p->qFactor(), c.qFactor);
        EXPECT_EQ(p->qW(), c.qW);
        EXPECT_EQ(p->qH(), c.qH);
        EXPECT_EQ(p->aFactor(), c.aFactor);
        EXPECT_EQ(p->aW(), c.aW);
        EXPECT_EQ(p->aH(), c.aH);
        // Empty sizes still give valid buffers.
        EXPECT_GE(p->qBin()->length(), sizeof(float));
        load(*p, 0);
    }
}

// MARK: Loading

TEST(FrameProcessorTest, LoadsMonoSERFrameWithQualityAndAnalysisImages) {
    TempDir dir;
    SyntheticCapture capture;
    capture.width = 6;
    capture.height = 4;
    std::mt19937 rng(7);
    for (int f = 0; f < 3; ++f) {
        std::vector<uint16_t> frame(24);
        for (auto& v : frame) v = uint16_t(rng() % 256);
        capture.frames.push_back(frame);
    }
    capture.write(dir / "mono.ser");
    auto file = std::make_shared<SERFile>(dir / "mono.ser");

    for (int64_t n : {1, 2}) {
        SCOPED_TRACE("noiseRobust " + std::to_string(n));
        auto p = processor(file, n);
        const int64_t before = IOStats::bytesRead();
        const Images im = load(*p, 2);
        EXPECT_EQ(IOStats::bytesRead() - before, 24);

        std::vector<float> expected;
        for (uint16_t v : capture.frames[2]) expected.push_back(float(v) * (1.0f / 255.0f));
        EXPECT_EQ(im.img, expected);
        EXPECT_EQ(im.luma, expected);
        EXPECT_EQ(im.aBin, expected);  // aFactor 1

        // qBin: box means of the luma; qImg: squared Laplacian of qBin, 0 on the border.
        const int64_t qW = 6 / n, qH = 4 / n;
        ASSERT_EQ(im.qBin.size(), size_t(qW * qH));
        for (int64_t y = 0; y < qH; ++y)
            for (int64_t x = 0; x < qW; ++x) {
                double s = 0;
                for (int64_t j = 0; j < n; ++j)
                    for (int64_t i = 0; i < n; ++i) s += expected[size_t((y * n + j) * 6 + x * n + i)];
                EXPECT_NEAR(im.qBin[size_t(y * qW + x)], s / double(n * n), 1e-6);
            }
        for (int64_t y = 0; y < qH; ++y)
            for (int64_t x = 0; x < qW; ++x) {
                const auto at = [&](int64_t xx, int64_t yy) { return double(im.qBin[size_t(yy * qW + xx)]); };
                double v = 0;
                if (x > 0 && y > 0 && x < qW - 1 && y < qH - 1) {
                    const double d = 4 * at(x, y) - at(x - 1, y) - at(x + 1, y) - at(x, y - 1) - at(x, y + 1);
                    v = d * d;
                }
                EXPECT_NEAR(im.qImg[size_t(y * qW + x)], v, 1e-5);
            }
    }
}

TEST(FrameProcessorTest, LoadsColourLayoutsIntoPlanarImages) {
    // Interleaved RGB and BGR become red, green, blue planes.
    for (SERColor color : {SERColor::rgb, SERColor::bgr}) {
        auto source = std::make_shared<FakeFrameSource>(3, 2, 1, color);
        auto p = processor(source);
        const Images im = load(*p, 0, false, false);
        const std::vector<float> raw = scaled8(source->expectedFrame(0));
        ASSERT_EQ(im.img.size(), 18u);
        for (int i = 0; i < 6; ++i) {
            const float r = color == SERColor::rgb ? raw[size_t(3 * i)] : raw[size_t(3 * i + 2)];
            const float b = color == SERColor::rgb ? raw[size_t(3 * i + 2)] : raw[size_t(3 * i)];
            EXPECT_EQ(im.img[size_t(i)], r);
            EXPECT_EQ(im.img[size_t(6 + i)], raw[size_t(3 * i + 1)]);
            EXPECT_EQ(im.img[size_t(12 + i)], b);
            EXPECT_FLOAT_EQ(im.luma[size_t(i)], 0.25f * r + 0.5f * raw[size_t(3 * i + 1)] + 0.25f * b);
        }
    }

    // A uniform Bayer mosaic (16-bit, big-endian) gives three equal planes
    // with either method.
    TempDir dir;
    SyntheticCapture mosaic;
    mosaic.width = 6;
    mosaic.height = 4;
    mosaic.colorID = 9;  // GRBG
    mosaic.bitDepth = 16;
    mosaic.bigEndian = true;
    mosaic.addConstantFrames(2, 0x1234);
    mosaic.write(dir / "grbg.ser");
    auto file = std::make_shared<SERFile>(dir / "grbg.ser");
    file->setBigEndianSamples(true);
    for (DebayerMethod m : allDebayerMethods) {
        auto p = processor(file, 1, nullptr, m);
        EXPECT_EQ(p->channels(), 3);
        const Images im = load(*p, 1, false, false);
        ASSERT_EQ(im.img.size(), 72u);
        for (float v : im.img) EXPECT_NEAR(v, float(0x1234) / 65535.0f, 1e-6f);
        for (float v : im.luma) EXPECT_NEAR(v, float(0x1234) / 65535.0f, 1e-6f);
    }

    // A CMY mosaic is unpacked like a mono frame.
    auto cmy = std::make_shared<FakeFrameSource>(4, 3, 1, SERColor::cymy);
    auto p = processor(cmy);
    const Images im = load(*p, 0, false, false);
    EXPECT_EQ(im.img, scaled8(cmy->expectedFrame(0)));
    EXPECT_EQ(im.luma, im.img);
}

// MARK: Calibration

TEST(FrameProcessorTest, LoadsOfTheReducedImagesAloneGiveTheSameReducedImages) {
    struct Case {
        SERColor color;
        int bytes;
        int64_t noiseRobust;
    };
    for (const Case& c : {Case{SERColor::mono, 1, 3}, Case{SERColor::mono, 2, 2}, Case{SERColor::rggb, 2, 3},
                          Case{SERColor::rgb, 1, 1}}) {
        SCOPED_TRACE(std::string(description(c.color)) + " " + std::to_string(c.bytes));
        auto source = std::make_shared<FakeFrameSource>(301, 97, 3, c.color, c.bytes);
        auto full = processor(source, c.noiseRobust);
        auto reduced = processor(source, c.noiseRobust);
        const Images want = load(*full, 2);
        load(*reduced, 1);
        auto cb = context()->makeCommandBuffer();
        reduced->encodeLoad(cb, 2, true, true, false);
        cb->commit();
        cb->waitUntilCompleted();
        ASSERT_FALSE(cb->error());
        const Images got = imagesOf(*reduced);
        EXPECT_EQ(got.qBin, want.qBin);
        EXPECT_EQ(got.qImg, want.qImg);
        EXPECT_EQ(got.aBin, want.aBin);
        EXPECT_NE(got.aBin, load(*full, 1).aBin);  // the frames differ
    }
}

TEST(FrameProcessorTest, CalibrationAppliesOnlyWhenWidthHeightAndPlanesMatch) {
    auto source = std::make_shared<FakeFrameSource>(6, 4, 1, SERColor::mono);
    const std::vector<float> raw = scaled8(source->expectedFrame(0));
    auto masters = [](int64_t w, int64_t h, int64_t planes) {
        auto c = std::make_shared<Calibration>(w, h, planes);
        const auto n = size_t(c->sampleCount());
        c->setDark(std::vector<float>(n, 0.01f));
        c->setFlat(std::vector<float>(n, 1.0f));
        c->setBadPixels(std::vector<uint8_t>(n, 0));
        return c;
    };

    // The same geometry: kept and applied.
    auto p = processor(source, 1, masters(6, 4, 1));
    ASSERT_TRUE(p->calibration());
    UnpackParams u = p->unpackParams();
    EXPECT_EQ(u.useDark, 1u);
    EXPECT_EQ(u.useFlat, 1u);
    EXPECT_EQ(u.useBad, 1u);
    const Images im = load(*p, 0, false, false);
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_NEAR(im.img[i], raw[i] - 0.01f, 1e-6f);

    // The same sample count in another geometry: switched off.
    struct Mismatch {
        int64_t w, h, planes;
    };
    for (const Mismatch& m : {Mismatch{4, 6, 1}, Mismatch{2, 4, 3}, Mismatch{8, 3, 1}, Mismatch{6, 5, 1}}) {
        SCOPED_TRACE(std::to_string(m.w) + "x" + std::to_string(m.h) + "x" + std::to_string(m.planes));
        auto q = processor(source, 1, masters(m.w, m.h, m.planes));
        EXPECT_FALSE(q->calibration());
        u = q->unpackParams();
        EXPECT_EQ(u.useDark + u.useFlat + u.useBad, 0u);
        EXPECT_EQ(load(*q, 0, false, false).img, raw);
    }

    // A calibration with only some arrays uses only those.
    auto darkOnly = std::make_shared<Calibration>(6, 4, 1);
    darkOnly->setDark(std::vector<float>(24, 0.0f));
    u = processor(source, 1, darkOnly)->unpackParams();
    EXPECT_EQ(u.useDark, 1u);
    EXPECT_EQ(u.useFlat + u.useBad, 0u);
}

// MARK: Read-ahead

// The analysis pattern: two processors alternate by position parity, each
// reading ahead its positions' frames; the next load is committed before the
// current one is read.
TEST(FrameProcessorTest, ReadAheadDeliversFramesInListOrderWithTheSynchronousImages) {
    for (SERColor color : {SERColor::mono, SERColor::bggr}) {
        SCOPED_TRACE(std::string(description(color)));
        auto source = std::make_shared<FakeFrameSource>(9, 6, 24, color, 2);
        // Frames in a scrambled order, some twice.
        std::vector<int> list;
        std::mt19937 rng(11);
        for (int i = 0; i < 40; ++i) list.push_back(int(rng() % 24));

        // The images of the synchronous path.
        std::vector<Images> expected(24);
        {
            auto sync = processor(source, 2, nullptr, DebayerMethod::malvar);
            for (int f = 0; f < 24; ++f) expected[size_t(f)] = load(*sync, f);
        }

        source->setReadDelay(std::chrono::microseconds(1500));
        const int readsBefore = source->totalReads();
        const int64_t bytesBefore = IOStats::bytesRead();
        auto a = processor(source, 2, nullptr, DebayerMethod::malvar);
        auto b = processor(source, 2, nullptr, DebayerMethod::malvar);
        std::vector<int> even, odd;
        for (size_t i = 0; i < list.size(); ++i) (i % 2 == 0 ? even : odd).push_back(list[i]);
        a->prefetch(even, 4);
        b->prefetch(odd, 4);

        auto loadOn = [&](size_t i) {
            auto cb = context()->makeCommandBuffer();
            (i % 2 == 0 ? a : b)->encodeLoad(cb, list[i], true, true);
            cb->commit();
            return cb;
        };
        CommandBufferRef current = loadOn(0);
        for (size_t i = 0; i < list.size(); ++i) {
            current->waitUntilCompleted();
            CommandBufferRef next = i + 1 < list.size() ? loadOn(i + 1) : nullptr;
            EXPECT_TRUE(imagesOf(i % 2 == 0 ? *a : *b) == expected[size_t(list[i])]) << "position " << i;
            current = next;
        }
        // Every frame came through the read-ahead, once per entry of the lists.
        EXPECT_EQ(a->prefetcher()->consumed(), int64_t(even.size()));
        EXPECT_EQ(b->prefetcher()->consumed(), int64_t(odd.size()));
        EXPECT_EQ(source->totalReads() - readsBefore, int(list.size()));
        EXPECT_EQ(IOStats::bytesRead() - bytesBefore, int64_t(list.size()) * source->frameByteCount());
        source->setReadDelay(std::chrono::microseconds(0));
    }
}

// The stacking pattern: one processor, up to three command buffers in flight,
// each reading the planar image the load before it wrote.
TEST(FrameProcessorTest, ReadAheadWithThreeCommandBuffersInFlight) {
    auto source = std::make_shared<FakeFrameSource>(8, 5, 12, SERColor::rgb);
    source->setReadDelay(std::chrono::microseconds(800));
    std::vector<int> list = {3, 7, 1, 1, 11, 0, 5, 9, 2, 10, 4, 6, 8};
    auto p = processor(source);
    p->prefetch(list, 4);
    std::counting_semaphore<> inFlight(3);
    std::vector<BufferRef> copies;
    CommandBufferRef last;
    for (int frame : list) {
        auto cb = context()->makeCommandBuffer();
        p->encodeLoad(cb, frame, false, false);
        copies.push_back(copyImage(cb, *p));
        inFlight.acquire();
        cb->addCompletedHandler([&inFlight](CommandBuffer&) { inFlight.release(); });
        cb->commit();
        last = cb;
    }
    last->waitUntilCompleted();
    p->stopPrefetch();

    auto sync = processor(source);
    for (size_t i = 0; i < list.size(); ++i) {
        const Images im = load(*sync, list[i], false, false);
        EXPECT_EQ(values(copies[i], int64_t(im.img.size())), im.img) << "position " << i;
    }
}

TEST(FrameProcessorTest, TakeGivesOnlyTheNextFrameOfTheList) {
    auto source = std::make_shared<FakeFrameSource>(4, 2, 5);
    auto pf = FramePrefetcher::start(source, {3, 1, 1}, 2, 8);
    EXPECT_FALSE(pf->take(1));  // not the next one: nothing changes
    EXPECT_EQ(pf->consumed(), 0);
    BufferRef b3 = pf->take(3);
    ASSERT_TRUE(b3);
    EXPECT_GE(b3->length(), 16u);
    EXPECT_EQ(std::memcmp(b3->contents(), source->expectedFrame(3).data(), 8), 0);
    pf->recycle(b3);
    for (int k = 0; k < 2; ++k) {
        BufferRef b1 = pf->take(1);
        ASSERT_TRUE(b1);
        EXPECT_EQ(std::memcmp(b1->contents(), source->expectedFrame(1).data(), 8), 0);
        pf->recycle(b1);
    }
    EXPECT_FALSE(pf->take(1));  // all taken
    EXPECT_EQ(pf->consumed(), 3);
    pf->join();  // the reader ended after the last frame
    EXPECT_EQ(source->totalReads(), 3);

    // A frame that is not next is read synchronously, and the read-ahead
    // still delivers the expected frame afterwards.
    auto p = processor(source);
    p->prefetch({2, 4}, 4);
    EXPECT_EQ(load(*p, 4, false, false).img, scaled8(source->expectedFrame(4)));
    EXPECT_EQ(p->prefetcher()->consumed(), 0);
    EXPECT_EQ(load(*p, 2, false, false).img, scaled8(source->expectedFrame(2)));
    EXPECT_EQ(p->prefetcher()->consumed(), 1);
}

TEST(FrameProcessorTest, EmptyPrefetchListStopsTheReadAheadAndLeavesNone) {
    auto source = std::make_shared<FakeFrameSource>(4, 2, 6);
    auto p = processor(source);
    p->prefetch({0, 1, 2, 3, 4, 5}, 4);
    ASSERT_TRUE(p->prefetcher());
    p->prefetch({}, 4);
    EXPECT_FALSE(p->prefetcher());
    const int reads = source->totalReads();
    EXPECT_LE(reads, 6);
    EXPECT_EQ(load(*p, 5, false, false).img, scaled8(source->expectedFrame(5)));
    EXPECT_EQ(source->totalReads(), reads + 1);  // read synchronously
}

TEST(FrameProcessorTest, StoppingWithAFullRingEndsTheReader) {
    auto source = std::make_shared<FakeFrameSource>(4, 2, 20);
    std::vector<int> all(20);
    for (int i = 0; i < 20; ++i) all[size_t(i)] = i;

    // stopPrefetch with all four buffers waiting in the ring.
    auto p = processor(source);
    p->prefetch(all, 4);
    std::shared_ptr<FramePrefetcher> pf = p->prefetcher();
    waitFor([&] { return pf->readyCount() == 4; });
    p->stopPrefetch();
    EXPECT_FALSE(p->prefetcher());
    EXPECT_TRUE(pf->cancelled());
    EXPECT_EQ(source->totalReads(), 4);  // the reader has ended: it reads no more
    EXPECT_FALSE(pf->take(4));
    pf.reset();

    // Releasing a processor with a full ring, and one in the middle of reading.
    {
        auto q = processor(source);
        q->prefetch(all, 4);
        auto qpf = q->prefetcher();
        waitFor([&] { return qpf->readyCount() == 4; });
        qpf.reset();
    }
    source->setReadDelay(std::chrono::microseconds(3000));
    for (int k = 0; k < 5; ++k) {
        auto q = processor(source);
        q->prefetch(all, 4);
        std::this_thread::sleep_for(std::chrono::microseconds(500 * k));
    }
    source->setReadDelay(std::chrono::microseconds(0));
}

// Command buffers still waiting to run keep the buffers they use; releasing
// the processor neither blocks on them nor frees what they read.
TEST(FrameProcessorTest, ReleasingTheProcessorLeavesWorkInFlightIntact) {
    auto source = std::make_shared<FakeFrameSource>(6, 3, 8, SERColor::rgb);
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto blocker = context()->makeCommandBuffer();
    blocker->addCompletedHandler([opened](CommandBuffer&) { opened.wait(); });
    blocker->commit();  // the queue runs nothing after it until the gate opens

    std::vector<CommandBufferRef> pending;
    std::vector<BufferRef> copies;
    {
        auto p = processor(source);
        p->prefetch({5, 2, 7, 0, 1}, 4);
        for (int frame : {5, 2}) {
            auto cb = context()->makeCommandBuffer();
            p->encodeLoad(cb, frame, true, true);
            copies.push_back(copyImage(cb, *p));
            cb->commit();
            pending.push_back(cb);
        }
        // The reader filled the two free buffers and waits for a third.
        auto pf = p->prefetcher();
        waitFor([&] { return pf->readyCount() == 2; });
    }  // processor released while its loads wait in the queue
    gate.set_value();
    for (auto& cb : pending) {
        cb->waitUntilCompleted();
        EXPECT_FALSE(cb->error());
    }
    const std::vector<float> f2 = [&] {
        auto sync = processor(source);
        return load(*sync, 2, false, false).img;
    }();
    EXPECT_EQ(values(copies[1], int64_t(f2.size())), f2);
}

// MARK: Loads that go wrong

TEST(FrameProcessorTest, CommandBufferDroppedBeforeCommitGivesItsBufferBack) {
    auto source = std::make_shared<FakeFrameSource>(4, 3, 4);
    // Read-ahead of depth 1: without the buffer coming back the second load
    // would wait forever.
    auto p = processor(source);
    p->prefetch({0, 1}, 1);
    {
        auto dropped = context()->makeCommandBuffer();
        p->encodeLoad(dropped, 0, false, false);
    }
    EXPECT_EQ(load(*p, 1, false, false).img, scaled8(source->expectedFrame(1)));

    // The synchronous path: a dropped command buffer does not block the next
    // load; one that is kept without commit is refused.
    auto q = processor(source);
    {
        auto dropped = context()->makeCommandBuffer();
        q->encodeLoad(dropped, 2, false, false);
    }
    EXPECT_EQ(load(*q, 3, false, false).img, scaled8(source->expectedFrame(3)));
    auto kept = context()->makeCommandBuffer();
    q->encodeLoad(kept, 2, false, false);
    auto next = context()->makeCommandBuffer();
    EXPECT_THROW(q->encodeLoad(next, 3, false, false), std::logic_error);
    kept->commit();
    kept->waitUntilCompleted();
    EXPECT_THROW(q->encodeLoad(kept, 3, false, false), std::logic_error);  // already committed
}

// A source whose reads throw.
class ThrowingSource : public FakeFrameSource {
public:
    using FakeFrameSource::FakeFrameSource;
    bool readFrame(int index, void* buffer) override {
        if (index == 1) {
            std::memset(buffer, 0xFF, 4);  // some bytes arrived before the failure
            throw std::runtime_error("device gone");
        }
        return FakeFrameSource::readFrame(index, buffer);
    }
};

// Loads one frame without the reduced images; gives its planar image and
// whether the load said the frame was read whole.
std::pair<std::vector<float>, bool> loadAnswering(FrameProcessor& p, int frame) {
    auto cb = context()->makeCommandBuffer();
    const bool delivered = p.encodeLoad(cb, frame, false, false);
    cb->commit();
    cb->waitUntilCompleted();
    return {imagesOf(p).img, delivered};
}

TEST(FrameProcessorTest, UnreadableFramesLoadDarkAreReportedAndTheLoaderCarriesOn) {
    // A short read: the reader zeroes what it could not read; the loader
    // computes on that, says the frame was not delivered, counts none of its
    // bytes, and goes on with the next frame, on either path.
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read-ahead" : "synchronous");
        auto source = std::make_shared<FakeFrameSource>(4, 4, 4);
        source->failReads(1, 1);
        auto p = processor(source);
        // Counted before the read-ahead starts: its thread may read frames
        // 0 and 2 before the first load asks for them.
        const int64_t before = IOStats::bytesRead();
        if (ahead) p->prefetch({0, 1, 2, 9}, 4);
        EXPECT_EQ(loadAnswering(*p, 0), std::pair(scaled8(source->expectedFrame(0)), true));
        std::vector<float> half = scaled8(source->expectedFrame(1));
        std::fill(half.begin() + 8, half.end(), 0.0f);
        EXPECT_EQ(loadAnswering(*p, 1), std::pair(half, false));
        EXPECT_EQ(loadAnswering(*p, 2), std::pair(scaled8(source->expectedFrame(2)), true));
        // No such frame: black.
        EXPECT_EQ(loadAnswering(*p, 9), std::pair(std::vector<float>(16, 0.0f), false));
        // The two frames read whole, and nothing of the others.
        EXPECT_EQ(IOStats::bytesRead() - before, 2 * source->frameByteCount());
    }

    // A source that throws: that frame is black and not delivered, the
    // others load.
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "read-ahead" : "synchronous");
        auto source = std::make_shared<ThrowingSource>(4, 4, 3);
        auto p = processor(source);
        if (ahead) p->prefetch({0, 1, 2}, 4);
        EXPECT_TRUE(loadAnswering(*p, 0).second);
        EXPECT_EQ(loadAnswering(*p, 1), std::pair(std::vector<float>(16, 0.0f), false));
        EXPECT_EQ(loadAnswering(*p, 2), std::pair(scaled8(source->expectedFrame(2)), true));
    }
}

// MARK: Derotation

// A turn of a disc filling most of a w × h frame about an upright pole.
DerotGPUParams turn(float angle, int w, int h, uint32_t channels) {
    DerotGPUParams d{};
    d.cx = 0.5f * float(w);
    d.cy = 0.5f * float(h);
    d.R = 0.45f * float(std::min(w, h));
    d.Rp = d.R;
    d.ex = {1, 0};
    d.ey = {0, 1};
    d.pole = {0, 1, 0};
    d.cosA = std::cos(angle);
    d.sinA = std::sin(angle);
    d.width = uint32_t(w);
    d.height = uint32_t(h);
    d.channels = channels;
    return d;
}

// The derotate kernel run directly on a loaded image and luma.
std::pair<std::vector<float>, std::vector<float>> derotated(const Images& im, const DerotGPUParams& d) {
    auto img = Buffer::make(std::span<const float>(im.img));
    auto luma = Buffer::make(std::span<const float>(im.luma));
    auto outImg = Buffer::make(img->length());
    auto outLuma = Buffer::make(luma->length());
    auto cb = context()->makeCommandBuffer();
    auto enc = cb->makeComputeEncoder();
    enc.setBuffer(img, 0);
    enc.setBuffer(luma, 1);
    enc.setBuffer(outImg, 2);
    enc.setBuffer(outLuma, 3);
    enc.setBytes(d, 4);
    context()->dispatchGrid(enc, "derotate", d.width, d.height);
    enc.endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    return {values(outImg, int64_t(im.img.size())), values(outLuma, int64_t(im.luma.size()))};
}

TEST(FrameProcessorTest, DerotationTurnsImageAndLumaBeforeTheReducedImages) {
    auto source = std::make_shared<FakeFrameSource>(32, 24, 3, SERColor::rggb);
    auto plain = processor(source, 2);
    const Images straight1 = load(*plain, 1);
    const Images straight2 = load(*plain, 2);
    const auto [img, luma] = derotated(straight1, turn(0.3f, 32, 24, 3));
    ASSERT_NE(img, straight1.img);  // the turn moves the disc's content

    std::vector<int> asked;
    auto p = processor(source, 2);
    p->setDerotation([&](int frame) -> std::optional<DerotGPUParams> {
        asked.push_back(frame);
        if (frame == 2) return std::nullopt;  // e.g. outside the analysed range
        DerotGPUParams d = turn(0.3f, 32, 24, 3);
        d.width = 7;  // the processor's own frame size and channels count
        d.channels = 1;
        return d;
    });
    const Images turned = load(*p, 1);
    EXPECT_EQ(turned.img, img);
    EXPECT_EQ(turned.luma, luma);
    // The reduced images are made from the turned luma.
    EXPECT_EQ(turned.aBin, luma);  // aFactor 1
    for (int64_t y = 0; y < p->qH(); ++y)
        for (int64_t x = 0; x < p->qW(); ++x) {
            const auto at = [&luma = luma](int64_t xx, int64_t yy) { return luma[size_t(yy * 32 + xx)]; };
            const float mean = (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) +
                                at(2 * x + 1, 2 * y + 1)) / 4;
            EXPECT_NEAR(turned.qBin[size_t(y * p->qW() + x)], mean, 1e-6f);
        }
    // A frame without a record loads as it is.
    EXPECT_TRUE(load(*p, 2) == straight2);
    EXPECT_EQ(asked, (std::vector<int>{1, 2}));
    // Asked for the reduced images alone, a turned load still turns the
    // frame before it reduces it.
    {
        auto cb = context()->makeCommandBuffer();
        p->encodeLoad(cb, 1, true, true, false);
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_TRUE(imagesOf(*p) == turned);
    }

    // No turn at all leaves every pixel (up to the sampler's rounding).
    p->setDerotation([](int) { return std::optional<DerotGPUParams>(turn(0.0f, 32, 24, 3)); });
    const Images unturned = load(*p, 1);
    ASSERT_EQ(unturned.img.size(), straight1.img.size());
    for (size_t i = 0; i < unturned.img.size(); ++i) EXPECT_NEAR(unturned.img[i], straight1.img[i], 1e-5f);

    // Without a provider nothing is turned.
    p->setDerotation({});
    EXPECT_TRUE(load(*p, 1) == straight1);
}

} // namespace

// The rows a raw frame lost: rows of zero bytes, and rows the source filled
// whole, merged into bands.
TEST(LostRows, RowsOfZeroBytesAndFilledRowsAreBands) {
    // Six rows of four 16-bit samples.
    std::vector<uint8_t> frame(6 * 8, 1);
    std::fill(frame.begin() + 8, frame.begin() + 16, 0);   // row 1
    std::fill(frame.begin() + 32, frame.end(), 0);         // rows 4, 5
    frame[8 * 4 + 7] = 0;
    frame[8 * 2 + 7] = 0;                                  // row 2: one byte zero only
    const auto bytes = reinterpret_cast<const std::byte*>(frame.data());
    EXPECT_EQ(lostRowsOf(bytes, int64_t(frame.size()), 6, {}), (std::vector<RowBand>{{1, 2}, {4, 6}}));
    EXPECT_EQ(lostRowsOf(bytes, int64_t(frame.size()), 6, {{2, 4}}), (std::vector<RowBand>{{1, 6}}));
    EXPECT_TRUE(lostRowsOf(bytes, 0, 6, {}).empty());
}
