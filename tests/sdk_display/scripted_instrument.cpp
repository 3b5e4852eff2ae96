/*
 * Stands between the driver library and the fake device as a two-channel instrument: settings
 * written by the driver are decoded into volts per division and time base, and reads are answered
 * with samples computed from the scripted signals. The constructor installs the port callbacks,
 * io_control sorts the traffic, and the fake still receives each request. A state or data command
 * sets what the next bulk read means, so commands must come before their reads. The mutex guards
 * the decoded settings, the read position and the capture list.
 */
#include "scripted_instrument.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "quarvex_port.h"

namespace qvx::test {
namespace {

// Indexed by range group * 3 + gain code, so three gain steps make up each group.
constexpr double kVoltsPerDivision[9] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};
constexpr double kSecondsPerDivision[38] = {4e-09, 1e-08, 2e-08, 4e-08, 1e-07, 2e-07, 4e-07, 1e-06, 2e-06, 4e-06,
                                            1e-05, 2e-05, 4e-05, 1e-04, 2e-04, 4e-04, 1e-03, 2e-03, 4e-03, 1e-02,
                                            2e-02, 4e-02, 0.1,   0.2,   0.4,   1,     2,     4,     10,    20,
                                            40,    60,    120,   240,   600,   1200,  2400,  3600};

// Clock select and divider of the 10240-sample record for indexes 11..24.
struct Clock {
    int select;
    std::uint16_t divider;
};
// Entry i belongs to time-base index 11 + i. Select 4 is shared by eleven entries, so only select
// and divider together identify one.
constexpr Clock kClocks[14] = {{1, 0x0000}, {2, 0x0000}, {3, 0xFFFF}, {4, 0xFFFC}, {4, 0xFFF7},
                               {4, 0xFFE8}, {4, 0xFFCE}, {4, 0xFF9C}, {4, 0xFF07}, {4, 0xFE0D},
                               {4, 0xFC19}, {4, 0xF63D}, {4, 0xEC79}, {4, 0xD8F1}};

// The port takes plain functions with a context pointer, which is the ScriptedInstrument. Open and
// close go straight to the fake; only I/O passes through the model.
void *tramp_open(void *ctx, const char *name) { return static_cast<ScriptedInstrument *>(ctx)->fake.open(name); }
int tramp_io(void *ctx, void *h, std::uint32_t code, const void *in, std::uint32_t in_len, void *out,
             std::uint32_t out_len, std::uint32_t *transferred)
{
    return static_cast<ScriptedInstrument *>(ctx)->io_control(h, code, in, in_len, out, out_len, transferred);
}
void tramp_close(void *ctx, void *h) { static_cast<ScriptedInstrument *>(ctx)->fake.close(h); }

}  // namespace

double seconds_per_division(int timebase) { return kSecondsPerDivision[timebase]; }

ScriptedInstrument::ScriptedInstrument()
{
    // The fake keeps recording every event; this model only watches the
    // settings go by and serves the reads.
    QvxPortOps ops{tramp_open, tramp_io, tramp_close, this};
    // The callbacks receive this as their context, so the object has to stay at one address while
    // the port is in use; the class is not copyable.
    QuarvexSetDevicePort(&ops);
    fake.records[0x60] = {0xFF};  // unprogrammed calibration byte
    fake.on_bulk_read = [this](std::span<std::uint8_t> out) { return on_bulk_read(out.data(), out.size()); };
}

// The fake's destructor puts the built-in backends back.
ScriptedInstrument::~ScriptedInstrument() = default;

// Updates the model first, then forwards. The mutex is not held across the forward, because
// on_bulk_read, installed in the fake, locks the same non-recursive mutex.
int ScriptedInstrument::io_control(void *handle, std::uint32_t code, const void *in, std::uint32_t in_len, void *out,
                                   std::uint32_t out_len, std::uint32_t *transferred)
{
    const auto *control = static_cast<const std::uint8_t *>(in);
    // For both kinds of request the bytes sent to the device are in out, while in holds the
    // control block. control is read only once in_len is known to be 10.
    if (code == QVX_IOCTL_BULK_WRITE)
        on_bulk_write(static_cast<const std::uint8_t *>(out), out_len);
    else if (code == QVX_IOCTL_VENDOR_REQUEST && in_len == 10 && control[0] == 0 && control[4] == 0xB5)
        on_switch_request(static_cast<const std::uint8_t *>(out), out_len);
    return fake.io_control(handle, code, in, in_len, out, out_len, transferred);
}

void ScriptedInstrument::on_bulk_write(const std::uint8_t *b, std::uint32_t length)
{
    if (length < 2)
        return;
    std::lock_guard lock(mutex_);
    switch (b[0]) {
    case 0x07:  // gain command
        if (length >= 3) {
            // Two bits per channel: 0x09 gives gain code 1 for channel 1 and 2 for channel 2.
            gain_code_[0] = b[2] & 3;
            gain_code_[1] = (b[2] >> 2) & 3;
        }
        break;
    case 0x01:  // sample rate: only the 10240-sample record is modelled
        if (length >= 6) {
            source_code_ = b[2] & 3;
            channel_code_ = b[3] & 3;
            // The top three bits are the clock select and the divider is low byte first. Select 4
            // with bytes CE FF is 0xFFCE, entry 6, so index 17 at 2 ms per division and 2 us per
            // sample.
            const int select = b[2] >> 5;
            const std::uint16_t divider = std::uint16_t(b[4] | b[5] << 8);
            timebase_ = 10;  // indexes 0..10 share the full rate
            for (int i = 0; i < 14; ++i)
                if (kClocks[i].select == select && kClocks[i].divider == divider)
                    timebase_ = 11 + i;
            // 1000 samples per division from index 10 on.
            sample_seconds_ = kSecondsPerDivision[timebase_] / 1000.0;
        }
        break;
    case 0x06:
        // Takes the snapshot here, so captures_ gains one entry per state request, whether or not
        // the state is then read.
        reading_ = StateRead;
        captures_.push_back({{volt_index(0), volt_index(1)}, timebase_, source_code_, channel_code_});
        break;
    case 0x05:
        reading_ = DataRead;
        // Restarts the record; later bulk reads carry on from next_pair_, so a record may be
        // fetched in pieces.
        next_pair_ = 0;
        break;
    default: break;
    }
}

void ScriptedInstrument::on_switch_request(const std::uint8_t *b, std::uint32_t length)
{
    if (length < 6)
        return;
    std::lock_guard lock(mutex_);
    // A byte with its switch bit alone sets the bit.
    range_group_[0] = b[1] == 0x04 ? 2 : b[2] == 0x08 ? 1 : 0;
    // Whole-byte comparison, with group 2 tested first. Group 1 with gain code 2 gives volt index
    // 5, 0.5 V per division.
    range_group_[1] = b[4] == 0x20 ? 2 : b[5] == 0x40 ? 1 : 0;
}

// Takes no lock, since on_bulk_read calls it with the mutex already held.
std::uint8_t ScriptedInstrument::code(int c, std::size_t s) const
{
    const Signal &sig = signal[c];
    // Group 2 with gain code 3 would give 9, one past the table.
    const int v = std::clamp(volt_index(c), 0, 8);
    double volts = 0.0;
    switch (sig.kind) {
    case Signal::Flat: return sig.flat_code;
    case Signal::Toggle: return s % 2 ? 255 : 0;
    case Signal::Dc: volts = sig.volts; break;
    case Signal::Sine:
        volts = sig.volts_pp / 2 * std::sin(2 * std::numbers::pi * sig.hertz * double(s) * sample_seconds_);
        break;
    }
    // 32 codes per division about 128: 0.5 V at 0.5 V per division is 160. Four divisions up would
    // be 256 and clips to 255.
    const double codes = 128.0 + volts / kVoltsPerDivision[v] * 32.0;
    return std::uint8_t(std::clamp(std::lround(codes), 0L, 255L));
}

bool ScriptedInstrument::on_bulk_read(std::uint8_t *out, std::size_t length)
{
    std::lock_guard lock(mutex_);
    if (reading_ == StateRead) {
        // A completed capture; Gray code 0x3400 is sample pair 10239, so the
        // record comes out unrotated.
        std::fill(out, out + length, 0);
        if (length >= 4) {
            out[0] = 2;
            out[1] = 0x00;
            out[2] = 0x00;
            out[3] = 0x34;
        }
        // One state answer per request; a further read without a new command finds Idle and leaves
        // the buffer untouched.
        reading_ = Idle;
        return true;
    }
    if (reading_ == DataRead) {
        // Pairs: the channel 2 sample first, then channel 1.
        for (std::size_t k = 0; k + 1 < length; k += 2, ++next_pair_) {
            out[k] = code(1, next_pair_);
            out[k + 1] = code(0, next_pair_);
        }
        return true;
    }
    return true;
}

std::vector<ScriptedInstrument::Capture> ScriptedInstrument::captures() const
{
    std::lock_guard lock(mutex_);
    return captures_;
}

}  // namespace qvx::test
