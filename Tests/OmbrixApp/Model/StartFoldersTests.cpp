// Where the file dialogs open: beside the open capture, else where a file of
// the same kind was last chosen in this run, else at home.

#include "Support/App/ModelTest.hpp"

#include "Model/StartFolders.hpp"

#include <QDir>

#include <gtest/gtest.h>

namespace fennik::test {
namespace {

class StartFoldersTest : public ModelTest {
protected:
    static std::filesystem::path home() { return std::filesystem::path(QDir::homePath().toStdString()); }
    std::filesystem::path folder(const std::string& name) {
        const auto path = files.path() / name;
        std::filesystem::create_directories(path);
        return path;
    }
};

TEST_F(StartFoldersTest, WithoutACaptureDialogsStartAtHomeThenWhereTheirKindWasLastChosen) {
    const auto presets = folder("presets");
    fakes.dialogs->openAnswers.push_back({presets / "mine.qvpreset"}); // not there: the load fails, the folder counts
    model->loadPreset();
    model->loadPreset();
    model->chooseCalibration();
    model->chooseOutputFolder();
    const auto& opened = fakes.dialogs->openRequests;
    ASSERT_EQ(opened.size(), 3u);
    EXPECT_EQ(opened[0].folder, home());
    EXPECT_EQ(opened[1].folder, presets);
    EXPECT_EQ(opened[2].folder, home()) << "another kind of file";
    ASSERT_EQ(fakes.dialogs->folderRequests.size(), 1u);
    EXPECT_EQ(fakes.dialogs->folderRequests[0].folder, home());
}

TEST_F(StartFoldersTest, TheOpenCapturesFolderComesFirst) {
    const auto night = folder("night");
    const auto capture = writeCapture(numberedFrames(8, 8, 2), "night/jupiter.ser");
    const auto presets = folder("presets");
    fakes.dialogs->openAnswers.push_back({presets / "mine.qvpreset"});
    model->loadPreset();
    model->open(capture);
    ASSERT_TRUE(model->session());
    model->loadPreset();
    model->chooseFile();
    model->savePreset();
    model->addBatchFiles();
    const auto& opened = fakes.dialogs->openRequests;
    ASSERT_EQ(opened.size(), 4u);
    for (size_t i = 1; i < opened.size(); ++i) EXPECT_EQ(opened[i].folder, night) << i;
    ASSERT_EQ(fakes.dialogs->saveRequests.size(), 1u);
    EXPECT_EQ(fakes.dialogs->saveRequests[0].folder, night);
}

// The decorator alone: a folder of frames, a folder that has gone, and a
// request that names its own folder.
TEST_F(StartFoldersTest, AFolderCaptureStartsInItsParentAndAGoneFolderFallsBack) {
    const auto night = folder("night");
    const auto frames = folder("night/frames");
    std::optional<std::filesystem::path> capture = std::filesystem::path(frames.string() + "/");
    StartFolders dialogs(fakes.dialogs, [&capture] { return capture; });
    EXPECT_EQ(dialogs.startFolder("ser;"), night);

    // A capture whose folder is gone: the last folder of the kind, then home.
    capture = files.path() / "unplugged" / "saturn.ser";
    EXPECT_EQ(dialogs.startFolder("ser;"), home());
    fakes.dialogs->openAnswers.push_back({frames / "a.ser"});
    OpenRequest request;
    request.types = {{"SER", {"ser"}}};
    dialogs.chooseOpen(request);
    EXPECT_EQ(dialogs.startFolder("ser;"), frames);
    std::filesystem::remove_all(frames);
    EXPECT_EQ(dialogs.startFolder("ser;"), home());

    // A folder given by the request stays.
    request.folder = night / "elsewhere";
    dialogs.chooseOpen(request);
    EXPECT_EQ(fakes.dialogs->openRequests.back().folder, night / "elsewhere");
}

} // namespace
} // namespace fennik::test
