/*
 * Builds repeating logic-level frames from short text specs and reads them back as volts. A parser
 * splits the spec at its colons, checks the fields, and lays out one level per time unit, followed
 * by an idle gap. pattern_signal turns those levels into a SignalSpec whose frequency is the
 * repetition rate of the whole frame. pattern_volts later looks up the level at a given phase of
 * that frame. The two lines of a bus must have equally long frames, or their repetition rates
 * would differ and clock and data would drift apart.
 */
#include "bus_signal.h"

#include <cmath>
#include <memory>
#include <vector>

namespace qvx::sim {

namespace {

using Levels = std::vector<std::uint8_t>;

// Frames of more than this many units are refused: a frame is rendered by
// indexing, and a few MiB per channel is plenty for any test text.
constexpr std::size_t kMaxUnits = std::size_t(1) << 22;

// Splits at each colon and keeps empty fields, so there is at least one part and f[0] exists even
// for empty text. The views point into `text`, which must outlive them.
std::vector<std::string_view> fields(std::string_view text)
{
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find(':', start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
        if (end == std::string_view::npos)
            return parts;
        start = end + 1;
    }
}

// Appends to `bytes` without clearing it. A bad digit stops the loop with the pairs before it
// already appended, so the contents count only when this returns true.
bool parse_hex_bytes(std::string_view hex, std::vector<std::uint8_t> &bytes)
{
    if (hex.empty() || hex.size() % 2)
        return false;
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes.push_back(std::uint8_t(hi << 4 | lo));
    }
    return true;
}

// A pattern signal of `units` per bit at `bit_rate`, between 0 V and `high`.
SignalSpec pattern_signal(Levels levels, double bit_rate, int units_per_bit, double high, std::string text)
{
    SignalSpec s;
    s.kind = Waveform::Pattern;
    std::size_t ones = 0;
    for (std::uint8_t l : levels)
        ones += l;
    s.duty = double(ones) / double(levels.size());
    s.frequency = bit_rate * units_per_bit / double(levels.size());
    s.amplitude = high;
    // Centred on half the high level, so that offset plus or minus half the amplitude gives
    // exactly `high` and 0 V.
    s.offset = high / 2;
    // The levels move away here, so their size has to be used before this line. Copies of the spec
    // share the one read-only frame.
    s.pattern = std::make_shared<const Levels>(std::move(levels));
    s.text = std::move(text);
    return s;
}

bool rate_ok(std::string_view field, double &rate, std::string_view what, std::string_view text, std::string &why)
{
    if (parse_si(field, rate, "Hz") && rate >= 1 && rate <= 1e9)
        return true;
    why = "signal \"" + std::string(text) + "\": " + std::string(what) + " \"" + std::string(field) +
          "\" must be a rate of 1 Hz to 1 GHz";
    return false;
}

}  // namespace

bool parse_uart_signal(std::string_view text, SignalSpec &out, std::string &why)
{
    // The text is itself a colon-separated field, so it cannot contain a colon: anything after one
    // is taken as the level.
    const auto f = fields(text);
    if (f.size() < 3 || f.size() > 4 || f[2].empty()) {
        why = "signal \"" + std::string(text) + "\": expected uart:BAUD:TEXT[:PEAK_TO_PEAK]";
        return false;
    }
    double baud = 0, high = kLogicHigh;
    if (!rate_ok(f[1], baud, "baud rate", text, why))
        return false;
    if (f.size() == 4 && !(parse_si(f[3], high, "V") && high > 0 && high <= 100)) {
        why = "signal \"" + std::string(text) + "\": the level \"" + std::string(f[3]) +
              "\" must lie above 0 and at most 100 V";
        return false;
    }
    // Ten units per byte, start and stop bits included; checked before the frame is built.
    if (f[2].size() * 10 + kBusIdleBits > kMaxUnits) {
        why = "signal \"" + std::string(text) + "\": the text is too long";
        return false;
    }
    Levels l;
    for (unsigned char c : f[2]) {
        l.push_back(0);  // start bit
        for (int b = 0; b < 8; ++b)
            l.push_back(std::uint8_t(c >> b & 1));
        l.push_back(1);  // stop bit
    }
    l.insert(l.end(), kBusIdleBits, 1);
    out = pattern_signal(std::move(l), baud, 1, high, std::string(text));
    return true;
}

bool parse_bus(std::string_view text, SignalSpec &ch1, SignalSpec &ch2, std::string &why)
{
    const auto f = fields(text);
    const bool i2c = f[0] == "i2c", spi = f[0] == "spi";
    if (!(i2c && f.size() == 4) && !(spi && f.size() == 3)) {
        why = "bus \"" + std::string(text) + "\": expected i2c:RATE:ADDR:HEXBYTES or spi:RATE:HEXBYTES";
        return false;
    }
    double rate = 0;
    if (!rate_ok(f[1], rate, "bit rate", text, why))
        return false;
    std::vector<std::uint8_t> bytes;
    // 40 units per byte covers both buses: I2C takes 9 bits of 4 units, 36 in all, and SPI 8 bits
    // of 2 units, 16.
    if (!parse_hex_bytes(f.back(), bytes) || bytes.size() * 40 > kMaxUnits) {
        why = "bus \"" + std::string(text) + "\": \"" + std::string(f.back()) +
              "\" must be bytes in hex digits, two per byte (a50f01)";
        return false;
    }
    Levels clock, data;
    if (spi) {
        // Two units per bit: the clock low (data set) then high (data read).
        for (std::uint8_t byte : bytes)
            for (int b = 7; b >= 0; --b) {
                const std::uint8_t d = std::uint8_t(byte >> b & 1);
                clock.insert(clock.end(), {0, 1});
                data.insert(data.end(), {d, d});
            }
        clock.insert(clock.end(), 2 * kBusIdleBits, 0);
        data.insert(data.end(), 2 * kBusIdleBits, 0);
        ch1 = pattern_signal(std::move(clock), rate, 2, kLogicHigh, "spi clock of " + std::string(text));
        ch2 = pattern_signal(std::move(data), rate, 2, kLogicHigh, "spi data of " + std::string(text));
        return true;
    }
    long address = -1;
    {
        // Two digits are read as hex, so 50 means 0x50. A single digit such as 5 has an odd
        // length, fails as hex and is read by parse_si as a whole number.
        std::vector<std::uint8_t> a;
        double v = 0;
        if (parse_hex_bytes(f[2], a) && a.size() == 1)
            address = a[0];
        else if (f[2].starts_with("0x") && parse_hex_bytes(f[2].substr(2), a) && a.size() == 1)
            address = a[0];
        else if (parse_si(f[2], v) && v == std::floor(v))
            address = long(v);
    }
    if (address < 0 || address > 0x7F) {
        why = "bus \"" + std::string(text) + "\": the address \"" + std::string(f[2]) +
              "\" must be a 7-bit address in hex (50)";
        return false;
    }
    // Four units per bit: SCL low with SDA as it was, SCL low with SDA set,
    // SCL high twice (the receiver reads SDA there).
    std::uint8_t sda = 1;
    auto bit = [&](std::uint8_t d) {
        clock.insert(clock.end(), {0, 0, 1, 1});
        // The first quarter repeats the previous level, so SDA never moves in the same unit in
        // which SCL falls.
        data.insert(data.end(), {sda, d, d, d});
        sda = d;
    };
    auto byte = [&](std::uint8_t v) {
        for (int b = 7; b >= 0; --b)
            bit(std::uint8_t(v >> b & 1));
        bit(0);  // ACK, the receiver holds SDA low
    };
    // SDA was high in the idle gap that ends the previous repetition, so starting the frame low
    // makes the falling edge.
    clock.insert(clock.end(), {1, 1});  // START: SDA falls while SCL is high
    data.insert(data.end(), {0, 0});
    sda = 0;
    // The address fills the upper seven bits and the write flag is the 0 below it: 0x50 goes out
    // as 0xA0.
    byte(std::uint8_t(address << 1));  // write
    for (std::uint8_t v : bytes)
        byte(v);
    clock.insert(clock.end(), {0, 0, 1, 1});  // STOP: SDA rises while SCL is high
    data.insert(data.end(), {sda, 0, 0, 1});
    clock.insert(clock.end(), 4 * kBusIdleBits, 1);
    data.insert(data.end(), 4 * kBusIdleBits, 1);
    // The text is a label for the line, not a spec that parse_signal would accept.
    ch1 = pattern_signal(std::move(clock), rate, 4, kLogicHigh, "i2c SCL of " + std::string(text));
    ch2 = pattern_signal(std::move(data), rate, 4, kLogicHigh, "i2c SDA of " + std::string(text));
    return true;
}

double pattern_volts(const SignalSpec &s, double phase)
{
    const Levels &l = *s.pattern;
    double x = phase - std::floor(phase);
    std::size_t i = std::size_t(x * double(l.size()));
    // A tiny negative phase such as -1e-20 rounds to x = 1.0, which would index one past the last
    // level.
    if (i >= l.size())
        i = l.size() - 1;
    return l[i] ? s.offset + s.amplitude / 2 : s.offset - s.amplitude / 2;
}

}  // namespace qvx::sim
