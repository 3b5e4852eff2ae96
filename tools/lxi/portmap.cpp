#include "portmap.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <rpc/pmap_clnt.h>
#include <rpc/rpcb_clnt.h>
#include <rpc/rpc.h>

#include "vxi11_rpc.h"

namespace qvx::lxi {

namespace {

// Whether something listens on a TCP port of this machine's loopback.
bool listens(unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&at), sizeof at) == 0;
    ::close(fd);
    return ok;
}

// Whether any socket of this machine listens on a TCP port, on whatever
// address (the kernel's socket tables; state 0A is LISTEN).
bool port_listened(unsigned short port)
{
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state;
            row >> slot >> local >> remote >> state;
            const auto colon = local.rfind(':');
            if (state == "0A" && colon != std::string::npos &&
                std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

// The entry as pmap_set makes it (TCP, any address of this machine), without
// the address pmap_set leaks on every call.
bool register_tcp(unsigned short port)
{
    netconfig *tcp = getnetconfigent("tcp");
    if (!tcp)
        return false;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(port);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    netbuf at{sizeof any, sizeof any, &any};
    const bool ok = rpcb_set(DEVICE_CORE, DEVICE_CORE_VERSION, tcp, &at);
    freenetconfigent(tcp);
    return ok;
}

}  // namespace

bool PortmapEntry::add(unsigned short port, std::string &why)
{
    remove();
    // Asked first: the registration itself waits long for an answer when
    // no portmapper runs.
    if (!listens(PMAPPORT)) {
        why = "no portmapper (rpcbind) runs on this machine";
        return false;
    }
    bool ok = register_tcp(port);
    if (!ok) {
        // An entry of a server that is gone (killed before it could remove
        // it) gives way; a live one stays.
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(PMAPPORT);
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const unsigned short old = pmap_getport(&at, DEVICE_CORE, DEVICE_CORE_VERSION, IPPROTO_TCP);
        if (old != 0 && !port_listened(old) && pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION))
            ok = register_tcp(port);
    }
    if (!ok) {
        why = "the portmapper refused the registration (another VXI-11 server holds it?)";
        return false;
    }
    port_ = port;
    return true;
}

void PortmapEntry::remove()
{
    if (port_ == 0)
        return;
    pmap_unset(DEVICE_CORE, DEVICE_CORE_VERSION);
    port_ = 0;
}

}  // namespace qvx::lxi
