/*
 * A push button that asks the model for suggested settings and keeps its text, enabled state and
 * visibility in step with the model and the assistant preferences.
 */
#include "Views/AdvisorButton.hpp"

#include "Model/AppModel.hpp"
#include "Views/Icons.hpp"
#include "Views/Style.hpp"

#include "Basics/L10n.hpp"

namespace fennik {

AdvisorButton::AdvisorButton(AppModel& model, QWidget* parent) : QPushButton(parent), m_(model) {
    setObjectName(QStringLiteral("advisorButton"));
    setIcon(Icons::sparkles());
    setToolTip(qtext(L("Schickt Messwerte (keine Videodaten) an den gewählten KI-Anbieter und schlägt Einstellungen vor.")));
    setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    connect(this, &QPushButton::clicked, this, [this] { m_.optimizeWithAI(false); });
    // Each of these signals re-runs refresh, so the button follows the model without polling.
    for (auto signal : {&AppModel::sessionChanged, &AppModel::sessionFiguresChanged, &AppModel::aiBusyChanged,
                        &AppModel::busyChanged})
        connect(&m_, signal, this, &AdvisorButton::refresh);
    // The settings window's tab switches the assistant on and off; a change
    // may come from any thread, so it reaches the button queued.
    prefsObserver_ = m_.aiPrefs()->addObserver(
        [this] { QMetaObject::invokeMethod(this, &AdvisorButton::refresh, Qt::QueuedConnection); });
    refresh();
}

// The observer's callback captures this, so it is removed before the button goes away.
AdvisorButton::~AdvisorButton() { m_.aiPrefs()->removeObserver(prefsObserver_); }

bool AdvisorButton::offered() const {
    // Shown only when a session is open, that session is analysed, and the assistant is enabled in
    // the preferences.
    return m_.session() && m_.sessionFigures().analyzed && m_.aiPrefs()->enabled();
}

void AdvisorButton::refresh() {
    setText(m_.aiBusy() ? qtext(L("KI denkt nach …")) : qtext(L("Einstellungen mit KI optimieren")));
    setEnabled(!m_.aiBusy() && !m_.busy());
    setVisible(offered());
}

} // namespace fennik
