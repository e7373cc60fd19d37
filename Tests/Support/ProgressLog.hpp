#pragma once
// A progress callback for pass tests that records every call in order and
// can answer false: at the first call of stage `stopAt` (any stage when not
// set) whose fraction is at least `stopFrom` (any fraction when not set).
// Without either it always answers true.

#include "Engine/Session/FennikSession.hpp"

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fennik::test {

struct ProgressLog {
    std::mutex lock;
    std::vector<std::pair<std::string, double>> calls;
    std::optional<std::string> stopAt;
    std::optional<double> stopFrom;
    // Called with every report, under the log's lock.
    std::function<void(const std::string&, double)> onCall;

    FennikSession::Progress callback() {
        return [this](const std::string& stage, double fraction) {
            std::lock_guard guard(lock);
            calls.emplace_back(stage, fraction);
            if (onCall) onCall(stage, fraction);
            if (!stopAt && !stopFrom) return true;
            return !((!stopAt || stage == *stopAt) && (!stopFrom || fraction >= *stopFrom));
        };
    }
    // The fractions reported with `stage`, in order.
    std::vector<double> fractions(const std::string& stage) {
        std::lock_guard guard(lock);
        std::vector<double> f;
        for (const auto& [s, v] : calls)
            if (s == stage) f.push_back(v);
        return f;
    }
};

} // namespace fennik::test
