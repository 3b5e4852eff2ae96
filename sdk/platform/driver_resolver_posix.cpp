// On linux libPelorin links libQuarvex and binds through its export
// directory, by ordinal and by exported name as the win32 import does.
#include "quarvex.h"
#include "sdk_platform.h"

namespace qvx::sdk::platform {

DriverResolver driver_resolver() { return {&QuarvexProcByOrdinal, &QuarvexProcByName}; }

}  // namespace qvx::sdk::platform
