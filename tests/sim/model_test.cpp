// The instrument model driven directly, with the host's wire bytes and the
// host's readback rules: command decoding, offsets, the capture state
// machine, where the trigger lands in the records, stored records and the
// refusal of malformed requests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bus_signal.h"
#include "host_wire.h"
#include "input_signal.h"
#include "instrument.h"

namespace {

namespace qs = qvx::sim;
using host::Bytes;

// Without converter noise the tests can compare codes exactly. The parse checks use EXPECT because
// ASSERT can't be used in a function that returns a value.
qs::InstrumentConfig quiet_config(const char *ch1 = "sine:2k:2", const char *ch2 = "sine:2k:2")
{
    qs::InstrumentConfig c;
    c.adc_noise = 0;
    std::string why;
    EXPECT_TRUE(qs::parse_signal(ch1, c.input[0], why)) << why;
    EXPECT_TRUE(qs::parse_signal(ch2, c.input[1], why)) << why;
    return c;
}

// The host's side of a conversation with one instrument; the instrument's
// clock is stepped by hand.
class Host {
public:
    // Holds only a reference, so the instrument has to be declared before the Host and outlive it.
    explicit Host(qs::Instrument &i) : inst(i) {}

    qs::Instrument &inst;
    // Simulated seconds, passed along with each request. Nothing advances it but wait_complete and
    // the tests themselves, so requests made in a row all happen at one instant.
    double now = 0.001;

    // Each bulk command is preceded by a mode request, and a refusal of either makes the result
    // false. Tests that need another mode code must therefore talk to the instrument directly.
    bool command(const Bytes &bytes)
    {
        const auto mode = mode_request();
        return mode && inst.bulk_write(bytes, now).ok;
    }
    // A command without parameters still takes two bytes, as the instrument refuses a single one.
    bool command(std::uint8_t code) { return command(Bytes{code, 0}); }
    bool mode_request()
    {
        const Bytes payload{0x0F, 3, 3, 3, 0, 0, 0, 0, 0, 0};
        return inst.vendor_out(qs::kReqMode, 0, payload, now).ok;
    }
    std::uint32_t packet_size()
    {
        // A non-zero first status byte means 512-byte packets; zero, or a refused request, falls
        // back to 64.
        auto r = inst.vendor_in(qs::kReqStatus, 0, 10, now);
        return r.ok && r.data.size() == 10 && r.data[0] ? 512 : 64;
    }
    Bytes stored(std::uint16_t value, std::uint32_t length)
    {
        auto r = inst.vendor_in(qs::kReqStoredRecord, value, length, now);
        EXPECT_TRUE(r.ok) << r.refusal;
        return r.data;
    }

    void set_trigger(const host::Trigger &t, int flag = 0)
    {
        EXPECT_TRUE(command(host::sample_rate_command(t, flag)));
        // Remembered because read_stream takes the stream's length from it and acquire decodes
        // with it; a sample-rate command sent past this method would leave both on the old layout.
        trig = t;
    }
    void set_volts(int v1, int v2, int c1 = 1, int c2 = 1, int source = 0)
    {
        // The volt index is split over two requests: the gain command carries index % 3, the
        // switch request the group of three. Index 7 arrives as remainder 1 in the top group.
        EXPECT_TRUE(command(host::gain_command(v1, v2)));
        EXPECT_TRUE(inst.vendor_out(qs::kReqSwitch, 0, host::switch_request(v1, v2, c1, c2, source), now).ok);
        // Kept for set_offsets, which picks the level pairs by volt index; set_volts therefore has
        // to come first.
        volts[0] = v1;
        volts[1] = v2;
    }
    void set_offsets(int p1, int p2, int trigger)
    {
        // The levels are read back from the instrument on each call, so a record a test has just
        // written takes effect with the next offsets.
        const auto table = host::level_table(stored(qs::kRecordLevels, 72));
        auto r =
            inst.vendor_out(qs::kReqOffset, 0, host::offset_request(p1, p2, trigger, volts[0], volts[1], table), now);
        EXPECT_TRUE(r.ok) << r.refusal;
    }

    // The usual set-up before a capture: 1 V/div on both channels, offsets
    // and trigger level centred, then the trigger record `t`.
    void set_up(const host::Trigger &t = {})
    {
        // The voltage must be set before the offsets, as the offset words depend on the volt
        // index.
        set_volts(6, 6);
        set_offsets(128, 128, 128);
        set_trigger(t);
    }

    // Capture-state poll: state, and the Gray-coded address.
    int poll(std::uint32_t &gray)
    {
        // The command only queues the reply; the bulk read that follows fetches one packet of it.
        EXPECT_TRUE(command(qs::kCmdCaptureState));
        auto r = inst.bulk_read(packet_size(), now);
        EXPECT_TRUE(r.ok) << r.refusal;
        // A reply too short to hold the address gives -1 and leaves `gray` as it was.
        if (r.data.size() < 4)
            return -1;
        gray = host::capture_address(r.data);
        return r.data[0];
    }
    // Steps time until the capture is complete; the last Gray address.
    std::optional<std::uint32_t> wait_complete(double step, int limit = 100000)
    {
        std::uint32_t gray = 0;
        for (int i = 0; i < limit; ++i) {
            const int state = poll(gray);
            // States 0 and 1 are a capture still waiting for its trigger or still filling; time
            // moves on only after such a poll, so `now` stays at the instant of completion.
            if (state != 0 && state != 1)
                return gray;
            now += step;
        }
        // Reached after `limit` polls, so a capture that never ends fails its test and does not
        // hang it.
        return std::nullopt;
    }
    Bytes read_stream()
    {
        EXPECT_TRUE(command(qs::kCmdChannelData));
        const std::uint32_t p = packet_size();
        // Two bytes per pair: 256 pairs for the short layout, 32768 for a deep record and 10240
        // for a normal one.
        const std::size_t total = host::layout_of(trig) == host::Layout::Short ? 512 : (trig.deep ? 65536 : 20480);
        Bytes stream;
        // A normal record takes 40 packets of 512 bytes or 320 of 64. Each has to arrive full, and
        // afterwards nothing may be left pending.
        for (std::size_t k = 0; k < total / p; ++k) {
            auto r = inst.bulk_read(p, now);
            EXPECT_TRUE(r.ok) << r.refusal;
            EXPECT_EQ(r.data.size(), p);
            stream.insert(stream.end(), r.data.begin(), r.data.end());
        }
        EXPECT_EQ(inst.pending_bytes(), 0u);
        return stream;
    }
    // Runs one whole capture with the settings already sent: start, arm, force if asked, wait,
    // read, decode. set_trigger must have been called before, since `trig` decides how the stream
    // is read.
    host::Records acquire(double step, bool force = false, int calibration = 0)
    {
        EXPECT_TRUE(command(qs::kCmdCaptureStart));
        EXPECT_TRUE(command(qs::kCmdTriggerEnable));
        if (force) {
            EXPECT_TRUE(command(qs::kCmdForceTrigger));
        }
        const auto gray = wait_complete(step);
        EXPECT_TRUE(gray.has_value()) << "the capture never completed";
        // If the wait failed, address 0 lets the decoding go on after the failure has been
        // recorded; the records then mean nothing.
        return host::decode_stream(read_stream(), trig, gray.value_or(0), calibration);
    }

    host::Trigger trig;
    int volts[2] = {6, 6};
};

// ---- input signals --------------------------------------------------------

TEST(SignalSpec, ParsesEveryKindWithSiSuffixes)
{
    // Fields a text leaves out show their defaults in the rows: offset 0, duty 0.25 for a pulse
    // and 0.5 for the other kinds. A dc level is kept in the offset, with amplitude 0.
    struct Case {
        const char *text;
        qs::Waveform kind;
        double frequency, amplitude, offset, duty;
    } cases[] = {
        {"sine:1k:2", qs::Waveform::Sine, 1000, 2, 0, 0.5},
        {"sine:1kHz:2V:-0.5", qs::Waveform::Sine, 1000, 2, -0.5, 0.5},
        {"square:2.5k:1", qs::Waveform::Square, 2500, 1, 0, 0.5},
        {"triangle:10M:500m:1", qs::Waveform::Triangle, 10e6, 0.5, 1, 0.5},
        {"pulse:1k:2:0:0.2", qs::Waveform::Pulse, 1000, 2, 0, 0.2},
        {"pulse:50:3", qs::Waveform::Pulse, 50, 3, 0, 0.25},
        {"dc:0.5", qs::Waveform::Dc, 0, 0, 0.5, 0.5},
        {"dc:-250mV", qs::Waveform::Dc, 0, 0, -0.25, 0.5},
        {"noise:0.1", qs::Waveform::Noise, 0, 0.1, 0, 0.5},
        {"off", qs::Waveform::Off, 0, 0, 0, 0.5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        qs::SignalSpec s;
        std::string why;
        ASSERT_TRUE(qs::parse_signal(c.text, s, why)) << why;
        EXPECT_EQ(s.kind, c.kind);
        EXPECT_DOUBLE_EQ(s.frequency, c.frequency);
        EXPECT_DOUBLE_EQ(s.amplitude, c.amplitude);
        EXPECT_DOUBLE_EQ(s.offset, c.offset);
        EXPECT_DOUBLE_EQ(s.duty, c.duty);
        // The printed form reads back to the same signal.
        qs::SignalSpec again;
        ASSERT_TRUE(qs::parse_signal(qs::to_string(s), again, why)) << why;
        EXPECT_EQ(again.kind, s.kind);
        EXPECT_DOUBLE_EQ(again.frequency, s.frequency);
        EXPECT_DOUBLE_EQ(again.amplitude, s.amplitude);
        EXPECT_DOUBLE_EQ(again.offset, s.offset);
        EXPECT_DOUBLE_EQ(again.duty, s.duty);
    }
}

// The simulator's own defaults are the demo's and serve's: a 1 kHz 2 Vpp
// sine on CH1, a 2.5 kHz 1 Vpp square on CH2.
TEST(SignalSpec, DefaultsAreTheFrontEndsSignals)
{
    const qs::InstrumentConfig c;
    EXPECT_EQ(c.input[0].kind, qs::Waveform::Sine);
    EXPECT_EQ(c.input[0].frequency, 1000);
    EXPECT_EQ(c.input[1].kind, qs::Waveform::Square);
    EXPECT_EQ(c.input[1].frequency, 2500);
    EXPECT_EQ(c.input[1].amplitude, 1);
}

TEST(SignalSpec, RefusesMalformedText)
{
    // The rows cover missing, empty and surplus fields, unknown units and kinds, negative,
    // infinite and NaN numbers, a duty above 1, and glitches that lack a field, have no period,
    // are wider than their period or have no signal to ride on.
    for (const char *text : {"",
                             "sine",
                             "sine:1k",
                             "sine:1x:2",
                             "sine:1k:2:0:1",
                             "dc",
                             "dc:1:2",
                             "off:1",
                             "pulse:1k:2:0:1.5",
                             "wobble:1k:2",
                             "sine:-1k:2",
                             "sine:1k:-2",
                             "sine:inf:1",
                             "noise:nan",
                             "sine:1k:2V:3Hz",
                             "sine::2",
                             "sine:1k:2+glitch:20m:500n",
                             "sine:1k:2+glitch:0:1n:1",
                             "sine:1k:2+glitch:1m:2m:1",
                             "sine:1k:2+glitchy:1:1n:1",
                             "sine:1k:2+wobble",
                             "+glitch:1:1n:1"}) {
        qs::SignalSpec s;
        std::string why;
        EXPECT_FALSE(qs::parse_signal(text, s, why)) << text;
        // A refusal without a reason would leave the user of a command line with nothing to go by,
        // so the text is checked as well.
        EXPECT_FALSE(why.empty()) << text;
    }
}

TEST(SignalSpec, GlitchRidesOnAnySignalAndReadsBack)
{
    qs::SignalSpec s;
    std::string why;
    ASSERT_TRUE(qs::parse_signal("sine:1k:2+glitch:20m:500n:1.5", s, why)) << why;
    EXPECT_EQ(s.kind, qs::Waveform::Sine);
    EXPECT_DOUBLE_EQ(s.amplitude, 2);
    EXPECT_DOUBLE_EQ(s.glitch_every, 20e-3);
    EXPECT_DOUBLE_EQ(s.glitch_width, 500e-9);
    EXPECT_DOUBLE_EQ(s.glitch_height, 1.5);
    qs::SignalSpec again;
    ASSERT_TRUE(qs::parse_signal(qs::to_string(s), again, why)) << why;
    EXPECT_DOUBLE_EQ(again.glitch_every, s.glitch_every);
    EXPECT_DOUBLE_EQ(again.glitch_width, s.glitch_width);
    EXPECT_DOUBLE_EQ(again.glitch_height, s.glitch_height);

    // 100 ns samples from t = 19.99955 ms: the glitch at 20 ms covers the
    // five samples 20.00005 .. 20.00045 ms; the next one is 20 ms later.
    float v[100];
    // Cleared first because the glitch is drawn over what the buffer already holds; any sample
    // outside it has to keep its zero.
    for (float &x : v)
        x = 0;
    // Sample i lies at 19.99955 ms + i * 0.1 us, so sample 5 is at 20.00005 ms and sample 9 at
    // 20.00045 ms. The start half a sample off the edge keeps rounding from deciding which samples
    // are covered.
    qs::render_glitches(s, 19.99955e-3L, 100e-9, v, 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_FLOAT_EQ(v[i], i >= 5 && i < 10 ? 1.5f : 0.0f) << i;
    // A block between glitches is left alone; one without a glitch spec too.
    qs::render_glitches(s, 25e-3L, 100e-9, v, 100);
    qs::SignalSpec plain;
    // Time 20 ms would be the start of a glitch for `s`, but `plain` has none, so v[0] stays 0 and
    // v[5] keeps the 1.5 of the first call.
    qs::render_glitches(plain, 20e-3L, 100e-9, v, 100);
    EXPECT_FLOAT_EQ(v[0], 0);
    EXPECT_FLOAT_EQ(v[5], 1.5f);
}

TEST(SignalSpec, WaveformsHaveTheirShape)
{
    float v[8];
    // Amplitude is peak to peak around the offset: 2 around 1 swings between 0 and 2. High for a
    // quarter of the period means samples 0 and 1 of 8.
    qs::SignalSpec pulse{qs::Waveform::Pulse, 1, 2, 1, 0.25};
    qs::render_volts(pulse, 0, 0.125, 0, 0, v, 8);  // 8 samples per period
    EXPECT_FLOAT_EQ(v[0], 2);
    EXPECT_FLOAT_EQ(v[1], 2);
    EXPECT_FLOAT_EQ(v[2], 0);
    EXPECT_FLOAT_EQ(v[7], 0);
    // A duty other than one half shifts the mean off the offset: 1 + 2 * (0.25 - 0.5) = 0.5.
    EXPECT_DOUBLE_EQ(pulse.mean(), 1 + 2 * (0.25 - 0.5));

    // The triangle starts at its lowest point and peaks half a period later, at sample 4 of 8.
    qs::SignalSpec tri{qs::Waveform::Triangle, 1, 2, 0, 0.5};
    qs::render_volts(tri, 0, 0.125, 0, 0, v, 8);
    EXPECT_FLOAT_EQ(v[0], -1);
    EXPECT_FLOAT_EQ(v[2], 0);
    EXPECT_FLOAT_EQ(v[4], 1);
    EXPECT_FLOAT_EQ(v[6], 0);

    // An amplitude of 0.2 around 0.5 bounds the noise to 0.4 to 0.6.
    qs::SignalSpec noise{qs::Waveform::Noise, 0, 0.2, 0.5, 0.5};
    float n1[256], n2[256];
    // Both calls take the same arguments, so equal results show that the noise depends on them
    // alone and not on a running generator.
    qs::render_volts(noise, 0, 0, 42, 1000, n1, 256);
    qs::render_volts(noise, 0, 0, 42, 1000, n2, 256);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(n1[i], n2[i]);  // the same samples read the same twice
        EXPECT_GE(n1[i], 0.4f);
        EXPECT_LE(n1[i], 0.6f);
    }
}

// ---- bus signals ------------------------------------------------------------

// The levels of a pattern signal, one character per unit, sampled mid-unit.
std::string pattern_levels(const qs::SignalSpec &s)
{
    // The pattern holds one entry per unit, so n samples spaced 1/n of the frame read each unit
    // once.
    const std::size_t n = s.pattern->size();
    std::vector<float> v(n);
    qs::render_volts(s, 0.5 / double(n), 1.0 / double(n), 0, 0, v.data(), n);
    std::string out;
    for (float x : v) {
        // A level is either 0 or the top of the swing, for a 3.3 V UART 1.65 + 3.3 / 2. The cast
        // matters: the rendered value is a float and would not equal the double sum.
        EXPECT_TRUE(x == 0.0f || x == float(s.offset + s.amplitude / 2)) << x;
        out += x > 0 ? '1' : '0';
    }
    return out;
}

TEST(BusSignal, UartAndSpiFramesHoldTheBytesInOrder)
{
    const std::string idle16(16, '1');
    qs::SignalSpec s;
    std::string why;
    // 'A' = 0x41, least significant bit first between start and stop bits.
    ASSERT_TRUE(qs::parse_signal("uart:1k:AB", s, why)) << why;
    EXPECT_EQ(pattern_levels(s), "0100000101"
                                 "0010000101" +
                                     idle16);
    // One frame is two characters of 10 units and 16 idle units, so 1000 units per second repeat
    // it 1000 / 36 times a second.
    EXPECT_DOUBLE_EQ(s.frequency, 1000.0 / 36);
    EXPECT_DOUBLE_EQ(s.amplitude, 3.3);
    EXPECT_DOUBLE_EQ(s.offset, 1.65);
    // Of the 36 units 22 are high: three in each character and the 16 idle ones.
    EXPECT_DOUBLE_EQ(s.mean(), 3.3 * 22 / 36);
    ASSERT_TRUE(qs::parse_signal("uart:9600:x:5", s, why)) << why;
    // The optional last field sets the high level, here 5 V in place of 3.3 V.
    EXPECT_DOUBLE_EQ(s.offset + s.amplitude / 2, 5);

    // SPI mode 0: two units per bit, the clock low then high, MSB first.
    qs::SignalSpec clk, data;
    ASSERT_TRUE(qs::parse_bus("spi:1M:a5", clk, data, why)) << why;
    std::string clock_bits, idle_low(32, '0');
    for (int i = 0; i < 8; ++i)
        clock_bits += "01";
    EXPECT_EQ(pattern_levels(clk), clock_bits + idle_low);
    // 0xa5 is 10100101 and each bit lasts two units, so the data line is already steady when the
    // clock rises in the second one.
    EXPECT_EQ(pattern_levels(data), "1100110000110011" + idle_low);
    // 1 Mbit/s at two units per bit is 2e6 units per second, and a frame has 16 data units and 32
    // idle ones.
    EXPECT_DOUBLE_EQ(clk.frequency, 2e6 / 48);
    EXPECT_DOUBLE_EQ(data.frequency, clk.frequency);
}

TEST(BusSignal, I2cChangesSdaOnlyWhileSclIsLowButForStartAndStop)
{
    qs::SignalSpec scl, sda;
    std::string why;
    ASSERT_TRUE(qs::parse_bus("i2c:100k:50:01ff", scl, sda, why)) << why;
    const std::string c = pattern_levels(scl), d = pattern_levels(sda);
    ASSERT_EQ(c.size(), d.size());
    // Each byte takes nine bits with its ACK, each bit four units: 2 + 108 + 4 + 64 = 178.
    ASSERT_EQ(c.size(), std::size_t(2 + 4 * 27 + 4 + 64));  // START, 3 x 9 bits, STOP, idle
    std::vector<std::size_t> changes_high;                  // SDA edges while SCL is high
    for (std::size_t i = 0; i < d.size(); ++i) {
        // Unit 0 is compared with the last unit, so an edge where the frame wraps round counts
        // too.
        const std::size_t before = (i + d.size() - 1) % d.size();  // the frame repeats
        // SCL must be high on both sides of the edge; a change of SDA together with SCL is not a
        // START or STOP.
        if (d[i] != d[before] && c[i] == '1' && c[before] == '1')
            changes_high.push_back(i);
    }
    // Exactly two such edges may exist. Any further one inside the data bits would be read by a
    // receiver as a new START or STOP.
    ASSERT_EQ(changes_high.size(), 2u);
    EXPECT_EQ(d[changes_high[0]], '0');  // START
    EXPECT_EQ(d[changes_high[1]], '1');  // STOP
    // The bits as the receiver reads them at each SCL high: address 0x50 and
    // write, ACK, 0x01, ACK, 0xff, ACK.
    std::string read;
    // Starts after the two START units and takes four units per bit: SCL is low for two and high
    // for two, and SDA is read at the first high one.
    for (std::size_t i = 2; i + 4 <= 2 + 4 * 27; i += 4) {
        EXPECT_EQ(c.substr(i, 4), "0011");
        read += d[i + 2];
    }
    // The first group is 0x50 shifted left by one with the write bit 0, that is 10100000, and then
    // the ACK, a low level.
    EXPECT_EQ(read, "101000000"
                    "000000010"
                    "111111110");
}

TEST(BusSignal, RefusesMalformedBuses)
{
    // Zero rate, missing or empty text, a high level of 0, a surplus field and a rate that is no
    // number.
    for (const char *text :
         {"uart:0:A", "uart:9600", "uart:9600:", "uart:9600:A:0", "uart:9600:A:1:2", "uart:fast:A"}) {
        qs::SignalSpec s;
        std::string why;
        EXPECT_FALSE(qs::parse_signal(text, s, why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
    // Among these are an address of 0x80, which does not fit seven bits, and an odd number of hex
    // digits, which leaves half a byte.
    for (const char *text : {"i2c:100k:80:01", "i2c:100k:50:0", "i2c:100k:50", "i2c:0:50:01", "spi:1M:zz", "spi:1M",
                             "spi:1M:", "can:1M:00", "i2c:100k:xy:01"}) {
        qs::SignalSpec a, b;
        std::string why;
        EXPECT_FALSE(qs::parse_bus(text, a, b, why)) << text;
        EXPECT_FALSE(why.empty()) << text;
    }
}

// ---- sample-rate command --------------------------------------------------

TEST(SampleRateCommand, DecodesTimeBaseRecordAndTrigger)
{
    for (int deep = 0; deep <= 1; ++deep)
        for (int tb = 0; tb <= 37; ++tb)
            for (int mode : {0, 2, 3})
                for (int position : {0, 37, 100}) {
                    host::Trigger t;
                    // Indices 25 to 37 are included because they take the other branch of the
                    // command, without memory or preset.
                    t.timebase = tb;
                    t.deep = deep;
                    t.channel_mode = mode;
                    t.position = position;
                    t.source = mode == 3 ? 1 : 0;
                    SCOPED_TRACE("tb " + std::to_string(tb) + " deep " + std::to_string(deep) + " mode " +
                                 std::to_string(mode) + " p " + std::to_string(position));
                    // A new instrument for each combination, so nothing decoded from an earlier
                    // command can make a check pass.
                    qs::Instrument inst(quiet_config(), qs::Records::factory(0));
                    // The trigger flag is taken from the parity of the position, so 37 tests a
                    // falling edge and 0 and 100 a rising one.
                    ASSERT_TRUE(inst.bulk_write(host::sample_rate_command(t, position % 2), 0).ok);
                    const qs::Acquisition &a = inst.acquisition();
                    // Several time bases form the same command, for instance normal indices 0 to
                    // 10 share one clock row, so the instrument can only give a range that
                    // contains the one sent.
                    EXPECT_LE(a.timebase_min, tb);
                    EXPECT_GE(a.timebase_max, tb);
                    EXPECT_EQ(a.falling, position % 2 == 1);
                    EXPECT_EQ(a.source, mode == 3 ? qs::TriggerSource::Ch2 : qs::TriggerSource::Ch1);
                    EXPECT_EQ(a.channel_code, mode == 0 ? 0 : mode == 3 ? 1 : 2);
                    // The remaining checks need a preset and a table clock, which commands above
                    // index 24 do not carry.
                    if (tb > 24) {
                        EXPECT_EQ(a.memory_mode, 0);
                        EXPECT_FALSE(a.interleave);
                        continue;
                    }
                    const std::uint32_t n = deep ? 32768 : 10240;
                    EXPECT_EQ(a.memory_mode, deep ? 2 : 1);
                    EXPECT_EQ(a.record_length, n);
                    // The floor takes the part before the trigger, so the part after it is rounded
                    // up: 37 % of 10240 is 3788.8, which leaves 10240 - 3788 = 6452 pairs. This
                    // agrees with the truncated preset of the host, 524288 - 6452.
                    const std::uint32_t post =
                        position == 100 ? 2 : n - std::uint32_t(std::floor(position * n / 100.0));
                    EXPECT_EQ(a.post_trigger, post);
                    const bool interleave = tb <= 9 && mode != 2;
                    EXPECT_EQ(a.interleave, interleave);
                    // The clock runs at the rate of the time base it came from
                    // (the deep column is the normal one shifted by an index).
                    double rate = 0;
                    // With a single channel up to index 9 both converters work on it, which
                    // doubles 100 MS/s.
                    if (interleave)
                        rate = 200e6;
                    else if (!deep)
                        rate = tb <= 10 ? 100e6 : qs::nominal_sample_rate(tb, false);
                    else
                        rate = tb <= 12 ? 100e6 : qs::nominal_sample_rate(tb - 1, false);
                    EXPECT_DOUBLE_EQ(a.sample_rate, rate);
                }
}

TEST(SampleRateCommand, TimeBaseTableRates)
{
    // 1000 samples per division from index 10 on.
    EXPECT_DOUBLE_EQ(qs::nominal_sample_rate(10, false), 100e6);
    // 5 MS/s at 1000 samples per division is 200 us per division.
    EXPECT_DOUBLE_EQ(qs::nominal_sample_rate(14, false), 5e6);
    EXPECT_DOUBLE_EQ(qs::nominal_sample_rate(24, false), 2500);
    // Below it, index 10's clock; both converters in turn on one channel.
    EXPECT_DOUBLE_EQ(qs::nominal_sample_rate(5, true), 200e6);
    EXPECT_DOUBLE_EQ(qs::nominal_sample_rate(5, false), 100e6);
}

TEST(SampleRateCommand, SourceCodesAndTriggerFlag)
{
    struct Case {
        int source;
        qs::TriggerSource expect;
    } cases[] = {{0, qs::TriggerSource::Ch1},
                 {1, qs::TriggerSource::Ch2},
                 {3, qs::TriggerSource::External},
                 {4, qs::TriggerSource::External}};
    // Flags 2 and 3 have the second bit set, which the command must drop before it can spill into
    // the neighbouring bits of byte 3.
    for (const auto &c : cases)
        for (int flag : {0, 1, 2, 3}) {
            qs::Instrument inst(quiet_config(), qs::Records::factory(0));
            host::Trigger t;
            t.source = c.source;
            ASSERT_TRUE(inst.bulk_write(host::sample_rate_command(t, flag), 0).ok);
            EXPECT_EQ(inst.acquisition().source, c.expect);
            EXPECT_EQ(inst.acquisition().falling, (flag & 1) == 1);  // only the lowest bit counts
        }
}

// ---- gain command and switch request ---------------------------------------

TEST(VoltageAndCoupling, GainAndSwitchesGiveVoltIndexAndCoupling)
{
    // One instrument goes through all combinations, so each request has to clear what the one
    // before it had set.
    qs::Instrument inst(quiet_config(), qs::Records::factory(0));
    Host h(inst);
    for (int v1 = 0; v1 <= 8; ++v1)
        for (int v2 = 0; v2 <= 8; ++v2)
            for (int c1 = 0; c1 <= 2; ++c1) {
                // The couplings run as (0, 2), (1, 1) and (2, 0), so outside the middle pair the
                // channels differ and a swap of their other switches is caught through the volt
                // indices.
                const int c2 = 2 - c1;
                // The source runs through 0 to 4 with v1; it is 3 for v1 = 3 and v1 = 8, the two
                // cases in which bit 0 of the switches must be clear.
                h.set_volts(v1, v2, c1, c2, v1 % 5);
                ASSERT_EQ(inst.volt_index(0), v1);
                ASSERT_EQ(inst.volt_index(1), v2);
                // Only coupling 1 (DC) closes the switch; ground arrives as AC.
                EXPECT_EQ(inst.dc_coupled(0), c1 == 1);
                EXPECT_EQ(inst.dc_coupled(1), c2 == 1);
                EXPECT_EQ(inst.switches() & 1, v1 % 5 == 3 ? 0 : 1);
            }
}

TEST(VoltageAndCoupling, AcCouplingRemovesTheDcPart)
{
    struct Case {
        const char *input;
        int coupling;
        double volts_seen;
    } cases[] = {{"dc:0.5", 1, 0.5}, {"dc:0.5", 0, 0}, {"dc:0.5", 2, 0}, {"dc:-0.25", 1, -0.25}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " coupling " + std::to_string(c.coupling));
        qs::Instrument inst(quiet_config(c.input, c.input), qs::Records::factory(0));
        Host h(inst);
        // Different volt indices on the two channels make the same input land on different codes,
        // so a mix-up of the channels shows.
        h.set_volts(5, 4, c.coupling, c.coupling);  // 0.5 and 0.2 V/div
        h.set_offsets(128, 128, 128);
        host::Trigger t;
        h.set_trigger(t);
        EXPECT_TRUE(h.command(qs::kCmdCaptureStart));
        // A constant never crosses the trigger level, so the capture can only complete by force.
        EXPECT_TRUE(h.command(qs::kCmdForceTrigger));
        ASSERT_TRUE(h.wait_complete(1e-3).has_value());
        // The address does not matter for a constant input: whichever way the record is rotated,
        // each sample has the same code. That is why 0 will do.
        const auto rec = host::decode_stream(h.read_stream(), t, 0);
        // Position 128 puts 0 V at 255 - 128 = 127 and a division is 32 codes: 0.5 V gives 159 at
        // 0.5 V/div and 207 at 0.2 V/div.
        const int want1 = int(std::lround(127 + c.volts_seen * 32 / 0.5));
        const int want2 = int(std::lround(127 + c.volts_seen * 32 / 0.2));
        EXPECT_EQ(rec.ch1[100], want1);
        EXPECT_EQ(rec.ch2[5000], want2);
    }
}

// ---- offset request -------------------------------------------------------

TEST(ChannelOffset, PositionsLandWhereTheHostPutsThem)
{
    qs::Instrument inst(quiet_config(), qs::Records::factory(0));
    Host h(inst);
    for (int v = 0; v <= 8; ++v)
        for (int p : {0, 1, 64, 128, 200, 255}) {
            // The second channel runs through the volt indices backwards, and its position is
            // mirrored too, so each channel has to use its own level pair.
            h.set_volts(v, 8 - v);
            h.set_offsets(p, 255 - p, p);
            // Code of 0 V is 255 - P, exactly, with the factory levels.
            EXPECT_DOUBLE_EQ(inst.zero_code(0), 255 - p);
            EXPECT_DOUBLE_EQ(inst.zero_code(1), p);
            // The trigger word is compared as the host truncates it, not with 255 - p: for p = 128
            // it is 126.
            EXPECT_EQ(inst.trigger_code(), host::level_word(p, 0, 254));
            // c = round(255 - p + v * 32 / Vdiv), clamped.
            const double vdiv = qs::kVoltsPerDiv[v];
            // The four inputs reach both ends of the range: at p = 255, -3 divisions give -96,
            // clamped to 0; at p = 0, 2 divisions give 319, clamped to 255.
            for (double volts : {-3 * vdiv, -0.5 * vdiv, 0.4 * vdiv, 2 * vdiv}) {
                const double x = 255 - p + volts * 32 / vdiv;
                EXPECT_EQ(inst.code_for(0, volts), int(std::clamp(std::floor(x + 0.5), 0.0, 255.0)));
            }
        }
}

TEST(ChannelOffset, FollowsLevelsTheHostStores)
{
    qs::Instrument inst(quiet_config(), qs::Records::factory(0));
    Host h(inst);
    // Levels whose span is not a multiple of 256: the host's interpolation
    // truncates, the instrument inverts it within a fraction of a code.
    Bytes levels = h.stored(qs::kRecordLevels, 72);
    // The span is 0x0E12 - 0x0345 = 2765 words, about 10.8 per position step. Both high bytes are
    // below 50, so the clamp of the host's table does not touch them.
    const int a = 0x0345, b = 0x0E12;
    // Word indices of the pair for volt index 6, the first for CH1 and the second in CH2's half of
    // the table; the bytes lie at twice the word index.
    for (int w : {12, 18 + 12}) {
        levels[2 * w] = std::uint8_t(a >> 8);
        levels[2 * w + 1] = std::uint8_t(a);
        levels[2 * w + 2] = std::uint8_t(b >> 8);
        levels[2 * w + 3] = std::uint8_t(b);
    }
    ASSERT_TRUE(inst.vendor_out(qs::kReqStoredRecord, qs::kRecordLevels, levels, h.now).ok);
    h.set_volts(6, 6);
    for (int p = 0; p <= 255; p += 5) {
        h.set_offsets(p, p, 128);
        // The host drops less than one word when it truncates, and one word is 1 / 10.8 = 0.093 of
        // a code, hence the bound of 0.1.
        EXPECT_NEAR(inst.zero_code(0), 255 - p, 0.1) << p;
        EXPECT_NEAR(inst.zero_code(1), 255 - p, 0.1) << p;
        // After rounding, that fraction must be gone: 0 V gives the very code the host expects.
        EXPECT_EQ(inst.code_for(0, 0), 255 - p);
    }
}

// ---- capture state machine --------------------------------------------------

// One step of a capture: a command (or none), time going by, then the state
// a poll reads (or no poll).
struct CaptureStep {
    int command;  // kNoCommand: none
    // The wait comes after the command and before the poll, so the state read is the one at the
    // end of the wait.
    double wait;
    int state;  // kNoPoll: no poll
};
// Both are -1, which is neither a command byte nor a state, so they can't clash with a real step.
constexpr int kNoCommand = -1, kNoPoll = -1;

struct CaptureCase {
    const char *name;
    const char *ch1;
    int timebase, position;
    std::vector<CaptureStep> steps;
    // GoogleTest finds this by argument lookup and prints the case's name; without it a failure
    // would show the raw bytes of the struct.
    friend void PrintTo(const CaptureCase &c, std::ostream *os) { *os << c.name; }
};

class CaptureRun : public ::testing::TestWithParam<CaptureCase> {};

// The states a poll reads as the capture goes; once complete the memory
// stops, so the address stays until the next capture start.
TEST_P(CaptureRun, StepsThroughItsStates)
{
    const CaptureCase &c = GetParam();
    // CH2 is off, so only the signal of the case can cross the trigger level.
    qs::Instrument inst(quiet_config(c.ch1, "off"), qs::Records::factory(0));
    Host h(inst);
    host::Trigger t;
    t.timebase = c.timebase;
    t.position = c.position;
    h.set_up(t);
    std::uint32_t gray = 0;
    std::optional<std::uint32_t> complete_at;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const CaptureStep &step = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (step.command != kNoCommand) {
            EXPECT_TRUE(h.command(std::uint8_t(step.command)));
            // A command may start a new capture, which sets the memory running again, so the
            // remembered address holds only between polls without a command in between.
            complete_at.reset();
        }
        h.now += step.wait;
        if (step.state == kNoPoll)
            continue;
        EXPECT_EQ(h.poll(gray), step.state);
        if (step.state == 2) {
            if (complete_at) {
                EXPECT_EQ(gray, *complete_at) << "the address moved after completion";
            }
            complete_at = gray;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(CaptureState, CaptureRun,
                         ::testing::Values(
                             // 1 MS/s, 5120 pairs after the trigger: 5.12 ms from trigger to
                             // complete. Ten crossings go by unarmed; at most one period after the
                             // arming the signal has crossed.
                             CaptureCase{"waits_for_arming_then_triggers_and_completes",
                                         "sine:1k:2",
                                         16,
                                         50,
                                         {{qs::kCmdCaptureStart, 0.01, 0},
                                          {qs::kCmdTriggerEnable, 0.0011, 1},
                                          {kNoCommand, 0.004, 1},
                                          {kNoCommand, 0.0025, 2},
                                          {kNoCommand, 1, 2}}},
                             // The level is never reached; a new capture start waits again.
                             CaptureCase{"forced_trigger_without_crossing",
                                         "dc:-1",
                                         16,
                                         50,
                                         {{qs::kCmdCaptureStart, 0, kNoPoll},
                                          {qs::kCmdTriggerEnable, 5, 0},
                                          {qs::kCmdForceTrigger, 0, 1},
                                          {kNoCommand, 0.006, 2},
                                          {qs::kCmdCaptureStart, 0, 0}}},
                             // Index 24: 2.5 kS/s; with the trigger at 10 %, 9216 pairs follow it.
                             CaptureCase{"slow_time_base_takes_its_real_duration",
                                         "square:1:2",
                                         24,
                                         10,
                                         {{qs::kCmdCaptureStart, 0, kNoPoll},
                                          {qs::kCmdForceTrigger, 9216 / 2500.0 - 0.01, 1},
                                          {kNoCommand, 0.02, 2}}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(CaptureState, AddressIsGrayCodedInTheReplyBytes)
{
    // The values include the last address of each record length and a full 24-bit one, the most
    // the three address bytes can carry.
    for (std::uint32_t b : {0u, 1u, 2u, 0x1234u, 10239u, 10240u, 32767u, 0xFFFFFFu}) {
        const std::uint32_t g = qs::gray_encode(b);
        // Decoded by the instrument's function and by the host's own, so an error made alike in
        // the encoder and its inverse would still show.
        EXPECT_EQ(qs::gray_decode(g), b);
        EXPECT_EQ(host::gray_decode(g), b);
    }
    EXPECT_EQ(qs::gray_encode(10239), 0x3400u);

    qs::Instrument inst(quiet_config(), qs::Records::factory(0));
    Host h(inst);
    h.set_trigger(host::Trigger{});
    EXPECT_TRUE(h.command(qs::kCmdCaptureStart));
    for (int i = 0; i < 50; ++i) {
        // At 1 MS/s this is 370 pairs per step, so 50 steps cover 18500 and pass the end of the
        // 10240-pair memory once.
        h.now += 0.00037;
        std::uint32_t gray = 0;
        h.poll(gray);
        // byte 1: bits 16-23, byte 2: bits 0-7, byte 3: bits 8-15
        EXPECT_EQ(host::gray_decode(gray), inst.capture_address(h.now));
        EXPECT_LT(host::gray_decode(gray), 10240u);
    }
}

// ---- channel data: the trigger lands at the trigger position -----------------

struct PlacementCase {
    int timebase;
    int channel_mode;
    int source;
    bool deep;
    bool falling;
    // The link speed is part of the case because the stream is then cut into 64-byte packets,
    // which must not shift the record.
    bool full_speed;
};

std::string placement_name(const ::testing::TestParamInfo<PlacementCase> &info)
{
    const PlacementCase &c = info.param;
    // Test names may hold only letters, digits and underscores and must be unique; the first case
    // becomes tb16_mode2_ch1_rising_512.
    return "tb" + std::to_string(c.timebase) + "_mode" + std::to_string(c.channel_mode) + "_ch" +
           std::to_string(c.source + 1) + (c.deep ? "_deep" : "") + (c.falling ? "_falling" : "_rising") +
           (c.full_speed ? "_64" : "_512");
}

class TriggerPlacement : public ::testing::TestWithParam<PlacementCase> {};

TEST_P(TriggerPlacement, CrossingSitsAtTriggerPositionInTheHostRecord)
{
    const PlacementCase pc = GetParam();
    // Besides ordinary positions, the two ends and their neighbours are tried, where an error of
    // one sample would wrap the crossing round to the other end.
    for (int position : {0, 1, 10, 50, 73, 99, 100}) {
        SCOPED_TRACE("position " + std::to_string(position));
        host::Trigger t;
        t.timebase = pc.timebase;
        t.channel_mode = pc.channel_mode;
        t.source = pc.source;
        t.deep = pc.deep;
        t.position = position;
        const bool interleaved = host::layout_of(t) == host::Layout::Interleaved;
        // Deep records from index 13 on run at the clock of the index below, so deep 17 samples at
        // the rate of 16, or 1 MS/s.
        const double rate = interleaved ? 200e6
                            : pc.timebase <= 10
                                ? 100e6
                                : qs::nominal_sample_rate(pc.timebase - (pc.deep && pc.timebase >= 13), false);
        // About 500 samples per period, different on each channel.
        char ch1[64], ch2[64];
        // Tied to the sample rate, so the slope at the crossing is alike in all cases. The periods
        // 500 and 613 differ, so reading the wrong channel would put the crossing elsewhere.
        std::snprintf(ch1, sizeof ch1, "sine:%g:2", rate / 500);
        std::snprintf(ch2, sizeof ch2, "sine:%g:2:0.25", rate / 613);
        auto config = quiet_config(ch1, ch2);
        config.full_speed = pc.full_speed;
        qs::Instrument inst(config, qs::Records::factory(0));
        Host h(inst);
        h.set_volts(6, 6);
        // CH2 sits around 255 - 120 + 8 = 143 and swings by 32 codes each way, from 111 to 175, so
        // it still crosses the trigger code 126 while looking unlike CH1.
        h.set_offsets(128, 120, 128);
        h.set_trigger(t, pc.falling ? 1 : 0);
        // Let the memory run a while, so the record starts at some address.
        h.now += 0.0123;
        const std::int64_t n = pc.deep ? 32768 : 10240;
        // The step is a seventh of the record's duration, so a capture completes after a handful
        // of polls and not thousands.
        const host::Records rec = h.acquire(double(n) / rate / 7);

        // An interleaved record holds only the channel that is switched on; otherwise the crossing
        // has to be sought in the trigger source's record.
        const auto &r =
            (interleaved ? (pc.channel_mode == 0 ? rec.ch1 : rec.ch2) : (pc.source == 0 ? rec.ch1 : rec.ch2));
        const int level = host::level_word(128, 0, 254);
        // At 100 % the host's preset leaves two pairs after the trigger: two
        // samples of a two-channel record, four of an interleaved one.
        const std::int64_t tp = position == 100 ? n - (interleaved ? 4 : 1) : std::int64_t(position) * n / 100;
        auto crosses = [&](std::int64_t i) {
            // Sample 0 has no predecessor, and the last one is a copy made by the decoder, so
            // neither can show a crossing.
            if (i < 1 || i >= n - 1)
                return false;
            return pc.falling ? (r[i - 1] > level && r[i] <= level) : (r[i - 1] < level && r[i] >= level);
        };
        // At position 0 the crossing lies at the very first sample, so the level and the direction
        // of the slope are checked instead. Twenty samples are a small part of the 500-sample
        // period, so the wave is still on the same slope.
        if (tp == 0) {
            EXPECT_NEAR(r[0], level, 2);
            EXPECT_EQ(r[20] > r[0], !pc.falling);
        } else {
            // One sample either way is allowed, as the crossing falls between two samples. At
            // position 100 in a two-channel record only tp - 1 can count, because the others lie
            // in the excluded tail.
            EXPECT_TRUE(crosses(tp - 1) || crosses(tp) || crosses(tp + 1))
                << "codes around " << tp << ": " << r[tp - 2] << " " << r[tp - 1] << " " << r[tp] << " " << r[tp + 1]
                << " level " << level;
        }
        if (!interleaved) {
            // The other channel is there too, continuous with its own wave.
            const auto &other = pc.source == 0 ? rec.ch2 : rec.ch1;
            int lo = 255, hi = 0;
            for (std::int64_t i = 0; i < n; ++i) {
                lo = std::min(lo, other[i]);
                hi = std::max(hi, other[i]);
            }
            // 2 V peak to peak at 1 V/div spans 64 codes, and the record holds many periods, so 60
            // leaves room for rounding only.
            EXPECT_GE(hi - lo, 60);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TriggerPlacement,
                         ::testing::Values(PlacementCase{16, 2, 0, false, false, false},  // two channels, CH1 rising
                                           PlacementCase{16, 2, 1, false, true, false},   // CH2 falling
                                           PlacementCase{12, 2, 0, false, true, true},    // 25 MS/s, 64-byte packets
                                           PlacementCase{17, 2, 1, true, false, false},   // deep record
                                           PlacementCase{10, 2, 0, false, false, true},   // fastest two-channel clock
                                           PlacementCase{5, 0, 0, false, false, false},   // CH1 interleaved
                                           PlacementCase{5, 3, 1, false, true, true},     // CH2 interleaved, falling
                                           PlacementCase{9, 0, 0, false, true, false}),
                         placement_name);

TEST(ChannelData, InterleavedConvertersAreCorrectedByTheCalibrationByte)
{
    // Converter 2 reads 3 codes high; the factory calibration byte says so.
    auto config = quiet_config("dc:0", "dc:0");
    // The model gets the error and the matching calibration byte separately; the correction itself
    // is left to the host's decoding.
    config.adc_mismatch = 3;
    for (int mode : {0, 3}) {
        qs::Instrument inst(config, qs::Records::factory(0, 3));
        Host h(inst);
        EXPECT_EQ(h.stored(qs::kRecordCalibration, 1)[0], 3);
        host::Trigger t;
        t.timebase = 5;
        t.channel_mode = mode;
        // The trigger source follows the channel that is on, as the other one is not sampled in
        // this mode.
        t.source = mode == 0 ? 0 : 1;
        h.set_up(t);
        EXPECT_TRUE(h.command(qs::kCmdCaptureStart));
        EXPECT_TRUE(h.command(qs::kCmdForceTrigger));
        // The fast clock fills the record in tens of microseconds, so the step is a microsecond
        // and not a millisecond.
        const auto gray = h.wait_complete(1e-6);
        ASSERT_TRUE(gray);
        const Bytes stream = h.read_stream();
        // The same stream is decoded twice, so any difference between the two records comes from
        // the correction alone.
        const auto raw = host::decode_stream(stream, t, *gray, 0);
        const auto fixed = host::decode_stream(stream, t, *gray, 3);
        const auto &r = mode == 0 ? raw.ch1 : raw.ch2;
        const auto &f = mode == 0 ? fixed.ch1 : fixed.ch2;
        int differing = 0;
        for (int i = 0; i < 10238; ++i) {
            EXPECT_EQ(f[i], 127) << i;
            differing += r[i] != 127;
        }
        // Half of the 10238 samples compared, 5119, are expected to be off.
        EXPECT_GT(differing, 5000);  // every other sample is off without the correction
    }
}

TEST(ChannelData, ShortReadIsTheNewest256PairsInTimeOrder)
{
    for (bool full_speed : {false, true}) {
        // A slow ramp on CH1 (rising), a constant on CH2.
        auto config = quiet_config("triangle:0.5:4", "dc:1");
        config.full_speed = full_speed;
        qs::Instrument inst(config, qs::Records::factory(0));
        Host h(inst);
        // 4 V peak to peak at 2 V/div is two divisions of 32 codes.
        h.set_volts(7, 6);  // 2 V/div: the ramp spans 64 codes
        h.set_offsets(128, 128, 128);
        host::Trigger t;
        t.timebase = 30;
        h.set_trigger(t);
        // The period is 2 s and the triangle rises for the first half of it, so neither 0.2 s nor
        // the 10 ms that follow come near the turn at 1 s.
        h.now = 0.2;  // on the rising half of the triangle
        EXPECT_TRUE(h.command(qs::kCmdCaptureStart));
        EXPECT_TRUE(h.command(qs::kCmdForceTrigger));
        // No wait for completion here: the short layout delivers whatever was sampled last.
        h.now += 0.01;
        const Bytes stream = h.read_stream();
        ASSERT_EQ(stream.size(), 512u);
        // The short layout is already in time order and its decoding ignores the address, so 0 is
        // passed.
        const auto rec = host::decode_stream(stream, t, 0);
        for (int s = 0; s < 256; ++s)
            EXPECT_EQ(rec.ch2[s], 127 + 32);
        // Equality is allowed, as the rise within 256 samples can be less than one code; a falling
        // pair would mean the order is reversed.
        EXPECT_LE(rec.ch1[0], rec.ch1[255]);
    }
}

TEST(ChannelData, CompletedCaptureKeepsTheSettingsItWasTakenWith)
{
    qs::Instrument inst(quiet_config("dc:1", "dc:1"), qs::Records::factory(0));
    Host h(inst);
    host::Trigger t;
    h.set_up(t);
    EXPECT_TRUE(h.command(qs::kCmdCaptureStart));
    EXPECT_TRUE(h.command(qs::kCmdForceTrigger));
    const auto gray = h.wait_complete(1e-3);
    ASSERT_TRUE(gray);
    // The host sets up the next capture before it reads this one.
    h.set_volts(7, 5);
    h.set_offsets(60, 200, 128);
    const auto rec = host::decode_stream(h.read_stream(), t, *gray);
    EXPECT_EQ(rec.ch1[3000], 127 + 32);
    EXPECT_EQ(rec.ch2[3000], 127 + 32);
    // The next capture is taken with the new settings.
    const auto next = h.acquire(1e-3, true);
    // 1 V at 2 V/div is half a division, 195 + 16 = 211; on CH2 at 0.5 V/div it is two divisions,
    // 55 + 64 = 119.
    EXPECT_EQ(next.ch1[3000], 255 - 60 + 16);
    EXPECT_EQ(next.ch2[3000], 255 - 200 + 64);
}

TEST(ChannelData, ConverterNoiseIsSmallAndPresentByDefault)
{
    qs::InstrumentConfig config;  // default noise
    std::string why;
    // Only CH1 is set to a constant, since only its codes are checked; with 0 V in, whatever moves
    // them off 127 is noise.
    ASSERT_TRUE(qs::parse_signal("dc:0", config.input[0], why));
    qs::Instrument inst(config, qs::Records::factory(0));
    Host h(inst);
    h.set_offsets(128, 128, 128);
    host::Trigger t;
    h.set_trigger(t);
    const auto rec = h.acquire(1e-3, true);
    int off = 0;
    for (int i = 0; i < 10239; ++i) {
        // The two bounds work together: three codes limit the noise upwards, and the count at the
        // end makes sure it isn't switched off.
        EXPECT_LE(std::abs(rec.ch1[i] - 127), 3);
        off += rec.ch1[i] != 127;
    }
    EXPECT_GT(off, 100);
}

// ---- stored records ---------------------------------------------------------

TEST(StoredRecords, ReadWriteAndPadding)
{
    qs::Instrument inst(quiet_config(), qs::Records::factory(2));
    Host h(inst);
    const Bytes levels = h.stored(qs::kRecordLevels, 72);
    ASSERT_EQ(levels.size(), 72u);
    // Compared with a second factory set of the same number, so the factory levels have to be
    // reproducible and not random.
    EXPECT_EQ(levels, qs::Records::factory(2).levels);
    // The SDK's table from them: no high byte reaches its clamp of 50.
    const auto table = host::level_table(levels);
    for (int i = 0; i < 36; i += 2) {
        EXPECT_LT(levels[2 * i], 50);
        // A span of 0x0A00 is 2560 words, exactly 10 per position step, so with factory levels the
        // host's division by 256 leaves no remainder.
        EXPECT_EQ(table[i + 1] - table[i], 0x0A00);
    }
    // A read longer than the record is filled up with zeros to the length asked for, not cut short
    // or refused.
    const Bytes longer = h.stored(qs::kRecordLevels, 100);
    ASSERT_EQ(longer.size(), 100u);
    EXPECT_TRUE(std::equal(levels.begin(), levels.end(), longer.begin()));
    for (std::size_t i = 72; i < 100; ++i)
        EXPECT_EQ(longer[i], 0);
    // A length of zero is a valid request with an empty answer.
    EXPECT_TRUE(h.stored(qs::kRecordLevels, 0).empty());
    // The number given to factory() is the identity byte.
    EXPECT_EQ(h.stored(qs::kRecordIdentity, 1), Bytes{2});

    // A short write replaces only its bytes.
    ASSERT_TRUE(inst.vendor_out(qs::kReqStoredRecord, qs::kRecordLevels, Bytes{0x23, 0x45}, h.now).ok);
    Bytes after = h.stored(qs::kRecordLevels, 72);
    EXPECT_EQ(after[0], 0x23);
    EXPECT_EQ(after[1], 0x45);
    // The 70 bytes behind the two written must be those of the factory record.
    EXPECT_TRUE(std::equal(levels.begin() + 2, levels.end(), after.begin() + 2));

    ASSERT_TRUE(inst.vendor_out(qs::kReqStoredRecord, qs::kRecordCalibration, Bytes{0xFF}, h.now).ok);
    ASSERT_TRUE(inst.vendor_out(qs::kReqStoredRecord, qs::kRecordIdentity, Bytes{0x5A}, h.now).ok);
    EXPECT_EQ(h.stored(qs::kRecordCalibration, 1), Bytes{0xFF});
    EXPECT_EQ(h.stored(qs::kRecordIdentity, 1), Bytes{0x5A});
    // The host's readback and the model's own record must agree, so the write went into the stored
    // state and not only into a reply.
    EXPECT_EQ(inst.records().identity, 0x5A);
}

TEST(StoredRecords, FailedPersistenceRefusesTheWrite)
{
    qs::Instrument inst(quiet_config(), qs::Records::factory(0));
    int calls = 0;
    bool accept = false;
    // The sink's result decides whether the write holds: false stands for a state file that could
    // not be written.
    inst.set_records_sink([&](const qs::Records &) {
        ++calls;
        return accept;
    });
    EXPECT_FALSE(inst.vendor_out(qs::kReqStoredRecord, qs::kRecordIdentity, Bytes{7}, 0).ok);
    // The old identity must still be there, or the host would read back a value that is lost at
    // the next start.
    EXPECT_EQ(inst.records().identity, 0);
    accept = true;
    EXPECT_TRUE(inst.vendor_out(qs::kReqStoredRecord, qs::kRecordIdentity, Bytes{7}, 0).ok);
    EXPECT_EQ(inst.records().identity, 7);
    // Writing what is already there costs no write.
    EXPECT_TRUE(inst.vendor_out(qs::kReqStoredRecord, qs::kRecordIdentity, Bytes{7}, 0).ok);
    // One refused and one accepted write called the sink; the third brought no change and did not.
    EXPECT_EQ(calls, 2);
}

TEST(CalibrationByte, CorrectionOfTheHost)
{
    EXPECT_EQ(qs::calibration_correction(0), 0);
    EXPECT_EQ(qs::calibration_correction(10), 10);
    // From 11 on the byte means 10 minus its value, so 11 gives -1 and 20 gives -10.
    EXPECT_EQ(qs::calibration_correction(11), -1);
    EXPECT_EQ(qs::calibration_correction(20), -10);
    // The reverse direction: a mismatch of -2 is stored as 10 + 2 = 12, while 4 is stored as it
    // is.
    EXPECT_EQ(qs::Records::factory(0, -2).calibration, 12);
    EXPECT_EQ(qs::Records::factory(0, 4).calibration, 4);
}

// ---- everything else the host can send --------------------------------------

TEST(Requests, StatusModeFilterLogic)
{
    for (bool full_speed : {false, true}) {
        auto config = quiet_config();
        config.full_speed = full_speed;
        qs::Instrument inst(config, qs::Records::factory(0));
        Host h(inst);
        EXPECT_EQ(h.packet_size(), full_speed ? 64u : 512u);
        const Bytes mode4{0x0F, 1, 1, 1, 0, 0, 0, 0, 0, 0};
        // Sent directly, and checked before the next command, because h.command() sends a mode
        // request of its own with other values.
        EXPECT_TRUE(inst.vendor_out(qs::kReqMode, 0, mode4, 0).ok);
        EXPECT_EQ(inst.mode_code(), 1);
        EXPECT_TRUE(h.command(Bytes{0x00, 0x0F, 0x05, 0, 0, 0, 0, 0}));
        EXPECT_EQ(inst.filters(), 0x05);
        EXPECT_TRUE(h.command(Bytes{0x08, 0x0F, 0x34, 0, 0, 0, 0, 0}));
        EXPECT_TRUE(h.command(qs::kCmdLogicData));
        auto r = inst.bulk_read(h.packet_size(), 0);
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.data.size(), full_speed ? 64u : 512u);
        // The logic data must start with the byte the preceding command carried.
        EXPECT_EQ(r.data[0], 0x34);
    }
}

TEST(Requests, BulkReadsFollowUsbPacketRules)
{
    auto config = quiet_config();
    config.full_speed = true;
    qs::Instrument inst(config, qs::Records::factory(0));
    // A 512-byte read on a full-speed link gathers eight 64-byte packets.
    ASSERT_TRUE(inst.bulk_write(Bytes{qs::kCmdChannelData, 0}, 0).ok);
    auto r = inst.bulk_read(512, 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.size(), 512u);
    EXPECT_EQ(inst.pending_bytes(), 20480u - 512u);
    // A read smaller than a packet overflows and loses that packet.
    r = inst.bulk_read(32, 0);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(inst.pending_bytes(), 20480u - 576u);
    // A new reply replaces the unread rest.
    ASSERT_TRUE(inst.bulk_write(Bytes{qs::kCmdCaptureState, 0}, 0).ok);
    r = inst.bulk_read(1000, 0);
    ASSERT_TRUE(r.ok);
    // The reply is a single packet; a larger buffer gets just that, and nothing of the discarded
    // channel data follows.
    EXPECT_EQ(r.data.size(), 64u);
    EXPECT_FALSE(inst.bulk_read(64, 0).ok);  // nothing pending any more
}

TEST(Requests, MalformedRequestsAreRefused)
{
    qs::Instrument inst(quiet_config(), qs::Records::factory(0));
    const Bytes pipe0{0, 0, 0, 0}, pipe1{1, 0, 0, 0};
    // In the control record byte 0 is the direction, 1 for a read, byte 1 the request type, byte 4
    // the request and byte 6 the stored record's number; the cases below alter one of these at a
    // time.
    const Bytes vendor_in_status{1, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0};
    struct Case {
        const char *what;
        std::uint32_t code;
        Bytes in, out;
    } cases[] = {
        {"unknown I/O control", 0x222000, {}, {}},
        {"short control record", qs::kIoVendorRequest, {1, 2, 0, 0, 0xB2}, Bytes(10)},
        {"standard request type", qs::kIoVendorRequest, {1, 0, 0, 0, 0xB2, 0, 0, 0, 0, 0}, Bytes(10)},
        {"bad direction", qs::kIoVendorRequest, {7, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0}, Bytes(10)},
        {"unknown request", qs::kIoVendorRequest, {0, 2, 0, 0, 0x77, 0, 0, 0, 0, 0}, Bytes(10)},
        {"status written", qs::kIoVendorRequest, {0, 2, 0, 0, 0xB2, 0, 0, 0, 0, 0}, Bytes(10)},
        {"mode read", qs::kIoVendorRequest, {1, 2, 0, 0, 0xB3, 0, 0, 0, 0, 0}, Bytes(10)},
        {"mode garbage", qs::kIoVendorRequest, {0, 2, 0, 0, 0xB3, 0, 0, 0, 0, 0}, {0x0E, 3, 3, 3}},
        {"short offsets", qs::kIoVendorRequest, {0, 2, 0, 0, 0xB4, 0, 0, 0, 0, 0}, Bytes(5)},
        {"short switches", qs::kIoVendorRequest, {0, 2, 0, 0, 0xB5, 0, 0, 0, 0, 0}, Bytes(7)},
        {"unknown record", qs::kIoVendorRequest, {1, 2, 0, 0, 0xA2, 0, 0x09, 0, 0, 0}, Bytes(1)},
        {"oversize record", qs::kIoVendorRequest, {1, 2, 0, 0, 0xA2, 0, 0x08, 0, 0, 0}, Bytes(8193)},
        {"bulk write on pipe 1", qs::kIoBulkWrite, pipe1, {0x03, 0}},
        {"bulk write without selector", qs::kIoBulkWrite, {}, {0x03, 0}},
        {"empty bulk write", qs::kIoBulkWrite, pipe0, {}},
        {"unknown command", qs::kIoBulkWrite, pipe0, {0x0A, 0}},
        {"one-byte command", qs::kIoBulkWrite, pipe0, {0x03}},
        {"short sample rate", qs::kIoBulkWrite, pipe0, {0x01, 0, 0, 0, 0}},
        {"short gain", qs::kIoBulkWrite, pipe0, {0x07, 0x0F}},
        {"bulk read on pipe 0", qs::kIoBulkRead, pipe0, Bytes(512)},
        {"bulk read with nothing pending", qs::kIoBulkRead, pipe1, Bytes(512)},
    };
    for (const auto &c : cases) {
        // One instrument takes all the cases in turn, so a refused request must not leave a reply
        // pending either: the last case expects the read to fail.
        auto r = inst.io_control(c.code, c.in, c.out, 0);
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_FALSE(r.refusal.empty()) << c.what;
        // A refusal carries no data, so a caller that overlooks `ok` still gets nothing to decode.
        EXPECT_TRUE(r.data.empty()) << c.what;
    }
    // And it still answers properly afterwards.
    auto r = inst.io_control(qs::kIoVendorRequest, vendor_in_status, Bytes(10), 0);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.data.size(), 10u);
    EXPECT_EQ(r.data[0], 1);
}

TEST(Requests, RandomBytesNeverBreakTheModel)
{
    qs::Instrument inst(quiet_config(), qs::Records::factory(0));
    // A fixed start value makes the sequence the same on each run, so a failure can be repeated.
    std::uint64_t x = 12345;
    auto next = [&] { return x = qs::mix64(x); };
    // The 0 is no known control code, so about a quarter of the requests test that refusal.
    const std::uint32_t codes[] = {qs::kIoVendorRequest, qs::kIoBulkWrite, qs::kIoBulkRead, 0};
    double now = 0;
    for (int i = 0; i < 3000; ++i) {
        const std::uint32_t code = codes[next() % 4];
        // Lengths from zero upwards, so empty and truncated records come up along with complete
        // ones.
        Bytes in(next() % 12), out(next() % 40);
        for (auto &b : in)
            b = std::uint8_t(next());
        for (auto &b : out)
            b = std::uint8_t(next());
        // Random bytes would seldom name pipe 0, so about half of the bulk writes get a valid
        // selector and a command byte from 0 to 10. This carries them past the first checks into
        // the decoding of the commands.
        if (code == qs::kIoBulkWrite && !in.empty() && next() % 2) {
            in.assign(4, 0);
            if (!out.empty())
                out[0] = std::uint8_t(next() % 11);
        }
        // Time never runs backwards here; steps of up to 9 us, zero included, let captures advance
        // between requests.
        now += double(next() % 10) * 1e-6;
        auto r = inst.io_control(code, in, out, now);
        // A reply longer than the caller's buffer would overrun it in a real transfer.
        EXPECT_LE(r.data.size(), out.size());
        // A reason is present exactly when the request was refused, whichever way the random bytes
        // went.
        EXPECT_EQ(r.ok, r.refusal.empty());
    }
}

}  // namespace
