/*
 * Lists the positions where a masked bit changes, then takes the first steady run that is long
 * against the shortest distance between two of them.
 */
#include "idle_gap.h"

#include <algorithm>
#include <limits>
#include <vector>

namespace qvx::decode {

std::int64_t first_idle_gap(std::span<const std::uint8_t> samples, std::uint8_t mask, bool &gap_found)
{
    gap_found = false;
    std::vector<std::size_t> edges;
    for (std::size_t i = 1; i < samples.size(); ++i)
        if ((samples[i] ^ samples[i - 1]) & mask)
            edges.push_back(i);
    if (edges.empty())
        return -1;
    std::size_t shortest = std::numeric_limits<std::size_t>::max();
    for (std::size_t j = 1; j < edges.size(); ++j)
        shortest = std::min(shortest, edges[j] - edges[j - 1]);
    // A single edge gives no distance to measure, so shortest still holds its starting maximum.
    if (edges.size() < 2)
        return 0;
    // Edges at 5, 8 and 50 give shortest 3 and gap 33, so the result is 8.
    const std::size_t gap = std::max<std::size_t>(2, kGapRuns * shortest);
    gap_found = true;
    if (edges[0] >= gap)
        return 0;
    for (std::size_t j = 1; j < edges.size(); ++j)
        if (edges[j] - edges[j - 1] >= gap)
            return std::int64_t(edges[j - 1]);
    gap_found = false;
    return 0;
}

}  // namespace qvx::decode
