#pragma once
// A fake advisor client for the model tests: keys from a map, answers from a
// function of the request, every request recorded, and a hold that keeps a
// request waiting (on the model's worker) until the test lets it answer or
// the model cancels it.

#include "Model/Services.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/FennikError.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace fennik::test {

class FakeAdvisor final : public AdvisorClient {
public:
    struct Request {
        SettingsAdvisor::Config config;
        SettingsAdvisor::Summary summary;
        std::string language;
    };
    using Answer = std::function<SettingsAdvisor::Proposal(const Request&)>;

    // The keys the "keyring" holds, by provider.
    void setKey(SettingsAdvisor::Provider provider, std::string key) {
        std::lock_guard guard(lock_);
        keys_[provider] = std::move(key);
    }
    // From now on reading a key fails with this message, as an unreachable
    // keyring does.
    void failKeyLookups(std::string message) {
        std::lock_guard guard(lock_);
        keyError_ = std::move(message);
    }
    // How a request is answered (it may throw); by default the provider
    // proposes `apSize` 48 on top of the settings it was sent.
    void setAnswer(Answer answer) {
        std::lock_guard guard(lock_);
        answer_ = std::move(answer);
    }
    // From now on requests wait until release() (or the model's cancel).
    void hold() {
        std::lock_guard guard(lock_);
        held_ = true;
    }
    void release() {
        {
            std::lock_guard guard(lock_);
            held_ = false;
        }
        changed_.notify_all();
    }
    // Waits until `count` requests have arrived; false after a generous
    // limit that only ends a test that would hang.
    bool waitForRequests(size_t count) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, std::chrono::minutes(2), [&] { return requests_.size() >= count; });
    }

    std::vector<Request> requests() const {
        std::lock_guard guard(lock_);
        return requests_;
    }
    // The providers whose key was asked for, in order.
    std::vector<SettingsAdvisor::Provider> keyLookups() const {
        std::lock_guard guard(lock_);
        return keyLookups_;
    }
    // Whether a held request ended because the model cancelled it.
    bool sawCancel() const {
        std::lock_guard guard(lock_);
        return sawCancel_;
    }

    std::optional<std::string> apiKey(SettingsAdvisor::Provider provider) override {
        std::lock_guard guard(lock_);
        keyLookups_.push_back(provider);
        if (keyError_) throw FennikError(*keyError_);
        const auto it = keys_.find(provider);
        if (it == keys_.end()) return std::nullopt;
        return it->second;
    }

    SettingsAdvisor::Proposal ask(const SettingsAdvisor::Config& config, const SettingsAdvisor::Summary& summary,
                                  std::string_view language, const std::atomic<bool>& cancel) override {
        Request request{config, summary, std::string(language)};
        Answer answer;
        {
            std::unique_lock guard(lock_);
            requests_.push_back(request);
            changed_.notify_all();
            // The model's cancel flag is no condition variable of ours: look
            // at it now and then while held. The limit only ends a test that
            // would hang; such a request then answers without a cancel seen.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(2);
            while (held_ && !cancel.load() && std::chrono::steady_clock::now() < limit)
                changed_.wait_for(guard, std::chrono::milliseconds(5));
            if (held_ && cancel.load()) {
                sawCancel_ = true;
                throw CancellationError();
            }
            answer = answer_;
        }
        if (answer) return answer(request);
        return SettingsAdvisor::parse(R"({"settings": {"apSize": 48}})", summary.current);
    }

private:
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::map<SettingsAdvisor::Provider, std::string> keys_;
    Answer answer_;
    std::optional<std::string> keyError_;
    bool held_ = false;
    bool sawCancel_ = false;
    std::vector<Request> requests_;
    std::vector<SettingsAdvisor::Provider> keyLookups_;
};

} // namespace fennik::test
