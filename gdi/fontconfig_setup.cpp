#include "fontconfig_setup.h"

#include <fontconfig/fontconfig.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qvxgdi {

bool fontconfig_ready()
{
    static const bool ready = [] {
#if defined(__SANITIZE_ADDRESS__)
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
