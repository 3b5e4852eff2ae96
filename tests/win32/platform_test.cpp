// The win32 platform layer inside the driver library (static link): vendor
// requests on a worker thread with an event, bulk transfers on the calling
// thread, no handle left behind, and the kernel backend's open through
// CreateFileA with its refusal reasons.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <string>

#include "fake_device.h"
#include "handle_count.h"
#include "link/device_link.h"
#include "port/kernel_port.h"
#include "port/open_error.h"

namespace {

using qvx::test::Bytes;
using qvx::test::Event;
using qvx::test::FakeDevice;
namespace link = qvx::link;
namespace port = qvx::port;

int handle_count()
{
    const int n = qvx::test::process_handle_count();
    EXPECT_GT(n, 0) << "the process's handles cannot be counted";
    return n;
}

// Answers every vendor request with a 1 and notes the thread it ran on.
void note_vendor_thread(FakeDevice &fake, std::atomic<DWORD> &thread)
{
    fake.on_vendor = [&thread](const Event &, std::span<std::uint8_t> out) {
        thread = GetCurrentThreadId();
        if (!out.empty())
            out[0] = 1;
        return true;
    };
}

TEST(Worker, VendorRequestsRunOnAnotherThreadBulkTransfersOnTheCaller)
{
    FakeDevice fake;
    std::atomic<DWORD> vendor_thread{0};
    note_vendor_thread(fake, vendor_thread);
    DWORD bulk_thread = 0;
    fake.on_bulk_read = [&](std::span<std::uint8_t>) {
        bulk_thread = GetCurrentThreadId();
        return true;
    };
    link::Packet packet;
    ASSERT_TRUE(link::read_reply_packet(0, packet));
    EXPECT_NE(vendor_thread.load(), 0u);
    EXPECT_NE(vendor_thread.load(), GetCurrentThreadId());
    EXPECT_EQ(bulk_thread, GetCurrentThreadId());
}

TEST(Worker, AnInstrumentThatAnsweredKeepsOneThreadForItsRequests)
{
    FakeDevice fake;
    std::atomic<DWORD> vendor_thread{0};
    note_vendor_thread(fake, vendor_thread);
    ASSERT_EQ(link::query_high_speed(0), 1);
    const DWORD first = vendor_thread;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(link::query_high_speed(0), 1);
        EXPECT_EQ(vendor_thread.load(), first);
    }
    EXPECT_NE(first, GetCurrentThreadId());
}

TEST(Worker, AFailedRequestStillEndsTheWait)
{
    FakeDevice fake;
    fake.fail_vendor = true;
    auto h = link::open_device("qvx-0");
    ASSERT_TRUE(h);
    std::uint8_t reply[10] = {};
    EXPECT_EQ(link::vendor_request(h.get(), 0xB2, 0, link::kToHost, reply, sizeof reply), 0u);
}

TEST(Worker, ThousandVendorRequestsLeaveTheHandleCountAsItWas)
{
    FakeDevice fake;
    link::query_high_speed(0);  // warm-up: lazily created runtime state is not counted
    const int before = handle_count();
    for (int i = 0; i < 1000; ++i)
        ASSERT_EQ(link::query_high_speed(0), 1);
    EXPECT_EQ(handle_count(), before);
    EXPECT_EQ(fake.open_handles(), 0);
}

TEST(KernelDevice, AnAbsentDeviceIsRefusedWithItsPath)
{
    port::Refusal why;
    EXPECT_EQ(port::open_kernel_device("qvx-0", why), nullptr);
    EXPECT_EQ(why.reason, "no kernel device \\\\.\\qvx-0");
    EXPECT_EQ(why.status, port::OpenStatus::no_device);
}

TEST(KernelDevice, WithNoPortInstalledTheKernelServesEveryName)
{
    // No fake here: the names reach CreateFileA, and no instrument is there.
    const int before = handle_count();
    for (std::uint16_t index = 0; index < 4; ++index) {
        EXPECT_EQ(link::query_high_speed(index), 0);
        EXPECT_EQ(link::send_mode_request(index, 1), 0);
        EXPECT_EQ(port::last_open_error(), "no kernel device \\\\.\\qvx-" + std::to_string(index));
    }
    EXPECT_EQ(handle_count(), before);
}

TEST(KernelDevice, AnOpenDeviceIsClosedAndFailedControlsReportFailure)
{
    // NUL opens like a device node but knows none of the instrument's I/O
    // controls: the open, the failed DeviceIoControl and the close are real.
    const int before = handle_count();
    {
        port::Refusal why;
        auto device = port::open_kernel_device("NUL", why);
        ASSERT_NE(device, nullptr) << why.reason;
        EXPECT_EQ(handle_count(), before + 1);
        std::uint8_t pipe[4] = {1, 0, 0, 0};
        std::uint8_t buffer[64] = {};
        const auto r = device->io_control(port::kBulkRead, pipe, buffer);
        EXPECT_FALSE(r.ok);
    }
    EXPECT_EQ(handle_count(), before);
}

}  // namespace
