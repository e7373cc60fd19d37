#include "Basics/SameColourFill.hpp"

#include <algorithm>
#include <cmath>

namespace fennik {

namespace {

constexpr int64_t kNone = -1;

// The nearest usable sample of one lane (a row's samples of one colour, or a
// column's), searched on demand as the fill walks forward: `before` is the
// last usable position behind the current one, `after` the next one ahead
// (`end` when there is none). Each lane is searched once from end to end at
// most, however many samples it fills.
struct LaneSearch {
    int64_t before = kNone, seen = kNone, after = kNone;

    // Brings both ends up to position `at` of a lane whose positions run
    // `first`, `first + stride`, … below `end`; usable(q) tells a position.
    template <class Usable>
    void reach(int64_t at, int64_t first, int64_t stride, int64_t end, const Usable& usable) {
        for (int64_t q = seen == kNone ? first : seen + stride; q < at; q += stride) {
            if (usable(q)) before = q;
        }
        seen = at - stride;
        if (after != end && after <= at) {
            after = end;
            for (int64_t q = at + stride; q < end; q += stride) {
                if (usable(q)) {
                    after = q;
                    break;
                }
            }
        }
    }
};

// One round over the missing samples `todo` (sorted, each marked in
// `missing`): fills each one that has a usable same-colour sample in its row
// or column and gives back those that have none.
std::vector<size_t> fillRound(uint16_t* samples, std::vector<uint8_t>& missing, int64_t rowLength, int64_t height,
                              int64_t planes, int64_t step, const std::vector<size_t>& todo) {
    const int64_t ds = step * planes;  // the same colour along a row
    // Column lanes by row parity and column; row lanes by column modulo ds.
    std::vector<LaneSearch> columns(static_cast<size_t>(step * rowLength));
    std::vector<LaneSearch> rowLanes(static_cast<size_t>(ds));
    std::vector<size_t> left;
    std::vector<size_t> filled;
    filled.reserve(todo.size());
    int64_t currentRow = kNone;
    for (const size_t j : todo) {
        const int64_t y = static_cast<int64_t>(j) / rowLength, x = static_cast<int64_t>(j) % rowLength;
        if (y != currentRow) {
            currentRow = y;
            std::fill(rowLanes.begin(), rowLanes.end(), LaneSearch{});
        }
        const uint8_t* row = missing.data() + y * rowLength;
        LaneSearch& inRow = rowLanes[static_cast<size_t>(x % ds)];
        if (inRow.after == kNone) inRow.after = x;  // not looked for yet
        inRow.reach(x, x % ds, ds, rowLength, [&](int64_t q) { return row[q] == 0; });
        LaneSearch& inColumn = columns[static_cast<size_t>((y % step) * rowLength + x)];
        if (inColumn.after == kNone) inColumn.after = y;
        inColumn.reach(y, y % step, step, height,
                       [&](int64_t q) { return missing[static_cast<size_t>(q * rowLength + x)] == 0; });

        double sum = 0, weights = 0;
        const auto take = [&](int64_t at, int64_t distance) {
            const double w = 1.0 / static_cast<double>(distance);
            sum += w * samples[at];
            weights += w;
        };
        if (inRow.before != kNone) take(y * rowLength + inRow.before, (x - inRow.before) / ds);
        if (inRow.after != rowLength) take(y * rowLength + inRow.after, (inRow.after - x) / ds);
        if (inColumn.before != kNone) take(inColumn.before * rowLength + x, (y - inColumn.before) / step);
        if (inColumn.after != height) take(inColumn.after * rowLength + x, (inColumn.after - y) / step);
        if (weights == 0) {
            left.push_back(j);
            continue;
        }
        // Only usable samples are read, so writing the filled ones now does
        // not change the others.
        samples[j] = static_cast<uint16_t>(std::clamp<long>(std::lround(sum / weights), 0, 65535));
        filled.push_back(j);
    }
    for (const size_t j : filled) missing[j] = 0;
    return left;
}

} // namespace

bool fillFromNearestSameColour(uint16_t* samples, int64_t rowLength, int64_t height, int64_t planes, int64_t step,
                               const std::vector<size_t>& positions) {
    if (positions.empty()) return true;
    if (rowLength <= 0 || height <= 0 || planes <= 0 || step <= 0) return false;
    const auto count = static_cast<size_t>(rowLength * height);
    std::vector<uint8_t> missing(count, 0);
    std::vector<size_t> todo;
    todo.reserve(positions.size());
    for (const size_t p : positions) {
        if (p >= count || missing[p] != 0) continue;
        missing[p] = 1;
        todo.push_back(p);
    }
    std::sort(todo.begin(), todo.end());
    // After the first round every row and column that held a usable sample of
    // a colour is filled, so the second reaches every sample of a colour that
    // has one.
    for (int round = 0; round < 2 && !todo.empty(); ++round)
        todo = fillRound(samples, missing, rowLength, height, planes, step, todo);
    return todo.empty();
}

} // namespace fennik
