// Views/Panels: a file for each step panel of the sidebar (open, analysis,
// points, stack) and what they hold: the batch box, the recent files, the
// advisor button, the panels' layout; the assistant tab with its proposal
// sheet and consent alert. Includes the model, the engine's records and
// Views/Controls, Desktop and Image.

#include "Views/Panels/AdvisorButton.hpp"

#include "Model/AppModel.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

namespace fennik {

AdvisorButton::AdvisorButton(AppModel& model, QWidget* parent)
    : QPushButton(parent), m_(model), prefs_(model.aiPrefs()) {
    setObjectName(QStringLiteral("advisorButton"));
    setIcon(Icons::sparkles());
    setToolTip(qtext(L("Schickt Messwerte (keine Videodaten) an den gewählten KI-Anbieter und schlägt Einstellungen vor.")));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(this, &QPushButton::clicked, this, [this] { m_.optimizeWithAI(false); });
    for (auto signal : {&AppModel::sessionChanged, &AppModel::sessionFiguresChanged, &AppModel::aiBusyChanged,
                        &AppModel::busyChanged})
        connect(&m_, signal, this, &AdvisorButton::refresh);
    // The settings window's tab switches the assistant on and off; a change
    // may come from any thread, so it reaches the button queued.
    prefsObserver_ = prefs_->addObserver(
        [this] { QMetaObject::invokeMethod(this, &AdvisorButton::refresh, Qt::QueuedConnection); });
    refresh();
}

// Once the observer is removed it is not called any more (a call under way
// on another thread is waited for), so nothing reaches the button after
// this; the preferences are its own to remove it from, whatever the model.
AdvisorButton::~AdvisorButton() { prefs_->removeObserver(prefsObserver_); }

bool AdvisorButton::offered() const {
    return m_.session() && m_.sessionFigures().analyzed && m_.aiPrefs()->enabled();
}

void AdvisorButton::refresh() {
    setText(m_.aiBusy() ? qtext(L("KI denkt nach …")) : qtext(L("Einstellungen mit KI optimieren")));
    setEnabled(!m_.aiBusy() && !m_.busy());
    setVisible(offered());
}

} // namespace fennik
