/*
 * Turns an Identification into the texts that describe the instrument: VISA resource strings, an
 * XML document and an HTML page. Both documents build their address list from resource_strings and
 * their links from page_url, and they escape values only as they write them, so the fields stay
 * plain text until then. host_of and interface_for serve the step before: one takes the bare host
 * out of a Host header, the other looks that address up among the machine's interfaces to fill a
 * NetworkInterface. No state is shared between calls.
 */
#include "identification.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <unistd.h>

#include <fstream>

namespace qvx::lxi {

namespace {

constexpr unsigned short kHislipPort = 4880;

// Covers the five characters that matter in element text and in quoted attributes, so the XML and
// the HTML can both use it. Each input character is looked at once, so the ampersands it adds are
// not escaped again: `a<b&c` gives `a&lt;b&amp;c`. Other bytes pass unchanged, which keeps UTF-8
// intact.
std::string escaped(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

// The value must come in unescaped, since it is escaped here; the name is written as it stands.
// The line carries a two-space indent, and callers inside Interface put two more in front.
std::string element(const char *name, std::string_view value)
{
    return std::string("  <") + name + ">" + escaped(value) + "</" + name + ">\n";
}

// A host as a URL or resource string shows it: an IPv6 address in brackets.
std::string url_host(const std::string &host) { return host.find(':') != std::string::npos ? "[" + host + "]" : host; }

// Returns the link unescaped. The XML gets it through element and the page calls escaped itself;
// escaping here as well would turn an ampersand into `&amp;amp;`.
std::string page_url(const Identification &id, const char *path)
{
    return "http://" + url_host(id.net.address) + ":" + std::to_string(id.http_port) + path +
           (id.token.empty() ? "" : "?token=" + id.token);
}

}  // namespace

// A port of 0 leaves its transport out, so the list can be empty. The order is VXI-11, HiSLIP, raw
// socket. An IPv6 host needs its brackets here, because `::` also separates the fields of a
// resource string.
std::vector<std::string> resource_strings(const Identification &id)
{
    const std::string host = url_host(id.net.address);
    std::vector<std::string> out;
    if (id.vxi11_port)
        out.push_back("TCPIP::" + host + "::INSTR");
    // The port is named only when it differs from the default: 4880 gives `hislip0::INSTR`, 4881
    // gives `hislip0,4881::INSTR`.
    if (id.hislip_port)
        out.push_back("TCPIP::" + host + "::hislip0" +
                      (id.hislip_port == kHislipPort ? "" : "," + std::to_string(id.hislip_port)) + "::INSTR");
    if (id.scpi_port)
        out.push_back("TCPIP::" + host + "::" + std::to_string(id.scpi_port) + "::SOCKET");
    return out;
}

std::string identification_xml(const Identification &id)
{
    // A colon can only come from an IPv6 address, as net.address holds no port. The result picks
    // both IPType and the form of the Gateway value.
    const bool v6 = id.net.address.find(':') != std::string::npos;
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<LXIDevice xmlns=\"http://www.lxistandard.org/InstrumentIdentification/1.0\">\n";
    x += element("Manufacturer", "Quarvex");
    x += element("Model", id.model);
    x += element("SerialNumber", id.serial);
    x += element("FirmwareRevision", id.firmware);
    x += element("ManufacturerDescription", "Quarvex two-channel USB oscilloscope, live scope server");
    x += element("HomepageURL", page_url(id, "/lxi/instrument"));
    x += element("DriverURL", page_url(id, "/"));
    x += element("UserDescription", "Quarvex " + id.model + " " + id.serial);
    x += element("IdentificationURL", page_url(id, "/lxi/identification"));
    // These attributes are written by hand and not through element, so the interface name has to
    // be escaped here.
    x += "  <Interface InterfaceType=\"LXI\" IPType=\"" + std::string(v6 ? "IPv6" : "IPv4") + "\" InterfaceName=\"" +
         escaped(id.net.name) + "\">\n";
    for (const std::string &r : resource_strings(id))
        x += "  " + element("InstrumentAddressString", r);
    x += "  " + element("Hostname", id.net.hostname);
    x += "  " + element("IPAddress", id.net.address);
    x += "  " + element("SubnetMask", id.net.netmask);
    x += "  " + element("MACAddress", id.net.mac);
    // Gateway, DHCPEnabled and AutoIPEnabled are fixed values, not read from the system; only the
    // address family changes the Gateway text.
    x += "  " + element("Gateway", v6 ? "::" : "0.0.0.0");
    x += "  " + element("DHCPEnabled", "false");
    x += "  " + element("AutoIPEnabled", "false");
    x += "  </Interface>\n";
    x += element("Domain", "0");
    x += element("LXIVersion", "1.5");
    x += "</LXIDevice>\n";
    return x;
}

std::string instrument_page(const Identification &id)
{
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>Quarvex " +
                    escaped(id.model) + " " + escaped(id.serial) +
                    "</title>\n<style>body{font-family:sans-serif;margin:2em;background:#111;color:#ddd}"
                    "td{padding:.2em 1em .2em 0}a{color:#0cf}code{color:#fd0}</style></head>\n<body>\n"
                    "<h1>Quarvex " +
                    escaped(id.model) + "</h1>\n<table>\n";
    // Escapes the value but not the label, so labels must be literals that are already valid HTML.
    auto row = [&h](const char *name, const std::string &value) {
        h += "<tr><td>" + std::string(name) + "</td><td>" + escaped(value) + "</td></tr>\n";
    };
    row("Manufacturer", "Quarvex");
    row("Model", id.model);
    row("Serial number", id.serial);
    row("Firmware revision", id.firmware);
    row("Host name", id.net.hostname);
    row("IP address", id.net.address);
    row("MAC address", id.net.mac);
    h += "</table>\n<h2>VISA resources</h2>\n<ul>\n";
    for (const std::string &r : resource_strings(id))
        h += "<li><code>" + escaped(r) + "</code></li>\n";
    h += "</ul>\n<p><a href=\"" + escaped(page_url(id, "/")) + "\">Live scope</a> &middot; <a href=\"" +
         escaped(page_url(id, "/lxi/identification")) + "\">LXI identification</a></p>\n</body></html>\n";
    return h;
}

// The result has no brackets, the form that url_host and interface_for work with. An empty header
// gives an empty string.
std::string host_of(std::string_view host)
{
    if (!host.empty() && host.front() == '[') {
        const auto end = host.find(']');
        // For `[::1]:8080` the bracket closes at index 4, so three characters from index 1 give
        // `::1`. Without a closing bracket the rest of the text is taken.
        return std::string(host.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
    }
    // `scope:8080` is cut at index 5 to `scope`. With no colon, rfind returns npos and substr
    // keeps the whole text.
    const auto colon = host.rfind(':');
    return std::string(host.substr(0, colon));
}

// Compares numeric address text and resolves no names, apart from the special case of localhost.
// When nothing matches, the address and host name are still filled in and the other fields keep
// their defaults.
NetworkInterface interface_for(const std::string &address)
{
    NetworkInterface net;
    net.address = address == "localhost" ? "127.0.0.1" : address;
    char name[256];
    if (::gethostname(name, sizeof name) == 0) {
        // gethostname may leave a truncated name without a terminator, so the last byte is set
        // before the buffer is read as a string.
        name[sizeof name - 1] = '\0';
        net.hostname = name;
    }
    ifaddrs *list = nullptr;
    if (::getifaddrs(&list) != 0)
        return net;
    for (ifaddrs *i = list; i; i = i->ifa_next) {
        // ifa_addr can be null, and the list also holds link-layer entries. Only the two IP
        // families fit the lengths chosen below.
        if (!i->ifa_addr || (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
            continue;
        const socklen_t len = i->ifa_addr->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        char host[NI_MAXHOST];
        if (::getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            continue;
        std::string h = host;
        // A link-local IPv6 address is printed with a scope ending such as `%eth0`, which is cut
        // off before comparing. IPv4 text has no percent sign and is compared whole.
        if (h.substr(0, h.find('%')) != net.address)
            continue;
        net.name = i->ifa_name;
        // Reuses the host buffer, which is fine because h already holds its own copy of the
        // address.
        if (i->ifa_netmask && ::getnameinfo(i->ifa_netmask, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
            net.netmask = host;
        std::ifstream mac("/sys/class/net/" + net.name + "/address");
        std::string m;
        // Six pairs of hex digits and five separators make 17 characters; other lengths leave the
        // default in place. `0a:1b` at the start becomes `0A-1B`.
        if (mac >> m && m.size() == 17) {
            for (char &c : m)
                c = c == ':' ? '-' : char(std::toupper(static_cast<unsigned char>(c)));
            net.mac = m;
        }
        // The first match wins. Leaving by break and not by return lets the list be freed below;
        // the name was copied out of it before that.
        break;
    }
    ::freeifaddrs(list);
    return net;
}

}  // namespace qvx::lxi
