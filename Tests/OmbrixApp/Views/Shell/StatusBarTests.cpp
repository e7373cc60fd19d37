// The foot of the sidebar: frame counter and read rate, the message line, the
// processor's name, and the assistant's consent question.

#include "Support/App/ViewTest.hpp"

#include "Views/Panels/ConsentAlert.hpp"
#include "Views/Controls/MessageLabel.hpp"
#include "Views/Shell/StatusBar.hpp"

#include <QFontMetrics>
#include <QLabel>
#include <QTextDocument>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace fennik::test {
namespace {

// Fixture for the bar itself; label() looks a QLabel child up by object name inside the bar that
// bar() returns.
class StatusBarTest : public ViewTest {
protected:
    // The bar is built only on the first call, so a test can open a capture or set the latch on
    // the model first; every later call returns the same bar.
    StatusBar* bar() {
        if (!bar_) {
            bar_ = make<StatusBar>(*model);
            bar_->show();
        }
        return bar_;
    }
    QLabel* label(const char* name) { return child<QLabel>(*bar(), name); }
    StatusBar* bar_ = nullptr;
};

// The counter is empty only when the total is zero, so 0/1 still shows. The rate is whole
// megabytes of 1,000,000 bytes, rounded to nearest: 12,400,000 gives 12 and 12,600,000 gives 13.
// 400,000 still shows as 0 MB/s; only zero or a negative rate gives no text.
TEST(StatusBarTextTest, FramesAndRateShowOnlyWhenThereIsSomething) {
    EXPECT_EQ(StatusBar::frameCounterText(12, 500), QStringLiteral("12/500 Frames"));
    EXPECT_EQ(StatusBar::frameCounterText(0, 1), QStringLiteral("0/1 Frames"));
    EXPECT_EQ(StatusBar::frameCounterText(0, 0), QString());
    EXPECT_EQ(StatusBar::readRateText(12'400'000), QStringLiteral("12 MB/s"));
    EXPECT_EQ(StatusBar::readRateText(12'600'000), QStringLiteral("13 MB/s"));
    EXPECT_EQ(StatusBar::readRateText(400'000), QStringLiteral("0 MB/s"));
    EXPECT_EQ(StatusBar::readRateText(0), QString());
    EXPECT_EQ(StatusBar::readRateText(-5), QString());
}

TEST_F(StatusBarTest, IdleItShowsTheMessageTheProcessorAndNoProgress) {
    // At rest, progress, cancel and stage stay hidden. The device text is "CPU: " (five
    // characters) plus at least one more, so a processor name must follow.
    EXPECT_FALSE(child(*bar(), "progress")->isVisible());
    EXPECT_FALSE(child(*bar(), "cancel")->isVisible());
    EXPECT_FALSE(label("stage")->isVisible());
    EXPECT_TRUE(label("device")->text().startsWith("CPU: "));
    EXPECT_GT(label("device")->text().size(), 5);

    model->open(writeCapture(numberedFrames(16, 8, 2), "moon.ser"));
    EXPECT_EQ(label("message")->text(), model->message());
    EXPECT_TRUE(label("message")->textInteractionFlags().testFlag(Qt::TextSelectableByMouse));
    // A path that does not exist must turn the message line into an error starting with the German
    // prefix.
    model->open(files.path() / "missing.avi");
    EXPECT_TRUE(label("message")->text().startsWith("Fehler: "));
}

TEST_F(StatusBarTest, WhileBusyItShowsTheProgressAndCancelStopsTheRun) {
    // The latch keeps the started analysis from finishing until release(), so the busy widgets can
    // be checked and cancel clicked while the run is still going.
    latch();
    model->open(planet("jupiter.latched", 12));
    useQuickSettings();
    bar();
    startHeldAnalysis();
    settle();
    EXPECT_TRUE(child(*bar(), "progress")->isVisible());
    EXPECT_TRUE(child(*bar(), "cancel")->isVisible());
    EXPECT_TRUE(label("stage")->isVisible());
    EXPECT_EQ(label("stage")->text(), model->stage());
    // The counter and the rate show exactly when the meter has something.
    const FrameProgress frames = model->stepFrames();
    // Visibility follows the same rule as frameCounterText: a total of zero hides the counter,
    // just as that text comes back empty.
    EXPECT_EQ(label("frames")->isVisible(), frames.total >= 1);
    EXPECT_EQ(label("frames")->text(), StatusBar::frameCounterText(frames.done, frames.total));
    EXPECT_EQ(label("rate")->isVisible(), model->readRate() > 0);

    ASSERT_FALSE(model->cancelFlagUnsafe().load());
    // The click only raises the cancel flag. The run stops after the latch is released, and only
    // then is the message set to "Abgebrochen".
    QTest::mouseClick(child<QPushButton>(*bar(), "cancel"), Qt::LeftButton);
    EXPECT_TRUE(model->cancelFlagUnsafe().load());
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    settle();

    EXPECT_FALSE(child(*bar(), "progress")->isVisible());
    EXPECT_FALSE(label("stage")->isVisible());
    EXPECT_EQ(model->message(), QStringLiteral("Abgebrochen"));
    EXPECT_EQ(label("message")->text(), QStringLiteral("Abgebrochen"));
}

TEST_F(StatusBarTest, ALongMessageIsCutAtThreeLinesAndShownWholeAsPlainTooltip) {
    // At 360 pixels wide the long message below cannot fit in three lines, so the cut must happen.
    bar()->resize(360, bar()->sizeHint().height());
    settle();
    auto* message = label("message");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->textFormat(), Qt::PlainText);

    // A missing file with a long name, with markup in it.
    std::string name = "<b>Jupiter & Io";
    // "<b>" and "&" would be read as markup by a rich-text label. Twelve repeats of a long word
    // make the error text many lines long.
    for (int i = 0; i < 12; ++i) name += " Beobachtungsnacht";
    model->open(files.path() / (name + ".avi"));
    const QString full = model->message();
    ASSERT_TRUE(full.startsWith(QStringLiteral("Fehler: ")));
    settle();
    // The shown text must end in the ellipsis character U+2026, keep to at most two line breaks
    // (three lines) and stay within the label's maximum height.
    EXPECT_TRUE(message->text().endsWith(QChar(0x2026))) << message->text().toStdString();
    EXPECT_LE(message->text().count(QLatin1Char('\n')), 2);
    EXPECT_LE(message->heightForWidth(message->width()), message->maximumHeight());
    EXPECT_TRUE(full.startsWith(message->text().left(message->text().indexOf(QLatin1Char('\n')))));
    // The tooltip holds the whole text, markup shown as typed.
    QTextDocument tip;
    // Read as HTML, the tooltip must give back the full message character for character, so its
    // "<b>" and "&" have to be escaped rather than rendered.
    tip.setHtml(message->toolTip());
    EXPECT_EQ(tip.toPlainText(), full);

    // A short message stands as it is, without a tooltip.
    model->open(writeCapture(numberedFrames(16, 8, 2), "moon.ser"));
    settle();
    EXPECT_EQ(message->text(), model->message());
    EXPECT_TRUE(message->toolTip().isEmpty());
}

TEST(MessageLabelTest, TheCutKeepsWholeLinesAndEndsTheLastWithAnEllipsis) {
    const QFont font;
    // Ten wide "M" glyphs set the line width, so a line takes only about ten characters.
    const int width = QFontMetrics(font).horizontalAdvance(QStringLiteral("MMMMMMMMMM"));
    struct Case {
        QString text;
        bool cut;
        QString shown; // empty: only checked for fitting
    };
    const Case cases[] = {
        {QStringLiteral("kurz"), false, QStringLiteral("kurz")},
        {QStringLiteral("a\nb\nc"), false, QStringLiteral("a\nb\nc")},
        // What follows a forced break would fit: the cut still shows.
        {QStringLiteral("a\nb\nc\nd"), true, QStringLiteral("a\nb\nc …")},
        // A path without spaces breaks where it must.
        {QStringLiteral("/").repeated(1) + QStringLiteral("x").repeated(200), true, {}},
    };
    // Each case is wrapped to at most three lines. The cut flag tells whether anything was left
    // out; "a\nb\nc\nd" has four forced lines, so "d" is dropped and "c" gets " …".
    for (const Case& c : cases) {
        bool cut = false;
        const QString shown = MessageLabel::wrapped(c.text, font, width, 3, &cut);
        EXPECT_EQ(cut, c.cut) << c.text.toStdString();
        if (!c.shown.isEmpty()) {
            EXPECT_EQ(shown, c.shown) << c.text.toStdString();
        }
        const QStringList lines = shown.split(QLatin1Char('\n'));
        EXPECT_LE(lines.size(), 3);
        for (const QString& line : lines)
            EXPECT_LE(QFontMetrics(font).horizontalAdvance(line), width) << line.toStdString();
        // Whenever text was dropped, the last shown line must end in the ellipsis, even if what
        // was dropped would have fit.
        if (c.cut) {
            EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
        }
    }
}

class ConsentAlertTest : public ViewTest {};

TEST_F(ConsentAlertTest, TheTitleNamesTheStoredProvider) {
    struct Case {
        const char* stored; // nothing: no value stored
        const char* title;
    };
    const Case cases[] = {
        {"openai", "Daten an OpenAI senden?"},
        {"anthropic", "Daten an Claude (Anthropic) senden?"},
        {"local", "Daten an Lokal (LM Studio, Ollama …) senden?"},
        {nullptr, "Daten an Lokal (LM Studio, Ollama …) senden?"},
        {"gemini", "Daten an  senden?"},
    };
    // With no stored value the title falls back to the local provider. An unknown value such as
    // "gemini" leaves the name empty, which gives the double space.
    for (const Case& c : cases) {
        if (c.stored)
            store().set("ai.provider", c.stored);
        else
            store().remove("ai.provider");
        // Passing std::nullopt makes the title use the stored provider.
        EXPECT_EQ(ConsentAlert::title(std::nullopt), QString::fromUtf8(c.title)) << (c.stored ? c.stored : "none");
    }
    // The provider the model asks about wins over the stored choice.
    EXPECT_EQ(ConsentAlert::title(SettingsAdvisor::Provider::anthropic),
              QStringLiteral("Daten an Claude (Anthropic) senden?"));
}

TEST_F(ConsentAlertTest, ItTellsWhatIsSentAndOffersSendAndCancel) {
    store().set("ai.provider", "openai");
    // The language is forced to English so the button and text checks do not depend on the test
    // machine.
    L10n::setOverride(L10n::Language::en);
    ConsentAlert alert(SettingsAdvisor::Provider::openai);
    EXPECT_EQ(alert.text(), QStringLiteral("Send data to OpenAI?"));
    EXPECT_TRUE(alert.informativeText().startsWith("Ombrix sends measurements of the recording"));
    QStringList buttons;
    for (QAbstractButton* button : alert.buttons()) buttons << button->text();
    // Sorting makes the check independent of the order in which the alert lists its buttons.
    buttons.sort();
    EXPECT_EQ(buttons, QStringList({"Cancel", "Send"}));
    EXPECT_EQ(alert.sendButton()->text(), QStringLiteral("Send"));
    EXPECT_EQ(alert.escapeButton()->text(), QStringLiteral("Cancel"));
    // The alert must block only its parent window, not the whole application.
    EXPECT_EQ(alert.windowModality(), Qt::WindowModal);
}

} // namespace
} // namespace fennik::test
