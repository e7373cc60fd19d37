/*
 * Keeps a mode picker and two gain sliders in step with the model's StackSettings. User actions go
 * one way: the combo's activated signal and each slider's valueChanged build a changed copy of the
 * settings, store it with setSettings and then call whiteBalanceChanged. Model signals come back
 * through refresh, which sets the controls with their signals blocked so that refreshing never
 * stores anything. Slider positions and gains convert through sliderPosition and gainAt on a log2
 * scale.
 */
#include "Views/Controls/WhiteBalanceControls.hpp"

#include "Model/AppModel.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"
#include "Engine/WhiteBalanceMode.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace fennik {

namespace {

// The entries are localised through L(); a value outside the enum gets an empty text.
QString modeText(WhiteBalanceMode mode) {
    switch (mode) {
    case WhiteBalanceMode::off: return qtext(L("Aus"));
    case WhiteBalanceMode::automatic: return qtext(L("Automatisch (Objekt neutral)"));
    case WhiteBalanceMode::manual: return qtext(L("Manuell"));
    }
    return {};
}

} // namespace

int WhiteBalanceControls::sliderPosition(float gain) {
    // !(gain > 0) also catches NaN. NaN maps to 0, the centre (gain 1), and zero or negative gains
    // map to the lowest position.
    if (!(gain > 0)) return std::isnan(gain) ? 0 : sliderMinimum;
    // A gain of 2 gives log2 = 1, so position 100; 0.5 gives −100; 4 gives 200.
    const double position = std::log2(double(gain)) * sliderSteps;
    // An infinite gain gives an infinite position, which is pinned to the matching end instead of
    // being rounded.
    if (!std::isfinite(position)) return position > 0 ? sliderMaximum : sliderMinimum;
    // A gain of 8 (position 300) is held at 200 before rounding.
    return static_cast<int>(std::lround(std::clamp(position, double(sliderMinimum), double(sliderMaximum))));
}

float WhiteBalanceControls::gainAt(int position) {
    // Positions are held first, so gains stay within 0.25 … 4; position 50 gives 2^0.5 ≈ 1.41.
    const int held = std::clamp(position, sliderMinimum, sliderMaximum);
    return static_cast<float>(std::exp2(double(held) / sliderSteps));
}

QString WhiteBalanceControls::gainText(float gain) {
    // Like the gains in wbInfo: a full stop whatever the locale.
    return QString::number(double(gain), 'f', 2);
}

WhiteBalanceControls::WhiteBalanceControls(AppModel& model, QWidget* parent) : QWidget(parent), m_(model) {
    setObjectName(QStringLiteral("whiteBalanceBox"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);

    auto* modeRow = new QHBoxLayout;
    modeLabel_ = new QLabel(qtext(L("Weißabgleich")), this);
    mode_ = new QComboBox(this);
    mode_->setObjectName(QStringLiteral("whiteBalanceMode"));
    // It fills its row; in a narrow sidebar the entry is shortened instead
    // of widening the panel.
    mode_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    mode_->setMinimumContentsLength(8);
    // Each entry carries its mode as an int, which the activated handler and refresh's findData
    // read back.
    for (WhiteBalanceMode mode : allWhiteBalanceModes) mode_->addItem(modeText(mode), static_cast<int>(mode));
    modeLabel_->setBuddy(mode_);
    modeRow->addWidget(modeLabel_);
    modeRow->addWidget(mode_, 1);
    column->addLayout(modeRow);
    // activated comes only from the user. Equal settings are dropped so that choosing the current
    // mode again causes no redraw.
    connect(mode_, &QComboBox::activated, this, [this](int index) {
        StackSettings settings = m_.settings();
        settings.whiteBalance = static_cast<WhiteBalanceMode>(mode_->itemData(index).toInt());
        if (settings == m_.settings()) return;
        m_.setSettings(settings);
        m_.whiteBalanceChanged();
    });

    red_ = makeGainRow(true);
    blue_ = makeGainRow(false);
    column->addWidget(red_.row);
    column->addWidget(blue_.row);

    info_ = new QLabel(this);
    info_->setObjectName(QStringLiteral("wbInfo"));
    info_->setFont(Style::fixedFont(Style::TextSize::caption));
    info_->setTextFormat(Qt::PlainText);
    // Gains or why there are none; two lines rather than a wider panel.
    info_->setWordWrap(true);
    Style::setTextColor(*info_, Style::secondaryText(*this));
    column->addWidget(info_);

    note_ = new QLabel(qtext(L("Wird beim Stacken auf das Ergebnis angewendet (linear, Faktoren im FITS-Header).")), this);
    note_->setObjectName(QStringLiteral("wbNote"));
    note_->setFont(Style::font(Style::TextSize::caption2));
    note_->setWordWrap(true);
    Style::setTextColor(*note_, Style::secondaryText(*this));
    column->addWidget(note_);

    // Both signals lead to refresh, which blocks its own controls' signals, so it does not loop
    // back into the model.
    connect(&m_, &AppModel::settingsChanged, this, &WhiteBalanceControls::refresh);
    connect(&m_, &AppModel::wbInfoChanged, this, &WhiteBalanceControls::refresh);
    refresh();
}

WhiteBalanceControls::GainRow WhiteBalanceControls::makeGainRow(bool red) {
    GainRow gain;
    gain.row = new QWidget(this);
    gain.row->setObjectName(red ? QStringLiteral("redGain") : QStringLiteral("blueGain"));
    auto* line = new QHBoxLayout(gain.row);
    line->setContentsMargins(0, 0, 0, 0);
    auto* label = new QLabel(red ? qtext(L("Rot")) : qtext(L("Blau")), gain.row);
    label->setFixedWidth(40);
    gain.slider = new QSlider(Qt::Horizontal, gain.row);
    gain.slider->setObjectName(red ? QStringLiteral("redGainSlider") : QStringLiteral("blueGainSlider"));
    gain.slider->setRange(sliderMinimum, sliderMaximum);
    // One key step is 0.05 in log2 and a page step is 0.25.
    gain.slider->setSingleStep(5);
    gain.slider->setPageStep(25);
    // A value is taken when the slider is let go (keys and the wheel at
    // once): each one redraws the image.
    gain.slider->setTracking(false);
    label->setBuddy(gain.slider);
    gain.value = new QLabel(gain.row);
    gain.value->setObjectName(red ? QStringLiteral("redGainValue") : QStringLiteral("blueGainValue"));
    gain.value->setFont(Style::fixedFont(Style::TextSize::caption));
    gain.value->setMinimumWidth(36);
    gain.value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    line->addWidget(label);
    line->addWidget(gain.slider, 1);
    line->addWidget(gain.value);
    QLabel* value = gain.value;
    // sliderMoved still fires during a drag with tracking off, so only the number follows the
    // handle and nothing is stored.
    connect(gain.slider, &QSlider::sliderMoved, value, [value](int position) { value->setText(gainText(gainAt(position))); });
    // With tracking off this fires on release, a key or a wheel step, and also on setValue, which
    // refresh blocks.
    connect(gain.slider, &QSlider::valueChanged, this, [this, red](int position) { gainChosen(red, position); });
    return gain;
}

void WhiteBalanceControls::gainChosen(bool red, int position) {
    StackSettings settings = m_.settings();
    (red ? settings.wbRed : settings.wbBlue) = gainAt(position);
    // An unchanged gain, such as a release at the same position, skips setSettings and the redraw.
    if (settings == m_.settings()) return;
    m_.setSettings(settings);
    m_.whiteBalanceChanged();
}

void WhiteBalanceControls::refresh() {
    const StackSettings& settings = m_.settings();
    {
        // If the stored mode has no entry, findData gives −1 and the combo shows none.
        const QSignalBlocker quiet(mode_);
        mode_->setCurrentIndex(mode_->findData(static_cast<int>(settings.whiteBalance)));
    }
    const bool manual = settings.whiteBalance == WhiteBalanceMode::manual;
    // Each pair holds a row pointer and a copy of that colour's stored gain.
    for (auto [gain, stored] : {std::pair{&red_, settings.wbRed}, std::pair{&blue_, settings.wbBlue}}) {
        gain->row->setVisible(manual);
        // Not while the user holds the slider: the value comes on release.
        if (!gain->slider->isSliderDown()) {
            const QSignalBlocker quiet(gain->slider);
            // Blocked so that valueChanged cannot call gainChosen, which would overwrite the
            // stored gain with its rounded slider value.
            gain->slider->setValue(sliderPosition(stored));
        }
        // The number shows the stored gain itself, 1.234 as "1.23", not the slider's rounded step.
        gain->value->setText(gainText(stored));
    }
    info_->setText(m_.wbInfo());
    // An empty wbInfo hides the label rather than leaving a blank line.
    info_->setVisible(!m_.wbInfo().isEmpty());
    // The note is shown in automatic and manual mode, both of which apply gains.
    note_->setVisible(settings.whiteBalance != WhiteBalanceMode::off);
}

} // namespace fennik
