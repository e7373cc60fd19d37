#pragma once
// One HTTP request at a time over libcurl, for the advisor's provider requests
// and its connection test. A request runs synchronously on the calling
// thread, with one curl handle of its own, so any number of threads may send
// at once.
//
// What every request gets, whatever the caller asks: only the http and https
// protocols, redirects never followed (a 3xx answer comes back as it is),
// certificate and host-name verification always on, no proxy for local hosts
// nor for the hosts the environment's NO_PROXY names, no signals, a total
// time-out and a cap on the body that is read.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct Curl_URL;  // libcurl's parsed URL (CURLU)

namespace fennik::HTTPClient {

// An address parsed once by curl's URL parser. The parse that callers check
// (scheme, host) is the very one that is sent, so the checks and the request
// can never read the text differently.
class URL {
public:
    // Nothing when curl cannot parse the text as an absolute URL (also for
    // blanks or control characters in it).
    static std::optional<URL> parse(std::string_view text);

    URL(const URL& other);
    URL& operator=(const URL& other);
    URL(URL&& other) noexcept;
    URL& operator=(URL&& other) noexcept;
    ~URL();

    std::string scheme() const;  // lower case, as curl normalises it
    std::string host() const;    // as curl parsed it; an IPv6 address in brackets; empty when none
    std::string path() const;    // "/" at least for http and https
    std::string text() const;    // the whole address as it is sent
    // A user or password part ("user:pass@host", also an empty one as in
    // "@host"): curl would send it as credentials.
    bool hasUserInfo() const;

    // The same address with one path component appended: exactly one "/"
    // between the present path and `component`; query and fragment stay.
    URL appendingPathComponent(std::string_view component) const;

    Curl_URL* handle() const { return handle_; }

private:
    explicit URL(Curl_URL* handle) : handle_(handle) {}
    Curl_URL* handle_ = nullptr;
};

enum class Method { get, post };

struct Request {
    Request(Method method, URL url) : method(method), url(std::move(url)) {}

    Method method;
    URL url;
    // Name and value pairs. A value may be empty (the header is then sent
    // empty, not dropped); neither may hold a control character.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // sent for post
    std::chrono::milliseconds timeout{10000};  // the whole exchange
    size_t maxBodyBytes = 8u << 20;            // the answer body is read up to here
};

struct Response {
    long status = 0;        // the HTTP status; 0 when the answer was no HTTP response
    std::string body;       // at most the request's maxBodyBytes
    bool bodyTooLarge = false;  // the body went on past the cap; reading stopped there
};

// Overrides for tests, so a request can reach a local fake server under a
// public-looking name and with a certificate of a test authority. Nothing
// here can switch a check off; the program itself passes none.
struct Transport {
    // PEM certificates trusted instead of the system's authorities; empty:
    // the system's.
    std::string trustAnchorsPEM;
    // curl's "host:port:address" entries, resolved without asking DNS.
    std::vector<std::string> resolve;
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<size_t> maxBodyBytes;
    // When set, the request gives up within about a second and throws
    // CancellationError.
    const std::atomic<bool>* cancel = nullptr;
};

// No connection, a refused certificate, a time-out or a broken answer: curl's
// own English description of what went wrong.
class TransportError : public std::runtime_error {
public:
    explicit TransportError(const std::string& message) : std::runtime_error(message) {}
    std::string description() const { return what(); }
};

// Sends the request and waits for the whole answer. Any HTTP status is a
// response (a 3xx, 4xx or 5xx too). Throws TransportError when no complete
// answer arrives, CancellationError when the transport's cancel flag is set
// (also before anything is sent), std::invalid_argument for a header with a
// control character. A body past the cap is no error: the response says so.
Response send(const Request& request, const Transport* transport = nullptr);

} // namespace fennik::HTTPClient
