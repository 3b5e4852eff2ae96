/*
 * Serves SCPI over HiSLIP, where each client session spans two TCP connections, a synchronous one
 * for data and an asynchronous one for control. HislipConnection cuts the byte stream into
 * messages and passes each to Impl::handle(), which binds the connection to a session on its first
 * message and then dispatches by channel. Complete SCPI messages go to the session's ScpiLink,
 * whose replies return through send_reply() on the synchronous connection. Pending socket
 * operations keep connections alive and these keep Impl alive, while Impl refers to connections
 * weakly, so no ownership cycle forms. When either connection closes, the whole session ends.
 */
#include "hislip_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <deque>
#include <map>

#include "line_listener.h"
#include "server_limits.h"
#include "scpi_link.h"

namespace qvx::lxi {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Message types as they appear in the third header byte. A number without a name here ends in the
// default branches and is answered with a non-fatal Error.
enum Type : std::uint8_t {
    kInitialize = 0,
    kInitializeResponse = 1,
    kFatalError = 2,
    kError = 3,
    kAsyncLock = 4,
    kAsyncLockResponse = 5,
    kData = 6,
    kDataEnd = 7,
    kDeviceClearComplete = 8,
    kDeviceClearAcknowledge = 9,
    kAsyncRemoteLocalControl = 10,
    kAsyncRemoteLocalResponse = 11,
    kTrigger = 12,
    kAsyncMaximumMessageSize = 15,
    kAsyncMaximumMessageSizeResponse = 16,
    kAsyncInitialize = 17,
    kAsyncInitializeResponse = 18,
    kAsyncDeviceClear = 19,
    kAsyncStatusQuery = 21,
    kAsyncStatusResponse = 22,
    kAsyncDeviceClearAcknowledge = 23,
    kAsyncLockInfo = 24,
    kAsyncLockInfoResponse = 25,
};
// FatalError and Error codes.
enum : std::uint8_t { kPoorlyFormedHeader = 1, kWithoutBothChannels = 2, kBadInitialization = 3, kTooManyClients = 4 };
// These overlap with the fatal codes above; the message type, kError or kFatalError, tells which
// set a code belongs to.
enum : std::uint8_t { kUnrecognizedType = 1, kUnrecognizedVendorType = 3, kMessageTooLarge = 4 };
constexpr std::uint8_t kFirstVendorType = 128;

constexpr std::uint16_t kProtocolVersion = 0x0100;  // 1.0
constexpr std::uint16_t kVendorId = 0x5156;         // "QV"
constexpr std::size_t kHeader = 16;
constexpr char kSubAddress[] = "hislip0";

// Builds the 16-byte header and appends the payload: "HS", type, control, then parameter (4 bytes)
// and payload length (8 bytes), both big-endian. A payload of 300 bytes, 0x12C, ends its length
// field in 01 2C.
std::string message(std::uint8_t type, std::uint8_t control, std::uint32_t parameter, std::string_view payload = {})
{
    std::string m(kHeader, '\0');
    m[0] = 'H';
    m[1] = 'S';
    m[2] = char(type);
    m[3] = char(control);
    for (int i = 0; i < 4; ++i)
        m[std::size_t(4 + i)] = char(parameter >> (24 - 8 * i));
    const std::uint64_t length = payload.size();
    for (int i = 0; i < 8; ++i)
        m[std::size_t(8 + i)] = char(length >> (56 - 8 * i));
    m.append(payload);
    return m;
}

// An Error leaves the session open, unlike fatal(), so a client that probes for optional messages
// can carry on.
std::string unrecognized(std::uint8_t type, const char *channel)
{
    return type >= kFirstVendorType
               ? message(kError, kUnrecognizedVendorType, 0, "no vendor-specific messages on this instrument")
               : message(kError, kUnrecognizedType, 0,
                         "message type " + std::to_string(type) + " not taken on the " + channel + " channel");
}

// The inverse of the shifts in message(): the bytes 01 2C give 1 * 256 + 44 = 300. `n` may be at
// most 8, or the first bytes fall out of the result.
std::uint64_t be(const unsigned char *p, int n)
{
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i)
        v = v << 8 | p[i];
    return v;
}

}  // namespace

class HislipConnection;

struct HislipServer::Impl : std::enable_shared_from_this<HislipServer::Impl> {
    struct Session {
        std::uint16_t id = 0;
        std::weak_ptr<HislipConnection> sync, async;
        std::unique_ptr<ScpiLink> scpi;
        // Payloads of Data messages collected until DataEnd completes the SCPI message.
        std::string input;
        // Set when a message grew too long; its remaining parts are ignored up to and including
        // its DataEnd.
        bool dropping = false;
        bool clearing = false;                                  // between AsyncDeviceClear and DeviceClearComplete
        // Message ids start at 0xFFFFFF00 and step by 2, so this is the id just before a client's
        // first message. DeviceClearComplete puts it back.
        std::uint32_t last_id = 0xFFFFFF00u - 2;                // the message id of the last DataEnd
        std::uint64_t max_message = limits::kHislipMaxPayload;  // the client's, for replies
    };
    class Listener : public remote::Acceptor {
    public:
        Listener(asio::io_context &io, Impl &server) : Acceptor(io), server_(server) {}

    private:
        bool take(tcp::socket &socket) override { return server_.accept(socket); }
        Impl &server_;
    };

    Impl(serve::ScopeSession &s, Config c) : session(s), config(std::move(c)), listener(s.io(), *this) {}

    bool accept(tcp::socket &socket);
    // One complete message from a connection.
    void handle(HislipConnection &conn, std::uint8_t type, std::uint8_t control, std::uint32_t parameter,
                std::string &payload);
    void synchronous(HislipConnection &conn, Session &s, std::uint8_t type, std::uint8_t control,
                     std::uint32_t parameter, std::string &payload);
    void asynchronous(HislipConnection &conn, Session &s, std::uint8_t type, std::uint8_t control,
                      std::uint32_t parameter, std::string &payload);
    void send_reply(Session &s, std::string bytes);
    void connection_closed(HislipConnection &conn);
    void end_session(std::uint16_t id);
    void close();

    serve::ScopeSession &session;
    Config config;
    Listener listener;
    // Weak, so a connection goes away when its last pending operation finishes; accept() clears
    // out the expired entries.
    std::vector<std::weak_ptr<HislipConnection>> connections;
    std::map<std::uint16_t, std::unique_ptr<Session>> sessions;
    std::uint16_t next_id = 1;
    // The id of the session that holds the lock, 0 for none. end_session() releases it, so a
    // client that vanishes cannot keep it.
    std::uint16_t lock_owner = 0;
};

class HislipConnection : public std::enable_shared_from_this<HislipConnection> {
public:
    HislipConnection(tcp::socket socket, std::shared_ptr<HislipServer::Impl> server)
        : socket_(std::move(socket)), server_(std::move(server)), timer_(socket_.get_executor())
    {}
    std::uint16_t session = 0;  // 0 until Initialize or AsyncInitialize
    bool asynchronous = false;

    void start()
    {
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        // The handshake has a time limit: idle half-open connections go.
        timer_.expires_after(std::chrono::milliseconds(limits::kHislipHandshakeMs));
        // The timer holds the connection weakly so that it does not keep a finished one alive
        // until it expires. Once a session is bound, expiry does nothing.
        timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
            if (const auto self = weak.lock(); self && !ec && self->session == 0)
                self->shut();
        });
        read_more();
    }
    void send(std::string bytes)
    {
        if (closed_ || bytes.empty())
            return;
        queued_ += bytes.size();
        queue_.push_back(std::move(bytes));
        write_next();
    }
    void fatal(std::uint8_t code, const std::string &why)
    {
        send(message(kFatalError, code, 0, why));
        close_after_send();
    }
    // Lets queued bytes go out first, such as the reason in a FatalError. closing_ stops further
    // reading and parsing, and the write handler shuts the socket when the queue is empty. With
    // nothing left to send, that happens right here.
    void close_after_send()
    {
        closing_ = true;
        if (!writing_ && queue_.empty())
            shut();
    }
    void shut()
    {
        // Shutting down one channel ends the session, which can lead back to this connection, so a
        // second call must do nothing.
        if (closed_)
            return;
        closed_ = true;
        boost::system::error_code ec;
        timer_.cancel();
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        queue_.clear();
        queued_ = 0;
        server_->connection_closed(*this);
    }
    bool closed() const { return closed_ || closing_; }

private:
    void read_more()
    {
        // One read at a time, and none while too many reply bytes wait: a client that sends
        // queries without reading the answers is held back by TCP instead of filling memory. The
        // write handler resumes reading once the queue has shrunk.
        if (reading_ || closed_ || closing_ || queued_ > 2 * limits::kHislipMaxPayload)
            return;
        reading_ = true;
        socket_.async_read_some(
            asio::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                self->reading_ = false;
                if (ec) {
                    self->shut();
                    return;
                }
                std::string_view in(self->chunk_, n);
                // The rest of a message too large is dropped as it comes.
                const std::size_t skip = std::size_t(std::min<std::uint64_t>(self->skip_, in.size()));
                self->skip_ -= skip;
                in.remove_prefix(skip);
                self->in_.append(in);
                self->process();
            });
    }

    // Handles every complete message in in_ and leaves a partial one for the next read, which
    // parses its header again. Consumed bytes are erased once at the end rather than per message.
    void process()
    {
        std::size_t pos = 0;
        while (!closed_ && !closing_ && skip_ == 0 && in_.size() - pos >= kHeader) {
            const auto *h = reinterpret_cast<const unsigned char *>(in_.data() + pos);
            if (h[0] != 'H' || h[1] != 'S') {
                fatal(kPoorlyFormedHeader, "the message does not start with HS");
                return;
            }
            const std::uint8_t type = h[2], control = h[3];
            const auto parameter = std::uint32_t(be(h + 4, 4));
            const std::uint64_t length = be(h + 8, 8);
            // Checked on the header alone, before the payload is waited for, so a huge announced
            // length never makes in_ grow. The stream stays in step because the payload is still
            // counted off.
            if (length > limits::kHislipMaxPayload) {
                send(message(kError, kMessageTooLarge, 0,
                             "payload over " + std::to_string(limits::kHislipMaxPayload) + " bytes, dropped"));
                const std::uint64_t here = in_.size() - pos - kHeader;
                if (length <= here) {
                    pos += kHeader + std::size_t(length);
                    continue;
                }
                // If 1000 bytes of a refused 9000000-byte payload are here, 8999000 remain to be
                // discarded as they arrive. Setting pos to the end drops the header and the part
                // already received.
                skip_ = length - here;
                pos = in_.size();
                break;
            }
            if (in_.size() - pos - kHeader < length)
                break;
            std::string payload = in_.substr(pos + kHeader, std::size_t(length));
            pos += kHeader + std::size_t(length);
            server_->handle(*this, type, control, parameter, payload);
        }
        in_.erase(0, pos);
        read_more();
    }

    void write_next()
    {
        if (writing_ || queue_.empty() || closed_)
            return;
        writing_ = true;
        // async_write keeps only a reference to the bytes, so the string stays at the front of the
        // queue until its handler runs. Appending to a deque does not move its elements, so send()
        // may queue more meanwhile. One write at a time keeps messages from mixing.
        asio::async_write(socket_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->writing_ = false;
                              if (ec) {
                                  self->shut();
                                  return;
                              }
                              self->queued_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              if (self->queue_.empty() && self->closing_) {
                                  self->shut();
                                  return;
                              }
                              self->write_next();
                              if (!self->reading_)
                                  self->process();
                          });
    }

    tcp::socket socket_;
    std::shared_ptr<HislipServer::Impl> server_;
    asio::steady_timer timer_;
    std::string in_;
    std::uint64_t skip_ = 0;
    char chunk_[64 * 1024];
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;
    bool writing_ = false, reading_ = false, closing_ = false, closed_ = false;
};

// Connections that have not joined a session have a smaller limit of their own, so idle sockets
// cannot use up the room of real clients. The total allows two connections per session plus the
// unbound ones. On false the socket has not been moved and is still the caller's.
bool HislipServer::Impl::accept(tcp::socket &socket)
{
    std::erase_if(connections, [](const auto &w) { return w.expired(); });
    std::size_t unbound = 0;
    for (const auto &w : connections)
        if (const auto c = w.lock(); c && c->session == 0)
            ++unbound;
    if (unbound >= limits::kHislipMaxUnbound ||
        connections.size() >= 2 * limits::kHislipMaxSessions + limits::kHislipMaxUnbound)
        return false;
    auto conn = std::make_shared<HislipConnection>(std::move(socket), shared_from_this());
    connections.push_back(conn);
    conn->start();
    return true;
}

void HislipServer::Impl::handle(HislipConnection &conn, std::uint8_t type, std::uint8_t control,
                                std::uint32_t parameter, std::string &payload)
{
    if (conn.session == 0) {
        if (type == kInitialize) {
            // An empty sub-address is taken as the default one.
            if (payload != kSubAddress && !payload.empty())
                return conn.fatal(kBadInitialization, "no such sub-address (this instrument is hislip0)");
            if (sessions.size() >= limits::kHislipMaxSessions)
                return conn.fatal(kTooManyClients, "too many sessions");
            // The 16-bit counter wraps from 65535 to 0. Zero means unbound throughout, so it is
            // passed over, as are ids still in use.
            while (next_id == 0 || sessions.count(next_id))
                ++next_id;
            auto s = std::make_unique<Session>();
            s->id = next_id++;
            s->sync = conn.weak_from_this();
            // The session lives on the heap, so this pointer stays valid when its unique_ptr moves
            // into the map. The link that holds the callback belongs to the same session.
            Session *raw = s.get();
            s->scpi =
                std::make_unique<ScpiLink>(session, config.scpi_wait, config.token,
                                           [this, raw](std::string bytes) { send_reply(*raw, std::move(bytes)); });
            conn.session = s->id;
            sessions.emplace(s->id, std::move(s));
            // Synchronized mode (overlap bit clear).
            return conn.send(message(kInitializeResponse, 0, std::uint32_t(kProtocolVersion) << 16 | conn.session));
        }
        if (type == kAsyncInitialize) {
            const auto it = sessions.find(std::uint16_t(parameter & 0xFFFF));
            // Without the range check 0x10005 would be cut to 5 and join session 5. A session
            // takes one asynchronous connection; an unset weak pointer counts as expired.
            if (it == sessions.end() || parameter > 0xFFFF || !it->second->async.expired())
                return conn.fatal(kBadInitialization, "no session waits for this asynchronous channel");
            it->second->async = conn.weak_from_this();
            conn.session = it->first;
            conn.asynchronous = true;
            return conn.send(message(kAsyncInitializeResponse, 0, kVendorId));
        }
        return conn.fatal(kBadInitialization, "the first message must be Initialize or AsyncInitialize");
    }
    const auto it = sessions.find(conn.session);
    // The session can end through its other channel while this connection is still finishing.
    if (it == sessions.end())
        return conn.shut();
    Session &s = *it->second;
    if (type == kInitialize || type == kAsyncInitialize)
        return conn.fatal(kBadInitialization, "the channel is initialized already");
    if (conn.asynchronous)
        asynchronous(conn, s, type, control, parameter, payload);
    else
        synchronous(conn, s, type, control, parameter, payload);
}

void HislipServer::Impl::synchronous(HislipConnection &conn, Session &s, std::uint8_t type, std::uint8_t,
                                     std::uint32_t parameter, std::string &payload)
{
    switch (type) {
    case kData:
    case kDataEnd:
        if (s.async.expired())
            return conn.fatal(kWithoutBothChannels, "data before the asynchronous channel is open");
        if (s.clearing)
            return;  // dropped until the clear completes
        // The dropping flag makes this report one error per message, however many Data parts
        // follow. shrink_to_fit gives back the memory already collected.
        if (!s.dropping && s.input.size() + payload.size() > limits::kLxiMaxMessage) {
            s.input.clear();
            s.input.shrink_to_fit();
            s.dropping = true;
            s.scpi->status().push(
                {remote::kSyntaxError,
                 "message longer than " + std::to_string(limits::kLxiMaxMessage) + " bytes, not read"});
        }
        if (!s.dropping)
            s.input += payload;
        if (type == kDataEnd) {
            // Set before the message runs, because replies carry the id of the request they answer
            // and may be sent during the call.
            s.last_id = parameter;
            if (!s.dropping) {
                const std::string m = std::move(s.input);
                s.input.clear();
                s.scpi->message(m);
            }
            s.dropping = false;
        }
        return;
    case kDeviceClearComplete:
        // A device clear takes two steps. AsyncDeviceClear sets `clearing`, which discards
        // incoming data and outgoing replies; this message then resets the link and the input. The
        // flag falls only after scpi->clear(), so a reply delivered during that call is still
        // discarded.
        s.scpi->clear();
        s.input.clear();
        s.dropping = false;
        s.clearing = false;
        s.last_id = 0xFFFFFF00u - 2;
        return conn.send(message(kDeviceClearAcknowledge, 0, 0));
    case kTrigger: return;  // the trigger is set by SCPI (:TFORce)
    default: return conn.send(unrecognized(type, "synchronous"));
    }
}

void HislipServer::Impl::asynchronous(HislipConnection &conn, Session &s, std::uint8_t type, std::uint8_t control,
                                      std::uint32_t, std::string &payload)
{
    switch (type) {
    case kAsyncMaximumMessageSize: {
        if (payload.size() == 8) {
            const std::uint64_t theirs = be(reinterpret_cast<const unsigned char *>(payload.data()), 8);
            // A client that asks for 100 bytes gets 256. The lower bound also keeps the size above
            // zero, without which the loop in send_reply() would never end.
            s.max_message = std::clamp<std::uint64_t>(theirs, 256, limits::kHislipMaxPayload);
        }
        std::string ours(8, '\0');
        for (int i = 0; i < 8; ++i)
            ours[std::size_t(i)] = char(std::uint64_t(limits::kHislipMaxPayload) >> (56 - 8 * i));
        return conn.send(message(kAsyncMaximumMessageSizeResponse, 0, 0, ours));
    }
    case kAsyncDeviceClear: s.clearing = true; return conn.send(message(kAsyncDeviceClearAcknowledge, 0, 0));
    case kAsyncStatusQuery: {
        return conn.send(message(kAsyncStatusResponse, s.scpi->status().status_byte(), 0));
    }
    case kAsyncLock:
        if (control == 1) {  // request (exclusive; a shared lock is granted as exclusive)
            // Answered at once, 1 for granted and 0 for refused, with no waiting for the holder.
            // The owner may ask again, but no count is kept, so one release frees the lock.
            const bool granted = lock_owner == 0 || lock_owner == s.id;
            if (granted)
                lock_owner = s.id;
            return conn.send(message(kAsyncLockResponse, granted ? 1 : 0, 0));
        }
        if (lock_owner != s.id)
            return conn.send(message(kAsyncLockResponse, 3, 0));  // no lock held
        lock_owner = 0;
        return conn.send(message(kAsyncLockResponse, 1, 0));
    case kAsyncLockInfo:
        return conn.send(message(kAsyncLockInfoResponse, lock_owner != 0 ? 1 : 0, lock_owner != 0 ? 1 : 0));
    case kAsyncRemoteLocalControl: return conn.send(message(kAsyncRemoteLocalResponse, 0, 0));
    default: return conn.send(unrecognized(type, "asynchronous"));
    }
}

void HislipServer::Impl::send_reply(Session &s, std::string bytes)
{
    const auto sync = s.sync.lock();
    if (!sync || s.clearing)
        return;
    std::string_view rest(bytes);
    // With a limit of 256, a reply of 600 bytes leaves as Data 256, Data 256 and DataEnd 88. The
    // strict comparison sends exactly 256 bytes as a single DataEnd, so the last part always
    // carries the end mark.
    while (rest.size() > s.max_message) {
        sync->send(message(kData, 0, s.last_id, rest.substr(0, std::size_t(s.max_message))));
        rest.remove_prefix(std::size_t(s.max_message));
    }
    sync->send(message(kDataEnd, 0, s.last_id, rest));
}

void HislipServer::Impl::connection_closed(HislipConnection &conn)
{
    if (conn.session != 0)
        end_session(conn.session);
}

// Either channel ending ends the session and its other channel.
void HislipServer::Impl::end_session(std::uint16_t id)
{
    const auto it = sessions.find(id);
    if (it == sessions.end())
        return;
    // Taken out of the map before the other channel is told: closing that channel comes back here
    // with the same id and must find nothing. The session object itself lives until the end of the
    // function.
    auto s = std::move(it->second);
    sessions.erase(it);
    if (lock_owner == id)
        lock_owner = 0;
    for (const auto &w : {s->sync, s->async})
        if (const auto c = w.lock())
            c->close_after_send();
}

void HislipServer::Impl::close()
{
    // The listener goes first so that no new connection arrives while the existing ones are shut.
    listener.close();
    for (const auto &w : connections)
        if (const auto c = w.lock())
            c->shut();
    connections.clear();
    sessions.clear();
}

HislipServer::HislipServer(serve::ScopeSession &session, Config config)
    : impl_(std::make_shared<Impl>(session, std::move(config)))
{}

// Needed although impl_ is shared: pending reads hold their connections, and these hold Impl, so
// without close() clients would still be served after the server object is gone.
HislipServer::~HislipServer() { close(); }

bool HislipServer::listen(std::string &why) { return impl_->listener.listen(impl_->config.at, why); }
void HislipServer::close() { impl_->close(); }
unsigned short HislipServer::port() const { return impl_->listener.port(); }

}  // namespace qvx::lxi
