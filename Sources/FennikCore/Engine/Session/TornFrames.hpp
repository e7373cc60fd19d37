#pragma once
// Which frames of a capture lost part of their picture: a readout cut short
// or lost USB packets leave rows exactly 0, a float frame may hold rows of
// nothing but values that are not numbers. Such rows are only the evidence
// to start from: a night side or a sky at exactly 0 gives such rows too. A
// frame is torn only where the capture's other frames, aligned onto it,
// show picture at the place of its lost rows: well above their own
// background, in rows away from the edges of its lost band (blur spills a
// little light over the edge of a night side, and alignment is not exact
// there). A frame without lost rows is never torn, whatever its brightness,
// blur, cloud or size; torn frames stay torn when they are most of the
// capture, as long as some frames show the picture where they lost it.
//
// Rows are those of the quality image (the luma binned by the quality
// factor); the other frames that are asked are an even sample of the
// capture (all of a capture of up to evidenceFrames frames), each measured
// once in the quality pass.

#include "Engine/Session/FennikSession.hpp"
#include "Files/FrameSource.hpp"

#include <cstdint>
#include <set>
#include <vector>

namespace fennik {

class TornFrames {
public:
    // The frames measured as evidence at most.
    static constexpr int64_t evidenceFrames = 128;
    // Where a row shows picture: this share of the way from the frame's
    // background to its bright level.
    static constexpr float pictureLevel = 1.0f / 3.0f;
    // Rows lost in at least this share of the frames read are the camera's
    // (black rows at the frame's edge), not lost picture.
    static constexpr double fixedShare = 0.9;

    // A capture of `frames` positions whose quality images are qW × qH,
    // binned by `qFactor` from the source's rows.
    TornFrames(int64_t frames, int64_t qW, int64_t qH, int64_t qFactor);

    // Whether the quality image of `position` is measured as evidence.
    bool measuresEvidence(int64_t position) const;
    // The lost rows of the frame at `position`, in source rows, as the
    // loader found them (FrameProcessor::lostRows).
    void noteLostRows(int64_t position, const std::vector<RowBand>& sourceRows);
    // What the quality image (qW × qH) of `position` shows, row by row: for
    // the judgement of the others when measuresEvidence, and whether its own
    // lost bands cut through its picture (the row next to the band shows
    // picture) when it is a candidate. After noteLostRows of the same
    // position; positions may be noted from different threads.
    void noteFrame(int64_t position, const float* qBin);

    // Whether the frame at `position` lost whole rows of its quality image:
    // only such a frame can be torn.
    bool candidate(int64_t position) const;
    bool anyCandidate() const;

    // The candidates, among the positions `readable` marks, whose lost rows
    // the other frames read show as picture, given each position's global
    // shift (source pixels, the displacement of its content): at least one
    // of the frames that can see the place shows picture in a row of it, and
    // at least a quarter of them do. The edgeRows rows of a band next to
    // rows of its frame that show no picture are left out (light that blur
    // spills over a night side's edge, alignment that is not exact there);
    // a band that cuts through the picture is judged from its first row.
    // With `roughShifts` (phase correlation, which a large tear or drift can
    // lead astray) a frame shows picture there only when it does at every
    // offset within the spread of the shifts; the centroids of planet discs
    // are taken as they are. Unjudged: the candidates no other frame could
    // see.
    struct Judgement {
        std::set<int64_t> torn, unjudged;
    };
    Judgement judge(const std::vector<Shift2D>& shifts, const std::vector<char>& readable, bool roughShifts) const;

    // The rows at the edge of a lost band that are not judged.
    int64_t edgeRows() const;

private:
    // Rows of the quality image all of whose source rows were lost; whether
    // the frame shows picture in the row above and the row below it.
    struct Band {
        int32_t begin = 0, end = 0;
        bool cutAbove = false, cutBelow = false;
    };
    // What one frame shows: per row of its quality image, whether the row
    // could be seen (none of its source rows lost) and whether it shows
    // picture, as counts of the rows before it.
    struct Evidence {
        int64_t position = -1;
        std::vector<int32_t> seen, picture;  // qH + 1 running counts
    };

    // Quality-image rows all of whose source rows lie in `rows`.
    std::vector<Band> wholeRows(const std::vector<RowBand>& rows) const;
    // Quality-image rows that have a source row in `rows`.
    std::vector<RowBand> touchedRows(const std::vector<RowBand>& rows) const;
    std::vector<char> touchedFlags(int64_t position) const;
    // Rows lost in at least fixedShare of the frames read, one flag a row.
    std::vector<char> fixedRows(const std::vector<char>& readable) const;

    int64_t n_, qW_, qH_, qFactor_, stride_;
    // Per position: its lost bands, and the rows touched by a lost row.
    std::vector<std::vector<Band>> lost_;
    std::vector<std::vector<RowBand>> touched_;
    // Per evidence slot (position / stride_).
    std::vector<Evidence> evidence_;
};

} // namespace fennik
