// Opening and closing an instrument: the process-wide table of open
// instruments, the handle's life, and the failure of a call on it.
#include <array>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "internal.h"
#include "live_set.h"
#include "pelorin.h"
#include "quarvex.h"
#include "scope.h"
#include "units.h"

using namespace qvx::api;

namespace qvx::api {

namespace {

// ---- which instruments are open in this process ----

std::mutex g_open_lock;
// One flag for each instrument index, read and written only under g_open_lock. A flag stays set
// from the claim in qvx_open until the open fails or qvx_close clears it.
std::array<bool, QVX_MAX_DEVICES> g_open{};

// Claims an index for the length of an open. The test and the set happen under one lock, so of two
// threads opening the same index only one gets it. The loser keeps claimed_ false, and its
// destructor then leaves the winner's flag alone.
class OpenSlot {
public:
    explicit OpenSlot(std::uint32_t index) : index_(index)
    {
        std::lock_guard lk(g_open_lock);
        if (!g_open[index])
            g_open[index] = claimed_ = true;
    }
    ~OpenSlot() { release(); }
    OpenSlot(const OpenSlot &) = delete;
    OpenSlot &operator=(const OpenSlot &) = delete;
    bool claimed() const { return claimed_; }
    void keep() { claimed_ = false; }  // the handle owns the slot now
    void release()
    {
        if (!claimed_)
            return;
        std::lock_guard lk(g_open_lock);
        g_open[index_] = claimed_ = false;
    }

private:
    std::uint32_t index_;
    bool claimed_ = false;
};

void release_slot(std::uint32_t index)
{
    std::lock_guard lk(g_open_lock);
    g_open[index] = false;
}

}  // namespace

// "%g" keeps six significant digits, so 0.1234567 reads 0.123457; the result is for messages, not
// for reading a value back.
std::string number(double v)
{
    char buf[40];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// Faults recorded by the call's deadline decide the status through wire_failure; with none
// recorded, the failed step becomes a plain QVX_E_IO.
qvx_status device_failure(const qvx_scope &s, CallDeadline &call, const std::string &during)
{
    if (const std::uint32_t faults = call.faults(); faults != 0)
        return wire_failure(s.name, during, faults);
    return fail(QVX_E_IO, s.name + ": " + during + " failed");
}

}  // namespace qvx::api

extern "C" {

// Each early return undoes what was done so far: s is destroyed before slot, being declared later,
// so the handle and its lock go before the index is free again in this process. *out is written
// only on success.
QVX_PUBLIC qvx_status qvx_open(uint32_t index, qvx_scope **out)
{
    return guarded([&] {
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        if (index >= QVX_MAX_DEVICES)
            return fail(QVX_E_ARG, "index " + std::to_string(index) + " is not an instrument index (0 to 3)");
        const std::string name = "qvx-" + std::to_string(index);
        OpenSlot slot(index);
        if (!slot.claimed())
            return fail(QVX_E_BUSY, name + " is already open in this process");
        // Made before the first SDK call, so one deadline spans both the search and the level
        // request.
        CallDeadline call(default_call_bound_ms());
        if (!sdSearchDevice(index)) {
            const OpenFailure f = last_open_failure(name);
            return fail(f.status, f.detail);
        }
        auto s = std::make_unique<qvx_scope>();
        s->index = index;
        s->name = name;
        s->settings = default_settings();
        s->call_bound_ms = default_call_bound_ms();
        s->autoset_bound_ms = default_autoset_bound_ms();
        for (auto &r : s->raw)
            r.assign(kRawRoom, 0);
        long holder = 0;
        std::string why;
        if (s->lock.take(index, holder, why) == InstrumentLock::Result::held_elsewhere)
            return fail(QVX_E_BUSY, name + " is in use by another program (process " + std::to_string(holder) + ")");
        const bool levels = sdGetChannelLevel(index, &s->levels, 38) != 0;
        // Faults refuse the open even when the SDK reports success, so a level table read during a
        // disturbed transfer is not used.
        if (const std::uint32_t faults = call.faults(); !levels || faults != 0) {
            if (faults == 0)
                return fail(QVX_E_IO, name + " does not answer the level request");
            return wire_failure(name, "reading the level table", faults);
        }
        build_records(*s);
        // Without this, the slot's destructor would clear the flag on return and a second open of
        // the same index would pass the check above. From here qvx_close clears it.
        slot.keep();
        live_scopes().add(s.get());
        *out = s.release();
        return ok();
    });
}

QVX_PUBLIC void qvx_close(qvx_scope *scope)
{
    if (!scope || !live_scopes().remove(scope))
        return;  // NULL, closed already, or not a handle
    // Copied out because the delete ends the scope's life. The flag is cleared last, so this
    // process cannot claim the index again while the old handle still holds its lock.
    const std::uint32_t index = scope->index;
    delete scope;
    release_slot(index);
}

// A NULL scope changes the default that later qvx_open calls copy into their handles; open handles
// keep their own bound. With a handle, both the call bound and the autoset bound change, and
// QVX_E_BUSY comes back if another thread is using it.
QVX_PUBLIC qvx_status qvx_set_call_bound(qvx_scope *scope, uint32_t milliseconds)
{
    if (milliseconds < 1 || milliseconds > QVX_MAX_CALL_BOUND_MS)
        return fail(QVX_E_ARG, "a call bound of " + std::to_string(milliseconds) + " ms is outside 1 .. " +
                                   std::to_string(QVX_MAX_CALL_BOUND_MS) + " ms");
    if (!scope) {
        set_default_call_bound_ms(milliseconds);
        return ok();
    }
    return with_scope(scope, [&](qvx_scope &s) {
        s.call_bound_ms = milliseconds;
        s.autoset_bound_ms = milliseconds;
        return ok();
    });
}

// Does not take the handle's busy lock, so it also answers while another thread is inside a call
// on that handle.
QVX_PUBLIC qvx_status qvx_index(const qvx_scope *scope, uint32_t *index)
{
    return guarded([&] {
        if (!scope || !index)
            return fail(QVX_E_ARG, "NULL argument");
        if (!live_scopes().contains(scope))
            return fail(QVX_E_ARG, "the handle is not open");
        *index = scope->index;
        return ok();
    });
}

}  // extern "C"
