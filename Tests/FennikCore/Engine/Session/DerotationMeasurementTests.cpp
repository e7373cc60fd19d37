// The derotation measurement of the analysis and the derotating frame loaders.

#include "Engine/Session/FennikSession.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/DefaultsStore.hpp"
#include "Basics/NumberText.hpp"
#include "Compute/ComputeContext.hpp"
#include "Engine/Session/FrameProcessor.hpp"
#include "Files/SERFile.hpp"
#include "Support/ProgressLog.hpp"
#include "Support/RotatingPlanet.hpp"
#include "Support/SyntheticCapture.hpp"
#include "Support/SyntheticImage.hpp"
#include "Support/TempDir.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <vector>

using namespace fennik;
using fennik::test::FrameMotion;
using fennik::test::RotatingPlanet;
using fennik::test::ProgressLog;
using fennik::test::SyntheticCapture;
using fennik::test::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr double start = 1.7e9; // Unix seconds of the captures' time stamps

bool goOn(const std::string&, double) { return true; }


// A reader that keeps the numbers of the frames read through it, so a test
// can tell which frames a stage averaged. Given `times`, it reports those as
// its frames' time stamps instead of the inner reader's.
class LoggingSource final : public FrameSource {
public:
    explicit LoggingSource(std::shared_ptr<FrameSource> inner, std::optional<std::vector<Date>> times = std::nullopt)
        : inner_(std::move(inner)), times_(std::move(times)) {}
    const fs::path& url() const override { return inner_->url(); }
    int width() const override { return inner_->width(); }
    int height() const override { return inner_->height(); }
    int frameCount() const override { return inner_->frameCount(); }
    int bitDepth() const override { return inner_->bitDepth(); }
    int bytesPerSample() const override { return inner_->bytesPerSample(); }
    SERColor color() const override { return inner_->color(); }
    int64_t frameByteCount() const override { return inner_->frameByteCount(); }
    std::string instrument() const override { return inner_->instrument(); }
    std::optional<Date> startDateUTC() const override { return inner_->startDateUTC(); }
    std::optional<std::vector<Date>> frameTimestampsUTC() const override {
        return times_ ? times_ : inner_->frameTimestampsUTC();
    }
    bool readFrame(int index, void* buffer) override {
        {
            std::lock_guard guard(lock_);
            reads_.push_back(index);
        }
        return inner_->readFrame(index, buffer);
    }
    std::vector<int> takeReads() {
        std::lock_guard guard(lock_);
        return std::exchange(reads_, {});
    }

private:
    std::shared_ptr<FrameSource> inner_;
    std::optional<std::vector<Date>> times_;
    std::mutex lock_;
    std::vector<int> reads_;
};

// A uniformly bright disc of radius r on black.
std::vector<float> disc(int W, int H, double cx, double cy, double r) {
    std::vector<float> image(static_cast<size_t>(W) * static_cast<size_t>(H), 0.0f);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r) image[static_cast<size_t>(y * W + x)] = 1.0f;
    return image;
}

// Bright pixels in 13 rows at column offsets −6, −2, 0, 2, 6 from x = 32:
// the mean squared offset is exactly 16, so the fitted semi-major axis is
// exactly 8 pixels (the rows spread less). `extra` adds pixels at ±5 in the
// middle row, which lifts the axis just above 8.
std::vector<float> eightPixelBar(int W, int H, bool extra) {
    std::vector<float> image(static_cast<size_t>(W) * static_cast<size_t>(H), 0.0f);
    for (int y = 26; y < 39; ++y)
        for (int dx : {-6, -2, 0, 2, 6}) image[static_cast<size_t>(y * W + 32 + dx)] = 1.0f;
    if (extra)
        for (int dx : {-5, 5}) image[static_cast<size_t>(32 * W + 32 + dx)] = 1.0f;
    return image;
}

// The rotation at the disc centre, pixels per second.
double speed(double periodHours, double a) { return 2 * std::numbers::pi / (periodHours * 3600) * a; }

// Whether two pole directions (degrees) agree within `tolerance`, the
// direction read modulo 180° with the sense of rotation flipping with it.
bool sameAxis(double angleA, double signA, double angleB, double signB, double tolerance) {
    const double d = std::remainder(angleA - angleB, 360.0);
    if (std::abs(d) <= tolerance) return signA == signB;
    if (std::abs(std::abs(d) - 180) <= tolerance) return signA == -signB;
    return false;
}

// The squared difference of two images of the planet over the inner disc
// (0.8 of the polar radius round its centre moved by `offset`).
double discError(const std::vector<float>& image, const std::vector<float>& truth, const RotatingPlanet& planet,
                 const FrameMotion& offset) {
    double sum = 0;
    for (int y = 0; y < planet.height; ++y)
        for (int x = 0; x < planet.width; ++x) {
            const double u = x - planet.cx - offset.dx, v = y - planet.cy - offset.dy;
            if (u * u + v * v > std::pow(0.8 * planet.polarRadius, 2)) continue;
            const size_t i = static_cast<size_t>(y * planet.width + x);
            sum += std::pow(image[i] - truth[i], 2);
        }
    return sum;
}

class DerotationTest : public ::testing::Test {
protected:
    void SetUp() override { DefaultsStore::shared().set("appLanguage", "de"); }
    void TearDown() override {
        DefaultsStore::shared().remove("appLanguage");
        FennikSession::setSourceFactory("logged", nullptr);
    }

    std::shared_ptr<FennikSession> open(const SyntheticCapture& capture, const std::string& name) {
        const fs::path path = dir / name;
        capture.write(path);
        return FennikSession::open(path, ComputeContext::shared());
    }

    // A session whose analysis results are set by hand: every frame of the
    // capture in the range, ranked in frame order unless `ranking` is given,
    // no shifts, `reference` as the reference; derotation of a custom period
    // of one hour with the pole angle given.
    std::shared_ptr<FennikSession> prepared(const SyntheticCapture& capture, const std::string& name,
                                            std::vector<float> reference, std::vector<int64_t> ranking = {}) {
        auto session = open(capture, name);
        prepare(*session, std::move(reference), std::move(ranking));
        return session;
    }
    static void prepare(FennikSession& s, std::vector<float> reference, std::vector<int64_t> ranking) {
        const size_t n = static_cast<size_t>(s.ser->frameCount());
        s.frameIndices.resize(n);
        std::iota(s.frameIndices.begin(), s.frameIndices.end(), 0);
        s.shifts.assign(n, {});
        if (ranking.empty()) {
            ranking.resize(n);
            std::iota(ranking.begin(), ranking.end(), 0);
        }
        s.ranking = std::move(ranking);
        s.quality.assign(n, 1.0f);
        s.referenceRGB = reference;
        s.reference = std::move(reference);
        s.settings.derotate = true;
        s.settings.planet = Planet::custom;
        s.settings.rotationPeriodH = 1.0;
        s.settings.derotPoleAngle = 90.0;
        s.analyzed = true;
    }

    // Constant frames of W × H with the given time stamps (seconds after start).
    static SyntheticCapture constantFrames(int W, int H, const std::vector<double>& times) {
        SyntheticCapture capture;
        capture.width = W;
        capture.height = H;
        capture.addConstantFrames(static_cast<int>(times.size()), 60);
        for (double t : times) capture.timestamps.push_back(start + t);
        return capture;
    }

    // Frame `frame` loaded without derotation.
    static std::vector<float> asCaptured(const FennikSession& s, int frame) {
        auto processor = s.makeProcessor(1, std::nullopt);
        CommandBufferRef commandBuffer = s.ctx->makeCommandBuffer();
        processor->encodeLoad(commandBuffer, frame, false, false);
        commandBuffer->commit();
        commandBuffer->waitUntilCompleted();
        const float* img = processor->img()->contents<float>();
        return {img, img + s.width() * s.height() * s.channels()};
    }

    // The rotating planet over 29 steps (58 s unless given), 30 frames round
    // its reference instant, each moved by up to ±3 px and blurred a little.
    static std::vector<double> planetTimes(double step = 2) {
        std::vector<double> times;
        for (int i = 0; i < 30; ++i) times.push_back((i - 14.5) * step);
        return times;
    }
    static std::vector<FrameMotion> planetMotion(uint32_t seed) {
        std::mt19937 random(seed);
        std::uniform_real_distribution<double> offset(-3, 3);
        std::vector<FrameMotion> motion;
        for (int i = 0; i < 30; ++i) motion.push_back({offset(random), offset(random), 0.3 + 0.2 * ((i * 7) % 5)});
        return motion;
    }
    std::shared_ptr<FennikSession> rotatingSession(const RotatingPlanet& planet, const std::string& name,
                                                   uint32_t seed = 1, double step = 2) {
        auto session = open(
            fennik::test::rotatingPlanetCapture(planet, planetTimes(step), planetMotion(seed), start, 0.004f), name);
        session->settings.derotate = true;
        session->settings.planet = Planet::custom;
        session->settings.rotationPeriodH = planet.periodHours;
        session->settings.subEarthLat = planet.subEarthLat;
        return session;
    }

    TempDir dir;
};

// MARK: The measurement on a turning planet

TEST_F(DerotationTest, AnalysisFindsPoleAxisAndSenseOfRotation) {
    struct Case {
        double poleAngle;
        double sign;
        uint32_t seed;
    };
    const Case cases[] = {{70, 1, 1}, {70, -1, 2}, {-30, 1, 3}, {20, -1, 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "pole " << c.poleAngle << "°, sign " << c.sign);
        RotatingPlanet planet;
        planet.poleAngle = c.poleAngle;
        planet.sign = c.sign;
        planet.seed = c.seed;
        auto session = rotatingSession(planet, "turning" + std::to_string(c.seed) + ".ser", c.seed);
        ProgressLog log;
        session->analyze(log.callback());
        ASSERT_TRUE(session->analyzed);

        const std::optional<DerotationModel> model = session->derotation();
        ASSERT_TRUE(model) << session->derotationNote().value_or("no note");
        EXPECT_TRUE(sameAxis(model->poleAngle, model->sign, c.poleAngle, c.sign, 3.0))
            << "measured " << model->poleAngle << "°, sign " << model->sign;
        // The reference shows the disc where the best frame has it.
        const FrameMotion best = planetMotion(c.seed)[static_cast<size_t>(session->ranking.front())];
        EXPECT_NEAR(model->cx, planet.cx + best.dx, 0.5);
        EXPECT_NEAR(model->cy, planet.cy + best.dy, 0.5);
        EXPECT_NEAR(model->R, planet.radius, 2.0);
        EXPECT_NEAR(model->Rp, planet.polarRadius, 2.0);
        EXPECT_LE(model->Rp, model->R);
        EXPECT_EQ(model->periodHours, 1.0);
        EXPECT_EQ(model->subEarthLat, 0.0f);
        // t0 is the mean time of the frames; every frame is usable.
        EXPECT_NEAR(unixSeconds(model->t0), start, 1e-3);
        const double v = speed(1.0, model->R);
        EXPECT_NEAR(model->totalPx, v * 58, 1e-3);
        // The earliest and latest ten frames: their mean times are 40 s apart.
        EXPECT_NEAR(model->expectedPx, v * 40, 1e-3);
        EXPECT_GT(model->driftPx, 0.5 * model->expectedPx);
        EXPECT_LT(model->driftPx, 1.3 * model->expectedPx);

        // The reference is the average of its frames turned back to t0:
        // closer to the planet at t0 than the plain average of those frames.
        const std::vector<int64_t> referenceFrames(session->ranking.begin(), session->ranking.begin() + 3);
        const std::vector<float> plain =
            session->averageFrames(*session->makeProcessor(3, std::nullopt), referenceFrames, 0, 1, "", goOn).luma;
        std::vector<float> truth = planet.render(0, best.dx, best.dy);
        fennik::test::gaussianBlur(truth, planet.width, planet.height, 0.3);
        EXPECT_LT(discError(session->reference, truth, planet, best), 0.5 * discError(plain, truth, planet, best));

        ASSERT_TRUE(session->derotationNote());
        const std::string note = *session->derotationNote();
        EXPECT_EQ(note.rfind("Derotation: ", 0), 0u) << note;
        EXPECT_NE(note.find(" px Rotation, Polachse "), std::string::npos) << note;
        EXPECT_NE(note.find("° (Wolkenbänder), Drift "), std::string::npos) << note;

        // The stages follow each other with rising fractions: the derotated
        // reference is built after the measurement.
        for (size_t i = 1; i < log.calls.size(); ++i)
            EXPECT_GE(log.calls[i].second, log.calls[i - 1].second) << log.calls[i].first;
        const auto measuring = log.fractions("Derotation messen");
        ASSERT_EQ(measuring.size(), 20u);
        EXPECT_NEAR(measuring.front(), 0.85 + 0.025 / 10, 1e-12);
        EXPECT_NEAR(measuring.back(), 0.9, 1e-12);
        const auto reference = log.fractions("Referenz erstellen");
        ASSERT_EQ(reference.size(), 6u);
        EXPECT_NEAR(reference[2], 0.85, 1e-12);
        EXPECT_NEAR(reference[5], 1.0, 1e-12);
        EXPECT_EQ(log.calls.back(), (std::pair<std::string, double>{"Analyse fertig", 1.0}));
    }
}

TEST_F(DerotationTest, DriftThatDoesNotFitThePeriodGivesNoModel) {
    // Jupiter at its own period over almost ten minutes (30 frames 20 s
    // apart), measured as itself, as Mars (2.5 times slower) and with half
    // its period (twice as fast). The drift measured is the same each time;
    // only for the true period does it lie within half and twice the drift
    // expected.
    RotatingPlanet planet;
    planet.width = 213;
    planet.height = 160;
    planet.cx = 106;
    planet.cy = 80;
    planet.radius = 60;
    planet.polarRadius = 56;
    planet.poleAngle = 70;
    planet.periodHours = 9.9279;
    struct Case {
        std::string name;
        Planet chosen;
        double customHours;
    };
    const Case cases[] = {{"jupiter", Planet::jupiter, 0},
                          {"mars", Planet::mars, 0},
                          {"half", Planet::custom, planet.periodHours / 2}};
    std::optional<DerotationModel> truth;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = rotatingSession(planet, "rate-" + c.name + ".ser", 1, 20);
        session->settings.planet = c.chosen;
        session->settings.rotationPeriodH = c.customHours;
        session->analyze(goOn);
        ASSERT_TRUE(session->analyzed);
        const std::string note = session->derotationNote().value_or("no note");
        if (!truth) {
            truth = session->derotation();
            ASSERT_TRUE(truth) << note;
            EXPECT_TRUE(sameAxis(truth->poleAngle, truth->sign, planet.poleAngle, planet.sign, 3.0))
                << "measured " << truth->poleAngle << "°, sign " << truth->sign;
            EXPECT_EQ(truth->periodHours, 9.9279);
            EXPECT_GT(truth->driftPx, 0.8 * truth->expectedPx);
            EXPECT_LT(truth->driftPx, 1.1 * truth->expectedPx);
            EXPECT_NE(note.find("° (Wolkenbänder), Drift "), std::string::npos) << note;
            continue;
        }
        EXPECT_FALSE(session->derotation()) << note;
        const std::string drift = fixedText(truth->sign * truth->driftPx, 2);
        EXPECT_EQ(note.rfind("Derotation: Drehsinn nicht messbar (Drift " + drift + " px, erwartet ", 0), 0u) << note;
        EXPECT_NE(note.find(" px) – Achse oder Periode prüfen"), std::string::npos) << note;
    }
}

TEST_F(DerotationTest, PoleAxisFromTheFlatteningOfAPlainDisc) {
    // A reference without belts: a uniformly bright flattened disc with its
    // pole at 60°, over the frames of the turning planet.
    RotatingPlanet planet;
    planet.poleAngle = 60;
    auto session = rotatingSession(planet, "flattened.ser");
    session->settings.derotate = false;
    session->analyze(goOn);
    session->settings.derotate = true;
    const FrameMotion best = planetMotion(1)[static_cast<size_t>(session->ranking.front())];
    const double theta = planet.poleAngle * std::numbers::pi / 180;
    for (int y = 0; y < planet.height; ++y)
        for (int x = 0; x < planet.width; ++x) {
            const double u = x - planet.cx - best.dx, v = y - planet.cy - best.dy;
            const double X = (-u * std::sin(theta) + v * std::cos(theta)) / planet.radius;
            const double Y = (u * std::cos(theta) + v * std::sin(theta)) / planet.polarRadius;
            session->reference[static_cast<size_t>(y * planet.width + x)] = X * X + Y * Y <= 1 ? 0.6f : 0.02f;
        }

    auto processor = session->makeProcessor(3, std::nullopt);
    const std::optional<DerotationModel> model = session->estimateDerotation(*processor, goOn);
    ASSERT_TRUE(model) << session->derotationNote().value_or("no note");
    EXPECT_TRUE(sameAxis(model->poleAngle, model->sign, planet.poleAngle, planet.sign, 3.0))
        << "measured " << model->poleAngle << "°, sign " << model->sign;
    EXPECT_NE(session->derotationNote()->find("° (Abplattung), Drift "), std::string::npos) << *session->derotationNote();
    // Measuring publishes nothing by itself.
    EXPECT_FALSE(session->derotation());
}

TEST_F(DerotationTest, PoleAngleGivenByHandIsNamedAndRounded) {
    struct Case {
        std::string language;
        std::string expected;
    };
    const Case cases[] = {{"de", "px Rotation, Polachse 70° (von Hand), Drift "},
                          {"en", "px rotation, pole axis 70° (manual), drift "}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language);
        DefaultsStore::shared().set("appLanguage", c.language);
        RotatingPlanet planet;
        planet.poleAngle = 70;
        auto session = rotatingSession(planet, "manual-" + c.language + ".ser");
        session->settings.derotPoleAngle = 69.6;
        session->analyze(goOn);
        ASSERT_TRUE(session->derotation()) << session->derotationNote().value_or("no note");
        EXPECT_EQ(session->derotation()->poleAngle, 69.6f);
        EXPECT_EQ(session->derotation()->sign, 1.0f);
        EXPECT_NE(session->derotationNote()->find(c.expected), std::string::npos) << *session->derotationNote();
    }
}

TEST_F(DerotationTest, RepeatedAnalysisMeasuresFramesAsCaptured) {
    RotatingPlanet planet;
    planet.poleAngle = 70;
    auto session = rotatingSession(planet, "again.ser");
    session->analyze(goOn);
    const std::optional<DerotationModel> first = session->derotation();
    ASSERT_TRUE(first);
    const std::vector<float> reference = session->reference;
    // Frames loaded with the earlier model would show almost no drift.
    session->analyze(goOn);
    EXPECT_EQ(session->derotation(), first) << session->derotationNote().value_or("no note");
    EXPECT_EQ(session->reference, reference);
}

TEST_F(DerotationTest, ModelIsPublishedOnlyWhenTheMeasurementEndsAndRestoredOnCancel) {
    RotatingPlanet planet;
    planet.poleAngle = 70;
    auto session = rotatingSession(planet, "cancel.ser");
    session->analyze(goOn);
    ASSERT_TRUE(session->derotation());
    const std::optional<DerotationModel> measured = session->derotation();

    DerotationModel earlier;
    earlier.R = 12;
    earlier.periodHours = 9.9279;
    struct Case {
        std::string stage;
        double from;
    };
    const Case cases[] = {{"Derotation messen", 0.0}, {"Referenz erstellen", 0.9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stage);
        session->setDerotation(earlier);
        session->setDerotationNote("earlier");
        const std::vector<float> reference = session->reference;
        ProgressLog log;
        log.stopAt = c.stage;
        log.stopFrom = c.from + 1e-9;
        std::vector<std::pair<double, std::optional<DerotationModel>>> seen;
        log.onCall = [&](const std::string& stage, double fraction) {
            if (stage == "Derotation messen" || (stage == "Referenz erstellen" && fraction > 0.9))
                seen.emplace_back(fraction, session->derotation());
        };
        EXPECT_THROW(session->analyze(log.callback()), CancellationError);
        ASSERT_FALSE(seen.empty());
        for (const auto& [fraction, model] : seen) {
            if (fraction <= 0.9) {
                EXPECT_FALSE(model) << fraction; // while measuring, nothing is in force
            } else {
                EXPECT_EQ(model, measured) << fraction;
            }
        }
        EXPECT_EQ(session->derotation(), earlier);
        EXPECT_EQ(session->derotationNote(), "earlier");
        EXPECT_EQ(session->reference, reference);
        EXPECT_TRUE(session->analyzed);
    }
}

// MARK: Derotating loaders

TEST_F(DerotationTest, LoadersTurnFramesOfTheRangeBackAndLeaveOthersAsCaptured) {
    RotatingPlanet planet;
    planet.poleAngle = 70;
    const auto motion = planetMotion(1);
    auto session = rotatingSession(planet, "range.ser");
    session->settings.firstFrame = 3;
    session->settings.lastFrame = 26;
    session->analyze(goOn);
    const std::optional<DerotationModel> model = session->derotationInForce();
    ASSERT_TRUE(model) << session->derotationNote().value_or("no note");

    // Outside the analysed range frames load as captured.
    for (int frame : {0, 2, 27, 29}) EXPECT_EQ(session->framePlanar(frame), asCaptured(*session, frame)) << frame;

    // Inside it a frame far from t0 shows the planet close to how it looked
    // at t0 (at its own offset and blur), much closer than as captured.
    const double t0 = unixSeconds(model->t0) - start;
    for (int frame : {3, 26}) {
        SCOPED_TRACE(frame);
        const FrameMotion& m = motion[static_cast<size_t>(frame)];
        std::vector<float> truth = planet.render(t0, m.dx, m.dy);
        fennik::test::gaussianBlur(truth, planet.width, planet.height, m.blur);
        const double turned = discError(session->framePlanar(frame), truth, planet, m);
        const double captured = discError(asCaptured(*session, frame), truth, planet, m);
        EXPECT_LT(turned, 0.3 * captured) << "turned " << turned << ", captured " << captured;
    }

    // Switching derotation off loads every frame as captured.
    session->settings.derotate = false;
    EXPECT_EQ(session->framePlanar(26), asCaptured(*session, 26));
}

TEST_F(DerotationTest, ProviderTurnsByTheFrameTimeAndMovesTheCentreWithTheShift) {
    auto session = open(constantFrames(96, 64, {0, 10, 20, 30, 40, 50}), "provider.ser");
    session->frameIndices = {2, 3, 4};
    session->shifts = {{1.0f, 2.0f}, {-3.0f, 0.5f}, {0.0f, 0.0f}};

    struct Case {
        float sign;
        float poleAngle;
        float subEarthLat;
    };
    const Case cases[] = {{1, 30, 20}, {-1, -75, -10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "sign " << c.sign);
        DerotationModel model;
        model.cx = 50;
        model.cy = 40;
        model.R = 30;
        model.Rp = 28;
        model.poleAngle = c.poleAngle;
        model.sign = c.sign;
        model.periodHours = 2;
        model.subEarthLat = c.subEarthLat;
        model.t0 = dateFromUnixSeconds(start + 25);
        session->setDerotation(model);

        auto processor = session->makeProcessor(1, std::nullopt);
        processor->setDerotation([](int) { return std::optional<DerotGPUParams>(DerotGPUParams{}); });
        session->attachDerotation(*processor, model);
        const FrameProcessor::DerotationProvider& provider = processor->derotation();
        ASSERT_TRUE(provider);

        // Frames outside the range have no derotation.
        for (int frame : {-1, 0, 1, 5, 6}) EXPECT_FALSE(provider(frame)) << frame;

        const float theta = c.poleAngle * 3.1415925f / 180, beta = c.subEarthLat * 3.1415925f / 180;
        for (int position = 0; position < 3; ++position) {
            SCOPED_TRACE(position);
            const int frame = 2 + position;
            const std::optional<DerotGPUParams> p = provider(frame);
            ASSERT_TRUE(p);
            EXPECT_FLOAT_EQ(p->cx, 50 + session->shifts[static_cast<size_t>(position)].x);
            EXPECT_FLOAT_EQ(p->cy, 40 + session->shifts[static_cast<size_t>(position)].y);
            EXPECT_EQ(p->R, 30.0f);
            EXPECT_EQ(p->Rp, 28.0f);
            EXPECT_FLOAT_EQ(p->ex.x, -std::sin(theta));
            EXPECT_FLOAT_EQ(p->ex.y, std::cos(theta));
            EXPECT_FLOAT_EQ(p->ey.x, std::cos(theta));
            EXPECT_FLOAT_EQ(p->ey.y, std::sin(theta));
            EXPECT_EQ(p->pole.x, 0.0f);
            EXPECT_FLOAT_EQ(p->pole.y, std::cos(beta));
            EXPECT_FLOAT_EQ(p->pole.z, std::sin(beta));
            // Frame times 20, 30, 40 s against t0 at 25 s; one turn in 2 h.
            const double omega = c.sign * 2 * std::numbers::pi * (10.0 * frame - 25) / 7200;
            EXPECT_NEAR(p->cosA, std::cos(omega), 1e-6);
            EXPECT_NEAR(p->sinA, std::sin(omega), 1e-6);
            EXPECT_EQ(p->width, 96u);
            EXPECT_EQ(p->height, 64u);
            EXPECT_EQ(p->channels, 1u);
        }
        // The earliest frame turns against the sense of rotation.
        EXPECT_EQ(provider(2)->sinA < 0, c.sign > 0);
    }

    // The provider keeps the shifts it was made with.
    const auto before = session->makeProcessor(1, session->derotation());
    session->shifts = {{9.0f, 9.0f}, {9.0f, 9.0f}, {9.0f, 9.0f}};
    EXPECT_FLOAT_EQ(before->derotation()(2)->cx, 50 + 1.0f);

    // Without an analysed range, or without time stamps, nothing is installed.
    session->frameIndices.clear();
    session->shifts.clear();
    session->setDerotation(session->derotation());
    auto noRange = session->makeProcessor(1, std::nullopt);
    session->attachDerotation(*noRange, *session->derotation());
    EXPECT_FALSE(noRange->derotation());

    SyntheticCapture untimed;
    untimed.width = 32;
    untimed.height = 24;
    untimed.addConstantFrames(4, 50);
    auto noStamps = open(untimed, "untimed.ser");
    noStamps->frameIndices = {0, 1, 2, 3};
    noStamps->shifts.assign(4, {});
    noStamps->setDerotation(DerotationModel{});
    auto noTimes = noStamps->makeProcessor(1, std::nullopt);
    noStamps->attachDerotation(*noTimes, DerotationModel{});
    EXPECT_FALSE(noTimes->derotation());
}

// MARK: Edge cases of the measurement

TEST_F(DerotationTest, ReasonsForNotDerotating) {
    const std::string noStamps =
        "Derotation braucht Zeitstempel je Frame (SER mit Zeitstempeln oder Bilder mit DATE-OBS)";
    const std::string noDisc = "Derotation: Planetenscheibe nicht gefunden";
    const std::string noAxis = "Derotation: Polachse nicht erkennbar – bitte den Winkel von Hand angeben";
    const std::string badPeriod = "Derotation: ungültige Rotationsperiode";
    const auto notNeeded = [](const std::string& px) {
        return "Derotation nicht nötig: nur " + px + " px Rotation während der Aufnahme";
    };
    const std::string flatDrift = "Derotation: Drehsinn nicht messbar (Drift 0.00 px, erwartet 0.00 px) – Achse oder "
                                  "Periode prüfen";

    struct Case {
        std::string name;
        SyntheticCapture capture;
        std::vector<float> reference;
        std::function<void(FennikSession&)> adjust;
        std::optional<std::string> note; // nothing: no note
    };
    const auto none = [](FennikSession&) {};
    const auto period = [](double hours) {
        return [hours](FennikSession& s) { s.settings.rotationPeriodH = hours; };
    };
    const auto jupiter = [](FennikSession& s) { s.settings.planet = Planet::jupiter; };
    SyntheticCapture untimed = constantFrames(64, 64, {});
    untimed.addConstantFrames(3, 60);
    SyntheticCapture gap = constantFrames(64, 64, {0, 10, 20});
    gap.timestamps[1] = 0; // a zero tick: one time stamp fewer than frames
    const std::vector<float> disc20 = disc(64, 64, 32, 32, 20);
    const std::vector<Case> cases = {
        {"untimed", untimed, disc20, none, noStamps},
        {"gap", gap, disc20, none, noStamps},
        {"black", constantFrames(64, 64, {0, 10}), std::vector<float>(64 * 64, 0.0f), none, noDisc},
        // Semi-major axis exactly 8 px: no disc; just above: measured, and
        // over 10 s a disc of 8 px turns too little.
        {"a8", constantFrames(64, 64, {0, 10}), eightPixelBar(64, 64, false), none, noDisc},
        {"a8plus", constantFrames(64, 64, {0, 10}), eightPixelBar(64, 64, true), none, notNeeded("0.14")},
        {"round", constantFrames(64, 64, {0, 10}), disc20,
         [](FennikSession& s) { s.settings.derotPoleAngle.reset(); }, noAxis},
        {"p0.5", constantFrames(64, 64, {0, 1}), disc20, period(0.5), badPeriod},
        {"p0.51", constantFrames(64, 64, {0, 1}), disc20, period(0.51), notNeeded("0.07")},
        // A Jupiter disc of a = 100 px turns 0.18 px in 10 s: not needed;
        // over 60 s (1.05 px) the measurement goes on to the drift, which
        // for two like frames is nothing.
        {"jupiter10", constantFrames(256, 256, {0, 10}), disc(256, 256, 128, 128, 100), jupiter, notNeeded("0.18")},
        {"jupiter60", constantFrames(256, 256, {0, 60}), disc(256, 256, 128, 128, 100), jupiter, flatDrift},
        {"no usable frame", constantFrames(64, 64, {0, 10}), disc20,
         [](FennikSession& s) { s.excluded = {0, 1}; }, std::nullopt},
        // A frame smaller than the drift window (32 px) cannot be measured.
        {"tiny", constantFrames(24, 24, {0, 60}), disc(24, 24, 12, 12, 10), none, noDisc},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto session = prepared(c.capture, c.name + ".ser", c.reference);
        c.adjust(*session);
        auto processor = session->makeProcessor(1, std::nullopt);
        EXPECT_FALSE(session->estimateDerotation(*processor, goOn));
        EXPECT_EQ(session->derotationNote(), c.note);
        EXPECT_FALSE(session->derotation());
    }
}

TEST_F(DerotationTest, DriftWindowSize) {
    struct Case {
        float a;
        int64_t width, height;
        int64_t n;
    };
    const Case cases[] = {
        {40, 160, 120, 32},   // Int(56) < 64
        {45.8f, 640, 480, 64}, // Int(64.12)
        {100, 640, 480, 128}, {400, 640, 480, 256}, {400, 1024, 1024, 512}, {1000, 2048, 2048, 512},
        {100, 60, 200, 32},   // even 64 exceeds the smaller side
        {100, 100, 200, 64},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FennikSession::driftWindowSize(c.a, c.width, c.height), c.n)
            << c.a << " on " << c.width << "×" << c.height;
}

TEST_F(DerotationTest, EarlyAndLateGroupsAreTheBestOfTheFirstAndLastThird) {
    struct Case {
        int usable;
        size_t candidates;
        size_t averaged;
    };
    const Case cases[] = {{20, 6, 6}, {100, 33, 10}, {5, 3, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.usable);
        // Two more frames than usable, excluded; time stamps out of frame
        // order, the ranking shuffled.
        const int frames = c.usable + 2;
        std::vector<double> times;
        for (int i = 0; i < frames; ++i) times.push_back(10.0 * ((i * 5) % frames));
        // An SER whose times go back has none, so the reader gives them as
        // an image folder can: in another order than its frames.
        std::vector<Date> dates;
        for (double t : times) dates.push_back(dateFromUnixSeconds(start + t));
        FennikSession::setSourceFactory("logged", [dates](const fs::path& path) -> std::shared_ptr<FrameSource> {
            return std::make_shared<LoggingSource>(std::make_shared<SERFile>(path), dates);
        });
        std::vector<int64_t> ranking(static_cast<size_t>(frames));
        std::iota(ranking.begin(), ranking.end(), 0);
        std::shuffle(ranking.begin(), ranking.end(), std::mt19937(static_cast<uint32_t>(frames)));
        auto session =
            prepared(constantFrames(64, 64, times), "groups" + std::to_string(frames) + ".logged", disc(64, 64, 32, 32, 20),
                     ranking);
        session->excluded = {ranking[3]};
        session->autoExcluded = {ranking[frames - 1]};
        auto& source = dynamic_cast<LoggingSource&>(*session->ser);
        auto processor = session->makeProcessor(1, std::nullopt);
        source.takeReads();
        ProgressLog log;
        session->estimateDerotation(*processor, log.callback());

        // The usable positions by time, and each position's rank.
        std::vector<int64_t> byTime = session->usable();
        ASSERT_EQ(byTime.size(), static_cast<size_t>(c.usable));
        std::sort(byTime.begin(), byTime.end(),
                  [&](int64_t a, int64_t b) { return times[static_cast<size_t>(a)] < times[static_cast<size_t>(b)]; });
        std::vector<size_t> rank(static_cast<size_t>(frames));
        for (size_t r = 0; r < ranking.size(); ++r) rank[static_cast<size_t>(ranking[r])] = r;

        const std::vector<int> reads = source.takeReads();
        ASSERT_EQ(reads.size(), 2 * c.averaged);
        const std::vector<int64_t> earliest(byTime.begin(), byTime.begin() + static_cast<ptrdiff_t>(c.candidates));
        const std::vector<int64_t> latest(byTime.end() - static_cast<ptrdiff_t>(c.candidates), byTime.end());
        for (int half = 0; half < 2; ++half) {
            SCOPED_TRACE(half == 0 ? "early" : "late");
            const std::vector<int64_t>& candidates = half == 0 ? earliest : latest;
            const std::vector<int64_t> group(reads.begin() + static_cast<ptrdiff_t>(half * c.averaged),
                                             reads.begin() + static_cast<ptrdiff_t>((half + 1) * c.averaged));
            // Averaged best first; every candidate left out ranks below all
            // averaged ones.
            for (size_t i = 0; i < group.size(); ++i) {
                EXPECT_NE(std::find(candidates.begin(), candidates.end(), group[i]), candidates.end()) << group[i];
                if (i > 0) {
                    EXPECT_LT(rank[static_cast<size_t>(group[i - 1])], rank[static_cast<size_t>(group[i])]);
                }
            }
            for (int64_t left : candidates) {
                if (std::find(group.begin(), group.end(), left) == group.end()) {
                    EXPECT_GT(rank[static_cast<size_t>(left)], rank[static_cast<size_t>(group.back())]) << left;
                }
            }
        }
        if (c.usable == 5) {
            // Three of five each: the middle one in both.
            std::set<int64_t> both;
            for (int64_t p : earliest)
                if (std::find(latest.begin(), latest.end(), p) != latest.end()) both.insert(p);
            EXPECT_EQ(both, (std::set<int64_t>{byTime[2]}));
        }

        const auto measuring = log.fractions("Derotation messen");
        ASSERT_EQ(measuring.size(), 2 * c.averaged);
        EXPECT_NEAR(measuring[c.averaged - 1], 0.875, 1e-12);
        EXPECT_NEAR(measuring.back(), 0.9, 1e-12);
    }
}

TEST_F(DerotationTest, CancellingTheAveragesThrows) {
    auto session = prepared(constantFrames(64, 64, {0, 10, 20, 30}), "cancel-average.ser", disc(64, 64, 32, 32, 20));
    session->setDerotationNote("earlier");
    auto processor = session->makeProcessor(1, std::nullopt);
    ProgressLog log;
    log.stopAt = "Derotation messen";
    log.stopFrom = 0.88;
    EXPECT_THROW(session->estimateDerotation(*processor, log.callback()), CancellationError);
    EXPECT_EQ(session->derotationNote(), "earlier");
}

// MARK: Stacking

// The gradient energy of an image along the equator over the inner disc:
// higher when the features the rotation carries along it are sharper (the
// belts, which run along it, add nothing).
double gradientEnergy(const std::vector<float>& image, const RotatingPlanet& planet, const FrameMotion& offset) {
    double sum = 0;
    const int W = planet.width;
    const double theta = planet.poleAngle * std::numbers::pi / 180;
    const double ex = -std::sin(theta), ey = std::cos(theta);
    for (int y = 1; y < planet.height - 1; ++y)
        for (int x = 1; x < W - 1; ++x) {
            const double u = x - planet.cx - offset.dx, v = y - planet.cy - offset.dy;
            if (u * u + v * v > std::pow(0.8 * planet.polarRadius, 2)) continue;
            const size_t i = static_cast<size_t>(y * W + x);
            const size_t row = static_cast<size_t>(W);
            const double gx = image[i + 1] - image[i - 1], gy = image[i + row] - image[i - row];
            const double along = gx * ex + gy * ey;
            sum += along * along;
        }
    return sum;
}

TEST_F(DerotationTest, DerotatedStackIsSharperThanTheOneWithout) {
    // A fast turn (0.6 h): over the capture the features move by more than
    // the local alignment of the default points can follow.
    RotatingPlanet planet;
    planet.poleAngle = 70;
    planet.periodHours = 0.6;
    std::vector<StackResult> stacks;
    std::vector<FrameMotion> bests;
    for (bool derotate : {true, false}) {
        auto session = rotatingSession(planet, derotate ? "stack-derotated.ser" : "stack-plain.ser");
        session->settings.derotate = derotate;
        session->settings.autoCrop = false;
        session->settings.stackPercents = {100};
        session->analyze(goOn);
        ASSERT_EQ(session->derotation().has_value(), derotate);
        stacks.push_back(session->stack(goOn).at(0));
        bests.push_back(planetMotion(1)[static_cast<size_t>(session->ranking.front())]);
    }
    // Both stacks lie on the same best frame; the derotated one shows the
    // planet as at t0 (the middle of the capture).
    ASSERT_EQ(bests[0].dx, bests[1].dx);
    const FrameMotion best = bests[0];
    const double sharpTurned = gradientEnergy(stacks[0].data(), planet, best);
    const double sharpPlain = gradientEnergy(stacks[1].data(), planet, best);
    EXPECT_GT(sharpTurned, 1.08 * sharpPlain);
    std::vector<float> truth = planet.render(0, best.dx, best.dy);
    fennik::test::gaussianBlur(truth, planet.width, planet.height, 0.7);
    EXPECT_LT(discError(stacks[0].data(), truth, planet, best), 0.6 * discError(stacks[1].data(), truth, planet, best));
}

} // namespace
