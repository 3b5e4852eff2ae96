// A scripted stand-in for the driver library, installed as the SDK's import
// table: every call is logged with its arguments, and results come from the
// script. Shows exactly which driver exports an SDK call reaches, in order.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "frame/sdk_internal.h"
#include "../support/non_copyable.h"

namespace qvx::test {

struct DriverCall {
    std::string name;            // driver export, e.g. "dsoCaptureStart"
    std::vector<uint32_t> args;  // the 32-bit arguments after DeviceIndex (pointers omitted)
    uint32_t device = 0;
    TriggerSettings trigger{};  // the record handed over (trigger/sample rate, channel data)
};

// The lengths of the SDK's sleeps while a SleepRecorder lives; the sleeps
// themselves return at once.
extern std::vector<uint32_t> g_sleeps;

class SleepRecorder : qvx_test::NonCopyable {
public:
    // Installs the recording hook and clears g_sleeps; the destructor puts
    // the previous hook back.
    SleepRecorder();
    ~SleepRecorder();

private:
    sdk::SleepHook previous_;
};

class ScriptedDriver : qvx_test::NonCopyable {
public:
    // Installs the scripted table (and remembers the one it replaces).
    ScriptedDriver();
    ~ScriptedDriver();

    // ---- script ----
    struct Poll {
        uint16_t state;
        uint32_t address;
        bool opens = true;  // false: the device does not open (address untouched, state 0)
    };
    std::deque<Poll> polls;        // successive capture states; {0, 0} when empty
    uint16_t calibration = 0;      // byte delivered by dsoGetCalData
    uint16_t logic = 1;            // result of _dsoGetLogicData@4
    uint16_t channel_sample1 = 0;  // dsoGetChannelData fills the records with these
    uint16_t channel_sample2 = 0;
    std::array<uint16_t, 72> levels{};  // bytes of the stored level record
    uint16_t level_result = 1;
    uint32_t force_result = 1;
    uint32_t enable_result = 1;
    uint16_t start_result = 1;
    uint16_t search_result = 1;
    uint16_t rate_result = 1;
    uint16_t voltage_result = 1;
    uint8_t offset_result = 1;
    uint16_t filt_result = 1;

    // ---- log ----
    std::vector<DriverCall> calls;
    std::vector<std::string> names() const;
    void clear() { calls.clear(); }

    // The table it installs (for tests that knock out single bindings).
    static sdk::DriverTable table();
    static ScriptedDriver *current;

private:
    sdk::DriverTable previous_;
};

}  // namespace qvx::test
