#include "Views/Shell/StatusBar.hpp"

#include "Model/AppModel.hpp"
#include "Views/Shell/LanguagePicker.hpp"
#include "Views/Controls/ElidedLabel.hpp"
#include "Views/Controls/MessageLabel.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"
#include "Compute/ComputeContext.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace fennik {

namespace {

// The progress bar's resolution: a fraction is shown in steps of 1/1000.
constexpr int progressSteps = 1000;
constexpr int messageLines = 3;

QLabel* captionLabel(QWidget* parent, Style::TextSize size, bool fixed) {
    auto* label = new QLabel(parent);
    label->setFont(fixed ? Style::fixedFont(size) : Style::font(size));
    return label;
}

} // namespace

QString StatusBar::frameCounterText(int64_t done, int64_t total) {
    if (total < 1) return {};
    return QString::number(done) + QLatin1Char('/') + QString::number(total) + QStringLiteral(" Frames");
}

QString StatusBar::readRateText(double bytesPerSecond) {
    if (!(bytesPerSecond > 0)) return {};
    // QString::number formats with a full stop whatever the locale.
    return QString::number(bytesPerSecond / 1'000'000.0, 'f', 0) + QStringLiteral(" MB/s");
}

StatusBar::StatusBar(AppModel& model, QWidget* parent) : QWidget(parent), m_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(14, 0, 14, 10);
    column->setSpacing(6);
    column->addWidget(Style::divider(this));

    progressRow_ = new QWidget(this);
    auto* progressLine = new QHBoxLayout(progressRow_);
    progressLine->setContentsMargins(0, 0, 0, 0);
    progress_ = new QProgressBar(progressRow_);
    progress_->setObjectName(QStringLiteral("progress"));
    progress_->setRange(0, progressSteps);
    progress_->setTextVisible(false);
    progress_->setMaximumHeight(8);
    cancel_ = new QPushButton(qtext(L("Abbrechen")), progressRow_);
    cancel_->setObjectName(QStringLiteral("cancel"));
    cancel_->setFont(Style::font(Style::TextSize::caption));
    // The background work polls the flag; nothing else is needed here.
    connect(cancel_, &QPushButton::clicked, this,
            [this] { m_.cancelFlagUnsafe().store(true, std::memory_order_relaxed); });
    progressLine->addWidget(progress_, 1);
    progressLine->addWidget(cancel_);
    column->addWidget(progressRow_);

    stageRow_ = new QWidget(this);
    auto* stageLine = new QHBoxLayout(stageRow_);
    stageLine->setContentsMargins(0, 0, 0, 0);
    // A batch's stage names its capture: a long name is shortened in the
    // middle rather than widening the sidebar.
    stage_ = new ElidedLabel(Qt::ElideMiddle, stageRow_);
    stage_->setFont(Style::font(Style::TextSize::caption));
    stage_->setObjectName(QStringLiteral("stage"));
    frames_ = captionLabel(stageRow_, Style::TextSize::caption, true);
    frames_->setObjectName(QStringLiteral("frames"));
    rate_ = captionLabel(stageRow_, Style::TextSize::caption, true);
    rate_->setObjectName(QStringLiteral("rate"));
    for (QLabel* label : std::initializer_list<QLabel*>{stage_, frames_, rate_})
        Style::setTextColor(*label, Style::secondaryText(*this));
    stageLine->addWidget(stage_, 1);
    stageLine->addWidget(frames_);
    stageLine->addWidget(rate_);
    column->addWidget(stageRow_);

    // At most three lines; a longer message ends in "…" and shows whole as
    // the tooltip.
    message_ = new MessageLabel(messageLines, this);
    message_->setFont(Style::font(Style::TextSize::caption));
    message_->setObjectName(QStringLiteral("message"));
    message_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    Style::setTextColor(*message_, Style::secondaryText(*this));
    column->addWidget(message_);

    auto* deviceLine = new QHBoxLayout;
    deviceLine->setContentsMargins(0, 0, 0, 0);
    // Reading the device name makes the engine's compute context, once per
    // process.
    device_ = new ElidedLabel(Qt::ElideRight, this);
    device_->setFont(Style::font(Style::TextSize::caption2));
    device_->setObjectName(QStringLiteral("device"));
    device_->setFullText(qtext(L("CPU: %@", ComputeContext::shared()->deviceName())), true);
    Style::setTextColor(*device_, Style::tertiaryText(*this));
    language_ = new LanguagePicker(this);
    deviceLine->addWidget(device_, 1);
    deviceLine->addWidget(language_);
    column->addLayout(deviceLine);

    for (auto signal : {&AppModel::busyChanged, &AppModel::progressChanged, &AppModel::stageChanged,
                        &AppModel::stepFramesChanged, &AppModel::readRateChanged, &AppModel::messageChanged})
        connect(&m_, signal, this, &StatusBar::refresh);
    refresh();
}

void StatusBar::refresh() {
    const bool busy = m_.busy();
    // The cancel button goes with the run; its focus is not handed on to the
    // next control, the language picker (the window puts it back where it
    // was before the run).
    if (QWidget* focused = window()->focusWidget(); !busy && focused && progressRow_->isAncestorOf(focused))
        focused->clearFocus();
    progressRow_->setVisible(busy);
    stageRow_->setVisible(busy);
    if (busy) {
        const double fraction = std::isfinite(m_.progress()) ? std::clamp(m_.progress(), 0.0, 1.0) : 0.0;
        progress_->setValue(static_cast<int>(std::lround(fraction * progressSteps)));
        stage_->setFullText(m_.stage(), true);
        const FrameProgress frames = m_.stepFrames();
        frames_->setText(frameCounterText(frames.done, frames.total));
        frames_->setVisible(frames.total >= 1);
        rate_->setText(readRateText(m_.readRate()));
        rate_->setVisible(m_.readRate() > 0);
    }
    message_->setFullText(m_.message());
}

} // namespace fennik
