/*
 * call() hands its arguments to the assembly routine through globals, runs it, and builds an
 * Outcome from the globals the routine filled in. Since all state is global, two probes must not
 * overlap, whether from two threads or from a probed function that probes again.
 */
#include "stdcall_probe.h"

// The probe's state lives in globals: after the call the probe trusts no
// register, so it reaches everything by absolute address.
extern "C" {
std::uint32_t qvx_probe_fn, qvx_probe_args, qvx_probe_count, qvx_probe_misalign, qvx_probe_double_flag;
std::uint32_t qvx_probe_frame, qvx_probe_expected_esp, qvx_probe_ebp;
std::uint32_t qvx_probe_eax, qvx_probe_esp, qvx_probe_ebx, qvx_probe_esi, qvx_probe_edi, qvx_probe_ebp_after,
    qvx_probe_eflags;
std::uint16_t qvx_probe_fpu_status;
double qvx_probe_st0;
void qvx_probe_run(void);
}

// Sentinels for the callee-saved registers.
constexpr std::uint32_t kEbx = 0x0B0B0B0B, kEsi = 0x05050505, kEdi = 0x0D0D0D0D;

// Slots are pushed from the last to the first, so slot 0 lies lowest, as the first argument. The
// flags are saved before cld, and the x87 status before fstpl, so both show what the callee left.
// The stack pointer is reloaded from memory, so the routine still returns after a callee that
// removed the wrong number of bytes.
asm(R"(
    .text
    .globl _qvx_probe_run
    .def _qvx_probe_run; .scl 2; .type 32; .endef
_qvx_probe_run:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl %esp, _qvx_probe_frame
    andl $-16, %esp
    subl _qvx_probe_misalign, %esp
    movl %esp, _qvx_probe_expected_esp
    movl _qvx_probe_args, %esi
    movl _qvx_probe_count, %ecx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl %ebp, _qvx_probe_ebp
    movl $0x0B0B0B0B, %ebx
    movl $0x05050505, %esi
    movl $0x0D0D0D0D, %edi
    movl _qvx_probe_fn, %eax
    call *%eax
    movl %eax, _qvx_probe_eax
    movl %esp, _qvx_probe_esp
    movl %ebx, _qvx_probe_ebx
    movl %esi, _qvx_probe_esi
    movl %edi, _qvx_probe_edi
    movl %ebp, _qvx_probe_ebp_after
    pushfl
    popl _qvx_probe_eflags
    cld
    fnstsw _qvx_probe_fpu_status
    cmpl $0, _qvx_probe_double_flag
    je 3f
    fstpl _qvx_probe_st0
3:  movl _qvx_probe_frame, %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

namespace qvx::probe {

Outcome call(void *fn, const std::vector<std::uint32_t> &slots, std::uint32_t misalign, bool returns_double)
{
    qvx_probe_fn = std::uint32_t(reinterpret_cast<std::uintptr_t>(fn));
    qvx_probe_args = std::uint32_t(reinterpret_cast<std::uintptr_t>(slots.data()));
    qvx_probe_count = std::uint32_t(slots.size());
    // The mask leaves 0, 4, 8 or 12 (6 becomes 4), so the stack keeps its 4-byte alignment.
    qvx_probe_misalign = misalign & 12u;
    qvx_probe_double_flag = returns_double ? 1 : 0;
    qvx_probe_run();

    Outcome o;
    o.eax = qvx_probe_eax;
    o.st0 = qvx_probe_st0;
    // With two slots, a callee that removes nothing gives -8 and one that removes both gives 0.
    o.esp_delta = std::int32_t(qvx_probe_esp - qvx_probe_expected_esp);
    o.saved_registers_kept =
        qvx_probe_ebx == kEbx && qvx_probe_esi == kEsi && qvx_probe_edi == kEdi && qvx_probe_ebp_after == qvx_probe_ebp;
    o.direction_flag_clear = (qvx_probe_eflags & 0x400u) == 0;
    // TOP (bits 11..13) counts down from 0 as registers are pushed.
    const unsigned top = (qvx_probe_fpu_status >> 11) & 7u;
    // One register in use makes TOP 7, and (8 - 7) & 7 is 1. An empty stack gives 8 & 7, which is
    // 0.
    o.x87_depth = int((8u - top) & 7u);
    return o;
}

}  // namespace qvx::probe
