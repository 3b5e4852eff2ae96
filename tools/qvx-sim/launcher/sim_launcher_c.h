/* The simulator launcher of sim_launcher.h as plain C calls, for callers
   that load it at run time (the Python tests, through ctypes). */
#ifndef QVX_SIM_LAUNCHER_C_H
#define QVX_SIM_LAUNCHER_C_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QVX_SIM_LAUNCHER_API __attribute__((visibility("default")))

typedef struct qvx_sim_process qvx_sim_process;

/* Starts `program` (NULL or "": the one found next to the caller or on PATH)
   with `args[0..nargs)` after --dir <a fresh private directory>, points
   QVX_DEVICE_DIR at that directory and waits up to ready_timeout_ms
   (<= 0: 20 s) for `instruments` listening lines. Returns the process, or
   NULL with the reason in why[0..why_size) (NUL-terminated, truncated). */
QVX_SIM_LAUNCHER_API qvx_sim_process *qvx_sim_start(const char *program, const char *const *args, int nargs,
                                                    int instruments, int ready_timeout_ms, char *why, size_t why_size);

/* The private device directory; owned by the process. NULL for NULL. */
QVX_SIM_LAUNCHER_API const char *qvx_sim_dir(const qvx_sim_process *sim);

/* Sends signal `sig`, waits for the exit (SIGKILL after 5 s) and returns the
   exit code, -N for signal N (-1000 for NULL). The directory stays. */
QVX_SIM_LAUNCHER_API int qvx_sim_stop(qvx_sim_process *sim, int sig);

/* Stops the simulator (SIGTERM), restores QVX_DEVICE_DIR, removes the
   directory and frees the process. NULL is ignored. */
QVX_SIM_LAUNCHER_API void qvx_sim_close(qvx_sim_process *sim);

#undef QVX_SIM_LAUNCHER_API

#ifdef __cplusplus
}
#endif

#endif
