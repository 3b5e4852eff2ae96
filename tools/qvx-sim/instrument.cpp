#include "instrument.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>

namespace qvx::sim {

namespace {

constexpr std::size_t kBlock = 4096;
// The trigger search looks at most this many samples per step of time; a
// longer gap (a long wait between polls) is searched at its newest end only.
constexpr std::int64_t kMaxScan = std::int64_t(1) << 18;
// Sample pairs of a short read (slow time bases).
constexpr std::uint32_t kShortPairs = 256;
constexpr std::uint32_t kPresetSpan = 1u << 19;

struct ClockRow {
    std::uint8_t select;
    std::uint16_t divider;
};

// Clock select and divider by time-base index 0..24, for the 10240-sample
// record and for the 32768-sample record.
constexpr ClockRow kNormalClocks[25] = {
    {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000},
    {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {1, 0x0000}, {2, 0x0000}, {3, 0xFFFF},
    {4, 0xFFFC}, {4, 0xFFF7}, {4, 0xFFE8}, {4, 0xFFCE}, {4, 0xFF9C}, {4, 0xFF07}, {4, 0xFE0D},
    {4, 0xFC19}, {4, 0xF63D}, {4, 0xEC79}, {4, 0xD8F1}};
constexpr ClockRow kDeepClocks[25] = {
    {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000},
    {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {0, 0x0000}, {2, 0xFFFF},
    {3, 0x0000}, {4, 0xFFFC}, {4, 0xFFF7}, {4, 0xFFE8}, {4, 0xFFCE}, {4, 0xFF9D}, {4, 0xFF07},
    {4, 0xFE0D}, {4, 0xFC19}, {4, 0xF63D}, {4, 0xEC79}};
constexpr ClockRow kSlowClock = {4, 0xFFED};
// The slow clock: 25 MHz divided by 20.
constexpr double kSlowRate = 1.25e6;

constexpr double kSecondsPerDiv[25] = {4e-9, 1e-8, 2e-8, 4e-8, 1e-7, 2e-7, 4e-7, 1e-6, 2e-6,
                                       4e-6, 1e-5, 2e-5, 4e-5, 1e-4, 2e-4, 4e-4, 1e-3, 2e-3,
                                       4e-3, 1e-2, 2e-2, 4e-2, 0.1,  0.2,  0.4};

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

std::int64_t floor_mod(std::int64_t a, std::int64_t n)
{
    std::int64_t r = a % n;
    return r < 0 ? r + n : r;
}

std::int64_t floor_div(std::int64_t a, std::int64_t n)
{
    std::int64_t q = a / n;
    return (a % n != 0 && (a < 0) != (n < 0)) ? q - 1 : q;
}

int units_per_pair(const Acquisition &a) { return a.interleave ? 2 : 1; }

IoReply refuse(std::string why)
{
    IoReply r;
    r.refusal = std::move(why);
    return r;
}

IoReply accept(std::uint32_t transferred, std::vector<std::uint8_t> data = {})
{
    IoReply r;
    r.ok = true;
    r.transferred = transferred;
    r.data = std::move(data);
    return r;
}

std::string hex2(unsigned v)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", v & 0xFFu);
    return buf;
}

std::uint16_t stored_word(const std::vector<std::uint8_t> &levels, std::size_t word)
{
    const std::size_t i = 2 * word;
    const unsigned hi = i < levels.size() ? levels[i] : 0;
    const unsigned lo = i + 1 < levels.size() ? levels[i + 1] : 0;
    return std::uint16_t(hi << 8 | lo);
}

}  // namespace

std::uint32_t gray_decode(std::uint32_t g)
{
    std::uint32_t b = g;
    for (int s = 1; s < 32; s <<= 1)
        b ^= b >> s;
    return b;
}

int calibration_correction(std::uint8_t value)
{
    return value <= 10 ? int(value) : int(std::int16_t(10 - int(value)));
}

Records Records::factory(int index, int adc_mismatch)
{
    Records r;
    r.levels.assign(kLevelRecordSize, 0);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 9; ++k) {
            const unsigned a = 0x0200u + 0x10u * unsigned(c) + 0x0Cu * unsigned(k);
            const unsigned b = a + 0x0A00u;
            const std::size_t w = std::size_t(18 * c + 2 * k);
            r.levels[2 * w] = std::uint8_t(a >> 8);
            r.levels[2 * w + 1] = std::uint8_t(a);
            r.levels[2 * w + 2] = std::uint8_t(b >> 8);
            r.levels[2 * w + 3] = std::uint8_t(b);
        }
    r.identity = std::uint8_t(index);
    const int m = std::clamp(adc_mismatch, -10, 10);
    r.calibration = std::uint8_t(m >= 0 ? m : 10 - m);
    return r;
}

double nominal_sample_rate(int timebase, bool one_channel)
{
    if (timebase < 0)
        return 0;
    if (timebase < 10)
        return one_channel ? 250e6 : 125e6;
    if (timebase <= 24)
        return 1000 / kSecondsPerDiv[timebase];
    return kSlowRate;
}

int Acquisition::captured_channel() const { return channel_code == 0 ? 0 : 1; }

Instrument::Instrument(const InstrumentConfig &config, Records records)
    : config_(config), records_(std::move(records)), volts_(kBlock), codes_(kBlock)
{
    logic_ = config_.logic_inputs;
    // Power-on settings: 1 ms/div (index 16), 10240 samples, trigger on CH1
    // rising at 50 %, both channels; 1 V/div DC; both traces at position 128
    // (0 V at code 127), trigger level at code 127.
    const std::uint32_t preset = kPresetSpan - 5120;
    const std::uint8_t cmd[12] = {kCmdSampleRate, 0, std::uint8_t(1 | 1 << 2 | 4 << 5), 2, 0xE8, 0xFF,
                                  std::uint8_t(preset), std::uint8_t(preset >> 8), 0, 0,
                                  std::uint8_t(preset >> 16), 0};
    decode_sample_rate(cmd);
    for (int ch = 0; ch < 2; ++ch)
        level_words_[ch] = std::uint16_t(stored_word(records_.levels, std::size_t(18 * ch + 12)) + 1270);
    level_words_[2] = 127;
    start_capture(0);
}

int Instrument::volt_index(int channel) const
{
    const unsigned range_hi = channel == 0 ? 0x04 : 0x20;  // set for 6..8
    const unsigned range_lo = channel == 0 ? 0x08 : 0x40;  // set for 3..8
    const int group = (switches_ & range_hi) ? 2 : (switches_ & range_lo) ? 1 : 0;
    const int gain = std::min(2, int(gain_codes_ >> (2 * channel)) & 3);
    return 3 * group + gain;
}

bool Instrument::dc_coupled(int channel) const
{
    return switches_ & (channel == 0 ? 0x02 : 0x10);
}

double Instrument::zero_code(int channel) const
{
    // The host sends LevelWord = A + trunc((255 - P) * (B - A) / 256) for a
    // screen position P; 0 V then sits at code 255 - P.
    const std::size_t w = std::size_t(18 * channel + 2 * volt_index(channel));
    const double a = stored_word(records_.levels, w);
    const double b = stored_word(records_.levels, w + 1);
    if (a == b)
        return 127;
    return (double(level_words_[channel]) - a) * 256.0 / (b - a);
}

int Instrument::code_for(int channel, double volts) const
{
    const double x = zero_code(channel) + volts * kCodesPerDiv / kVoltsPerDiv[volt_index(channel)];
    return int(std::clamp(std::floor(x + 0.5), 0.0, 255.0));
}

Instrument::ChannelPath Instrument::path_of(int channel) const
{
    ChannelPath p;
    p.input = config_.input[channel];
    p.zero = zero_code(channel);
    p.codes_per_volt = kCodesPerDiv / kVoltsPerDiv[volt_index(channel)];
    p.ac = !dc_coupled(channel);
    return p;
}

// ---- sample-rate command -------------------------------------------------

void Instrument::decode_sample_rate(std::span<const std::uint8_t> cmd)
{
    Acquisition a;
    const std::uint8_t b2 = cmd[2], b3 = cmd[3];
    static constexpr TriggerSource kSources[4] = {TriggerSource::Ch2, TriggerSource::Ch1,
                                                  TriggerSource::External, TriggerSource::None};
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
        a.sample_rate = (a.clock_select == 0 && a.divider == 0) ? nominal_sample_rate(0, true)
                                                                : 2 * a.sample_rate;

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
        next_address_ = std::uint32_t(floor_mod(
            cap_.base + floor_div(end, units_per_pair(cap_.acq)), cap_.acq.record_length));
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

void Instrument::render_codes(const Capture &c, int channel, std::int64_t u0, std::size_t n,
                              bool converter_offsets, std::uint8_t *codes)
{
    const ChannelPath &p = c.path[channel];
    const double rate = c.acq.sample_rate;
    const double cps = p.input.frequency / rate;
    const double dc = p.ac ? p.input.mean() : 0;
    const double zero = p.zero, cpv = p.codes_per_volt;
    const double sigma = config_.adc_noise;
    const std::uint64_t stream = c.serial * 4 + std::uint64_t(channel);
    const std::uint64_t signal_key = noise_key(config_.seed, stream);
    const std::uint64_t adc_key = noise_key(config_.seed ^ 0xADC0ADC0ADC0ull, stream);
    // Interleaved: the channel's own converter takes the odd (CH1) or even
    // (CH2) stream samples, the other converter reads adc_mismatch codes
    // higher (converter 2) or lower (converter 1).
    double offset_even = 0, offset_odd = 0;
    if (converter_offsets && c.acq.interleave) {
        if (channel == 0)
            offset_even = config_.adc_mismatch;
        else
            offset_odd = -config_.adc_mismatch;
    }
    constexpr double kGauss = 1.7320508075688772 / 65536.0;  // sum of four 16-bit uniforms -> unit rms

    float *v = volts_.data();
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(kBlock, n - done);
        const std::int64_t u = u0 + std::int64_t(done);
        render_volts(p.input, c.cycles0[channel] + (long double)u * cps, cps, signal_key, u, v, m);
        std::uint8_t *out = codes + done;
        for (std::size_t i = 0; i < m; ++i) {
            const std::int64_t k = u + std::int64_t(i);
            double x = zero + (double(v[i]) - dc) * cpv + ((k & 1) ? offset_odd : offset_even);
            if (sigma > 0) {
                const std::uint64_t h = mix64(adc_key ^ std::uint64_t(k));
                const double s = double(h & 0xFFFF) + double((h >> 16) & 0xFFFF) +
                                 double((h >> 32) & 0xFFFF) + double(h >> 48);
                x += sigma * (s - 131070.0) * kGauss;
            }
            out[i] = std::uint8_t(std::clamp(std::floor(x + 0.5), 0.0, 255.0));
        }
        done += m;
    }
}

void Instrument::scan_trigger(Capture &c, std::int64_t from, std::int64_t to)
{
    c.scan_pos = to;
    if (c.source != TriggerSource::Ch1 && c.source != TriggerSource::Ch2)
        return;  // the external input has nothing connected
    const int channel = c.source == TriggerSource::Ch1 ? 0 : 1;
    const int level = c.level;
    std::uint8_t *codes = codes_.data();
    for (std::int64_t u = from; u < to;) {
        const std::size_t m = std::size_t(std::min<std::int64_t>(std::int64_t(kBlock), to - u));
        // The comparator sees the channel's true codes (no converter mismatch).
        render_codes(c, channel, u, m, false, codes);
        for (std::size_t i = 0; i < m; ++i) {
            const int code = codes[i];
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

// ---- replies --------------------------------------------------------------

void Instrument::queue(std::vector<std::uint8_t> bytes)
{
    // A new reply replaces whatever the host left unread.
    pending_ = std::move(bytes);
    pending_off_ = 0;
}

std::vector<std::uint8_t> Instrument::capture_state_packet(double now)
{
    std::vector<std::uint8_t> p(packet_size(), 0);
    const std::uint8_t state = cap_.phase == CapturePhase::Waiting     ? 0
                               : cap_.phase == CapturePhase::Triggered ? 1
                                                                       : 2;
    const std::uint32_t g = gray_encode(address_of(cap_, memory_end(cap_, now)));
    p[0] = state;
    p[1] = std::uint8_t(g >> 16);
    p[2] = std::uint8_t(g);
    p[3] = std::uint8_t(g >> 8);
    return p;
}

std::vector<std::uint8_t> Instrument::sample_memory(double now)
{
    const Capture &c = cap_;
    const std::int64_t n = c.acq.record_length;
    const std::int64_t end = memory_end(c, now);
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> ch1(kBlock), ch2(kBlock);

    if (c.acq.memory_mode == 0) {
        // Short read: the newest 256 pairs in time order, CH2 byte first.
        bytes.resize(2 * kShortPairs);
        const std::int64_t first = end - kShortPairs;
        render_codes(c, 0, first, kShortPairs, false, ch1.data());
        render_codes(c, 1, first, kShortPairs, false, ch2.data());
        for (std::uint32_t s = 0; s < kShortPairs; ++s) {
            bytes[2 * s] = ch2[s];
            bytes[2 * s + 1] = ch1[s];
        }
        return bytes;
    }

    bytes.resize(std::size_t(2 * n));
    if (!c.acq.interleave) {
        // Pair k of the stream lives at address base + k: the newest N pairs.
        for (std::int64_t k0 = end - n; k0 < end;) {
            const std::size_t m = std::size_t(std::min<std::int64_t>(std::int64_t(kBlock), end - k0));
            render_codes(c, 0, k0, m, false, ch1.data());
            render_codes(c, 1, k0, m, false, ch2.data());
            std::int64_t a = floor_mod(c.base + k0, n);
            for (std::size_t i = 0; i < m; ++i) {
                bytes[std::size_t(2 * a)] = ch2[i];
                bytes[std::size_t(2 * a + 1)] = ch1[i];
                if (++a == n)
                    a = 0;
            }
            k0 += std::int64_t(m);
        }
        return bytes;
    }

    // Interleaved: one channel, 2N samples in time order; sample u is byte
    // (u & 1) of pair base + floor(u / 2).
    const int channel = c.acq.captured_channel();
    for (std::int64_t u0 = end - 2 * n; u0 < end;) {
        const std::size_t m = std::size_t(std::min<std::int64_t>(std::int64_t(kBlock), end - u0));
        render_codes(c, channel, u0, m, true, ch1.data());
        for (std::size_t i = 0; i < m; ++i) {
            const std::int64_t u = u0 + std::int64_t(i);
            const std::int64_t a = floor_mod(c.base + (u >> 1), n);
            bytes[std::size_t(2 * a + (u & 1))] = ch1[i];
        }
        u0 += std::int64_t(m);
    }
    return bytes;
}

IoReply Instrument::read_pending(std::uint32_t length)
{
    if (pending_off_ >= pending_.size())
        return refuse("bulk read with no reply pending");
    // USB bulk-in: whole packets until the buffer is full or a short packet
    // ends the transfer; a packet larger than the room left overflows.
    const std::size_t p = packet_size();
    std::vector<std::uint8_t> out;
    while (pending_off_ < pending_.size()) {
        const std::size_t pkt = std::min(p, pending_.size() - pending_off_);
        if (out.size() + pkt > length) {
            if (out.empty()) {
                pending_off_ += pkt;  // the packet is lost with the failed transfer
                return refuse("bulk read of " + std::to_string(length) + " bytes overflows a " +
                              std::to_string(pkt) + "-byte packet");
            }
            break;
        }
        out.insert(out.end(), pending_.begin() + std::ptrdiff_t(pending_off_),
                   pending_.begin() + std::ptrdiff_t(pending_off_ + pkt));
        pending_off_ += pkt;
        if (pkt < p || out.size() == length)
            break;
    }
    if (pending_off_ >= pending_.size()) {
        pending_.clear();
        pending_off_ = 0;
    }
    const auto n = std::uint32_t(out.size());
    return accept(n, std::move(out));
}

// ---- bulk commands --------------------------------------------------------

IoReply Instrument::command(std::span<const std::uint8_t> bytes, double now)
{
    if (bytes.empty())
        return refuse("empty bulk write");
    advance(now);
    now = last_now_;
    const std::uint8_t code = bytes[0];
    auto too_short = [&](std::size_t need) {
        return refuse("command " + hex2(code) + " of " + std::to_string(bytes.size()) +
                      " bytes, needs " + std::to_string(need));
    };
    const auto len = std::uint32_t(bytes.size());
    switch (code) {
    case kCmdFilter:
        if (bytes.size() < 3)
            return too_short(3);
        filters_ = bytes[2] & 7;
        return accept(len);
    case kCmdSampleRate:
        if (bytes.size() < 11)
            return too_short(12);
        decode_sample_rate(bytes);
        settings_changed(now, true);
        return accept(len);
    case kCmdGain:
        if (bytes.size() < 3)
            return too_short(3);
        gain_codes_ = bytes[2] & 0x0F;
        settings_changed(now, false);
        return accept(len);
    case kCmdLogicSetting:
        if (bytes.size() < 3)
            return too_short(3);
        logic_ = bytes[2];
        return accept(len);
    default:
        break;
    }
    if (code > kCmdLogicData)
        return refuse("unknown command " + hex2(code));
    if (bytes.size() < 2)
        return too_short(2);
    switch (code) {
    case kCmdForceTrigger:
        if (cap_.phase == CapturePhase::Waiting) {
            trigger(cap_, stream_now(cap_, now));
            advance(now);
        }
        break;
    case kCmdCaptureStart:
        start_capture(now);
        break;
    case kCmdTriggerEnable:
        if (cap_.phase == CapturePhase::Waiting && !cap_.armed) {
            cap_.armed = true;
            cap_.primed = false;
            cap_.scan_pos = stream_now(cap_, now);
        }
        break;
    case kCmdChannelData:
        queue(sample_memory(now));
        break;
    case kCmdCaptureState:
        queue(capture_state_packet(now));
        break;
    case kCmdLogicData: {
        std::vector<std::uint8_t> p(packet_size(), 0);
        p[0] = logic_;
        queue(std::move(p));
        break;
    }
    default:
        break;
    }
    return accept(len);
}

// ---- vendor requests --------------------------------------------------------

IoReply Instrument::stored_record(bool to_host, std::uint16_t value,
                                  std::span<const std::uint8_t> data)
{
    if (data.size() > kMaxRecordTransfer)
        return refuse("stored-record transfer of " + std::to_string(data.size()) +
                      " bytes exceeds " + std::to_string(kMaxRecordTransfer));
    if (value != kRecordLevels && value != kRecordIdentity && value != kRecordCalibration)
        return refuse("no stored record at value " + hex2(value >> 8) + hex2(value).substr(2));
    const auto len = std::uint32_t(data.size());
    if (to_host) {
        // Exactly the length asked for; past the record's end it reads zeros.
        std::vector<std::uint8_t> out(len, 0);
        if (value == kRecordLevels)
            std::copy_n(records_.levels.begin(), std::min(out.size(), records_.levels.size()), out.begin());
        else if (len > 0)
            out[0] = value == kRecordIdentity ? records_.identity : records_.calibration;
        return accept(len, std::move(out));
    }
    Records updated = records_;
    if (value == kRecordLevels) {
        if (updated.levels.size() < data.size())
            updated.levels.resize(data.size(), 0);
        std::copy(data.begin(), data.end(), updated.levels.begin());
    } else if (len > 0) {
        (value == kRecordIdentity ? updated.identity : updated.calibration) = data[0];
    }
    if (!(updated == records_)) {
        if (sink_ && !sink_(updated))
            return refuse("the stored record could not be written");
        records_ = std::move(updated);
    }
    return accept(len);
}

IoReply Instrument::vendor(std::span<const std::uint8_t> control, std::span<const std::uint8_t> data,
                           double now)
{
    if (control.size() != 10)
        return refuse("vendor request with a control record of " + std::to_string(control.size()) +
                      " bytes");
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
        return refuse("vendor request " + hex2(request) + " with " + std::to_string(len) +
                      " data bytes, needs " + std::to_string(need));
    };

    switch (request) {
    case kReqStatus: {
        if (!to_host)
            return wrong_direction();
        // Byte 0: nonzero for a high-speed link (512-byte bulk packets).
        std::vector<std::uint8_t> out(std::min<std::uint32_t>(len, 10), 0);
        if (!out.empty())
            out[0] = config_.full_speed ? 0 : 1;
        const auto n = std::uint32_t(out.size());
        return accept(n, std::move(out));
    }
    case kReqMode:
        if (to_host)
            return wrong_direction();
        if (len < 4 || data[0] != 0x0F || data[1] != data[2] || data[2] != data[3])
            return refuse("malformed mode request");
        mode_code_ = data[1];
        return accept(len);
    case kReqOffset:
        if (to_host)
            return wrong_direction();
        if (len < 6)
            return too_short(6);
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
        IoReply r = stored_record(to_host, value, data);
        if (r.ok && !to_host && value == kRecordLevels)
            settings_changed(last_now_, false);  // offsets are read through the levels
        return r;
    }
    default:
        return refuse("unknown vendor request " + hex2(request));
    }
}

IoReply Instrument::io_control(std::uint32_t code, std::span<const std::uint8_t> in,
                               std::span<const std::uint8_t> out, double now)
{
    auto pipe_is = [&](std::uint32_t pipe) {
        return in.size() == 4 &&
               (std::uint32_t(in[0]) | std::uint32_t(in[1]) << 8 | std::uint32_t(in[2]) << 16 |
                std::uint32_t(in[3]) << 24) == pipe;
    };
    switch (code) {
    case kIoVendorRequest:
        return vendor(in, out, now);
    case kIoBulkWrite:
        if (!pipe_is(0))
            return refuse("bulk write not addressed to pipe 0");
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
    const std::uint8_t control[10] = {1, 2, 0, 0, request, 0, std::uint8_t(value), std::uint8_t(value >> 8), 0, 0};
    const std::vector<std::uint8_t> buffer(length, 0);
    return vendor(control, buffer, now);
}

IoReply Instrument::vendor_out(std::uint8_t request, std::uint16_t value,
                               std::span<const std::uint8_t> data, double now)
{
    const std::uint8_t control[10] = {0, 2, 0, 0, request, 0, std::uint8_t(value), std::uint8_t(value >> 8), 0, 0};
    return vendor(control, data, now);
}

IoReply Instrument::bulk_write(std::span<const std::uint8_t> bytes, double now)
{
    return command(bytes, now);
}

IoReply Instrument::bulk_read(std::uint32_t length, double now)
{
    advance(now);
    return read_pending(length);
}

}  // namespace qvx::sim
