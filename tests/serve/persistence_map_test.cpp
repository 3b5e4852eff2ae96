// The persistence map on made-up frame messages: each frame's column spans
// land in the rows they cover, every frame folded counts once with its
// frame numbers, a take starts afresh, and what is no frame changes nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "frame_codec.h"
#include "persistence_map.h"

namespace {

using namespace qvx::serve;

template <class T>
void put(std::string &m, std::size_t at, T v)
{
    std::memcpy(m.data() + at, &v, sizeof v);
}

template <class T>
T get(const std::string &m, std::size_t at)
{
    T v;
    std::memcpy(&v, m.data() + at, sizeof v);
    return v;
}

// A frame of `columns` columns whose traces (CH1 then CH2, those in
// `captured`) span the codes lo..hi in every column.
std::string frame(std::uint64_t seq, std::uint16_t columns, std::uint8_t captured, int lo, int hi)
{
    std::string m(kFrameHeaderBytes, '\0');
    put<std::uint32_t>(m, 0, kFrameMagic);
    put<std::uint16_t>(m, 6, std::uint16_t(kFrameHeaderBytes));
    put<std::uint64_t>(m, 8, seq);
    put<std::uint16_t>(m, 84, columns);
    put<std::uint8_t>(m, 86, captured);
    for (int ch = 0; ch < 2; ++ch) {
        if (!((captured >> ch) & 1))
            continue;
        for (std::uint16_t c = 0; c < columns; ++c) {
            std::string pair(4, '\0');
            put<std::uint16_t>(pair, 0, std::uint16_t(lo * 256));
            put<std::uint16_t>(pair, 2, std::uint16_t(hi * 256));
            m += pair;
        }
    }
    return m;
}

std::uint8_t hit(const std::string &map, int ch, int row, int column)
{
    const std::uint16_t columns = get<std::uint16_t>(map, 28);
    return std::uint8_t(map[kPersistenceHeaderBytes +
                            (std::size_t(ch) * kPersistenceRows + std::size_t(row)) * columns + std::size_t(column)]);
}

TEST(PersistenceMap, EveryFrameCountsInTheRowsItCovers)
{
    PersistenceMap map;
    map.fold(frame(7, 4, 0b11, 10, 20));    // CH1 and CH2: codes 10..20, rows 5..10
    map.fold(frame(8, 4, 0b01, 100, 101));  // CH1 only: row 50
    EXPECT_EQ(map.folded(), 2u);
    const std::string m = map.take();
    ASSERT_EQ(m.size(), kPersistenceHeaderBytes + 2u * kPersistenceRows * 4);
    EXPECT_EQ(get<std::uint32_t>(m, 0), kPersistenceMagic);
    EXPECT_EQ(get<std::uint64_t>(m, 8), 7u);
    EXPECT_EQ(get<std::uint64_t>(m, 16), 8u);
    EXPECT_EQ(get<std::uint32_t>(m, 24), 2u);
    EXPECT_EQ(get<std::uint16_t>(m, 30), kPersistenceRows);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(hit(m, 0, 4, c), 0);
        EXPECT_EQ(hit(m, 0, 5, c), 1);
        EXPECT_EQ(hit(m, 0, 10, c), 1);
        EXPECT_EQ(hit(m, 0, 11, c), 0);
        EXPECT_EQ(hit(m, 0, 50, c), 1);
        EXPECT_EQ(hit(m, 1, 7, c), 1);
        EXPECT_EQ(hit(m, 1, 50, c), 0);
    }
    // Taken: the next map holds only what comes after.
    map.fold(frame(9, 4, 0b01, 255, 255));
    const std::string next = map.take();
    EXPECT_EQ(get<std::uint32_t>(next, 24), 1u);
    EXPECT_EQ(get<std::uint64_t>(next, 8), 9u);
    EXPECT_EQ(hit(next, 0, 5, 0), 0);
    EXPECT_EQ(hit(next, 0, kPersistenceRows - 1, 3), 1);
}

TEST(PersistenceMap, HitsSaturateAndWhatIsNoFrameChangesNothing)
{
    PersistenceMap map;
    for (std::uint64_t s = 1; s <= 300; ++s)
        map.fold(frame(s, 2, 0b01, 0, 0));
    std::string cut = frame(301, 2, 0b11, 0, 0);
    cut.resize(cut.size() - 1);  // its CH2 trace one byte short
    const std::vector<std::string> junk = {"", "QVXF", std::string(kFrameHeaderBytes, '\0'), cut};
    for (const std::string &j : junk)
        map.fold(j);
    EXPECT_EQ(map.folded(), 300u);
    const std::string m = map.take();
    EXPECT_EQ(hit(m, 0, 0, 1), 255);  // saturated, not wrapped
    EXPECT_EQ(get<std::uint32_t>(m, 24), 300u);
    EXPECT_EQ(get<std::uint64_t>(m, 16), 300u);
}

}  // namespace
