// The advisor's requests to the language-model providers: the prompts, the
// endpoint and key checks, the two wire forms, reading the answer, and the
// settings tab's connection test.

#include "Advisor/SettingsAdvisor.hpp"

#include "Advisor/Keychain.hpp"
#include "Basics/Base64.hpp"
#include "Basics/CancellationError.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/JSONDepth.hpp"
#include "Basics/L10n.hpp"
#include "Basics/Text.hpp"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace fennik::SettingsAdvisor {

using nlohmann::json;

namespace {

constexpr std::string_view kSystemPrompt =
    "You are an expert in high-resolution planetary, lunar and solar imaging by frame selection and stacking.\n"
    "You receive the measurements of one analysed video and the current settings of the stacking program Ombrix.\n"
    "Choose settings that give the sharpest, cleanest linear stack for later wavelet sharpening or deconvolution.\n"
    "Guidelines:\n"
    "- apSize: for planets about the disc diameter (objectSizePx) / 6, never below 24 px (too little signal) and at most 96; for the Moon and the Sun 48 to 128, larger when the SNR is low.\n"
    "- stackPercents: fewer frames when the quality spread is large (qualityP10 far below qualityP90) and the SNR is high; more frames when the SNR is low; give 1 to 3 values.\n"
    "- noiseRobust: 2 to 6; higher for a low singleFrameSNR (below 15).\n"
    "- searchRadius: at least 3 x jitterPx, 4 to 16 px.\n"
    "- apMinBrightness: 0.05 to 0.3; lower for faint limbs and crescents, higher to skip dark sky.\n"
    "- scale and drizzle: scale above 1 only when sampling is \"undersampled\" and there are many frames; for \"well sampled\" or \"oversampled\" keep 1. For colour (Bayer) data the demosaicing limits spectralCutoff to about 0.5 to 0.7, so drizzle rarely helps there.\n"
    "- sigmaClip: 2.5 when there are many frames (more than 1000) or satellites and hot pixels are likely, else 0.\n"
    "- debayer: \"malvar\" for colour sensors. alignRGB: true for colour planets. autoCrop: true for planets.\n"
    "Answer with exactly one JSON object and no prose outside it.\n"
    "The object has this form:\n"
    "{\"settings\": {\"alignMode\": \"planet\" or \"surface\", \"apSize\": integer, \"apMinBrightness\": number, \"searchRadius\": integer, \"noiseRobust\": integer, \"referencePercent\": number, \"stackPercents\": [numbers],\n"
    "  \"scale\": 1 or 1.5 or 2 or 3, \"drizzle\": boolean, \"sigmaClip\": number, \"debayer\": \"bilinear\" or \"malvar\", \"alignRGB\": boolean, \"autoCrop\": boolean},\n"
    " \"reasons\": {\"<setting name>\": \"one short sentence\"},\n"
    " \"summary\": \"two sentences for the user\"}";

// The wire forms' constants.
constexpr std::string_view kAnthropicVersion = "2023-06-01";
constexpr int kAnthropicMaxTokens = 4000;
constexpr int kLocalMaxTokens = 20000;
constexpr double kTemperature = 0.2;
constexpr std::chrono::seconds kLocalTimeout{900};
constexpr std::chrono::seconds kCloudTimeout{180};
constexpr std::chrono::seconds kConnectionTestTimeout{10};
// Far beyond any real answer; a larger body is not read on.
constexpr size_t kMaxAnswerBytes = 8u << 20;
// The most model names a connection test lists.
constexpr size_t kMaxListedModels = 500;
// How much of an error answer goes into the message.
constexpr size_t kErrorExcerptBytes = 300;
// Provider answers nest a few levels; a deeper body is refused before it can
// grow into millions of nested values.
constexpr int kMaxAnswerDepth = 64;

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

// A key that will be sent must fit into one header line.
void checkKeyCharacters(std::string_view key) {
    if (hasControlCharacter(key)) throw FennikError(L("Ungültiges Zeichen im API-Schlüssel"));
}

FennikError unreadableAnswer() {
    return FennikError(L("Die KI-Antwort konnte nicht gelesen werden"));
}

// Parses a provider's body, refusing nesting deeper than kMaxAnswerDepth.
// Throws the JSON library's errors.
json parseAnswerBody(const std::string& body) {
    // The outermost container is depth 0 to the limit.
    if (jsonNestingDepth(body) > static_cast<size_t>(kMaxAnswerDepth) + 1)
        throw json::out_of_range::create(408, "answer nested too deeply", nullptr);
    return json::parse(body);
}

// The answer text inside a successful response's JSON.
std::string answerText(Provider provider, const json& answer) {
    std::string text;
    if (!answer.is_object()) return text;
    if (provider == Provider::anthropic) {
        auto content = answer.find("content");
        if (content == answer.end() || !content->is_array()) return text;
        for (const json& block : *content) {
            if (!block.is_object()) continue;
            auto part = block.find("text");
            if (part != block.end() && part->is_string()) text += part->get_ref<const std::string&>();
        }
        return text;
    }
    auto choices = answer.find("choices");
    if (choices == answer.end() || !choices->is_array() || choices->empty()) return text;
    const json& first = choices->front();
    if (!first.is_object()) return text;
    auto message = first.find("message");
    if (message == first.end() || !message->is_object()) return text;
    auto content = message->find("content");
    if (content != message->end() && content->is_string()) text = content->get<std::string>();
    return text;
}

HTTPClient::TransportError withoutKey(const HTTPClient::TransportError& error, std::string_view key) {
    return HTTPClient::TransportError(serverExcerpt(error.description(), key));
}

// The key as a JSON string's content: as the library writes it (only quote,
// backslash and control characters escaped, or every non-ASCII character
// too), with the escapes' hex digits in either case and "/" escaped or not.
void addJSONForms(std::string_view key, std::vector<std::string>& forms) {
    for (bool ascii : {false, true}) {
        std::string quoted = json(std::string(key)).dump(-1, ' ', ascii, json::error_handler_t::ignore);
        if (quoted.size() < 2) continue;
        const std::string lower = quoted.substr(1, quoted.size() - 2);
        std::string upper = lower;
        for (size_t at = upper.find("\\u"); at != std::string::npos; at = upper.find("\\u", at + 2)) {
            for (size_t i = at + 2; i < std::min(upper.size(), at + 6); ++i)
                upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
        }
        for (const std::string& form : {lower, upper}) {
            forms.push_back(form);
            std::string slashed;
            for (char c : form) {
                if (c == '/') slashed += '\\';
                slashed += c;
            }
            forms.push_back(std::move(slashed));
        }
    }
}

// The key percent-encoded as in a URL or a form: every byte but the
// unreserved ones as %XX in either case, and with "+" for a blank.
void addPercentForms(std::string_view key, std::vector<std::string>& forms) {
    char* escaped = curl_easy_escape(nullptr, key.data(), static_cast<int>(key.size()));
    if (!escaped) throw std::bad_alloc();
    const std::string upper(escaped);
    curl_free(escaped);
    std::string lower = upper;
    for (size_t at = lower.find('%'); at != std::string::npos; at = lower.find('%', at + 1)) {
        for (size_t i = at + 1; i < std::min(lower.size(), at + 3); ++i)
            lower[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(lower[i])));
    }
    for (const std::string& form : {upper, lower}) {
        forms.push_back(form);
        std::string plus = form;
        for (size_t at = plus.find("%20"); at != std::string::npos; at = plus.find("%20", at + 1))
            plus.replace(at, 3, "+");
        forms.push_back(std::move(plus));
    }
}

// Every form in which a server may echo the key, longest first, so a form
// that holds another is masked whole.
std::vector<std::string> keyForms(std::string_view key) {
    std::vector<std::string> forms;
    const std::string trimmed = Keychain::trimmedKey(key);
    for (std::string_view base : {key, std::string_view(trimmed)}) {
        if (base.empty()) continue;
        forms.emplace_back(base);
        addJSONForms(base, forms);
        addPercentForms(base, forms);
    }
    std::sort(forms.begin(), forms.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    });
    forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    std::erase_if(forms, [](const std::string& form) { return form.empty(); });
    return forms;
}

// The text with every one of `forms` (keyForms of a key) masked.
std::string masked(std::string text, const std::vector<std::string>& forms) {
    constexpr std::string_view kMask = "***";
    for (const std::string& form : forms) {
        for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + kMask.size()))
            text.replace(at, form.size(), kMask);
    }
    return text;
}

// The length of the longest of `forms`: a cut that keeps this much more than
// it shows sees a key straddling the cut whole.
size_t longest(const std::vector<std::string>& forms) {
    return forms.empty() ? 0 : forms.front().size();
}

} // namespace

std::string withoutKey(std::string text, std::string_view key) {
    return masked(std::move(text), keyForms(key));
}

std::string serverExcerpt(std::string_view text, std::string_view key, size_t maxCharacters) {
    // The cut looks at no more than 4 bytes a character; the mask before it
    // sees a key that straddles the cut whole, the one after it whatever
    // the decoding made of the text.
    const std::vector<std::string> forms = keyForms(key);
    const size_t looked = std::min(text.size(), 4 * maxCharacters + longest(forms));
    return masked(excerpt(masked(std::string(text.substr(0, looked)), forms), maxCharacters), forms);
}

std::string_view systemPrompt() {
    return kSystemPrompt;
}

std::string userPrompt(const Summary& summary, std::string_view language) {
    std::string prompt = "Measurements and current settings (JSON):\n";
    // The JSON library keeps object members sorted by name at every level.
    prompt += summary.toJSON().dump(2);
    prompt += "\n\nIMPORTANT: write all \"reasons\" and the \"summary\" in ";
    prompt += language;
    prompt += ", not in English unless the language is English.";
    return prompt;
}

bool isLocalHost(std::string_view host) {
    std::string name = asciiLowercased(host);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (name == "localhost" || endsWith(name, ".local") || endsWith(name, ".lan")) return true;
    in_addr v4{};
    if (inet_pton(AF_INET, name.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, name.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

HTTPClient::URL checkedEndpoint(std::string_view endpoint) {
    auto url = HTTPClient::URL::parse(trimSpacesAndTabs(endpoint));
    if (!url) throw FennikError(L("Ungültige Endpunkt-Adresse"));
    const std::string scheme = url->scheme();
    const std::string host = url->host();
    if ((scheme != "http" && scheme != "https") || host.empty()) throw FennikError(L("Ungültige Endpunkt-Adresse"));
    // A user part would go out as credentials, and it hides the real host
    // behind a familiar name (https://api.example.com\@elsewhere).
    if (url->hasUserInfo()) throw FennikError(L("Ungültige Endpunkt-Adresse"));
    if (scheme != "https" && !isLocalHost(host)) throw FennikError(L("Für Cloud-Anbieter ist HTTPS erforderlich"));
    return std::move(*url);
}

json requestBody(const Config& config, std::string_view userPrompt) {
    const std::string prompt(userPrompt);
    std::optional<std::string> preview;
    if (config.previewPNG) preview = base64Encoded(*config.previewPNG);
    json body = json::object();
    body["model"] = config.model;
    if (config.provider == Provider::anthropic) {
        json content = json::array();
        if (preview) {
            content.push_back(
                {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", *preview}}}});
        }
        content.push_back({{"type", "text"}, {"text", prompt}});
        body["max_tokens"] = kAnthropicMaxTokens;
        body["system"] = std::string(kSystemPrompt);
        body["messages"] = json::array({{{"role", "user"}, {"content", std::move(content)}}});
        return body;
    }
    json user = prompt;
    if (preview) {
        user = json::array({{{"type", "text"}, {"text", prompt}},
                            {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64," + *preview}}}}});
    }
    body["temperature"] = kTemperature;
    body["messages"] = json::array({{{"role", "system"}, {"content", std::string(kSystemPrompt)}},
                                    {{"role", "user"}, {"content", std::move(user)}}});
    if (config.provider == Provider::local) body["max_tokens"] = kLocalMaxTokens;
    return body;
}

HTTPClient::Request providerRequest(const Config& config, const Summary& summary, std::string_view language) {
    HTTPClient::URL endpoint = checkedEndpoint(config.endpoint);
    const std::string key = config.apiKey.value_or("");
    if (needsKey(config.provider) && key.empty()) throw FennikError(L("Kein API-Schlüssel hinterlegt"));
    checkKeyCharacters(key);
    const std::string prompt = userPrompt(summary, language);

    const bool anthropic = config.provider == Provider::anthropic;
    HTTPClient::Request request{HTTPClient::Method::post,
                                endpoint.appendingPathComponent(anthropic ? "messages" : "chat/completions")};
    if (anthropic) {
        request.headers = {{"x-api-key", key}, {"anthropic-version", std::string(kAnthropicVersion)}};
    } else if (!key.empty()) {
        request.headers = {{"Authorization", "Bearer " + key}};
    }
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = requestBody(config, prompt).dump();
    request.timeout = config.provider == Provider::local ? kLocalTimeout : kCloudTimeout;
    request.maxBodyBytes = kMaxAnswerBytes;
    return request;
}

std::string requestAnswer(const Config& config, const Summary& summary, std::string_view language,
                          const HTTPClient::Transport* transport) {
    const HTTPClient::Request request = providerRequest(config, summary, language);
    const std::string key = config.apiKey.value_or("");
    HTTPClient::Response response;
    try {
        response = HTTPClient::send(request, transport);
    } catch (const HTTPClient::TransportError& error) {
        throw withoutKey(error, key);
    }
    if (response.status < 200 || response.status > 299) {
        // The key is masked in the body (also where the cut would split it),
        // then in the decoded excerpt.
        const std::vector<std::string> forms = keyForms(key);
        std::string body = masked(response.body.substr(0, kErrorExcerptBytes + longest(forms)), forms);
        body.resize(std::min(body.size(), kErrorExcerptBytes));
        const std::string shown = masked(decodeUTF8Lossy(body), forms);
        throw FennikError(L("KI-Anfrage fehlgeschlagen (HTTP %@): %@", std::to_string(response.status), shown));
    }
    if (response.bodyTooLarge) throw unreadableAnswer();
    std::string text;
    try {
        text = answerText(config.provider, parseAnswerBody(response.body));
    } catch (const json::exception&) {
        // Whatever the library stumbled on (syntax, bad UTF-8, depth): the
        // answer cannot be read, and its bytes stay out of the message.
        throw unreadableAnswer();
    }
    if (text.empty()) throw unreadableAnswer();
    return text;
}

HTTPClient::Request connectionTestRequest(Provider provider, std::string_view endpoint, std::string_view key) {
    HTTPClient::URL url = checkedEndpoint(endpoint);
    checkKeyCharacters(key);
    HTTPClient::Request request{HTTPClient::Method::get, url.appendingPathComponent("models")};
    if (provider == Provider::anthropic) {
        request.headers = {{"x-api-key", std::string(key)}, {"anthropic-version", std::string(kAnthropicVersion)}};
    } else if (!key.empty()) {
        request.headers = {{"Authorization", "Bearer " + std::string(key)}};
    }
    request.timeout = kConnectionTestTimeout;
    request.maxBodyBytes = kMaxAnswerBytes;
    return request;
}

ConnectionTest testConnection(Provider provider, std::string_view endpoint, std::string_view key,
                              const HTTPClient::Transport* transport) {
    ConnectionTest result;
    // A library's or the server's text: cut, and never with the key.
    auto failed = [&](std::string_view description) {
        result.status = L("Fehler: %@", serverExcerpt(description, key));
        return result;
    };
    HTTPClient::Response response;
    try {
        response = HTTPClient::send(connectionTestRequest(provider, endpoint, key), transport);
    } catch (const FennikError& error) {
        // The endpoint and key checks: their own message, as the request's.
        result.status = serverExcerpt(error.description(), key);
        return result;
    } catch (const HTTPClient::TransportError& error) {
        return failed(error.description());
    } catch (const CancellationError& error) {
        return failed(error.description());
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    if (response.status != 200) {
        result.status = L("Fehler: HTTP %@", std::to_string(response.status));
        return result;
    }
    if (response.bodyTooLarge) return failed(unreadableAnswer().description());
    json answer;
    try {
        answer = parseAnswerBody(response.body);
    } catch (const json::exception& error) {
        return failed(error.what());
    }
    std::vector<std::string> models;
    if (answer.is_object()) {
        auto data = answer.find("data");
        if (data != answer.end() && data->is_array()) {
            for (const json& entry : *data) {
                if (!entry.is_object()) continue;
                auto id = entry.find("id");
                if (id != entry.end() && id->is_string()) models.push_back(id->get<std::string>());
            }
        }
    }
    std::sort(models.begin(), models.end());
    const std::string total = std::to_string(models.size());
    if (models.size() > kMaxListedModels) {
        // A menu of that many entries would cover the screen and take
        // seconds to build; the first ones in order are kept.
        result.status = L("Verbunden, %@ Modelle (%@ nicht aufgeführt)", total,
                          std::to_string(models.size() - kMaxListedModels));
        models.resize(kMaxListedModels);
    } else {
        result.status = L("Verbunden, %@ Modelle", total);
    }
    result.models = std::move(models);
    return result;
}

} // namespace fennik::SettingsAdvisor
