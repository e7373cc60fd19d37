/*
 * Builds the first sidebar step, opening a capture, and keeps it in line with the AppModel. The
 * constructor lays out the open button, the recent-files box, five group boxes and the continue
 * button; those last six are shown only while a session is open. Each control writes back through
 * a lambda that copies StackSettings, changes one field and stores it only when the copy differs.
 * Model signals run refresh(), which fills the file, colour, calibration and settings views and
 * then sets which controls are enabled; settingsChanged runs only refreshSettings(). Refreshes
 * fill controls under QSignalBlocker, so filling a control never writes back into the model.
 */
#include "Views/Panels/OpenPanel.hpp"

#include "Model/AppModel.hpp"
#include "Views/Controls/ElidedLabel.hpp"
#include "Views/Desktop/FileExistence.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Panels/PanelLayout.hpp"
#include "Views/Panels/RecentFilesBox.hpp"
#include "Views/Controls/Style.hpp"
#include "Views/Controls/WhiteBalanceControls.hpp"

#include "Basics/L10n.hpp"
#include "Engine/DebayerMethod.hpp"
#include "Files/SERColor.hpp"

#include <QButtonGroup>
#include <QComboBox>
#include <QDateTime>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStyle>
#include <QTimeZone>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <optional>

namespace fennik {

namespace {

// The pattern picker's choices after "Aus Datei (…)" (−1).
constexpr SERColor patternChoices[] = {SERColor::mono, SERColor::rggb, SERColor::grbg, SERColor::gbrg,
                                       SERColor::bggr};

// Makes a wrapped plain-text caption in the secondary text colour of `parent`. That parent is
// dereferenced, so it must not be null.
QLabel* captionText(const QString& text, Style::TextSize size, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(Style::font(size));
    label->setWordWrap(true);
    label->setTextFormat(Qt::PlainText);
    Style::setTextColor(*label, Style::secondaryText(*parent));
    return label;
}

QGroupBox* group(const QString& title, const char* name, QWidget* parent) {
    auto* box = new QGroupBox(title, parent);
    box->setObjectName(QString::fromLatin1(name));
    return box;
}

// A picker that fills its field and, in a narrow sidebar, shortens its
// entry rather than widening the panel.
void narrowable(QComboBox& picker) {
    // The box's minimum width comes from 8 characters plus the icon, not from its longest entry.
    picker.setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    picker.setMinimumContentsLength(8);
}

// A value of the file details that wraps over as many lines as it needs.
QLabel* wrappingValue() {
    auto* value = new QLabel;
    value->setWordWrap(true);
    // The width comes from the sidebar, never from the text.
    value->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return value;
}

// One line of the file details: the label in the secondary colour in a
// column of its own, and the value, which can be selected and copied.
QWidget* row(const QString& label, QLabel* value, const char* name, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* caption = new QLabel(label, line);
    // A fixed 80-pixel caption column makes every row's value start at the same horizontal
    // position.
    caption->setFixedWidth(80);
    caption->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    Style::setTextColor(*caption, Style::secondaryText(*parent));
    // The value is reparented into the line, so a value made without a parent (as wrappingValue()
    // makes it) ends up owned by the line widget.
    value->setParent(line);
    value->setObjectName(QString::fromLatin1(name));
    value->setTextFormat(Qt::PlainText);
    value->setTextInteractionFlags(Qt::TextSelectableByMouse);
    value->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    layout->addWidget(caption, 0, Qt::AlignTop);
    layout->addWidget(value, 1);
    return line;
}

// A stepper's label "Erster: %@" around its number: the text before the
// placeholder becomes the prefix, the text after it the suffix.
void setStepperLabel(QSpinBox& box, const std::string& text) {
    const QString label = qtext(text);
    // Example: "Erster: %@" gives the prefix "Erster: " and an empty suffix, while a text without
    // "%@" becomes the whole prefix. The +2 skips the two placeholder characters.
    const qsizetype at = label.indexOf(QStringLiteral("%@"));
    box.setPrefix(at < 0 ? label : label.left(at));
    box.setSuffix(at < 0 ? QString() : label.mid(at + 2));
}

// Clamps a 64-bit setting into a spin box's int range; when high is below low the range collapses
// to low. For example, 500 with 0..98 gives 98, and 7 with 0..-1 gives 0.
int heldInt(int64_t value, int low, int high) {
    return static_cast<int>(std::clamp<int64_t>(value, low, std::max(low, high)));
}

} // namespace

// Formats a Unix time as the locale's date and long time in UTC. A non-finite or out-of-range
// value gives an empty text, which refreshFile() turns into a hidden start row.
QString OpenPanel::startText(double unixSeconds) {
    // Past the years QDateTime holds there is nothing sensible to show.
    if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) > 1e14) return {};
    const QDateTime when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(std::llround(unixSeconds * 1000.0)), QTimeZone::utc());
    const QLocale locale;
    // The locale's long time has the seconds; its zone name is left out,
    // the label says UTC.
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    // Removes each whole-word run of "t" letters together with the spaces before it. For example,
    // "HH:mm:ss t" becomes "HH:mm:ss"; trimmed() below drops whatever is left at the ends.
    timeFormat.remove(QRegularExpression(QStringLiteral("\\s*\\bt+\\b")));
    // A numeric date: the locale's short form, unless it names the month
    // (as the C locale's does); then the ISO form.
    QString dateFormat = locale.dateFormat(QLocale::ShortFormat);
    if (dateFormat.contains(QStringLiteral("MMM"))) dateFormat = QStringLiteral("yyyy-MM-dd");
    return locale.toString(when.date(), dateFormat) + QLatin1Char(' ') +
           locale.toString(when.time(), timeFormat.trimmed());
}

// Uses the shared FileExistence for the recent-files box; the other constructor takes one
// explicitly.
OpenPanel::OpenPanel(AppModel& model, QWidget* parent) : OpenPanel(model, FileExistence::shared(), parent) {}

OpenPanel::OpenPanel(AppModel& model, FileExistence& files, QWidget* parent) : QWidget(parent), m_(model) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* title = new QLabel(qtext(L("1. Aufnahme öffnen")), this);
    title->setObjectName(QStringLiteral("panelTitle"));
    title->setFont(Style::font(Style::TextSize::headline));
    title->setWordWrap(true);
    column->addWidget(title);

    auto* open = new QPushButton(Icons::folder(), qtext(L("Aufnahme öffnen (SER/AVI/Ordner) …")), this);
    open->setObjectName(QStringLiteral("openCaptureButton"));
    open->setIconSize(QSize(18, 18));
    open->setMinimumHeight(34);
    connect(open, &QPushButton::clicked, this, [this] { m_.chooseFile(); });
    column->addWidget(open);

    auto* hint = captionText(qtext(L("Oder Datei ins Fenster ziehen.")), Style::TextSize::caption, this);
    hint->setObjectName(QStringLiteral("dropHint"));
    column->addWidget(hint);

    // The recent list is shown only while no capture is open and the list is not empty; see
    // refresh().
    recent_ = new RecentFilesBox(m_, files, this);
    column->addWidget(recent_);

    // The order here is the order on screen. Every item in captureItems_, including the continue
    // button appended below, is shown or hidden with the session.
    captureItems_ = {makeFileBox(), makeColorBox(), makeCalibrationBox(), makeStabilizationBox(),
                     makeFrameRangeBox()};
    auto* next = new QPushButton(style()->standardIcon(QStyle::SP_ArrowRight), qtext(L("Weiter zu 2. Analysieren")), this);
    next->setObjectName(QStringLiteral("continueButton"));
    next->setDefault(true);
    PanelLayout::markMainAction(*next);
    next->setMinimumHeight(30);
    // The one prominent button: filled with the accent colour.
    next->setStyleSheet(QStringLiteral(
        "QPushButton { background-color: palette(highlight); color: palette(highlighted-text);"
        " border: none; border-radius: 5px; padding: 5px 14px; }"
        "QPushButton:pressed { background-color: palette(dark); }"));
    // Moves on without any check of its own; the button is visible only while a session is open.
    connect(next, &QPushButton::clicked, this, [this] { m_.setStep(Step::analyze); });
    captureItems_ << next;
    for (QWidget* item : captureItems_) column->addWidget(item);
    column->addStretch(1);

    // Each of these signals runs the whole refresh. A settings change only needs
    // refreshSettings(), which leaves the file, colour and calibration views untouched.
    for (auto signal : {&AppModel::sessionChanged, &AppModel::colorOverrideChanged, &AppModel::recentFilesChanged,
                        &AppModel::calibrationURLChanged, &AppModel::calibrationInfoChanged,
                        &AppModel::calibrationMismatchChanged,
                        &AppModel::sessionInUseChanged, &AppModel::busyChanged})
        connect(&m_, signal, this, &OpenPanel::refresh);
    connect(&m_, &AppModel::settingsChanged, this, &OpenPanel::refreshSettings);
    // Fills the panel once from the model's current state, since no signal has fired yet.
    refresh();
}

// ---- building ------------------------------------------------------------------------

QWidget* OpenPanel::makeFileBox() {
    QGroupBox* box = group(qtext(L("Datei")), "fileBox", this);
    auto* column = new QVBoxLayout(box);
    column->setSpacing(4);
    // A long name, which need not break anywhere, is shortened in the
    // middle; the help text holds it whole.
    name_ = new ElidedLabel(Qt::ElideMiddle);
    // The row labels read the same in both languages.
    column->addWidget(row(QStringLiteral("Name"), name_, "fileName", box));
    column->addWidget(row(QStringLiteral("Format"), format_ = wrappingValue(), "fileFormat", box));
    column->addWidget(row(QStringLiteral("Frames"), frames_ = wrappingValue(), "fileFrames", box));
    column->addWidget(row(QStringLiteral("Kamera"), camera_ = wrappingValue(), "fileCamera", box));
    // The start row is kept so that refreshFile() can hide it when the capture has no start time.
    startRow_ = row(QStringLiteral("Start (UTC)"), start_ = wrappingValue(), "fileStart", box);
    column->addWidget(startRow_);
    // Empty at first; refreshFile() fills it from the session's cache note and hides it when there
    // is none.
    cacheNote_ = captionText(QString(), Style::TextSize::caption2, box);
    cacheNote_->setObjectName(QStringLiteral("cacheNote"));
    column->addWidget(cacheNote_);
    return box;
}

QWidget* OpenPanel::makeColorBox() {
    QGroupBox* box = group(qtext(L("Farbe / Debayer")), "colorBox", this);
    auto* column = new QVBoxLayout(box);
    auto* form = new QFormLayout;
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    pattern_ = new QComboBox(box);
    pattern_->setObjectName(QStringLiteral("patternPicker"));
    narrowable(*pattern_);
    pattern_->addItem(QString(), -1); // the file's own layout, named in refreshFile()
    for (SERColor color : patternChoices)
        pattern_->addItem(qtext(L(description(color))), static_cast<int>(rawValue(color)));
    form->addRow(qtext(L("Muster")), pattern_);
    connect(pattern_, &QComboBox::activated, this, [this](int index) {
        const int value = pattern_->itemData(index).toInt();
        // Choosing the entry already in force changes nothing. Otherwise the override is stored
        // first and then applied, in that order.
        if (value == m_.colorOverride()) return;
        m_.setColorOverride(value);
        m_.applyColorOverride();
    });

    method_ = new QComboBox(box);
    method_->setObjectName(QStringLiteral("methodPicker"));
    narrowable(*method_);
    for (DebayerMethod method : allDebayerMethods)
        method_->addItem(qtext(label(method)), QString::fromLatin1(rawValue(method).data(), rawValue(method).size()));
    form->addRow(qtext(L("Verfahren")), method_);
    connect(method_, &QComboBox::activated, this, [this](int index) {
        const std::optional<DebayerMethod> method = debayerMethodFromRaw(method_->itemData(index).toString().toStdString());
        // A raw text that names no method, or the method already set, leaves the settings
        // untouched. Otherwise the changed copy is stored and then applied.
        if (!method || *method == m_.settings().debayer) return;
        StackSettings settings = m_.settings();
        settings.debayer = *method;
        m_.setSettings(settings);
        m_.applyDebayerMethod();
    });
    column->addLayout(form);

    whiteBalance_ = new WhiteBalanceControls(m_, box);
    column->addWidget(whiteBalance_);
    // The white-balance picker lines up with the two above it.
    const QList<QWidget*> labels = {form->labelForField(pattern_), form->labelForField(method_),
                                    whiteBalance_->modeLabel()};
    int labelWidth = 0;
    // Takes the widest label's preferred width and gives it to all three labels as a minimum, so
    // the three fields start at the same position.
    for (QWidget* label : labels) labelWidth = std::max(labelWidth, label->sizeHint().width());
    for (QWidget* label : labels) label->setMinimumWidth(labelWidth);
    return box;
}

QWidget* OpenPanel::makeCalibrationBox() {
    QGroupBox* box = group(qtext(L("Kalibrierung (optional)")), "calibrationBox", this);
    auto* column = new QVBoxLayout(box);
    column->setSpacing(6);
    calibrationHint_ =
        captionText(qtext(L("Dark, Flat und Fehlpixel werden vor dem Debayern abgezogen.")), Style::TextSize::caption, box);
    calibrationHint_->setObjectName(QStringLiteral("calibrationHint"));
    column->addWidget(calibrationHint_);
    // Shortened in the middle when long; the help text has the whole path.
    calibrationName_ = new ElidedLabel(Qt::ElideMiddle, box);
    calibrationName_->setObjectName(QStringLiteral("calibrationName"));
    column->addWidget(calibrationName_);
    calibrationInfo_ = captionText(QString(), Style::TextSize::caption, box);
    calibrationInfo_->setObjectName(QStringLiteral("calibrationInfo"));
    column->addWidget(calibrationInfo_);
    // A held calibration that the open capture cannot take is kept, not used.
    calibrationMismatch_ = captionText(qtext(AppModel::calibrationNotAppliedText()), Style::TextSize::caption, box);
    calibrationMismatch_->setObjectName(QStringLiteral("calibrationNotApplied"));
    Style::setTextColor(*calibrationMismatch_, Style::warning());
    column->addWidget(calibrationMismatch_);

    auto* buttons = new QHBoxLayout;
    buildCalibration_ = new QPushButton(qtext(L("Erstellen …")), box);
    buildCalibration_->setObjectName(QStringLiteral("buildCalibration"));
    connect(buildCalibration_, &QPushButton::clicked, this, [this] { m_.buildCalibration(); });
    loadCalibration_ = new QPushButton(qtext(L("Laden …")), box);
    loadCalibration_->setObjectName(QStringLiteral("loadCalibration"));
    connect(loadCalibration_, &QPushButton::clicked, this, [this] { m_.chooseCalibration(); });
    removeCalibration_ = new QPushButton(qtext(L("Entfernen")), box);
    removeCalibration_->setObjectName(QStringLiteral("removeCalibration"));
    // Passing neither a calibration nor a path clears it. refreshCalibration() then hides the
    // name, the info and this button.
    connect(removeCalibration_, &QPushButton::clicked, this, [this] { m_.setCalibration(nullptr, std::nullopt); });
    buttons->addWidget(buildCalibration_);
    buttons->addWidget(loadCalibration_);
    buttons->addWidget(removeCalibration_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return box;
}

QWidget* OpenPanel::makeStabilizationBox() {
    QGroupBox* box = group(qtext(L("Bildstabilisierung")), "stabilizationBox", this);
    auto* column = new QVBoxLayout(box);
    alignMode_ = new QButtonGroup(box);
    alignMode_->setExclusive(true);
    auto* planet = new QRadioButton(qtext(L("Planet (Scheibe, Schwerpunkt)")), box);
    planet->setObjectName(QStringLiteral("planetMode"));
    auto* surface = new QRadioButton(qtext(L("Oberfläche (Mond/Sonne, Korrelation)")), box);
    surface->setObjectName(QStringLiteral("surfaceMode"));
    // Button ids are the AlignMode values, so idClicked can cast an id straight back and
    // refreshSettings() can find a button by mode.
    alignMode_->addButton(planet, static_cast<int>(StackSettings::AlignMode::planet));
    alignMode_->addButton(surface, static_cast<int>(StackSettings::AlignMode::surface));
    column->addWidget(planet);
    column->addWidget(surface);
    connect(alignMode_, &QButtonGroup::idClicked, this, [this](int id) {
        StackSettings settings = m_.settings();
        settings.alignMode = static_cast<StackSettings::AlignMode>(id);
        // Writes only on a real change, so clicking the mode already checked stores nothing.
        if (settings != m_.settings()) m_.setSettings(settings);
    });
    return box;
}

QWidget* OpenPanel::makeFrameRangeBox() {
    QGroupBox* box = group(qtext(L("Frame-Bereich")), "frameRangeBox", this);
    auto* column = new QVBoxLayout(box);
    firstFrame_ = new QSpinBox(box);
    firstFrame_->setObjectName(QStringLiteral("firstFrame"));
    setStepperLabel(*firstFrame_, L("Erster: %@"));
    lastFrame_ = new QSpinBox(box);
    lastFrame_->setObjectName(QStringLiteral("lastFrame"));
    setStepperLabel(*lastFrame_, L("Letzter: %@"));
    // −1 is the end of the capture.
    lastFrame_->setSpecialValueText(qtext(L("Letzter: %@", L("Ende"))));
    for (QSpinBox* stepper : {firstFrame_, lastFrame_}) {
        stepper->setSingleStep(1);
        stepper->setMinimumWidth(150);
        column->addWidget(stepper, 0, Qt::AlignLeft);
    }
    // Both steppers write back on every value change. Refreshes block their signals, so setting a
    // range or value from the model never reaches these handlers.
    connect(firstFrame_, &QSpinBox::valueChanged, this, [this](int value) {
        StackSettings settings = m_.settings();
        settings.firstFrame = value;
        if (settings != m_.settings()) m_.setSettings(settings);
    });
    connect(lastFrame_, &QSpinBox::valueChanged, this, [this](int value) {
        StackSettings settings = m_.settings();
        settings.lastFrame = value;
        if (settings != m_.settings()) m_.setSettings(settings);
    });
    return box;
}

// ---- following the model -----------------------------------------------------------------

void OpenPanel::refresh() {
    const bool open = m_.session() != nullptr;
    recent_->setVisible(!open && !m_.recentFiles().empty());
    // Without a session every capture item is hidden. The refresh steps below are skipped because
    // they dereference the session.
    for (QWidget* item : captureItems_) item->setVisible(open);
    if (open) {
        refreshFile();
        refreshColor();
        refreshCalibration();
        refreshSettings();
    }
    // Runs with or without a session, so the enabled states follow sessionInUse and busy either
    // way.
    refreshEnabled();
}

void OpenPanel::refreshFile() {
    // The capture's details are fixed when it is opened; a run never writes them.
    const FennikSession& session = *m_.session();
    const FrameSource& capture = *session.ser;
    name_->setFullText(fileNameText(capture.url()), true);
    format_->setText(QString::number(capture.width()) + QStringLiteral(" × ") + QString::number(capture.height()) +
                     QStringLiteral(", ") + QString::number(capture.bitDepth()) + QStringLiteral(" bit"));
    frames_->setText(QString::number(capture.frameCount()));
    camera_->setText(qtext(capture.instrument()));
    const std::optional<Date> started = capture.startDateUTC();
    const QString startedText = started ? startText(unixSeconds(*started)) : QString();
    start_->setText(startedText);
    startRow_->setVisible(!startedText.isEmpty());
    cacheNote_->setText(session.cacheNote ? qtext(*session.cacheNote) : QString());
    cacheNote_->setVisible(session.cacheNote.has_value());

    // Item 0 (data −1) is relabelled with the layout the capture itself declares.
    pattern_->setItemText(0, qtext(L("Aus Datei (%@)", description(capture.color()))));
    // A negative frame count is treated as zero.
    const int frameCount = std::max(capture.frameCount(), 0);
    {
        // setRange can clamp the current value and emit valueChanged, which would write a clamped
        // frame into the settings; the blockers keep range changes out of the model.
        const QSignalBlocker quietFirst(firstFrame_);
        const QSignalBlocker quietLast(lastFrame_);
        // With 100 frames, the first frame runs 0..98 and the last frame −1..99, where −1 means
        // the end. With 0 or 1 frames, the first range is 0..0 and the last is −1..−1 or −1..0.
        firstFrame_->setRange(0, std::max(frameCount - 2, 0));
        lastFrame_->setRange(-1, frameCount - 1);
    }
}

void OpenPanel::refreshColor() {
    const QSignalBlocker quiet(pattern_);
    // A layout that is not a choice (from a session file) selects nothing.
    pattern_->setCurrentIndex(pattern_->findData(m_.colorOverride()));
    const FrameSource& capture = *m_.session()->ser;
    const int chosen = m_.colorOverride();
    // An unknown number means the file's own layout, as for the capture.
    const std::optional<SERColor> override = chosen < 0 ? std::nullopt : serColorFromRaw(chosen);
    // White balance works on three-plane images only: not for mono, nor for
    // the CMY mosaics, which are processed as one plane.
    whiteBalance_->setVisible(channelCount(override.value_or(capture.color())) == 3);
}

void OpenPanel::refreshCalibration() {
    const OptionalPath& file = m_.calibrationURL();
    // The hint shows only when there is no calibration; the name, info and remove button show only
    // when there is one.
    calibrationHint_->setVisible(!file);
    calibrationName_->setVisible(file.has_value());
    calibrationInfo_->setVisible(file.has_value());
    removeCalibration_->setVisible(file.has_value());
    calibrationName_->setFullText(file ? fileNameText(*file) : QString());
    calibrationName_->setToolTip(file ? plainToolTip(pathText(*file)) : QString());
    calibrationInfo_->setText(m_.calibrationInfo());
    // The not-applied warning appears only while a calibration is held and the model reports a
    // mismatch.
    calibrationMismatch_->setVisible(file.has_value() && m_.calibrationMismatch());
}

void OpenPanel::refreshSettings() {
    // Also connected straight to settingsChanged, which can fire when there is no session and
    // these controls are hidden.
    if (!m_.session()) return;
    const StackSettings& settings = m_.settings();
    {
        const QSignalBlocker quiet(method_);
        // A debayer method without an entry gives index −1 and selects nothing.
        method_->setCurrentIndex(method_->findData(QString::fromLatin1(rawValue(settings.debayer).data(),
                                                                        rawValue(settings.debayer).size())));
    }
    // A mode without a button leaves the current check as it is.
    if (QAbstractButton* mode = alignMode_->button(static_cast<int>(settings.alignMode))) {
        const QSignalBlocker quiet(alignMode_);
        mode->setChecked(true);
    }
    const QSignalBlocker quietFirst(firstFrame_);
    const QSignalBlocker quietLast(lastFrame_);
    // Values outside the ranges set in refreshFile() are shown clamped. They are not written back,
    // because the signals are blocked.
    firstFrame_->setValue(heldInt(settings.firstFrame, firstFrame_->minimum(), firstFrame_->maximum()));
    // Any negative last frame shows as −1, the "Ende" text. For example, lastFrame 250 in a
    // 100-frame capture shows as 99.
    lastFrame_->setValue(settings.lastFrame < 0 ? -1
                                                : heldInt(settings.lastFrame, lastFrame_->minimum(), lastFrame_->maximum()));
}

void OpenPanel::refreshEnabled() {
    // What would change the open session waits while a run holds it.
    const bool writable = !m_.sessionInUse();
    pattern_->setEnabled(writable);
    method_->setEnabled(writable);
    whiteBalance_->setEnabled(writable);
    loadCalibration_->setEnabled(writable);
    removeCalibration_->setEnabled(writable);
    // The model builds no calibration while anything is busy.
    buildCalibration_->setEnabled(writable && !m_.busy());
}

} // namespace fennik
