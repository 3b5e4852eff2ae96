// The socket backend's reply parsing against arbitrary reply bytes: a
// connection whose far end has already sent the fuzzed stream and closed,
// a few I/O controls of fuzzed kinds and lengths on it, and a reference
// reading of the same bytes that says what each call must give.
//
// Input: byte 0 picks the number of calls (1..4); then per call one byte
// of kind and two of output length; the rest is the device's reply stream.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "port/device_port.h"
#include "sockproto/sockproto.h"

namespace {

namespace sp = qvx::sockproto;

struct Listener {
    int fd = -1;
    Listener()
    {
        char tmpl[] = "/tmp/qvx-fuzz-reply-XXXXXX";
        if (!::mkdtemp(tmpl))
            std::abort();
        const std::string dir = tmpl;
        ::chmod(dir.c_str(), 0700);
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/qvx-0", dir.c_str());
        if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0)
            std::abort();
        ::setenv("QVX_DEVICE_DIR", dir.c_str(), 1);
        qvx::port::set_socket_reply_timeout(std::chrono::milliseconds(200));
    }
};

// What a sound reading of the stream gives for one call.
struct Expected {
    bool ok = false;
    std::uint32_t transferred = 0;
    std::vector<std::uint8_t> out;
};

class ReferenceReader {
public:
    ReferenceReader(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
    Expected next(const std::vector<std::uint8_t> &before, bool bulk_read)
    {
        Expected e{false, 0, before};
        if (broken_)
            return e;
        if (n_ - pos_ < sp::kHeaderSize) {
            broken_ = true;
            return e;
        }
        const std::uint32_t ok = sp::load_le32(p_ + pos_), transferred = sp::load_le32(p_ + pos_ + 4),
                            count = sp::load_le32(p_ + pos_ + 8);
        // A transferred count beyond the caller's buffer is as broken as a
        // count of bytes beyond it, and a bulk read moves just the bytes of
        // its reply.
        if (ok > 1 || count > before.size() || transferred > before.size() || (bulk_read && transferred > count) ||
            n_ - pos_ - sp::kHeaderSize < count) {
            broken_ = true;  // a broken reply leaves the buffer as it was and ends the connection
            return e;
        }
        if (count)
            std::memcpy(e.out.data(), p_ + pos_ + sp::kHeaderSize, count);
        pos_ += sp::kHeaderSize + count;
        e.ok = ok == 1;
        e.transferred = transferred;
        return e;
    }

private:
    const std::uint8_t *p_;
    std::size_t n_, pos_ = 0;
    bool broken_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static Listener listener;
    if (size < 1 || size > 65536)
        return 0;
    const int calls = 1 + data[0] % 4;
    if (size < 1 + 3 * std::size_t(calls))
        return 0;
    struct Call {
        std::uint32_t code;
        std::uint8_t direction;
        std::size_t length;
    };
    std::vector<Call> plan;
    for (int i = 0; i < calls; ++i) {
        const std::uint8_t *c = data + 1 + 3 * i;
        const std::uint32_t codes[4] = {qvx::port::kVendorRequest, qvx::port::kVendorRequest, qvx::port::kBulkWrite,
                                        qvx::port::kBulkRead};
        // Up to 8 KiB of output: every request fits the socket's buffer
        // while nobody reads the far end.
        plan.push_back({codes[c[0] % 4], std::uint8_t(c[0] % 4 == 0), std::size_t(c[1] | c[2] << 8) % 8193});
    }
    const std::uint8_t *stream = data + 1 + 3 * calls;
    const std::size_t stream_len = size - 1 - 3 * std::size_t(calls);

    qvx::port::Refusal why;
    auto device = qvx::port::open_socket_device("qvx-0", why);
    if (!device)
        std::abort();
    const int far = ::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (far < 0)
        std::abort();
    int buffer = 1 << 20;
    ::setsockopt(far, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    std::size_t sent = 0;
    while (sent < stream_len) {
        const ssize_t w = ::send(far, stream + sent, stream_len - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w <= 0)
            break;
        sent += std::size_t(w);
    }
    ::shutdown(far, SHUT_WR);

    ReferenceReader reference(stream, sent);
    for (const Call &call : plan) {
        const std::uint8_t control[10] = {call.direction, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0};
        const std::uint8_t pipe[4] = {std::uint8_t(call.code == qvx::port::kBulkRead), 0, 0, 0};
        std::vector<std::uint8_t> out(call.length);
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = std::uint8_t(0xA0 + i);
        const Expected expected = reference.next(out, call.code == qvx::port::kBulkRead);
        const std::span<const std::uint8_t> in = call.code == qvx::port::kVendorRequest
                                                     ? std::span<const std::uint8_t>(control)
                                                     : std::span<const std::uint8_t>(pipe);
        const qvx::port::IoResult r = device->io_control(call.code, in, out);
        if (r.ok != expected.ok || (r.ok && r.transferred != expected.transferred) || out != expected.out) {
            std::fprintf(stderr, "reply parsing differs from the reference: ok %d/%d, transferred %u/%u\n", int(r.ok),
                         int(expected.ok), r.transferred, expected.transferred);
            std::abort();
        }
    }
    device.reset();
    ::close(far);
    return 0;
}
