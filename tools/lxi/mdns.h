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
};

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
