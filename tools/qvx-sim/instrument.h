// The simulated instrument, seen from the device side of the USB link: it
// decodes the vendor requests and bulk commands the host sends, keeps the
// settings they carry, runs the capture state machine over a circular
// sample memory filled from the simulated input signals, and answers with
// the bytes the real instrument would send.
//
// Time is the caller's: every entry point takes `now`, the instrument's own
// clock in seconds (the server derives it from the wall clock and --speed;
// tests step it directly). Not thread-safe: one caller at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "input_signal.h"
#include "volt_scales.h"

namespace qvx::sim {

// I/O control codes of the kernel driver interface, as they arrive over the
// socket device protocol.
inline constexpr std::uint32_t kIoVendorRequest = 0x222059;
inline constexpr std::uint32_t kIoBulkWrite = 0x222051;
inline constexpr std::uint32_t kIoBulkRead = 0x22204E;

// Vendor requests.
inline constexpr std::uint8_t kReqStoredRecord = 0xA2;
inline constexpr std::uint8_t kReqStatus = 0xB2;
inline constexpr std::uint8_t kReqMode = 0xB3;
inline constexpr std::uint8_t kReqOffset = 0xB4;
inline constexpr std::uint8_t kReqSwitch = 0xB5;

// Values of the stored-record request.
inline constexpr std::uint16_t kRecordLevels = 0x0008;
inline constexpr std::uint16_t kRecordIdentity = 0x000A;
inline constexpr std::uint16_t kRecordCalibration = 0x0060;
inline constexpr std::uint32_t kMaxRecordTransfer = 8192;
inline constexpr std::size_t kLevelRecordSize = 72;

// Bulk commands (byte 0 of a bulk write).
enum Command : std::uint8_t {
    kCmdFilter = 0x00,
    kCmdSampleRate = 0x01,
    kCmdForceTrigger = 0x02,
    kCmdCaptureStart = 0x03,
    kCmdTriggerEnable = 0x04,
    kCmdChannelData = 0x05,
    kCmdCaptureState = 0x06,
    kCmdGain = 0x07,
    kCmdLogicSetting = 0x08,
    kCmdLogicData = 0x09,
};

// Volts per division of VoltIndex 0..8.
using qvx::kVoltsPerDiv;
// 256 codes span eight divisions.
inline constexpr double kCodesPerDiv = 32;
// The trigger comparator re-arms only after the source has moved this many
// codes back past the level, so noise in the input signal does not
// retrigger it.
inline constexpr int kTriggerHysteresis = 2;

// The instrument's non-volatile records.
struct Records {
    std::vector<std::uint8_t> levels;  // channel levels, 36 words high byte first
    std::uint8_t identity = 0;         // address / identity byte
    std::uint8_t calibration = 0;      // converter calibration byte

    // Factory values: for channel c (0, 1) at VoltIndex k the pair
    //   A = 0x0200 + 0x10 * c + 0x0C * k,   B = A + 0x0A00,
    // so that a screen position P maps exactly onto LevelWord A + 10 * (255 - P)
    // (the host interpolates A + trunc((255 - P) * (B - A) / 256)); the words
    // stay below 0x1000, the width of the offset converters, and their high
    // bytes below the host's clamp of 50. Identity = the instrument index,
    // calibration = the converter mismatch `adc_mismatch` encoded as the host
    // expects it (0..10 as is, -1..-10 as 11..20).
    static Records factory(int index, int adc_mismatch = 0);
    bool operator==(const Records &) const = default;
};

// The calibration byte's signed correction: 0..10 as is, above 10 as 10 - v.
int calibration_correction(std::uint8_t value);

struct InstrumentConfig {
    int index = 0;
    SignalSpec input[2] = {{Waveform::Sine, 1000, 2, 0, 0.5}, {Waveform::Square, 2500, 1, 0, 0.5}};
    bool full_speed = false;        // 64-byte bulk packets instead of 512
    double adc_noise = 0.4;         // converter noise, codes rms
    int adc_mismatch = 0;           // codes converter 2 reads above converter 1 (interleaved captures)
    std::uint8_t logic_inputs = 0;  // logic byte until the host sets one
    std::uint64_t seed = 1;
};

enum class TriggerSource { Ch1, Ch2, External, None };
enum class CapturePhase { Waiting, Triggered, Complete };

// What the sample-rate command set up.
struct Acquisition {
    TriggerSource source = TriggerSource::Ch1;
    std::uint8_t memory_mode = 1;  // 0 slow (short reads), 1 10240 samples, 2 32768 samples
    std::uint8_t clock_select = 4;
    std::uint16_t divider = 0xFFE8;
    std::uint8_t channel_code = 2;         // 0 CH1 alone, 1 CH2 alone, 2 both
    bool interleave = false;               // both converters sample one channel in turn
    bool falling = false;                  // trigger slope
    std::uint32_t preset = 524288 - 5120;  // post-trigger preset, 19 bits
    // Derived:
    std::uint32_t record_length = 10240;       // N, sample pairs in memory
    std::uint32_t post_trigger = 5120;         // pairs written from the trigger sample on
    double sample_rate = 1e6;                  // samples per second of the capture stream
    int timebase_min = 16, timebase_max = 16;  // time-base indexes these bytes can come from; -1 unknown
    int captured_channel() const;              // interleaved: 0 CH1, 1 CH2
};

// Sample rate of a time-base index with the 10240-sample record: 1000 samples
// per division from index 10 on; below it the clock of index 10, 100 MS/s,
// and 200 MS/s for one channel (both converters interleaved on it).
double nominal_sample_rate(int timebase, bool one_channel);

struct IoReply {
    bool ok = false;
    std::uint32_t transferred = 0;
    std::vector<std::uint8_t> data;  // at most the host's buffer length
    std::string refusal;             // why the request was refused
};

class Instrument {
public:
    Instrument(const InstrumentConfig &config, Records records);

    // One I/O control: `in` is the input buffer (control record or pipe
    // selector), `out` the host's output buffer as sent (data stage, bulk
    // bytes, or zeros of a read). Never throws on bad input: a request the
    // instrument cannot take is refused with ok = false and a reason.
    IoReply io_control(std::uint32_t code, std::span<const std::uint8_t> in, std::span<const std::uint8_t> out,
                       double now);

    // The same, one level up, for tests and tools.
    IoReply vendor_in(std::uint8_t request, std::uint16_t value, std::uint32_t length, double now);
    IoReply vendor_out(std::uint8_t request, std::uint16_t value, std::span<const std::uint8_t> data, double now);
    IoReply bulk_write(std::span<const std::uint8_t> bytes, double now);
    IoReply bulk_read(std::uint32_t length, double now);

    // Called with the new records before a stored-record write is
    // acknowledged; returning false refuses the write and keeps the old ones.
    void set_records_sink(std::function<bool(const Records &)> sink) { sink_ = std::move(sink); }

    // Hands back the data of a reply the caller is done with: later replies
    // are built in its storage, so a server that recycles every reply
    // answers without allocating.
    void recycle(std::vector<std::uint8_t> &&data) { spare_ = std::move(data); }

    // Observers.
    int index() const { return config_.index; }
    const InstrumentConfig &config() const { return config_; }
    const Records &records() const { return records_; }
    const Acquisition &acquisition() const { return acq_; }
    std::uint32_t packet_size() const { return config_.full_speed ? 64 : 512; }
    int volt_index(int channel) const;
    bool dc_coupled(int channel) const;
    std::uint8_t switches() const { return switches_; }
    std::uint8_t filters() const { return filters_; }
    std::uint8_t mode_code() const { return mode_code_; }
    std::uint8_t logic() const { return logic_; }
    std::uint16_t level_word(int which) const { return level_words_[which]; }  // 0 CH1, 1 CH2, 2 trigger
    // Code of 0 V on a channel: the screen position 255 - P that its offset
    // LevelWord selects through the stored levels of its current range.
    double zero_code(int channel) const;
    int trigger_code() const { return level_words_[2]; }
    CapturePhase phase(double now);
    std::uint32_t capture_address(double now);  // plain (not Gray-coded)
    std::size_t pending_bytes() const { return pending_.size() - pending_off_; }

    // The code the converter of `channel` delivers for `volts` at the input
    // with the current settings, without converter noise.
    int code_for(int channel, double volts) const;

private:
    // An empty buffer for a reply's data, in recycled storage when there is some.
    std::vector<std::uint8_t> reply_buffer()
    {
        std::vector<std::uint8_t> b = std::move(spare_);
        b.clear();
        return b;
    }
    std::vector<std::uint8_t> spare_;

    struct ChannelPath {
        SignalSpec input;
        double zero = 127;  // code of 0 V
        double codes_per_volt = 32;
        bool ac = false;
    };
    struct Capture {
        std::uint64_t serial = 0;
        double t_start = 0;
        Acquisition acq;
        ChannelPath path[2];
        long double cycles0[2] = {0, 0};  // signal phase at stream sample 0
        TriggerSource source = TriggerSource::Ch1;
        int level = 127;
        bool falling = false;
        std::uint32_t base = 0;  // pair address of stream sample 0
        CapturePhase phase = CapturePhase::Waiting;
        bool armed = false;
        std::int64_t scan_pos = 0;  // next stream sample the trigger looks at
        bool primed = false;        // the source has been on the far side of the level
        std::int64_t trigger_at = 0;
        std::int64_t stop_at = 0;  // first stream sample not written
    };

    IoReply vendor(std::span<const std::uint8_t> control, std::span<const std::uint8_t> data, double now);
    IoReply stored_record(bool to_host, std::uint16_t value, std::span<const std::uint8_t> data);
    IoReply command(std::span<const std::uint8_t> bytes, double now);
    IoReply read_pending(std::uint32_t length);

    void decode_sample_rate(std::span<const std::uint8_t> cmd);
    void settings_changed(double now, bool timing);
    void start_capture(double now);
    void snapshot(Capture &c) const;
    ChannelPath path_of(int channel) const;
    void advance(double now);
    std::int64_t stream_now(const Capture &c, double now) const;
    std::int64_t memory_end(const Capture &c, double now) const;
    std::uint32_t address_of(const Capture &c, std::int64_t end) const;
    void scan_trigger(Capture &c, std::int64_t from, std::int64_t to);
    void trigger(Capture &c, std::int64_t at);
    // The input of `channel` on the converter's scale (codes, not rounded),
    // as the trigger comparator sees it: before the converter adds its noise
    // and mismatch. At most kBlock samples.
    void render_input(const Capture &c, int channel, std::int64_t u0, std::size_t n, double *x);
    void render_codes(const Capture &c, int channel, std::int64_t u0, std::size_t n, bool converter_offsets,
                      std::uint8_t *codes);
    void queue(std::vector<std::uint8_t> bytes);
    std::vector<std::uint8_t> sample_memory(double now);
    std::vector<std::uint8_t> capture_state_packet(double now);

    InstrumentConfig config_;
    Records records_;
    std::function<bool(const Records &)> sink_;

    Acquisition acq_;
    std::uint8_t gain_codes_ = 0;   // bits 0-1 CH1, 2-3 CH2
    std::uint8_t switches_ = 0x7F;  // both channels 1 V/div, DC, trigger input bit set
    std::uint8_t filters_ = 0;
    std::uint8_t mode_code_ = 0;
    std::uint8_t logic_ = 0;
    std::uint16_t level_words_[3] = {0, 0, 127};

    Capture cap_;
    std::uint64_t serial_ = 0;
    std::uint32_t next_address_ = 0;
    double last_now_ = 0;

    std::vector<std::uint8_t> pending_;  // bulk-in bytes not yet read
    std::size_t pending_off_ = 0;

    std::vector<float> volts_;   // render scratch, one block
    std::vector<double> input_;  // the input on the converter's scale, one block
};

// Plain number <-> reflected Gray code.
inline std::uint32_t gray_encode(std::uint32_t b) { return b ^ (b >> 1); }
std::uint32_t gray_decode(std::uint32_t g);

}  // namespace qvx::sim
