// The VXI-11 instrument on the session's event loop: the core channel
// (create_link ... destroy_link) and the abort channel, each a TCP listener
// taking ONC RPC calls in record marking. Calls are decoded and replies
// encoded by the XDR routines rpcgen makes from vxi11.x; the transport and
// the dispatch are this server's own, so that a device_read waiting for its
// reply holds only its own connection. Each link has its own SCPI link
// (engine, error queue, status); device_clear empties its input and output.
// A single-client device: one link may hold the lock, and the others' reads
// and writes then answer "device locked by another link".
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "scope_session.h"

namespace qvx::lxi {

class Vxi11Server {
public:
    struct Config {
        boost::asio::ip::tcp::endpoint core;  // the abort channel: the same address, a free port
        std::string token;                    // needed first off loopback
        std::chrono::milliseconds scpi_wait{10000};
    };

    Vxi11Server(serve::ScopeSession &session, Config config);
    ~Vxi11Server();
    Vxi11Server(const Vxi11Server &) = delete;
    Vxi11Server &operator=(const Vxi11Server &) = delete;

    // Binds both channels; false with a reason.
    bool listen(std::string &why);
    void close();
    unsigned short port() const;
    unsigned short abort_port() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qvx::lxi
