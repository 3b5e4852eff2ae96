// The SCPI interpreter on a fake session: malformed lines and the error each
// leaves, replies of good lines, the status registers, waveform transfer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_instrument.h"
#include "scpi_commands.h"
#include "scpi_engine.h"
#include "scpi_parser.h"
#include "server_limits.h"

using namespace qvx::remote;
using remotetest::FakeInstrument;

namespace {

struct Connection {
    FakeInstrument inst;
    ScpiEngine scpi{inst};
    std::string later;  // replies given when a wait ends

    Connection()
    {
        inst.ended = [this](bool completed) { later += scpi.operation_ended(completed); };
    }
    std::string send(const std::string &line) { return scpi.execute(line); }
    // The code of the oldest queued error (0 when none).
    int next_error() { return std::stoi(scpi.status().pop()); }
};

struct BadLine {
    const char *line;
    int error;
};

// Every malformed line leaves exactly its error and changes no setting.
TEST(ScpiEngine, MalformedLinesLeaveTheirError)
{
    static const BadLine kCases[] = {
        {"FOO", -113},
        {":CHANnel1:BOGus 1", -113},
        {":CHANN1:SCAL 1", -113},   // neither the short nor the long form
        {":TIM1:SCAL 1e-3", -113},  // a suffix on a node that takes none
        {":CHAN1:SCAL? 1", -108},
        {"*IDN? X", -108},
        {":CHAN1:SCAL 1,2", -108},
        {":CHAN3:SCAL 1", -114},
        {":CHAN0:SCAL 1", -114},
        {":CHAN99:DISP ON", -114},
        {":CHAN1:SCAL", -109},
        {":TRIG:SOUR", -109},
        {":CHAN1:SCAL abc", -104},
        {":CHAN1:SCAL 1 S", -131},
        {":CHAN1:SCAL 1 parsec", -131},
        {":TIM:SCAL 1 V", -131},
        {":CHAN1:SCAL 1%", -131},
        {":CHAN1:SCAL 0.3", -222},  // not on the 1-2-5 list: refused, not rounded
        {":CHAN1:SCAL 10", -222},
        {":CHAN1:SCAL 1e999", -222},
        {":CHAN1:SCAL INF", -222},
        {":TIM:SCAL 3ms", -222},
        {":CHAN1:OFFS 0.01", -222},  // off the 1/32 division grid
        {":CHAN1:OFFS 100", -222},
        {":TRIG:LEV 0.01", -222},
        {":TRIG:LEV 9", -222},
        {":TIM:POS 0.123456", -222},
        {":TIM:POS 1", -222},
        {":ACQ:POIN 1000", -222},
        {":WAV:POIN 5", -222},
        {":CHAN1:PROB 0", -222},
        {"*ESE 256", -222},
        {":CHAN1:COUP XY", -224},
        {":CHAN1:DISP 2", -224},
        {":TRIG:SWE FAST", -224},
        {":TRIG:SLOP UP", -224},
        {":TRIG:SOUR CHAN3", -224},
        {":WAV:SOUR EXT", -224},
        {":WAV:FORM FLOAT", -224},
        {":CHAN1::SCAL 1", -102},
        {":CHAN1:SCAL \"1", -102},
        {":CHAN1:SCAL 1,,", -102},
        {"*", -102},
        {":", -102},
        {"\x01\x02\x7f", -102},
        {":CHAN1:SC\xc3\xa4L 1", -102},
        {":MEAS:FREQ?", -230},  // no capture yet
        {":WAV:DATA?", -230},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.line);
        Connection conn;
        const qvx_settings before = conn.inst.settings();
        conn.send(c.line);
        EXPECT_EQ(conn.next_error(), c.error);
        EXPECT_EQ(conn.next_error(), 0) << "one error per line";
        const qvx_settings after = conn.inst.settings();
        EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0) << "a setting changed";
    }
}

// The reply is the whole text returned for the line: the answers of several queries are joined by
// semicolons and closed by one newline, and a line without a query returns an empty string.
struct GoodLine {
    const char *line;
    const char *reply;
};

TEST(ScpiEngine, GoodLinesAnswerWhatWasApplied)
{
    static const GoodLine kCases[] = {
        {"*IDN?", "Quarvex,DSO,0,1.0.0\n"},
        {"*idn?", "Quarvex,DSO,0,1.0.0\n"},
        {":SYST:VERS?", "1999.0\n"},
        {"SYSTEM:ERROR?", "0,\"No error\"\n"},
        {":SYST:ERR:NEXT?", "0,\"No error\"\n"},
        {":CHAN1:SCAL 500mV;:CHAN1:SCAL?", "0.5\n"},
        {":chan2:scale 2 V;scal?", "2\n"},  // relative to CHAN2
        {":CHANNEL1:SCALE 0.02;SCALE?", "0.02\n"},
        {":CHAN1:SCAL MAX;SCAL?", "5\n"},
        {":CHAN1:SCAL min;SCAL?", "0.01\n"},
        {":CHAN1:SCAL 5;SCAL DEF;SCAL?", "1\n"},
        {":CHAN1:PROB 10;SCAL 10;SCAL?;PROB?", "10;10\n"},
        {":CHAN1:OFFS 0.5;OFFS?", "0.5\n"},
        {":CHAN1:OFFS -3.96875;OFFS?", "-3.96875\n"},  // 0 V at the top code
        {":CHAN1:COUP AC;COUP?", "AC\n"},
        {":CHAN2:COUP gnd;COUP?", "GND\n"},
        {":CHAN2:DISP OFF;DISP?;:CHAN1:DISP?", "0;1\n"},
        {":TIM:SCAL 2e-4;:TIM:SCAL?", "0.0002\n"},
        {":TIM:SCAL 200us;SCAL?", "0.0002\n"},
        {":TIM:SCAL 4 NS;SCAL?", "4e-09\n"},
        {":TIM:POS 1ms;POS?", "0.001\n"},
        {":TIM:POS -5e-3;POS?", "-0.005\n"},
        {":TRIG:SWE NORM;SWE?", "NORM\n"},
        {":TRIG:SWEEP single;SWE?", "SING\n"},
        {":TRIG:EDGE:SOUR CHAN2;:TRIG:SOUR?", "CHAN2\n"},
        {":TRIG:SOUR CHANNEL1;SOUR?", "CHAN1\n"},
        {":TRIG:SLOP NEG;SLOP?", "NEG\n"},
        {":TRIG:EDGE:SLOPE POSITIVE;SLOPE?", "POS\n"},
        {":TRIG:LEV 0.25;LEV?", "0.25\n"},
        {":TRIG:LEV MAX;LEV?", "1.96875\n"},  // CH1's 0 V line sits at code 192 of 255
        {":ACQ:POIN 10240;POIN?", "10240\n"},
        {":ACQ:SRAT?", "1000000\n"},
        {":WAV:SOUR CHAN2;SOUR?;:WAV:FORM WORD;FORM?", "CHAN2;WORD\n"},
        {":WAV:FORM ASCII;FORM?", "ASC\n"},
        {":WAV:POIN?", "10240\n"},
        {"*ESE 36;*ESE?", "36\n"},
        {"*SRE 255;*SRE?", "191\n"},
        {"*OPC?;*TST?", "1;0\n"},
        {"*WAI;*OPC", ""},
        {"", ""},
        {";;", ""},
        {"  :CHAN1:SCAL  1  ", ""},
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.line);
        Connection conn;
        EXPECT_EQ(conn.send(c.line), c.reply);
        EXPECT_EQ(conn.next_error(), 0);
    }
}

TEST(ScpiEngine, ControlsReachTheSession)
{
    Connection conn;
    conn.send(":STOP");
    EXPECT_EQ(conn.inst.state, RunState::Stopped);
    conn.send(":SINGle");
    EXPECT_EQ(conn.inst.state, RunState::SingleArmed);
    conn.send(":RUN;:TFORce;:AUToscale");
    EXPECT_EQ(conn.inst.state, RunState::Running);
    EXPECT_EQ(conn.inst.forced, 1);
    EXPECT_EQ(conn.inst.autoscaled, 1);
    conn.inst.trigger = TriggerState::Auto;
    EXPECT_EQ(conn.send(":TRIG:STAT?"), "AUTO\n");
    conn.send(":CHAN1:SCAL 2;:TIM:SCAL 1e-5");
    conn.send("*RST");
    EXPECT_EQ(conn.send(":CHAN1:SCAL?;:TIM:SCAL?"), "1;0.001\n");
    // The last channel cannot be switched off.
    conn.send(":CHAN1:DISP OFF;:CHAN2:DISP OFF");
    // CH1 goes off first, so it is CH2 that is refused with -221, a settings conflict, and still
    // reads as on.
    EXPECT_EQ(conn.next_error(), -221);
    EXPECT_EQ(conn.send(":CHAN2:DISP?"), "1\n");
    // The session refusing a change is an execution error; nothing changes.
    conn.inst.refuse = true;
    conn.send(":CHAN1:SCAL 2");
    EXPECT_EQ(conn.next_error(), -200);
}

TEST(ScpiEngine, ErrorsBeforeAndAfterInOneLine)
{
    Connection conn;
    // An unknown header does not stop the rest; a syntax error ends the line.
    EXPECT_EQ(conn.send(":CHAN1:SCAL 2;:BOGUS;:CHAN1:SCAL?"), "2\n");
    EXPECT_EQ(conn.next_error(), -113);
    // The empty node in :CHAN1::X is a syntax error and drops the commands behind it. The answer
    // given before it is still returned, while the 5 V/div after it is not applied, as the last
    // query of this test shows.
    EXPECT_EQ(conn.send(":CHAN1:SCAL?;:CHAN1::X;:CHAN1:SCAL 5"), "2\n");
    EXPECT_EQ(conn.next_error(), -102);
    EXPECT_EQ(conn.send(":CHAN1:SCAL?"), "2\n");
}

TEST(ScpiEngine, ErrorQueueOverflowAndStatusRegisters)
{
    Connection conn;
    // Twenty errors meet a queue of 16 places. The first 15 entries stay as they were and the last
    // place becomes -350, which is why 15 times -113 is expected before the overflow entry.
    for (int i = 0; i < 20; ++i)
        conn.send("FOO");
    EXPECT_EQ(conn.send(":SYST:ERR:COUN?"), "16\n");
    for (int i = 0; i < 15; ++i)
        EXPECT_EQ(conn.next_error(), -113);
    EXPECT_EQ(conn.send(":SYST:ERR?"), "-350,\"Queue overflow\"\n");
    EXPECT_EQ(conn.send(":SYST:ERR?"), "0,\"No error\"\n");

    // Command error: ESR bit 5; the queue shows in the status byte's bit 2;
    // an enabled event sets bit 5, an enabled summary bit 6.
    conn.send(":CHAN1:SCAL");
    // The event is already recorded in the event register, but nothing is enabled yet, so just the
    // queue bit, worth 4, shows.
    EXPECT_EQ(conn.send("*STB?"), "4\n");
    conn.send("*ESE 32;*SRE 32");
    // 100 = 64 + 32 + 4: the enabled command error raises the event summary, 32, which *SRE 32
    // lets through to the request summary, 64, while the queue bit is still set.
    EXPECT_EQ(conn.send("*STB?"), "100\n");
    EXPECT_EQ(conn.send("*ESR?"), "32\n");
    EXPECT_EQ(conn.send("*ESR?"), "0\n") << "reading clears it";
    conn.send(":CHAN1:SCAL 0.3");  // execution error: bit 4
    EXPECT_EQ(conn.send("*ESR?"), "16\n");
    conn.send("*OPC");
    EXPECT_EQ(conn.send("*ESR?"), "1\n");
    // Reading the event register left the queue alone, so the oldest entry is still the missing
    // parameter and the later -222 waits behind it.
    EXPECT_EQ(conn.send(":SYST:ERR?"), "-109,\"Missing parameter\"\n");
    // *CLS runs after the failing command on the same line and removes its fresh error along with
    // the -222 still queued.
    conn.send(":CHAN1:SCAL 0.3;*CLS");
    EXPECT_EQ(conn.send("*STB?;:SYST:ERR:COUN?"), "0;0\n");
}

// How a wait for the single ends: C the capture is taken, S the session
// stops without one (another front end), T the connection gives up.
struct WaitCase {
    const char *line;
    const char *at_once;  // the reply before the wait ends
    const char *ends;     // one letter per wait, in order
    const char *later;    // the rest of the reply
    int error;            // the error then queued
};

TEST(ScpiEngine, OpcQueryAndWaiHoldTheLineUntilTheSingleEnds)
{
    static const WaitCase kCases[] = {
        {":SING;*OPC?", "", "C", "1\n", 0},
        {":SING;*WAI;:CHAN1:SCAL?", "", "C", "1\n", 0},
        {"*IDN?;:SING;*OPC?;:CHAN1:SCAL?", "", "C", "Quarvex,DSO,0,1.0.0;1;1\n", 0},
        {":SING;*OPC?;:SING;*WAI;*OPC?", "", "CC", "1;1\n", 0},
        // Ended without a capture: the rest of the line would read the old one.
        {":SING;*OPC?;:CHAN1:SCAL?", "", "S", "", -200},
        {":SING;*WAI;:CHAN1:SCAL 2", "", "T", "", -240},
        {"*IDN?;:SING;*OPC?", "", "T", "Quarvex,DSO,0,1.0.0\n", -240},
        {":SING;*OPC?;:BOGUS", "", "C", "1\n", -113},
        {":SING;*OPC?;:CHAN1::X", "", "C", "1\n", -102},  // the syntax error after the wait
        // Nothing pending: at once.
        {"*OPC?;*WAI;*OPC?", "1;1\n", "", "", 0},
        {":SING;:STOP;*OPC?", "1\n", "", "", 0},
        {":SING;*RST;*WAI;*OPC?", "1\n", "", "", 0},
        {":SING;*OPC? 1;*WAI 2", "", "", "", -108},  // a malformed one does not wait
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.line);
        Connection conn;
        EXPECT_EQ(conn.send(c.line), c.at_once);
        for (const char *e = c.ends; *e; ++e) {
            ASSERT_TRUE(conn.scpi.waiting());
            if (*e == 'C')
                conn.inst.end_single(true);
            else if (*e == 'S')
                conn.inst.end_single(false);
            else
                conn.later += conn.scpi.end_wait({kHardwareError, "no capture in time"});
        }
        EXPECT_FALSE(conn.scpi.waiting());
        EXPECT_EQ(conn.later, c.later);
        EXPECT_EQ(conn.next_error(), c.error);
        if (c.error == -108) {
            EXPECT_EQ(conn.next_error(), -108);
        }
        EXPECT_EQ(conn.next_error(), 0);
        // The connection goes on.
        EXPECT_EQ(conn.send("*OPC?"), conn.inst.pending ? "" : "1\n");
    }
}

// *OPC sets bit 0 of the event register once the single completes; *CLS,
// *RST and a stop forget it.
TEST(ScpiEngine, OpcEventAfterTheSingleCompletes)
{
    struct Case {
        const char *line;
        bool completes;
        const char *esr;
    };
    static const Case kCases[] = {
        {"*OPC", false, "1\n"},
        {":SING;*OPC", false, "0\n"},
        {":SING;*OPC", true, "1\n"},
        {":SING;*OPC;*CLS", true, "0\n"},
        {":SING;*OPC;*RST;:SING", true, "0\n"},
        {":SING;*OPC;:STOP;:SING", true, "0\n"},
        {":SING;*OPC;:SING", true, "1\n"},  // the newer single is the pending one
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.line);
        Connection conn;
        EXPECT_EQ(conn.send(c.line), "");
        if (c.completes)
            conn.inst.end_single(true);
        EXPECT_EQ(conn.send("*ESR?"), c.esr);
        EXPECT_EQ(conn.next_error(), 0);
    }
    // An enabled Operation Complete event shows in the status byte.
    Connection conn;
    conn.send("*ESE 1;:SING;*OPC");
    EXPECT_EQ(conn.send("*STB?"), "0\n");
    conn.inst.end_single(true);
    EXPECT_EQ(conn.send("*STB?"), "32\n");
}

TEST(ScpiEngine, StopAndResetEndAWaitFromBehindIt)
{
    struct Case {
        const char *line;
        bool ends;
    };
    static const Case kCases[] = {
        {":STOP", true},
        {"*RST", true},
        {"stop", true},
        {"*IDN?;:STOP", true},
        {"FOO;:STOP", true},
        {":STOP?", false},
        {":SING", false},
        {":RUN", false},
        {"*CLS", false},
        {"*WAI", false},
        {":TRIG:STAT?", false},
        {":CHAN1:SCAL 1;STOP", false},  // CHAN1:STOP, not the root's
        {":CHAN1::X;:STOP", false},     // not parsed past the syntax error
    };
    for (const auto &c : kCases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(line_ends_wait(c.line), c.ends);
    }
}

TEST(ScpiEngine, ErrorTextsCarryTheirCause)
{
    Connection conn;
    conn.send(":CHAN1:SCAL 0.3");
    const std::string e = conn.send(":SYST:ERR?");
    EXPECT_EQ(e.rfind("-222,\"Data out of range; 0.3 V/div", 0), 0u) << e;
    EXPECT_EQ(e.back(), '\n');
}

// Decodes `#<d><len><bytes>\n`; empty on a malformed block.
std::string block_payload(const std::string &reply)
{
    if (reply.size() < 3 || reply[0] != '#' || reply.back() != '\n')
        return {};
    const int digits = reply[1] - '0';
    const std::size_t len = std::stoul(reply.substr(2, std::size_t(digits)));
    // The length field decides the size, because a binary payload may itself hold newline bytes. A
    // header #41000 means 4 digits and 1000 bytes: 2 + 4 + 1000 + 1 = 1007 characters in the whole
    // reply.
    if (2 + std::size_t(digits) + len + 1 != reply.size())
        return {};
    return reply.substr(2 + std::size_t(digits), len);
}

// Splits at commas and converts the fields in order. std::stod stops at a trailing newline, so a
// raw reply can be passed in. An empty string gives an empty list; an empty field between commas
// makes std::stod throw.
std::vector<double> numbers(const std::string &csv)
{
    std::vector<double> out;
    std::size_t pos = 0;
    while (pos < csv.size()) {
        std::size_t end = csv.find(',', pos);
        if (end == std::string::npos)
            end = csv.size();
        out.push_back(std::stod(csv.substr(pos, end - pos)));
        pos = end + 1;
    }
    return out;
}

// Before the first capture the preamble gives the axis a capture at the
// settings will have: the trigger at the position's part of the record.
TEST(ScpiEngine, PreambleBeforeACapturePutsTheTriggerWhereTheCaptureWill)
{
    struct Case {
        const char *settings;
        double dx, trigger_sample;
    };
    static const Case kCases[] = {
        {":TIM:POS 4ms", 1e-6, 1024},                                 // 10 % of the record before the trigger
        {":TIM:POS 0", 1e-6, 5120},                                   // 50 %
        {":TIM:POS -4ms", 1e-6, 9216},                                // 90 %
        {":CHAN2:DISP OFF;:TIM:SCAL 4us;:TIM:POS 16us", 5e-9, 1024},  // CH1 alone, both converters on it
    };
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.settings);
        Connection conn;
        EXPECT_EQ(conn.send(c.settings), "");
        EXPECT_EQ(conn.next_error(), 0);
        const std::vector<double> pre = numbers(conn.send(":WAV:PRE?"));
        ASSERT_EQ(pre.size(), 10u);
        EXPECT_EQ(pre[2], 10240);
        EXPECT_DOUBLE_EQ(pre[4], c.dx);
        EXPECT_NEAR(pre[5], -c.trigger_sample * c.dx, 1e-6 * c.dx);
        EXPECT_EQ(pre[6], 0);
    }
}

// The block of each format, through its preamble, gives the capture's volts.
TEST(ScpiEngine, WaveformBlocksMatchTheCaptureThroughThePreamble)
{
    for (const char *format : {"BYTE", "WORD", "ASCII"}) {
        for (int ch = 1; ch <= 2; ++ch) {
            SCOPED_TRACE(std::string(format) + " CH" + std::to_string(ch));
            Connection conn;
            conn.send(":CHAN2:SCAL 0.5;:CHAN2:PROB 10");
            // The capture is made from the current settings, so this has to follow the scale and
            // probe commands.
            conn.inst.capture = remotetest::make_capture(conn.inst.settings(), 1000);
            conn.send(":WAV:SOUR CHAN" + std::to_string(ch) + ";FORM " + format);
            const std::vector<double> pre = numbers(conn.send(":WAV:PRE?"));
            ASSERT_EQ(pre.size(), 10u);
            EXPECT_EQ(pre[2], 1000);
            EXPECT_EQ(pre[4], 1e-6);
            // 1000 samples of 1 us with the trigger in the middle: the first one lies 500 us
            // before it.
            EXPECT_EQ(pre[5], -500e-6);
            const std::string payload = block_payload(conn.send(":WAV:DATA?"));
            // The capture holds volts without the probe factor, whereas the preamble includes it,
            // hence the 10 for channel 2.
            const double probe = ch == 2 ? 10 : 1;
            const double *volts = conn.inst.capture->volts[ch - 1];
            std::vector<double> got;
            if (std::string(format) == "BYTE") {
                EXPECT_EQ(pre[0], 0);
                for (unsigned char b : payload)
                    got.push_back(b);
            } else if (std::string(format) == "WORD") {
                EXPECT_EQ(pre[0], 1);
                // Two bytes form one sample, low byte first: 0x34 0x12 is 0x1234.
                for (std::size_t i = 0; i + 1 < payload.size(); i += 2)
                    got.push_back(std::uint8_t(payload[i]) | std::uint8_t(payload[i + 1]) << 8);
            } else {
                EXPECT_EQ(pre[0], 4);
                got = numbers(payload);
            }
            ASSERT_EQ(got.size(), 1000u);
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_DOUBLE_EQ((got[i] - pre[8] - pre[9]) * pre[7], volts[i] * probe) << "sample " << i;
            EXPECT_EQ(conn.next_error(), 0);
        }
    }
}

TEST(ScpiEngine, MeasurementsOfTheLastCapture)
{
    Connection conn;
    // Channel 2 lies 200 - 64 = 136 codes above its zero, and 136 / 32 codes per division is 4.25
    // divisions.
    conn.inst.capture = remotetest::make_capture(conn.inst.settings());
    // CH2 is a constant 200 - 64 codes above its zero at 1 V/div: 4.25 V.
    EXPECT_EQ(conn.send(":MEAS:VAV? CHAN2;:MEAS:VMAX? CHANNEL2"), "4.25;4.25\n");
    EXPECT_EQ(conn.next_error(), 0);
    // A constant has no period: 9.9E37 and -230.
    EXPECT_EQ(conn.send(":MEAS:FREQ? CHAN2"), "9.9E37\n");
    EXPECT_EQ(conn.next_error(), -230);
    // CH1's ramp repeats every 256 samples of 1 us.
    const double f = std::stod(conn.send(":MEASURE:FREQUENCY?"));
    EXPECT_NEAR(f, 1e6 / 256, 1);
    // As a parameter an unknown channel is an illegal value, -224; as the suffix of a header it
    // gives -114.
    conn.send(":MEAS:VPP? CHAN3");
    EXPECT_EQ(conn.next_error(), -224);
}

// The header spellings a header text stands for: each optional node in and
// out, `<n>` as a channel suffix and left out.
std::vector<std::string> spellings(const std::string &text)
{
    for (const char *mark : {"[", "<n>"}) {
        const auto at = text.find(mark);
        if (at == std::string::npos)
            continue;
        if (*mark == '<')
            return {text.substr(0, at) + "1" + text.substr(at + 3), text.substr(0, at) + text.substr(at + 3)};
        const auto end = text.find(']', at);
        std::vector<std::string> out;
        for (const std::string &rest : spellings(text.substr(end + 1))) {
            out.push_back(text.substr(0, at) + text.substr(at + 1, end - at - 1) + rest);
            out.push_back(text.substr(0, at) + rest);
        }
        return out;
    }
    return {text};
}

// Every header the command reference lists reaches its handler in the forms
// it lists, and in no other: a reference spelled otherwise than the parser
// reads would send users to -113.
TEST(ScpiReference, EveryListedFormIsAcceptedAndNoOther)
{
    const auto forms = scpi_command_forms();
    ASSERT_GT(forms.size(), 40u);
    const std::string reference = scpi_command_reference();
    for (const CommandForms &f : forms) {
        const std::string text = scpi_header_text(f.pattern);
        EXPECT_NE(reference.find("`" + text + "`"), std::string::npos) << text;
        for (const std::string &header : spellings(text)) {
            for (const bool query : {false, true}) {
                Connection conn;
                conn.send(header + (query ? "?" : ""));
                bool undefined = false;
                for (int e = conn.next_error(); e != 0; e = conn.next_error())
                    undefined = undefined || e == -113;
                EXPECT_EQ(undefined, !(query ? f.query : f.command)) << header << (query ? "?" : "");
            }
        }
    }
}

TEST(ScpiEngine, EdgesFasterThanASampleAnswerNoNumberAndTheirBound)
{
    Connection conn;
    // CH1 a square on screen (codes 96 and 160) that steps between two
    // samples of 1 us: its edges lie within 1 us, not at 0.8 us.
    auto cap = remotetest::make_capture(conn.inst.settings());
    const qvx_channel_settings &cs = cap->settings.channel[0];
    for (std::size_t i = 0; i < cap->code_store[0].size(); ++i) {
        const std::uint16_t code = (i / 128) % 2 ? 160 : 96;
        cap->code_store[0][i] = code;
        cap->volt_store[0][i] = (code - cs.offset * 256) * cs.volts_per_div / 32;
    }
    conn.inst.capture = cap;
    for (const char *query : {":MEAS:RIS?", ":MEAS:FALL?"}) {
        EXPECT_EQ(conn.send(query), "9.9E37\n") << query;
        const std::string error = conn.scpi.status().pop();
        EXPECT_EQ(error.rfind("-230,", 0), 0u) << error;
        EXPECT_NE(error.find("below 1e-06 s on CHANnel1"), std::string::npos) << error;
    }
    EXPECT_NEAR(std::stod(conn.send(":MEAS:FREQ?")), 1e6 / 256, 1) << "the square itself measures";
}

}  // namespace

// Relative headers continue the path of the message before, so `a:b;a:b`
// nests; the nesting is bounded and a line of them parses in proportion to
// its length. Relative headers that stay shallow parse whatever their count.
TEST(ScpiParser, RelativeHeadersNestOnlyUpToTheBound)
{
    std::string nesting;
    while (nesting.size() < qvx::limits::kMaxLine - 4)
        nesting += "a:b;";
    const ParsedLine deep = parse_scpi_line(nesting);
    EXPECT_EQ(deep.error.code, kSyntaxError);
    EXPECT_LE(deep.messages.size(), qvx::limits::kMaxHeaderNodes);
    for (const ProgramMessage &m : deep.messages)
        EXPECT_LE(m.path.size(), qvx::limits::kMaxHeaderNodes);

    std::string shallow = ":CHAN1:SCAL 1";
    while (shallow.size() < qvx::limits::kMaxLine - 16)
        shallow += ";OFFS 0;SCAL 1";
    const ParsedLine flat = parse_scpi_line(shallow);
    EXPECT_EQ(flat.error.code, kNoError);
    EXPECT_GT(flat.messages.size(), 8000u);
    for (const ProgramMessage &m : flat.messages)
        ASSERT_EQ(m.path.size(), 2u);

    Connection conn;
    conn.send(nesting);
    for (std::size_t i = 0; i < qvx::limits::kMaxHeaderNodes; ++i) {
        const int e = conn.next_error();
        if (e == kSyntaxError)
            break;
        ASSERT_EQ(e, kUndefinedHeader) << i;
    }
}

// A line whose replies would pass the room the connection has left stops at
// the query that would: -223, the replies before it, nothing after it run.
TEST(ScpiEngine, RepliesOfOneLineStayWithinTheirRoom)
{
    Connection conn;
    conn.inst.capture = remotetest::make_capture(conn.inst.settings());
    std::string line = ":WAV:FORM ASC";
    for (int i = 0; i < 50; ++i)
        line += ";:WAV:DATA?";
    line += ";:CHAN1:SCAL 2;BOGUS";
    const std::size_t room = 300 * 1024;
    const std::string reply = conn.scpi.execute(line, room);
    EXPECT_LE(reply.size(), room);
    EXPECT_GT(reply.size(), room / 2);
    EXPECT_EQ(reply.back(), '\n');
    EXPECT_EQ(conn.next_error(), kTooMuchData);
    EXPECT_EQ(conn.next_error(), 0) << "the rest of the line is neither run nor parsed for errors";
    EXPECT_EQ(conn.send(":CHAN1:SCAL?"), "1\n");
    EXPECT_EQ(conn.scpi.execute("*IDN?", 5), "") << "no room even for one short reply";
    EXPECT_EQ(conn.next_error(), kTooMuchData);
}

// Captures that arrive while a line runs reach its later queries only after
// the line: its preamble always describes its data.
TEST(ScpiEngine, ALinesQueriesReadOneCapture)
{
    Connection conn;
    std::uint32_t length = 100;
    conn.inst.capture = remotetest::make_capture(conn.inst.settings(), length);
    conn.inst.after_read = [&] { conn.inst.capture = remotetest::make_capture(conn.inst.settings(), ++length); };
    const std::string reply = conn.send(":WAV:PRE?;:WAV:DATA?;:WAV:PRE?;:WAV:DATA?");
    const auto first = reply.find(";#");
    ASSERT_NE(first, std::string::npos);
    const std::vector<double> pre = numbers(reply.substr(0, first));
    ASSERT_EQ(pre.size(), 10u);
    EXPECT_EQ(pre[2], 100);
    EXPECT_NE(reply.find(";#3100"), std::string::npos) << "the data has the preamble's points";
    EXPECT_EQ(reply.find("#3101"), std::string::npos) << "no query of the line read a newer capture";
    conn.inst.after_read = {};
    EXPECT_EQ(numbers(conn.send(":WAV:PRE?"))[2], 101) << "the next line reads the newest";
}
