// The TCP steps both platforms take alike, written once over the socket calls
// each platform's Tcp.cpp gathers in a Sockets type:
//   Handle, kNone                 its socket and the value for none
//   Resolve(host, port, passive, error), Free(list)   getaddrinfo's list
//   Open(address), Connect(s, address), Listen(s, address) (bind and listen)
//   Close(s), Error()             the last call's failure in words
// Templates, so this header needs none of the platform's own.
#ifndef QUORVALE_BYTELINK_TCPSTEPS_H
#define QUORVALE_BYTELINK_TCPSTEPS_H

#include <cstdint>
#include <string>

namespace bytelink::tcp {

// Each address the host resolves to in turn, until one connects: kNone, with
// the last failure in error, when none does.
template <class Sockets>
typename Sockets::Handle Connect(const std::string& host, uint16_t port, std::string& error) {
    auto* found = Sockets::Resolve(host, port, false, error);
    if (found == nullptr) return Sockets::kNone;
    auto handle = Sockets::kNone;
    for (auto* at = found; at != nullptr; at = at->ai_next) {
        handle = Sockets::Open(*at);
        if (handle == Sockets::kNone) continue;
        if (Sockets::Connect(handle, *at)) break;
        error = host + ":" + std::to_string(port) + ": " + Sockets::Error();
        Sockets::Close(handle);
        handle = Sockets::kNone;
    }
    Sockets::Free(found);
    return handle;
}

// A socket listening on the first address the host resolves to, or kNone
// with error set.
template <class Sockets>
typename Sockets::Handle Listen(const std::string& host, uint16_t port, std::string& error) {
    auto* found = Sockets::Resolve(host, port, true, error);
    if (found == nullptr) return Sockets::kNone;
    auto handle = Sockets::Open(*found);
    if (handle == Sockets::kNone) {
        error = Sockets::Error();
    } else if (!Sockets::Listen(handle, *found)) {
        error = host + ":" + std::to_string(port) + ": " + Sockets::Error();
        Sockets::Close(handle);
        handle = Sockets::kNone;
    }
    Sockets::Free(found);
    return handle;
}

}  // namespace bytelink::tcp

#endif
