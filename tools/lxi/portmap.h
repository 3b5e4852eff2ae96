// The VXI-11 core channel's entry in the system's portmapper (rpcbind):
// program 0x0607AF version 1 over TCP at the listener's port, removed again
// when this ends. Without a portmapper the server serves on unregistered.
#pragma once

#include <functional>
#include <string>

namespace qvx::lxi {

class PortmapEntry {
public:
    PortmapEntry() = default;
    ~PortmapEntry() { remove(); }
    PortmapEntry(const PortmapEntry &) = delete;
    PortmapEntry &operator=(const PortmapEntry &) = delete;

    // Registers `port`; false with the reason (no portmapper runs, it refused).
    bool add(unsigned short port, std::string &why);
    void remove();
    bool added() const { return port_ != 0; }

private:
    unsigned short port_ = 0;  // registered, 0 for none
};

}  // namespace qvx::lxi
