// qvx-sim as a process: its device directory and sockets, a round trip of
// every I/O control kind over the socket protocol, refusal of broken
// framing without harm to the server, several instruments, clean stops,
// and the state file (round trip, and kill -9 at any moment).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "instrument.h"
#include "sockproto/fd_io.h"
#include "sockproto/sockproto.h"
#include "../support/sim_process.h"
#include "../support/temp_dir.h"
#include "state_file.h"

namespace {

namespace fs = std::filesystem;
namespace qs = qvx::sim;
namespace sp = qvx::sockproto;
using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;
using Sim = simtest::SimProcess;
using simtest::raw_options;

// Input of a bulk call, four bytes long: the form starting with 0 accompanies bulk writes, the one
// starting with 1 bulk reads. The payload or the room for it travels separately, as the output
// part of the frame.
const Bytes kPipeOut{0, 0, 0, 0};
const Bytes kPipeIn{1, 0, 0, 0};

// Builds the ten-byte input of a vendor request. Direction 1 is device to host and 0 is host to
// device. The value goes in low byte first, so 0x0102 is stored as 0x02, 0x01 at offsets 6 and 7.
// The data length is not in here; the server learns it from the frame header.
Bytes control(std::uint8_t direction, std::uint8_t request, std::uint16_t value)
{
    return {direction, 2, 0, 0, request, 0, std::uint8_t(value), std::uint8_t(value >> 8), 0, 0};
}

// A decoded answer. A refusal is a Reply too, with ok = 0, whereas a lost connection gives no
// Reply at all. For a write, transferred counts the bytes taken while data stays empty: the
// ten-byte mode request below gives transferred 10 and no data.
struct Reply {
    std::uint32_t ok = 0, transferred = 0;
    Bytes data;
};

// One connection, speaking the socket protocol from the host's end.
class Client {
public:
    // Failure does not throw: fd_ goes back to -1 and connected() tells the caller. The path has
    // to fit sun_path; the zeroed struct and the size minus one keep it terminated.
    explicit Client(const std::string &path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (::connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~Client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // The destructor closes fd_, so a copy would close the same descriptor twice, and by then the
    // number might belong to another connection. Lists of clients therefore hold unique_ptr.
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Sends the bytes as they are, without checking them, which is what lets the framing tests
    // send headers with no body. A server that stops reading fails the call after five seconds
    // instead of hanging the test.
    bool send_raw(const Bytes &bytes)
    {
        return qvx::fdio::write_full(fd_, bytes.data(), bytes.size(), Clock::now() + std::chrono::seconds(5));
    }
    // Puts one frame together: header, input, then the output buffer. The output bytes are sent
    // for reads as well, where they are just zeros marking the room for the answer. It does not
    // wait for the reply, so several requests can be queued before the first receive().
    bool send(std::uint32_t code, const Bytes &in, const Bytes &out)
    {
        auto h = sp::encode(sp::Request{code, std::uint32_t(in.size()), std::uint32_t(out.size())});
        Bytes frame(h.begin(), h.end());
        frame.insert(frame.end(), in.begin(), in.end());
        frame.insert(frame.end(), out.begin(), out.end());
        return send_raw(frame);
    }
    // Reads the next reply on the connection. out_len has to be the output size of the request
    // being answered, because the header is checked against it. An empty result means timeout,
    // closed connection or a bad header. After one of these the stream position is unknown, so the
    // client should not be used further.
    std::optional<Reply> receive(std::uint32_t out_len)
    {
        // One deadline covers header and data together, so a reply that trickles in cannot stretch
        // the wait to twice five seconds.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        sp::Header h{};
        if (!qvx::fdio::read_full(fd_, h.data(), h.size(), deadline))
            return std::nullopt;
        auto r = sp::decode_reply(h, out_len);
        if (!r)
            return std::nullopt;
        Reply out{r->ok, r->transferred, Bytes(r->n)};
        if (!qvx::fdio::read_full(fd_, out.data.data(), out.data.size(), deadline))
            return std::nullopt;
        return out;
    }
    // Sends one request and takes the next reply as its answer. With earlier replies still unread
    // it would pick up the oldest of those, so pipelining tests use send() and receive() directly.
    std::optional<Reply> call(std::uint32_t code, const Bytes &in, const Bytes &out)
    {
        if (!send(code, in, out))
            return std::nullopt;
        return receive(std::uint32_t(out.size()));
    }
    std::optional<Reply> vendor_in(std::uint8_t request, std::uint16_t value, std::uint32_t length)
    {
        return call(qs::kIoVendorRequest, control(1, request, value), Bytes(length, 0));
    }
    std::optional<Reply> vendor_out(std::uint8_t request, std::uint16_t value, const Bytes &data)
    {
        return call(qs::kIoVendorRequest, control(0, request, value), data);
    }
    // True when the server closes the connection (within a few seconds).
    bool closed_by_peer()
    {
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        std::uint8_t b;
        while (Clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waiting in slices of 100 ms gets back to the deadline check regularly; a poll
            // interrupted by a signal is simply tried again.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            // Reads and drops what is still queued, since the end of the stream shows up only
            // after the remaining bytes are consumed.
            const ssize_t n = ::recv(fd_, &b, 1, 0);
            // A Unix socket reports ECONNRESET instead of a plain end when the peer closed with
            // unread bytes in its queue, as can happen when it rejects a frame early. Both count
            // as closed.
            if (n == 0 || (n < 0 && errno == ECONNRESET))
                return true;
            if (n < 0)
                return false;
        }
        return false;
    }

private:
    int fd_ = -1;
};

// Gives each test a temporary directory of its own; the tests start their simulators themselves,
// because the options differ.
class SimServer : public ::testing::Test {
protected:
    // With an empty root, dir would become "/dev", the system's real device directory. A fatal
    // failure in SetUp keeps the test body from running against it.
    void SetUp() override { ASSERT_FALSE(root.empty()); }

    // The instrument answers a status request on a fresh connection.
    static void expect_alive(const std::string &path)
    {
        // A new connection checks accepting as well as answering. The ASSERT macros leave just
        // this helper, so a failure here is recorded while the calling test continues.
        Client c(path);
        ASSERT_TRUE(c.connected());
        auto r = c.vendor_in(qs::kReqStatus, 0, 10);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->ok, 1u);
        EXPECT_EQ(r->data.size(), 10u);
    }

    // Members are initialised in the order of declaration, so tmp has to stay ahead of root, and
    // root ahead of dir.
    simtest::TempDir tmp{"qvx-sim-test"};
    const std::string root = tmp.path();
    const std::string dir = root + "/dev";
};

TEST_F(SimServer, CreatesPrivateDirectoryAndSocketAndRemovesItOnStop)
{
    // None of these levels exists in the first round, so the simulator has to create them. The
    // second round finds the directory present and the socket gone, and has to start just the
    // same.
    const std::string nested = dir + "/a/b";
    for (int sig : {SIGTERM, SIGINT}) {
        Sim sim;
        ASSERT_TRUE(sim.start(raw_options({"--dir", nested, "--index", "2"})));
        ASSERT_EQ(sim.paths().size(), 1u);
        EXPECT_EQ(sim.paths()[0], nested + "/qvx-2");
        struct stat st {};
        ASSERT_EQ(::stat(nested.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // lstat looks at the entry itself, so a symbolic link leading to a socket would not pass.
        ASSERT_EQ(::lstat(sim.paths()[0].c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        expect_alive(sim.paths()[0]);
        EXPECT_EQ(sim.stop(sig), 0);
        EXPECT_FALSE(fs::exists(fs::symlink_status(sim.paths()[0])));
    }
}

TEST_F(SimServer, RefusesAnUnsafeDirectory)
{
    // The mode is widened in a separate step because mkdir applies the umask, which would usually
    // strip the write bits for others.
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ::chmod(dir.c_str(), 0777);
    Sim sim;
    EXPECT_FALSE(sim.start(raw_options({"--dir", dir})));
    // Status 1 is a refusal at startup; bad options give 2, as the CommandLine test checks.
    EXPECT_EQ(sim.exit_status(), 1);
    EXPECT_FALSE(fs::exists(dir + "/qvx-0"));
}

TEST_F(SimServer, ReplacesAStaleSocketButNotALiveServer)
{
    Sim first;
    ASSERT_TRUE(first.start(raw_options({"--dir", dir})));
    Sim second;
    EXPECT_FALSE(second.start(raw_options({"--dir", dir})));  // the socket is served
    EXPECT_EQ(second.exit_status(), 1);
    // Connecting by path also shows that the refused second server did not remove or replace the
    // first one's socket.
    expect_alive(first.paths()[0]);

    // A process ended by a signal is reported as the negative signal number. SIGKILL cannot be
    // caught, so no cleanup runs and the socket file stays for the third server to deal with.
    EXPECT_EQ(first.stop(SIGKILL), -SIGKILL);  // leaves its socket behind
    ASSERT_TRUE(fs::exists(fs::symlink_status(first.paths()[0])));
    Sim third;
    ASSERT_TRUE(third.start(raw_options({"--dir", dir})));
    expect_alive(third.paths()[0]);
}

TEST_F(SimServer, RoundTripOfEveryIoControlKind)
{
    for (bool full_speed : {false, true}) {
        SCOPED_TRACE(full_speed ? "full speed" : "high speed");
        Sim sim;
        std::vector<std::string> args{"--dir", dir, "--ch1", "sine:1k:2", "--ch2", "dc:0.5"};
        if (full_speed)
            args.push_back("--full-speed");
        ASSERT_TRUE(sim.start(raw_options(args)));
        Client c(sim.paths()[0]);
        ASSERT_TRUE(c.connected());
        const std::uint32_t packet = full_speed ? 64 : 512;

        // vendor request, device to host
        auto status = c.vendor_in(qs::kReqStatus, 0, 10);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->ok, 1u);
        ASSERT_EQ(status->data.size(), 10u);
        EXPECT_EQ(status->data[0], full_speed ? 0 : 1);
        // vendor request, host to device
        auto mode = c.vendor_out(qs::kReqMode, 0, {0x0F, 3, 3, 3, 0, 0, 0, 0, 0, 0});
        ASSERT_TRUE(mode);
        EXPECT_EQ(mode->ok, 1u);
        EXPECT_EQ(mode->transferred, 10u);
        EXPECT_TRUE(mode->data.empty());
        // bulk write
        auto start = c.call(qs::kIoBulkWrite, kPipeOut, {qs::kCmdCaptureStart, 0});
        ASSERT_TRUE(start);
        EXPECT_EQ(start->ok, 1u);
        EXPECT_EQ(start->transferred, 2u);
        auto force = c.call(qs::kIoBulkWrite, kPipeOut, {qs::kCmdForceTrigger, 0});
        ASSERT_TRUE(force && force->ok);
        // bulk read: the capture-state packet (on a connection of its own,
        // as the library reads it)
        ASSERT_TRUE(c.call(qs::kIoBulkWrite, kPipeOut, {qs::kCmdCaptureState, 0}));
        // The state command went out on c and its answer is fetched here, so a pending answer
        // belongs to the instrument and not to the connection that asked for it.
        Client reader(sim.paths()[0]);
        auto state = reader.call(qs::kIoBulkRead, kPipeIn, Bytes(packet, 0));
        ASSERT_TRUE(state);
        EXPECT_EQ(state->ok, 1u);
        ASSERT_EQ(state->data.size(), packet);
        EXPECT_TRUE(state->data[0] == 1 || state->data[0] == 2);
        // the whole sample memory, packet by packet
        ASSERT_TRUE(c.call(qs::kIoBulkWrite, kPipeOut, {qs::kCmdChannelData, 0}));
        std::size_t total = 0;
        int ch2_at_dc = 0;
        // The 20480 bytes take 40 reads of 512 bytes at high speed, or 320 reads of 64 bytes at
        // full speed.
        for (std::uint32_t k = 0; k < 20480 / packet; ++k) {
            auto r = reader.call(qs::kIoBulkRead, kPipeIn, Bytes(packet, 0));
            ASSERT_TRUE(r && r->ok);
            ASSERT_EQ(r->data.size(), packet);
            total += r->data.size();
            // Samples of the two channels alternate, with CH2 at the even offsets. At 1 V/div, 0.5
            // V lies 16 counts above the middle of 127, so values from 140 to 146 count as a
            // match.
            for (std::size_t i = 0; i < r->data.size(); i += 2)
                ch2_at_dc += std::abs(int(r->data[i]) - (127 + 16)) <= 3;  // 0.5 V at 1 V/div
        }
        EXPECT_EQ(total, 20480u);
        // Half of 20480: each CH2 sample must match. Swapped channels would put the CH1 sine at
        // the even offsets and miss this count.
        EXPECT_EQ(ch2_at_dc, 10240);
        // nothing left: refused, the connection stays usable
        auto empty = reader.call(qs::kIoBulkRead, kPipeIn, Bytes(packet, 0));
        // Having a reply at all is the point here: a closed connection would give an empty
        // optional instead of ok = 0.
        ASSERT_TRUE(empty);
        EXPECT_EQ(empty->ok, 0u);
        EXPECT_TRUE(empty->data.empty());
        EXPECT_TRUE(reader.vendor_in(qs::kReqStatus, 0, 10));
    }
}

TEST_F(SimServer, BrokenFramingClosesTheConnectionOnly)
{
    Sim sim;
    ASSERT_TRUE(sim.start(raw_options({"--dir", dir})));
    const std::string path = sim.paths()[0];
    // The first two cases exceed one limit by a single byte and keep the other length acceptable,
    // so each limit is tested alone.
    struct Case {
        const char *what;
        std::uint32_t in_len, out_len;
    } oversize[] = {
        {"input over 4096", 4097, 0}, {"output over 1 MiB", 10, (1u << 20) + 1}, {"both huge", 0xFFFFFFFF, 0xFFFFFFFF}};
    for (const auto &c : oversize) {
        SCOPED_TRACE(c.what);
        Client client(path);
        auto h = sp::encode(sp::Request{qs::kIoVendorRequest, c.in_len, c.out_len});
        // Only the header is sent. The server has to decide from the lengths; if it waited for the
        // body, closed_by_peer() would run into its deadline.
        ASSERT_TRUE(client.send_raw(Bytes(h.begin(), h.end())));
        EXPECT_TRUE(client.closed_by_peer());
        expect_alive(path);
    }
    {
        // Garbage that happens to decode as small lengths waits for its
        // bytes; dropping the connection half-way harms nothing.
        Client client(path);
        // Read as a header, this announces 5 input and 7 output bytes, of which 3 arrive before
        // the block ends and the client closes.
        ASSERT_TRUE(client.send_raw({0xDE, 0xAD, 0xBE, 0xEF, 5, 0, 0, 0, 7, 0, 0, 0, 1, 2, 3}));
    }
    expect_alive(path);
    {
        // Within the limits but meaningless: refused with ok = 0, and the
        // same connection goes on.
        Client client(path);
        auto r = client.call(0x12345678, {1, 2, 3}, Bytes(16, 0xAA));
        ASSERT_TRUE(r);
        EXPECT_EQ(r->ok, 0u);
        EXPECT_TRUE(r->data.empty());
        // A known code with an input of two bytes instead of the ten that control() builds.
        auto bad = client.call(qs::kIoVendorRequest, {9, 9}, Bytes(10));
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->ok, 0u);
        // Exactly 1048576 output bytes, the largest size accepted; the oversize case above is one
        // byte more.
        auto big = client.call(qs::kIoBulkWrite, kPipeOut, Bytes(1u << 20, 0x07));  // a 1 MiB gain command
        ASSERT_TRUE(big);
        EXPECT_EQ(big->ok, 1u);
        auto status = client.vendor_in(qs::kReqStatus, 0, 10);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->ok, 1u);
    }
    {
        // Pipelined requests are answered in order.
        Client client(path);
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(
                client.send(qs::kIoVendorRequest, control(1, qs::kReqStoredRecord, qs::kRecordIdentity), Bytes(1)));
        for (int i = 0; i < 20; ++i) {
            auto r = client.receive(1);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->ok, 1u);
            // The identity of an instrument starts out as its index, here 0.
            EXPECT_EQ(r->data, Bytes{0});
        }
    }
    {
        // More connections than the server takes at once.
        std::vector<std::unique_ptr<Client>> many;
        // Whether each of these connects is left open on purpose; what counts is that the server
        // still answers after they are dropped together.
        for (int i = 0; i < 150; ++i)
            many.push_back(std::make_unique<Client>(path));
        many.clear();
    }
    expect_alive(path);
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(SimServer, ServesSeveralInstruments)
{
    Sim sim;
    // Options after an --index apply to that instrument, so the position of --full-speed in the
    // list matters.
    ASSERT_TRUE(sim.start(raw_options({"--dir", dir, "--index", "1", "--full-speed", "--index", "3"}, 2)));
    ASSERT_EQ(sim.paths().size(), 2u);
    EXPECT_EQ(sim.paths()[0], dir + "/qvx-1");
    EXPECT_EQ(sim.paths()[1], dir + "/qvx-3");
    const int expect_identity[2] = {1, 3};
    const int expect_speed[2] = {0, 1};  // --full-speed applied to instrument 1 only
    for (int i = 0; i < 2; ++i) {
        Client c(sim.paths()[std::size_t(i)]);
        auto id = c.vendor_in(qs::kReqStoredRecord, qs::kRecordIdentity, 1);
        ASSERT_TRUE(id && id->ok);
        EXPECT_EQ(id->data, Bytes{std::uint8_t(expect_identity[i])});
        auto status = c.vendor_in(qs::kReqStatus, 0, 10);
        ASSERT_TRUE(status && status->ok);
        EXPECT_EQ(status->data[0], expect_speed[i]);
    }
    EXPECT_EQ(sim.stop(), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/qvx-1")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir + "/qvx-3")));

    Sim counted;
    // Without --index, --count numbers the instruments from 0, so the fourth is qvx-3.
    ASSERT_TRUE(counted.start(raw_options({"--dir", dir, "--count", "4"}, 4)));
    EXPECT_EQ(counted.paths()[3], dir + "/qvx-3");
}

// Idle connections, however many, never lock a working client out: the
// longest idle one makes room when the table is full.
TEST_F(SimServer, IdleConnectionsDoNotLockAClientOut)
{
    Sim sim;
    ASSERT_TRUE(sim.start(raw_options({"--dir", dir, "--index", "0"}, 1)));
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<Client>(sim.paths()[0]));
        // A Unix stream connect succeeds once it is queued, before the server accepts it. The
        // status request below is what shows that the last connection was really taken up.
        ASSERT_TRUE(idle.back()->connected());
    }
    // The last idle ones were all accepted: the oldest made room for them.
    auto late = idle.back()->vendor_in(qs::kReqStatus, 0, 10);
    ASSERT_TRUE(late && late->ok);
    expect_alive(sim.paths()[0]);
    EXPECT_TRUE(idle.front()->closed_by_peer()) << "the longest idle connection was kept";
    EXPECT_EQ(sim.stop(), 0);
}

// The process id of the server behind a socket.
pid_t server_pid(const std::string &path)
{
    // SO_PEERCRED on a connected client socket yields the credentials of the process that listens
    // on the path. If connecting or the query fails, the result is -1.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                    ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0;
    ::close(fd);
    return ok ? peer.pid : -1;
}

// A state write beyond the file size limit (or the disk's room) is a
// refused write: the simulator keeps serving with the last state on disk
// and leaves no temporary file.
TEST_F(SimServer, StateWriteBeyondTheFileSizeLimitIsRefused)
{
    const std::string state = root + "/state";
    Sim sim;
    ASSERT_TRUE(sim.start(raw_options({"--dir", dir, "--state", state})));
    std::string before, why;
    bool missing = false;
    ASSERT_TRUE(qs::read_file(state, before, missing, why)) << why;
    const pid_t pid = server_pid(sim.paths()[0]);
    // A pid of 0 would make prlimit limit the test process itself.
    ASSERT_GT(pid, 0);
    // The limit is set from outside after startup, so the first state file could still be written.
    // A header line such as "qvx-sim-state 1" fills these 16 bytes with its newline, leaving no
    // room for a record. By default, writing past the limit raises SIGXFSZ, which ends the
    // process; a reply therefore shows that the simulator survived.
    const rlimit tiny{16, 16};
    ASSERT_EQ(::prlimit(pid, RLIMIT_FSIZE, &tiny, nullptr), 0) << std::strerror(errno);
    {
        Client c(sim.paths()[0]);
        auto r = c.vendor_out(qs::kReqStoredRecord, qs::kRecordLevels, Bytes(72, 0x33));
        ASSERT_TRUE(r.has_value()) << "the simulator died writing its state";
        EXPECT_EQ(r->ok, 0u) << "a write that did not reach the disk was acknowledged";
    }
    expect_alive(sim.paths()[0]);
    std::string after;
    ASSERT_TRUE(qs::read_file(state, after, missing, why)) << why;
    EXPECT_EQ(after, before);
    for (const auto &e : fs::directory_iterator(root))
        EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
    EXPECT_EQ(sim.stop(), 0);
}

TEST_F(SimServer, StateFileRoundTrip)
{
    const std::string state = root + "/state";
    // The pattern i * 7 + 1 modulo 256 gives 72 different bytes (1, 8, 15 and so on, ending in
    // 242), so a shifted, swapped or cut record is noticed.
    Bytes levels(72);
    for (std::size_t i = 0; i < levels.size(); ++i)
        levels[i] = std::uint8_t(i * 7 + 1);
    {
        Sim sim;
        ASSERT_TRUE(sim.start(raw_options({"--dir", dir, "--state", state})));
        ASSERT_TRUE(fs::exists(state));  // written with the factory records at once
        Client c(sim.paths()[0]);
        auto r = c.vendor_out(qs::kReqStoredRecord, qs::kRecordLevels, levels);
        ASSERT_TRUE(r && r->ok);
        r = c.vendor_out(qs::kReqStoredRecord, qs::kRecordCalibration, {12});
        ASSERT_TRUE(r && r->ok);
        r = c.vendor_out(qs::kReqStoredRecord, qs::kRecordIdentity, {0x5A});
        ASSERT_TRUE(r && r->ok);
        EXPECT_EQ(sim.stop(), 0);
    }
    std::string text, why;
    bool missing = false;
    ASSERT_TRUE(qs::read_file(state, text, missing, why)) << why;
    qs::RecordMap records;
    ASSERT_TRUE(qs::parse_state(text, records, why)) << why;
    // Checked first because operator[] on the map would insert an empty entry and hide that the
    // instrument is absent.
    ASSERT_TRUE(records.count(0));
    EXPECT_EQ(records[0].levels, levels);
    EXPECT_EQ(records[0].calibration, 12);
    EXPECT_EQ(records[0].identity, 0x5A);

    // A new process has none of the earlier values in memory, so what it returns must have come
    // from the file.
    Sim again;
    ASSERT_TRUE(again.start(raw_options({"--dir", dir, "--state", state})));
    Client c(again.paths()[0]);
    auto l = c.vendor_in(qs::kReqStoredRecord, qs::kRecordLevels, 72);
    ASSERT_TRUE(l && l->ok);
    EXPECT_EQ(l->data, levels);
    auto cal = c.vendor_in(qs::kReqStoredRecord, qs::kRecordCalibration, 1);
    ASSERT_TRUE(cal && cal->ok);
    EXPECT_EQ(cal->data, Bytes{12});
    auto id = c.vendor_in(qs::kReqStoredRecord, qs::kRecordIdentity, 1);
    ASSERT_TRUE(id && id->ok);
    EXPECT_EQ(id->data, Bytes{0x5A});
}

TEST_F(SimServer, RefusesAStateFileItCannotRead)
{
    const std::string state = root + "/state";
    std::string why;
    ASSERT_TRUE(qs::write_file_atomically(state, "qvx-sim-state 1\ninstrument 0 identity zz\n", why));
    Sim sim;
    EXPECT_FALSE(sim.start(raw_options({"--dir", dir, "--state", state})));
    EXPECT_EQ(sim.exit_status(), 1);
}

TEST_F(SimServer, KillAtAnyMomentLeavesAWholeStateFile)
{
    const std::string state = root + "/state";
    // A fixed seed makes the number of acknowledgements awaited in each round the same on every
    // run; where the kill lands in the server's work still varies.
    std::uint64_t x = 99;
    int last_acknowledged = -1;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Sim sim;
        ASSERT_TRUE(sim.start(raw_options({"--dir", dir, "--state", state})));
        // Checked after the start, since a kill during a write can leave a temporary file that the
        // next start has to clear away.
        for (const auto &e : fs::directory_iterator(root))  // no leftovers of the killed writer
            EXPECT_EQ(e.path().filename().string().find("state.tmp."), std::string::npos) << e.path();
        if (last_acknowledged >= 0) {
            // What was acknowledged before the kill is what the file holds now.
            Client c(sim.paths()[0]);
            auto id = c.vendor_in(qs::kReqStoredRecord, qs::kRecordIdentity, 1);
            ASSERT_TRUE(id && id->ok);
            // At least, not equal: the server may have stored further writes whose replies were
            // never read before the kill.
            EXPECT_GE(int(id->data[0]), last_acknowledged);
        }
        Client c(sim.paths()[0]);
        constexpr int kWrites = 25;
        // Values keep rising across rounds, so a larger one is a later one. The last is 4 * 25 +
        // 24 = 124, which fits a byte; more rounds or writes must keep it at 255 or below.
        const int base = round * kWrites;
        for (int i = 0; i < kWrites; ++i) {
            Bytes levels(72, std::uint8_t(base + i));
            ASSERT_TRUE(c.send(qs::kIoVendorRequest, control(0, qs::kReqStoredRecord, qs::kRecordLevels), levels));
            ASSERT_TRUE(c.send(qs::kIoVendorRequest, control(0, qs::kReqStoredRecord, qs::kRecordIdentity),
                               {std::uint8_t(base + i)}));
        }
        // Wait for a varying number of acknowledgements, then kill while
        // the rest are being written.
        x = qs::mix64(x);
        // Ranges from 0 to 49 out of 50 replies, so at least one is still unread when the kill
        // comes.
        const int wait_for = int(x % (2 * kWrites));
        for (int k = 0; k < wait_for; ++k) {
            // Replies alternate as the requests did: even k answers a levels write, odd k an
            // identity write. In round 1, k = 7 acknowledges identity 25 + 3 = 28.
            auto r = c.receive(k % 2 == 0 ? 72 : 1);
            ASSERT_TRUE(r && r->ok);
            if (k % 2 == 1)
                last_acknowledged = base + k / 2;
        }
        EXPECT_EQ(sim.stop(SIGKILL), -SIGKILL);

        std::string text, why;
        bool missing = false;
        ASSERT_TRUE(qs::read_file(state, text, missing, why)) << why;
        ASSERT_FALSE(missing);
        qs::RecordMap records;
        ASSERT_TRUE(qs::parse_state(text, records, why)) << why << "\n" << text;
        ASSERT_TRUE(records.count(0));
        // Levels are written before the identity of the same number, so a kill between the two
        // leaves levels one step ahead. The two records are therefore not compared with each
        // other.
        const qs::Records &r = records[0];
        ASSERT_EQ(r.levels.size(), 72u);
        // Every level byte from one and the same write.
        for (std::uint8_t b : r.levels)
            EXPECT_EQ(b, r.levels[0]);
        // If fewer than two replies were awaited in this round, the value from an earlier round
        // still applies, as stored records must survive the restart.
        if (last_acknowledged >= 0) {
            EXPECT_GE(int(r.identity), last_acknowledged);
        }
    }
}

TEST_F(SimServer, CommandLine)
{
    {
        Sim sim;
        // start() reports failure because no instrument is served, although the process itself
        // ends with status 0.
        EXPECT_FALSE(sim.start(raw_options({"--help"})));
        EXPECT_EQ(sim.exit_status(), 0);
        ASSERT_FALSE(sim.other_output().empty());
        // rfind with position 0 tests whether the line begins with the text.
        EXPECT_EQ(sim.other_output()[0].rfind("usage: qvx-sim", 0), 0u);
    }
    // Among these are an index beyond the highest one, 3, a sine without its third field, an index
    // given twice and an option lacking its value.
    for (std::vector<std::string> bad : {std::vector<std::string>{"--index", "4"},
                                         {"--ch1", "sine:1k"},
                                         {"--bogus"},
                                         {"--speed", "0"},
                                         {"--index", "0", "--index", "0"},
                                         {"--dir"}}) {
        Sim sim;
        EXPECT_FALSE(sim.start(raw_options(bad)));
        EXPECT_EQ(sim.exit_status(), 2) << bad[0];
    }
}

}  // namespace
