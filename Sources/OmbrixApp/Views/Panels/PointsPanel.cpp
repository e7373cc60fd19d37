/*
 * Builds the step-3 sidebar and keeps it in two-way sync with AppModel. Each control's change goes
 * through edit, which copies the model's settings, changes one field and writes them back only if
 * they differ. Each model signal that can alter what is shown calls refresh, which puts the
 * model's values into the controls under QSignalBlocker, so that write-back does not re-enter
 * edit. The brightness slider splits the live readout (moved) from the commit to the model
 * (committed). The destructor cuts the children's connections to the panel before the widgets go.
 */
#include "Views/Panels/PointsPanel.hpp"

#include "Model/AppModel.hpp"
#include "Views/Panels/AdvisorButton.hpp"
#include "Views/Panels/PanelLayout.hpp"
#include "Views/Controls/QualityChart.hpp"
#include "Views/Controls/SettingFields.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QVBoxLayout>

#include <algorithm>
#include <string>

namespace fennik {

// Rounded to whole percent, e.g. 0.256 gives 25.6 and "26%".
QString PointsPanel::percentText(double fraction) { return QString::asprintf("%.0f%%", fraction * 100.0); }

PointsPanel::PointsPanel(AppModel& model, const std::array<int, 10>& sizes, QWidget* parent)
    : QWidget(parent), m_(model), sizes_(sizes) {
    QVBoxLayout* column = PanelLayout::column(*this, qtext(L("3. Alignment-Punkte")));
    column->addWidget(PanelLayout::textLine(qtext(L("Klick ins Bild: AP setzen · Strg-Klick: AP entfernen")),
                                            Style::TextSize::caption, true, this));

    // ---- the grid ----
    auto* grid = new QGroupBox(qtext(L("AP-Raster")), this);
    auto* gridColumn = new QVBoxLayout(grid);

    size_ = new QComboBox;
    size_->setObjectName(QStringLiteral("apSize"));
    // Each entry carries its side as item data; the change handler reads the side back from there,
    // not from the text.
    for (int side : sizes_) size_->addItem(qtext(L("%@ px", std::to_string(side))), side);
    gridColumn->addWidget(PanelLayout::row(grid, {new QLabel(qtext(L("AP-Größe"))), size_}));

    brightness_ = new ScaledSlider(0.01, 0.6, 590);
    brightness_->setObjectName(QStringLiteral("apMinBrightness"));
    brightness_->setMinimumWidth(80);
    brightnessReadout_ = new QLabel;
    brightnessReadout_->setObjectName(QStringLiteral("apMinBrightnessReadout"));
    brightnessReadout_->setFont(Style::fixedFont(Style::TextSize::body));
    // The fixed width keeps the slider from shifting as the readout's text changes length.
    brightnessReadout_->setFixedWidth(36);
    {
        auto* line = new QWidget(grid);
        auto* row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        auto* caption = new QLabel(qtext(L("Min. Helligkeit")), line);
        brightness_->setParent(line);
        brightnessReadout_->setParent(line);
        row->addWidget(caption, 0, Qt::AlignVCenter);
        row->addWidget(brightness_, 1, Qt::AlignVCenter);
        row->addWidget(brightnessReadout_, 0, Qt::AlignVCenter);
        gridColumn->addWidget(line);
    }

    // Its text is set in refresh from the model's radius.
    radiusLabel_ = new QLabel;
    radius_ = new QSpinBox;
    radius_->setObjectName(QStringLiteral("searchRadius"));
    // Same range as the clamp in refresh.
    radius_->setRange(2, 20);
    radius_->setSingleStep(1);
    // With keyboard tracking off, valueChanged fires when typing is confirmed or focus leaves, not
    // on each key, so the digits typed on the way to a value are not committed.
    radius_->setKeyboardTracking(false);
    gridColumn->addWidget(PanelLayout::row(grid, {radiusLabel_, radius_}));

    secondLevel_ = new QCheckBox(qtext(L("Zweite, feinere AP-Stufe")), grid);
    secondLevel_->setObjectName(QStringLiteral("secondLevel"));
    secondLevel_->setToolTip(qtext(L("Zusätzlich halb so große APs, ausgehend von den groben Verschiebungen: folgt feineren Seeing-Verzerrungen. Etwa 5 % mehr Zeit.")));
    gridColumn->addWidget(secondLevel_);

    place_ = new QPushButton(qtext(L("Raster setzen")));
    place_->setObjectName(QStringLiteral("placePointsButton"));
    PanelLayout::makeProminent(*place_);
    clear_ = new QPushButton(qtext(L("Alle löschen")));
    clear_->setObjectName(QStringLiteral("clearPointsButton"));
    gridColumn->addWidget(PanelLayout::row(grid, {place_, clear_}));

    count_ = new QLabel(grid);
    count_->setObjectName(QStringLiteral("pointCount"));
    QFont bold = Style::font(Style::TextSize::body);
    bold.setBold(true);
    count_->setFont(bold);
    gridColumn->addWidget(count_);
    column->addWidget(grid);

    localQuality_ = new QCheckBox(qtext(L("Lokale Qualität pro AP (empfohlen)")), this);
    localQuality_->setObjectName(QStringLiteral("localQuality"));
    column->addWidget(localQuality_);

    chart_ = new QualityChart(m_, this);
    column->addWidget(chart_);

    column->addWidget(new AdvisorButton(m_, this));

    continue_ = new QPushButton(qtext(L("Weiter zu 4. Stacken")), this);
    continue_->setObjectName(QStringLiteral("continueButton"));
    continue_->setIcon(
        QIcon::fromTheme(QStringLiteral("go-next"), style()->standardIcon(QStyle::SP_ArrowRight)));
    continue_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    PanelLayout::makeProminent(*continue_);
    PanelLayout::markMainAction(*continue_);
    column->addWidget(continue_);

    // ---- bindings ----
    connect(size_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Index -1 means no entry is chosen; there is no side to write.
        if (index < 0) return;
        const int side = size_->itemData(index).toInt();
        edit([side](StackSettings& s) { s.apSize = side; });
    });
    connect(brightness_, &ScaledSlider::moved, this,
            [this](double value) { brightnessReadout_->setText(percentText(value)); });
    connect(brightness_, &ScaledSlider::committed, this,
            [this](double value) { edit([value](StackSettings& s) { s.apMinBrightness = static_cast<float>(value); }); });
    connect(radius_, &QSpinBox::valueChanged, this,
            [this](int value) { edit([value](StackSettings& s) { s.searchRadius = value; }); });
    connect(secondLevel_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](StackSettings& s) { s.apLevels = on ? 2 : 1; }); });
    connect(localQuality_, &QCheckBox::toggled, this,
            [this](bool on) { edit([on](StackSettings& s) { s.localQuality = on; }); });
    connect(place_, &QPushButton::clicked, this, [this] { m_.placeAPGrid(); });
    connect(clear_, &QPushButton::clicked, this, [this] { m_.clearAPs(); });
    connect(continue_, &QPushButton::clicked, this, [this] { m_.setStep(Step::stack); });

    // The four model signals that can change any shown value or enabled state all redraw the whole
    // panel.
    for (auto signal : {&AppModel::settingsChanged, &AppModel::apsChanged, &AppModel::sessionInUseChanged,
                        &AppModel::qualitySortedChanged})
        connect(&m_, signal, this, &PointsPanel::refresh);
    // Fills the controls once from the model before any signal arrives.
    refresh();
}

// Disconnects every child's signals to this panel, so no late edit reaches a half-destroyed panel.
PointsPanel::~PointsPanel() {
    // Closing a window takes the focus from its fields, which then hand in
    // what was typed: not to a panel that is going.
    for (QObject* part : findChildren<QObject*>()) QObject::disconnect(part, nullptr, this, nullptr);
}

// Works on a copy: the change is applied to it, and only a real difference reaches setSettings, so
// reporting the value already held triggers no settingsChanged and no refresh.
void PointsPanel::edit(const std::function<void(StackSettings&)>& change) {
    StackSettings settings = m_.settings();
    change(settings);
    if (settings != m_.settings()) m_.setSettings(settings);
}

void PointsPanel::refresh() {
    const StackSettings& s = m_.settings();
    {
        // A size that is none of the offered ones (from a preset) shows no
        // entry and is kept.
        const QSignalBlocker quiet(size_);
        const auto at = std::find(sizes_.begin(), sizes_.end(), s.apSize);
        // A size missing from sizes_ gives index -1, an empty picker, and the model's value is
        // left untouched.
        size_->setCurrentIndex(at == sizes_.end() ? -1 : static_cast<int>(at - sizes_.begin()));
    }
    // While the user drags, the model's older value would yank the knob back; the slider and
    // readout are updated only once it is released.
    if (!brightness_->isSliderDown()) {
        brightness_->setScaledValue(s.apMinBrightness);
        brightnessReadout_->setText(percentText(s.apMinBrightness));
    }
    // The label shows the model's value as it is, even outside 2…20.
    radiusLabel_->setText(qtext(L("Suchradius: %@ px", std::to_string(s.searchRadius))));
    {
        const QSignalBlocker quiet(radius_);
        // The box can only show 2…20, so e.g. 25 shows as 20 while the label reads 25; the blocker
        // stops that clamped value from being written back as an edit.
        radius_->setValue(static_cast<int>(std::clamp<int64_t>(s.searchRadius, 2, 20)));
    }
    {
        const QSignalBlocker quiet(secondLevel_);
        secondLevel_->setChecked(s.apLevels > 1);
    }
    {
        const QSignalBlocker quiet(localQuality_);
        localQuality_->setChecked(s.localQuality);
    }

    // The points belong to the session while a run holds it.
    place_->setEnabled(!m_.sessionInUse());
    clear_->setEnabled(!m_.sessionInUse());
    // The points the stack will use at the chosen size.
    const std::size_t usable = m_.usableAPs().size();
    count_->setText(qtext(L("%@ Alignment-Punkte", std::to_string(usable))));
    // The chart is shown only once there is quality data to draw.
    chart_->setVisible(!m_.qualitySorted().empty());
    // Continuing needs at least one usable point.
    continue_->setEnabled(usable > 0);
}

} // namespace fennik
