// The batch queue: adding captures once, removing them, the run's statuses,
// its final message, cancellation, items added while it runs, captures of one
// name, and that it leaves the open capture alone.

#include "Support/App/RunTest.hpp"

#include "Basics/Text.hpp"
#include "Support/FrameFiles.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace fennik::test {
namespace {

using Kind = Batch::Status::Kind;

class ModelBatch : public RunTest {
protected:
    void SetUp() override {
        RunTest::SetUp();
        // The little discs get a grid of 32-pixel points only with the
        // settings' own point size.
        useQuickSettings();
        model->setBatchAutoMode(false);
    }

    std::vector<Kind> kinds() const {
        std::vector<Kind> out;
        for (const auto& item : model->batch()) out.push_back(item.status.kind());
        return out;
    }
    const Batch::Status& status(size_t i) const { return model->batch().at(i).status; }

    bool waitForBatchEnd() {
        return processEventsUntil([&] { return !model->batchRunning(); });
    }

    std::filesystem::path inFolder(const std::string& folder, const std::string& name, uint32_t seed) {
        std::filesystem::create_directories(files.path() / folder);
        return planet(folder + "/" + name, 8, seed);
    }
};

TEST_F(ModelBatch, ACaptureIsQueuedOnceHoweverItIsSpelled) {
    const auto a = planet("a.ser", 2);
    const auto b = planet("b.ser", 2);
    std::filesystem::create_directories(files.path() / "frames");
    QSignalSpy changed(model.get(), &AppModel::batchChanged);

    fakes.dialogs->openAnswers.push_back({a, b});
    model->addBatchFiles();
    const OpenRequest& request = fakes.dialogs->openRequests.back();
    EXPECT_TRUE(request.multiple);
    EXPECT_TRUE(request.allowFolders);
    EXPECT_EQ(request.types, AppModel::captureTypes());
    EXPECT_EQ(request.folderTypes, AppModel::frameTypes());
    EXPECT_EQ(request.message, "Aufnahmen oder Ordner mit Einzelbildern für den Stapel wählen");
    ASSERT_EQ(model->batch().size(), 2u);
    EXPECT_EQ(changed.count(), 1);

    // a again (spelled differently), a folder with a trailing separator, and
    // one new capture named twice in the same choice.
    const auto c = planet("c.ser", 2);
    fakes.dialogs->openAnswers.push_back(
        {files.path() / "." / "a.ser", files.path().string() + "/frames/", c, files.path() / "x" / ".." / "c.ser"});
    model->addBatchFiles();
    EXPECT_EQ(changed.count(), 2) << "the new items arrive in one change";
    ASSERT_EQ(model->batch().size(), 4u);
    EXPECT_EQ(model->batch()[2].url.filename(), "frames");
    EXPECT_EQ(model->batch()[3].url, c);
    for (const auto& item : model->batch()) EXPECT_EQ(item.status, Batch::Status::pending());
    std::set<QUuid> ids;
    for (const auto& item : model->batch()) ids.insert(item.id);
    EXPECT_EQ(ids.size(), 4u);

    // Nothing new: no change at all.
    model->addBatch({a, b});
    EXPECT_EQ(changed.count(), 2);

    // Removed, it can be queued again, as a new item at the end.
    const QUuid first = model->batch()[0].id;
    model->removeBatchItem(first);
    ASSERT_EQ(model->batch().size(), 3u);
    EXPECT_EQ(model->batch()[0].url, b);
    model->addBatch({a});
    ASSERT_EQ(model->batch().size(), 4u);
    EXPECT_EQ(model->batch()[3].url, a);
    EXPECT_NE(model->batch()[3].id, first);
}

TEST_F(ModelBatch, DoneFailedDoneAndTheFinishedCount) {
    const auto one = planet("one.ser", 8, 1);
    const auto broken = files.path() / "broken.ser";
    std::ofstream(broken) << "not a capture";
    const auto two = planet("two.ser", 8, 2);
    model->addBatch({one, broken, two});

    // Nothing to open is needed for a batch.
    ASSERT_FALSE(model->session());
    QSignalSpy busy(model.get(), &AppModel::busyChanged);
    model->runBatch();
    EXPECT_TRUE(model->busy());
    EXPECT_TRUE(model->batchRunning());
    EXPECT_TRUE(model->meterRunning());
    ASSERT_TRUE(waitForBatchEnd());

    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::done, Kind::failed, Kind::done}));
    EXPECT_EQ(model->message().toStdString(), "Stapel fertig: 2 von 3 Dateien in 0 s");
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(busy.count(), 2);
    EXPECT_FALSE(model->meterRunning());
    // The error's own text, without the status line's prefix.
    ASSERT_TRUE(status(1).message());
    EXPECT_FALSE(status(1).message()->empty());
    EXPECT_NE(status(1).message()->rfind("Fehler", 0), 0u) << *status(1).message();

    // Each done item lists its files, which are also the written files.
    PathList all;
    for (size_t i : {0u, 2u}) {
        const PathList& written = *status(i).files();
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written[0].parent_path(), files.path());
        EXPECT_TRUE(std::filesystem::is_regular_file(written[0]));
        all.insert(all.end(), written.begin(), written.end());
    }
    EXPECT_EQ(model->writtenFiles(), all);
    EXPECT_EQ(model->progress(), 1.0);
    EXPECT_EQ(model->stage().toStdString(), "Stapel 3/3: two.ser");

    // Only the failed item stays; with nothing pending a batch does not start.
    model->clearBatchDone();
    EXPECT_EQ(kinds(), std::vector<Kind>{Kind::failed});
    ASSERT_TRUE(waitForWorkers());
    model->runBatch();
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->workersRunning());
}

// A done item says how many of its frames could not be read and were left
// out, as the interactive analysis does.
TEST_F(ModelBatch, ADoneItemCountsTheFramesThatCouldNotBeRead) {
    std::vector<FrameMotion> motion;
    for (int i = 0; i < 8; ++i) motion.push_back({1.5 * std::sin(1.3 * i), 1.5 * std::cos(0.7 * i), 0.3 + 0.3 * (i % 3)});
    const SyntheticCapture capture = planetCapture(96, 72, 20, motion, 3);
    const std::filesystem::path folder = files.path() / "frames";
    std::filesystem::create_directories(folder);
    for (size_t i = 0; i < capture.frames.size(); ++i) {
        const std::vector<uint16_t>& frame = capture.frames[i];
        std::vector<uint8_t> bytes =
            fitsBytes({{"BITPIX", "8", ""}, {"NAXIS", "2", ""}, {"NAXIS1", "96", ""}, {"NAXIS2", "72", ""}},
                      std::vector<uint8_t>(frame.begin(), frame.end()));
        if (i == 1 || i == 4) bytes.resize(3000);  // cut inside the data
        writeFile(folder / ("f" + std::to_string(10 + i) + ".fits"), bytes);
    }
    const auto whole = planet("whole.ser", 8, 4);
    model->addBatch({folder, whole});
    model->runBatch();
    ASSERT_TRUE(waitForBatchEnd());
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::done, Kind::done}));
    EXPECT_EQ(status(0).unreadableFrames(), 2);
    EXPECT_EQ(status(1).unreadableFrames(), 0);
}

// A failed item keeps the start of a long error text (here one naming a path
// of thousands of characters), as the status line does.
TEST_F(ModelBatch, AFailedItemKeepsAnExcerptOfItsError) {
    std::filesystem::path deep = files.path();
    for (int k = 0; k < 12; ++k) deep /= std::string(250, char('a' + k));
    model->addBatch({deep / "gone.ser"});
    model->runBatch();
    ASSERT_TRUE(waitForBatchEnd());
    ASSERT_EQ(kinds(), std::vector<Kind>{Kind::failed});
    ASSERT_TRUE(status(0).message());
    const QString text = QString::fromStdString(*status(0).message());
    EXPECT_EQ(text.size(), qsizetype(kExcerptCharacters) + 1);
    EXPECT_TRUE(text.endsWith(QStringLiteral("…")));
}

TEST_F(ModelBatch, CancellingFailsTheRunningItemAndLeavesTheRestPending) {
    // The open capture: its frame counter must not be what the meter shows,
    // and it stays editable while the batch runs.
    model->open(planet("open.ser", 4, 5));
    useQuickSettings(); // opening took the remembered settings
    const SessionRef open = model->session();
    open->stepCounter->set(3, 10);

    latch().hold();
    const auto first = planet("first.ser", 8, 1);
    const auto held = planet("held.latched", 8, 2);
    model->addBatch({first, held, planet("third.ser", 8, 3), planet("fourth.ser", 8, 4)});
    model->runBatch();
    ASSERT_TRUE(latch().waitForBlockedReads(1));
    ASSERT_TRUE(processEventsUntil([&] { return status(1).kind() == Kind::running; }));
    EXPECT_EQ(model->stage().toStdString(), "Stapel 2/4: held.latched");
    EXPECT_EQ(status(0).kind(), Kind::done);
    // The overall figure is (item + its fraction) / items.
    EXPECT_DOUBLE_EQ(model->progress(), (1 + *status(1).fraction()) / 4);

    model->sampleMeter();
    EXPECT_EQ(model->stepFrames(), FrameProgress{}) << "the batch's counter, not the open session's";
    EXPECT_FALSE(model->sessionInUse());
    model->setColorOverride(8);
    model->applyColorOverride();
    EXPECT_EQ(open->ser->colorOverride(), SERColor::rggb);

    // While it runs: no second batch, no run, no removal; additions wait.
    QSignalSpy busy(model.get(), &AppModel::busyChanged);
    model->runBatch();
    model->analyze();
    EXPECT_EQ(busy.count(), 0);
    for (size_t i : {1u, 2u}) model->removeBatchItem(model->batch()[i].id);
    const auto added = planet("added.ser", 8, 6);
    model->addBatch({added});
    ASSERT_EQ(model->batch().size(), 5u);

    model->cancelFlagUnsafe() = true;
    latch().release();
    ASSERT_TRUE(waitForBatchEnd());
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::done, Kind::failed, Kind::pending, Kind::pending, Kind::pending}));
    EXPECT_EQ(*status(1).message(), "Abgebrochen");
    EXPECT_EQ(model->message().toStdString(), "Stapel fertig: 1 von 4 Dateien in 0 s");
    EXPECT_EQ(model->session(), open);
    EXPECT_FALSE(open->analyzed);

    // The next batch takes what is pending now, the added item too; the
    // failed one stays as it is.
    model->runBatch();
    fakes.clock->advance(2.6);
    ASSERT_TRUE(waitForBatchEnd());
    EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::done, Kind::failed, Kind::done, Kind::done, Kind::done}));
    EXPECT_EQ(model->message().toStdString(), "Stapel fertig: 3 von 3 Dateien in 3 s");
    EXPECT_EQ(model->writtenFiles().size(), 4u);
}

TEST_F(ModelBatch, AnOutputFolderThatCannotTakeFilesRefusesTheBatchBeforeItsFirstItem) {
    const auto blocker = files.path() / "a-file";
    std::ofstream(blocker) << "not a folder";
    // Its frames are counted: none may be read.
    latch();
    model->addBatch({planet("held.latched", 8, 1), planet("second.ser", 8, 2)});
    for (const std::filesystem::path& folder : {blocker, blocker / "out"}) {
        SCOPED_TRACE(folder.string());
        fakes.dialogs->folderAnswers.push_back(folder);
        model->chooseOutputFolder();
        QSignalSpy busy(model.get(), &AppModel::busyChanged);
        model->runBatch();
        EXPECT_EQ(busy.count(), 0) << "the batch started";
        EXPECT_FALSE(model->batchRunning());
        EXPECT_FALSE(model->workersRunning());
        const std::string message = model->message().toStdString();
        EXPECT_TRUE(message.starts_with("Fehler: Ausgabeordner nicht beschreibbar: " + folder.string())) << message;
        EXPECT_EQ(kinds(), (std::vector<Kind>{Kind::pending, Kind::pending}));
        EXPECT_EQ(latch().completedReads(), 0);
    }
}

TEST_F(ModelBatch, TwoCapturesOfOneNameKeepTheirOwnResults) {
    const auto night1 = inFolder("night1", "jup.ser", 1);
    const auto night2 = inFolder("night2", "jup.ser", 2);
    const std::filesystem::path out = files.path() / "out";
    fakes.dialogs->folderAnswers.push_back(out);
    model->chooseOutputFolder();
    model->addBatch({night1, night2});
    model->runBatch();
    ASSERT_TRUE(waitForBatchEnd());
    ASSERT_EQ(kinds(), (std::vector<Kind>{Kind::done, Kind::done})) << model->message().toStdString();

    const PathList& a = *status(0).files();
    const PathList& b = *status(1).files();
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0].parent_path(), out);
    EXPECT_EQ(a[0].filename().string().rfind("jup_QV_P50_ap", 0), 0u) << a[0];
    EXPECT_EQ(b[0].filename().string().rfind("jup_2_QV_P50_ap", 0), 0u) << b[0];
    auto contents = [](const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    };
    EXPECT_NE(contents(a[0]), contents(b[0]));
}

TEST_F(ModelBatch, QuittingCancelsTheBatchAndWaitsForIt) {
    latch().hold();
    const auto held = planet("held.latched", 8, 1);
    const auto after = planet("after.ser", 8, 2);
    model->addBatch({held, after});
    model->runBatch();
    ASSERT_TRUE(latch().waitForBlockedReads(1));

    // The read goes on only once quitting has asked the batch to stop.
    quitReleasingOnCancel([&] { latch().release(); });
    // The held capture stopped, the next never began.
    for (const auto& entry : std::filesystem::directory_iterator(files.path()))
        EXPECT_EQ(entry.path().filename().string().find("_QV_"), std::string::npos) << entry.path();
}

} // namespace
} // namespace fennik::test
