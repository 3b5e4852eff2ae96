// The libusb backend of the device port against an instrument emulated by
// umockdev: the three I/O controls on the wire, stalls, time-outs, the
// instrument vanishing during a readback, and the reasons an open fails.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "link/device_link.h"
#include "port/device_port.h"
#include "port/open_error.h"
#include "port/usb_port.h"
#include "quarvex.h"
#include "quarvex_port.h"
#include "usb_bench.h"

namespace {

using namespace std::chrono_literals;
using qvx::test::Bytes;
using qvx::test::UsbBench;
namespace port = qvx::port;

// One testbed per process: libusb's context outlives a test, and so should
// the /sys and /dev it first saw.
UsbBench *g_bench = nullptr;

class BenchEnvironment : public ::testing::Environment {
public:
    void SetUp() override { g_bench = new UsbBench; }
    void TearDown() override
    {
        delete g_bench;
        g_bench = nullptr;
    }
};

[[maybe_unused]] const auto *const g_environment = ::testing::AddGlobalTestEnvironment(new BenchEnvironment);

constexpr std::uint8_t kPipeOut[4] = {0, 0, 0, 0};
constexpr std::uint8_t kPipeIn[4] = {1, 0, 0, 0};

// The 10-byte control record: direction, type 2 (vendor), recipient 0
// (device), reserved, request, padding, value LE, index LE.
Bytes control_record(std::uint8_t direction, std::uint8_t request, std::uint16_t value)
{
    return {direction, 2, 0, 0, request, 0, std::uint8_t(value), std::uint8_t(value >> 8), 0, 0};
}

Bytes pattern(std::size_t n, std::uint8_t seed)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = std::uint8_t(seed + 7 * i);
    return b;
}

class UsbPort : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(g_bench, nullptr);
        ASSERT_TRUE(g_bench->ready()) << g_bench->error();
        g_bench->reset();
        // Generous bounds: no transfer here should come near them.
        port::set_usb_timeouts({1000ms, 1000ms});
    }
    void TearDown() override { port::set_usb_timeouts({}); }

    std::unique_ptr<port::Device> open()
    {
        auto device = port::open_device("qvx-0");
        EXPECT_TRUE(device) << port::last_open_error();
        return device;
    }

    UsbBench &bench() { return *g_bench; }
};

TEST_F(UsbPort, OpensThroughTheUdevLinkAndClaimsInterfaceZero)
{
    auto device = open();
    ASSERT_TRUE(device);
    EXPECT_EQ(port::last_open_error(), "");
    ASSERT_EQ(bench().claimed_interfaces(), std::vector<unsigned>{0});
    EXPECT_TRUE(bench().unknown_ioctls().empty());
}

struct VendorCase {
    const char *name;
    std::uint8_t direction;
    std::uint8_t request;
    std::uint16_t value;
    Bytes data;  // host to device: the data stage; device to host: the model's reply
    std::size_t length;
    std::uint8_t wire_type;  // bmRequestType the instrument must see
};

class UsbVendorRequest : public UsbPort, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(UsbVendorRequest, BecomesOneVendorControlTransfer)
{
    const VendorCase &c = GetParam();
    auto device = open();
    ASSERT_TRUE(device);
    Bytes buffer(c.length, 0xEE);
    if (c.direction == 0)
        std::copy(c.data.begin(), c.data.end(), buffer.begin());
    else
        bench().set_reply(c.request, c.data);

    const port::IoResult r =
        device->io_control(port::kVendorRequest, control_record(c.direction, c.request, c.value), buffer);
    ASSERT_TRUE(r.ok);

    const auto seen = bench().vendor_requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].request_type, c.wire_type);
    EXPECT_EQ(seen[0].request, c.request);
    EXPECT_EQ(seen[0].value, c.value);
    EXPECT_EQ(seen[0].index, 0);
    EXPECT_EQ(seen[0].length, c.length);
    if (c.direction == 0) {
        EXPECT_EQ(seen[0].data, Bytes(buffer.begin(), buffer.end()));
        EXPECT_EQ(r.transferred, c.length);
    } else {
        // The reply lands at the start; the rest of the buffer stays as it was.
        EXPECT_EQ(r.transferred, c.data.size());
        Bytes expected(c.length, 0xEE);
        std::copy(c.data.begin(), c.data.end(), expected.begin());
        EXPECT_EQ(buffer, expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    BothDirections, UsbVendorRequest,
    ::testing::Values(VendorCase{"ModeRequestToDevice", 0, 0xB3, 0, {0x0F, 3, 3, 3, 0, 0, 0, 0, 0, 0}, 10, 0x40},
                      VendorCase{"OffsetRequestWithValue", 0, 0xB4, 0x1234, {1, 2, 3, 4, 5, 6}, 6, 0x40},
                      VendorCase{"StatusRequestToHost", 1, 0xB2, 0, {0x01, 0xAA, 0x55}, 10, 0xC0},
                      VendorCase{"StoredRecordWithValue", 1, 0xA2, 0x0060, {0x07}, 1, 0xC0},
                      VendorCase{"EmptyReply", 1, 0xA2, 0x0008, {}, 10, 0xC0}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbPort, BulkWriteGoesToTheFirstBulkOutEndpoint)
{
    auto device = open();
    ASSERT_TRUE(device);
    Bytes command = pattern(12, 0x01);
    const port::IoResult r = device->io_control(port::kBulkWrite, kPipeOut, command);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.transferred, 12u);
    const auto seen = bench().bulk_transfers();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].endpoint, qvx::test::kBulkOut);
    EXPECT_EQ(seen[0].data, command);
}

TEST_F(UsbPort, BulkReadComesFromTheFirstBulkInEndpoint)
{
    auto device = open();
    ASSERT_TRUE(device);
    const Bytes full = pattern(512, 0x10);
    bench().queue_bulk_in(full);
    bench().queue_bulk_in({0xA1, 0xA2, 0xA3});

    Bytes buffer(512, 0);
    port::IoResult r = device->io_control(port::kBulkRead, kPipeIn, buffer);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.transferred, 512u);
    EXPECT_EQ(buffer, full);

    // A short packet fills the start of the buffer and leaves the rest.
    Bytes small(64, 0xEE);
    r = device->io_control(port::kBulkRead, kPipeIn, small);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.transferred, 3u);
    Bytes expected(64, 0xEE);
    expected[0] = 0xA1, expected[1] = 0xA2, expected[2] = 0xA3;
    EXPECT_EQ(small, expected);

    const auto seen = bench().bulk_transfers();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].endpoint, qvx::test::kBulkIn);
    EXPECT_EQ(seen[0].requested, 512);
    EXPECT_EQ(seen[1].endpoint, qvx::test::kBulkIn);
    EXPECT_EQ(seen[1].requested, 64);
}

struct MalformedCase {
    const char *name;
    std::uint32_t code;
    Bytes in;
    std::size_t out_length;
};

class UsbMalformed : public UsbPort, public ::testing::WithParamInterface<MalformedCase> {};

// Requests the instrument's driver would not send never reach the wire.
TEST_P(UsbMalformed, FailsWithoutATransfer)
{
    const MalformedCase &c = GetParam();
    auto device = open();
    ASSERT_TRUE(device);
    Bytes out(c.out_length, 0);
    EXPECT_FALSE(device->io_control(c.code, c.in, out).ok);
    EXPECT_EQ(bench().submitted_urbs(), 0);
    // The handle still works.
    Bytes status(10, 0);
    EXPECT_TRUE(device->io_control(port::kVendorRequest, control_record(1, 0xB2, 0), status).ok);
}

INSTANTIATE_TEST_SUITE_P(
    Refused, UsbMalformed,
    ::testing::Values(MalformedCase{"ShortControlRecord", port::kVendorRequest, {1, 2, 0, 0, 0xB2, 0, 0, 0, 0}, 10},
                      MalformedCase{"DirectionTwo", port::kVendorRequest, {2, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0}, 10},
                      MalformedCase{"StandardRequest", port::kVendorRequest, {0, 0, 0, 0, 9, 0, 1, 0, 0, 0}, 0},
                      MalformedCase{"InterfaceRecipient", port::kVendorRequest, {1, 2, 1, 0, 0xB2, 0, 0, 0, 0, 0}, 10},
                      MalformedCase{"DataStageOver64K", port::kVendorRequest, {0, 2, 0, 0, 0xB3, 0, 0, 0, 0, 0}, 65536},
                      MalformedCase{"BulkWriteOnPipe1", port::kBulkWrite, {1, 0, 0, 0}, 2},
                      MalformedCase{"BulkReadOnPipe0", port::kBulkRead, {0, 0, 0, 0}, 64},
                      MalformedCase{"ShortPipeSelector", port::kBulkRead, {1, 0, 0}, 64},
                      MalformedCase{"UnknownCode", 0x222000, {0, 0, 0, 0}, 4}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UsbPort, StalledVendorRequestFailsAndTheNextOneWorks)
{
    auto device = open();
    ASSERT_TRUE(device);
    bench().stall_request(0xA2);
    bench().set_reply(0xB2, {0x01});
    Bytes buffer(10, 0);
    EXPECT_FALSE(device->io_control(port::kVendorRequest, control_record(1, 0xA2, 0x60), buffer).ok);
    EXPECT_TRUE(device->io_control(port::kVendorRequest, control_record(1, 0xB2, 0), buffer).ok);
    EXPECT_EQ(buffer[0], 0x01);
}

TEST_F(UsbPort, StalledBulkReadClearsTheHaltAndTheNextReadWorks)
{
    auto device = open();
    ASSERT_TRUE(device);
    bench().stall_next_bulk_in();
    Bytes buffer(64, 0);
    EXPECT_FALSE(device->io_control(port::kBulkRead, kPipeIn, buffer).ok);
    EXPECT_EQ(bench().cleared_halts(), std::set<std::uint8_t>{qvx::test::kBulkIn});

    bench().queue_bulk_in(pattern(64, 3));
    EXPECT_TRUE(device->io_control(port::kBulkRead, kPipeIn, buffer).ok);
    EXPECT_EQ(buffer, pattern(64, 3));
}

TEST_F(UsbPort, PacketLargerThanTheBufferFails)
{
    auto device = open();
    ASSERT_TRUE(device);
    bench().queue_bulk_in(pattern(100, 1));
    Bytes buffer(64, 0);
    EXPECT_FALSE(device->io_control(port::kBulkRead, kPipeIn, buffer).ok);
}

struct TimeoutCase {
    const char *name;
    std::uint32_t code;
};

class UsbTimeout : public UsbPort, public ::testing::WithParamInterface<TimeoutCase> {};

// A silent instrument fails the I/O control after the time-out, and every
// later one on that handle at once; a fresh open starts over.
TEST_P(UsbTimeout, FailsAndEndsTheHandle)
{
    port::set_usb_timeouts({20ms, 20ms});
    bench().silence_request(0xB2);
    bench().silence_bulk_out();  // bulk IN is silent while no packet is queued
    auto device = open();
    ASSERT_TRUE(device);

    Bytes buffer(10, 0);
    const Bytes record = control_record(1, 0xB2, 0);
    auto io = [&] {
        switch (GetParam().code) {
        case port::kVendorRequest: return device->io_control(port::kVendorRequest, record, buffer);
        case port::kBulkWrite: return device->io_control(port::kBulkWrite, kPipeOut, buffer);
        default: return device->io_control(port::kBulkRead, kPipeIn, buffer);
        }
    };
    EXPECT_FALSE(io().ok);
    const int submitted = bench().submitted_urbs();
    EXPECT_EQ(submitted, 1);

    bench().reset();  // the instrument would answer now
    bench().queue_bulk_in({1});
    EXPECT_FALSE(io().ok);
    EXPECT_EQ(bench().submitted_urbs(), 0);

    port::set_usb_timeouts({1000ms, 1000ms});  // no race with a busy machine
    device.reset();
    device = open();
    ASSERT_TRUE(device);
    EXPECT_TRUE(io().ok);
}

INSTANTIATE_TEST_SUITE_P(EachKind, UsbTimeout,
                         ::testing::Values(TimeoutCase{"VendorRequest", port::kVendorRequest},
                                           TimeoutCase{"BulkWrite", port::kBulkWrite},
                                           TimeoutCase{"BulkRead", port::kBulkRead}),
                         [](const auto &info) { return std::string(info.param.name); });

// The instrument is unplugged while a readback of 40 packets is under way:
// the pending read fails, the rest fail at once without touching the wire,
// and the device no longer opens.
TEST_F(UsbPort, InstrumentRemovedDuringAReadback)
{
    auto device = open();
    ASSERT_TRUE(device);
    for (int i = 0; i < 5; ++i)
        bench().queue_bulk_in(pattern(512, std::uint8_t(i)));
    bench().vanish_after_bulk_in(5);

    Bytes packet(512, 0);
    int ok = 0, failed = 0;
    for (int i = 0; i < 40; ++i)
        (device->io_control(port::kBulkRead, kPipeIn, packet).ok ? ok : failed)++;
    EXPECT_EQ(ok, 5);
    EXPECT_EQ(failed, 35);
    EXPECT_TRUE(bench().gone());
    EXPECT_EQ(bench().bulk_transfers().size(), 6u);  // five packets and the one cut off
    Bytes record(10, 0);
    EXPECT_FALSE(device->io_control(port::kVendorRequest, control_record(1, 0xB2, 0), record).ok);
    EXPECT_EQ(bench().bulk_transfers().size() + bench().vendor_requests().size(), 6u);
    device.reset();  // closing a vanished device is fine too

    EXPECT_FALSE(port::open_device("qvx-0"));
    EXPECT_NE(port::last_open_error().find("/dev/qvx-0 exists but"), std::string::npos) << port::last_open_error();
}

// Run as a test of its own, these are the process's first opens: they race
// to start libusb, which must happen once.
TEST_F(UsbPort, OpensFromSeveralThreadsAtOnce)
{
    bench().set_reply(0xB2, {0x01});
    std::atomic<int> answered{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto device = port::open_device("qvx-0");
            Bytes status(10, 0);
            if (device && device->io_control(port::kVendorRequest, control_record(1, 0xB2, 0), status).ok &&
                status[0] == 0x01)
                ++answered;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(answered.load(), 4);
}

TEST_F(UsbPort, InterfaceHeldByAnotherProgram)
{
    bench().hold_interface();
    EXPECT_FALSE(port::open_device("qvx-0"));
    EXPECT_EQ(port::last_open_error(),
              "/dev/qvx-0 exists but its interface 0 cannot be claimed: in use by another program "
              "or a kernel driver");
}

TEST_F(UsbPort, DeviceWithoutABulkInEndpoint)
{
    EXPECT_FALSE(port::open_device("qvx-1"));
    EXPECT_EQ(port::last_open_error(), "/dev/qvx-1 exists but its interface 0 lacks a bulk IN or bulk OUT endpoint");
}

// ---- the device link and the exports on top of the backend ----

TEST_F(UsbPort, DeviceLinkRunsItsExchangesOverUsb)
{
    bench().set_reply(0xB2, {0x01});
    EXPECT_EQ(qvx::link::packet_size(0), 512u);

    const auto sent = qvx::link::send_command(0, 0x03);
    EXPECT_TRUE(sent.opened);
    EXPECT_TRUE(sent.written);
    const auto vendor = bench().vendor_requests();
    ASSERT_EQ(vendor.size(), 3u);  // status; then mode 1 and status
    EXPECT_EQ(vendor[1].request, 0xB3);
    EXPECT_EQ(vendor[1].data, (Bytes{0x0F, 3, 3, 3, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(vendor[2].request, 0xB2);
    const auto bulk = bench().bulk_transfers();
    ASSERT_EQ(bulk.size(), 1u);
    EXPECT_EQ(bulk[0].data, (Bytes{0x03, 0x00}));

    bench().queue_bulk_in({0x02, 0x11, 0x22, 0x33});
    qvx::link::Packet packet;
    ASSERT_TRUE(qvx::link::read_reply_packet(0, packet));
    EXPECT_TRUE(packet.read_ok);
    EXPECT_EQ(packet.size, 512u);
    EXPECT_EQ(packet.bytes[0], 0x02);
    EXPECT_EQ(packet.bytes[3], 0x33);
    EXPECT_EQ(packet.bytes[4], 0x00);
}

TEST_F(UsbPort, SearchDeviceFindsTheInstrumentAndMissesItOnceGone)
{
    EXPECT_EQ(dsoSearchDevice(0), 1);
    EXPECT_EQ(dsoSearchDevice(0xABCD0000u), 1);  // upper half ignored
    EXPECT_STREQ(QuarvexLastOpenError(), "");

    // Unplugged: the node is still there, the instrument is not.
    bench().vanish_after_bulk_in(0);
    auto device = open();
    ASSERT_TRUE(device);
    Bytes packet(64, 0);
    EXPECT_FALSE(device->io_control(port::kBulkRead, kPipeIn, packet).ok);
    device.reset();
    EXPECT_EQ(dsoSearchDevice(0), 0);
    EXPECT_NE(std::string(QuarvexLastOpenError()).find("/dev/qvx-0 exists but"), std::string::npos);
}

// A whole readback of 10240 sample pairs in 40 packets of 512 bytes.
class UsbReadback : public UsbPort {
protected:
    static constexpr std::size_t kN = 10240;
    static constexpr std::uint32_t kLastAddressGray = 0x3400;  // a = N - 1: no rotation

    void SetUp() override
    {
        UsbPort::SetUp();
        bench().set_reply(0xB2, {0x01});                  // high speed: 512-byte packets
        settings_ = TriggerSettings{0, 2, 12, 50, 0, 0};  // both channels, two-channel layout
        ch1_.assign(2 * kN, 0xBEEF);
        ch2_.assign(2 * kN, 0xBEEF);
    }
    // Pair s carries CH2 in its first byte and CH1 in its second.
    static std::uint8_t ch1_code(std::size_t s) { return std::uint8_t(s * 3 + 1); }
    static std::uint8_t ch2_code(std::size_t s) { return std::uint8_t(s * 5 + 2); }
    void queue_packets(std::size_t count)
    {
        for (std::size_t p = 0; p < count; ++p) {
            Bytes packet(512);
            for (std::size_t i = 0; i < 256; ++i) {
                packet[2 * i] = ch2_code(p * 256 + i);
                packet[2 * i + 1] = ch1_code(p * 256 + i);
            }
            bench().queue_bulk_in(std::move(packet));
        }
    }
    std::uint16_t read() { return dsoGetChannelData(0, ch1_.data(), ch2_.data(), &settings_, kLastAddressGray, 0); }

    TriggerSettings settings_{};
    std::vector<std::uint16_t> ch1_, ch2_;
};

TEST_F(UsbReadback, ChannelDataArrivesOverUsb)
{
    queue_packets(40);
    ASSERT_EQ(read(), 1);
    for (std::size_t s = 0; s + 1 < kN; ++s) {
        ASSERT_EQ(ch1_[s], ch1_code(s)) << s;
        ASSERT_EQ(ch2_[s], ch2_code(s)) << s;
    }
    EXPECT_EQ(ch1_[kN - 1], ch1_[kN - 2]);
    const auto bulk = bench().bulk_transfers();
    ASSERT_EQ(bulk.size(), 41u);  // the command, then 40 packets
    EXPECT_EQ(bulk[0].data, (Bytes{0x05, 0x00}));
    EXPECT_EQ(bulk[40].endpoint, qvx::test::kBulkIn);
    EXPECT_EQ(bulk[40].requested, 512);
}

// Unplugged after 10 of 40 packets: the export gives up at once, leaves the
// records alone, and the instrument is no longer found.
TEST_F(UsbReadback, InstrumentRemovedMidReadbackFailsTheExport)
{
    queue_packets(40);
    bench().vanish_after_bulk_in(10);
    EXPECT_EQ(read(), 0);
    EXPECT_EQ(bench().bulk_transfers().size(), 1u + 11u);  // nothing after the cut-off read
    EXPECT_EQ(ch1_, std::vector<std::uint16_t>(2 * kN, 0xBEEF));
    EXPECT_EQ(ch2_, std::vector<std::uint16_t>(2 * kN, 0xBEEF));
    EXPECT_EQ(dsoSearchDevice(0), 0);
}

// ---- why an open fails ----

// A link in a scratch folder outside the testbed: umockdev shows every file
// under its /dev as a device node and opens them all as emulated devices.
class UsbOpenRefusal : public UsbPort {
protected:
    void SetUp() override
    {
        UsbPort::SetUp();
        char tmpl[] = "/tmp/qvx-usb-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        scratch_ = tmpl;
        link_ = scratch_ + "/qvx-3";
        ASSERT_EQ(::chmod(tmpl, 0755), 0);
    }
    void TearDown() override
    {
        std::error_code ec;
        if (!scratch_.empty())
            std::filesystem::remove_all(scratch_, ec);
        UsbPort::TearDown();
    }
    std::string open_linked_to(const std::string &target)
    {
        std::filesystem::create_symlink(target, link_);
        port::Refusal why;
        EXPECT_FALSE(port::open_usb_link(link_, why));
        EXPECT_EQ(why.backend, port::Backend::usb);
        EXPECT_EQ(why.path, link_);
        return why.reason;
    }
    std::string scratch_, link_;
};

TEST_F(UsbOpenRefusal, LinkToNowhere)
{
    EXPECT_EQ(open_linked_to(scratch_ + "/gone"), link_ + " exists but cannot be resolved: No such file or directory");
}

TEST_F(UsbOpenRefusal, LinkToSomethingElseThanADeviceNode)
{
    const std::string file = scratch_ + "/plain-file";
    {
        std::ofstream(file) << "x";
    }
    EXPECT_EQ(open_linked_to(file), link_ + " exists but leads to " + file + ", which is not a device node");
}

// A node the user may not open names the cause and where to read about it.
// The open runs in a child process that has dropped root's override of file
// modes.
TEST_F(UsbOpenRefusal, PermissionDeniedPointsToTheReadme)
{
    const std::string node = scratch_ + "/node";
    if (::mknod(node.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) != 0)
        GTEST_SKIP() << "making a device node needs root: " << std::strerror(errno);
    std::filesystem::create_symlink(node, link_);
    const std::string expected =
        link_ + " exists but cannot be opened: permission denied; see README, section USB permissions";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setuid(65534) != 0)
            _exit(3);
        port::Refusal why;
        auto device = port::open_usb_link(link_, why);
        if (!device && why.reason != expected)
            std::fprintf(stderr, "reason: %s\n", why.reason.c_str());
        if (!device && why.status != port::OpenStatus::access)
            _exit(4);
        _exit(device ? 2 : why.reason == expected ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another reason, 2: opened, 3: cannot drop root, 4: not typed as access";
}

}  // namespace
