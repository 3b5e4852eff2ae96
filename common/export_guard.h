// The C boundary of the libraries (driver, SDK, drawing layer): every export
// body runs inside guarded(), so an exception (std::bad_alloc included)
// becomes the export's failure value and never crosses into the caller.
#pragma once

#include <cstdint>

namespace qvx {

template <class R, class F>
R guarded(R failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

// The 16-bit value in the low half of a 32-bit argument slot.
constexpr std::uint16_t low16(std::uint32_t slot) { return std::uint16_t(slot & 0xFFFF); }

}  // namespace qvx
