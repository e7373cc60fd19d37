// The sidebar of the smallest window, in both languages: every step panel
// keeps to the sidebar's width with six results, long names and every
// control shown, the result picker offers each result, and the step bar's
// labels and the exclusion menu's title fit their buttons, and the image
// pane's toolbar shows its texts whole.

#include "Support/App/ViewTest.hpp"

#include "Views/Image/ImagePane.hpp"
#include "Views/Shell/MainWindow.hpp"
#include "Views/Shell/StepBar.hpp"

#include "Basics/L10n.hpp"

#include <QAbstractButton>
#include <QImage>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>

namespace fennik::test {
namespace {

// The first and last column of dark pixels inside a button's frame, leaving
// out those that `beside` has dark as well; (width, -1) when there are none.
std::pair<int, int> inkColumns(const QImage& image, const QImage* beside) {
    constexpr int frame = 3;
    const auto dark = [](QRgb pixel) { return qGray(pixel) < 128; };
    int first = image.width();
    int last = -1;
    for (int y = frame; y < image.height() - frame; ++y)
        for (int x = frame; x < image.width() - frame; ++x)
            if (dark(image.pixel(x, y)) && !(beside && dark(beside->pixel(x, y)))) {
                first = std::min(first, x);
                last = std::max(last, x);
            }
    return {first, last};
}

class SidebarFitTest : public ViewTest, public ::testing::WithParamInterface<L10n::Language> {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        L10n::setOverride(GetParam());
    }

    MainWindow* window() {
        if (!window_) {
            window_ = make<MainWindow>(*model);
            window_->resize(1100, 720);
            window_->show();
            EXPECT_TRUE(QTest::qWaitForWindowExposed(window_));
            settle();
        }
        return window_;
    }

    // Long names everywhere, six results, a queued capture and the wavelet
    // controls: all that widened the panels.
    void stackSixResults() {
        model->open(planet("jupiter_2024-05-01-2103_4-RGB-Jup_ZWO_ASI462MC_Barlow_2.5x.ser", 8));
        useQuickSettings({10, 20, 40, 60, 80, 100});
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        model->stack();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_EQ(model->results().size(), 6u) << model->message().toStdString();
        model->addBatch({files.path() / "saturn_2024-05-02-0114_2-RGB-Sat_ZWO_ASI462MC_Barlow_2.5x.ser"});
        model->setWaveletOn(true);
        window();
    }

    void setSidebarWidth(int width) {
        auto* split = required<QSplitter>(*window(), "split");
        split->setSizes({width, window()->width() - width});
        settle();
    }

    // The shown controls of the step panel that reach past the sidebar's
    // viewport on either side.
    QStringList beyondTheSidebar() {
        settle();
        auto* area = required<QScrollArea>(*window(), "panelArea");
        QWidget* viewport = area->viewport();
        QStringList found;
        for (QWidget* control : area->widget()->findChildren<QWidget*>()) {
            if (!control->isVisibleTo(area->widget())) continue;
            const QRect shown(control->mapTo(viewport, QPoint(0, 0)), control->size());
            if (shown.left() < 0 || shown.right() >= viewport->width())
                found << QString::fromLatin1(control->metaObject()->className()) + QLatin1Char(' ') +
                             control->objectName();
        }
        return found;
    }

    MainWindow* window_ = nullptr;
};

TEST_P(SidebarFitTest, EveryPanelKeepsInsideTheSidebar) {
    stackSixResults();
    // As the smallest window lays it out, then at its own smallest width.
    const int given = required(*window(), "sidebar")->width();
    for (int sidebar : {given, 330}) {
        setSidebarWidth(sidebar);
        for (Step step : allSteps) {
            model->setStep(step);
            EXPECT_EQ(beyondTheSidebar(), QStringList()) << "sidebar " << sidebar << ", step " << rawValue(step);
        }
    }
}

TEST_P(SidebarFitTest, ThePickerOffersEachOfSixResults) {
    stackSixResults();
    model->setStep(Step::stack);
    setSidebarWidth(330);
    const auto segments = window()->stepPanel()->findChildren<QAbstractButton*>(QStringLiteral("resultSegment"));
    ASSERT_EQ(segments.size(), 6);
    QStringList texts;
    for (QAbstractButton* segment : segments) texts << segment->text();
    EXPECT_EQ(texts, QStringList({"10 %", "20 %", "40 %", "60 %", "80 %", "100 %"}));
    auto* area = required<QScrollArea>(*window(), "panelArea");
    QWidget* viewport = area->viewport();
    for (qsizetype i = segments.size() - 1; i >= 0; --i) {
        // Where the user can reach it: scrolled to, and the sidebar has no
        // horizontal scroll bar.
        ASSERT_TRUE(segments[i]->isVisible());
        area->ensureWidgetVisible(segments[i]);
        area->horizontalScrollBar()->setValue(0);
        EXPECT_TRUE(viewport->rect().contains(segments[i]->mapTo(viewport, segments[i]->rect().center()))) << i;
        QTest::mouseClick(segments[i], Qt::LeftButton);
        EXPECT_EQ(model->selectedResult(), i);
        EXPECT_TRUE(segments[i]->isChecked());
    }
}

TEST_P(SidebarFitTest, StepLabelsAndTheExclusionMenuFit) {
    model->open(planet("jupiter.ser", 8));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    model->setStep(Step::analyze);
    // Whole, in one line or two, at both widths of the smallest window's sidebar.
    for (int sidebar : {required(*window(), "sidebar")->width(), 330}) {
        setSidebarWidth(sidebar);
        for (Step step : allSteps)
            EXPECT_EQ(window()->stepBar()->shownLabel(step), window()->stepBar()->button(step)->text())
                << "sidebar " << sidebar << ", step " << rawValue(step);
    }

    // The menu's title ends left of its arrow: the title's ink is what the
    // button shows beyond its look without the title, the arrow's what is
    // left then.
    auto* exclude = required<QAbstractButton>(*window()->stepPanel(), "excludeMenuButton");
    const QImage whole = exclude->grab().toImage();
    const QString title = exclude->text();
    exclude->setText(QString());
    const QImage arrowOnly = exclude->grab().toImage();
    exclude->setText(title);
    const auto [titleLeft, titleRight] = inkColumns(whole, &arrowOnly);
    const auto [arrowLeft, arrowRight] = inkColumns(arrowOnly, nullptr);
    ASSERT_LE(titleLeft, titleRight) << "no title drawn";
    ASSERT_LE(arrowLeft, arrowRight) << "no arrow drawn";
    // Clear of it by a gap, not touching it.
    EXPECT_GE(arrowLeft - titleRight - 1, 2) << title.toStdString();
}

TEST_P(SidebarFitTest, TheImageToolbarShowsItsTextsWhole) {
    model->open(planet("jupiter.ser", 8));
    useQuickSettings();
    model->analyze();
    ASSERT_TRUE(waitUntilIdle());
    // Frame browsing with every control of an analysed capture shown.
    model->setStep(Step::open);
    window();
    settle();
    QStringList cut;
    for (QAbstractButton* control : window()->imagePane()->findChildren<QAbstractButton*>()) {
        if (!control->isVisible() || control->text().isEmpty()) continue;
        if (control->width() < control->sizeHint().width()) cut << control->text();
    }
    EXPECT_EQ(cut, QStringList());
}

INSTANTIATE_TEST_SUITE_P(BothLanguages, SidebarFitTest, ::testing::Values(L10n::Language::de, L10n::Language::en),
                         [](const ::testing::TestParamInfo<L10n::Language>& info) {
                             return info.param == L10n::Language::de ? std::string("German") : std::string("English");
                         });

} // namespace
} // namespace fennik::test
