/*
 * Decides whether a request may be served, from its target and headers alone. check_access asks
 * for the token first, unless the server listens on loopback, then checks the Host header, and for
 * a WebSocket upgrade the Origin too; the first rule that fails sets the status and reason. The
 * small parsers hand out views into the request's text, so that text has to outlive them.
 */
#include "access.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <random>

namespace qvx::serve {

namespace {

// The casts matter: tolower is undefined for a negative char, which a header byte above 127 can
// be.
bool iequal(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The scheme matches in any case, the token after it byte for byte. A header with nothing after
// the prefix counts as no token.
std::optional<std::string_view> bearer(std::string_view authorization)
{
    constexpr std::string_view kPrefix = "Bearer ";
    if (authorization.size() <= kPrefix.size() || !iequal(authorization.substr(0, kPrefix.size()), kPrefix))
        return std::nullopt;
    return authorization.substr(kPrefix.size());
}

bool host_allowed(const AccessConfig &c, std::string_view host)
{
    if (host.empty())
        return false;
    if (is_loopback_host(host) || iequal(host, host_part(c.listen_host)))
        return true;
    if (c.wildcard)
        for (const std::string &own : c.own_addresses)
            if (iequal(host, own))
                return true;
    return false;
}

}  // namespace

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// The first match wins. For "/ws?a&token=12", "a" gives an empty value, "token" gives "12" and "b"
// gives nullopt.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name)
{
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name)
            return eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
        if (amp == std::string_view::npos)
            break;
        rest.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::string_view host_part(std::string_view host)
{
    if (!host.empty() && host.front() == '[') {
        const std::size_t close = host.find(']');
        // An unclosed bracket leaves the text whole.
        return close == std::string_view::npos ? host : host.substr(1, close - 1);
    }
    // One colon: host:port. More than one: a bare IPv6 address.
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
        return host.substr(0, colon);
    return host;
}

bool is_loopback_host(std::string_view host)
{
    if (iequal(host, "localhost"))
        return true;
    // inet_pton needs a terminated string, which a view does not promise.
    const std::string h(host);
    in_addr v4{};
    if (::inet_pton(AF_INET, h.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (::inet_pton(AF_INET6, h.c_str(), &v6) == 1)
        return IN6_IS_ADDR_LOOPBACK(&v6);
    return false;
}

Verdict check_access(const AccessConfig &config, const RequestView &request)
{
    if (!config.loopback) {
        const auto given = query_param(request.target, "token");
        const auto header = bearer(request.authorization);
        const bool ok = (given && same_secret(*given, config.token)) || (header && same_secret(*header, config.token));
        if (!ok)
            return {401, "this server needs the token it printed at start (?token= or Authorization: Bearer)"};
    }
    if (!host_allowed(config, host_part(request.host)))
        return {403, "the Host header does not name this server"};
    if (request.upgrade && request.origin) {
        // The page's own origin: the scheme and the host it was loaded from.
        const std::string own = "http://" + std::string(request.host);
        if (!iequal(*request.origin, own))
            return {403, "WebSocket from another site (Origin " + std::string(*request.origin) + ")"};
    }
    return {};
}

std::string make_token()
{
    std::random_device rd;  // the system's random source
    static const char kHex[] = "0123456789abcdef";
    std::string t;
    for (int i = 0; i < 4; ++i) {
        // Eight digits per 32-bit draw, lowest four bits first: 0x1234ABCD becomes "dcba4321".
        std::uint32_t v = rd();
        for (int k = 0; k < 8; ++k, v >>= 4)
            t.push_back(kHex[v & 15]);
    }
    return t;
}

}  // namespace qvx::serve
