#include "fontconfig_setup.h"

#include <fontconfig/fontconfig.h>

// GCC says __SANITIZE_ADDRESS__, clang __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define QVXGDI_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QVXGDI_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(QVXGDI_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

namespace qvxgdi {

bool fontconfig_ready()
{
    static const bool ready = [] {
#if defined(QVXGDI_ADDRESS_SANITIZER)
        // fontconfig 2.14 loses a few blocks while parsing its configuration
        // files; keep that known leak out of every sanitizer run that draws.
        __lsan_disable();
        const bool ok = FcInit() == FcTrue;
        __lsan_enable();
        return ok;
#else
        return FcInit() == FcTrue;
#endif
    }();
    return ready;
}

}  // namespace qvxgdi
