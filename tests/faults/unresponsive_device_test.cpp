// A socket device whose server has hung: it still listens but accepts no
// connection and answers nothing. Every open and every export must come back
// with a failure, bounded by the reply time-out, however often it is tried
// (the listen queue fills after a few connections).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "../support/temp_dir.h"
#include "guards.h"
#include "port/device_port.h"
#include "quarvex.h"

namespace {

using qvx::faults::take_census;

// Each test gets its own directory and a socket that is bound and listening but never accepted
// from, so a client can connect and then waits for a reply that never comes.
class HungServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir_.empty());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/qvx-0", dir_.c_str());
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        // On Linux a Unix-socket connect succeeds once it is queued, without an accept, so early
        // rounds can connect while later ones meet a full queue.
        ASSERT_EQ(::listen(listener_, 1), 0);
        ::setenv("QVX_DEVICE_DIR", dir_.c_str(), 1);
        qvx::port::set_socket_reply_timeout(std::chrono::milliseconds(30));
        // Taken last, so the listener and the watchdog's thread, running since the fixture was
        // constructed, are already counted.
        baseline_ = take_census();
    }
    void TearDown() override
    {
        // The time-out outlives the fixture, so it is put back for later tests.
        qvx::port::set_socket_reply_timeout(std::chrono::milliseconds(5000));
        ::close(listener_);
        ::unsetenv("QVX_DEVICE_DIR");
    }

    simtest::TempDir tmp_{"qvx-hung"};
    // Initialised from tmp_, which must therefore stay declared above it.
    const std::string dir_ = tmp_.path();
    // Stays -1 if an assertion ends SetUp early; TearDown still runs, and close(-1) merely fails.
    int listener_ = -1;
    qvx::faults::Census baseline_;
    qvx::faults::Watchdog watchdog_;
};

TEST_F(HungServer, OpensAndRequestsFailInBoundedTime)
{
    for (int i = 0; i < 6; ++i) {
        watchdog_.start("open and request " + std::to_string(i), std::chrono::seconds(20));
        qvx::port::Refusal why;
        auto device = qvx::port::open_socket_device("qvx-0", why);
        // A refused open is also a pass; only an opened device must then fail its request.
        if (device) {
            const std::uint8_t control[10] = {1, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0};
            std::uint8_t reply[10] = {};
            EXPECT_FALSE(device->io_control(qvx::port::kVendorRequest, control, reply).ok);
        }
        watchdog_.stop();
    }
    // Found through Census's namespace; each round's device is destroyed by now, so its descriptor
    // must be gone.
    EXPECT_EQ(census_settled_to(baseline_), baseline_);
}

TEST_F(HungServer, ExportsFailInBoundedTime)
{
    for (int i = 0; i < 2; ++i) {
        // One limit covers all three exports of the round.
        watchdog_.start("export round " + std::to_string(i), std::chrono::seconds(20));
        uint32_t address = 0x123456;
        EXPECT_EQ(dsoGetCaptureState(0, &address), 0);
        EXPECT_EQ(dsoTriggerEnabled(0), 0u);
        // A recognisable value, to show that the failed call leaves the caller's variable alone.
        uint16_t value = 0x3C3C;
        EXPECT_EQ(dsoGetCalData(0, &value), 0);
        EXPECT_EQ(value, 0x3C3C);
        watchdog_.stop();
    }
    EXPECT_EQ(census_settled_to(baseline_), baseline_);
}

}  // namespace
