#pragma once
// The button of the analysis and points panels that asks the assistant for
// better settings. It is there only while an analysed capture is open and
// the assistant is switched on ("ai.enabled"), reads "KI denkt nach …" while
// a request runs, and waits while a request or a run is busy.

#include "Advisor/AIPrefs.hpp"

#include <QPushButton>

#include <memory>

namespace fennik {

class AppModel;

class AdvisorButton : public QPushButton {
    Q_OBJECT
public:
    explicit AdvisorButton(AppModel& model, QWidget* parent = nullptr);
    ~AdvisorButton() override;

    // Whether the button is offered now (the panels lay it out when it is).
    bool offered() const;

private:
    void refresh();

    AppModel& m_;
    std::shared_ptr<AIPrefs> prefs_;
    AIPrefs::ObserverID prefsObserver_ = 0;
};

} // namespace fennik
