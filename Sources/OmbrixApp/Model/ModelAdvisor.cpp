// The assistant: the consent question before the first request to a cloud
// provider, the request's configuration from the stored preferences, a small
// preview of the reference, the request on a worker thread, and applying an
// accepted proposal.
//
// Everything that reads the session (the measurements, the preview) happens
// on the main thread before the worker starts, and only while no run holds
// the session; the worker gets copies and never touches the model's fields.
// The key is read on the worker too, because the keyring may wait for an
// unlock prompt, and it goes nowhere but into the request: every error text
// is cleaned of it before it reaches the status line.

#include "Model/AppModel.hpp"

#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Basics/Text.hpp"
#include "Engine/Preview.hpp"
#include "Files/ImageIOWriter.hpp"

#include <exception>
#include <string_view>
#include <utility>

namespace fennik {

namespace {

using SettingsAdvisor::Provider;

// Enough to show the object's size and brightness, small enough for any
// provider's image limits.
constexpr int64_t previewMaxSide = 512;

// The reference as an 8-bit PNG with the display's stretch and gamma (no
// white balance), or nothing when it cannot be made: the request then goes
// without it.
std::optional<std::vector<uint8_t>> referencePreview(const FennikSession& session) {
    try {
        const std::optional<DisplayImage> image =
            Preview::displayImage(session.referenceRGB, session.width(), session.height(), session.channels(),
                                  Preview::lowPercentile, Preview::highPercentile, Preview::displayGamma,
                                  previewMaxSide);
        if (!image) return std::nullopt;
        return ImageIOWriter::pngData(image->rgbx, image->width, image->height, 4);
    } catch (...) {
        return std::nullopt;
    }
}

// The language the provider writes its reasons and summary in, by its
// English name.
std::string answerLanguage() { return L10n::current() == L10n::Language::en ? "English" : "German"; }

// The client cleans its own errors of the key and cuts what a server or a
// library wrote; this holds for any error that reaches the status line,
// whoever wrote it. The bound leaves the client's messages whole (an HTTP
// failure carries up to 300 bytes of the answer).
std::string shownError(const std::string& text, const std::optional<std::string>& key) {
    constexpr size_t maxCharacters = 2 * kExcerptCharacters;
    return SettingsAdvisor::serverExcerpt(text, key.value_or(std::string()), maxCharacters);
}

// Copies the setting the change list names (by its JSON key) from the
// proposal into `into`. The parser proposes only these; any other key is
// left alone.
void takeProposed(std::string_view key, const StackSettings& proposed, StackSettings& into) {
    if (key == "alignMode") into.alignMode = proposed.alignMode;
    else if (key == "apSize") into.apSize = proposed.apSize;
    else if (key == "apMinBrightness") into.apMinBrightness = proposed.apMinBrightness;
    else if (key == "searchRadius") into.searchRadius = proposed.searchRadius;
    else if (key == "noiseRobust") into.noiseRobust = proposed.noiseRobust;
    else if (key == "referencePercent") into.referencePercent = proposed.referencePercent;
    else if (key == "stackPercents") into.stackPercents = proposed.stackPercents;
    else if (key == "scale") into.scale = proposed.scale;
    else if (key == "drizzle") into.drizzle = proposed.drizzle;
    else if (key == "sigmaClip") into.sigmaClip = proposed.sigmaClip;
    else if (key == "debayer") into.debayer = proposed.debayer;
    else if (key == "alignRGB") into.alignRGB = proposed.alignRGB;
    else if (key == "autoCrop") into.autoCrop = proposed.autoCrop;
}

} // namespace

void AppModel::optimizeWithAI(bool confirmed) {
    try {
        // Agreeing answers the open question, and the agreement belongs to
        // the provider that question named.
        std::optional<Provider> agreedTo;
        if (confirmed) {
            agreedTo = std::exchange(aiConsentProvider_, std::nullopt);
            if (aiConsentPending_) assign(aiConsentPending_, false, &AppModel::aiConsentPendingChanged);
        }
        // The measurements read the session's lists, which a running pass
        // writes; a run of another kind (a batch, a calibration) waits too.
        if (!session_ || aiBusy_ || busy_ || sessionInUse_ || !session_->analyzed) return;

        const Provider provider = aiPrefs_->provider();
        if (!aiPrefs_->consented(provider)) {
            if (agreedTo != provider) {
                // Never asked, or asked about another provider than the one
                // chosen now: ask about this one.
                aiConsentProvider_ = provider;
                assign(aiConsentPending_, true, &AppModel::aiConsentPendingChanged);
                return;
            }
            aiPrefs_->consent(provider);
        }

        const FennikSession& session = *session_;
        std::optional<SettingsAdvisor::Summary> summary = SettingsAdvisor::summary(session);
        if (!summary) return;
        // The settings the panels show, not the ones the last run used; the
        // session keeps its own until the next run.
        summary->current = settings_;

        SettingsAdvisor::Config config;
        config.provider = provider;
        config.endpoint = aiPrefs_->endpoint(provider);
        config.model = aiPrefs_->model(provider);
        if (aiPrefs_->sendPreview()) config.previewPNG = referencePreview(session);
        const std::string language = answerLanguage();

        assign(aiBusy_, true, &AppModel::aiBusyChanged);
        setMessage(L("KI analysiert die Messwerte (%@) …", SettingsAdvisor::label(provider)));

        const std::weak_ptr<FennikSession> requestedFor = session_;
        const std::shared_ptr<AdvisorClient> advisor = services_.advisor;
        auto cancel = std::make_shared<std::atomic<bool>>(false);
        aiCancel_ = cancel;
        try {
            startWorker([this, advisor, cancel, requestedFor, config = std::move(config),
                         summary = std::move(*summary), language]() mutable {
                OptionalProposal proposal;
                std::string error;
                try {
                    // A local server gets no key, not even one stored for it.
                    if (SettingsAdvisor::needsKey(config.provider)) config.apiKey = advisor->apiKey(config.provider);
                    proposal = advisor->ask(config, summary, language, *cancel);
                } catch (...) {
                    error = shownError(errorDescription(std::current_exception()), config.apiKey);
                }
                post([this, cancel, requestedFor, proposal = std::move(proposal), error = std::move(error)] {
                    finishAIRequest(cancel, requestedFor, proposal, error);
                });
            });
        } catch (...) {
            // No thread could be started: no request is running.
            aiCancel_.reset();
            assign(aiBusy_, false, &AppModel::aiBusyChanged);
            throw;
        }
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::cancelAIRequest() {
    if (!aiCancel_) return;
    aiCancel_->store(true);
    aiCancel_.reset();
    assign(aiBusy_, false, &AppModel::aiBusyChanged);
}

void AppModel::finishAIRequest(const std::shared_ptr<std::atomic<bool>>& cancel,
                               const std::weak_ptr<FennikSession>& requestedFor, OptionalProposal proposal,
                               const std::string& error) {
    if (cancel != aiCancel_) return;
    aiCancel_.reset();
    assign(aiBusy_, false, &AppModel::aiBusyChanged);
    // Measured on a capture that is no longer open: neither its proposal nor
    // its failure concerns the one shown now.
    const SessionRef asked = requestedFor.lock();
    if (!asked || asked != session_) return;
    if (proposal) {
        assign(aiProposal_, std::move(proposal), &AppModel::aiProposalChanged);
        setMessage(L("KI-Vorschlag erhalten"));
    } else {
        setMessage(L("Fehler: %@", error));
    }
}

void AppModel::dismissAIConsent() {
    try {
        aiConsentProvider_.reset();
        assign(aiConsentPending_, false, &AppModel::aiConsentPendingChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::applyAIProposal(const SettingsAdvisor::Proposal& proposal) {
    try {
        // A copy: the sheet may hand in aiProposal itself, which is cleared below.
        const SettingsAdvisor::Proposal accepted = proposal;
        // Only what the proposal changes: the settings it was measured with
        // may have been edited since the request left.
        StackSettings merged = settings_;
        for (const SettingsAdvisor::Change& change : accepted.changes)
            takeProposed(change.key, accepted.settings, merged);
        setSettings(merged);
        assign(aiProposal_, std::nullopt, &AppModel::aiProposalChanged);
        // Both refuse while a run holds the capture: the settings wait for
        // the user's next start.
        if (accepted.needsReanalysis)
            analyze();
        else
            placeAPGrid();
    } catch (...) {
        reportError(std::current_exception());
    }
}

void AppModel::dismissAIProposal() {
    try {
        assign(aiProposal_, std::nullopt, &AppModel::aiProposalChanged);
    } catch (...) {
        reportError(std::current_exception());
    }
}

} // namespace fennik
