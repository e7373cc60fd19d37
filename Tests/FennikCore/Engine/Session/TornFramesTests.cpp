#include "Engine/Session/TornFrames.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

using namespace fennik;

namespace {

constexpr int64_t W = 32, H = 40;

// One frame's quality image, a level per row (the same in every column),
// with its lost rows and its global shift (rows).
struct Frame {
    std::vector<float> rows = std::vector<float>(H, 0.05f);  // a pedestal
    std::vector<RowBand> lost;
    float shift = 0;
};

// Picture of `level` in rows [begin, end), shifted by `shift` rows, fading
// over two rows on either side as blur leaves an edge.
Frame picture(int begin, int end, float shift = 0, float sky = 0.05f, float level = 1.0f) {
    Frame f;
    f.shift = shift;
    const int s = static_cast<int>(shift);
    for (int y = 0; y < H; ++y) {
        const int b = begin + s, e = end + s;
        float v = sky;
        if (y >= b && y < e) v = level;
        if (y == b - 1 || y == e) v = sky + 0.25f * (level - sky);
        if (y == b - 2 || y == e + 1) v = sky + 0.1f * (level - sky);
        f.rows[size_t(y)] = v;
    }
    return f;
}

// Rows [begin, end) lost: exactly 0, as the loader reports them.
Frame lose(Frame f, int begin, int end) {
    for (int y = begin; y < end; ++y) f.rows[size_t(y)] = 0;
    f.lost.push_back({begin, end});
    return f;
}

// Every row at exactly 0 lost, as the loader finds them.
Frame zeroRowsLost(Frame f) {
    f.lost.clear();
    for (int y = 0; y < H; ++y) {
        if (f.rows[size_t(y)] != 0) continue;
        if (!f.lost.empty() && f.lost.back().end == y)
            ++f.lost.back().end;
        else
            f.lost.push_back({y, y + 1});
    }
    return f;
}

std::set<int64_t> judged(const std::vector<Frame>& frames, bool rough = false, std::set<int64_t>* unjudged = nullptr) {
    TornFrames test(int64_t(frames.size()), W, H, 1);
    std::vector<Shift2D> shifts;
    for (size_t p = 0; p < frames.size(); ++p) {
        std::vector<float> image(size_t(W * H));
        for (int64_t y = 0; y < H; ++y)
            for (int64_t x = 0; x < W; ++x) image[size_t(y * W + x)] = frames[p].rows[size_t(y)];
        test.noteLostRows(int64_t(p), frames[p].lost);
        test.noteFrame(int64_t(p), image.data());
        shifts.push_back({0.3f, frames[p].shift});
    }
    const TornFrames::Judgement judgement = test.judge(shifts, std::vector<char>(frames.size(), 1), rough);
    if (unjudged) *unjudged = judgement.unjudged;
    return judgement.torn;
}

} // namespace

// A frame is torn where it lost rows that the other frames, aligned, show as
// picture; each case turns on one part of that rule.
TEST(TornFrames, AFrameIsTornWhereTheAlignedOthersShowPictureInItsLostRows) {
    struct Case {
        const char* name;
        std::vector<Frame> frames;
        std::set<int64_t> torn;
        bool rough = false;
    };
    std::vector<Case> cases;
    {
        // A dark frame (cloud) without a lost row: never torn.
        std::vector<Frame> f(6, picture(10, 30));
        f[2] = picture(10, 30, 0, 0.02f, 0.1f);
        cases.push_back({"dim, nothing lost", f, {}});
    }
    {
        std::vector<Frame> f(6, picture(10, 30));
        f[1] = lose(f[1], 20, H);
        cases.push_back({"the lower half lost", f, {1}});
    }
    {
        // On a sky at exactly 0 every frame has lost rows; one drifted 8
        // rows down lines up with the sky of the others.
        std::vector<Frame> f;
        for (int p = 0; p < 6; ++p) f.push_back(zeroRowsLost(picture(10, 24, p == 3 ? 8.0f : 0.0f, 0)));
        cases.push_back({"a sky at 0 that drifts", f, {}});
    }
    {
        // Blur spills light a little way into the rows a sharp frame has at
        // 0: the rows next to its band's faded edge are not asked.
        std::vector<Frame> f(6, picture(10, 30));
        for (Frame& blurred : f) {
            blurred.rows[30] = 0.7f;
            blurred.rows[31] = 0.6f;
            blurred.rows[32] = 0.5f;
            blurred.rows[33] = 0.4f;
            blurred.rows[34] = 0.2f;
            blurred.rows[35] = 0.1f;
        }
        Frame sharp = picture(10, 30);
        for (int y = 32; y < H; ++y) sharp.rows[size_t(y)] = 0;
        f[0] = zeroRowsLost(sharp);
        cases.push_back({"spill over a faded edge", f, {}});
    }
    {
        std::vector<Frame> f(6, picture(10, 30));
        f[3] = lose(f[3], 0, 12);
        cases.push_back({"a cut through the first rows of picture", f, {3}});
    }
    {
        // A band that starts right after rows of picture cuts through it:
        // judged from its first row, where the others still show picture.
        std::vector<Frame> f(6, picture(10, 30));
        f[4] = lose(f[4], 28, H);
        cases.push_back({"a cut through the last rows of picture", f, {4}});
    }
    {
        // Six of seven frames lost the same rows: the one intact frame is
        // enough to see it.
        std::vector<Frame> f(7, picture(10, 30));
        for (int p = 0; p < 6; ++p) f[size_t(p)] = lose(f[size_t(p)], 18, H);
        cases.push_back({"most frames torn alike", f, {0, 1, 2, 3, 4, 5}});
    }
    {
        // One frame of nine shows something bright (a satellite) where
        // another has lost rows of sky: not a quarter of those that see it.
        std::vector<Frame> f(9, picture(8, 20));
        f[0] = lose(f[0], 30, H);
        f[5].rows[33] = f[5].rows[34] = 1.0f;
        cases.push_back({"a lone frame showing something there", f, {}});
    }
    {
        // The camera leaves the last rows black in every frame, through the
        // picture, which moves.
        std::vector<Frame> f;
        for (int p = 0; p < 6; ++p) f.push_back(lose(picture(4, 45, float(p % 3) - 1), H - 4, H));
        cases.push_back({"black camera rows", f, {}});
    }
    {
        // A night side at 0 drifts down two rows a frame; phase correlation
        // put the last frame 6 rows off. Its night band lines up with the
        // others' within the spread of the shifts.
        std::vector<Frame> f;
        for (int p = 0; p < 6; ++p) {
            Frame night = picture(12, 60, float(2 * p), 0);
            for (int y = 0; y < 10 + 2 * p; ++y) night.rows[size_t(y)] = 0;
            night = zeroRowsLost(night);
            if (p == 5) night.shift -= 6;
            f.push_back(night);
        }
        cases.push_back({"rough shifts, night band", f, {}, true});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judged(c.frames, c.rough), c.torn);
    }
}

// The best frame is never one that no other frame could judge.
TEST(TornFrames, ACandidateNoOtherFrameCanSeeIsUnjudged) {
    std::vector<Frame> f(4, picture(10, 30));
    // Lost rows that every other frame lost too (rows 0 … 5, not the camera's:
    // only four of the frames).
    for (Frame& frame : f) frame = lose(frame, 0, 6);
    f.push_back(picture(10, 30));
    f.push_back(picture(10, 30));
    std::set<int64_t> unjudged;
    // Rows 0 … 5 seen by frames 4 and 5, which show the pedestal there.
    EXPECT_TRUE(judged(f, false, &unjudged).empty());
    EXPECT_TRUE(unjudged.empty());
    // Eight of ten frames lost their lower half; the other two lie so far
    // down that the place is outside them.
    std::vector<Frame> far(8, lose(picture(10, 30), 20, H));
    far.push_back(picture(10, 30, 25));
    far.push_back(picture(10, 30, 25));
    EXPECT_TRUE(judged(far, false, &unjudged).empty());
    EXPECT_EQ(unjudged, (std::set<int64_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}
