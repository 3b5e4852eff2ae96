// The same computations on both targets, written to one text file so that
// the linux build and the win32 build (under Wine) can be compared: spectra,
// FFT sample blocks, stretched records, display points, software trigger,
// time-base table, and the wire bytes of driver and SDK calls through the
// in-process fake instrument.
//
//   qvx_golden_dump write FILE      writes the outputs
//   qvx_golden_dump compare A B     0 when B matches A
//
// Lines are compared byte for byte, except lines starting with '~' (spectra):
// their numbers (IEEE doubles as 16 hex digits) may differ by 1e-12 relative
// to the larger of the two or to the largest value of that spectrum, so that
// bins far below the peak do not demand more digits than the peak has.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "fake_device.h"
#include "frame/sdk_internal.h"
#include "pelorin.h"
#include "quarvex.h"

namespace {

using Words = std::vector<std::uint16_t>;
using qvx::test::Event;
using qvx::test::FakeDevice;

// ---- output ----------------------------------------------------------------

std::ostringstream out;

const char kHex[] = "0123456789abcdef";

// Writes exactly `digits` characters, highest digit first: put_hex(0x1A, 4) gives 001a. Higher
// bits that do not fit are dropped. The stream's own number format stays decimal for the fields
// written with <<.
void put_hex(std::uint64_t v, int digits)
{
    for (int i = digits - 1; i >= 0; --i)
        out << kHex[(v >> (4 * i)) & 15];
}

void put_double(double d)
{
    // The bit pattern is written instead of a decimal rendering, so no digit depends on a
    // library's formatting: 1.0 becomes 3ff0000000000000, and 0.0 and -0.0 stay distinct.
    // parse_double reads this form back.
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    put_hex(bits, 16);
}

std::uint64_t fnv1a(const std::uint16_t *p, std::size_t n)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < n; ++i)
        for (int b = 0; b < 2; ++b) {
            // Shifting takes the low byte of each word first, so the hash does not depend on how
            // the host stores a word. An empty buffer returns the starting value unchanged.
            h ^= (p[i] >> (8 * b)) & 0xFF;
            h *= 0x100000001b3ull;
        }
    return h;
}

void words_line(const std::string &key, const Words &w, bool full)
{
    out << key << " n=" << w.size() << " fnv=";
    put_hex(fnv1a(w.data(), w.size()), 16);
    if (full) {
        out << ' ';
        for (auto v : w)
            put_hex(v, 4);
    }
    out << '\n';
}

void bytes_hex(const std::vector<std::uint8_t> &b)
{
    for (auto v : b)
        put_hex(v, 2);
}

// ---- inputs -------------------------------------------------------------------

// A fixed pseudo-random sequence (no library distributions, which may differ).
struct Lcg {
    std::uint32_t s;
    std::uint32_t next()
    {
        // Unsigned arithmetic wraps at 2^32 in the same way on both targets. The low eight bits
        // are dropped because they repeat with short periods in a generator of this kind. Seed 1
        // gives s = 1015568748 and returns 3967065.
        s = s * 1664525u + 1013904223u;
        return s >> 8;
    }
};

// Sample codes: a triangle of `period` samples over [low, high] plus a little
// pseudo-random noise, clamped to 0..255.
Words signal(std::size_t n, int period, int low, int high, std::uint32_t seed)
{
    Words w(n);
    Lcg r{seed};
    for (std::size_t i = 0; i < n; ++i) {
        // With period 37, half is 18: phases 0 to 17 rise from 0 to 17, phase 18 gives 19, and
        // phase 36 is back at 1. For low 30 and high 220, phase 18 yields 30 + 190 * 19 / 18 = 230
        // before noise.
        const int phase = int(i % std::size_t(period));
        const int half = period / 2;
        const int tri = phase < half ? phase : period - phase;
        // The noise is -3 to 3. A period of 1 makes half zero, hence the divisor of 1. v stays
        // signed until it is clamped, as a negative value would wrap to a large one in a 16-bit
        // word.
        int v = low + (high - low) * tri / (half ? half : 1) + int(r.next() % 7) - 3;
        w[i] = std::uint16_t(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return w;
}

// ---- the sections --------------------------------------------------------------

void spectra()
{
    const Words samples = signal(16384, 37, 30, 220, 1);
    for (std::uint16_t window : {0, 1, 2, 3, 4, 5, 9}) {
        for (std::uint16_t n : {1, 2, 3, 16, 100, 512, 1000, 4096, 8192}) {
            for (double vdiv : {0.01, 0.5, 5.0}) {
                FftSettings s{0, window, n, 0, vdiv};
                // Entries that the call does not write remain -1.0 and show as such in the dump.
                std::vector<double> spectrum(n + 1, -1.0);
                const unsigned r = dsoFFT(&s, samples.data(), 128, spectrum.data());
                double peak = 0;
                for (double v : spectrum)
                    peak = std::fmax(peak, std::fabs(v));
                // The leading ~ makes compare apply the tolerance to this line. vdiv is joined to
                // its label, so that word is not 16 characters long and must match exactly, while
                // the spaces between the spectrum values make each one a word of its own.
                out << "~fft window=" << window << " n=" << n << " vdiv=";
                put_double(vdiv);
                out << " result=" << r << ' ';
                for (double v : spectrum) {
                    put_double(v);
                    out << ' ';
                }
                out << '\n';
            }
        }
    }
}

void fft_samples()
{
    const Words record = signal(10240, 113, 0, 255, 2);
    for (std::uint32_t n : {0u, 1u, 16u, 100u, 512u, 1000u, 4096u, 5120u, 8192u, 16000u, 32768u}) {
        // Samples are at most 255, so 0xEEEE marks words the call left alone. The hash covers the
        // whole block, including the eight words past 16384, so a change in how much is written
        // alters the line even when the samples agree.
        Words block(16384 + 8, 0xEEEE);
        const unsigned r = dsoFFTGetSamples(record.data(), n, block.data());
        words_line("fftsamples n=" + std::to_string(n) + " result=" + std::to_string(r), block, n <= 512);
    }
}

void fft_buffer()
{
    const Words source = signal(20480, 61, 20, 240, 3);
    for (std::uint16_t position : {0, 10, 37, 50, 99, 100, 150}) {
        for (std::uint32_t tb : {4u, 5u, 6u}) {
            TriggerSettings t{0, 2, std::uint16_t(tb), position, 0, 0};
            Words dest(32768 + 8, 0xEEEE);
            const unsigned r = dsoFFTBuffer(&t, tb, dest.data(), source.data());
            words_line("fftbuffer pos=" + std::to_string(position) + " tb=" + std::to_string(tb) +
                           " result=" + std::to_string(r),
                       dest, position == 37 && tb == 5);
        }
    }
}

void stretch()
{
    const Words source = signal(32768, 29, 10, 245, 4);
    for (std::uint16_t tb : {0, 1, 2, 3, 4, 5, 7, 8, 10, 11, 20}) {
        for (std::uint32_t mode : {0u, 1u, 2u}) {
            for (std::uint16_t position : {0, 50, 100}) {
                for (std::uint16_t channels : {0, 2}) {
                    TriggerSettings t{0, channels, tb, position, 10, 0};
                    Words dest(32768 + 8, 0xEEEE);
                    const unsigned r = sdChannelDataBuffer(&t, mode, dest.data(), source.data());
                    // The full dump is limited to nine of the 198 lines; a mismatch in another
                    // line shows only as a different hash.
                    const bool full = position == 50 && channels == 2 && (tb == 2 || tb == 4 || tb == 8);
                    words_line("stretch tb=" + std::to_string(tb) + " mode=" + std::to_string(mode) +
                                   " pos=" + std::to_string(position) + " ch=" + std::to_string(channels) +
                                   " result=" + std::to_string(r),
                               dest, full);
                }
            }
        }
    }
}

void display_points()
{
    const Words short_record = signal(10240, 333, 0, 310, 5);
    for (std::uint16_t position : {0, 13, 50, 100, 150}) {
        TriggerSettings t{0, 2, 12, position, 10, 0};
        Words points(500 + 4, 0xEEEE);
        const unsigned r = sdGetDisplayData(&t, points.data(), short_record.data());
        words_line("display short pos=" + std::to_string(position) + " result=" + std::to_string(r), points, true);
    }
    const Words deep = signal(524288, 40001, 5, 250, 6);
    for (std::uint16_t position : {0, 50, 100}) {
        TriggerSettings t{0, 2, 12, position, 0, 0};
        Words points(500 + 4, 0xEEEE);
        const unsigned r = sdGetDisplayData(&t, points.data(), deep.data());
        words_line("display deep pos=" + std::to_string(position) + " result=" + std::to_string(r), points, true);
    }
}

void soft_trigger()
{
    // The record stays below 244 even with noise, so level 250 is the case of a level that no
    // sample reaches.
    for (std::uint16_t level : {20, 128, 200, 250}) {
        for (std::uint16_t slope : {0, 1}) {
            for (std::uint16_t position : {0, 50, 100}) {
                // The record is built anew for each case because the call gets a writable pointer
                // and the record is hashed afterwards: an edit shows in this line and cannot reach
                // the next case.
                Words record = signal(32768, 4001, 10, 240, 7);
                const unsigned index = sdSoftFindTriggerPoint(position, 0, level, slope, record.data());
                words_line("softtrigger level=" + std::to_string(level) + " slope=" + std::to_string(slope) +
                               " pos=" + std::to_string(position) + " index=" + std::to_string(index),
                           record, false);
            }
        }
    }
    Words record = signal(32768, 911, 10, 240, 8);
    const unsigned r = sdSoftFindTriggerPointCopy(30, 20000, record.data());
    words_line("softtriggercopy result=" + std::to_string(r), record, false);
    Words ground(32780 + 4, 0xEEEE);
    // The call runs while the key is being built. words_line takes ground by reference and reads
    // it in its body, so the hash sees the contents after the call.
    words_line("channelingnd result=" + std::to_string(sdChannelInGND(100, ground.data())), ground, false);
}

void time_bases()
{
    for (std::uint32_t tb = 0; tb <= 38; ++tb) {
        for (std::uint32_t code : {10u, 512u, 0u}) {
            for (std::uint32_t flags = 0; flags < 4; ++flags) {
                double seconds = -1.0;
                // flags runs through the four pairs of the first two arguments, and the third is
                // true only when both are set: flags 2 passes 0, 1, false. These lines lack the ~,
                // so both doubles must agree to the last bit.
                const double rate = sdDisplaySampling(flags & 1, flags >> 1, flags == 3, tb, code, &seconds);
                out << "sampling tb=" << tb << " code=" << code << " flags=" << flags << ' ';
                put_double(rate);
                out << ' ';
                put_double(seconds);
                out << '\n';
            }
        }
    }
}

// ---- the wire ------------------------------------------------------------------

const char *kind_name(Event::Kind k)
{
    switch (k) {
    case Event::Open: return "open";
    case Event::OpenFailed: return "openfailed";
    case Event::Close: return "close";
    case Event::Vendor: return "vendor";
    case Event::BulkWrite: return "bulkwrite";
    case Event::BulkRead: return "bulkread";
    case Event::OtherIo: return "otherio";
    }
    return "?";
}

// Writes the events gathered since the last clear under one key, then empties the fake's list.
// Each group of calls needs its own call here before the next group begins, or its events appear
// under the next key.
void wire_events(const std::string &key, FakeDevice &fake)
{
    for (const Event &e : fake.events()) {
        out << "wire " << key << ' ' << kind_name(e.kind) << ' ' << e.name << " code=";
        put_hex(e.code, 8);
        out << " len=" << e.length << " in=";
        bytes_hex(e.in);
        out << " data=";
        bytes_hex(e.data);
        out << " ok=" << e.ok << '\n';
    }
    fake.clear_events();
}

// Bulk reads answer with a triangle of codes that moves on with every packet;
// the first byte of a capture-state packet is then a state of the sequence.
struct Instrument {
    FakeDevice fake;
    std::uint32_t counter = 0;
    Instrument()
    {
        fake.records[0x60] = {0x5A};
        fake.records[0x08] = [] {
            std::vector<std::uint8_t> levels(72);
            for (std::size_t i = 0; i < levels.size(); ++i)
                levels[i] = std::uint8_t(i % 2 ? 0x10 + i : 0x20 + i / 4);
            return levels;
        }();
        // The handler holds `this`, so an Instrument has to stay where it was built.
        fake.on_bulk_read = [this](std::span<std::uint8_t> o) {
            for (std::size_t i = 0; i < o.size(); ++i) {
                // counter rises once per packet, not per byte: the first packet starts 28, 30, 32
                // and the second 30, 32, 34, with the peak of 228 at p = 100. It is not reset, so
                // one bulk read more or fewer in wire shifts the data of those after it.
                const std::uint32_t p = (counter + std::uint32_t(i)) % 200;
                o[i] = std::uint8_t(28 + (p < 100 ? p : 200 - p) * 2);
            }
            ++counter;
            return true;
        };
    }
};

void no_sleep(std::uint32_t) {}

void wire()
{
    Instrument inst;
    FakeDevice &fake = inst.fake;

    auto result = [](const char *what, unsigned r) { out << "call " << what << " -> " << r << '\n'; };
    result("dsoSearchDevice", dsoSearchDevice(0));
    result("dsoSearchDevice 1", dsoSearchDevice(1));
    wire_events("search", fake);

    for (std::uint16_t tb : {0, 9, 10, 24, 25, 37}) {
        TriggerSettings t{1, 2, tb, 37, 0, 0};
        result("dsoSetTriggerAndSampleRate", dsoSetTriggerAndSampleRate(0, 1, &t));
    }
    wire_events("trigger", fake);
    result("dsoSetVoltageAndCoupling", dsoSetVoltageAndCoupling(0, 3, 7, 1, 0, 3));
    result("dsoSetVoltageAndCouplingFirst", dsoSetVoltageAndCouplingFirst(0, 0, 8, 0, 1));
    result("dsoSetVoltageAndCouplingSecond", dsoSetVoltageAndCouplingSecond(0, 2, 5, 1, 1, 0));
    wire_events("voltage", fake);

    ChannelLevelTable levels{};
    for (int i = 0; i < 38; ++i)
        levels.Level[i] = std::uint16_t(i % 2 ? 200 + i : 40 + i);
    OffsetSettings offsets{100, 150, 128, 90, 200};
    for (std::uint32_t source : {0u, 1u, 2u})
        result("dsoSetOffset", dsoSetOffset(0, &offsets, 4, 6, source, &levels));
    wire_events("offset", fake);
    result("dsoSetFilt", dsoSetFilt(0, 1, 0, 3));
    wire_events("filter", fake);

    std::uint16_t words[72] = {};
    result("dsoGetChannelLevel", dsoGetChannelLevel(0, words, 72));
    out << "levels";
    for (auto w : words)
        out << ' ' << w;
    out << '\n';
    std::uint16_t value = 0;
    result("dsoGetCalData", dsoGetCalData(0, &value));
    out << "cal " << value << '\n';
    result("dsoSetCalData", dsoSetCalData(0, 0x33));
    result("dsoSetDeviceID", dsoSetDeviceID(0, 0x1234));
    wire_events("records", fake);

    std::uint32_t address = 0;
    result("dsoCaptureStart", dsoCaptureStart(0));
    result("dsoTriggerEnabled", dsoTriggerEnabled(0));
    result("dsoForceTrigger", dsoForceTrigger(0));
    result("dsoGetCaptureState", dsoGetCaptureState(0, &address));
    out << "address " << address << '\n';
    wire_events("capture", fake);
    for (std::uint16_t deep : {0, 1}) {
        for (std::uint16_t tb : {3, 12, 30}) {
            TriggerSettings t{0, 2, tb, 50, deep, 0};
            Words ch1(65536, 0xEEEE), ch2(65536, 0xEEEE);
            result("dsoGetChannelData", dsoGetChannelData(0, ch1.data(), ch2.data(), &t, 0x123456 & 0x7FFF, 7));
            words_line("channeldata ch1 deep=" + std::to_string(deep) + " tb=" + std::to_string(tb), ch1, false);
            words_line("channeldata ch2 deep=" + std::to_string(deep) + " tb=" + std::to_string(tb), ch2, false);
            // Drops the events of these reads, so the dump holds their data as hashes but not
            // their transfers. Without this they would be listed under the logic key.
            fake.clear_events();
        }
    }
    result("dsoGetLogicData", dsoGetLogicData(0));
    result("dsoSetLogicData", dsoSetLogicData(0, 0x1A5));
    wire_events("logic", fake);

    // The SDK over the same instrument: pass-through calls, acquisition
    // cycles and autoset (its waits skipped).
    const auto previous = qvx::sdk::set_sleep_hook(no_sleep);
    ChannelLevelTable table{};
    result("sdGetChannelLevel", sdGetChannelLevel(0, &table, 38));
    out << "table";
    for (auto w : table.Level)
        out << ' ' << w;
    out << '\n';
    SweepSettings sweep{1, 0, 1, 0, 1};
    TriggerSettings trigger{0, 2, 12, 50, 10, 1};
    result("sdSetTriggerAndSampleRate", sdSetTriggerAndSampleRate(0, 1, &trigger, 0));
    result("sdSetFilt", sdSetFilt(0, &sweep));
    result("sdSetOffset", sdSetOffset(0, &offsets, 5, 5, 0, &table));
    wire_events("sdk-setup", fake);
    // Only the buffers are new in each cycle. The settings are shared and the instrument's counter
    // runs on, so the six cycles form a sequence, and a difference in an early one may spread to
    // later ones.
    for (int cycle = 0; cycle < 6; ++cycle) {
        Words ch1(65536, 0xEEEE), ch2(65536, 0xEEEE);
        result("sdGetData", sdGetData(0, 5, 5, ch1.data(), ch2.data(), &trigger, &sweep, &offsets, &table, 1));
        words_line("getdata ch1 cycle=" + std::to_string(cycle), ch1, false);
        words_line("getdata ch2 cycle=" + std::to_string(cycle), ch2, false);
        wire_events("getdata", fake);
    }
    AutosetSettings autoset{0, 8, 8, 0, 0, 0, 0, 1, 1};
    TriggerSettings t{0, 2, 12, 50, 10, 0};
    result("sdAutoset", sdAutoset(0, &t, &autoset, &sweep, &offsets, &table));
    out << "autoset " << autoset.Ch1Volt << ' ' << autoset.Ch2Volt << ' ' << autoset.Ch1Timebase << ' '
        << autoset.Ch2Timebase << ' ' << autoset.Ch1Enable << ' ' << autoset.Ch2Enable << " trigger " << t.TriggerSource
        << ' ' << t.ChannelMode << ' ' << t.TimebaseIndex << ' ' << t.TriggerPosition << ' ' << t.DeepMemory << ' '
        << t.AlternateTrigger << " offsets " << offsets.Ch1Position << ' ' << offsets.Ch2Position << '\n';
    // The count has to be taken first, because wire_events clears the list.
    out << "autoset events " << fake.events().size() << '\n';
    wire_events("autoset", fake);
    // An early return added above this line would leave the waits switched off for later code.
    qvx::sdk::set_sleep_hook(previous);
}

// ---- compare ---------------------------------------------------------------------

std::vector<std::string> read_lines(const char *path, bool &ok)
{
    // Binary mode keeps carriage returns, so different line endings count as mismatches. ok tells
    // only whether the file opened; an empty file gives true and no lines.
    std::ifstream in(path, std::ios::binary);
    ok = bool(in);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> split(const std::string &s)
{
    std::vector<std::string> parts;
    std::istringstream in(s);
    for (std::string p; in >> p;)
        parts.push_back(p);
    return parts;
}

bool parse_double(const std::string &s, double &d)
{
    if (s.size() != 16)
        return false;
    std::uint64_t bits = 0;
    for (char c : s) {
        // strchr also finds the terminating zero when c is a zero character, hence the second
        // test. Uppercase digits are refused, as put_hex does not write them.
        const char *p = std::strchr(kHex, c);
        if (!p || !*p)
            return false;
        bits = bits << 4 | std::uint64_t(p - kHex);
    }
    std::memcpy(&d, &bits, sizeof d);
    return true;
}

// A spectrum line: every word that is not a 16-digit number must be equal;
// numbers within the tolerance described at the top.
bool spectra_match(const std::string &a, const std::string &b, double &worst)
{
    constexpr double kRelative = 1e-12;
    const auto pa = split(a), pb = split(b);
    if (pa.size() != pb.size())
        return false;
    // The peak comes from the expected line alone. Values that are not finite are left out, as an
    // infinite peak would make the allowed difference infinite for the whole line.
    double peak = 0;
    for (const auto &w : pa) {
        double d;
        if (parse_double(w, d) && std::isfinite(d))
            peak = std::fmax(peak, std::fabs(d));
    }
    for (std::size_t i = 0; i < pa.size(); ++i) {
        double x, y;
        if (!parse_double(pa[i], x) || !parse_double(pb[i], y)) {
            if (pa[i] != pb[i])
                return false;
            continue;
        }
        // Equal text is accepted before any arithmetic, since two identical NaNs would give a NaN
        // difference and fail below.
        if (pa[i] == pb[i])
            continue;
        // With a peak of 5.0 the allowed difference is 5e-12, so bins of 1e-13 and 3e-13 match
        // although one is three times the other.
        const double scale = std::fmax(std::fmax(std::fabs(x), std::fabs(y)), peak);
        const double diff = std::fabs(x - y);
        // Written as a negation so that a NaN difference, for which <= is false, is rejected.
        if (!(diff <= kRelative * scale))
            return false;
        // The scale is zero when 0.0 meets -0.0 in a spectrum without a peak; the test avoids
        // dividing zero by zero.
        if (scale > 0)
            worst = std::fmax(worst, diff / scale);
    }
    return true;
}

// Returns the exit status: 0 for a match, 1 for differences, 2 when a file cannot be opened or the
// expected dump has no lines, so that two empty files do not pass as equal.
int compare(const char *expected_path, const char *actual_path)
{
    bool ok_a, ok_b;
    const auto a = read_lines(expected_path, ok_a);
    const auto b = read_lines(actual_path, ok_b);
    if (!ok_a || !ok_b || a.empty()) {
        std::cerr << "cannot read " << (ok_a ? actual_path : expected_path) << "\n";
        return 2;
    }
    int mismatches = 0;
    double worst = 0;
    const std::size_t n = a.size() > b.size() ? a.size() : b.size();
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter file is filled up with <missing>, so each surplus line counts as a mismatch.
        // The conditional yields a temporary string, which the const reference keeps alive for the
        // rest of the loop body.
        const std::string &x = i < a.size() ? a[i] : std::string("<missing>");
        const std::string &y = i < b.size() ? b[i] : std::string("<missing>");
        const bool same = x == y || (!x.empty() && x[0] == '~' && spectra_match(x, y, worst));
        // The increment comes before the limit is tested, so all mismatches are counted while only
        // the first five are printed, each side cut to 200 characters.
        if (!same && ++mismatches <= 5)
            std::cerr << "line " << i + 1 << " differs:\n  " << x.substr(0, 200) << "\n  " << y.substr(0, 200) << "\n";
    }
    std::cout << a.size() << " lines, " << mismatches << " differ; largest relative spectrum difference " << worst
              << "\n";
    return mismatches ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], "write") == 0) {
        // compare pairs lines by position, so moving a section or adding lines to one makes the
        // dump differ from older ones from there on. The file is opened only after the last
        // section, so a crash before that leaves an existing dump as it was.
        spectra();
        fft_samples();
        fft_buffer();
        {
            const auto previous = qvx::sdk::set_sleep_hook(no_sleep);
            stretch();
            qvx::sdk::set_sleep_hook(previous);
        }
        display_points();
        soft_trigger();
        time_bases();
        wire();
        std::ofstream file(argv[2], std::ios::binary);
        file << out.str();
        return file.good() ? 0 : 2;
    }
    if (argc == 4 && std::strcmp(argv[1], "compare") == 0)
        return compare(argv[2], argv[3]);
    std::cerr << "usage: qvx_golden_dump write FILE | compare EXPECTED ACTUAL\n";
    return 2;
}
