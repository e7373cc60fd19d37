#include "Engine/Session/TornFrames.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fennik {

namespace {

// The picture of one row: the brightest value three neighbours share within
// columns [begin, end), so that a lone bright sample or pair (a glint, a hot
// pixel) is no picture; the plain maximum when fewer than three columns.
float rowLevel(const float* row, int64_t begin, int64_t end) {
    float level = -std::numeric_limits<float>::infinity();
    if (end - begin < 3) {
        for (int64_t x = begin; x < end; ++x) level = std::max(level, row[x]);
        return level;
    }
    for (int64_t x = begin; x + 2 < end; ++x) level = std::max(level, std::min({row[x], row[x + 1], row[x + 2]}));
    return level;
}

// The darkest value three neighbours in the row share, so that a dead pixel
// is not the background.
float rowFloor(const float* row, int64_t W) {
    float floor = std::numeric_limits<float>::infinity();
    if (W < 3) {
        for (int64_t x = 0; x < W; ++x) floor = std::min(floor, row[x]);
        return floor;
    }
    for (int64_t x = 0; x + 2 < W; ++x) floor = std::min(floor, std::max({row[x], row[x + 1], row[x + 2]}));
    return floor;
}

} // namespace

TornFrames::TornFrames(int64_t frames, int64_t qW, int64_t qH, int64_t qFactor)
    : n_(std::max<int64_t>(frames, 0)), qW_(std::max<int64_t>(qW, 0)), qH_(std::max<int64_t>(qH, 0)),
      qFactor_(std::max<int64_t>(qFactor, 1)),
      stride_(std::max<int64_t>(1, (n_ + evidenceFrames - 1) / evidenceFrames)), lost_(static_cast<size_t>(n_)),
      touched_(static_cast<size_t>(n_)), evidence_(static_cast<size_t>((n_ + stride_ - 1) / stride_)) {}

bool TornFrames::measuresEvidence(int64_t position) const {
    return position >= 0 && position < n_ && position % stride_ == 0;
}

std::vector<TornFrames::Band> TornFrames::wholeRows(const std::vector<RowBand>& rows) const {
    std::vector<Band> whole;
    for (const RowBand& band : rows) {
        const int64_t first = (std::max<int64_t>(band.begin, 0) + qFactor_ - 1) / qFactor_;
        const int64_t end = std::min<int64_t>(int64_t{band.end} / qFactor_, qH_);
        if (first >= end) continue;
        if (!whole.empty() && whole.back().end == first)
            whole.back().end = static_cast<int32_t>(end);
        else
            whole.push_back({static_cast<int32_t>(first), static_cast<int32_t>(end)});
    }
    return whole;
}

std::vector<RowBand> TornFrames::touchedRows(const std::vector<RowBand>& rows) const {
    std::vector<RowBand> touched;
    for (const RowBand& band : rows) {
        const int64_t first = std::max<int64_t>(band.begin, 0) / qFactor_;
        const int64_t end = std::min<int64_t>((int64_t{band.end} + qFactor_ - 1) / qFactor_, qH_);
        if (first >= end) continue;
        if (!touched.empty() && touched.back().end >= first)
            touched.back().end = static_cast<int32_t>(std::max<int64_t>(touched.back().end, end));
        else
            touched.push_back({static_cast<int32_t>(first), static_cast<int32_t>(end)});
    }
    return touched;
}

std::vector<char> TornFrames::touchedFlags(int64_t position) const {
    std::vector<char> flags(static_cast<size_t>(qH_), 0);
    for (const RowBand& band : touched_[static_cast<size_t>(position)])
        std::fill(flags.begin() + band.begin, flags.begin() + band.end, 1);
    return flags;
}

void TornFrames::noteLostRows(int64_t position, const std::vector<RowBand>& sourceRows) {
    if (position < 0 || position >= n_) return;
    touched_[static_cast<size_t>(position)] = touchedRows(sourceRows);
    lost_[static_cast<size_t>(position)] = wholeRows(sourceRows);
}

// A row shows picture when it lies a third of the way or more from the
// frame's background (the darkest level its rows share) to its bright level
// (the brightest they share): clear of a sky's noise and of the faint light
// blur spills into a night side, whatever the frame's own brightness. Rows
// with a lost source row show nothing and are not seen.
void TornFrames::noteFrame(int64_t position, const float* qBin) {
    const bool evidence = measuresEvidence(position);
    if ((!evidence && !candidate(position)) || !qBin) return;
    const std::vector<char> lost = touchedFlags(position);
    const int64_t margin = qW_ / 8;
    std::vector<float> middle(static_cast<size_t>(qH_)), whole(static_cast<size_t>(qH_));
    float dark = std::numeric_limits<float>::infinity();
    float bright = -std::numeric_limits<float>::infinity();
    for (int64_t y = 0; y < qH_; ++y) {
        if (lost[static_cast<size_t>(y)]) continue;
        const float* row = qBin + y * qW_;
        middle[static_cast<size_t>(y)] = rowLevel(row, margin, qW_ - margin);
        whole[static_cast<size_t>(y)] = rowLevel(row, 0, qW_);
        bright = std::max(bright, whole[static_cast<size_t>(y)]);
        dark = std::min(dark, rowFloor(row, qW_));
    }
    const bool contrast = std::isfinite(dark) && std::isfinite(bright) && bright > dark;
    const float threshold = dark + pictureLevel * (bright - dark);
    const auto shows = [&](int64_t y, const std::vector<float>& levels) {
        return y >= 0 && y < qH_ && !lost[static_cast<size_t>(y)] && contrast &&
               levels[static_cast<size_t>(y)] > threshold;
    };

    // The row next to a band, past a row only partly lost (binning).
    for (Band& band : lost_[static_cast<size_t>(position)]) {
        int64_t above = int64_t{band.begin} - 1, below = band.end;
        if (above >= 0 && lost[static_cast<size_t>(above)]) --above;
        if (below < qH_ && lost[static_cast<size_t>(below)]) ++below;
        band.cutAbove = band.begin > 0 && shows(above, whole);
        band.cutBelow = band.end < qH_ && shows(below, whole);
    }

    if (!evidence) return;
    Evidence& e = evidence_[static_cast<size_t>(position / stride_)];
    e.position = position;
    e.seen.assign(static_cast<size_t>(qH_) + 1, 0);
    e.picture.assign(static_cast<size_t>(qH_) + 1, 0);
    for (int64_t y = 0; y < qH_; ++y) {
        const size_t r = static_cast<size_t>(y);
        e.seen[r + 1] = e.seen[r] + (lost[r] ? 0 : 1);
        e.picture[r + 1] = e.picture[r] + (shows(y, middle) ? 1 : 0);
    }
}

bool TornFrames::candidate(int64_t position) const {
    return position >= 0 && position < n_ && !lost_[static_cast<size_t>(position)].empty();
}

bool TornFrames::anyCandidate() const {
    return std::any_of(lost_.begin(), lost_.end(), [](const std::vector<Band>& bands) { return !bands.empty(); });
}

int64_t TornFrames::edgeRows() const { return std::max<int64_t>(2, qH_ / 64); }

std::vector<char> TornFrames::fixedRows(const std::vector<char>& readable) const {
    std::vector<int64_t> count(static_cast<size_t>(qH_) + 1, 0);
    int64_t read = 0;
    for (int64_t p = 0; p < n_ && static_cast<size_t>(p) < readable.size(); ++p) {
        if (!readable[static_cast<size_t>(p)]) continue;
        ++read;
        for (const RowBand& band : touched_[static_cast<size_t>(p)]) {
            ++count[static_cast<size_t>(band.begin)];
            --count[static_cast<size_t>(band.end)];
        }
    }
    std::vector<char> fixed(static_cast<size_t>(qH_), 0);
    int64_t running = 0;
    for (int64_t y = 0; y < qH_; ++y) {
        running += count[static_cast<size_t>(y)];
        fixed[static_cast<size_t>(y)] = read > 0 && static_cast<double>(running) >= fixedShare * static_cast<double>(read);
    }
    return fixed;
}

TornFrames::Judgement TornFrames::judge(const std::vector<Shift2D>& shifts, const std::vector<char>& readable,
                                       bool roughShifts) const {
    Judgement judgement;
    const auto isRead = [&](int64_t p) {
        return p >= 0 && static_cast<size_t>(p) < readable.size() && readable[static_cast<size_t>(p)] &&
               static_cast<size_t>(p) < shifts.size();
    };
    const int64_t edge = edgeRows();
    const double qFactor = static_cast<double>(qFactor_);
    const std::vector<char> fixed = fixedRows(readable);
    // Rough shifts: the other frame is asked at every offset within the
    // spread of the shifts measured (at most a quarter of the rows).
    int64_t search = 0;
    if (roughShifts) {
        double low = std::numeric_limits<double>::infinity(), high = -low;
        for (int64_t p = 0; p < n_; ++p) {
            if (!isRead(p) || !std::isfinite(shifts[static_cast<size_t>(p)].y)) continue;
            low = std::min(low, double(shifts[static_cast<size_t>(p)].y));
            high = std::max(high, double(shifts[static_cast<size_t>(p)].y));
        }
        if (high >= low) search = std::min<int64_t>(qH_ / 4, static_cast<int64_t>(std::ceil((high - low) / qFactor)));
    }

    for (int64_t c = 0; c < n_; ++c) {
        if (!candidate(c) || !isRead(c)) continue;
        // The lost bands without the camera's rows, and without the rows
        // next to rows of the frame that show no picture.
        std::vector<RowBand> bands;
        for (const Band& band : lost_[static_cast<size_t>(c)]) {
            for (int64_t y = band.begin; y < band.end;) {
                if (fixed[static_cast<size_t>(y)]) {
                    ++y;
                    continue;
                }
                int64_t end = y;
                while (end < band.end && !fixed[static_cast<size_t>(end)]) ++end;
                // An edge at the frame's border or at the camera's rows has
                // nothing beside it to blur into.
                const bool inner = y == band.begin && band.begin > 0 && !band.cutAbove;
                const bool innerBelow = end == band.end && band.end < qH_ && !band.cutBelow;
                const int64_t begin = inner ? y + edge : y;
                const int64_t last = innerBelow ? end - edge : end;
                if (begin < last) bands.push_back({static_cast<int32_t>(begin), static_cast<int32_t>(last)});
                y = end;
            }
        }
        if (bands.empty()) continue;
        int64_t seeing = 0, showing = 0;
        for (const Evidence& e : evidence_) {
            const int64_t o = e.position;
            if (o < 0 || o == c || !isRead(o)) continue;
            // Row r of this frame shows what row r + dy of the other shows.
            const double dy = (shifts[static_cast<size_t>(o)].y - shifts[static_cast<size_t>(c)].y) / qFactor;
            if (!std::isfinite(dy)) continue;
            bool seen = false, shown = true;
            for (int64_t d = -search; d <= search && shown; ++d) {
                int64_t seenRows = 0, pictureRows = 0;
                for (const RowBand& band : bands) {
                    const double at = dy + static_cast<double>(d);
                    const int64_t lo = std::max<int64_t>(0, static_cast<int64_t>(std::ceil(band.begin + at)));
                    const int64_t hi =
                        std::min<int64_t>(qH_, static_cast<int64_t>(std::floor(band.end - 1 + at)) + 1);
                    if (lo >= hi) continue;
                    seenRows += e.seen[static_cast<size_t>(hi)] - e.seen[static_cast<size_t>(lo)];
                    pictureRows += e.picture[static_cast<size_t>(hi)] - e.picture[static_cast<size_t>(lo)];
                }
                if (seenRows == 0) continue;
                seen = true;
                shown = pictureRows > 0;
            }
            seeing += seen ? 1 : 0;
            showing += seen && shown ? 1 : 0;
        }
        if (seeing == 0) judgement.unjudged.insert(c);
        if (showing > 0 && 4 * showing >= seeing) judgement.torn.insert(c);
    }
    return judgement;
}

} // namespace fennik
