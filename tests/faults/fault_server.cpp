/*
 * Serves simulated instruments over Unix-domain sockets, one listener each in a temporary
 * directory, and spoils the reply to one chosen request. A single thread in serve() polls, accepts
 * connections and cuts the incoming bytes into frames; handle_request() numbers each frame,
 * normally passes it to the instrument, and sends the honest reply or the armed fault. The mutex
 * guards the instruments, log, step count and virtual clock, which the test's threads reach
 * through the public methods. A test resets, runs its prologue, arms a fault and then makes the
 * call, since arm() restarts the numbering.
 */
#include "fault_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "sockproto/sockproto.h"

namespace qvx::faults {

namespace sp = qvx::sockproto;

namespace {

// Virtual time: the instruments start 1 ms after power-on and each request
// that reaches one takes 1 ms.
constexpr double kStart = 0.001;
constexpr double kPerRequest = 0.001;

// The server never waits on a slow reader for long: the library reads every
// reply it asked for or closes the connection.
constexpr int kSendLimitMs = 2000;

// Sends everything or returns false. The sockets do not block, so a full send buffer is waited out
// with poll, up to the limit for each wait.
bool send_all(int fd, const std::uint8_t *p, std::size_t n)
{
    while (n > 0) {
        // MSG_NOSIGNAL matters because the library may close early, for instance after a malformed
        // header. The send then fails with EPIPE instead of raising SIGPIPE, which would by
        // default end the test process.
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) {
            p += w;
            n -= std::size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd q{fd, POLLOUT, 0};
            if (::poll(&q, 1, kSendLimitMs) <= 0)
                return false;
            continue;
        }
        return false;
    }
    return true;
}

// A byte count below the header size sends just the start of the header, which the cut-off faults
// use.
void send_header(int fd, std::uint32_t ok, std::uint32_t transferred, std::uint32_t n,
                 std::size_t bytes = sp::kHeaderSize)
{
    const sp::Header h = sp::encode(sp::Reply{ok, transferred, n});
    send_all(fd, h.data(), std::min(bytes, h.size()));
}

}  // namespace

const char *fault_name(Fault f)
{
    switch (f) {
    case Fault::None: return "None";
    case Fault::Drop: return "Drop";
    case Fault::Stall: return "Stall";
    case Fault::ShortHeader: return "ShortHeader";
    case Fault::ShortData: return "ShortData";
    case Fault::Oversized: return "Oversized";
    case Fault::HugeLength: return "HugeLength";
    case Fault::BadFlag: return "BadFlag";
    case Fault::Garbage: return "Garbage";
    case Fault::Refuse: return "Refuse";
    case Fault::ShortPacket: return "ShortPacket";
    case Fault::FailClean: return "FailClean";
    }
    return "?";
}

std::string Io::describe() const
{
    char buf[96];
    if (code == sim::kIoVendorRequest)
        std::snprintf(buf, sizeof buf, "vendor 0x%02X %s value 0x%04X len %u", request, direction ? "in" : "out", value,
                      out_len);
    else if (code == sim::kIoBulkWrite)
        std::snprintf(buf, sizeof buf, "bulk write 0x%02X len %u", command, out_len);
    else if (code == sim::kIoBulkRead)
        std::snprintf(buf, sizeof buf, "bulk read len %u", out_len);
    else
        std::snprintf(buf, sizeof buf, "io 0x%X", code);
    return std::string(buf) + " on qvx-" + std::to_string(instrument) + " #" + std::to_string(connection);
}

// State of one accepted socket, touched by the server thread while it holds the lock.
struct FaultServer::Connection {
    int fd = -1;
    int instrument = 0;
    int serial = 0;
    // Bytes received but not yet answered; an incomplete frame waits here for the next read.
    std::vector<std::uint8_t> rx;
    bool stalled = false;   // waits for the peer to give up
    bool refusing = false;  // refuses everything unforwarded
};

FaultServer::FaultServer(int instruments, Configure configure) : count_(instruments), configure_(std::move(configure))
{
    // mkdtemp writes the final name into this array, so it must be writable and not a string
    // literal.
    char tmpl[] = "/tmp/qvx-faults-XXXXXX";
    if (!::mkdtemp(tmpl))
        throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ::chmod(dir_.c_str(), 0700);
    for (int i = 0; i < count_; ++i) {
        // Non-blocking, because accept_on() keeps accepting until the queue is empty and would
        // otherwise hang on the last call.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir_ + "/qvx-" + std::to_string(i);
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0)
            throw std::runtime_error("cannot listen on " + path);
        listeners_.push_back(fd);
    }
    // The destructor writes to this pipe to wake the server thread out of poll at once.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe2 failed");
    // Needs no lock here, as the server thread does not exist yet.
    make_instruments();
    ::setenv("QVX_DEVICE_DIR", dir_.c_str(), 1);
    // Started last: serve() uses the listeners, the pipe and the instruments from its first pass
    // on.
    thread_ = std::thread([this] { serve(); });
}

// The order matters: set the stop flag, wake the thread, join it, and only then close the
// descriptors it polls.
FaultServer::~FaultServer()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    const char b = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_[1], &b, 1);
    thread_.join();
    for (auto &c : connections_)
        ::close(c->fd);
    for (int fd : listeners_)
        ::close(fd);
    ::close(wake_[0]);
    ::close(wake_[1]);
    ::unsetenv("QVX_DEVICE_DIR");
    // With an error code, remove_all reports file system errors there instead of throwing out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

// Once the server thread runs, the caller must hold the lock, since requests use these objects.
void FaultServer::make_instruments(const Configure &also)
{
    instruments_.clear();
    for (int i = 0; i < count_; ++i) {
        sim::InstrumentConfig config;
        config.index = i;
        // A fixed seed per index, 1 for instrument 0 and 2 for instrument 1, gives each rebuilt
        // instrument the same starting configuration.
        config.seed = 1 + std::uint64_t(i);
        if (configure_)
            configure_(i, config);
        // Applied after the server's own settings, so the scenario wins where both set the same
        // field.
        if (also)
            also(i, config);
        instruments_.push_back(
            std::make_unique<sim::Instrument>(config, sim::Records::factory(i, config.adc_mismatch)));
    }
}

// Restores the state before the first request, apart from connections: open ones stay open, and
// the connection numbers and accepted count run on.
void FaultServer::reset(const Configure &also)
{
    std::lock_guard lock(mutex_);
    make_instruments(also);
    now_ = kStart;
    log_.clear();
    step_ = 0;
    fault_ = Fault::None;
    fault_step_ = -1;
}

void FaultServer::arm(Fault fault, int step)
{
    std::lock_guard lock(mutex_);
    // A negative step disarms whatever fault was passed, and no request number can match it.
    fault_ = step < 0 ? Fault::None : fault;
    fault_step_ = step;
    step_ = 0;
    log_.clear();
}

std::vector<Io> FaultServer::log() const
{
    std::lock_guard lock(mutex_);
    return log_;
}

int FaultServer::steps() const
{
    std::lock_guard lock(mutex_);
    return step_;
}

// Moves the virtual clock only, so a test can let two seconds of capture time pass without waiting
// for them.
void FaultServer::advance(double seconds)
{
    std::lock_guard lock(mutex_);
    now_ += seconds;
}

int FaultServer::connections_accepted() const
{
    std::lock_guard lock(mutex_);
    return accepted_;
}

bool FaultServer::wait_idle(std::chrono::milliseconds limit)
{
    // A connection still in a listen queue (opened and closed without a
    // request) counts as open until the server has accepted and closed it.
    auto queued = [this] {
        // A listener polls as readable while a connection waits to be accepted; the zero time-out
        // makes this a look without waiting.
        std::vector<pollfd> fds;
        for (int fd : listeners_)
            fds.push_back({fd, POLLIN, 0});
        return ::poll(fds.data(), fds.size(), 0) > 0;
    };
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (connections_.empty() && !queued())
            return true;
        // Waiting releases the lock, which the server thread needs to accept and close
        // connections. The slices of at most 2 ms make the listen queues be looked at again even
        // if no notification comes.
        if (idle_cv_.wait_until(lock,
                                std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(2))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return connections_.empty() && !queued();
    }
}

// Runs f under the lock, so no request is handled while it works on the instrument. An index out
// of range throws.
void FaultServer::with_instrument(int index, const std::function<void(sim::Instrument &)> &f)
{
    std::lock_guard lock(mutex_);
    f(*instruments_.at(std::size_t(index)));
}

void FaultServer::serve()
{
    std::vector<pollfd> fds;
    for (;;) {
        fds.clear();
        // Layout of the poll set: entry 0 is the wake pipe, then the listeners, then the
        // connections. With four listeners the connections start at entry 5.
        fds.push_back({wake_[0], POLLIN, 0});
        {
            // Held only while the set is built. The poll below runs unlocked, so the test's
            // threads can reach the server while it waits.
            std::lock_guard lock(mutex_);
            if (stop_)
                return;
            for (int fd : listeners_)
                fds.push_back({fd, POLLIN, 0});
            for (auto &c : connections_)
                fds.push_back({c->fd, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), 200) < 0 && errno != EINTR)
            return;
        if (fds[0].revents) {
            char b[16];
            // Emptied completely, or the next poll would return at once for the same wake-up.
            while (::read(wake_[0], b, sizeof b) > 0) {
            }
        }
        std::lock_guard lock(mutex_);
        // Tested again because the destructor may have set the flag during the poll.
        if (stop_)
            return;
        for (std::size_t i = 0; i < listeners_.size(); ++i)
            if (fds[1 + i].revents & POLLIN)
                accept_on(int(i));
        // Connections are matched by fd: accept_on() may have added some.
        for (std::size_t i = 1 + listeners_.size(); i < fds.size(); ++i) {
            // Any event counts, not just POLLIN: a hang-up or error is passed on to recv, which
            // then tells that the connection is over.
            if (!fds[i].revents)
                continue;
            auto it = std::find_if(connections_.begin(), connections_.end(),
                                   [&](const auto &c) { return c->fd == fds[i].fd; });
            if (it == connections_.end())
                continue;
            // The socket is closed before its entry is erased, because the erase destroys the
            // Connection that holds the descriptor.
            if (!on_readable(**it)) {
                close_connection(**it);
                connections_.erase(it);
            }
        }
        if (connections_.empty())
            idle_cv_.notify_all();
    }
}

void FaultServer::accept_on(int listener)
{
    for (;;) {
        const int fd = ::accept4(listeners_[std::size_t(listener)], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            return;
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        // Listener i was bound to the path of instrument i, so the listener's index picks the
        // instrument.
        c->instrument = listener;
        c->serial = next_connection_++;
        ++accepted_;
        connections_.push_back(std::move(c));
    }
}

void FaultServer::close_connection(Connection &c)
{
    ::close(c.fd);
    c.fd = -1;
}

// Reads what arrived and answers every complete request; false when the
// connection is to be closed.
bool FaultServer::on_readable(Connection &c)
{
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0)
            return false;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            return false;
        }
        // A stalled connection is still read but its bytes are thrown away; reading on is how the
        // peer's close gets noticed.
        if (!c.stalled)
            c.rx.insert(c.rx.end(), buf, buf + n);
    }
    // One read may bring several requests, or part of one. Whole frames are answered in order and
    // the remainder is kept.
    while (!c.stalled && c.rx.size() >= sp::kHeaderSize) {
        const auto req =
            sp::decode_request(std::span<const std::uint8_t, sp::kHeaderSize>(c.rx.data(), sp::kHeaderSize));
        if (!req)
            return false;  // the device side refuses a request beyond the limits
        // Both buffers follow the header in a request, so a frame with 10 bytes in and 64 out is
        // the header plus 74 bytes. The sum is formed in size_t.
        const std::size_t frame = sp::kHeaderSize + std::size_t(req->in_len) + req->out_len;
        if (c.rx.size() < frame)
            break;
        const bool keep = handle_request(c, c.rx.data(), req->code, req->in_len, req->out_len);
        // Only after the request is handled, because the frame pointer passed to it points into
        // rx.
        c.rx.erase(c.rx.begin(), c.rx.begin() + std::ptrdiff_t(frame));
        if (!keep)
            return false;
    }
    if (c.stalled)
        c.rx.clear();
    return true;
}

// Logs and answers one frame. Returns false when the connection is to be closed, which is how the
// cut-off faults end a reply.
bool FaultServer::handle_request(Connection &c, const std::uint8_t *frame, std::uint32_t code, std::uint32_t in_len,
                                 std::uint32_t out_len)
{
    const std::uint8_t *in = frame + sp::kHeaderSize;
    const std::uint8_t *out = in + in_len;
    Io io;
    io.instrument = c.instrument;
    io.connection = c.serial;
    io.code = code;
    io.out_len = out_len;
    if (code == sim::kIoVendorRequest && in_len == 10) {
        io.direction = in[0];
        io.request = in[4];
        // Low byte first: bytes 0x34 and 0x12 give the value 0x1234.
        io.value = std::uint16_t(in[6] | in[7] << 8);
    } else if (code == sim::kIoBulkWrite && out_len > 0) {
        io.command = out[0];
    }
    // Refused requests take a number too, so steps match log entries one to one across all
    // connections.
    const int step = step_++;
    const Fault fault = step == fault_step_ ? fault_ : Fault::None;

    // The instrument never sees a refused request: the entry stays marked as not forwarded and the
    // virtual clock does not move.
    if (c.refusing || fault == Fault::Refuse) {
        log_.push_back(io);
        send_header(c.fd, 0, 0, 0);
        return true;
    }

    // Carried out before the fault is applied, so for the faults below the instrument has acted
    // and only the reply is spoiled.
    sim::IoReply r = instruments_[std::size_t(c.instrument)]->io_control(code, {in, in_len}, {out, out_len}, now_);
    now_ += kPerRequest;
    io.forwarded = true;
    io.ok = r.ok;
    log_.push_back(io);
    // Keeps an honest reply within the length that was asked for.
    if (r.data.size() > out_len)
        r.data.resize(out_len);
    const auto n = std::uint32_t(r.data.size());

    switch (fault) {
    case Fault::None: break;
    // The caller gets a complete, well-formed failure. The connection refuses everything after it,
    // while a newly opened one is served normally.
    case Fault::FailClean:
        c.refusing = true;
        send_header(c.fd, 0, 0, 0);
        return true;
    case Fault::Drop: return false;
    // Nothing is sent and the socket stays open, so only the library's own time-out or close ends
    // the exchange.
    case Fault::Stall: c.stalled = true; return true;
    case Fault::ShortHeader: send_header(c.fd, r.ok ? 1 : 0, r.transferred, n, sp::kHeaderSize / 2); return false;
    case Fault::ShortData: {
        // Claims more than it sends: with 512 bytes of data the header says 512 and 256 follow.
        // With no data and room for 100 it claims 4 and sends 2.
        const std::uint32_t claimed = n ? n : std::min<std::uint32_t>(out_len, 4);
        // A request with no room for data has none to cut short, so its header is cut instead.
        if (claimed == 0) {
            send_header(c.fd, 1, 0, 0, sp::kHeaderSize / 2);
            return false;
        }
        send_header(c.fd, 1, claimed, claimed);
        r.data.resize(claimed, 0x5A);
        send_all(c.fd, r.data.data(), claimed / 2);
        return false;
    }
    // The header and the data agree with each other, but there is one byte more than requested:
    // 513 for a request of 512.
    case Fault::Oversized: {
        send_header(c.fd, 1, out_len + 1, out_len + 1);
        std::vector<std::uint8_t> data(std::size_t(out_len) + 1, 0xA5);
        send_all(c.fd, data.data(), data.size());
        return true;
    }
    // Only the header is sent, so a reader that believed the length would wait for data that never
    // comes.
    case Fault::HugeLength: send_header(c.fd, 1, 0xFFFFFFFFu, 0xFFFFFFFFu); return true;
    // Length and data are those of the honest reply; only the flag has a value other than 0 or 1.
    case Fault::BadFlag:
        send_header(c.fd, 2, r.transferred, n);
        send_all(c.fd, r.data.data(), n);
        return true;
    // The generator starts from a constant, so the same 64 bytes are sent each time and a failure
    // can be repeated.
    case Fault::Garbage: {
        std::uint8_t junk[64];
        std::uint32_t x = 0xDEADBEEF;
        for (auto &b : junk) {
            x = x * 1664525u + 1013904223u;
            b = std::uint8_t(x >> 24);
        }
        junk[0] = 0xDE;  // the flag word is far from 0 or 1
        junk[3] = 0xEF;
        send_all(c.fd, junk, sizeof junk);
        return true;
    }
    case Fault::Refuse: break;  // answered above
    // A well-formed success with at most 3 bytes of data: 512 bytes become 3, while 2 stay 2.
    // Nothing is lost in transit, and the connection stays open.
    case Fault::ShortPacket: {
        const std::uint32_t cut = std::min<std::uint32_t>(n, 3);
        send_header(c.fd, 1, cut, cut);
        send_all(c.fd, r.data.data(), cut);
        return true;
    }
    }
    send_header(c.fd, r.ok ? 1 : 0, r.transferred, n);
    if (n)
        send_all(c.fd, r.data.data(), n);
    return true;
}

}  // namespace qvx::faults
