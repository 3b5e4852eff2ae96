// The driver library and the SDK against qvx-sim over the real socket
// device: the documented call sequence from set-up to records, in every
// readback layout and both packet sizes, plus the stored records and the
// logic byte through their exports.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pelorin.h"
#include "quarvex.h"
#include "../support/sim_process.h"
#include "../support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Sim = simtest::SimProcess;
using simtest::raw_options;
using Clock = std::chrono::steady_clock;

// The trigger LevelWord of screen level 128 over the SDK's trigger pair
// (0, 254): the code the instrument compares with.
constexpr int kTriggerCode = (255 - 128) * 254 / 256;

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(root.empty());
        ::setenv("QVX_DEVICE_DIR", dir.c_str(), 1);
    }
    void TearDown() override
    {
        sim.stop(SIGKILL);
        ::unsetenv("QVX_DEVICE_DIR");
    }

    void start(std::vector<std::string> extra)
    {
        std::vector<std::string> args{"--dir", dir, "--adc-noise", "0", "--speed", "20"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(sim.start(raw_options(args)));
        ASSERT_EQ(dsoSearchDevice(0), 1);
    }

    // The level table as the SDK builds it from the stored record.
    ChannelLevelTable levels()
    {
        std::vector<uint16_t> words(72, 0xFFFF);
        EXPECT_EQ(dsoGetChannelLevel(0, words.data(), 72), 1);
        ChannelLevelTable t{};
        for (int i = 0; i < 36; ++i)
            t.Level[i] = uint16_t(std::min<int>(words[2 * i], 50) * 256 + words[2 * i + 1]);
        t.Level[36] = 0;
        t.Level[37] = 254;
        return t;
    }

    // Set-up as an application does it, then one triggered capture read
    // back through dsoGetChannelData.
    bool acquire(TriggerSettings ts, std::vector<uint16_t> &ch1, std::vector<uint16_t> &ch2)
    {
        const ChannelLevelTable table = levels();
        const OffsetSettings offsets{128, 128, 128, 128, 128};
        EXPECT_EQ(dsoSetVoltageAndCoupling(0, 6, 6, 1, 1, ts.TriggerSource), 1);
        EXPECT_EQ(dsoSetOffset(0, &offsets, 6, 6, ts.TriggerSource, &table), 1);
        EXPECT_EQ(dsoSetTriggerAndSampleRate(0, 0, &ts), 1);
        EXPECT_EQ(dsoSetFilt(0, 0, 0, 0), 1);
        EXPECT_EQ(dsoCaptureStart(0), 1);
        EXPECT_EQ(dsoTriggerEnabled(0), 1u);
        uint32_t address = 0;
        uint16_t state = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(10);
        while ((state == 0 || state == 1) && Clock::now() < deadline)
            state = dsoGetCaptureState(0, &address);
        EXPECT_EQ(state, 2);
        uint16_t cal = 0xFFFF;
        EXPECT_EQ(dsoGetCalData(0, &cal), 1);
        EXPECT_EQ(cal, 0);
        const std::size_t n = ts.DeepMemory ? 32768 : 10240;
        ch1.assign(2 * n, 0);
        ch2.assign(2 * n, 0);
        return dsoGetChannelData(0, ch1.data(), ch2.data(), &ts, address, cal) == 1;
    }

    simtest::TempDir tmp{"qvx-e2e-test"};
    const std::string root = tmp.path();
    const std::string dir = root + "/dev";
    Sim sim;
};

// Rising crossings of the trigger code within [i - 1, i + 1].
bool crossing_near(const std::vector<uint16_t> &r, int i)
{
    for (int k = std::max(1, i - 1); k <= i + 1; ++k)
        if (r[k - 1] < kTriggerCode && r[k] >= kTriggerCode)
            return true;
    return false;
}

int rising_crossings(const std::vector<uint16_t> &r, int n)
{
    int count = 0;
    for (int k = 1; k < n - 1; ++k)
        count += r[k - 1] < kTriggerCode && r[k] >= kTriggerCode;
    return count;
}

TEST_F(EndToEnd, TwoChannelRecordInBothPacketSizes)
{
    for (bool full_speed : {false, true}) {
        SCOPED_TRACE(full_speed ? "64-byte packets" : "512-byte packets");
        sim.stop(SIGKILL);
        start({"--ch1", "sine:1k:2", "--ch2", "square:500:1", full_speed ? "--full-speed" : "--verbose"});
        // 1 ms/div, 1 MS/s: ten periods of CH1 and five of CH2 in the record.
        std::vector<uint16_t> ch1, ch2;
        ASSERT_TRUE(acquire(TriggerSettings{0, 2, 16, 50, 0, 0}, ch1, ch2));
        EXPECT_TRUE(crossing_near(ch1, 5120));
        EXPECT_NEAR(rising_crossings(ch1, 10240), 10, 1);
        const auto [lo, hi] = std::minmax_element(ch1.begin(), ch1.begin() + 10240);
        EXPECT_EQ(*lo, 127 - 32);  // 2 Vpp at 1 V/div around position 128
        EXPECT_EQ(*hi, 127 + 32);
        for (int i = 0; i < 10240; ++i)
            ASSERT_TRUE(ch2[i] == 127 - 16 || ch2[i] == 127 + 16) << i << ": " << ch2[i];
    }
}

TEST_F(EndToEnd, TriggerOnChannel2FallingWithDeepMemory)
{
    start({"--ch1", "off", "--ch2", "triangle:200:2"});
    std::vector<uint16_t> ch1, ch2;
    // Index 17 with the deep record: 1 MS/s, 32768 samples; falling slope.
    TriggerSettings ts{1, 2, 17, 30, 1, 0};
    const ChannelLevelTable table = levels();
    const OffsetSettings offsets{128, 128, 128, 128, 128};
    ASSERT_EQ(dsoSetVoltageAndCoupling(0, 6, 6, 1, 1, 1), 1);
    ASSERT_EQ(dsoSetOffset(0, &offsets, 6, 6, 1, &table), 1);
    ASSERT_EQ(dsoSetTriggerAndSampleRate(0, 1, &ts), 1);
    ASSERT_EQ(dsoCaptureStart(0), 1);
    ASSERT_EQ(dsoTriggerEnabled(0), 1u);
    uint32_t address = 0;
    uint16_t state = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while ((state == 0 || state == 1) && Clock::now() < deadline)
        state = dsoGetCaptureState(0, &address);
    ASSERT_EQ(state, 2);
    ch1.assign(65536, 0);
    ch2.assign(65536, 0);
    ASSERT_EQ(dsoGetChannelData(0, ch1.data(), ch2.data(), &ts, address, 0), 1);
    const int tp = 30 * 32768 / 100;
    bool found = false;
    for (int k = tp - 1; k <= tp + 1; ++k)
        found |= ch2[k - 1] > kTriggerCode && ch2[k] <= kTriggerCode;
    EXPECT_TRUE(found) << ch2[tp - 1] << " " << ch2[tp] << " " << ch2[tp + 1];
    for (int i = 0; i < 32768; ++i)
        ASSERT_EQ(ch1[i], 127) << i;  // nothing connected: 0 V
}

TEST_F(EndToEnd, InterleavedSingleChannel)
{
    start({"--ch1", "sine:400k:2", "--ch2", "off"});
    std::vector<uint16_t> ch1, ch2;
    // 0.2 us/div, CH1 alone: both converters in turn, 200 MS/s.
    ASSERT_TRUE(acquire(TriggerSettings{0, 0, 5, 40, 0, 0}, ch1, ch2));
    EXPECT_TRUE(crossing_near(ch1, 40 * 10240 / 100));
    EXPECT_NEAR(rising_crossings(ch1, 10240), 10240 / 500, 1);
}

TEST_F(EndToEnd, ShortReadAtSlowTimeBases)
{
    start({"--ch1", "dc:1", "--ch2", "dc:-1"});
    std::vector<uint16_t> ch1, ch2;
    TriggerSettings ts{0, 2, 30, 50, 0, 0};
    const ChannelLevelTable table = levels();
    const OffsetSettings offsets{128, 128, 128, 128, 128};
    ASSERT_EQ(dsoSetVoltageAndCoupling(0, 6, 6, 1, 1, 0), 1);
    ASSERT_EQ(dsoSetOffset(0, &offsets, 6, 6, 0, &table), 1);
    ASSERT_EQ(dsoSetTriggerAndSampleRate(0, 0, &ts), 1);
    ASSERT_EQ(dsoForceTrigger(0), 1u);
    uint32_t address = 0;
    dsoGetCaptureState(0, &address);
    ch1.assign(20480, 0xFFFF);
    ch2.assign(20480, 0xFFFF);
    ASSERT_EQ(dsoGetChannelData(0, ch1.data(), ch2.data(), &ts, address, 0), 1);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(ch1[i], 127 + 32);
        EXPECT_EQ(ch2[i], 127 - 32);
    }
    EXPECT_EQ(ch1[256], 0xFFFF);  // 256 pairs only
}

TEST_F(EndToEnd, StoredRecordsAndLogicByteThroughTheExports)
{
    start({});
    const uint16_t words[2] = {0x0123, 0x00FE};
    ASSERT_EQ(dsoSetChannelLevel(0, words, 2), 1);
    std::vector<uint16_t> back(72, 0);
    ASSERT_EQ(dsoGetChannelLevel(0, back.data(), 72), 1);
    EXPECT_EQ(back[0], 0x23);
    EXPECT_EQ(back[1], 0xFE);
    EXPECT_EQ(back[2], 0x0C);  // the factory record goes on unchanged

    ASSERT_EQ(dsoSetCalData(0, 0x10C), 1);
    uint16_t cal = 0;
    ASSERT_EQ(dsoGetCalData(0, &cal), 1);
    EXPECT_EQ(cal, 0x0C);

    ASSERT_EQ(dsoSetDeviceID(0, 0x77), 1u);
    uint16_t address = 0;
    ASSERT_EQ(dsoGetDeviceAddress(0, &address), 1);
    EXPECT_EQ(address, 0x77);
    const uint8_t id = 0x42;
    ASSERT_EQ(dsoSetDeviceAddress(0, &id), 1);
    uint16_t got = 0;
    ASSERT_EQ(dsoGetDeviceID(0, &got), 1u);
    EXPECT_EQ(got, 0x42);

    ASSERT_EQ(dsoSetLogicData(0, 0x1234), 1);
    EXPECT_EQ(dsoGetLogicData(0), 0x34);
    EXPECT_EQ(dsoSearchDevice(1), 0);  // no instrument 1
}

TEST_F(EndToEnd, SdkAcquisitionCycleInAutoSweep)
{
    // A logic byte of 1 spares the SDK its pre-trigger wait.
    start({"--ch1", "sine:100k:2", "--ch2", "square:50k:1", "--logic", "1"});
    ChannelLevelTable table{};
    ASSERT_EQ(sdGetChannelLevel(0, &table, 38), 1);
    EXPECT_EQ(table.Level[12], 0x0248);      // CH1 at 1 V/div: A
    EXPECT_EQ(table.Level[13], 0x0C48);      // and B = A + 0x0A00
    TriggerSettings ts{0, 2, 10, 50, 0, 0};  // 10 us/div, 100 MS/s
    SweepSettings sweep{0, 0, 0, 0, 0};
    OffsetSettings offsets{128, 128, 128, 128, 128};
    ASSERT_EQ(sdSetVoltageAndCoupling(0, 6, 6, 1, 1, 0), 1);
    ASSERT_EQ(sdSetOffset(0, &offsets, 6, 6, 0, &table), 1u);
    ASSERT_EQ(sdSetTriggerAndSampleRate(0, 0, &ts, 0), 1);
    EXPECT_EQ(ts.DeepMemory, 10);
    ASSERT_EQ(sdSetFilt(0, &sweep), 1);
    ASSERT_EQ(sdCaptureStart(0), 1);
    ASSERT_EQ(sdTriggerEnabled(0), 1u);
    std::vector<uint16_t> ch1(20480, 0), ch2(20480, 0);
    for (int acquisition = 0; acquisition < 3; ++acquisition) {
        SCOPED_TRACE("acquisition " + std::to_string(acquisition));
        uint16_t result = 1;
        for (int poll = 0; poll < 10000 && result == 1; ++poll)
            result = sdGetData(0, 6, 6, ch1.data(), ch2.data(), &ts, &sweep, &offsets, &table, 0);
        ASSERT_EQ(result, 0);  // a read (the alternate toggle, 0)
        EXPECT_TRUE(crossing_near(ch1, 5120));
        EXPECT_NEAR(rising_crossings(ch1, 10240), 10, 1);
    }
}

// ---- the trigger fires on the chosen edge -----------------------------------

struct EdgeCase {
    bool deep;
    uint16_t source;  // 0 CH1, 1 CH2
    bool falling;
};

// Where a least-squares line through r[t - h .. t + h] meets `level`, as an
// offset from t, and the line's slope in codes per sample.
std::pair<double, double> fitted_crossing(const std::vector<uint16_t> &r, int t, int h, double level)
{
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int k = -h; k <= h; ++k) {
        const double y = r[std::size_t(t + k)];
        sx += k;
        sy += y;
        sxx += double(k) * k;
        sxy += k * y;
    }
    const double n = 2 * h + 1;
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double mean = sy / n;
    return {(level - mean) / slope, slope};
}

class TriggerEdge : public EndToEnd, public ::testing::WithParamInterface<EdgeCase> {};

// Converter noise (0.4 codes rms, the default) around a slowly moving source:
// a comparator that only looks at noisy codes re-crosses the level on the
// way back and fires on the opposite edge.
TEST_P(TriggerEdge, EveryCaptureCrossesTheLevelInTheChosenDirectionAtTheTriggerSample)
{
    const EdgeCase &c = GetParam();
    // 100 MS/s at index 10; about 2500 samples per period, so the source moves
    // 0.08 codes per sample through the level: a few tenths of a code of noise
    // decide the direction of each single step.
    start({"--adc-noise", "0.4", "--ch1", "sine:40k:2", "--ch2", "sine:43k:2"});
    const ChannelLevelTable table = levels();
    const OffsetSettings offsets{128, 128, 128, 128, 128};
    ASSERT_EQ(dsoSetVoltageAndCoupling(0, 6, 6, 1, 1, c.source), 1);
    ASSERT_EQ(dsoSetOffset(0, &offsets, 6, 6, c.source, &table), 1);
    const std::size_t n = c.deep ? 32768 : 10240;
    std::vector<uint16_t> ch1(2 * n), ch2(2 * n);
    int wrong = 0, misplaced = 0, total = 0;
    std::string first_fault;
    for (uint16_t position : {10, 50, 90}) {
        TriggerSettings ts{c.source, 2, 10, position, uint16_t(c.deep ? 1 : 0), 0};
        ASSERT_EQ(dsoSetTriggerAndSampleRate(0, c.falling ? 1 : 0, &ts), 1);
        // The trigger sample: the preset leaves ceil((100 - p) N / 100) samples from it on.
        const int t = int(position * n / 100);
        for (int i = 0; i < 25; ++i) {
            ASSERT_EQ(dsoCaptureStart(0), 1);
            ASSERT_EQ(dsoTriggerEnabled(0), 1u);
            uint32_t address = 0;
            uint16_t state = 0;
            const auto deadline = Clock::now() + std::chrono::seconds(5);
            while ((state == 0 || state == 1) && Clock::now() < deadline)
                state = dsoGetCaptureState(0, &address);
            ASSERT_EQ(state, 2) << "the source crosses the level every period";
            ASSERT_EQ(dsoGetChannelData(0, ch1.data(), ch2.data(), &ts, address, 0), 1);
            // The trigger sample is the first whose code is the level: the
            // source comes within half a code of it from the side it leaves.
            const double entry = kTriggerCode + (c.falling ? 0.5 : -0.5);
            const auto [offset, slope] = fitted_crossing(c.source == 0 ? ch1 : ch2, t, 100, entry);
            ++total;
            const bool bad_edge = c.falling ? slope >= 0 : slope <= 0;
            const bool bad_place = !bad_edge && std::fabs(offset) > 4;  // a sample or two, and the fit's noise
            wrong += bad_edge;
            misplaced += bad_place;
            if ((bad_edge || bad_place) && first_fault.empty())
                first_fault = "position " + std::to_string(position) + ": slope " + std::to_string(slope) +
                              " codes/sample, level met " + std::to_string(offset) + " samples from the trigger";
        }
    }
    EXPECT_EQ(wrong, 0) << wrong << " of " << total << " captures on the opposite edge; " << first_fault;
    EXPECT_EQ(misplaced, 0) << misplaced << " of " << total << " captures off the trigger sample; " << first_fault;
}

INSTANTIATE_TEST_SUITE_P(RecordsSourcesSlopes, TriggerEdge,
                         ::testing::Values(EdgeCase{false, 0, false}, EdgeCase{false, 0, true},
                                           EdgeCase{false, 1, false}, EdgeCase{false, 1, true},
                                           EdgeCase{true, 0, false}, EdgeCase{true, 0, true}, EdgeCase{true, 1, false},
                                           EdgeCase{true, 1, true}),
                         [](const ::testing::TestParamInfo<EdgeCase> &i) {
                             return std::string(i.param.deep ? "Deep" : "Normal") + (i.param.source ? "Ch2" : "Ch1") +
                                    (i.param.falling ? "Falling" : "Rising");
                         });

}  // namespace
