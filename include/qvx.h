/* qvx: the C API of the Quarvex oscilloscope.
 *
 * A small, modern interface over the SDK library (pelorin.h) and the driver
 * library (quarvex.h): find instruments, open one, change its settings in
 * the instrument's own units (volts, seconds, fractions of the screen),
 * capture through the SDK's acquisition cycle with a time-out, and measure
 * the captured records. libqvx.so links libPelorin and libQuarvex; the
 * exports of those two libraries are untouched and can still be called
 * beside this API.
 *
 * Conventions
 * - Every function that can fail returns a qvx_status. QVX_OK is 0; the
 *   values are stable and never reused. qvx_strerror() names a status;
 *   qvx_last_error_detail() gives the underlying cause of the calling
 *   thread's last call (for example why a device node was refused, with a
 *   hint to the udev rule).
 * - Channels are numbered 0 (CH1) and 1 (CH2).
 * - Nothing is written through an output pointer when a call fails, unless
 *   the call's comment says otherwise.
 * - Objects returned by the library (qvx_scope, qvx_capture_data) are
 *   released with their own function (qvx_close, qvx_capture_free). The
 *   library remembers what it handed out: a pointer it did not make, or one
 *   already released, is refused with QVX_E_ARG (releasing it twice does
 *   nothing).
 *
 * Units
 * - Volts per division: one of qvx_list_volts_per_div (10 mV to 5 V).
 *   256 converter codes span the eight vertical divisions, 32 per division.
 * - Offset of a channel: the height of its 0 V line on the screen as a
 *   fraction of the screen height from the bottom edge, 0 to 1 (0.5 is the
 *   centre line, each division is 1/8). The instrument sets it in steps of
 *   1/256 (one code); the value read back is the one applied.
 * - Time per division: seconds, one of qvx_list_time_bases (4 ns to 0.4 s).
 * - Trigger level: volts on the trigger source channel; applied as the
 *   nearest code the instrument's trigger comparator can be set to (on the
 *   screen); a capture's settings hold the level it compared with. A level
 *   off the source's screen (converter codes 0 to 255 at its V/div and
 *   offset: -4 V to 3.97 V at 1 V/div and offset 0.5) is refused with
 *   QVX_E_ARG, the screen's span in the detail (qvx_set_trigger always
 *   checks the level it is given). A level already set that a later change
 *   of the source's V/div or offset (or, through qvx_set_settings with the
 *   level left as it was, of the source) puts off the screen moves to the
 *   screen's nearest edge, where the comparator then sits; qvx_get_settings
 *   shows it there.
 * - Trigger position: the fraction 0 to 1 of the record that lies before
 *   the trigger point, applied in steps of 1/100.
 *
 * Threads
 * - One handle is used by one thread at a time. A call on a handle that
 *   another thread is inside of fails with QVX_E_BUSY (it does not wait);
 *   qvx_close must not race any other call on the same handle.
 * - Different instruments may be driven from different threads at once.
 *   The SDK keeps process-wide state (the alternate-trigger toggle
 *   AlternateToggle, the auto-sweep idle-poll count IdlePollCount and the
 *   sinc interpolation table): libqvx takes one process-wide lock around
 *   every SDK call that touches it (the acquisition call sdGetData, the
 *   display buffer sdChannelDataBuffer, sdAutoset). Captures of several
 *   instruments therefore take turns inside the SDK's acquisition call,
 *   including its pre-trigger wait at slow time bases, and an autoset holds
 *   the lock for its whole run. The idle-poll count stays process-wide as
 *   the SDK defines it: in auto sweep, captures running at the same time on
 *   several instruments share it. An application that calls those SDK
 *   exports itself, beside this API, must not do so while libqvx runs.
 * - An instrument index is open at most once per process (QVX_E_BUSY), and
 *   at most once across processes: while a handle is open the library holds
 *   an advisory lock (the file qvx-N.lock in the device directory) and a
 *   second program's qvx_open fails with QVX_E_BUSY naming the holder's
 *   process id in the detail.
 * - Captures and the pure functions (measurements, capability lists,
 *   qvx_strerror) may be used from any thread.
 */
#ifndef QVX_H
#define QVX_H

#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#define QVX_PUBLIC
#else
#define QVX_PUBLIC __attribute__((visibility("default")))
#endif

#if defined(__cplusplus)
#define QVX_H_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define QVX_H_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#define QVX_VERSION_MAJOR 1
#define QVX_VERSION_MINOR 0
#define QVX_VERSION_PATCH 0

/* ---- Status ------------------------------------------------------------- */

typedef enum qvx_status {
    QVX_OK = 0,
    QVX_E_NO_DEVICE = 1,  /* no instrument answers under that index */
    QVX_E_ACCESS = 2,     /* the instrument is there but may not be opened (permissions) */
    QVX_E_TIMEOUT = 3,    /* no capture within the time-out (nothing triggered) */
    QVX_E_IO = 4,         /* a request to the instrument failed */
    QVX_E_ARG = 5,        /* an argument is out of range, NULL or not finite */
    QVX_E_GONE = 6,       /* the instrument stopped answering (unplugged, simulator ended) */
    QVX_E_BUSY = 7,       /* in use: by another thread, another handle, another program */
    QVX_E_NO_MEMORY = 8,  /* memory could not be obtained */
    QVX_E_NO_PERIOD = 9,  /* the record holds less than one full period */
    QVX_E_NO_EDGE = 10,   /* the record holds no complete 10 %..90 % transition */
    QVX_E_CLIPPED = 11,   /* the signal leaves the screen: the value would be wrong */
    QVX_E_INTERNAL = 12,  /* a fault inside the library */
    QVX_E_UNRESOLVED = 13 /* faster than the record resolves: the value is only known to lie below a bound */
} qvx_status;

/* A short constant English text for a status ("no device", ...); "unknown
 * status" for a value that is not one. */
QVX_PUBLIC const char *qvx_strerror(int status);

/* The cause of the calling thread's last call that returned a status: ""
 * after QVX_OK, otherwise a sentence such as "/dev/qvx-0 exists but cannot
 * be opened: permission denied; see README, section USB permissions". The
 * text stays valid until the thread's next call of this API. */
QVX_PUBLIC const char *qvx_last_error_detail(void);

/* "1.0.0". */
QVX_PUBLIC const char *qvx_version(void);

/* ---- Time limits ---------------------------------------------------------
 * Every call that talks to the instrument ends by one deadline, however many
 * requests it makes: qvx_capture within its timeout_ms plus
 * QVX_DEADLINE_MARGIN_MS; qvx_open, and each index of qvx_list_devices,
 * within the process's call bound; qvx_apply and qvx_autoset within the
 * handle's call bound (both QVX_DEFAULT_CALL_BOUND_MS unless set with
 * qvx_set_call_bound; until a bound is set, for the handle or for the
 * process before the handle was opened, qvx_autoset has
 * QVX_DEFAULT_AUTOSET_BOUND_MS, as its trials wait for the signal to settle
 * at every step). An instrument that stops answering gives QVX_E_GONE by
 * then; a transfer that fails (refused, cut short, garbled) gives QVX_E_IO at
 * once, and the call asks the instrument nothing more. The SDK's own waits
 * (autoset's settling, the pre-trigger wait at slow time bases) end at the
 * deadline too. Against a stopped simulator a call was measured to end at
 * most 120 ms after its deadline. */
#define QVX_DEADLINE_MARGIN_MS 200
#define QVX_DEFAULT_CALL_BOUND_MS 5000
#define QVX_DEFAULT_AUTOSET_BOUND_MS 15000
#define QVX_MAX_CALL_BOUND_MS 600000

/* ---- Constants ---------------------------------------------------------- */

enum { QVX_CH1 = 0, QVX_CH2 = 1, QVX_CHANNELS = 2, QVX_MAX_DEVICES = 4 };

/* ---- The screen's grid ------------------------------------------------------
 * Converter codes 0 (bottom edge) to QVX_TOP_CODE (top edge) span the screen's
 * eight vertical divisions; the screen is ten divisions wide. A channel's
 * offset fraction times QVX_SCREEN_CODES is its 0 V code; volts = (code - 0 V
 * code) * volts per division / QVX_CODES_PER_DIV. For every front end. */
#define QVX_SCREEN_CODES 256
#define QVX_TOP_CODE 255
#define QVX_CENTRE_CODE 128
#define QVX_CODES_PER_DIV 32
#define QVX_DIVISIONS_X 10
#define QVX_DIVISIONS_Y 8

typedef enum qvx_coupling { QVX_COUPLING_AC = 0, QVX_COUPLING_DC = 1, QVX_COUPLING_GND = 2 } qvx_coupling;
typedef enum qvx_trigger_source { QVX_TRIGGER_CH1 = 0, QVX_TRIGGER_CH2 = 1 } qvx_trigger_source;
typedef enum qvx_slope { QVX_SLOPE_RISING = 0, QVX_SLOPE_FALLING = 1 } qvx_slope;
/* Auto forces a trigger when none came within four polls (as the SDK does);
 * normal waits for a trigger; single waits for one trigger per capture and
 * leaves the instrument unarmed in between. */
typedef enum qvx_sweep { QVX_SWEEP_AUTO = 0, QVX_SWEEP_NORMAL = 1, QVX_SWEEP_SINGLE = 2 } qvx_sweep;
typedef enum qvx_backend { QVX_BACKEND_NONE = 0, QVX_BACKEND_USB = 1, QVX_BACKEND_SOCKET = 2 } qvx_backend;

/* ---- Names of the enumerations --------------------------------------------
 * One list of names per enumeration, for every front end (command lines,
 * the web page, SCPI words, Python): lower case, words joined by "_". The
 * values of each list run from 0 without gaps; qvx_name gives NULL past the
 * last, so a front end can take a whole list without knowing its length. */
typedef enum qvx_name_list {
    QVX_NAMES_COUPLING = 0,       /* "ac", "dc", "gnd" */
    QVX_NAMES_TRIGGER_SOURCE = 1, /* "ch1", "ch2" */
    QVX_NAMES_SLOPE = 2,          /* "rising", "falling" */
    QVX_NAMES_SWEEP = 3,          /* "auto", "normal", "single" */
    QVX_NAMES_BACKEND = 4,        /* "none", "usb", "socket" */
    QVX_NAMES_WINDOW = 5,         /* as qvx_window_name */
    QVX_NAMES_MEASUREMENT = 6,    /* as qvx_measurement_name */
    QVX_NAMES_STATUS = 7,         /* "ok", "no_device", ... "internal" (qvx_status) */
    QVX_NAMES_ACQUIRE_TYPE = 8,   /* "normal", "average", "envelope" */
    QVX_NAMES_MEAS_WINDOW = 9,    /* "screen", "record" */
    QVX_NAMES_MATH_OP = 10,       /* "add", "subtract", "multiply" */
    QVX_NAMES_SOURCE = 11,        /* "ch1", "ch2", "math" (qvx_source) */
    QVX_NAME_LISTS = 12           /* the number of lists */
} qvx_name_list;

/* The name of `value` in `list`; NULL for a list or a value that is none. */
QVX_PUBLIC const char *qvx_name(int32_t list, int32_t value);

/* The value a name stands for in `list`, in any case (older spellings a list
 * accepts too, as qvx_window_from_name's). QVX_E_ARG (the detail lists the
 * names) for a name that is none, an unknown list or a NULL argument. */
QVX_PUBLIC qvx_status qvx_value_of(int32_t list, const char *name, int32_t *value);

/* The name of a list itself ("coupling", "trigger_source", ...); NULL for a
 * list that is none. */
QVX_PUBLIC const char *qvx_name_list_name(int32_t list);

/* ---- Devices ------------------------------------------------------------ */

typedef struct qvx_device_info {
    uint32_t index;       /* 0..3 */
    int32_t present;      /* 1 when an instrument answers */
    int32_t backend;      /* qvx_backend: a /dev node (USB) or a socket device */
    uint32_t packet_size; /* bulk packet size: 512 high speed, 64 full speed; 0 when absent */
    int32_t status;       /* qvx_status: QVX_OK when present, else why not */
    char name[16];        /* device name, "qvx-0" .. "qvx-3" */
    char path[256];       /* "/dev/qvx-0" or the socket path */
    char detail[256];     /* why it is absent or refused; "" when present */
} qvx_device_info;

QVX_H_STATIC_ASSERT(sizeof(qvx_device_info) == 548, "qvx_device_info layout");

/* Looks at indexes 0 to 3 and writes one entry per index (present or not)
 * into out[0 .. min(capacity, 4) - 1]; *count receives 4. Opens and closes
 * each device once (twice when it answers), sends only the status request;
 * an instrument that refuses it or does not answer within the call bound is
 * not present (status QVX_E_IO or QVX_E_GONE). Blocks for at most the
 * process's call bound per index. QVX_E_ARG for a NULL count, or a NULL out
 * with capacity above 0. */
QVX_PUBLIC qvx_status qvx_list_devices(qvx_device_info *out, size_t capacity, size_t *count);

/* ---- Capabilities -------------------------------------------------------- */
/* Each writes min(capacity, total) entries and stores the total in *count;
 * QVX_E_ARG for a NULL count, or a NULL out with capacity above 0. */

/* Volts per division, ascending: 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5. */
QVX_PUBLIC qvx_status qvx_list_volts_per_div(double *out, size_t capacity, size_t *count);

typedef struct qvx_time_base {
    double time_per_div;       /* seconds */
    double sample_rate;        /* samples per second per channel, both channels on */
    double sample_rate_single; /* samples per second, one channel on */
} qvx_time_base;

/* The time bases, fastest first (the SDK's time-base table, sdDisplaySampling,
 * indexes 0 to 24), with the rates the instrument samples at: the clock the
 * sample-rate command selects, 1000 samples per division from 10 us/div on
 * and that fastest clock (100 MS/s) below it, doubled for one channel there
 * (both converters interleaved on it). Every capture's dx is one over these. */
QVX_PUBLIC qvx_status qvx_list_time_bases(qvx_time_base *out, size_t capacity, size_t *count);
/* QVX_COUPLING_AC, _DC, _GND. */
QVX_PUBLIC qvx_status qvx_list_couplings(int32_t *out, size_t capacity, size_t *count);
/* Samples per channel that a capture can hold: 10240 (the SDK always runs
 * the instrument with its 10240-sample record). */
QVX_PUBLIC qvx_status qvx_list_record_lengths(uint32_t *out, size_t capacity, size_t *count);

/* ---- Settings ------------------------------------------------------------ */

typedef struct qvx_channel_settings {
    int32_t enabled;      /* 1: the channel is captured */
    int32_t coupling;     /* qvx_coupling; ground shows as a flat line at the offset */
    double volts_per_div; /* one of qvx_list_volts_per_div */
    double offset;        /* 0 V line, fraction of the screen height from the bottom, 0..1 */
} qvx_channel_settings;

typedef struct qvx_settings {
    qvx_channel_settings channel[2];
    double time_per_div;     /* seconds, one of qvx_list_time_bases */
    uint32_t record_length;  /* samples per channel, one of qvx_list_record_lengths */
    int32_t trigger_source;  /* qvx_trigger_source */
    int32_t trigger_slope;   /* qvx_slope */
    int32_t sweep_mode;      /* qvx_sweep */
    double trigger_level;    /* volts on the trigger source channel */
    double trigger_position; /* fraction of the record before the trigger, 0..1 */
} qvx_settings;

QVX_H_STATIC_ASSERT(sizeof(qvx_channel_settings) == 24, "qvx_channel_settings layout");
QVX_H_STATIC_ASSERT(offsetof(qvx_settings, time_per_div) == 48, "qvx_settings layout");
QVX_H_STATIC_ASSERT(offsetof(qvx_settings, trigger_level) == 72, "qvx_settings layout");
QVX_H_STATIC_ASSERT(sizeof(qvx_settings) == 88, "qvx_settings layout");

/* ---- Instruments --------------------------------------------------------- */

typedef struct qvx_scope qvx_scope;

/* Opens instrument `index` (0..3): checks that it answers, reads its level
 * table (the calibrated offsets stored in it) and sets up the default
 * settings: both channels on, 1 V/div, DC, CH1 at offset 0.75 and CH2 at
 * 0.25; 1 ms/div, 10240 samples; trigger on CH1, rising, 0 V, position 0.5;
 * auto sweep. The settings reach the instrument with the first capture (or
 * qvx_apply). Blocks for at most the process's call bound. QVX_E_NO_DEVICE,
 * QVX_E_ACCESS, QVX_E_BUSY (already open in this process, or held by another
 * program), QVX_E_IO (no level table), QVX_E_GONE (no answer within the
 * bound), QVX_E_ARG (index above 3, NULL out). */
QVX_PUBLIC qvx_status qvx_open(uint32_t index, qvx_scope **out);

/* Releases the handle; NULL, or a handle closed already, is ignored. The
 * instrument keeps running with its last settings. Must not race another
 * call on the same handle. */
QVX_PUBLIC void qvx_close(qvx_scope *scope);

/* Sets the call bound, 1 to QVX_MAX_CALL_BOUND_MS milliseconds: of qvx_apply
 * and qvx_autoset on `scope`, or with a NULL scope the process's bound (of
 * qvx_open, of each index of qvx_list_devices, and the first bound of handles
 * opened later). QVX_E_ARG for a value out of range. */
QVX_PUBLIC qvx_status qvx_set_call_bound(qvx_scope *scope, uint32_t milliseconds);

/* The index the handle was opened with. */
QVX_PUBLIC qvx_status qvx_index(const qvx_scope *scope, uint32_t *index);

/* The settings qvx_open starts a handle with (above), e.g. for a reset. */
QVX_PUBLIC qvx_status qvx_default_settings(qvx_settings *out);

/* The handle's settings, as they will be (or were) applied. */
QVX_PUBLIC qvx_status qvx_get_settings(qvx_scope *scope, qvx_settings *out);

/* Replaces all settings at once. Every field is checked first; QVX_E_ARG
 * (with the field named in the detail) leaves the handle unchanged. Values
 * are stored as the instrument will apply them (offsets in 1/256 steps,
 * trigger position in 1/100 steps); time per division and volts per
 * division must be one of the listed values (a relative tolerance of 1e-6
 * is allowed). Sent with the next capture or qvx_apply. */
QVX_PUBLIC qvx_status qvx_set_settings(qvx_scope *scope, const qvx_settings *settings);

/* Single-field setters: the same checks as qvx_set_settings. */
QVX_PUBLIC qvx_status qvx_set_channel_enabled(qvx_scope *scope, uint32_t channel, int32_t enabled);
QVX_PUBLIC qvx_status qvx_set_volts_per_div(qvx_scope *scope, uint32_t channel, double volts);
QVX_PUBLIC qvx_status qvx_set_coupling(qvx_scope *scope, uint32_t channel, int32_t coupling);
QVX_PUBLIC qvx_status qvx_set_offset(qvx_scope *scope, uint32_t channel, double offset);
QVX_PUBLIC qvx_status qvx_set_time_per_div(qvx_scope *scope, double seconds);
QVX_PUBLIC qvx_status qvx_set_record_length(qvx_scope *scope, uint32_t samples);
QVX_PUBLIC qvx_status qvx_set_trigger(qvx_scope *scope, int32_t source, int32_t slope, double level, double position);
QVX_PUBLIC qvx_status qvx_set_sweep_mode(qvx_scope *scope, int32_t mode);

/* Sends the settings now (volts and coupling, offsets and trigger level,
 * time base and trigger, filters) and starts and arms a capture. Blocks for
 * at most the handle's call bound. QVX_E_GONE when the instrument no longer
 * answers, QVX_E_IO when a request failed, QVX_E_ARG when no channel is
 * enabled. */
QVX_PUBLIC qvx_status qvx_apply(qvx_scope *scope);

/* Runs the SDK's autoset (sdAutoset) on the enabled channels and takes its
 * results into the settings: volts per division of each channel, the
 * offsets autoset chose (CH1 above, CH2 below the centre), the time base of
 * the first channel that carries a signal (CH1 first) and the trigger on
 * that channel at 0 V. Trigger slope and position, sweep mode, coupling and
 * the enabled channels stay. A channel without signal gets autoset's
 * 1 V/div. Blocks for the SDK's trials (50 ms each, up to 23 per channel),
 * bounded by the handle's call bound (see Time limits). QVX_E_GONE when the
 * instrument stopped answering, QVX_E_IO when a request failed. */
QVX_PUBLIC qvx_status qvx_autoset(qvx_scope *scope);

/* What the last qvx_autoset on the handle found on `channel`: *found is 1
 * when it saw a signal, 0 when the channel showed none (autoset left it at
 * 1 V/div), -1 when it did not search it (no autoset yet, or the channel
 * was off). Later setting changes do not alter it. */
QVX_PUBLIC qvx_status qvx_autoset_signal(qvx_scope *scope, uint32_t channel, int32_t *found);

/* ---- Captures ------------------------------------------------------------ */

typedef struct qvx_capture_data {
    uint32_t length; /* samples per channel */
    uint32_t reserved0;
    const uint16_t *codes[2]; /* converter codes 0..255 per channel; NULL for a channel not captured */
    const double *volts[2];   /* the same samples in volts; NULL likewise */
    double x0;                /* seconds: time of sample 0 relative to the trigger point (<= 0) */
    double dx;                /* seconds between samples */
    int32_t triggered;        /* 1: the trigger fired; 0: forced (auto sweep) */
    int32_t reserved1;
    qvx_settings settings; /* the settings the capture was taken with, as applied */
} qvx_capture_data;

QVX_H_STATIC_ASSERT(offsetof(qvx_capture_data, x0) == 40, "qvx_capture_data layout");
QVX_H_STATIC_ASSERT(offsetof(qvx_capture_data, settings) == 64, "qvx_capture_data layout");
QVX_H_STATIC_ASSERT(sizeof(qvx_capture_data) == 152, "qvx_capture_data layout");

/* One acquisition through the SDK cycle (sdGetData polled until it reads a
 * record), applying changed settings first. Sample i of a channel was taken
 * at x0 + i * dx seconds from the trigger point; a grounded channel reads
 * as its flat 0 V line. Auto sweep forces a trigger after four untriggered
 * polls as the SDK does; normal and single sweep wait for a trigger.
 * The instrument re-arms after each read (single sweep: at the next
 * capture), so in auto and normal sweep a capture taken after a pause may
 * have triggered during the pause.
 * QVX_E_TIMEOUT when nothing was read within timeout_ms (give at least the
 * record's duration: ten divisions), QVX_E_GONE when the instrument stopped
 * answering, QVX_E_IO when a read failed, QVX_E_ARG for NULL pointers or no
 * enabled channel. Returns within timeout_ms + QVX_DEADLINE_MARGIN_MS
 * (see Time limits); a poll that the wire spoiled never yields a capture.
 * The capture belongs to the caller and outlives the handle. */
QVX_PUBLIC qvx_status qvx_capture(qvx_scope *scope, uint32_t timeout_ms, qvx_capture_data **out);

/* The time axis a capture taken with `settings` has, before any capture:
 * the x0 and dx qvx_capture would give (the settings checked and stored as
 * qvx_set_settings does, trigger position in 1/100 steps). The trigger
 * sample's index is -x0 / dx. QVX_E_ARG for NULL pointers, a field that
 * qvx_set_settings refuses, or no enabled channel. */
QVX_PUBLIC qvx_status qvx_time_axis(const qvx_settings *settings, double *x0, double *dx);

/* Releases a capture; NULL, or a capture released already, is ignored. */
QVX_PUBLIC void qvx_capture_free(qvx_capture_data *capture);

/* A capture rebuilt from stored codes (a history or a capture file): the
 * capture a qvx_capture with `settings` would have given for these codes
 * (volts, time axis, display points, measurements). codes[c] holds `length`
 * codes of channel c, NULL for a channel that is off; `settings` says which
 * are on. Does not block. The capture belongs to the caller (qvx_capture_free).
 * QVX_E_ARG for NULL pointers, settings qvx_set_settings refuses, codes that
 * do not match the enabled channels, or a length that is not a record length. */
QVX_PUBLIC qvx_status qvx_capture_from_codes(const qvx_settings *settings, const uint8_t *const codes[2],
                                             uint32_t length, int32_t triggered, qvx_capture_data **out);

/* The 500 display points of a captured channel as the SDK shows them
 * (sdChannelDataBuffer, then sdGetDisplayData): screen codes 0..255, 256..299
 * above the screen, 300 and up no data. Ready for sdDisplayData. At time
 * bases of 1 us/div and faster the SDK's interpolation takes 50 ms. */
QVX_PUBLIC qvx_status qvx_display_points(const qvx_capture_data *capture, uint32_t channel, uint16_t points[500]);

typedef enum qvx_window {
    QVX_WINDOW_RECTANGULAR = 0,
    QVX_WINDOW_HANN = 1,
    QVX_WINDOW_HAMMING = 2,
    QVX_WINDOW_BLACKMAN = 3,
    QVX_WINDOW_TRIANGULAR = 4,
    QVX_WINDOW_FLAT_TOP = 5
} qvx_window;

/* Amplitude spectrum of a captured channel through the driver's transform
 * (dsoFFTGetSamples, dsoFFT): `points` bins (a power of two, 2 to 4096) of
 * peak volts, bin k at k * *bin_hz hertz; a sine of amplitude A on a bin
 * centre reads A, a constant v reads 2v in bin 0. */
QVX_PUBLIC qvx_status qvx_spectrum(const qvx_capture_data *capture, uint32_t channel, int32_t window, uint32_t points,
                                   double *amplitudes, double *bin_hz);

/* The lowest level qvx_spectrum_dbv reports: a bin holding nothing reads
 * this instead of minus infinity. */
#define QVX_SPECTRUM_FLOOR_DBV (-200.0)

typedef struct qvx_spectrum_info {
    double bin_hz;      /* bin k lies at k * bin_hz hertz */
    double rbw_hz;      /* resolution bandwidth: bin_hz times the window's noise bandwidth in bins */
    double peak_hz;     /* the strongest component above DC, read between the bins; 0 when none */
    double peak_dbv;    /* its RMS level in dBV, read between the bins; QVX_SPECTRUM_FLOOR_DBV when none */
    uint32_t peak_bin;  /* the bin nearest peak_hz; 0 when none */
    int32_t peak_found; /* qvx_peak: QVX_PEAK_FOUND when the channel holds a component above DC */
} qvx_spectrum_info;

/* What qvx_spectrum_info.peak_found says. */
typedef enum qvx_peak {
    QVX_PEAK_NONE = 0,      /* no component above DC: the record is flat */
    QVX_PEAK_FOUND = 1,     /* peak_hz and peak_dbv hold the strongest component */
    QVX_PEAK_UNRESOLVED = 2 /* the strongest component lies within one bin of 0 Hz (less than one
                                period in the record): not told from DC, so peak_hz, peak_dbv and
                                peak_bin read as for none; choose a slower time base */
} qvx_peak;

QVX_H_STATIC_ASSERT(sizeof(qvx_spectrum_info) == 40, "qvx_spectrum_info layout");

/* The spectrum of qvx_spectrum in dBV (0 dBV is 1 V RMS): bin k > 0 holds
 * the RMS level 20 log10(A / sqrt 2) of a sine of amplitude A centred on
 * it, bin 0 the level of the mean, 20 log10 |mean|; nothing reads
 * QVX_SPECTRUM_FLOOR_DBV. `dbv` receives `points` levels, or is NULL when
 * only *info is wanted. The peak is the highest bin beyond the window's
 * 0 Hz lobe (1 bin rectangular, 2 Hann, Hamming, triangular, 3 Blackman,
 * 5 flat top), or a tone within that lobe that a fit to the record (with
 * an offset of its own) finds stronger, read between the bins from the
 * channel's whole record:
 * its frequency to a small fraction of a bin and its level as the sine's
 * own, whatever the window, wherever the sine falls between bins and
 * whatever averaging made the block (a 1 kHz sine reads 1.000 kHz, a
 * 2 Vpp sine -3.01 dBV). A channel whose
 * strongest component is below a quarter of a converter code has none
 * (QVX_PEAK_NONE); one whose strongest component lies below one bin gives
 * QVX_PEAK_UNRESOLVED rather than a level that the offset falsifies.
 * Errors as qvx_spectrum; QVX_E_ARG for a NULL info. */
QVX_PUBLIC qvx_status qvx_spectrum_dbv(const qvx_capture_data *capture, uint32_t channel, int32_t window,
                                       uint32_t points, double *dbv, qvx_spectrum_info *info);

/* The bin spacing qvx_spectrum and qvx_spectrum_dbv give a capture for
 * `points` bins (the span is points * *bin_hz), without transforming. */
QVX_PUBLIC qvx_status qvx_spectrum_bin_hz(const qvx_capture_data *capture, uint32_t points, double *bin_hz);

/* The name of a window: "rectangular", "hann", "hamming", "blackman",
 * "triangular", "flat_top"; NULL for a value that is none. */
QVX_PUBLIC const char *qvx_window_name(int32_t window);

/* The window a name stands for, in any case; the older spellings "rect",
 * "hanning", "bartlett" and "flattop" are accepted too. QVX_E_ARG (the
 * detail lists the names) for a name that is none, or a NULL argument. */
QVX_PUBLIC qvx_status qvx_window_from_name(const char *name, int32_t *window);

/* ---- Measurements (pure functions) ---------------------------------------- */

/* A record to measure: count samples in volts, dx seconds apart. Samples at
 * or beyond clip_low / clip_high sit at the converter's limits (the signal
 * left the screen there); pass -INFINITY / INFINITY when there are none. */
typedef struct qvx_waveform {
    const double *volts;
    size_t count;
    double dx;
    double clip_low;
    double clip_high;
} qvx_waveform;

typedef enum qvx_measurement {
    QVX_MEAS_FREQUENCY = 0,    /* hertz */
    QVX_MEAS_PERIOD = 1,       /* seconds */
    QVX_MEAS_PEAK_TO_PEAK = 2, /* volts: maximum - minimum */
    QVX_MEAS_AMPLITUDE = 3,    /* volts: top - base */
    QVX_MEAS_MAXIMUM = 4,      /* volts */
    QVX_MEAS_MINIMUM = 5,      /* volts */
    QVX_MEAS_MEAN = 6,         /* volts, over the whole record */
    QVX_MEAS_RMS = 7,          /* volts, over the whole record, DC included */
    QVX_MEAS_RISE_TIME = 8,    /* seconds from 10 % to 90 % of base..top, mean over rising edges */
    QVX_MEAS_FALL_TIME = 9,    /* seconds from 90 % to 10 %, mean over falling edges */
    QVX_MEAS_DUTY_CYCLE = 10   /* fraction 0..1 of each period above the middle level */
} qvx_measurement;

/* Definitions. Top and base are the levels of the record's high and low
 * states: the most frequent value (a 1/100 bin of the min..max range) in the
 * upper and lower half; for a square wave its flat levels, for a sine about
 * its peaks. The middle level is (top + base) / 2. Periods run from one
 * rising crossing of the middle level to the next (the signal must first
 * fall 10 % of top - base below the middle, so noise does not count as
 * crossings); frequency, period and duty cycle average over all complete
 * periods, each crossing placed by a straight line fitted to the samples
 * within 10 % of top - base of the middle level (between the two samples
 * beside it when fewer than three lie there), and need the
 * periods to agree within 25 % of their mean (noise crosses its middle
 * level at random intervals).
 *
 * Results: QVX_OK and *value; QVX_E_NO_PERIOD when fewer than two rising
 * crossings exist or they are not periodic (frequency, period, duty cycle); QVX_E_NO_EDGE when no
 * clean transition exists (rise and fall time: at least half of the 10 %..90 %
 * transitions must settle, three samples on each side of the middle level,
 * which noise alone does not); QVX_E_UNRESOLVED (rise and fall time) when
 * fewer than half of the clean transitions hold two samples between the
 * 10 % and 90 % levels: the edges are faster than the record resolves, and
 * *value is still written, with the bound they lie below (one sample
 * interval more than the most samples inside any of them: dx for an edge
 * within one sample interval); QVX_E_CLIPPED when a
 * sample sits at a clip limit that the measurement depends on (maximum: the
 * upper one, minimum: the lower one; peak-to-peak, amplitude, mean, RMS,
 * rise and fall time: either; frequency, period and duty cycle measure
 * crossings and accept clipping); QVX_E_ARG for a NULL pointer, no samples,
 * a sample that is not finite, a dx that is not positive and finite, or an
 * unknown measurement. */
QVX_PUBLIC qvx_status qvx_measure(const qvx_waveform *waveform, int32_t measurement, double *value);

/* The first `count` measurements (qvx_measurement order, count 1 to
 * QVX_MEAS_DUTY_CYCLE + 1) of one record at once, the record's levels
 * found once: statuses[m] is what qvx_measure gives for m, values[m] its
 * value (the bound for QVX_E_UNRESOLVED), NAN where statuses[m] is
 * another failure. QVX_OK when the record could
 * be measured (each status says the rest; no detail is kept for them);
 * QVX_E_ARG, with nothing written, for a NULL pointer, a count outside
 * that range, or a record that qvx_measure refuses whatever the
 * measurement (no samples, a sample that is not finite, a dx that is not
 * positive and finite). */
QVX_PUBLIC qvx_status qvx_measure_all(const qvx_waveform *waveform, size_t count, double *values, int32_t *statuses);

/* The waveform of a captured channel: its volts, dx, and the clip limits
 * of converter codes 0 and 255. Points into the capture (valid while it
 * lives). QVX_E_ARG for a channel that was not captured. */
QVX_PUBLIC qvx_status qvx_capture_waveform(const qvx_capture_data *capture, uint32_t channel, qvx_waveform *out);

/* qvx_measure on qvx_capture_waveform. */
QVX_PUBLIC qvx_status qvx_measure_capture(const qvx_capture_data *capture, uint32_t channel, int32_t measurement,
                                          double *value);

/* "frequency", "period", "peak_to_peak", "amplitude", "maximum", "minimum",
 * "mean", "rms", "rise_time", "fall_time", "duty_cycle"; NULL otherwise. */
QVX_PUBLIC const char *qvx_measurement_name(int32_t measurement);

/* The unit of a measurement's value: "Hz", "s", "V", or "" for the duty
 * cycle (a fraction); NULL for a value that is none. */
QVX_PUBLIC const char *qvx_measurement_unit(int32_t measurement);

/* Room that always holds qvx_format_measurement's text and its NUL. */
#define QVX_MEASUREMENT_TEXT 32

/* A measurement's result as every front end shows it, in UTF-8: the value
 * with its unit and an SI prefix ("2.06 V", "450 mV", "1.000 kHz",
 * "50.0 %"), rounded once, half away from zero, to the step the record
 * resolves and to at most four significant figures; trailing zeros within
 * that step stay (they are known). The step: volts (peak-to-peak,
 * amplitude, maximum, minimum, mean, RMS) to the power of ten at or below
 * one converter code ((clip_high - clip_low) / 255: an average of 8-bit
 * codes is not known more finely than a code); rise and fall time to the
 * power of ten at or below dx / 10; the duty cycle in percent to 0.1 %;
 * frequency and period to four figures. A NULL waveform, or infinite clip
 * limits, leave four figures alone.
 * `status` is the measurement's status: QVX_E_UNRESOLVED shows the bound
 * `value` ("< 10 ns"), QVX_E_CLIPPED "clipped", QVX_E_NO_PERIOD
 * "no period", QVX_E_NO_EDGE "no edge", any other failure "n/a" (value
 * unused). QVX_E_ARG for a NULL text, an unknown measurement, a value that
 * is not finite (or a bound not above 0) where one is shown, or a capacity
 * too small for the text (QVX_MEASUREMENT_TEXT always suffices). */
QVX_PUBLIC qvx_status qvx_format_measurement(const qvx_waveform *waveform, int32_t measurement, int32_t status,
                                             double value, char *text, size_t capacity);

/* The measurement a name of qvx_measurement_name stands for, in any case.
 * QVX_E_ARG (the detail lists the names) for a name that is none, or a
 * NULL argument. */
QVX_PUBLIC qvx_status qvx_measurement_from_name(const char *name, int32_t *measurement);

/* ---- Analysis: acquisition type, measurement window, math, statistics ----- */

/* Normal: each capture is one record. Average: each capture returns the mean
 * of the last N records (fewer right after a restart), in volts unrounded
 * (codes: the nearest code). Envelope: each capture returns, per sample, the
 * highest code of the last N records (or of every record since the restart,
 * count QVX_ACQUIRE_INFINITE) in codes and volts; the lowest through
 * qvx_capture_envelope_min. Both restart when a capture's settings differ
 * from the previous one's (any field but the sweep mode, which changes when
 * records are taken, not what they show), when the type or count changes,
 * and with qvx_restart_acquisition. */
typedef enum qvx_acquire_type {
    QVX_ACQUIRE_NORMAL = 0,
    QVX_ACQUIRE_AVERAGE = 1,
    QVX_ACQUIRE_ENVELOPE = 2
} qvx_acquire_type;

#define QVX_ACQUIRE_COUNT_MIN 2
#define QVX_ACQUIRE_COUNT_MAX 1024
#define QVX_ACQUIRE_INFINITE 0 /* an envelope without bound (not for averages) */

/* How a capture's record was made. */
typedef struct qvx_acquisition {
    int32_t type;      /* qvx_acquire_type */
    uint32_t count;    /* N the handle was set to; 0 infinite (normal: 0) */
    uint32_t acquired; /* records it holds: 1 normal, 1..N average, 1.. envelope */
    uint32_t reserved;
} qvx_acquisition;

QVX_H_STATIC_ASSERT(sizeof(qvx_acquisition) == 16, "qvx_acquisition layout");

/* Sets the acquisition type and count (2 to 1024, or QVX_ACQUIRE_INFINITE
 * with the envelope); a change restarts the accumulation. The handle starts
 * normal with a count of 16. QVX_E_ARG, nothing changed, for an unknown
 * type or a count out of range. Memory: one byte per sample and channel for
 * each of the N records held (about 20 MB at 1024). */
QVX_PUBLIC qvx_status qvx_set_acquisition(qvx_scope *scope, int32_t type, uint32_t count);
QVX_PUBLIC qvx_status qvx_get_acquisition(qvx_scope *scope, int32_t *type, uint32_t *count);

/* Forgets the records averaged or enveloped so far. */
QVX_PUBLIC qvx_status qvx_restart_acquisition(qvx_scope *scope);

/* How `capture` was made. QVX_E_ARG for a capture that is not live. */
QVX_PUBLIC qvx_status qvx_capture_acquisition(const qvx_capture_data *capture, qvx_acquisition *out);

/* The lower envelope of an envelope capture's channel: `length` volts and
 * codes, pointing into the capture (valid while it lives). QVX_E_ARG for a
 * channel not captured or a capture that is no envelope. */
QVX_PUBLIC qvx_status qvx_capture_envelope_min(const qvx_capture_data *capture, uint32_t channel, const double **volts,
                                               const uint16_t **codes);

/* What measurements take of a record: the screen (the ten divisions shown
 * around the trigger: from -trigger_position * 10 divisions to the rest of
 * the ten after it) or the whole record. */
typedef enum qvx_meas_window { QVX_MEAS_WINDOW_SCREEN = 0, QVX_MEAS_WINDOW_RECORD = 1 } qvx_meas_window;

/* The samples of a capture a window holds: first .. first + *count - 1
 * (never empty). Reads only the record's length, x0, dx and settings, so a
 * qvx_capture_data the caller filled serves too. QVX_E_ARG for a NULL
 * capture, one without samples or time axis, or an unknown window. */
QVX_PUBLIC qvx_status qvx_meas_window_range(const qvx_capture_data *capture, int32_t window, size_t *first,
                                            size_t *count);

/* qvx_capture_waveform cut to a window. */
QVX_PUBLIC qvx_status qvx_capture_window_waveform(const qvx_capture_data *capture, uint32_t channel, int32_t window,
                                                  qvx_waveform *out);

/* Math on the volts of one capture: CH1 + CH2, CH1 - CH2 (volts) or
 * CH1 * CH2 (volts squared). */
typedef enum qvx_math_op { QVX_MATH_ADD = 0, QVX_MATH_SUBTRACT = 1, QVX_MATH_MULTIPLY = 2 } qvx_math_op;

/* Writes the capture's `length` math samples to out (capacity at least
 * length; a qvx_capture_data the caller filled serves too) and, when wf is
 * not NULL, the record as a waveform over out (dx
 * of the capture; clip limits from the channels' screens: a sample where
 * either channel left the screen reads at a limit, so the measurements
 * that depend on it report QVX_E_CLIPPED). QVX_E_ARG for a capture without
 * both channels, an unknown op, or too little room. */
QVX_PUBLIC qvx_status qvx_capture_math(const qvx_capture_data *capture, int32_t op, double *out, size_t capacity,
                                       qvx_waveform *wf);

/* The sources a statistic is kept for. */
typedef enum qvx_source { QVX_SOURCE_CH1 = 0, QVX_SOURCE_CH2 = 1, QVX_SOURCE_MATH = 2 } qvx_source;

/* One measurement on one source over the captures added since a reset:
 * current is the last capture's value (NAN when it was left out, status in
 * current_status), mean, minimum, maximum and the population standard
 * deviation of the `count` values; `left_out` captures had no value (the
 * signal did not allow it: no period, clipped, ...). */
typedef struct qvx_statistic {
    double current;
    double mean;
    double minimum;
    double maximum;
    double stddev;
    uint64_t count;
    uint64_t left_out;
    int32_t current_status; /* qvx_status of the last capture's measurement */
    int32_t reserved;
} qvx_statistic;

QVX_H_STATIC_ASSERT(sizeof(qvx_statistic) == 64, "qvx_statistic layout");

typedef struct qvx_statistics qvx_statistics;

/* A statistics set (every measurement on every source), released with
 * qvx_statistics_free. QVX_E_ARG for a NULL out. */
QVX_PUBLIC qvx_status qvx_statistics_new(qvx_statistics **out);
QVX_PUBLIC void qvx_statistics_free(qvx_statistics *stats);

/* Measures `capture` over `window` on CH1 and CH2 (those captured) and, with
 * math_op 0..2, on their math (both captured; -1 for no math), and adds
 * every value. A capture whose settings (as the acquisition type compares
 * them), window, math op or acquisition type and count differ from the
 * previous one's resets the set first. Not thread-safe:
 * one thread at a time per set. QVX_E_ARG for a capture that is not live,
 * an unknown window or op. */
QVX_PUBLIC qvx_status qvx_statistics_add(qvx_statistics *stats, const qvx_capture_data *capture, int32_t window,
                                         int32_t math_op);

/* Forgets every value. */
QVX_PUBLIC qvx_status qvx_statistics_reset(qvx_statistics *stats);

/* The statistic of a measurement on a source; a source never added reads
 * count 0, left_out 0, NAN values. QVX_E_ARG for an unknown measurement or
 * source. */
QVX_PUBLIC qvx_status qvx_statistics_get(const qvx_statistics *stats, int32_t measurement, int32_t source,
                                         qvx_statistic *out);

/* A record as a logic line, for protocol decoding: out[i] becomes 1 once
 * the record reaches threshold + hysteresis / 2 and 0 once it reaches
 * threshold - hysteresis / 2, and holds between; before either, the side of
 * the threshold sample 0 lies on. A NAN threshold is the record's middle
 * level (halfway between base and top, see Definitions) and a NAN (or
 * negative) hysteresis 10 % of top - base; the values used go to
 * *threshold_used and *hysteresis_used (either may be NULL). Writes
 * waveform->count bytes of 0 and 1 to out (the caller's). QVX_E_ARG for a
 * NULL waveform or out, an infinite threshold, or a record that
 * qvx_measure refuses. */
QVX_PUBLIC qvx_status qvx_logic_levels(const qvx_waveform *waveform, double threshold, double hysteresis, uint8_t *out,
                                       double *threshold_used, double *hysteresis_used);

/* ---- Setups and references (kept in the user's state directory) ---------
 * Files live in $XDG_STATE_HOME/quarvex, or ~/.local/state/quarvex when that
 * is not set (made with mode 0700 when missing); they are written whole
 * under a temporary name and renamed, so a reader never sees half a file. */

/* Every setting a front end restores: the instrument's, the acquisition
 * type and count, the measurement window, the math (-1 off) and the probe
 * factors. */
typedef struct qvx_setup {
    qvx_settings settings;
    int32_t acquire_type;   /* qvx_acquire_type */
    uint32_t acquire_count; /* 2..1024, QVX_ACQUIRE_INFINITE */
    int32_t meas_window;    /* qvx_meas_window */
    int32_t math_op;        /* qvx_math_op, -1 when the math is off */
    double probe[2];        /* probe attenuation per channel, 1e-3 .. 1e4 */
} qvx_setup;

QVX_H_STATIC_ASSERT(sizeof(qvx_setup) == 120, "qvx_setup layout");

#define QVX_SETUP_SLOTS 10

/* Writes `setup` to slot 0..9 (file setup-N in the state directory) or,
 * with qvx_setup_write_file, to `path`. Every field is checked first
 * (settings as qvx_set_settings checks them): QVX_E_ARG with the field
 * named, nothing written. QVX_E_IO when the file cannot be written. */
QVX_PUBLIC qvx_status qvx_setup_save(uint32_t slot, const qvx_setup *setup);
QVX_PUBLIC qvx_status qvx_setup_write_file(const char *path, const qvx_setup *setup);

/* Reads slot 0..9 or a file written as above into *out. QVX_E_NO_DEVICE
 * for a slot never saved (or a file that does not exist), QVX_E_IO for a
 * file that is not a setup or holds a value out of range (the detail names
 * the line); nothing written to *out then. */
QVX_PUBLIC qvx_status qvx_setup_recall(uint32_t slot, qvx_setup *out);
QVX_PUBLIC qvx_status qvx_setup_read_file(const char *path, qvx_setup *out);

/* References 0 and 1 (REF1, REF2): a copy of one source of a capture, kept
 * in the state directory (file ref-N). Saves CH1, CH2 or, with math_op, the
 * math of `capture`. QVX_E_ARG for a source the capture does not hold, an
 * unknown op or reference; QVX_E_IO when the file cannot be written. */
QVX_PUBLIC qvx_status qvx_reference_save(uint32_t ref, const qvx_capture_data *capture, int32_t source,
                                         int32_t math_op);

/* The stored reference as a capture of its own (free it with
 * qvx_capture_free): channel 0 holds the waveform (volts as stored, codes
 * the nearest on the stored channel's scale, 0 and 255 where it left the
 * screen), its time axis and settings are the original capture's;
 * qvx_capture_waveform and the measurements take it like any capture.
 * *source receives what it was saved from. QVX_E_NO_DEVICE when the
 * reference is empty, QVX_E_IO for a file that is not a reference. */
QVX_PUBLIC qvx_status qvx_reference_load(uint32_t ref, qvx_capture_data **out, int32_t *source);

/* Empties a reference (removes its file); an empty one stays empty. */
QVX_PUBLIC qvx_status qvx_reference_clear(uint32_t ref);

#if defined(__cplusplus)
}
#endif

#undef QVX_H_STATIC_ASSERT

#endif /* QVX_H */
