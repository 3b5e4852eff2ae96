// DNS-SD adverts of the instrument's listeners through the system's
// avahi-daemon (libavahi-client on a thread of its own, so the serve loop
// never waits for D-Bus). Only listeners off loopback are advertised; with
// none, nothing talks to Avahi at all and no multicast is sent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qvx::lxi {

struct Advert {
    std::string type;  // "_lxi._tcp"
    unsigned short port = 0;
    std::vector<std::string> txt;  // "path=/lxi/identification"
    // Where the listener is: one interface (its index) and IP version, or
    // every interface (-1) and both versions for a wildcard address.
    int interface = -1;
    enum class Ip { Any, V4, V6 } ip = Ip::Any;
};

// The interface and IP version of a listen address ("10.0.0.5:5025").
void place_advert(Advert &advert, const std::string &listen_address);

class Advertiser {
public:
    Advertiser();
    ~Advertiser();
    Advertiser(const Advertiser &) = delete;
    Advertiser &operator=(const Advertiser &) = delete;

    // Publishes `adverts` under `name` (renamed on a collision); false with
    // the reason when Avahi cannot be reached (no daemon runs).
    bool start(const std::string &name, std::vector<Advert> adverts, std::string &why);
    // Withdraws them.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qvx::lxi
