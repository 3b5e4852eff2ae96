#include "open_error.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "call_state.h"
#include "export_guard.h"
#include "quarvex_port.h"

namespace qvx::port {

namespace {

// Plain character buffers, not std::strings: a thread_local with a
// destructor makes the mingw runtime hold Quarvex.dll loaded until that
// thread ends, so a process whose main thread once opened a device could
// never unload the library. Reasons are a path and a short text.
constexpr std::size_t kMaxReason = 1024;
thread_local char t_last_open_error[kMaxReason];
thread_local QvxOpenStatus t_last_open_status;

template <std::size_t N>
void copy_text(char (&dst)[N], std::string_view text)
{
    // Cuts long text: with N = 1024, 1023 characters fit whole and 1024 lose the last one.
    const std::size_t n = text.size() < N ? text.size() : N - 1;
    if (n != 0)  // an empty view may carry a null pointer, which memcpy must not get
        std::memcpy(dst, text.data(), n);
    dst[n] = '\0';
}

static_assert(QVX_OPEN_OK == unsigned(OpenStatus::ok) && QVX_OPEN_NO_DEVICE == unsigned(OpenStatus::no_device) &&
              QVX_OPEN_ACCESS == unsigned(OpenStatus::access) && QVX_OPEN_BUSY == unsigned(OpenStatus::busy) &&
              QVX_OPEN_TIMEOUT == unsigned(OpenStatus::timeout) && QVX_OPEN_FAILED == unsigned(OpenStatus::failed));
static_assert(QVX_PORT_NONE == unsigned(Backend::none) && QVX_PORT_USB == unsigned(Backend::usb) &&
              QVX_PORT_SOCKET == unsigned(Backend::socket) && QVX_PORT_KERNEL == unsigned(Backend::kernel) &&
              QVX_PORT_INSTALLED == unsigned(Backend::installed));
static_assert(QVX_FAULT_TIMEOUT == kFaultTimeout && QVX_FAULT_CLOSED == kFaultClosed &&
              QVX_FAULT_REPLY == kFaultReply && QVX_FAULT_REFUSED == kFaultRefused && QVX_FAULT_SHORT == kFaultShort &&
              QVX_FAULT_OPEN == kFaultOpen);

}  // namespace

std::string last_open_error() { return t_last_open_error; }

void set_last_open_error(const Refusal &why)
{
    const bool ok = why.status == OpenStatus::ok;
    copy_text(t_last_open_error, ok ? std::string_view() : std::string_view(why.reason));
    t_last_open_status.Status = std::uint32_t(why.status);
    t_last_open_status.Backend = std::uint32_t(why.backend);
    copy_text(t_last_open_status.Path, why.path);
    // A timed-out open records two bits, 32 | 1 = 33. On a spoiled call note_fault drops them,
    // though the text and status above are still replaced.
    if (!ok)
        note_fault(kFaultOpen | (why.status == OpenStatus::timeout ? std::uint32_t(kFaultTimeout) : 0u));
}

}  // namespace qvx::port

extern "C" QVX_API const char *QVX_CALL QuarvexLastOpenError(void)
{
    // Points into the calling thread's own buffer, which the next recorded open on that thread
    // overwrites.
    return qvx::guarded<const char *>("", [] { return +qvx::port::t_last_open_error; });
}

extern "C" QVX_API uint32_t QVX_CALL QuarvexLastOpenStatus(QvxOpenStatus *out)
{
    if (out)
        *out = qvx::port::t_last_open_status;
    return qvx::port::t_last_open_status.Status;
}

extern "C" QVX_API void QVX_CALL QuarvexSetCallDeadline(uint32_t milliseconds)
{
    qvx::port::CallState &call = qvx::port::call_state();
    call.faults = 0;
    call.spoiled = false;
    call.deadline = milliseconds == QVX_NO_DEADLINE ? qvx::port::Clock::time_point::max()
                                                    : qvx::port::Clock::now() + std::chrono::milliseconds(milliseconds);
}

extern "C" QVX_API uint32_t QVX_CALL QuarvexCallTimeLeft(void)
{
    const qvx::port::CallState &call = qvx::port::call_state();
    if (call.deadline == qvx::port::Clock::time_point::max())
        return QVX_NO_DEADLINE;
    return std::uint32_t(
        std::min<std::int64_t>(qvx::port::wait_limit(std::chrono::hours(24)).count(), QVX_NO_DEADLINE - 1));
}

extern "C" QVX_API uint32_t QVX_CALL QuarvexTakeCallFaults(void)
{
    // Clears only the bits: a spoiled call stays spoiled until the next QuarvexSetCallDeadline.
    return std::exchange(qvx::port::call_state().faults, 0u);
}
