// The scope screen and the report page.
#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gdi_objects.h"
#include "render_gdi.h"
#include "si_units.h"

namespace qvx::scope {

namespace {

constexpr TraceColor kTrace[2] = {{255, 220, 0}, {0, 200, 255}};
constexpr COLORREF kTriggerPositionColour = RGB(255, 140, 0);

// Time of division line i (0..10) from the trigger point.
double time_of_division(const ScreenInfo &info, int i)
{
    const double t = (i / 10.0 - info.trigger_position) * 10.0 * info.seconds_per_division;
    return std::fabs(t) < 1e-9 * info.seconds_per_division ? 0.0 : t;
}

std::string channel_status(int c, const ChannelView &v)
{
    std::string s = "CH" + std::to_string(c + 1) + "  " + format_si(v.volts_per_division, "V/div");
    if (!v.enabled)
        return s + "  (off)";
    return s + "  f = " + reading_text(v.frequency) + "  Vpp = " + reading_text(v.peak_to_peak);
}

}  // namespace

std::string reading_text(const Reading &r)
{
    if (r.status == QVX_E_CLIPPED)
        return r.text + " (off screen)";
    return r.text.empty() ? "n/a" : r.text;
}

double code_of_volts(const ChannelView &ch, double volts)
{
    return std::round(ch.zero_level * QVX_SCREEN_CODES + volts * QVX_CODES_PER_DIV / ch.volts_per_division);
}

void draw_screen(HDC dc, const ScreenFrame &frame, const ScreenInfo &info, int font_height, std::uint32_t background,
                 const Palette &palette)
{
    const ScreenGeometry g(frame);
    fill(dc, g.left, g.top, g.right + 1, g.bottom + 1, background);
    // Dotted pens paint their gaps in the background colour when opaque.
    SetBkMode(dc, TRANSPARENT);
    sdMainPanelDrawGrid(dc, &frame);
    for (int c = 0; c < 2; ++c)
        if (info.ch[c].enabled && info.ch[c].points.size() == 500)
            sdDisplayData(dc, &frame, 1, info.ch[c].points.data(), &kTrace[c]);  // 1: lines

    // Markers around the plot: each channel's 0 V line on the left, the
    // trigger level on the right (in its source's colour), the trigger
    // position on top. A mark beyond the screen sits on its edge.
    const int size = std::max(8, font_height * 3 / 4);
    auto on_screen_y = [&](int y) { return std::clamp(y, g.top, g.bottom); };
    for (int c = 0; c < 2; ++c)
        if (info.ch[c].enabled)
            marker(dc, g.left - 1, on_screen_y(g.y_of_level(info.ch[c].zero_level)), Pointing::right, size,
                   kTraceColour[c]);
    const int src = info.trigger_source ? 1 : 0;
    marker(dc, g.right + 1, on_screen_y(g.y_of_code(code_of_volts(info.ch[src], info.trigger_level))), Pointing::left,
           size, kTraceColour[src]);
    marker(dc, g.x_of(std::clamp(info.trigger_position, 0.0, 1.0)), g.top - 1, Pointing::down, size,
           kTriggerPositionColour);

    Selected font(dc, make_font(font_height));
    SetBkMode(dc, TRANSPARENT);
    // Trigger status above the plot's right end.
    if (info.triggered) {
        SetTextColor(dc, *info.triggered ? palette.triggered : palette.forced);
        text_at(dc, g.right, g.top - font_height - 3, *info.triggered ? "Trig'd" : "Auto (forced)", 1);
    }
    // Time from the trigger under each division line.
    SetTextColor(dc, palette.text);
    if (info.seconds_per_division > 0)
        for (int i = 0; i <= 10; ++i) {
            // The end labels stay within the plot's width.
            const std::string label = format_si(time_of_division(info, i), "s");
            if (i == 0)
                text(dc, g.left, g.bottom + 3, label);
            else
                text_at(dc, g.x_of(i / 10.0), g.bottom + 3, label, i == 10 ? 1 : 0);
        }

    // Status lines below the time labels.
    const int y0 = g.bottom + font_height * 3 / 2 + 6;
    for (int c = 0; c < 2; ++c) {
        SetTextColor(dc, palette.caption[c]);
        text(dc, g.left + c * (g.right - g.left) / 2, y0, channel_status(c, info.ch[c]));
    }
    SetTextColor(dc, palette.text);
    text(dc, g.left, y0 + font_height * 3 / 2,
         format_si(info.seconds_per_division, "s/div") + "   " + format_si(info.sample_rate, "Sa/s") + "   trigger " +
             info.trigger + " at " + format_si(info.trigger_level, "V") + ", " +
             std::to_string(int(std::lround(info.trigger_position * 100))) + " % of the screen before it");
}

void draw_report(HDC dc, int width, int height, const ScreenInfo &info, const SpectrumView &spectrum)
{
    PageGDICalls(dc, width, height);
    const double ux = width / 1000.0, uy = height / 1000.0;
    auto x = [&](double u) { return int(u * ux); };
    auto y = [&](double u) { return int(u * uy); };
    {
        // Date and instrument beside the model name.
        Selected font(dc, make_font(y(16)));
        SetBkMode(dc, TRANSPARENT);
        SetTextColor(dc, kOnWhite.text);
        text(dc, x(60), y(102), info.date + "    " + info.instrument);
    }
    // The screen between the model line and the spectrum, the spectrum above
    // the legend row.
    const ScreenFrame frame{
        std::uint16_t(x(900)), std::uint16_t(y(410)), std::uint16_t(x(100)), 0, std::uint16_t(y(150)), 0};
    draw_screen(dc, frame, info, y(11), 0x101418, kOnWhite);
    draw_spectrum(dc, RECT{x(60), y(478), x(940), y(698)}, spectrum, y(10), kOnWhite);

    // The legend in the traces' colours, over the page's own swatches.
    const double swatch_left[2] = {190, 570};
    Selected font(dc, make_font(y(14)));
    SetBkMode(dc, TRANSPARENT);
    for (int c = 0; c < 2; ++c) {
        const int l = x(swatch_left[c]), t = y(713), r = x(swatch_left[c] + 110), b = y(730);
        fill(dc, l, t, r, b, kTraceColour[c]);
        {
            Selected pen(dc, CreatePen(PS_SOLID, 1, RGB(60, 60, 60)));
            Selected brush(dc, GetStockObject(NULL_BRUSH));
            Rectangle(dc, l, t, r, b);
        }
        SetTextColor(dc, kOnWhite.caption[c]);
        const ChannelView &v = info.ch[c];
        text(dc, r + x(8), t, v.enabled ? format_si(v.volts_per_division, "V/div") : std::string("off"));
    }

    // Measurements on the note lines.
    Selected notes(dc, make_font(y(18)));
    SetTextColor(dc, kOnWhite.text);
    const int line_y[3] = {850, 890, 930};
    for (int c = 0; c < 2; ++c) {
        const ChannelView &v = info.ch[c];
        std::string s =
            "CH" + std::to_string(c + 1) + ": " + format_si(v.volts_per_division, "V/div") +
            (v.enabled ? ", frequency " + reading_text(v.frequency) + ", peak-to-peak " + reading_text(v.peak_to_peak)
                       : std::string(", off"));
        text(dc, x(c == 0 ? 170 : 60), y(line_y[c]) - y(24), s);
    }
    text(dc, x(60), y(line_y[2]) - y(24),
         "Time base " + format_si(info.seconds_per_division, "s/div") + ", " + format_si(info.sample_rate, "Sa/s") +
             ", trigger " + info.trigger + " at " + format_si(info.trigger_level, "V"));
}

bool save_screen_png(const ScreenInfo &info, const char *path)
{
    constexpr std::uint32_t kBackground = 0x101418;
    Context dc(qvxgdi_create_image(1000, 600, kBackground));
    if (!dc)
        return false;
    draw_screen(dc.get(), ScreenFrame{980, 500, 20, 0, 20, 0}, info, 16, kBackground);
    return qvxgdi_save_png(dc.get(), path);
}

}  // namespace qvx::scope
