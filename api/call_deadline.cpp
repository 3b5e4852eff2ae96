/*
 * Hands a time budget to the device port for as long as a CallDeadline lives, gathers the wire
 * faults the port reports meanwhile, and turns those bits into one status and message. A caller
 * constructs the deadline, makes its device calls, then passes faults() to wire_failure. The
 * process-wide default bounds sit in two relaxed atomics.
 */
#include "call_deadline.h"

#include <algorithm>
#include <atomic>

#include "internal.h"
#include "quarvex_port.h"

namespace qvx::api {

namespace {
std::atomic<std::uint32_t> g_default_bound_ms{QVX_DEFAULT_CALL_BOUND_MS};
// Kept apart from the value, so that setting the bound to QVX_DEFAULT_CALL_BOUND_MS itself still
// counts as set and moves autoset off its own default.
std::atomic<bool> g_default_bound_set{false};
}  // namespace

std::uint32_t default_call_bound_ms() { return g_default_bound_ms.load(std::memory_order_relaxed); }
std::uint32_t default_autoset_bound_ms()
{
    return g_default_bound_set.load(std::memory_order_relaxed) ? default_call_bound_ms() : QVX_DEFAULT_AUTOSET_BOUND_MS;
}
void set_default_call_bound_ms(std::uint32_t ms)
{
    g_default_bound_ms.store(ms, std::memory_order_relaxed);
    g_default_bound_set.store(true, std::memory_order_relaxed);
}

CallDeadline::CallDeadline(std::uint64_t budget_ms)
{
    // QVX_NO_DEADLINE is what the destructor passes to lift the deadline, so a huge budget is
    // capped one below it.
    const std::uint64_t ms = std::min<std::uint64_t>(budget_ms, QVX_NO_DEADLINE - 1);
    end_ = Clock::now() + std::chrono::milliseconds(ms);
    QuarvexSetCallDeadline(std::uint32_t(ms));
}

CallDeadline::~CallDeadline() { QuarvexSetCallDeadline(QVX_NO_DEADLINE); }

std::uint32_t CallDeadline::faults()
{
    // OR-ed into the member so that bits an earlier call returned stay in later results.
    faults_ |= QuarvexTakeCallFaults();
    return faults_;
}

qvx_status wire_failure(const std::string &name, const std::string &during, std::uint32_t faults)
{
    if (faults == 0)
        return QVX_OK;
    const std::string at = name + ": " + during;
    // Tested first, so silence or a closed link wins over other bits: TIMEOUT together with SHORT
    // gives QVX_E_GONE, not QVX_E_IO.
    if (faults & (QVX_FAULT_TIMEOUT | QVX_FAULT_CLOSED))
        return fail(QVX_E_GONE,
                    at + ": the instrument stopped answering" +
                        std::string(faults & QVX_FAULT_TIMEOUT ? " (no reply in time)" : " (the connection closed)"));
    if (faults & QVX_FAULT_OPEN) {
        QvxOpenStatus open{};
        switch (QuarvexLastOpenStatus(&open)) {
        case QVX_OPEN_NO_DEVICE:
        case QVX_OPEN_TIMEOUT: return fail(QVX_E_GONE, at + ": the instrument is gone: " + last_open_error());
        case QVX_OPEN_ACCESS: return fail(QVX_E_ACCESS, at + ": " + last_open_error());
        case QVX_OPEN_BUSY: return fail(QVX_E_BUSY, at + ": " + last_open_error());
        default: return fail(QVX_E_IO, at + ": " + last_open_error());
        }
    }
    if (faults & QVX_FAULT_SHORT)
        return fail(QVX_E_IO, at + ": a packet of the sample stream came short");
    if (faults & QVX_FAULT_REPLY)
        return fail(QVX_E_IO, at + ": a reply broke the device protocol");
    return fail(QVX_E_IO, at + ": the instrument refused a request");
}

}  // namespace qvx::api
