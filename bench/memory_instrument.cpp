/*
 * Answers a driver's open, I/O and close calls from memory. The constructor registers three
 * trampolines with the object as their context, and port_io passes each call on to io_control,
 * which sorts it by control code and counts it. A bulk write sets the current command, and that
 * command decides what later bulk reads return, so a write has to come before the reads it is
 * meant for.
 */
#include "memory_instrument.h"

#include <algorithm>
#include <cstring>

#include "quarvex_port.h"

namespace qvx::bench {

namespace {

constexpr std::uint8_t kStatusRequest = 0xB2;
constexpr std::uint8_t kStoredRecord = 0xA2;
constexpr std::uint16_t kCalibrationRecord = 0x60;
constexpr std::uint8_t kChannelData = 0x05;
constexpr std::uint8_t kCaptureState = 0x06;
constexpr std::uint8_t kLogicData = 0x09;

// Only its address is used, as a non-null handle; port_io and port_close ignore the handle because
// the state sits in the context.
int g_handle;  // the one handle every open returns

void *port_open(void *context, const char *name)
{
    // Counted before the name is checked, so an open of any name other than qvx-0 also adds to the
    // count.
    auto *self = static_cast<MemoryInstrument *>(context);
    ++self->counts.opens;
    return std::strcmp(name, "qvx-0") == 0 ? &g_handle : nullptr;
}

int port_io(void *context, void *, std::uint32_t code, const void *in, std::uint32_t in_length, void *out,
            std::uint32_t out_length, std::uint32_t *transferred)
{
    return static_cast<MemoryInstrument *>(context)->io_control(code, in, in_length, out, out_length, transferred);
}

void port_close(void *, void *) {}

}  // namespace

MemoryInstrument::MemoryInstrument()
{
    const QvxPortOps ops{port_open, port_io, port_close, this};
    QuarvexSetDevicePort(&ops);
}

MemoryInstrument::~MemoryInstrument() { QuarvexSetDevicePort(nullptr); }

int MemoryInstrument::io_control(std::uint32_t code, const void *in, std::uint32_t in_length, void *out,
                                 std::uint32_t out_length, std::uint32_t *transferred)
{
    // The full out_length is reported as moved whatever a branch fills: a 512-byte capture-state
    // read sets the first four bytes and leaves the others as they were.
    auto *bytes = static_cast<std::uint8_t *>(out);
    *transferred = out_length;
    switch (code) {
    case QVX_IOCTL_VENDOR_REQUEST: {
        ++counts.vendor_requests;
        if (in_length < 10)
            return 0;
        const auto *control = static_cast<const std::uint8_t *>(in);
        const std::uint8_t request = control[4];
        const std::uint16_t value = std::uint16_t(control[6] | control[7] << 8);
        if (control[0] == 1 && out_length > 0) {  // device to host
            // Zeroing first means a request with no case below reads as all zeros.
            std::memset(bytes, 0, out_length);
            if (request == kStatusRequest)
                bytes[0] = high_speed;
            else if (request == kStoredRecord && value == kCalibrationRecord)
                bytes[0] = calibration;
        }
        return 1;
    }
    case QVX_IOCTL_BULK_WRITE:
        ++counts.bulk_writes;
        counts.bulk_write_bytes += out_length;
        if (out_length > 0) {
            // A bulk write carries its data in the out buffer too, so the command is read from
            // there.
            last_command_ = bytes[0];
            if (last_command_ == kChannelData)
                offset_ = 0;
        }
        return 1;
    case QVX_IOCTL_BULK_READ:
        ++counts.bulk_reads;
        counts.bulk_read_bytes += out_length;
        if (last_command_ == kChannelData && !image.empty()) {
            // Packet sizes divide the image, so a packet never wraps.
            const std::size_t n = std::min<std::size_t>(out_length, image.size() - offset_);
            std::memcpy(bytes, image.data() + offset_, n);
            // Keeps offset_ below image.size(), so the subtraction above cannot underflow: with a
            // 20480-byte image and 512-byte packets, the 40th read brings it back to 0.
            offset_ = (offset_ + n) % image.size();
        } else if (last_command_ == kCaptureState && out_length >= 4) {
            // Byte 1 the address's high byte, bytes 2 and 3 its low 16 bits.
            bytes[0] = capture_state;
            // An address of 0x12345 goes out as 01 45 23 in bytes 1 to 3.
            bytes[1] = std::uint8_t(gray_address >> 16);
            bytes[2] = std::uint8_t(gray_address);
            bytes[3] = std::uint8_t(gray_address >> 8);
        } else if (last_command_ == kLogicData && out_length >= 1) {
            bytes[0] = logic;
        }
        return 1;
    default: return 0;
    }
}

}  // namespace qvx::bench
