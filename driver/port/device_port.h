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

// Why a device did not open, decided once by the backend that refused it.
enum class OpenStatus {
    ok,
    no_device,  // nothing serves the name (no node, no socket, nobody listening)
    access,     // there but not for this user (permissions, an unsafe device directory, a foreign peer)
    busy,       // claimed by another program
    timeout,    // the call's deadline passed, or the device did not accept in time
    failed,     // anything else
};

enum class Backend { none, usb, socket, kernel, installed };

struct Refusal {
    OpenStatus status = OpenStatus::ok;
    Backend backend = Backend::none;
    std::string path;    // the node, socket or kernel device tried
    std::string reason;  // a sentence for the user

    void set(OpenStatus s, std::string text)
    {
        status = s;
        reason = std::move(text);
    }
};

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
    virtual IoResult io_control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<std::uint8_t> out) = 0;
    // True when io_control keeps the call's deadline and its own time-outs
    // by itself, so that a vendor request needs no worker thread to be
    // bounded (device_link.h); false sends every request to one.
    virtual bool bounds_its_calls() const { return false; }
};

// Opens a device by name through the installed port (or the built-in
// backends). Returns null when the device is absent or refused.
std::unique_ptr<Device> open_device(std::string_view name);

// Built-in backends, tried in order by open_device. Each returns null and
// leaves its refusal in `why` when it does not serve the name.
std::unique_ptr<Device> open_usb_device(std::string_view name, Refusal &why);
std::unique_ptr<Device> open_socket_device(std::string_view name, Refusal &why);

// The socket backend's reply time-out (5 s); tests shorten it. A call
// deadline (call_state.h) shortens every wait further.
std::chrono::milliseconds socket_reply_timeout();
void set_socket_reply_timeout(std::chrono::milliseconds timeout);

// Tests only: the socket backend calls `pause` after it has checked the
// device directory and just before it connects, so that a test can swap the
// directory at the worst moment. Null (the default) calls nothing.
using SocketOpenPause = void (*)();
void set_socket_open_pause(SocketOpenPause pause);

}  // namespace qvx::port
