/*
 * Runs a loopback HTTP/1.1 server for tests. The constructor can build a TLS context from PEM
 * certificate and key text. It then binds a listener on a free port and starts the accept thread
 * in run. run counts each connection, registers its descriptor in openFDs_ and hands it to a
 * worker running serve, which reads one request, records it, waits out the scripted delay and
 * writes the scripted answer. The counters, answer, request list, open descriptors and stop_ all
 * share mutex_, and the destructor raises stop_ and shuts sockets down so every blocked thread can
 * return and be joined.
 */
#include "Support/FakeProvider.hpp"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace fennik::test {

namespace {

// The head is checked only before each read, so a head with no blank line is dropped once it
// passes 64 KiB, after at most one more 16 KiB buffer.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxBody = 16 * 1024 * 1024;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fake provider: ") + what);
}

// One accepted connection, plain or TLS.
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;

    // Returns the byte count, or zero or less when the peer closed, the receive timeout set in run
    // expired or TLS failed; readRequest treats all of these as the end.
    long read(char* data, size_t length) {
        if (ssl) return SSL_read(ssl, data, static_cast<int>(length));
        return ::recv(fd, data, length, 0);
    }

    // Loops because one send or SSL_write may take only part of the bytes, and returns false on
    // the first failed or timed-out write; MSG_NOSIGNAL keeps a closed plain socket from raising
    // SIGPIPE.
    bool write(std::string_view bytes) {
        while (!bytes.empty()) {
            long n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                         : ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
};

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// Reads one request; nothing when the client went away or sent garbage.
std::optional<ReceivedRequest> readRequest(Stream& stream) {
    std::string data;
    char buffer[16384];
    size_t headEnd = std::string::npos;
    // Bytes read past the blank line stay in data and become the start of the body below.
    while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHead) return std::nullopt;
        const long n = stream.read(buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        data.append(buffer, static_cast<size_t>(n));
    }
    ReceivedRequest request;
    const std::string head = data.substr(0, headEnd);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t s1 = requestLine.find(' ');
    const size_t s2 = requestLine.find(' ', s1 + 1);
    // The request line needs two spaces, and what follows the second is ignored; for "GET /a?b
    // HTTP/1.1", s1 is 3, s2 is 8 and the target is "/a?b".
    if (s1 == std::string::npos || s2 == std::string::npos) return std::nullopt;
    request.method = requestLine.substr(0, s1);
    request.target = requestLine.substr(s1 + 1, s2 - s1 - 1);
    // Lines without a colon are skipped and a repeated name keeps its last value; the last line
    // has no CRLF, so it runs to the end of the head.
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        request.headers[lower(line.substr(0, colon))] = std::string(trim(std::string_view(line).substr(colon + 1)));
    }
    size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        const std::string& text = it->second;
        // Nine digits at most keeps stoul below 10^9 before the kMaxBody check; an empty value, a
        // sign or a space rejects the request.
        if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
            return std::nullopt;
        }
        length = std::stoul(text);
        if (length > kMaxBody) return std::nullopt;
    }
    request.body = data.substr(headEnd + 4);
    while (request.body.size() < length) {
        const long n = stream.read(buffer, sizeof buffer);
        if (n <= 0) return std::nullopt;
        request.body.append(buffer, static_cast<size_t>(n));
    }
    // Without Content-Length the length is zero and the body is empty; bytes beyond the declared
    // length are dropped.
    request.body.resize(length);
    return request;
}

std::string reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 401: return "Unauthorized";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

} // namespace

// The context holds its own references to the parsed certificate and key, so the local copies are
// freed either way; on failure the context is freed here because a throwing constructor runs no
// destructor.
FakeProvider::FakeProvider(std::optional<TestAuthority::Identity> tls) {
    if (tls) {
        tls_ = SSL_CTX_new(TLS_server_method());
        require(tls_ != nullptr, "SSL_CTX_new");
        BIO* certBIO = BIO_new_mem_buf(tls->certificatePEM.data(), static_cast<int>(tls->certificatePEM.size()));
        X509* cert = PEM_read_bio_X509(certBIO, nullptr, nullptr, nullptr);
        BIO_free(certBIO);
        BIO* keyBIO = BIO_new_mem_buf(tls->keyPEM.data(), static_cast<int>(tls->keyPEM.size()));
        EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBIO, nullptr, nullptr, nullptr);
        BIO_free(keyBIO);
        const bool ok = cert && key && SSL_CTX_use_certificate(tls_, cert) == 1 &&
                        SSL_CTX_use_PrivateKey(tls_, key) == 1;
        X509_free(cert);
        EVP_PKEY_free(key);
        if (!ok) SSL_CTX_free(tls_);
        require(ok, "server certificate");
    }
    listenFD_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    require(listenFD_ >= 0, "socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t size = sizeof address;
    require(::bind(listenFD_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                ::listen(listenFD_, 8) == 0 &&
                ::getsockname(listenFD_, reinterpret_cast<sockaddr*>(&address), &size) == 0,
            "listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
}

FakeProvider::~FakeProvider() {
    {
        // Setting stop_ under the lock lets run and the workers see it at their next check, and
        // shutting the open sockets makes their blocked reads, writes and handshakes fail.
        std::lock_guard lock(mutex_);
        stop_ = true;
        for (int fd : openFDs_) ::shutdown(fd, SHUT_RDWR);  // ends blocked reads and writes
    }
    wake_.notify_all();
    ::shutdown(listenFD_, SHUT_RDWR);  // wakes the blocked accept
    // The accept thread is joined first because only run appends to workers_, so the list no
    // longer changes while the workers are joined.
    thread_.join();
    for (std::thread& worker : workers_) worker.join();
    ::close(listenFD_);
    if (tls_) SSL_CTX_free(tls_);
}

// Workers copy the answer when a request arrives, so a new script applies to every request read
// afterwards, on connections already open too.
void FakeProvider::script(ScriptedAnswer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

// Includes connections whose TLS handshake failed or that never sent a whole request.
size_t FakeProvider::connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

size_t FakeProvider::requests() const {
    std::lock_guard lock(mutex_);
    return received_.size();
}

std::vector<ReceivedRequest> FakeProvider::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

void FakeProvider::run() {
    // A client that hangs up mid-answer must not kill the test process; the
    // workers inherit the mask.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    for (;;) {
        // accept4 blocks without the lock so the destructor can take it. A connection accepted
        // during shutdown is closed at once, and a failed accept is retried while stop_ is unset.
        const int fd = ::accept4(listenFD_, nullptr, nullptr, SOCK_CLOEXEC);
        std::lock_guard lock(mutex_);
        if (stop_) {
            if (fd >= 0) ::close(fd);
            return;
        }
        if (fd < 0) continue;
        ++connections_;
        openFDs_.insert(fd);
        timeval limit{10, 0};  // a stuck client cannot hold a worker for ever
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        // The fd is removed from openFDs_ under the lock before it is closed, so the destructor
        // never shuts down a descriptor number that may already be reused.
        workers_.emplace_back([this, fd] {
            serve(fd);
            std::lock_guard done(mutex_);
            openFDs_.erase(fd);
            ::close(fd);
        });
    }
}

void FakeProvider::serve(int fd) {
    Stream stream{fd, nullptr};
    // A failed TLS setup or handshake drops the connection without recording anything.
    if (tls_) {
        stream.ssl = SSL_new(tls_);
        if (!stream.ssl) return;
        SSL_set_fd(stream.ssl, fd);
        if (SSL_accept(stream.ssl) != 1) {
            SSL_free(stream.ssl);
            return;
        }
    }
    auto request = readRequest(stream);
    if (request) {
        ScriptedAnswer answer;
        {
            std::unique_lock lock(mutex_);
            // Recorded before the delay, so requests() already counts it while the answer is held
            // back.
            received_.push_back(*request);
            answer = answer_;
            // Returns early once the destructor sets stop_, and the answer then becomes the
            // default empty 200.
            wake_.wait_for(lock, answer.delay, [this] { return stop_; });
            if (stop_) answer = ScriptedAnswer{};
        }
        // bodyFor runs without the lock held, so it may call the provider's accessors.
        if (answer.bodyFor) answer.body = answer.bodyFor(*request);
        std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) + "\r\n";
        for (const auto& [name, value] : answer.headers) head += name + ": " + value + "\r\n";
        // An endless body or a 204 gets no Content-Length, and the endless one ends only with the
        // connection.
        if (!answer.endlessBody && answer.status != 204) {
            head += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
        }
        head += "Connection: close\r\n\r\n";
        if (stream.write(head) && answer.status != 204) {
            if (answer.endlessBody) {
                // Sends 64 KiB blocks of x until a write fails (the client left, the send timed
                // out or the destructor shut the socket) or stop_ is seen.
                const std::string chunk(64 * 1024, 'x');
                while (stream.write(chunk)) {
                    std::lock_guard lock(mutex_);
                    if (stop_) break;
                }
            } else {
                stream.write(answer.body);
            }
        }
    }
    // The socket itself is closed by the worker lambda in run after serve returns.
    if (stream.ssl) {
        SSL_shutdown(stream.ssl);
        SSL_free(stream.ssl);
    }
}

} // namespace fennik::test
