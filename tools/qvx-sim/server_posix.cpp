// The event loop of qvx-sim on POSIX sockets: poll over the stop pipe, the
// listening sockets and every connection; requests of one connection are
// answered in order, each instrument's model is touched by this thread only.
#include "server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "sockproto/device_dir.h"
#include "sockproto/sockproto.h"

namespace qvx::sim {

namespace sp = qvx::sockproto;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kMaxConnections = 128;
constexpr int kBacklog = 64;
// A request that stays incomplete this long is given up (the library's own
// reply wait is 5 s); an idle connection is dropped after the longer limit.
// The library opens a connection per export call and closes it after a few
// requests, so a connection idle for long is no client at work; when the
// table is full the longest idle one makes room for a new connection.
constexpr std::chrono::seconds kPartialTimeout{10};
constexpr std::chrono::seconds kIdleTimeout{30};
constexpr std::size_t kReadChunk = 65536;
// Room a receive asks for at least; connection buffers start this small and
// are handed on to later connections, so that opening one allocates nothing.
constexpr std::size_t kMinRoom = 4096;

void log_line(const std::string &text)
{
    std::fprintf(stderr, "qvx-sim: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

// Creates the missing components of dir with mode 0700 (existing ones are
// left as they are).
bool make_dirs(const std::string &dir, std::string &why)
{
    for (std::size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        const std::string prefix = dir.substr(0, pos);
        if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
            why = errno_text("cannot create " + prefix);
            return false;
        }
    }
    return true;
}

struct Listener {
    Instrument *instrument = nullptr;
    std::string name;  // "qvx-N"
    std::string path;
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
};

struct Connection {
    int fd = -1;
    Instrument *instrument = nullptr;
    const std::string *name = nullptr;
    // Received bytes rx[rx_off, rx_len); rx only grows, so that receiving
    // into it allocates (and clears) nothing once it is big enough.
    std::vector<std::uint8_t> rx;
    std::size_t rx_off = 0;
    std::size_t rx_len = 0;
    std::vector<std::uint8_t> tx;
    std::size_t tx_off = 0;
    Clock::time_point last_activity;
    bool eof = false;
    bool dead = false;
    std::size_t rx_avail() const { return rx_len - rx_off; }
};

const char *kind_of(std::uint32_t code)
{
    switch (code) {
    case kIoVendorRequest: return "vendor request";
    case kIoBulkWrite: return "bulk write";
    case kIoBulkRead: return "bulk read";
    default: return "I/O control";
    }
}

}  // namespace

struct Server::Impl {
    ServerConfig config;
    std::vector<Listener> listeners;
    std::vector<Connection> connections;
    std::vector<std::vector<std::uint8_t>> spare_buffers;  // receive buffers of closed connections
    Clock::time_point t0 = Clock::now();

    double now() const { return std::chrono::duration<double>(Clock::now() - t0).count() * config.speed; }

    ~Impl()
    {
        for (auto &c : connections)
            if (c.fd >= 0)
                ::close(c.fd);
        for (auto &l : listeners) {
            if (l.fd < 0)
                continue;
            ::close(l.fd);
            // Remove the socket only if it is still the one this server made.
            struct stat st {};
            if (::lstat(l.path.c_str(), &st) == 0 && st.st_dev == l.dev && st.st_ino == l.ino)
                ::unlink(l.path.c_str());
        }
    }

    bool bind_one(Listener &l, std::string &why)
    {
        sockaddr_un addr{};
        if (l.path.size() >= sizeof(addr.sun_path)) {
            why = "socket path " + l.path + " is too long";
            return false;
        }
        struct stat st {};
        if (::lstat(l.path.c_str(), &st) == 0) {
            if (!S_ISSOCK(st.st_mode)) {
                why = l.path + " exists and is not a socket";
                return false;
            }
            // A socket nobody accepts on is left over from a killed server.
            int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (probe < 0) {
                why = errno_text("socket");
                return false;
            }
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
            const int r = ::connect(probe, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            const int err = errno;
            ::close(probe);
            if (r == 0) {
                why = "another instrument is already serving " + l.path;
                return false;
            }
            if (err != ECONNREFUSED) {
                errno = err;
                why = errno_text("cannot probe " + l.path);
                return false;
            }
            if (::unlink(l.path.c_str()) != 0) {
                why = errno_text("cannot remove the stale socket " + l.path);
                return false;
            }
        }
        l.fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (l.fd < 0) {
            why = errno_text("socket");
            return false;
        }
        addr = {};
        addr.sun_family = AF_UNIX;
        std::memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
        // Created 0600 from the start: no moment in which others may connect.
        const mode_t old = ::umask(0177);
        const int r = ::bind(l.fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        const int err = errno;
        ::umask(old);
        if (r != 0) {
            errno = err;
            why = errno_text("cannot bind " + l.path);
            ::close(l.fd);
            l.fd = -1;
            return false;
        }
        if (::lstat(l.path.c_str(), &st) == 0) {
            l.dev = st.st_dev;
            l.ino = st.st_ino;
        }
        ::chmod(l.path.c_str(), 0600);
        if (::listen(l.fd, kBacklog) != 0) {
            why = errno_text("cannot listen on " + l.path);
            return false;
        }
        return true;
    }

    void accept_all(Listener &l)
    {
        for (;;) {
            int fd = ::accept4(l.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR)
                    continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    log_line(errno_text(l.name + ": accept"));
                return;
            }
            if (connections.size() >= kMaxConnections)
                reap_closed();
            if (connections.size() >= kMaxConnections && !evict_longest_idle()) {
                log_line(l.name + ": too many connections at work, refusing one");
                ::close(fd);
                continue;
            }
            Connection c;
            if (!spare_buffers.empty()) {
                c.rx = std::move(spare_buffers.back());
                spare_buffers.pop_back();
            }
            c.fd = fd;
            c.instrument = l.instrument;
            c.name = &l.name;
            c.last_activity = Clock::now();
            connections.push_back(std::move(c));
        }
    }

    // Closes the connection that has waited longest between requests (none
    // in the middle of a request or a reply); false when every one is busy.
    bool evict_longest_idle()
    {
        Connection *oldest = nullptr;
        for (auto &c : connections)
            if (!c.dead && c.rx_avail() == 0 && c.tx.empty() && (!oldest || c.last_activity < oldest->last_activity))
                oldest = &c;
        if (!oldest)
            return false;
        log_line(*oldest->name + ": too many connections, closing the longest idle one");
        oldest->dead = true;
        erase_dead();
        return true;
    }

    // Drops the connections whose peers have gone without the loop having
    // seen it yet.
    void reap_closed()
    {
        std::vector<pollfd> fds;
        for (const auto &c : connections)
            fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), 0) <= 0)
            return;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            std::uint8_t b;
            if ((fds[i].revents & (POLLERR | POLLNVAL)) ||
                ((fds[i].revents & (POLLIN | POLLHUP)) && ::recv(connections[i].fd, &b, 1, MSG_PEEK) == 0))
                connections[i].dead = true;
        }
        erase_dead();
    }

    void erase_dead()
    {
        std::erase_if(connections, [this](Connection &c) {
            if (!c.dead)
                return false;
            ::close(c.fd);
            c.fd = -1;
            if (spare_buffers.size() < kMaxConnections)
                spare_buffers.push_back(std::move(c.rx));
            return true;
        });
    }

    void read_some(Connection &c)
    {
        if (c.rx_off > 0 && c.rx.size() - c.rx_len < kMinRoom) {
            std::memmove(c.rx.data(), c.rx.data() + c.rx_off, c.rx_avail());
            c.rx_len -= c.rx_off;
            c.rx_off = 0;
        }
        if (c.rx.size() - c.rx_len < kMinRoom)
            c.rx.resize(c.rx_len + std::max(kMinRoom, c.rx.size()));
        for (;;) {
            ssize_t n = ::recv(c.fd, c.rx.data() + c.rx_len, std::min(kReadChunk, c.rx.size() - c.rx_len), 0);
            if (n > 0) {
                c.rx_len += std::size_t(n);
                c.last_activity = Clock::now();
                // One chunk per wake-up keeps a busy client from starving the others.
                return;
            }
            if (n == 0) {
                c.eof = true;
                return;
            }
            if (errno == EINTR)
                continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                c.dead = true;
            return;
        }
    }

    // Sends a reply's header and data with one gathering send; only what the
    // socket does not take at once is copied, to go out when it has room.
    void send_reply(Connection &c, const sp::Header &header, const std::vector<std::uint8_t> &data)
    {
        iovec parts[2] = {{const_cast<std::uint8_t *>(header.data()), header.size()},
                          {const_cast<std::uint8_t *>(data.data()), data.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 2;
        ssize_t n;
        do
            n = ::sendmsg(c.fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (n < 0 && errno == EINTR);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            c.dead = true;
            return;
        }
        c.last_activity = Clock::now();
        std::size_t sent = n < 0 ? 0 : std::size_t(n);
        if (sent == header.size() + data.size())
            return;
        c.tx.clear();
        if (sent < header.size())
            c.tx.insert(c.tx.end(), header.begin() + std::ptrdiff_t(sent), header.end());
        const std::size_t from = sent > header.size() ? sent - header.size() : 0;
        c.tx.insert(c.tx.end(), data.begin() + std::ptrdiff_t(from), data.end());
        c.tx_off = 0;
    }

    void flush(Connection &c)
    {
        while (c.tx_off < c.tx.size()) {
            ssize_t n = ::send(c.fd, c.tx.data() + c.tx_off, c.tx.size() - c.tx_off, MSG_NOSIGNAL);
            if (n > 0) {
                c.tx_off += std::size_t(n);
                c.last_activity = Clock::now();
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return;
            c.dead = true;
            return;
        }
        c.tx.clear();
        c.tx_off = 0;
    }

    // Answers every complete request in the receive buffer, one at a time:
    // the next is taken only once the previous reply has gone out.
    void process(Connection &c)
    {
        while (!c.dead && c.tx.empty() && c.rx_avail() >= sp::kHeaderSize) {
            const std::uint8_t *p = c.rx.data() + c.rx_off;
            const auto req = sp::decode_request(std::span<const std::uint8_t, sp::kHeaderSize>(p, sp::kHeaderSize));
            if (!req) {
                log_line(*c.name + ": closing a connection: request lengths " + std::to_string(sp::load_le32(p + 4)) +
                         "/" + std::to_string(sp::load_le32(p + 8)) + " break the limits (input 4096, output 1 MiB)");
                c.dead = true;
                return;
            }
            const std::size_t need = sp::kHeaderSize + std::size_t(req->in_len) + req->out_len;
            if (c.rx_avail() < need)
                return;
            const std::span<const std::uint8_t> in(p + sp::kHeaderSize, req->in_len);
            const std::span<const std::uint8_t> out(p + sp::kHeaderSize + req->in_len, req->out_len);

            IoReply r;
            try {
                r = c.instrument->io_control(req->code, in, out, now());
            } catch (const std::exception &e) {
                r = IoReply{};
                r.refusal = std::string("internal error: ") + e.what();
            }
            if (r.data.size() > req->out_len)
                r.data.resize(req->out_len);
            if (!r.ok)
                log_line(*c.name + ": refused " + kind_of(req->code) + ": " + r.refusal);
            else if (config.verbose)
                log_line(*c.name + ": " + describe(req->code, in, out, r));

            const auto header = sp::encode(sp::Reply{r.ok ? 1u : 0u, r.transferred, std::uint32_t(r.data.size())});
            c.rx_off += need;
            if (c.rx_off == c.rx_len)
                c.rx_off = c.rx_len = 0;
            send_reply(c, header, r.data);
            c.instrument->recycle(std::move(r.data));
        }
    }

    static std::string describe(std::uint32_t code, std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                                const IoReply &r)
    {
        char buf[128];
        if (code == kIoVendorRequest && in.size() == 10)
            std::snprintf(buf, sizeof buf, "vendor %s 0x%02X value 0x%04X, %zu bytes", in[0] ? "in" : "out", in[4],
                          unsigned(in[6] | in[7] << 8), out.size());
        else if (code == kIoBulkWrite && !out.empty())
            std::snprintf(buf, sizeof buf, "command 0x%02X, %zu bytes", out[0], out.size());
        else
            std::snprintf(buf, sizeof buf, "%s of %zu bytes: %zu sent", kind_of(code), out.size(), r.data.size());
        return buf;
    }

    void expire(Connection &c, Clock::time_point t)
    {
        const bool partial = c.rx_avail() > 0;
        if (partial && t - c.last_activity > kPartialTimeout) {
            log_line(*c.name + ": closing a connection with an unfinished request");
            c.dead = true;
        } else if (t - c.last_activity > kIdleTimeout) {
            c.dead = true;
        }
    }
};

Server::Server(ServerConfig config, std::vector<Instrument *> instruments) : impl_(std::make_unique<Impl>())
{
    impl_->config = std::move(config);
    for (Instrument *i : instruments) {
        Listener l;
        l.instrument = i;
        l.name = "qvx-" + std::to_string(i->index());
        impl_->listeners.push_back(std::move(l));
    }
}

Server::~Server() = default;

bool Server::open(std::string &why)
{
    std::string dir = impl_->config.dir.empty() ? sp::device_dir() : impl_->config.dir;
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    if (!make_dirs(dir, why))
        return false;
    if (!sp::is_private_dir(dir, why))
        return false;
    for (auto &l : impl_->listeners) {
        l.path = dir + "/" + l.name;
        if (!impl_->bind_one(l, why))
            return false;
    }
    impl_->t0 = Clock::now();
    return true;
}

std::vector<std::string> Server::paths() const
{
    std::vector<std::string> out;
    for (const auto &l : impl_->listeners)
        out.push_back(l.path);
    return out;
}

int Server::run(int stop_fd)
{
    Impl &s = *impl_;
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        fds.push_back({stop_fd, POLLIN, 0});
        for (const auto &l : s.listeners)
            fds.push_back({l.fd, POLLIN, 0});
        for (const auto &c : s.connections) {
            short events = 0;
            if (!c.tx.empty())
                events = POLLOUT;
            else if (!c.eof)
                events = POLLIN;
            fds.push_back({c.fd, events, 0});
        }
        const int timeout = s.connections.empty() ? -1 : 1000;
        int r = ::poll(fds.data(), fds.size(), timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            log_line(errno_text("poll"));
            return 1;
        }
        if (fds[0].revents)
            return 0;
        const std::size_t first = 1 + s.listeners.size();
        const auto t = Clock::now();
        for (std::size_t i = 0; i < s.connections.size(); ++i) {
            Connection &c = s.connections[i];
            const short ev = fds[first + i].revents;
            if (ev & (POLLERR | POLLNVAL))
                c.dead = true;
            if (!c.dead && (ev & POLLOUT)) {
                s.flush(c);
                if (c.tx.empty())
                    s.process(c);
            }
            if (!c.dead && (ev & (POLLIN | POLLHUP)) && c.tx.empty() && !c.eof) {
                s.read_some(c);
                s.process(c);
            }
            if (!c.dead && c.eof && c.tx.empty()) {
                s.process(c);
                if (c.tx.empty())
                    c.dead = true;  // the peer is gone and nothing is owed
            }
            if (!c.dead)
                s.expire(c, t);
        }
        // Closed connections go before new ones are taken.
        s.erase_dead();
        for (std::size_t i = 0; i < s.listeners.size(); ++i)
            if (fds[1 + i].revents & POLLIN)
                s.accept_all(s.listeners[i]);
    }
}

}  // namespace qvx::sim
