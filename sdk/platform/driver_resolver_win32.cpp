// On win32 Pelorin.dll imports the driver library's exports at load time:
// ordinals 1-9, 13, 14 and 16 by number and "_dsoGetLogicData@4" by name,
// through the import library made from quarvex_imports_win32.def. The
// resolver hands bind_driver the addresses of those imports, so the table
// is filled the same way on both targets. (Linked statically with the
// driver library, as the tests are, the same names are its functions.)
#include <cstring>

#include "quarvex.h"
#include "sdk_platform.h"

namespace qvx::sdk::platform {

namespace {

template <class Fn>
void *proc(Fn *fn)
{
    return reinterpret_cast<void *>(fn);
}

void *by_ordinal(uint32_t ordinal)
{
    switch (ordinal) {
    case 1: return proc(&dsoForceTrigger);
    case 2: return proc(&dsoGetCaptureState);
    case 3: return proc(&dsoSetTriggerAndSampleRate);
    case 4: return proc(&dsoSetVoltageAndCoupling);
    case 5: return proc(&dsoSetOffset);
    case 6: return proc(&dsoCaptureStart);
    case 7: return proc(&dsoTriggerEnabled);
    case 8: return proc(&dsoSearchDevice);
    case 9: return proc(&dsoGetChannelLevel);
    case 13: return proc(&dsoSetFilt);
    case 14: return proc(&dsoGetCalData);
    case 16: return proc(&dsoGetChannelData);
    default: return nullptr;  // not imported
    }
}

void *by_name(const char *name)
{
    if (name && std::strcmp(name, "_dsoGetLogicData@4") == 0)
        return proc(&dsoGetLogicData);
    return nullptr;
}

}  // namespace

DriverResolver driver_resolver() { return {&by_ordinal, &by_name}; }

}  // namespace qvx::sdk::platform
