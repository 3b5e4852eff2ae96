// Shared pieces of libqvx: the per-thread error detail, the guard that keeps
// exceptions inside the library, and the process-wide lock around the SDK
// calls that touch the SDK's global state.
#pragma once

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "qvx.h"

namespace qvx::api {

// The calling thread's detail text (qvx_last_error_detail).
void set_detail(std::string_view text) noexcept;

// Returns status after recording its detail; QVX_OK clears the detail.
inline qvx_status fail(qvx_status status, std::string_view detail) noexcept
{
    set_detail(detail);
    return status;
}
inline qvx_status ok() noexcept { return fail(QVX_OK, {}); }

// Runs an export body; std::bad_alloc becomes QVX_E_NO_MEMORY, any other
// exception QVX_E_INTERNAL. Nothing crosses the C boundary.
template <class F>
qvx_status guarded(F &&body) noexcept
{
    try {
        return body();
    } catch (const std::bad_alloc &) {
        return fail(QVX_E_NO_MEMORY, "out of memory");
    } catch (const std::exception &e) {
        return fail(QVX_E_INTERNAL, e.what());
    } catch (...) {
        return fail(QVX_E_INTERNAL, "unexpected exception");
    }
}

// True when `text` is `name` (lower case) in any case; false for a NULL name.
inline bool same_name(std::string_view text, const char *name) noexcept
{
    if (!name || text.size() != std::strlen(name))
        return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != name[i])
            return false;
    return true;
}

// Writes the number of the row that `name` names (its name, or its alias
// where rows have one, in any case) to *out; QVX_E_ARG naming the `what`
// and listing the names when none does. Rows carry `name` and `value`.
template <class Row, std::size_t N>
qvx_status find_named(const Row (&rows)[N], const char *name, const char *what, std::int32_t *out)
{
    if (!name || !out)
        return fail(QVX_E_ARG, "NULL argument");
    for (const Row &row : rows) {
        bool alias = false;
        if constexpr (requires { row.alias; })
            alias = same_name(name, row.alias);
        if (same_name(name, row.name) || alias) {
            *out = std::int32_t(row.value);
            return ok();
        }
    }
    std::string known;
    for (const Row &row : rows)
        known += std::string(known.empty() ? "" : ", ") + row.name;
    return fail(QVX_E_ARG, "unknown " + std::string(what) + " \"" + name + "\" (" + known + ")");
}

// Held around sdGetData, sdChannelDataBuffer and sdAutoset: they share the
// SDK's process-wide AlternateToggle, IdlePollCount and sinc table.
std::mutex &sdk_state_lock();

// Why the calling thread's last device open failed ("" after a success).
std::string last_open_error();

// The calling thread's last failed device open as the driver typed it:
// QVX_E_NO_DEVICE when nothing is there, QVX_E_ACCESS for refused
// permissions, an unsafe device directory or a foreign peer, QVX_E_BUSY for a
// device claimed elsewhere, QVX_E_GONE when it did not accept in time,
// QVX_E_IO otherwise; the backend and path it tried, and the reason with a
// hint to the fix where one helps.
struct OpenFailure {
    qvx_status status = QVX_E_NO_DEVICE;
    int32_t backend = QVX_BACKEND_NONE;
    std::string path;
    std::string detail;
};
OpenFailure last_open_failure(std::string_view name);

}  // namespace qvx::api
