// Device discovery: which of qvx-0 .. qvx-3 answer, through which backend,
// with which bulk packet size.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "internal.h"
#include "pelorin.h"
#include "quarvex_port.h"
#include "sockproto/device_dir.h"

namespace qvx::api {

namespace {

template <std::size_t N>
void copy_text(char (&dst)[N], const std::string &src)
{
    const std::size_t n = std::min(src.size(), N - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

qvx_device_info probe(std::uint32_t index)
{
    qvx_device_info info{};
    info.index = index;
    const std::string name = "qvx-" + std::to_string(index);
    copy_text(info.name, name);

    // The driver takes /dev/<name> when it exists (a USB instrument), else a
    // socket in the device directory.
    const std::string node = "/dev/" + name;
    struct stat st{};
    if (::stat(node.c_str(), &st) == 0) {
        info.backend = QVX_BACKEND_USB;
        copy_text(info.path, node);
    } else {
        info.backend = QVX_BACKEND_SOCKET;
        copy_text(info.path, sockproto::device_dir() + "/" + name);
    }

    if (sdSearchDevice(index)) {
        info.packet_size = QuarvexPacketSize(index);
        if (info.packet_size != 0) {
            info.present = 1;
            info.status = QVX_OK;
            return info;
        }
    }
    const std::string why = last_open_error();
    info.status = classify_open_failure(why);
    copy_text(info.detail, explain_open_failure(name, why));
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
