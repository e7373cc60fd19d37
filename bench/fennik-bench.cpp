// fennik-bench: runs the whole road of a batch item on real captures and
// reports how long each step took and how much memory the process used.
//
//   fennik-bench [--settings FILE] [--out DIR] [--repeat N] CAPTURE...
//
// For each capture, N times (default 1): the road of a batch item
// (Batch::process: open a session, apply the settings, analyse, stack, and
// write every result; two captures of the same name keep apart as in one
// batch run: the later one's files carry "_2" after the name; a repeat
// overwrites its own files).
// --settings reads a settings preset (one settings JSON object); without it
// the defaults are used, with the alignment mode and alignment-point size the
// session detected on opening. The frame range is always the whole capture.
// Results go to --out (created with its parents), else to a fresh folder in
// the temporary folder (named on standard error). An --out that results
// cannot go to (a file, a folder without write permission, a loop of
// symbolic links) ends the program with its reason before any capture is
// opened; a result name too long for the folder, with the tag the batch run
// gives it, fails its run before the analysis (or, with the points the
// analysis placed, before the stack).
//
// Standard output gets one JSON object per run and line: capture, frames,
// unreadable_frames (frames the analysis could not read and left out),
// torn_frames (frames that lost part of their picture) and torn_excluded
// (whether they were left out of the stack), width,
// height, open_s, analyze_s, stack_s, write_s, total_s, peak_rss_mb
// (the process's peak resident memory so far), files (the written paths,
// also those written before a write that failed) and error (null, or the
// message of the failure; the times of steps not reached are then null).
// Nothing else reaches standard output: the engine's own diagnostic lines
// (registration, FENNIK_PROFILE timings) go to standard error, so a script
// can read one JSON object per line. Exits 1 when any run failed or --out
// cannot be used, 2 for bad arguments.

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/Batch.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Engine/StackSettings.hpp"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

using namespace fennik;

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* usage = "usage: fennik-bench [--settings FILE] [--out DIR] [--repeat N] CAPTURE...";

int badArguments(const std::string& problem) {
    std::cerr << "fennik-bench: " << problem << "\n" << usage << "\n";
    return 2;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double peakRSSMegabytes() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

struct Options {
    std::optional<StackSettings> settings;
    std::optional<std::filesystem::path> out;
    int64_t repeat = 1;
    std::vector<std::filesystem::path> captures;
};

// The settings of a preset file, or the reason it cannot be used.
std::optional<StackSettings> readSettings(const std::filesystem::path& file, std::string& problem) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        problem = "cannot read settings file " + file.string();
        return std::nullopt;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        return StackSettings::fromJSON(nlohmann::json::parse(text.str()));
    } catch (const nlohmann::json::exception& e) {
        problem = "settings file " + file.string() + " is no settings object: " + e.what();
        return std::nullopt;
    }
}

// One run of one capture, through Batch::process as a batch item runs: the
// report line, its times taken as each step ends.
nlohmann::ordered_json run(const std::filesystem::path& capture, const Options& options,
                           const std::filesystem::path& out, Batch::Run& names) {
    nlohmann::ordered_json line;
    line["capture"] = capture.string();
    for (const char* key : {"frames", "unreadable_frames", "torn_frames", "torn_excluded", "width", "height", "open_s",
                            "analyze_s", "stack_s", "write_s", "total_s"})
        line[key] = nullptr;
    line["peak_rss_mb"] = nullptr;
    line["files"] = nlohmann::ordered_json::array();
    line["error"] = nullptr;

    const auto ignore = [](const std::string&, double) { return true; };
    const auto start = Clock::now();
    auto stepStart = start;
    Batch::Report report;
    report.stepDone = [&](Batch::Report::Step step, const FennikSession& session) {
        const double seconds = secondsSince(stepStart);
        stepStart = Clock::now();
        switch (step) {
        case Batch::Report::Step::opened:
            line["open_s"] = seconds;
            line["frames"] = session.ser->frameCount();
            line["width"] = session.width();
            line["height"] = session.height();
            break;
        case Batch::Report::Step::analysed:
            line["analyze_s"] = seconds;
            line["unreadable_frames"] = session.unreadable.size();
            line["torn_frames"] = session.torn.size();
            line["torn_excluded"] = Batch::FrameCounts::of(session).tornExcluded;
            break;
        case Batch::Report::Step::stacked: line["stack_s"] = seconds; break;
        case Batch::Report::Step::written: line["write_s"] = seconds; break;
        }
    };
    try {
        // Without a settings file, the mode and point size detected on opening.
        Batch::process(capture, options.settings.value_or(StackSettings{}), !options.settings, nullptr, std::nullopt,
                       out, ComputeContext::shared(), ignore, &names, nullptr, &report);
    } catch (const std::exception&) {
        line["error"] = errorDescription(std::current_exception());
    } catch (...) {
        line["error"] = "unknown failure";
    }
    // What is on disk, also when a later file failed.
    for (const std::filesystem::path& file : report.written) line["files"].push_back(file.string());
    line["total_s"] = secondsSince(start);
    line["peak_rss_mb"] = peakRSSMegabytes();
    return line;
}

// Keeps the report's standard output for itself: returns a stream on the
// original standard output and points file descriptor 1, where the engine
// prints its diagnostic lines, at standard error.
std::FILE* takeStandardOutput() {
    std::fflush(stdout);
    std::cout.flush();
    const int report = ::dup(STDOUT_FILENO);
    if (report < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return stdout;
    std::FILE* stream = ::fdopen(report, "w");
    return stream ? stream : stdout;
}

} // namespace

int main(int argc, char** argv) {
    std::FILE* const report = takeStandardOutput();
    Options options;
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    for (size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        const bool takesValue = argument == "--settings" || argument == "--out" || argument == "--repeat";
        if (takesValue && i + 1 >= arguments.size()) return badArguments(std::string(argument) + " needs a value");
        if (argument == "--settings") {
            std::string problem;
            options.settings = readSettings(std::filesystem::path(arguments[++i]), problem);
            if (!options.settings) return badArguments(problem);
        } else if (argument == "--out") {
            options.out = std::filesystem::path(arguments[++i]);
        } else if (argument == "--repeat") {
            const std::optional<int64_t> n = parseInt(arguments[++i]);
            if (!n || *n < 1) return badArguments("--repeat needs a whole number of at least 1");
            options.repeat = *n;
        } else if (argument.size() > 1 && argument.front() == '-') {
            return badArguments("unknown option " + std::string(argument));
        } else {
            options.captures.emplace_back(argument);
        }
    }
    if (options.captures.empty()) return badArguments("no capture given");

    std::filesystem::path out;
    if (options.out) {
        out = *options.out;
        try {
            FennikSession::checkOutputFolder(out);
        } catch (const std::exception&) {
            std::cerr << "fennik-bench: " << errorDescription(std::current_exception()) << "\n";
            return 1;
        }
    } else {
        std::string folder = (std::filesystem::temp_directory_path() / "fennik-bench-XXXXXX").string();
        if (!::mkdtemp(folder.data())) {
            std::cerr << "fennik-bench: cannot make a folder in " << std::filesystem::temp_directory_path() << "\n";
            return 1;
        }
        out = folder;
        std::cerr << "fennik-bench: results in " << out.string() << "\n";
    }

    bool failed = false;
    Batch::Run names;
    for (const std::filesystem::path& capture : options.captures)
        for (int64_t k = 0; k < options.repeat; ++k) {
            const nlohmann::ordered_json line = run(capture, options, out, names);
            failed = failed || !line.at("error").is_null();
            // Paths and messages that are not valid UTF-8 are written with
            // replacement characters rather than failing the report.
            const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
            std::fwrite(text.data(), 1, text.size(), report);
            std::fflush(report);
        }
    return failed ? 1 : 0;
}
