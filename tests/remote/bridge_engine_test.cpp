// The bridge dialect on a fake session: queries, the nearest covering
// setting with a log line per adjustment, the waveform message layout.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bridge_engine.h"
#include "fake_instrument.h"
#include "instrument_units.h"

using namespace qvx::remote;
using remotetest::FakeInstrument;

namespace {

// Member order matters: engine is built from inst and from a callback that appends to log, so both
// are declared ahead of it.
struct Bridge {
    FakeInstrument inst;
    std::vector<std::string> log;
    BridgeEngine engine{inst, [this](const std::string &l) { log.push_back(l); }};

    // Hands back the reply alone; the close flag is dropped, which is why the EXIT check calls the
    // engine directly.
    std::string send(const std::string &line) { return engine.execute(line).reply; }
};

TEST(BridgeEngine, QueriesAnswerCommandsDoNot)
{
    Bridge b;
    EXPECT_EQ(b.send("*IDN?"), "Quarvex,DSO,0,1.0.0\n");
    EXPECT_EQ(b.send("CHANS?"), "2\n");
    EXPECT_EQ(b.send("DEPTHS?"), "10240,\n");
    // Both channels on: the distinct rates of the time-base list, fastest
    // first, as femtoseconds per sample.
    std::string expect;
    // Each entry ends in a comma, so a match is a whole number. The search with a leading comma
    // finds repeats of later entries, and rfind at 0 covers the first entry, which has no comma
    // before it.
    for (const auto &t : time_base_list()) {
        const std::string fs = std::to_string(std::llround(1e15 / t.sample_rate)) + ",";
        if (expect.find("," + fs) == std::string::npos && expect.rfind(fs, 0) != 0)
            expect += fs;
    }
    EXPECT_EQ(b.send("RATES?"), expect + "\n");
    EXPECT_EQ(b.send("ARMED?"), "1\n");
    EXPECT_EQ(b.send("STOP"), "");
    EXPECT_EQ(b.send("ARMED?"), "0\n");
    // An unknown query still gets an empty line, so a client waiting for an answer is not left
    // hanging; an unknown command gets no reply at all.
    EXPECT_EQ(b.send("WHAT?"), "\n");
    EXPECT_EQ(b.send("FROB 3"), "");
    // Exactly two lines: the valid queries and STOP above must log nothing.
    ASSERT_EQ(b.log.size(), 2u);
    EXPECT_NE(b.log[0].find("unknown query"), std::string::npos);
    EXPECT_NE(b.log[1].find("unknown command"), std::string::npos);
    EXPECT_TRUE(b.engine.execute("EXIT").close);
}

// The pointer to member lets one table check different double settings.
struct Adjust {
    const char *command;
    bool logged;  // the value was not taken exactly
    double qvx_settings::*field;
    double expect;
};

TEST(BridgeEngine, NearestCoveringSettingWithALogLine)
{
    // Delays are femtoseconds from the start of the record, at 1 us per sample here: 5.12e12 is
    // sample 5120 of 10240, hence 0.5, while 5e12 is sample 5000, or 48.8 %, taken as 0.49. A
    // level of 0.26 V is 8.32 steps of 1/32 V, taken as 8, hence 0.25.
    static const Adjust kCases[] = {
        {"RATE 1000000", false, &qvx_settings::time_per_div, 1e-3},
        {"RATE 900000", true, &qvx_settings::time_per_div, 1e-3},  // 1 MSa/s covers 0.9
        {"RATE 1e12", true, &qvx_settings::time_per_div, 1e-5},    // the fastest: 100 MSa/s up to 10 us/div
        {"RATE 100", true, &qvx_settings::time_per_div, 0.4},      // the slowest covers nothing: the slowest
        {"TRIG:LEV 0.25", false, &qvx_settings::trigger_level, 0.25},
        {"TRIG:LEV 0.26", true, &qvx_settings::trigger_level, 0.25},      // nearest code of 1/32 V
        {"TRIG:LEV 100", true, &qvx_settings::trigger_level, 63.0 / 32},  // the top of the screen
        {"TRIG:DELAY 5120000000000", false, &qvx_settings::trigger_position, 0.5},
        {"TRIG:DELAY 5000000000000", true, &qvx_settings::trigger_position, 0.49},
        // 1 % puts the trigger at sample 102 of 10240 (the instrument's rounding), not at 102.4.
        {"TRIG:DELAY 102000000000", false, &qvx_settings::trigger_position, 0.01},
        {"TRIG:DELAY 102400000000", true, &qvx_settings::trigger_position, 0.01},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.command);
        // A fresh bridge per case keeps one command's setting and log line out of the next.
        Bridge b;
        EXPECT_EQ(b.send(c.command), "");
        EXPECT_DOUBLE_EQ(b.inst.settings().*c.field, c.expect);
        EXPECT_EQ(b.log.size(), c.logged ? 1u : 0u);
    }
}

TEST(BridgeEngine, ChannelCommands)
{
    struct Case {
        const char *command;
        bool logged;
        int channel;
        double volts_per_div, offset_fraction;
    };
    // The offset fraction is 0.5 less the centre voltage over the full height of 8 divisions: 1 V
    // of 8 V gives 0.5 - 0.125 = 0.375. For 1.01 V the result is 95.68 / 256, taken as 96 / 256,
    // again 0.375 but logged. RANGE leaves the offset at its starting value.
    static const Case kCases[] = {
        {":C1:RANGE 8", false, 0, 1.0, 0.75},         {":C1:RANGE 7", true, 0, 1.0, 0.75},  // 8 x 1 V covers 7 V
        {":C2:RANGE 0.9", true, 1, 0.2, 0.25},                                              // 8 x 0.2 V
        {":C2:RANGE 1000", true, 1, 5.0, 0.25},                                             // the largest
        {":C1:OFFS 0", false, 0, 1.0, 0.5},  // the centre voltage: 0 V line at the centre
        {":C1:OFFS 1", false, 0, 1.0, 0.375},         {":C1:OFFS 1.01", true, 0, 1.0, 0.375},
        {":C1:OFFS -100", true, 0, 1.0, 255.0 / 256},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.command);
        Bridge b;
        b.send(c.command);
        EXPECT_DOUBLE_EQ(b.inst.settings().channel[c.channel].volts_per_div, c.volts_per_div);
        EXPECT_DOUBLE_EQ(b.inst.settings().channel[c.channel].offset, c.offset_fraction);
        EXPECT_EQ(b.log.size(), c.logged ? 1u : 0u);
    }
    // From here one bridge keeps its state, so order counts: :C1:OFF is refused only because C2 is
    // already off.
    Bridge b;
    b.send(":C2:OFF;");
    EXPECT_EQ(b.inst.settings().channel[1].enabled, 0);
    b.send(":C1:OFF");  // the last channel stays on
    EXPECT_EQ(b.inst.settings().channel[0].enabled, 1);
    b.send(":C2:ON");
    b.send(":C1:COUP AC1M");
    EXPECT_EQ(b.inst.settings().channel[0].coupling, QVX_COUPLING_AC);
    b.send(":C1:ATTEN 10");
    EXPECT_EQ(b.inst.probe(0), 10);
    // The range is given at the probe tip: 80 V through the factor 10 set just above is 8 V at the
    // input, or 1 V per division.
    b.send(":C1:RANGE 80");
    EXPECT_EQ(b.inst.settings().channel[0].volts_per_div, 1.0);
    b.send("TRIG:SOU C2");
    EXPECT_EQ(b.inst.settings().trigger_source, 1);
    b.send("TRIG:EDGE:DIR FALLING");
    EXPECT_EQ(b.inst.settings().trigger_slope, QVX_SLOPE_FALLING);
    // Earlier commands on this bridge may have logged, so the count is compared with a starting
    // value. The slope was left falling, so reading it back as rising shows that ANY changed it.
    const std::size_t before = b.log.size();
    b.send("TRIG:EDGE:DIR ANY");
    EXPECT_EQ(b.inst.settings().trigger_slope, QVX_SLOPE_RISING);
    EXPECT_EQ(b.log.size(), before + 1);
    for (const char *bad : {":C3:ON", ":C1:COUP DC50", "RATE x", "TRIG:SOU C9", ":C1:RANGE -1"}) {
        SCOPED_TRACE(bad);
        const std::size_t n = b.log.size();
        // A copy taken before the command; comparing all its bytes afterwards shows that a refused
        // command changed no setting, not just the one it names.
        const qvx_settings s = b.inst.settings();
        b.send(bad);
        EXPECT_EQ(b.log.size(), n + 1);
        const qvx_settings after = b.inst.settings();
        EXPECT_EQ(std::memcmp(&s, &after, sizeof s), 0);
    }
}

// Reads the next field and moves the offset past it, so calls must follow the message order. The
// copy is needed because fields are unaligned: the 64-bit sample period starts at byte 2.
template <typename T>
T take(const std::string &m, std::size_t &at)
{
    T v;
    EXPECT_LE(at + sizeof(T), m.size());
    std::memcpy(&v, m.data() + at, sizeof(T));
    at += sizeof(T);
    return v;
}

TEST(BridgeEngine, WaveformMessagesFollowStartSingleStop)
{
    Bridge b;
    b.send(":C2:ATTEN 10");
    const auto cap = remotetest::make_capture(b.inst.settings(), 300);
    EXPECT_FALSE(b.engine.on_capture(*cap)) << "nothing before START";
    b.send("START");
    auto m = b.engine.on_capture(*cap);
    ASSERT_TRUE(m);
    // START keeps sending, so the same capture goes out a second time.
    EXPECT_TRUE(b.engine.on_capture(*cap));
    std::size_t at = 0;
    EXPECT_EQ(take<std::uint16_t>(*m, at), 2);
    EXPECT_EQ(take<std::int64_t>(*m, at), 1000000000);  // 1 us in fs
    for (std::uint64_t ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(take<std::uint64_t>(*m, at), ch);
        EXPECT_EQ(take<std::uint64_t>(*m, at), 300u);
        EXPECT_EQ(take<float>(*m, at), 0.0f);
        // The capture holds volts at the input; the message carries them times the probe factor,
        // 10 for C2 and 1 for C1.
        for (int i = 0; i < 300; ++i)
            ASSERT_EQ(take<double>(*m, at), cap->volts[ch][i] * (ch ? 10 : 1)) << i;
    }
    // Nothing may follow the last sample: 2 + 8 header bytes plus two channels of 8 + 8 + 4 + 300
    // * 8 = 2420 make 4850.
    EXPECT_EQ(at, m->size());
    b.send("STOP");
    EXPECT_FALSE(b.engine.on_capture(*cap));
    b.send("SINGLE");
    EXPECT_FALSE(b.engine.on_capture(*cap)) << "the frame before the single acquisition completed";
    // 200 samples instead of 300 let the message length tell this capture from the earlier one.
    const auto single = remotetest::make_capture(b.inst.settings(), 200);
    b.inst.end_single(true);  // the instrument hears of the single's capture first
    const auto sent = b.engine.on_capture(*single);
    ASSERT_TRUE(sent);
    // Skips the channel count, the sample period and the first channel's index, to land on its
    // sample count.
    at = 2 + 8 + 8;
    EXPECT_EQ(take<std::uint64_t>(*sent, at), 200u) << "the single capture itself";
    EXPECT_FALSE(b.engine.on_capture(*cap)) << "one capture after SINGLE";

    // Only this copy loses CH1; the instrument's settings stay as they are. The message is then
    // built directly, so the engine's armed state plays no part.
    qvx_settings one = b.inst.settings();
    one.channel[0].enabled = 0;
    const auto cap2 = remotetest::make_capture(one, 10);
    const double probe[2] = {1, 1};
    const std::string m2 = bridge_waveform_message(*cap2, probe);
    at = 0;
    EXPECT_EQ(take<std::uint16_t>(m2, at), 1);
    take<std::int64_t>(m2, at);
    EXPECT_EQ(take<std::uint64_t>(m2, at), 1u) << "the channel index of CH2";
    EXPECT_EQ(m2.size(), 2 + 8 + 8 + 8 + 4 + 10 * 8u);
}

}  // namespace
