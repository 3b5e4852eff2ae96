// The SCPI listener and the bridge dialect's two listeners of `qvx-scope
// serve`, on the session's io_context and driving that session.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "decode_service.h"
#include "scope_session.h"

namespace qvx::remote {

struct RemoteConfig {
    std::string scpi = "127.0.0.1:5025";  // HOST:PORT or "off"
    // The SCPI address is the default one, not asked for: when it is taken
    // (another server on 5025) the others run without SCPI, and say so.
    bool scpi_default = false;
    std::string bridge = "off";  // command port HOST:PORT (waveforms on PORT+1) or "off"
    // How long `*OPC?` and `*WAI` wait at most for a single acquisition
    // (at least one capture's time at the settings).
    std::chrono::milliseconds scpi_wait{10000};
    // Needed as the first line of every connection when a listener is not
    // on a loopback address (the server's token).
    std::string token;
    std::function<void(const std::string &)> print;  // the listen lines, flushed
    std::function<void(const std::string &)> log;    // the bridge's adjustments and the like
    // The decoder slots that :DECode<n>:* drive; null: none (-200 for them).
    serve::DecodeService *decoding = nullptr;
};

class RemoteServers {
public:
    RemoteServers(serve::ScopeSession &session, RemoteConfig config);
    ~RemoteServers();
    RemoteServers(const RemoteServers &) = delete;
    RemoteServers &operator=(const RemoteServers &) = delete;

    // Opens the listeners and prints `scpi HOST:PORT` and `bridge HOST:PORT
    // HOST:PORT2`. False with a reason (bad address, port in use).
    bool start(std::string &why);
    void stop();

    unsigned short scpi_port() const;
    unsigned short bridge_port() const;
    unsigned short bridge_waveform_port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks the addresses of a configuration before anything starts: false
// with a reason naming the option ("--scpi: ...").
bool check_remote_addresses(const RemoteConfig &config, std::string &why);

// True for 127.0.0.0/8 and ::1 (and "localhost").
bool is_loopback_address(const std::string &host_and_port);

}  // namespace qvx::remote
