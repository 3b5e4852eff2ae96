// Parsing the demo's command line.
#include "cli.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvx.h"

namespace qvx::scope {

namespace {

const char *kUsage = R"(Usage: qvx-scope [options]

Runs the oscilloscope on instrument qvx-N (the first that answers of 0 to 3;
when none answers, a private simulated instrument with a 1 kHz sine on CH1
and a 2.5 kHz square on CH2) and writes what it saw into the output folder.

Options:
  --device N        use instrument N only (0 to 3); no simulator is started
  --frames N        acquisitions to run (default 1); the last one is shown
  --out DIR         output folder (default ./out)
  --autoset         choose volts and time base from the signal (default)
  --volts V1[,V2]   volts per division of CH1 (and CH2), e.g. 0.5 or 0.5,1
  --timebase T      time per division in seconds, e.g. 200e-6 or 1e-3
  --trigger SPEC    ch1|ch2[:rising|falling][:LEVEL]  (LEVEL: screen level 0..255,
                    default the channel's zero)
  --fft WINDOW      window of the spectrum: rectangular (or rect), hann,
                    hamming, blackman, triangular, flat_top (or flattop)
                    (default hann)
  --csv             also write ch1.csv and ch2.csv (time in s, volts)
  --report          also write report.pdf (the test report page)
  --sim-ch1 SPEC    signal of the private simulator's CH1 (default sine:1k:2)
  --sim-ch2 SPEC    signal of the private simulator's CH2 (default square:2.5k:1)
  --help            this text

Writes screen.png and spectrum.png always. Exit status 0 on success, 2 on a
usage error, 1 when the instrument or the output folder fails.
)";

double number(const char *opt, const std::string &s)
{
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str() || *end || !(v > 0) || !std::isfinite(v))
        fail(2, std::string("bad value for ") + opt + ": \"" + s + "\"");
    return v;
}

int integer(const char *opt, const std::string &s, int lo, int hi)
{
    char *end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || *end || v < lo || v > hi)
        fail(2, std::string("bad value for ") + opt + ": \"" + s + "\" (" + std::to_string(lo) + " to " +
                    std::to_string(hi) + ")");
    return int(v);
}

}  // namespace

void fail(int code, const std::string &message)
{
    std::fprintf(stderr, "qvx-scope: %s\n", message.c_str());
    std::exit(code);
}

Options parse_options(int argc, char **argv)
{
    Options o;
    auto value = [&](int &i) -> std::string {
        if (i + 1 >= argc)
            fail(2, std::string(argv[i]) + " needs a value (see --help)");
        return argv[++i];
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (a == "--device") {
            o.device = integer("--device", value(i), 0, 3);
        } else if (a == "--frames") {
            o.frames = integer("--frames", value(i), 1, 1000000);
        } else if (a == "--out") {
            o.out = value(i);
        } else if (a == "--autoset") {
            o.autoset = true;
        } else if (a == "--volts") {
            const std::string v = value(i);
            const auto comma = v.find(',');
            o.volts[0] = number("--volts", v.substr(0, comma));
            o.volts[1] = comma == std::string::npos ? o.volts[0] : number("--volts", v.substr(comma + 1));
            o.autoset = false;
        } else if (a == "--timebase") {
            o.timebase = number("--timebase", value(i));
            o.autoset = false;
        } else if (a == "--trigger") {
            std::string v = value(i);
            std::vector<std::string> parts;
            for (std::size_t s = 0;;) {
                const auto e = v.find(':', s);
                parts.push_back(v.substr(s, e - s));
                if (e == std::string::npos)
                    break;
                s = e + 1;
            }
            if (parts[0] == "ch1")
                o.setup.trigger_source = 0;
            else if (parts[0] == "ch2")
                o.setup.trigger_source = 1;
            else
                fail(2, "bad trigger source \"" + parts[0] + "\" (ch1 or ch2)");
            if (parts.size() > 1) {
                if (parts[1] == "rising")
                    o.setup.trigger_slope = 0;
                else if (parts[1] == "falling")
                    o.setup.trigger_slope = 1;
                else
                    fail(2, "bad trigger slope \"" + parts[1] + "\" (rising or falling)");
            }
            if (parts.size() > 2)
                o.setup.trigger_level = integer("--trigger level", parts[2], 0, 255);
        } else if (a == "--fft") {
            const std::string v = value(i);
            std::int32_t window = 0;
            if (qvx_window_from_name(v.c_str(), &window) != QVX_OK)
                fail(2, std::string(qvx_last_error_detail()) + " (see --help)");
            o.window = window;
        } else if (a == "--csv") {
            o.csv = true;
        } else if (a == "--report") {
            o.report = true;
        } else if (a == "--sim-ch1") {
            o.sim_ch1 = value(i);
        } else if (a == "--sim-ch2") {
            o.sim_ch2 = value(i);
        } else {
            fail(2, "unknown option \"" + a + "\" (see --help)");
        }
    }
    return o;
}

}  // namespace qvx::scope
