#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for the advisor's network tests: it
// runs on a thread of its own, answers every request with the scripted
// answer (status, headers, body or a body made from the request, an
// optional delay or an endless body),
// optionally over TLS with a given certificate, and counts the connections
// it accepted and the complete requests it read. Each connection is served on
// a thread of its own (so a delayed answer holds up nobody else), one request
// per connection.

#include "Support/TestCertificates.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

typedef struct ssl_ctx_st SSL_CTX;

namespace fennik::test {

struct ReceivedRequest;

struct ScriptedAnswer {
    using Headers = std::vector<std::pair<std::string, std::string>>;

    ScriptedAnswer(int status = 200, std::string body = {}, Headers headers = {},
                   std::chrono::milliseconds delay = std::chrono::milliseconds(0), bool endlessBody = false)
        : status(status), body(std::move(body)), headers(std::move(headers)), delay(delay), endlessBody(endlessBody) {}

    int status;
    std::string body;
    Headers headers;                  // besides Content-Length and Connection
    std::chrono::milliseconds delay;  // waited after the request was read
    bool endlessBody;                 // sends body bytes until the client goes away
    // When set, the body is made from the request (a server that echoes
    // what it received); `body` is then not used.
    std::function<std::string(const ReceivedRequest&)> bodyFor;
};

struct ReceivedRequest {
    std::string method;
    std::string target;                          // path and query
    std::map<std::string, std::string> headers;  // names in lower case, values as sent
    std::string body;
};

class FakeProvider {
public:
    // Plain HTTP, or TLS with the given server certificate.
    explicit FakeProvider(std::optional<TestAuthority::Identity> tls = std::nullopt);
    ~FakeProvider();
    FakeProvider(const FakeProvider&) = delete;
    FakeProvider& operator=(const FakeProvider&) = delete;

    uint16_t port() const { return port_; }

    // The answer to every following request (200 with an empty body at first).
    void script(ScriptedAnswer answer);

    size_t connections() const;
    size_t requests() const;
    std::vector<ReceivedRequest> received() const;

private:
    void run();
    void serve(int fd);

    int listenFD_ = -1;
    uint16_t port_ = 0;
    SSL_CTX* tls_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::set<int> openFDs_;
    ScriptedAnswer answer_;
    size_t connections_ = 0;
    std::vector<ReceivedRequest> received_;
    std::vector<std::thread> workers_;
    std::thread thread_;
};

} // namespace fennik::test
