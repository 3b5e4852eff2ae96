#include "lxi_pages.h"

#include "identification.h"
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

}  // namespace qvx::serve
