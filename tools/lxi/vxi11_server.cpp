/*
 * Serves RPC calls over TCP on two listeners, one for the core channel and one for aborts.
 * RpcConnection cuts the byte stream into records and hands them one at a time to Impl::call(),
 * which decodes the header, picks the procedure and gives the answer to RpcConnection::reply(). A
 * call that can't be answered yet leaves a PendingRead in its link or a LockWaiter in the server,
 * and a reply, a timer, an abort or a released lock finishes it later. Each call needs exactly one
 * reply(), since the connection takes no further record before it. The state has no mutex, so
 * everything has to run on the session's loop.
 */
#include "vxi11_server.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "line_listener.h"
#include "server_limits.h"
#include "scpi_link.h"
#include "vxi11_rpc.h"

namespace qvx::lxi {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Device_ErrorCode values.
enum : int {
    kNoError = 0,
    kNotAccessible = 3,
    kInvalidLink = 4,
    kParameterError = 5,
    kNoChannel = 6,
    kNotSupported = 8,
    kOutOfResources = 9,
    kLockedByAnother = 11,
    kNoLockHeld = 12,
    kIoTimeout = 15,
    kAborted = 23,
};
// Device_Flags bits and Device_ReadResp reasons.
constexpr int kFlagWaitLock = 1, kFlagEnd = 8, kFlagTermChar = 128;
// Reasons are bits and add up: a read that fills its count with the last byte of a finished reply
// reports 1 | 4 = 5.
constexpr int kReasonRequestCount = 1, kReasonTermChar = 2, kReasonEnd = 4;
constexpr std::uint8_t kMessageAvailable = 0x10;  // status byte bit 4
constexpr char kDeviceName[] = "inst0";

// A decoded argument; what XDR allocated for it is freed with it.
template <typename T>
struct Args {
    using Fn = bool_t (*)(XDR *, T *);
    explicit Args(Fn f) : fn(f) {}
    ~Args() { xdr_free(reinterpret_cast<xdrproc_t>(fn), reinterpret_cast<char *>(&value)); }
    // A copy would share the pointers XDR allocated and free them twice.
    Args(const Args &) = delete;
    Args &operator=(const Args &) = delete;
    bool decode(XDR &x) { return fn(&x, &value) != 0; }
    Fn fn;
    // Zeroed before decoding: XDR allocates where it finds a null pointer, and after a decode that
    // failed halfway xdr_free must meet nothing but null or allocated pointers.
    T value{};
};

// A reply record: the record mark, then the RPC reply encoded by libtirpc.
std::string encode(rpc_msg &reply, std::size_t size_hint)
{
    // Four bytes for the record mark, 128 for the RPC header and the fixed results, and size_hint
    // for data of variable length. A result that does not fit makes the encoding fail, and the
    // caller gets an empty string.
    std::string out(4 + 128 + size_hint, '\0');
    XDR x;
    xdrmem_create(&x, out.data() + 4, static_cast<u_int>(out.size() - 4), XDR_ENCODE);
    const bool ok = xdr_replymsg(&x, &reply) != 0;
    const u_int length = ok ? xdr_getpos(&x) : 0;
    xdr_destroy(&x);
    if (!ok)
        return {};
    out.resize(4 + length);
    // The top bit marks the last fragment, the other 31 hold the length without the mark itself. A
    // reply of 32 bytes gives 0x80000020, sent as 80 00 00 20.
    const std::uint32_t mark = 0x80000000u | length;
    for (int i = 0; i < 4; ++i)
        out[std::size_t(i)] = char(mark >> (24 - 8 * i));
    return out;
}

// The part accepted replies share. The caller still fills in the results for SUCCESS or the
// version range for PROG_MISMATCH before it encodes.
rpc_msg accepted(std::uint32_t xid, accept_stat status)
{
    rpc_msg r{};
    r.rm_xid = xid;
    r.rm_direction = REPLY;
    r.rm_reply.rp_stat = MSG_ACCEPTED;
    r.acpted_rply.ar_verf = _null_auth;
    r.acpted_rply.ar_stat = status;
    return r;
}

// Taking fn and result through one T ties the encoder to its type before both are cast to what
// libtirpc expects. When the result can't be encoded, the client gets SYSTEM_ERR instead of
// waiting for an answer.
template <typename T>
std::string success(std::uint32_t xid, bool_t (*fn)(XDR *, T *), T &result, std::size_t size_hint = 0)
{
    rpc_msg r = accepted(xid, SUCCESS);
    r.acpted_rply.ar_results.where = reinterpret_cast<caddr_t>(&result);
    r.acpted_rply.ar_results.proc = reinterpret_cast<xdrproc_t>(fn);
    std::string out = encode(r, size_hint);
    if (out.empty()) {
        rpc_msg e = accepted(xid, SYSTEM_ERR);
        out = encode(e, 0);
    }
    return out;
}

std::string failure(std::uint32_t xid, accept_stat status)
{
    rpc_msg r = accepted(xid, status);
    // This status alone carries a version range; low and high are both 1 because call() accepts
    // version 1 only.
    if (status == PROG_MISMATCH) {
        r.acpted_rply.ar_vers.low = 1;
        r.acpted_rply.ar_vers.high = 1;
    }
    return encode(r, 0);
}

// A denied reply, not an accepted one: the call was refused before any program was looked at. The
// range 2 to 2 tells the client which RPC version is spoken here.
std::string rpc_version_mismatch(std::uint32_t xid)
{
    rpc_msg r{};
    r.rm_xid = xid;
    r.rm_direction = REPLY;
    r.rm_reply.rp_stat = MSG_DENIED;
    r.rjcted_rply.rj_stat = RPC_MISMATCH;
    r.rjcted_rply.rj_vers.low = 2;
    r.rjcted_rply.rj_vers.high = 2;
    return encode(r, 0);
}

std::string device_error(std::uint32_t xid, int error)
{
    Device_Error e{error};
    return success(xid, xdr_Device_Error, e);
}

// The null procedure's empty result.
bool_t xdr_nothing(XDR *, char *) { return TRUE; }

// Letter case does not matter: "INST0" matches, "inst1" and a null name do not. Only `a` is
// lowered, so kDeviceName has to stay in lower case.
bool is_device_name(const char *name)
{
    if (!name)
        return false;
    const std::string_view n(name), want(kDeviceName);
    return n.size() == want.size() && std::equal(n.begin(), n.end(), want.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

class RpcConnection;

// Held by a shared_ptr because connections keep it alive while their handlers run. Timers and
// posted work hold it weakly and do nothing once it is gone.
struct Vxi11Server::Impl : std::enable_shared_from_this<Vxi11Server::Impl> {
    struct PendingRead {
        // Weak, so that a waiting read does not keep a closed connection alive; finish_read()
        // drops the answer when it has gone.
        std::weak_ptr<RpcConnection> conn;
        std::uint32_t xid = 0;
        std::uint32_t size = 0;
        int flags = 0;
        char term = '\n';
    };
    struct Link {
        int id = 0;
        RpcConnection *owner = nullptr;  // the connection that made it; it ends the link when it closes
        // Its callbacks hold a plain pointer to this Link, so a Link must stay at its address; the
        // map therefore stores it by unique_ptr.
        std::unique_ptr<ScpiLink> scpi;
        std::string input;      // the message in progress
        bool dropping = false;  // the message grew past limits::kLxiMaxMessage: dropped up to its END
        std::string output;     // replies not yet read, from out_pos
        std::size_t out_pos = 0;
        std::optional<PendingRead> read;
        std::unique_ptr<asio::steady_timer> read_timer;
        // Goes up when a read starts to wait and again when it finishes, so a timer handler that
        // carries an older number knows its read is over.
        std::uint64_t read_number = 0;
        // With 10 bytes in output and out_pos at 4, 6 are unread. out_pos never passes the end,
        // which keeps the subtraction from wrapping.
        std::size_t unread() const { return output.size() - out_pos; }
    };
    class Listener : public remote::Acceptor {
    public:
        Listener(asio::io_context &io, Impl &server, bool abort) : Acceptor(io), server_(server), abort_(abort) {}

    private:
        bool take(tcp::socket &socket) override { return server_.accept(socket, abort_); }
        Impl &server_;
        bool abort_;
    };

    Impl(serve::ScopeSession &s, Config c)
        : session(s), config(std::move(c)), core(s.io(), *this, false), abort(s.io(), *this, true)
    {}

    bool accept(tcp::socket &socket, bool abort_channel);
    // One complete call record; the reply goes to `conn` now or later.
    void call(std::string &record, RpcConnection &conn);
    void connection_closed(RpcConnection &conn);
    void close();

    std::string create_link(std::uint32_t xid, XDR &x, RpcConnection &conn);
    // An empty optional means that the handler sends no answer through its return value: the call
    // waits for the lock, or finish_read() answers it. call() must then not reply itself.
    std::optional<std::string> device_write(std::uint32_t xid, XDR &x, RpcConnection &conn);
    std::optional<std::string> device_lock(std::uint32_t xid, XDR &x, RpcConnection &conn);
    std::optional<std::string> device_read(std::uint32_t xid, XDR &x, RpcConnection &conn);
    std::string generic(std::uint32_t xid, std::uint32_t proc, XDR &x, RpcConnection &conn);
    std::string link_call(std::uint32_t xid, std::uint32_t proc, XDR &x, RpcConnection &conn);
    std::string abort_call(std::uint32_t xid, XDR &x);

    Link *own_link(int id, const RpcConnection &conn);
    // The holder is not locked out by its own lock, and with lock_owner 0 nobody is. Link ids
    // start at 1, so 0 can't be mistaken for a link.
    bool locked_out(const Link &link) const { return lock_owner != 0 && lock_owner != link.id; }
    // A call with waitlock that meets another link's lock waits for it, up
    // to its lock_timeout (then it runs again and answers "locked"): true
    // when it waits.
    bool wait_for_lock(RpcConnection &conn, int flags, unsigned lock_timeout);
    void release_lock();
    void retry_lock_waiters(bool timed_out, std::uint64_t only = 0);
    void on_reply(Link &link, std::string bytes);
    void on_settled(Link &link);
    bool read_ready(const Link &link) const;
    void finish_read(Link &link, int error);
    void clear(Link &link);

    serve::ScopeSession &session;
    Config config;
    Listener core, abort;
    // Weak because a connection lives through its own pending handlers; accept() sweeps out the
    // expired entries.
    std::vector<std::weak_ptr<RpcConnection>> connections;
    std::map<int, std::unique_ptr<Link>> links;
    int next_link = 1;
    int lock_owner = 0;  // the link holding the device lock, 0 for none
    // Holds a copy of the whole call record, so that the call can run again from its first byte
    // through call(), with its link looked up and its arguments decoded anew.
    struct LockWaiter {
        std::uint64_t number;
        std::string record;
        std::weak_ptr<RpcConnection> conn;
        std::unique_ptr<asio::steady_timer> timer;
    };
    std::vector<LockWaiter> lock_waiters;
    std::uint64_t next_waiter = 1;
    const std::string *current_record = nullptr;  // the call being run
    bool lock_wait_over = false;                  // a waiter runs again after its lock_timeout
};

// One client connection, kept alive by the handlers of its reads and writes. pending_ lets one
// call run at a time, so replies leave in the order of the calls. When it closes, by either side,
// shut() has the server end the links it made.
class RpcConnection : public std::enable_shared_from_this<RpcConnection> {
public:
    RpcConnection(tcp::socket socket, std::shared_ptr<Vxi11Server::Impl> server, bool abort_channel)
        : socket_(std::move(socket)), server_(std::move(server)), abort_channel_(abort_channel)
    {}
    bool abort_channel() const { return abort_channel_; }
    std::size_t link_count = 0;

    void start()
    {
        boost::system::error_code ec;
        socket_.set_option(tcp::no_delay(true), ec);
        read_more();
    }
    // The reply of the call under way.
    void reply(std::string record)
    {
        // A reply given inside call() returns to the loop in process(), which goes on by itself.
        // One that comes later has no such loop above it, so process() is posted to take the
        // records that arrived meanwhile.
        pending_ = false;
        send(std::move(record));
        if (!in_call_)
            asio::post(socket_.get_executor(), [self = shared_from_this()] { self->process(); });
    }
    // Ends the connection after the replies queued so far.
    void close_after_send()
    {
        closing_ = true;
        if (!writing_ && queue_.empty())
            shut();
    }
    void shut()
    {
        // Several paths can lead here (a failed read, a failed write, the server closing), and the
        // links must be ended once only.
        if (closed_)
            return;
        closed_ = true;
        boost::system::error_code ec;
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
        queue_.clear();
        queued_ = 0;
        server_->connection_closed(*this);
    }

private:
    void read_more()
    {
        // Reads on while a call waits (the read under way keeps this alive
        // and sees the client leave), holding at most two records more.
        if (reading_ || closed_ || closing_ || queued_ > 2 * limits::kVxi11MaxRead ||
            in_.size() > 2 * limits::kVxi11MaxRecord)
            return;
        reading_ = true;
        socket_.async_read_some(asio::buffer(chunk_),
                                [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                                    self->reading_ = false;
                                    if (ec) {
                                        self->shut();
                                        return;
                                    }
                                    self->in_.append(self->chunk_, n);
                                    self->process();
                                });
    }

    // Takes the complete records in order, one call at a time.
    void process()
    {
        // pos runs over the fragments already taken; in_ is cut once after the loop rather than
        // for each fragment.
        std::size_t pos = 0;
        while (!pending_ && !closed_ && !closing_ && queued_ <= 2 * limits::kVxi11MaxRead && in_.size() - pos >= 4) {
            const auto *p = reinterpret_cast<const unsigned char *>(in_.data() + pos);
            // The mark is big-endian: 80 00 00 2C is a last fragment of 44 bytes, 00 00 10 00 a
            // fragment of 4096 with more to follow.
            const std::uint32_t mark =
                std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
            const bool last = (mark & 0x80000000u) != 0;
            const std::size_t length = mark & 0x7FFFFFFFu;
            // Checked on the mark alone, before the fragment has arrived, so an oversized length
            // never makes in_ grow to hold it. The sum with record_ covers a record split into
            // many small fragments.
            if (record_.size() + length > limits::kVxi11MaxRecord || (last && record_.size() + length == 0)) {
                refuse_record(pos);
                return;
            }
            // The fragment is not complete: its mark stays in in_ and is read again when more
            // bytes come.
            if (in_.size() - pos - 4 < length)
                break;
            record_.append(in_, pos + 4, length);
            pos += 4 + length;
            if (!last)
                continue;
            // Moved into a local that lives as long as call() runs; a call that waits for the lock
            // must copy it.
            std::string record = std::move(record_);
            record_.clear();
            // Both flags are set before the call because the reply may come from inside it, and
            // reply() reads in_call_ to decide whether to post.
            pending_ = true;
            in_call_ = true;
            server_->call(record, *this);
            in_call_ = false;
        }
        in_.erase(0, pos);
        read_more();
    }

    // A record past the limit (or an empty one): the call's garbage-arguments
    // error when its transaction id has arrived, and the connection ends.
    void refuse_record(std::size_t pos)
    {
        // The transaction id is the first word of a record. It is in record_ when earlier
        // fragments brought it, otherwise it follows the mark at pos, or is split between the two;
        // 4 - head.size() takes just the missing bytes.
        std::string head = record_;
        if (head.size() < 4 && in_.size() >= pos + 8)
            head.append(in_, pos + 4, 4 - head.size());
        if (head.size() >= 4) {
            const auto *h = reinterpret_cast<const unsigned char *>(head.data());
            const std::uint32_t xid =
                std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3];
            send(failure(xid, GARBAGE_ARGS));
        }
        // The stream can't be followed past a refused record, so the remaining input is thrown
        // away and the connection ends after the error.
        in_.clear();
        record_.clear();
        close_after_send();
    }

    void send(std::string bytes)
    {
        // An empty string means there is nothing to say, as call() passes for a record that is not
        // a call.
        if (closed_ || bytes.empty())
            return;
        queued_ += bytes.size();
        queue_.push_back(std::move(bytes));
        write_next();
    }

    // Keeps one write under way at a time, so replies can't mix on the socket. The front string is
    // the write's buffer and has to stay in the queue until the handler runs.
    void write_next()
    {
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
                              self->queued_ -= self->queue_.front().size();
                              self->queue_.pop_front();
                              if (self->queue_.empty() && self->closing_) {
                                  self->shut();
                                  return;
                              }
                              self->write_next();
                              // process() stops while too many reply bytes are queued, and
                              // read_more() does too. With neither a read nor a call under way
                              // nothing else would start them again, so each finished write does.
                              if (!self->reading_ && !self->pending_)
                                  self->process();
                          });
    }

    tcp::socket socket_;
    std::shared_ptr<Vxi11Server::Impl> server_;
    bool abort_channel_;
    std::string in_;      // received bytes not yet taken
    std::string record_;  // the fragments of the record in progress
    char chunk_[64 * 1024];
    std::deque<std::string> queue_;
    // Bytes in queue_, the reply being written included; reading and processing pause above a
    // limit.
    std::size_t queued_ = 0;
    bool pending_ = false;  // a call waits for its reply
    bool in_call_ = false;
    bool writing_ = false, reading_ = false, closing_ = false, closed_ = false;
};

// Core and abort connections are counted apart, so a full core channel leaves room for aborts. The
// socket is moved only after the check: on false the listener still has it.
bool Vxi11Server::Impl::accept(tcp::socket &socket, bool abort_channel)
{
    std::erase_if(connections, [](const auto &w) { return w.expired(); });
    std::size_t same = 0;
    for (const auto &w : connections)
        if (const auto c = w.lock(); c && c->abort_channel() == abort_channel)
            ++same;
    if (same >= (abort_channel ? limits::kVxi11MaxAbortConnections : limits::kVxi11MaxConnections))
        return false;
    auto conn = std::make_shared<RpcConnection>(std::move(socket), shared_from_this(), abort_channel);
    connections.push_back(conn);
    conn->start();
    return true;
}

void Vxi11Server::Impl::call(std::string &record, RpcConnection &conn)
{
    // Puts the former value back on every return path, so current_record never points at a record
    // that is gone.
    struct Current {
        const std::string *&slot;
        const std::string *saved;
        ~Current() { slot = saved; }
    } current{current_record, current_record};
    current_record = &record;
    XDR x;
    xdrmem_create(&x, record.data(), static_cast<u_int>(record.size()), XDR_DECODE);
    struct XdrEnd {
        XDR &x;
        ~XdrEnd() { xdr_destroy(&x); }
    } end{x};
    // libtirpc's decoder refuses another RPC version outright; such a call
    // still gets its answer (xid, CALL, version are the first three words).
    if (record.size() >= 12) {
        const auto *w = reinterpret_cast<const unsigned char *>(record.data());
        auto word = [w](int i) {
            return std::uint32_t(w[4 * i]) << 24 | std::uint32_t(w[4 * i + 1]) << 16 |
                   std::uint32_t(w[4 * i + 2]) << 8 | w[4 * i + 3];
        };
        // A call with RPC version 3, say, gets a denied reply naming version 2, under its own
        // transaction id.
        if (word(1) == CALL && word(2) != RPC_MSG_VERSION)
            return conn.reply(rpc_version_mismatch(word(0)));
    }
    rpc_msg msg{};
    // The decoder writes credentials and verifier into these buffers; with null pointers it would
    // allocate memory that had to be freed here.
    char cred[MAX_AUTH_BYTES], verf[MAX_AUTH_BYTES];
    msg.rm_call.cb_cred.oa_base = cred;
    msg.rm_call.cb_verf.oa_base = verf;
    if (!xdr_callmsg(&x, &msg) || msg.rm_direction != CALL) {
        // Not a call: nothing to answer to.
        conn.reply({});
        conn.close_after_send();
        return;
    }
    const std::uint32_t xid = std::uint32_t(msg.rm_xid);
    const auto &c = msg.rm_call;
    // Each channel serves its own program: an abort call on the core connection gets PROG_UNAVAIL,
    // and so does a core call on the abort connection.
    const rpcprog_t program = conn.abort_channel() ? DEVICE_ASYNC : DEVICE_CORE;
    if (c.cb_prog != program)
        return conn.reply(failure(xid, PROG_UNAVAIL));
    if (c.cb_vers != 1)
        return conn.reply(failure(xid, PROG_MISMATCH));
    if (conn.abort_channel()) {
        // xdr_nothing writes no bytes; *cred only supplies an address of the right type.
        if (c.cb_proc == 0)
            return conn.reply(success(xid, xdr_nothing, *cred));
        if (c.cb_proc != DEVICE_ABORT)
            return conn.reply(failure(xid, PROC_UNAVAIL));
        return conn.reply(abort_call(xid, x));
    }
    switch (c.cb_proc) {
    case 0:  // the null procedure: a ping
        return conn.reply(success(xid, xdr_nothing, *cred));
    case CREATE_LINK: return conn.reply(create_link(xid, x, conn));
    case DEVICE_WRITE:
        if (auto r = device_write(xid, x, conn))
            conn.reply(std::move(*r));
        return;  // waits for the lock
    case DEVICE_READ:
        if (auto r = device_read(xid, x, conn))
            conn.reply(std::move(*r));
        return;  // answered once the reply is there
    case DEVICE_READSTB:
    case DEVICE_TRIGGER:
    case DEVICE_CLEAR:
    case DEVICE_REMOTE:
    case DEVICE_LOCAL: return conn.reply(generic(xid, std::uint32_t(c.cb_proc), x, conn));
    case DEVICE_LOCK:
        if (auto r = device_lock(xid, x, conn))
            conn.reply(std::move(*r));
        return;  // waits for the lock
    case DEVICE_UNLOCK:
    case DESTROY_LINK:
    case DEVICE_ENABLE_SRQ:
    case DEVICE_DOCMD:
    case CREATE_INTR_CHAN:
    case DESTROY_INTR_CHAN: return conn.reply(link_call(xid, std::uint32_t(c.cb_proc), x, conn));
    default: return conn.reply(failure(xid, PROC_UNAVAIL));
    }
}

// A link id of another connection counts as unknown, so one client can't use or destroy the links
// of another. The pointer holds until the link is erased from `links`.
Vxi11Server::Impl::Link *Vxi11Server::Impl::own_link(int id, const RpcConnection &conn)
{
    const auto it = links.find(id);
    return it != links.end() && it->second->owner == &conn ? it->second.get() : nullptr;
}

std::string Vxi11Server::Impl::create_link(std::uint32_t xid, XDR &x, RpcConnection &conn)
{
    Args<Create_LinkParms> p(xdr_Create_LinkParms);
    if (!p.decode(x))
        return failure(xid, GARBAGE_ARGS);
    Create_LinkResp r{};
    // The abort port and the receive limit are filled in first, so replies that refuse the link
    // carry them too.
    r.abortPort = abort.port();
    r.maxRecvSize = limits::kVxi11MaxRecv;
    if (!is_device_name(p.value.device)) {
        r.error = kNotAccessible;
        return success(xid, xdr_Create_LinkResp, r);
    }
    if (links.size() >= limits::kVxi11MaxLinks || conn.link_count >= limits::kVxi11MaxLinksPerConnection) {
        r.error = kOutOfResources;
        return success(xid, xdr_Create_LinkResp, r);
    }
    // A link asked for with the lock is refused at once while any other link holds it; unlike a
    // write, a read or device_lock, this call does not wait.
    if (p.value.lockDevice && lock_owner != 0) {
        r.error = kLockedByAnother;
        return success(xid, xdr_Create_LinkResp, r);
    }
    auto link = std::make_unique<Link>();
    link->id = next_link;
    // Wraps from 0x7FFFFFFF to 1, passing over 0 and negative numbers, as 0 stands for "no holder"
    // in lock_owner.
    next_link = next_link == 0x7FFFFFFF ? 1 : next_link + 1;
    link->owner = &conn;
    Link *raw = link.get();
    link->scpi = std::make_unique<ScpiLink>(
        session, config.scpi_wait, config.token, [this, raw](std::string bytes) { on_reply(*raw, std::move(bytes)); },
        [this, raw] { on_settled(*raw); });
    link->read_timer = std::make_unique<asio::steady_timer>(session.io());
    if (p.value.lockDevice)
        lock_owner = link->id;
    r.lid = link->id;
    links.emplace(link->id, std::move(link));
    ++conn.link_count;
    return success(xid, xdr_Create_LinkResp, r);
}

std::optional<std::string> Vxi11Server::Impl::device_write(std::uint32_t xid, XDR &x, RpcConnection &conn)
{
    Args<Device_WriteParms> p(xdr_Device_WriteParms);
    if (!p.decode(x))
        return failure(xid, GARBAGE_ARGS);
    Device_WriteResp r{};
    Link *link = own_link(p.value.lid, conn);
    const auto &data = p.value.data;
    // The order matters: locked_out() needs a valid link, and wait_for_lock() is tried before the
    // lock is reported as an error. When it returns true nothing of this write has been used yet,
    // so running the record again does not add its data twice.
    if (!link)
        r.error = kInvalidLink;
    else if (locked_out(*link) && wait_for_lock(conn, p.value.flags, p.value.lock_timeout))
        return std::nullopt;
    else if (locked_out(*link))
        r.error = kLockedByAnother;
    else if (data.data_len > limits::kVxi11MaxRecv)
        r.error = kParameterError;
    if (r.error)
        return success(xid, xdr_Device_WriteResp, r);
    // The full length is reported even when the data is dropped, so the client keeps sending up to
    // END and the next message starts clean.
    r.size = data.data_len;
    // The limit counts the whole message over several writes, not this one alone.
    if (!link->dropping && link->input.size() + data.data_len > limits::kLxiMaxMessage) {
        link->input.clear();
        link->input.shrink_to_fit();
        link->dropping = true;
        link->scpi->status().push(
            {remote::kSyntaxError,
             "message longer than " + std::to_string(limits::kLxiMaxMessage) + " bytes, not read"});
    }
    if (!link->dropping)
        link->input.append(data.data_val, data.data_len);
    // Without END the data only collects in `input`; the lines run when the last part arrives.
    if (p.value.flags & kFlagEnd) {
        if (!link->dropping) {
            // A new message discards the replies of the last one not yet read.
            if (link->unread() > 0) {
                link->output.clear();
                link->out_pos = 0;
                link->scpi->status().push({remote::kQueryInterrupted, {}});
            }
            const std::string message = std::move(link->input);
            link->input.clear();
            link->scpi->message(message);
        }
        link->dropping = false;
    }
    return success(xid, xdr_Device_WriteResp, r);
}

// Registers the read in the link and lets finish_read() answer it, whether the data is there now
// or comes later. Only errors found before that are returned as a reply.
std::optional<std::string> Vxi11Server::Impl::device_read(std::uint32_t xid, XDR &x, RpcConnection &conn)
{
    Args<Device_ReadParms> p(xdr_Device_ReadParms);
    if (!p.decode(x))
        return failure(xid, GARBAGE_ARGS);
    Link *link = own_link(p.value.lid, conn);
    Device_ReadResp r{};
    if (!link)
        r.error = kInvalidLink;
    else if (locked_out(*link) && wait_for_lock(conn, p.value.flags, p.value.lock_timeout))
        return std::nullopt;
    else if (locked_out(*link))
        r.error = kLockedByAnother;
    else if (p.value.requestSize == 0)
        r.error = kParameterError;
    if (r.error)
        return success(xid, xdr_Device_ReadResp, r);
    PendingRead read;
    read.conn = conn.weak_from_this();
    read.xid = xid;
    read.size = std::min(p.value.requestSize, limits::kVxi11MaxRead);
    read.flags = p.value.flags;
    read.term = p.value.termChar;
    // At most one read waits per link: only its own connection may read from it, and that
    // connection takes no further call until this one is answered.
    link->read = read;
    if (read_ready(*link)) {
        finish_read(*link, kNoError);
        return std::nullopt;
    }
    // Waits for the reply, up to the client's io_timeout.
    const auto wait = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(p.value.io_timeout),
                                                          std::chrono::milliseconds(limits::kVxi11MaxWaitMs));
    // An io_timeout of 0 still goes through the timer, which then expires at once and answers from
    // the loop.
    link->read_timer->expires_after(wait);
    link->read_timer->async_wait(
        [weak = weak_from_this(), id = link->id, number = ++link->read_number](boost::system::error_code ec) {
            const auto self = weak.lock();
            if (ec || !self)
                return;
            // Looked up by id, not by a captured pointer, as the link may have been destroyed
            // while the timer ran.
            const auto it = self->links.find(id);
            if (it == self->links.end() || it->second->read_number != number || !it->second->read)
                return;
            Link &l = *it->second;
            // A query never sent: nothing was coming.
            if (!l.scpi->busy() && l.unread() == 0)
                l.scpi->status().push({remote::kQueryUnterminated, {}});
            self->finish_read(l, kIoTimeout);
        });
    return std::nullopt;
}

// While the engine is busy more bytes may come, so a partial reply waits: 40 unread bytes for a
// read of 100 are held back, unless the read asked for a termination character and one is among
// them. Once the engine is idle, the same 40 are ready.
bool Vxi11Server::Impl::read_ready(const Link &link) const
{
    if (!link.read || link.unread() == 0)
        return false;
    if (!link.scpi->busy() || link.unread() >= link.read->size)
        return true;
    return (link.read->flags & kFlagTermChar) && link.output.find(link.read->term, link.out_pos) != std::string::npos;
}

void Vxi11Server::Impl::finish_read(Link &link, int error)
{
    if (!link.read)
        return;
    // The read is taken out of the link and its number raised before anything else, so a timer, an
    // abort or a settled wait that comes after finds no read and can't answer twice.
    const PendingRead read = *link.read;
    link.read.reset();
    ++link.read_number;
    link.read_timer->cancel();
    const auto conn = read.conn.lock();
    // The output stays untouched when nobody is left to receive it.
    if (!conn)
        return;
    Device_ReadResp r{};
    r.error = error;
    std::size_t n = 0;
    // An error reply carries no data, and what is unread stays for the next read.
    if (!error) {
        n = std::min<std::size_t>(read.size, link.unread());
        // The character itself is included: for a read of 10 from "12\n34\n" with term '\n', it is
        // found at offset 2, n becomes 3, and the next read starts at "34\n". A character past the
        // requested size is not reported.
        if (read.flags & kFlagTermChar) {
            const auto at = link.output.find(read.term, link.out_pos);
            if (at != std::string::npos && at - link.out_pos < n) {
                n = at - link.out_pos + 1;
                r.reason |= kReasonTermChar;
            }
        }
        // Compared after the cut at the termination character, so the reason describes the bytes
        // really sent.
        if (n == read.size)
            r.reason |= kReasonRequestCount;
        // END is set only when this read takes the last unread byte and the engine is idle; a busy
        // engine may still add to the reply.
        if (n == link.unread() && !link.scpi->busy())
            r.reason |= kReasonEnd;
        r.data.data_len = static_cast<u_int>(n);
        // Points into output without a copy, so the reply has to be encoded before out_pos moves
        // or output is cleared.
        r.data.data_val = link.output.data() + link.out_pos;
    }
    std::string reply = success(read.xid, xdr_Device_ReadResp, r, n);
    link.out_pos += n;
    if (link.unread() == 0) {
        link.output.clear();
        link.out_pos = 0;
    }
    conn->reply(std::move(reply));
}

void Vxi11Server::Impl::on_reply(Link &link, std::string bytes)
{
    // A reply that would pass the limit is dropped whole, so the client never reads a truncated
    // one; the reason goes into the error queue.
    if (link.unread() + bytes.size() > limits::kLxiMaxOutput) {
        link.scpi->status().push({remote::kExecutionError,
                                  "reply larger than " + std::to_string(limits::kLxiMaxOutput) + " bytes, dropped"});
        return;
    }
    link.output += bytes;
    if (read_ready(link))
        finish_read(link, kNoError);
}

// A wait ended without a reply (aborted): a read waiting for it ends now
// with the time-out error instead of at its io_timeout.
void Vxi11Server::Impl::on_settled(Link &link)
{
    // Unread bytes are left alone here, since on_reply() has already judged whether they finish
    // the read.
    if (link.read && link.unread() == 0)
        finish_read(link, kIoTimeout);
}

// Empties all three stages: the engine's wait with its kept lines, the message being received and
// the replies not yet read. Leaving dropping set would swallow the next message up to its END. The
// device lock is not touched.
void Vxi11Server::Impl::clear(Link &link)
{
    link.scpi->clear();
    link.input.clear();
    link.dropping = false;
    link.output.clear();
    link.out_pos = 0;
}

// Handles the procedures that share one argument type. None of them waits for the lock: a
// locked-out link gets its error at once, except for the status byte, which can be read while
// another link holds the lock.
std::string Vxi11Server::Impl::generic(std::uint32_t xid, std::uint32_t proc, XDR &x, RpcConnection &conn)
{
    Args<Device_GenericParms> p(xdr_Device_GenericParms);
    if (!p.decode(x))
        return failure(xid, GARBAGE_ARGS);
    Link *link = own_link(p.value.lid, conn);
    int error = kNoError;
    if (!link)
        error = kInvalidLink;
    else if (locked_out(*link) && proc != DEVICE_READSTB)
        error = kLockedByAnother;
    if (proc == DEVICE_READSTB) {
        Device_ReadStbResp r{};
        r.error = error;
        // The message-available bit comes from this link's buffer, which the engine does not see:
        // a status of 0x04 with a reply unread is sent as 0x14.
        if (!error)
            r.stb =
                static_cast<u_char>(link->scpi->status().status_byte() | (link->unread() > 0 ? kMessageAvailable : 0));
        return success(xid, xdr_Device_ReadStbResp, r);
    }
    if (!error) {
        if (proc == DEVICE_CLEAR)
            clear(*link);
        else if (proc == DEVICE_TRIGGER)
            error = kNotSupported;  // the trigger is set by SCPI (:TFORce)
        // device_remote and device_local: nothing to switch on this instrument.
    }
    return device_error(xid, error);
}

std::optional<std::string> Vxi11Server::Impl::device_lock(std::uint32_t xid, XDR &x, RpcConnection &conn)
{
    Args<Device_LockParms> p(xdr_Device_LockParms);
    if (!p.decode(x))
        return failure(xid, GARBAGE_ARGS);
    Link *link = own_link(p.value.lid, conn);
    if (!link)
        return device_error(xid, kInvalidLink);
    // A link that already holds the lock passes and gets kNoError again. Locks are not counted, so
    // a single unlock frees it.
    if (locked_out(*link)) {
        if (wait_for_lock(conn, p.value.flags, p.value.lock_timeout))
            return std::nullopt;
        return device_error(xid, kLockedByAnother);
    }
    lock_owner = link->id;
    return device_error(xid, kNoError);
}

// Parks the call under way. It refuses when the client did not ask to wait, gave no time, or has
// already waited its time; the caller then answers "locked". Flags of 9 (wait for lock and END)
// with a lock_timeout of 5000 wait 5 s, or up to the server's cap if that is less.
bool Vxi11Server::Impl::wait_for_lock(RpcConnection &conn, int flags, unsigned lock_timeout)
{
    if (!(flags & kFlagWaitLock) || lock_timeout == 0 || lock_wait_over || !current_record)
        return false;
    LockWaiter w;
    w.number = next_waiter++;
    // Copied, since the record belongs to the caller and is gone when call() returns.
    w.record = *current_record;
    w.conn = conn.weak_from_this();
    w.timer = std::make_unique<asio::steady_timer>(session.io());
    w.timer->expires_after(std::min<std::chrono::milliseconds>(std::chrono::milliseconds(lock_timeout),
                                                               std::chrono::milliseconds(limits::kVxi11MaxWaitMs)));
    w.timer->async_wait([weak = weak_from_this(), number = w.number](boost::system::error_code ec) {
        if (const auto self = weak.lock(); self && !ec)
            self->retry_lock_waiters(true, number);
    });
    lock_waiters.push_back(std::move(w));
    return true;
}

// The lock is free: the calls waiting for it run again, in order, from the loop.
void Vxi11Server::Impl::release_lock()
{
    lock_owner = 0;
    // Posted rather than run here, because the callers are still changing `links` or have yet to
    // answer their own call.
    if (!lock_waiters.empty())
        asio::post(session.io(), [weak = weak_from_this()] {
            if (const auto self = weak.lock())
                self->retry_lock_waiters(false);
        });
}

// Runs parked calls again: all of them when `only` is 0, which no waiter has as its number,
// otherwise the one whose time is up.
void Vxi11Server::Impl::retry_lock_waiters(bool timed_out, std::uint64_t only)
{
    // Taken out of lock_waiters first, because call() may add to that vector. Of two waiting
    // device_lock calls the first gets the lock, and the second is parked again as a new waiter.
    std::vector<LockWaiter> ready;
    for (auto it = lock_waiters.begin(); it != lock_waiters.end();) {
        if (only == 0 || it->number == only) {
            ready.push_back(std::move(*it));
            it = lock_waiters.erase(it);
        } else {
            ++it;
        }
    }
    for (LockWaiter &w : ready) {
        // If this timer's handler is already queued, it looks for a number that is no longer in
        // the list and does nothing.
        w.timer->cancel();
        const auto conn = w.conn.lock();
        if (!conn)
            continue;
        // Set only around this call: it stops wait_for_lock() from parking the timed-out call
        // again, while calls of other clients can still wait.
        lock_wait_over = timed_out;
        call(w.record, *conn);
        lock_wait_over = false;
    }
}

std::string Vxi11Server::Impl::link_call(std::uint32_t xid, std::uint32_t proc, XDR &x, RpcConnection &conn)
{
    switch (proc) {
    case DEVICE_UNLOCK:
    case DESTROY_LINK: {
        Args<Device_Link> p(xdr_Device_Link);
        if (!p.decode(x))
            return failure(xid, GARBAGE_ARGS);
        Link *link = own_link(p.value, conn);
        if (!link)
            return device_error(xid, kInvalidLink);
        if (proc == DEVICE_UNLOCK) {
            // Only the holder can unlock; for any other link, or with no lock held, the answer is
            // kNoLockHeld.
            if (lock_owner != link->id)
                return device_error(xid, kNoLockHeld);
            release_lock();
            return device_error(xid, kNoError);
        }
        // A destroyed link must give up its lock, or lock_owner would name a link that can no
        // longer release it.
        if (lock_owner == link->id)
            release_lock();
        --conn.link_count;
        links.erase(link->id);
        return device_error(xid, kNoError);
    }
    case DEVICE_ENABLE_SRQ: {
        Args<Device_EnableSrqParms> p(xdr_Device_EnableSrqParms);
        if (!p.decode(x))
            return failure(xid, GARBAGE_ARGS);
        if (!own_link(p.value.lid, conn))
            return device_error(xid, kInvalidLink);
        // No interrupt channel: service requests are not sent.
        return device_error(xid, p.value.enable ? kNoChannel : kNoError);
    }
    case DEVICE_DOCMD: {
        Args<Device_DocmdParms> p(xdr_Device_DocmdParms);
        if (!p.decode(x))
            return failure(xid, GARBAGE_ARGS);
        Device_DocmdResp r{};
        r.error = own_link(p.value.lid, conn) ? kNotSupported : kInvalidLink;
        return success(xid, xdr_Device_DocmdResp, r);
    }
    case CREATE_INTR_CHAN: {
        // Decoded although the request is refused in any case, so malformed arguments are still
        // told apart from an unsupported call.
        Args<Device_RemoteFunc> p(xdr_Device_RemoteFunc);
        if (!p.decode(x))
            return failure(xid, GARBAGE_ARGS);
        return device_error(xid, kNotSupported);
    }
    default:  // DESTROY_INTR_CHAN
        return device_error(xid, kNoChannel);
    }
}

// The link is looked up by its id alone, without own_link(), as the abort arrives on a different
// connection from the one that made it. The waiting read gets kAborted on its own connection; with
// no read waiting the abort still succeeds. The engine's wait is not ended by it.
std::string Vxi11Server::Impl::abort_call(std::uint32_t xid, XDR &x)
{
    Args<Device_Link> p(xdr_Device_Link);
    if (!p.decode(x))
        return failure(xid, GARBAGE_ARGS);
    const auto it = links.find(p.value);
    if (it == links.end())
        return device_error(xid, kInvalidLink);
    finish_read(*it->second, kAborted);
    return device_error(xid, kNoError);
}

// Called from shut(). The lock is released before the link that holds it is erased, so calls of
// other clients waiting for it get their turn.
void Vxi11Server::Impl::connection_closed(RpcConnection &conn)
{
    for (auto it = links.begin(); it != links.end();) {
        if (it->second->owner == &conn) {
            if (lock_owner == it->first)
                release_lock();
            it = links.erase(it);
        } else {
            ++it;
        }
    }
    conn.link_count = 0;
}

// The listeners close first, so no connection is added while the others are shut. Each shut() ends
// the links of its connection through connection_closed(); the clears after it drop what is left,
// with its timers.
void Vxi11Server::Impl::close()
{
    core.close();
    abort.close();
    for (const auto &w : connections)
        if (const auto c = w.lock())
            c->shut();
    connections.clear();
    links.clear();
    lock_waiters.clear();
}

Vxi11Server::Vxi11Server(serve::ScopeSession &session, Config config)
    : impl_(std::make_shared<Impl>(session, std::move(config)))
{}

// Dropping impl_ alone would not end the server, since open connections hold the Impl too; closing
// them lets it go.
Vxi11Server::~Vxi11Server() { close(); }

bool Vxi11Server::listen(std::string &why)
{
    if (!impl_->core.listen(impl_->config.core, why))
        return false;
    // Port 0 lets the system pick a free port on the same address; clients learn it from the
    // create_link reply. If this fails the core listener is closed again, so the server never runs
    // with one channel only.
    if (!impl_->abort.listen(tcp::endpoint(impl_->config.core.address(), 0), why)) {
        impl_->core.close();
        return false;
    }
    return true;
}

void Vxi11Server::close() { impl_->close(); }
unsigned short Vxi11Server::port() const { return impl_->core.port(); }
unsigned short Vxi11Server::abort_port() const { return impl_->abort.port(); }

}  // namespace qvx::lxi
