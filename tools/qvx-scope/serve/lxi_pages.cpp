#include "lxi_pages.h"

#include "identification.h"
#include "remote_servers.h"
#include "session_instrument.h"

namespace qvx::serve {

void add_lxi_pages(WebServer &web, std::string token, std::function<TransportPorts()> ports)
{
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
    auto open = [](const std::string &at, unsigned short port) { return port != 0 && !remote::is_loopback_address(at); };
    std::vector<lxi::Advert> out;
    if (open(l.web, l.web_port)) {
        out.push_back({"_lxi._tcp", l.web_port, {"path=/lxi/identification"}});
        out.push_back({"_http._tcp", l.web_port, {"path=/"}});
    }
    if (open(l.vxi11, l.vxi11_port))
        out.push_back({"_vxi-11._tcp", l.vxi11_registered ? static_cast<unsigned short>(111) : l.vxi11_port, {}});
    if (open(l.scpi, l.scpi_port))
        out.push_back({"_scpi-raw._tcp", l.scpi_port, {}});
    if (open(l.hislip, l.hislip_port))
        out.push_back({"_hislip._tcp", l.hislip_port, {}});
    return out;
}

}  // namespace qvx::serve
