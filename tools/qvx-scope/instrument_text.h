// How the front ends word a failed call on instrument qvx-N.
#pragma once

#include <cstdint>
#include <string>

#include "qvx.h"

namespace qvx {

// "qvx-N: why": libqvx's detail of the call just failed (which names the
// instrument itself when opening it failed: it is not named twice), else
// the status's text.
inline std::string instrument_failure(std::uint32_t index, qvx_status status)
{
    const std::string name = "qvx-" + std::to_string(index);
    std::string why = qvx_last_error_detail();
    if (why.empty())
        why = qvx_strerror(status);
    return why.rfind(name + ":", 0) == 0 || why.rfind(name + " ", 0) == 0 ? why : name + ": " + why;
}

}  // namespace qvx
