// Device discovery: which of qvx-0 .. qvx-3 answer, through which backend,
// with which bulk packet size.
#include <algorithm>
#include <cstring>
#include <string>

#include "call_deadline.h"
#include "internal.h"
#include "pelorin.h"
#include "quarvex_port.h"

namespace qvx::api {

namespace {

// A detail for the list: without the "qvx-N: " it starts with, since the
// entry's name says which instrument (printing both doubled the name).
std::string without_name(const std::string &detail, const std::string &name)
{
    return detail.rfind(name + ": ", 0) == 0 ? detail.substr(name.size() + 2) : detail;
}

template <std::size_t N>
void copy_text(char (&dst)[N], const std::string &src)
{
    const std::size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

void copy_route(qvx_device_info &info)
{
    // The backend and path the driver chose for the name, as it reported them.
    QvxOpenStatus open{};
    QuarvexLastOpenStatus(&open);
    info.backend = open.Backend == QVX_PORT_USB      ? QVX_BACKEND_USB
                   : open.Backend == QVX_PORT_SOCKET ? QVX_BACKEND_SOCKET
                                                     : QVX_BACKEND_NONE;
    copy_text(info.path, std::string(open.Path));
}

qvx_device_info probe(std::uint32_t index)
{
    qvx_device_info info{};
    info.index = index;
    const std::string name = "qvx-" + std::to_string(index);
    copy_text(info.name, name);

    CallDeadline deadline(default_call_bound_ms());
    const bool found = sdSearchDevice(index) != 0;
    copy_route(info);
    if (!found) {
        const OpenFailure f = last_open_failure(name);
        info.status = f.status;
        copy_text(info.detail, without_name(f.detail, name));
        return info;
    }
    // The packet size comes from the status request: an instrument that
    // refuses it or does not answer is not one to use (the driver would fall
    // back to 64-byte packets whatever the instrument's link is).
    const std::uint32_t packet = QuarvexPacketSize(index);
    if (const std::uint32_t faults = deadline.faults(); faults != 0 || packet == 0) {
        info.status = wire_failure(name, "the status request", faults ? faults : QVX_FAULT_OPEN);
        copy_text(info.detail, without_name(qvx_last_error_detail(), name));
        return info;
    }
    info.packet_size = packet;
    info.present = 1;
    info.status = QVX_OK;
    return info;
}

}  // namespace

}  // namespace qvx::api

using namespace qvx::api;

extern "C" QVX_PUBLIC qvx_status qvx_list_devices(qvx_device_info *out, size_t capacity, size_t *count)
{
    return guarded([&] {
        if (!count)
            return fail(QVX_E_ARG, "count is NULL");
        if (!out && capacity > 0)
            return fail(QVX_E_ARG, "out is NULL");
        const std::size_t n = std::min<std::size_t>(capacity, QVX_MAX_DEVICES);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = probe(std::uint32_t(i));
        *count = QVX_MAX_DEVICES;
        return ok();
    });
}
