// The spectrum of a captured channel through the driver's transform, in
// volts or dBV, with the strongest component read between the bins, and
// the names of the windows.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture.h"
#include "internal.h"
#include "live_set.h"
#include "quarvex.h"
#include "tone.h"
#include "units.h"
#include "spectrum_windows.h"

using namespace qvx::api;

namespace {

constexpr std::uint32_t kMaxSpectrumPoints = 4096;  // dsoFFTGetSamples pairs with dsoFFT up to here
constexpr std::size_t kBlockRoom = 8192;
// A component smaller than this share of a converter code is not told from
// the converter's rounding: the record counts as flat.
constexpr double kSmallestTone = 0.25;

// Seconds between the samples of the block that dsoFFTGetSamples makes of a
// 10240-sample record for `points` bins: means of q samples below 4096
// block samples, every 2.5th sample at 4096, every 1.25th above.
double block_interval(std::uint32_t points, double dx)
{
    const std::uint32_t m = 2 * points;
    if (m < 4096)
        return dx * double(kRecordLength / m);
    return dx * (m == 4096 ? 2.5 : 1.25);
}

qvx_status check_points(std::uint32_t points)
{
    if (points < 2 || points > kMaxSpectrumPoints || (points & (points - 1)) != 0)
        return fail(QVX_E_ARG, "points " + std::to_string(points) + " is not a power of two from 2 to 4096");
    return QVX_OK;
}

// The block the transform takes and its amplitudes (peak volts per bin).
struct Transformed {
    std::vector<std::uint16_t> block;
    std::vector<double> amplitudes;
    double bin_hz = 0;
};

qvx_status transform(const qvx_capture_data *capture, std::uint32_t channel, std::int32_t window, std::uint32_t points,
                     Transformed &out)
{
    if (qvx_status st = check_captured_channel(capture, channel); st != QVX_OK)
        return st;
    if (!window_row(window))
        return fail(QVX_E_ARG, "window " + std::to_string(window) + " is none of 0 (rectangular) to 5 (flat top)");
    if (qvx_status st = check_points(points); st != QVX_OK)
        return st;
    const Capture &c = impl(*capture);
    out.block.assign(kBlockRoom, 0);
    out.amplitudes.assign(points, 0.0);
    if (!dsoFFTGetSamples(c.code_store[channel].data(), points, out.block.data()))
        return fail(QVX_E_INTERNAL, "dsoFFTGetSamples refused " + std::to_string(points) + " points");
    const FftSettings fs{0, std::uint16_t(window), std::uint16_t(points), 0, c.settings.channel[channel].volts_per_div};
    // The channel's screen position names its 0 V code (255 - position).
    if (!dsoFFT(&fs, out.block.data(), c.position[channel], out.amplitudes.data()))
        return fail(QVX_E_INTERNAL, "dsoFFT refused the block");
    // n bins of a 2n-sample transform span 0 to half the block's rate.
    out.bin_hz = 1.0 / (2.0 * points * block_interval(points, c.dx));
    return QVX_OK;
}

double dbv_of_rms(double volts)
{
    return volts > 0 ? std::max(20 * std::log10(volts), QVX_SPECTRUM_FLOOR_DBV) : QVX_SPECTRUM_FLOOR_DBV;
}

// The strongest component beyond the window's DC lobe, found in the bins
// and read between them from the whole record: its 10240 samples (rather
// than the block's rounded means or picked samples) hold the sine's phase
// most exactly, and no averaging has damped its level.
void find_peak(const qvx_capture_data &capture, std::uint32_t channel, const Transformed &t, const WindowRow &row,
               qvx_spectrum_info &info)
{
    const std::size_t points = t.amplitudes.size();
    std::size_t peak = 0;
    for (std::size_t k = row.lobe_bins; k < points; ++k)
        if (peak == 0 || t.amplitudes[k] > t.amplitudes[peak])
            peak = k;
    const std::span<const double> record(capture.volts[channel], capture.length);
    Tone tone;
    if (peak != 0)
        tone = refine_tone(record, capture.dx, double(peak) * t.bin_hz);
    // Within the DC lobe the bins show the tone merged with DC (a 1 kHz sine
    // at 200 us/div lies two bins up, inside the flat top's five): the
    // fit looks there too, and the stronger sinusoid is the peak.
    const double record_bin_hz = 1.0 / (double(capture.length) * capture.dx);
    const double lobe = double(row.lobe_bins) * t.bin_hz / record_bin_hz;
    if (lobe > 1) {
        const Tone low = strongest_low_tone(record, capture.dx, lobe);
        if (low.amplitude > tone.amplitude)
            tone = low;
    }
    const double volts_per_code = capture.settings.channel[channel].volts_per_div / kCodesPerDiv;
    if (!(tone.amplitude >= kSmallestTone * volts_per_code))
        return;
    // Less than one period in the record: the offset and the sinusoid trade
    // off, so neither its level nor its frequency can be trusted.
    if (tone.frequency < record_bin_hz) {
        info.peak_found = QVX_PEAK_UNRESOLVED;
        return;
    }
    info.peak_found = QVX_PEAK_FOUND;
    info.peak_bin = std::uint32_t(std::min<long>(std::lround(tone.frequency / t.bin_hz), long(points) - 1));
    info.peak_hz = tone.frequency;
    info.peak_dbv = dbv_of_rms(tone.amplitude / std::sqrt(2.0));
}

}  // namespace

extern "C" {

QVX_PUBLIC qvx_status qvx_spectrum(const qvx_capture_data *capture, uint32_t channel, int32_t window, uint32_t points,
                                   double *amplitudes, double *bin_hz)
{
    return guarded([&] {
        if (qvx_status st = check_captured_channel(capture, channel); st != QVX_OK)
            return st;
        if (!amplitudes || !bin_hz)
            return fail(QVX_E_ARG, "amplitudes or bin_hz is NULL");
        Transformed t;
        if (qvx_status st = transform(capture, channel, window, points, t); st != QVX_OK)
            return st;
        std::copy(t.amplitudes.begin(), t.amplitudes.end(), amplitudes);
        *bin_hz = t.bin_hz;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_spectrum_dbv(const qvx_capture_data *capture, uint32_t channel, int32_t window,
                                       uint32_t points, double *dbv, qvx_spectrum_info *info)
{
    return guarded([&] {
        if (qvx_status st = check_captured_channel(capture, channel); st != QVX_OK)
            return st;
        if (!info)
            return fail(QVX_E_ARG, "info is NULL");
        Transformed t;
        if (qvx_status st = transform(capture, channel, window, points, t); st != QVX_OK)
            return st;
        const WindowRow &row = *window_row(window);
        qvx_spectrum_info result{};
        result.bin_hz = t.bin_hz;
        result.rbw_hz = t.bin_hz * row.noise_bandwidth;
        result.peak_dbv = QVX_SPECTRUM_FLOOR_DBV;
        find_peak(*capture, channel, t, row, result);
        if (dbv) {
            // Bin 0 holds twice the mean: its level is the mean's.
            dbv[0] = dbv_of_rms(t.amplitudes[0] / 2);
            for (std::size_t k = 1; k < t.amplitudes.size(); ++k)
                dbv[k] = dbv_of_rms(t.amplitudes[k] / std::sqrt(2.0));
        }
        *info = result;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_spectrum_bin_hz(const qvx_capture_data *capture, uint32_t points, double *bin_hz)
{
    return guarded([&] {
        if (!capture || !live_captures().contains(capture))
            return fail(QVX_E_ARG, "the capture is not one of qvx_capture's (or was freed)");
        if (!bin_hz)
            return fail(QVX_E_ARG, "bin_hz is NULL");
        if (qvx_status st = check_points(points); st != QVX_OK)
            return st;
        *bin_hz = 1.0 / (2.0 * points * block_interval(points, capture->dx));
        return ok();
    });
}

QVX_PUBLIC const char *qvx_window_name(int32_t window)
{
    const WindowRow *row = window_row(window);
    return row ? row->name : nullptr;
}

QVX_PUBLIC qvx_status qvx_window_from_name(const char *name, int32_t *window)
{
    return guarded([&] { return find_named(kWindows, name, "window", window); });
}

}  // extern "C"
