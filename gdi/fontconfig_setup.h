// One-time fontconfig set-up.
#pragma once

namespace qvxgdi {

// Loads fontconfig's configuration once; false when it cannot be loaded.
bool fontconfig_ready();

}  // namespace qvxgdi
