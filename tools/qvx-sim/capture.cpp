// The capture state machine: the sample-rate command and its clocks, the
// capture stream in time, the trigger search and the capture phases.
#include "instrument.h"

#include <algorithm>
#include <cmath>

#include "instrument_internal.h"

namespace qvx::sim {

using namespace detail;

namespace {

// The trigger search looks at most this many samples per step of time; a
// longer gap (a long wait between polls) is searched at its newest end only.
constexpr std::int64_t kMaxScan = std::int64_t(1) << 18;

struct ClockRow {
    std::uint8_t select;
    std::uint16_t divider;
};

// Clock select and divider by time-base index 0..24, for the 10240-sample
// record and for the 32768-sample record.
constexpr ClockRow kNormalClocks[25] = {
    {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000},
    {0, 0x0000}, {0, 0x0000}, {1, 0x0000}, {2, 0x0000}, {3, 0xFFFF}, {4, 0xFFFC}, {4, 0xFFF7}, {4, 0xFFE8}, {4, 0xFFCE},
    {4, 0xFF9C}, {4, 0xFF07}, {4, 0xFE0D}, {4, 0xFC19}, {4, 0xF63D}, {4, 0xEC79}, {4, 0xD8F1}};
constexpr ClockRow kDeepClocks[25] = {
    {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000},
    {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {2, 0xFFFF}, {3, 0x0000}, {4, 0xFFFC}, {4, 0xFFF7}, {4, 0xFFE8},
    {4, 0xFFCE}, {4, 0xFF9D}, {4, 0xFF07}, {4, 0xFE0D}, {4, 0xFC19}, {4, 0xF63D}, {4, 0xEC79}};
constexpr ClockRow kSlowClock = {4, 0xFFED};
// The slow clock: 25 MHz divided by 20.
constexpr double kSlowRate = 1.25e6;

constexpr double kSecondsPerDiv[25] = {4e-9, 1e-8, 2e-8, 4e-8, 1e-7, 2e-7, 4e-7, 1e-6, 2e-6, 4e-6, 1e-5, 2e-5, 4e-5,
                                       1e-4, 2e-4, 4e-4, 1e-3, 2e-3, 4e-3, 1e-2, 2e-2, 4e-2, 0.1,  0.2,  0.4};

bool same(const ClockRow &r, std::uint8_t select, std::uint16_t divider)
{
    return r.select == select && r.divider == divider;
}

// Sample rate of a clock setting. The clocks of the 10240-sample column run
// at that time base's rate; the three that only the deep column uses run at
// the rate of the index before theirs (the deep column is the normal one
// shifted by one index). Anything else follows the divider arithmetic the
// table implies (base clock / (n + 1)); `known` tells which case it was.
double clock_rate(std::uint8_t select, std::uint16_t divider, bool &known)
{
    known = true;
    for (int tb = 10; tb <= 24; ++tb)
        if (same(kNormalClocks[tb], select, divider))
            return nominal_sample_rate(tb, false);
    for (int tb = 13; tb <= 24; ++tb)
        if (same(kDeepClocks[tb], select, divider))
            return nominal_sample_rate(tb - 1, false);
    if (same(kSlowClock, select, divider))
        return kSlowRate;
    known = false;
    const double n = double((0x10000u - divider) & 0xFFFFu);
    switch (select) {
    case 0: return 100e6 / (n + 1);
    case 1: return 50e6 / (n + 1);
    case 2: return 25e6 / (n + 1);
    case 3: return 20e6 / (n + 1);
    default: return 25e6 / (n + 1);
    }
}

}  // namespace

double nominal_sample_rate(int timebase, bool one_channel)
{
    if (timebase < 0)
        return 0;
    if (timebase < 10)  // index 10's clock; one channel interleaves both converters
        return one_channel ? 200e6 : 100e6;
    if (timebase <= 24)
        return 1000 / kSecondsPerDiv[timebase];
    return kSlowRate;
}

int Acquisition::captured_channel() const { return channel_code == 0 ? 0 : 1; }

// ---- sample-rate command -------------------------------------------------

void Instrument::decode_sample_rate(std::span<const std::uint8_t> cmd)
{
    Acquisition a;
    const std::uint8_t b2 = cmd[2], b3 = cmd[3];
    static constexpr TriggerSource kSources[4] = {TriggerSource::Ch2, TriggerSource::Ch1, TriggerSource::External,
                                                  TriggerSource::None};
    a.source = kSources[b2 & 3];
    a.memory_mode = std::uint8_t((b2 >> 2) & 7);
    a.clock_select = std::uint8_t(b2 >> 5);
    a.channel_code = std::uint8_t(b3 & 3);
    a.interleave = b3 & 0x04;
    a.falling = b3 & 0x08;
    a.divider = std::uint16_t(cmd[4] | cmd[5] << 8);
    a.preset = std::uint32_t(cmd[6] | cmd[7] << 8 | (cmd[10] & 7) << 16);
    if (a.channel_code == 3)
        a.channel_code = 2;  // no such channel set: both

    const bool slow = a.memory_mode == 0;
    if (slow)
        a.interleave = false;  // short reads carry both channels as pairs
    a.record_length = a.memory_mode == 2 ? 32768 : 10240;
    a.post_trigger = slow ? kShortPairs : kPresetSpan - a.preset;

    bool known = false;
    a.sample_rate = clock_rate(a.clock_select, a.divider, known);
    if (a.interleave)
        a.sample_rate *= 2;  // both converters on one channel, in turn

    a.timebase_min = a.timebase_max = -1;
    if (slow) {
        if (same(kSlowClock, a.clock_select, a.divider)) {
            a.timebase_min = 25;
            a.timebase_max = 37;
        }
    } else {
        const ClockRow *column = a.memory_mode == 2 ? kDeepClocks : kNormalClocks;
        const int last = a.interleave ? 9 : 24;
        for (int tb = 0; tb <= last; ++tb)
            if (same(column[tb], a.clock_select, a.divider)) {
                if (a.timebase_min < 0)
                    a.timebase_min = tb;
                a.timebase_max = tb;
            }
    }
    acq_ = a;
}

// ---- capture state machine ----------------------------------------------

std::int64_t Instrument::stream_now(const Capture &c, double now) const
{
    const double u = std::floor((now - c.t_start) * c.acq.sample_rate);
    return std::int64_t(std::clamp(u, 0.0, 4e18));
}

std::int64_t Instrument::memory_end(const Capture &c, double now) const
{
    std::int64_t end = c.phase == CapturePhase::Complete ? c.stop_at : stream_now(c, now);
    if (c.phase == CapturePhase::Triggered)
        end = std::min(end, c.stop_at);
    const int upp = units_per_pair(c.acq);
    return floor_div(end, upp) * upp;
}

std::uint32_t Instrument::address_of(const Capture &c, std::int64_t end) const
{
    const std::int64_t n = c.acq.record_length;
    if (c.acq.interleave)  // the oldest pair: its first byte starts the record
        return std::uint32_t(floor_mod(c.base + end / 2, n));
    return std::uint32_t(floor_mod(c.base + end - 1, n));  // the newest pair
}

void Instrument::snapshot(Capture &c) const
{
    c.acq = acq_;
    for (int ch = 0; ch < 2; ++ch) {
        c.path[ch] = path_of(ch);
        const long double cycles = (long double)c.path[ch].input.frequency * c.t_start;
        c.cycles0[ch] = cycles - std::floor(cycles);
    }
    c.source = acq_.source;
    c.level = level_words_[2];
    c.falling = acq_.falling;
}

void Instrument::start_capture(double now)
{
    if (serial_ > 0) {
        // Writing goes on where the previous capture stopped.
        const std::int64_t end = memory_end(cap_, now);
        next_address_ =
            std::uint32_t(floor_mod(cap_.base + floor_div(end, units_per_pair(cap_.acq)), cap_.acq.record_length));
    }
    Capture c;
    c.serial = ++serial_;
    c.t_start = now;
    snapshot(c);
    c.base = next_address_ % c.acq.record_length;
    cap_ = c;
}

void Instrument::settings_changed(double now, bool timing)
{
    // Settings apply to the capture that still waits for its trigger (the
    // whole record is taken with them); a triggered or complete capture
    // keeps what it was taken with.
    if (cap_.phase != CapturePhase::Waiting)
        return;
    if (timing) {
        const bool armed = cap_.armed;
        start_capture(now);
        cap_.armed = armed;
        return;
    }
    snapshot(cap_);
    cap_.primed = false;
    cap_.scan_pos = std::max(cap_.scan_pos, stream_now(cap_, now));
}

void Instrument::trigger(Capture &c, std::int64_t at)
{
    const int upp = units_per_pair(c.acq);
    c.trigger_at = at;
    // The trigger sample and post_trigger - 1 pairs after it are written,
    // then the capture stops on a pair boundary.
    c.stop_at = floor_div(at + std::int64_t(c.acq.post_trigger) * upp, upp) * upp;
    c.phase = CapturePhase::Triggered;
}

void Instrument::scan_trigger(Capture &c, std::int64_t from, std::int64_t to)
{
    c.scan_pos = to;
    if (c.source != TriggerSource::Ch1 && c.source != TriggerSource::Ch2)
        return;  // the external input has nothing connected
    const int channel = c.source == TriggerSource::Ch1 ? 0 : 1;
    const int level = c.level;
    double *x = input_.data();
    for (std::int64_t u = from; u < to;) {
        const std::size_t m = std::size_t(std::min<std::int64_t>(std::int64_t(kBlock), to - u));
        // The comparator sees the codes of the input itself, not the
        // converter's noisy ones: noise larger than the hysteresis would
        // carry the source back over the level just after it left it, and
        // the trigger would fire on the opposite edge.
        render_input(c, channel, u, m, x);
        for (std::size_t i = 0; i < m; ++i) {
            const int code = int(std::clamp(std::floor(x[i] + 0.5), 0.0, 255.0));
            if (!c.falling) {
                if (c.primed && code >= level) {
                    trigger(c, u + std::int64_t(i));
                    return;
                }
                if (code <= level - kTriggerHysteresis)
                    c.primed = true;
            } else {
                if (c.primed && code <= level) {
                    trigger(c, u + std::int64_t(i));
                    return;
                }
                if (code >= level + kTriggerHysteresis)
                    c.primed = true;
            }
        }
        u += std::int64_t(m);
    }
}

void Instrument::advance(double now)
{
    if (!(now >= last_now_))
        now = last_now_;  // time never runs backwards (also catches NaN)
    last_now_ = now;
    Capture &c = cap_;
    const std::int64_t u = stream_now(c, now);
    if (c.phase == CapturePhase::Waiting && c.armed && u > c.scan_pos) {
        std::int64_t from = c.scan_pos;
        if (u - from > kMaxScan) {
            from = u - kMaxScan;
            c.primed = false;
        }
        scan_trigger(c, from, u);
    }
    if (c.phase == CapturePhase::Triggered && u >= c.stop_at)
        c.phase = CapturePhase::Complete;
}

CapturePhase Instrument::phase(double now)
{
    advance(now);
    return cap_.phase;
}

std::uint32_t Instrument::capture_address(double now)
{
    advance(now);
    return address_of(cap_, memory_end(cap_, last_now_));
}

}  // namespace qvx::sim
