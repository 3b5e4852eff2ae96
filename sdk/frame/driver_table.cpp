// The SDK's import table of the driver library: twelve exports by ordinal
// and one by its decorated name, bound once and used for every driver call.
#include <string>

#include "frame/sdk_internal.h"
#include "platform/sdk_platform.h"

namespace qvx::sdk {

namespace {

template <class Fn>
void bind_slot(Fn &slot, void *proc)
{
    slot = reinterpret_cast<Fn>(proc);
}

struct OrdinalBinding {
    uint32_t ordinal;
    const char *name;  // for the diagnostic line
};

}  // namespace

bool DriverTable::complete() const
{
    return force_trigger && get_capture_state && set_trigger_and_sample_rate && set_voltage_and_coupling &&
           set_offset && capture_start && trigger_enabled && search_device && get_channel_level && set_filt &&
           get_cal_data && get_channel_data && get_logic_data;
}

DriverTable bind_driver(const DriverResolver &Resolver, std::FILE *Diagnostics)
{
    DriverTable t;
    std::string missing;
    auto by_ordinal = [&](auto &slot, uint32_t ordinal, const char *name) {
        void *proc = Resolver.by_ordinal ? Resolver.by_ordinal(ordinal) : nullptr;
        bind_slot(slot, proc);
        if (!proc)
            missing += (missing.empty() ? "" : ", ") + std::to_string(ordinal) + " (" + name + ")";
    };
    by_ordinal(t.force_trigger, 1, "dsoForceTrigger");
    by_ordinal(t.get_capture_state, 2, "dsoGetCaptureState");
    by_ordinal(t.set_trigger_and_sample_rate, 3, "dsoSetTriggerAndSampleRate");
    by_ordinal(t.set_voltage_and_coupling, 4, "dsoSetVoltageAndCoupling");
    by_ordinal(t.set_offset, 5, "dsoSetOffset");
    by_ordinal(t.capture_start, 6, "dsoCaptureStart");
    by_ordinal(t.trigger_enabled, 7, "dsoTriggerEnabled");
    by_ordinal(t.search_device, 8, "dsoSearchDevice");
    by_ordinal(t.get_channel_level, 9, "dsoGetChannelLevel");
    by_ordinal(t.set_filt, 13, "dsoSetFilt");
    by_ordinal(t.get_cal_data, 14, "dsoGetCalData");
    by_ordinal(t.get_channel_data, 16, "dsoGetChannelData");

    constexpr const char *kLogicName = "_dsoGetLogicData@4";
    void *logic = Resolver.by_name ? Resolver.by_name(kLogicName) : nullptr;
    bind_slot(t.get_logic_data, logic);
    if (!logic)
        missing += std::string(missing.empty() ? "" : ", ") + "\"" + kLogicName + "\"";

    if (!missing.empty() && Diagnostics) {
        std::fprintf(Diagnostics, "Pelorin: driver library exports not found: %s\n", missing.c_str());
        std::fflush(Diagnostics);
    }
    return t;
}

namespace {

// Bound on first use; the initialisation of a function-local static is
// thread-safe, so concurrent first calls bind once.
DriverTable &table_storage()
{
    static DriverTable table = bind_driver(platform::driver_resolver(), stderr);
    return table;
}

}  // namespace

const DriverTable &driver() { return table_storage(); }

void replace_driver(const DriverTable &Table) { table_storage() = Table; }

}  // namespace qvx::sdk
