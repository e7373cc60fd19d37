#pragma once
// The one observable object behind the window. It owns the open capture's
// session and the settings the panels edit, runs the engine's passes in the
// background and publishes what the views show. It lives on the main thread:
// every operation is called there, every field is read and written there;
// background work posts its results back in order. Published fields are
// Qt properties with a change signal; every assignment emits it.
//
// The member functions are split by concern over several files:
//   AppModel.cpp          state, opening, frame display
//   ModelRuns.cpp         background runs, progress, cancel, the read-rate meter,
//                         the analysis and stack actions
//   ModelBrowsing.cpp     result inspection, frame browsing, alignment-point edits
//   ModelPersistence.cpp  recent files, remembered settings, presets, session files
//   ModelCalibration.cpp  building, loading and installing calibration masters
//   ModelOutput.cpp       output folder, wavelet preview, saving it, hand-over
//   ModelBatch.cpp        the batch queue and its run
//   ModelAdvisor.cpp      the assistant: consent, requests, applying proposals
//
// The one rule of the threads: the engine's passes write the session's lists
// (frameIndices, ranking, quality, shifts, aps, excluded, …) without a lock.
// While a run holds the open session (sessionInUse), nothing on the main
// thread writes that session or reads those lists: every operation that would
// write it checks sessionWritable() and does nothing, and the panels read the
// copies in sessionFigures(), refreshed when no pass can be writing.

#include "Model/Services.hpp"
#include "Model/Step.hpp"

#include "Advisor/AIPrefs.hpp"
#include "Advisor/SettingsAdvisor.hpp"
#include "Engine/Session/Batch.hpp"
#include "Engine/Calibration.hpp"
#include "Engine/Session/FennikSession.hpp"
#include "Engine/Preview.hpp"
#include "Engine/StackResult.hpp"
#include "Engine/StackSettings.hpp"

#include <QObject>
#include <QPointF>
#include <QSizeF>
#include <QString>
#include <QUuid>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

class QTimer;

namespace fennik {

using SessionRef = std::shared_ptr<FennikSession>;
using DisplayImageRef = std::shared_ptr<const DisplayImage>;
using PathList = std::vector<std::filesystem::path>;
using OptionalPath = std::optional<std::filesystem::path>;
using APList = std::vector<AlignmentPoint>;
using QualitySeries = std::vector<QualityPoint>;
using ResultList = std::vector<StackResult>;
using ImageList = std::vector<DisplayImageRef>;
using PositionSet = std::set<int64_t>;
using FloatList = std::vector<float>;
using OptionalProposal = std::optional<SettingsAdvisor::Proposal>;

// Frames done of the frames of the running pass.
struct FrameProgress {
    int64_t done = 0;
    int64_t total = 0;
    bool operator==(const FrameProgress&) const = default;
};

// The open session's figures as the panels show them: copies taken when no
// pass can be writing the session (at opening, at the end of every run, when
// the calibration or the colour layout changes), so the main thread never
// reads the lists a running pass writes. Positions index frameIndices, as in
// the session.
struct SessionFigures {
    int64_t frameCount = 0;
    bool analyzed = false;
    std::vector<int64_t> frameIndices; // frame numbers of the analysed range
    std::vector<int64_t> ranking;      // positions, best first
    std::vector<float> quality;        // per position
    std::vector<Shift2D> shifts;       // global shift per position
    std::set<int64_t> autoExcluded;    // positions the analysis excluded
    // The derotation measurement's note and whether it gave a model: the
    // analysis clears and restores both while it runs.
    std::optional<std::string> derotationNote;
    bool derotationMeasured = false;

    // The frames of the analysed range that a stack can take: after an
    // analysis those it could read (the ranking holds only them).
    int64_t analysedFrames() const {
        return static_cast<int64_t>(analyzed ? ranking.size() : frameIndices.size());
    }
    // Of those, the ones a stack takes its best from: neither the analysis
    // nor the user (`excluded`, positions) left them out.
    int64_t stackableFrames(const std::set<int64_t>& excluded) const {
        if (!analyzed) return analysedFrames();
        return static_cast<int64_t>(std::count_if(ranking.begin(), ranking.end(), [&](int64_t p) {
            return !excluded.contains(p) && !autoExcluded.contains(p);
        }));
    }
    bool operator==(const SessionFigures&) const = default;
};

class AppModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(fennik::SessionRef session READ session NOTIFY sessionChanged)
    Q_PROPERTY(fennik::StackSettings settings READ settings WRITE setSettings NOTIFY settingsChanged)
    Q_PROPERTY(fennik::Step step READ step WRITE setStep NOTIFY stepChanged)
    Q_PROPERTY(qint64 frameIndex READ frameIndex WRITE setFrameIndex NOTIFY frameIndexChanged)
    Q_PROPERTY(fennik::DisplayImageRef image READ image NOTIFY imageChanged)
    Q_PROPERTY(QSizeF imageSize READ imageSize NOTIFY imageSizeChanged)
    Q_PROPERTY(bool showReference READ showReference NOTIFY showReferenceChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(double readRate READ readRate NOTIFY readRateChanged)
    Q_PROPERTY(fennik::FrameProgress stepFrames READ stepFrames NOTIFY stepFramesChanged)
    Q_PROPERTY(QString stage READ stage NOTIFY stageChanged)
    Q_PROPERTY(double progress READ progress NOTIFY progressChanged)
    Q_PROPERTY(QString message READ message NOTIFY messageChanged)
    Q_PROPERTY(fennik::APList aps READ aps NOTIFY apsChanged)
    Q_PROPERTY(fennik::QualitySeries qualitySorted READ qualitySorted NOTIFY qualitySortedChanged)
    Q_PROPERTY(fennik::QualitySeries qualityByFrame READ qualityByFrame NOTIFY qualityByFrameChanged)
    Q_PROPERTY(fennik::ResultList results READ results NOTIFY resultsChanged)
    Q_PROPERTY(fennik::ImageList resultImages READ resultImages NOTIFY resultImagesChanged)
    Q_PROPERTY(qint64 selectedResult READ selectedResult WRITE setSelectedResult NOTIFY selectedResultChanged)
    Q_PROPERTY(fennik::PathList writtenFiles READ writtenFiles NOTIFY writtenFilesChanged)
    Q_PROPERTY(fennik::OptionalPath outputFolder READ outputFolder NOTIFY outputFolderChanged)
    Q_PROPERTY(int colorOverride READ colorOverride WRITE setColorOverride NOTIFY colorOverrideChanged)
    Q_PROPERTY(fennik::OptionalPath calibrationURL READ calibrationURL NOTIFY calibrationURLChanged)
    Q_PROPERTY(QString calibrationInfo READ calibrationInfo NOTIFY calibrationInfoChanged)
    Q_PROPERTY(bool calibrationMismatch READ calibrationMismatch NOTIFY calibrationMismatchChanged)
    Q_PROPERTY(fennik::PathList recentFiles READ recentFiles NOTIFY recentFilesChanged)
    Q_PROPERTY(QString wbInfo READ wbInfo NOTIFY wbInfoChanged)
    Q_PROPERTY(fennik::OptionalProposal aiProposal READ aiProposal NOTIFY aiProposalChanged)
    Q_PROPERTY(bool aiBusy READ aiBusy NOTIFY aiBusyChanged)
    Q_PROPERTY(bool aiConsentPending READ aiConsentPending NOTIFY aiConsentPendingChanged)
    Q_PROPERTY(std::vector<fennik::AppModel::HistBin> histogram READ histogram NOTIFY histogramChanged)
    Q_PROPERTY(bool showingBestFrame READ showingBestFrame NOTIFY showingBestFrameChanged)
    Q_PROPERTY(bool browseSorted READ browseSorted WRITE setBrowseSorted NOTIFY browseSortedChanged)
    Q_PROPERTY(fennik::PositionSet excludedPositions READ excludedPositions NOTIFY excludedPositionsChanged)
    Q_PROPERTY(qint64 autoExcludedCount READ autoExcludedCount NOTIFY autoExcludedCountChanged)
    Q_PROPERTY(std::vector<fennik::AppModel::BatchItem> batch READ batch NOTIFY batchChanged)
    Q_PROPERTY(bool batchRunning READ batchRunning NOTIFY batchRunningChanged)
    Q_PROPERTY(bool batchAutoMode READ batchAutoMode WRITE setBatchAutoMode NOTIFY batchAutoModeChanged)
    Q_PROPERTY(bool waveletOn READ waveletOn WRITE setWaveletOn NOTIFY waveletOnChanged)
    Q_PROPERTY(fennik::FloatList waveletAmounts READ waveletAmounts WRITE setWaveletAmounts NOTIFY waveletAmountsChanged)
    Q_PROPERTY(float waveletDenoise READ waveletDenoise WRITE setWaveletDenoise NOTIFY waveletDenoiseChanged)
    Q_PROPERTY(bool sessionInUse READ sessionInUse NOTIFY sessionInUseChanged)
    Q_PROPERTY(fennik::SessionFigures sessionFigures READ sessionFigures NOTIFY sessionFiguresChanged)

public:
    // One bin of the result histogram.
    struct HistBin {
        int64_t id = 0;
        double x = 0;       // the bin's position, 0 … 1
        double count = 0;   // log10(count + 1)
        std::string channel; // "R", "G", "B" or "L"
        bool operator==(const HistBin&) const = default;
    };

    // One queued capture of the batch.
    struct BatchItem {
        QUuid id;
        std::filesystem::path url;
        Batch::Status status;
    };

    // The last frame loaded for display: its index (clamped into the
    // capture) and its planar samples (shared with the session's display
    // loader, not copied).
    struct LoadedFrame {
        int64_t idx = 0;
        PlanarSamples data;
        // The largest sample of each plane, taken when the display's white
        // balance first needs it and kept for the redraws of this frame.
        std::optional<std::array<float, 3>> planeMaxima;
    };

    explicit AppModel(Services services = {}, QObject* parent = nullptr);
    ~AppModel() override;

    // ---- published fields --------------------------------------------------------
    const SessionRef& session() const { return session_; }
    const StackSettings& settings() const { return settings_; }
    void setSettings(const StackSettings& value);
    Step step() const { return step_; }
    // Entering the alignment-point step brings back the image the points
    // belong to when a result is shown: the reference, or the frame when the
    // frame was chosen over it (showReference false).
    void setStep(Step value);
    qint64 frameIndex() const { return frameIndex_; }
    void setFrameIndex(qint64 value);
    // The image on screen and the size in pixels of what it shows (the
    // capture's, the result's): the pane draws the image at that size, so a
    // preview rendered with fewer pixels is shown true. The two change
    // together (showImage).
    const DisplayImageRef& image() const { return image_; }
    QSizeF imageSize() const { return imageSize_; }
    bool showReference() const { return showReference_; }
    // True while the display image is a frame or the reference of the open
    // capture, in its pixels: the image alignment points are placed on.
    // False while a result, the best-frame comparison or a sharpened result
    // is shown.
    bool showingCapture() const { return showingCapture_; }
    bool busy() const { return busy_; }
    double readRate() const { return readRate_; }
    FrameProgress stepFrames() const { return stepFrames_; }
    const QString& stage() const { return stage_; }
    double progress() const { return progress_; }
    const QString& message() const { return message_; }
    const APList& aps() const { return aps_; }
    const QualitySeries& qualitySorted() const { return qualitySorted_; }
    const QualitySeries& qualityByFrame() const { return qualityByFrame_; }
    const ResultList& results() const { return results_; }
    const ImageList& resultImages() const { return resultImages_; }
    qint64 selectedResult() const { return selectedResult_; }
    void setSelectedResult(qint64 value);
    const PathList& writtenFiles() const { return writtenFiles_; }
    const OptionalPath& outputFolder() const { return outputFolder_; }
    int colorOverride() const { return colorOverride_; }
    void setColorOverride(int value);
    const OptionalPath& calibrationURL() const { return calibrationURL_; }
    const QString& calibrationInfo() const { return calibrationInfo_; }
    // True while the held calibration is not applied to the open capture
    // because its width, height or planes differ from the capture's.
    bool calibrationMismatch() const { return calibrationMismatch_; }
    // What the calibration box and the closing messages say then.
    static std::string calibrationNotAppliedText();
    const PathList& recentFiles() const { return recentFiles_; }
    const QString& wbInfo() const { return wbInfo_; }
    const OptionalProposal& aiProposal() const { return aiProposal_; }
    bool aiBusy() const { return aiBusy_; }
    bool aiConsentPending() const { return aiConsentPending_; }
    const std::vector<HistBin>& histogram() const { return histogram_; }
    bool showingBestFrame() const { return showingBestFrame_; }
    bool browseSorted() const { return browseSorted_; }
    void setBrowseSorted(bool value);
    const PositionSet& excludedPositions() const { return excludedPositions_; }
    qint64 autoExcludedCount() const { return autoExcludedCount_; }
    const std::vector<BatchItem>& batch() const { return batch_; }
    bool batchRunning() const { return batchRunning_; }
    bool batchAutoMode() const { return batchAutoMode_; }
    void setBatchAutoMode(bool value);
    bool waveletOn() const { return waveletOn_; }
    void setWaveletOn(bool value);
    const FloatList& waveletAmounts() const { return waveletAmounts_; }
    void setWaveletAmounts(const FloatList& value);
    float waveletDenoise() const { return waveletDenoise_; }
    void setWaveletDenoise(float value);
    // True while a run holds the open session: the views disable every
    // control that would change it (colour layout, demosaicing, white
    // balance, calibration, alignment points, exclusions), and the model
    // refuses those changes.
    bool sessionInUse() const { return sessionInUse_; }
    // Copies of the open session's figures for the panels (see SessionFigures).
    const SessionFigures& sessionFigures() const { return figures_; }

    // ---- plain fields --------------------------------------------------------------
    const std::shared_ptr<const Calibration>& calibration() const { return calibration_; }
    const std::optional<LoadedFrame>& lastFrame() const { return lastFrame_; }
    const std::shared_ptr<AIPrefs>& aiPrefs() const { return aiPrefs_; }
    const std::optional<StackResult>& sharpened() const { return sharpened_; }
    // The cancel request of background work: the status bar sets it, each
    // start clears it, workers read it.
    std::atomic<bool>& cancelFlagUnsafe() { return cancelFlag_; }

    // ---- state, opening, frame display ---------------------------------------------
    // Which steps the step bar offers.
    bool stepEnabled(Step step) const;
    // The capture file types: "ser", then "avi".
    static const std::vector<FileType>& captureTypes();
    // The single frames a folder capture is made of: FITS, XISF, TIFF, PNG, BMP.
    static const std::vector<FileType>& frameTypes();
    // Open dialog, then open().
    void chooseFile();
    // Opens a capture (file or folder) or, for ".qvsession" in any case, a
    // session file.
    void open(const std::filesystem::path& url);
    // Loads frameIndex (clamped into the capture) and shows it.
    void loadFrame();
    // Loads frameIndex once the events already waiting have been handled.
    // Requests made before that load runs merge into it, so key repeats and
    // wheel steps that arrive while a frame is being shown cost one load, of
    // the frame asked for last; a loadFrame meanwhile takes its place.
    void requestFrame();
    // How long after the last frame shown the display loader's buffers are
    // kept for the next one (then only the shown frame's planes stay).
    static constexpr int displayLoaderKeepMs = 2000;
    // Gives colorOverride to the capture and reloads the frame.
    void applyColorOverride();
    // Gives the demosaicing method of settings to the session (only that
    // field) and reloads the frame.
    void applyDebayerMethod();
    // Copies the white-balance settings into the session and redraws.
    void whiteBalanceChanged();
    // Shows the analysis reference image.
    void showReferenceImage();
    // The frames per point a stack takes for `percent` % of `frames` usable
    // frames: the stack's own count (rounded, at least 1, at most `frames`),
    // for the panels that announce it.
    static int64_t stackFrames(double percent, int64_t frames) {
        return FennikSession::framesForPercent(percent, frames);
    }

    // ---- result inspection, frame browsing, point editing ----------------------
    // While a run holds the open session, every operation here that would
    // write the session (exclusions, the grid, clearing, point clicks) does
    // nothing, and the reads come from the model's copies of the session's
    // figures.

    // The bins of a result's histogram: 128 per channel ("L" for one
    // channel, else "R", "G", "B"), each log10(count + 1) of the samples
    // scaled to the largest finite sample; samples that are not finite are
    // left out. Planes of more than 400 000 pixels are sampled with a stride.
    static std::vector<HistBin> histogramOf(const StackResult& result);
    // histogram = the bins of the selected result (empty without one).
    void updateHistogram();
    // The result picker: makes result `index` the selected one and shows its
    // plain preview (image and imageSize): the best-frame comparison and the
    // wavelet preview end (a sharpening still running is superseded), and the
    // histogram follows. Choosing the result already selected shows it again
    // when something else is shown meanwhile (the reference after a new
    // analysis, a frame, the comparison, the sharpened preview). Nothing for
    // an index outside the results, or for the result whose plain preview is
    // shown already.
    void selectResult(qint64 index);
    // Shows the best usable frame (cropped like the stack when the stack was
    // cropped), or back the selected result.
    void toggleBestFrame();
    // The frame the slider shows at `position`: the position itself, or,
    // while browseSorted on an analysed capture, the frame at that rank.
    int64_t frameNumber(int64_t position) const;
    // The slider position that shows frameIndex, the inverse of frameNumber:
    // frameIndex itself, or, while browseSorted on an analysed capture, its
    // rank; nothing when the ranking does not hold it.
    std::optional<int64_t> sliderPosition() const;
    // Number of slider positions.
    int64_t sliderRange() const;
    // The position of frameIndex in the analysed range, or nothing.
    std::optional<int64_t> currentPosition() const;
    // Excludes the shown frame, or takes it back in.
    void toggleExcludeCurrent();
    // Excludes the worst `percent` % of the ranking (truncated; earlier
    // exclusions stay).
    void excludeWorst(double percent);
    // Takes every frame the user excluded back in; the analysis's own
    // exclusions stay.
    void includeAllFrames();
    // The points a stack uses and the panels count and show: those of aps
    // whose box at the current AP size lies inside the capture (all of aps
    // without a capture). Hand-placed points that a larger box pushes out
    // stay in aps and are back at a size they fit.
    APList usableAPs() const;
    // The automatic grid for the model's settings, placed by the session.
    // Until the points are edited by hand, a change of the AP size places
    // it again for the new size.
    void placeAPGrid();
    // Removes every alignment point.
    void clearAPs();
    // A click at `point` (source pixels): adds a point centred there when its
    // box and search margin fit the capture, or, with `remove`, removes the
    // nearest point whose centre lies closer than one box side.
    void editAP(QPointF point, bool remove);

    // ---- recent files, remembered settings, presets, session files ----------------
    void rememberSettings();
    void savePreset();
    void loadPreset();
    void saveSession();
    void loadSession(const std::filesystem::path& url);
    // The File menu's "clear" command.
    void clearRecentFiles();
    // Before the window closes: waits for the settings changes still to be
    // written (as long as a copy holding their lock makes progress) and puts
    // what the store has to say in the status line, at once. True when
    // changes are kept for the next start (the line says so).
    bool finishSettings();

    // ---- background runs, progress, the read-rate meter ----------------------------
    // Clears the cancel flag and analyses the open capture in the background;
    // nothing (the cancel flag included) when busy or without a capture.
    // The first analysis after a session load keeps the session's points
    // when every box fits the capture, else it places the grid as every
    // later one does; its closing message says which.
    void analyze();
    // What that first analysis did with the session's points: kept them, or
    // placed the grid because there were none or they do not fit.
    enum class SessionPointsOutcome { kept, none, notFitting };
    // Copies the edited alignment points into the session, stacks in the
    // background and writes every result; nothing when busy or without a
    // capture.
    void stack();
    // Copies the session's exclusions into excludedPositions and
    // autoExcludedCount (kept as they are while a run holds the session).
    void refreshExclusions();
    // One tick of the read-rate meter. Its timer calls it every 0.5 s while
    // busy; tests call it directly and move the clock by hand.
    void sampleMeter();
    bool meterRunning() const { return meterTimer_ != nullptr; }
    // Whether any background work (a run, a build, a batch, a sharpening)
    // has not yet handed back its end; tests wait for it.
    bool workersRunning() const { return !workers_.empty(); }
    // The quality charts of a quality list: by position, and sorted best
    // first over 0 … 100 %, both relative to the best value. The positions
    // in `unreadable` (frames the analysis could not read, not ranked) keep
    // their place by position but take no part in the sorted chart.
    struct QualityCharts {
        QualitySeries byFrame;
        QualitySeries sorted;
    };
    static QualityCharts qualityCharts(const std::vector<float>& quality, const std::set<int64_t>& unreadable = {});

    // ---- calibration ----------------------------------------------------------------
    // Asks for the dark, flat and flat-dark videos and a target file, builds
    // and saves the master in the background, then installs it. Refused while
    // anything is busy.
    void buildCalibration();
    // Open dialog for a calibration file, then loadCalibration().
    void chooseCalibration();
    // Reads a calibration file and installs it (setCalibration); a file that
    // cannot be read leaves the held calibration and reports the error.
    void loadCalibration(const std::filesystem::path& url);
    // Installs (or, with none, removes) the held calibration and its file,
    // describes it, and attaches it to the open capture when it fits. Only a
    // change of what is attached makes the analysis stale and reloads the
    // frame; a master the capture cannot take, or removing one that was not
    // attached, leaves the analysis, the points and the results alone.
    void setCalibration(std::shared_ptr<const Calibration> calibration, OptionalPath url);

    // ---- output actions ------------------------------------------------------------
    // Folder dialog (folders only, new ones allowed): the chosen folder
    // receives the next stack, a batch started afterwards and saveSharpened.
    void chooseOutputFolder();
    // With waveletOn, sharpens a copy of the selected result in the
    // background with waveletAmounts and waveletDenoise and, when that
    // request is still the newest, shows it and keeps it as sharpened;
    // without, shows the selected result's plain preview again and drops
    // sharpened. Any sharpening still running is superseded either way. At
    // most one sharpening runs: a request made meanwhile waits for it,
    // replacing the one that waited before. Nothing without a valid
    // selectedResult.
    void applyWavelet();
    // Save dialog proposing the result's name followed by "_wavelet.png";
    // writes sharpened as 16-bit TIFF when the chosen name ends in ".tif" or
    // ".tiff" (any case), else as 16-bit PNG, and adds it to writtenFiles.
    // Nothing without a sharpened image or a capture.
    void saveSharpened();
    // Shows writtenFiles selected in the file manager; nothing when empty.
    // When nothing could show them, the status line says so.
    void revealOutput();
    // Opens pixInsightFile(writtenFiles) with pixInsightProgram(); when the
    // program cannot be started, the status line says so. A hand-over's
    // failure stays there until the next message or a later hand-over that
    // succeeds, which brings back the message the failure replaced.
    void openInPixInsight();
    static const std::filesystem::path& pixInsightProgram();
    // The written file PixInsight is given: the first whose extension is
    // exactly "xisf", else the first exactly "fits", else the first; none for
    // an empty list. PixInsight reads its own format and FITS best, so those
    // come before whatever happens to be first.
    static std::optional<std::filesystem::path> pixInsightFile(const PathList& files);

    // The sharpening the preview runs (WaveletSharpen::sharpen). Tests put
    // one in its place that holds a request or tells requests apart; set it
    // before the first applyWavelet.
    using Sharpener = std::function<std::vector<float>(std::span<const float> planar, int64_t width, int64_t height,
                                                       int64_t channels, std::span<const float> amounts,
                                                       std::span<const float> denoise)>;
    void setSharpener(Sharpener sharpener);

    // ---- batch queue ----------------------------------------------------------------
    // Open dialog for several captures (SER, AVI, folders), then addBatch.
    void addBatchFiles();
    // Appends, as pending items in one change, each of `urls` that is not
    // queued yet (the same place, however spelled, is queued once). Allowed
    // while a batch runs; the new items wait for the next run.
    void addBatch(const std::vector<std::filesystem::path>& urls);
    // Removes the item; refused while a batch runs.
    void removeBatchItem(const QUuid& id);
    // Removes every done item (also while a batch runs).
    void clearBatchDone();
    // Processes the pending items one after the other in the background, each
    // in a session of its own with a snapshot of the settings, calibration,
    // colour layout and output folder. Shares busy, the meter and the cancel
    // flag with the runs but leaves the open capture alone. Nothing while busy
    // or without a pending item.
    void runBatch();

    // ---- assistant -------------------------------------------------------------------
    // The assistant button calls this with false, the consent question's
    // "Senden" with true. With an analysed capture, no request running and no
    // run holding the capture (busy, sessionInUse): before the first request
    // to a cloud provider it opens the consent question (aiConsentPending)
    // and stops; otherwise it measures the capture with the model's settings
    // (the session is not written), adds a small PNG of the reference when
    // the preferences allow it, and sends both to the chosen provider on a
    // worker thread (aiBusy meanwhile; busy is not set). The answer becomes
    // aiProposal. Opening another capture cancels the request: aiBusy is
    // false at once, and whatever the request still brings is dropped.
    // Agreeing closes the question and counts only for the provider it asked
    // about: when the chosen provider changed while it was open, the question
    // opens again for the new one and nothing is sent.
    void optimizeWithAI(bool confirmed);
    // The provider the open consent question asks about (for its title).
    std::optional<SettingsAdvisor::Provider> aiConsentProvider() const { return aiConsentProvider_; }
    // The consent question closed without agreement ("Abbrechen").
    void dismissAIConsent();
    // Accepting a proposal: the settings it changes (those in its change
    // list) replace the model's; every other field, edits made while the
    // request ran among them, stays. Closes the sheet, then re-runs the
    // analysis when a changed value affects it, else places the grid again.
    // While a run holds the capture (or the model is busy) only the settings
    // change; the user starts the rest when the run is over.
    void applyAIProposal(const SettingsAdvisor::Proposal& proposal);
    // The proposal sheet closed without applying ("Verwerfen").
    void dismissAIProposal();

Q_SIGNALS:
    void sessionChanged();
    void settingsChanged();
    void stepChanged();
    void frameIndexChanged();
    void imageChanged();
    void imageSizeChanged();
    void showReferenceChanged();
    void busyChanged();
    void readRateChanged();
    void stepFramesChanged();
    void stageChanged();
    void progressChanged();
    void messageChanged();
    void apsChanged();
    void qualitySortedChanged();
    void qualityByFrameChanged();
    void resultsChanged();
    void resultImagesChanged();
    void selectedResultChanged();
    void writtenFilesChanged();
    void outputFolderChanged();
    void colorOverrideChanged();
    void calibrationURLChanged();
    void calibrationInfoChanged();
    void calibrationMismatchChanged();
    void recentFilesChanged();
    void wbInfoChanged();
    void aiProposalChanged();
    void aiBusyChanged();
    void aiConsentPendingChanged();
    void histogramChanged();
    void showingBestFrameChanged();
    void browseSortedChanged();
    void excludedPositionsChanged();
    void autoExcludedCountChanged();
    void batchChanged();
    void batchRunningChanged();
    void batchAutoModeChanged();
    void waveletOnChanged();
    void waveletAmountsChanged();
    void waveletDenoiseChanged();
    void sessionInUseChanged();
    void sessionFiguresChanged();

private:
    // Assigns a published field and tells the observers.
    template <class T, class U>
    void assign(T& field, U&& value, void (AppModel::*changed)()) {
        field = std::forward<U>(value);
        Q_EMIT(this->*changed)();
    }
    void setMessage(const std::string& text);
    // The status line of the hand-overs (revealOutput, openInPixInsight).
    void handOverFailed(const std::string& text);
    void handOverSucceeded();
    void setBusy(bool value);
    // "Fehler: %@" with the exception's text; every operation ends in this
    // instead of letting an exception reach the event loop.
    void reportError(const std::exception_ptr& error);

    // Opens a capture (never a session file): true when a new session was
    // created; on failure the message tells why and nothing else changes.
    bool openCapture(const std::filesystem::path& url);
    // Attaches the held calibration to the session when it fits the capture's
    // width, height and planes, and detaches it when it no longer does.
    void attachCalibrationIfFitting();
    // calibrationMismatch = whether a calibration is held that the open
    // capture does not take.
    void updateCalibrationMismatch();
    // `text`, followed by calibrationNotAppliedText() while the held
    // calibration is not applied.
    std::string withCalibrationMismatch(std::string text) const;
    void renderFrame();
    // Puts `image` on screen as a picture of `width` × `height` pixels (a
    // result's preview at the result's size), and says whether those are the
    // capture's pixels. The only way the shown image changes: it never goes
    // without its own size.
    void showImage(DisplayImageRef image, int64_t width, int64_t height, bool capture);
    // The display's white balance of `planar`: the factors its planes are
    // shown multiplied by (1 where it does not apply), and wbInfo.
    // `maxima` caches the planes' maxima across redraws of one frame.
    std::array<float, 3> displayFactors(std::span<const float> planar, const FennikSession& session,
                                        std::optional<std::array<float, 3>>& maxima);
    // The recent-files list as the defaults store holds it (at creation),
    // and the note on the settings file when its first read found a fault.
    void loadRecentFiles();
    void noteRecent(const std::filesystem::path& url);
    StackSettings rememberedSettings(const StackSettings& templ) const;
    // What the defaults store found wrong with its file since last asked, and
    // the changes it could not save, as the status line says it; empty when
    // nothing.
    std::string takeSettingsNote();
    // Adds what takeSettingsNote finds to the message shown now (the store
    // tells of a save it could not make, from any thread).
    void showSettingsNote();

    // ---- runs ------------------------------------------------------------------------
    // A pass on the worker: the session the run holds and the progress
    // callback to hand to the engine. May throw.
    using Work = std::function<void(FennikSession& session, const FennikSession::Progress& progress)>;
    // The completion on the main thread, with the run's session; called only
    // when the pass succeeded and that session is still the open one.
    using Done = std::function<void(FennikSession& session)>;
    // The closing message of a pass that succeeded, from the run's session
    // and the seconds it took as text; none gives "%@ fertig in %@ s" with
    // the title.
    using Closing = std::function<std::string(const FennikSession& session, const std::string& seconds)>;
    // One background pass with progress, cancel and the closing message.
    void run(const std::string& title, Work work, Done done, Closing closing = {});
    // The main-thread end of a run: busy off, the message, then done.
    void finishRun(const SessionRef& session, const std::string& title, double start, std::exception_ptr error,
                   const Done& done, const Closing& closing);
    // Whether the open session may be changed now: one is open and no run
    // holds it.
    bool sessionWritable() const { return session_ && !sessionInUse_; }
    void setRunSession(SessionRef session);
    // sessionInUse = whether the run's session is the open one.
    void updateSessionInUse();
    // Takes new copies of the open session's figures (not while it is in use).
    void refreshSessionFigures();
    void analysisDone(FennikSession& session, std::optional<SessionPointsOutcome> points);
    // Places the automatic grid again when the AP size has changed since it
    // was placed (nothing after hand edits or while a run holds the session).
    void followAPSize();
    void stackDone(ResultList results, PathList files);
    void startMeter();
    void stopMeter();
    void sampleMeterNow();

    // ---- output and batch ----------------------------------------------------------
    // Supersedes any sharpening still running and drops the sharpened image:
    // called when the results it was made from go (another capture opened, a
    // new stack shown), so an old sharpening never lands on new results.
    void invalidateSharpened();
    // Tells the running sharpening, if any, to skip its preview, and drops
    // the request waiting for it.
    void cancelWavelet();
    // One request of the wavelet preview, with its own copies of what it
    // sharpens.
    struct WaveletRequest {
        uint64_t generation = 0;
        StackResult result;
        std::string name;
        FloatList amounts;
        std::vector<float> denoise;
    };
    // Starts the sharpening of `request` on a worker (none may be running).
    void startWavelet(WaveletRequest request);
    // Starts the waiting request once none runs, unless it was superseded.
    void startPendingWavelet();
    void setBatchStatus(const QUuid& id, Batch::Status status);
    void finishBatch(int64_t finished, int64_t total, double start, std::exception_ptr error);

    // ---- worker threads and the hand-over to the main thread ------------------------
    // Starts `body` on a thread of its own; the model waits for it when it is
    // destroyed. `body` must hand its results over with post().
    void startWorker(std::function<void()> body);
    // From any thread: queues `task` to run on the main thread, in the order
    // posted, unless the model is gone by then. The tasks pass through a
    // mutex-guarded queue, so everything a worker wrote before posting is
    // visible to the task. The queued call that wakes the main thread goes by
    // name and carries no data of ours: Qt's own hand-over is invisible to
    // ThreadSanitizer, the mutex is not, so the race tests see every
    // cross-thread access the model makes.
    void post(std::function<void()> task);
    // Runs the queued tasks (main thread).
    Q_INVOKABLE void drainPosts();
    void reapWorker(uint64_t id);
    // Cancels running work and waits for every worker.
    void stopWorkers();

    // ---- assistant -------------------------------------------------------------------
    // The main-thread end of a request: the proposal, or the error's text.
    // A request that was cancelled meanwhile (its flag is no longer
    // aiCancel_) ends here without a trace.
    void finishAIRequest(const std::shared_ptr<std::atomic<bool>>& cancel,
                         const std::weak_ptr<FennikSession>& requestedFor, OptionalProposal proposal,
                         const std::string& error);
    // Ends the running request, if any, at once: its client gives up, its
    // answer is dropped, and aiBusy is false again.
    void cancelAIRequest();

    // The position toggleBestFrame shows: the first usable one, else the
    // best of the ranking (from the copies).
    std::optional<int64_t> bestPosition() const;

    Services services_;

    SessionRef session_;
    StackSettings settings_;
    Step step_ = Step::open;
    qint64 frameIndex_ = 0;
    DisplayImageRef image_;
    QSizeF imageSize_{0, 0};
    bool showReference_ = false;
    bool showingCapture_ = false;
    bool busy_ = false;
    double readRate_ = 0;
    FrameProgress stepFrames_;
    QTimer* meterTimer_ = nullptr;
    std::vector<std::pair<double, int64_t>> meterSamples_;
    QString stage_;
    double progress_ = 0;
    QString message_;
    // The message a hand-over's failure shows, and the one it replaced.
    struct HandOverFailure {
        QString shown;
        QString replaced;
    };
    std::optional<HandOverFailure> handOverFailure_;
    // The note on the settings file told at the start, to go with the next
    // message as well.
    std::string settingsNote_;
    // While above 0, messages leave the settings note for the message that
    // ends the action (an action that sets several messages, each replacing
    // the one before, would otherwise lose it with the first).
    int noteHolds_ = 0;
    uint64_t saveNoticeObserver_ = 0;
    struct NoteHold {
        explicit NoteHold(AppModel& model) : model(model) { ++model.noteHolds_; }
        ~NoteHold() { --model.noteHolds_; }
        NoteHold(const NoteHold&) = delete;
        NoteHold& operator=(const NoteHold&) = delete;
        AppModel& model;
    };
    APList aps_;
    // The AP size the automatic grid in aps_ was placed for; none once the
    // points were edited by hand or cleared.
    std::optional<int64_t> autoGridSize_;
    // The points of the session file loaded last, as the file holds them,
    // until the first analysis of its capture has completed: that analysis
    // keeps them instead of its grid when every box fits the capture.
    std::optional<APList> sessionPoints_;
    QualitySeries qualitySorted_;
    QualitySeries qualityByFrame_;
    ResultList results_;
    ImageList resultImages_;
    qint64 selectedResult_ = 0;
    PathList writtenFiles_;
    OptionalPath outputFolder_;
    int colorOverride_ = -1;
    OptionalPath calibrationURL_;
    QString calibrationInfo_;
    bool calibrationMismatch_ = false;
    PathList recentFiles_;
    std::shared_ptr<const Calibration> calibration_;
    std::optional<LoadedFrame> lastFrame_;
    // A requested load is waiting (requestFrame).
    bool frameRequested_ = false;
    // Lets go of the display loader once frames are no longer being browsed.
    QTimer* displayRelease_ = nullptr;
    QString wbInfo_;
    std::atomic<bool> cancelFlag_{false};
    OptionalProposal aiProposal_;
    bool aiBusy_ = false;
    bool aiConsentPending_ = false;
    std::shared_ptr<AIPrefs> aiPrefs_;
    std::vector<HistBin> histogram_;
    bool showingBestFrame_ = false;
    bool browseSorted_ = false;
    PositionSet excludedPositions_;
    qint64 autoExcludedCount_ = 0;
    std::vector<BatchItem> batch_;
    bool batchRunning_ = false;
    bool batchAutoMode_ = true;
    bool waveletOn_ = false;
    FloatList waveletAmounts_ = FloatList(6, 1.0f);
    float waveletDenoise_ = 0;
    std::optional<StackResult> sharpened_;
    // The running sharpening: its request number and its cancel flag. Set
    // from its start until its worker has handed back.
    struct WaveletTask {
        uint64_t generation = 0;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    std::optional<WaveletTask> waveletTask_;
    // The newest request made while a sharpening ran; it starts when that
    // one has handed back.
    std::optional<WaveletRequest> waveletPending_;
    // Bumped by every request and every invalidation; a sharpening lands only
    // when its number is still the current one.
    uint64_t waveletGeneration_ = 0;
    Sharpener sharpener_;
    // The base name of the result sharpened was made from.
    std::string sharpenedName_;
    // outputBaseName of each result, taken when the stack was shown: the
    // names its files were written under, whatever happens to the session's
    // points afterwards.
    std::vector<std::string> resultBaseNames_;
    // The frames counter of the running batch's sessions, read by the meter.
    std::shared_ptr<StepCounter> batchCounter_;

    // The session the running analysis or stack holds, or none.
    SessionRef runSession_;
    bool sessionInUse_ = false;
    SessionFigures figures_;

    // The provider the open consent question asks about.
    std::optional<SettingsAdvisor::Provider> aiConsentProvider_;
    // The cancel flag of the running assistant request (none while none
    // runs); set when another capture is opened and when the model goes.
    // Apart from the runs' cancel flag, which the status bar sets.
    std::shared_ptr<std::atomic<bool>> aiCancel_;

    std::mutex postLock_;
    std::deque<std::function<void()>> posts_;
    bool drainRequested_ = false;
    std::map<uint64_t, std::thread> workers_;
    uint64_t nextWorker_ = 0;
};

} // namespace fennik
