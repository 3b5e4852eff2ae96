// Soak: 10,000 acquisitions of both channels through the SDK's acquisition
// cycle against qvx-sim, at a fast time base. The process's threads, file
// descriptors and resident memory must be the same after the last thousand
// as after the first: nothing a call leaves behind may pile up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../faults/guards.h"
#include "pelorin.h"
#include "../support/sim_process.h"

namespace {

using qvx::faults::Census;
using qvx::faults::resident_bytes;
using qvx::faults::take_census;

constexpr int kAcquisitions = 10000;
constexpr int kWarmUp = 1000;
// Resident memory may move by a few pages (allocator caches, the stack of
// a worker thread reused or not); a leak of even a hundred bytes per
// acquisition would pass this many times over.
constexpr long kRssSlack = 512 * 1024;

TEST(Soak, TenThousandAcquisitionsLeaveNothingBehind)
{
    simtest::SimProcess sim;
    std::string why;
    ASSERT_TRUE(sim.start(
        simtest::sim_options({"--index", "0", "--ch1", "sine:200k:3", "--ch2", "square:50k:2", "--adc-noise", "0"}),
        &why))
        << why;
    ASSERT_EQ(sdSearchDevice(0), 1);

    ChannelLevelTable levels{};
    ASSERT_EQ(sdGetChannelLevel(0, &levels, 38), 1);
    // 4 µs per division (time base 8): both channels, trigger on CH1.
    TriggerSettings trigger{0, 2, 8, 50, 10, 0};
    const SweepSettings sweep{0, 0, 0, 0, 0};
    const OffsetSettings offsets{128, 128, 128, 128, 128};
    ASSERT_EQ(sdSetVoltageAndCoupling(0, 6, 6, 1, 1, 0), 1);
    ASSERT_EQ(sdSetOffset(0, &offsets, 6, 6, 0, &levels), 1u);
    sdSetTriggerAndSampleRate(0, 0, &trigger, 0);
    sdCaptureStart(0);
    sdTriggerEnabled(0);

    std::vector<uint16_t> ch1(2 * 10240), ch2(2 * 10240);
    int reads = 0;
    long polls = 0;
    Census after_warm_up;
    long rss_after_warm_up = 0;
    while (reads < kAcquisitions && polls < 40L * kAcquisitions) {
        ++polls;
        // 0: both records were read (no alternate triggering); 1: not yet.
        if (sdGetData(0, 6, 6, ch1.data(), ch2.data(), &trigger, &sweep, &offsets, &levels, 1) != 0)
            continue;
        ++reads;
        if (reads == kWarmUp) {
            after_warm_up = take_census();
            rss_after_warm_up = resident_bytes();
        }
    }
    ASSERT_EQ(reads, kAcquisitions) << "acquisitions stalled after " << polls << " polls";
    const Census end = take_census();
    const long rss_end = resident_bytes();
    std::printf("%d acquisitions in %ld polls; resident %ld KiB after %d, %ld KiB at the end\n", reads, polls,
                rss_after_warm_up / 1024, kWarmUp, rss_end / 1024);
    EXPECT_EQ(end.threads, after_warm_up.threads);
    EXPECT_EQ(end.fds, after_warm_up.fds);
    EXPECT_LE(rss_end - rss_after_warm_up, kRssSlack);
    // The last records are a real capture: both channels move.
    EXPECT_NE(*std::min_element(ch1.begin(), ch1.begin() + 10240), *std::max_element(ch1.begin(), ch1.begin() + 10240));
    EXPECT_NE(*std::min_element(ch2.begin(), ch2.begin() + 10240), *std::max_element(ch2.begin(), ch2.begin() + 10240));
}

}  // namespace
