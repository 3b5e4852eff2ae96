/*
 * Registers two web pages that describe the instrument and builds the DNS-SD adverts for its
 * listeners. Both page handlers share one lambda that gathers the identity, network interface and
 * ports afresh per request, while the adverts depend only on the listeners passed in.
 */
#include "lxi_pages.h"

#include "identification.h"
#include "remote_servers.h"
#include "session_instrument.h"

namespace qvx::serve {

void add_lxi_pages(WebServer &web, std::string token, std::function<TransportPorts()> ports)
{
    // Holds `web` by reference and is copied into both handlers, so `web` must outlive them; each
    // copy owns its token and `ports`.
    auto identify = [&web, token = std::move(token), ports = std::move(ports)](std::string_view host) {
        lxi::Identification id;
        // The identity *IDN? answers.
        const auto who = remote::SessionInstrument(web.session(), {}).identity();
        id.model = who.model;
        id.serial = who.serial;
        id.firmware = who.version;
        id.net = lxi::interface_for(lxi::host_of(host));
        id.http_port = web.port();
        id.token = token;
        const TransportPorts p = ports();
        id.scpi_port = p.scpi;
        id.vxi11_port = p.vxi11;
        id.hislip_port = p.hislip;
        return id;
    };
    web.add_page("/lxi/identification", [identify](std::string_view host) {
        return Download{200, "text/xml; charset=utf-8", lxi::identification_xml(identify(host))};
    });
    web.add_page("/lxi/instrument", [identify](std::string_view host) {
        return Download{200, "text/html; charset=utf-8", lxi::instrument_page(identify(host))};
    });
}

std::vector<lxi::Advert> lxi_adverts(const Listeners &l)
{
    std::vector<lxi::Advert> out;
    // Each on the interface of its listener's address.
    auto add = [&out](const char *type, const std::string &at, unsigned short listening, unsigned short port,
                      std::vector<std::string> txt) {
        // Tests the listening port, not the advertised one: a VXI-11 listener that is off but
        // marked registered would otherwise still be advertised at 111.
        if (listening == 0 || remote::is_loopback_address(at))
            return;
        lxi::Advert a{type, port, std::move(txt)};
        lxi::place_advert(a, at);
        out.push_back(std::move(a));
    };
    add("_lxi._tcp", l.web, l.web_port, l.web_port, {"path=/lxi/identification"});
    add("_http._tcp", l.web, l.web_port, l.web_port, {"path=/"});
    // 111 is the portmapper's port, where clients ask for the real one; unregistered, the
    // listener's own port is given.
    add("_vxi-11._tcp", l.vxi11, l.vxi11_port, l.vxi11_registered ? 111 : l.vxi11_port, {});
    add("_scpi-raw._tcp", l.scpi, l.scpi_port, l.scpi_port, {});
    add("_hislip._tcp", l.hislip, l.hislip_port, l.hislip_port, {});
    return out;
}

}  // namespace qvx::serve
