// Result inspection, frame browsing, exclusions and alignment-point editing.
//
// While a run holds the open session its worker writes the session's lists
// without a lock. Everything here that would write the session refuses then,
// and what the panels read on the main thread comes from the model's copies
// of the session's figures, never from the session's live lists.

#include "Model/AppModel.hpp"

#include "Model/Display.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fennik {

namespace {

constexpr int64_t histogramBins = 128;
// Above this many pixels a plane is sampled with a stride.
constexpr int64_t histogramSampleLimit = 400000;

// A global shift taken to the nearest whole pixel, halves away from zero.
int64_t roundedShift(float shift, int64_t side) {
    // A shift beyond the image only pushes the crop against its edge, which
    // cropped() does anyway; bounding it keeps the sum and the conversion
    // defined for any value.
    if (!std::isfinite(shift)) return 0;
    const double bound = static_cast<double>(std::max<int64_t>(side, 1));
    return static_cast<int64_t>(std::round(std::clamp(static_cast<double>(shift), -bound, bound)));
}

} // namespace

// ---- histogram ------------------------------------------------------------------------

std::vector<AppModel::HistBin> AppModel::histogramOf(const StackResult& result) {
    const int64_t width = result.width();
    const int64_t height = result.height();
    const int64_t channels = result.channels();
    if (width < 1 || height < 1 || channels < 1) return {};
    static const std::vector<std::string> mono{"L"};
    static const std::vector<std::string> colour{"R", "G", "B"};
    const std::vector<std::string>& names = channels == 1 ? mono : colour;
    const std::vector<float>& data = result.data();
    const uint64_t plane = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
    // Planes the samples really hold, and no more than there are names for.
    const int64_t planes = static_cast<int64_t>(
        std::min<uint64_t>({static_cast<uint64_t>(channels), names.size(), data.size() / plane}));
    if (planes < 1) return {};
    const size_t samples = static_cast<size_t>(plane) * static_cast<size_t>(planes);

    // Not-a-number and infinite samples have no place on the axis: they are
    // left out of the peak and of the counts.
    float peak = 1e-6f;
    for (size_t i = 0; i < samples; ++i)
        if (std::isfinite(data[i])) peak = std::max(peak, data[i]);

    const size_t stride =
        plane < static_cast<uint64_t>(histogramSampleLimit) ? 1 : static_cast<size_t>(plane / histogramSampleLimit);
    std::vector<HistBin> bins;
    bins.reserve(static_cast<size_t>(planes * histogramBins));
    for (int64_t k = 0; k < planes; ++k) {
        std::vector<int64_t> counts(histogramBins, 0);
        const size_t begin = static_cast<size_t>(k) * static_cast<size_t>(plane);
        const size_t end = begin + static_cast<size_t>(plane);
        for (size_t i = begin; i < end; i += stride) {
            const float v = data[i];
            if (!std::isfinite(v)) continue;
            // The quotient of a huge negative sample and a tiny peak overflows
            // to −inf; clamping before the conversion keeps it defined.
            const float bin = std::clamp(v / peak * 127.0f, 0.0f, 127.0f);
            ++counts[static_cast<size_t>(bin)];
        }
        for (int64_t i = 0; i < histogramBins; ++i)
            bins.push_back(HistBin{k * histogramBins + i, static_cast<double>(i) / 127.0,
                                   std::log10(static_cast<double>(counts[static_cast<size_t>(i)]) + 1.0),
                                   names[static_cast<size_t>(k)]});
    }
    return bins;
}

void AppModel::updateHistogram() {
    try {
        const bool valid = selectedResult_ >= 0 && static_cast<uint64_t>(selectedResult_) < results_.size();
        assign(histogram_, valid ? histogramOf(results_[static_cast<size_t>(selectedResult_)]) : std::vector<HistBin>{},
               &AppModel::histogramChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::selectResult(qint64 index) {
    try {
        if (index < 0 || static_cast<uint64_t>(index) >= results_.size()) return;
        const size_t selected = static_cast<size_t>(index);
        const DisplayImageRef& preview = selected < resultImages_.size() ? resultImages_[selected] : nullptr;
        // The button of the result on screen; any other view of it (a frame,
        // the reference after a new analysis, the comparison, the sharpened
        // preview) gives way to the result.
        if (index == selectedResult_ && preview && image_ == preview && !showingBestFrame_ && !waveletOn_) return;
        setSelectedResult(index);
        assign(showingBestFrame_, false, &AppModel::showingBestFrameChanged);
        if (waveletOn_) setWaveletOn(false);
        // With the preview off this supersedes any sharpening still running
        // and shows the selected result's plain preview.
        applyWavelet();
        updateHistogram();
        // Without a preview at that index the shown image stays.
        const StackResult& result = results_[selected];
        if (selected < resultImages_.size() && resultImages_[selected])
            showImage(resultImages_[selected], result.width(), result.height(), false);
    } catch (...) {
        reportError(std::current_exception());
    }
}

// ---- the best frame --------------------------------------------------------------------

void AppModel::toggleBestFrame() {
    try {
        if (!session_ || !figures_.analyzed) return;
        if (selectedResult_ < 0 || static_cast<uint64_t>(selectedResult_) >= results_.size()) return;
        const std::optional<int64_t> best = bestPosition();
        if (!best) return;
        const size_t selected = static_cast<size_t>(selectedResult_);

        if (showingBestFrame_) {
            // Without a preview at that index the shown image stays.
            if (selected < resultImages_.size() && resultImages_[selected])
                showImage(resultImages_[selected], results_[selected].width(), results_[selected].height(), false);
            assign(showingBestFrame_, false, &AppModel::showingBestFrameChanged);
            return;
        }

        // The crop box comes from the session's reference, which a running
        // analysis rewrites: the best frame waits until the run has ended.
        if (sessionInUse_) return;
        const size_t position = static_cast<size_t>(*best);
        if (position >= figures_.frameIndices.size()) return;
        const int64_t frame = figures_.frameIndices[position];
        if (frame < 0 || frame >= figures_.frameCount) return;

        FennikSession& session = *session_;
        const int64_t width = session.width();
        const int64_t height = session.height();
        // The display's white balance is not applied: the frame is compared
        // with the stack as it was captured.
        StackResult shown(0, 1, width, height, session.channels(), session.framePlanar(frame));

        // Cropped like the stack when the stack was cropped to the planet,
        // the box moved with the frame's own global shift. The session's
        // scale is taken as the passes hold it (1 … 3), so a preset's NaN or
        // huge value cannot reach the conversion.
        const float scale = session.settings.clampedForProcessing().scale;
        const StackResult& result = results_[selected];
        if (result.width() < static_cast<int64_t>(scale * static_cast<float>(width))) {
            if (const std::optional<FennikSession::ROI> box = session.planetROI(1.0)) {
                const Shift2D shift = position < figures_.shifts.size() ? figures_.shifts[position] : Shift2D{};
                shown = shown.cropped(box->x + roundedShift(shift.x, width), box->y + roundedShift(shift.y, height),
                                      box->w, box->h);
            }
        }

        DisplayImageRef image = renderDisplay(shown.data(), shown.width(), shown.height(), shown.channels());
        if (!image) return;
        // A frame, but cut to the stack's box: not the points' pixels.
        showImage(std::move(image), shown.width(), shown.height(), false);
        assign(showingBestFrame_, true, &AppModel::showingBestFrameChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

std::optional<int64_t> AppModel::bestPosition() const {
    // The first usable position (the ranking without either exclusion), else
    // the best of all.
    for (int64_t p : figures_.ranking)
        if (!excludedPositions_.contains(p) && !figures_.autoExcluded.contains(p)) return p;
    if (!figures_.ranking.empty()) return figures_.ranking.front();
    return std::nullopt;
}

// ---- frame browsing -------------------------------------------------------------------
//
// The slider and the exclusion button read the copies in figures_, so they
// can be used while a run writes the session's lists.

int64_t AppModel::frameNumber(int64_t position) const {
    if (!browseSorted_ || !session_ || !figures_.analyzed) return position;
    const std::vector<int64_t>& ranking = figures_.ranking;
    if (position < 0 || static_cast<uint64_t>(position) >= ranking.size()) return position;
    const int64_t ranked = ranking[static_cast<size_t>(position)];
    if (ranked < 0 || static_cast<uint64_t>(ranked) >= figures_.frameIndices.size()) return position;
    return figures_.frameIndices[static_cast<size_t>(ranked)];
}

std::optional<int64_t> AppModel::sliderPosition() const {
    if (!browseSorted_ || !session_ || !figures_.analyzed) return frameIndex_;
    const std::optional<int64_t> position = currentPosition();
    if (!position) return std::nullopt;
    const std::vector<int64_t>& ranking = figures_.ranking;
    const auto rank = std::find(ranking.begin(), ranking.end(), *position);
    if (rank == ranking.end()) return std::nullopt;
    return static_cast<int64_t>(rank - ranking.begin());
}

int64_t AppModel::sliderRange() const {
    if (!session_) return 1;
    if (browseSorted_ && figures_.analyzed) return static_cast<int64_t>(figures_.ranking.size());
    return figures_.frameCount;
}

std::optional<int64_t> AppModel::currentPosition() const {
    if (!session_ || !figures_.analyzed || figures_.frameIndices.empty()) return std::nullopt;
    const int64_t first = figures_.frameIndices.front();
    // Compared before subtracting, so no frameIndex can overflow.
    if (frameIndex_ < first) return std::nullopt;
    const int64_t d = frameIndex_ - first;
    if (static_cast<uint64_t>(d) >= figures_.frameIndices.size()) return std::nullopt;
    return d;
}

// ---- exclusions -------------------------------------------------------------------------

void AppModel::toggleExcludeCurrent() {
    try {
        if (!sessionWritable()) return;
        const std::optional<int64_t> position = currentPosition();
        if (!position) return;
        std::set<int64_t>& excluded = session_->excluded;
        if (!excluded.erase(*position)) excluded.insert(*position);
        refreshExclusions();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::excludeWorst(double percent) {
    try {
        if (!sessionWritable() || !figures_.analyzed) return;
        const std::vector<int64_t>& ranking = figures_.ranking;
        const int64_t n = static_cast<int64_t>(ranking.size());
        // Truncated toward zero; a negative or not-a-number share excludes
        // nothing, one above 100 % everything, and no value reaches the
        // conversion out of range.
        const double share = percent * static_cast<double>(n) / 100.0;
        int64_t k = 0;
        if (share >= static_cast<double>(n)) {
            k = n;
        } else if (share >= 1) {
            k = static_cast<int64_t>(share);
        }
        session_->excluded.insert(ranking.end() - k, ranking.end());
        refreshExclusions();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::includeAllFrames() {
    try {
        if (session_ && sessionInUse_) return;
        if (session_) session_->excluded.clear();
        refreshExclusions();
    } catch (...) {
        reportError(std::current_exception());
    }
}

// ---- alignment points -------------------------------------------------------------------

APList AppModel::usableAPs() const {
    if (!session_) return aps_;
    return session_->pointsInside(aps_, settings_.clampedForProcessing().apSize);
}

void AppModel::placeAPGrid() {
    try {
        if (!sessionWritable()) return;
        session_->settings = settings_;
        session_->placeAPs();
        autoGridSize_ = settings_.apSize;
        assign(aps_, session_->aps, &AppModel::apsChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::followAPSize() {
    // Hand-placed points stay where the user put them; usableAPs shows the
    // ones that fit the new size.
    if (!autoGridSize_ || *autoGridSize_ == settings_.apSize) return;
    // A run holding the session places nothing: what the user changes then
    // is settings only (the grid follows at the next change of the size or
    // "Raster setzen"), and an analysis places its own grid.
    if (!sessionWritable() || !session_->analyzed) return;
    placeAPGrid();
}

void AppModel::clearAPs() {
    try {
        // Both lists or neither: the stack copies the model's points into the
        // session, so they must not drift apart while a run holds it.
        if (session_ && sessionInUse_) return;
        autoGridSize_.reset();
        assign(aps_, APList{}, &AppModel::apsChanged);
        if (session_) session_->aps.clear();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::editAP(QPointF point, bool remove) {
    try {
        if (!sessionWritable()) return;
        const double px = point.x();
        const double py = point.y();
        // A point that is no number, or infinitely far, lies outside every
        // capture and is near no point.
        if (!std::isfinite(px) || !std::isfinite(py)) return;
        // The box side and search radius as the passes use them: the same as
        // the panels' values, and held to a range for a preset's extremes.
        const StackSettings used = settings_.clampedForProcessing();
        const int64_t s = used.apSize;

        if (remove) {
            const double half = static_cast<double>(s) / 2.0;
            size_t nearest = 0;
            double nearestDistance = std::numeric_limits<double>::infinity();
            for (size_t i = 0; i < aps_.size(); ++i) {
                // Only a point the overlay shows can be clicked away.
                if (!session_->boxInside(aps_[i], s)) continue;
                const double d = std::hypot(static_cast<double>(aps_[i].x) + half - px,
                                            static_cast<double>(aps_[i].y) + half - py);
                // Strictly less: among equal distances the earliest wins.
                if (d < nearestDistance) {
                    nearestDistance = d;
                    nearest = i;
                }
            }
            if (nearestDistance < static_cast<double>(s)) {
                APList kept = aps_;
                kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(nearest));
                autoGridSize_.reset();
                assign(aps_, std::move(kept), &AppModel::apsChanged);
            }
            session_->aps = aps_;
            return;
        }

        // The corner must be a 32-bit coordinate: test the truncated values'
        // range before converting them.
        constexpr double below = -2147483649.0;
        constexpr double above = 2147483648.0;
        if (!(px > below && px < above && py > below && py < above)) return;
        const int64_t left = static_cast<int64_t>(px) - s / 2;
        const int64_t top = static_cast<int64_t>(py) - s / 2;
        const int64_t margin = used.searchRadius + 2;
        const int64_t width = session_->width();
        const int64_t height = session_->height();
        if (left < margin || top < margin || left + s + margin > width || top + s + margin > height) return;
        APList grown = aps_;
        grown.push_back(AlignmentPoint{static_cast<int32_t>(left), static_cast<int32_t>(top)});
        autoGridSize_.reset();
        assign(aps_, std::move(grown), &AppModel::apsChanged);
        session_->aps = aps_;
    } catch (...) {
        reportError(std::current_exception());
    }
}

} // namespace fennik
