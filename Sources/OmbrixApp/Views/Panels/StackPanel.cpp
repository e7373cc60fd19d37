/*
 * Builds the step-4 sidebar panel from Qt widgets and keeps those widgets in step with AppModel.
 * The constructor first builds the frames, output and result boxes, which sets every member
 * pointer. It then wires each control to a model operation, connects model signals to the refresh
 * methods, and runs each refresh once. Control handlers copy the model's StackSettings, change one
 * field and hand the whole copy back through setSettings. Refresh methods write model state into
 * the widgets, blocking signals wherever a widget would otherwise report the change back. The
 * percent text is the exception: it reaches the settings only through applyPct.
 */
#include "Views/Panels/StackPanel.hpp"

#include "Model/AppModel.hpp"
#include "Views/Panels/BatchBox.hpp"
#include "Views/Panels/PanelLayout.hpp"
#include "Views/Controls/ElidedLabel.hpp"
#include "Views/Controls/FlowLayout.hpp"
#include "Views/Controls/HistogramChart.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"
#include "Files/SERColor.hpp"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStringList>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace fennik {

namespace {

// The scale picker's tags and labels, and the outlier picker's.
struct Choice {
    // Tag written into the settings when its entry is picked; showChoice compares it exactly
    // against the settings' value.
    float value;
    const char* text;
    // True when text is a key for L and is translated by choiceText; false when the text is shown
    // exactly as written.
    bool translated;
};
// Array order is the combo box's item order, so an activated index picks its Choice directly.
constexpr Choice scaleChoices[] = {
    {1.0f, "1.0× (Original)", true},
    {1.5f, "1.5× Drizzle", true},
    {2.0f, "2.0× Drizzle", true},
    {3.0f, "3.0× Drizzle", true},
};
// Tag 0 switches outlier rejection off; the κ entries are shown untranslated.
constexpr Choice sigmaChoices[] = {
    {0.0f, "Aus", true},
    {2.0f, "κ = 2.0", false},
    {2.5f, "κ = 2.5", false},
    {3.0f, "κ = 3.0", false},
};

// Number of amount sliders, and also the length amountMoved pads the amount list to and the length
// Reset writes. Levels 1 and 2 run to 8.0; the others run to 4.0.
constexpr int waveletLevels = 6;
// The sliders move in hundredths of an amount.
constexpr double sliderSteps = 100;
// Largest amount per level, then the denoise slider's.
constexpr double levelMaximum(size_t level) { return level < 2 ? 8.0 : 4.0; }
// Gives the denoise slider a range of 0 to 300 positions.
constexpr double denoiseMaximum = 3.0;

// A piece of the percent text as a number: wholly a decimal number with a
// full stop, an optional sign and an optional exponent; finite.
std::optional<double> readPercent(std::string_view piece) {
    // from_chars takes a minus but no plus; "+-5" stays refused.
    if (!piece.empty() && piece.front() == '+') {
        piece.remove_prefix(1);
        if (!piece.empty() && piece.front() == '-') return std::nullopt;
    }
    // Refuses an empty piece, and also a lone "+", which is empty once its sign is gone.
    if (piece.empty()) return std::nullopt;
    double value = 0;
    const char* end = piece.data() + piece.size();
    // general accepts fixed and scientific notation, so "2.5e1" reads as 25; hexadecimal is not
    // accepted.
    const auto [stop, error] = std::from_chars(piece.data(), end, value, std::chars_format::general);
    // A trailing character refuses the piece: "25%" stops at the percent sign. A value outside a
    // double's range is refused too, through result_out_of_range.
    if (error != std::errc() || stop != end) return std::nullopt;
    // "inf" and "nan" read as numbers too; neither is a percentage.
    if (!std::isfinite(value)) return std::nullopt;
    return value;
}

// A percentage without its fraction, when it has an integer form.
std::optional<int64_t> wholePercent(double value) {
    // Values at or beyond ±1e15 get no integer form; below that bound the cast to int64_t cannot
    // overflow.
    constexpr double limit = 1e15;
    if (!std::isfinite(value) || std::abs(value) >= limit) return std::nullopt;
    // Truncates toward zero: 99.9 gives 99 and -2.7 gives -2.
    return static_cast<int64_t>(std::trunc(value));
}

QString choiceText(const Choice& choice) {
    // Untranslated entries are read as UTF-8 so that the κ sign survives.
    return choice.translated ? qtext(L(choice.text)) : QString::fromUtf8(choice.text);
}

// Shows `value` in a picker: the entry with that tag, else none.
template <size_t N>
void showChoice(QComboBox& box, const Choice (&choices)[N], float value) {
    // Stays -1 when no entry carries the tag, which leaves the box with no current item; if
    // several entries matched, the last one would win.
    int index = -1;
    for (size_t i = 0; i < N; ++i)
        if (choices[i].value == value) index = static_cast<int>(i);
    // Keeps the programmatic change silent to anything listening to the box's signals.
    const QSignalBlocker quiet(&box);
    box.setCurrentIndex(index);
}

QLabel* captionLabel(const QString& text, QWidget* parent, Style::TextSize size = Style::TextSize::caption) {
    auto* label = new QLabel(text, parent);
    label->setFont(Style::font(size));
    return label;
}

// Any negative spacing keeps the layout's default spacing.
QVBoxLayout* boxColumn(QGroupBox* box, int spacing = -1) {
    auto* column = new QVBoxLayout(box);
    if (spacing >= 0) column->setSpacing(spacing);
    return column;
}

// The row gets its parent only when a caller adds it with addLayout.
QHBoxLayout* row() {
    auto* line = new QHBoxLayout;
    line->setContentsMargins(0, 0, 0, 0);
    return line;
}

// Sets the state without emitting toggled, so the handlers that write settings do not fire during
// a refresh.
void setChecked(QAbstractButton& button, bool on) {
    const QSignalBlocker quiet(&button);
    button.setChecked(on);
}

// Maps an amount to a slider position: clamp to 0..maximum, scale to hundredths, round. For
// example, 1.234 gives 123, 9.0 against a maximum of 8.0 gives 800, and NaN gives 0.
int sliderPosition(double value, double maximum) {
    if (!std::isfinite(value)) return 0;
    return static_cast<int>(std::lround(std::clamp(value, 0.0, maximum) * sliderSteps));
}

// One decimal for the readout beside a slider, e.g. 2 shows as "2.0".
QString amountText(double value) { return QString::asprintf("%.1f", value); }

} // namespace

// ---- the percent text ----------------------------------------------------------------------

std::vector<double> StackPanel::parsePercents(const QString& text) {
    std::vector<double> percents;
    // Works on the UTF-8 bytes, so any non-ASCII character makes its piece unreadable.
    const std::string utf8 = text.toStdString();
    std::string_view rest = utf8;
    while (!rest.empty()) {
        // Each comma or space ends a piece. "25, 50" splits into "25", "" and "50", and the empty
        // middle piece is skipped below.
        const size_t cut = rest.find_first_of(", ");
        const std::string_view piece = rest.substr(0, cut);
        // With no further separator the last piece takes the whole rest, and the emptied rest ends
        // the loop.
        rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
        if (piece.empty()) continue;
        const std::optional<double> value = readPercent(piece);
        // Drops zero and negative values; 100 is kept and 100.5 is not.
        if (value && *value > 0 && *value <= 100) percents.push_back(*value);
    }
    return percents;
}

// For example {25, 50.7} gives "25, 50": fractions are cut, so the field can show a value other
// than the stored one.
QString StackPanel::percentText(const std::vector<double>& percents) {
    QStringList parts;
    for (double p : percents)
        if (const std::optional<int64_t> whole = wholePercent(p)) parts << QString::number(*whole);
    return parts.join(QStringLiteral(", "));
}

// A value without an integer form shows as a dash but still gets its frame count.
QString StackPanel::summaryText(const std::vector<double>& percents, int64_t frames) {
    QStringList parts;
    for (double p : percents) {
        const std::optional<int64_t> whole = wholePercent(p);
        const std::string first = whole ? std::to_string(*whole) : std::string("–");
        const std::string second = std::to_string(AppModel::stackFrames(p, frames));
        // The two strings fill the %@ placeholders in order, e.g. "25 % = 120 Frames" when
        // stackFrames returns 120.
        parts << qtext(L("%@ % = %@ Frames", first, second));
    }
    return parts.join(QStringLiteral(" · "));
}

void StackPanel::applyPct() {
    std::vector<double> percents = parsePercents(percentField_->text());
    // A text such as "abc" or "0" yields no value and leaves the stored percentages untouched.
    if (percents.empty()) return;
    // Only the percentages are replaced; every other setting is handed back exactly as it was
    // read.
    StackSettings s = m_.settings();
    s.stackPercents = std::move(percents);
    m_.setSettings(s);
}

// ---- building ---------------------------------------------------------------------------------

StackPanel::StackPanel(AppModel& model, QWidget* parent) : QWidget(parent), m_(model) {
    // The build methods set the member pointers that the refresh methods use, so all building
    // comes before the first connect and refresh.
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* title = new QLabel(qtext(L("4. Stacken")), this);
    title->setObjectName(QStringLiteral("panelTitle"));
    title->setFont(Style::font(Style::TextSize::headline));
    title->setWordWrap(true);
    column->addWidget(title);

    column->addWidget(buildFramesBox());
    column->addWidget(buildOutputBox());

    stack_ = new QPushButton(Icons::step(Step::stack), qtext(L("Stacken")), this);
    stack_->setObjectName(QStringLiteral("stackButton"));
    stack_->setDefault(true);
    PanelLayout::markMainAction(*stack_);
    stack_->setIconSize(QSize(20, 20));
    stack_->setFont(Style::font(Style::TextSize::headline));
    stack_->setMinimumHeight(34);
    stack_->setMinimumWidth(140);
    // Applying first means a run uses the text as it stands, even when Return was never pressed
    // and the field still has focus.
    connect(stack_, &QPushButton::clicked, this, [this] {
        applyPct();
        m_.stack();
    });
    column->addWidget(stack_, 0, Qt::AlignLeft);

    // BatchBox receives applyPct as a callback, so starting a batch also applies the typed text
    // first.
    batch_ = new BatchBox(m_, [this] { applyPct(); }, this);
    column->addWidget(batch_);

    column->addWidget(buildResultBox());
    column->addStretch(1);

    // The field starts from the settings; afterwards only applyPct connects
    // the two.
    percentField_->setText(percentText(m_.settings().stackPercents));

    // Several model signals feed one refresh. settingsChanged feeds two: the options and summary
    // here, and the stack button below.
    for (auto signal : {&AppModel::settingsChanged, &AppModel::sessionChanged, &AppModel::sessionFiguresChanged,
                        &AppModel::colorOverrideChanged, &AppModel::excludedPositionsChanged})
        connect(&m_, signal, this, &StackPanel::refreshSettings);
    for (auto signal : {&AppModel::busyChanged, &AppModel::apsChanged, &AppModel::settingsChanged})
        connect(&m_, signal, this, &StackPanel::refreshStackButton);
    // Connected before refreshResults. On resultsChanged the segments are therefore rebuilt before
    // refreshResults sets their checked states.
    connect(&m_, &AppModel::resultsChanged, this, &StackPanel::refreshResultPicker);
    for (auto signal : {&AppModel::resultsChanged, &AppModel::selectedResultChanged, &AppModel::histogramChanged,
                        &AppModel::showingBestFrameChanged, &AppModel::waveletOnChanged,
                        &AppModel::sessionInUseChanged})
        connect(&m_, signal, this, &StackPanel::refreshResults);
    for (auto signal : {&AppModel::waveletAmountsChanged, &AppModel::waveletDenoiseChanged})
        connect(&m_, signal, this, &StackPanel::refreshWavelet);
    connect(&m_, &AppModel::writtenFilesChanged, this, &StackPanel::refreshWrittenFiles);
    connect(&m_, &AppModel::outputFolderChanged, this, &StackPanel::refreshFolder);

    // Runs every refresh once so the widgets show the model's state before any signal arrives.
    // refreshResultPicker must run before refreshResults, which reads pickerButtons_.
    refreshSettings();
    refreshStackButton();
    refreshResultPicker();
    refreshResults();
    refreshWavelet();
    refreshWrittenFiles();
    refreshFolder();
}

StackPanel::~StackPanel() {
    // Closing the panel takes the focus from the field once this part of the
    // panel is gone; that focus-out must not apply the text any more.
    QObject::disconnect(percentField_, nullptr, this, nullptr);
}

QWidget* StackPanel::buildFramesBox() {
    auto* box = new QGroupBox(qtext(L("Frames stacken")), this);
    box->setObjectName(QStringLiteral("framesBox"));
    QVBoxLayout* column = boxColumn(box);

    QHBoxLayout* line = row();
    line->addWidget(new QLabel(qtext(L("Beste")), box));
    // Created here but left empty; the constructor fills it only after all boxes exist.
    percentField_ = new QLineEdit(box);
    percentField_->setObjectName(QStringLiteral("percentField"));
    percentField_->setFixedWidth(110);
    percentField_->setPlaceholderText(qtext(L("z. B. 25, 50")));
    // Return, and leaving the field (Tab, a click elsewhere): the summary
    // then shows what the next stack does with the typed text.
    connect(percentField_, &QLineEdit::editingFinished, this, &StackPanel::applyPct);
    line->addWidget(percentField_);
    line->addWidget(new QLabel(QStringLiteral("%"), box));
    line->addStretch(1);
    column->addLayout(line);

    QLabel* note = captionLabel(qtext(L("Mehrere Werte mit Komma: ein Stack je Wert.")), box, Style::TextSize::caption2);
    note->setWordWrap(true);
    Style::setTextColor(*note, Style::secondaryText(*this));
    column->addWidget(note);

    // Empty at build time; refreshSettings fills it and hides it while no session is open.
    summary_ = captionLabel(QString(), box);
    summary_->setObjectName(QStringLiteral("percentSummary"));
    summary_->setWordWrap(true);
    Style::setTextColor(*summary_, Style::secondaryText(*this));
    column->addWidget(summary_);
    return box;
}

QWidget* StackPanel::buildOutputBox() {
    auto* box = new QGroupBox(qtext(L("Ausgabe")), this);
    box->setObjectName(QStringLiteral("outputBox"));
    QVBoxLayout* column = boxColumn(box);

    // Every control here edits only the model's settings or its output
    // folder, which a run copied when it started: all stay live.
    QHBoxLayout* scaleLine = row();
    scaleLine->addWidget(new QLabel(qtext(L("Skalierung")), box));
    scale_ = new QComboBox(box);
    scale_->setObjectName(QStringLiteral("scalePicker"));
    for (const Choice& choice : scaleChoices) scale_->addItem(choiceText(choice));
    // activated fires only on a user's pick, not on showChoice's setCurrentIndex, so a refresh
    // never writes the scale back.
    connect(scale_, &QComboBox::activated, this, [this](int index) {
        // Ignores an index outside the table, such as -1.
        if (index < 0 || index >= static_cast<int>(std::size(scaleChoices))) return;
        StackSettings s = m_.settings();
        s.scale = scaleChoices[index].value;
        m_.setSettings(s);
    });
    scaleLine->addWidget(scale_);
    scaleLine->addStretch(1);
    column->addLayout(scaleLine);

    // Makes a check box bound to one bool member of StackSettings. Each toggle copies the
    // settings, sets that member and writes the copy back. Refreshes go through setChecked, whose
    // signal blocking stops a loop.
    auto toggle = [this, box, column](const QString& text, const char* name, bool StackSettings::*field) {
        auto* check = new QCheckBox(text, box);
        check->setObjectName(QString::fromLatin1(name));
        connect(check, &QCheckBox::toggled, this, [this, field](bool on) {
            StackSettings s = m_.settings();
            s.*field = on;
            m_.setSettings(s);
        });
        column->addWidget(check);
        return check;
    };
    // Shown only at a scale above 1; refreshSettings decides this.
    drizzle_ = toggle(qtext(L("Echtes Drizzle (statt Interpolation)")), "drizzleToggle", &StackSettings::drizzle);
    drizzle_->setToolTip(qtext(L("Nur bei unterabgetasteten Aufnahmen sinnvoll (Pixel größer als das Seeing).")));
    autoCrop_ = toggle(qtext(L("Auf Planet zuschneiden")), "autoCropToggle", &StackSettings::autoCrop);
    alignRGB_ = toggle(qtext(L("RGB-Kanäle ausrichten (Dispersion)")), "alignRGBToggle", &StackSettings::alignRGB);

    QHBoxLayout* sigmaLine = row();
    sigmaLine->addWidget(new QLabel(qtext(L("Ausreißer verwerfen")), box));
    sigmaClip_ = new QComboBox(box);
    sigmaClip_->setObjectName(QStringLiteral("sigmaPicker"));
    for (const Choice& choice : sigmaChoices) sigmaClip_->addItem(choiceText(choice));
    sigmaClip_->setToolTip(qtext(
        L("Sigma-Clipping: zweiter Durchgang, entfernt Satelliten, Hotpixel-Spuren und Störungen. Etwa doppelte Stack-Zeit.")));
    connect(sigmaClip_, &QComboBox::activated, this, [this](int index) {
        if (index < 0 || index >= static_cast<int>(std::size(sigmaChoices))) return;
        StackSettings s = m_.settings();
        s.sigmaClip = sigmaChoices[index].value;
        m_.setSettings(s);
    });
    sigmaLine->addWidget(sigmaClip_);
    sigmaLine->addStretch(1);
    column->addLayout(sigmaLine);

    QLabel* formatsTitle = captionLabel(qtext(L("Formate")), box);
    Style::setTextColor(*formatsTitle, Style::secondaryText(*this));
    column->addWidget(formatsTitle);
    // formats_ is filled in the order of allOutputFormats, so index i names the same format in
    // both. formatToggled and refreshSettings rely on this.
    for (size_t i = 0; i < std::size(allOutputFormats); ++i) {
        const OutputFormat format = allOutputFormats[i];
        auto* check = new QCheckBox(qtext(label(format)), box);
        check->setObjectName(QStringLiteral("format_") + QString::fromLatin1(rawValue(format)));
        // Captures the index, not the format; formatToggled looks the format up again.
        connect(check, &QCheckBox::toggled, this, [this, i](bool on) { formatToggled(i, on); });
        column->addWidget(check);
        formats_.push_back(check);
    }

    QHBoxLayout* folderLine = row();
    // ElideLeft keeps the end of a long folder path visible.
    folder_ = new ElidedLabel(Qt::ElideLeft, box);
    folder_->setObjectName(QStringLiteral("outputFolder"));
    folder_->setFont(Style::font(Style::TextSize::caption));
    auto* choose = new QPushButton(qtext(L("Ordner …")), box);
    choose->setObjectName(QStringLiteral("chooseOutputFolder"));
    choose->setFont(Style::font(Style::TextSize::caption));
    // The model does the choosing; the label changes only through refreshFolder.
    connect(choose, &QPushButton::clicked, this, [this] { m_.chooseOutputFolder(); });
    folderLine->addWidget(folder_, 1);
    folderLine->addWidget(choose);
    column->addLayout(folderLine);
    return box;
}

QWidget* StackPanel::buildResultBox() {
    auto* box = new QGroupBox(qtext(L("Ergebnis")), this);
    box->setObjectName(QStringLiteral("resultBox"));
    // Kept so refreshResults can hide the whole box while no result exists.
    resultBox_ = box;
    QVBoxLayout* column = boxColumn(box, 6);

    // The title, and beside it the segments, wrapped onto further rows when
    // the sidebar is too narrow for all of them.
    pickerRow_ = new QWidget(box);
    pickerRow_->setObjectName(QStringLiteral("resultPicker"));
    auto* pickerLine = new QHBoxLayout(pickerRow_);
    pickerLine->setContentsMargins(0, 0, 0, 0);
    pickerLine->setSpacing(8);
    pickerTitle_ = new QLabel(qtext(L("Stack")), pickerRow_);
    pickerLine->addWidget(pickerTitle_, 0, Qt::AlignTop);
    auto* segments = new QWidget(pickerRow_);
    // Installed on the segments widget; refreshResultPicker reaches that widget later through
    // parentWidget().
    segments_ = new FlowLayout(segments, 0, 0);
    segments_->setContentsMargins(0, 0, 0, 0);
    pickerLine->addWidget(segments, 1);
    // Exclusive, so checking one segment unchecks the others. Button ids are result indices,
    // assigned in refreshResultPicker.
    picker_ = new QButtonGroup(this);
    picker_->setExclusive(true);
    // The id handed to selectResult is the clicked result's index in the model's list.
    connect(picker_, &QButtonGroup::idClicked, this, [this](int id) {
        m_.selectResult(id);
        // Whatever the model made of it, the segments show its selection.
        refreshResults();
    });
    column->addWidget(pickerRow_);

    histogram_ = new HistogramChart(m_, box);
    column->addWidget(histogram_);

    bestFrame_ = new QCheckBox(qtext(L("Bestes Einzelframe zum Vergleich")), box);
    bestFrame_->setObjectName(QStringLiteral("bestFrameToggle"));
    // The box shows the model's state; a click asks the model to flip it.
    connect(bestFrame_, &QCheckBox::clicked, this, [this] {
        m_.toggleBestFrame();
        refreshResults();
    });
    column->addWidget(bestFrame_);

    wavelet_ = new QCheckBox(qtext(L("Wavelet-Schärfung (Vorschau)")), box);
    wavelet_->setObjectName(QStringLiteral("waveletToggle"));
    wavelet_->setToolTip(qtext(L("Nur zur Beurteilung. Die gespeicherten Stacks bleiben linear und ungeschärft.")));
    // Switching the preview on or off recomputes at once.
    connect(wavelet_, &QCheckBox::clicked, this, [this](bool on) {
        m_.setWaveletOn(on);
        m_.applyWavelet();
    });
    column->addWidget(wavelet_);

    waveletControls_ = buildWaveletControls(box);
    column->addWidget(waveletControls_);

    writtenFiles_ = new QWidget(box);
    writtenFiles_->setObjectName(QStringLiteral("writtenFilesList"));
    writtenFilesLayout_ = new QVBoxLayout(writtenFiles_);
    writtenFilesLayout_->setContentsMargins(0, 0, 0, 0);
    writtenFilesLayout_->setSpacing(2);
    column->addWidget(writtenFiles_);

    // A FlowLayout lets the two buttons wrap onto a second row in a narrow sidebar.
    auto* handOver = new FlowLayout;
    handOver->setContentsMargins(0, 0, 0, 0);
    auto* reveal = new QPushButton(qtext(L("Im Dateimanager zeigen")), box);
    reveal->setObjectName(QStringLiteral("revealButton"));
    connect(reveal, &QPushButton::clicked, this, [this] { m_.revealOutput(); });
    auto* pixInsight = new QPushButton(qtext(L("In PixInsight öffnen")), box);
    pixInsight->setObjectName(QStringLiteral("pixInsightButton"));
    connect(pixInsight, &QPushButton::clicked, this, [this] { m_.openInPixInsight(); });
    handOver->addWidget(reveal);
    handOver->addWidget(pixInsight);
    column->addLayout(handOver);
    return box;
}

// Builds one titled slider with a readout and passes both back through the reference parameters.
// The range is the maximum in hundredths: 8.0 gives 0..800, 4.0 gives 0..400 and 3.0 gives 0..300.
QWidget* StackPanel::sliderRow(QWidget* parent, const QString& title, double maximum, QSlider*& slider,
                               QLabel*& readout) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    QLabel* name = captionLabel(title, line);
    // buildWaveletControls finds every title by this object name to give them all one width.
    name->setObjectName(QStringLiteral("sliderTitle"));
    slider = new QSlider(Qt::Horizontal, line);
    slider->setRange(0, static_cast<int>(std::lround(maximum * sliderSteps)));
    // Arrow keys move the amount by 0.1 and Page Up/Down by 0.5.
    slider->setSingleStep(10);
    slider->setPageStep(50);
    readout = new QLabel(line);
    readout->setFont(Style::fixedFont(Style::TextSize::caption));
    // Together with the shared title width, the fixed readout width gives the sliders of all rows
    // the same length.
    readout->setFixedWidth(30);
    readout->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    layout->addWidget(name);
    layout->addWidget(slider, 1);
    layout->addWidget(readout);
    // Dragging only edits the amount; letting go recomputes. A keyboard or
    // wheel step has no release, so it recomputes at once.
    connect(slider, &QSlider::sliderReleased, this, [this] { m_.applyWavelet(); });
    return line;
}

QWidget* StackPanel::buildWaveletControls(QWidget* parent) {
    auto* controls = new QWidget(parent);
    controls->setObjectName(QStringLiteral("waveletControls"));
    auto* column = new QVBoxLayout(controls);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    // Each level's index is captured by its valueChanged lambda and is also its position in
    // amountSliders_ and amountReadouts_.
    for (size_t level = 0; level < waveletLevels; ++level) {
        QSlider* slider = nullptr;
        QLabel* readout = nullptr;
        // Titles count from 1, while levels count from 0.
        column->addWidget(sliderRow(controls, qtext(L("Ebene %@", std::to_string(level + 1))), levelMaximum(level),
                                    slider, readout));
        slider->setObjectName(QStringLiteral("waveletLevel%1").arg(level + 1));
        connect(slider, &QSlider::valueChanged, this, [this, level](int value) { amountMoved(level, value); });
        amountSliders_.push_back(slider);
        amountReadouts_.push_back(readout);
    }
    // Passes the members themselves, so sliderRow sets denoiseSlider_ and denoiseReadout_
    // directly.
    column->addWidget(sliderRow(controls, qtext(L("Entrauschen")), denoiseMaximum, denoiseSlider_, denoiseReadout_));
    denoiseSlider_->setObjectName(QStringLiteral("waveletDenoise"));
    connect(denoiseSlider_, &QSlider::valueChanged, this, &StackPanel::denoiseMoved);

    // One column for the titles: 60 px, or wider when a title needs it.
    int titleWidth = 60;
    const QList<QLabel*> titles = controls->findChildren<QLabel*>(QStringLiteral("sliderTitle"));
    for (const QLabel* title : titles)
        titleWidth = std::max(titleWidth, title->fontMetrics().horizontalAdvance(title->text()) + 2);
    for (QLabel* title : titles) title->setFixedWidth(titleWidth);

    QHBoxLayout* buttons = row();
    auto* reset = new QPushButton(qtext(L("Zurücksetzen")), controls);
    reset->setObjectName(QStringLiteral("waveletReset"));
    reset->setFont(Style::font(Style::TextSize::caption));
    connect(reset, &QPushButton::clicked, this, [this] {
        // Sets every amount to 1.0 and denoise to 0, then recomputes once after both changes.
        m_.setWaveletAmounts(FloatList(waveletLevels, 1.0f));
        m_.setWaveletDenoise(0);
        m_.applyWavelet();
    });
    auto* save = new QPushButton(qtext(L("Geschärft speichern …")), controls);
    save->setObjectName(QStringLiteral("saveSharpened"));
    save->setFont(Style::font(Style::TextSize::caption));
    connect(save, &QPushButton::clicked, this, [this] { m_.saveSharpened(); });
    buttons->addWidget(reset);
    buttons->addWidget(save);
    buttons->addStretch(1);
    column->addLayout(buttons);
    return controls;
}

// ---- edits ------------------------------------------------------------------------------------

void StackPanel::formatToggled(size_t index, bool on) {
    const OutputFormat format = allOutputFormats[index];
    StackSettings s = m_.settings();
    // Removing first keeps duplicates out. For example, with [A, B], switching A off gives [B],
    // and switching it on again gives [B, A].
    std::erase(s.outputFormats, format);
    // Switched on it goes to the end: the list keeps the order of switching.
    if (on) s.outputFormats.push_back(format);
    m_.setSettings(s);
}

void StackPanel::amountMoved(size_t level, int value) {
    FloatList amounts = m_.waveletAmounts();
    // Pads a short list with 1.0 so every level's index is in range.
    if (amounts.size() < waveletLevels) amounts.resize(waveletLevels, 1.0f);
    // Turns a position into an amount: 250 gives 2.5.
    amounts[level] = static_cast<float>(value / sliderSteps);
    m_.setWaveletAmounts(amounts);
    // Only this level's slider is checked. A move made while its thumb is held just stores the
    // amount.
    if (!amountSliders_[level]->isSliderDown()) m_.applyWavelet();
}

void StackPanel::denoiseMoved(int value) {
    // Same scale and same drag rule as amountMoved: 150 gives 1.5.
    m_.setWaveletDenoise(static_cast<float>(value / sliderSteps));
    if (!denoiseSlider_->isSliderDown()) m_.applyWavelet();
}

// ---- following the model ----------------------------------------------------------------------

void StackPanel::refreshSettings() {
    const StackSettings& s = m_.settings();
    const SessionRef& session = m_.session();
    // A null session hides the summary, but its text is still computed below.
    summary_->setVisible(static_cast<bool>(session));
    // The frame count comes from sessionFigures, with the excluded positions passed in.
    summary_->setText(summaryText(s.stackPercents, m_.sessionFigures().stackableFrames(m_.excludedPositions())));

    // A scale that is not in the table leaves the picker with no current item.
    showChoice(*scale_, scaleChoices, s.scale);
    setChecked(*drizzle_, s.drizzle);
    // Keeps its checked state while hidden; it is shown only when scaling above 1.
    drizzle_->setVisible(s.scale > 1);
    setChecked(*autoCrop_, s.autoCrop);
    // Cropping to the planet is offered only in planet align mode.
    autoCrop_->setVisible(s.alignMode == StackSettings::AlignMode::planet);
    setChecked(*alignRGB_, s.alignRGB);
    // The layout is the source's setting, not one of the lists a pass writes.
    alignRGB_->setVisible(session && session->ser && session->ser->effectiveColor() != SERColor::mono);
    showChoice(*sigmaClip_, sigmaChoices, s.sigmaClip);
    // A box is checked when its format appears anywhere in the list; the list's order does not
    // show here.
    for (size_t i = 0; i < formats_.size(); ++i) {
        const OutputFormat format = allOutputFormats[i];
        setChecked(*formats_[i], std::find(s.outputFormats.begin(), s.outputFormats.end(), format) !=
                                     s.outputFormats.end());
    }
}

// Enabled only while the model is not busy and usableAPs has at least one entry.
void StackPanel::refreshStackButton() { stack_->setEnabled(!m_.busy() && !m_.usableAPs().empty()); }

void StackPanel::refreshResultPicker() {
    // Old segments leave the group and the layout, are hidden at once and are deleted through
    // deleteLater. None is destroyed while an event for it may still be in progress.
    for (QAbstractButton* button : pickerButtons_) {
        picker_->removeButton(button);
        segments_->removeWidget(button);
        button->hide();
        button->deleteLater();
    }
    pickerButtons_.clear();
    const ResultList& results = m_.results();
    QWidget* segments = segments_->parentWidget();
    int width = 0;
    for (size_t i = 0; i < results.size(); ++i) {
        const std::optional<int64_t> whole = wholePercent(results[i].percent());
        // A percent with no integer form labels its segment "– %".
        const QString text = (whole ? QString::number(*whole) : QStringLiteral("–")) + QStringLiteral(" %");
        auto* segment = new QPushButton(text, segments);
        segment->setObjectName(QStringLiteral("resultSegment"));
        segment->setCheckable(true);
        segment->setFont(Style::font(Style::TextSize::caption));
        // The button's id is its index in the result list; idClicked hands that id to
        // selectResult.
        picker_->addButton(segment, static_cast<int>(i));
        segments_->addWidget(segment);
        pickerButtons_.push_back(segment);
        // Tracks the widest size hint so far, so that all segments can be given one width below.
        width = std::max(width, segment->sizeHint().width());
    }
    // Segments of one width, so wrapped rows line up; the title beside the
    // first row.
    for (QAbstractButton* segment : pickerButtons_) segment->setMinimumWidth(width);
    // With no segments the title keeps its own height.
    if (!pickerButtons_.empty()) pickerTitle_->setMinimumHeight(pickerButtons_.front()->sizeHint().height());
}

void StackPanel::refreshResults() {
    const ResultList& results = m_.results();
    resultBox_->setVisible(!results.empty());
    // A single result needs no choice, so the picker appears only from two results on.
    pickerRow_->setVisible(results.size() >= 2);
    const qint64 selected = m_.selectedResult();
    for (size_t i = 0; i < pickerButtons_.size(); ++i)
        setChecked(*pickerButtons_[i], static_cast<qint64>(i) == selected);
    if (selected < 0 || selected >= static_cast<qint64>(pickerButtons_.size())) {
        // An exclusive group keeps one button checked; none is selected here.
        picker_->setExclusive(false);
        for (QAbstractButton* button : pickerButtons_) setChecked(*button, false);
        // Exclusive again before the next click.
        picker_->setExclusive(true);
    }
    // Hidden while the model holds no histogram data.
    histogram_->setVisible(!m_.histogram().empty());
    setChecked(*bestFrame_, m_.showingBestFrame());
    // Showing the best frame reads the open capture, which a running pass
    // holds; going back to the stack is always possible.
    bestFrame_->setEnabled(!m_.sessionInUse() || m_.showingBestFrame());
    setChecked(*wavelet_, m_.waveletOn());
    // The wavelet sliders are shown only while the preview is on.
    waveletControls_->setVisible(m_.waveletOn());
}

void StackPanel::refreshWavelet() {
    const FloatList& amounts = m_.waveletAmounts();
    for (size_t level = 0; level < amountSliders_.size(); ++level) {
        // A level missing from a short list shows 1.0, the same default amountMoved pads with.
        const double value = level < amounts.size() ? static_cast<double>(amounts[level]) : 1.0;
        // Blocked so that setting the position does not call amountMoved, which would write the
        // amount back and recompute.
        const QSignalBlocker quiet(amountSliders_[level]);
        // The position is clamped but the readout is not. For example, 9.0 on a level-1 slider
        // sits at 800 yet reads "9.0".
        amountSliders_[level]->setValue(sliderPosition(value, levelMaximum(level)));
        amountReadouts_[level]->setText(amountText(value));
    }
    const double denoise = static_cast<double>(m_.waveletDenoise());
    const QSignalBlocker quiet(denoiseSlider_);
    denoiseSlider_->setValue(sliderPosition(denoise, denoiseMaximum));
    denoiseReadout_->setText(amountText(denoise));
}

void StackPanel::refreshWrittenFiles() {
    // takeAt(0) returns items until none are left; each label and its layout item are deleted.
    while (QLayoutItem* item = writtenFilesLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const std::filesystem::path& file : m_.writtenFiles()) {
        // A long name is shortened in the middle: its end (percentage,
        // points, format) tells the files apart. The help text holds it whole.
        auto* name = new ElidedLabel(Qt::ElideMiddle, writtenFiles_);
        name->setObjectName(QStringLiteral("writtenFile"));
        name->setFont(Style::font(Style::TextSize::caption));
        name->setFullText(fileNameText(file), true);
        name->setTextInteractionFlags(Qt::TextSelectableByMouse);
        writtenFilesLayout_->addWidget(name);
    }
    // The list is hidden when no file has been written.
    writtenFiles_->setVisible(!m_.writtenFiles().empty());
}

void StackPanel::refreshFolder() {
    const OptionalPath& folder = m_.outputFolder();
    // With no folder set, the label shows a dash.
    folder_->setFullText(folder ? pathText(*folder) : QStringLiteral("–"));
}

} // namespace fennik
