#pragma once
// A certificate authority made in memory for tests, and server certificates
// it issues: the keys are fresh EC P-256 keys, nothing is written to disk and
// no external tool runs.

#include <chrono>
#include <memory>
#include <string>

namespace fennik::test {

class TestAuthority {
public:
    // A server certificate with its private key, both PEM.
    struct Identity {
        std::string certificatePEM;
        std::string keyPEM;
    };

    // A new authority, valid from a day ago for thirty days.
    TestAuthority();
    ~TestAuthority();
    TestAuthority(const TestAuthority&) = delete;
    TestAuthority& operator=(const TestAuthority&) = delete;

    // The authority's own certificate, to be trusted by a client.
    const std::string& certificatePEM() const { return certificatePEM_; }

    // A server certificate for one DNS name (in the subject alternative
    // names and the common name), valid from `notBefore` to `notAfter`,
    // both relative to now (negative: in the past).
    Identity issue(const std::string& dnsName, std::chrono::seconds notBefore = -std::chrono::hours(24),
                   std::chrono::seconds notAfter = std::chrono::hours(24 * 30)) const;

private:
    struct Keys;
    std::unique_ptr<Keys> keys_;
    std::string certificatePEM_;
};

} // namespace fennik::test
