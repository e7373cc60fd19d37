/*
 * Builds an EC P-256 certificate authority and issues server certificates from it, all in memory
 * through OpenSSL. The constructor makes a key and a self-signed CA certificate and keeps the
 * certificate's PEM. issue makes a fresh key and a certificate that names the authority as its
 * issuer and is signed with the authority's key, then returns both as PEM. Each OpenSSL object is
 * held by a unique_ptr with its matching free call. Every failing call throws through require, so
 * a certificate that failed partway is never returned.
 */
#include "Support/TestCertificates.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <stdexcept>

namespace fennik::test {

namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertDeleter {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct BIODeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertPtr = std::unique_ptr<X509, CertDeleter>;

// Each OpenSSL step passes its own label, so a failure names the step, e.g. "test certificate:
// sign".
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "EC key");
    return key;
}

// The context gives the extension parser both the issuer and the subject, which the "hash" and
// "keyid" values read. X509_add_ext stores a copy, so ext is freed here before the result is
// checked.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    require(ext != nullptr, "extension");
    const bool added = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    require(added, "add extension");
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (the
// issuer's certificate, or none for a self-signed one).
CertPtr makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer, EVP_PKEY* issuerKey,
                        std::chrono::seconds notBefore, std::chrono::seconds notAfter) {
    // A static atomic counter makes serials count up from 1 across every certificate made in the
    // process, so no two of them share a serial.
    static std::atomic<long> serial{1};
    CertPtr cert(X509_new());
    require(cert != nullptr, "X509_new");
    X509* c = cert.get();
    // Version value 2 means X.509 v3, which the extensions below require.
    require(X509_set_version(c, 2) == 1, "version");
    require(ASN1_INTEGER_set(X509_get_serialNumber(c), serial++) == 1, "serial");
    // Validity is set relative to the current time, e.g. -86400 seconds means one day ago.
    require(X509_gmtime_adj(X509_getm_notBefore(c), static_cast<long>(notBefore.count())) != nullptr, "notBefore");
    require(X509_gmtime_adj(X509_getm_notAfter(c), static_cast<long>(notAfter.count())) != nullptr, "notAfter");
    require(X509_set_pubkey(c, key) == 1, "public key");
    X509_NAME* name = X509_get_subject_name(c);
    require(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0) == 1,
            "subject");
    // A self-signed certificate names itself as issuer. The signer passed to addExtension is the
    // certificate whose key identifier the authority key identifier copies.
    require(X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name) == 1, "issuer");
    X509* signer = issuer ? issuer : c;
    addExtension(c, signer, NID_subject_key_identifier, "hash");
    // Issued certificates are end-entity server certificates that carry the DNS name in the
    // subject alternative names. The self-signed certificate is a CA allowed to sign certificates
    // and CRLs.
    if (issuer) {
        addExtension(c, signer, NID_authority_key_identifier, "keyid:always");
        addExtension(c, signer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(c, signer, NID_key_usage, "critical,digitalSignature");
        addExtension(c, signer, NID_ext_key_usage, "serverAuth");
        addExtension(c, signer, NID_subject_alt_name, ("DNS:" + commonName).c_str());
    } else {
        addExtension(c, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(c, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    // Signing comes last, because any field or extension changed after it would no longer match
    // the signature.
    require(X509_sign(c, issuerKey, EVP_sha256()) > 0, "sign");
    return cert;
}

std::string pem(X509* cert) {
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
    require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "certificate PEM");
    char* data = nullptr;
    // The BIO's memory has no terminator and belongs to the BIO, so it is copied by length before
    // the BIO is freed.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

std::string pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, BIODeleter> bio(BIO_new(BIO_s_mem()));
    // Written unencrypted: no cipher and no passphrase are given.
    require(bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "key PEM");
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

} // namespace

// Keys is defined only here, so the header needs no OpenSSL types.
struct TestAuthority::Keys {
    KeyPtr key;
    CertPtr certificate;
};

TestAuthority::TestAuthority() : keys_(std::make_unique<Keys>()) {
    keys_->key = newKey();
    // The authority signs its own certificate with its own key, valid from 24 hours ago to 30 days
    // ahead.
    keys_->certificate = makeCertificate(keys_->key.get(), "Ombrix Test Authority", nullptr, keys_->key.get(),
                                         -std::chrono::hours(24), std::chrono::hours(24 * 30));
    certificatePEM_ = pem(keys_->certificate.get());
}

TestAuthority::~TestAuthority() = default;

TestAuthority::Identity TestAuthority::issue(const std::string& dnsName, std::chrono::seconds notBefore,
                                             std::chrono::seconds notAfter) const {
    // Each identity gets a fresh key. The key and certificate objects are freed on return, once
    // both are in PEM.
    KeyPtr key = newKey();
    CertPtr cert = makeCertificate(key.get(), dnsName, keys_->certificate.get(), keys_->key.get(), notBefore, notAfter);
    return Identity{pem(cert.get()), pem(key.get())};
}

} // namespace fennik::test
