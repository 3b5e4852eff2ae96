// libPelorin over the real libQuarvex and the in-process fake instrument:
// the SDK's export directory, and what each SDK call puts on the wire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_device.h"
#include "pelorin.h"

namespace {

using qvx::test::Bytes;
using qvx::test::Event;
using qvx::test::FakeDevice;

// ---- export directory ------------------------------------------------------------

struct Row {
    uint32_t ordinal;
    const char *name;
    void *symbol;
};

// Ordinals run from 1 to 21 in alphabetical order of the names. The casts to void pointers let
// functions of different signatures share one column and be compared with the lookup results.
const Row kSdkTable[] = {
    {1, "sdAutoset", (void *)&sdAutoset},
    {2, "sdCaptureStart", (void *)&sdCaptureStart},
    {3, "sdChannelDataBuffer", (void *)&sdChannelDataBuffer},
    {4, "sdChannelInGND", (void *)&sdChannelInGND},
    {5, "sdDisplayData", (void *)&sdDisplayData},
    {6, "sdDisplaySampling", (void *)&sdDisplaySampling},
    {7, "sdForceTrigger", (void *)&sdForceTrigger},
    {8, "sdGetChannelLevel", (void *)&sdGetChannelLevel},
    {9, "sdGetData", (void *)&sdGetData},
    {10, "sdGetDataSleep", (void *)&sdGetDataSleep},
    {11, "sdGetDisplayData", (void *)&sdGetDisplayData},
    {12, "sdGetScrollData", (void *)&sdGetScrollData},
    {13, "sdMainPanelDrawGrid", (void *)&sdMainPanelDrawGrid},
    {14, "sdSearchDevice", (void *)&sdSearchDevice},
    {15, "sdSetFilt", (void *)&sdSetFilt},
    {16, "sdSetOffset", (void *)&sdSetOffset},
    {17, "sdSetTriggerAndSampleRate", (void *)&sdSetTriggerAndSampleRate},
    {18, "sdSetVoltageAndCoupling", (void *)&sdSetVoltageAndCoupling},
    {19, "sdSoftFindTriggerPoint", (void *)&sdSoftFindTriggerPoint},
    {20, "sdSoftFindTriggerPointCopy", (void *)&sdSoftFindTriggerPointCopy},
    {21, "sdTriggerEnabled", (void *)&sdTriggerEnabled},
};

TEST(PelorinExportDirectory, AnswersEveryRowByOrdinalAndName)
{
    for (const Row &r : kSdkTable) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(PelorinProcByOrdinal(r.ordinal), r.symbol);
        EXPECT_EQ(PelorinProcByName(r.name), r.symbol);
    }
}

TEST(PelorinExportDirectory, RefusesWhatIsNotInTheTable)
{
    EXPECT_EQ(PelorinProcByOrdinal(0), nullptr);
    // The last ordinal is 21, so the refused range starts right behind the table.
    for (uint32_t o = 22; o <= 1000; ++o)
        ASSERT_EQ(PelorinProcByOrdinal(o), nullptr) << o;
    EXPECT_EQ(PelorinProcByOrdinal(0x10001), nullptr);  // no 16-bit folding
    EXPECT_EQ(PelorinProcByOrdinal(0xFFFFFFFF), nullptr);
    // Names must match exactly: wrong case, a trailing space, decorated spellings and a driver
    // export all miss, and the two lookup functions do not list themselves.
    for (const char *name : {"", "sdautoset", "sdAutoset ", "_sdAutoset@24", "sdAutoset@24", "dsoSearchDevice",
                             "PelorinProcByName", "PelorinProcByOrdinal", "ScrollAppend", "ReadChannelData"})
        EXPECT_EQ(PelorinProcByName(name), nullptr) << name;
    EXPECT_EQ(PelorinProcByName(nullptr), nullptr);
}

// ---- the wire ------------------------------------------------------------------------

Bytes two(uint8_t code) { return {code, 0x00}; }

// The bulk commands in order, each as written.
std::vector<Bytes> commands(const FakeDevice &fake) { return fake.bulk_writes(); }

// Reduces each bulk write to its first byte. An empty write shows up as 0xEE, so it fails a
// comparison instead of being read out of bounds.
std::vector<uint8_t> command_codes(const FakeDevice &fake)
{
    std::vector<uint8_t> r;
    for (const Bytes &b : fake.bulk_writes())
        r.push_back(b.empty() ? 0xEE : b[0]);
    return r;
}

// Vendor requests other than the link's own mode and status requests.
std::vector<Event> setting_requests(const FakeDevice &fake)
{
    std::vector<Event> r;
    for (const Event &e : fake.events(Event::Vendor))
        if (e.request != 0xB2 && e.request != 0xB3)
            r.push_back(e);
    return r;
}

// The test framework builds a new fixture for each test, so every test starts with its own fake
// instrument. Static state inside the SDK is not reset by this.
class SdkWire : public ::testing::Test {
protected:
    FakeDevice fake;
};

TEST_F(SdkWire, SearchDeviceOnlyOpensAndCloses)
{
    EXPECT_EQ(sdSearchDevice(0), 1);
    EXPECT_EQ(fake.opens(), 1);
    // Finding the device must cost one open and no transfer, and the handle must be closed again.
    EXPECT_EQ(fake.io_count(), 0);
    EXPECT_EQ(fake.open_handles(), 0);
    EXPECT_EQ(sdSearchDevice(1), 0);
}

TEST_F(SdkWire, CaptureControlCommands)
{
    // The lambdas capture nothing, so they convert to plain function pointers; the casts bring the
    // 16-bit results to the common return type.
    struct Case {
        const char *what;
        uint32_t (*call)();
        std::vector<Bytes> wire;
    };
    const Case cases[] = {
        {"capture start", [] { return uint32_t(sdCaptureStart(0)); }, {two(0x03)}},
        {"trigger enable", [] { return sdTriggerEnabled(0); }, {two(0x04)}},
        {"force trigger", [] { return sdForceTrigger(0); }, {two(0x03), two(0x04), two(0x02)}},
        // the upper half of the device slot is ignored
        {"capture start, slot 0x50000", [] { return uint32_t(sdCaptureStart(0x50000)); }, {two(0x03)}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, the commands of the previous case would still be in the list compared
        // below.
        fake.clear_events();
        EXPECT_EQ(c.call(), 1u);
        EXPECT_EQ(commands(fake), c.wire);
        EXPECT_EQ(fake.open_handles(), 0);
    }
    // With no instrument present both calls return 0, and not even the first command of the force
    // sequence is written.
    fake.present.clear();
    fake.clear_events();
    EXPECT_EQ(sdCaptureStart(0), 0);
    EXPECT_EQ(sdForceTrigger(0), 0u);
    EXPECT_TRUE(commands(fake).empty());
}

TEST_F(SdkWire, FilterSendsTheThreeFlags)
{
    const SweepSettings sweep{1, 0, 1, 2, 1};
    EXPECT_EQ(sdSetFilt(0, &sweep), 1);
    ASSERT_EQ(commands(fake).size(), 1u);
    const Bytes cmd = commands(fake)[0];
    ASSERT_GE(cmd.size(), 3u);
    EXPECT_EQ(cmd[0], 0x00);
    EXPECT_EQ(cmd[1], 0x0F);
    EXPECT_EQ(cmd[2], 0x05);
}

TEST_F(SdkWire, VoltageAndCouplingSendGainAndSwitches)
{
    // One call produces two transfers: a bulk command with the gain and a vendor request with the
    // switches. Coupling 1 gives DC on CH1 and coupling 0 gives AC on CH2.
    EXPECT_EQ(sdSetVoltageAndCoupling(0, 4, 7, 1, 0, 0), 1);
    ASSERT_EQ(commands(fake).size(), 1u);
    EXPECT_EQ(commands(fake)[0][0], 0x07);
    EXPECT_EQ(commands(fake)[0][2], 0x35);
    const auto req = setting_requests(fake);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].request, 0xB5);
    ASSERT_GE(req[0].data.size(), 8u);
    EXPECT_EQ(req[0].data[3], 0x02);  // CH1 DC
    EXPECT_EQ(req[0].data[6], 0xEF);  // CH2 AC
}

TEST_F(SdkWire, OffsetSendsTheInterpolatedLevels)
{
    const OffsetSettings offs{128, 128, 128, 0, 0};
    ChannelLevelTable levels{};
    // Each voltage index owns two neighbouring levels, the bounds of the interpolation. CH1 starts
    // at 0 and CH2 at 18, so CH2 at index 5 uses entries 28 and 29; the last pair sits at 36 and
    // 37.
    levels.Level[2 * 3] = 2048;  // CH1 at VoltIndex 3
    levels.Level[2 * 3 + 1] = 3072;
    levels.Level[18 + 2 * 5] = 2048;  // CH2 at VoltIndex 5
    levels.Level[18 + 2 * 5 + 1] = 3072;
    levels.Level[36] = 0;
    levels.Level[37] = 254;
    EXPECT_EQ(sdSetOffset(0, &offs, 3, 5, 0, &levels), 1u);
    const auto req = setting_requests(fake);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].request, 0xB4);
    ASSERT_GE(req[0].data.size(), 6u);
    // Read as high-byte-first pairs, the low 12 bits of the first two are 0x9FC, or 2556, which
    // lies 508 above the lower bound 2048 and below 3072. The third pair gives 0x7E, or 126,
    // between 0 and 254.
    EXPECT_EQ(Bytes(req[0].data.begin(), req[0].data.begin() + 6), (Bytes{0x29, 0xFC, 0x39, 0xFC, 0x20, 0x7E}));
    fake.fail_vendor = true;
    EXPECT_EQ(sdSetOffset(0, &offs, 3, 5, 0, &levels), 0u);
}

TEST_F(SdkWire, TriggerAndSampleRateAlwaysSendsTheNormalRecord)
{
    for (uint16_t word4 : {0, 10, 32}) {
        SCOPED_TRACE(word4);
        fake.clear_events();
        // The fifth member is DeepMemory. Whatever it holds on entry, the call overwrites it with
        // 10 in the caller's own record.
        TriggerSettings t{0, 2, 5, 50, word4, 0};
        EXPECT_EQ(sdSetTriggerAndSampleRate(0, 1, &t, 0xFFFF), 1);
        EXPECT_EQ(t.DeepMemory, 10);
        ASSERT_EQ(commands(fake).size(), 1u);
        const Bytes cmd = commands(fake)[0];
        ASSERT_EQ(cmd.size(), 12u);
        EXPECT_EQ(cmd[0], 0x01);
        EXPECT_EQ((cmd[2] >> 2) & 7, 1);  // memory mode: the 10240-sample record
        EXPECT_EQ(cmd[3] & 0x08, 0x08);   // the slope flag
        // post-trigger preset 524288 - 5120
        EXPECT_EQ(cmd[6], 0x00);
        // 524288 - 5120 is 519168, or 0x7EC00: low byte 0x00, middle byte 0xEC, and the top three
        // bits, 7, in the low bits of byte 10.
        EXPECT_EQ(cmd[7], 0xEC);
        EXPECT_EQ(cmd[10] & 7, 0x07);
    }
    // DeepMemory is set even when the device cannot be reached and the call returns 0.
    fake.present.clear();
    TriggerSettings t{0, 2, 5, 50, 0, 0};
    EXPECT_EQ(sdSetTriggerAndSampleRate(0, 1, &t, 0), 0);
    EXPECT_EQ(t.DeepMemory, 10);
}

TEST_F(SdkWire, ChannelLevelTableFromTheStoredRecord)
{
    Bytes stored(72);
    // Each level is stored high byte first, so entry 5 is 0x20, 0x05 and reads back as 0x2005.
    // Entry 0 is stored as 0x4000 but is expected back as 0x3200.
    for (int i = 0; i < 36; ++i) {
        stored[2 * i] = uint8_t(i == 0 ? 0x40 : 0x20);
        stored[2 * i + 1] = uint8_t(i);
    }
    fake.records[0x0008] = stored;
    ChannelLevelTable table{};
    EXPECT_EQ(sdGetChannelLevel(0, &table, 38), 1);
    const auto req = setting_requests(fake);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].request, 0xA2);
    EXPECT_EQ(req[0].value, 0x0008);
    EXPECT_EQ(req[0].direction, 1);
    EXPECT_EQ(req[0].length, 72u);
    EXPECT_EQ(table.Level[0], 0x3200);
    for (int i = 1; i < 36; ++i)
        EXPECT_EQ(table.Level[i], 0x2000 + i);
    // The 72 stored bytes cover only entries 0 to 35; the last two are filled in by the SDK.
    EXPECT_EQ(table.Level[36], 0);
    EXPECT_EQ(table.Level[37], 254);

    // A failed read must clear the whole table, including the last two entries, which still hold
    // values from the successful call above.
    fake.fail_vendor = true;
    EXPECT_EQ(sdGetChannelLevel(0, &table, 38), 0);
    for (uint16_t w : table.Level)
        EXPECT_EQ(w, 0);
}

// ---- the acquisition cycle on the wire -----------------------------------------------------

constexpr int kRecord = 10240;

// Replies are consumed in the order they are queued, so a test that expects a read must queue
// state, channel data and logic byte in that order before it polls.
class SdkCycleWire : public SdkWire {
protected:
    // The reply to the capture-state command: state, then the address bytes
    // (high byte, then the low 16 bits little-endian).
    void reply_state(uint8_t state, uint32_t address = 0)
    {
        // For example, address 0x123456 goes out as 0x12, 0x56, 0x34.
        fake.bulk_replies.push_back({state, uint8_t(address >> 16), uint8_t(address), uint8_t(address >> 8)});
    }
    // 20480 bytes in 512-byte packets: pair s = (CH2 sample, CH1 sample).
    void reply_channel_data()
    {
        // 20480 / 512 gives 40 packets of 256 pairs. The samples wrap at 8 bits: pair 100 carries
        // 44 for CH2 (300 - 256) and 100 for CH1.
        for (int packet = 0; packet < 2 * kRecord / 512; ++packet) {
            Bytes b(512);
            for (int k = 0; k < 256; ++k) {
                const int s = packet * 256 + k;
                b[2 * k] = uint8_t(s * 3);
                b[2 * k + 1] = uint8_t(s);
            }
            fake.bulk_replies.push_back(b);
        }
    }
    void reply_logic(uint8_t v) { fake.bulk_replies.push_back(Bytes{v}); }

    // Clears the events first, so the checks afterwards see this poll alone; replies already
    // queued stay in place.
    uint16_t poll(uint32_t rearm = 0)
    {
        fake.clear_events();
        return sdGetData(0, 3, 5, ch1.data(), ch2.data(), &trigger, &sweep, &offsets, &levels, rearm);
    }

    std::vector<uint16_t> ch1 = std::vector<uint16_t>(2 * kRecord), ch2 = std::vector<uint16_t>(2 * kRecord);
    // These settings live as long as the test, so changes the SDK makes to them in one poll are
    // seen by the next.
    TriggerSettings trigger{0, 2, 5, 50, 10, 0};
    SweepSettings sweep{0, 0, 0, 0, 0};
    OffsetSettings offsets{128, 128, 128, 128, 128};
    ChannelLevelTable levels{};
};

using Codes = std::vector<uint8_t>;

TEST_F(SdkCycleWire, AutoSweepForcesTheTriggerOnTheFourthIdlePoll)
{
    // earlier tests of this process may have counted idle polls: a read
    // starts the count over
    reply_state(2, 0x3400);
    reply_channel_data();
    reply_logic(1);
    poll();
    for (int i = 1; i <= 5; ++i) {
        SCOPED_TRACE(i);
        reply_state(0);
        EXPECT_EQ(poll(), 1);
        // Polls 1 to 3 only ask for the state. Poll 4 adds the three commands of a forced trigger,
        // and poll 5 sends them again, so forcing does not start the count over.
        EXPECT_EQ(command_codes(fake), i < 4 ? Codes{0x06} : (Codes{0x06, 0x03, 0x04, 0x02}));
    }
}

TEST_F(SdkCycleWire, ReadRestartsAndRearms)
{
    // Decoding Gray 0x3400 gives 0x27FF, or 10239, the last index of a 10240-sample record.
    reply_state(2, 0x3400);  // Gray 0x3400: the last sample pair, no rotation
    reply_channel_data();
    reply_logic(1);
    fake.records[0x0060] = {0xFF};
    EXPECT_EQ(poll(), 0);
    // In order: state query, channel data, capture start, logic byte, trigger enable. The new
    // capture is started before the logic byte is fetched.
    EXPECT_EQ(command_codes(fake), (Codes{0x06, 0x05, 0x03, 0x09, 0x04}));
    const auto req = setting_requests(fake);
    ASSERT_EQ(req.size(), 1u);
    EXPECT_EQ(req[0].request, 0xA2);
    EXPECT_EQ(req[0].value, 0x0060);
    for (int s = 0; s < kRecord - 1; ++s) {
        ASSERT_EQ(ch1[s], uint8_t(s)) << s;
        ASSERT_EQ(ch2[s], uint8_t(s * 3)) << s;
    }
    // The last pair arrives as 255 for CH1, but the slot must repeat its neighbour's 254, which is
    // why the loop above stops one sample early.
    EXPECT_EQ(ch1[kRecord - 1], ch1[kRecord - 2]);
    EXPECT_EQ(fake.open_handles(), 0);
}

TEST_F(SdkCycleWire, StateOneIsOnlyAPoll)
{
    // The nonzero address must have no effect: in state 1 nothing is read, restarted or armed.
    reply_state(1, 0x123456);
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(command_codes(fake), Codes{0x06});
    EXPECT_TRUE(setting_requests(fake).empty());
}

TEST_F(SdkCycleWire, NormalAndSingleSweepWhileUntriggered)
{
    sweep.SweepMode = 1;
    reply_state(0);
    EXPECT_EQ(poll(), 1);
    // Normal sweep starts the capture twice and enables the trigger, but never sends the force
    // command 0x02.
    EXPECT_EQ(command_codes(fake), (Codes{0x06, 0x03, 0x03, 0x04}));

    sweep.SweepMode = 2;
    reply_state(0);
    // In single sweep the rearm argument alone decides whether an idle poll enables the trigger.
    EXPECT_EQ(poll(0), 1);
    EXPECT_EQ(command_codes(fake), Codes{0x06});
    reply_state(0);
    EXPECT_EQ(poll(1), 1);
    EXPECT_EQ(command_codes(fake), (Codes{0x06, 0x04}));

    // single sweep after a read: not re-armed
    reply_state(2, 0x3400);
    reply_channel_data();
    reply_logic(1);
    poll(0);
    // The capture is still restarted by 0x03; only the closing trigger enable is left out.
    EXPECT_EQ(command_codes(fake), (Codes{0x06, 0x05, 0x03, 0x09}));
}

TEST_F(SdkCycleWire, AlternateTriggeringSendsTheNewSettingsBeforeTheRead)
{
    trigger.AlternateTrigger = 1;
    // Which half comes first depends on state kept inside the SDK, so the test stores this result
    // and requires only that the next one differs. Here both 0 and 1 stand for a completed read.
    const uint16_t first = [&] {
        reply_state(2, 0x3400);
        reply_channel_data();
        reply_logic(1);
        return poll();
    }();
    // 0x01 is the trigger and sample rate command and 0x00 the filter command; both must precede
    // the 0x05 that reads the data.
    EXPECT_EQ(command_codes(fake), (Codes{0x06, 0x01, 0x00, 0x05, 0x03, 0x09, 0x04}));
    const auto req = setting_requests(fake);
    ASSERT_EQ(req.size(), 2u);
    EXPECT_EQ(req[0].request, 0xB4);  // offsets for the new trigger source
    EXPECT_EQ(req[1].request, 0xA2);  // calibration byte
    EXPECT_EQ(trigger.DeepMemory, 10);

    reply_state(2, 0x3400);
    reply_channel_data();
    reply_logic(1);
    const uint16_t second = poll();
    // the two halves alternate: CH1 (result 1) and CH2 (result 0)
    EXPECT_NE(first, second);
    // The record already names the channel just delivered: result 1 leaves source 0 with mode 0,
    // and result 0 leaves source 1 with mode 3.
    EXPECT_EQ(trigger.TriggerSource, second == 1 ? 0 : 1);
    EXPECT_EQ(trigger.ChannelMode, second == 1 ? 0 : 3);
}

}  // namespace
