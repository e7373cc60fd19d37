#include "Engine/Session/Batch.hpp"

#include "Basics/CheckedSize.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/NumberText.hpp"
#include "Engine/Calibration.hpp"

#include <algorithm>
#include <set>
#include <system_error>

namespace fennik::Batch {

namespace fs = std::filesystem;

namespace {

// One spelling per file or folder, so that "out/", "out" and "./out" count
// as the same place.
fs::path placeKey(const fs::path& path) {
    std::error_code error;
    fs::path key = fs::weakly_canonical(path, error);
    if (error) key = fs::absolute(path, error).lexically_normal();
    while (key.has_relative_path() && key.filename().empty()) key = key.parent_path();
    return key;
}

// A progress callback that hands `progress` the fraction mapped to
// from + span × fraction.
FennikSession::Progress scaled(const FennikSession::Progress& progress, double from, double span) {
    return [&progress, from, span](const std::string& stage, double fraction) {
        return progress ? progress(stage, from + span * fraction) : true;
    };
}

// The longest tag `run` can give the results of `session` (made from
// `capture`) in their folder, whatever their point count.
std::string longestTagOf(const FennikSession& session, const Run& run, const fs::path& capture,
                         const std::optional<fs::path>& outputDir) {
    const std::vector<fs::path> files = session.resultFiles(outputDir);
    if (files.empty()) return {};
    // The capture's name: what comes before the "_QV_P" the names append.
    const std::string file = files.front().filename().string();
    return run.longestTag(capture, files.front().parent_path(), file.substr(0, file.rfind("_QV_P")));
}

} // namespace

FrameCounts FrameCounts::of(const FennikSession& session) {
    FrameCounts counts;
    counts.unreadable = static_cast<int64_t>(session.unreadable.size());
    counts.torn = static_cast<int64_t>(session.torn.size());
    counts.tornExcluded = std::all_of(session.torn.begin(), session.torn.end(),
                                      [&](int64_t p) { return session.autoExcluded.contains(p); });
    return counts;
}

std::string tornFramesNote(const FrameCounts& counts) {
    if (counts.torn <= 0) return {};
    return counts.tornExcluded ? L("%@ Frames unvollständig, ausgeschlossen", intText(counts.torn))
                               : L("%@ Frames unvollständig", intText(counts.torn));
}

std::optional<double> Status::fraction() const {
    if (const double* f = std::get_if<0>(&value_)) return *f;
    return std::nullopt;
}

std::string Run::freeTag(const fs::path& owner, const Paths& paths, std::vector<fs::path>& keys) const {
    for (int64_t n = 1;; ++n) {
        const std::string tag = n == 1 ? std::string() : "_" + intText(n);
        keys.clear();
        bool free = true;
        for (const fs::path& path : paths(tag)) {
            keys.push_back(placeKey(path));
            const auto it = owners_.find(keys.back());
            if (it != owners_.end() && it->second != owner) {
                free = false;
                break;
            }
        }
        if (free) return tag;
    }
}

std::string Run::claim(const fs::path& capture, const Paths& paths) {
    const fs::path owner = placeKey(capture);
    std::lock_guard guard(lock_);
    std::vector<fs::path> keys;
    const std::string tag = freeTag(owner, paths, keys);
    for (const fs::path& key : keys) owners_[key] = owner;
    return tag;
}

std::string Run::tagFor(const fs::path& capture, const Paths& paths) const {
    const fs::path owner = placeKey(capture);
    std::lock_guard guard(lock_);
    std::vector<fs::path> keys;
    return freeTag(owner, paths, keys);
}

// Each other capture blocks at most one tag: its files all begin with one
// name and tag.
std::string Run::longestTag(const fs::path& capture, const fs::path& folder, const std::string& name) const {
    const fs::path owner = placeKey(capture);
    const fs::path place = placeKey(folder);
    const std::string begin = name + "_";
    std::lock_guard guard(lock_);
    std::set<fs::path> others;
    for (const auto& [file, by] : owners_)
        if (by != owner && file.parent_path() == place && file.filename().string().starts_with(begin))
            others.insert(by);
    return others.empty() ? std::string() : "_" + intText(static_cast<int64_t>(others.size()) + 1);
}

std::shared_ptr<FennikSession> openSession(const fs::path& url, const StackSettings& templateSettings, bool autoMode,
                                           std::shared_ptr<const Calibration> calibration,
                                           std::optional<SERColor> colorOverride,
                                           std::shared_ptr<ComputeContext> ctx) {
    auto session = FennikSession::open(url, std::move(ctx));
    // A batch shows no frames: the loader of the opening's middle frame goes.
    session->releaseDisplayLoader();
    if (colorOverride) session->ser->setColorOverride(*colorOverride);

    // The whole capture, always; the mode and point size detected at opening
    // when asked for; everything else (the planet too) from the template.
    StackSettings settings = templateSettings;
    settings.firstFrame = 0;
    settings.lastFrame = -1;
    if (autoMode) {
        settings.alignMode = session->settings.alignMode;
        settings.apSize = session->settings.apSize;
    }
    session->settings = settings;

    if (calibration) {
        const FrameSource& source = *session->ser;
        const std::optional<int64_t> samples =
            checkedProduct({source.width(), source.height(), planes(source.effectiveColor())});
        // Equal sample counts alone would let a 480 × 640 master calibrate a
        // 640 × 480 capture.
        if (samples && calibration->sampleCount() == *samples && calibration->fits(source))
            session->setCalibration(std::move(calibration));
    }
    return session;
}

std::vector<fs::path> process(const fs::path& url, const StackSettings& templateSettings, bool autoMode,
                              std::shared_ptr<const Calibration> calibration, std::optional<SERColor> colorOverride,
                              const std::optional<fs::path>& outputDir, std::shared_ptr<ComputeContext> ctx,
                              const FennikSession::Progress& progress, Run* run, std::shared_ptr<StepCounter> counter,
                              Report* report) {
    const std::shared_ptr<FennikSession> session =
        openSession(url, templateSettings, autoMode, std::move(calibration), colorOverride, std::move(ctx));
    if (counter) session->stepCounter = std::move(counter);
    const auto stepDone = [&](Report::Step step) {
        if (report && report->stepDone) report->stepDone(step, *session);
    };
    stepDone(Report::Step::opened);

    // Results that could not be written are refused before the work: the
    // folder and the names at their shortest, with the longest tag the run
    // could give them, before the analysis; the names with the points it
    // placed and the tag they take before the stack.
    session->checkOutput(outputDir, std::nullopt, run ? longestTagOf(*session, *run, url, outputDir) : std::string());
    session->analyze(scaled(progress, 0.0, 0.4));
    if (report) report->frames = FrameCounts::of(*session);
    stepDone(Report::Step::analysed);
    if (session->aps.empty()) throw FennikError(L("Keine Alignment-Punkte gefunden"));
    const auto files = [&](const std::string& tag) { return session->resultFiles(outputDir, std::nullopt, tag); };
    session->checkOutput(outputDir, std::nullopt, run ? run->tagFor(url, files) : std::string());

    const std::vector<StackResult> results = session->stack(scaled(progress, 0.4, 0.6));
    stepDone(Report::Step::stacked);

    std::vector<fs::path> ownList;
    std::vector<fs::path>& written = report ? report->written : ownList;
    written.clear();
    writeResults(*session, results, url, outputDir, run, written);
    stepDone(Report::Step::written);
    return written;
}

std::vector<fs::path> writeResults(const FennikSession& session, const std::vector<StackResult>& results,
                                   const fs::path& capture, const std::optional<fs::path>& outputDir, Run* run) {
    std::vector<fs::path> written;
    writeResults(session, results, capture, outputDir, run, written);
    return written;
}

void writeResults(const FennikSession& session, const std::vector<StackResult>& results, const fs::path& capture,
                  const std::optional<fs::path>& outputDir, Run* run, std::vector<fs::path>& written) {
    if (outputDir) fs::create_directories(*outputDir);

    // The tag goes right after the capture's name, before the "_QV_P" that
    // outputBaseName appends to it.
    auto baseName = [&](const StackResult& result, const std::string& tag) {
        std::string name = session.outputBaseName(result);
        const size_t at = name.rfind("_QV_P");
        if (!tag.empty()) name.insert(at == std::string::npos ? name.size() : at, tag);
        return name;
    };
    const auto paths = [&](const std::string& candidate) {
        std::vector<fs::path> files;
        for (const StackResult& result : results)
            for (fs::path& path : session.outputPaths(result, outputDir, baseName(result, candidate)))
                files.push_back(std::move(path));
        return files;
    };
    const std::string tag = run ? run->claim(capture, paths) : std::string();
    // A tag can make a name too long: no file is written then.
    FennikSession::checkFileNames(paths(tag));

    for (const StackResult& result : results) session.write(result, outputDir, baseName(result, tag), written);
}

} // namespace fennik::Batch
