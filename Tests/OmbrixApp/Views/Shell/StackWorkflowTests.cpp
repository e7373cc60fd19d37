// The whole road through the window as a user takes it: open a capture from
// the File menu, analyse, place the points, choose the output, stack, and
// find the result files on disk, read back by the program's own FITS reader.

#include "Support/App/ViewTest.hpp"

#include "Views/Shell/MainWindow.hpp"
#include "Views/Panels/StackPanel.hpp"
#include "Views/Shell/StepBar.hpp"

#include "Files/FITS.hpp"

#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace fennik::test {
namespace {

class StackWorkflowTest : public ViewTest {
protected:
    MainWindow* window() {
        if (!window_) {
            window_ = make<MainWindow>(*model);
            window_->resize(1280, 900);
            window_->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
        }
        return window_;
    }

    // A control of the step panel shown now.
    template <class T = QWidget>
    T* inPanel(const char* name) {
        settle();
        QWidget* panel = window()->stepPanel();
        return panel ? child<T>(*panel, name) : nullptr;
    }

    // Clicks a button of the step panel shown now.
    void press(const char* name) {
        auto* button = inPanel<QPushButton>(name);
        ASSERT_TRUE(button) << name;
        ASSERT_TRUE(button->isEnabled()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }

    MainWindow* window_ = nullptr;
};

TEST_F(StackWorkflowTest, FromTheFileMenuToResultFilesOnDisk) {
    const auto capture = planet("jupiter.ser", 10);
    const auto out = files.path() / "results";
    std::filesystem::create_directories(out);

    // Open through the File menu and the (fake) open dialog.
    fakes.dialogs->openAnswers.push_back({capture});
    child<QAction>(*window(), "openCapture")->trigger();
    settle();
    ASSERT_TRUE(model->session()) << model->message().toStdString();
    EXPECT_TRUE(model->message().startsWith(QStringLiteral("jupiter.ser: ")));

    // Analyse; the analysis moves on to the points step.
    useQuickSettings();
    QTest::mouseClick(window()->stepBar()->button(Step::analyze), Qt::LeftButton);
    ASSERT_EQ(model->step(), Step::analyze);
    press("analyzeButton");
    ASSERT_TRUE(waitUntilIdle());
    ASSERT_TRUE(model->sessionFigures().analyzed) << model->message().toStdString();
    ASSERT_EQ(model->step(), Step::aps);

    // The grid again, by hand, then on to stacking.
    press("clearPointsButton");
    ASSERT_TRUE(model->aps().empty());
    press("placePointsButton");
    ASSERT_FALSE(model->aps().empty());
    const size_t points = model->aps().size();
    press("continueButton");
    ASSERT_EQ(model->step(), Step::stack);
    ASSERT_TRUE(inPanel("stackButton"));
    EXPECT_EQ(inPanel<QLineEdit>("percentField")->text(), QStringLiteral("50"));

    // The output: a folder of its own; 16-bit TIFF beside FITS (which,
    // switched off and on again, goes to the end of the list).
    fakes.dialogs->folderAnswers.push_back(out);
    inPanel<QPushButton>("chooseOutputFolder")->click();
    ASSERT_EQ(model->outputFolder(), OptionalPath(out));
    ASSERT_EQ(model->settings().outputFormats, std::vector<OutputFormat>{OutputFormat::fits32});
    for (const char* format : {"format_tiff16", "format_fits32", "format_fits32"}) {
        auto* toggle = inPanel<QCheckBox>(format);
        ASSERT_TRUE(toggle);
        toggle->click();
    }
    EXPECT_EQ(model->settings().outputFormats,
              (std::vector<OutputFormat>{OutputFormat::tiff16, OutputFormat::fits32}));

    // Two percentages typed, then the stack button.
    QLineEdit* field = inPanel<QLineEdit>("percentField");
    field->selectAll();
    QTest::keyClicks(field, QStringLiteral("30, 60"));
    auto* stack = inPanel<QPushButton>("stackButton");
    ASSERT_TRUE(stack->isEnabled());
    QTest::mouseClick(stack, Qt::LeftButton);
    EXPECT_FALSE(stack->isEnabled()) << "busy";
    ASSERT_TRUE(waitUntilIdle());
    settle();
    ASSERT_EQ(model->results().size(), 2u) << model->message().toStdString();
    EXPECT_TRUE(stack->isEnabled());

    // The result box lists exactly the files in the folder.
    QWidget* list = inPanel("writtenFilesList");
    ASSERT_TRUE(list);
    std::set<std::string> listed;
    for (QLabel* line : list->findChildren<QLabel*>(QStringLiteral("writtenFile")))
        listed.insert(line->text().toStdString());
    std::set<std::string> onDisk;
    for (const auto& entry : std::filesystem::directory_iterator(out)) onDisk.insert(entry.path().filename().string());
    const std::string ap = "_ap" + std::to_string(points);
    const std::set<std::string> expected = {"jupiter_QV_P30" + ap + ".fits", "jupiter_QV_P30" + ap + ".tif",
                                            "jupiter_QV_P60" + ap + ".fits", "jupiter_QV_P60" + ap + ".tif"};
    EXPECT_EQ(listed, expected);
    EXPECT_EQ(onDisk, expected);

    // Each FITS file holds its result's samples as 32-bit floats.
    for (size_t i = 0; i < 2; ++i) {
        const StackResult& result = model->results()[i];
        const auto file = out / ("jupiter_QV_P" + std::to_string(i == 0 ? 30 : 60) + ap + ".fits");
        const std::optional<FITSHeader> header = parseFITSHeader(file);
        ASSERT_TRUE(header) << file;
        EXPECT_EQ(header->bitpix, -32);
        EXPECT_EQ(header->naxis1, result.width());
        EXPECT_EQ(header->naxis2, result.height());
        const std::optional<std::vector<double>> samples = readFITSPhysical(file, *header);
        ASSERT_TRUE(samples) << file;
        ASSERT_EQ(samples->size(), result.data().size());
        EXPECT_EQ(header->roworder, std::optional<std::string>("TOP-DOWN"));
        size_t differing = 0;
        for (size_t k = 0; k < samples->size(); ++k)
            if ((*samples)[k] != static_cast<double>(result.data()[k])) ++differing;
        EXPECT_EQ(differing, 0u) << file;
    }

    // The first result is shown; the picker switches to the second.
    EXPECT_EQ(model->image(), model->resultImages()[0]);
    std::vector<QPushButton*> segments;
    for (QPushButton* b : window()->stepPanel()->findChildren<QPushButton*>(QStringLiteral("resultSegment")))
        if (b->isVisibleTo(window())) segments.push_back(b);
    ASSERT_EQ(segments.size(), 2u);
    QTest::mouseClick(segments[1], Qt::LeftButton);
    EXPECT_EQ(model->selectedResult(), 1);
    EXPECT_EQ(model->image(), model->resultImages()[1]);
}

} // namespace
} // namespace fennik::test
