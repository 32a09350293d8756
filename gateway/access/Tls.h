// ptzd's certificate and key for HTTPS and WSS: loaded at start, loaded
// again on request (SIGHUP), and a reload that fails keeps the old pair.
#ifndef QUORVALE_GATEWAY_TLS_H
#define QUORVALE_GATEWAY_TLS_H

#include <memory>
#include <mutex>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace gateway {

class TlsCertificate {
public:
    // cert and key: PEM files; the key must be readable by its owner only.
    // Null and error set when either cannot be used.
    static std::unique_ptr<TlsCertificate> Load(const std::string& cert, const std::string& key,
                                                std::string& error);
    ~TlsCertificate();
    TlsCertificate(const TlsCertificate&) = delete;
    TlsCertificate& operator=(const TlsCertificate&) = delete;

    // Reads both files again; new connections get the new pair, open ones
    // keep theirs. False (the old pair kept) with error set when it fails.
    bool ReloadCertificate(std::string& error);
    // What a new connection is set up with.
    std::shared_ptr<boost::asio::ssl::context> Current() const;

private:
    TlsCertificate(std::string cert, std::string key);

    const std::string certPath_;
    const std::string keyPath_;
    mutable std::mutex mutex_;
    std::shared_ptr<boost::asio::ssl::context> context_;
};

}  // namespace gateway

#endif
