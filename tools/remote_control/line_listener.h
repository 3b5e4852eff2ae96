// A TCP listener for line protocols (SCPI, the bridge's command port) on the
// session's io_context. Each connection reads lines ending at `\n` and hands
// them to its handler; replies queue behind one outstanding write. Limits
// (server_limits.h): a line over kMaxLine bytes is dropped while it is read
// (never held); a connection whose replies pile up stops being read until
// its client takes them, so a client that never reads stalls only itself,
// and reply_room() tells a handler how much more it may queue.
// A handler may hold the connection's lines (a command that waits): they are
// then kept, up to kMaxHeldBytes, and each is shown to the handler once as
// it arrives, until release() hands them on in order.
//
// Slots: off loopback a connection first sends the token, within
// kHandshakeMs, in one of kLinePreAuth slots of its own (the oldest gives way
// to a new one), and one peer address holds at most kPerAddress connections.
// Connections past the token take one of kLineConnections slots; one that
// is idle (nothing received, nothing to send, not waiting) for kLineIdleMs
// is closed, and when the slots are full the one idle longest, once idle
// for kEvictIdleMs, gives way to a new one.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "server_limits.h"

namespace qvx::remote {

class LineConnection;
struct LinePool;

// What one connection does with its lines (lives as long as the connection).
class LineHandler {
public:
    virtual ~LineHandler() = default;
    // A complete line without its `\n` (and a `\r` before it).
    virtual void on_line(std::string_view line, LineConnection &conn) = 0;
    // A line longer than kMaxLine was dropped.
    virtual void on_overlong(LineConnection &conn) = 0;
    // A complete line that arrived while the connection holds its lines; it
    // still comes to on_line after the release.
    virtual void on_held_line(std::string_view, LineConnection &) {}
};

class LineConnection : public std::enable_shared_from_this<LineConnection> {
public:
    static constexpr std::size_t kMaxLine = limits::kMaxLine;
    using Clock = std::chrono::steady_clock;

    LineConnection(boost::asio::ip::tcp::socket socket, std::string token, std::shared_ptr<LinePool> pool);
    void start(std::unique_ptr<LineHandler> handler);
    void send(std::string bytes);
    // Bytes of replies this connection may still queue (within its own
    // bound and the listener's total).
    std::size_t reply_room() const;
    // Closes after the queued replies are written.
    void close_after_send();
    // Stops handing lines to on_line (from inside on_line), and goes on
    // with them later, from the loop, not from inside this call.
    void hold();
    void release();

    // For the listener's slots.
    bool authenticated() const { return token_.empty(); }
    bool open() const { return !closed_; }
    Clock::duration idle_for() const;
    Clock::time_point opened() const { return opened_; }
    const boost::asio::ip::address &peer() const { return peer_; }
    // Ends the connection at once, with a last line when it can be sent.
    void evict(const std::string &why);

private:
    void read_more();
    void process();
    void watch();
    void show_held();
    void write_next();
    void shut();

    boost::asio::ip::tcp::socket socket_;
    std::string token_;  // the first line must be this when not empty
    std::shared_ptr<LinePool> pool_;
    boost::asio::steady_timer timer_;  // the handshake deadline, then the idle limit
    boost::asio::ip::address peer_;
    Clock::time_point opened_ = Clock::now(), active_ = Clock::now();
    std::unique_ptr<LineHandler> handler_;
    std::string pending_;      // received bytes not yet a complete line
    bool discarding_ = false;  // inside an overlong line: drop up to its `\n`
    bool held_ = false;
    std::size_t shown_ = 0;  // held lines before this offset were shown
    char chunk_[16 * 1024];
    std::deque<std::string> queue_;
    std::size_t queued_ = 0;
    bool writing_ = false, reading_ = false, closing_ = false, closed_ = false;
};

// "HOST:PORT" or "[v6]:PORT" into an endpoint; false with a reason.
bool parse_endpoint(const std::string &text, boost::asio::ip::tcp::endpoint &out, std::string &why);
// The address as a listen line shows it: as given, with the bound port.
std::string endpoint_text(const std::string &given, unsigned short port);

// A listening socket on the loop; the kind of listener takes each new
// connection.
class Acceptor {
public:
    explicit Acceptor(boost::asio::io_context &io) : acceptor_(io) {}
    virtual ~Acceptor() = default;
    // Binds, listens and starts accepting; false with a reason.
    bool listen(const boost::asio::ip::tcp::endpoint &at, std::string &why);
    // The bound port; 0 when closed.
    unsigned short port() const;
    void close();

protected:
    // Takes a new connection; false when the listener is full, and the
    // connection is refused at once.
    virtual bool take(boost::asio::ip::tcp::socket &socket) = 0;

private:
    void accept();
    boost::asio::ip::tcp::acceptor acceptor_;
};

// The connections of one listener and what they share: the slots and the
// total of replies queued.
struct LinePool {
    std::vector<std::weak_ptr<LineConnection>> live;
    std::size_t queued = 0;  // bytes of replies queued by all connections

    std::size_t count(bool authenticated);
    std::size_t from(const boost::asio::ip::address &peer);
    // A connection past the token wants a slot: true when there is one,
    // perhaps after the one idle longest (not `self`) gave way.
    bool admit(const LineConnection *self);
};

class LineListener : public Acceptor {
public:
    using Factory = std::function<std::unique_ptr<LineHandler>()>;

    LineListener(boost::asio::io_context &io, Factory factory, std::string token)
        : Acceptor(io), factory_(std::move(factory)), token_(std::move(token)), pool_(std::make_shared<LinePool>())
    {}

private:
    bool take(boost::asio::ip::tcp::socket &socket) override;

    Factory factory_;
    std::string token_;
    std::shared_ptr<LinePool> pool_;
};

// Whether one more connection from `peer` may have a slot (always on
// loopback, else fewer than kPerAddress already).
bool peer_has_room(const boost::asio::ip::address &peer, std::size_t already);

}  // namespace qvx::remote
