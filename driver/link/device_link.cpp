#include "device_link.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "../platform/thread.h"
#include "../port/call_state.h"
#include "request_workers.h"

namespace qvx::link {

namespace {

// The kernel driver's control record: direction, request type 2 (vendor),
// recipient 0 (device), reserved, request, padding, value, index 0.
struct ControlRequest {
    std::uint8_t bytes[10];
};

ControlRequest make_control(std::uint8_t direction, std::uint8_t request, std::uint16_t value)
{
    return {{direction, 2, 0, 0, request, 0, std::uint8_t(value), std::uint8_t(value >> 8), 0, 0}};
}

// One request, run on the caller's thread or handed to a worker thread; lives
// on the caller's stack, which waits until the worker has run it.
struct IoRequest {
    port::Device *handle;
    std::uint32_t code;
    const std::uint8_t *in;
    std::uint32_t in_length;
    std::uint8_t *out;
    std::uint32_t out_length;
    std::uint32_t transferred;
    std::uint32_t result;
    port::CallState call;  // the caller's deadline in, the faults seen back
};

void run_io_request(void *arg)
{
    auto *r = static_cast<IoRequest *>(arg);
    port::call_state() = r->call;
    // Nothing may escape (a worker would end the process, a caller is behind
    // a C interface): a backend that throws, out of memory for instance,
    // fails the request.
    try {
        port::IoResult res = r->handle->io_control(r->code, {r->in, r->in_length}, {r->out, r->out_length});
        r->transferred = res.transferred;
        r->result = res.ok ? 1 : 0;
    } catch (...) {
        r->result = 0;
    }
    r->call = port::call_state();
}

// The index a request runs for when it names none: past every instrument,
// so it always gets a thread of its own.
constexpr std::uint16_t kNoIndex = 0xFFFF;

// Mode codes by mode number 1..6.
constexpr std::uint8_t kModeCodes[6] = {3, 10, 9, 1, 2, 8};

constexpr std::uint8_t kPipeOut[4] = {0, 0, 0, 0};
constexpr std::uint8_t kPipeIn[4] = {1, 0, 0, 0};

}  // namespace

std::string device_name(std::uint16_t index)
{
    if (index > 3)
        return {};
    return "qvx-" + std::to_string(index);
}

Handle open_device(const std::string &name)
{
    if (name.empty())
        return nullptr;
    return port::open_device(name);
}

std::uint32_t vendor_request(std::uint16_t index, port::Device *handle, std::uint8_t request, std::uint16_t value,
                             std::uint8_t direction, std::uint8_t *data, std::uint32_t length)
{
    if (!handle)
        return 0;
    const ControlRequest control = make_control(direction, request, value);
    IoRequest r{handle, port::kVendorRequest, control.bytes, sizeof control.bytes, data, length, 0,
                0,      port::call_state()};
    // A port that keeps the deadline itself ends the request in the same
    // time on any thread, and the caller waits for it either way: the
    // hand-off to a worker would only cost two thread switches.
    if (platform::kBoundedRequestsOnCaller && handle->bounds_its_calls()) {
        run_io_request(&r);
        return r.result;
    }
    if (!run_on_worker(index, run_io_request, &r))
        return 0;
    port::call_state() = r.call;
    if (r.result)
        note_answered(index);
    return r.result;
}

std::uint32_t vendor_request(port::Device *handle, std::uint8_t request, std::uint16_t value, std::uint8_t direction,
                             std::uint8_t *data, std::uint32_t length)
{
    return vendor_request(kNoIndex, handle, request, value, direction, data, length);
}

bool bulk_write(port::Device &handle, std::span<const std::uint8_t> bytes)
{
    // The port's output buffer is also its input; commands are a few bytes.
    std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
    return handle.io_control(port::kBulkWrite, kPipeOut, copy).ok;
}

port::IoResult bulk_read(port::Device &handle, std::span<std::uint8_t> buffer)
{
    return handle.io_control(port::kBulkRead, kPipeIn, buffer);
}

std::uint8_t query_high_speed(std::uint16_t index)
{
    Handle h = open_device(device_name(index));
    if (!h)
        return 0;
    std::uint8_t reply[10] = {};
    vendor_request(index, h.get(), kStatusRequest, 0, kToHost, reply, sizeof reply);
    return reply[0];
}

std::uint32_t packet_size(std::uint16_t index) { return query_high_speed(index) ? 512 : 64; }

std::uint8_t send_mode_request(std::uint16_t index, std::uint16_t mode)
{
    if (mode < 1 || mode > 6)
        return 0;
    Handle h = open_device(device_name(index));
    if (!h)
        return 0;
    const std::uint8_t code = kModeCodes[mode - 1];
    std::uint8_t buffer[10] = {0x0F, code, code, code, 0, 0, 0, 0, 0, 0};
    vendor_request(index, h.get(), kModeRequest, 0, kToDevice, buffer, sizeof buffer);
    vendor_request(index, h.get(), kStatusRequest, 0, kToHost, buffer, sizeof buffer);
    return buffer[0];
}

CommandResult send_command(std::uint16_t index, std::span<const std::uint8_t> command)
{
    send_mode_request(index, 1);
    Handle h = open_device(device_name(index));
    if (!h)
        return {};
    return {true, bulk_write(*h, command)};
}

CommandResult send_command(std::uint16_t index, std::uint8_t code)
{
    const std::uint8_t command[2] = {code, 0x00};
    return send_command(index, command);
}

bool read_reply_packet(std::uint16_t index, Packet &packet)
{
    packet.size = packet_size(index);
    Handle h = open_device(device_name(index));
    if (!h)
        return false;
    std::memset(packet.bytes, 0, sizeof packet.bytes);
    packet.read_ok = bulk_read(*h, {packet.bytes, packet.size}).ok;
    return true;
}

bool read_reply_stream(std::uint16_t index, std::uint8_t command, std::span<std::uint8_t> image)
{
    const CommandResult sent = send_command(index, command);
    if (!sent.opened || !sent.written)
        return false;  // no stream follows a command that did not arrive
    const std::uint32_t packet = packet_size(index);
    Handle h = open_device(device_name(index));
    if (!h)
        return false;
    // Each packet goes straight to its place in the image; a failed or short
    // packet ends the readback (the rest of the image would be stale bytes).
    for (std::size_t at = 0; at < image.size(); at += packet) {
        const std::span<std::uint8_t> part = image.subspan(at, std::min<std::size_t>(packet, image.size() - at));
        const port::IoResult r = bulk_read(*h, part);
        if (!r.ok)
            return false;
        if (r.transferred != part.size()) {
            port::note_fault(port::kFaultShort);
            return false;
        }
    }
    return true;
}

}  // namespace qvx::link
