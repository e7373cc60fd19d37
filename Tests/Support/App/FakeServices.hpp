#pragma once
// Fakes of the desktop services for the model tests: dialogs that answer from
// a script and remember what they were asked, a desktop that records its
// calls, a clock the test moves by hand, and the advisor client of
// FakeAdvisor.hpp.

#include "Model/Services.hpp"

#include "Support/App/FakeAdvisor.hpp"

#include <deque>
#include <functional>
#include <memory>

namespace fennik::test {

class FakeDialogs final : public FileDialogs {
public:
    // Answers, consumed in order; an empty queue answers "cancelled".
    std::deque<std::vector<std::filesystem::path>> openAnswers;
    std::deque<std::optional<std::filesystem::path>> saveAnswers;
    std::deque<std::optional<std::filesystem::path>> folderAnswers;
    // What was asked.
    std::vector<OpenRequest> openRequests;
    std::vector<SaveRequest> saveRequests;
    std::vector<FolderRequest> folderRequests;

    std::vector<std::filesystem::path> chooseOpen(const OpenRequest& request) override {
        openRequests.push_back(request);
        if (openAnswers.empty()) return {};
        auto answer = openAnswers.front();
        openAnswers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> chooseSave(const SaveRequest& request) override {
        saveRequests.push_back(request);
        if (saveAnswers.empty()) return std::nullopt;
        auto answer = saveAnswers.front();
        saveAnswers.pop_front();
        return answer;
    }
    std::optional<std::filesystem::path> chooseFolder(const FolderRequest& request) override {
        folderRequests.push_back(request);
        if (folderAnswers.empty()) return std::nullopt;
        auto answer = folderAnswers.front();
        folderAnswers.pop_front();
        return answer;
    }
};

class FakeDesktop final : public Desktop {
public:
    std::vector<std::vector<std::filesystem::path>> revealed;
    std::vector<std::pair<std::filesystem::path, std::filesystem::path>> opened; // (program, file)
    // The failure call of each reveal, in order: a test calls one to play a
    // desktop on which neither the file manager nor the folder handler
    // could show the files; or the success call, for one that showed them.
    std::vector<std::function<void()>> revealFailures;
    std::vector<std::function<void()>> revealSuccesses;
    // Whether the programs handed a file can be started.
    bool programsStart = true;

    void reveal(const std::vector<std::filesystem::path>& files, std::function<void()> failed,
                std::function<void()> shown) override {
        revealed.push_back(files);
        revealFailures.push_back(std::move(failed));
        revealSuccesses.push_back(std::move(shown));
    }
    bool openWith(const std::filesystem::path& program, const std::filesystem::path& file) override {
        opened.emplace_back(program, file);
        return programsStart;
    }
};

class FakeClock final : public Clock {
public:
    double monotonic = 1000;
    double wall = 1.8e9;
    double monotonicSeconds() override { return monotonic; }
    double wallSeconds() override { return wall; }
    void advance(double seconds) {
        monotonic += seconds;
        wall += seconds;
    }
};

// One set of fakes and the services record that hands them to a model.
struct FakeServices {
    std::shared_ptr<FakeDialogs> dialogs = std::make_shared<FakeDialogs>();
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<FakeAdvisor> advisor = std::make_shared<FakeAdvisor>();
    Services services() const { return Services{dialogs, desktop, clock, advisor}; }
};

} // namespace fennik::test
