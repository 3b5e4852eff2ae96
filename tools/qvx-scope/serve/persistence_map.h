// A client's persistence display: every frame the server makes (one per
// capture acquired) folded into hit counts per screen column and row,
// whether or not the client gets that frame, and sent as one message when
// its connection has room. The page adds each message into its decaying
// intensity image, so it counts every capture, not only those it paints.
//
// Persistence message, little-endian, kPersistenceHeaderBytes then the hits:
//   0 u32 magic "QVXP"   4 u16 version (1)   6 u16 header bytes
//   8 u64 seq of the first frame folded   16 u64 seq of the last
//  24 u32 frames folded   28 u16 columns   30 u16 rows (kPersistenceRows)
// Then for CH1 and CH2, rows x columns u8 hit counts (row 0 the bottom:
// codes 0 and 1; saturating at 255), row after row.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qvx::serve {

inline constexpr std::uint32_t kPersistenceMagic = 0x50585651;  // "QVXP"
inline constexpr std::size_t kPersistenceHeaderBytes = 32;
inline constexpr std::uint16_t kPersistenceRows = 128;  // two converter codes a row

class PersistenceMap {
public:
    // Adds one frame message (encode_frame's); a message that is not one is ignored.
    void fold(const std::string &frame);
    std::uint32_t folded() const { return folded_; }
    // The message of what was folded since the last take; folding starts afresh.
    std::string take();

private:
    std::uint16_t columns_ = 0;
    std::uint32_t folded_ = 0;
    std::uint64_t first_seq_ = 0, last_seq_ = 0;
    std::vector<std::uint16_t> hits_;  // [channel][row][column]
};

}  // namespace qvx::serve
