#include "Views/Shell/StepBar.hpp"

#include "Model/AppModel.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Controls/MessageLabel.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QAbstractButton>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QTextOption>

namespace fennik {

namespace {

constexpr int iconSide = 20;
constexpr int padding = 8;
constexpr int gap = 3;
// A label that is too wide for its button goes on in a second line: four
// buttons share a sidebar of 330 to 420 pixels.
constexpr int labelLines = 2;

QString stepName(Step step) {
    switch (step) {
    case Step::open: return qtext(L("Öffnen"));
    case Step::analyze: return qtext(L("Analysieren"));
    case Step::aps: return qtext(L("Alignment-Punkte"));
    case Step::stack: return qtext(L("Stacken"));
    }
    return {};
}

// A borderless face: the step's symbol over its label of one or two lines,
// on a rounded tint of the accent colour while it is the current step.
class StepButton final : public QAbstractButton {
public:
    StepButton(Step step, QWidget* parent) : QAbstractButton(parent) {
        setIcon(Icons::step(step));
        setText(QString::number(rawValue(step)) + QStringLiteral(". ") + stepName(step));
        setFont(Style::font(Style::TextSize::caption2));
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setFocusPolicy(Qt::TabFocus);
    }

    void setCurrent(bool current) {
        if (current_ == current) return;
        current_ = current;
        update();
    }
    bool current() const { return current_; }
    // The label as drawn: the whole text, wrapped where it needs to; cut
    // with "…" only when two lines do not hold it.
    QString shownLabel() const { return MessageLabel::wrapped(text(), font(), labelWidth(), labelLines); }

    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        return QSize(metrics.horizontalAdvance(text()) + 8,
                     padding + iconSide + gap + labelLines * metrics.lineSpacing() + padding);
    }
    QSize minimumSizeHint() const override { return QSize(40, sizeHint().height()); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        if (current_) {
            // The accent of an active window, also on a locked button.
            QColor tint = palette().color(QPalette::Active, QPalette::Highlight);
            tint.setAlphaF(0.25f);
            QPainterPath face;
            face.addRoundedRect(QRectF(rect()), 6, 6);
            p.fillPath(face, tint);
        }
        const QIcon::Mode mode = isEnabled() ? QIcon::Normal : QIcon::Disabled;
        const QRect iconRect((width() - iconSide) / 2, padding, iconSide, iconSide);
        icon().paint(&p, iconRect, Qt::AlignCenter, mode);

        const QFontMetrics metrics(font());
        const QRectF textRect(2, padding + iconSide + gap, labelWidth(), labelLines * metrics.lineSpacing());
        QColor ink = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText);
        p.setPen(ink);
        p.setFont(font());
        // Broken as shownLabel() measured it.
        QTextOption option(Qt::AlignHCenter | Qt::AlignTop);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        p.drawText(textRect, shownLabel(), option);
        if (keyboardFocus_) {
            QPen ring(palette().color(QPalette::Highlight), 1.5);
            p.setPen(ring);
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 6, 6);
        }
    }

    void resizeEvent(QResizeEvent* event) override {
        // A shortened label keeps its whole text at hand.
        setToolTip(shownLabel() == text() ? QString() : text());
        QAbstractButton::resizeEvent(event);
    }
    void focusInEvent(QFocusEvent* event) override {
        // The ring marks focus reached with the keyboard, not the focus a
        // window hands its first control.
        keyboardFocus_ = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
        QAbstractButton::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        keyboardFocus_ = false;
        QAbstractButton::focusOutEvent(event);
    }

private:
    int labelWidth() const { return width() - 4; }

    bool current_ = false;
    bool keyboardFocus_ = false;
};

} // namespace

StepBar::StepBar(AppModel& model, QWidget* parent) : QWidget(parent), m_(model) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(8, 8, 8, 8);
    row->setSpacing(4);
    for (Step step : allSteps) {
        auto* button = new StepButton(step, this);
        button->setObjectName(QStringLiteral("step%1").arg(rawValue(step)));
        connect(button, &QAbstractButton::clicked, this, [this, step] { m_.setStep(step); });
        buttons_[rawValue(step) - 1] = button;
        row->addWidget(button, 1);
    }
    // What stepEnabled answers changes with the session and its analysis
    // flag, which the model's copies of the session's figures carry.
    for (auto signal : {&AppModel::stepChanged, &AppModel::busyChanged, &AppModel::sessionChanged,
                        &AppModel::sessionFiguresChanged})
        connect(&m_, signal, this, &StepBar::refresh);
    refresh();
}

QAbstractButton* StepBar::button(Step step) const { return buttons_[rawValue(step) - 1]; }

bool StepBar::highlighted(Step step) const { return static_cast<StepButton*>(button(step))->current(); }

QString StepBar::shownLabel(Step step) const { return static_cast<StepButton*>(button(step))->shownLabel(); }

void StepBar::refresh() {
    for (Step step : allSteps) {
        auto* button = static_cast<StepButton*>(this->button(step));
        button->setEnabled(m_.stepEnabled(step) && !m_.busy());
        button->setCurrent(m_.step() == step);
    }
}

} // namespace fennik
