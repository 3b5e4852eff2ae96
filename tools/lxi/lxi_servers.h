// The LXI listeners of `qvx-scope serve` on its live session: VXI-11 (with
// its portmapper entry) and HiSLIP, each printing its listen line.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "scope_session.h"

namespace qvx::lxi {

struct LxiConfig {
    std::string vxi11 = "127.0.0.1:0";      // HOST:PORT or "off"
    std::string hislip = "127.0.0.1:4880";  // HOST:PORT or "off"
    // The HiSLIP address is the default one: when it is taken the others
    // run without HiSLIP, and say so.
    bool hislip_default = false;
    std::chrono::milliseconds scpi_wait{10000};
    std::string token;                               // needed first on listeners off loopback
    std::function<void(const std::string &)> print;  // the listen lines, flushed
    std::function<void(const std::string &)> log;
};

class LxiServers {
public:
    LxiServers(serve::ScopeSession &session, LxiConfig config);
    ~LxiServers();
    LxiServers(const LxiServers &) = delete;
    LxiServers &operator=(const LxiServers &) = delete;

    // Opens the listeners and prints `vxi11 HOST:PORT` and `hislip HOST:PORT`;
    // false with a reason.
    bool start(std::string &why);
    void stop();

    unsigned short vxi11_port() const;
    // The core channel is in the portmapper (clients find it on port 111).
    bool vxi11_registered() const;
    unsigned short hislip_port() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Checks the addresses before anything starts: false with a reason naming
// the option ("--vxi11: ...").
bool check_lxi_addresses(const LxiConfig &config, std::string &why);

}  // namespace qvx::lxi
