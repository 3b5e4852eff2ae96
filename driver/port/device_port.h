// The device port: what the device link needs from the instrument's kernel
// driver, as one small interface with a backend per transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace qvx::port {

inline constexpr std::uint32_t kVendorRequest = 0x222059;
inline constexpr std::uint32_t kBulkWrite = 0x222051;
inline constexpr std::uint32_t kBulkRead = 0x22204E;

struct IoResult {
    bool ok = false;
    std::uint32_t transferred = 0;
};

// One open device. Destroying it closes the device.
class Device {
public:
    virtual ~Device() = default;
    // One I/O control, synchronous, bounded by the backend's time-outs.
    // `out` is sent as the data of a host-to-device request or bulk write,
    // and receives the reply at its start; bytes past the reply stay as they
    // were. A failed call yields ok = false.
    virtual IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in,
                                std::span<std::uint8_t> out) = 0;
};

// Opens a device by name through the installed port (or the built-in
// backends). Returns null when the device is absent or refused.
std::unique_ptr<Device> open_device(std::string_view name);

// Built-in backends, tried in order by open_device. Each returns null and
// leaves a reason in `why` when it does not serve the name.
std::unique_ptr<Device> open_usb_device(std::string_view name, std::string &why);
std::unique_ptr<Device> open_socket_device(std::string_view name, std::string &why);

// The socket backend's reply time-out (5 s); tests shorten it.
std::chrono::milliseconds socket_reply_timeout();
void set_socket_reply_timeout(std::chrono::milliseconds timeout);

}  // namespace qvx::port
