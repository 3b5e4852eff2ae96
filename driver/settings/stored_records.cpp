// The small records kept in the instrument (channel levels, calibration
// byte, address/identity byte), each moved with one store request whose
// value selects the record and whose data stage is the bytes moved. The
// data passes through a staging area of 8192 bytes; a longer transfer is
// refused before anything is sent.
#include <array>
#include <cstring>
#include <span>

#include "export_guard.h"
#include "../link/device_link.h"
#include "quarvex.h"
#include "settings_common.h"

namespace qvx::settings {

namespace {

constexpr std::uint16_t kChannelLevelRecord = 0x0008;
constexpr std::uint16_t kIdentityRecord = 0x000A;  // the address and identity exports share it
constexpr std::uint16_t kCalibrationRecord = 0x0060;

constexpr std::uint32_t kStagingSize = 8192;

struct StagingArea {
    std::array<std::uint8_t, kStagingSize> bytes{};
};

// Reads `length` bytes of a record. `deliver` sees them only when the
// request succeeded; otherwise the caller's output stays as it was.
template <class Deliver>
bool read_record(std::uint16_t index, std::uint16_t value, std::uint32_t length, Deliver &&deliver)
{
    if (length > kStagingSize)
        return false;
    StagingArea stage;
    std::uint32_t ok;
    {
        link::Handle h = link::open_device(link::device_name(index));
        if (!h)
            return false;
        ok = link::vendor_request(index, h.get(), kStoreRequest, value, link::kToHost, stage.bytes.data(), length);
    }
    if (!ok)
        return false;
    deliver(std::span<const std::uint8_t>(stage.bytes.data(), length));
    return true;
}

// Writes `length` bytes of a record; `fill` sets them once the device is open.
template <class Fill>
bool write_record(std::uint16_t index, std::uint16_t value, std::uint32_t length, Fill &&fill)
{
    if (length > kStagingSize)
        return false;
    link::Handle h = link::open_device(link::device_name(index));
    if (!h)
        return false;
    StagingArea stage;
    fill(std::span<std::uint8_t>(stage.bytes.data(), length));
    return link::vendor_request(index, h.get(), kStoreRequest, value, link::kToDevice, stage.bytes.data(), length) != 0;
}

// One-byte records: the byte widened into the caller's word.
bool read_byte(std::uint16_t index, std::uint16_t value, std::uint16_t *out)
{
    if (!out)
        return false;
    return read_record(index, value, 1, [&](std::span<const std::uint8_t> b) { *out = b[0]; });
}

bool write_byte(std::uint16_t index, std::uint16_t value, std::uint8_t byte)
{
    return write_record(index, value, 1, [&](std::span<std::uint8_t> b) { b[0] = byte; });
}

bool get_channel_levels(std::uint16_t index, std::uint16_t *words, std::uint16_t count)
{
    if (!words)
        return false;
    return read_record(index, kChannelLevelRecord, count, [&](std::span<const std::uint8_t> b) {
        for (std::size_t i = 0; i < b.size(); ++i)
            words[i] = b[i];
    });
}

bool set_channel_levels(std::uint16_t index, const std::uint16_t *words, std::uint16_t count)
{
    if (!words)
        return false;
    return write_record(index, kChannelLevelRecord, count, [&](std::span<std::uint8_t> b) {
        for (std::size_t i = 0; i < b.size(); ++i)
            b[i] = std::uint8_t(words[i]);
    });
}

}  // namespace

}  // namespace qvx::settings

namespace qs = qvx::settings;
using qvx::guarded;
using qvx::low16;

extern "C" {

QVX_API uint16_t QVX_CALL dsoGetChannelLevel(uint32_t device_index, uint16_t *words, uint32_t count)
{
    return guarded<uint16_t>(
        0, [&] { return uint16_t(qs::get_channel_levels(low16(device_index), words, low16(count))); });
}

QVX_API uint16_t QVX_CALL dsoSetChannelLevel(uint32_t device_index, const uint16_t *words, uint32_t count)
{
    return guarded<uint16_t>(
        0, [&] { return uint16_t(qs::set_channel_levels(low16(device_index), words, low16(count))); });
}

QVX_API uint16_t QVX_CALL dsoGetCalData(uint32_t device_index, uint16_t *value)
{
    return guarded<uint16_t>(
        0, [&] { return uint16_t(qs::read_byte(low16(device_index), qs::kCalibrationRecord, value)); });
}

QVX_API uint16_t QVX_CALL dsoSetCalData(uint32_t device_index, uint32_t value)
{
    return guarded<uint16_t>(
        0, [&] { return uint16_t(qs::write_byte(low16(device_index), qs::kCalibrationRecord, uint8_t(value))); });
}

QVX_API uint32_t QVX_CALL dsoGetDeviceID(uint32_t device_index, uint16_t *value)
{
    return guarded<uint32_t>(0,
                             [&] { return uint32_t(qs::read_byte(low16(device_index), qs::kIdentityRecord, value)); });
}

QVX_API uint32_t QVX_CALL dsoSetDeviceID(uint32_t device_index, uint32_t value)
{
    return guarded<uint32_t>(
        0, [&] { return uint32_t(qs::write_byte(low16(device_index), qs::kIdentityRecord, uint8_t(value))); });
}

QVX_API uint16_t QVX_CALL dsoGetDeviceAddress(uint32_t device_index, uint16_t *value)
{
    return guarded<uint16_t>(0,
                             [&] { return uint16_t(qs::read_byte(low16(device_index), qs::kIdentityRecord, value)); });
}

QVX_API uint16_t QVX_CALL dsoSetDeviceAddress(uint32_t device_index, const uint8_t *value)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!value)
            return 0;
        return qs::write_byte(low16(device_index), qs::kIdentityRecord, *value);
    });
}

}  // extern "C"
