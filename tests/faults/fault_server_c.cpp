// The in-process fault server behind a few C calls, for tests in other
// languages (the Python package's fault matrix loads it with ctypes).
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "fault_server.h"

using qvx::faults::Fault;
using qvx::faults::FaultServer;

namespace {

// The faults by name, as the tests write them.
bool fault_of(const char *name, Fault &f)
{
    static const Fault all[] = {Fault::None,      Fault::Drop,      Fault::Stall,      Fault::ShortHeader,
                                Fault::ShortData, Fault::Oversized, Fault::HugeLength, Fault::BadFlag,
                                Fault::Garbage,   Fault::Refuse,    Fault::ShortPacket};
    for (Fault candidate : all)
        if (name && std::strcmp(name, qvx::faults::fault_name(candidate)) == 0) {
            f = candidate;
            return true;
        }
    return false;
}

}  // namespace

extern "C" {

// A server of one instrument with the given input signals (qvx-sim's
// SPEC syntax); sets QVX_DEVICE_DIR to its directory. NULL on failure.
__attribute__((visibility("default"))) void *qvx_fault_start(const char *ch1, const char *ch2)
{
    try {
        const std::string s1 = ch1 ? ch1 : "off", s2 = ch2 ? ch2 : "off";
        return new FaultServer(1, [s1, s2](int, qvx::sim::InstrumentConfig &c) {
            std::string why;
            qvx::sim::parse_signal(s1, c.input[0], why);
            qvx::sim::parse_signal(s2, c.input[1], why);
        });
    } catch (const std::exception &) {
        return nullptr;
    }
}

__attribute__((visibility("default"))) const char *qvx_fault_dir(void *server)
{
    return static_cast<FaultServer *>(server)->dir().c_str();
}

// A fresh instrument and log; then `name` (a fault's name, "None" for
// none) at request `step`. 0 for an unknown name.
__attribute__((visibility("default"))) int qvx_fault_arm(void *server, const char *name, int step)
{
    Fault f = Fault::None;
    if (!fault_of(name, f))
        return 0;
    static_cast<FaultServer *>(server)->arm(f, step);
    return 1;
}

__attribute__((visibility("default"))) void qvx_fault_reset(void *server)
{
    static_cast<FaultServer *>(server)->reset();
}

// Requests received since the last arm or reset.
__attribute__((visibility("default"))) int qvx_fault_steps(void *server)
{
    return static_cast<FaultServer *>(server)->steps();
}

// 1 when every connection is closed again within `ms`.
__attribute__((visibility("default"))) int qvx_fault_wait_idle(void *server, int ms)
{
    return static_cast<FaultServer *>(server)->wait_idle(std::chrono::milliseconds(ms)) ? 1 : 0;
}

__attribute__((visibility("default"))) void qvx_fault_stop(void *server) { delete static_cast<FaultServer *>(server); }

}  // extern "C"
