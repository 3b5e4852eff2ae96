/*
 * Starts and stops the VXI-11 and HiSLIP listeners on one scope session, according to the address
 * strings in the configuration. start brings up VXI-11, its portmapper entry and then HiSLIP, and
 * reports each bound address through the print callback. Failures end the start with a reason,
 * except for a refused portmapper entry and a default HiSLIP address that cannot be opened, which
 * are only logged. stop, which the destructor also calls, undoes the registration before it closes
 * the listeners.
 */
#include "lxi_servers.h"

#include "hislip_server.h"
#include "line_listener.h"
#include "portmap.h"
#include "remote_servers.h"
#include "vxi11_server.h"

namespace qvx::lxi {

using boost::asio::ip::tcp;

// Only parses and opens nothing, so a port already in use shows up later, in start. It stops at
// the first bad address; `off` passes for either option.
bool check_lxi_addresses(const LxiConfig &config, std::string &why)
{
    tcp::endpoint ep;
    for (const auto &[option, value] : {std::pair{"--vxi11", &config.vxi11}, std::pair{"--hislip", &config.hislip}})
        if (*value != "off" && !remote::parse_endpoint(*value, ep, why)) {
            why = std::string(option) + ": " + why + " (HOST:PORT or off)";
            return false;
        }
    return true;
}

struct LxiServers::Impl {
    Impl(serve::ScopeSession &s, LxiConfig c) : session(s), config(std::move(c)) {}

    // An empty token goes to a listener on loopback; on other addresses clients must present the
    // configured one.
    std::string token_for(const std::string &address) const
    {
        return remote::is_loopback_address(address) ? std::string{} : config.token;
    }
    void print(const std::string &line) const
    {
        if (config.print)
            config.print(line);
    }
    void log(const std::string &line) const
    {
        if (config.log)
            config.log(line);
    }

    // Held by reference, so the session must outlive this object and both servers.
    serve::ScopeSession &session;
    LxiConfig config;
    std::unique_ptr<Vxi11Server> vxi11;
    std::unique_ptr<HislipServer> hislip;
    PortmapEntry portmap;
};

LxiServers::LxiServers(serve::ScopeSession &session, LxiConfig config)
    : impl_(std::make_unique<Impl>(session, std::move(config)))
{}

LxiServers::~LxiServers() { stop(); }

// A false return leaves running what was already opened, for example VXI-11 when HiSLIP fails;
// stop or the destructor closes it. After a true return why may still hold the text of a tolerated
// HiSLIP failure, so read it only on false.
bool LxiServers::start(std::string &why)
{
    Impl &m = *impl_;
    if (m.config.vxi11 != "off") {
        Vxi11Server::Config c;
        if (!remote::parse_endpoint(m.config.vxi11, c.core, why)) {
            why = "--vxi11: " + why;
            return false;
        }
        c.token = m.token_for(m.config.vxi11);
        c.scpi_wait = m.config.scpi_wait;
        m.vxi11 = std::make_unique<Vxi11Server>(m.session, c);
        if (!m.vxi11->listen(why)) {
            why = "--vxi11: " + why;
            return false;
        }
        std::string refused;
        // Must follow listen: with a configured port of 0 the real number is known only once the
        // socket is bound. A refusal is not fatal, since clients given the port can still connect.
        if (!m.portmap.add(m.vxi11->port(), refused))
            m.log("VXI-11 is not registered with the portmapper: " + refused +
                  "; clients that ask the portmapper (TCPIP::HOST::INSTR) do not find it");
        m.print("vxi11 " + remote::endpoint_text(m.config.vxi11, m.vxi11->port()));
    }
    if (m.config.hislip != "off") {
        HislipServer::Config c;
        if (!remote::parse_endpoint(m.config.hislip, c.at, why)) {
            why = "--hislip: " + why;
            return false;
        }
        c.token = m.token_for(m.config.hislip);
        c.scpi_wait = m.config.scpi_wait;
        m.hislip = std::make_unique<HislipServer>(m.session, c);
        if (m.hislip->listen(why)) {
            m.print("hislip " + remote::endpoint_text(m.config.hislip, m.hislip->port()));
        } else if (m.config.hislip_default) {
            m.log(why + "; running without HiSLIP (choose another address with --hislip)");
            // Dropping the server makes hislip_port() return 0, the value for a transport that is
            // off.
            m.hislip.reset();
        } else {
            why = "--hislip: " + why;
            return false;
        }
    }
    return true;
}

void LxiServers::stop()
{
    if (!impl_)
        return;
    // Goes first, so the portmapper does not send new clients to a port that is about to close.
    impl_->portmap.remove();
    if (impl_->vxi11)
        impl_->vxi11->close();
    if (impl_->hislip)
        impl_->hislip->close();
}

unsigned short LxiServers::vxi11_port() const { return impl_->vxi11 ? impl_->vxi11->port() : 0; }
bool LxiServers::vxi11_registered() const { return impl_->portmap.added(); }
unsigned short LxiServers::hislip_port() const { return impl_->hislip ? impl_->hislip->port() : 0; }

}  // namespace qvx::lxi
