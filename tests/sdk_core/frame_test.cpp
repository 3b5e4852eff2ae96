// The SDK frame: binding to the driver library, the pass-through exports,
// the channel-level table, the record-length marker and the channel-data
// translation, against a scripted driver table.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "frame/sdk_internal.h"
#include "scripted_driver.h"

namespace {

using qvx::test::DriverCall;
using qvx::test::ScriptedDriver;
namespace sdk = qvx::sdk;

// ---- binding ----------------------------------------------------------------

// A resolver that hands out a distinct fake address per ordinal / name and
// remembers what was asked for.
std::set<uint32_t> g_asked_ordinals;
std::set<std::string> g_asked_names;
// Ordinals the resolver refuses, to imitate a library that lacks these exports.
std::set<uint32_t> g_withheld_ordinals;
bool g_withhold_name = false;
// Only the addresses matter: they are compared, and nothing is called through them. Ordinals below
// 100 use their own index and the named export uses 150, so the two cannot collide.
char g_procs[200];

void *fake_by_ordinal(uint32_t ordinal)
{
    // Recorded before the refusal, so a withheld ordinal still counts as asked for.
    g_asked_ordinals.insert(ordinal);
    if (ordinal >= 100 || g_withheld_ordinals.count(ordinal))
        return nullptr;
    return &g_procs[ordinal];
}

// Gives the same address for whatever name is asked; the test checks the name itself through
// g_asked_names.
void *fake_by_name(const char *name)
{
    g_asked_names.insert(name);
    return g_withhold_name ? nullptr : &g_procs[150];
}

class DriverBinding : public ::testing::Test {
protected:
    // The resolvers are plain functions and keep their state in globals, which must be reset here
    // or one test's requests would leak into the next.
    void SetUp() override
    {
        g_asked_ordinals.clear();
        g_asked_names.clear();
        g_withheld_ordinals.clear();
        g_withhold_name = false;
        // A temporary file stands in for the diagnostic stream so that its text can be read back;
        // it is removed when closed.
        diag_ = std::tmpfile();
        ASSERT_NE(diag_, nullptr);
    }
    void TearDown() override { std::fclose(diag_); }

    // Returns everything written so far. The flush and rewind are needed because a stream opened
    // for update may not switch from writing to reading without them.
    std::string diagnostics()
    {
        std::fflush(diag_);
        std::rewind(diag_);
        std::string s;
        // c is an int so that EOF stays distinct from every byte value.
        for (int c; (c = std::fgetc(diag_)) != EOF;)
            s += char(c);
        return s;
    }

    std::FILE *diag_ = nullptr;
};

// Brings function pointers of different types to one type, so they can be compared with the fake
// addresses.
void *as_void(auto fn) { return reinterpret_cast<void *>(fn); }

TEST_F(DriverBinding, TwelveOrdinalsAndTheDecoratedName)
{
    const sdk::DriverTable t = sdk::bind_driver({fake_by_ordinal, fake_by_name}, diag_);
    // Set equality catches both a missing and an extra ordinal, though not an ordinal asked for
    // twice.
    EXPECT_EQ(g_asked_ordinals, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 14, 16}));
    EXPECT_EQ(g_asked_names, (std::set<std::string>{"_dsoGetLogicData@4"}));
    EXPECT_EQ(as_void(t.force_trigger), &g_procs[1]);
    EXPECT_EQ(as_void(t.get_capture_state), &g_procs[2]);
    EXPECT_EQ(as_void(t.set_trigger_and_sample_rate), &g_procs[3]);
    EXPECT_EQ(as_void(t.set_voltage_and_coupling), &g_procs[4]);
    EXPECT_EQ(as_void(t.set_offset), &g_procs[5]);
    EXPECT_EQ(as_void(t.capture_start), &g_procs[6]);
    EXPECT_EQ(as_void(t.trigger_enabled), &g_procs[7]);
    EXPECT_EQ(as_void(t.search_device), &g_procs[8]);
    EXPECT_EQ(as_void(t.get_channel_level), &g_procs[9]);
    EXPECT_EQ(as_void(t.set_filt), &g_procs[13]);
    EXPECT_EQ(as_void(t.get_cal_data), &g_procs[14]);
    EXPECT_EQ(as_void(t.get_channel_data), &g_procs[16]);
    EXPECT_EQ(as_void(t.get_logic_data), &g_procs[150]);
    EXPECT_TRUE(t.complete());
    EXPECT_EQ(diagnostics(), "");
}

TEST_F(DriverBinding, MissingExportsLeaveNullSlotsAndOneDiagnosticLine)
{
    // Two ordinals and the name fail together, to show that binding continues after a failure and
    // gathers all of them into one line.
    g_withheld_ordinals = {2, 16};
    g_withhold_name = true;
    const sdk::DriverTable t = sdk::bind_driver({fake_by_ordinal, fake_by_name}, diag_);
    EXPECT_EQ(t.get_capture_state, nullptr);
    EXPECT_EQ(t.get_channel_data, nullptr);
    EXPECT_EQ(t.get_logic_data, nullptr);
    // An export that was found stays bound even though the table is incomplete.
    EXPECT_NE(t.force_trigger, nullptr);
    EXPECT_FALSE(t.complete());
    const std::string d = diagnostics();
    EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 1) << d;
    EXPECT_NE(d.find("dsoGetCaptureState"), std::string::npos) << d;
    EXPECT_NE(d.find("dsoGetChannelData"), std::string::npos) << d;
    EXPECT_NE(d.find("_dsoGetLogicData@4"), std::string::npos) << d;
}

// Checks the same pairing of slots and ordinals as the fake resolver test, but against the
// addresses that the driver library's own lookup functions return.
TEST(DriverBindingInProcess, UsesTheDriverLibrarysExportDirectory)
{
    const sdk::DriverTable &t = sdk::driver();
    // Fatal on purpose: with an incomplete table the comparisons below would only repeat the same
    // failure.
    ASSERT_TRUE(t.complete());
    EXPECT_EQ(as_void(t.force_trigger), QuarvexProcByOrdinal(1));
    EXPECT_EQ(as_void(t.get_capture_state), QuarvexProcByOrdinal(2));
    EXPECT_EQ(as_void(t.set_trigger_and_sample_rate), QuarvexProcByOrdinal(3));
    EXPECT_EQ(as_void(t.set_voltage_and_coupling), QuarvexProcByOrdinal(4));
    EXPECT_EQ(as_void(t.set_offset), QuarvexProcByOrdinal(5));
    EXPECT_EQ(as_void(t.capture_start), QuarvexProcByOrdinal(6));
    EXPECT_EQ(as_void(t.trigger_enabled), QuarvexProcByOrdinal(7));
    EXPECT_EQ(as_void(t.search_device), QuarvexProcByOrdinal(8));
    EXPECT_EQ(as_void(t.get_channel_level), QuarvexProcByOrdinal(9));
    EXPECT_EQ(as_void(t.set_filt), QuarvexProcByOrdinal(13));
    EXPECT_EQ(as_void(t.get_cal_data), QuarvexProcByOrdinal(14));
    EXPECT_EQ(as_void(t.get_channel_data), QuarvexProcByOrdinal(16));
    EXPECT_EQ(as_void(t.get_logic_data), QuarvexProcByName("_dsoGetLogicData@4"));
}

// With a binding missing, every export that needs it gives its failure
// value and no other driver export is called.
TEST(DriverBindingMissing, ExportsReturnTheirFailureValue)
{
    ScriptedDriver driver;
    const sdk::DriverTable full = ScriptedDriver::table();

    struct Case {
        const char *what;
        void (*knock_out)(sdk::DriverTable &);
        std::function<uint32_t()> call;
        uint32_t failure;
    };
    static TriggerSettings trig{0, 2, 5, 50, 10, 0};
    static SweepSettings sweep{1, 0, 1, 0, 0};
    static OffsetSettings offs{};
    static ChannelLevelTable levels{};
    static uint16_t ch1[20480], ch2[20480];
    const Case cases[] = {
        {"sdSearchDevice", [](sdk::DriverTable &t) { t.search_device = nullptr; },
         [] { return uint32_t(sdSearchDevice(0)); }, 0},
        {"sdCaptureStart", [](sdk::DriverTable &t) { t.capture_start = nullptr; },
         [] { return uint32_t(sdCaptureStart(0)); }, 0},
        {"sdTriggerEnabled", [](sdk::DriverTable &t) { t.trigger_enabled = nullptr; },
         [] { return sdTriggerEnabled(0); }, 0},
        {"sdForceTrigger", [](sdk::DriverTable &t) { t.force_trigger = nullptr; }, [] { return sdForceTrigger(0); }, 0},
        {"sdSetVoltageAndCoupling", [](sdk::DriverTable &t) { t.set_voltage_and_coupling = nullptr; },
         [] { return uint32_t(sdSetVoltageAndCoupling(0, 1, 2, 1, 0, 0)); }, 0},
        {"sdSetOffset", [](sdk::DriverTable &t) { t.set_offset = nullptr; },
         [] { return sdSetOffset(0, &offs, 1, 2, 0, &levels); }, 0},
        {"sdSetFilt", [](sdk::DriverTable &t) { t.set_filt = nullptr; }, [] { return uint32_t(sdSetFilt(0, &sweep)); },
         0},
        {"sdSetTriggerAndSampleRate", [](sdk::DriverTable &t) { t.set_trigger_and_sample_rate = nullptr; },
         [] { return uint32_t(sdSetTriggerAndSampleRate(0, 0, &trig, 0)); }, 0},
        {"sdGetChannelLevel", [](sdk::DriverTable &t) { t.get_channel_level = nullptr; },
         [] { return uint32_t(sdGetChannelLevel(0, &levels, 38)); }, 0},
        {"sdGetData without the logic byte", [](sdk::DriverTable &t) { t.get_logic_data = nullptr; },
         [] { return uint32_t(sdGetData(0, 0, 0, ch1, ch2, &trig, &sweep, &offs, &levels, 0)); }, 1},
        {"sdGetData without the capture state", [](sdk::DriverTable &t) { t.get_capture_state = nullptr; },
         [] { return uint32_t(sdGetData(0, 0, 0, ch1, ch2, &trig, &sweep, &offs, &levels, 0)); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        sdk::DriverTable t = full;
        c.knock_out(t);
        sdk::replace_driver(t);
        driver.clear();
        driver.polls = {{2, 0}};
        EXPECT_EQ(c.call(), c.failure);
        EXPECT_TRUE(driver.calls.empty()) << driver.calls.front().name;
    }
}

// ---- pass-through exports ------------------------------------------------------

TEST(SdkPassThrough, ForwardsArgumentsAndResults)
{
    ScriptedDriver driver;
    const OffsetSettings offs{11, 22, 33, 44, 55};
    ChannelLevelTable levels{};
    levels.Level[0] = 777;
    const SweepSettings sweep{1, 2, 3, 4, 5};

    struct Case {
        const char *what;
        std::function<uint32_t()> call;
        const char *export_called;
        std::vector<uint32_t> args;
        uint32_t result;
    };
    // The device slot goes on whole, upper half included.
    const uint32_t dev = 0xABCD0001;
    const Case cases[] = {
        {"search", [&] { return uint32_t(sdSearchDevice(dev)); }, "dsoSearchDevice", {}, 1},
        {"capture start", [&] { return uint32_t(sdCaptureStart(dev)); }, "dsoCaptureStart", {}, 1},
        {"trigger enable", [&] { return sdTriggerEnabled(dev); }, "dsoTriggerEnabled", {}, 1},
        {"force", [&] { return sdForceTrigger(dev); }, "dsoForceTrigger", {}, 1},
        {"voltage",
         [&] { return uint32_t(sdSetVoltageAndCoupling(dev, 4, 7, 1, 2, 3)); },
         "dsoSetVoltageAndCoupling",
         {4, 7, 1, 2, 3},
         1},
        // positions and the level table reach the driver unchanged
        {"offset", [&] { return sdSetOffset(dev, &offs, 2, 5, 1, &levels); }, "dsoSetOffset", {2, 5, 1, 11, 777}, 1},
        // the three filter flags, never the sweep mode or the trigger flag
        {"filter", [&] { return uint32_t(sdSetFilt(dev, &sweep)); }, "dsoSetFilt", {1, 2, 3}, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        driver.clear();
        EXPECT_EQ(c.call(), c.result);
        ASSERT_EQ(driver.calls.size(), 1u);
        EXPECT_EQ(driver.calls[0].name, c.export_called);
        EXPECT_EQ(driver.calls[0].device, dev);
        EXPECT_EQ(driver.calls[0].args, c.args);
    }
}

TEST(SdkPassThrough, ResultsComeBackAsTheDriverGaveThem)
{
    ScriptedDriver driver;
    driver.search_result = 0;
    driver.start_result = 0x1234;
    // Uses the full 32 bits, so a result narrowed to 16 bits or reduced to 0 or 1 would fail. The
    // other values likewise show that these exports do not normalise what the driver returns.
    driver.enable_result = 0x12345678;
    driver.voltage_result = 0;
    driver.filt_result = 7;
    EXPECT_EQ(sdSearchDevice(0), 0);
    EXPECT_EQ(sdCaptureStart(0), 0x1234);
    EXPECT_EQ(sdTriggerEnabled(0), 0x12345678u);
    EXPECT_EQ(sdSetVoltageAndCoupling(0, 0, 0, 0, 0, 0), 0);
    const SweepSettings sweep{};
    EXPECT_EQ(sdSetFilt(0, &sweep), 7);
}

TEST(SdkPassThrough, ForceTriggerAndOffsetReportExactlyOneOrZero)
{
    ScriptedDriver driver;
    const OffsetSettings offs{};
    const ChannelLevelTable levels{};
    // 0x10000 has a zero lower half, so the test for non-zero must come before any narrowing to 16
    // bits; 0x80000000 would be negative as a signed value.
    for (uint32_t r : {0u, 1u, 2u, 0x80000000u, 0x10000u}) {
        driver.force_result = r;
        EXPECT_EQ(sdForceTrigger(0), r != 0 ? 1u : 0u) << r;
    }
    for (uint8_t r : {0, 1, 2, 0xFF}) {
        driver.offset_result = r;
        // Cast for the message, because a uint8_t would be printed as a character.
        EXPECT_EQ(sdSetOffset(0, &offs, 0, 0, 0, &levels), r != 0 ? 1u : 0u) << int(r);
    }
}

TEST(SdkPassThrough, NullRecordsAreRefusedWithoutADriverCall)
{
    ScriptedDriver driver;
    const OffsetSettings offs{};
    const ChannelLevelTable levels{};
    EXPECT_EQ(sdSetOffset(0, nullptr, 0, 0, 0, &levels), 0u);
    EXPECT_EQ(sdSetOffset(0, &offs, 0, 0, 0, nullptr), 0u);
    EXPECT_EQ(sdSetFilt(0, nullptr), 0);
    EXPECT_EQ(sdSetTriggerAndSampleRate(0, 0, nullptr, 0), 0);
    EXPECT_EQ(sdGetChannelLevel(0, nullptr, 38), 0);
    // Checked once at the end, so it covers all five refusals.
    EXPECT_TRUE(driver.calls.empty());
}

// ---- trigger and sample rate ---------------------------------------------------

TEST(SetTriggerAndSampleRate, SendsTheNormalRecordAndLeavesTheMarker)
{
    ScriptedDriver driver;
    // Whatever DeepMemory holds on entry, the driver must see 0 and the caller must be left with
    // 10, both when the driver succeeds and when it reports 0.
    for (uint16_t word4 : {0, 10, 32, 0xFFFF}) {
        for (uint16_t result : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << "word 4 " << word4 << " result " << result);
            driver.clear();
            driver.rate_result = result;
            TriggerSettings t{1, 3, 17, 66, word4, 1};
            EXPECT_EQ(sdSetTriggerAndSampleRate(2, 0x10003, &t, 0xDEAD), result);
            ASSERT_EQ(driver.calls.size(), 1u);
            const DriverCall &c = driver.calls[0];
            EXPECT_EQ(c.device, 2u);
            // The second argument goes on with all its 32 bits, while the last one, 0xDEAD, does
            // not appear in the driver call at all.
            EXPECT_EQ(c.args, std::vector<uint32_t>{0x10003});
            EXPECT_EQ(c.trigger.TriggerSource, 1);
            EXPECT_EQ(c.trigger.ChannelMode, 3);
            EXPECT_EQ(c.trigger.TimebaseIndex, 17);
            EXPECT_EQ(c.trigger.TriggerPosition, 66);
            // The driver's code and the caller's marker differ: 0 here belongs to 10 in the
            // caller's record, the same pairing that read_channel_data applies when it translates.
            EXPECT_EQ(c.trigger.DeepMemory, 0);
            EXPECT_EQ(c.trigger.AlternateTrigger, 1);
            EXPECT_EQ(t.DeepMemory, 10);  // whatever the outcome
            EXPECT_EQ(t.TimebaseIndex, 17);
        }
    }
}

TEST(SetTriggerAndSampleRate, MarkerIsSetEvenWithoutTheBinding)
{
    ScriptedDriver driver;
    sdk::DriverTable t = ScriptedDriver::table();
    t.set_trigger_and_sample_rate = nullptr;
    sdk::replace_driver(t);
    // DeepMemory starts at 0, so finding 10 afterwards proves that it was written although no
    // driver call was possible.
    TriggerSettings s{0, 2, 5, 50, 0, 0};
    EXPECT_EQ(sdSetTriggerAndSampleRate(0, 0, &s, 0), 0);
    EXPECT_EQ(s.DeepMemory, 10);
}

// ---- channel levels -------------------------------------------------------------

struct LevelCase {
    // high and low are the two words the driver supplies for one level; word is the expected
    // result, min(high, 50) * 256 + low. For 0x40 and 0x12 the high part becomes 50, or 0x32,
    // giving 0x3212.
    uint16_t high, low, word;
};

TEST(GetChannelLevel, ClampsTheHighByteAndAddsTheTriggerPair)
{
    ScriptedDriver driver;
    const LevelCase cases[] = {
        {0x40, 0x12, 0x3212},  // high above 50 is limited to 50
        {50, 0x34, 0x3234},   {49, 0xFF, 0x31FF}, {0, 0, 0}, {0xFF, 0xFF, 0x32FF}, {51, 0, 0x3200},
    };
    for (int i = 0; i < 36; ++i) {
        const LevelCase &c = cases[i % std::size(cases)];
        driver.levels[2 * i] = c.high;
        driver.levels[2 * i + 1] = c.low;
    }
    ChannelLevelTable table;
    std::fill(std::begin(table.Level), std::end(table.Level), 0xAAAA);
    EXPECT_EQ(sdGetChannelLevel(0, &table, 38), 1);
    ASSERT_EQ(driver.calls.size(), 1u);
    EXPECT_EQ(driver.calls[0].args, std::vector<uint32_t>{72});
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(table.Level[i], cases[i % std::size(cases)].word) << i;
    EXPECT_EQ(table.Level[36], 0);
    EXPECT_EQ(table.Level[37], 254);
}

TEST(GetChannelLevel, CountClearsThatManyWordsFirst)
{
    ScriptedDriver driver;
    for (int i = 0; i < 72; ++i)
        driver.levels[i] = 1;  // every level word 0x0101
    struct Case {
        uint32_t count;
        uint16_t result;
        int zeroed;   // words that must be 0 afterwards, after the 38 written
        int touched;  // words from here on keep the fill
    };
    const Case cases[] = {
        {0, 1, 38, 38},             // count 0 still writes words 0..37
        {100, 1, 100, 100},         // 38..99 stay zero
        {0x10000 + 40, 1, 40, 40},  // count is 16-bit
        {100, 0, 100, 100},         // failure: the first count words are zero
        {10, 0, 10, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "count " << c.count << " result " << c.result);
        driver.level_result = c.result;
        uint16_t words[128];
        std::fill(std::begin(words), std::end(words), 0xAAAA);
        EXPECT_EQ(sdGetChannelLevel(0, reinterpret_cast<ChannelLevelTable *>(words), c.count), c.result);
        for (int i = 0; i < 128; ++i) {
            uint16_t expected = 0xAAAA;
            if (c.result == 1 && i < 36)
                expected = 0x0101;
            else if (c.result == 1 && i == 36)
                expected = 0;
            else if (c.result == 1 && i == 37)
                expected = 254;
            else if (i < c.zeroed)
                expected = 0;
            EXPECT_EQ(words[i], expected) << i;
        }
    }
}

// ---- channel-data read -----------------------------------------------------------

TEST(ReadChannelData, TranslatesTheRecordLengthCodeAndKeepsTheCallersWord)
{
    ScriptedDriver driver;
    struct Case {
        uint16_t code;
        uint16_t sent;
    };
    // Code 10 is sent as 0, and each of the other codes tried here, including 0 itself, as 1.
    for (const Case c : {Case{10, 0}, Case{0, 1}, Case{32, 1}, Case{1, 1}, Case{0xFFFF, 1}}) {
        SCOPED_TRACE(c.code);
        driver.clear();
        uint16_t ch1[4] = {}, ch2[4] = {};
        TriggerSettings t{1, 2, 3, 40, c.code, 1};
        EXPECT_EQ(sdk::read_channel_data(3, ch1, ch2, &t, 0x3400, 7), 1);
        ASSERT_EQ(driver.calls.size(), 1u);
        const DriverCall &call = driver.calls[0];
        EXPECT_EQ(call.name, "dsoGetChannelData");
        EXPECT_EQ(call.device, 3u);
        // The two trailing arguments are passed on unchanged and in order.
        EXPECT_EQ(call.args, (std::vector<uint32_t>{0x3400, 7}));
        EXPECT_EQ(call.trigger.DeepMemory, c.sent);
        EXPECT_EQ(call.trigger.TriggerPosition, 40);
        // The translated code must not stay in the caller's record. If 0 were left behind after
        // code 10, the next read would take it for code 0 and send 1, asking for the other record
        // length.
        EXPECT_EQ(t.DeepMemory, c.code);
    }
}

}  // namespace
