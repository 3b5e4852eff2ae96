// The acquisition types that fold several captures into one record: a
// running average of the last N captures and the envelope (per-sample
// minimum and maximum) of the last N captures or of every capture since a
// restart. Both restart when a capture's settings differ from the ones
// accumulated so far.
#pragma once

#include <cstdint>
#include <vector>

#include "qvx.h"

namespace qvx::api {

struct Capture;

// True when two captures were taken with the same settings, field by field,
// the sweep mode aside: auto, normal and single change when a record is
// taken, not what it shows (a front end forces one capture, or takes a
// single, without starting its average afresh).
bool same_settings(const qvx_settings &a, const qvx_settings &b);

class Accumulator {
public:
    // QVX_OK, or QVX_E_ARG with the reason for a type or count it refuses.
    qvx_status set(std::int32_t type, std::uint32_t count);
    std::int32_t type() const { return type_; }
    std::uint32_t count() const { return count_; }
    // Forgets the captures folded so far (the next one starts afresh).
    void restart();
    // Folds a fresh capture in and turns it into the accumulated record:
    // averaged volts (codes rounded) or the envelope (upper in codes and
    // volts, lower in the capture's envelope stores).
    void fold(Capture &cap);

private:
    void restart_channel(std::size_t c);

    std::int32_t type_ = QVX_ACQUIRE_NORMAL;
    std::uint32_t count_ = 16;  // 0: an envelope without bound
    bool started_ = false;
    qvx_settings key_{};
    std::uint32_t filled_ = 0;  // captures held (the ring's fill, or all since a restart)
    std::uint32_t next_ = 0;    // the ring slot the next capture takes
    // Per channel: the codes of the last count_ captures (slot-major), and
    // their running sum or extremes per sample.
    std::vector<std::uint8_t> ring_[2];
    std::vector<std::uint32_t> sum_[2];
    std::vector<std::uint8_t> low_[2], high_[2];
    // How many held records reach each extreme: only when the last of them
    // leaves must the window be searched again (an infinite count keeps
    // them for nothing).
    std::vector<std::uint16_t> low_count_[2], high_count_[2];
};

}  // namespace qvx::api
