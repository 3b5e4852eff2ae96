// Averaging and envelope over successive captures. The codes of the last N
// captures stay in a ring (one byte per sample), so the average is the exact
// mean of those captures (an integer sum per sample, no drift) and the
// envelope can give back the extremes when the oldest capture leaves.
#include "accumulate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "capture.h"
#include "internal.h"
#include "units.h"

namespace qvx::api {

// Folds each fresh capture into per-sample state for each captured channel, then overwrites the
// capture's codes and volts with the average or the envelope. The set method picks type and count
// and drops the state when either changes. The fold method drops it when the settings differ from
// the key, allocates on the first capture, updates the stores and rewrites the record, in that
// order. Ring position, fill count and key are shared by both channels, so they move only after
// both channels are folded.
bool same_settings(const qvx_settings &a, const qvx_settings &b)
{
    for (std::size_t c = 0; c < 2; ++c) {
        const qvx_channel_settings &x = a.channel[c], &y = b.channel[c];
        if (x.enabled != y.enabled || x.coupling != y.coupling || x.volts_per_div != y.volts_per_div ||
            x.offset != y.offset)
            return false;
    }
    return a.time_per_div == b.time_per_div && a.record_length == b.record_length &&
           a.trigger_source == b.trigger_source && a.trigger_slope == b.trigger_slope &&
           a.trigger_level == b.trigger_level && a.trigger_position == b.trigger_position;
}

qvx_status Accumulator::set(std::int32_t type, std::uint32_t count)
{
    if (type != QVX_ACQUIRE_NORMAL && type != QVX_ACQUIRE_AVERAGE && type != QVX_ACQUIRE_ENVELOPE)
        return fail(QVX_E_ARG,
                    "acquisition type " + std::to_string(type) + " is none of normal (0), average (1), envelope (2)");
    // The unbounded count must be let through before the range test, which would refuse it for
    // being below the minimum.
    if (count == QVX_ACQUIRE_INFINITE) {
        if (type == QVX_ACQUIRE_AVERAGE)
            return fail(QVX_E_ARG, "an average needs a count of 2 to 1024 (an unbounded count is for the envelope)");
    } else if (count < QVX_ACQUIRE_COUNT_MIN || count > QVX_ACQUIRE_COUNT_MAX) {
        return fail(QVX_E_ARG, "acquisition count " + std::to_string(count) + " is not 2 to 1024");
    }
    // Setting the same type and count again keeps the captures folded so far; only a real change
    // throws them away.
    if (type != type_ || count != count_) {
        type_ = type;
        count_ = count;
        restart();
    }
    return QVX_OK;
}

// Type and count survive. With started_ false, the next fold takes that capture's settings as the
// new key and allocates the stores again.
void Accumulator::restart()
{
    started_ = false;
    filled_ = next_ = 0;
    for (std::size_t c = 0; c < 2; ++c) {
        // Released, not kept: a count of 1024 holds 10 MB per channel.
        std::vector<std::uint8_t>().swap(ring_[c]);
        std::vector<std::uint32_t>().swap(sum_[c]);
        std::vector<std::uint8_t>().swap(low_[c]);
        std::vector<std::uint8_t>().swap(high_[c]);
        std::vector<std::uint16_t>().swap(low_count_[c]);
        std::vector<std::uint16_t>().swap(high_count_[c]);
    }
}

// The ring's initial zeros do not enter a result: fold subtracts or searches old slots only once
// every slot has been written.
void Accumulator::restart_channel(std::size_t c)
{
    const std::size_t n = kRecordLength;
    if (count_ != QVX_ACQUIRE_INFINITE)
        ring_[c].assign(std::size_t(count_) * n, 0);
    if (type_ == QVX_ACQUIRE_AVERAGE) {
        sum_[c].assign(n, 0);
    } else {
        // The extremes start inverted with a count of 0, so the first sample sets both. A first
        // code of 0 equals the starting maximum and raises its count to 1, which is right as well.
        low_[c].assign(n, 255);
        high_[c].assign(n, 0);
        low_count_[c].assign(n, 0);
        high_count_[c].assign(n, 0);
    }
}

void Accumulator::fold(Capture &cap)
{
    if (type_ == QVX_ACQUIRE_NORMAL)
        return;
    // This must come before the started_ test, so that the capture with the new settings becomes
    // the first of the new run. As the key includes each channel's enabled flag, a channel
    // switched on later also forces fresh stores.
    if (started_ && !same_settings(key_, cap.settings))
        restart();
    if (!started_) {
        started_ = true;
        key_ = cap.settings;
        for (std::size_t c = 0; c < 2; ++c)
            if (cap.codes[c])
                restart_channel(c);
    }
    const std::size_t n = kRecordLength;
    const bool ring = count_ != QVX_ACQUIRE_INFINITE;
    // Once full, slot next_ holds the oldest capture. With a count of 4, captures one to four fill
    // slots 0 to 3 and the fifth replaces slot 0.
    const bool full = ring && filled_ == count_;
    for (std::size_t c = 0; c < 2; ++c) {
        if (!cap.codes[c])
            continue;
        std::uint16_t *code = cap.code_store[c].data();
        std::uint8_t *slot = ring ? ring_[c].data() + std::size_t(next_) * n : nullptr;
        if (type_ == QVX_ACQUIRE_AVERAGE) {
            std::uint32_t *sum = sum_[c].data();
            for (std::size_t i = 0; i < n; ++i) {
                // The old code must leave the sum before its slot is overwritten. With codes 10,
                // 12, 14 and 16 held the sum is 52; a new 20 makes it 52 - 10 + 20 = 62.
                if (full)
                    sum[i] -= slot[i];
                sum[i] += code[i];
                slot[i] = std::uint8_t(code[i]);
            }
        } else {
            std::uint8_t *lo = low_[c].data(), *hi = high_[c].data();
            std::uint16_t *nlo = low_count_[c].data(), *nhi = high_count_[c].data();
            for (std::size_t i = 0; i < n; ++i) {
                const auto x = std::uint8_t(code[i]);
                if (full) {
                    const std::uint8_t old = slot[i];
                    slot[i] = x;
                    bool lost = false;
                    // Both tests must run, since a sample that was flat over the window has the
                    // same code as minimum and maximum. For 9, 5, 5 with 7 replacing 9, the count
                    // of the maximum falls to 0 and the search finds minimum 5 twice and maximum 7
                    // once.
                    if (old == hi[i] && --nhi[i] == 0)
                        lost = true;
                    if (old == lo[i] && --nlo[i] == 0)
                        lost = true;
                    if (lost) {
                        // The last record holding an extreme left: find both
                        // again among those the window keeps (x included).
                        std::uint8_t l = 255, h = 0;
                        std::uint16_t kl = 0, kh = 0;
                        for (std::uint32_t k = 0; k < count_; ++k) {
                            const std::uint8_t y = ring_[c][std::size_t(k) * n + i];
                            kl = y < l ? 1 : y == l ? std::uint16_t(kl + 1) : kl;
                            l = std::min(l, y);
                            kh = y > h ? 1 : y == h ? std::uint16_t(kh + 1) : kh;
                            h = std::max(h, y);
                        }
                        lo[i] = l, nlo[i] = kl, hi[i] = h, nhi[i] = kh;
                        // The search has already counted x, so going on to the tests below would
                        // count it twice.
                        continue;
                    }
                } else if (slot) {
                    slot[i] = x;
                }
                if (x > hi[i])
                    hi[i] = x, nhi[i] = 1;
                else if (x == hi[i])
                    ++nhi[i];
                if (x < lo[i])
                    lo[i] = x, nlo[i] = 1;
                else if (x == lo[i])
                    ++nlo[i];
            }
        }
    }
    // The unbounded count is 0, so the modulo may run only when there is a ring.
    if (ring)
        next_ = (next_ + 1) % count_;
    // The fill stops at count_ for a ring and saturates for an unbounded envelope, where wrapping
    // to 0 would misreport the captures held.
    if (!full && filled_ < UINT32_MAX)
        ++filled_;

    // The accumulated record replaces the capture's own.
    for (std::size_t c = 0; c < 2; ++c) {
        if (!cap.codes[c])
            continue;
        const double z = zero_code(cap.position[c]);
        const double scale = cap.settings.channel[c].volts_per_div / kCodesPerDiv;
        std::uint16_t *code = cap.code_store[c].data();
        double *volt = cap.volt_store[c].data();
        if (type_ == QVX_ACQUIRE_AVERAGE) {
            const double k = double(filled_);
            const std::uint32_t *sum = sum_[c].data();
            for (std::size_t i = 0; i < n; ++i) {
                // Volts keep the fraction that the code loses: a sum of 62 over 4 captures gives
                // 15.5, stored as code 16 but converted to volts from 15.5.
                const double mean = double(sum[i]) / k;
                code[i] = std::uint16_t(std::lround(mean));
                volt[i] = (mean - z) * scale;
            }
        } else {
            // The lower edge gets stores of its own because the upper edge takes over the
            // capture's ordinary codes and volts.
            cap.low_code_store[c].resize(n);
            cap.low_volt_store[c].resize(n);
            for (std::size_t i = 0; i < n; ++i) {
                code[i] = high_[c][i];
                volt[i] = (double(high_[c][i]) - z) * scale;
                cap.low_code_store[c][i] = low_[c][i];
                cap.low_volt_store[c][i] = (double(low_[c][i]) - z) * scale;
            }
        }
    }
    // A normal acquisition returned at the top, so only folded captures get these fields written
    // here.
    cap.acquisition.type = type_;
    cap.acquisition.count = count_;
    cap.acquisition.acquired = filled_;
}

}  // namespace qvx::api
