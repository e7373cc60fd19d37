// The batch box: its rows, their states and tooltips, and which buttons it
// offers before, during and after a run.

#include "Support/App/ViewTest.hpp"

#include "Views/Panels/BatchBox.hpp"
#include "Views/Controls/ElidedLabel.hpp"
#include "Views/Panels/StackPanel.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTextDocument>
#include <QToolButton>

#include <gtest/gtest.h>

namespace fennik::test {
namespace {

// Fixture that builds one BatchBox lazily, so a test can fill the model first and the box starts
// from that state.
class BatchBoxTest : public ViewTest {
protected:
    BatchBox* box() {
        if (!box_) {
            // The box calls this callback when it is about to start a run; counting the calls lets
            // a test check that it ran, and when.
            box_ = make<BatchBox>(*model, [this] { ++applied; });
            box_->resize(360, 400);
            box_->show();
            // Waiting for the window to be exposed gives the layout a turn, so later isVisibleTo
            // checks see the box as laid out.
            EXPECT_TRUE(QTest::qWaitForWindowExposed(box_));
        }
        return box_;
    }

    // Buttons are looked up by object name under the box, so calling this also builds the box if
    // no test step has done so yet.
    QPushButton* button(const char* name) { return child<QPushButton>(*box(), name); }

    // The rows as shown, in order (the old ones go with the next event loop turn).
    std::vector<QWidget*> rows() {
        settle();
        std::vector<QWidget*> found;
        // Only rows visible relative to the box count, so a row that is hidden but not yet deleted
        // is skipped.
        for (QWidget* row : box()->findChildren<QWidget*>(QStringLiteral("batchRow")))
            if (row->isVisibleTo(box())) found.push_back(row);
        return found;
    }
    // The status label carries its state in a dynamic "state" property ("pending", "running",
    // "done" or "failed" here), so checks don't depend on the label's wording.
    static QString state(QWidget* row) { return child<QLabel>(*row, "batchStatus")->property("state").toString(); }
    // fullText is the name before eliding, so a long name still compares whole.
    static QString name(QWidget* row) { return child<ElidedLabel>(*row, "batchName")->fullText(); }
    // Visibility is relative to the box, not to the screen, so it answers the same whether or not
    // the window is on top.
    bool removable(QWidget* row) { return child(*row, "removeBatchItem")->isVisibleTo(box()); }
    bool progressShown(QWidget* row) { return child(*row, "batchProgress")->isVisibleTo(box()); }

    // Pumps events until the model is neither running a batch nor busy, and returns what
    // processEventsUntil reports, so callers can ASSERT on it.
    bool waitForBatchEnd() {
        return processEventsUntil([&] { return !model->batchRunning() && !model->busy(); });
    }

    BatchBox* box_ = nullptr;
    // Number of times the box has called its callback.
    int applied = 0;
};

// rowToolTip is static and depends only on the status: pending, running, and done without files
// all give an empty tooltip.
TEST(BatchBoxTexts, TheTooltipTellsTheMessageOrTheFiles) {
    EXPECT_EQ(BatchBox::rowToolTip(Batch::Status::pending()), QString());
    EXPECT_EQ(BatchBox::rowToolTip(Batch::Status::running(0.4)), QString());
    EXPECT_EQ(BatchBox::rowToolTip(Batch::Status::done({})), QString());
    // Full paths are cut to their file names, one per line, in the order given.
    EXPECT_EQ(BatchBox::rowToolTip(Batch::Status::done({"/out/a_QV_P50_ap4.fits", "/out/a_QV_P50_ap4.xisf"})),
              QStringLiteral("a_QV_P50_ap4.fits\na_QV_P50_ap4.xisf"));
    EXPECT_EQ(BatchBox::rowToolTip(Batch::Status::failed("kaputt")), QStringLiteral("kaputt"));
    // Frames left out come first.
    EXPECT_EQ(BatchBox::rowToolTip(Batch::Status::done({"/out/a_QV_P50_ap4.fits"}, 28)),
              QStringLiteral("28 frames could not be read\na_QV_P50_ap4.fits"));
    // Torn frames too, as the window's status line counts them.
    Batch::FrameCounts counts;
    counts.unreadable = 2;
    counts.torn = 3;
    EXPECT_EQ(BatchBox::rowToolTip(Batch::Status::done({"/out/a_QV_P50_ap4.fits"}, counts)),
              QStringLiteral("2 frames could not be read\n3 frames incomplete, excluded\na_QV_P50_ap4.fits"));
    // With tornExcluded false, the torn line drops ", excluded".
    counts.tornExcluded = false;
    EXPECT_EQ(BatchBox::rowToolTip(Batch::Status::done({"/out/a_QV_P50_ap4.fits"}, counts)),
              QStringLiteral("2 frames could not be read\n3 frames incomplete\na_QV_P50_ap4.fits"));
}

// What a tooltip reads as on the screen: Qt renders text that looks like
// markup as rich text.
QString shownText(const QString& toolTip) {
    // Plain text is returned as is; only text Qt would take as rich text goes through a
    // QTextDocument, so the check sees what the user reads.
    if (!Qt::mightBeRichText(toolTip)) return toolTip;
    QTextDocument document;
    document.setHtml(toolTip);
    return document.toPlainText();
}

TEST(BatchBoxTexts, AMessageOrAFileNameThatLooksLikeMarkupShowsAsItIs) {
    struct Case {
        const char* what;
        Batch::Status status;
        QString shown;
    };
    // An unclosed tag, a leading <html> with a line break, and an entity that must stay literally
    // "&amp;" each have to survive rendering unchanged.
    const Case cases[] = {
        {"a message with tags", Batch::Status::failed("Ungültiger Header: <b>fett</b> & <i>schräg"),
         QStringLiteral("Ungültiger Header: <b>fett</b> & <i>schräg")},
        {"a message of a line break", Batch::Status::failed("<html>eins\nzwei &amp; drei"),
         QStringLiteral("<html>eins\nzwei &amp; drei")},
        {"file names with tags", Batch::Status::done({"/out/<b>a<i>.fits", "/out/x&amp;y.xisf"}),
         QStringLiteral("<b>a<i>.fits\nx&amp;y.xisf")},
    };
    for (const Case& c : cases) {
        // Labels any failure with the case it came from.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(shownText(BatchBox::rowToolTip(c.status)), c.shown);
    }
}

// Empty list: the rows area is hidden, caption and auto-mode toggle show, Add and Clear are
// enabled, and Run is not, because nothing is pending.
TEST_F(BatchBoxTest, AnEmptyListShowsCaptionToggleAndButtons) {
    EXPECT_EQ(box()->title(), QStringLiteral("Stapelverarbeitung"));
    EXPECT_EQ(box()->objectName(), QStringLiteral("batchBox"));
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(child(*box(), "batchRows")->isVisibleTo(box()));
    EXPECT_TRUE(child(*box(), "batchCaption")->isVisibleTo(box()));
    EXPECT_TRUE(child(*box(), "batchAutoMode")->isVisibleTo(box()));
    EXPECT_TRUE(button("addBatchButton")->isEnabled());
    EXPECT_TRUE(button("clearBatchDoneButton")->isEnabled());
    EXPECT_FALSE(button("runBatchButton")->isEnabled());

    // The toggle is the model's choice, both ways.
    auto* autoMode = child<QCheckBox>(*box(), "batchAutoMode");
    EXPECT_TRUE(autoMode->isChecked());
    // The binding runs both ways: a click changes the model, and a model change moves the
    // checkbox.
    autoMode->click();
    EXPECT_FALSE(model->batchAutoMode());
    model->setBatchAutoMode(true);
    EXPECT_TRUE(autoMode->isChecked());

    // Adding goes through the open dialog.
    fakes.dialogs->openAnswers.push_back({files.path() / "one.ser", files.path() / "two.ser"});
    button("addBatchButton")->click();
    ASSERT_EQ(fakes.dialogs->openRequests.size(), 1u);
    EXPECT_TRUE(fakes.dialogs->openRequests[0].multiple);
    const auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(name(shown[0]), QStringLiteral("one.ser"));
    EXPECT_EQ(state(shown[0]), QStringLiteral("pending"));
    EXPECT_EQ(shown[0]->toolTip(), QString());
    EXPECT_TRUE(removable(shown[0]));
    // A pending row has no progress bar and can be removed.
    EXPECT_FALSE(progressShown(shown[0]));
    EXPECT_TRUE(button("runBatchButton")->isEnabled());

    // A row's remove button takes its item out.
    QTest::mouseClick(child<QToolButton>(*shown[0], "removeBatchItem"), Qt::LeftButton);
    const auto left = rows();
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(name(left[0]), QStringLiteral("two.ser"));
}

TEST_F(BatchBoxTest, DoneAndFailedItemsKeepTheStartDisabledAndOnlyTheDoneGo) {
    useQuickSettings();
    // One real capture and one path that does not exist, so the run yields one done and one failed
    // item.
    model->addBatch({planet("good.ser", 6), files.path() / "missing.ser"});
    box();
    button("runBatchButton")->click();
    EXPECT_EQ(applied, 1) << "the percent text is applied before the batch starts";
    ASSERT_TRUE(waitForBatchEnd());

    auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    // The second row's tooltip is printed to help when the first item did not finish.
    EXPECT_EQ(state(shown[0]), QStringLiteral("done")) << shown[1]->toolTip().toStdString();
    EXPECT_EQ(state(shown[1]), QStringLiteral("failed"));
    const std::vector<std::filesystem::path>* written = model->batch()[0].status.files();
    ASSERT_TRUE(written && !written->empty());
    // The row's tooltip matches the static rowToolTip of the model's status, and the first written
    // name begins with the capture's stem.
    EXPECT_EQ(shown[0]->toolTip(), BatchBox::rowToolTip(model->batch()[0].status));
    EXPECT_TRUE(shown[0]->toolTip().startsWith(QStringLiteral("good_QV_P50")));
    // A failed row shows the model's message verbatim.
    EXPECT_EQ(shown[1]->toolTip(), QString::fromStdString(*model->batch()[1].status.message()));
    EXPECT_FALSE(shown[1]->toolTip().isEmpty());
    // Neither done nor failed items are pending, so Run stays disabled.
    EXPECT_FALSE(button("runBatchButton")->isEnabled()) << "nothing pending";

    // Clear takes only the done item away; the failed one stays and still cannot be run.
    button("clearBatchDoneButton")->click();
    shown = rows();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(name(shown[0]), QStringLiteral("missing.ser"));
    EXPECT_EQ(state(shown[0]), QStringLiteral("failed"));
    EXPECT_FALSE(button("runBatchButton")->isEnabled());
}

TEST_F(BatchBoxTest, WhileABatchRunsItsRowsAndButtonsAreLocked) {
    useQuickSettings();
    // Holding the latch makes reads of ".latched" files block, so the first item stays running.
    latch().hold();
    model->addBatch({planet("first.latched", 6), planet("second.ser", 6)});
    box();
    button("runBatchButton")->click();
    // First wait for a blocked read, then pump events until the model marks the first item
    // running, so the box has caught up.
    ASSERT_TRUE(latch().waitForBlockedReads(1));
    ASSERT_TRUE(processEventsUntil(
        [&] { return model->batch()[0].status.kind() == Batch::Status::Kind::running; }));

    const auto shown = rows();
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(state(shown[0]), QStringLiteral("running"));
    EXPECT_TRUE(progressShown(shown[0]));
    EXPECT_EQ(shown[0]->toolTip(), QString());
    EXPECT_EQ(state(shown[1]), QStringLiteral("pending"));
    EXPECT_FALSE(progressShown(shown[1]));
    // During a run no row is removable, and Add, Clear and Run are all disabled.
    for (QWidget* row : shown) EXPECT_FALSE(removable(row));
    EXPECT_FALSE(button("addBatchButton")->isEnabled());
    EXPECT_FALSE(button("clearBatchDoneButton")->isEnabled());
    EXPECT_FALSE(button("runBatchButton")->isEnabled()) << "busy, though an item is pending";
    // The mode choice is the model's own, not the run's: it stays live.
    EXPECT_TRUE(child(*box(), "batchAutoMode")->isEnabled());

    // Once released, both items finish, and rows and Add come back.
    latch().release();
    ASSERT_TRUE(waitForBatchEnd());
    for (QWidget* row : rows()) EXPECT_TRUE(removable(row));
    EXPECT_TRUE(button("addBatchButton")->isEnabled());
}

TEST_F(BatchBoxTest, AStartWithUnusablePercentTextKeepsTheListForTheBatch) {
    useQuickSettings({30});
    // Here the box sits inside a StackPanel, whose percent field the box's callback reads when a
    // run starts.
    auto* panel = make<StackPanel>(*model);
    BatchBox* inPanel = panel->findChild<BatchBox*>(QStringLiteral("batchBox"));
    ASSERT_TRUE(inPanel);
    model->addBatch({planet("b.ser", 6)});
    // "0, abc" cannot be used: after the click the stored list is still {30}, and the batch runs
    // anyway.
    panel->percentField()->setText(QStringLiteral("0, abc"));
    child<QPushButton>(*inPanel, "runBatchButton")->click();
    EXPECT_EQ(model->settings().stackPercents, (std::vector<double>{30}));
    ASSERT_TRUE(waitForBatchEnd());

    // The text typed last is part of the batch's settings.
    model->addBatch({planet("c.ser", 6, 3)});
    // A usable "20" replaces the list before the run, and the written file name carries
    // "_QV_P20_".
    panel->percentField()->setText(QStringLiteral("20"));
    child<QPushButton>(*inPanel, "runBatchButton")->click();
    EXPECT_EQ(model->settings().stackPercents, (std::vector<double>{20}));
    ASSERT_TRUE(waitForBatchEnd());
    const std::vector<std::filesystem::path>* written = model->batch().back().status.files();
    ASSERT_TRUE(written && !written->empty()) << model->message().toStdString();
    EXPECT_NE(written->front().filename().string().find("_QV_P20_"), std::string::npos);
}

} // namespace
} // namespace fennik::test
