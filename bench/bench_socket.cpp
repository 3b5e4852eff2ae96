// The socket device path against its transport's floor, in one run: one
// I/O control over qvx-sim's socket (a status request as the driver sends
// it, on one open connection) beside a bare request and reply over a Unix
// stream socket pair between two threads.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "bench_simulator.h"
#include "port/device_port.h"

namespace {

// A 16-byte request and reply between two threads over a Unix stream socket
// pair: the transport's floor under one I/O control.
void BM_SocketRoundTrip(benchmark::State &state)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) {
        state.SkipWithError("socketpair failed");
        return;
    }
    std::thread echo([fd = fds[1]] {
        char buf[16];
        while (::read(fd, buf, sizeof buf) == ssize_t(sizeof buf))
            if (::write(fd, buf, sizeof buf) != ssize_t(sizeof buf))
                break;
    });
    char buf[16] = {};
    for (auto _ : state) {
        if (::write(fds[0], buf, sizeof buf) != ssize_t(sizeof buf) ||
            ::read(fds[0], buf, sizeof buf) != ssize_t(sizeof buf)) {
            state.SkipWithError("round trip failed");
            break;
        }
    }
    ::shutdown(fds[0], SHUT_RDWR);
    echo.join();
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(BM_SocketRoundTrip)->Name("Baseline/SocketRoundTrip")->MeasureProcessCPUTime()->UseRealTime();

// The status request's I/O control on one socket connection to qvx-sim:
// the request out, the simulator's answer, the reply in.
void BM_SocketIoControl(benchmark::State &state)
{
    std::string why;
    if (!qvx::bench::simulator_running(why)) {
        state.SkipWithError(why.c_str());
        return;
    }
    auto device = qvx::port::open_device("qvx-0");
    if (!device) {
        state.SkipWithError("qvx-0 does not open");
        return;
    }
    const std::uint8_t control[10] = {1, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0};
    std::uint8_t reply[10] = {};
    for (auto _ : state)
        if (!device->io_control(qvx::port::kVendorRequest, control, reply).ok) {
            state.SkipWithError("the status request failed");
            break;
        }
}
BENCHMARK(BM_SocketIoControl)->Name("Link/SocketIoControl")->MeasureProcessCPUTime()->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
