// The LXI identification document (`/lxi/identification`, text/xml) and the
// small instrument page it links to (`/lxi/instrument`): who the instrument
// is and the VISA resource strings of every transport it serves.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qvx::lxi {

struct NetworkInterface {
    std::string name = "eth0";
    std::string address;  // as the client reached the server
    std::string netmask = "0.0.0.0";
    std::string mac = "00-00-00-00-00-00";
    std::string hostname;
};

struct Identification {
    std::string model, serial, firmware;
    NetworkInterface net;
    unsigned short http_port = 0;
    std::string token;  // appended to the page links when not empty
    // 0 for a transport that is off.
    unsigned short scpi_port = 0, vxi11_port = 0, hislip_port = 0;
};

// "TCPIP::HOST::INSTR", "TCPIP::HOST::hislip0::INSTR" (with ",PORT" off
// 4880), "TCPIP::HOST::PORT::SOCKET": one per transport that is on.
std::vector<std::string> resource_strings(const Identification &id);

std::string identification_xml(const Identification &id);
std::string instrument_page(const Identification &id);

// The host name of a Host header ("[::1]:8080" -> "::1").
std::string host_of(std::string_view host_header);
// What this machine knows of the interface holding `address` (name, mask,
// MAC) and its host name; the defaults where it does not.
NetworkInterface interface_for(const std::string &address);

}  // namespace qvx::lxi
