// The HTTP transport under the advisor: what it sends and what it hands back,
// against the fake provider on 127.0.0.1.

#include "Advisor/HTTPClient.hpp"

#include "Support/FakeProvider.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace fennik;
using namespace fennik::HTTPClient;
using fennik::test::FakeProvider;
using fennik::test::ScriptedAnswer;

namespace {

URL urlOf(const FakeProvider& server, const std::string& host, const std::string& path) {
    auto url = URL::parse("http://" + host + ":" + std::to_string(server.port()) + path);
    EXPECT_TRUE(url);
    return *url;
}

TEST(HTTPClientTest, URLCopiesAndJoins) {
    auto url = URL::parse("https://api.test/v1?x=1#part");
    ASSERT_TRUE(url);
    const URL joined = url->appendingPathComponent("models");
    EXPECT_EQ(url->text(), "https://api.test/v1?x=1#part");  // the original stays
    EXPECT_EQ(joined.path(), "/v1/models");
    URL copy = joined;
    URL moved = std::move(copy);
    copy = moved;
    EXPECT_EQ(copy.text(), "https://api.test/v1/models?x=1#part");
    EXPECT_EQ(moved.host(), "api.test");
    EXPECT_EQ(moved.scheme(), "https");
    EXPECT_FALSE(URL::parse(std::string("https://api.test/\0evil", 22)));
    EXPECT_FALSE(URL::parse("https://api.test/\r\nX: 1"));
}

// Redirects come back as they are, a long body stops at the cap, and an empty
// header value is sent empty.
TEST(HTTPClientTest, ResponsesAsTheyCome) {
    FakeProvider server;
    server.script(ScriptedAnswer(301, "moved", {{"Location", "http://127.0.0.1:1/elsewhere"}}));
    Request request(Method::get, urlOf(server, "127.0.0.1", "/v1"));
    request.headers = {{"x-empty", ""}, {"x-value", "a b"}};
    Response response = send(request);
    EXPECT_EQ(response.status, 301);
    EXPECT_EQ(response.body, "moved");
    EXPECT_FALSE(response.bodyTooLarge);
    ASSERT_EQ(server.requests(), 1u);
    const auto received = server.received().front();
    EXPECT_EQ(received.headers.at("x-empty"), "");
    EXPECT_EQ(received.headers.at("x-value"), "a b");

    server.script(ScriptedAnswer(200, "", {}, std::chrono::milliseconds(0), true));
    request.maxBodyBytes = 100000;
    response = send(request);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.bodyTooLarge);
    EXPECT_EQ(response.body.size(), 100000u);

    server.script(ScriptedAnswer(200, std::string(1000, 'y')));
    request.method = Method::post;
    request.body = "{}";
    Transport capped;
    capped.maxBodyBytes = 1000;  // exactly the body: not too large
    response = send(request, &capped);
    EXPECT_FALSE(response.bodyTooLarge);
    EXPECT_EQ(response.body.size(), 1000u);
    EXPECT_EQ(server.received().back().method, "POST");
    EXPECT_EQ(server.received().back().body, "{}");
}

TEST(HTTPClientTest, HeadersThatWouldBreakTheRequestAreRefused) {
    FakeProvider server;
    for (const auto& header : std::vector<std::pair<std::string, std::string>>{
             {"x-key", "a\r\nInjected: 1"}, {"x-key", std::string("a\0b", 3)}, {"x-key", "a\x7f"},
             {"x:key", "a"}, {"", "a"}, {"x\nkey", "a"}}) {
        Request request(Method::get, urlOf(server, "127.0.0.1", "/"));
        request.headers = {header};
        EXPECT_THROW(send(request), std::invalid_argument);
    }
    EXPECT_EQ(server.connections(), 0u);
}

// A proxy from the environment is not used for loopback hosts.
TEST(HTTPClientTest, LocalHostsBypassTheProxy) {
    FakeProvider server;
    FakeProvider proxy;
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
    setenv("http_proxy", proxyURL.c_str(), 1);
    for (const char* host : {"127.0.0.1", "localhost", "LOCALHOST"}) {
        EXPECT_EQ(send(Request(Method::get, urlOf(server, host, "/"))).status, 200) << host;
    }
    EXPECT_EQ(server.requests(), 3u);
    EXPECT_EQ(proxy.connections(), 0u);
    // Any other name goes through it (so the proxy was in force above).
    Transport transport;
    transport.resolve = {"api.test:" + std::to_string(server.port()) + ":127.0.0.1"};
    EXPECT_EQ(send(Request(Method::get, urlOf(server, "api.test", "/")), &transport).status, 200);
    unsetenv("http_proxy");
    ASSERT_EQ(proxy.requests(), 1u);
    EXPECT_EQ(proxy.received().front().target, "http://api.test:" + std::to_string(server.port()) + "/");
    EXPECT_EQ(server.requests(), 3u);
}

// The hosts the user's NO_PROXY (or no_proxy) names are reached directly, as
// the local ones are; the proxy still serves every other host.
TEST(HTTPClientTest, TheUsersNoProxyListIsKept) {
    FakeProvider server;
    FakeProvider proxy;  // logs what reaches it
    const std::string proxyURL = "http://127.0.0.1:" + std::to_string(proxy.port());
    setenv("http_proxy", proxyURL.c_str(), 1);
    Transport transport;
    for (const char* name : {"gateway.internal", "api.internal", "elsewhere.test"})
        transport.resolve.push_back(std::string(name) + ":" + std::to_string(server.port()) + ":127.0.0.1");
    struct Row {
        const char* variable;
        const char* value;
        const char* host;
    };
    const Row rows[] = {
        {"NO_PROXY", "gateway.internal", "gateway.internal"},
        {"no_proxy", "gateway.internal", "gateway.internal"},
        {"NO_PROXY", ".internal", "api.internal"},
        {"NO_PROXY", "example.org, internal", "gateway.internal"},
        {"NO_PROXY", "example.org,*", "elsewhere.test"},
        {"NO_PROXY", "*", "elsewhere.test"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.variable) + "=" + r.value + " " + r.host);
        setenv(r.variable, r.value, 1);
        const size_t direct = server.requests();
        EXPECT_EQ(send(Request(Method::get, urlOf(server, r.host, "/")), &transport).status, 200);
        EXPECT_EQ(server.requests(), direct + 1);
        // Loopback keeps bypassing it beside the user's list.
        EXPECT_EQ(send(Request(Method::get, urlOf(server, "localhost", "/"))).status, 200);
        unsetenv(r.variable);
    }
    EXPECT_EQ(proxy.connections(), 0u);
    // A host the list does not name goes through the proxy.
    setenv("NO_PROXY", "gateway.internal", 1);
    EXPECT_EQ(send(Request(Method::get, urlOf(server, "elsewhere.test", "/")), &transport).status, 200);
    unsetenv("NO_PROXY");
    unsetenv("http_proxy");
    ASSERT_EQ(proxy.requests(), 1u);
    EXPECT_EQ(proxy.received().front().target, "http://elsewhere.test:" + std::to_string(server.port()) + "/");
}

} // namespace
