// Request dispatch: I/O controls, vendor requests and bulk commands routed
// to the parts of the instrument that take them.
#include "instrument.h"

#include <algorithm>
#include <bit>
#include <cstdio>

#include "instrument_internal.h"

namespace qvx::sim {

using namespace detail;

// ---- bulk commands --------------------------------------------------------

IoReply Instrument::command(std::span<const std::uint8_t> bytes, double now)
{
    if (bytes.empty())
        return refuse("empty bulk write");
    // The capture is brought up to `now` under the old settings before the command can change
    // them. advance() holds time at its latest value, so the clamped time is used from here on.
    advance(now);
    now = last_now_;
    const std::uint8_t code = bytes[0];
    auto too_short = [&](std::size_t need) {
        return refuse("command " + hex2(code) + " of " + std::to_string(bytes.size()) + " bytes, needs " +
                      std::to_string(need));
    };
    const auto len = std::uint32_t(bytes.size());
    switch (code) {
    case kCmdFilter:
        if (bytes.size() < 3)
            return too_short(3);
        // Only the low three bits are kept, and a waiting capture is not refreshed, unlike for the
        // gain and sample-rate commands.
        filters_ = bytes[2] & 7;
        return accept(len);
    case kCmdSampleRate:
        if (bytes.size() < 11)
            return too_short(12);
        decode_sample_rate(bytes);
        // `true` marks a timing change: a capture still waiting for its trigger is started again
        // at the new rate and keeps its armed state.
        settings_changed(now, true);
        return accept(len);
    case kCmdGain:
        if (bytes.size() < 3)
            return too_short(3);
        gain_codes_ = bytes[2] & 0x0F;
        // `false` keeps the waiting capture's time base; it takes a new snapshot and must be
        // primed again before it can trigger.
        settings_changed(now, false);
        return accept(len);
    case kCmdLogicSetting:
        if (bytes.size() < 3)
            return too_short(3);
        logic_ = bytes[2];
        return accept(len);
    default: break;
    }
    // The remaining commands need two bytes. A code up to kCmdLogicData that neither switch names
    // is accepted and does nothing.
    if (code > kCmdLogicData)
        return refuse("unknown command " + hex2(code));
    if (bytes.size() < 2)
        return too_short(2);
    switch (code) {
    case kCmdForceTrigger:
        // Works on an unarmed capture too, but one that has already triggered keeps its trigger
        // point.
        if (cap_.phase == CapturePhase::Waiting) {
            trigger(cap_, stream_now(cap_, now));
            // Runs the state machine again at the same instant, so that a capture with nothing
            // left to write after its trigger completes within this command.
            advance(now);
        }
        break;
    // Replaces the current capture whatever its phase; the new one goes on writing at the address
    // where the old one stopped.
    case kCmdCaptureStart: start_capture(now); break;
    case kCmdTriggerEnable:
        // Enabling twice has no effect. The search starts at the present sample, so an edge before
        // arming cannot trigger, and the signal must first move away from the level by the
        // hysteresis.
        if (cap_.phase == CapturePhase::Waiting && !cap_.armed) {
            cap_.armed = true;
            cap_.primed = false;
            cap_.scan_pos = stream_now(cap_, now);
        }
        break;
    // The sample memory is queued as a packet, while the reply to this write only accepts the
    // command's own length.
    case kCmdChannelData: queue(sample_memory(now)); break;
    case kCmdCaptureState: queue(capture_state_packet(now)); break;
    case kCmdLogicData: {
        // A full packet of zeros except for the first byte, which returns the last logic setting.
        std::vector<std::uint8_t> p(packet_size(), 0);
        p[0] = logic_;
        queue(std::move(p));
        break;
    }
    default: break;
    }
    return accept(len);
}

// ---- vendor requests --------------------------------------------------------

IoReply Instrument::vendor(std::span<const std::uint8_t> control, std::span<const std::uint8_t> data, double now)
{
    // The control record holds direction, type and recipient in bytes 0 to 2, the request in byte
    // 4 and the value in bytes 6 and 7, low byte first. For a read, `data` is the host's buffer,
    // and its size is the length asked for.
    if (control.size() != 10)
        return refuse("vendor request with a control record of " + std::to_string(control.size()) + " bytes");
    const std::uint8_t direction = control[0], type = control[1], recipient = control[2];
    const std::uint8_t request = control[4];
    const std::uint16_t value = std::uint16_t(control[6] | control[7] << 8);
    if (type != 2 || recipient != 0 || direction > 1)
        return refuse("control request " + hex2(request) + " is not a vendor request to the device");
    const bool to_host = direction == 1;
    const auto len = std::uint32_t(data.size());
    auto wrong_direction = [&] {
        return refuse("vendor request " + hex2(request) + (to_host ? " cannot be read" : " cannot be written"));
    };
    auto too_short = [&](std::size_t need) {
        return refuse("vendor request " + hex2(request) + " with " + std::to_string(len) + " data bytes, needs " +
                      std::to_string(need));
    };

    switch (request) {
    case kReqStatus: {
        if (!to_host)
            return wrong_direction();
        // Byte 0: nonzero for a high-speed link (512-byte bulk packets).
        std::vector<std::uint8_t> out = reply_buffer();
        // The reply is as long as the host asked for, up to 10 bytes; a request for none gets an
        // empty reply.
        out.assign(std::min<std::uint32_t>(len, 10), 0);
        if (!out.empty())
            out[0] = config_.full_speed ? 0 : 1;
        // The size is taken before the call because arguments may be evaluated in any order, and
        // `out` might already have been moved from.
        const auto n = std::uint32_t(out.size());
        return accept(n, std::move(out));
    }
    case kReqMode:
        if (to_host)
            return wrong_direction();
        // A valid request is 0x0F followed by the mode code three times; the three copies must
        // agree.
        if (len < 4 || data[0] != 0x0F || data[1] != data[2] || data[2] != data[3])
            return refuse("malformed mode request");
        mode_code_ = data[1];
        return accept(len);
    case kReqOffset:
        if (to_host)
            return wrong_direction();
        if (len < 6)
            return too_short(6);
        // Time moves on first, so samples up to now are searched with the old trigger level. Bytes
        // 0x21 0x80 give the word 0x180; word 2 is the trigger level a snapshot takes.
        advance(now);
        // 12-bit LevelWords; the high nibble of each high byte is the tag
        // (0x20, 0x30) that routes it to its converter.
        for (int i = 0; i < 3; ++i)
            level_words_[i] = std::uint16_t((data[2 * i] & 0x0F) << 8 | data[2 * i + 1]);
        settings_changed(last_now_, false);
        return accept(len);
    case kReqSwitch:
        if (to_host)
            return wrong_direction();
        if (len < 8)
            return too_short(8);
        advance(now);
        // Each of bytes 1..7 names one switch bit: the bit alone sets it,
        // its complement clears it; other bytes change nothing.
        for (int i = 1; i <= 7; ++i) {
            // 0x04 sets bit 2 and 0xFB clears it, while 0x00 and 0xFF match neither test. The
            // complement is cut back to 8 bits because ~ works on an int, whose upper bits would
            // spoil the count.
            const std::uint8_t b = data[std::size_t(i)];
            if (std::popcount(unsigned(b)) == 1)
                switches_ = std::uint8_t(switches_ | b);
            else if (std::popcount(unsigned(std::uint8_t(~b))) == 1)
                switches_ = std::uint8_t(switches_ & b);
        }
        settings_changed(last_now_, false);
        return accept(len);
    case kReqStoredRecord: {
        advance(now);
        // Only a successful write of the levels record refreshes a waiting capture; reads and
        // other records leave it alone.
        IoReply r = stored_record(to_host, value, data);
        if (r.ok && !to_host && value == kRecordLevels)
            settings_changed(last_now_, false);  // offsets are read through the levels
        return r;
    }
    default: return refuse("unknown vendor request " + hex2(request));
    }
}

IoReply Instrument::io_control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                               double now)
{
    // The input of a bulk control is the pipe number as exactly four bytes, low byte first; any
    // other size counts as no match.
    auto pipe_is = [&](std::uint32_t pipe) {
        return in.size() == 4 && (std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
                                  std::uint32_t(in[3]) << 24) == pipe;
    };
    switch (code) {
    case kIoVendorRequest: return vendor(in, out, now);
    case kIoBulkWrite:
        if (!pipe_is(0))
            return refuse("bulk write not addressed to pipe 0");
        // `out` holds the bytes to send for a bulk write, whereas a bulk read uses only its size.
        return command(out, now);
    case kIoBulkRead:
        if (!pipe_is(1))
            return refuse("bulk read not addressed to pipe 1");
        advance(now);
        return read_pending(std::uint32_t(out.size()));
    default: {
        char buf[64];
        std::snprintf(buf, sizeof buf, "unknown I/O control 0x%X", code);
        return refuse(buf);
    }
    }
}

IoReply Instrument::vendor_in(std::uint8_t request, std::uint16_t value, std::uint32_t length, double now)
{
    // Builds the record vendor() takes apart: direction 1 (to the host), type 2 (vendor),
    // recipient 0 (the device). vendor_out differs only in its direction, 0.
    const std::uint8_t control[10] = {1, 2, 0, 0, request, 0, std::uint8_t(value), std::uint8_t(value >> 8), 0, 0};
    // Gives vendor() a buffer of the requested length, since it takes the read length from the
    // size of the data.
    const std::vector<std::uint8_t> buffer(length, 0);
    return vendor(control, buffer, now);
}

IoReply Instrument::vendor_out(std::uint8_t request, std::uint16_t value, std::span<const std::uint8_t> data,
                               double now)
{
    const std::uint8_t control[10] = {0, 2, 0, 0, request, 0, std::uint8_t(value), std::uint8_t(value >> 8), 0, 0};
    return vendor(control, data, now);
}

IoReply Instrument::bulk_write(std::span<const std::uint8_t> bytes, double now) { return command(bytes, now); }

IoReply Instrument::bulk_read(std::uint32_t length, double now)
{
    // Time moves on before the read, as in the bulk-read branch of io_control, but with no pipe
    // number to check.
    advance(now);
    return read_pending(length);
}

}  // namespace qvx::sim
