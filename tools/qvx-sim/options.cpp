/*
 * Turns the command line of qvx-sim into an Options value and supplies the help text.
 * parse_options walks the arguments once from left to right, checks each value and stores it
 * either in Options itself or, through per_instrument, in instrument settings. New instruments
 * start as a copy of the defaults, so the position of an option decides which instruments it
 * reaches. The first bad argument ends the walk with false and a reason, and what was stored
 * before it stays in the Options.
 */
#include "options.h"

#include <charconv>
#include <cmath>

#include "bus_signal.h"

namespace qvx::sim {

namespace {

constexpr int kMaxIndex = 3;  // the library names instruments qvx-0 .. qvx-3

// The whole text must be a number: "3x", "+3", " 3" and an empty text fail, and one too large for
// long fails through ec. After a range failure v already holds the parsed number, so callers use
// it only on true.
bool to_int(const std::string &s, long lo, long hi, long &v)
{
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && !s.empty() && v >= lo && v <= hi;
}

}  // namespace

// Limits such as 0..3 and -10..10 are typed into this text. They do not follow kMaxIndex or the
// checks in parse_options, so a changed limit has to be changed here too.
std::string usage()
{
    return "usage: qvx-sim [--dir DIR] [--index N]... [--count K] [--ch1 SPEC] [--ch2 SPEC]\n"
           "               [--full-speed] [--state FILE] [--speed X] [options]\n"
           "\n"
           "Serves simulated instruments as socket devices DIR/qvx-N for the Quarvex\n"
           "driver library. Prints \"listening <path>\" per instrument once it accepts\n"
           "connections; stops on SIGINT or SIGTERM and removes its sockets.\n"
           "\n"
           "  --dir DIR          device directory (default: $QVX_DEVICE_DIR, else\n"
           "                     $XDG_RUNTIME_DIR/qvx, else /tmp/qvx-<uid>); created 0700\n"
           "  --index N          serve instrument N (0..3); repeatable\n"
           "  --count K          serve instruments 0..K-1\n"
           "  --ch1 SPEC         signal at channel 1 (default sine:1k:2)\n"
           "  --ch2 SPEC         signal at channel 2 (default square:2.5k:1)\n"
           "  --bus BUS          a bus on both channels, instead of --ch1 and --ch2\n"
           "  --full-speed       full-speed link: 64-byte bulk packets (default 512)\n"
           "  --state FILE       keep the stored records (levels, calibration, identity)\n"
           "                     in FILE across runs\n"
           "  --speed X          run the instrument's clock X times faster than real time\n"
           "  --adc-noise C      converter noise in codes rms (default 0.4; 0 for none)\n"
           "  --adc-mismatch C   codes converter 2 reads above converter 1 in interleaved\n"
           "                     captures, -10..10 (default 0); also the factory\n"
           "                     calibration byte\n"
           "  --logic BYTE       logic input byte until the host sets one (default 0)\n"
           "  --seed N           noise seed\n"
           "  --verbose          log every request to stderr\n"
           "  --help             this text\n"
           "\n"
           "Per-instrument options (--ch1 .. --seed, --bus) apply to the instruments of the\n"
           "preceding --index or --count, or to all when given before them.\n"
           "\n"
           "SPEC: off | dc:V | noise:PP[:OFFSET] | sine:F:PP[:OFFSET]\n"
           "      | square:F:PP[:OFFSET] | triangle:F:PP[:OFFSET] | pulse:F:PP[:OFFSET[:DUTY]]\n"
           "      F in Hz, PP peak-to-peak and OFFSET in volts, with SI suffixes\n"
           "      (sine:1k:2, square:2.5k:1, pulse:1k:2:0:0.2, dc:0.5, noise:100m).\n"
           "      | uart:BAUD:TEXT[:PP]  a UART line, 8N1, idle high, the text's bytes back\n"
           "      to back (byte k's start bit at bit 10k), then 16 idle bit times, over\n"
           "      again; 0 V low, PP high (default 3.3 V)  (uart:115200:Hello)\n"
           "      SPEC+glitch:EVERY:WIDTH:HEIGHT adds a glitch: the input at HEIGHT volts\n"
           "      for WIDTH seconds once every EVERY seconds (sine:1k:2+glitch:20m:500n:1.5).\n"
           "\n"
           "BUS:  i2c:RATE:ADDR:HEXBYTES  SCL on CH1, SDA on CH2: START, the 7-bit\n"
           "      address (hex) with the write bit, each byte, all acknowledged, STOP\n"
           "      (i2c:100k:50:a5017f)\n"
           "    | spi:RATE:HEXBYTES  clock on CH1, data on CH2, mode 0, MSB first, no\n"
           "      chip select, the bytes back to back (spi:1M:deadbeef)\n"
           "      Both 3.3 V logic, bit RATE in Hz, repeated after 16 idle bit times.\n";
}

bool parse_options(int argc, const char *const *argv, Options &o, std::string &why)
{
    // Example: "--ch1 off --count 2 --ch2 dc:1 --index 3". The first option changes the defaults,
    // so all three instruments have channel 1 off. The second signal reaches instruments 0 and 1,
    // while instrument 3 is copied from the defaults later and keeps the default channel 2.
    InstrumentConfig defaults;
    std::size_t group_begin = 0;  // instruments the per-instrument options change
    bool grouped = false;         // an --index or --count came before
    // argv[0] is skipped, so argc must be at least 1.
    std::vector<std::string> args(argv + 1, argv + argc);

    auto per_instrument = [&](auto &&apply) {
        if (!grouped) {
            apply(defaults);
            return;
        }
        for (std::size_t i = group_begin; i < o.instruments.size(); ++i)
            apply(o.instruments[i]);
    };
    // An index may occur once on the whole line, not just once per group, so "--count 2 --index 1"
    // is refused.
    auto add_instrument = [&](long index) {
        for (const auto &c : o.instruments)
            if (c.index == index) {
                why = "instrument " + std::to_string(index) + " is given twice";
                return false;
            }
        InstrumentConfig c = defaults;
        c.index = int(index);
        // Gives instruments made from the same defaults different seeds: with defaults.seed at 5,
        // index 0 gets 5000015 and index 1 gets 5000016.
        c.seed = defaults.seed * 1000003u + std::uint64_t(index);
        o.instruments.push_back(c);
        return true;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool has_value = false;
        // Splits at the first equals sign, so "--state=a=b" gives the value "a=b". Short options
        // are not split, so "-v=1" stays whole and ends as an unknown option.
        if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        // Without an inline value the next argument is consumed whatever it looks like: "--dir
        // --verbose" makes "--verbose" the directory. Advancing i keeps the loop from reading it
        // as an option.
        auto take = [&]() -> bool {
            if (has_value)
                return true;
            if (i + 1 >= args.size()) {
                why = name + " needs a value";
                return false;
            }
            value = args[++i];
            return true;
        };
        auto flag = [&]() -> bool {
            if (has_value) {
                why = name + " takes no value";
                return false;
            }
            return true;
        };

        // Help only sets a flag and the walk goes on, so a bad option after it still makes the
        // parse fail.
        if (name == "--help" || name == "-h") {
            o.help = true;
        } else if (name == "--verbose" || name == "-v") {
            if (!flag())
                return false;
            o.verbose = true;
        } else if (name == "--dir") {
            if (!take())
                return false;
            if (value.empty()) {
                why = "--dir needs a directory";
                return false;
            }
            o.dir = value;
        } else if (name == "--state") {
            if (!take())
                return false;
            if (value.empty()) {
                why = "--state needs a file";
                return false;
            }
            o.state_path = value;
        } else if (name == "--speed") {
            if (!take())
                return false;
            double v = 0;
            // The form !(v > 0) is also true for NaN, which v <= 0 would let through.
            if (!parse_si(value, v) || !(v > 0) || v > 1e12) {
                why = "--speed needs a positive number, not \"" + value + "\"";
                return false;
            }
            o.speed = v;
        } else if (name == "--index") {
            long v = 0;
            if (!take())
                return false;
            if (!to_int(value, 0, kMaxIndex, v)) {
                why = "--index needs an instrument number 0.." + std::to_string(kMaxIndex);
                return false;
            }
            // Taken before the new instrument is added. With two instruments present the group
            // begins at 2, and the options that follow leave those two alone.
            group_begin = o.instruments.size();
            grouped = true;
            if (!add_instrument(v))
                return false;
        } else if (name == "--count") {
            long v = 0;
            if (!take())
                return false;
            if (!to_int(value, 1, kMaxIndex + 1, v)) {
                why = "--count needs 1.." + std::to_string(kMaxIndex + 1);
                return false;
            }
            group_begin = o.instruments.size();
            grouped = true;
            // Adds the instruments one by one, so if one is a duplicate, those before it are
            // already in the list when the parse fails.
            for (long k = 0; k < v; ++k)
                if (!add_instrument(k))
                    return false;
        } else if (name == "--ch1" || name == "--ch2") {
            if (!take())
                return false;
            SignalSpec s;
            if (!parse_signal(value, s, why))
                return false;
            const int ch = name == "--ch1" ? 0 : 1;
            // The signal is parsed once and then copied to each instrument in reach, so a bad SPEC
            // changes none of them. per_instrument calls the lambda before it returns, so
            // capturing the local s by reference is sound.
            per_instrument([&](InstrumentConfig &c) { c.input[ch] = s; });
        } else if (name == "--bus") {
            if (!take())
                return false;
            SignalSpec s1, s2;
            if (!parse_bus(value, s1, s2, why))
                return false;
            // Both inputs are replaced together. As the last option wins, a later --ch1 for the
            // same instruments replaces only the first line of the bus.
            per_instrument([&](InstrumentConfig &c) {
                c.input[0] = s1;
                c.input[1] = s2;
            });
        } else if (name == "--full-speed") {
            if (!flag())
                return false;
            per_instrument([&](InstrumentConfig &c) { c.full_speed = true; });
        } else if (name == "--adc-noise") {
            double v = 0;
            if (!take())
                return false;
            if (!parse_si(value, v) || v < 0 || v > 64) {
                why = "--adc-noise needs 0..64 codes";
                return false;
            }
            per_instrument([&](InstrumentConfig &c) { c.adc_noise = v; });
        } else if (name == "--adc-mismatch") {
            long v = 0;
            if (!take())
                return false;
            if (!to_int(value, -10, 10, v)) {
                why = "--adc-mismatch needs -10..10 codes";
                return false;
            }
            per_instrument([&](InstrumentConfig &c) { c.adc_mismatch = int(v); });
        } else if (name == "--logic") {
            long v = 0;
            if (!take())
                return false;
            if (!to_int(value, 0, 255, v)) {
                why = "--logic needs a byte 0..255";
                return false;
            }
            // The check against 0..255 above means this conversion loses nothing.
            per_instrument([&](InstrumentConfig &c) { c.logic_inputs = std::uint8_t(v); });
        } else if (name == "--seed") {
            long v = 0;
            if (!take())
                return false;
            if (!to_int(value, 0, 0x7FFFFFFF, v)) {
                why = "--seed needs a non-negative number";
                return false;
            }
            // The index is added so that one --seed for a --count group still gives different
            // seeds: 2 becomes 2000009 for the instrument with index 3.
            per_instrument([&](InstrumentConfig &c) { c.seed = std::uint64_t(v) * 1000003u + std::uint64_t(c.index); });
        } else {
            // Uses args[i] instead of name so that the message shows the argument in full,
            // including a part after an equals sign.
            why = "unknown option \"" + args[i] + "\"";
            return false;
        }
    }
    // Must come after the loop: with no group begun, the per-instrument options all went into the
    // defaults, which this instrument now copies. The result can be ignored because an empty list
    // holds no duplicate.
    if (o.instruments.empty())
        add_instrument(0);
    return true;
}

}  // namespace qvx::sim
