#include <windows.h>

#include <cstdlib>
#include <string>

#include "trace.h"

namespace qvx::platform {

// The debugger's output stream (OutputDebugStringA): silent unless a debugger
// or a monitor listens. The load and unload lines always go there; the
// device port's refusal reasons only when QVX_TRACE is set.
bool trace_enabled() { return std::getenv("QVX_TRACE") != nullptr; }

void trace(std::string_view text)
{
    // OutputDebugStringA takes a terminated string.
    try {
        const std::string line(text);
        OutputDebugStringA(line.c_str());
    } catch (...) {
        // Out of memory: the trace line is lost, nothing else.
    }
}

}  // namespace qvx::platform
