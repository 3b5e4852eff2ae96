/*
 * Puts the C++ launcher behind C functions and an opaque handle that holds one SimProcess by
 * value. A successful start passes ownership of the handle to the caller, who uses it for the dir
 * and stop calls and ends with qvx_sim_close, which frees it. A failed start, exceptions included,
 * becomes a null return with a text in the caller's buffer, because an exception must not travel
 * into C code.
 */
#include "sim_launcher_c.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "sim_launcher.h"

struct qvx_sim_process {
    qvx::sim::SimProcess process;
};

namespace {

void copy_reason(const std::string &text, char *why, size_t why_size)
{
    if (!why || why_size == 0)
        return;
    // One byte is kept for the terminator: with why_size 8, a ten-byte reason is cut to 7 bytes
    // and a NUL.
    const size_t n = std::min(text.size(), why_size - 1);
    std::memcpy(why, text.data(), n);
    why[n] = '\0';
}

}  // namespace

extern "C" {

qvx_sim_process *qvx_sim_start(const char *program, const char *const *args, int nargs, int instruments,
                               int ready_timeout_ms, char *why, size_t why_size)
{
    try {
        copy_reason("", why, why_size);
        if (nargs < 0 || (nargs > 0 && !args) || instruments < 1) {
            copy_reason("bad arguments: nargs < 0, no args or fewer than one instrument", why, why_size);
            return nullptr;
        }
        qvx::sim::SimOptions options;
        options.program = program ? program : "";
        for (int i = 0; i < nargs; ++i) {
            if (!args[i]) {
                copy_reason("argument " + std::to_string(i) + " is NULL", why, why_size);
                return nullptr;
            }
            options.args.emplace_back(args[i]);
        }
        options.instruments = instruments;
        if (ready_timeout_ms > 0)
            options.ready_timeout = std::chrono::milliseconds(ready_timeout_ms);
        // The unique_ptr owns the handle until release(), so a failed start or an exception still
        // runs the SimProcess destructor, which restores the environment and removes the
        // directory.
        auto sim = std::make_unique<qvx_sim_process>();
        std::string reason;
        if (!sim->process.start(options, &reason)) {
            copy_reason(reason, why, why_size);
            return nullptr;
        }
        return sim.release();
    } catch (const std::exception &e) {
        copy_reason(e.what(), why, why_size);
        return nullptr;
    } catch (...) {
        copy_reason("unexpected failure", why, why_size);
        return nullptr;
    }
}

const char *qvx_sim_dir(const qvx_sim_process *sim) { return sim ? sim->process.dir().c_str() : nullptr; }

int qvx_sim_stop(qvx_sim_process *sim, int sig) { return sim ? sim->process.stop(sig) : -1000; }

void qvx_sim_close(qvx_sim_process *sim) { delete sim; }

}  // extern "C"
