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
#include <bit>
#include <cstring>
#include <span>
#include <vector>

#include "export_guard.h"
#include "../link/device_link.h"
#include "quarvex.h"
#include "readback.h"
#include "record.h"

namespace qvx::acq {

Layout choose_layout(const TriggerSettings &s)
{
    if (s.TimebaseIndex > kLastFastTimebase)
        return Layout::Short;
    if ((s.TimebaseIndex == 11 && s.DeepMemory != 0) ||
        (s.TimebaseIndex < 10 && (s.AlternateTrigger == 1 || s.ChannelMode != 2)))
        return Layout::Interleaved;
    return Layout::TwoChannel;
}

std::uint32_t decode_gray(std::uint32_t g)
{
    g ^= g >> 1;
    g ^= g >> 2;
    g ^= g >> 4;
    g ^= g >> 8;
    g ^= g >> 16;
    return g;
}

namespace {

// The stored calibration value: 0..10 is the correction itself, larger values
// count negative corrections down from 10 (11 is -1), as a 16-bit number.
int correction(std::uint16_t value) { return value <= 10 ? value : std::int16_t(std::uint16_t(10 - value)); }

// Pair i of the stream as one 16-bit word, its first byte (CH2) in the low
// half: one load per pair, so the split is a mask and a shift per lane.
inline std::uint16_t pair_word(const std::uint8_t *src, std::size_t i)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::uint16_t w;
        std::memcpy(&w, src + 2 * i, sizeof w);
        return w;
    } else {
        return std::uint16_t(src[2 * i] | src[2 * i + 1] << 8);
    }
}

// Splits `pairs` byte pairs into 16-bit entries of the records asked for.
template <bool Ch1, bool Ch2>
void split_pairs(const std::uint8_t *src, std::size_t pairs, std::uint16_t *ch1, std::uint16_t *ch2)
{
    for (std::size_t i = 0; i < pairs; ++i) {
        const std::uint16_t w = pair_word(src, i);
        if constexpr (Ch1)
            ch1[i] = std::uint16_t(w >> 8);
        if constexpr (Ch2)
            ch2[i] = std::uint16_t(w & 0xFF);
    }
}

template <bool Ch1, bool Ch2>
void split_rotated(const std::uint8_t *raw, std::uint32_t n, std::uint32_t a, Records out)
{
    const std::uint32_t head = n - a - 1;  // entries 0..head-1 come from pairs a+1..n-1
    const std::uint8_t *after = raw + (2 * std::size_t(a + 1)) % (2 * std::size_t(n));
    split_pairs<Ch1, Ch2>(after, head, out.ch1, out.ch2);
    split_pairs<Ch1, Ch2>(raw, a + 1, out.ch1 + head, out.ch2 + head);
}

// Pair s (CH2 byte, CH1 byte) goes to entry (s - a - 1) mod N: the pair after
// the capture address opens the record, the one at it closes the record.
// With alternate triggering only the channel captured last is written; the
// settings already name the next capture's source.
void split_two_channel(const std::uint8_t *raw, std::uint32_t n, std::uint32_t a, const TriggerSettings &s, Records out)
{
    if (s.AlternateTrigger == 1 && s.TriggerSource == 1)
        split_rotated<true, false>(raw, n, a, out);
    else if (s.AlternateTrigger == 1 && s.TriggerSource == 0)
        split_rotated<false, true>(raw, n, a, out);
    else
        split_rotated<true, true>(raw, n, a, out);
}

// One converter's correction as unsigned byte operations, which the
// baseline vector instructions have: `up` is added up to the top code,
// `down` taken away down to 0, and the top code itself stays at the rail.
// Both 0 leave a code as it is.
struct Correction {
    std::uint8_t up = 0;
    std::uint8_t down = 0;
};

Correction correction_of(int delta)
{
    Correction c;
    if (delta > 0)
        c.up = std::uint8_t(std::min(delta, 255));
    else
        c.down = std::uint8_t(std::min(-delta, 255));
    return c;
}

inline std::uint8_t corrected(std::uint8_t code, Correction c)
{
    const std::uint8_t room = std::uint8_t(255 - code);
    const std::uint8_t raise = c.up < room ? c.up : room;
    const std::uint8_t lower = code == 255 ? 0 : (c.down < code ? c.down : code);
    return std::uint8_t(code + raise - lower);
}

// Widening copy of `count` bytes into 16-bit entries, correcting the bytes
// at even offsets from src by `even` and the others by `odd`.
void widen_corrected(const std::uint8_t *src, std::size_t count, Correction even, Correction odd, std::uint16_t *dst)
{
    const std::size_t pairs = count / 2;
    for (std::size_t i = 0; i < pairs; ++i) {
        dst[2 * i] = corrected(src[2 * i], even);
        dst[2 * i + 1] = corrected(src[2 * i + 1], odd);
    }
    if (count % 2)
        dst[count - 1] = corrected(src[count - 1], even);
}

// All 2N bytes belong to one channel. Rotated so that byte 2a opens the
// doubled record W; one converter's samples (even or odd entries of W, the
// same parity as in the raw image because the rotation is even) are
// corrected against the other's; then N entries of W are delivered so that
// the trigger at p percent of W lands at p percent of the record. Only the
// delivered entries are corrected, in the same pass that widens them.
void split_interleaved(const std::uint8_t *raw, std::uint32_t n, std::uint32_t a, const TriggerSettings &s,
                       std::uint16_t calibration, Records out)
{
    const bool alternate = s.AlternateTrigger != 0;
    const bool to_ch1 = alternate == (s.ChannelMode != 0);
    const int c = correction(calibration);
    const std::size_t parity = to_ch1 ? 0 : 1;  // of the corrected raw bytes
    const Correction fix = correction_of(to_ch1 ? -c : c);
    const Correction none;

    const std::uint32_t p = trigger_percent(s);
    std::uint32_t t1 = p * n / 100, t2 = p * 2 * n / 100;
    if (t1 >= 1)
        --t1;
    if (t2 >= 1)
        --t2;
    const std::size_t doubled = 2 * std::size_t(n);
    const std::size_t start = (t2 - t1 + 2 * std::size_t(a)) % doubled;
    const std::size_t first = std::min<std::size_t>(n, doubled - start);
    std::uint16_t *target = to_ch1 ? out.ch1 : out.ch2;
    const bool start_fixed = (start & 1) == parity;
    widen_corrected(raw + start, first, start_fixed ? fix : none, start_fixed ? none : fix, target);
    widen_corrected(raw, n - first, parity == 0 ? fix : none, parity == 0 ? none : fix, target + first);
}

// The layouts' passes, built into each of the two variants below.
inline void distribute_passes(Layout layout, const std::uint8_t *raw, std::uint32_t n, std::uint32_t a,
                              const TriggerSettings &s, std::uint16_t calibration, Records out)
{
    switch (layout) {
    case Layout::Short: split_pairs<true, true>(raw, kShortReadBytes / 2, out.ch1, out.ch2); break;
    case Layout::TwoChannel: split_two_channel(raw, n, a, s, out); break;
    case Layout::Interleaved: split_interleaved(raw, n, a, s, calibration, out); break;
    }
}

// The passes write twice the bytes they read, so their speed is the store
// width: on x86 they are built a second time for AVX2's 32-byte vectors,
// chosen at run time; the results are the same bytes.
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#define QVX_READBACK_AVX2 1
__attribute__((flatten, target("avx2"))) void distribute_avx2(Layout layout, const std::uint8_t *raw, std::uint32_t n,
                                                              std::uint32_t a, const TriggerSettings &s,
                                                              std::uint16_t calibration, Records out)
{
    distribute_passes(layout, raw, n, a, s, calibration, out);
}
#endif

__attribute__((flatten)) void distribute_baseline(Layout layout, const std::uint8_t *raw, std::uint32_t n,
                                                  std::uint32_t a, const TriggerSettings &s, std::uint16_t calibration,
                                                  Records out)
{
    distribute_passes(layout, raw, n, a, s, calibration, out);
}

}  // namespace

void distribute(Layout layout, const std::uint8_t *raw, std::uint32_t n, std::uint32_t a, const TriggerSettings &s,
                std::uint16_t calibration, Records out)
{
#if QVX_READBACK_AVX2
    if (__builtin_cpu_supports("avx2"))
        distribute_avx2(layout, raw, n, a, s, calibration, out);
    else
        distribute_baseline(layout, raw, n, a, s, calibration, out);
#else
    distribute_baseline(layout, raw, n, a, s, calibration, out);
#endif
    if (layout == Layout::Short)
        return;
    // Entry N-1 of both records repeats entry N-2, also in a record that
    // this call did not otherwise write.
    out.ch1[n - 1] = out.ch1[n - 2];
    out.ch2[n - 1] = out.ch2[n - 2];
}

}  // namespace qvx::acq

namespace {

namespace acq = qvx::acq;
namespace link = qvx::link;

constexpr std::uint8_t kChannelData = 0x05;

std::uint16_t get_channel_data(std::uint16_t index, acq::Records out, const TriggerSettings &s,
                               std::uint32_t capture_address, std::uint16_t calibration)
{
    const std::uint32_t n = acq::record_length(s);
    const std::uint32_t a = acq::decode_gray(capture_address);
    if (a > n - 1)
        return 0;
    const acq::Layout layout = acq::choose_layout(s);
    std::vector<std::uint8_t> raw(layout == acq::Layout::Short ? acq::kShortReadBytes : 2 * std::size_t(n));

    if (!link::read_reply_stream(index, kChannelData, raw))
        return 0;
    acq::distribute(layout, raw.data(), n, a, s, calibration, out);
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
        return get_channel_data(qvx::low16(device_index), {ch1, ch2}, s, capture_address, qvx::low16(calibration));
    });
}
