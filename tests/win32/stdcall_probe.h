// Calls a function through a raw pointer with a given list of 32-bit
// argument slots, pushed right to left as a stdcall caller does, and reports
// what the callee left behind: the stack pointer (a stdcall callee removes
// exactly its arguments), the callee-saved registers, the direction flag and
// the x87 register stack. The stack is deliberately misaligned by 0, 4, 8 or
// 12 bytes at the call, as callers keep only 4-byte alignment.
#pragma once

#include <cstdint>
#include <vector>

namespace qvx::probe {

struct Outcome {
    std::uint32_t eax = 0;
    double st0 = 0.0;                   // the result of a function returning double
    std::int32_t esp_delta = 0;         // stack pointer after the call minus before pushing: 0 for stdcall
    bool saved_registers_kept = false;  // ebx, esi, edi, ebp as before
    bool direction_flag_clear = false;
    int x87_depth = 0;  // registers in use on the x87 stack after the call
};

// `returns_double`: the callee returns a double in st(0), which is popped
// (x87_depth counts it).
Outcome call(void *fn, const std::vector<std::uint32_t> &slots, std::uint32_t misalign, bool returns_double);

}  // namespace qvx::probe
