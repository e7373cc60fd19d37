#pragma once
// The views the window hosts but does not define: the panel of each step in
// the sidebar, the assistant's tab of the settings window and the content of
// the proposal sheet. The shell reaches the panels only through these.

#include "Model/Step.hpp"

#include "Advisor/SettingsAdvisor.hpp"

#include <array>

class QWidget;

namespace fennik {

class AppModel;

// The alignment-point sizes the points panel offers, pixels.
inline constexpr std::array<int, 10> apSizeChoices = {24, 32, 40, 48, 64, 80, 100, 128, 160, 200};

// The sidebar's panel for a step.
QWidget* makeStepPanel(Step step, AppModel& model, QWidget* parent);

// The assistant's tab of the settings window.
QWidget* makeAssistantTab(QWidget* parent);

// The inside of the sheet that shows the assistant's proposal.
QWidget* makeProposalContent(AppModel& model, const SettingsAdvisor::Proposal& proposal, QWidget* parent);

} // namespace fennik
