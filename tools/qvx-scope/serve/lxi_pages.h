// The LXI pages of the web server: `/lxi/identification` (XML) and the
// instrument page `/lxi/instrument`, naming the transports that run.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "mdns.h"
#include "web_server.h"

namespace qvx::serve {

struct TransportPorts {
    unsigned short scpi = 0, vxi11 = 0, hislip = 0;  // 0: off
};

// `ports` is asked on each request (the listeners start after the page's).
void add_lxi_pages(WebServer &web, std::string token, std::function<TransportPorts()> ports);

// The DNS-SD adverts of the listeners that are not on loopback (a port 0
// is a listener that is off); VXI-11 is found through the portmapper.
struct Listeners {
    std::string web, scpi, vxi11, hislip;  // HOST:PORT as given
    unsigned short web_port = 0, scpi_port = 0, vxi11_port = 0, hislip_port = 0;
    bool vxi11_registered = false;
};
std::vector<lxi::Advert> lxi_adverts(const Listeners &l);

}  // namespace qvx::serve
