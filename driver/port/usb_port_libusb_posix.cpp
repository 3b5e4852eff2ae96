// USB instruments through libusb. /dev/<name> is a udev symlink to the
// instrument's usbfs node: the node is opened and handed to libusb
// (libusb_wrap_sys_device), interface 0 is claimed, and the three I/O
// controls become a vendor control transfer and bulk transfers on the
// interface's first bulk OUT and first bulk IN endpoint.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libusb.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "call_state.h"
#include "device_port.h"
#include "sockproto/unique_fd.h"
#include "usb_port.h"

namespace qvx::port {

namespace {

std::atomic<std::int64_t> g_control_timeout_ms{UsbTimeouts{}.control.count()};
std::atomic<std::int64_t> g_bulk_timeout_ms{UsbTimeouts{}.bulk.count()};

// libusb takes unsigned milliseconds, and 0 would mean "wait forever". The
// call's deadline cuts the backend's own bound.
unsigned int timeout_ms(const std::atomic<std::int64_t> &ms)
{
    const std::int64_t v = wait_limit(std::chrono::milliseconds(ms.load(std::memory_order_relaxed))).count();
    return v < 1 ? 1u : v > INT_MAX ? unsigned(INT_MAX) : unsigned(v);
}

// ---- errors, mapped once here: nothing above this file sees a libusb code or errno ----

enum class UsbStatus { ok, timeout, stalled, gone, access, busy, overflow, failed };

UsbStatus status_of(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return UsbStatus::ok;
    case LIBUSB_ERROR_TIMEOUT: return UsbStatus::timeout;
    case LIBUSB_ERROR_PIPE: return UsbStatus::stalled;
    case LIBUSB_ERROR_NO_DEVICE: return UsbStatus::gone;
    case LIBUSB_ERROR_ACCESS: return UsbStatus::access;
    case LIBUSB_ERROR_BUSY: return UsbStatus::busy;
    case LIBUSB_ERROR_OVERFLOW: return UsbStatus::overflow;
    default: return code > 0 ? UsbStatus::ok : UsbStatus::failed;
    }
}

constexpr const char *kPermissionHint = "permission denied; see README, section USB permissions";

std::string usb_reason(int code)
{
    switch (status_of(code)) {
    case UsbStatus::ok: return "no error";
    case UsbStatus::timeout: return "timed out";
    case UsbStatus::stalled: return "the instrument refused the request (stall)";
    case UsbStatus::gone: return "the instrument is no longer attached";
    case UsbStatus::access: return kPermissionHint;
    case UsbStatus::busy: return "in use by another program or a kernel driver";
    case UsbStatus::overflow: return "the instrument sent more than was asked for";
    case UsbStatus::failed: break;
    }
    return std::string("USB error ") + libusb_error_name(code);
}

OpenStatus open_status_of_usb(int code)
{
    switch (status_of(code)) {
    case UsbStatus::access: return OpenStatus::access;
    case UsbStatus::busy: return OpenStatus::busy;
    case UsbStatus::gone: return OpenStatus::no_device;
    case UsbStatus::timeout: return OpenStatus::timeout;
    default: return OpenStatus::failed;
    }
}

OpenStatus open_status_of_errno(int error)
{
    switch (error) {
    case EACCES:
    case EPERM: return OpenStatus::access;
    case EBUSY: return OpenStatus::busy;
    case ENOENT:
    case ENODEV:
    case ENXIO: return OpenStatus::no_device;
    default: return OpenStatus::failed;
    }
}

std::string errno_reason(int error)
{
    if (error == EACCES || error == EPERM)
        return kPermissionHint;
    return std::strerror(error);
}

// ---- resources ----

using fdio::UniqueFd;

struct HandleClose {
    void operator()(libusb_device_handle *h) const { libusb_close(h); }
};
using HandlePtr = std::unique_ptr<libusb_device_handle, HandleClose>;

struct ConfigFree {
    void operator()(libusb_config_descriptor *c) const { libusb_free_config_descriptor(c); }
};
using ConfigPtr = std::unique_ptr<libusb_config_descriptor, ConfigFree>;

// The process's one libusb context: made by the first open, under a lock so
// that racing first opens make one; a failed start is tried again by the next
// open. Ended when the library is unloaded, after every device (a device
// lives within one export call).
class UsbContext {
public:
    static UsbContext &instance()
    {
        static UsbContext context;
        return context;
    }
    UsbContext(const UsbContext &) = delete;
    UsbContext &operator=(const UsbContext &) = delete;
    ~UsbContext()
    {
        if (ctx_)
            libusb_exit(ctx_);
    }

    // Null, with the libusb status in `error`, when libusb cannot start.
    libusb_context *get(int &error)
    {
        std::lock_guard lock(mutex_);
        if (!ctx_) {
#if defined(LIBUSB_API_VERSION) && LIBUSB_API_VERSION >= 0x0100010A
            // Devices arrive as file descriptors: no bus scan, no hot-plug watch.
            libusb_init_option option{};
            option.option = LIBUSB_OPTION_NO_DEVICE_DISCOVERY;
            error = libusb_init_context(&ctx_, &option, 1);
#else
            error = libusb_init(&ctx_);
#endif
            if (error != LIBUSB_SUCCESS)
                ctx_ = nullptr;
        }
        return ctx_;
    }

private:
    UsbContext() = default;
    std::mutex mutex_;
    libusb_context *ctx_ = nullptr;
};

// ---- the device ----

struct Endpoints {
    std::uint8_t bulk_out = 0;
    std::uint8_t bulk_in = 0;
};

// The first bulk OUT and first bulk IN endpoint of interface 0 (its first
// alternate setting) in the active configuration. False, with the libusb
// status in `error` (success when the endpoints are missing), when there are
// none to use.
bool find_endpoints(libusb_device_handle *handle, Endpoints &found, int &error)
{
    libusb_config_descriptor *raw = nullptr;
    error = libusb_get_active_config_descriptor(libusb_get_device(handle), &raw);
    if (error != LIBUSB_SUCCESS)
        return false;
    ConfigPtr config(raw);
    bool have_out = false, have_in = false;
    for (int i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface &iface = config->interface[i];
        if (iface.num_altsetting < 1 || iface.altsetting[0].bInterfaceNumber != 0)
            continue;
        const libusb_interface_descriptor &alt = iface.altsetting[0];
        for (int e = 0; e < alt.bNumEndpoints; ++e) {
            const libusb_endpoint_descriptor &ep = alt.endpoint[e];
            if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK)
                continue;
            const bool in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
            if (in && !have_in) {
                found.bulk_in = ep.bEndpointAddress;
                have_in = true;
            } else if (!in && !have_out) {
                found.bulk_out = ep.bEndpointAddress;
                have_out = true;
            }
        }
        break;
    }
    return have_out && have_in;
}

std::uint32_t load_le32(std::span<const std::uint8_t> b)
{
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 | std::uint32_t(b[3]) << 24;
}

class UsbDevice final : public Device {
public:
    UsbDevice(UniqueFd fd, HandlePtr handle, Endpoints endpoints)
        : fd_(std::move(fd)), handle_(std::move(handle)), endpoints_(endpoints)
    {}
    ~UsbDevice() override
    {
        if (!gone_)
            libusb_release_interface(handle_.get(), 0);
    }

    IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) override
    {
        if (broken_)
            return {};
        if (deadline_passed()) {
            note_fault(kFaultTimeout);
            return {};
        }
        switch (code) {
        case kVendorRequest: return control(in, out);
        case kBulkWrite: return bulk(in, kPipeOut, endpoints_.bulk_out, out);
        case kBulkRead: return bulk(in, kPipeIn, endpoints_.bulk_in, out);
        default: return {};
        }
    }
    bool bounds_its_calls() const override { return true; }  // libusb's transfer time-outs, cut to the deadline

private:
    static constexpr std::uint32_t kPipeOut = 0;
    static constexpr std::uint32_t kPipeIn = 1;
    // Fields of the 10-byte control record.
    static constexpr std::size_t kControlRecordSize = 10;
    static constexpr std::uint8_t kVendorType = 2;
    static constexpr std::uint8_t kDeviceRecipient = 0;

    // Only vendor requests to the device pass: a standard request could
    // reconfigure the device under libusb.
    IoResult control(std::span<const std::uint8_t> record, std::span<std::uint8_t> data)
    {
        if (record.size() != kControlRecordSize || data.size() > 0xFFFF)
            return {};
        const std::uint8_t direction = record[0];
        if (direction > 1 || record[1] != kVendorType || record[2] != kDeviceRecipient)
            return {};
        const unsigned to_host = direction ? unsigned(LIBUSB_ENDPOINT_IN) : unsigned(LIBUSB_ENDPOINT_OUT);
        const std::uint8_t request_type =
            std::uint8_t(to_host | unsigned(LIBUSB_REQUEST_TYPE_VENDOR) | unsigned(LIBUSB_RECIPIENT_DEVICE));
        const std::uint16_t value = std::uint16_t(record[6] | record[7] << 8);
        const std::uint16_t index = std::uint16_t(record[8] | record[9] << 8);
        const int r = libusb_control_transfer(handle_.get(), request_type, record[4], value, index, data.data(),
                                              std::uint16_t(data.size()), timeout_ms(g_control_timeout_ms));
        return finish(r < 0 ? r : LIBUSB_SUCCESS, r < 0 ? 0 : r);
    }

    IoResult bulk(std::span<const std::uint8_t> selector, std::uint32_t pipe, std::uint8_t endpoint,
                  std::span<std::uint8_t> data)
    {
        if (selector.size() != 4 || load_le32(selector) != pipe || data.size() > INT_MAX)
            return {};
        int transferred = 0;
        const int r = libusb_bulk_transfer(handle_.get(), endpoint, data.data(), int(data.size()), &transferred,
                                           timeout_ms(g_bulk_timeout_ms));
        // A stalled bulk endpoint stays halted until cleared.
        if (status_of(r) == UsbStatus::stalled)
            libusb_clear_halt(handle_.get(), endpoint);
        return finish(r, transferred);
    }

    IoResult finish(int r, int transferred)
    {
        const std::uint32_t count = transferred > 0 ? std::uint32_t(transferred) : 0;
        switch (status_of(r)) {
        case UsbStatus::ok: return {true, count};
        case UsbStatus::gone:
            note_fault(kFaultClosed);
            gone_ = true;
            broken_ = true;
            break;
        case UsbStatus::stalled: note_fault(kFaultRefused); break;
        case UsbStatus::timeout:
            note_fault(kFaultTimeout);
            // The endpoint's state is unknown after an abandoned transfer, and a
            // readback of hundreds of packets must not wait out every one.
            broken_ = true;
            break;
        default: note_fault(kFaultReply); break;
        }
        return {false, count};
    }

    UniqueFd fd_;  // destroyed last: libusb only borrows it
    HandlePtr handle_;
    Endpoints endpoints_;
    bool broken_ = false;  // every later call fails at once
    bool gone_ = false;
};

}  // namespace

UsbTimeouts usb_timeouts()
{
    return {std::chrono::milliseconds(g_control_timeout_ms.load(std::memory_order_relaxed)),
            std::chrono::milliseconds(g_bulk_timeout_ms.load(std::memory_order_relaxed))};
}

void set_usb_timeouts(UsbTimeouts timeouts)
{
    g_control_timeout_ms.store(timeouts.control.count(), std::memory_order_relaxed);
    g_bulk_timeout_ms.store(timeouts.bulk.count(), std::memory_order_relaxed);
}

std::unique_ptr<Device> open_usb_device(std::string_view name, Refusal &why)
{
    return open_usb_link("/dev/" + std::string(name), why);
}

std::unique_ptr<Device> open_usb_link(const std::string &link, Refusal &why)
{
    const std::string refused = link + " exists but ";
    why.backend = Backend::usb;
    why.path = link;

    // Open the node the link leads to, not the link: libusb and the kernel
    // work with the usbfs node itself.
    std::error_code ec;
    const std::string node = std::filesystem::canonical(link, ec).string();
    if (ec) {
        why.set(open_status_of_errno(ec.value()), refused + "cannot be resolved: " + errno_reason(ec.value()));
        return nullptr;
    }
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) {
        why.set(open_status_of_errno(errno), refused + "cannot be examined: " + errno_reason(errno));
        return nullptr;
    }
    if (!S_ISCHR(st.st_mode)) {
        why.set(OpenStatus::failed, refused + "leads to " + node + ", which is not a device node");
        return nullptr;
    }
    UniqueFd fd(::open(node.c_str(), O_RDWR | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        why.set(open_status_of_errno(error), refused + "cannot be opened: " + errno_reason(error));
        return nullptr;
    }

    int error = LIBUSB_SUCCESS;
    libusb_context *ctx = UsbContext::instance().get(error);
    if (!ctx) {
        why.set(OpenStatus::failed, refused + "libusb cannot start: " + usb_reason(error));
        return nullptr;
    }
    libusb_device_handle *raw = nullptr;
    error = libusb_wrap_sys_device(ctx, intptr_t(fd.get()), &raw);
    if (error != LIBUSB_SUCCESS) {
        why.set(open_status_of_usb(error),
                refused + "leads to " + node + ", which libusb cannot use: " + usb_reason(error));
        return nullptr;
    }
    HandlePtr handle(raw);  // closed before fd

    Endpoints endpoints;
    if (!find_endpoints(handle.get(), endpoints, error)) {
        why.set(open_status_of_usb(error),
                refused + (error == LIBUSB_SUCCESS ? std::string("its interface 0 lacks a bulk IN or bulk OUT endpoint")
                                                   : "its configuration cannot be read: " + usb_reason(error)));
        return nullptr;
    }
    // Detaches a kernel driver bound to interface 0 while we hold it; refused
    // only where libusb cannot detach, and then the claim below tells.
    libusb_set_auto_detach_kernel_driver(handle.get(), 1);
    error = libusb_claim_interface(handle.get(), 0);
    if (error != LIBUSB_SUCCESS) {
        why.set(open_status_of_usb(error), refused + "its interface 0 cannot be claimed: " + usb_reason(error));
        return nullptr;
    }
    return std::make_unique<UsbDevice>(std::move(fd), std::move(handle), endpoints);
}

}  // namespace qvx::port
