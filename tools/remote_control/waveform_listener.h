// The bridge's waveform port: clients only receive. Each connection holds
// one message being written and one waiting; a newer message replaces the
// waiting one (latest wins), so a slow client gets fewer, never stale ones.
// Slots as on the command port: off loopback the token within kHandshakeMs
// in kLinePreAuth slots of its own (the oldest gives way), kPerAddress per
// peer, then kWaveformConnections receivers.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "line_listener.h"

namespace qvx::remote {

class WaveformConnection;

class WaveformListener : public Acceptor {
public:
    WaveformListener(boost::asio::io_context &io, std::string token) : Acceptor(io), token_(std::move(token)) {}
    // Sends a message to every connected client.
    void publish(std::shared_ptr<const std::string> message);

private:
    bool take(boost::asio::ip::tcp::socket &socket) override;
    std::size_t count(bool ready) const;

    std::string token_;
    std::vector<std::weak_ptr<WaveformConnection>> live_;
};

}  // namespace qvx::remote
