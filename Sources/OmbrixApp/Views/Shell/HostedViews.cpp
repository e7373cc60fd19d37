// Views/Shell: the window around the panels: MainWindow with its step bar and
// status bar, the settings window and the views it hosts, the language picker
// with Qt's own translation, the sidebar's wheel rule, what the program is
// handed at start. Includes every other Views folder; only main.cpp includes
// it.

#include "Views/Shell/HostedViews.hpp"

#include "Model/AppModel.hpp"
#include "Views/Panels/AnalysisPanel.hpp"
#include "Views/Panels/AssistantTab.hpp"
#include "Views/Panels/OpenPanel.hpp"
#include "Views/Panels/PointsPanel.hpp"
#include "Views/Panels/ProposalSheet.hpp"
#include "Views/Panels/StackPanel.hpp"
#include "Views/Controls/Style.hpp"

#include "Basics/L10n.hpp"

#include <QLabel>
#include <QVBoxLayout>

namespace fennik {

namespace {

// A column with the step's headline, where the step's panel will stand.
QWidget* headlineColumn(const QString& headline, QWidget* parent) {
    auto* panel = new QWidget(parent);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    auto* title = new QLabel(headline, panel);
    title->setObjectName(QStringLiteral("panelTitle"));
    title->setFont(Style::font(Style::TextSize::headline));
    title->setWordWrap(true);
    column->addWidget(title);
    column->addStretch(1);
    return panel;
}

} // namespace

QWidget* makeStepPanel(Step step, AppModel& model, QWidget* parent) {
    switch (step) {
    case Step::open: return new OpenPanel(model, parent);
    case Step::analyze: return new AnalysisPanel(model, parent);
    case Step::aps: return new PointsPanel(model, apSizeChoices, parent);
    case Step::stack: return new StackPanel(model, parent);
    }
    return headlineColumn(QString(), parent);
}

QWidget* makeAssistantTab(QWidget* parent) { return new AssistantTab(AssistantTab::systemBackend(), parent); }

QWidget* makeProposalContent(AppModel& model, const SettingsAdvisor::Proposal& proposal, QWidget* parent) {
    return new ProposalSheet(model, proposal, parent);
}

} // namespace fennik
