#include "open_error.h"

#include "../Quarvex/export_guard.h"
#include "quarvex_port.h"

namespace qvx::port {

namespace {

thread_local std::string t_last_open_error;

}  // namespace

const std::string &last_open_error() { return t_last_open_error; }

void set_last_open_error(std::string_view why)
{
    try {
        t_last_open_error.assign(why);
    } catch (...) {
        t_last_open_error.clear();  // out of memory: an empty reason beats none at all
    }
}

}  // namespace qvx::port

extern "C" QVX_API const char *QVX_CALL QuarvexLastOpenError(void)
{
    return qvx::guarded<const char *>("", [] { return qvx::port::last_open_error().c_str(); });
}
