// The device link: device names, open and close, vendor requests (on the
// caller's thread or a worker thread), the status and mode requests, and the framing of bulk commands and
// their replies. Nothing here keeps state between calls but the request
// threads of the instrument indexes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "../port/device_port.h"

namespace qvx::link {

using Handle = std::unique_ptr<port::Device>;

inline constexpr std::uint8_t kToDevice = 0;
inline constexpr std::uint8_t kToHost = 1;

inline constexpr std::uint8_t kStatusRequest = 0xB2;
inline constexpr std::uint8_t kModeRequest = 0xB3;

// "qvx-0" .. "qvx-3"; empty for any other index.
std::string device_name(std::uint16_t index);

// Null for an empty name or a device that does not open.
Handle open_device(const std::string &name);

// One vendor control request with a data stage of `length` bytes. It runs on
// the caller's thread when the port bounds the call itself (the socket and
// USB backends, an installed port; not on win32), else on a worker thread
// while the caller waits: the long-lived thread of instrument `index` when
// it is free (request_workers.h). 0 at once for a null handle.
std::uint32_t vendor_request(std::uint16_t index, port::Device *handle, std::uint8_t request, std::uint16_t value,
                             std::uint8_t direction, std::uint8_t *data, std::uint32_t length);
// The same for a device of no instrument index: a thread of its own.
std::uint32_t vendor_request(port::Device *handle, std::uint8_t request, std::uint16_t value, std::uint8_t direction,
                             std::uint8_t *data, std::uint32_t length);

// One bulk write on pipe 0 / one bulk read of up to buffer.size() on pipe 1
// (the result's count says how many bytes arrived).
bool bulk_write(port::Device &handle, std::span<const std::uint8_t> bytes);
port::IoResult bulk_read(port::Device &handle, std::span<std::uint8_t> buffer);

// First reply byte of the status request; 0 when the device does not open.
std::uint8_t query_high_speed(std::uint16_t index);
// Bulk packet size: 512 when the status reply's first byte is nonzero, else 64.
std::uint32_t packet_size(std::uint16_t index);

// Mode request (modes 1..6), then a status request; the status reply's first
// byte. 0 without sending anything for an absent device or another mode.
std::uint8_t send_mode_request(std::uint16_t index, std::uint16_t mode);

// The command phase of a bulk exchange: mode request with mode 1, open,
// write the command, close.
struct CommandResult {
    bool opened = false;
    bool written = false;
};
CommandResult send_command(std::uint16_t index, std::span<const std::uint8_t> command);

// A two-byte command: code, 0x00.
CommandResult send_command(std::uint16_t index, std::uint8_t code);

// The reply phase of a one-packet reply: packet size, open, one read into a
// buffer cleared to zero. `packet` holds the reply (zeros after a failed
// read); false when the device does not open.
struct Packet {
    std::uint8_t bytes[512] = {};
    std::uint32_t size = 0;
    bool read_ok = false;
};
bool read_reply_packet(std::uint16_t index, Packet &packet);

// The reply phase of a streamed reply: the command, then the packet size,
// open, and whole packets read straight into `image` in order. False when
// the command did not arrive, the device did not open, or a packet failed
// or came short; the image is then partly written and must not be used.
bool read_reply_stream(std::uint16_t index, std::uint8_t command, std::span<std::uint8_t> image);

}  // namespace qvx::link
