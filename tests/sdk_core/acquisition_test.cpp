// The acquisition cycle against a scripted driver: which driver exports each
// sdGetData call reaches, in order, over sequences of polls; the pre-trigger
// waits; the roll display.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame/sdk_internal.h"
#include "pelorin_poll.h"
#include "scripted_driver.h"

namespace {

using qvx::test::DriverCall;
using qvx::test::ScriptedDriver;
namespace sdk = qvx::sdk;
using Names = std::vector<std::string>;

using qvx::test::g_sleeps;
using qvx::test::SleepRecorder;

// A scripted driver, no real sleeps, fresh SDK globals, and the records of
// one acquisition loop.
class AcquisitionCycle : public ::testing::Test {
protected:
    // AlternateToggle and IdlePollCount are globals that outlive a test, so a count left by one
    // test would make the next one force a trigger too early. Level[0] is given a recognisable
    // value because the alternate-trigger test looks for 1234 among the dsoSetOffset arguments.
    void SetUp() override
    {
        sdk::AlternateToggle = 0;
        sdk::IdlePollCount = 0;
        levels.Level[0] = 1234;
    }
    // Clears the recorded calls first, so driver.names() afterwards describes this one sdGetData
    // call. The script in driver.polls survives the clear, which is why tests fill it before
    // calling; once the script is used up, the driver answers as idle again. Recorded sleeps are
    // not cleared here.
    uint16_t poll(uint32_t rearm = 0)
    {
        driver.clear();
        return sdGetData(0, 4, 7, ch1.data(), ch2.data(), &trigger, &sweep, &offsets, &levels, rearm);
    }
    void sweep_mode(uint16_t m) { sweep.SweepMode = m; }

    SleepRecorder sleeps_;
    ScriptedDriver driver;
    std::vector<uint16_t> ch1 = std::vector<uint16_t>(20480), ch2 = std::vector<uint16_t>(20480);
    // Field order: trigger source, channel mode, time base index, trigger position in percent,
    // record-length code, alternate-trigger flag. The default is dual channel, time base 5, 50
    // percent, code 10.
    TriggerSettings trigger{0, 2, 5, 50, 10, 0};
    SweepSettings sweep{1, 0, 1, 0, 1};
    OffsetSettings offsets{100, 150, 120, 130, 140};
    ChannelLevelTable levels{};
};

// The expected call lists are compared whole and in order, so an extra, missing or swapped driver
// call fails a test.
const Names kPollOnly{"dsoGetCaptureState"};
const Names kPollAndForce{"dsoGetCaptureState", "dsoForceTrigger"};
// Index 2 is dsoGetChannelData; tests that inspect what the read was handed take driver.calls[2]
// after checking this list.
const Names kReadAndRearm{"dsoGetCaptureState", "dsoGetCalData",      "dsoGetChannelData",
                          "dsoCaptureStart",    "_dsoGetLogicData@4", "dsoTriggerEnabled"};

TEST_F(AcquisitionCycle, AutoSweepForcesFromTheFourthIdlePollUntilARead)
{
    // Sweep mode 0 is auto. The counter runs 1, 2, 3 without forcing, reaches 4 on the fourth idle
    // poll and stays there, so polls 4, 5 and 6 all force.
    sweep_mode(0);
    for (int i = 1; i <= 6; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(poll(), 1);
        EXPECT_EQ(driver.names(), i < 4 ? kPollOnly : kPollAndForce);
        EXPECT_EQ(sdk::IdlePollCount, i < 4 ? i : 4);
    }
    // A script entry is the capture state followed by the capture address. State 2 means a
    // finished record: the call reads it, returns 0 and sets the idle count back to 0.
    driver.polls = {{2, 0x1234}};
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(driver.names(), kReadAndRearm);
    EXPECT_EQ(sdk::IdlePollCount, 0);
    // counting starts over
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(poll(), 1);
        EXPECT_EQ(driver.names(), kPollOnly);
    }
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(driver.names(), kPollAndForce);
}

// Capture state 1 ends the call straight after the state query, whatever the sweep mode. Alternate
// triggering is on and a rearm is requested, so any path that ignored the state would show up as
// an extra driver call, a changed idle count or a moved toggle.
TEST_F(AcquisitionCycle, CaptureUnderWayDoesNothingElse)
{
    for (uint16_t mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        sweep_mode(mode);
        trigger.AlternateTrigger = 1;
        // A count between 0 and the forcing threshold shows both faults at once: a reset would
        // give 0 and a further idle count would give 3.
        sdk::IdlePollCount = 2;
        driver.polls = {{1, 0x55}};
        EXPECT_EQ(poll(1), 1);
        EXPECT_EQ(driver.names(), kPollOnly);
        EXPECT_EQ(sdk::IdlePollCount, 2);
        EXPECT_EQ(sdk::AlternateToggle, 0);
    }
}

// An idle poll in normal sweep issues two capture starts and then enables the trigger. The idle
// count stays 0, so the auto-sweep threshold of 4 is not approached however long the signal is
// absent.
TEST_F(AcquisitionCycle, NormalSweepRestartsAndRearmsButNeverForces)
{
    sweep_mode(1);
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(poll(), 1);
        EXPECT_EQ(driver.names(),
                  (Names{"dsoGetCaptureState", "dsoCaptureStart", "dsoCaptureStart", "dsoTriggerEnabled"}));
    }
    EXPECT_EQ(sdk::IdlePollCount, 0);
}

// In single sweep an idle poll touches the trigger only when the last argument of sdGetData asks
// for it.
TEST_F(AcquisitionCycle, SingleSweepRearmsOnlyOnRequestAndStaysUnarmedAfterARead)
{
    sweep_mode(2);
    EXPECT_EQ(poll(0), 1);
    EXPECT_EQ(driver.names(), kPollOnly);
    EXPECT_EQ(poll(1), 1);
    EXPECT_EQ(driver.names(), (Names{"dsoGetCaptureState", "dsoTriggerEnabled"}));
    // 0x10000 has its low 16 bits clear, so it counts as no request.
    EXPECT_EQ(poll(0x10000), 1);  // the flag is 16-bit
    EXPECT_EQ(driver.names(), kPollOnly);

    // Even with the rearm flag set, a completed read stops one call short of kReadAndRearm:
    // dsoTriggerEnabled is left out, which keeps the captured record on display.
    driver.polls = {{2, 0}};
    EXPECT_EQ(poll(1), 0);
    EXPECT_EQ(driver.names(), (Names{"dsoGetCaptureState", "dsoGetCalData", "dsoGetChannelData", "dsoCaptureStart",
                                     "_dsoGetLogicData@4"}));
    // stopped: untriggered polls wait for the application
    EXPECT_EQ(poll(0), 1);
    EXPECT_EQ(driver.names(), kPollOnly);
}

// Mode 3 is none of auto, normal or single. The idle state the driver reports then no longer
// blocks the read, and the call returns 0 as if a capture had completed.
TEST_F(AcquisitionCycle, UnknownSweepModeReadsWhileUntriggered)
{
    sweep_mode(3);
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(driver.names(), kReadAndRearm);
}

// Checks the arguments of the channel read: the address from the state query, and the calibration
// value with 0xFF replaced by 0. Neighbouring values such as 0xFE pass through unchanged.
TEST_F(AcquisitionCycle, ReadHandsOverAddressCalibrationAndTranslatedRecord)
{
    struct Case {
        uint16_t stored;
        uint32_t passed;
    };
    for (const Case c : {Case{0xFF, 0}, Case{7, 7}, Case{0, 0}, Case{0xFE, 0xFE}}) {
        SCOPED_TRACE(c.stored);
        driver.calibration = c.stored;
        driver.channel_sample1 = 91;
        driver.channel_sample2 = 92;
        // State 5 is read just like state 2; finished is not limited to one value.
        driver.polls = {{5, 0x3400}};
        trigger.DeepMemory = 10;
        EXPECT_EQ(poll(), 0);
        ASSERT_EQ(driver.names(), kReadAndRearm);
        const DriverCall &read = driver.calls[2];
        EXPECT_EQ(read.args, (std::vector<uint32_t>{0x3400, c.passed}));
        // Record-length code 10 reaches the driver as 0, but in a copy: the caller's own record
        // must still hold 10 after the call.
        EXPECT_EQ(read.trigger.DeepMemory, 0);
        EXPECT_EQ(trigger.DeepMemory, 10);
        EXPECT_EQ(ch1[0], 91);
        EXPECT_EQ(ch2[0], 92);
    }
}

// After a read, a logic byte of 0 makes the call sleep for the pre-trigger part of the record: 50
// percent at 2 ms per percent gives 100 ms. A byte of 0x80 skips the wait.
TEST_F(AcquisitionCycle, LogicByteZeroWaitsOutThePretriggerTime)
{
    trigger = {0, 2, 20, 50, 10, 0};  // 2 ms per percent
    driver.logic = 0;
    driver.polls = {{2, 0}};
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(g_sleeps, std::vector<uint32_t>{100});
    // g_sleeps accumulates over polls, so the first wait has to go before the second half can be
    // checked for none.
    g_sleeps.clear();
    driver.logic = 0x80;
    driver.polls = {{2, 0}};
    EXPECT_EQ(poll(), 0);
    EXPECT_TRUE(g_sleeps.empty());
}

// With AlternateTrigger 1 the two channels take turns as trigger source, one per poll. The call
// rewrites the caller's trigger record: source, channel mode and record-length code. Up to time
// base 10 the mode follows the source (0 for CH1, 3 for CH2); from 11 on it stays 2.
TEST_F(AcquisitionCycle, AlternateTriggeringFlipsSourceAndMode)
{
    struct Case {
        uint16_t tb;
        uint16_t modes[2];  // ChannelMode after the CH1 half, after the CH2 half
    };
    for (const Case c : {Case{5, {0, 3}}, Case{10, {0, 3}}, Case{11, {2, 2}}, Case{30, {2, 2}}}) {
        SCOPED_TRACE(c.tb);
        sdk::AlternateToggle = 0;
        // The record-length code starts at 0 so that the 10 expected after the poll proves the
        // call wrote it.
        trigger = {1, 2, c.tb, 50, 0, 1};
        sweep = {1, 0, 1, 0, 3};
        // Four polls make two full cycles: the toggle goes 0, 1, 0, 1, 0.
        for (int i = 0; i < 4; ++i) {
            SCOPED_TRACE(i);
            const uint16_t source = i % 2 == 0 ? 0 : 1;
            driver.polls = {{2, 0x42}};
            // Here the result 1 does not mean that nothing was read. The channel data arrives in
            // both halves, and 0 comes back once the CH2 half has completed the pair.
            EXPECT_EQ(poll(), source == 0 ? 1 : 0);  // result: the toggle
            EXPECT_EQ(sdk::AlternateToggle, source == 0 ? 1 : 0);
            EXPECT_EQ(trigger.TriggerSource, source);
            EXPECT_EQ(trigger.ChannelMode, c.modes[source]);
            EXPECT_EQ(trigger.DeepMemory, 10);
            // The three settings calls come between the state query and the read, which shifts the
            // read to index 5.
            ASSERT_EQ(driver.names(), (Names{"dsoGetCaptureState", "dsoSetTriggerAndSampleRate", "dsoSetFilt",
                                             "dsoSetOffset", "dsoGetCalData", "dsoGetChannelData", "dsoCaptureStart",
                                             "_dsoGetLogicData@4", "dsoTriggerEnabled"}));
            const auto &rate = driver.calls[1];
            EXPECT_EQ(rate.args, std::vector<uint32_t>{3});  // TriggerFlag
            EXPECT_EQ(rate.trigger.TriggerSource, source);
            EXPECT_EQ(rate.trigger.DeepMemory, 0);
            EXPECT_EQ(driver.calls[2].args, (std::vector<uint32_t>{1, 0, 1}));
            // volts, the new source, the caller's positions and levels
            EXPECT_EQ(driver.calls[3].args, (std::vector<uint32_t>{4, 7, source, 100, 1234}));
            // the read sees the new settings, record-length code translated
            EXPECT_EQ(driver.calls[5].trigger.TriggerSource, source);
            EXPECT_EQ(driver.calls[5].trigger.DeepMemory, 0);
        }
    }
}

// Without a trigger, normal sweep still moves on to the other source: the three settings calls sit
// between the two capture starts, no data is read, and the toggle advances to 1.
TEST_F(AcquisitionCycle, AlternateTriggeringInNormalSweepWhileUntriggered)
{
    trigger.AlternateTrigger = 1;
    sweep_mode(1);
    EXPECT_EQ(poll(), 1);
    EXPECT_EQ(driver.names(), (Names{"dsoGetCaptureState", "dsoCaptureStart", "dsoSetTriggerAndSampleRate",
                                     "dsoSetFilt", "dsoSetOffset", "dsoCaptureStart", "dsoTriggerEnabled"}));
    EXPECT_EQ(sdk::AlternateToggle, 1);
}

// The flag is compared with 1 rather than tested for non-zero, so 2 gives the plain read and no
// settings calls.
TEST_F(AcquisitionCycle, AlternateTriggerOtherThanOneIsNotAlternate)
{
    trigger.AlternateTrigger = 2;
    driver.polls = {{2, 0}};
    EXPECT_EQ(poll(), 0);
    EXPECT_EQ(driver.names(), kReadAndRearm);
}

// The pointers are checked before the driver is asked anything, even its capture state. The script
// holds a finished capture, so a check that came too late would leave calls behind.
TEST_F(AcquisitionCycle, MissingRecordsAreRefusedWithoutADriverCall)
{
    driver.polls = {{2, 0}};
    EXPECT_EQ(sdGetData(0, 0, 0, nullptr, ch2.data(), &trigger, &sweep, &offsets, &levels, 0), 1);
    EXPECT_EQ(sdGetData(0, 0, 0, ch1.data(), ch2.data(), nullptr, &sweep, &offsets, &levels, 0), 1);
    EXPECT_EQ(sdGetData(0, 0, 0, ch1.data(), ch2.data(), &trigger, nullptr, &offsets, &levels, 0), 1);
    // The offset and level records are used by the dsoSetOffset call of alternate triggering, so
    // their absence is tested with that switched on.
    trigger.AlternateTrigger = 1;
    EXPECT_EQ(sdGetData(0, 0, 0, ch1.data(), ch2.data(), &trigger, &sweep, nullptr, &levels, 0), 1);
    EXPECT_EQ(sdGetData(0, 0, 0, ch1.data(), ch2.data(), &trigger, &sweep, &offsets, nullptr, 0), 1);
    EXPECT_TRUE(driver.calls.empty());
}

// ---- the report of the last poll ------------------------------------------------

struct PollReportCase {
    const char *what;
    uint16_t mode;
    // State, address, and whether the device answered; the third value false plays a silent
    // device.
    ScriptedDriver::Poll poll;
    // Field order: device index, capture address, polled, answered, capture state, forced.
    SdPollReport expected;  // DeviceIndex 0 throughout
};

TEST_F(AcquisitionCycle, LastPollReportsStateForcingAndASilentDevice)
{
    // One acquisition loop, poll by poll: what each call saw and whether it forced.
    const PollReportCase steps[] = {
        {"auto, idle 1", 0, {0, 0x10}, {0, 0x10, 1, 1, 0, 0}},
        {"auto, idle 2", 0, {0, 0x11}, {0, 0x11, 1, 1, 0, 0}},
        {"auto, idle 3", 0, {0, 0x12}, {0, 0x12, 1, 1, 0, 0}},
        {"auto, idle 4 forces", 0, {0, 0x13}, {0, 0x13, 1, 1, 0, 1}},
        {"under way", 0, {1, 0x14}, {0, 0x14, 1, 1, 1, 0}},
        {"complete: read", 0, {2, 0x3400}, {0, 0x3400, 1, 1, 2, 0}},
        {"device silent: counts as idle", 0, {0, 0, false}, {0, 0, 1, 0, 0, 0}},
        {"normal sweep never forces", 1, {0, 0x20}, {0, 0x20, 1, 1, 0, 0}},
        {"silent in normal sweep", 1, {0, 0, false}, {0, 0, 1, 0, 0, 0}},
    };
    // The steps share one idle counter, so their order matters: the fourth entry forces because
    // three idle polls precede it, and the read resets the count before the silent poll.
    for (const PollReportCase &c : steps) {
        SCOPED_TRACE(c.what);
        sweep_mode(c.mode);
        driver.polls = {c.poll};
        poll();
        SdPollReport r{};
        EXPECT_EQ(sdLastPoll(&r), 1);
        EXPECT_EQ(r.CaptureState, c.expected.CaptureState);
        EXPECT_EQ(r.CaptureAddress, c.expected.CaptureAddress);
        EXPECT_EQ(r.Answered, c.expected.Answered);
        EXPECT_EQ(r.Forced, c.expected.Forced);
        EXPECT_EQ(r.Polled, 1);
    }

    // A read after a silent poll is handed address 0, as before.
    sweep_mode(3);
    // Mode 3 reads without a trigger, which is the way to reach a read after an unanswered state
    // query.
    driver.polls = {{0, 0, false}};
    EXPECT_EQ(poll(), 0);
    ASSERT_EQ(driver.names(), kReadAndRearm);
    EXPECT_EQ(driver.calls[2].args[0], 0u);

    // A refused call polls nothing and says so; so does a thread that never polled.
    EXPECT_EQ(sdGetData(3, 0, 0, nullptr, ch2.data(), &trigger, &sweep, &offsets, &levels, 0), 1);
    // Filled with ones so that the zeros checked below must have been written by sdLastPoll, even
    // though it returns 0.
    SdPollReport r{1, 1, 1, 1, 1, 1};
    EXPECT_EQ(sdLastPoll(&r), 0);
    EXPECT_EQ(r.Polled, 0);
    EXPECT_EQ(r.Forced, 0);
    // Gives this thread a valid report again; otherwise the 0 from the other thread could be the
    // leftover of the refused call. The join makes it right to read the result afterwards.
    poll();
    uint16_t other = 9;
    std::thread([&] { other = sdLastPoll(&r); }).join();
    EXPECT_EQ(other, 0) << "the report is per thread";
    EXPECT_EQ(sdLastPoll(nullptr), 0);
}

// ---- pre-trigger waits -------------------------------------------------------------

struct WaitCase {
    uint16_t tb;
    uint16_t code;
    uint16_t p;
    // An empty value means no sleep call at all, while 0 means a sleep of 0 ms was requested. Time
    // bases 11 and 12 give the latter; those below 11 or above 24 give the former.
    std::optional<uint32_t> ms;
};

TEST(GetDataSleep, WaitsByTimeBaseRecordLengthAndPosition)
{
    SleepRecorder sleeps;
    // Code 10 is the short record; 0, 1 and 32 all wait as the long one, three times as long at
    // time base 20 (200 against 600 ms). Fractions are cut off: 99 percent at time base 16 gives
    // 39. At time base 24 the long record costs 120 ms per percent, so an unlimited position of
    // 65535 would sleep 7,864,200 ms.
    const WaitCase cases[] = {
        {24, 10, 50, 2000},
        {24, 0, 50, 6000},
        {18, 10, 7, 7},
        {18, 0, 7, 24},
        {25, 10, 50, {}},
        {37, 0, 100, {}},
        {0, 10, 50, {}},
        {10, 0, 100, {}},
        {11, 10, 100, 0},
        {12, 0, 100, 0},
        {13, 10, 50, 1},
        {13, 10, 100, 3},
        {14, 10, 55, 5},
        {15, 0, 100, 10},
        {16, 10, 99, 39},
        {17, 10, 3, 1},
        {19, 10, 33, 33},
        {19, 32, 3, 10},
        {20, 10, 100, 200},
        {20, 1, 100, 600},
        {21, 10, 5, 20},
        {21, 0, 5, 60},
        {22, 10, 1, 10},
        {22, 0, 1, 30},
        {23, 10, 2, 40},
        {23, 0, 2, 120},
        {24, 0, 100, 12000},
        {24, 10, 0, 0},
        // a position above 100 % waits as 100 %, never hours
        {24, 0, 0xFFFF, 12000},
    };
    for (const WaitCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "tb " << c.tb << " code " << c.code << " p " << c.p);
        g_sleeps.clear();
        const TriggerSettings t{0, 2, c.tb, c.p, c.code, 0};
        // The result is 1 even when the time base calls for no wait; 0 is kept for a missing
        // record.
        EXPECT_EQ(sdGetDataSleep(&t), 1);
        if (c.ms)
            EXPECT_EQ(g_sleeps, std::vector<uint32_t>{*c.ms});
        else
            EXPECT_TRUE(g_sleeps.empty());
    }
    g_sleeps.clear();
    EXPECT_EQ(sdGetDataSleep(nullptr), 0);
    EXPECT_TRUE(g_sleeps.empty());
}

// ---- roll display ----------------------------------------------------------------------

class RollDisplay : public ::testing::Test {
protected:
    // One call of the roll display with a fresh call record. The ground flags are the last two
    // arguments, for CH1 and CH2.
    uint16_t step(uint32_t ground1 = 0, uint32_t ground2 = 0)
    {
        driver.clear();
        return sdGetScrollData(0, &trigger, positions, &clock, 0, 0, ch1.data(), ch2.data(), roll1.data(), roll2.data(),
                               0, ground1, ground2);
    }

    ScriptedDriver driver;
    TriggerSettings trigger{0, 2, 30, 50, 10, 0};
    // Grounded channels roll at 256 minus these values, so 64 shows as 192 and 200 as 56.
    uint16_t positions[2] = {64, 200};
    ScrollClock clock{10.0, 1.0, 0.0, 0.0};  // 20 ms per roll point
    std::vector<uint16_t> ch1 = std::vector<uint16_t>(20480), ch2 = std::vector<uint16_t>(20480);
    // 501 points per channel, oldest at index 0 and newest at index 500.
    std::vector<uint16_t> roll1 = std::vector<uint16_t>(501), roll2 = std::vector<uint16_t>(501);
};

// The starting call sets LastPoint to the current time and Started to 1.0, and leaves the driver
// alone. The marker is compared exactly: the next double above 1.0 already counts as not started.
TEST_F(RollDisplay, FirstCallOnlyStartsTheRoll)
{
    EXPECT_EQ(step(), 1);
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(clock.LastPoint, 10.0);
    EXPECT_EQ(clock.Started, 1.0);
    // a marker that is not exactly 1.0 restarts it
    clock.Started = std::nextafter(1.0, 2.0);
    clock.Now = 11.0;
    EXPECT_EQ(step(), 1);
    EXPECT_TRUE(driver.calls.empty());
    EXPECT_EQ(clock.LastPoint, 11.0);
    EXPECT_EQ(clock.Started, 1.0);
}

TEST_F(RollDisplay, AppendsOnePointPerStepDue)
{
    step();
    // The next point is due at 10.02, so at 10.01 the call returns 1 without touching the driver.
    clock.Now = 10.01;  // last + step is not less than now
    EXPECT_EQ(step(), 1);
    EXPECT_TRUE(driver.calls.empty());

    driver.calibration = 0xFF;
    driver.polls = {{2, 0x777}};
    driver.channel_sample1 = 33;
    driver.channel_sample2 = 44;
    roll1[500] = 5;
    roll2[500] = 6;
    clock.Now = 10.5;
    EXPECT_EQ(step(), 1);
    // Unlike sdGetData, the roll asks for the calibration before the capture state, reads although
    // no capture is waited for, and forces a trigger afterwards.
    ASSERT_EQ(driver.names(), (Names{"dsoGetCalData", "dsoGetCaptureState", "dsoGetChannelData", "dsoForceTrigger"}));
    EXPECT_EQ(driver.calls[2].args, (std::vector<uint32_t>{0x777, 0}));
    EXPECT_EQ(driver.calls[2].trigger.DeepMemory, 10);  // handed over untranslated
    // The old newest value moves down one place before the new sample takes index 500.
    EXPECT_EQ(roll1[499], 5);
    EXPECT_EQ(roll1[500], 33);
    EXPECT_EQ(roll2[499], 6);
    EXPECT_EQ(roll2[500], 44);
    // LastPoint advances by one 20 ms step and does not jump to the current time 10.5. That keeps
    // the spacing even and lets later calls catch up, as the next one does to 10.04.
    EXPECT_DOUBLE_EQ(clock.LastPoint, 10.02);
    // behind the clock: one point per call
    EXPECT_EQ(step(), 1);
    EXPECT_DOUBLE_EQ(clock.LastPoint, 10.04);
}

TEST_F(RollDisplay, GroundedChannelsRollAtTheirPosition)
{
    step();
    driver.channel_sample1 = 33;
    driver.channel_sample2 = 44;
    // Far ahead of the start, so the following steps are all due without moving the clock again.
    clock.Now = 100;
    step(1, 0);
    EXPECT_EQ(roll1[500], 192);
    EXPECT_EQ(roll2[500], 44);
    step(0, 0x201);  // 8-bit flag: only the low byte counts
    EXPECT_EQ(roll1[500], 33);
    EXPECT_EQ(roll2[500], 56);
    // 0x100 has a zero low byte, so the channel is not grounded and its sample 33 is stored.
    step(0x100, 0);
    EXPECT_EQ(roll1[500], 33);
}

// 700 points pass through 501 places, so the first 199 drop out: index 0 ends with the value 199
// and index 500 with 699.
TEST_F(RollDisplay, BufferHoldsTheLastPointsInOrder)
{
    step();
    clock.Now = 1e6;
    for (int i = 0; i < 700; ++i) {
        driver.channel_sample1 = uint16_t(i);
        driver.channel_sample2 = uint16_t(1000 + i);
        step();
    }
    for (int k = 0; k < 501; ++k) {
        EXPECT_EQ(roll1[k], 700 - 501 + k) << k;
        EXPECT_EQ(roll2[k], 1000 + 700 - 501 + k) << k;
    }
}

TEST_F(RollDisplay, MissingBuffersAreRefused)
{
    // Marks the roll as started and overdue. A starting call makes no driver calls anyway, so
    // without this the empty call list would prove nothing.
    clock.Started = 1.0;
    clock.Now = 100;
    EXPECT_EQ(sdGetScrollData(0, &trigger, positions, nullptr, 0, 0, ch1.data(), ch2.data(), roll1.data(), roll2.data(),
                              0, 0, 0),
              0);
    EXPECT_EQ(
        sdGetScrollData(0, &trigger, positions, &clock, 0, 0, ch1.data(), ch2.data(), nullptr, roll2.data(), 0, 0, 0),
        0);
    EXPECT_TRUE(driver.calls.empty());
}

}  // namespace
