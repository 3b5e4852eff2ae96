// Socket devices: a Unix-domain stream socket per instrument in the private
// device directory, one connection per open, speaking the socket device
// protocol.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "call_state.h"
#include "device_port.h"
#include "sockproto/device_dir.h"
#include "sockproto/fd_io.h"
#include "sockproto/sockproto.h"
#include "sockproto/unique_fd.h"

namespace qvx::port {

namespace {

// How long one I/O control may wait for the whole reply.
std::atomic<std::int64_t> g_reply_timeout_ms{5000};
// Called between the directory check and the connect (tests only).
std::atomic<SocketOpenPause> g_open_pause{nullptr};

using fdio::UniqueFd;

class SocketDevice final : public Device {
public:
    explicit SocketDevice(int fd) : fd_(fd) {}
    ~SocketDevice() override { ::close(fd_); }

    IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override
    {
        if (broken_ || in.size() > sockproto::kMaxInput || out.size() > sockproto::kMaxOutput)
            return {};
        IoResult r = exchange(code, in, out);
        if (!r.ok && !refused_)
            broken_ = true;  // a broken exchange poisons the connection
        refused_ = false;
        return r;
    }
    bool bounds_its_calls() const override { return true; }  // every wait ends by wait_until

private:
    // A wait that ended: at the deadline (silence) or on a closed connection.
    IoResult lost(fdio::Clock::time_point deadline)
    {
        note_fault(fdio::Clock::now() >= deadline ? kFaultTimeout : kFaultClosed);
        return {};
    }

    // The request in one system call: header, input and output buffer
    // gathered by sendmsg. Only a request larger than the socket's buffer
    // needs more; its rest goes out through the waiting writer.
    bool send_request(std::span<const std::uint8_t> header, std::span<const std::uint8_t> in,
                      std::span<const std::uint8_t> out, fdio::Clock::time_point deadline)
    {
        iovec parts[3] = {{const_cast<std::uint8_t *>(header.data()), header.size()},
                          {const_cast<std::uint8_t *>(in.data()), in.size()},
                          {const_cast<std::uint8_t *>(out.data()), out.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 3;
        ssize_t sent;
        do
            sent = ::sendmsg(fd_, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        std::size_t done = sent < 0 ? 0 : std::size_t(sent);
        for (const iovec &part : parts) {
            if (done >= part.iov_len) {
                done -= part.iov_len;
                continue;
            }
            if (!fdio::write_full(fd_, static_cast<const std::uint8_t *>(part.iov_base) + done, part.iov_len - done,
                                  deadline))
                return false;
            done = 0;
        }
        return true;
    }

    // Receives until at least `need` bytes are buffered, each receive taking
    // whatever has arrived (bytes past this reply stay for the next one): the
    // simulator sends a reply in one write, so one receive normally brings
    // all of it. SO_RCVTIMEO bounds each wait; it is set again only when the
    // limit changes (a call deadline), so a usual receive is one system call.
    bool fill(std::size_t need, fdio::Clock::time_point deadline)
    {
        if (rx_.size() < need)
            rx_.resize(need);
        while (rx_len_ < need) {
            const auto limit = std::chrono::duration_cast<std::chrono::microseconds>(deadline - fdio::Clock::now());
            if (limit.count() <= 0)
                return false;
            if (limit != receive_limit_) {
                timeval tv{};
                tv.tv_sec = limit.count() / 1000000;
                tv.tv_usec = limit.count() % 1000000;
                if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0)
                    return false;
                receive_limit_ = limit;
            }
            const ssize_t n = ::recv(fd_, rx_.data() + rx_len_, rx_.size() - rx_len_, 0);
            if (n > 0) {
                rx_len_ += std::size_t(n);
                continue;
            }
            // A signal, or a time-out the kernel ended early: wait for the rest.
            if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
                continue;
            return false;
        }
        return true;
    }

    IoResult exchange(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out)
    {
        const auto deadline = wait_until(socket_reply_timeout());
        const std::uint32_t out_len = std::uint32_t(out.size());
        const auto header = sockproto::encode(sockproto::Request{code, std::uint32_t(in.size()), out_len});
        if (!send_request(header, in, out, deadline))
            return lost(deadline);
        // Room for the whole reply at once; it is read into the buffer first,
        // so that a reply cut short leaves the caller's buffer as it was.
        if (rx_.size() < sockproto::kHeaderSize + out_len)
            rx_.resize(sockproto::kHeaderSize + out_len);
        if (!fill(sockproto::kHeaderSize, deadline))
            return lost(deadline);
        auto reply = sockproto::decode_reply(
            std::span<const std::uint8_t, sockproto::kHeaderSize>(rx_.data(), sockproto::kHeaderSize), out_len);
        // A bulk read moves the bytes of its reply: a larger count is a lie.
        if (!reply || (code == kBulkRead && reply->transferred > reply->n)) {
            note_fault(kFaultReply);
            return {};
        }
        const std::size_t end = sockproto::kHeaderSize + reply->n;
        if (!fill(end, deadline))
            return lost(deadline);
        if (reply->n)
            std::memcpy(out.data(), rx_.data() + sockproto::kHeaderSize, reply->n);
        rx_len_ -= end;
        if (rx_len_)
            std::memmove(rx_.data(), rx_.data() + end, rx_len_);
        // A well-formed refusal keeps the connection usable.
        refused_ = reply->ok == 0;
        if (refused_)
            note_fault(kFaultRefused);
        return {reply->ok == 1, reply->transferred};
    }

    int fd_;
    bool broken_ = false;
    bool refused_ = false;
    std::chrono::microseconds receive_limit_{-1};
    std::vector<std::uint8_t> rx_;  // received bytes not yet taken, from the start
    std::size_t rx_len_ = 0;
};

// The peer of a connected socket must run as this user or as root: a
// socket put in our directory by anybody else is not our instrument.
bool trusted_peer(int fd, const std::string &path, Refusal &why)
{
    ucred peer{};
    socklen_t len = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || len != sizeof peer) {
        why.set(OpenStatus::failed, "the peer of " + path + " cannot be identified: " + std::strerror(errno));
        return false;
    }
    if (peer.uid != ::getuid() && peer.uid != 0) {
        why.set(OpenStatus::access, path + " is served by another user (uid " + std::to_string(peer.uid) + ", pid " +
                                        std::to_string(peer.pid) + ")");
        return false;
    }
    return true;
}

OpenStatus connect_status(int error)
{
    switch (error) {
    case ECONNREFUSED:
    case ENOENT: return OpenStatus::no_device;
    case EACCES:
    case EPERM: return OpenStatus::access;
    case EAGAIN:
    case EINPROGRESS:
    case ETIMEDOUT: return OpenStatus::timeout;
    default: return OpenStatus::failed;
    }
}

}  // namespace

std::chrono::milliseconds socket_reply_timeout()
{
    return std::chrono::milliseconds(g_reply_timeout_ms.load(std::memory_order_relaxed));
}

void set_socket_reply_timeout(std::chrono::milliseconds timeout)
{
    g_reply_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

void set_socket_open_pause(SocketOpenPause pause) { g_open_pause.store(pause); }

std::unique_ptr<Device> open_socket_device(std::string_view name, Refusal &why)
{
    const std::string dir = sockproto::device_dir();
    const std::string path = dir + "/" + std::string(name);
    why.backend = Backend::socket;
    why.path = path;
    // The directory is opened once and checked through that descriptor, and
    // the socket is reached through the same descriptor: a directory swapped
    // after the check is not the one connected to. A symlink to a private
    // directory is followed once, here.
    UniqueFd dir_fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() < 0) {
        const int error = errno;
        why.set(error == ENOENT   ? OpenStatus::no_device
                : error == EACCES ? OpenStatus::access
                                  : OpenStatus::failed,
                error == ENOENT ? "device directory " + dir + " does not exist"
                                : "device directory " + dir + " cannot be opened: " + std::strerror(error));
        return nullptr;
    }
    std::string unsafe;
    if (!sockproto::is_private_dir_fd(dir_fd.get(), dir, unsafe)) {
        why.set(OpenStatus::access, unsafe);
        return nullptr;
    }
    std::string pinned = "/proc/self/fd/" + std::to_string(dir_fd.get()) + "/" + std::string(name);
    if (::access("/proc/self/fd", F_OK) != 0)
        pinned = path;  // no /proc: the checked path, as before
    sockaddr_un addr{};
    if (pinned.size() >= sizeof(addr.sun_path) || name.find('/') != std::string_view::npos) {
        why.set(OpenStatus::failed, "socket path " + path + " is not usable");
        return nullptr;
    }
    struct stat st {};
    if (::fstatat(dir_fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode)) {
        why.set(OpenStatus::no_device, "no socket device at " + path);
        return nullptr;
    }
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) {
        why.set(OpenStatus::failed, std::string("socket: ") + std::strerror(errno));
        return nullptr;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, pinned.c_str(), pinned.size() + 1);
    // A server that stopped accepting fills its listen queue, and connect
    // then waits for room: at most the reply time-out, cut to the call's
    // deadline. (The transfers never block on the socket, so this limit
    // touches nothing else.)
    const auto limit = std::max(wait_limit(socket_reply_timeout()), std::chrono::milliseconds(1));
    timeval tv{};
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (const SocketOpenPause pause = g_open_pause.load())
        pause();
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        const int error = errno;
        if (connect_status(error) == OpenStatus::timeout)
            note_fault(kFaultTimeout);
        why.set(connect_status(error), "connect " + path + ": " + std::strerror(error));
        return nullptr;
    }
    if (!trusted_peer(fd.get(), path, why))
        return nullptr;
    return std::make_unique<SocketDevice>(fd.release());
}

}  // namespace qvx::port
