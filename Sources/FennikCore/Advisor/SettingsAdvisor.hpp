#pragma once
// The settings advisor: it measures an analysed capture, sends the measurements
// with the current settings to a language-model provider and turns the answer
// into proposed settings. The advisor has no instances; its operations are
// functions of this namespace. Here are the value records they pass around.

#include "Advisor/HTTPClient.hpp"
#include "Basics/Date.hpp"
#include "Basics/Text.hpp"
#include "Engine/StackSettings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fennik {
class FennikSession;
struct Shift2D;
} // namespace fennik

namespace fennik::SettingsAdvisor {

// ---- provider ------------------------------------------------------------------

// Which language-model provider a request goes to. The raw value (the case
// name) is what the preferences store and the key storage use as account.
enum class Provider { local, openai, anthropic };

// All providers in picker order.
inline constexpr Provider allProviders[] = {Provider::local, Provider::openai, Provider::anthropic};

// "local", "openai", "anthropic".
std::string_view rawValue(Provider provider);
// Exact, case-sensitive; anything else gives nothing (readers of a stored
// value then take local).
std::optional<Provider> providerFromRaw(std::string_view raw);
// The name shown in the settings: local through L (so it follows the current
// language on every call), the cloud providers' names as they are.
std::string label(Provider provider);
// The base address requests go to unless the user stored another one.
std::string_view defaultEndpoint(Provider provider);
// The cloud providers need an API key; a local server does not.
bool needsKey(Provider provider);

// The JSON form is the raw value; an unknown text throws nlohmann::json::type_error.
void to_json(nlohmann::json& json, Provider provider);
void from_json(const nlohmann::json& json, Provider& provider);

// ---- summary -------------------------------------------------------------------

// The measurements of one analysed capture with the session's settings; its
// JSON form is what the language model receives. Sample values are on the
// engine's scale (full-scale input is 1.0).
struct Summary {
    int64_t width = 0;                       // frame width, pixels
    int64_t height = 0;                      // frame height, pixels
    int64_t bitDepth = 0;                    // bit depth of the samples
    int64_t frames = 0;                      // frames in the analysed range
    std::string color;                       // effective colour layout's name ("Mono", "RGGB", …)
    std::optional<double> durationSeconds;   // first to last frame timestamp
    std::optional<double> framesPerSecond;   // from the timestamps
    std::string instrument;                  // the capture's camera text
    std::string detectedMode;                // "planet" or "surface"
    std::optional<int64_t> objectSizePx;     // bright object's size (planet mode)
    bool objectFillsFrame = false;           // true in surface mode
    float referenceMax = 0;                  // 99.9th percentile of the reference
    float backgroundLevel = 0;               // median of the reference
    float saturatedFraction = 0;             // share of reference samples ≥ 0.98
    float singleFrameSNR = 0;                // best single frame; 0 when not measurable
    float spectralCutoff = 0;                // highest significant frequency / Nyquist
    std::string sampling;                    // "oversampled", "well sampled", "undersampled"
    float qualityP10 = 0;                    // quality percentiles over the best quality
    float qualityP50 = 0;
    float qualityP90 = 0;
    float driftPx = 0;                       // larger range of the global shifts
    float jitterPx = 0;                      // RMS frame-to-frame shift
    int64_t autoExcludedFrames = 0;          // excluded by the analysis
    int64_t currentAPCount = 0;              // alignment points placed
    StackSettings current;                   // the session's settings

    bool operator==(const Summary&) const = default;

    // One JSON object with a member per field, named like the field (the
    // object's members come out sorted by name). Absent optional fields are
    // left out; floats are written in their shortest text; `current` is the
    // settings' own JSON form. Texts that are not valid UTF-8 (the instrument
    // comes from the capture's header) are written with U+FFFD in place of
    // every invalid sequence. A NaN or infinite number throws FennikError:
    // JSON cannot hold it, and no text is produced.
    nlohmann::json toJSON() const;

    // Reads the form above back. Every non-optional member must be present
    // with a value of its JSON type (integers whole and within range, floats
    // within the 32-bit range); an optional member may be missing or null.
    // Otherwise throws nlohmann::json::out_of_range (missing member) or
    // nlohmann::json::type_error (wrong type). `current` is read as the
    // settings read themselves.
    static Summary fromJSON(const nlohmann::json& json);
};

void to_json(nlohmann::json& json, const Summary& summary);
void from_json(const nlohmann::json& json, Summary& summary);

// ---- proposal ------------------------------------------------------------------

// One setting whose proposed value differs from the current one, with both
// values as display texts.
struct Change {
    std::string key;      // the setting's JSON key
    std::string oldText;  // current value
    std::string newText;  // proposed value

    bool operator==(const Change&) const = default;
};

// The checked answer of the language model. It is shown and applied, never
// stored.
struct Proposal {
    StackSettings settings;                       // the current settings with every accepted value applied
    std::map<std::string, std::string> reasons;   // reason per setting key, as the model wrote the keys
    std::string summary;                          // the model's summary for the user; may be empty
    bool needsReanalysis = false;                 // a changed value affects the analysis
    std::vector<Change> changes;                  // in the fixed order of the settings

    bool operator==(const Proposal&) const = default;
};

// ---- request configuration -------------------------------------------------------

// The parameters of one request. The key is a secret: it goes into the
// request and nowhere else.
struct Config {
    Provider provider = Provider::local;
    std::string endpoint;                         // as the user stored it (blanks trimmed when sent)
    std::string model;                            // may be empty
    std::optional<std::string> apiKey;
    std::optional<std::vector<uint8_t>> previewPNG; // a PNG file's bytes
};

// ---- measurements ----------------------------------------------------------------
// Condensing an analysed capture into the few numbers the language model gets.
// Every statistic leaves out samples that are not finite (a calibration can
// leave NaN where a dark or flat was not a number), so a few such pixels
// neither disturb the sorts nor poison the numbers.

// The measurements of `session` once its analysis has run; nothing when it
// has not (analyzed false) or its reference is empty or not width × height
// samples. Loads one frame, the best usable one, on the calling thread for the
// noise estimate (a loading error propagates).
std::optional<Summary> summary(const FennikSession& session);

// The highest spatial frequency of `reference` (width × height, row order)
// that stands clearly (ten times) above the noise floor at the highest
// frequencies, as a fraction of the Nyquist frequency, in (0, 1]: the radially
// averaged power spectrum of a Hann-windowed square window (256, 128, 64 or
// 32 pixels, the largest that fits) placed round the object, that is round the
// pixels above background + 0.3 (peak − background). Gives 0.5 when the
// measurement cannot be made: an image whose smaller side is below 32 pixels
// (nothing outside it is read), a reference shorter than width × height, a
// window without finite samples, or an FFT that cannot be set up. Non-finite
// samples in the window count as its mean.
float spectralCutoff(std::span<const float> reference, int64_t width, int64_t height, float background, float peak);

// "oversampled" below 0.45, "undersampled" above 0.85, else (a NaN too)
// "well sampled".
std::string_view sampling(float cutoff);

// The pieces of the summary, each on its own input.

// Levels of the reference from at most about 400 000 of its samples (every
// (count / 200 000)-th from 200 000 samples on, else all): median, 99.9th
// percentile, and the share at or above 0.98. All 0 without a finite sample.
struct ReferenceLevels {
    float backgroundLevel = 0;
    float referenceMax = 0;
    float saturatedFraction = 0;
};
ReferenceLevels referenceLevels(std::span<const float> reference);

// The larger side of the bounding box (no + 1) of the samples above
// background + 0.15 (peak − background), scanned on every second row and
// column; nothing unless the box spans more than one scanned column.
// `reference` holds at least width × height samples.
std::optional<int64_t> objectSizePx(std::span<const float> reference, int64_t width, int64_t height,
                                    float background, float peak);

// Signal-to-noise ratio of one frame: `planar` holds `channels` planes of
// width × height samples, whose mean is the luminance. The noise is the robust
// spread (1.4826 MAD) of the Laplace-like residuals of the bright pixels
// (above background + 0.3 of the way to the frame's peak), on every second row
// and column, at most 100 000 of them, but never below one step of the
// capture's sample scale (1/255 for 1-byte samples, else 1/(2^max(bitDepth, 8)
// − 1)). 0 with fewer than 101 residuals, for an image below 5 pixels on a
// side, or when `planar` is too short.
float singleFrameSNR(std::span<const float> planar, int64_t width, int64_t height, int64_t channels,
                     float background, int bytesPerSample, int bitDepth);

// The 10th, 50th and 90th percentile of the frame qualities over the best
// quality; all 0 without a finite quality.
struct QualitySpread {
    float p10 = 0;
    float p50 = 0;
    float p90 = 0;
};
QualitySpread qualitySpread(std::span<const float> quality);

// The larger of the x and y ranges of the global shifts, and the root mean
// square of the step from one frame to the next (steps with a non-finite end
// left out); 0 and 0 for fewer than two finite shifts.
struct Motion {
    float driftPx = 0;
    float jitterPx = 0;
};
Motion motion(std::span<const Shift2D> shifts);

// Duration and frame rate from the capture's per-frame timestamps, only when
// there is one per frame of the whole capture and the last is later than the
// first; the rate divides by at least 1 ms.
struct Timing {
    std::optional<double> durationSeconds;
    std::optional<double> framesPerSecond;
};
Timing timing(const std::optional<std::vector<Date>>& timestamps, int64_t frameCount);

// ---- answer parser -------------------------------------------------------------
// The model's answer is never trusted: a value out of range is pulled into it,
// an unknown method name is ignored, and anything that cannot be read ends in
// one error.

// Turns the model's answer text into a proposal on top of `current`: drops
// the "<think>…</think>" reasoning blocks, keeps the text from the first "{"
// to the last "}", reads it as JSON {"settings": {…}, "reasons": {…},
// "summary": "…"} and applies the proposable settings (alignMode, apSize,
// apMinBrightness, searchRadius, noiseRobust, referencePercent, stackPercents,
// scale, drizzle, sigmaClip, debayer, alignRGB, autoCrop) within their safe
// ranges; every other field keeps its current value. Lists what changed in
// that order with display texts, and whether the analysis must run again
// (demosaicing, reference percent, alignment mode or noise binning changed).
// Throws FennikError "Die KI-Antwort konnte nicht gelesen werden" for text
// without a readable answer: no JSON object, malformed JSON (also numbers
// beyond the double range, or nesting deeper than 64 levels), a missing or
// null "settings", or a value of the wrong type (a fraction or out-of-range
// number for a whole-number setting, a number beyond the 32-bit range for a
// float setting).
Proposal parse(std::string_view text, const StackSettings& current);

// ---- provider requests ----

// The fixed English instructions sent with every request, the same for all
// providers: the task, one guideline per setting and the answer's form.
std::string_view systemPrompt();

// "Measurements and current settings (JSON):", a line break, the summary's
// JSON form indented with its keys sorted at every level, two line breaks and
// the request to write the reasons and the summary in `language` (the English
// name of the language, "English" or "German"). Throws the summary writer's
// error when the summary holds a non-finite number.
std::string userPrompt(const Summary& summary, std::string_view language);

// A host counts as local when it is the loopback name (in any letter case),
// a loopback address (127.0.0.0/8, ::1 with or without brackets), or a name
// ending in ".local" or ".lan". `host` is curl's parse of the address, so a
// user part (localhost@evil.example) is not the host.
bool isLocalHost(std::string_view host);

// The text with the key masked ("***") in every form a server may echo it:
// as sent, trimmed of blanks, JSON-escaped (with or without \u escapes of
// non-ASCII characters, in either hex case) and percent-encoded. An empty key
// masks nothing.
std::string withoutKey(std::string text, std::string_view key);

// A server's or a library's text made fit for a message: the excerpt
// (Basics/Text.hpp) of at most `maxCharacters` characters, without the key,
// which is masked before the cut and again after it.
std::string serverExcerpt(std::string_view text, std::string_view key, size_t maxCharacters = kExcerptCharacters);

// The endpoint as requests use it: trimmed of blanks and tabs at both ends,
// parsed once. Throws FennikError "Ungültige Endpunkt-Adresse" unless it is
// an http or https address with a host (file, ftp, gopher and the like would
// reach files or other local services) and without a user or password part
// (it would go out as credentials, and it hides the host: the key of
// "https://api.example.com\@elsewhere" goes to elsewhere), then "Für
// Cloud-Anbieter ist HTTPS erforderlich" when it is plain http to a host that
// is not local, whatever the provider.
HTTPClient::URL checkedEndpoint(std::string_view endpoint);

// The request body in the provider's wire form: Anthropic messages for
// anthropic, OpenAI-style chat completions for openai and local, with the
// preview (if any) as a Base64 PNG.
nlohmann::json requestBody(const Config& config, std::string_view userPrompt);

// The whole request for `ask`, after its checks in this order: the endpoint
// (as checkedEndpoint), a cloud provider's key present and not empty (else
// "Kein API-Schlüssel hinterlegt"), a key that is sent free of control
// characters (else "Ungültiges Zeichen im API-Schlüssel": it would break the
// request's headers). Then the user prompt. No error text holds the key.
HTTPClient::Request providerRequest(const Config& config, const Summary& summary, std::string_view language);

// Sends the request of providerRequest and returns the answer text: the
// joined text blocks of an Anthropic answer, the first choice's message
// content of an OpenAI-style one. Throws, besides the errors above,
// HTTPClient::TransportError (no connection, refused certificate, time-out)
// and CancellationError unchanged; FennikError "KI-Anfrage fehlgeschlagen
// (HTTP %@): %@" with the status and the body's first 300 bytes for any
// status outside 200 … 299 (a redirect too: it is not followed); "Die
// KI-Antwort konnte nicht gelesen werden" for a success whose body is not
// JSON, is larger than the cap or holds no answer text. The key is removed
// from every error text, also from one the server echoes.
// `transport` is for tests; the program passes none.
std::string requestAnswer(const Config& config, const Summary& summary, std::string_view language,
                          const HTTPClient::Transport* transport = nullptr);

// One request to the configured provider: requestAnswer, then parse on the
// answer text and `summary.current`. Runs on the calling (worker) thread and
// keeps nothing between calls.
Proposal ask(const Config& config, const Summary& summary, std::string_view language,
             const HTTPClient::Transport* transport = nullptr);

// What the settings tab shows after a connection test.
struct ConnectionTest {
    std::string status;  // the status line, in the user's language
    // The model names the server lists, sorted; only after a successful test
    // (the tab keeps its list otherwise).
    std::optional<std::vector<std::string>> models;
};

// The connection test's request: GET {endpoint}/models with a 10 s time-out,
// after the endpoint checks of `ask` (so a key never goes out over plain
// HTTP to a public host) and the key's character check. Anthropic gets the
// key as "x-api-key" (also when empty) with the API version; openai and local
// get "Authorization: Bearer" only for a key that is not empty. Throws the
// FennikErrors of those checks.
HTTPClient::Request connectionTestRequest(Provider provider, std::string_view endpoint, std::string_view key);

// Runs the connection test and never throws: a failed check shows its own
// message; a failed transfer "Fehler: %@"; status 200 with a JSON body
// "Verbunden, %@ Modelle" with the "id" of every element of "data" (more than
// 500 are cut to the first 500 in order, and the status becomes "Verbunden,
// %@ Modelle (%@ nicht aufgeführt)"); a 200 body that cannot be read
// "Fehler: %@" with the reader's message; any other status "Fehler: HTTP %@".
// The transfer's and the reader's texts are cut to an excerpt; the key never
// appears in the status.
ConnectionTest testConnection(Provider provider, std::string_view endpoint, std::string_view key,
                              const HTTPClient::Transport* transport = nullptr);

} // namespace fennik::SettingsAdvisor
