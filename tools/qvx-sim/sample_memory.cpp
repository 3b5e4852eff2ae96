// Sample memory and readback: the codes the converters deliver, the
// capture-state packet, the sample memory as the host reads it, and bulk-in
// packets of the pending reply.
#include "instrument.h"

#include <algorithm>
#include <cmath>

#include "instrument_internal.h"

namespace qvx::sim {

using namespace detail;

std::uint32_t gray_decode(std::uint32_t g)
{
    std::uint32_t b = g;
    for (int s = 1; s < 32; s <<= 1)
        b ^= b >> s;
    return b;
}

void Instrument::render_input(const Capture &c, int channel, std::int64_t u0, std::size_t n, double *x)
{
    const ChannelPath &p = c.path[channel];
    const double cps = p.input.frequency / c.acq.sample_rate;
    const double dc = p.ac ? p.input.mean() : 0;
    const std::uint64_t signal_key = noise_key(config_.seed, c.serial * 4 + std::uint64_t(channel));
    float *v = volts_.data();
    render_volts(p.input, c.cycles0[channel] + (long double)u0 * cps, cps, signal_key, u0, v, n);
    render_glitches(p.input, (long double)c.t_start + (long double)u0 / c.acq.sample_rate, 1.0 / c.acq.sample_rate, v,
                    n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = p.zero + (double(v[i]) - dc) * p.codes_per_volt;
}

void Instrument::render_codes(const Capture &c, int channel, std::int64_t u0, std::size_t n, bool converter_offsets,
                              std::uint8_t *codes)
{
    const double sigma = config_.adc_noise;
    const std::uint64_t adc_key = noise_key(config_.seed ^ 0xADC0ADC0ADC0ull, c.serial * 4 + std::uint64_t(channel));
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

    double *in = input_.data();
    for (std::size_t done = 0; done < n;) {
        const std::size_t m = std::min(kBlock, n - done);
        const std::int64_t u = u0 + std::int64_t(done);
        render_input(c, channel, u, m, in);
        std::uint8_t *out = codes + done;
        for (std::size_t i = 0; i < m; ++i) {
            const std::int64_t k = u + std::int64_t(i);
            double x = in[i] + ((k & 1) ? offset_odd : offset_even);
            if (sigma > 0) {
                const std::uint64_t h = mix64(adc_key ^ std::uint64_t(k));
                const double s =
                    double(h & 0xFFFF) + double((h >> 16) & 0xFFFF) + double((h >> 32) & 0xFFFF) + double(h >> 48);
                x += sigma * (s - 131070.0) * kGauss;
            }
            out[i] = std::uint8_t(std::clamp(std::floor(x + 0.5), 0.0, 255.0));
        }
        done += m;
    }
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
    const std::uint8_t state = cap_.phase == CapturePhase::Waiting ? 0 : cap_.phase == CapturePhase::Triggered ? 1 : 2;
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
    std::vector<std::uint8_t> out = reply_buffer();
    while (pending_off_ < pending_.size()) {
        const std::size_t pkt = std::min(p, pending_.size() - pending_off_);
        if (out.size() + pkt > length) {
            if (out.empty()) {
                pending_off_ += pkt;  // the packet is lost with the failed transfer
                return refuse("bulk read of " + std::to_string(length) + " bytes overflows a " + std::to_string(pkt) +
                              "-byte packet");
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

}  // namespace qvx::sim
