// Socket devices: a Unix-domain stream socket per instrument in the private
// device directory, one connection per open, speaking the socket device
// protocol.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sockproto/device_dir.h"
#include "device_port.h"
#include "sockproto/fd_io.h"
#include "sockproto/sockproto.h"

namespace qvx::port {

namespace {

// How long one I/O control may wait for the whole reply.
std::atomic<std::int64_t> g_reply_timeout_ms{5000};

class SocketDevice final : public Device {
public:
    explicit SocketDevice(int fd) : fd_(fd) {}
    ~SocketDevice() override { ::close(fd_); }

    IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in,
                        std::span<std::uint8_t> out) override
    {
        if (broken_ || in.size() > sockproto::kMaxInput || out.size() > sockproto::kMaxOutput)
            return {};
        IoResult r = exchange(code, in, out);
        if (!r.ok && !refused_)
            broken_ = true;  // a broken exchange poisons the connection
        refused_ = false;
        return r;
    }

private:
    IoResult exchange(std::uint32_t code, std::span<const std::uint8_t> in,
                      std::span<std::uint8_t> out)
    {
        const auto deadline = fdio::Clock::now() + socket_reply_timeout();
        const std::uint32_t out_len = std::uint32_t(out.size());
        // The request goes out in one write: header, input, output buffer.
        const auto header = sockproto::encode(sockproto::Request{code, std::uint32_t(in.size()), out_len});
        request_.assign(header.begin(), header.end());
        request_.insert(request_.end(), in.begin(), in.end());
        request_.insert(request_.end(), out.begin(), out.end());
        if (!fdio::write_full(fd_, request_.data(), request_.size(), deadline))
            return {};
        sockproto::Header reply_bytes{};
        if (!fdio::read_full(fd_, reply_bytes.data(), reply_bytes.size(), deadline))
            return {};
        auto reply = sockproto::decode_reply(reply_bytes, out_len);
        if (!reply)
            return {};
        // Read into scratch first so a short reply leaves the caller's buffer intact.
        scratch_.resize(reply->n);
        if (!fdio::read_full(fd_, scratch_.data(), scratch_.size(), deadline))
            return {};
        if (reply->n)
            std::memcpy(out.data(), scratch_.data(), reply->n);
        // A well-formed refusal keeps the connection usable.
        refused_ = reply->ok == 0;
        return {reply->ok == 1, reply->transferred};
    }

    int fd_;
    bool broken_ = false;
    bool refused_ = false;
    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> scratch_;
};

}  // namespace

std::chrono::milliseconds socket_reply_timeout()
{
    return std::chrono::milliseconds(g_reply_timeout_ms.load(std::memory_order_relaxed));
}

void set_socket_reply_timeout(std::chrono::milliseconds timeout)
{
    g_reply_timeout_ms.store(timeout.count(), std::memory_order_relaxed);
}

std::unique_ptr<Device> open_socket_device(std::string_view name, std::string &why)
{
    const std::string dir = sockproto::device_dir();
    if (!sockproto::is_private_dir(dir, why))
        return nullptr;
    const std::string path = dir + "/" + std::string(name);
    sockaddr_un addr{};
    if (path.size() >= sizeof(addr.sun_path)) {
        why = "socket path " + path + " is too long";
        return nullptr;
    }
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        why = "no socket device at " + path;
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + std::strerror(errno);
        return nullptr;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // A server that stopped accepting fills its listen queue, and connect
    // then waits for room: at most the reply time-out. (The transfers never
    // block on the socket, so this limit touches nothing else.)
    const auto limit = socket_reply_timeout();
    timeval tv{};
    tv.tv_sec = limit.count() / 1000;
    tv.tv_usec = (limit.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0) {
        why = "connect " + path + ": " + std::strerror(errno);
        ::close(fd);
        return nullptr;
    }
    return std::make_unique<SocketDevice>(fd);
}

}  // namespace qvx::port
