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

namespace fennik {

QWidget* makeStepPanel(Step step, AppModel& model, QWidget* parent) {
    switch (step) {
    case Step::open: return new OpenPanel(model, parent);
    case Step::analyze: return new AnalysisPanel(model, parent);
    case Step::aps: return new PointsPanel(model, apSizeChoices, parent);
    case Step::stack: break;
    }
    return new StackPanel(model, parent);
}

QWidget* makeAssistantTab(QWidget* parent) { return new AssistantTab(AssistantTab::systemBackend(), parent); }

QWidget* makeProposalContent(AppModel& model, const SettingsAdvisor::Proposal& proposal, QWidget* parent) {
    return new ProposalSheet(model, proposal, parent);
}

} // namespace fennik
