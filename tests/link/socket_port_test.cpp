// The socket backend against a small device server inside the test.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "port/call_state.h"
#include "port/device_port.h"
#include "sockproto/sockproto.h"

namespace {

namespace fs = std::filesystem;
namespace sp = qvx::sockproto;
using Bytes = std::vector<std::uint8_t>;

// A stream socket may deliver fewer bytes than asked, so it reads on until all have come. End of
// stream and errors both give false. A length of zero succeeds without a read, which requests with
// an empty part rely on.
bool read_all(int fd, void *buf, std::size_t n)
{
    auto *p = static_cast<std::uint8_t *>(buf);
    while (n) {
        ssize_t r = ::read(fd, p, n);
        if (r <= 0)
            return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

// MSG_NOSIGNAL turns a write to a closed peer into an error; without it SIGPIPE would end the
// whole test program. A partial send counts as a failure.
bool write_all(int fd, const void *buf, std::size_t n) { return ::send(fd, buf, n, MSG_NOSIGNAL) == ssize_t(n); }

// One request as the server saw it: the input bytes and the contents of the caller's output
// buffer, which travel with it.
struct Received {
    sp::Request header;
    Bytes in, out;
};

// Reads one request from the connection.
bool receive(int fd, Received &r)
{
    // A request is a header, then in_len bytes of input, then out_len bytes of the output buffer.
    // A closed connection or a header that does not decode gives false, which ends the handlers'
    // loops.
    sp::Header h;
    if (!read_all(fd, h.data(), h.size()))
        return false;
    auto req = sp::decode_request(h);
    if (!req)
        return false;
    r.header = *req;
    r.in.resize(req->in_len);
    r.out.resize(req->out_len);
    return read_all(fd, r.in.data(), r.in.size()) && read_all(fd, r.out.data(), r.out.size());
}

// The default of n_field stands for the true length of the data; any other value is sent as it is
// and lets a test lie about the length. 0xFFFFFFFF itself therefore cannot be sent as a false
// length, and the huge case below uses 0xFFFFFFFE.
bool reply(int fd, std::uint32_t ok, std::uint32_t transferred, const Bytes &data, std::uint32_t n_field = 0xFFFFFFFF)
{
    auto h = sp::encode(sp::Reply{ok, transferred, n_field == 0xFFFFFFFF ? std::uint32_t(data.size()) : n_field});
    // Header and data are two sends, so the client may receive a reply in pieces.
    return write_all(fd, h.data(), h.size()) && (data.empty() || write_all(fd, data.data(), data.size()));
}

// A device directory with one socket device "qvx-0"; every accepted
// connection is handed to the handler on the server thread.
class DeviceServer {
public:
    // The socket is listening before the constructor returns, so a client can connect at once even
    // if the thread has not run yet. QVX_DEVICE_DIR is set for the whole process, so two servers
    // cannot be in use at the same time.
    explicit DeviceServer(std::function<void(int)> handler) : handler_(std::move(handler))
    {
        char tmpl[] = "/tmp/qvx-sock-test-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        ::chmod(dir_.c_str(), 0700);
        ::setenv("QVX_DEVICE_DIR", dir_.c_str(), 1);
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = dir_ + "/qvx-0";
        // The path has 31 characters and fits sun_path.
        std::strcpy(addr.sun_path, path.c_str());
        ::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        ::listen(listen_fd_, 8);
        // Started last, when all that serve() reads is in place.
        thread_ = std::thread([this] { serve(); });
    }
    // The thread is joined before its listening socket is closed and the directory removed. The
    // join waits for a running handler, and most handlers loop until the client closes, so a test
    // has to declare its device after the server or reset it first.
    ~DeviceServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listen_fd_);
        ::unsetenv("QVX_DEVICE_DIR");
        fs::remove_all(dir_);
    }
    const std::string &dir() const { return dir_; }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            // The wait of 20 ms is what lets the loop notice stop_ when nobody connects.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int fd = ::accept(listen_fd_, nullptr, nullptr);
            if (fd < 0)
                continue;
            // Connections are served one after another; a second client waits in the backlog until
            // this handler returns. The descriptor is closed here, so a handler that wants to hang
            // up calls shutdown and leaves the close to this loop.
            handler_(fd);
            ::close(fd);
        }
    }

    std::function<void(int)> handler_;
    std::string dir_;
    int listen_fd_ = -1;
    // Written by the destructor's thread and read by the server's.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The reply time-out is shared by the whole process, so it is shortened for each test and put back
// afterwards. The silent peers below sleep 450 ms, longer than these 300 ms.
class SocketPort : public ::testing::Test {
protected:
    void SetUp() override { qvx::port::set_socket_reply_timeout(std::chrono::milliseconds(300)); }
    void TearDown() override { qvx::port::set_socket_reply_timeout(std::chrono::milliseconds(5000)); }

    // For tests that need just the outcome; the reason is dropped. Each call makes a connection of
    // its own.
    static std::unique_ptr<qvx::port::Device> open()
    {
        qvx::port::Refusal why;
        return qvx::port::open_socket_device("qvx-0", why);
    }
};

TEST_F(SocketPort, RoundTripOfEachIoControlKind)
{
    std::vector<Received> seen;
    DeviceServer server([&](int fd) {
        Received r;
        while (receive(fd, r)) {
            // Recorded before the reply goes out, so every request is in the list by the time its
            // io_control has returned.
            seen.push_back(r);
            switch (r.header.code) {
            case qvx::port::kVendorRequest:
                // Byte 0 of the control record is the direction. Towards the host the server
                // brings three bytes of the ten asked for; the other way it confirms the count and
                // sends no data.
                if (r.in[0] == 1)
                    reply(fd, 1, 3, Bytes{7, 8, 9});
                else
                    reply(fd, 1, std::uint32_t(r.out.size()), {});
                break;
            case qvx::port::kBulkWrite: reply(fd, 1, std::uint32_t(r.out.size()), {}); break;
            case qvx::port::kBulkRead:
                reply(fd, 1, 2, Bytes{0x55, 0x66});  // shorter than asked
                break;
            }
        }
    });
    auto dev = open();
    ASSERT_TRUE(dev);
    const std::uint8_t ctl_out[10] = {0, 2, 0, 0, 0xB3, 0, 0, 0, 0, 0};
    Bytes payload{0x0F, 3, 3, 3, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(dev->io_control(qvx::port::kVendorRequest, ctl_out, payload).ok);

    const std::uint8_t ctl_in[10] = {1, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0};
    // The fill value makes bytes that the reply did not cover visible: three are replaced and
    // seven stay.
    Bytes status(10, 0xEE);
    auto r = dev->io_control(qvx::port::kVendorRequest, ctl_in, status);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.transferred, 3u);
    EXPECT_EQ(status, (Bytes{7, 8, 9, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));

    const std::uint8_t pipe0[4] = {0, 0, 0, 0}, pipe1[4] = {1, 0, 0, 0};
    Bytes cmd{0x03, 0x00};
    EXPECT_TRUE(dev->io_control(qvx::port::kBulkWrite, pipe0, cmd).ok);
    Bytes buf(64, 0xAB);
    EXPECT_TRUE(dev->io_control(qvx::port::kBulkRead, pipe1, buf).ok);
    EXPECT_EQ(buf[0], 0x55);
    EXPECT_EQ(buf[1], 0x66);
    EXPECT_EQ(buf[2], 0xAB);  // the rest of the buffer stays as it was
    // Closing the device ends the handler's receive loop.
    dev.reset();

    // The server saw each request with its input and the output buffer's contents.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].in, Bytes(ctl_out, ctl_out + 10));
    // Data for the instrument travels in the output buffer, not in the input, which holds the
    // control record.
    EXPECT_EQ(seen[0].out, payload);
    EXPECT_EQ(seen[1].header.out_len, 10u);
    EXPECT_EQ(seen[2].out, cmd);
    EXPECT_EQ(seen[3].header.out_len, 64u);
    // A read also sends its buffer as it was before the call, here 64 bytes of 0xAB.
    EXPECT_EQ(seen[3].out, Bytes(64, 0xAB));
}

// A reply with a flag of 0 is well formed and leaves the stream in step, unlike the broken replies
// below, which end the use of the handle.
TEST_F(SocketPort, RefusalKeepsTheConnectionUsable)
{
    DeviceServer server([&](int fd) {
        Received r;
        // This flag belongs to one connection. A client that reconnected after the refusal would
        // be refused again, so the second success shows that the first connection is still in use.
        bool first = true;
        while (receive(fd, r)) {
            reply(fd, first ? 0 : 1, 0, {});
            first = false;
        }
    });
    auto dev = open();
    ASSERT_TRUE(dev);
    const std::uint8_t pipe0[4] = {};
    Bytes cmd{0x03, 0x00};
    EXPECT_FALSE(dev->io_control(qvx::port::kBulkWrite, pipe0, cmd).ok);
    EXPECT_TRUE(dev->io_control(qvx::port::kBulkWrite, pipe0, cmd).ok);
}

// Each broken reply fails that I/O control and every later one on the handle.
struct BrokenCase {
    // Also becomes part of the test's name, so it may hold letters and digits but no spaces.
    const char *name;
    // Runs on the server's thread, after one request has been read in full.
    std::function<void(int, const Received &)> answer;
    std::uint32_t fault;  // what the port reports of it
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BrokenCase.
void PrintTo(const BrokenCase &c, std::ostream *os) { *os << c.name; }

class BrokenReply : public SocketPort, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(BrokenReply, FailsThisAndEveryLaterIoControl)
{
    // Counted on the server's thread and read on the test's.
    std::atomic<int> requests{0};
    DeviceServer server([&](int fd) {
        Received r;
        if (!receive(fd, r))
            return;
        ++requests;
        GetParam().answer(fd, r);
        // Keep answering properly afterwards: the client must not ask again.
        while (receive(fd, r)) {
            // A second request would be answered well and counted, so a client that tried again
            // would be seen twice: by its success and by the count.
            ++requests;
            reply(fd, 1, 0, {});
        }
    });
    auto dev = open();
    ASSERT_TRUE(dev);
    const std::uint8_t pipe1[4] = {1, 0, 0, 0};
    // No broken reply carries this value, so a single byte copied from one would show. The size of
    // 16 is what the cases below are measured against.
    Bytes buf(16, 0xCD);
    // Cleared first, so that the comparison below sees the faults of this call alone.
    qvx::port::call_state().faults = 0;
    EXPECT_FALSE(dev->io_control(qvx::port::kBulkRead, pipe1, buf).ok);
    EXPECT_EQ(qvx::port::call_state().faults, GetParam().fault);
    EXPECT_EQ(buf, Bytes(16, 0xCD)) << "a broken reply must not touch the buffer";
    // The handle has to fail by itself now: the count at the end stays at one.
    EXPECT_FALSE(dev->io_control(qvx::port::kBulkRead, pipe1, buf).ok);
    dev.reset();
    EXPECT_EQ(requests.load(), 1);
}

// The buffer has 16 bytes, so 17 is the smallest length that is too long. A reply that contradicts
// itself or the buffer reports kFaultReply, a silence kFaultTimeout and a closed connection
// kFaultClosed.
INSTANTIATE_TEST_SUITE_P(
    Replies, BrokenReply,
    ::testing::Values(
        BrokenCase{"LongerThanTheBuffer", [](int fd, const Received &) { reply(fd, 1, 17, Bytes(17, 1)); },
                   qvx::port::kFaultReply},
        BrokenCase{"LengthFieldBeyondTheBuffer", [](int fd, const Received &) { reply(fd, 1, 0, {}, 0x7FFFFFFF); },
                   qvx::port::kFaultReply},
        BrokenCase{"LengthFieldHuge", [](int fd, const Received &) { reply(fd, 1, 0, {}, 0xFFFFFFFE); },
                   qvx::port::kFaultReply},
        BrokenCase{"TransferredBeyondTheBuffer", [](int fd, const Received &) { reply(fd, 1, 17, {}); },
                   qvx::port::kFaultReply},
        BrokenCase{"ReadClaimsMoreThanItBrings", [](int fd, const Received &) { reply(fd, 1, 16, Bytes(3, 1)); },
                   qvx::port::kFaultReply},
        BrokenCase{"FlagNotZeroOrOne", [](int fd, const Received &) { reply(fd, 2, 0, {}); }, qvx::port::kFaultReply},
        BrokenCase{"ShortReplyThenSilence",
                   [](int fd, const Received &) {
                       // The header promises 16 bytes and three follow. The sleep outlasts the
                       // reply time-out of 300 ms, so the client gives up before the connection
                       // closes.
                       auto h = sp::encode(sp::Reply{1, 16, 16});
                       write_all(fd, h.data(), h.size());
                       write_all(fd, "abc", 3);
                       std::this_thread::sleep_for(std::chrono::milliseconds(450));
                   },
                   qvx::port::kFaultTimeout},
        BrokenCase{"ShortReplyThenClose",
                   [](int fd, const Received &) {
                       // The same beginning as the case before, but the peer hangs up at once,
                       // which has to be reported as closed and not as a time-out.
                       auto h = sp::encode(sp::Reply{1, 16, 16});
                       write_all(fd, h.data(), h.size());
                       write_all(fd, "abc", 3);
                       ::shutdown(fd, SHUT_RDWR);
                   },
                   qvx::port::kFaultClosed},
        BrokenCase{"HalfAHeader",
                   [](int fd, const Received &) {
                       // Three bytes are too few to decode a header, so the client must not act on
                       // the 1 in the first of them.
                       write_all(fd, "\x01\x00\x00", 3);
                       ::shutdown(fd, SHUT_RDWR);
                   },
                   qvx::port::kFaultClosed},
        BrokenCase{"PeerClosesWithoutAnswer", [](int fd, const Received &) { ::shutdown(fd, SHUT_RDWR); },
                   qvx::port::kFaultClosed},
        BrokenCase{"NeverAnswers",
                   [](int, const Received &) { std::this_thread::sleep_for(std::chrono::milliseconds(450)); },
                   qvx::port::kFaultTimeout}),
    [](const auto &info) { return std::string(info.param.name); });

// The handler returns after six bytes and the server closes the connection while the client is
// still sending. The client has to get an error back; an unhandled SIGPIPE would end the test
// program.
TEST_F(SocketPort, PeerThatClosesMidRequestFailsWithoutCrash)
{
    DeviceServer server([&](int fd) {
        sp::Header h;
        read_all(fd, h.data(), 6);  // half a header, then gone
    });
    auto dev = open();
    ASSERT_TRUE(dev);
    const std::uint8_t pipe0[4] = {};
    Bytes big(512 * 1024, 0x42);  // more than the socket buffers hold
    EXPECT_FALSE(dev->io_control(qvx::port::kBulkWrite, pipe0, big).ok);
}

TEST_F(SocketPort, OversizedRequestsAreRefusedLocally)
{
    std::atomic<int> requests{0};
    DeviceServer server([&](int fd) {
        Received r;
        while (receive(fd, r)) {
            ++requests;
            reply(fd, 1, 0, {});
        }
    });
    auto dev = open();
    ASSERT_TRUE(dev);
    // One byte over the input limit with a small output, then the reverse below, so each limit is
    // tried alone.
    Bytes in(sp::kMaxInput + 1), out(4);
    EXPECT_FALSE(dev->io_control(qvx::port::kBulkWrite, in, out).ok);
    Bytes pipe(4), huge(sp::kMaxOutput + 1);
    EXPECT_FALSE(dev->io_control(qvx::port::kBulkRead, pipe, huge).ok);
    dev.reset();
    // The refusals come before anything is sent: a request that reached the server would have been
    // counted.
    EXPECT_EQ(requests.load(), 0);
}

// The handler returns at once, as opening needs no exchange of requests.
TEST_F(SocketPort, DirectoryRulesRefuseTheOpen)
{
    DeviceServer server([](int) {});
    // The open works before the mode is changed and again after it is restored, so the refusals in
    // between are due to the mode alone.
    ASSERT_TRUE(open());

    ::chmod(server.dir().c_str(), 0720);
    EXPECT_FALSE(open()) << "group-writable directory";
    ::chmod(server.dir().c_str(), 0702);
    EXPECT_FALSE(open()) << "other-writable directory";
    ::chmod(server.dir().c_str(), 0700);
    ASSERT_TRUE(open());

    // A regular file in place of the socket.
    qvx::port::Refusal why;
    {
        // The file exists under a valid device name, but it is no socket, and the refusal has to
        // read as a missing device.
        FILE *f = std::fopen((server.dir() + "/qvx-1").c_str(), "w");
        std::fclose(f);
    }
    EXPECT_FALSE(qvx::port::open_socket_device("qvx-1", why));
    EXPECT_NE(why.reason.find("no socket device"), std::string::npos) << why.reason;
    EXPECT_EQ(why.status, qvx::port::OpenStatus::no_device);
    EXPECT_EQ(why.backend, qvx::port::Backend::socket);
    EXPECT_EQ(why.path, server.dir() + "/qvx-1");
    EXPECT_FALSE(qvx::port::open_socket_device("qvx-2", why));

    // Changing the owner needs root. Root can still enter the directory afterwards, so the refusal
    // has to come from the ownership check and not from the file permissions.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(server.dir().c_str(), 1, 1), 0);
        EXPECT_FALSE(open()) << "directory owned by another user";
        EXPECT_NE(why.reason.size(), 0u);
        // The owner is put back before the server cleans up.
        ASSERT_EQ(::chown(server.dir().c_str(), 0, 0), 0);
    }
}

// There is no server here. A missing directory reports the same status as a missing socket.
TEST_F(SocketPort, MissingDirectoryRefusesTheOpen)
{
    ::setenv("QVX_DEVICE_DIR", "/nonexistent/qvx-test-dir", 1);
    qvx::port::Refusal why;
    EXPECT_FALSE(qvx::port::open_socket_device("qvx-0", why));
    EXPECT_EQ(why.status, qvx::port::OpenStatus::no_device);
    ::unsetenv("QVX_DEVICE_DIR");
}

// A private directory reached through a symlink is still usable: the
// link is followed once and the directory it leads to is what is checked.
TEST_F(SocketPort, DirectoryThroughASymlinkStillOpens)
{
    DeviceServer server([](int fd) {
        Received r;
        while (receive(fd, r))
            reply(fd, 1, 0, {});
    });
    // The link lies beside the directory, not in it, so the server's clean-up does not reach it
    // and the test unlinks it itself. The variable is set to it after the server's constructor,
    // which sets the real path.
    const std::string link = server.dir() + "-link";
    ASSERT_EQ(::symlink(server.dir().c_str(), link.c_str()), 0);
    ::setenv("QVX_DEVICE_DIR", link.c_str(), 1);
    EXPECT_TRUE(open());
    ::unlink(link.c_str());
}

// The call's deadline cuts every wait of the port: a silent instrument
// costs the time left of the call, not the reply time-out; once it has
// passed nothing waits at all.
TEST_F(SocketPort, CallDeadlineCutsTheReplyWait)
{
    // With a reply time-out of 20 s, a quick return can come from the deadline only.
    qvx::port::set_socket_reply_timeout(std::chrono::seconds(20));
    DeviceServer server([](int fd) {
        Received r;
        receive(fd, r);
        // The server hangs up after 600 ms. The limit of 500 ms below is shorter, so a client that
        // was merely woken by the close would fail the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
    });
    auto dev = open();
    ASSERT_TRUE(dev);
    auto &call = qvx::port::call_state();
    // The reference writes the state the port itself looks at: a deadline 50 ms away and no faults
    // yet.
    call = {qvx::port::Clock::now() + std::chrono::milliseconds(50), 0};
    const std::uint8_t pipe1[4] = {1, 0, 0, 0};
    Bytes buf(16);
    const auto start = qvx::port::Clock::now();
    EXPECT_FALSE(dev->io_control(qvx::port::kBulkRead, pipe1, buf).ok);
    EXPECT_LT(qvx::port::Clock::now() - start, std::chrono::milliseconds(500)) << "waited past the deadline";
    EXPECT_EQ(call.faults, qvx::port::kFaultTimeout);

    qvx::port::Refusal why;
    // The 50 ms have passed by now, so this open has to fail as well.
    EXPECT_FALSE(qvx::port::open_device("qvx-0"));
    // Cleared so that the expired deadline does not cut the calls of later tests.
    call = {};
}

// Only a peer running as this user (or root) is an instrument: a socket
// that another user listens on is refused before a byte is sent.
TEST_F(SocketPort, PeerOfAnotherUserIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer as another user";
    char tmpl[] = "/tmp/qvx-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    ::setenv("QVX_DEVICE_DIR", dir.c_str(), 1);
    // The child writes one byte when it is listening, so the parent does not connect too early.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never returns into the test runner and
    // does not run the parent's destructors.
    if (child == 0) {
        // Bound as root in the private directory, listening as nobody: the
        // peer credentials are taken at listen().
        int l = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/qvx-0", tmpl);
        // The group has to be changed before the user, since the process loses the right to do so
        // once it is no longer root.
        if (::bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::setgid(65534) != 0 ||
            ::setuid(65534) != 0 || ::listen(l, 4) != 0)
            _exit(1);
        char got = 0;
        (void)!::write(ready[1], "r", 1);
        // The connection itself does come about: the client can look at the peer's credentials
        // once it is connected. What must not follow is data.
        int c = ::accept(l, nullptr, nullptr);
        // Anything the library sent would arrive here.
        pollfd p{c, POLLIN, 0};
        // A client that hangs up also ends the poll, but then read returns 0; one byte read is
        // what counts as sent.
        const bool sent = ::poll(&p, 1, 300) > 0 && ::read(c, &got, 1) == 1;
        // The exit status is 0 when nothing came, 1 when the set-up failed and 2 when a byte
        // arrived.
        _exit(sent ? 2 : 0);
    }
    char r = 0;
    ASSERT_EQ(::read(ready[0], &r, 1), 1);
    qvx::port::Refusal why;
    EXPECT_FALSE(qvx::port::open_socket_device("qvx-0", why));
    EXPECT_EQ(why.status, qvx::port::OpenStatus::access);
    EXPECT_NE(why.reason.find("another user (uid 65534"), std::string::npos) << why.reason;
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the library sent a request to a foreign peer";
    ::close(ready[0]);
    ::close(ready[1]);
    ::unsetenv("QVX_DEVICE_DIR");
    fs::remove_all(dir);
}

// Where the directory swap of the test below happens: the rename pairs
// that put the other user's directory in place of ours, and back.
struct DirectorySwap {
    // The first path is the one the library is given; the third is a free name where our directory
    // is parked during the swap.
    std::string mine, theirs, aside;

    // Our directory moves aside first, which frees its name for the other one. A socket already
    // listening inside stays bound through the rename, so both listeners go on working under the
    // new names.
    bool swap_in() const
    {
        return ::rename(mine.c_str(), aside.c_str()) == 0 && ::rename(theirs.c_str(), mine.c_str()) == 0;
    }
    // Undoes the two renames in reverse, so that the name is free again before our directory
    // returns to it.
    bool swap_back() const
    {
        return ::rename(mine.c_str(), theirs.c_str()) == 0 && ::rename(aside.c_str(), mine.c_str()) == 0;
    }
};
// The pause hook below captures nothing, so it reaches the test's paths through this pointer and
// reports back through the flag.
const DirectorySwap *g_swap = nullptr;
bool g_swapped_in_pause = false;

// Connections waiting on a listening socket, taken without blocking.
int take_pending(int listener)
{
    int n = 0;
    // Ends when accept4 fails because the queue is empty, so the listener has to be non-blocking,
    // as listen_at() makes it. Each connection is closed after it has been counted.
    for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ::close(c))
        ++n;
    return n;
}

// Nobody accepts on this socket while the library opens it: a connection completes in the backlog
// and waits there to be counted. On failure the socket is closed and the result is -1.
int listen_at(const std::string &path)
{
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::bind(l, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(l, 8) != 0) {
        ::close(l);
        return -1;
    }
    return l;
}

// The device directory lies in a parent that another user owns, and that
// user swaps it for a directory of its own, with its own socket: before the
// open, or after the open has checked the directory and just before it
// connects. No open may ever reach the other user's socket: the first is
// refused, the second connects to the directory that was checked.
TEST_F(SocketPort, DirectorySwappedByAnotherUserNeverReachesTheirSocket)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as a second user";
    char tmpl[] = "/tmp/qvx-race-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string parent = tmpl;
    const DirectorySwap swap{parent + "/dev", parent + "/theirs", parent + "/aside"};
    ASSERT_EQ(::mkdir(swap.mine.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(swap.theirs.c_str(), 0700), 0);
    // Both sockets are bound before the owners change and before any swap, while each directory
    // has its first name.
    const int ours = listen_at(swap.mine + "/qvx-0");
    const int theirs = listen_at(swap.theirs + "/qvx-0");
    ASSERT_GE(ours, 0);
    ASSERT_GE(theirs, 0);
    // Our own directory is left out, so it keeps the test's user as its owner and the library can
    // tell the two directories apart.
    for (const std::string &p : {parent, swap.theirs, swap.theirs + "/qvx-0"})
        ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0) << p;
    ::setenv("QVX_DEVICE_DIR", swap.mine.c_str(), 1);
    g_swap = &swap;

    using qvx::port::OpenStatus;
    // When the swap happens and how the open has to end.
    struct Case {
        const char *when;
        bool before_the_open;
        OpenStatus status;  // ok: opened, through our directory
    };
    for (const Case &c : {Case{"before the open", true, OpenStatus::access},
                          Case{"between the check and the connect", false, OpenStatus::ok}}) {
        SCOPED_TRACE(c.when);
        g_swapped_in_pause = false;
        if (c.before_the_open) {
            ASSERT_TRUE(swap.swap_in());
        } else {
            // The hook runs inside the open, after the directory has been checked and before the
            // connect.
            qvx::port::set_socket_open_pause([] { g_swapped_in_pause = g_swap->swap_in(); });
        }
        qvx::port::Refusal why;
        // The device is dropped at the end of this statement, but its connection stays in the
        // listener's queue and can still be counted.
        const bool opened = qvx::port::open_socket_device("qvx-0", why) != nullptr;
        // Removed at once, so that no later open runs the swap again.
        qvx::port::set_socket_open_pause(nullptr);
        // Without this the second case would pass even if the hook had never run.
        ASSERT_TRUE(c.before_the_open || g_swapped_in_pause) << "the directory was not swapped";
        // Restored before the checks, so the next round starts from the same layout.
        ASSERT_TRUE(swap.swap_back());
        EXPECT_EQ(take_pending(theirs), 0) << "an open reached the other user's socket";
        EXPECT_EQ(why.status, c.status) << why.reason;
        EXPECT_EQ(opened, c.status == OpenStatus::ok);
        // An open that succeeded has to show as exactly one connection at our socket, a refused
        // one as none.
        EXPECT_EQ(take_pending(ours), opened ? 1 : 0);
    }

    // It points to a local of this test, so it must not outlive it.
    g_swap = nullptr;
    ::close(ours);
    ::close(theirs);
    ::unsetenv("QVX_DEVICE_DIR");
    fs::remove_all(parent);
}

}  // namespace
