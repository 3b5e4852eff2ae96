// What the instrument offers: scales, time bases, couplings, record lengths.
#include <algorithm>

#include "internal.h"
#include "units.h"

using namespace qvx::api;

namespace {

// Writes min(capacity, total) entries from at(i) and the total to *count.
template <class T, class F>
qvx_status list(T *out, std::size_t capacity, std::size_t *count, std::size_t total, F &&at)
{
    return guarded([&] {
        if (!count)
            return fail(QVX_E_ARG, "count is NULL");
        // A NULL out with capacity 0 passes, so a caller can ask for the total first and then size
        // its buffer.
        if (!out && capacity > 0)
            return fail(QVX_E_ARG, "out is NULL");
        // A short buffer is no error: with capacity 2 and total 3, two entries are written and
        // *count becomes 3.
        const std::size_t n = std::min(capacity, total);
        for (std::size_t i = 0; i < n; ++i)
            out[i] = at(i);
        *count = total;
        return ok();
    });
}

}  // namespace

extern "C" {

QVX_PUBLIC qvx_status qvx_list_volts_per_div(double *out, size_t capacity, size_t *count)
{
    return list(out, capacity, count, kVoltSteps, [](std::size_t i) { return kVoltsPerDiv[i]; });
}

QVX_PUBLIC qvx_status qvx_list_time_bases(qvx_time_base *out, size_t capacity, size_t *count)
{
    return list(out, capacity, count, kTimebases, [](std::size_t i) {
        const TimeBase &t = time_base(i);
        // Filled by position, so the order must follow the struct: the dual-channel rate comes
        // before the single-channel one.
        return qvx_time_base{t.seconds_per_div, t.rate_dual, t.rate_single};
    });
}

QVX_PUBLIC qvx_status qvx_list_couplings(int32_t *out, size_t capacity, size_t *count)
{
    // Static, so the lambda can read it without a capture. The total of 3 passed below must match
    // its length.
    static constexpr int32_t kCouplings[] = {QVX_COUPLING_AC, QVX_COUPLING_DC, QVX_COUPLING_GND};
    return list(out, capacity, count, 3, [](std::size_t i) { return kCouplings[i]; });
}

QVX_PUBLIC qvx_status qvx_list_record_lengths(uint32_t *out, size_t capacity, size_t *count)
{
    // The index is ignored because there is just one record length.
    return list(out, capacity, count, 1, [](std::size_t) { return kRecordLength; });
}

}  // extern "C"
