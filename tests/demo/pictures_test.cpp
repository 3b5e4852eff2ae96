// The demo's pictures, read back from the recorder context: the screen's
// 0 V, trigger level and trigger position markers where the screen puts
// those levels, its time labels and trigger status; the spectrum's peak
// marker at the peak's frequency on its own labelled axis, the readout with
// four digits, round ticks; a 1 kHz sine from the simulator marked and read
// at 1.000 kHz, not at its nearest bin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "qvx.h"
#include "render.h"
#include "sim_launcher.h"
#include "spectrum_view.h"

namespace qvx::scope {
namespace {

// One logged call: its name and its arguments, quoted strings unquoted.
struct Call {
    std::string name;
    std::vector<std::string> args;
};

std::vector<Call> calls_of(const std::string &log)
{
    std::vector<Call> calls;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        Call c;
        std::size_t i = 0;
        auto next = [&]() -> std::optional<std::string> {
            while (i < line.size() && line[i] == ' ')
                ++i;
            if (i >= line.size())
                return std::nullopt;
            std::string word;
            if (line[i] == '"') {
                for (++i; i < line.size() && line[i] != '"'; ++i)
                    word += line[i] == '\\' ? line[++i] : line[i];
                ++i;
                return word;
            }
            while (i < line.size() && line[i] != ' ')
                word += line[i++];
            return word;
        };
        c.name = next().value_or("");
        while (auto w = next())
            c.args.push_back(*w);
        calls.push_back(std::move(c));
    }
    return calls;
}

std::string recording(const std::function<void(HDC)> &draw)
{
    HDC dc = qvxgdi_create_recorder();
    draw(dc);
    std::string log = qvxgdi_recording(dc);
    qvxgdi_destroy(dc);
    return log;
}

struct Triangle {
    int tip_x, tip_y;
    std::string colour;  // "#rrggbb"
};

// Filled triangles: a three-point region painted with a solid brush.
std::vector<Triangle> triangles(const std::vector<Call> &calls)
{
    std::map<std::string, std::vector<int>> regions;  // rgnN -> tip
    std::map<std::string, std::string> brushes;       // brushN -> colour
    std::vector<Triangle> out;
    for (const Call &c : calls) {
        const std::size_t n = c.args.size();
        if (c.name == "CreatePolygonRgn" && n >= 7 && c.args[3] == "3") {
            const auto comma = c.args[0].find(',');
            regions[c.args[n - 1]] = {std::stoi(c.args[0].substr(0, comma)), std::stoi(c.args[0].substr(comma + 1))};
        } else if (c.name == "CreateSolidBrush" && n == 3) {
            brushes[c.args[2]] = c.args[0];
        } else if (c.name == "FillRgn" && n == 2 && regions.count(c.args[0]) && brushes.count(c.args[1])) {
            const auto &tip = regions[c.args[0]];
            out.push_back({tip[0], tip[1], brushes[c.args[1]]});
        }
    }
    return out;
}

struct Text {
    int x, y, width;
    std::string s;
};

// Texts with their widths, from the extent asked just before (text_at) or none.
std::vector<Text> texts(const std::vector<Call> &calls)
{
    std::vector<Text> out;
    std::map<std::string, int> widths;
    for (const Call &c : calls) {
        if (c.name == "GetTextExtentPoint32A" && c.args.size() == 4)
            widths[c.args[0]] = std::stoi(c.args[3]);  // "WxH": stoi reads W
        if (c.name == "TextOutA" && c.args.size() == 4)
            out.push_back({std::stoi(c.args[0]), std::stoi(c.args[1]), widths.count(c.args[2]) ? widths[c.args[2]] : 0,
                           c.args[2]});
    }
    return out;
}

std::optional<Text> find_text(const std::vector<Text> &all, const std::string &s)
{
    for (const Text &t : all)
        if (t.s == s)
            return t;
    return std::nullopt;
}

std::string texts_of(const std::vector<Text> &all)
{
    std::string s;
    for (const Text &t : all)
        s += t.s + "\n";
    return s;
}

// A trace of `bins` bins at -60 dBV with its peak read at peak_hz.
SpectrumTrace trace_of(int channel, double bin_hz, double rbw_hz, std::size_t bins, double peak_hz, double peak_dbv)
{
    SpectrumTrace t;
    t.channel = channel;
    t.bin_hz = bin_hz;
    t.rbw_hz = rbw_hz;
    t.dbv.assign(bins, -60);
    t.peak_hz = peak_hz;
    t.peak_dbv = peak_dbv;
    return t;
}

const char *kYellow = "#ffdc00", *kCyan = "#00c8ff", *kOrange = "#ff8c00";

ScreenInfo screen_of(double zero1, double zero2, int source, double level, double position, double vpd)
{
    ScreenInfo info;
    info.ch[0].zero_level = zero1;
    info.ch[1].zero_level = zero2;
    info.ch[0].volts_per_division = info.ch[1].volts_per_division = vpd;
    info.seconds_per_division = 1e-3;
    info.sample_rate = 1e6;
    info.trigger = source ? "CH2 rising" : "CH1 rising";
    info.trigger_source = source;
    info.trigger_level = level;
    info.trigger_position = position;
    return info;
}

// The plot of this frame: x 20..980, y 20..500 (480 pixels, 60 a division).
const ScreenFrame kFrame{980, 500, 20, 0, 20, 0};

TEST(ScreenPicture, MarkersSitWhereTheirLevelsAndTheTriggerPointAre)
{
    const struct {
        double zero1, zero2;
        int source;
        double level, vpd, position;
        int level_y, position_x;  // where the screen shows them
    } cases[] = {
        // CH1's 0 V line a quarter from the top, the level one division above it.
        {0.75, 0.25, 0, 1.0, 1.0, 0.5, 20 + 120 - 60, 500},
        // Level 250 mV at 0.5 V/div: half a division below CH2's line at the centre.
        {0.75, 0.5, 1, -0.25, 0.5, 0.2, 20 + 240 + 30, 20 + 192},
        // A level beyond the screen's top sits on its edge.
        {0.5, 0.5, 0, 10.0, 1.0, 0.0, 20, 20},
        {0.5, 0.1, 1, -5.0, 1.0, 1.0, 500, 980},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.zero1);
        const auto calls = calls_of(recording([&](HDC dc) {
            draw_screen(dc, kFrame, screen_of(c.zero1, c.zero2, c.source, c.level, c.position, c.vpd), 16, 0x101418);
        }));
        const std::vector<Triangle> marks = triangles(calls);
        ASSERT_EQ(marks.size(), 4u);
        const double zero[2] = {c.zero1, c.zero2};
        for (int ch = 0; ch < 2; ++ch) {
            // 0 V: just left of the plot at the line's height (the plot's
            // height times the level, from the bottom).
            const Triangle &m = marks[ch];
            EXPECT_EQ(m.colour, ch ? kCyan : kYellow);
            EXPECT_EQ(m.tip_x, 19);
            EXPECT_NEAR(m.tip_y, std::clamp(500 - zero[ch] * 480, 20.0, 500.0), 2.0) << "CH" << ch + 1;
        }
        EXPECT_EQ(marks[2].colour, c.source ? kCyan : kYellow);  // the trigger level in its source's colour
        EXPECT_EQ(marks[2].tip_x, 981);
        EXPECT_NEAR(marks[2].tip_y, c.level_y, 2.0);
        EXPECT_EQ(marks[3].colour, kOrange);  // the trigger point above the plot
        EXPECT_EQ(marks[3].tip_y, 19);
        EXPECT_NEAR(marks[3].tip_x, c.position_x, 1.0);
    }
}

TEST(ScreenPicture, TimeLabelsCountFromTheTriggerPoint)
{
    const auto calls =
        calls_of(recording([&](HDC dc) { draw_screen(dc, kFrame, screen_of(0.5, 0.5, 0, 0, 0.2, 1), 16, 0x101418); }));
    const std::vector<Text> all = texts(calls);
    // 1 ms/div, trigger 20 % into the screen: -2 ms at the left edge, 0 s
    // under the second division line, 8 ms at the right edge.
    const auto left = find_text(all, "-2 ms"), zero = find_text(all, "0 s"), right = find_text(all, "8 ms");
    ASSERT_TRUE(left && zero && right);
    EXPECT_EQ(left->x, 20);
    EXPECT_NEAR(zero->x + zero->width / 2.0, 212, 1.0);
    EXPECT_NEAR(right->x + right->width, 980, 1.0);
    for (const char *label : {"-1 ms", "1 ms", "4 ms", "7 ms"})
        EXPECT_TRUE(find_text(all, label)) << label;
    for (const Text &t : {*left, *zero, *right})
        EXPECT_GT(t.y, 500);  // below the plot
}

TEST(ScreenPicture, TriggerStatusSaysTriggeredOrForced)
{
    const struct {
        std::optional<bool> triggered;
        const char *shown, *absent;
    } cases[] = {{true, "Trig'd", "Auto (forced)"}, {false, "Auto (forced)", "Trig'd"}};
    for (const auto &c : cases) {
        ScreenInfo info = screen_of(0.5, 0.5, 0, 0, 0.5, 1);
        info.triggered = c.triggered;
        const std::vector<Text> all =
            texts(calls_of(recording([&](HDC dc) { draw_screen(dc, kFrame, info, 16, 0x101418); })));
        const auto shown = find_text(all, c.shown);
        ASSERT_TRUE(shown) << c.shown;
        EXPECT_LT(shown->y, 20);  // above the plot
        EXPECT_FALSE(find_text(all, c.absent));
    }
    const std::vector<Text> unknown = texts(
        calls_of(recording([&](HDC dc) { draw_screen(dc, kFrame, screen_of(0.5, 0.5, 0, 0, 0.5, 1), 16, 0x101418); })));
    EXPECT_FALSE(find_text(unknown, "Trig'd") || find_text(unknown, "Auto (forced)"));
}

// The report page: the legend's swatches in the traces' colours over the
// page's own, and every text dark enough to read on the white page.
TEST(ReportPicture, LegendInTheTracesColoursAndTextReadableOnWhite)
{
    ScreenInfo info = screen_of(0.75, 0.25, 0, 0, 0.5, 1);
    info.triggered = true;
    info.date = "2026-12-25 12:30 UTC";
    info.instrument = "qvx-0 (simulated)";
    SpectrumView spectrum;
    spectrum.window = "hann";
    spectrum.stop_hz = 20000;
    spectrum.traces = {trace_of(0, 244.140625, 366.2, 128, 1000.0, -3),
                       trace_of(1, 244.140625, 366.2, 128, 2500.0, -7)};
    const auto calls = calls_of(recording([&](HDC dc) { draw_report(dc, 2480, 3508, info, spectrum); }));

    // The page's swatches: four-corner regions in its brushes; each is then
    // covered by a fill of exactly its corners in a trace's colour.
    std::map<std::string, std::string> brushes;   // brushN -> colour
    std::vector<std::vector<int>> page_swatches;  // left top right bottom
    std::map<std::string, std::vector<int>> regions;
    std::vector<std::pair<std::vector<int>, std::string>> fills;
    for (const Call &c : calls) {
        const std::size_t n = c.args.size();
        if (c.name == "CreateSolidBrush" && n == 3)
            brushes[c.args[2]] = c.args[0];
        if (c.name == "CreateBrushIndirect" && n == 5)  // {style #rrggbb hatch} -> brushN
            brushes[c.args[4]] = c.args[1];
        if (c.name == "CreatePolygonRgn" && n >= 8 && c.args[4] == "4") {
            int x[4], y[4];
            for (int k = 0; k < 4; ++k)
                std::sscanf(c.args[k].c_str(), "%d,%d", &x[k], &y[k]);
            regions[c.args[n - 1]] = {*std::min_element(x, x + 4), *std::min_element(y, y + 4),
                                      *std::max_element(x, x + 4), *std::max_element(y, y + 4)};
        }
        if (c.name == "FillRgn" && n == 2 && regions.count(c.args[0]))
            page_swatches.push_back(regions[c.args[0]]);
        if (c.name == "FillRect" && n == 5) {  // {l t r b} brushN
            std::vector<int> r(4);
            std::sscanf((c.args[0] + " " + c.args[1] + " " + c.args[2] + " " + c.args[3]).c_str(), "{%d %d %d %d}",
                        &r[0], &r[1], &r[2], &r[3]);
            fills.push_back({r, brushes[c.args[4]]});
        }
    }
    ASSERT_EQ(page_swatches.size(), 2u);
    for (int ch = 0; ch < 2; ++ch) {
        bool covered = false;
        for (const auto &[rect, colour] : fills)
            covered = covered || (rect == page_swatches[ch] && colour == (ch ? kCyan : kYellow));
        EXPECT_TRUE(covered) << "CH" << ch + 1 << "'s swatch";
    }

    // Every text in a colour of at most 60 % luminance, the date and the
    // instrument among them.
    std::string colour = "#000000";
    std::vector<std::string> shown;
    for (const Call &c : calls) {
        if (c.name == "SetTextColor" && !c.args.empty())
            colour = c.args[0];
        if (c.name == "TextOutA" && c.args.size() == 4) {
            unsigned r = 0, g = 0, b = 0;
            std::sscanf(colour.c_str(), "#%02x%02x%02x", &r, &g, &b);
            EXPECT_LE(0.2126 * r + 0.7152 * g + 0.0722 * b, 0.6 * 255) << c.args[2] << " in " << colour;
            shown.push_back(c.args[2]);
        }
    }
    EXPECT_NE(std::find(shown.begin(), shown.end(), "2026-12-25 12:30 UTC    qvx-0 (simulated)"), shown.end());
    EXPECT_NE(std::find(shown.begin(), shown.end(), "CH1 peak 1.000 kHz  -3.00 dBV"), shown.end());
}

TEST(SpectrumPicture, RoundTicks)
{
    const struct {
        double start, stop;
        int max;
        std::vector<double> ticks;
    } cases[] = {
        {0, 31250, 10, {0, 5000, 10000, 15000, 20000, 25000, 30000}},
        {0, 20000, 10, {0, 2000, 4000, 6000, 8000, 10000, 12000, 14000, 16000, 18000, 20000}},
        {900, 1100, 10, {900, 920, 940, 960, 980, 1000, 1020, 1040, 1060, 1080, 1100}},
        {999, 1001, 4, {999, 999.5, 1000, 1000.5, 1001}},
        {-1000, 1000, 4, {-1000, -500, 0, 500, 1000}},
        {0, 0, 10, {}},
        {10, 5, 10, {}},
    };
    for (const auto &c : cases) {
        const std::vector<double> got = round_ticks(c.start, c.stop, c.max);
        ASSERT_EQ(got.size(), c.ticks.size()) << c.start << ".." << c.stop;
        for (std::size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR(got[i], c.ticks[i], 1e-9 * (1 + std::fabs(c.ticks[i])));
    }
}

TEST(SpectrumPicture, PeakMarkerAndReadoutAtThePeaksFrequency)
{
    // Two channels; CH1's peak read between the bins at 1000.2 Hz.
    SpectrumView view;
    view.window = "hann";
    view.start_hz = 0;
    view.stop_hz = 20000;
    for (int c = 0; c < 2; ++c)
        view.traces.push_back(trace_of(c, 244.140625, 366.2, 128, c ? 2500.0 : 1000.2, c ? -7.0 : -3.01));
    const auto calls = calls_of(recording([&](HDC dc) { draw_spectrum(dc, RECT{10, 12, 990, 490}, view, 16); }));
    const std::vector<Text> all = texts(calls);
    // The axis from its own labels: the centres of "0 Hz" and "20 kHz".
    const auto f0 = find_text(all, "0 Hz"), f20 = find_text(all, "20 kHz");
    ASSERT_TRUE(f0 && f20);
    const double x0 = f0->x + f0->width / 2.0, x20 = f20->x + f20->width / 2.0;
    for (const char *tick : {"2 kHz", "4 kHz", "10 kHz", "18 kHz"})
        EXPECT_TRUE(find_text(all, tick)) << tick;
    const std::vector<Triangle> marks = triangles(calls);
    ASSERT_EQ(marks.size(), 2u);
    const double hz_per_px = 20000 / (x20 - x0);
    EXPECT_EQ(marks[0].colour, kYellow);
    EXPECT_NEAR(marks[0].tip_x, x0 + 1000.2 / hz_per_px, 1.5);
    EXPECT_EQ(marks[1].colour, kCyan);
    EXPECT_NEAR(marks[1].tip_x, x0 + 2500 / hz_per_px, 1.5);
    EXPECT_TRUE(find_text(all, "CH1 peak 1.000 kHz  -3.01 dBV"));  // 1000.2 Hz to the 1 Hz it holds
    EXPECT_TRUE(find_text(all, "CH2 peak 2.500 kHz  -7.00 dBV"));
    EXPECT_TRUE(find_text(all, "Spectrum CH1, CH2   hann window, RBW 366.2 Hz"));
}

TEST(SpectrumPicture, PeakReadoutHoldsTheDigitsTheBinsAllow)
{
    // Read to the power of ten below a hundredth of the bin spacing.
    const struct {
        double bin_hz, peak_hz;
        const char *readout;
    } cases[] = {
        {244.140625, 999.6, "CH1 peak 1.000 kHz  -3.00 dBV"},  // 1 Hz steps
        {244.140625, 1000.4, "CH1 peak 1.000 kHz  -3.00 dBV"}, {244.140625, 1001.6, "CH1 peak 1.002 kHz  -3.00 dBV"},
        {10, 999.6, "CH1 peak 999.6 Hz  -3.00 dBV"},            // 0.1 Hz steps
        {24414.0625, 123456, "CH1 peak 123.5 kHz  -3.00 dBV"},  // 100 Hz steps
    };
    for (const auto &c : cases) {
        SpectrumView view;
        view.window = "hann";
        view.stop_hz = 200000;
        view.traces.push_back(trace_of(0, c.bin_hz, 1.5 * c.bin_hz, 8, c.peak_hz, -3));
        const std::vector<Text> all = texts(calls_of(recording([&](HDC dc) {
            draw_spectrum(dc, RECT{10, 12, 990, 490}, view, 16);
        })));
        EXPECT_TRUE(find_text(all, c.readout)) << c.readout << " among\n" << texts_of(all);
    }
}

TEST(SpectrumPicture, SpanAndCentreSetTheAxis)
{
    SpectrumView view;
    view.window = "flat_top";
    view.start_hz = 500;
    view.stop_hz = 1500;  // centre 1 kHz, span 1 kHz
    view.traces.push_back(trace_of(0, 10, 37.7, 300, 1000.0, -3));
    const auto calls = calls_of(recording([&](HDC dc) { draw_spectrum(dc, RECT{10, 12, 990, 490}, view, 16); }));
    const std::vector<Text> all = texts(calls);
    const auto lo = find_text(all, "500 Hz"), mid = find_text(all, "1 kHz"), hi = find_text(all, "1.5 kHz");
    ASSERT_TRUE(lo && mid && hi);
    const double xlo = lo->x + lo->width / 2.0, xhi = hi->x + hi->width / 2.0;
    EXPECT_NEAR(mid->x + mid->width / 2.0, (xlo + xhi) / 2, 1.0);
    const std::vector<Triangle> marks = triangles(calls);
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_NEAR(marks[0].tip_x, (xlo + xhi) / 2, 1.5);
    EXPECT_FALSE(find_text(all, "0 Hz"));
    // Bins outside the axis are not drawn: the trace holds the 101 bins of 500..1500 Hz.
    int polylines = 0;
    for (const Call &c : calls) {
        if (c.name == "Polyline") {
            EXPECT_EQ(c.args[c.args.size() - 1], "101");
            ++polylines;
        }
    }
    EXPECT_EQ(polylines, 1);
}

TEST(SpectrumPicture, SimulatorsOneKilohertzSineIsMarkedAtOneKilohertz)
{
    qvx::sim::SimProcess sim;
    std::string why;
    qvx::sim::SimOptions run;
    run.program = QVX_SIM_PROGRAM;
    run.args = {"--index", "0", "--ch1", "sine:1k:2", "--ch2", "square:2.5k:1"};
    ASSERT_TRUE(sim.start(run, &why)) << why;
    qvx_scope *scope = nullptr;
    ASSERT_EQ(qvx_open(0, &scope), QVX_OK) << qvx_last_error_detail();
    // 400 us/div: 244 Hz between the bins, so the nearest one reads 976.6 Hz.
    ASSERT_EQ(qvx_set_time_per_div(scope, 400e-6), QVX_OK);
    qvx_capture_data *capture = nullptr;
    const qvx_status st = qvx_capture(scope, 3000, &capture);
    qvx_close(scope);
    ASSERT_EQ(st, QVX_OK) << qvx_last_error_detail();
    ScreenInfo info;
    SpectrumOptions options;
    options.span = 2000;
    options.centre = 1000;
    const SpectrumView view = spectrum_view(*capture, options, info);
    qvx_capture_free(capture);
    ASSERT_EQ(view.traces.size(), 2u);
    EXPECT_NEAR(view.traces[0].bin_hz, 244.14, 0.01);

    const auto calls = calls_of(recording([&](HDC dc) { draw_spectrum(dc, RECT{10, 12, 990, 490}, view, 16); }));
    const std::vector<Text> all = texts(calls);
    const auto f0 = find_text(all, "0 Hz"), f2 = find_text(all, "2 kHz");
    ASSERT_TRUE(f0 && f2);
    const double x0 = f0->x + f0->width / 2.0, x2 = f2->x + f2->width / 2.0;
    const std::vector<Triangle> marks = triangles(calls);
    ASSERT_EQ(marks.size(), 1u);  // CH2's 2.5 kHz lies beyond the axis
    EXPECT_EQ(marks[0].colour, kYellow);
    const double marked_hz = (marks[0].tip_x - x0) / (x2 - x0) * 2000;
    EXPECT_NEAR(marked_hz, 1000, 5) << "one pixel is " << 2000 / (x2 - x0) << " Hz";
    bool read = false;
    for (const Text &t : all)
        read = read || t.s.rfind("CH1 peak 1.000 kHz  ", 0) == 0;
    EXPECT_TRUE(read) << texts_of(all);
    // CH2's square: its fundamental, read between the bins too.
    const std::string shown = texts_of(all);
    const auto at = shown.find("CH2 peak ");
    ASSERT_NE(at, std::string::npos) << shown;
    EXPECT_NEAR(std::strtod(shown.c_str() + at + 9, nullptr), 2.5, 0.003) << shown;  // kHz
}

}  // namespace
}  // namespace qvx::scope
