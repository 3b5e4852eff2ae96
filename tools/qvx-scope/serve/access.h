// Who may talk to the server: the token, Host and Origin rules that every
// HTTP request and WebSocket upgrade meets. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qvx::serve {

struct AccessConfig {
    std::string listen_host;                 // as given on the command line ("127.0.0.1", "0.0.0.0", "::")
    bool loopback = true;                    // the listen address is a loopback one: no token needed
    bool wildcard = false;                   // listening on all addresses
    std::string token;                       // needed when not on loopback
    std::vector<std::string> own_addresses;  // the machine's addresses (for a wildcard listen)
};

struct RequestView {
    std::string_view target;                 // "/ws?token=..."
    std::string_view host;                   // the Host header ("" when absent)
    std::optional<std::string_view> origin;  // the Origin header when present
    std::string_view authorization;          // the Authorization header
    bool upgrade = false;                    // a WebSocket upgrade
};

struct Verdict {
    unsigned status = 0;  // 0: allowed; else 401 or 403
    std::string reason;
};

Verdict check_access(const AccessConfig &config, const RequestView &request);

// The path of a target without its query ("/api/state?x=1" -> "/api/state").
std::string_view target_path(std::string_view target);
// The value of one query parameter, percent-decoding not needed for the
// names used here (tokens are hex); nullopt when absent.
std::optional<std::string_view> query_param(std::string_view target, std::string_view name);

// The host part of a Host header or an address: "[::1]:8080" -> "::1",
// "localhost:80" -> "localhost".
std::string_view host_part(std::string_view host);
bool is_loopback_host(std::string_view host);  // 127.0.0.0/8, ::1, localhost

// Compares a secret in time independent of where the strings differ (the
// web server's token check and the SCPI and bridge first lines).
inline bool same_secret(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned diff = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        diff |= unsigned(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return diff == 0;
}

// 32 hex digits from the system's random source.
std::string make_token();

}  // namespace qvx::serve
