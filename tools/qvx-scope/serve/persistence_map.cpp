/*
 * Turns encoded frame messages into hit counts per screen cell and packs them into a persistence
 * message. fold checks the header and size, then counts the rows between each column's min and
 * max; take writes the counts out and clears them for the next run.
 */
#include "persistence_map.h"

#include <algorithm>
#include <cstring>

#include "frame_codec.h"

namespace qvx::serve {

namespace {

// Copies bytes because an offset need not be aligned for T; the caller checks the bounds.
template <class T>
T read(const std::string &m, std::size_t at)
{
    T v;
    std::memcpy(&v, m.data() + at, sizeof v);
    return v;
}

template <class T>
void write(std::string &m, std::size_t at, T v)
{
    std::memcpy(m.data() + at, &v, sizeof v);
}

}  // namespace

void PersistenceMap::fold(const std::string &frame)
{
    if (frame.size() < kFrameHeaderBytes || read<std::uint32_t>(frame, 0) != kFrameMagic)
        return;
    const std::size_t header = read<std::uint16_t>(frame, 6);
    const std::uint16_t columns = read<std::uint16_t>(frame, 84);
    const std::uint8_t captured = read<std::uint8_t>(frame, 86);
    const std::uint64_t seq = read<std::uint64_t>(frame, 8);
    std::size_t traces = 0;
    for (int ch = 0; ch < 2; ++ch)
        traces += (captured >> ch) & 1;
    // Each captured channel takes 4 bytes a column: two channels of 1000 columns after a 1280-byte
    // header need 9280 bytes.
    if (columns == 0 || header < kFrameHeaderBytes || frame.size() < header + traces * 4 * std::size_t(columns))
        return;
    // A new width changes the indexing, so hits not yet taken are dropped.
    if (columns != columns_ || hits_.empty()) {
        columns_ = columns;
        hits_.assign(2 * std::size_t(kPersistenceRows) * columns, 0);
        folded_ = 0;
    }
    std::size_t at = header;
    for (int ch = 0; ch < 2; ++ch) {
        // The message omits uncaptured channels, so `at` stays put, while the plane still follows
        // the channel number.
        if (!((captured >> ch) & 1))
            continue;
        std::uint16_t *plane = hits_.data() + std::size_t(ch) * kPersistenceRows * columns;
        for (std::uint16_t col = 0; col < columns; ++col, at += 4) {
            const std::uint16_t lo = read<std::uint16_t>(frame, at), hi = read<std::uint16_t>(frame, at + 2);
            if (lo == kNoSample || hi == kNoSample)
                continue;
            // Trace units are codes times 256; a row holds two codes.
            const int r0 = std::min(lo, hi) / 512, r1 = std::min<int>(std::max(lo, hi) / 512, kPersistenceRows - 1);
            // Both ends count: lo 25600 and hi 26624 hit rows 50, 51 and 52.
            for (int r = r0; r <= r1; ++r) {
                std::uint16_t &h = plane[std::size_t(r) * columns + col];
                // Stopping at 255 lets take narrow the count to one byte without wrapping.
                if (h < 255)
                    ++h;
            }
        }
    }
    if (folded_ == 0)
        first_seq_ = seq;
    last_seq_ = seq;
    ++folded_;
}

std::string PersistenceMap::take()
{
    std::string m(kPersistenceHeaderBytes + hits_.size(), '\0');
    write<std::uint32_t>(m, 0, kPersistenceMagic);
    write<std::uint16_t>(m, 4, 1);
    write<std::uint16_t>(m, 6, std::uint16_t(kPersistenceHeaderBytes));
    write<std::uint64_t>(m, 8, first_seq_);
    write<std::uint64_t>(m, 16, last_seq_);
    write<std::uint32_t>(m, 24, folded_);
    write<std::uint16_t>(m, 28, columns_);
    write<std::uint16_t>(m, 30, kPersistenceRows);
    for (std::size_t i = 0; i < hits_.size(); ++i)
        m[kPersistenceHeaderBytes + i] = char(std::uint8_t(hits_[i]));
    // The buffer keeps its size, so a next frame of equal width needs no reallocation.
    std::fill(hits_.begin(), hits_.end(), 0);
    folded_ = 0;
    return m;
}

}  // namespace qvx::serve
