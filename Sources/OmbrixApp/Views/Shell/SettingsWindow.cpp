/*
 * Builds the non-modal settings dialog around one tab widget holding the assistant tab; rebuild
 * swaps in a fresh tab widget and title, serving both construction and a language change.
 */
#include "Views/Shell/SettingsWindow.hpp"

#include "Views/Shell/HostedViews.hpp"
#include "Views/Controls/Icons.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QTabWidget>
#include <QVBoxLayout>

namespace fennik {

SettingsWindow::SettingsWindow(QWidget* parent) : QDialog(parent) {
    setModal(false);
    setWindowModality(Qt::NonModal);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSizeConstraint(QLayout::SetFixedSize);
    rebuild();
}

void SettingsWindow::rebuild() {
    // The old tabs leave the layout at once but are deleted only after the current event is done
    // with them.
    if (tabs_) {
        layout()->removeWidget(tabs_);
        tabs_->deleteLater();
    }
    tabs_ = new QTabWidget(this);
    tabs_->setDocumentMode(true);
    const QString assistant = qtext(L("KI-Assistent"));
    tabs_->addTab(makeAssistantTab(tabs_), Icons::sparkles(), assistant);
    layout()->addWidget(tabs_);
    // Like the platform's settings windows, the title is the tab's name.
    setWindowTitle(assistant);
}

} // namespace fennik
