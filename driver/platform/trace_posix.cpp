#include "trace.h"

#include <cstdio>
#include <cstdlib>

namespace qvx::platform {

// On linux the trace goes to stderr, and only when QVX_TRACE is set.
bool trace_enabled() { return std::getenv("QVX_TRACE") != nullptr; }

void trace(std::string_view text)
{
    if (!trace_enabled())
        return;
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace qvx::platform
