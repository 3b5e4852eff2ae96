/*
 * Writes captures and scope state in the forms the server sends: two binary layouts with a fixed
 * header, and JSON texts. encode_frame() reduces a record to a minimum and maximum per screen
 * column and adds the measurements, while encode_record() carries every sample as one byte. The
 * JSON functions join their text by hand and pass measured values through number(), so that a
 * value that is not finite becomes null. No function here keeps state of its own between calls.
 */
#include "frame_codec.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "control.h"

namespace qvx::serve {

namespace {

constexpr double kCodesPerDiv = QVX_CODES_PER_DIV;
// The largest code, 255, becomes 65280, which still fits 16 bits; the factor leaves room for
// interpolated values between two codes.
constexpr double kUnitsPerCode = 256;  // the trace's 16-bit units per converter code
// Two channel blocks of 64 bytes from 96 on end at 224, where the measurements begin; moving one
// constant means moving the other.
constexpr std::size_t kChannelBlock = 96, kChannelBytes = 64;
static_assert(kMeasurements == QVX_MEAS_DUTY_CYCLE + 1, "the frame carries every measurement");
// Each measurement takes 16 bytes: an 8-byte value, a 4-byte status and 4 bytes that stay zero.
constexpr std::size_t kMeasureBlock = 224, kMeasureBytes = 16 * kMeasurements;
// The texts follow the numbers of both channels, first all of CH1's and then all of CH2's, in
// slots of equal size.
constexpr std::size_t kTextBlock = kMeasureBlock + 2 * kMeasureBytes, kTextBytes = QVX_MEASUREMENT_TEXT;
static_assert(kTextBlock + 2 * kMeasurements * kTextBytes == kFrameHeaderBytes, "the texts end the header");

// Puts values at fixed byte offsets of a string that the caller has already sized; each offset
// plus the value's size must lie inside it.
class Writer {
public:
    explicit Writer(std::string &out) : out_(out) {}
    // The type of the argument decides how many bytes are written, which is why callers cast flags
    // and sizes to the width of their field. Copying bytes also allows offsets that are not
    // aligned for the type.
    template <class T>
    void at(std::size_t offset, T value)
    {
        static_assert(std::is_trivially_copyable_v<T>);
        std::memcpy(out_.data() + offset, &value, sizeof value);  // the host is little-endian
    }

private:
    std::string &out_;
};

// Code of the 0 V line at a screen offset (the instrument's 1/256 steps).
double zero_code(double offset) { return std::round(offset * 256); }

// JSON has no NaN or infinity, so those become null. Exponents such as 2e-09 are valid JSON, and
// ten digits with sign, point and exponent fit the buffer.
std::string number(double v)
{
    if (!std::isfinite(v))
        return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.10g", v);
    return buf;
}

// min/max per column of the screen window, in trace units; a column that
// holds no sample gets the value interpolated at its centre.
void decimate(const qvx_capture_data &c, const std::uint16_t *codes, double t_left, double t_column,
              std::uint16_t columns, std::uint16_t *out)
{
    const double n = c.length;
    for (std::uint16_t col = 0; col < columns; ++col) {
        // Fractional sample indices of the column's two edges. With x0 and t_left both -0.5 ms, dx
        // 1 us and columns 10 us wide, column 3 runs from 30 to 40 and takes samples 30 to 39.
        const double a = (t_left + col * t_column - c.x0) / c.dx;  // sample positions
        const double b = a + t_column / c.dx;
        std::uint16_t &lo = out[2 * col], &hi = out[2 * col + 1];
        // The column ends before the record begins, or starts at or after its last sample.
        if (b <= 0 || a >= n - 1) {
            lo = hi = kNoSample;
            continue;
        }
        // Rounding both edges up gives a sample that lies exactly on an edge to the column that
        // begins there. The limits 0 and n keep the range inside the record when the column
        // overlaps one of its ends.
        const auto first = std::size_t(std::max(0.0, std::ceil(a)));
        const auto end = std::size_t(std::min(n, std::ceil(b)));
        if (first < end) {
            auto [mn, mx] = std::minmax_element(codes + first, codes + end);
            lo = std::uint16_t(*mn * kUnitsPerCode);
            hi = std::uint16_t(*mx * kUnitsPerCode);
            continue;
        }
        // Reached when samples lie further apart than columns. For edges 2.2 and 2.6 the centre is
        // 2.4: codes 100 and 110 at samples 2 and 3 give 100 * 0.6 + 110 * 0.4 = 104, stored as
        // 26624 for both minimum and maximum. The last sample has no right neighbour and is used
        // alone.
        const double mid = std::clamp((a + b) / 2, 0.0, n - 1);
        const auto i = std::size_t(mid);
        const double f = mid - double(i);
        const double v = i + 1 < c.length ? codes[i] * (1 - f) + codes[i + 1] * f : codes[i];
        lo = hi = std::uint16_t(std::lround(v * kUnitsPerCode));
    }
}

std::string settings_json(const qvx_settings &s)
{
    std::string j = "{\"channels\":[";
    for (int c = 0; c < 2; ++c) {
        const qvx_channel_settings &ch = s.channel[c];
        j += std::string(c ? "," : "") + "{\"enabled\":" + (ch.enabled ? "true" : "false") + ",\"coupling\":\"" +
             coupling_name(ch.coupling) + "\",\"volts_per_div\":" + number(ch.volts_per_div) +
             ",\"offset\":" + number(ch.offset) + "}";
    }
    // The trigger source counts from 0 but is named from 1, so source 0 is sent as "ch1".
    j += "],\"time_per_div\":" + number(s.time_per_div) + ",\"record_length\":" + std::to_string(s.record_length) +
         ",\"trigger\":{\"source\":\"ch" + std::to_string(s.trigger_source + 1) + "\",\"slope\":\"" +
         slope_name(s.trigger_slope) + "\",\"level\":" + number(s.trigger_level) +
         ",\"position\":" + number(s.trigger_position) + "},\"sweep\":\"" + sweep_name(s.sweep_mode) + "\"}";
    return j;
}

}  // namespace

// The result is the header followed by one block per captured channel, each with a 16-bit minimum
// and maximum per column. Two channels at 1000 columns add 2 * 1000 * 4 = 8000 bytes. `columns`
// must not be 0, as the screen width is divided by it.
std::string encode_frame(const Frame &frame, std::uint16_t columns)
{
    const qvx_capture_data &c = *frame.capture;
    const qvx_settings &s = c.settings;
    int captured = 0;
    for (int ch = 0; ch < 2; ++ch)
        if (c.codes[ch])
            ++captured;
    // Filling with zeros gives every header byte that is not written below a defined value.
    std::string out(kFrameHeaderBytes + std::size_t(captured) * columns * 4, '\0');
    Writer w(out);
    // The screen shows ten divisions with the trigger at the record's
    // pre-trigger fraction of the screen width.
    const double screen = 10 * s.time_per_div;
    // At 1 ms per division and position 0.25 the screen is 10 ms wide and begins 2.5 ms before the
    // trigger; with 1000 columns each covers 10 us.
    const double t_left = -s.trigger_position * screen;
    const double t_column = screen / columns;
    w.at(0, kFrameMagic);
    w.at(4, kFrameVersion);
    w.at(6, std::uint16_t(kFrameHeaderBytes));
    w.at(8, frame.seq);
    // Microseconds become milliseconds, kept as a double so that the fraction survives.
    w.at(16, double(frame.capture_time_us) / 1000.0);
    w.at(24, c.dx);
    w.at(32, c.x0);
    w.at(40, t_left);
    w.at(48, t_column);
    w.at(56, s.time_per_div);
    w.at(64, s.trigger_level);
    w.at(72, s.trigger_position);
    w.at(80, std::uint8_t(c.triggered ? 1 : 0));
    w.at(81, std::uint8_t(s.trigger_source));
    w.at(82, std::uint8_t(s.trigger_slope));
    w.at(83, std::uint8_t(s.sweep_mode));
    w.at(84, columns);
    w.at(86, std::uint8_t((c.codes[0] ? 1 : 0) | (c.codes[1] ? 2 : 0)));
    w.at(88, c.length);
    // Moves on only past captured channels: with CH2 alone, its trace starts right after the
    // header, and the bits at offset 86 tell whose it is.
    std::size_t trace = kFrameHeaderBytes;
    std::vector<std::uint16_t> codes(c.length);
    for (int ch = 0; ch < 2; ++ch) {
        const std::size_t base = kChannelBlock + std::size_t(ch) * kChannelBytes;
        const qvx_channel_settings &cs = s.channel[ch];
        w.at(base, cs.volts_per_div);
        w.at(base + 8, cs.offset);
        w.at(base + 16, cs.volts_per_div / kCodesPerDiv / kUnitsPerCode);
        // The zero line in the same units as the trace: an offset of 0.5 is code 128, written as
        // 32768.
        w.at(base + 24, zero_code(cs.offset) * kUnitsPerCode);
        w.at(base + 32, std::uint8_t(c.codes[ch] ? 1 : 0));
        w.at(base + 33, std::uint8_t(cs.coupling));
        const std::size_t meas = kMeasureBlock + std::size_t(ch) * kMeasureBytes;
        // All of a channel's measurements in one call: its levels are found once.
        double values[kMeasurements];
        std::int32_t statuses[kMeasurements];
        // These values stay when the channel was not captured or its window gives no waveform, so
        // a missing measurement is never sent as a plausible 0.
        std::fill(std::begin(values), std::end(values), NAN);
        std::fill(std::begin(statuses), std::end(statuses), std::int32_t(QVX_E_ARG));
        qvx_waveform wave{};
        if (c.codes[ch] && qvx_capture_window_waveform(&c, std::uint32_t(ch), frame.window, &wave) == QVX_OK)
            qvx_measure_all(&wave, kMeasurements, values, statuses);
        for (int m = 0; m < kMeasurements; ++m) {
            w.at(meas + std::size_t(m) * 16, values[m]);
            w.at(meas + std::size_t(m) * 16 + 8, statuses[m]);
            if (c.codes[ch])  // the header is zeroed: no text for a channel not captured
                qvx_format_measurement(&wave, m, statuses[m], values[m],
                                       out.data() + kTextBlock +
                                           (std::size_t(ch) * kMeasurements + std::size_t(m)) * kTextBytes,
                                       kTextBytes);
        }
        if (!c.codes[ch])
            continue;
        // Built as real 16-bit values and then copied, because the string's bytes need not be
        // aligned for them.
        std::vector<std::uint16_t> pairs(2 * std::size_t(columns));
        decimate(c, c.codes[ch], t_left, t_column, columns, pairs.data());
        std::memcpy(out.data() + trace, pairs.data(), pairs.size() * 2);
        trace += pairs.size() * 2;
    }
    return out;
}

// Sends the record undecimated: after the header comes one block of n bytes for each captured
// channel, CH1 first when present.
std::string encode_record(const Frame &frame)
{
    const qvx_capture_data &c = *frame.capture;
    const std::size_t n = c.length;
    const int captured = (c.codes[0] ? 1 : 0) + (c.codes[1] ? 1 : 0);
    std::string out(kRecordHeaderBytes + std::size_t(captured) * n, '\0');
    Writer w(out);
    w.at(0, kRecordMagic);
    w.at(4, kRecordVersion);
    w.at(6, std::uint16_t(kRecordHeaderBytes));
    w.at(8, frame.seq);
    w.at(16, c.dx);
    w.at(24, c.x0);
    w.at(32, c.length);
    w.at(36, std::uint8_t((c.codes[0] ? 1 : 0) | (c.codes[1] ? 2 : 0)));
    auto *codes = reinterpret_cast<std::uint8_t *>(out.data() + kRecordHeaderBytes);
    for (int ch = 0; ch < 2; ++ch) {
        const qvx_channel_settings &cs = c.settings.channel[ch];
        // CH1's scale and zero are at 40 and 48, CH2's at 56 and 64, and both are written even for
        // a channel not captured. The scale is per whole code here, without the trace's factor of
        // 256.
        w.at(40 + 16 * std::size_t(ch), cs.volts_per_div / kCodesPerDiv);
        w.at(48 + 16 * std::size_t(ch), zero_code(cs.offset));
        if (!c.codes[ch])
            continue;
        // Converter codes are 0..255: one byte each carries them exactly.
        std::transform(c.codes[ch], c.codes[ch] + n, codes,
                       [](std::uint16_t v) { return std::uint8_t(std::min<std::uint16_t>(v, 255)); });
        // Reached only for a captured channel, so the blocks follow each other without a gap.
        codes += n;
    }
    return out;
}

namespace {

std::string analysis_json(const AnalysisSettings &a)
{
    // qvx_name() can return null for a value it does not know, and a std::string must not be built
    // from null.
    const auto name = [](qvx_name_list list, std::int32_t v) {
        const char *n = qvx_name(list, v);
        return std::string(n ? n : "unknown");
    };
    // acquire_count is a number or the string "infinite", so a reader must accept both. The math
    // operation is named only while math is on; otherwise the field says "off".
    return "{\"acquire_type\":\"" + name(QVX_NAMES_ACQUIRE_TYPE, a.acquire_type) + "\",\"acquire_count\":" +
           (a.acquire_count == QVX_ACQUIRE_INFINITE ? std::string("\"infinite\"") : std::to_string(a.acquire_count)) +
           ",\"window\":\"" + name(QVX_NAMES_MEAS_WINDOW, a.window) + "\",\"math\":\"" +
           (a.math_on ? name(QVX_NAMES_MATH_OP, a.math_op) : std::string("off")) + "\",\"references\":[" +
           (a.reference_on[0] ? "true" : "false") + "," + (a.reference_on[1] ? "true" : "false") + "]}";
}

}  // namespace

std::string state_json(const ScopeState &st)
{
    std::string devices;
    for (std::uint32_t d : st.devices) {
        // The comma goes before each entry but the first: devices 3 and 7 give "3,7", and no
        // devices give an empty array.
        if (!devices.empty())
            devices += ',';
        devices += std::to_string(d);
    }
    // detail and idle are free text and need quoting with escapes. The std::string around the
    // first choice makes the following + join strings, as two plain literals cannot be added.
    return "{\"type\":\"state\",\"connected\":" + std::string(st.connected ? "true" : "false") +
           ",\"device\":" + std::to_string(st.device) + ",\"devices\":[" + devices +
           "],\"detail\":" + json_quote(st.detail) + ",\"idle\":" + json_quote(st.idle) + ",\"run\":\"" +
           run_state_name(st.run) + "\",\"trigger_status\":\"" + trigger_status_name(st.trigger) + "\",\"probe\":[" +
           number(st.probe[0]) + "," + number(st.probe[1]) + "],\"settings\":" + settings_json(st.settings) +
           ",\"analysis\":" + analysis_json(st.analysis) + "}";
}

// Sends a stored reference as minimum and maximum volts per column, where a live frame carries
// converter units. `ref` counts from 0 and is sent counting from 1.
std::string reference_json(const ScopeSession &session, int ref, std::uint16_t columns, const std::optional<double> &id)
{
    std::string j = "{\"type\":\"reference\"" + (id ? ",\"id\":" + number(*id) : std::string()) +
                    ",\"ref\":" + std::to_string(ref + 1);
    const auto cap = session.reference(ref);
    // An unset reference is answered with a short message that has no scale and no columns.
    if (!cap || !cap->volts[0])
        return j + ",\"empty\":true}";
    const qvx_settings &s = cap->settings;
    // The columns follow the time base and trigger position stored with the reference, not those
    // of the live capture.
    const double screen = 10 * s.time_per_div, t_left = -s.trigger_position * screen, t_column = screen / columns;
    j += ",\"empty\":false,\"volts_per_div\":" + number(s.channel[0].volts_per_div) +
         ",\"offset\":" + number(s.channel[0].offset) + ",\"t_left\":" + number(t_left) +
         ",\"t_column\":" + number(t_column) + ",\"columns\":[";
    // The first sample in a column replaces both infinities; a column that receives none keeps
    // them, and number() then writes null for it.
    std::vector<double> lo(columns, INFINITY), hi(columns, -INFINITY);
    for (std::size_t i = 0; i < cap->length; ++i) {
        // Rounds down instead of casting: a sample at -0.3 columns must become -1 and be left out,
        // while a cast would put it in column 0. With columns of 10 us, a sample 15 us after
        // t_left is at 1.5 and goes to column 1.
        const double c = std::floor((cap->x0 + double(i) * cap->dx - t_left) / t_column);
        if (c < 0 || c >= columns)
            continue;
        const auto k = std::size_t(c);
        lo[k] = std::min(lo[k], cap->volts[0][i]);
        hi[k] = std::max(hi[k], cap->volts[0][i]);
    }
    for (std::uint16_t c = 0; c < columns; ++c)
        j += std::string(c ? "," : "") + number(lo[c]) + "," + number(hi[c]);
    return j + "]}";
}

// Gives five texts in the order current, mean, minimum, maximum, spread, matching the first five
// numbers that statistics_json() writes.
std::string statistic_texts(const Frame *frame, std::int32_t source, std::int32_t measurement, const qvx_statistic &s)
{
    // The resolution of the channel's record as last captured; the math's
    // values have no converter step of their own (four figures), and nor has
    // the spread of many captures' values, which is often below one step.
    qvx_waveform wave{};
    const qvx_waveform *resolution = nullptr;
    // Before the first capture, for the math source, or when the window gives no waveform,
    // resolution stays null and the texts are made without a converter step.
    if (frame && frame->capture && source != QVX_SOURCE_MATH &&
        qvx_capture_window_waveform(frame->capture.get(), std::uint32_t(source), frame->window, &wave) == QVX_OK)
        resolution = &wave;
    std::string j = "[";
    const double values[] = {s.current, s.mean, s.minimum, s.maximum, s.stddev};
    for (std::size_t i = 0; i < std::size(values); ++i) {
        char text[QVX_MEASUREMENT_TEXT] = {};
        const qvx_waveform *step = i == 4 ? nullptr : resolution;
        // A value that is not finite, or that the library declines to format, is sent as null so
        // that the positions in the array hold.
        const bool shown = std::isfinite(values[i]) &&
                           qvx_format_measurement(step, measurement, QVX_OK, values[i], text, sizeof text) == QVX_OK;
        j += std::string(i ? "," : "") + (shown ? json_quote(text) : std::string("null"));
    }
    return j + "]";
}

std::string statistics_json(const ScopeSession &session, const std::optional<double> &id)
{
    static constexpr const char *kSourceKeys[] = {"ch1", "ch2", "math"};
    // Fetched once, so all texts of one message use the resolution of the same record even if a
    // new frame arrives meanwhile.
    const std::shared_ptr<const Frame> frame = session.last_frame();
    std::string j = "{\"type\":\"statistics\"" + (id ? ",\"id\":" + number(*id) : std::string()) + ",\"sources\":{";
    // The source number is the index into kSourceKeys, so a new source also needs a key there, in
    // the same order.
    for (int source = 0; source <= QVX_SOURCE_MATH; ++source) {
        j += std::string(source ? "," : "") + "\"" + kSourceKeys[source] + "\":[";
        for (int m = 0; m < kMeasurements; ++m) {
            const qvx_statistic s = session.statistic(m, source);
            // Readers go by position: current, mean, minimum, maximum, spread, count, left out,
            // then the array of texts. A new field belongs at the end.
            j += std::string(m ? "," : "") + "[" + number(s.current) + "," + number(s.mean) + "," + number(s.minimum) +
                 "," + number(s.maximum) + "," + number(s.stddev) + "," + std::to_string(s.count) + "," +
                 std::to_string(s.left_out) + "," + statistic_texts(frame.get(), source, m, s) + "]";
        }
        j += "]";
    }
    return j + "}}";
}

std::string hello_json(const ScopeState &st)
{
    double volts[16];
    qvx_time_base bases[32];
    std::size_t nv = 0, nt = 0;
    qvx_list_volts_per_div(volts, 16, &nv);
    qvx_list_time_bases(bases, 32, &nt);
    std::string j = "{\"type\":\"hello\",\"volts_per_div\":[";
    // Bounded by both the reported count and the array, so a longer list is cut to what the array
    // holds.
    for (std::size_t i = 0; i < nv && i < 16; ++i) {
        if (i)
            j += ',';
        j += number(volts[i]);
    }
    j += "],\"time_bases\":[";
    for (std::size_t i = 0; i < nt && i < 32; ++i)
        j += std::string(i ? "," : "") + "{\"time_per_div\":" + number(bases[i].time_per_div) +
             ",\"sample_rate\":" + number(bases[i].sample_rate) +
             ",\"sample_rate_single\":" + number(bases[i].sample_rate_single) + "}";
    j += "],\"names\":{";
    // Both loops run until the library returns null, so the lists need no counts here. A name's
    // place in its array is its numeric value.
    for (std::int32_t list = 0; const char *list_name = qvx_name_list_name(list); ++list) {
        j += std::string(list ? "," : "") + json_quote(list_name) + ":[";
        for (std::int32_t v = 0; const char *name = qvx_name(list, v); ++v)
            j += std::string(v ? "," : "") + json_quote(name);
        j += ']';
    }
    j += "},\"measurement_units\":[";
    for (std::int32_t m = 0; const char *unit = qvx_measurement_unit(m); ++m)
        j += std::string(m ? "," : "") + json_quote(unit);
    j += "],\"columns\":" + std::to_string(kColumns) + ",\"state\":" + state_json(st) + "}";
    return j;
}

// The id is repeated only when the request had one, which lets the sender match the answer to it.
// `reason` is used only for a failure.
std::string reply_json(const std::optional<double> &id, bool ok, const std::string &reason)
{
    const std::string idj = id ? ",\"id\":" + number(*id) : "";
    if (ok)
        return "{\"type\":\"reply\"" + idj + ",\"ok\":true}";
    return "{\"type\":\"error\"" + idj + ",\"ok\":false,\"reason\":" + json_quote(reason) + "}";
}

Spectrum spectrum_of(const qvx_capture_data &capture, std::uint32_t channel, std::int32_t window)
{
    constexpr std::uint32_t kPoints = 4096;
    Spectrum out;
    // Sized before the call, because the library writes kPoints values through the pointer.
    out.dbv.resize(kPoints);
    qvx_spectrum_info info{};
    if (qvx_spectrum_dbv(&capture, channel, window, kPoints, out.dbv.data(), &info) != QVX_OK) {
        out.reason = std::string("no spectrum: ") + qvx_last_error_detail();
        // A failed spectrum carries its reason and no points, so the buffer's zeros cannot pass
        // for 0 dBV.
        out.dbv.clear();
        return out;
    }
    // libqvx reads the peak between the bins, as the demo and SCPI do.
    out.bin_hz = info.bin_hz;
    out.rbw_hz = info.rbw_hz;
    // One status becomes two flags; they are never both true, and both are false for any other
    // status.
    out.peak_found = info.peak_found == QVX_PEAK_FOUND;
    out.peak_unresolved = info.peak_found == QVX_PEAK_UNRESOLVED;
    out.peak_hz = info.peak_hz;
    out.peak_dbv = info.peak_dbv;
    out.ok = true;
    return out;
}

std::string spectrum_json(const Frame &frame, std::uint32_t channel, std::int32_t window,
                          const std::optional<double> &id)
{
    const Spectrum s = spectrum_of(*frame.capture, channel, window);
    // A failure is answered as an ordinary error reply with the request's id.
    if (!s.ok)
        return reply_json(id, false, s.reason);
    std::string j = "{\"type\":\"spectrum\"" + (id ? ",\"id\":" + number(*id) : std::string()) +
                    ",\"seq\":" + std::to_string(frame.seq) + ",\"channel\":" + std::to_string(channel) +
                    ",\"window\":\"" + window_name(window) + "\",\"bin_hz\":" + number(s.bin_hz) +
                    ",\"rbw_hz\":" + number(s.rbw_hz) + ",\"peak_found\":" + (s.peak_found ? "true" : "false") +
                    ",\"peak_unresolved\":" + (s.peak_unresolved ? "true" : "false") +
                    ",\"peak_hz\":" + number(s.peak_hz) + ",\"peak_dbv\":" + number(s.peak_dbv) + ",\"dbv\":[";
    char buf[16];
    for (std::size_t i = 0; i < s.dbv.size(); ++i) {
        // Two decimals are kept, so -63.456 is sent as -63.46; the separating comma is part of the
        // same buffer.
        std::snprintf(buf, sizeof buf, "%s%.2f", i ? "," : "", s.dbv[i]);
        j += buf;
    }
    return j + "]}";
}

}  // namespace qvx::serve
