// The LXI pages of the web server: `/lxi/identification` (XML) and the
// instrument page `/lxi/instrument`, naming the transports that run.
#pragma once

#include <functional>
#include <string>

#include "web_server.h"

namespace qvx::serve {

struct TransportPorts {
    unsigned short scpi = 0, vxi11 = 0, hislip = 0;  // 0: off
};

// `ports` is asked on each request (the listeners start after the page's).
void add_lxi_pages(WebServer &web, std::string token, std::function<TransportPorts()> ports);

}  // namespace qvx::serve
