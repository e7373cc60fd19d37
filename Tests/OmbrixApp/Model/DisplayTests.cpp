// The frame display: what the model shows of a frame is, byte for byte, the
// frame loaded by a processor of its own, white-balanced in full and
// rendered by the preview, for every kind of capture and after every change
// that reloads or redraws it.

#include "Support/App/ModelTest.hpp"

#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Engine/Preview.hpp"
#include "Engine/WhiteBalance.hpp"
#include "Files/FrameSource.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace fennik::test {
namespace {

// `frames` frames of a textured disc on dark sky with a little noise, moved
// 3 pixels a frame; mosaic sites and planes of unequal brightness.
SyntheticCapture texturedFrames(int width, int height, int colorID, int bitDepth, int frames) {
    SyntheticCapture capture;
    capture.width = width;
    capture.height = height;
    capture.colorID = colorID;
    capture.bitDepth = bitDepth;
    const int planes = colorID == 100 || colorID == 101 ? 3 : 1;
    const double radius = 0.35 * std::min(width, height);
    uint32_t seed = 12345;
    for (int k = 0; k < frames; ++k) {
        std::vector<float> values(static_cast<size_t>(width) * static_cast<size_t>(height) * planes);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int p = 0; p < planes; ++p) {
                    const double r = std::hypot(x - width / 2.0 - 3 * k, y - height / 2.0) / radius;
                    double value = 0.03;
                    if (r < 1) value += 0.6 * (0.7 + 0.3 * std::sqrt(1 - r * r)) * (1 + 0.2 * std::sin(0.3 * y + p));
                    seed = seed * 1664525u + 1013904223u;
                    value += static_cast<double>((seed >> 8) & 0xFF) / 255.0 * 0.04;
                    const int site = planes == 3 ? p : (y % 2) * 2 + (x % 2);
                    const double tint[] = {0.8, 1.0, 1.0, 0.6};
                    value *= planes == 3 ? tint[p == 2 ? 3 : p] : tint[site];
                    values[(static_cast<size_t>(y) * width + x) * planes + p] = static_cast<float>(value);
                }
        capture.addFrame(values);
    }
    return capture;
}

// Dark, flat and bad-pixel masters of a capture's geometry.
std::shared_ptr<Calibration> masters(int width, int height, int planes) {
    auto calibration = std::make_shared<Calibration>(width, height, planes);
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height) * planes;
    std::vector<float> dark(n), flat(n);
    std::vector<uint8_t> bad(n, 0);
    for (size_t i = 0; i < n; ++i) {
        dark[i] = 0.01f * static_cast<float>(i % 7) / 7.0f;
        flat[i] = 0.8f + 0.4f * static_cast<float>(i % 11) / 11.0f;
        if (i % 997 == 5) bad[i] = 1;
    }
    calibration->setDark(std::move(dark));
    calibration->setFlat(std::move(flat));
    calibration->setBadPixels(std::move(bad));
    return calibration;
}

class DisplayTest : public ModelTest {
protected:
    // Frame `index` as the display showed it before it kept a loader: a
    // processor made for the one frame, its planes copied, white-balanced in
    // full by the model's settings, rendered with the window's values.
    struct Shown {
        std::vector<float> planes;
        std::optional<DisplayImage> image;
    };
    Shown reference(int64_t index) const {
        const FennikSession& session = *model->session();
        FrameProcessor processor(ComputeContext::shared(), session.ser, 1, session.calibration(),
                                 session.settings.debayer);
        CommandBufferRef commands = ComputeContext::shared()->makeCommandBuffer();
        processor.encodeLoad(commands, static_cast<int>(index), false, false);
        commands->commit();
        commands->waitUntilCompleted();
        const int64_t w = session.width(), h = session.height(), c = session.channels();
        const float* img = processor.img()->contents<float>();
        Shown shown;
        shown.planes.assign(img, img + w * h * c);
        std::vector<float> balanced = shown.planes;
        const StackSettings& settings = model->settings();
        if (c == 3 && settings.whiteBalance != WhiteBalanceMode::off) {
            const std::optional<WhiteBalance::Gains> gains =
                settings.whiteBalance == WhiteBalanceMode::automatic
                    ? WhiteBalance::autoGains(balanced, w, h, 3)
                    : WhiteBalance::Gains{settings.wbRed, 1.0f, settings.wbBlue};
            if (gains) WhiteBalance::apply(*gains, balanced, w, h);
        }
        shown.image = Preview::displayImage(balanced, w, h, c, 0.001f, 0.9995f, 0.45454544f, 2048);
        return shown;
    }

    // The model's shown frame against the reference of the same frame.
    void expectShownAsBefore(const std::string& what) {
        ASSERT_TRUE(model->lastFrame()) << what;
        const Shown expected = reference(model->lastFrame()->idx);
        const PlanarSamples& planes = model->lastFrame()->data;
        EXPECT_TRUE(std::equal(planes.begin(), planes.end(), expected.planes.begin(), expected.planes.end())) << what;
        ASSERT_TRUE(expected.image) << what;
        ASSERT_TRUE(model->image()) << what;
        EXPECT_EQ(model->image()->width, expected.image->width) << what;
        EXPECT_EQ(model->image()->height, expected.image->height) << what;
        EXPECT_TRUE(model->image()->rgbx == expected.image->rgbx) << what;
    }

    void show(int64_t index) {
        model->setFrameIndex(index);
        model->loadFrame();
    }
};

TEST_F(DisplayTest, EveryCaptureIsShownAsAFrameOfItsOwnWasShown) {
    struct Case {
        const char* name;
        int width, height, colorID, bitDepth;
        WhiteBalanceMode balance;
        float red, blue;
        bool calibrated;
        DebayerMethod method;
    };
    using enum WhiteBalanceMode;
    // Wider than 2048 (every second pixel shown) and large enough for the
    // sampled statistics to stride, or small and shown whole.
    const Case cases[] = {
        {"mono 8 bit", 2101, 241, 0, 8, off, 1, 1, false, DebayerMethod::malvar},
        {"mono 12 bit, automatic balance", 2101, 241, 0, 12, automatic, 1, 1, false, DebayerMethod::malvar},
        {"mono 16 bit, calibrated", 2101, 241, 0, 16, off, 1, 1, true, DebayerMethod::malvar},
        {"RGGB 16 bit", 2101, 241, 8, 16, off, 1, 1, false, DebayerMethod::malvar},
        {"GRBG 12 bit, automatic balance", 2101, 241, 9, 12, automatic, 1, 1, false, DebayerMethod::bilinear},
        {"GBRG 8 bit, manual balance past full scale", 2101, 241, 10, 8, manual, 1.6f, 0.7f, false,
         DebayerMethod::malvar},
        {"BGGR 16 bit, manual balance, calibrated", 2101, 241, 11, 16, manual, 0.9f, 1.2f, true,
         DebayerMethod::bilinear},
        {"RGGB 16 bit, automatic balance, calibrated", 2101, 241, 8, 16, automatic, 1, 1, true,
         DebayerMethod::malvar},
        {"RGB 8 bit, automatic balance", 2101, 241, 100, 8, automatic, 1, 1, false, DebayerMethod::malvar},
        {"RGGB 8 bit, small, automatic balance", 300, 200, 8, 8, automatic, 1, 1, false, DebayerMethod::malvar},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int planes = c.colorID >= 100 ? 3 : 1;
        model->open(writeCapture(texturedFrames(c.width, c.height, c.colorID, c.bitDepth, 3),
                                 std::string("capture-") + std::to_string(&c - cases) + ".ser"));
        ASSERT_TRUE(model->session()) << model->message().toStdString();
        if (c.calibrated) model->setCalibration(masters(c.width, c.height, planes), std::nullopt);
        else model->setCalibration(nullptr, std::nullopt);
        StackSettings settings = model->settings();
        settings.whiteBalance = c.balance;
        settings.wbRed = c.red;
        settings.wbBlue = c.blue;
        settings.debayer = c.method;
        model->setSettings(settings);
        model->applyDebayerMethod();
        model->whiteBalanceChanged();
        expectShownAsBefore("first frame");

        // Frame after frame through the same loader.
        for (int64_t index : {2, 1, 0, 2}) {
            show(index);
            expectShownAsBefore("frame " + std::to_string(index));
        }
        // A redraw with other gains, of the frame already loaded.
        settings.whiteBalance = manual;
        settings.wbRed = 1.4f;
        settings.wbBlue = 0.8f;
        model->setSettings(settings);
        model->whiteBalanceChanged();
        expectShownAsBefore("new gains");
        settings.whiteBalance = c.balance;
        settings.wbRed = c.red;
        settings.wbBlue = c.blue;
        model->setSettings(settings);
        model->whiteBalanceChanged();
        expectShownAsBefore("gains back");

        // What the loader is made for changes: the method, the calibration
        // and the layout.
        settings.debayer = c.method == DebayerMethod::malvar ? DebayerMethod::bilinear : DebayerMethod::malvar;
        model->setSettings(settings);
        model->applyDebayerMethod();
        expectShownAsBefore("other method");
        model->setCalibration(c.calibrated ? nullptr : masters(c.width, c.height, planes), std::nullopt);
        model->loadFrame();
        expectShownAsBefore("calibration changed");
        if (planes == 1) {
            model->setColorOverride(c.colorID == 0 ? 8 : 0);
            model->applyColorOverride();
            expectShownAsBefore("other layout");
        }
    }
}

TEST_F(DisplayTest, AFrameHeldFromEarlierKeepsItsSamplesWhenTheNextIsShown) {
    model->open(writeCapture(numberedFrames(64, 48, 3), "numbered.ser"));
    ASSERT_TRUE(model->lastFrame());
    const PlanarSamples first = model->lastFrame()->data;
    show(2);
    ASSERT_TRUE(model->lastFrame());
    EXPECT_EQ(model->lastFrame()->data.at(0), 40 / 255.0f);
    EXPECT_TRUE(std::all_of(first.begin(), first.end(), [](float v) { return v == 20 / 255.0f; }));
}

} // namespace
} // namespace fennik::test
