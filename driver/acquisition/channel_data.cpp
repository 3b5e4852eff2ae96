// Channel-data readback: the instrument sends its whole circular sample
// memory; the host rotates it so the record ends at the capture address,
// splits the byte pairs into the two channels or, when both converters
// sampled one channel in turn, corrects the converters against each other
// and cuts the doubled record around the trigger point.
//
// The stream is read into one raw byte image first and decoded only after
// every packet arrived, so a failed transfer leaves the caller's records as
// they were.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "../Quarvex/export_guard.h"
#include "../link/device_link.h"
#include "quarvex.h"
#include "record.h"

namespace {

namespace acq = qvx::acq;
namespace link = qvx::link;

constexpr std::uint8_t kChannelData = 0x05;
// Slow time bases read one block of 256 sample pairs, unrotated.
constexpr std::uint32_t kShortReadBytes = 512;

enum class Layout { Short, TwoChannel, Interleaved };

Layout choose_layout(const TriggerSettings &s)
{
    if (s.TimebaseIndex > acq::kLastFastTimebase)
        return Layout::Short;
    if ((s.TimebaseIndex == 11 && s.DeepMemory != 0) ||
        (s.TimebaseIndex < 10 && (s.AlternateTrigger == 1 || s.ChannelMode != 2)))
        return Layout::Interleaved;
    return Layout::TwoChannel;
}

// The instrument reports the capture address Gray-coded.
std::uint32_t decode_gray(std::uint32_t g)
{
    g ^= g >> 1;
    g ^= g >> 2;
    g ^= g >> 4;
    g ^= g >> 8;
    g ^= g >> 16;
    return g;
}

// The stored calibration value: 0..10 is the correction itself, larger values
// count negative corrections down from 10 (11 is -1), as a 16-bit number.
int correction(std::uint16_t value)
{
    return value <= 10 ? value : std::int16_t(std::uint16_t(10 - value));
}

// Corrected code of one converter; the top code stays at the rail.
std::uint8_t corrected(int code, int delta)
{
    if (code >= 255)
        return 255;
    return std::uint8_t(std::clamp(code + delta, 0, 255));
}

// Widening copy of `count` bytes, `Stride` apart, into 16-bit entries.
template <std::size_t Stride>
void widen(const std::uint8_t *src, std::size_t count, std::uint16_t *dst)
{
    for (std::size_t i = 0; i < count; ++i)
        dst[i] = src[i * Stride];
}

// Each packet goes straight to its place in the raw image; stops at the
// first failed read.
bool read_stream(link::Handle &h, std::span<std::uint8_t> image, std::uint32_t packet)
{
    for (std::size_t at = 0; at < image.size(); at += packet)
        if (!link::bulk_read(*h, image.subspan(at, packet)))
            return false;
    return true;
}

struct Records {
    std::uint16_t *ch1;
    std::uint16_t *ch2;
};

// Pair s (CH2 byte, CH1 byte) goes to entry (s - a - 1) mod N: the pair after
// the capture address opens the record, the one at it closes the record.
// With alternate triggering only the channel captured last is written; the
// settings already name the next capture's source.
void split_two_channel(const std::uint8_t *raw, std::uint32_t n, std::uint32_t a, const TriggerSettings &s,
                       Records out)
{
    bool want1 = true, want2 = true;
    if (s.AlternateTrigger == 1 && s.TriggerSource == 1)
        want2 = false;
    else if (s.AlternateTrigger == 1 && s.TriggerSource == 0)
        want1 = false;
    const std::uint32_t head = n - a - 1;  // entries 0..head-1 come from pairs a+1..n-1
    const std::uint8_t *after = raw + (2 * std::size_t(a + 1)) % (2 * std::size_t(n));
    if (want1) {
        widen<2>(after + 1, head, out.ch1);
        widen<2>(raw + 1, a + 1, out.ch1 + head);
    }
    if (want2) {
        widen<2>(after, head, out.ch2);
        widen<2>(raw, a + 1, out.ch2 + head);
    }
}

// All 2N bytes belong to one channel. Rotated so that byte 2a opens the
// doubled record W; one converter's samples (even or odd entries of W, the
// same parity as in the raw image because the rotation is even) are
// corrected against the other's; then N entries of W are delivered so that
// the trigger at p percent of W lands at p percent of the record.
void split_interleaved(std::uint8_t *raw, std::uint32_t n, std::uint32_t a, const TriggerSettings &s,
                       std::uint16_t calibration, Records out)
{
    const bool alternate = s.AlternateTrigger != 0;
    const bool to_ch1 = alternate == (s.ChannelMode != 0);
    const int c = correction(calibration);
    const std::size_t parity = to_ch1 ? 0 : 1;
    const int delta = to_ch1 ? -c : c;

    std::uint8_t table[256];
    for (int code = 0; code < 256; ++code)
        table[code] = corrected(code, delta);
    const std::size_t doubled = 2 * std::size_t(n);
    for (std::size_t k = parity; k < doubled; k += 2)
        raw[k] = table[raw[k]];

    const std::uint32_t p = acq::trigger_percent(s);
    std::uint32_t t1 = p * n / 100, t2 = p * 2 * n / 100;
    if (t1 >= 1)
        --t1;
    if (t2 >= 1)
        --t2;
    const std::size_t start = (t2 - t1 + 2 * std::size_t(a)) % doubled;
    const std::size_t first = std::min<std::size_t>(n, doubled - start);
    std::uint16_t *target = to_ch1 ? out.ch1 : out.ch2;
    widen<1>(raw + start, first, target);
    widen<1>(raw, n - first, target + first);
}

std::uint16_t get_channel_data(std::uint16_t index, Records out, const TriggerSettings &s,
                               std::uint32_t capture_address, std::uint16_t calibration)
{
    const std::uint32_t n = acq::record_length(s);
    const std::uint32_t a = decode_gray(capture_address);
    if (a > n - 1)
        return 0;
    const Layout layout = choose_layout(s);
    std::vector<std::uint8_t> raw(layout == Layout::Short ? kShortReadBytes : 2 * std::size_t(n));

    const link::CommandResult sent = link::send_command(index, kChannelData);
    if (!sent.opened || !sent.written)
        return 0;  // no stream follows a command that did not arrive
    const std::uint32_t packet = link::packet_size(index);
    {
        link::Handle h = link::open_device(link::device_name(index));
        if (!h || !read_stream(h, raw, packet))
            return 0;
    }

    switch (layout) {
    case Layout::Short:
        widen<2>(raw.data() + 1, kShortReadBytes / 2, out.ch1);
        widen<2>(raw.data(), kShortReadBytes / 2, out.ch2);
        return 1;
    case Layout::TwoChannel:
        split_two_channel(raw.data(), n, a, s, out);
        break;
    case Layout::Interleaved:
        split_interleaved(raw.data(), n, a, s, calibration, out);
        break;
    }
    // Entry N-1 of both records repeats entry N-2, also in a record that
    // this call did not otherwise write.
    out.ch1[n - 1] = out.ch1[n - 2];
    out.ch2[n - 1] = out.ch2[n - 2];
    return 1;
}

}  // namespace

extern "C" QVX_API uint16_t QVX_CALL dsoGetChannelData(uint32_t device_index, uint16_t *ch1, uint16_t *ch2,
                                                       const TriggerSettings *settings, uint32_t capture_address,
                                                       uint32_t calibration)
{
    return qvx::guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!ch1 || !ch2 || !settings)
            return 0;
        const TriggerSettings s = *settings;
        return get_channel_data(qvx::low16(device_index), {ch1, ch2}, s, capture_address,
                                qvx::low16(calibration));
    });
}
