// Status texts, the per-thread error detail and the open-failure reasons.
#include <algorithm>
#include <cctype>
#include <string>

#include "internal.h"
#include "live_set.h"
#include "quarvex_port.h"

namespace qvx::api {

namespace {

thread_local std::string t_detail;

bool contains(std::string_view text, std::string_view word)
{
    auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(text.begin(), text.end(), word.begin(), word.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

}  // namespace

void set_detail(std::string_view text) noexcept
{
    try {
        t_detail.assign(text);
    } catch (...) {
        t_detail.clear();
    }
}

std::mutex &sdk_state_lock()
{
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

qvx_status classify_open_failure(std::string_view reason)
{
    if (contains(reason, "permission denied") || contains(reason, "owned by another user") ||
        contains(reason, "writable by group or others"))
        return QVX_E_ACCESS;
    if (contains(reason, "in use by another program") || contains(reason, "busy"))
        return QVX_E_BUSY;
    if (reason.empty() || contains(reason, "no socket device") || contains(reason, "does not exist") ||
        contains(reason, "connection refused") || contains(reason, "no such file") ||
        contains(reason, "no such device") || contains(reason, "refused qvx-"))
        return QVX_E_NO_DEVICE;
    return QVX_E_IO;
}

std::string explain_open_failure(std::string_view name, std::string_view reason)
{
    std::string text(name);
    if (reason.empty()) {
        text += " does not answer";
        return text;
    }
    text += ": ";
    text += reason;
    if (contains(reason, "/dev/") && contains(reason, "permission denied") && !contains(reason, "README"))
        text += " (a udev rule must give your user access to the instrument; see README, section USB permissions)";
    else if (contains(reason, "writable by group or others"))
        text += " (make it private: chmod 700)";
    else if (contains(reason, "connection refused"))
        text += " (a socket is left but no simulator serves it)";
    return text;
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
    default: return "unknown status";
    }
}

QVX_PUBLIC const char *qvx_last_error_detail(void) { return t_detail.c_str(); }

QVX_PUBLIC const char *qvx_version(void) { return "1.0.0"; }

}  // extern "C"
