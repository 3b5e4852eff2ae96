/*
 * Accepts waveform clients and sends them published messages. The listener holds weak references;
 * a connection is kept alive by the handlers of its own outstanding read and write. Where a token
 * is set, a client's first line must equal it before messages reach that client. One message
 * buffer is shared by all receivers, and each connection has at most one write in progress.
 */
#include "waveform_listener.h"

#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace qvx::remote {

namespace asio = boost::asio;
using asio::ip::tcp;

class WaveformConnection : public std::enable_shared_from_this<WaveformConnection> {
public:
    WaveformConnection(tcp::socket s, std::string token) : socket_(std::move(s)), token_(std::move(token)) {}

    // Needs an existing shared_ptr owner, because read() calls shared_from_this().
    void start()
    {
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        if (token_.empty())
            ready_ = true;
        read();
    }

    void publish(std::shared_ptr<const std::string> m)
    {
        // A message published before the client is ready is dropped, not kept for later.
        if (closed_ || !ready_)
            return;
        waiting_ = std::move(m);
        write_next();
    }

    bool closed() const { return closed_; }

private:
    // Reads only to see the token (off loopback) and the end of the connection.
    void read()
    {
        // Each successful read starts the next one, even once the client is ready, as this is how
        // a disconnect gets noticed. Bytes received after the token line are ignored.
        socket_.async_read_some(asio::buffer(in_), [self = shared_from_this()](boost::system::error_code ec,
                                                                               std::size_t n) {
            if (ec) {
                self->shut();
                return;
            }
            if (!self->ready_) {
                self->seen_.append(self->in_, n);
                const auto nl = self->seen_.find('\n');
                if (nl != std::string::npos) {
                    std::string line = self->seen_.substr(0, nl);
                    // Accepts both line endings: "abc\r\n" and "abc\n" each give "abc".
                    if (!line.empty() && line.back() == '\r')
                        line.pop_back();
                    if (line != self->token_) {
                        self->shut();
                        return;
                    }
                    self->ready_ = true;
                    self->seen_.clear();
                } else if (self->seen_.size() > 256) {
                    // Bounds the memory a client can use by sending bytes without a newline.
                    self->shut();
                    return;
                }
            }
            self->read();
        });
    }

    void write_next()
    {
        // Overlapping async_write calls on one socket could mix their bytes, so a new message
        // waits while writing_ is set. If B and then C arrive while A is being written, C replaces
        // B and goes out next. The completion handler calls back here, and an empty waiting_ ends
        // the chain.
        if (writing_ || !waiting_ || closed_)
            return;
        // current_ owns the bytes until the write completes, because asio does not copy the
        // buffer.
        current_ = std::move(waiting_);
        writing_ = true;
        asio::async_write(socket_, asio::buffer(*current_), [self = shared_from_this()](boost::system::error_code ec,
                                                                                        std::size_t) {
            self->writing_ = false;
            self->current_.reset();
            if (ec) {
                self->shut();
                return;
            }
            self->write_next();
        });
    }

    // May run more than once, since closing makes the outstanding operations complete with an
    // error and their handlers come here again. current_ is left alone, as a write may still refer
    // to it.
    void shut()
    {
        closed_ = true;
        boost::system::error_code ec;
        socket_.close(ec);
        waiting_.reset();
    }

    tcp::socket socket_;
    std::string token_, seen_;
    char in_[512];
    std::shared_ptr<const std::string> current_, waiting_;
    bool writing_ = false, closed_ = false, ready_ = false;
};

void WaveformListener::publish(std::shared_ptr<const std::string> message)
{
    // Removes dead entries first; a closed connection can still exist while its last handlers are
    // due.
    std::erase_if(live_, [](const auto &w) {
        auto c = w.lock();
        return !c || c->closed();
    });
    for (const auto &w : live_)
        if (auto c = w.lock())
            c->publish(message);
}

bool WaveformListener::take(tcp::socket &socket)
{
    std::erase_if(live_, [](const auto &w) { return w.expired(); });
    // Returning here leaves the socket with the caller, as it is moved only once a place is free.
    if (live_.size() >= kMaxConnections)
        return false;
    auto c = std::make_shared<WaveformConnection>(std::move(socket), token_);
    live_.push_back(c);
    c->start();
    return true;
}

}  // namespace qvx::remote
