/*
 * Lays out the proposal sheet once, from the constructor. It has a header with an icon and a
 * title, a scrolled body with the summary, one grid row per change and the re-analysis note, and
 * two buttons that hand the decision to the model. The proposal is kept as a const copy, so
 * "Übernehmen" passes the model exactly what was shown. After the layout is built, fitHeight sizes
 * the scroll area to the body's height at the fixed width, capped by what the screen leaves.
 */
#include "Views/Panels/ProposalSheet.hpp"

#include "Model/AppModel.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QGridLayout>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace fennik {

namespace {

QLabel* plainLabel(const QString& text, QWidget* parent, const char* name = nullptr) {
    auto* label = new QLabel(text, parent);
    // Texts from the provider: never read as markup.
    label->setTextFormat(Qt::PlainText);
    if (name) label->setObjectName(QString::fromLatin1(name));
    return label;
}

} // namespace

ProposalSheet::ProposalSheet(AppModel& model, SettingsAdvisor::Proposal proposal, QWidget* parent)
    : QWidget(parent), m_(model), p_(std::move(proposal)) {
    setObjectName(QStringLiteral("proposalContent"));
    build();
}

void ProposalSheet::build() {
    // A fixed width gives fitHeight a known width at which to measure the wrapped text.
    setFixedWidth(600);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);

    auto* header = new QHBoxLayout;
    header->setSpacing(6);
    // The icon is twice the headline's point size, e.g. 13 pt gives 26 px. A font set in pixels
    // reports a point size of -1, which gives -2 here, so the fallback of 20 is used.
    const int symbolSide = Style::font(Style::TextSize::headline).pointSize() * 2;
    auto* symbol = new QLabel(this);
    symbol->setPixmap(Icons::sparkles().pixmap(symbolSide > 0 ? symbolSide : 20));
    header->addWidget(symbol);
    auto* title = plainLabel(qtext(L("Vorschlag der KI")), this, "proposalTitle");
    title->setFont(Style::font(Style::TextSize::headline));
    header->addWidget(title);
    header->addStretch(1);
    column->addLayout(header);

    // The summary, the changes and the notes scroll; the title and the
    // buttons stay in view whatever the provider wrote.
    auto* body = new QWidget;
    body->setObjectName(QStringLiteral("proposalBody"));
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(12);

    if (!p_.summary.empty()) {
        auto* summary = plainLabel(qtext(p_.summary), body, "proposalSummary");
        summary->setWordWrap(true);
        bodyColumn->addWidget(summary);
    }

    if (!p_.changes.empty()) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(12);
        grid->setVerticalSpacing(6);
        // Column 2 takes the spare width, so the reasons wrap there while key and values keep
        // their natural width.
        grid->setColumnStretch(2, 1);
        int row = 0;
        for (const SettingsAdvisor::Change& change : p_.changes) {
            auto* key = plainLabel(qtext(change.key), body);
            // Object names are built from the change's key so each row's labels can be found; two
            // changes with the same key would share names.
            key->setObjectName(QStringLiteral("changeKey.") + qtext(change.key));
            auto* values = plainLabel(qtext(change.oldText) + QStringLiteral(" → ") + qtext(change.newText), body);
            values->setObjectName(QStringLiteral("changeValues.") + qtext(change.key));
            // A change without a reason still gets an empty label, so every row has three cells.
            const auto reason = p_.reasons.find(change.key);
            auto* because = plainLabel(reason == p_.reasons.end() ? QString() : qtext(reason->second), body);
            because->setObjectName(QStringLiteral("changeReason.") + qtext(change.key));
            because->setWordWrap(true);
            because->setFont(Style::font(Style::TextSize::caption));
            Style::setTextColor(*because, Style::secondaryText(*this));
            grid->addWidget(key, row, 0, Qt::AlignLeft | Qt::AlignTop);
            grid->addWidget(values, row, 1, Qt::AlignLeft | Qt::AlignTop);
            grid->addWidget(because, row, 2, Qt::AlignTop);
            ++row;
        }
        bodyColumn->addLayout(grid);
    } else {
        auto* fits = plainLabel(qtext(L("Die aktuellen Einstellungen passen bereits.")), body, "proposalNothing");
        Style::setTextColor(*fits, Style::secondaryText(*this));
        bodyColumn->addWidget(fits);
    }

    if (p_.needsReanalysis) {
        auto* note =
            plainLabel(qtext(L("Einige Werte betreffen die Analyse – sie wird beim Übernehmen neu gestartet.")), body,
                       "proposalReanalysis");
        note->setWordWrap(true);
        note->setFont(Style::font(Style::TextSize::caption));
        Style::setTextColor(*note, Style::warning());
        bodyColumn->addWidget(note);
    }
    // When the body is shorter than the scroll area, the stretch keeps its content at the top.
    bodyColumn->addStretch(1);

    scroll_ = new QScrollArea(this);
    scroll_->setObjectName(QStringLiteral("proposalScroll"));
    scroll_->setFrameShape(QFrame::NoFrame);
    // Resizable with no horizontal bar, the body takes the viewport's width, so long lines wrap
    // instead of scrolling sideways.
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(body);
    column->addWidget(scroll_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    discard_ = new QPushButton(qtext(L("Verwerfen")), this);
    discard_->setObjectName(QStringLiteral("proposalDiscard"));
    // Without auto-default, Enter goes to "Übernehmen", the default button, rather than to
    // whichever button has focus.
    discard_->setAutoDefault(false);
    connect(discard_, &QPushButton::clicked, this, [this] { m_.dismissAIProposal(); });
    buttons->addWidget(discard_);
    apply_ = new QPushButton(qtext(L("Übernehmen")), this);
    apply_->setObjectName(QStringLiteral("proposalApply"));
    apply_->setDefault(true);
    apply_->setEnabled(!p_.changes.empty());
    connect(apply_, &QPushButton::clicked, this, [this] { m_.applyAIProposal(p_); });
    buttons->addWidget(apply_);
    column->addLayout(buttons);
    // Called last because it measures the header, body and button layouts, which must all be
    // filled.
    fitHeight(*column, *header, *buttons);
}

void ProposalSheet::fitHeight(const QBoxLayout& column, QLayout& header, QLayout& buttons) {
    // As tall as the text needs, but never taller than the screen: the
    // sheet's title bar and the buttons stay on it, the text scrolls. The
    // column holds the header, the text and the buttons.
    const QMargins edges = column.contentsMargins();
    // The column's spacing appears twice: between header and scroll area, and between scroll area
    // and buttons.
    const int spacings = 2 * column.spacing();
    // Room left for the window's frame and title bar.
    constexpr int windowFrame = 48;
    // With the fixed 600 and margins of 20, the text is measured at 560 pixels.
    const int innerWidth = width() - edges.left() - edges.right();
    QWidget* body = scroll_->widget();
    // Wrapping labels give the layout a height-for-width, so its height is taken at that width;
    // otherwise the plain size hint.
    const int textHeight = body->layout()->hasHeightForWidth() ? body->layout()->totalHeightForWidth(innerWidth)
                                                               : body->sizeHint().height();
    const QScreen* shownOn = screen() ? screen() : QGuiApplication::primaryScreen();
    // With no screen at all, 600 pixels are assumed.
    const int available = shownOn ? shownOn->availableGeometry().height() : 600;
    const int around = edges.top() + edges.bottom() + spacings + header.sizeHint().height() +
                       buttons.sizeHint().height() + windowFrame;
    // E.g. 1000 available, margins 40, spacings 24, header 30, buttons 30 and frame 48 leave 828;
    // text 400 high gets 400, text 1200 high gets 828 and scrolls. At least three lines are kept
    // on very small screens.
    const int room = std::max(available - around, 3 * fontMetrics().lineSpacing());
    scroll_->setFixedHeight(std::min(textHeight, room));
    // Keeps the sheet, frame included, within the screen's available height, never below zero.
    setMaximumHeight(std::max(available - windowFrame, 0));
}

} // namespace fennik
