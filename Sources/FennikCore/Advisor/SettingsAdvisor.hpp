#pragma once
// The settings advisor: it measures an analysed capture, sends the measurements
// with the current settings to a language-model provider and turns the answer
// into proposed settings. The advisor has no instances; its operations are
// functions of this namespace. Here are the value records they pass around.

#include "Advisor/HTTPClient.hpp"
#include "Engine/StackSettings.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// ---- answer parser (declared here, built elsewhere) ----

// The language model's answer text as a checked proposal built on `current`;
// throws FennikError "Die KI-Antwort konnte nicht gelesen werden" when the
// text holds no readable answer.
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

// The endpoint as requests use it: trimmed of blanks and tabs at both ends,
// parsed once. Throws FennikError "Ungültige Endpunkt-Adresse" unless it is
// an http or https address with a host (file, ftp, gopher and the like would
// reach files or other local services), then "Für Cloud-Anbieter ist HTTPS
// erforderlich" when it is plain http to a host that is not local, whatever
// the provider.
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
// "Verbunden, %@ Modelle" with the "id" of every element of "data"; a 200
// body that cannot be read "Fehler: %@" with the reader's message; any other
// status "Fehler: HTTP %@". The key never appears in the status.
ConnectionTest testConnection(Provider provider, std::string_view endpoint, std::string_view key,
                              const HTTPClient::Transport* transport = nullptr);

} // namespace fennik::SettingsAdvisor
