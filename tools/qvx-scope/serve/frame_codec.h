// What the server sends: frames as binary WebSocket messages, the state and
// replies as JSON text.
//
// Frame message, little-endian, kFrameHeaderBytes of header then the traces:
//   0 u32 magic "QVXF"   4 u16 version (1)   6 u16 header bytes
//   8 u64 sequence number
//  16 f64 capture time, ms since 1970 (wall clock of the server)
//  24 f64 sample interval (s)   32 f64 time of sample 0 from the trigger (s)
//  40 f64 time of the screen's left edge from the trigger (s)
//  48 f64 seconds per column    56 f64 time per division (s)
//  64 f64 trigger level (V)     72 f64 trigger position (0..1 before the trigger)
//  80 u8 triggered (0: forced)  81 u8 trigger source  82 u8 slope  83 u8 sweep
//  84 u16 columns               86 u8 captured channels (bit 0 CH1, bit 1 CH2)
//  88 u32 record length (samples per channel)
//  96 + 64 * ch: f64 volts/div, f64 offset (0..1), f64 volts per trace unit,
//     f64 trace units at 0 V, u8 captured, u8 coupling
// 224 + 176 * ch: per measurement 0..10 (qvx_measurement order) f64 value
//     and i32 qvx_status, i32 reserved (the value is NaN unless the status
//     is 0, or 13 QVX_E_UNRESOLVED: then the bound the value lies below)
// 576 + 352 * ch: per measurement 0..10, 32 bytes of UTF-8 text, NUL-padded:
//     qvx_format_measurement's text, the one every front end shows
//     ("2.06 V", "< 10 ns", "clipped", "no period"; "" for a channel not captured)
// Then per captured channel, CH1 first, `columns` pairs of u16 (min, max)
// in trace units (converter code * 256; 65535: no sample in the column).
// volts = (units - zero_units) * volts_per_unit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "scope_session.h"

namespace qvx::serve {

inline constexpr std::uint32_t kFrameMagic = 0x46585651;  // "QVXF"
inline constexpr std::uint16_t kFrameVersion = 1;
inline constexpr std::size_t kFrameHeaderBytes = 1280;
inline constexpr std::uint16_t kColumns = 1000;  // the page's screen is 1000 columns wide
inline constexpr std::uint16_t kNoSample = 0xFFFF;
inline constexpr int kMeasurements = 11;

// The binary frame message of a capture.
std::string encode_frame(const Frame &frame, std::uint16_t columns = kColumns);

// Record message: the full record of one frame's capture, for the page's
// zoom view. Little-endian, kRecordHeaderBytes of header then the codes:
//   0 u32 magic "QVXR"   4 u16 version (1)   6 u16 header bytes
//   8 u64 sequence number of the frame
//  16 f64 sample interval (s)   24 f64 time of sample 0 from the trigger (s)
//  32 u32 record length (samples per channel)
//  36 u8 captured channels (bit 0 CH1, bit 1 CH2)
//  40 + 16 * ch: f64 volts per code, f64 code at 0 V
// Then per captured channel, CH1 first, `length` u8 converter codes.
// volts = (code - code at 0 V) * volts per code.
inline constexpr std::uint32_t kRecordMagic = 0x52585651;  // "QVXR"
inline constexpr std::uint16_t kRecordVersion = 1;
inline constexpr std::size_t kRecordHeaderBytes = 80;
std::string encode_record(const Frame &frame);

// {"type":"state", ...}: everything the page needs to show the settings.
std::string state_json(const ScopeState &state);
// {"type":"statistics","sources":{"ch1":[[current,mean,min,max,stddev,count,left_out,texts],
// ...per measurement in qvx_measurement order], "ch2":..., "math":...}}: the
// session's statistics over every capture it acquired (null for no value),
// texts as statistic_texts gives them.
std::string statistics_json(const ScopeSession &session, const std::optional<double> &id);
// [current, mean, min, max, stddev] of a statistic as qvx_format_measurement
// writes them (null for no value): rounded to the resolution of the source's
// record in `frame` (the last capture; four figures for the math or no frame).
std::string statistic_texts(const Frame *frame, std::int32_t source, std::int32_t measurement, const qvx_statistic &s);
// {"type":"reference","ref":1,"empty":false,"source":"ch1","volts_per_div":..,"offset":..,
// "t_left":..,"t_column":..,"columns":[min,max,...]}: a stored reference reduced to
// `columns` min/max pairs in volts over its own screen (null for a column without samples).
std::string reference_json(const ScopeSession &session, int ref, std::uint16_t columns,
                           const std::optional<double> &id);
// {"type":"hello", ...}: the lists of allowed values, libqvx's name lists
// ("names": {"coupling": ["ac", "dc", "gnd"], "window": [...], "status": [...],
// ... one array per qvx_name_list, a value's name at its index), the unit of
// each measurement ("measurement_units": ["Hz", "s", "V", ...]), then the state.
std::string hello_json(const ScopeState &state);
// {"type":"reply","id":..,"ok":true} or {"type":"error","id":..,"reason":".."}.
std::string reply_json(const std::optional<double> &id, bool ok, const std::string &reason);

// The spectrum of a captured channel in dBV (qvx_spectrum_dbv, 4096 bins)
// and its strongest component read between the bins.
struct Spectrum {
    bool ok = false;
    std::string reason;  // why not, when !ok
    std::vector<double> dbv;
    double bin_hz = 0, rbw_hz = 0;
    bool peak_found = false;
    bool peak_unresolved = false;  // the strongest component lies within one bin of 0 Hz
    double peak_hz = 0, peak_dbv = 0;
};
Spectrum spectrum_of(const qvx_capture_data &capture, std::uint32_t channel, std::int32_t window);

// {"type":"spectrum", ...} of a captured channel: dBV per bin and the
// interpolated peak; an error reply when the channel was not captured.
std::string spectrum_json(const Frame &frame, std::uint32_t channel, std::int32_t window,
                          const std::optional<double> &id);

}  // namespace qvx::serve
