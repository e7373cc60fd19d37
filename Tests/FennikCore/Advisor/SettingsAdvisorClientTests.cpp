// The advisor's provider requests: endpoint and key checks, the prompts, the
// wire forms, and the exchange itself against a fake provider on 127.0.0.1,
// over plain HTTP and over TLS with a test authority.

#include "Advisor/SettingsAdvisor.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/FennikError.hpp"
#include "Basics/L10n.hpp"
#include "Support/FakeProvider.hpp"
#include "Support/TestCertificates.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <regex>
#include <thread>

using namespace fennik;
using namespace fennik::SettingsAdvisor;
using namespace std::chrono_literals;
using fennik::test::FakeProvider;
using fennik::test::ScriptedAnswer;
using fennik::test::TestAuthority;
using nlohmann::json;

namespace {

// Every test uses this key, so every message can be searched for it.
const std::string kKey = "sk-test-7f3a9c-SECRET-b41e2d";

const std::string kInvalidEndpoint = "Ungültige Endpunkt-Adresse";
const std::string kHTTPSRequired = "Für Cloud-Anbieter ist HTTPS erforderlich";
const std::string kNoKey = "Kein API-Schlüssel hinterlegt";
const std::string kBadKey = "Ungültiges Zeichen im API-Schlüssel";
const std::string kUnreadable = "Die KI-Antwort konnte nicht gelesen werden";

Summary testSummary() {
    Summary s;
    s.width = 640;
    s.height = 480;
    s.bitDepth = 12;
    s.frames = 3000;
    s.color = "RGGB";
    s.durationSeconds = 30.0;
    s.framesPerSecond = 99.97;
    s.instrument = "ZWO ASI462MC";
    s.detectedMode = "planet";
    s.objectSizePx = 180;
    s.referenceMax = 0.82f;
    s.backgroundLevel = 0.03f;
    s.saturatedFraction = 0.0f;
    s.singleFrameSNR = 22.5f;
    s.spectralCutoff = 0.61f;
    s.sampling = "well sampled";
    s.qualityP10 = 0.42f;
    s.qualityP50 = 0.63f;
    s.qualityP90 = 0.88f;
    s.driftPx = 14.5f;
    s.jitterPx = 1.25f;
    s.autoExcludedFrames = 3;
    s.currentAPCount = 42;
    return s;
}

Config config(Provider provider, std::string endpoint, std::optional<std::string> key = kKey) {
    Config c;
    c.provider = provider;
    c.endpoint = std::move(endpoint);
    c.model = "test-model";
    c.apiKey = std::move(key);
    return c;
}

// What the call threw, as its message, or "no error". Every message is
// checked for the key.
std::string messageOf(const std::function<void()>& call) {
    std::string message = "no error";
    try {
        call();
    } catch (const std::exception& e) {
        message = e.what();
    }
    EXPECT_EQ(message.find(kKey), std::string::npos) << "the key shows in: " << message;
    return message;
}

class AdvisorClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The fake provider is reached directly, whatever the environment says.
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
            unsetenv(name);
        }
    }
    void SetUp() override { L10n::setOverride(L10n::Language::de); }
    void TearDown() override { L10n::setOverride(std::nullopt); }
};

// ---- endpoint checks ---------------------------------------------------------------

TEST_F(AdvisorClientTest, EndpointTable) {
    struct Row {
        const char* endpoint;
        const char* outcome;  // the error message, or the host that was accepted
    };
    const std::string ok = "";
    const Row rows[] = {
        {" \thttps://api.example.com/v1\t ", "api.example.com"},
        // A user part would go out as credentials and hides the real host.
        {"https://localhost@evil.example/v1", kInvalidEndpoint.c_str()},
        {"https://api.openai.com\\@evil.example/v1", kInvalidEndpoint.c_str()},
        {"https://user:pass@api.example.com/v1", kInvalidEndpoint.c_str()},
        {"https://:pass@api.example.com/v1", kInvalidEndpoint.c_str()},
        {"http://user@localhost:1234/v1", kInvalidEndpoint.c_str()},
        {"http://localhost:1234/v1", "localhost"},
        {"http://LOCALHOST:1234/v1", "LOCALHOST"},
        {"HTTP://127.0.0.1:1234/v1", "127.0.0.1"},
        {"http://127.8.9.10/v1", "127.8.9.10"},
        {"http://[::1]:1234/v1", "[::1]"},
        {"http://studio.local:1234/v1", "studio.local"},
        {"http://gpu-box.LAN/v1", "gpu-box.LAN"},
        // Plain HTTP to anything else, whatever the provider.
        {"http://192.168.1.20:1234/v1", kHTTPSRequired.c_str()},
        {"http://localhost@evil.example/v1", kInvalidEndpoint.c_str()},
        {"http://localhost.evil.example/v1", kHTTPSRequired.c_str()},
        {"http://127.0.0.1.evil.example/v1", kHTTPSRequired.c_str()},
        {"http://studio.local.evil.example/v1", kHTTPSRequired.c_str()},
        {"http://[::2]/v1", kHTTPSRequired.c_str()},
        {"http://api.openai.com/v1", kHTTPSRequired.c_str()},
        // Not an http(s) address with a host.
        {"", kInvalidEndpoint.c_str()},
        {" \t ", kInvalidEndpoint.c_str()},
        {"https://", kInvalidEndpoint.c_str()},
        {"api.openai.com/v1", kInvalidEndpoint.c_str()},
        {"localhost:1234/v1", kInvalidEndpoint.c_str()},
        {"https://api.example.com/v1 extra", kInvalidEndpoint.c_str()},
        {"file:///etc/passwd", kInvalidEndpoint.c_str()},
        {"file://localhost/etc/passwd", kInvalidEndpoint.c_str()},
        {"ftp://localhost/v1", kInvalidEndpoint.c_str()},
        {"gopher://localhost:70/v1", kInvalidEndpoint.c_str()},
        {"ws://localhost:1234/v1", kInvalidEndpoint.c_str()},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.endpoint);
        std::string outcome;
        try {
            outcome = checkedEndpoint(r.endpoint).host();
        } catch (const FennikError& e) {
            outcome = e.description();
        }
        EXPECT_EQ(outcome, r.outcome);
    }
    L10n::setOverride(L10n::Language::en);
    EXPECT_EQ(messageOf([] { checkedEndpoint("gopher://localhost/"); }), "Invalid endpoint address");
    EXPECT_EQ(messageOf([] { checkedEndpoint("http://example.com/"); }), "HTTPS is required for cloud providers");
}

TEST_F(AdvisorClientTest, LocalHosts) {
    for (const char* host : {"localhost", "LocalHost", "127.0.0.1", "127.255.0.3", "[::1]", "::1", "a.local",
                             "printer.LOCAL", "nas.lan"}) {
        EXPECT_TRUE(isLocalHost(host)) << host;
    }
    for (const char* host : {"", "local", "lan", "localhost.example", "128.0.0.1", "10.0.0.1", "[::2]", "::",
                             "[::ffff:8.8.8.8]", "evil.example", "a.local.example", "a.locall"}) {
        EXPECT_FALSE(isLocalHost(host)) << host;
    }
}

// The request path is the endpoint's path with one component added, and a
// query stays behind it.
TEST_F(AdvisorClientTest, PathJoins) {
    struct Row {
        const char* endpoint;
        const char* messages;
        const char* completions;
        const char* models;
    };
    const Row rows[] = {
        {"https://api.test/v1", "https://api.test/v1/messages", "https://api.test/v1/chat/completions",
         "https://api.test/v1/models"},
        {"https://api.test/v1/", "https://api.test/v1/messages", "https://api.test/v1/chat/completions",
         "https://api.test/v1/models"},
        {"https://api.test/v1?beta=1", "https://api.test/v1/messages?beta=1",
         "https://api.test/v1/chat/completions?beta=1", "https://api.test/v1/models?beta=1"},
        {"https://api.test", "https://api.test/messages", "https://api.test/chat/completions",
         "https://api.test/models"},
        {"http://localhost:1234/v1", "http://localhost:1234/v1/messages", "http://localhost:1234/v1/chat/completions",
         "http://localhost:1234/v1/models"},
    };
    const Summary summary = testSummary();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.endpoint);
        EXPECT_EQ(providerRequest(config(Provider::anthropic, r.endpoint), summary, "English").url.text(), r.messages);
        EXPECT_EQ(providerRequest(config(Provider::openai, r.endpoint), summary, "English").url.text(), r.completions);
        EXPECT_EQ(providerRequest(config(Provider::local, r.endpoint), summary, "English").url.text(), r.completions);
        EXPECT_EQ(connectionTestRequest(Provider::openai, r.endpoint, kKey).url.text(), r.models);
    }
}

// The checks run in a fixed order: the address, the transport, the key's
// presence, the key's characters, then the summary.
TEST_F(AdvisorClientTest, CheckOrder) {
    Summary broken = testSummary();
    broken.jitterPx = NAN;
    struct Row {
        Config config;
        bool brokenSummary;
        std::string message;
    };
    const Row rows[] = {
        {config(Provider::openai, "", std::nullopt), true, kInvalidEndpoint},
        {config(Provider::openai, "file://localhost/v1", std::nullopt), true, kInvalidEndpoint},
        {config(Provider::openai, "http://api.example.com/v1", std::nullopt), true, kHTTPSRequired},
        {config(Provider::local, "http://10.0.0.5:1234/v1", std::nullopt), false, kHTTPSRequired},
        {config(Provider::openai, "https://api.example.com/v1", std::nullopt), true, kNoKey},
        {config(Provider::anthropic, "https://api.example.com/v1", ""), true, kNoKey},
        {config(Provider::anthropic, "https://api.example.com/v1", kKey + "\r\nX-Injected: 1"), true, kBadKey},
        {config(Provider::openai, "https://api.example.com/v1", kKey + "\n"), false, kBadKey},
        {config(Provider::openai, "https://api.example.com/v1", std::string("sk-\0abc", 7)), false, kBadKey},
        {config(Provider::openai, "https://api.example.com/v1", kKey + "\x7f"), false, kBadKey},
        {config(Provider::openai, "https://api.example.com/v1", "\t" + kKey), false, kBadKey},
        {config(Provider::local, "http://localhost:1234/v1", kKey + "\r"), false, kBadKey},
        {config(Provider::local, "http://localhost:1234/v1", std::nullopt), true,
         "Messwert ist keine endliche Zahl: jitterPx"},
        {config(Provider::local, "http://localhost:1234/v1", std::nullopt), false, "no error"},
        {config(Provider::anthropic, " https://api.example.com/v1 ", kKey + " "), false, "no error"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.config.endpoint + " / " + std::string(rawValue(r.config.provider)));
        EXPECT_EQ(messageOf([&] { providerRequest(r.config, r.brokenSummary ? broken : testSummary(), "English"); }),
                  r.message);
    }
    // Nothing reaches the network for a refused configuration.
    FakeProvider server;
    const std::string endpoint = "http://127.0.0.1:" + std::to_string(server.port()) + "/v1";
    EXPECT_EQ(messageOf([&] { requestAnswer(config(Provider::openai, endpoint, ""), testSummary(), "English"); }),
              kNoKey);
    EXPECT_EQ(messageOf([&] { requestAnswer(config(Provider::openai, endpoint, kKey + "\n"), testSummary(), "English"); }),
              kBadKey);
    EXPECT_EQ(server.connections(), 0u);
}

// ---- request forms -------------------------------------------------------------------

TEST_F(AdvisorClientTest, HeadersTimeOutsAndMethod) {
    const Summary summary = testSummary();
    using Headers = std::vector<std::pair<std::string, std::string>>;
    auto anthropic = providerRequest(config(Provider::anthropic, "https://api.test/v1"), summary, "English");
    EXPECT_EQ(anthropic.method, HTTPClient::Method::post);
    EXPECT_EQ(anthropic.headers, (Headers{{"x-api-key", kKey},
                                          {"anthropic-version", "2023-06-01"},
                                          {"Content-Type", "application/json"}}));
    EXPECT_EQ(anthropic.timeout, 180s);

    auto openai = providerRequest(config(Provider::openai, "https://api.test/v1"), summary, "English");
    EXPECT_EQ(openai.method, HTTPClient::Method::post);
    EXPECT_EQ(openai.headers, (Headers{{"Authorization", "Bearer " + kKey}, {"Content-Type", "application/json"}}));
    EXPECT_EQ(openai.timeout, 180s);

    auto local = providerRequest(config(Provider::local, "http://localhost:1234/v1", std::nullopt), summary, "English");
    EXPECT_EQ(local.headers, (Headers{{"Content-Type", "application/json"}}));
    EXPECT_EQ(local.timeout, 900s);
    local = providerRequest(config(Provider::local, "http://localhost:1234/v1", ""), summary, "English");
    EXPECT_EQ(local.headers, (Headers{{"Content-Type", "application/json"}}));
    local = providerRequest(config(Provider::local, "http://localhost:1234/v1"), summary, "English");
    EXPECT_EQ(local.headers, (Headers{{"Authorization", "Bearer " + kKey}, {"Content-Type", "application/json"}}));

    for (const auto& request : {anthropic, openai, local}) {
        EXPECT_EQ(request.maxBodyBytes, 8u << 20);
        EXPECT_EQ(request.body.find('\n'), std::string::npos);  // written without formatting
    }

    auto test = connectionTestRequest(Provider::anthropic, "https://api.test/v1", "");
    EXPECT_EQ(test.method, HTTPClient::Method::get);
    EXPECT_EQ(test.headers, (Headers{{"x-api-key", ""}, {"anthropic-version", "2023-06-01"}}));
    EXPECT_EQ(test.timeout, 10s);
    EXPECT_EQ(connectionTestRequest(Provider::openai, "https://api.test/v1", kKey).headers,
              (Headers{{"Authorization", "Bearer " + kKey}}));
    EXPECT_TRUE(connectionTestRequest(Provider::openai, "https://api.test/v1", "").headers.empty());
    EXPECT_TRUE(connectionTestRequest(Provider::local, "http://localhost:1234/v1", "").headers.empty());
}

TEST_F(AdvisorClientTest, UserPrompt) {
    const Summary summary = testSummary();
    const std::string prompt = userPrompt(summary, "German");
    const std::string head = "Measurements and current settings (JSON):\n";
    const std::string tail =
        "\n\nIMPORTANT: write all \"reasons\" and the \"summary\" in German, not in English unless the language is "
        "English.";
    ASSERT_EQ(prompt.substr(0, head.size()), head);
    ASSERT_GT(prompt.size(), head.size() + tail.size());
    ASSERT_EQ(prompt.substr(prompt.size() - tail.size()), tail);
    const std::string body = prompt.substr(head.size(), prompt.size() - head.size() - tail.size());
    EXPECT_EQ(json::parse(body), summary.toJSON());

    // One member per line, indented by nesting, keys sorted at every level
    // (the settings inside "current" too).
    std::vector<std::string> top, nested;
    const std::regex member(R"re(^( +)"([A-Za-z0-9]+)": )re");
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        const std::string line = body.substr(start, end - start);
        std::smatch m;
        if (std::regex_search(line, m, member)) {
            (m[1].length() == 2 ? top : nested).push_back(m[2]);
            EXPECT_EQ(line.find("\": ", m[0].length()), std::string::npos) << "two members on: " << line;
        }
        start = end + 1;
    }
    EXPECT_EQ(top.size(), summary.toJSON().size());
    EXPECT_TRUE(std::is_sorted(top.begin(), top.end()));
    EXPECT_GT(std::count(top.begin(), top.end(), "current"), 0);
    EXPECT_EQ(nested.size(), summary.toJSON()["current"].size());
    EXPECT_TRUE(std::is_sorted(nested.begin(), nested.end()));
    EXPECT_NE(body.find("\n    \"alignMode\": \"planet\""), std::string::npos);

    // Only the language differs.
    const std::string german = "German, not in English unless the language is English.";
    const std::string english = "English, not in English unless the language is English.";
    EXPECT_EQ(userPrompt(summary, "English"), prompt.substr(0, prompt.size() - german.size()) + english);
}

TEST_F(AdvisorClientTest, SystemPrompt) {
    const std::string_view text = systemPrompt();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + 1, 18);
    EXPECT_GT(text.size(), 1400u);
    EXPECT_LT(text.size(), 2200u);
    EXPECT_NE(text.find("Ombrix"), std::string_view::npos);
    for (const char* key : {"alignMode", "apSize", "apMinBrightness", "searchRadius", "noiseRobust",
                            "referencePercent", "stackPercents", "scale", "drizzle", "sigmaClip", "debayer",
                            "alignRGB", "autoCrop", "reasons", "summary"}) {
        EXPECT_NE(text.find(std::string("\"") + key + "\""), std::string_view::npos) << key;
    }
}

TEST_F(AdvisorClientTest, BodiesPerProviderWithAndWithoutPreview) {
    const std::string prompt = "the user prompt";
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G'};
    const std::string system(systemPrompt());
    for (bool withPreview : {false, true}) {
        SCOPED_TRACE(withPreview ? "with preview" : "without preview");
        auto make = [&](Provider p) {
            Config c = config(p, "https://api.test/v1");
            if (withPreview) c.previewPNG = png;
            return requestBody(c, prompt);
        };

        json blocks = json::array();
        if (withPreview) {
            blocks.push_back({{"type", "image"},
                              {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw=="}}}});
        }
        blocks.push_back({{"type", "text"}, {"text", prompt}});
        const json anthropic = {{"model", "test-model"},
                                {"max_tokens", 4000},
                                {"system", system},
                                {"messages", json::array({{{"role", "user"}, {"content", blocks}}})}};
        EXPECT_EQ(make(Provider::anthropic), anthropic);

        json user = prompt;
        if (withPreview) {
            user = json::array({{{"type", "text"}, {"text", prompt}},
                                {{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw=="}}}}});
        }
        json openai = {{"model", "test-model"},
                       {"temperature", 0.2},
                       {"messages", json::array({{{"role", "system"}, {"content", system}},
                                                 {{"role", "user"}, {"content", user}}})}};
        EXPECT_EQ(make(Provider::openai), openai);
        openai["max_tokens"] = 20000;
        EXPECT_EQ(make(Provider::local), openai);
    }
    // The request carries that body for the summary's prompt.
    const Summary summary = testSummary();
    Config c = config(Provider::anthropic, "https://api.test/v1");
    EXPECT_EQ(json::parse(providerRequest(c, summary, "German").body), requestBody(c, userPrompt(summary, "German")));
}

// ---- against a fake provider ---------------------------------------------------------------

std::string openAIAnswer(const std::string& text) {
    return json{{"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", text}}}}})}}
        .dump();
}

std::string endpointOf(const FakeProvider& server, const std::string& host = "127.0.0.1") {
    return "http://" + host + ":" + std::to_string(server.port()) + "/v1";
}

TEST_F(AdvisorClientTest, LocalAndOpenAIRequestsOverHTTP) {
    FakeProvider server;
    server.script({200, openAIAnswer("{\"settings\": {}}")});
    const Summary summary = testSummary();

    Config local = config(Provider::local, endpointOf(server), std::nullopt);
    EXPECT_EQ(requestAnswer(local, summary, "German"), "{\"settings\": {}}");
    Config openai = config(Provider::openai, endpointOf(server));
    openai.previewPNG = std::vector<uint8_t>{1, 2, 3};
    EXPECT_EQ(requestAnswer(openai, summary, "English"), "{\"settings\": {}}");

    const auto received = server.received();
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, "/v1/chat/completions");
    EXPECT_EQ(received[0].headers.count("authorization"), 0u);
    EXPECT_EQ(received[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(received[0].headers.count("expect"), 0u);
    EXPECT_EQ(json::parse(received[0].body), requestBody(local, userPrompt(summary, "German")));
    EXPECT_EQ(received[1].headers.at("authorization"), "Bearer " + kKey);
    EXPECT_EQ(json::parse(received[1].body), requestBody(openai, userPrompt(summary, "English")));
    EXPECT_EQ(server.connections(), 2u);
}

TEST_F(AdvisorClientTest, AskTurnsTheAnswerIntoAProposalOnTheCurrentSettings) {
    FakeProvider server;
    const std::string answer =
        "<think>first the sampling</think>{\"settings\": {\"apSize\": 80}, \"reasons\": {\"apSize\": \"fine detail\"},"
        " \"summary\": \"Smaller points.\"}";
    server.script({200, openAIAnswer(answer)});
    Summary summary = testSummary();
    summary.current.apSize = 64;
    const Proposal proposal = ask(config(Provider::local, endpointOf(server), std::nullopt), summary, "English");
    EXPECT_EQ(proposal.settings.apSize, 80);
    EXPECT_EQ(proposal.summary, "Smaller points.");
    EXPECT_EQ(proposal.reasons.at("apSize"), "fine detail");
    ASSERT_EQ(proposal.changes.size(), 1u);
    EXPECT_EQ(proposal.changes[0], (Change{"apSize", "64", "80"}));
    // Everything the answer does not name stays as it was.
    StackSettings expected = summary.current;
    expected.apSize = 80;
    EXPECT_EQ(proposal.settings, expected);
}

TEST_F(AdvisorClientTest, ReadingAnswers) {
    struct Row {
        Provider provider;
        std::string body;
        std::string outcome;  // the answer text or the message
    };
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const Row rows[] = {
        {Provider::anthropic,
         R"({"content": [{"type": "text", "text": "{\"settings\": "}, {"type": "tool_use", "id": "x"}, "odd",
                         {"type": "text", "text": 7}, {"type": "text", "text": "{}}"}]})",
         "{\"settings\": {}}"},
        {Provider::anthropic, R"({"content": "text"})", kUnreadable},
        {Provider::anthropic, R"({"content": []})", kUnreadable},
        {Provider::anthropic, R"({})", kUnreadable},
        {Provider::anthropic, R"([{"text": "x"}])", kUnreadable},
        {Provider::openai, openAIAnswer("proposal"), "proposal"},
        {Provider::local, R"({"choices": [{"message": {"content": "a"}}, {"message": {"content": "b"}}]})", "a"},
        {Provider::openai, R"({"choices": []})", kUnreadable},
        {Provider::openai, R"({"choices": ["text"]})", kUnreadable},
        {Provider::openai, R"({"choices": [{"message": "text"}]})", kUnreadable},
        {Provider::openai, R"({"choices": [{"message": {"content": null}}]})", kUnreadable},
        {Provider::openai, R"({"choices": {"message": {"content": "x"}}})", kUnreadable},
        {Provider::openai, R"("just a string")", kUnreadable},
        {Provider::openai, "not json " + kKey, kUnreadable},
        {Provider::openai, "{\"choices\": [{\"message\": {\"content\": \"\xff\xfe\"}}]}", kUnreadable},
        {Provider::openai, "", kUnreadable},
        {Provider::openai, deep, kUnreadable},
    };
    FakeProvider server;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body.substr(0, 80));
        server.script({200, r.body});
        std::string outcome;
        const std::string message = messageOf(
            [&] { outcome = requestAnswer(config(r.provider, endpointOf(server)), testSummary(), "English"); });
        EXPECT_EQ(message == "no error" ? outcome : message, r.outcome);
    }
}

TEST_F(AdvisorClientTest, ErrorStatuses) {
    FakeProvider server;
    const Config c = config(Provider::anthropic, endpointOf(server));
    auto failure = [&](int status, const std::string& body) {
        server.script({status, body});
        return messageOf([&] { requestAnswer(c, testSummary(), "English"); });
    };
    const std::string prefix = "KI-Anfrage fehlgeschlagen (HTTP 401): ";
    std::string longBody;
    for (int i = 0; longBody.size() < 400; ++i) longBody += std::to_string(i) + ",";
    EXPECT_EQ(failure(401, longBody), prefix + longBody.substr(0, 300));
    EXPECT_EQ(failure(500, ""), "KI-Anfrage fehlgeschlagen (HTTP 500): ");
    // Invalid UTF-8 still makes a message; a character cut at byte 300 too.
    EXPECT_EQ(failure(401, "bad \xff\xfe bytes"), prefix + "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
    EXPECT_EQ(failure(401, std::string(299, 'a') + "\xC3\xA9" + "tail"),
              prefix + std::string(299, 'a') + "\xEF\xBF\xBD");
    // A server that echoes the key does not get it into the message.
    const std::string echoed = failure(401, "{\"error\": \"invalid x-api-key " + kKey + "\"}");
    EXPECT_EQ(echoed, prefix + "{\"error\": \"invalid x-api-key ***\"}");
    // Any status from 200 to 299 is a success, one without an answer too.
    EXPECT_EQ(failure(204, ""), kUnreadable);

    L10n::setOverride(L10n::Language::en);
    EXPECT_EQ(failure(401, "no"), "AI request failed (HTTP 401): no");
}

TEST_F(AdvisorClientTest, RedirectIsNotFollowed) {
    FakeProvider server;
    FakeProvider elsewhere;
    server.script(
        {301, "moved", {{"Location", endpointOf(elsewhere) + "/chat/completions"}}});
    elsewhere.script({200, openAIAnswer("followed")});
    EXPECT_EQ(messageOf([&] { requestAnswer(config(Provider::openai, endpointOf(server)), testSummary(), "English"); }),
              "KI-Anfrage fehlgeschlagen (HTTP 301): moved");
    EXPECT_EQ(server.requests(), 1u);
    EXPECT_EQ(elsewhere.connections(), 0u);
    EXPECT_EQ(testConnection(Provider::openai, endpointOf(server), kKey).status, "Fehler: HTTP 301");
    EXPECT_EQ(elsewhere.connections(), 0u);
}

// ---- what a hostile server writes back ---------------------------------------------

// The text split into its UTF-8 characters.
std::vector<std::string> characters(std::string_view text) {
    std::vector<std::string> out;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        out.emplace_back(text.substr(i, n));
        i += n;
    }
    return out;
}

// Neither the key nor any five of its characters in a row show in `shown`.
void expectNoPartOfKey(const std::string& shown, const std::string& key) {
    const size_t first = key.find_first_not_of(" \t");
    const std::vector<std::string> chars = characters(key.substr(first, key.find_last_not_of(" \t") - first + 1));
    for (size_t i = 0; i + 5 <= chars.size(); ++i) {
        std::string run;
        for (size_t k = i; k < i + 5; ++k) run += chars[k];
        EXPECT_EQ(shown.find(run), std::string::npos) << "\"" << run << "\" shows in: " << shown;
    }
}

std::string percentEncoded(std::string_view bytes, bool upperHex) {
    static const char* digits[2] = {"0123456789abcdef", "0123456789ABCDEF"};
    std::string out;
    for (unsigned char c : bytes) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += digits[upperHex][c >> 4];
            out += digits[upperHex][c & 15];
        }
    }
    return out;
}

// The ways a server may write back a header value it received.
enum class Echo { asReceived, jsonASCII, jsonASCIIUpperHex, jsonSlashes, percent, percentLowerHex };

std::string echoed(const std::string& value, Echo form) {
    const std::string ascii = json(value).dump(-1, ' ', true);
    switch (form) {
    case Echo::asReceived: return value;
    case Echo::jsonASCII: return ascii.substr(1, ascii.size() - 2);
    case Echo::jsonASCIIUpperHex: {
        std::string upper = ascii.substr(1, ascii.size() - 2);
        for (size_t at = upper.find("\\u"); at != std::string::npos; at = upper.find("\\u", at + 2))
            for (size_t i = at + 2; i < at + 6; ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
        return upper;
    }
    case Echo::jsonSlashes: {
        std::string out;
        for (char c : value) out += c == '/' ? std::string("\\/") : std::string(1, c);
        return out;
    }
    case Echo::percent: return percentEncoded(value, true);
    case Echo::percentLowerHex: return percentEncoded(value, false);
    }
    return value;
}

// A server that answers with the key it received, in one form or another:
// neither the request's message nor the connection test's status shows it.
TEST_F(AdvisorClientTest, TheKeyIsMaskedInEveryFormAServerEchoesIt) {
    struct Row {
        std::string key;  // as stored
        Echo form;
    };
    const Row rows[] = {
        // Stored with the blanks of a paste; the header value arrives without.
        {" sk-lead-7f3a9c-SECRET-b41e", Echo::asReceived},
        {"sk-trail-7f3a9c-SECRET   ", Echo::asReceived},
        {"sk-ü-π-ключ-7f3a9c-SECRET", Echo::jsonASCII},
        {"sk-ü-π-ключ-7f3a9c-SECRET", Echo::jsonASCIIUpperHex},
        {"sk/slash/7f3a9c/SECRET", Echo::jsonSlashes},
        {"sk-ü-π-ключ-7f3a9c-SECRET", Echo::percent},
        {"sk-ü+π ключ-7f3a9c", Echo::percentLowerHex},
        {" sk-lead-ü-7f3a9c-SECRET", Echo::jsonASCII},
    };
    FakeProvider server;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.key + " / " + std::to_string(static_cast<int>(r.form)));
        ScriptedAnswer answer(401);
        answer.bodyFor = [form = r.form](const test::ReceivedRequest& request) {
            const auto key = request.headers.find("x-api-key");
            return "{\"error\": \"invalid x-api-key\", \"received\": \"" +
                   echoed(key == request.headers.end() ? "" : key->second, form) + "\"}";
        };
        server.script(answer);
        const size_t before = server.requests();
        std::string message = "no error";
        try {
            requestAnswer(config(Provider::anthropic, endpointOf(server), r.key), testSummary(), "English");
        } catch (const FennikError& e) {
            message = e.what();
        }
        ASSERT_EQ(server.requests(), before + 1);
        EXPECT_EQ(message.rfind("KI-Anfrage fehlgeschlagen (HTTP 401): {\"error\"", 0), 0u) << message;
        EXPECT_NE(message.find("***"), std::string::npos) << message;
        expectNoPartOfKey(message, r.key);

        // The connection test's reader stumbles on an unterminated string
        // and quotes what it read.
        answer.status = 200;
        answer.bodyFor = [form = r.form](const test::ReceivedRequest& request) {
            const auto key = request.headers.find("x-api-key");
            return "{\"data\": \"" + echoed(key == request.headers.end() ? "" : key->second, form);
        };
        server.script(answer);
        const ConnectionTest test = testConnection(Provider::anthropic, endpointOf(server), r.key);
        EXPECT_EQ(test.status.rfind("Fehler: ", 0), 0u) << test.status;
        expectNoPartOfKey(test.status, r.key);
    }
}

// What a server or the JSON reader writes reaches the status line as a short
// excerpt, however long the answer.
TEST_F(AdvisorClientTest, HostileConnectionTestBodiesAreCut) {
    FakeProvider server;
    const std::string endpoint = endpointOf(server);
    struct Row {
        const char* what;
        std::string body;
    };
    const Row rows[] = {
        {"a 7 MB unterminated string", "{\"data\": \"" + std::string(7u << 20, 'x')},
        {"an unterminated string of markup",
         "\"<b><font color=red size=7>Verbunden " + std::string(4000, 'y') + "</font></b>"},
        {"a long string with a byte that is no UTF-8", "{\"data\": \"" + std::string(100000, 'z') + "\xff\"}"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        server.script({200, r.body});
        const ConnectionTest test = testConnection(Provider::local, endpoint, "");
        EXPECT_EQ(test.status.rfind("Fehler: ", 0), 0u);
        EXPECT_LE(characters(test.status).size(), std::string("Fehler: ").size() + kExcerptCharacters + 1);
        EXPECT_TRUE(test.status.ends_with("…")) << test.status;
        EXPECT_FALSE(test.models);
    }
}

// An endpoint with a user part is refused before anything is sent: the key
// would go to the host after "@", and the user part as credentials.
TEST_F(AdvisorClientTest, EndpointsWithAUserPartSendNothing) {
    FakeProvider server;
    server.script({200, R"({"data": [{"id": "m"}]})"});
    const std::string port = std::to_string(server.port());
    const std::string endpoints[] = {
        "http://user:pass@127.0.0.1:" + port + "/v1",
        "http://localhost\\@127.0.0.1:" + port + "/v1",
        "http://@127.0.0.1:" + port + "/v1",
        "http://:secret@localhost:" + port + "/v1",
    };
    for (const std::string& endpoint : endpoints) {
        SCOPED_TRACE(endpoint);
        EXPECT_EQ(testConnection(Provider::openai, endpoint, kKey).status, kInvalidEndpoint);
        EXPECT_EQ(messageOf([&] { requestAnswer(config(Provider::openai, endpoint), testSummary(), "English"); }),
                  kInvalidEndpoint);
    }
    EXPECT_EQ(server.connections(), 0u);
}

// A huge model list is kept to its first entries in order; the status says
// how many were left out.
TEST_F(AdvisorClientTest, AHugeModelListIsCut) {
    FakeProvider server;
    std::string body = R"({"data": [)";
    for (int i = 100000; i-- > 0;)
        body += (i == 99999 ? "" : ",") + std::string(R"({"id": "m-)") + std::to_string(100000 + i) + "\"}";
    body += "]}";
    server.script({200, body});
    const ConnectionTest test = testConnection(Provider::local, endpointOf(server), "");
    EXPECT_EQ(test.status, "Verbunden, 100000 Modelle (99500 nicht aufgeführt)");
    ASSERT_TRUE(test.models);
    ASSERT_EQ(test.models->size(), 500u);
    EXPECT_EQ(test.models->front(), "m-100000");
    EXPECT_EQ(test.models->back(), "m-100499");
    L10n::setOverride(L10n::Language::en);
    EXPECT_EQ(testConnection(Provider::local, endpointOf(server), "").status,
              "Connected, 100000 models (99500 not listed)");
}

TEST_F(AdvisorClientTest, SizeCapTimeOutAndCancellation) {
    FakeProvider server;
    const Config c = config(Provider::openai, endpointOf(server));

    // An endless answer is read up to the cap and no further.
    server.script({200, "", {}, 0ms, true});
    HTTPClient::Transport small;
    small.maxBodyBytes = 256 * 1024;
    EXPECT_EQ(messageOf([&] { requestAnswer(c, testSummary(), "English", &small); }), kUnreadable);
    // An error answer past the cap still reports its status.
    server.script({500, "", {}, 0ms, true});
    EXPECT_EQ(messageOf([&] { requestAnswer(c, testSummary(), "English", &small); }),
              "KI-Anfrage fehlgeschlagen (HTTP 500): " + std::string(300, 'x'));

    // The client's own error passes through.
    server.script({200, openAIAnswer("late"), {}, 5000ms});
    HTTPClient::Transport quick;
    quick.timeout = 200ms;
    EXPECT_THROW(requestAnswer(c, testSummary(), "English", &quick), HTTPClient::TransportError);
    const std::string timedOut = messageOf([&] { requestAnswer(c, testSummary(), "English", &quick); });
    EXPECT_NE(timedOut.find("imed out"), std::string::npos) << timedOut;

    // Cancelled while the server takes its time: back long before it answers.
    server.script({200, openAIAnswer("late"), {}, 30000ms});
    std::atomic<bool> cancel{false};
    HTTPClient::Transport cancellable;
    cancellable.cancel = &cancel;
    const size_t before = server.requests();
    std::thread canceller([&] {
        // Once the request has arrived (or after a while, should it not).
        for (int i = 0; i < 500 && server.requests() == before; ++i) std::this_thread::sleep_for(10ms);
        cancel = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(requestAnswer(c, testSummary(), "English", &cancellable), CancellationError);
    canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);

    // A flag already set sends nothing.
    const size_t connections = server.connections();
    EXPECT_EQ(messageOf([&] { requestAnswer(c, testSummary(), "English", &cancellable); }), "Abgebrochen");
    EXPECT_EQ(server.connections(), connections);
}

TEST_F(AdvisorClientTest, NoConnection) {
    std::string endpoint;
    {
        FakeProvider gone;
        endpoint = endpointOf(gone);
    }
    EXPECT_THROW(requestAnswer(config(Provider::openai, endpoint), testSummary(), "English"),
                 HTTPClient::TransportError);
    const auto result = testConnection(Provider::openai, endpoint, kKey);
    EXPECT_EQ(result.status.rfind("Fehler: ", 0), 0u) << result.status;
    EXPECT_FALSE(result.models);
}

// ---- TLS -----------------------------------------------------------------------------

class AdvisorTLSTest : public AdvisorClientTest {
protected:
    static void SetUpTestSuite() {
        AdvisorClientTest::SetUpTestSuite();
        authority = new TestAuthority();
    }
    static void TearDownTestSuite() {
        delete authority;
        authority = nullptr;
    }

    // The fake provider under the name api.test, with the test authority
    // trusted (or the system's authorities).
    static HTTPClient::Transport transportTo(const FakeProvider& server, bool trustTestAuthority = true) {
        HTTPClient::Transport t;
        if (trustTestAuthority) t.trustAnchorsPEM = authority->certificatePEM();
        t.resolve = {"api.test:" + std::to_string(server.port()) + ":127.0.0.1"};
        return t;
    }
    static std::string endpointOf(const FakeProvider& server, const char* scheme = "https") {
        return std::string(scheme) + "://api.test:" + std::to_string(server.port()) + "/v1";
    }

    static TestAuthority* authority;
};

TestAuthority* AdvisorTLSTest::authority = nullptr;

TEST_F(AdvisorTLSTest, TrustedCertificate) {
    FakeProvider server(authority->issue("api.test"));
    server.script({200, R"({"content": [{"type": "text", "text": "over TLS"}]})"});
    const auto transport = transportTo(server);
    const Config c = config(Provider::anthropic, endpointOf(server));
    EXPECT_EQ(requestAnswer(c, testSummary(), "English", &transport), "over TLS");
    ASSERT_EQ(server.requests(), 1u);
    const auto request = server.received().front();
    EXPECT_EQ(request.target, "/v1/messages");
    EXPECT_EQ(request.headers.at("x-api-key"), kKey);
    EXPECT_EQ(request.headers.at("anthropic-version"), "2023-06-01");

    server.script({200, R"({"data": [{"id": "claude-b"}, {"id": "claude-a"}]})"});
    const auto test = testConnection(Provider::anthropic, endpointOf(server), kKey, &transport);
    EXPECT_EQ(test.status, "Verbunden, 2 Modelle");
    EXPECT_EQ(test.models, (std::vector<std::string>{"claude-a", "claude-b"}));
}

// A certificate the client cannot trust ends the exchange before any request
// is sent: the server sees connections, never a request.
TEST_F(AdvisorTLSTest, RefusedCertificates) {
    struct Row {
        const char* what;
        TestAuthority::Identity identity;
        bool trustTestAuthority;
    };
    const Row rows[] = {
        {"unknown authority", authority->issue("api.test"), false},
        {"wrong name", authority->issue("other.test"), true},
        {"expired", authority->issue("api.test", -std::chrono::hours(48), -std::chrono::hours(24)), true},
        {"not yet valid", authority->issue("api.test", std::chrono::hours(24), std::chrono::hours(48)), true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        FakeProvider server(r.identity);
        server.script({200, openAIAnswer("must not arrive")});
        const auto transport = transportTo(server, r.trustTestAuthority);
        const Config c = config(Provider::openai, endpointOf(server));
        std::string message;
        try {
            requestAnswer(c, testSummary(), "English", &transport);
            message = "no error";
        } catch (const HTTPClient::TransportError& e) {
            message = e.description();
        }
        EXPECT_NE(message, "no error");
        EXPECT_EQ(message.find(kKey), std::string::npos);
        const auto test = testConnection(Provider::openai, endpointOf(server), kKey, &transport);
        EXPECT_EQ(test.status.rfind("Fehler: ", 0), 0u) << test.status;
        EXPECT_EQ(test.status.find(kKey), std::string::npos);
        EXPECT_FALSE(test.models);
        EXPECT_EQ(server.connections(), 2u);
        EXPECT_EQ(server.requests(), 0u);
    }
}

// Plain HTTP to a name that is not local is refused before any connection,
// for the request and for the connection test, though the name resolves.
TEST_F(AdvisorTLSTest, PlainHTTPToPublicNameNeverConnects) {
    FakeProvider server;
    const auto transport = transportTo(server);
    for (Provider p : allProviders) {
        SCOPED_TRACE(std::string(rawValue(p)));
        EXPECT_EQ(messageOf([&] {
                      requestAnswer(config(p, endpointOf(server, "http")), testSummary(), "English", &transport);
                  }),
                  kHTTPSRequired);
        EXPECT_EQ(testConnection(p, endpointOf(server, "http"), kKey, &transport).status, kHTTPSRequired);
    }
    EXPECT_EQ(server.connections(), 0u);
}

// ---- connection test ---------------------------------------------------------------------

TEST_F(AdvisorClientTest, ConnectionTest) {
    FakeProvider server;
    const std::string endpoint = endpointOf(server);

    server.script({200, R"({"data": [{"id": "b-model"}, {"id": "a-model"}, {"name": "x"}, "y", {"id": 3}]})"});
    auto result = testConnection(Provider::openai, endpoint, kKey);
    EXPECT_EQ(result.status, "Verbunden, 2 Modelle");
    EXPECT_EQ(result.models, (std::vector<std::string>{"a-model", "b-model"}));
    result = testConnection(Provider::local, endpoint, "");
    EXPECT_EQ(result.status, "Verbunden, 2 Modelle");
    result = testConnection(Provider::anthropic, endpoint, "");
    auto received = server.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].method, "GET");
    EXPECT_EQ(received[0].target, "/v1/models");
    EXPECT_EQ(received[0].headers.at("authorization"), "Bearer " + kKey);
    EXPECT_EQ(received[1].headers.count("authorization"), 0u);
    EXPECT_EQ(received[2].headers.count("authorization"), 0u);
    EXPECT_EQ(received[2].headers.at("x-api-key"), "");  // sent, as typed, though empty
    EXPECT_EQ(received[2].headers.at("anthropic-version"), "2023-06-01");

    struct Row {
        int status;
        std::string body;
        std::string outcome;
        bool connected;
    };
    const Row rows[] = {
        {200, R"({})", "Verbunden, 0 Modelle", true},
        {200, R"({"data": {"id": "x"}})", "Verbunden, 0 Modelle", true},
        {200, R"([])", "Verbunden, 0 Modelle", true},
        {204, "", "Fehler: HTTP 204", false},
        {401, R"({"error": "bad key"})", "Fehler: HTTP 401", false},
        {200, "models: " + kKey, "", false},  // the reader's own message after "Fehler: "
        {200, std::string(100, '['), "", false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.body);
        server.script({r.status, r.body});
        result = testConnection(Provider::openai, endpoint, kKey);
        if (r.outcome.empty()) {
            EXPECT_EQ(result.status.rfind("Fehler: ", 0), 0u) << result.status;
            EXPECT_GT(result.status.size(), std::string("Fehler: ").size());
        } else {
            EXPECT_EQ(result.status, r.outcome);
        }
        EXPECT_EQ(result.status.find(kKey), std::string::npos) << result.status;
        EXPECT_EQ(result.models.has_value(), r.connected);
    }

    // The request's checks, before anything is sent.
    const size_t connections = server.connections();
    EXPECT_EQ(testConnection(Provider::openai, "not an address", kKey).status, kInvalidEndpoint);
    EXPECT_EQ(testConnection(Provider::openai, "file://localhost/etc", kKey).status, kInvalidEndpoint);
    EXPECT_EQ(testConnection(Provider::openai, endpoint, kKey + "\r\nX: y").status, kBadKey);
    EXPECT_EQ(testConnection(Provider::anthropic, endpoint, "\n").status, kBadKey);
    EXPECT_EQ(server.connections(), connections);

    L10n::setOverride(L10n::Language::en);
    server.script({200, R"({"data": [{"id": "m"}]})"});
    EXPECT_EQ(testConnection(Provider::local, endpoint, "").status, "Connected, 1 models");
    server.script({204, ""});
    EXPECT_EQ(testConnection(Provider::local, endpoint, "").status, "Error: HTTP 204");
    EXPECT_EQ(testConnection(Provider::openai, endpoint, kKey + "\n").status, "Invalid character in API key");
}

} // namespace
