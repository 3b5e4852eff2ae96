/*
 * Drives each line connection as a loop of asynchronous steps. A read appends to pending_,
 * process() cuts complete lines out of it for the handler, the handler's replies go through send()
 * into queue_, and the end of a write restarts whichever of reading or processing had stopped. A
 * pending read or write owns its connection through a shared pointer, while the pool and the timer
 * hold weak ones. Connections of one listener share a LinePool, whose byte total has to move
 * together with each connection's queued_.
 */
#include "line_listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>

#include "access.h"

namespace qvx::remote {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Lines are read while fewer replies than this wait: a line then has at
// least half the connection's bound for its replies.
constexpr std::size_t kReadBelow = limits::kMaxReplyQueued / 2;

}  // namespace

LineConnection::LineConnection(tcp::socket socket, std::string token, std::shared_ptr<LinePool> pool)
    : socket_(std::move(socket)), token_(std::move(token)), pool_(std::move(pool)), timer_(socket_.get_executor())
{
    boost::system::error_code ec;
    peer_ = socket_.remote_endpoint(ec).address();
}

// Needs an owning shared_ptr to exist already, because watch() and read_more() call
// weak_from_this() and shared_from_this(). The handler goes in first, since process() uses it
// without a null test.
void LineConnection::start(std::unique_ptr<LineHandler> handler)
{
    handler_ = std::move(handler);
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    watch();
    read_more();
}

std::size_t LineConnection::reply_room() const
{
    // send() enforces no bound, so either total may already exceed its limit; testing first keeps
    // the unsigned subtraction from wrapping to a huge room.
    const std::size_t own = queued_ < limits::kMaxReplyQueued ? limits::kMaxReplyQueued - queued_ : 0;
    const std::size_t all =
        pool_->queued < limits::kMaxReplyQueuedTotal ? limits::kMaxReplyQueuedTotal - pool_->queued : 0;
    return std::min(own, all);
}

LineConnection::Clock::duration LineConnection::idle_for() const
{
    if (held_ || writing_ || !queue_.empty())
        return {};
    return Clock::now() - active_;
}

// Before the token: its deadline. After it: the idle limit, checked again
// at the earliest moment it could be reached.
void LineConnection::watch()
{
    if (closed_)
        return;
    using std::chrono::milliseconds;
    // Setting a new expiry cancels the wait before it, so the call made when the token is accepted
    // replaces the handshake deadline. With a limit of 60 s, say, and 20 s already idle, the next
    // look comes in 40 s.
    if (!authenticated())
        timer_.expires_at(opened_ + milliseconds(limits::kHandshakeMs));
    else
        timer_.expires_after(milliseconds(limits::kLineIdleMs) - idle_for());
    timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        const auto self = weak.lock();
        if (ec || !self || self->closed_)
            return;
        if (!self->authenticated())
            self->evict("access denied: the token did not come within " + std::to_string(limits::kHandshakeMs / 1000) +
                        " s");
        else if (self->idle_for() >= milliseconds(limits::kLineIdleMs))
            self->evict("closed: idle for " + std::to_string(limits::kLineIdleMs / 1000) + " s");
        else
            self->watch();
    });
}

void LineConnection::evict(const std::string &why)
{
    if (closed_)
        return;
    // During an async_write the notice could land in the middle of a reply, so it is left out
    // then.
    if (!writing_) {
        // One try, without waiting: a client that does not read loses it.
        const std::string last = why + "\n";
        boost::system::error_code ec;
        socket_.non_blocking(true, ec);
        socket_.send(asio::buffer(last), 0, ec);
    }
    shut();
}

void LineConnection::read_more()
{
    if (reading_ || closed_ || closing_ || queued_ >= kReadBelow)
        return;
    reading_ = true;
    socket_.async_read_some(asio::buffer(chunk_),
                            [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                self->reading_ = false;
                                if (ec) {
                                    self->shut();
                                    return;
                                }
                                self->active_ = Clock::now();
                                std::string_view in(self->chunk_, n);
                                // Inside an overlong line nothing is kept up to its end.
                                if (self->discarding_) {
                                    const auto nl = in.find('\n');
                                    if (nl == std::string_view::npos) {
                                        self->read_more();
                                        return;
                                    }
                                    // What follows the \n starts a fresh line: of "xxx\n*IDN?\n"
                                    // only "*IDN?\n" goes on to pending_.
                                    self->discarding_ = false;
                                    in.remove_prefix(nl + 1);
                                }
                                self->pending_.append(in);
                                self->process();
                            });
}

void LineConnection::hold()
{
    // Called from on_line, while pending_ still begins with lines already consumed. Offset 0 is
    // right all the same, because process() erases those before show_held() searches.
    held_ = true;
    shown_ = 0;
}

void LineConnection::release()
{
    if (!held_)
        return;
    // process() is posted rather than called: release() can come from inside on_held_line, where
    // show_held() still works on pending_ and process() would erase from it.
    held_ = false;
    // A read may be under way: it fills chunk_, not the lines kept here.
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->process(); });
}

// Shows the held lines not shown yet; stops when the handler releases.
void LineConnection::show_held()
{
    while (held_ && !closed_) {
        const auto nl = pending_.find('\n', shown_);
        if (nl == std::string::npos)
            return;
        std::string_view line(pending_.data() + shown_, nl - shown_);
        shown_ = nl + 1;
        if (line.size() > kMaxLine)
            continue;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        handler_->on_held_line(line, *this);
    }
}

// Consumes lines from the front of pending_ and erases them in one go after the loop. The handler
// can end the loop from within on_line, by queueing replies up to kReadBelow, holding or closing;
// the lines left stay in pending_.
void LineConnection::process()
{
    std::size_t start = 0;
    while (!closed_ && !closing_ && !held_ && queued_ < kReadBelow) {
        const auto nl = pending_.find('\n', start);
        if (nl == std::string::npos)
            break;
        std::string_view line(pending_.data() + start, nl - start);
        start = nl + 1;
        if (line.size() > kMaxLine) {
            handler_->on_overlong(*this);
            continue;
        }
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (!token_.empty()) {
            // Off loopback the first line is the token; anything else ends the connection.
            if (!qvx::serve::same_secret(line, token_)) {
                send("access denied: the first line must be the server's token\n");
                close_after_send();
                break;
            }
            // authenticated() tests for an empty token_, so this line is what turns the connection
            // into one that counts for a full slot. admit() is therefore given this connection, to
            // leave it out of the count.
            token_.clear();
            if (!pool_->admit(this)) {
                send("refused: all " + std::to_string(limits::kLineConnections) +
                     " connections are in use and none is idle\n");
                close_after_send();
                break;
            }
            watch();  // from the handshake deadline to the idle limit
            continue;
        }
        handler_->on_line(line, *this);
    }
    pending_.erase(0, start);
    show_held();
    // The loop sees a line only once its \n is there; this catches one that grows past the limit
    // without it. on_overlong is called now, and the rest is then dropped without another report.
    if (pending_.size() > kMaxLine && pending_.find('\n') == std::string::npos) {
        // The line in progress is too long already: drop it and what follows up to its end.
        pending_.clear();
        pending_.shrink_to_fit();
        discarding_ = true;
        handler_->on_overlong(*this);
    }
    // With complete lines left (replies piled up) wait for the writes to
    // drain; held lines are read on up to their limit.
    if (held_ ? pending_.size() < limits::kMaxHeldBytes : pending_.find('\n') == std::string::npos)
        read_more();
}

// Never refuses for lack of room: a handler that must keep within the bound asks reply_room()
// first. Empty replies are ignored, so a command without an answer needs no test by the caller.
void LineConnection::send(std::string bytes)
{
    if (closed_ || bytes.empty())
        return;
    queued_ += bytes.size();
    pool_->queued += bytes.size();
    // push_back on a deque leaves references to its elements valid, so the buffer of a write in
    // progress stays where it is.
    queue_.push_back(std::move(bytes));
    write_next();
}

void LineConnection::close_after_send()
{
    closing_ = true;
    if (!writing_ && queue_.empty())
        shut();
}

void LineConnection::write_next()
{
    // async_write may take several partial sends, and a second one started meanwhile could mix its
    // bytes in. The front string stays in queue_ until completion because asio::buffer only points
    // at it.
    if (writing_ || queue_.empty() || closed_)
        return;
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                          self->writing_ = false;
                          if (ec) {
                              self->shut();
                              return;
                          }
                          self->active_ = Clock::now();
                          self->queued_ -= self->queue_.front().size();
                          self->pool_->queued -= self->queue_.front().size();
                          self->queue_.pop_front();
                          if (self->queue_.empty() && self->closing_) {
                              self->shut();
                              return;
                          }
                          self->write_next();
                          // Lines held back while the replies piled up.
                          if (self->queued_ < kReadBelow && !self->reading_) {
                              if (self->pending_.find('\n') != std::string::npos)
                                  self->process();
                              else
                                  self->read_more();
                          }
                      });
}

void LineConnection::shut()
{
    if (closed_)
        return;
    // Set before the rest, so that a read error, a write error and an eviction can all end here
    // and only the first has an effect.
    closed_ = true;
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
    timer_.cancel();
    queue_.clear();
    // Returns this connection's whole share, else replies to a client that left would keep
    // shrinking reply_room() for the others.
    pool_->queued -= queued_;
    queued_ = 0;
}

bool parse_endpoint(const std::string &text, tcp::endpoint &out, std::string &why)
{
    // The last colon splits the text because an IPv6 host has colons of its own: "[::1]:8080"
    // gives "::1" and 8080. Names other than localhost are refused, as make_address reads only
    // numeric addresses.
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon + 1 == text.size()) {
        why = "\"" + text + "\" is not HOST:PORT";
        return false;
    }
    std::string host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host == "localhost")
        host = "127.0.0.1";
    const std::string port_text = text.substr(colon + 1);
    unsigned long port = 0;
    for (char c : port_text) {
        // Testing port before each further digit bounds it: "999999" stops at the sixth digit with
        // 99999, while "70000" gets through the loop and is refused after it.
        if (c < '0' || c > '9' || port > 65535) {
            why = "\"" + port_text + "\" is not a port number";
            return false;
        }
        port = port * 10 + unsigned(c - '0');
    }
    if (port > 65535) {
        why = "\"" + port_text + "\" is not a port number (0 to 65535)";
        return false;
    }
    boost::system::error_code ec;
    const auto addr = asio::ip::make_address(host, ec);
    if (ec) {
        why = "\"" + host + "\" is not an IP address";
        return false;
    }
    out = tcp::endpoint(addr, static_cast<unsigned short>(port));
    return true;
}

std::string endpoint_text(const std::string &given, unsigned short port)
{
    return given.substr(0, given.rfind(':')) + ":" + std::to_string(port);
}

bool Acceptor::listen(const tcp::endpoint &at, std::string &why)
{
    boost::system::error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec)
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(at, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        why = "cannot listen on " + at.address().to_string() + ":" + std::to_string(at.port()) + ": " + ec.message();
        return false;
    }
    accept();
    return true;
}

unsigned short Acceptor::port() const
{
    boost::system::error_code ec;
    return acceptor_.local_endpoint(ec).port();
}

void Acceptor::close()
{
    boost::system::error_code ec;
    acceptor_.close(ec);
}

void Acceptor::accept()
{
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        // The abort is tested first, so that a handler cancelled by the acceptor's destruction
        // returns without reading a member. Other errors fall through to accept(), so one failed
        // connection does not end the loop.
        if (ec == asio::error::operation_aborted || !acceptor_.is_open())
            return;
        if (!ec && !take(socket))
            socket.close(ec);  // over the limit: refused at once
        accept();
    });
}

bool peer_has_room(const asio::ip::address &peer, std::size_t already)
{
    const bool loopback =
        peer.is_loopback() || (peer.is_v6() && peer.to_v6().is_v4_mapped() &&
                               asio::ip::make_address_v4(asio::ip::v4_mapped, peer.to_v6()).is_loopback());
    return loopback || already < limits::kPerAddress;
}

std::size_t LinePool::count(bool authenticated)
{
    std::size_t n = 0;
    for (const auto &w : live)
        if (const auto c = w.lock(); c && c->open() && c->authenticated() == authenticated)
            ++n;
    return n;
}

std::size_t LinePool::from(const asio::ip::address &peer)
{
    std::size_t n = 0;
    for (const auto &w : live)
        if (const auto c = w.lock(); c && c->open() && c->peer() == peer)
            ++n;
    return n;
}

bool LinePool::admit(const LineConnection *self)
{
    std::size_t n = 0;
    std::shared_ptr<LineConnection> idlest;
    for (const auto &w : live) {
        const auto c = w.lock();
        // self has cleared its token already and would count itself. take() passes null, as its
        // connection does not exist yet.
        if (!c || c.get() == self || !c->open() || !c->authenticated())
            continue;
        ++n;
        if (!idlest || c->idle_for() > idlest->idle_for())
            idlest = c;
    }
    if (n < limits::kLineConnections)
        return true;
    if (!idlest || idlest->idle_for() < std::chrono::milliseconds(limits::kEvictIdleMs))
        return false;
    idlest->evict("closed: idle while every connection is in use");
    return true;
}

bool LineListener::take(tcp::socket &socket)
{
    std::erase_if(pool_->live, [](const auto &w) {
        const auto c = w.lock();
        return !c || !c->open();
    });
    boost::system::error_code ec;
    const asio::ip::address peer = socket.remote_endpoint(ec).address();
    if (ec || !peer_has_room(peer, pool_->from(peer)))
        return false;
    // Without a token a connection is past that stage from its start and needs a full slot now.
    // With one, process() asks admit() later, when the token has come.
    if (token_.empty()) {
        if (!pool_->admit(nullptr))
            return false;
    } else if (pool_->count(false) >= limits::kLinePreAuth) {
        // The oldest still without the token gives way.
        std::shared_ptr<LineConnection> oldest;
        for (const auto &w : pool_->live)
            if (const auto c = w.lock();
                c && c->open() && !c->authenticated() && (!oldest || c->opened() < oldest->opened()))
                oldest = c;
        if (oldest)
            oldest->evict("access denied: the token did not come before newer connections");
    }
    // The socket is moved out only after the last refusal, because accept() closes it when false
    // comes back.
    auto conn = std::make_shared<LineConnection>(std::move(socket), token_, pool_);
    pool_->live.push_back(conn);
    conn->start(factory_());
    return true;
}

}  // namespace qvx::remote
