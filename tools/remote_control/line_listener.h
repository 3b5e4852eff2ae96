// A TCP listener for line protocols (SCPI, the bridge's command port) on the
// session's io_context. Each connection reads lines ending at `\n` and hands
// them to its handler; replies queue behind one outstanding write. Limits:
// a line over kMaxLine bytes is dropped while it is read (never held), and a
// connection whose replies pile up past kMaxQueued stops being read until
// its client takes them, so a client that never reads stalls only itself.
// A handler may hold the connection's lines (a command that waits): they are
// then kept, up to kMaxHeld bytes, and each is shown to the handler once as
// it arrives, until release() hands them on in order.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace qvx::remote {

class LineConnection;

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
    static constexpr std::size_t kMaxLine = 64 * 1024;
    static constexpr std::size_t kMaxQueued = 8 * 1024 * 1024;
    static constexpr std::size_t kMaxHeld = 4 * kMaxLine;

    LineConnection(boost::asio::ip::tcp::socket socket, std::string token);
    void start(std::unique_ptr<LineHandler> handler);
    void send(std::string bytes);
    // Closes after the queued replies are written.
    void close_after_send();
    // Stops handing lines to on_line (from inside on_line), and goes on
    // with them later, from the loop, not from inside this call.
    void hold();
    void release();

private:
    void read_more();
    void process();
    void show_held();
    void write_next();
    void shut();

    boost::asio::ip::tcp::socket socket_;
    std::string token_;  // the first line must be this when not empty
    std::unique_ptr<LineHandler> handler_;
    std::string pending_;   // received bytes not yet a complete line
    bool discarding_ = false;  // inside an overlong line: drop up to its `\n`
    bool held_ = false;
    std::size_t shown_ = 0;    // held lines before this offset were shown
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

class LineListener : public Acceptor {
public:
    static constexpr std::size_t kMaxConnections = 64;
    using Factory = std::function<std::unique_ptr<LineHandler>()>;

    LineListener(boost::asio::io_context &io, Factory factory, std::string token)
        : Acceptor(io), factory_(std::move(factory)), token_(std::move(token))
    {
    }

private:
    bool take(boost::asio::ip::tcp::socket &socket) override;

    Factory factory_;
    std::string token_;
    std::vector<std::weak_ptr<LineConnection>> live_;
};

}  // namespace qvx::remote
