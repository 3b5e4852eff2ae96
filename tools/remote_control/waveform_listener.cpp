/*
 * Pushes waveform messages to TCP clients and lets a slow one skip messages rather than fall
 * behind. take() checks the limits and starts a connection, which is ready at once when no token
 * is set, or else after its first line has matched the token. publish() then offers each message
 * to the live connections. The listener holds them weakly: a connection lives through the read or
 * write it has under way and goes when these end. Nothing is locked, so calls and handlers have to
 * run on one thread.
 */
#include "waveform_listener.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <chrono>
#include <functional>

#include "access.h"

namespace qvx::remote {

namespace asio = boost::asio;
using asio::ip::tcp;

class WaveformConnection : public std::enable_shared_from_this<WaveformConnection> {
public:
    using Admit = std::function<bool()>;
    // timer_ takes its executor from the socket_ member, so socket_ has to stay declared before
    // it.
    WaveformConnection(tcp::socket s, std::string token, Admit admit)
        : socket_(std::move(s)), token_(std::move(token)), admit_(std::move(admit)), timer_(socket_.get_executor())
    {
        boost::system::error_code ec;
        peer_ = socket_.remote_endpoint(ec).address();
    }

    void start()
    {
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        if (token_.empty()) {
            ready_ = true;
        } else {
            timer_.expires_after(std::chrono::milliseconds(limits::kHandshakeMs));
            // Holds the connection weakly, so the timer does not keep it alive. ready_ is tested
            // too, because a timer that has already expired can still call its handler without an
            // error after cancel().
            timer_.async_wait([weak = weak_from_this()](boost::system::error_code e) {
                if (const auto self = weak.lock(); self && !e && !self->ready_)
                    self->shut();
            });
        }
        read();
    }

    bool ready() const { return ready_; }
    const asio::ip::address &peer() const { return peer_; }
    std::chrono::steady_clock::time_point opened() const { return opened_; }
    // May run more than once: closing makes the pending read and write fail, and their handlers
    // call it again. current_ is left alone, since a write may still be using it; the write's
    // handler lets it go.
    void shut()
    {
        closed_ = true;
        boost::system::error_code ec;
        socket_.close(ec);
        timer_.cancel();
        waiting_.reset();
    }

    void publish(std::shared_ptr<const std::string> m)
    {
        if (closed_ || !ready_)
            return;
        // Replaces a message not yet begun: if B and C arrive while A is being written, B is
        // dropped and C follows A.
        waiting_ = std::move(m);
        write_next();
    }

    bool closed() const { return closed_; }

private:
    // Reads only to see the token (off loopback) and the end of the connection.
    void read()
    {
        socket_.async_read_some(asio::buffer(in_),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    if (ec) {
                                        self->shut();
                                        return;
                                    }
                                    if (!self->ready_) {
                                        // The line may arrive in pieces, so they are collected;
                                        // anything after the newline is dropped.
                                        self->seen_.append(self->in_, n);
                                        const auto nl = self->seen_.find('\n');
                                        if (nl != std::string::npos) {
                                            std::string line = self->seen_.substr(0, nl);
                                            if (!line.empty() && line.back() == '\r')
                                                line.pop_back();
                                            if (!qvx::serve::same_secret(line, self->token_)) {
                                                self->shut();
                                                return;
                                            }
                                            self->timer_.cancel();
                                            // Asked only after the token has matched, and before
                                            // ready_ is set, so the connection does not count
                                            // itself.
                                            if (!self->admit_()) {
                                                self->shut();
                                                return;
                                            }
                                            self->ready_ = true;
                                            self->seen_.clear();
                                        } else if (self->seen_.size() > 256) {
                                            // seen_ holds at most 256 bytes before a read adds at
                                            // most 512, so a client that sends no newline can make
                                            // it grow to 768 at most.
                                            self->shut();
                                            return;
                                        }
                                    }
                                    self->read();
                                });
    }

    void write_next()
    {
        if (writing_ || !waiting_ || closed_)
            return;
        // Moving empties waiting_ for the next publish; current_ owns the bytes until the handler
        // has run.
        current_ = std::move(waiting_);
        writing_ = true;
        asio::async_write(socket_, asio::buffer(*current_),
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                              self->writing_ = false;
                              self->current_.reset();
                              if (ec) {
                                  self->shut();
                                  return;
                              }
                              self->write_next();
                          });
    }

    tcp::socket socket_;
    std::string token_, seen_;
    Admit admit_;
    asio::steady_timer timer_;
    asio::ip::address peer_;
    std::chrono::steady_clock::time_point opened_ = std::chrono::steady_clock::now();
    char in_[512];
    std::shared_ptr<const std::string> current_, waiting_;
    bool writing_ = false, closed_ = false, ready_ = false;
};

void WaveformListener::publish(std::shared_ptr<const std::string> message)
{
    std::erase_if(live_, [](const auto &w) {
        auto c = w.lock();
        return !c || c->closed();
    });
    for (const auto &w : live_)
        if (auto c = w.lock())
            c->publish(message);
}

// `ready` chooses between connections being served and those still owing the token; closed ones
// not yet erased count in neither.
std::size_t WaveformListener::count(bool ready) const
{
    std::size_t n = 0;
    for (const auto &w : live_)
        if (const auto c = w.lock(); c && !c->closed() && c->ready() == ready)
            ++n;
    return n;
}

bool WaveformListener::take(tcp::socket &socket)
{
    std::erase_if(live_, [](const auto &w) {
        const auto c = w.lock();
        return !c || c->closed();
    });
    boost::system::error_code ec;
    // Read before the socket is moved away. An error leaves `ec` set for the check below, and a
    // refused socket stays with the caller.
    const asio::ip::address peer = socket.remote_endpoint(ec).address();
    const auto same_peer = std::count_if(live_.begin(), live_.end(), [&](const auto &w) {
        const auto c = w.lock();
        return c && c->peer() == peer;
    });
    if (ec || !peer_has_room(peer, std::size_t(same_peer)))
        return false;
    // Without a token, connections are ready at once, so the limit applies here; with one, it is
    // applied by the callback given below, when the token has come.
    if (token_.empty() && count(true) >= limits::kWaveformConnections)
        return false;
    if (!token_.empty() && count(false) >= limits::kLinePreAuth) {
        // The newcomer is not refused: the connection that has waited longest for its token gives
        // up its place.
        std::shared_ptr<WaveformConnection> oldest;
        for (const auto &w : live_)
            if (const auto c = w.lock();
                c && !c->closed() && !c->ready() && (!oldest || c->opened() < oldest->opened()))
                oldest = c;
        if (oldest)
            oldest->shut();
    }
    // The listener outlives its connections' reads (both end with the loop).
    auto c = std::make_shared<WaveformConnection>(std::move(socket), token_,
                                                  [this] { return count(true) < limits::kWaveformConnections; });
    live_.push_back(c);
    c->start();
    return true;
}

}  // namespace qvx::remote
