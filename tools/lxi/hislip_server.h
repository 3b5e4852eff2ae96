// HiSLIP (IVI-6.1) on the session's event loop, synchronized mode: each
// session is a synchronous channel (Initialize, Data/DataEnd, Trigger,
// DeviceClearComplete) and an asynchronous one (AsyncInitialize,
// AsyncMaximumMessageSize, AsyncDeviceClear, AsyncStatusQuery, AsyncLock,
// AsyncLockInfo, AsyncRemoteLocalControl), over its own SCPI link. A bad
// header gets FatalError and ends that session only; an unknown message
// type or a message too large gets Error and the session goes on.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "scope_session.h"

namespace qvx::lxi {

class HislipServer {
public:
    struct Config {
        boost::asio::ip::tcp::endpoint at;
        std::string token;  // needed first off loopback
        std::chrono::milliseconds scpi_wait{10000};
    };

    HislipServer(serve::ScopeSession &session, Config config);
    ~HislipServer();
    HislipServer(const HislipServer &) = delete;
    HislipServer &operator=(const HislipServer &) = delete;

    bool listen(std::string &why);
    void close();
    unsigned short port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qvx::lxi
