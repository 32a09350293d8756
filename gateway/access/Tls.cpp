/*
 * Builds TLS server contexts from a certificate and a key file and hands the current one to new
 * connections. Load and ReloadCertificate both go through MakeContext, which returns a context
 * only when every step has succeeded. The swap into context_ comes last, so Current gives either
 * the old context or a complete new one. mutex_ guards context_ alone.
 */
#include "gateway/access/Tls.h"

#include <boost/asio/ssl/context.hpp>

#include "gateway/access/Credentials.h"

namespace gateway {
namespace {

namespace ssl = boost::asio::ssl;

// TLS 1.2's suites with forward secrecy and an AEAD cipher, none of CBC and
// SHA-1; TLS 1.3 has no other kind.
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::shared_ptr<ssl::context> MakeContext(const std::string& cert, const std::string& key,
                                          std::string& error) {
    // Comes before OpenSSL opens the key. The certificate is public, so its owner and mode are not
    // looked at.
    if (!OwnerOnly(key, "TLS key", error)) return nullptr;
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    // TLS 1.2 and later only.
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                         ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    // Governs TLS 1.2 only, and succeeds as long as OpenSSL knows at least one of the names.
    if (SSL_CTX_set_cipher_list(context->native_handle(), kTls12Suites) != 1) {
        error = "OpenSSL offers none of the TLS 1.2 AEAD suites";
        return nullptr;
    }
    boost::system::error_code failure;
    context->use_certificate_chain_file(cert, failure);
    if (failure) {
        error = "the TLS certificate " + cert + ": " + failure.message();
        return nullptr;
    }
    context->use_private_key_file(key, ssl::context::pem, failure);
    if (failure) {
        error = "the TLS key " + key + ": " + failure.message();
        return nullptr;
    }
    // Two well-formed files can still come from different pairs; that should show at load, not in
    // a handshake.
    if (SSL_CTX_check_private_key(context->native_handle()) != 1) {
        error = "the TLS key " + key + " does not belong to the certificate " + cert;
        return nullptr;
    }
    return context;
}

}  // namespace

TlsCertificate::TlsCertificate(std::string cert, std::string key)
    : certPath_(std::move(cert)), keyPath_(std::move(key)) {}

TlsCertificate::~TlsCertificate() = default;

std::unique_ptr<TlsCertificate> TlsCertificate::Load(const std::string& cert,
                                                     const std::string& key, std::string& error) {
    // The constructor is private, out of make_unique's reach.
    std::unique_ptr<TlsCertificate> tls(new TlsCertificate(cert, key));
    if (!tls->ReloadCertificate(error)) return nullptr;
    return tls;
}

bool TlsCertificate::ReloadCertificate(std::string& error) {
    // The files are read before the lock is taken, so Current never waits for the disk.
    std::shared_ptr<ssl::context> context = MakeContext(certPath_, keyPath_, error);
    if (!context) return false;
    const std::lock_guard<std::mutex> lock(mutex_);
    context_ = std::move(context);
    return true;
}

std::shared_ptr<ssl::context> TlsCertificate::Current() const {
    const std::lock_guard<std::mutex> lock(mutex_);
    // The caller's share keeps this context alive after a reload replaces it.
    return context_;
}

}  // namespace gateway
