// The proposal sheet: the summary, one row per change with its reason, the
// re-analysis note, and its two buttons, alone and inside the window's sheet.

#include "Support/App/ViewTest.hpp"

#include "Views/Shell/MainWindow.hpp"
#include "Views/Panels/ProposalSheet.hpp"

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

namespace fennik::test {
namespace {

// Parses a proposal against the current settings with three changed settings, reasons for two of
// them and a summary; the summary and one reason hold markup and an ampersand, so the tests can
// check they are shown as plain text.
SettingsAdvisor::Proposal twoChanges(const StackSettings& current) {
    return SettingsAdvisor::parse(R"({"settings": {"apSize": 48, "searchRadius": 12, "debayer": "bilinear"},
                                      "reasons": {"apSize": "Die Scheibe ist klein.", "debayer": "<b>Farbe</b> & Schärfe"},
                                      "summary": "Kleinere <i>Punkte</i> & mehr Suche."})",
                                  current);
}

// Fixture for the sheet on its own, outside the main window.
class ProposalSheetTest : public ViewTest {
protected:
    // Builds a sheet for the given proposal with make and shows it.
    ProposalSheet* sheet(const SettingsAdvisor::Proposal& proposal) {
        auto* view = make<ProposalSheet>(*model, proposal);
        view->show();
        return view;
    }
    static QString text(const QWidget& sheet, const QString& name) {
        auto* label = sheet.findChild<QLabel*>(name);
        return label ? label->text() : QStringLiteral("<none>");
    }
};

TEST_F(ProposalSheetTest, EachChangeShowsItsValuesAndReason) {
    const SettingsAdvisor::Proposal p = twoChanges(model->settings());
    // Three changes, and at least one of them makes the proposal ask for a new analysis.
    ASSERT_EQ(p.changes.size(), 3u);
    ASSERT_TRUE(p.needsReanalysis);
    ProposalSheet* view = sheet(p);
    EXPECT_EQ(view->width(), 600);
    EXPECT_EQ(text(*view, "proposalTitle"), QStringLiteral("Vorschlag der KI"));
    // The provider's texts as they are, never as markup.
    auto* summary = child<QLabel>(*view, "proposalSummary");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->text(), QStringLiteral("Kleinere <i>Punkte</i> & mehr Suche."));
    EXPECT_EQ(summary->textFormat(), Qt::PlainText);

    // Each change has a key label and a values label joining the old and new text with an arrow;
    // each label's object name ends with the setting's key.
    for (const SettingsAdvisor::Change& change : p.changes) {
        const QString key = QString::fromStdString(change.key);
        EXPECT_EQ(text(*view, "changeKey." + key), key);
        EXPECT_EQ(text(*view, "changeValues." + key),
                  QString::fromStdString(change.oldText + " → " + change.newText));
    }
    EXPECT_EQ(text(*view, "changeReason.apSize"), QStringLiteral("Die Scheibe ist klein."));
    EXPECT_EQ(text(*view, "changeReason.debayer"), QStringLiteral("<b>Farbe</b> & Schärfe"));
    EXPECT_EQ(child<QLabel>(*view, "changeReason.debayer")->textFormat(), Qt::PlainText);
    // No reason given: an empty cell.
    EXPECT_EQ(text(*view, "changeReason.searchRadius"), QString());
    EXPECT_EQ(text(*view, "proposalReanalysis"),
              QStringLiteral("Einige Werte betreffen die Analyse – sie wird beim Übernehmen neu gestartet."));
    EXPECT_FALSE(child<QLabel>(*view, "proposalNothing"));

    // Applying takes the proposed values and closes the proposal.
    EXPECT_TRUE(view->applyButton()->isEnabled());
    // The debayer text "bilinear" arrives in the settings as the enum value.
    QTest::mouseClick(view->applyButton(), Qt::LeftButton);
    EXPECT_EQ(model->settings().apSize, 48);
    EXPECT_EQ(model->settings().searchRadius, 12);
    EXPECT_EQ(model->settings().debayer, DebayerMethod::bilinear);
}

// An empty settings object yields no changes and no summary; the sheet then shows only the
// nothing-to-change line, and only discarding is possible.
TEST_F(ProposalSheetTest, WithoutChangesThereIsNothingToApply) {
    const SettingsAdvisor::Proposal p = SettingsAdvisor::parse(R"({"settings": {}})", model->settings());
    ASSERT_TRUE(p.changes.empty());
    ASSERT_TRUE(p.summary.empty());
    ProposalSheet* view = sheet(p);
    EXPECT_EQ(text(*view, "proposalNothing"), QStringLiteral("Die aktuellen Einstellungen passen bereits."));
    EXPECT_FALSE(child<QLabel>(*view, "proposalSummary"));
    EXPECT_FALSE(child<QLabel>(*view, "proposalReanalysis"));
    EXPECT_FALSE(view->applyButton()->isEnabled());
    EXPECT_TRUE(view->discardButton()->isEnabled());
}

// Fixture that brings the sheet up inside a MainWindow through the AI optimisation path.
class ProposalSheetWindowTest : public ProposalSheetTest {
protected:
    // The window's sheet for an analysed capture, the provider answering
    // `answer`; null when it did not come up.
    QDialog* sheetInWindow(const std::string& answer) {
        // Stores the provider choice and its consent under the same provider name before the
        // window is built.
        store().set("ai.provider", "openai");
        store().set("ai.consented", "openai");
        // The fake advisor answers every request by parsing the fixed answer against the request's
        // current settings; the answer is captured by value because the lambda outlives this call.
        fakes.advisor->setAnswer([answer](const FakeAdvisor::Request& request) {
            return SettingsAdvisor::parse(answer, request.summary.current);
        });
        window = make<MainWindow>(*model);
        window->show();
        model->open(planet("jupiter.ser", 8));
        useQuickSettings();
        model->analyze();
        // Each wait that times out returns null, which the caller's ASSERT_TRUE then reports.
        if (!waitUntilIdle()) return nullptr;
        model->optimizeWithAI(false);
        if (!processEventsUntil([&] { return !model->aiBusy(); })) return nullptr;
        settle();
        // The sheet is looked up by object name among the window's children, so null also means
        // the window did not open it.
        return child<QDialog>(*window, "proposalSheet");
    }
    MainWindow* window = nullptr;
};

// In the window: "Verwerfen" closes the sheet and drops the proposal.
TEST_F(ProposalSheetWindowTest, DiscardingClosesTheSheet) {
    QDialog* dialog = sheetInWindow(R"({"settings": {}})");
    ASSERT_TRUE(dialog);
    auto* content = dialog->findChild<ProposalSheet*>();
    ASSERT_TRUE(content);
    EXPECT_FALSE(content->applyButton()->isEnabled());
    // Settings are compared as whole objects, so discarding must leave every field as it was.
    const StackSettings before = model->settings();
    QTest::mouseClick(content->discardButton(), Qt::LeftButton);
    settle();
    EXPECT_FALSE(model->aiProposal());
    EXPECT_FALSE(child<QDialog>(*window, "proposalSheet"));
    EXPECT_EQ(model->settings(), before);
}

// However long the answer, the sheet is no taller than the screen and its
// buttons stay on it; the text scrolls.
TEST_F(ProposalSheetWindowTest, ALongAnswerScrollsAndTheButtonsStayOnTheScreen) {
    // Repeats a phrase until the text has at least 6000 bytes; the string is then used as the
    // summary and as two of the reasons.
    std::string words;
    while (words.size() < 6000) words += "Sehr lange Begründung ";
    const std::string answer = R"({"settings": {"apSize": 48, "searchRadius": 12, "noiseRobust": 5},
        "reasons": {"apSize": ")" + words + R"(", "searchRadius": ")" + words + R"("},
        "summary": ")" + words + R"("})";
    QDialog* dialog = sheetInWindow(answer);
    ASSERT_TRUE(dialog);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    auto* content = dialog->findChild<ProposalSheet*>();
    ASSERT_TRUE(content);
    // The screen's available area, not its full size, bounds the dialog's height.
    const QRect screen = dialog->screen()->availableGeometry();
    EXPECT_LE(dialog->frameGeometry().height(), screen.height());
    EXPECT_EQ(content->width(), 600);
    // Placed at the top of the screen, the buttons are on it, inside the sheet.
    dialog->move(screen.topLeft());
    settle();
    for (QPushButton* button : {content->discardButton(), content->applyButton()}) {
        // The button's rectangle in global coordinates, for comparing with the screen area.
        const QRect onScreen(button->mapToGlobal(QPoint(0, 0)), button->size());
        EXPECT_TRUE(screen.contains(onScreen)) << onScreen.y() << " " << onScreen.height();
        // The button must also lie inside the dialog's own rectangle, not only on the screen.
        EXPECT_TRUE(dialog->rect().contains(QRect(button->mapTo(dialog, QPoint(0, 0)), button->size())));
        EXPECT_TRUE(button->isVisible());
    }
    // The whole summary is there to scroll to.
    auto* summary = content->findChild<QLabel*>(QStringLiteral("proposalSummary"));
    ASSERT_TRUE(summary);
    // The summary label holds 2001 characters, though the summary sent is several thousand
    // characters long.
    EXPECT_EQ(summary->text().size(), 2001);
    EXPECT_TRUE(content->applyButton()->isEnabled());
}

} // namespace
} // namespace fennik::test
