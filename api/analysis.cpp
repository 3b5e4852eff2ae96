// What libqvx computes over captures for every front end alike: the
// acquisition type's exports, the measurement window, math of the two
// channels and statistics of every measurement over many captures.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "capture.h"
#include "internal.h"
#include "live_set.h"
#include "scope.h"

using namespace qvx::api;

namespace {

// Selects, combines and measures captured samples, and keeps running statistics of the results.
// The exported functions check their arguments, then hand over to the helpers: window_range turns
// a window into a first index and a count, and make_math builds the math record with its clip
// limits. qvx_statistics_add joins these steps, measuring each available source over the window
// and feeding one Running per source and measurement. A statistics set is tied to the settings,
// acquisition, window and math operation of its last capture and starts over when one of them
// changes. Sets are registered on creation, and later calls look the pointer up before using it.
constexpr int kMeasurements = QVX_MEAS_DUTY_CYCLE + 1;
// Source and measurement numbers index the statistics rows directly, so both enumerations have to
// count up from 0 with these names last.
constexpr int kSources = QVX_SOURCE_MATH + 1;

// The record's own fields are all that the window and the math read, so a
// record the caller filled the same way serves as well as a capture.
qvx_status check_record(const qvx_capture_data *capture)
{
    if (!capture)
        return fail(QVX_E_ARG, "the capture is NULL");
    // The negated test also refuses a NaN step. window_range divides by dx and uses length - 1, so
    // it depends on both checks.
    if (capture->length == 0 || !(std::isfinite(capture->dx) && capture->dx > 0) || !std::isfinite(capture->x0))
        return fail(QVX_E_ARG, "the capture has no samples or no time axis");
    return QVX_OK;
}

// Required before impl is used, because a record that the caller filled has none of the extra
// fields of a Capture.
qvx_status check_live(const qvx_capture_data *capture)
{
    if (!capture)
        return fail(QVX_E_ARG, "the capture is NULL");
    if (!live_captures().contains(capture))
        return fail(QVX_E_ARG, "the capture is not one of qvx_capture's (or was freed)");
    return QVX_OK;
}

// Gives a range that lies inside the record and holds at least one sample. It relies on a nonzero
// length and a positive dx, and sets first and count only for a known window.
qvx_status window_range(const qvx_capture_data &c, std::int32_t window, std::size_t &first, std::size_t &count)
{
    if (window == QVX_MEAS_WINDOW_RECORD) {
        first = 0;
        count = c.length;
        return QVX_OK;
    }
    if (window != QVX_MEAS_WINDOW_SCREEN)
        return fail(QVX_E_ARG,
                    "measurement window " + std::to_string(window) + " is neither screen (0) nor record (1)");
    // The screen shows ten divisions with the trigger at the record's
    // pre-trigger fraction of the screen width (as the live page draws it).
    const double screen = 10 * c.settings.time_per_div;
    // Time 0 is the trigger, so the left edge is negative by the pre-trigger share: at 1 ms per
    // division and a position of 0.5 it is -5 ms.
    const double t_left = -c.settings.trigger_position * screen;
    // Samples from the left edge up to, not including, the right one.
    const double a = std::ceil((t_left - c.x0) / c.dx - 1e-9);
    // With that screen, x0 = -8 ms and dx = 0.01 ms, the edges fall at 300 and 1300, giving
    // samples 300 to 1299. The 1e-9 keeps rounding noise just above a whole number from moving an
    // edge by one sample.
    const double b = std::ceil((t_left + screen - c.x0) / c.dx - 1e-9) - 1;
    // The limits differ on purpose: a screen wholly before the record gives lo 0 and hi -1, one
    // wholly after it gives lo = length and hi = length - 1. Both come out as a count of 0, and lo
    // is not negative when it is converted to an unsigned index.
    const double lo = std::clamp(a, 0.0, double(c.length)), hi = std::clamp(b, -1.0, double(c.length) - 1);
    first = std::size_t(lo);
    count = hi >= lo ? std::size_t(hi - lo) + 1 : 0;
    if (count == 0) {  // never empty: the sample nearest the trigger
        // Time 0 lies -x0 / dx samples into the record; the clamp picks the first or last sample
        // when the trigger is outside it.
        first = std::min<std::size_t>(std::size_t(std::clamp(-c.x0 / c.dx, 0.0, double(c.length - 1))), c.length - 1);
        count = 1;
    }
    return QVX_OK;
}

// The running figures of one measurement on one source. The current value and status follow the
// latest capture, while mean, m2 and the extremes cover only the captures whose measurement
// succeeded.
struct Running {
    double current = NAN;
    std::int32_t current_status = QVX_OK;
    double mean = 0, m2 = 0, minimum = NAN, maximum = NAN;
    std::uint64_t count = 0, left_out = 0;
    bool seen = false;

    // A failed measurement blanks the current value and adds to left_out, but leaves the mean, the
    // spread and the extremes as they were.
    void add(qvx_status st, double v)
    {
        seen = true;
        current_status = st;
        if (st != QVX_OK) {
            current = NAN;
            ++left_out;
            return;
        }
        current = v;
        // Welford's update: the mean and the sum of squared deviations
        // without cancellation, whatever the mean's size against the spread.
        ++count;
        // The first factor uses the old mean and the second the new one, so the order of these
        // lines matters. For 2, 4, 6 the mean goes 2, 3, 4 and m2 goes 0, 2, 8.
        const double d = v - mean;
        mean += d / double(count);
        m2 += d * (v - mean);
        // The first value has to be taken directly: std::min(minimum, v) with a NAN minimum
        // returns the NAN, and it would stay for good.
        minimum = count == 1 ? v : std::min(minimum, v);
        maximum = count == 1 ? v : std::max(maximum, v);
    }
};

}  // namespace

// The rows are indexed by source, then measurement. The other fields are the key under which they
// were gathered, and count for nothing while keyed is false.
struct qvx_statistics {
    std::array<std::array<Running, kMeasurements>, kSources> rows{};
    bool keyed = false;
    qvx_settings settings{};
    qvx_acquisition acquisition{};
    std::int32_t window = 0, math_op = -1;

    // The old key values can stay, since they are not compared until the next add has overwritten
    // them.
    void reset()
    {
        rows = {};
        keyed = false;
    }
};

namespace {

// The set is built on first use, so it does not depend on the order in which static objects are
// initialised.
LiveSet &live_statistics()
{
    static LiveSet set;
    return set;
}

qvx_status check_stats(const qvx_statistics *s)
{
    if (!s)
        return fail(QVX_E_ARG, "the statistics set is NULL");
    if (!live_statistics().contains(s))
        return fail(QVX_E_ARG, "the statistics set is not one of qvx_statistics_new's (or was freed)");
    return QVX_OK;
}

// The math record of a capture; the clip limits say where it is unknown.
void math_record(const qvx_capture_data &c, std::int32_t op, double *out)
{
    // Both channels must be present and out must hold c.length values. The operation must be
    // checked beforehand too, because whatever is neither add nor subtract multiplies.
    const double *a = c.volts[0], *b = c.volts[1];
    for (std::size_t i = 0; i < c.length; ++i)
        out[i] = op == QVX_MATH_ADD ? a[i] + b[i] : op == QVX_MATH_SUBTRACT ? a[i] - b[i] : a[i] * b[i];
}

// Looks at the whole record, not just the measurement window. A grounded channel is exempt because
// its record is a drawn flat line, and a record without codes counts as unclipped because there is
// nothing to judge by.
bool channel_clipped(const qvx_capture_data &c, std::size_t channel)
{
    if (c.settings.channel[channel].coupling == QVX_COUPLING_GND)
        return false;
    const std::uint16_t *code = c.codes[channel];
    if (!code)
        return false;
    for (std::size_t i = 0; i < c.length; ++i)
        if (code[i] == 0 || code[i] >= 255)
            return true;
    // An envelope's lower edge may leave the screen where the upper does not.
    if (live_captures().contains(&c))
        for (std::uint16_t x : impl(c).low_code_store[channel])
            if (x == 0 || x >= 255)
                return true;
    return false;
}

// Checks the operation and both channels before it writes, so a refusal leaves out and wf
// untouched. On success wf points into out, which must live as long as wf is used.
qvx_status make_math(const qvx_capture_data &c, std::int32_t op, double *out, qvx_waveform &wf)
{
    if (op < QVX_MATH_ADD || op > QVX_MATH_MULTIPLY)
        return fail(QVX_E_ARG, "math op " + std::to_string(op) + " is none of add (0), subtract (1), multiply (2)");
    if (!c.volts[0] || !c.volts[1])
        return fail(QVX_E_ARG,
                    std::string("math needs both channels; ") + (c.volts[0] ? "CH2" : "CH1") + " was not captured");
    math_record(c, op, out);
    wf.volts = out;
    wf.count = c.length;
    wf.dx = c.dx;
    // A channel that left the screen somewhere makes the math's levels
    // unknown: limits that every sample reaches say so to the measurements.
    const bool clipped = channel_clipped(c, 0) || channel_clipped(c, 1);
    // A low limit of +infinity lies above every finite sample and a high limit of -infinity below
    // it. Unclipped channels get the opposite signs, which no finite sample reaches.
    wf.clip_low = clipped ? INFINITY : -INFINITY;
    wf.clip_high = clipped ? -INFINITY : INFINITY;
    return QVX_OK;
}

}  // namespace

extern "C" {

QVX_PUBLIC qvx_status qvx_set_acquisition(qvx_scope *scope, int32_t type, uint32_t count)
{
    return with_scope(scope, [&](qvx_scope &s) {
        // A refused type or count leaves the accumulation running as before, because the
        // accumulator checks both before it stores either.
        if (qvx_status st = s.accumulator.set(type, count); st != QVX_OK)
            return st;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_get_acquisition(qvx_scope *scope, int32_t *type, uint32_t *count)
{
    return with_scope(scope, [&](qvx_scope &s) {
        if (!type || !count)
            return fail(QVX_E_ARG, "NULL argument");
        *type = s.accumulator.type();
        *count = s.accumulator.count();
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_restart_acquisition(qvx_scope *scope)
{
    return with_scope(scope, [&](qvx_scope &s) {
        // Only the folded captures are dropped; type and count stay, and the next capture is
        // folded as the first of a new run.
        s.accumulator.restart();
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_capture_acquisition(const qvx_capture_data *capture, qvx_acquisition *out)
{
    return guarded([&] {
        if (qvx_status st = check_live(capture); st != QVX_OK)
            return st;
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        *out = impl(*capture).acquisition;
        return ok();
    });
}

// The returned pointers lead into the capture's own stores, so they are valid only as long as the
// capture exists.
QVX_PUBLIC qvx_status qvx_capture_envelope_min(const qvx_capture_data *capture, uint32_t channel, const double **volts,
                                               const uint16_t **codes)
{
    return guarded([&] {
        if (qvx_status st = check_captured_channel(capture, channel); st != QVX_OK)
            return st;
        if (!volts || !codes)
            return fail(QVX_E_ARG, "NULL argument");
        const Capture &c = impl(*capture);
        // The size test makes sure that the lower edge was really filled for this channel before
        // pointers to it are given out.
        if (c.acquisition.type != QVX_ACQUIRE_ENVELOPE || c.low_volt_store[channel].size() != c.length)
            return fail(QVX_E_ARG, "the capture is not an envelope");
        *volts = c.low_volt_store[channel].data();
        *codes = c.low_code_store[channel].data();
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_meas_window_range(const qvx_capture_data *capture, int32_t window, size_t *first,
                                            size_t *count)
{
    return guarded([&] {
        if (qvx_status st = check_record(capture); st != QVX_OK)
            return st;
        if (!first || !count)
            return fail(QVX_E_ARG, "NULL argument");
        // The range goes to locals first, so the caller's variables change only on success.
        std::size_t f = 0, n = 0;
        if (qvx_status st = window_range(*capture, window, f, n); st != QVX_OK)
            return st;
        *first = f;
        *count = n;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_capture_window_waveform(const qvx_capture_data *capture, uint32_t channel, int32_t window,
                                                  qvx_waveform *out)
{
    return guarded([&] {
        qvx_waveform w{};
        if (qvx_status st = qvx_capture_waveform(capture, channel, &w); st != QVX_OK)
            return st;
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        std::size_t first = 0, n = 0;
        if (qvx_status st = window_range(*capture, window, first, n); st != QVX_OK)
            return st;
        // Moving the pointer and cutting the count narrows the view without copying: a range of
        // 1000 samples from index 300 becomes w.volts[0] to w.volts[999].
        w.volts += first;
        w.count = n;
        *out = w;
        return ok();
    });
}

// Computes the whole record whatever window is measured later. The waveform is optional, and its
// samples are the caller's out buffer.
QVX_PUBLIC qvx_status qvx_capture_math(const qvx_capture_data *capture, int32_t op, double *out, size_t capacity,
                                       qvx_waveform *wf)
{
    return guarded([&] {
        if (qvx_status st = check_record(capture); st != QVX_OK)
            return st;
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        if (capacity < capture->length)
            return fail(QVX_E_ARG, "out holds " + std::to_string(capacity) + " samples, the capture " +
                                       std::to_string(capture->length));
        qvx_waveform w{};
        if (qvx_status st = make_math(*capture, op, out, w); st != QVX_OK)
            return st;
        if (wf)
            *wf = w;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_statistics_new(qvx_statistics **out)
{
    return guarded([&] {
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        auto *s = new qvx_statistics;
        // Registration has to precede the hand-over, since the other calls refuse a set that is
        // not in the register.
        live_statistics().add(s);
        *out = s;
        return ok();
    });
}

QVX_PUBLIC void qvx_statistics_free(qvx_statistics *stats)
{
    // The delete depends on remove reporting success, so NULL and pointers that are not registered
    // are ignored.
    if (stats && live_statistics().remove(stats))
        delete stats;
}

QVX_PUBLIC qvx_status qvx_statistics_reset(qvx_statistics *stats)
{
    return guarded([&] {
        if (qvx_status st = check_stats(stats); st != QVX_OK)
            return st;
        stats->reset();
        return ok();
    });
}

// Set, capture, window and operation are all checked before the rows are touched, so a bad
// argument neither resets the statistics nor counts as a failed measurement.
QVX_PUBLIC qvx_status qvx_statistics_add(qvx_statistics *stats, const qvx_capture_data *capture, int32_t window,
                                         int32_t math_op)
{
    return guarded([&] {
        if (qvx_status st = check_stats(stats); st != QVX_OK)
            return st;
        if (qvx_status st = check_live(capture); st != QVX_OK)
            return st;
        std::size_t first = 0, n = 0;
        if (qvx_status st = window_range(*capture, window, first, n); st != QVX_OK)
            return st;
        if (math_op < -1 || math_op > QVX_MATH_MULTIPLY)
            return fail(QVX_E_ARG, "math op " + std::to_string(math_op) + " is none of -1 (none), 0..2");
        const qvx_acquisition acq = impl(*capture).acquisition;
        qvx_statistics &s = *stats;
        // The number of captures acquired is left out of the comparison on purpose. It climbs 1,
        // 2, 3 and so on while an average fills, and comparing it would reset the rows on each
        // capture.
        if (s.keyed && !(same_settings(s.settings, capture->settings) && s.window == window && s.math_op == math_op &&
                         s.acquisition.type == acq.type && s.acquisition.count == acq.count))
            s.reset();
        s.keyed = true;
        s.settings = capture->settings;
        s.acquisition = acq;
        s.window = window;
        s.math_op = math_op;

        std::vector<double> math;
        for (int source = 0; source < kSources; ++source) {
            qvx_waveform w{};
            if (source == QVX_SOURCE_MATH) {
                // A source that is not available is skipped without an add, so its rows gain
                // neither a count nor a left_out.
                if (math_op < 0 || !capture->volts[0] || !capture->volts[1])
                    continue;
                // Math is made for the full record, so that the same first index fits it and the
                // channels when the window is applied below.
                math.resize(capture->length);
                if (qvx_status st = make_math(*capture, math_op, math.data(), w); st != QVX_OK)
                    return st;
            } else {
                if (!capture->volts[source])
                    continue;
                if (qvx_status st = qvx_capture_waveform(capture, std::uint32_t(source), &w); st != QVX_OK)
                    return st;
            }
            w.volts += first;
            w.count = n;
            double values[kMeasurements];
            std::int32_t statuses[kMeasurements];
            // If the call fails as a whole, each row of this source is given an error, which shows
            // up as one more left_out and a NAN current value.
            if (qvx_measure_all(&w, kMeasurements, values, statuses) != QVX_OK) {
                for (int m = 0; m < kMeasurements; ++m)
                    statuses[m] = QVX_E_ARG;
            }
            for (int m = 0; m < kMeasurements; ++m)
                s.rows[std::size_t(source)][std::size_t(m)].add(qvx_status(statuses[m]), values[m]);
        }
        return ok();
    });
}

// The key is not checked here: the figures belong to whatever settings the latest add was made
// with.
QVX_PUBLIC qvx_status qvx_statistics_get(const qvx_statistics *stats, int32_t measurement, int32_t source,
                                         qvx_statistic *out)
{
    return guarded([&] {
        if (qvx_status st = check_stats(stats); st != QVX_OK)
            return st;
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        if (measurement < 0 || measurement >= kMeasurements)
            return fail(QVX_E_ARG, "measurement " + std::to_string(measurement) + " is unknown");
        if (source < 0 || source >= kSources)
            return fail(QVX_E_ARG, "source " + std::to_string(source) + " is none of CH1 (0), CH2 (1), math (2)");
        const Running &r = stats->rows[std::size_t(source)][std::size_t(measurement)];
        qvx_statistic o{};
        o.current = r.current;
        // A row that was never fed reads as OK, so a caller recognises it by count and left_out
        // both being 0.
        o.current_status = r.seen ? r.current_status : QVX_OK;
        o.count = r.count;
        o.left_out = r.left_out;
        // Running starts its mean at 0, which would pass for a real result; NAN marks that no
        // measurement has succeeded yet.
        o.mean = r.count ? r.mean : NAN;
        o.minimum = r.count ? r.minimum : NAN;
        o.maximum = r.count ? r.maximum : NAN;
        // Divides by the count, not the count less one. For 2, 4, 6 that is the root of 8 / 3,
        // about 1.63, and a single value gives 0.
        o.stddev = r.count ? std::sqrt(std::max(0.0, r.m2 / double(r.count))) : NAN;
        *out = o;
        return ok();
    });
}

}  // extern "C"
