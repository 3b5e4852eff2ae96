// Status texts, the per-thread error detail and the open-failure reasons.
#include <string>

#include "internal.h"
#include "live_set.h"
#include "quarvex_port.h"

namespace qvx::api {

namespace {

// Holds the error text of each thread and the process-wide lock and live sets, and turns the
// port's last open failure into a status with a readable reason. Each thread has its own detail,
// so one thread's failure does not overwrite what another is about to read.
thread_local std::string t_detail;

}  // namespace

void set_detail(std::string_view text) noexcept
{
    // Assigning may run out of memory, and the function is noexcept; an empty detail is then kept
    // rather than a stale one.
    try {
        t_detail.assign(text);
    } catch (...) {
        t_detail.clear();
    }
}

std::mutex &sdk_state_lock()
{
    // Built on first use, which C++ makes thread-safe and independent of the order in which other
    // statics are set up.
    static std::mutex m;
    return m;
}

LiveSet &live_scopes()
{
    static LiveSet s;
    return s;
}

LiveSet &live_captures()
{
    static LiveSet s;
    return s;
}

std::string last_open_error()
{
    const char *why = QuarvexLastOpenError();
    return why ? why : "";
}

OpenFailure last_open_failure(std::string_view name)
{
    QvxOpenStatus open{};
    const std::uint32_t kind = QuarvexLastOpenStatus(&open);
    const std::string reason = last_open_error();
    OpenFailure f;
    // Any backend other than the two known ones is reported as none.
    f.backend = open.Backend == QVX_PORT_USB      ? QVX_BACKEND_USB
                : open.Backend == QVX_PORT_SOCKET ? QVX_BACKEND_SOCKET
                                                  : QVX_BACKEND_NONE;
    f.path.assign(open.Path);
    f.detail.assign(name);
    if (reason.empty()) {
        // The device opened; what failed came after it.
        f.status = QVX_E_NO_DEVICE;
        f.detail += " does not answer";
        return f;
    }
    f.detail += ": " + reason;
    switch (kind) {
    case QVX_OPEN_NO_DEVICE: f.status = QVX_E_NO_DEVICE; break;
    case QVX_OPEN_ACCESS:
        f.status = QVX_E_ACCESS;
        // The USB backend names the README itself; a socket device is refused
        // for its directory or its peer.
        if (open.Backend == QVX_PORT_SOCKET)
            f.detail += " (the device directory must be yours and private, chmod 700, and the socket served "
                        "by your user)";
        break;
    case QVX_OPEN_BUSY: f.status = QVX_E_BUSY; break;
    // An open that timed out is reported as a device gone, not as QVX_E_TIMEOUT.
    case QVX_OPEN_TIMEOUT: f.status = QVX_E_GONE; break;
    default: f.status = QVX_E_IO; break;
    }
    return f;
}

}  // namespace qvx::api

using namespace qvx::api;

extern "C" {

QVX_PUBLIC const char *qvx_strerror(int status)
{
    switch (status) {
    case QVX_OK: return "success";
    case QVX_E_NO_DEVICE: return "no device";
    case QVX_E_ACCESS: return "access denied";
    case QVX_E_TIMEOUT: return "timed out";
    case QVX_E_IO: return "input/output error";
    case QVX_E_ARG: return "invalid argument";
    case QVX_E_GONE: return "device gone";
    case QVX_E_BUSY: return "busy";
    case QVX_E_NO_MEMORY: return "out of memory";
    case QVX_E_NO_PERIOD: return "no full period";
    case QVX_E_NO_EDGE: return "no complete edge";
    case QVX_E_CLIPPED: return "signal clipped";
    case QVX_E_INTERNAL: return "internal error";
    case QVX_E_UNRESOLVED: return "below the record's resolution";
    default: return "unknown status";
    }
}

// The pointer leads into the calling thread's own string and holds until that thread's detail next
// changes.
QVX_PUBLIC const char *qvx_last_error_detail(void) { return t_detail.c_str(); }

QVX_PUBLIC const char *qvx_version(void) { return "1.0.0"; }

}  // extern "C"
