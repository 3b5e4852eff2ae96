// Measurements on a record in volts: levels from one pass over the samples,
// timing from interpolated crossings of the middle and the 10 %/90 % levels.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "internal.h"

using namespace qvx::api;

namespace {

constexpr int kBins = 100;
// A state level must hold this share of all samples to count as flat;
// otherwise the extreme value stands for it (sines, triangles).
constexpr double kFlatShare = 0.05;
// The signal must move this share of top - base past the middle level
// before a crossing counts again, so that noise does not add crossings.
constexpr double kHysteresis = 0.1;
// Every period must lie within this share of the mean period.
constexpr double kPeriodSpread = 0.25;

struct Levels {
    double minimum = 0, maximum = 0;
    double top = 0, base = 0;
    bool clipped_low = false, clipped_high = false;
};

Levels levels_of(const qvx_waveform &w)
{
    Levels l;
    const double *v = w.volts;
    const std::size_t n = w.count;
    auto [lo, hi] = std::minmax_element(v, v + n);
    l.minimum = *lo;
    l.maximum = *hi;
    l.clipped_low = l.minimum <= w.clip_low;
    l.clipped_high = l.maximum >= w.clip_high;
    const double range = l.maximum - l.minimum;
    if (!(range > 0)) {
        l.top = l.base = l.maximum;
        return l;
    }
    std::array<std::size_t, kBins> count{};
    std::array<double, kBins> sum{};
    const double scale = kBins / range;
    for (std::size_t i = 0; i < n; ++i) {
        // Clamped as a double: a range too wide for doubles gives no number.
        const double x = (v[i] - l.minimum) * scale;
        const int b = x >= 0 ? int(std::min(x, double(kBins - 1))) : 0;
        ++count[std::size_t(b)];
        sum[std::size_t(b)] += v[i];
    }
    // The fullest bin of each half, the one nearest the extreme on a tie.
    int top = kBins - 1, base = 0;
    for (int b = kBins - 1; b >= kBins / 2; --b)
        if (count[std::size_t(b)] > count[std::size_t(top)])
            top = b;
    for (int b = 0; b < kBins / 2; ++b)
        if (count[std::size_t(b)] > count[std::size_t(base)])
            base = b;
    const double flat = kFlatShare * double(n);
    l.top =
        double(count[std::size_t(top)]) >= flat ? sum[std::size_t(top)] / double(count[std::size_t(top)]) : l.maximum;
    l.base = double(count[std::size_t(base)]) >= flat ? sum[std::size_t(base)] / double(count[std::size_t(base)])
                                                      : l.minimum;
    return l;
}

// Time (in samples) where the record crosses `level` between samples i - 1 and i.
double crossing(const double *v, std::size_t i, double level)
{
    const double a = v[i - 1], b = v[i];
    return double(i - 1) + (b == a ? 0.0 : (level - a) / (b - a));
}

// The time (in samples) where a straight line fitted to the samples around
// the crossing between i - 1 and i meets `level`: the run of samples within
// `reach` of the level on both sides. Two neighbouring samples place a
// crossing only as finely as the converter's codes allow (a slow edge steps
// through a code every few dozen samples, and noise moves the step), so the
// fit over the whole run measures periods several times more finely. A run
// of fewer than three samples (a fast edge), or a fit that does not rise
// (fall) through the run, keeps the neighbours' crossing.
double fitted_crossing(const qvx_waveform &w, std::size_t i, double level, double reach, bool rising)
{
    const double *v = w.volts;
    auto near = [&](double x) { return std::fabs(x - level) <= reach; };
    std::size_t first = i, last = i - 1;  // the run: first..last, empty for now
    while (first > 0 && near(v[first - 1]))
        --first;
    while (last + 1 < w.count && near(v[last + 1]))
        ++last;
    const double two_point = crossing(v, i, level);
    if (last < first + 2)
        return two_point;
    // Least squares in time relative to i, so the sums keep their precision.
    double n = 0, st = 0, sv = 0, stt = 0, stv = 0;
    for (std::size_t j = first; j <= last; ++j) {
        const double t = double(j) - double(i), x = v[j] - level;
        n += 1;
        st += t;
        sv += x;
        stt += t * t;
        stv += t * x;
    }
    const double det = n * stt - st * st;
    const double slope = (n * stv - st * sv) / det;
    if (!(det > 0) || !(rising ? slope > 0 : slope < 0))
        return two_point;
    const double at = double(i) - (sv - slope * st) / n / slope;
    return at >= double(first) - 1 && at <= double(last) + 1 ? at : two_point;
}

// Crossings of `level` in one direction, counted again only after the
// record has been `band` beyond the level on the other side; each placed by
// a line through the samples within `band` of the level.
std::vector<double> crossings(const qvx_waveform &w, double level, double band, bool rising)
{
    std::vector<double> t;
    const double *v = w.volts;
    auto before = [&](double x) { return rising ? x < level - band : x > level + band; };
    bool armed = before(v[0]);
    for (std::size_t i = 1; i < w.count; ++i) {
        if (before(v[i]))
            armed = true;
        const bool crossed = rising ? (v[i - 1] < level && v[i] >= level) : (v[i - 1] > level && v[i] <= level);
        if (armed && crossed) {
            t.push_back(fitted_crossing(w, i, level, band, rising));
            armed = false;
        }
    }
    return t;
}

// Samples on each side of a transition that must lie on that side of the
// middle level: the transition joins two levels, not two noise spikes.
constexpr std::size_t kSettledSamples = 3;

// Samples an edge needs between its 10 % and 90 % levels for the
// interpolated crossings to time it; with fewer, the edge is only known to
// be shorter than the samples around it.
constexpr std::size_t kResolvedSamples = 2;

struct Transitions {
    double mean = 0;              // mean duration (samples) of the clean transitions
    std::size_t clean = 0;        // clean transitions
    std::size_t resolved = 0;     // of them, with kResolvedSamples inside
    std::size_t most_inside = 0;  // the most samples inside any clean one
};

// The clean transitions from `from` to `to`: each from the last crossing of
// `from` to the crossing of `to`, counted only for edges that start beyond
// `from`. A transition is clean when the samples before it and after it
// stay on their side of the middle level; false unless at least half the
// transitions are clean (noise alone jumps between the levels without
// settling on either).
bool transition_time(const qvx_waveform &w, double from, double to, Transitions &out)
{
    const double *v = w.volts;
    const std::size_t n = w.count;
    const bool rising = to > from;
    const double middle = (from + to) / 2;
    auto beyond_start = [&](double x) { return rising ? x < from : x > from; };
    auto crosses = [&](double a, double b, double level) {
        return rising ? (a < level && b >= level) : (a > level && b <= level);
    };
    auto on_start_side = [&](std::size_t a, std::size_t b) {
        for (std::size_t k = a; k < b; ++k)
            if (rising ? v[k] >= middle : v[k] <= middle)
                return false;
        return true;
    };
    auto on_end_side = [&](std::size_t a, std::size_t b) {
        for (std::size_t k = a; k < b; ++k)
            if (rising ? v[k] < middle : v[k] > middle)
                return false;
        return true;
    };
    bool armed = beyond_start(v[0]);
    double start = NAN, total = 0;
    std::size_t start_at = 0, edges = 0;
    Transitions t;
    for (std::size_t i = 1; i < n; ++i) {
        if (beyond_start(v[i]))
            armed = true;
        if (!armed)
            continue;
        if (crosses(v[i - 1], v[i], from)) {
            start = crossing(v, i, from);
            start_at = i;
        }
        if (!std::isnan(start) && crosses(v[i - 1], v[i], to)) {
            ++edges;
            const std::size_t before = start_at > kSettledSamples ? start_at - kSettledSamples : 0;
            if (on_start_side(before, start_at) && on_end_side(i, std::min(n, i + kSettledSamples))) {
                total += crossing(v, i, to) - start;
                ++t.clean;
                const std::size_t inside = i - start_at;  // samples start_at..i-1 lie between the levels
                t.resolved += inside >= kResolvedSamples ? 1 : 0;
                t.most_inside = std::max(t.most_inside, inside);
            }
            armed = false;
            start = NAN;
        }
    }
    if (t.clean == 0 || 2 * t.clean < edges)
        return false;
    t.mean = total / double(t.clean);
    out = t;
    return true;
}

// One row per qvx_measurement, in its order: the name every front end
// accepts and the unit of the value ("" for the duty cycle, a fraction).
struct MeasurementRow {
    qvx_measurement value;
    const char *name;
    const char *unit;
};
constexpr MeasurementRow kMeasurementRows[] = {
    {QVX_MEAS_FREQUENCY, "frequency", "Hz"},
    {QVX_MEAS_PERIOD, "period", "s"},
    {QVX_MEAS_PEAK_TO_PEAK, "peak_to_peak", "V"},
    {QVX_MEAS_AMPLITUDE, "amplitude", "V"},
    {QVX_MEAS_MAXIMUM, "maximum", "V"},
    {QVX_MEAS_MINIMUM, "minimum", "V"},
    {QVX_MEAS_MEAN, "mean", "V"},
    {QVX_MEAS_RMS, "rms", "V"},
    {QVX_MEAS_RISE_TIME, "rise_time", "s"},
    {QVX_MEAS_FALL_TIME, "fall_time", "s"},
    {QVX_MEAS_DUTY_CYCLE, "duty_cycle", ""},
};
constexpr int kMeasurements = int(sizeof kMeasurementRows / sizeof kMeasurementRows[0]);
static_assert(kMeasurements == QVX_MEAS_DUTY_CYCLE + 1, "one row per qvx_measurement");
static_assert(
    [] {
        for (int i = 0; i < kMeasurements; ++i)
            if (kMeasurementRows[i].value != qvx_measurement(i))
                return false;
        return true;
    }(),
    "rows in qvx_measurement order");

qvx_status clipped(const char *what)
{
    return fail(QVX_E_CLIPPED, std::string("the signal leaves the screen, so its ") + what +
                                   " is unknown; choose a larger scale or move the offset");
}

qvx_status measure(const qvx_waveform &w, const Levels &l, int m, double &value)
{
    const bool either = l.clipped_low || l.clipped_high;
    const double *v = w.volts;
    const std::size_t n = w.count;
    switch (m) {
    case QVX_MEAS_MAXIMUM:
        if (l.clipped_high)
            return clipped("maximum");
        value = l.maximum;
        return QVX_OK;
    case QVX_MEAS_MINIMUM:
        if (l.clipped_low)
            return clipped("minimum");
        value = l.minimum;
        return QVX_OK;
    case QVX_MEAS_PEAK_TO_PEAK:
        if (either)
            return clipped("peak-to-peak value");
        value = l.maximum - l.minimum;
        return QVX_OK;
    case QVX_MEAS_AMPLITUDE:
        if (either)
            return clipped("amplitude");
        value = l.top - l.base;
        return QVX_OK;
    case QVX_MEAS_MEAN:
    case QVX_MEAS_RMS: {
        if (either)
            return clipped(m == QVX_MEAS_MEAN ? "mean" : "RMS value");
        double s = 0, s2 = 0;
        for (std::size_t i = 0; i < n; ++i) {
            s += v[i];
            s2 += v[i] * v[i];
        }
        value = m == QVX_MEAS_MEAN ? s / double(n) : std::sqrt(s2 / double(n));
        return QVX_OK;
    }
    case QVX_MEAS_RISE_TIME:
    case QVX_MEAS_FALL_TIME: {
        if (either)
            return clipped(m == QVX_MEAS_RISE_TIME ? "rise time" : "fall time");
        const double span = l.top - l.base;
        const double lo = l.base + 0.1 * span, hi = l.base + 0.9 * span;
        Transitions t;
        const bool found =
            span > 0 && (m == QVX_MEAS_RISE_TIME ? transition_time(w, lo, hi, t) : transition_time(w, hi, lo, t));
        const char *edge = m == QVX_MEAS_RISE_TIME ? "rising" : "falling";
        if (!found)
            return fail(QVX_E_NO_EDGE, std::string("the record holds no complete ") + edge +
                                           " edge from 10 % to 90 % that settles on both levels");
        if (2 * t.resolved < t.clean) {
            // Every edge is shorter than the samples around its levels.
            value = double(t.most_inside + 1) * w.dx;
            char bound[QVX_MEASUREMENT_TEXT], step[QVX_MEASUREMENT_TEXT];
            qvx_format_measurement(&w, m, QVX_E_UNRESOLVED, value, bound, sizeof bound);
            qvx_format_measurement(nullptr, QVX_MEAS_PERIOD, QVX_OK, w.dx, step, sizeof step);
            return fail(QVX_E_UNRESOLVED, std::string("the ") + edge + " edges are faster than the record resolves (" +
                                              bound + "; a sample every " + step +
                                              "): choose a faster time base to measure them");
        }
        value = t.mean * w.dx;
        return QVX_OK;
    }
    case QVX_MEAS_FREQUENCY:
    case QVX_MEAS_PERIOD:
    case QVX_MEAS_DUTY_CYCLE: {
        const double span = l.top - l.base;
        const double mid = (l.top + l.base) / 2, band = kHysteresis * span;
        const std::vector<double> up = span > 0 ? crossings(w, mid, band, true) : std::vector<double>{};
        if (up.size() < 2)
            return fail(QVX_E_NO_PERIOD, "the record holds less than one full period");
        // Noise crosses its middle level too, at random intervals: only
        // periods that agree make a periodic signal.
        const double mean_period = (up.back() - up.front()) / double(up.size() - 1);
        for (std::size_t j = 0; j + 1 < up.size(); ++j)
            if (std::fabs(up[j + 1] - up[j] - mean_period) > kPeriodSpread * mean_period)
                return fail(QVX_E_NO_PERIOD, "the record's crossings are not periodic");
        if (m != QVX_MEAS_DUTY_CYCLE) {
            const double period = mean_period * w.dx;
            value = m == QVX_MEAS_PERIOD ? period : 1.0 / period;
            return QVX_OK;
        }
        const std::vector<double> down = crossings(w, mid, band, false);
        double high = 0, total = 0;
        std::size_t k = 0;
        for (std::size_t j = 0; j + 1 < up.size(); ++j) {
            while (k < down.size() && down[k] <= up[j])
                ++k;
            if (k < down.size() && down[k] < up[j + 1]) {
                high += down[k] - up[j];
                total += up[j + 1] - up[j];
            }
        }
        if (!(total > 0))
            return fail(QVX_E_NO_PERIOD, "the record holds no complete high and low phase");
        value = high / total;
        return QVX_OK;
    }
    default: return fail(QVX_E_ARG, "measurement " + std::to_string(m) + " is unknown");
    }
}

// What every measurement needs of a record: samples, all finite, and a
// sample interval.
qvx_status check_record(const qvx_waveform &w)
{
    if (!w.volts || w.count == 0)
        return fail(QVX_E_ARG, "the waveform has no samples");
    for (std::size_t i = 0; i < w.count; ++i)
        if (!std::isfinite(w.volts[i]))
            return fail(QVX_E_ARG, "sample " + std::to_string(i) + " is not a finite number");
    // Every measurement takes the record as sampled in time, levels too.
    if (!(std::isfinite(w.dx) && w.dx > 0))
        return fail(QVX_E_ARG, "dx must be a positive number of seconds");
    return QVX_OK;
}

// One measurement of a checked record with its levels; a value too large
// for doubles is no number.
qvx_status measure_value(const qvx_waveform &w, const Levels &l, int m, double &value)
{
    if (qvx_status st = measure(w, l, m, value); st != QVX_OK)
        return st;  // QVX_E_UNRESOLVED: value holds the bound
    if (!std::isfinite(value))
        return fail(QVX_E_ARG, "the samples are too large to measure");
    return QVX_OK;
}

}  // namespace

extern "C" {

QVX_PUBLIC qvx_status qvx_measure(const qvx_waveform *waveform, int32_t measurement, double *value)
{
    return guarded([&] {
        if (!waveform || !value)
            return fail(QVX_E_ARG, "NULL argument");
        if (measurement < 0 || measurement >= kMeasurements)
            return fail(QVX_E_ARG, "measurement " + std::to_string(measurement) + " is unknown");
        if (qvx_status st = check_record(*waveform); st != QVX_OK)
            return st;
        double v = 0;
        const qvx_status st = measure_value(*waveform, levels_of(*waveform), measurement, v);
        if (st == QVX_OK || st == QVX_E_UNRESOLVED)
            *value = v;
        return st == QVX_OK ? ok() : st;
    });
}

QVX_PUBLIC qvx_status qvx_measure_all(const qvx_waveform *waveform, size_t count, double *values, int32_t *statuses)
{
    return guarded([&] {
        if (!waveform || !values || !statuses)
            return fail(QVX_E_ARG, "NULL argument");
        if (count == 0 || count > std::size_t(kMeasurements))
            return fail(QVX_E_ARG, "count " + std::to_string(count) + " is not 1 to " + std::to_string(kMeasurements));
        if (qvx_status st = check_record(*waveform); st != QVX_OK)
            return st;
        const Levels l = levels_of(*waveform);
        for (std::size_t m = 0; m < count; ++m) {
            double v = 0;
            statuses[m] = measure_value(*waveform, l, int(m), v);
            values[m] = statuses[m] == QVX_OK || statuses[m] == QVX_E_UNRESOLVED ? v : NAN;
        }
        return ok();
    });
}

QVX_PUBLIC const char *qvx_measurement_name(int32_t measurement)
{
    return measurement >= 0 && measurement < kMeasurements ? kMeasurementRows[measurement].name : nullptr;
}

QVX_PUBLIC const char *qvx_measurement_unit(int32_t measurement)
{
    return measurement >= 0 && measurement < kMeasurements ? kMeasurementRows[measurement].unit : nullptr;
}

QVX_PUBLIC qvx_status qvx_measurement_from_name(const char *name, int32_t *measurement)
{
    return guarded([&] { return find_named(kMeasurementRows, name, "measurement", measurement); });
}

}  // extern "C"

QVX_PUBLIC qvx_status qvx_logic_levels(const qvx_waveform *waveform, double threshold, double hysteresis, uint8_t *out,
                                       double *threshold_used, double *hysteresis_used)
{
    return guarded([&] {
        if (!waveform || !out)
            return fail(QVX_E_ARG, "NULL argument");
        if (std::isinf(threshold))
            return fail(QVX_E_ARG, "the threshold is not a finite number of volts");
        if (qvx_status st = check_record(*waveform); st != QVX_OK)
            return st;
        if (std::isnan(threshold) || !(hysteresis >= 0)) {
            const Levels l = levels_of(*waveform);
            if (std::isnan(threshold))
                threshold = (l.top + l.base) / 2;
            if (!(hysteresis >= 0))
                hysteresis = kHysteresis * (l.top - l.base);
        }
        const double high = threshold + hysteresis / 2, low = threshold - hysteresis / 2;
        const double *v = waveform->volts;
        std::uint8_t state = v[0] >= threshold ? 1 : 0;
        for (std::size_t i = 0; i < waveform->count; ++i) {
            if (v[i] >= high && hysteresis > 0)
                state = 1;
            else if (v[i] <= low && hysteresis > 0)
                state = 0;
            else if (hysteresis == 0)
                state = v[i] >= threshold ? 1 : 0;
            out[i] = state;
        }
        if (threshold_used)
            *threshold_used = threshold;
        if (hysteresis_used)
            *hysteresis_used = hysteresis;
        return ok();
    });
}
