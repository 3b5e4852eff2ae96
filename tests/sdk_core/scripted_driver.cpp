#include "scripted_driver.h"

#include <algorithm>

namespace qvx::test {

ScriptedDriver *ScriptedDriver::current = nullptr;

namespace {

ScriptedDriver &sd() { return *ScriptedDriver::current; }

// The returned reference points into calls, so it holds only until the next push_back; callers use
// it at once to attach a record.
DriverCall &log(const char *name, uint32_t device, std::vector<uint32_t> args = {})
{
    sd().calls.push_back({name, std::move(args), device, {}});
    return sd().calls.back();
}

uint32_t QVX_CALL force_trigger(uint32_t dev)
{
    log("dsoForceTrigger", dev);
    return sd().force_result;
}

uint16_t QVX_CALL get_capture_state(uint32_t dev, uint32_t *address)
{
    log("dsoGetCaptureState", dev);
    // An exhausted script acts as an opened device in state 0 and still writes address 0, unlike a
    // Poll with opens false.
    ScriptedDriver::Poll p{0, 0};
    if (!sd().polls.empty()) {
        p = sd().polls.front();
        sd().polls.pop_front();
    }
    if (!p.opens)
        return 0;
    *address = p.address;
    return p.state;
}

uint16_t QVX_CALL set_trigger_and_sample_rate(uint32_t dev, uint32_t flag, const TriggerSettings *s)
{
    // Stores a copy of the record, so later changes by the caller do not alter the log.
    log("dsoSetTriggerAndSampleRate", dev, {flag}).trigger = *s;
    return sd().rate_result;
}

uint16_t QVX_CALL set_voltage_and_coupling(uint32_t dev, uint32_t v1, uint32_t v2, uint32_t c1, uint32_t c2,
                                           uint32_t source)
{
    log("dsoSetVoltageAndCoupling", dev, {v1, v2, c1, c2, source});
    return sd().voltage_result;
}

uint8_t QVX_CALL set_offset(uint32_t dev, const OffsetSettings *pos, uint32_t v1, uint32_t v2, uint32_t source,
                            const ChannelLevelTable *levels)
{
    log("dsoSetOffset", dev, {v1, v2, source, pos->Ch1Position, levels->Level[0]});
    return sd().offset_result;
}

uint16_t QVX_CALL capture_start(uint32_t dev)
{
    log("dsoCaptureStart", dev);
    return sd().start_result;
}

uint32_t QVX_CALL trigger_enabled(uint32_t dev)
{
    log("dsoTriggerEnabled", dev);
    return sd().enable_result;
}

uint16_t QVX_CALL search_device(uint32_t dev)
{
    log("dsoSearchDevice", dev);
    return sd().search_result;
}

uint16_t QVX_CALL get_channel_level(uint32_t dev, uint16_t *words, uint32_t count)
{
    log("dsoGetChannelLevel", dev, {count});
    // A zero result leaves words untouched; otherwise at most 72 are copied, the size of levels,
    // even when count is larger.
    if (sd().level_result != 0)
        std::copy_n(sd().levels.begin(), std::min<uint32_t>(count, 72), words);
    return sd().level_result;
}

uint16_t QVX_CALL set_filt(uint32_t dev, uint32_t a, uint32_t b, uint32_t c)
{
    log("dsoSetFilt", dev, {a, b, c});
    return sd().filt_result;
}

uint16_t QVX_CALL get_cal_data(uint32_t dev, uint16_t *value)
{
    log("dsoGetCalData", dev);
    *value = sd().calibration;
    return 1;
}

uint16_t QVX_CALL get_channel_data(uint32_t dev, uint16_t *ch1, uint16_t *ch2, const TriggerSettings *s,
                                   uint32_t address, uint32_t calibration)
{
    log("dsoGetChannelData", dev, {address, calibration}).trigger = *s;
    ch1[0] = sd().channel_sample1;
    ch2[0] = sd().channel_sample2;
    return 1;
}

uint16_t QVX_CALL get_logic_data(uint32_t dev)
{
    log("_dsoGetLogicData@4", dev);
    return sd().logic;
}

}  // namespace

sdk::DriverTable ScriptedDriver::table()
{
    sdk::DriverTable t;
    t.force_trigger = force_trigger;
    t.get_capture_state = get_capture_state;
    t.set_trigger_and_sample_rate = set_trigger_and_sample_rate;
    t.set_voltage_and_coupling = set_voltage_and_coupling;
    t.set_offset = set_offset;
    t.capture_start = capture_start;
    t.trigger_enabled = trigger_enabled;
    t.search_device = search_device;
    t.get_channel_level = get_channel_level;
    t.set_filt = set_filt;
    t.get_cal_data = get_cal_data;
    t.get_channel_data = get_channel_data;
    t.get_logic_data = get_logic_data;
    return t;
}

ScriptedDriver::ScriptedDriver() : previous_(sdk::driver())
{
    current = this;
    sdk::replace_driver(table());
}

std::vector<uint32_t> g_sleeps;

namespace {
void record_sleep(uint32_t ms) { g_sleeps.push_back(ms); }
}  // namespace

SleepRecorder::SleepRecorder() : previous_(sdk::set_sleep_hook(record_sleep)) { g_sleeps.clear(); }

SleepRecorder::~SleepRecorder() { sdk::set_sleep_hook(previous_); }

ScriptedDriver::~ScriptedDriver()
{
    // The table goes back first, so current stays set for as long as the fake functions are
    // installed.
    sdk::replace_driver(previous_);
    current = nullptr;
}

std::vector<std::string> ScriptedDriver::names() const
{
    std::vector<std::string> r;
    for (const auto &c : calls)
        r.push_back(c.name);
    return r;
}

}  // namespace qvx::test
