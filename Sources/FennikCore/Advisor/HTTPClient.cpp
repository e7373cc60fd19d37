#include "Advisor/HTTPClient.hpp"

#include "Basics/CancellationError.hpp"
#include "Basics/Text.hpp"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>

namespace fennik::HTTPClient {

namespace {

// Local servers are reached directly, never through a proxy from the
// environment: loopback in every form, and the .local and .lan names (curl
// matches a name and every host inside that domain).
constexpr std::string_view kNoProxy = "localhost,127.0.0.0/8,::1,local,lan";

// The hosts reached without a proxy: those the user's NO_PROXY (or no_proxy,
// as curl reads them) names, and the local ones. curl takes "*" only as the
// whole list, so a "*" anywhere in the user's list stands for every host.
std::string noProxyList() {
    std::string user;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            user = value;
            break;
        }
    }
    for (size_t start = 0; start <= user.size();) {
        size_t end = user.find(',', start);
        if (end == std::string::npos) end = user.size();
        if (trimSpacesAndTabs(std::string_view(user).substr(start, end - start)) == "*") return "*";
        start = end + 1;
    }
    return user.empty() ? std::string(kNoProxy) : user + "," + std::string(kNoProxy);
}

void initialiseOnce() {
    static const CURLcode result = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (result != CURLE_OK) throw TransportError(curl_easy_strerror(result));
}

std::string part(Curl_URL* handle, CURLUPart which) {
    char* text = nullptr;
    if (curl_url_get(handle, which, &text, 0) != CURLUE_OK || !text) return {};
    std::string out(text);
    curl_free(text);
    return out;
}

bool hasControlCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

struct Exchange {
    std::string body;
    size_t cap = 0;
    bool tooLarge = false;
    bool failed = false;  // the body could not be stored
    const std::atomic<bool>* cancel = nullptr;
};

// No exception may cross curl's C frames: a failure is noted and ends the
// transfer.
size_t onBody(char* data, size_t, size_t length, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    try {
        const size_t room = exchange->cap - exchange->body.size();
        if (length > room) {
            exchange->body.append(data, room);
            exchange->tooLarge = true;
            return 0;
        }
        exchange->body.append(data, length);
        return length;
    } catch (...) {
        exchange->failed = true;
        return 0;
    }
}

// curl calls this at least about once a second, also while it waits for the
// server, so a cancel flag is seen promptly.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* exchange = static_cast<Exchange*>(user);
    return exchange->cancel && exchange->cancel->load() ? 1 : 0;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using ListPtr = std::unique_ptr<curl_slist, ListDeleter>;

void append(ListPtr& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) throw std::bad_alloc();
    list.release();
    list.reset(grown);
}

// Every option matters (a protocol list or a verification flag that did not
// take would weaken the request), so any refusal ends it.
template <typename Value>
void set(CURL* easy, CURLoption option, Value value) {
    const CURLcode result = curl_easy_setopt(easy, option, value);
    if (result != CURLE_OK) throw TransportError(curl_easy_strerror(result));
}

} // namespace

// ---- URL -------------------------------------------------------------------------

std::optional<URL> URL::parse(std::string_view text) {
    initialiseOnce();
    Curl_URL* handle = curl_url();
    if (!handle) throw std::bad_alloc();
    // A NUL would end the text early for curl: such a text is no address.
    const std::string zeroTerminated(text);
    if (text.find('\0') != std::string_view::npos ||
        curl_url_set(handle, CURLUPART_URL, zeroTerminated.c_str(), 0) != CURLUE_OK) {
        curl_url_cleanup(handle);
        return std::nullopt;
    }
    return URL(handle);
}

URL::URL(const URL& other) : handle_(curl_url_dup(other.handle_)) {
    if (!handle_) throw std::bad_alloc();
}

URL& URL::operator=(const URL& other) {
    if (this != &other) {
        Curl_URL* copy = curl_url_dup(other.handle_);
        if (!copy) throw std::bad_alloc();
        curl_url_cleanup(handle_);
        handle_ = copy;
    }
    return *this;
}

URL::URL(URL&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
}

URL& URL::operator=(URL&& other) noexcept {
    if (this != &other) {
        curl_url_cleanup(handle_);
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

URL::~URL() {
    curl_url_cleanup(handle_);
}

std::string URL::scheme() const {
    return part(handle_, CURLUPART_SCHEME);
}

std::string URL::host() const {
    return part(handle_, CURLUPART_HOST);
}

std::string URL::path() const {
    return part(handle_, CURLUPART_PATH);
}

bool URL::hasUserInfo() const {
    for (CURLUPart which : {CURLUPART_USER, CURLUPART_PASSWORD}) {
        char* text = nullptr;
        const CURLUcode result = curl_url_get(handle_, which, &text, 0);
        curl_free(text);
        if (result == CURLUE_OK) return true;
    }
    return false;
}

std::string URL::text() const {
    return part(handle_, CURLUPART_URL);
}

URL URL::appendingPathComponent(std::string_view component) const {
    std::string path = this->path();
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(component);
    URL joined(*this);
    if (curl_url_set(joined.handle_, CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK) throw std::bad_alloc();
    return joined;
}

// ---- sending -----------------------------------------------------------------------

Response send(const Request& request, const Transport* transport) {
    initialiseOnce();
    Exchange exchange;
    exchange.cap = transport && transport->maxBodyBytes ? *transport->maxBodyBytes : request.maxBodyBytes;
    exchange.cancel = transport ? transport->cancel : nullptr;
    if (exchange.cancel && exchange.cancel->load()) throw CancellationError();

    ListPtr headers;
    // curl would add "Expect: 100-continue" to a large body and wait for the
    // server's go-ahead; the bodies here are small enough to send at once.
    append(headers, "Expect:");
    for (const auto& [name, value] : request.headers) {
        if (name.empty() || hasControlCharacter(name) || hasControlCharacter(value) ||
            name.find(':') != std::string::npos) {
            throw std::invalid_argument("HTTP header with a control character or an invalid name");
        }
        // "Name:" would tell curl to drop the header; "Name;" sends it empty.
        append(headers, value.empty() ? name + ";" : name + ": " + value);
    }
    ListPtr resolve;
    if (transport) {
        for (const std::string& entry : transport->resolve) append(resolve, entry);
    }

    std::unique_ptr<CURL, EasyDeleter> owner(curl_easy_init());
    if (!owner) throw TransportError("curl_easy_init failed");
    CURL* easy = owner.get();
    char errorText[CURL_ERROR_SIZE] = {};
    const auto timeout = transport && transport->timeout ? *transport->timeout : request.timeout;

    set(easy, CURLOPT_ERRORBUFFER, errorText);
    set(easy, CURLOPT_VERBOSE, 0L);
    set(easy, CURLOPT_NOSIGNAL, 1L);
    set(easy, CURLOPT_CURLU, request.url.handle());
    set(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(easy, CURLOPT_FOLLOWLOCATION, 0L);
    set(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    set(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    const std::string noProxy = noProxyList();
    set(easy, CURLOPT_NOPROXY, noProxy.c_str());
    set(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    set(easy, CURLOPT_HTTPHEADER, headers.get());
    set(easy, CURLOPT_WRITEFUNCTION, onBody);
    set(easy, CURLOPT_WRITEDATA, &exchange);
    set(easy, CURLOPT_NOPROGRESS, 0L);
    set(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    set(easy, CURLOPT_XFERINFODATA, &exchange);
    if (request.method == Method::post) {
        set(easy, CURLOPT_POST, 1L);
        set(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        set(easy, CURLOPT_POSTFIELDS, request.body.data());
    } else {
        set(easy, CURLOPT_HTTPGET, 1L);
    }
    if (transport && !transport->trustAnchorsPEM.empty()) {
        curl_blob blob{const_cast<char*>(transport->trustAnchorsPEM.data()), transport->trustAnchorsPEM.size(),
                       CURL_BLOB_COPY};
        set(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (resolve) set(easy, CURLOPT_RESOLVE, resolve.get());

    const CURLcode result = curl_easy_perform(easy);
    if (result == CURLE_ABORTED_BY_CALLBACK && exchange.cancel && exchange.cancel->load()) throw CancellationError();
    if (exchange.failed) throw std::bad_alloc();
    if (result != CURLE_OK && !(result == CURLE_WRITE_ERROR && exchange.tooLarge)) {
        throw TransportError(errorText[0] ? std::string(errorText) : std::string(curl_easy_strerror(result)));
    }
    Response response;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
    response.body = std::move(exchange.body);
    response.bodyTooLarge = exchange.tooLarge;
    return response;
}

} // namespace fennik::HTTPClient
