#pragma once
// The fixture of the tests of background runs: small planet captures that
// analyse and stack in a moment, settings that stack them quickly, a
// latched reader to hold a run inside a frame read, and waiting for the run's
// end on the event loop.

#include "Support/App/EventWait.hpp"
#include "Support/App/ModelTest.hpp"
#include "Support/LatchedFrameSource.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fennik::test {

class RunTest : public ModelTest {
protected:
    void TearDown() override {
        // A run held on the latch must end before the model can go.
        if (reader) reader->latch->release();
        ModelTest::TearDown();
        reader.reset();
    }

    // A moving, blurring planet disc: `frames` frames of 96 × 72. A name
    // ending ".latched" is read through the latch (see latch()).
    std::filesystem::path planet(const std::string& name, int frames = 8, uint32_t seed = 1) {
        std::vector<FrameMotion> motion;
        for (int i = 0; i < frames; ++i)
            motion.push_back({1.5 * std::sin(1.3 * i), 1.5 * std::cos(0.7 * i), 0.3 + 0.3 * (i % 3)});
        return writeCapture(planetCapture(96, 72, 20, motion, seed), name);
    }

    // Installs the reader of ".latched" captures (before they are opened).
    FrameLatch& latch() {
        if (!reader) reader = std::make_unique<LatchedReader>();
        return *reader->latch;
    }

    // Points of 32 pixels, so the little disc gets a grid; one format.
    void useQuickSettings(std::vector<double> percents = {50}) {
        StackSettings s = model->settings();
        s.apSize = 32;
        s.stackPercents = std::move(percents);
        s.outputFormats = {OutputFormat::fits32};
        model->setSettings(s);
    }

    bool waitUntilIdle() {
        return processEventsUntil([&] { return !model->busy(); });
    }
    // Every worker has ended and handed back what it had. A run is over for
    // the window (not busy) a little before its thread has ended: what it
    // held is released on the thread, after its last message.
    bool waitForWorkers() {
        return processEventsUntil([&] { return !model->workersRunning(); });
    }

    // Starts an analysis that stops in its first frame read; frames shown
    // on the test's thread still load.
    void startHeldAnalysis() {
        latch().holdOtherThreads(); // the test may still show frames
        model->analyze();
        ASSERT_TRUE(model->busy());
        ASSERT_TRUE(latch().waitForBlockedReads(1));
    }

    // Quits: destroys the model while its background work is held, and runs
    // `release` on another thread once quitting has raised the cancel flag,
    // so the work can only go on after being asked to stop.
    void quitReleasingOnCancel(const std::function<void()>& release) {
        std::atomic<bool>& cancel = model->cancelFlagUnsafe();
        std::thread releaser([&] {
            while (!cancel.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            release();
        });
        model.reset();
        releaser.join();
    }

    std::unique_ptr<LatchedReader> reader;
};

} // namespace fennik::test
