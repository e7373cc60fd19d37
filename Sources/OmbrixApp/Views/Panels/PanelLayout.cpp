/*
 * Builds the shared pieces of the step panels out of Qt layouts. column puts a top-left vertical
 * layout on the panel and adds the headline through textLine. row puts its parts into a horizontal
 * strip that becomes their parent. makeProminent recolours a button's palette, and markMainAction
 * tags a button with a dynamic property that mainAction later searches for. firstControl walks the
 * window's focus chain to find where Tab lands first inside the panel.
 */
#include "Views/Panels/PanelLayout.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace fennik::PanelLayout {

QVBoxLayout* column(QWidget& panel, const QString& headline) {
    auto* layout = new QVBoxLayout(&panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(14);
    layout->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    QLabel* title = textLine(headline, Style::TextSize::headline, false, &panel);
    title->setObjectName(QStringLiteral("panelTitle"));
    layout->addWidget(title);
    return layout;
}

QLabel* textLine(const QString& text, Style::TextSize size, bool secondary, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Style::font(size));
    label->setWordWrap(true);
    // The secondary colour is read from parent, so a parent must be given whenever secondary is
    // true.
    if (secondary) Style::setTextColor(*label, Style::secondaryText(*parent));
    return label;
}

QWidget* row(QWidget* parent, std::initializer_list<QWidget*> parts) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* part : parts) {
        // Parts may be made without a parent; each is moved under the row before it is laid out.
        part->setParent(line);
        layout->addWidget(part, 0, Qt::AlignVCenter);
    }
    // The trailing stretch takes the spare width, so the parts stay packed at the left.
    layout->addStretch(1);
    return line;
}

void makeProminent(QPushButton& button) {
    QPalette palette = button.palette();
    // A disabled button keeps the plain look, so it does not seem usable.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
        palette.setColor(group, QPalette::Button, palette.color(group, QPalette::Highlight));
        palette.setColor(group, QPalette::ButtonText, palette.color(group, QPalette::HighlightedText));
    }
    button.setPalette(palette);
}

namespace {

constexpr const char* mainActionMark = "mainAction";

} // namespace

void markMainAction(QPushButton& button) { button.setProperty(mainActionMark, true); }

QPushButton* mainAction(const QWidget& panel) {
    for (QPushButton* button : panel.findChildren<QPushButton*>())
        if (button->property(mainActionMark).toBool()) return button;
    return nullptr;
}

QWidget* firstControl(const QWidget& panel) {
    // The focus chain runs through the whole window; the panel's controls
    // are the part of it inside the panel, in the order Tab visits them.
    for (QWidget* w = panel.nextInFocusChain(); w && w != &panel; w = w->nextInFocusChain()) {
        // The TabFocus bit is set in both Qt::TabFocus and Qt::StrongFocus, so fields and buttons
        // qualify but click-only widgets do not; the loop ends when the chain comes back round to
        // the panel.
        if (panel.isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            return w;
    }
    return nullptr;
}

} // namespace fennik::PanelLayout
