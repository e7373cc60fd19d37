/*
 * Builds the step-2 sidebar panel and keeps it in step with the model's settings in both
 * directions. The constructor lays out the estimator box, the derotation box and the run controls,
 * then connects each control to edit(), which copies the model's settings, applies one change and
 * writes them back. Model signals call refresh(), which pushes the settings back into the controls
 * with their signals blocked, so showing a value never turns into another edit. The destructor
 * cuts the children's connections to the panel before they are destroyed.
 */
#include "Views/Panels/AnalysisPanel.hpp"

#include "Model/AppModel.hpp"
#include "Views/Panels/AdvisorButton.hpp"
#include "Views/Panels/PanelLayout.hpp"
#include "Views/Controls/QualityChart.hpp"
#include "Views/Controls/SettingFields.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"
#include "Engine/Planet.hpp"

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
#include <iterator>
#include <optional>
#include <string>

namespace fennik {

using PanelLayout::makeProminent;
using PanelLayout::textLine;

// "%.0f" rounds to whole degrees, so 37.6 is shown as "38°" and 37.4 as "37°".
QString AnalysisPanel::angleText(double degrees) { return QString::asprintf("%.0f", degrees) + QChar(0x00B0); }

AnalysisPanel::AnalysisPanel(AppModel& model, QWidget* parent) : QWidget(parent), m_(model) {
    QVBoxLayout* column = PanelLayout::column(*this, qtext(L("2. Qualität analysieren")));
    column->addWidget(textLine(qtext(L("Bewertet jedes Frame (Laplace-Energie), richtet global aus und baut aus den besten Frames eine Referenz.")),
                               Style::TextSize::caption, true, this));

    // ---- quality estimator ----
    auto* estimator = new QGroupBox(qtext(L("Qualitätsschätzer")), this);
    auto* estimatorColumn = new QVBoxLayout(estimator);
    noiseLabel_ = new QLabel;
    noise_ = new QSpinBox;
    noise_->setObjectName(QStringLiteral("noiseRobust"));
    // The same bounds as the clamp in refresh(), so any stored value has a place on the spin box.
    noise_->setRange(1, 8);
    noise_->setSingleStep(1);
    // valueChanged then fires on Enter, on losing focus or on an arrow step, not on every
    // keystroke, so typing "12" does not first store 1.
    noise_->setKeyboardTracking(false);
    estimatorColumn->addWidget(PanelLayout::row(estimator, {noiseLabel_, noise_}));
    estimatorColumn->addWidget(textLine(qtext(L("Höher bei verrauschten Aufnahmen.")), Style::TextSize::caption2,
                                        true, estimator));
    referencePercent_ = new NumberField;
    referencePercent_->setObjectName(QStringLiteral("referencePercent"));
    referencePercent_->setFixedWidth(50);
    estimatorColumn->addWidget(PanelLayout::row(
        estimator, {new QLabel(qtext(L("Referenz aus besten"))), referencePercent_, new QLabel(QStringLiteral("%"))}));
    column->addWidget(estimator);

    // ---- derotation ----
    derotationBox_ = new QGroupBox(qtext(L("Derotation")), this);
    derotationBox_->setObjectName(QStringLiteral("derotationBox"));
    auto* derotationColumn = new QVBoxLayout(derotationBox_);
    derotate_ = new QCheckBox(qtext(L("Planetenrotation ausgleichen")), derotationBox_);
    derotate_->setObjectName(QStringLiteral("derotate"));
    derotate_->setToolTip(qtext(L("Dreht jedes Frame auf die mittlere Aufnahmezeit zurück. Lohnt sich bei langen Aufnahmen (Jupiter ab etwa 1–2 Minuten). Braucht Zeitstempel je Frame.")));
    derotationColumn->addWidget(derotate_);

    planet_ = new QComboBox;
    planet_->setObjectName(QStringLiteral("planet"));
    for (Planet planet : allPlanets) planet_->addItem(qtext(label(planet)));
    planetRow_ = PanelLayout::row(derotationBox_, {new QLabel(qtext(L("Planet"))), planet_});
    derotationColumn->addWidget(planetRow_);

    period_ = new NumberField;
    period_->setObjectName(QStringLiteral("rotationPeriod"));
    period_->setFixedWidth(70);
    periodRow_ = PanelLayout::row(derotationBox_, {new QLabel(qtext(L("Rotationsperiode"))), period_, new QLabel(qtext(L("h")))});
    derotationColumn->addWidget(periodRow_);

    poleAuto_ = new QCheckBox(qtext(L("Polachse automatisch (Wolkenbänder)")), derotationBox_);
    poleAuto_->setObjectName(QStringLiteral("poleAutomatic"));
    derotationColumn->addWidget(poleAuto_);

    pole_ = new ScaledSlider(0, 180, 1800);
    pole_->setObjectName(QStringLiteral("poleAngle"));
    pole_->setMinimumWidth(80);
    poleReadout_ = new QLabel;
    poleReadout_->setObjectName(QStringLiteral("poleAngleReadout"));
    poleReadout_->setFont(Style::fixedFont(Style::TextSize::body));
    poleReadout_->setFixedWidth(36);
    // The slider takes stretch 1 in this row, so it gets the spare width while the caption and the
    // 36-pixel readout keep their size.
    poleRow_ = new QWidget(derotationBox_);
    {
        auto* row = new QHBoxLayout(poleRow_);
        row->setContentsMargins(0, 0, 0, 0);
        auto* caption = new QLabel(qtext(L("Polachse")), poleRow_);
        pole_->setParent(poleRow_);
        poleReadout_->setParent(poleRow_);
        row->addWidget(caption, 0, Qt::AlignVCenter);
        row->addWidget(pole_, 1, Qt::AlignVCenter);
        row->addWidget(poleReadout_, 0, Qt::AlignVCenter);
    }
    derotationColumn->addWidget(poleRow_);

    latitude_ = new NumberField;
    latitude_->setObjectName(QStringLiteral("subEarthLatitude"));
    latitude_->setFixedWidth(50);
    latitudeRow_ = PanelLayout::row(derotationBox_, {new QLabel(qtext(L("Breite der Erdmitte (De)"))), latitude_,
                                             new QLabel(QStringLiteral("°"))});
    latitudeRow_->setObjectName(QStringLiteral("subEarthLatitudeRow"));
    latitudeRow_->setToolTip(qtext(L("Planetografische Breite der Erdmitte, z. B. aus WinJUPOS oder einer Ephemeride. Bei Jupiter klein, bei Saturn und Mars wichtig.")));
    derotationColumn->addWidget(latitudeRow_);
    column->addWidget(derotationBox_);

    // ---- the run and its outcome ----
    analyze_ = new QPushButton(qtext(L("Analysieren")), this);
    analyze_->setObjectName(QStringLiteral("analyzeButton"));
    analyze_->setIcon(QIcon::fromTheme(QStringLiteral("media-playback-start"),
                                       style()->standardIcon(QStyle::SP_MediaPlay)));
    analyze_->setMinimumHeight(34);
    analyze_->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    makeProminent(*analyze_);
    PanelLayout::markMainAction(*analyze_);
    column->addWidget(analyze_);

    chart_ = new QualityChart(m_, this);
    column->addWidget(chart_);

    note_ = textLine(QString(), Style::TextSize::caption, false, this);
    note_->setObjectName(QStringLiteral("derotationNote"));
    column->addWidget(note_);

    advisor_ = new AdvisorButton(m_, this);
    column->addWidget(advisor_);

    // ---- bindings ----
    connect(noise_, &QSpinBox::valueChanged, this, [this](int value) { edit([value](StackSettings& s) { s.noiseRobust = value; }); });
    // committed rather than every change: a value reaches the settings only once the field hands
    // it in.
    connect(referencePercent_, &NumberField::committed, this,
            [this](double value) { edit([value](StackSettings& s) { s.referencePercent = value; }); });
    connect(derotate_, &QCheckBox::toggled, this, [this](bool on) { edit([on](StackSettings& s) { s.derotate = on; }); });
    connect(planet_, &QComboBox::currentIndexChanged, this, [this](int index) {
        // Guards the index before it is used on allPlanets; an index of -1 (an empty selection) is
        // dropped here.
        if (index < 0 || index >= static_cast<int>(std::size(allPlanets))) return;
        edit([index](StackSettings& s) { s.planet = allPlanets[index]; });
    });
    connect(period_, &NumberField::committed, this,
            [this](double value) { edit([value](StackSettings& s) { s.rotationPeriodH = value; }); });
    connect(poleAuto_, &QCheckBox::toggled, this, [this](bool automatic) {
        // Automatic means no stored angle; unchecking stores 0, which shows the pole row with the
        // slider at 0 on the next refresh().
        edit([automatic](StackSettings& s) { s.derotPoleAngle = automatic ? std::nullopt : std::optional<double>(0.0); });
    });
    // While dragging, only the readout follows the handle; the settings change once, on committed.
    connect(pole_, &ScaledSlider::moved, this, [this](double value) { poleReadout_->setText(angleText(value)); });
    connect(pole_, &ScaledSlider::committed, this,
            [this](double value) { edit([value](StackSettings& s) { s.derotPoleAngle = value; }); });
    connect(latitude_, &NumberField::committed, this,
            [this](double value) { edit([value](StackSettings& s) { s.subEarthLat = value; }); });
    connect(analyze_, &QPushButton::clicked, this, [this] { m_.analyze(); });

    // Each of these signals can change what the panel shows: the settings themselves, whether a
    // run is busy, the open capture, its figures and the quality order.
    for (auto signal : {&AppModel::settingsChanged, &AppModel::busyChanged, &AppModel::sessionChanged,
                        &AppModel::sessionFiguresChanged, &AppModel::qualitySortedChanged})
        connect(&m_, signal, this, &AnalysisPanel::refresh);
    refresh();
}

// Children still alive at this point could otherwise call edit() on a panel that is being torn
// down.
AnalysisPanel::~AnalysisPanel() {
    // Closing a window takes the focus from its fields, which then hand in
    // what was typed: not to a panel that is going.
    for (QObject* part : findChildren<QObject*>()) QObject::disconnect(part, nullptr, this, nullptr);
}

// Works on a copy, so a change that leaves the settings equal never calls m_.setSettings.
void AnalysisPanel::edit(const std::function<void(StackSettings&)>& change) {
    StackSettings settings = m_.settings();
    change(settings);
    if (settings != m_.settings()) m_.setSettings(settings);
}

void AnalysisPanel::refresh() {
    const StackSettings& s = m_.settings();

    noiseLabel_->setText(qtext(L("Rauschrobustheit: %@", std::to_string(s.noiseRobust))));
    {
        // Blocked so that showing the stored value does not emit valueChanged and store it again
        // through edit().
        const QSignalBlocker quiet(noise_);
        // An out-of-range value is shown at the nearest bound while the label keeps the raw
        // number: 12 puts the box at 8 and the label at "12".
        noise_->setValue(static_cast<int>(std::clamp<int64_t>(s.noiseRobust, 1, 8)));
    }
    referencePercent_->setValue(s.referencePercent);

    // The derotation box only takes part in planet alignment; in any other mode it is hidden
    // whatever its settings hold.
    derotationBox_->setVisible(s.alignMode == StackSettings::AlignMode::planet);
    {
        const QSignalBlocker quiet(derotate_);
        derotate_->setChecked(s.derotate);
    }
    planetRow_->setVisible(s.derotate);
    {
        const QSignalBlocker quiet(planet_);
        const auto at = std::find(std::begin(allPlanets), std::end(allPlanets), s.planet);
        // A planet not in allPlanets leaves the combo box with no selection (-1) instead of
        // showing a wrong planet.
        planet_->setCurrentIndex(at == std::end(allPlanets) ? -1 : static_cast<int>(at - std::begin(allPlanets)));
    }
    // A rotation period is only asked for with the custom planet; the others come with their own.
    periodRow_->setVisible(s.derotate && s.planet == Planet::custom);
    period_->setValue(s.rotationPeriodH);
    poleAuto_->setVisible(s.derotate);
    {
        const QSignalBlocker quiet(poleAuto_);
        poleAuto_->setChecked(!s.derotPoleAngle.has_value());
    }
    // The manual angle row appears only when an angle is stored, which is exactly when the
    // automatic box is unchecked.
    poleRow_->setVisible(s.derotate && s.derotPoleAngle.has_value());
    // A refresh while the handle is held would otherwise pull it back to the stored angle
    // mid-drag.
    if (!pole_->isSliderDown()) {
        const double angle = s.derotPoleAngle.value_or(0.0);
        pole_->setScaledValue(angle);
        poleReadout_->setText(angleText(angle));
    }
    latitudeRow_->setVisible(s.derotate);
    latitude_->setValue(s.subEarthLat);

    analyze_->setEnabled(!m_.busy());
    // The chart has something to draw only once the analysis has produced a quality order.
    chart_->setVisible(!m_.qualitySorted().empty());

    const SessionFigures& figures = m_.sessionFigures();
    // Shown only for an open, analysed capture with derotation on and a note from the analysis;
    // otherwise the note from an earlier run stays hidden.
    const bool noteShown = m_.session() && figures.analyzed && s.derotate && figures.derotationNote.has_value();
    note_->setVisible(noteShown);
    if (noteShown) {
        // The text is set only when the note is shown; a hidden note keeps its old text until the
        // next time it is shown.
        note_->setText(qtext(*figures.derotationNote));
        // A note without a measured model tells why derotation did not apply.
        Style::setTextColor(*note_, figures.derotationMeasured ? Style::secondaryText(*this) : Style::warning());
    }
}

} // namespace fennik
