#include "open_error.h"

#include <cstring>

#include "export_guard.h"
#include "quarvex_port.h"

namespace qvx::port {

namespace {

// A plain character buffer, not a std::string: a thread_local with a
// destructor makes the mingw runtime hold Quarvex.dll loaded until that
// thread ends, so a process whose main thread once opened a device could
// never unload the library. Reasons are a path and a short text.
constexpr std::size_t kMaxReason = 1024;
thread_local char t_last_open_error[kMaxReason];

}  // namespace

std::string last_open_error() { return t_last_open_error; }

void set_last_open_error(std::string_view why)
{
    const std::size_t n = why.size() < kMaxReason ? why.size() : kMaxReason - 1;
    std::memcpy(t_last_open_error, why.data(), n);
    t_last_open_error[n] = '\0';
}

}  // namespace qvx::port

extern "C" QVX_API const char *QVX_CALL QuarvexLastOpenError(void)
{
    return qvx::guarded<const char *>("", [] { return +qvx::port::t_last_open_error; });
}
