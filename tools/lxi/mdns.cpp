/*
 * Announces services over mDNS through the Avahi daemon. start stores the name and adverts and
 * creates a client; the client's state callback then publishes them in one entry group once the
 * daemon is running. If the name is taken, the group's callback picks the next one and publishes
 * again. The callbacks share Impl with start and stop, so stop ends Avahi's thread before it frees
 * anything. place_advert is a separate step for the caller, narrowing an advert to where its
 * listener can be reached.
 */
#include "mdns.h"

#include <net/if.h>

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

#include "identification.h"
#include "line_listener.h"

namespace qvx::lxi {

// A listener on one address should not be announced on networks where it does not answer. An
// address that does not parse, or the unspecified one, leaves the advert as it was.
void place_advert(Advert &advert, const std::string &listen_address)
{
    boost::asio::ip::tcp::endpoint at;
    std::string why;
    if (!remote::parse_endpoint(listen_address, at, why) || at.address().is_unspecified())
        return;  // every interface
    advert.ip = at.address().is_v4() ? Advert::Ip::V4 : Advert::Ip::V6;
    const NetworkInterface net = interface_for(at.address().to_string());
    if (const unsigned index = ::if_nametoindex(net.name.c_str());
        index != 0 && net.address == at.address().to_string())
        advert.interface = int(index);
}

// Everything below runs on Avahi's thread (its callbacks) or under its lock.
struct Advertiser::Impl {
    AvahiThreadedPoll *poll = nullptr;
    AvahiClient *client = nullptr;
    AvahiEntryGroup *group = nullptr;
    // The name in use, which rename changes after a collision, so it can differ from the one given
    // to start.
    std::string name;
    std::vector<Advert> adverts;

    // Fills the group and commits it; nothing is announced before the commit. The group is created
    // once and used again after a rename.
    void publish()
    {
        if (!group)
            group = avahi_entry_group_new(client, group_changed, this);
        if (!group)
            return;
        for (const Advert &a : adverts) {
            AvahiStringList *txt = nullptr;
            for (const std::string &t : a.txt)
                txt = avahi_string_list_add(txt, t.c_str());
            const AvahiProtocol ip = a.ip == Advert::Ip::V4   ? AVAHI_PROTO_INET
                                     : a.ip == Advert::Ip::V6 ? AVAHI_PROTO_INET6
                                                              : AVAHI_PROTO_UNSPEC;
            // A negative interface means all of them. The null domain and host stand for Avahi's
            // defaults, the local domain and this machine.
            avahi_entry_group_add_service_strlst(group, a.interface < 0 ? AVAHI_IF_UNSPEC : a.interface, ip,
                                                 AvahiPublishFlags(0), name.c_str(), a.type.c_str(), nullptr, nullptr,
                                                 a.port, txt);
            avahi_string_list_free(txt);
        }
        avahi_entry_group_commit(group);
    }

    // Another instrument holds the name: the next one ("Name #2").
    void rename()
    {
        char *next = avahi_alternative_service_name(name.c_str());
        name = next;
        // The string belongs to Avahi's allocator, so it is copied into name first and released
        // with avahi_free.
        avahi_free(next);
        // Empties the group, which must happen before entries can be added to it under the new
        // name.
        avahi_entry_group_reset(group);
        publish();
    }

    static void group_changed(AvahiEntryGroup *, AvahiEntryGroupState state, void *self)
    {
        if (state == AVAHI_ENTRY_GROUP_COLLISION)
            static_cast<Impl *>(self)->rename();
    }

    static void client_changed(AvahiClient *c, AvahiClientState state, void *data)
    {
        auto *self = static_cast<Impl *>(data);
        // Avahi can call this from inside avahi_client_new, before start has stored the returned
        // pointer, and publish needs the client.
        self->client = c;
        if (state == AVAHI_CLIENT_S_RUNNING && !self->group)
            self->publish();
        else if (state == AVAHI_CLIENT_S_COLLISION && self->group)
            avahi_entry_group_reset(self->group);
    }
};

Advertiser::Advertiser() : impl_(std::make_unique<Impl>()) {}

Advertiser::~Advertiser() { stop(); }

// True means that the client exists, not that the services are visible: publishing and collisions
// are handled later in callbacks. Calling it again replaces the earlier adverts.
bool Advertiser::start(const std::string &name, std::vector<Advert> adverts, std::string &why)
{
    stop();
    Impl &m = *impl_;
    m.name = name;
    m.adverts = std::move(adverts);
    m.poll = avahi_threaded_poll_new();
    if (!m.poll) {
        why = "cannot start Avahi's event thread";
        return false;
    }
    int error = 0;
    // The name and adverts must be set by now, as the callback may publish during this call. The
    // poll thread is not running yet, so no lock is needed.
    m.client = avahi_client_new(avahi_threaded_poll_get(m.poll), AvahiClientFlags(0), Impl::client_changed, &m, &error);
    if (!m.client) {
        why = std::string("cannot reach avahi-daemon: ") + avahi_strerror(error);
        avahi_threaded_poll_free(m.poll);
        m.poll = nullptr;
        return false;
    }
    avahi_threaded_poll_start(m.poll);
    return true;
}

// Can be called repeatedly, since a null poll means nothing is running. It must not be called from
// an Avahi callback, because it waits for that thread to end.
void Advertiser::stop()
{
    Impl &m = *impl_;
    if (!m.poll)
        return;
    // Once the thread has ended no callback can touch the client or group. The client goes before
    // the poll, as it still uses the poll's watches and timers.
    avahi_threaded_poll_stop(m.poll);
    if (m.client)
        avahi_client_free(m.client);  // frees the entry group with it
    avahi_threaded_poll_free(m.poll);
    m.poll = nullptr;
    m.client = nullptr;
    m.group = nullptr;
}

}  // namespace qvx::lxi
