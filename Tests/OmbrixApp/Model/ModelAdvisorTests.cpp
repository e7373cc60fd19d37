// The assistant's actions: consent per provider, the request's configuration
// and preview, refusals, late answers, errors, quitting, and applying a
// proposal. The provider is the fake advisor client; the captures are the
// runner tests' little planets, analysed through the model.

#include "Support/App/RunTest.hpp"
#include "Support/PNGReadBack.hpp"

#include "Basics/FennikError.hpp"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fennik::test {
namespace {

using SettingsAdvisor::Provider;

class ModelAdvisor : public RunTest {
protected:
    FakeAdvisor& advisor() { return *fakes.advisor; }

    // Opens the capture, analyses it with the quick settings (points of 32)
    // and waits for the end.
    void openAnalysed(const std::filesystem::path& capture) {
        model->open(capture);
        useQuickSettings();
        model->analyze();
        ASSERT_TRUE(waitUntilIdle());
        ASSERT_TRUE(model->session()->analyzed);
    }

    bool waitForAnswer() {
        return processEventsUntil([&] { return !model->aiBusy(); });
    }

    // One request from the button to its answer.
    void askAndWait() {
        model->optimizeWithAI(false);
        ASSERT_TRUE(model->aiBusy());
        ASSERT_TRUE(waitForAnswer());
    }

    // The provider answers `text` on top of the settings it was sent.
    void answerWith(std::string text) {
        advisor().setAnswer([text](const FakeAdvisor::Request& request) {
            return SettingsAdvisor::parse(text, request.summary.current);
        });
    }
};

TEST_F(ModelAdvisor, TheLocalProviderIsNeverAskedForConsentNorSentAKey) {
    openAnalysed(planet("planet.ser"));
    advisor().setKey(Provider::local, "stored-for-local");
    model->optimizeWithAI(false);
    EXPECT_FALSE(model->aiConsentPending());
    EXPECT_TRUE(model->aiBusy());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->message().toStdString(), "KI analysiert die Messwerte (Lokal (LM Studio, Ollama …)) …");
    ASSERT_TRUE(waitForAnswer());

    ASSERT_EQ(advisor().requests().size(), 1u);
    const FakeAdvisor::Request request = advisor().requests().front();
    EXPECT_EQ(request.config.provider, Provider::local);
    EXPECT_EQ(request.config.apiKey, std::nullopt);
    EXPECT_TRUE(advisor().keyLookups().empty());
    EXPECT_EQ(request.config.endpoint, "http://localhost:1234/v1");
    EXPECT_EQ(request.language, "German");
    EXPECT_EQ(model->aiPrefs()->consentedRaw(), "");

    ASSERT_TRUE(model->aiProposal());
    EXPECT_EQ(model->aiProposal()->settings.apSize, 48);
    EXPECT_EQ(model->message().toStdString(), "KI-Vorschlag erhalten");
    model->dismissAIProposal();
    EXPECT_FALSE(model->aiProposal());
}

TEST_F(ModelAdvisor, ACloudProviderIsAskedOnceAndGetsItsKey) {
    openAnalysed(planet("planet.ser"));
    model->aiPrefs()->setProviderRaw("openai");
    model->aiPrefs()->setEndpoint(Provider::openai, "https://llm.example/v1");
    model->aiPrefs()->setModel(Provider::openai, "some-model");
    advisor().setKey(Provider::openai, "sk-openai");

    model->optimizeWithAI(false);
    EXPECT_TRUE(model->aiConsentPending());
    EXPECT_EQ(model->aiConsentProvider(), Provider::openai);
    EXPECT_FALSE(model->aiBusy());
    EXPECT_TRUE(advisor().requests().empty());

    model->optimizeWithAI(true);
    EXPECT_FALSE(model->aiConsentPending());
    EXPECT_EQ(model->aiPrefs()->consentedRaw(), "openai");
    ASSERT_TRUE(model->aiBusy());
    ASSERT_TRUE(waitForAnswer());
    ASSERT_EQ(advisor().requests().size(), 1u);
    const SettingsAdvisor::Config config = advisor().requests().front().config;
    EXPECT_EQ(config.provider, Provider::openai);
    EXPECT_EQ(config.endpoint, "https://llm.example/v1");
    EXPECT_EQ(config.model, "some-model");
    EXPECT_EQ(config.apiKey, "sk-openai");

    // Agreed once: the next request goes at once, and the consent is not
    // stored twice.
    model->dismissAIProposal();
    askAndWait();
    EXPECT_FALSE(model->aiConsentPending());
    EXPECT_EQ(advisor().requests().size(), 2u);
    EXPECT_EQ(model->aiPrefs()->consentedRaw(), "openai");
}

TEST_F(ModelAdvisor, AgreementCountsOnlyForTheProviderTheQuestionNamed) {
    openAnalysed(planet("planet.ser"));
    model->aiPrefs()->setProviderRaw("openai");
    model->optimizeWithAI(false);
    ASSERT_TRUE(model->aiConsentPending());

    // The provider changes while the question is open: agreeing to OpenAI
    // sends nothing to Anthropic, it asks about Anthropic.
    model->aiPrefs()->setProviderRaw("anthropic");
    QSignalSpy pending(model.get(), &AppModel::aiConsentPendingChanged);
    model->optimizeWithAI(true);
    EXPECT_TRUE(model->aiConsentPending());
    EXPECT_GE(pending.count(), 2); // closed and opened again, so the window shows the new title
    EXPECT_EQ(model->aiConsentProvider(), Provider::anthropic);
    EXPECT_FALSE(model->aiPrefs()->consented(Provider::openai));
    EXPECT_FALSE(model->aiPrefs()->consented(Provider::anthropic));
    EXPECT_TRUE(advisor().requests().empty());

    // Cancelled, then "agreed" without an open question: still asks first.
    model->dismissAIConsent();
    EXPECT_FALSE(model->aiConsentPending());
    model->optimizeWithAI(true);
    EXPECT_TRUE(model->aiConsentPending());
    EXPECT_TRUE(advisor().requests().empty());

    advisor().setKey(Provider::anthropic, "sk-ant");
    model->optimizeWithAI(true);
    EXPECT_FALSE(model->aiConsentPending());
    ASSERT_TRUE(waitForAnswer());
    ASSERT_EQ(advisor().requests().size(), 1u);
    EXPECT_EQ(advisor().requests().front().config.provider, Provider::anthropic);
    EXPECT_EQ(advisor().requests().front().config.apiKey, "sk-ant");
    EXPECT_EQ(model->aiPrefs()->consentedRaw(), "anthropic");
}

TEST_F(ModelAdvisor, ThePreviewGoesOnlyWhenAllowedAndIsAtMost512PixelsLong) {
    // Longer than 512 pixels, so the preview must be reduced.
    std::vector<FrameMotion> motion;
    for (int i = 0; i < 4; ++i) motion.push_back({0.5 * i, -0.5 * i, 0.3 + 0.2 * i});
    openAnalysed(writeCapture(planetCapture(700, 140, 50, motion, 3), "wide.ser"));

    for (bool allowed : {false, true}) {
        SCOPED_TRACE(allowed);
        model->aiPrefs()->setSendPreview(allowed);
        model->dismissAIProposal();
        askAndWait();
        const SettingsAdvisor::Config config = advisor().requests().back().config;
        if (!allowed) {
            EXPECT_FALSE(config.previewPNG);
            continue;
        }
        ASSERT_TRUE(config.previewPNG);
        const PNGReadBack png = decodePNG(*config.previewPNG);
        ASSERT_TRUE(png.ok);
        EXPECT_LE(std::max(png.width, png.height), 512u);
        EXPECT_GE(png.width, 256u);
        EXPECT_EQ(png.width / png.height, 700u / 140u);
    }
}

TEST_F(ModelAdvisor, NothingIsSentWithoutAnAnalysedCaptureOrWhileSomethingRuns) {
    model->optimizeWithAI(false); // no capture
    model->open(planet("fresh.ser"));
    model->optimizeWithAI(false); // not analysed
    EXPECT_TRUE(advisor().requests().empty());
    EXPECT_FALSE(model->aiBusy());

    // An analysis holds the capture.
    latch();
    openAnalysed(planet("held.latched"));
    startHeldAnalysis();
    ASSERT_TRUE(model->sessionInUse());
    const QString message = model->message();
    model->optimizeWithAI(false);
    model->aiPrefs()->setProviderRaw("openai");
    model->optimizeWithAI(false);
    EXPECT_FALSE(model->aiBusy());
    EXPECT_FALSE(model->aiConsentPending());
    EXPECT_EQ(model->message(), message);
    latch().release();
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_TRUE(advisor().requests().empty());

    // A request already running.
    model->aiPrefs()->setProviderRaw("local");
    advisor().hold();
    model->optimizeWithAI(false);
    ASSERT_TRUE(advisor().waitForRequests(1));
    model->optimizeWithAI(false);
    advisor().release();
    ASSERT_TRUE(waitForAnswer());
    EXPECT_EQ(advisor().requests().size(), 1u);
}

TEST_F(ModelAdvisor, TheRequestCarriesTheModelsSettingsAndLeavesTheSessionAlone) {
    openAnalysed(planet("planet.ser"));
    const SessionRef session = model->session();
    StackSettings edited = model->settings();
    edited.apSize = 40;
    edited.sigmaClip = 2.5f;
    model->setSettings(edited);
    // The new size has placed the analysis's grid again; the request itself
    // writes nothing.
    const StackSettings analysed = session->settings;
    const APList points = session->aps;

    askAndWait();
    ASSERT_EQ(advisor().requests().size(), 1u);
    const SettingsAdvisor::Summary summary = advisor().requests().front().summary;
    EXPECT_EQ(summary.current, edited);
    EXPECT_EQ(summary.width, 96);
    EXPECT_EQ(summary.currentAPCount, int64_t(points.size()));
    EXPECT_EQ(session->settings, analysed);
    EXPECT_EQ(session->aps, points);
    EXPECT_TRUE(session->analyzed);
    EXPECT_EQ(model->settings(), edited);
}

TEST_F(ModelAdvisor, AnAnswerForACaptureNoLongerOpenIsDropped) {
    openAnalysed(planet("first.ser"));
    advisor().hold();
    model->optimizeWithAI(false);
    ASSERT_TRUE(advisor().waitForRequests(1));
    model->open(planet("second.ser", 6, 2));
    const QString opened = model->message();
    advisor().release();
    ASSERT_TRUE(waitForAnswer());
    EXPECT_FALSE(model->aiProposal());
    EXPECT_EQ(model->message(), opened);
}

// Opening another capture cancels the running request through its client's
// cancel flag: the button is free at once, not when the old answer arrives.
TEST_F(ModelAdvisor, OpeningAnotherCaptureCancelsTheRunningRequest) {
    openAnalysed(planet("first.ser"));
    advisor().hold();
    model->optimizeWithAI(false);
    ASSERT_TRUE(advisor().waitForRequests(1));
    ASSERT_TRUE(model->aiBusy());
    openAnalysed(planet("second.ser", 6, 2));
    EXPECT_FALSE(model->aiBusy());
    ASSERT_TRUE(processEventsUntil([&] { return advisor().sawCancel(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(model->aiBusy());

    // A request for the capture now open goes out and is answered, and the
    // cancelled one leaves no trace.
    advisor().release();
    askAndWait();
    EXPECT_EQ(advisor().requests().size(), 2u);
    ASSERT_TRUE(model->aiProposal());
    EXPECT_EQ(model->message(), QString::fromStdString(L("KI-Vorschlag erhalten")));
}

TEST_F(ModelAdvisor, AFailedRequestShowsTheErrorWithoutTheKey) {
    L10n::setOverride(L10n::Language::en);
    openAnalysed(planet("planet.ser"));
    model->aiPrefs()->setProviderRaw("anthropic");
    model->aiPrefs()->consent(Provider::anthropic);
    advisor().setKey(Provider::anthropic, "sk-secret-123");
    // A server that echoes the key it got.
    advisor().setAnswer([](const FakeAdvisor::Request& request) -> SettingsAdvisor::Proposal {
        throw FennikError("AI request failed (HTTP 401): invalid key " + request.config.apiKey.value_or(""));
    });
    askAndWait();
    EXPECT_FALSE(model->aiProposal());
    EXPECT_EQ(advisor().requests().front().language, "English");
    EXPECT_EQ(model->message().toStdString(), "Error: AI request failed (HTTP 401): invalid key ***");

    // A keyring that cannot be reached ends the request before anything is sent.
    advisor().failKeyLookups("Keyring not available: no answer");
    askAndWait();
    EXPECT_EQ(advisor().requests().size(), 1u);
    EXPECT_EQ(model->message().toStdString(), "Error: Keyring not available: no answer");
}

TEST_F(ModelAdvisor, QuittingCancelsARunningRequestAndWaitsForIt) {
    openAnalysed(planet("planet.ser"));
    advisor().hold();
    model->optimizeWithAI(false);
    ASSERT_TRUE(advisor().waitForRequests(1));
    model.reset();
    EXPECT_TRUE(advisor().sawCancel());
    QCoreApplication::processEvents();
}

// ---- applying a proposal ----

TEST_F(ModelAdvisor, AnAPSizeProposalPlacesTheGridAgainAndKeepsTheRest) {
    openAnalysed(planet("planet.ser"));
    const APList before = model->aps();
    // Edits while the request runs, of fields it may not propose and of one
    // it could but leaves alone; the answer tries to set some of them too.
    advisor().hold();
    answerWith(R"({"settings": {"apSize": 48, "outputFormats": ["bmp8"], "firstFrame": 2, "whiteBalance": "auto",
                  "derotate": true}})");
    model->optimizeWithAI(false);
    ASSERT_TRUE(advisor().waitForRequests(1));
    StackSettings edited = model->settings();
    edited.outputFormats = {OutputFormat::png16, OutputFormat::tiff32};
    edited.firstFrame = 1;
    edited.lastFrame = 6;
    edited.whiteBalance = WhiteBalanceMode::manual;
    edited.wbRed = 1.4f;
    edited.pixfrac = 0.5f;
    edited.sigmaClip = 2.0f;
    model->setSettings(edited);
    advisor().release();
    ASSERT_TRUE(waitForAnswer());
    ASSERT_TRUE(model->aiProposal());
    ASSERT_FALSE(model->aiProposal()->needsReanalysis);

    model->applyAIProposal(*model->aiProposal());
    StackSettings expected = edited;
    expected.apSize = 48;
    EXPECT_EQ(model->settings(), expected);
    EXPECT_FALSE(model->aiProposal());
    EXPECT_FALSE(model->busy());
    const SessionRef session = model->session();
    EXPECT_EQ(session->settings.apSize, 48);
    EXPECT_EQ(model->aps(), session->aps);
    EXPECT_FALSE(model->aps().empty());
    EXPECT_NE(model->aps(), before);
}

TEST_F(ModelAdvisor, AProposalThatAffectsTheAnalysisRunsItAgain) {
    openAnalysed(planet("planet.ser"));
    answerWith(R"({"settings": {"referencePercent": 20}})");
    askAndWait();
    ASSERT_TRUE(model->aiProposal());
    ASSERT_TRUE(model->aiProposal()->needsReanalysis);
    model->applyAIProposal(*model->aiProposal());
    EXPECT_TRUE(model->busy());
    EXPECT_EQ(model->stage().toStdString(), "Analyse");
    ASSERT_TRUE(waitUntilIdle());
    EXPECT_EQ(model->session()->settings.referencePercent, 20.0);
    EXPECT_TRUE(model->session()->analyzed);
    EXPECT_EQ(model->message().toStdString(), "Analyse fertig in 0.0 s");
}

TEST_F(ModelAdvisor, WhileARunHoldsTheCaptureApplyingChangesOnlyTheSettings) {
    struct Case {
        const char* answer;
        bool reanalysis;
    };
    for (const Case& c : {Case{R"({"settings": {"apSize": 48}})", false},
                          Case{R"({"settings": {"noiseRobust": 2}})", true}}) {
        SCOPED_TRACE(c.answer);
        latch();
        openAnalysed(planet("held.latched"));
        answerWith(c.answer);
        askAndWait();
        ASSERT_TRUE(model->aiProposal());
        ASSERT_EQ(model->aiProposal()->needsReanalysis, c.reanalysis);
        const SettingsAdvisor::Proposal proposal = *model->aiProposal();

        startHeldAnalysis();
        const SessionRef session = model->session();
        const StackSettings running = session->settings;
        const APList points = model->aps();
        QSignalSpy busy(model.get(), &AppModel::busyChanged);
        model->applyAIProposal(proposal);
        EXPECT_EQ(model->settings(), proposal.settings);
        EXPECT_FALSE(model->aiProposal());
        EXPECT_EQ(model->aps(), points);

        latch().release();
        ASSERT_TRUE(waitUntilIdle());
        // Only the held run's end: nothing started after it.
        EXPECT_EQ(busy.count(), 1);
        EXPECT_EQ(session->settings, running);
        reader.reset();
    }
}

} // namespace
} // namespace fennik::test
