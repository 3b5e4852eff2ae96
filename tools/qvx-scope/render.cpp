#include "render.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "gdi_objects.h"
#include "si_units.h"

namespace qvx::scope {

namespace {

constexpr COLORREF kTraceColour[2] = {RGB(255, 220, 0), RGB(0, 200, 255)};
constexpr TraceColor kTrace[2] = {{255, 220, 0}, {0, 200, 255}};

HFONT make_font(int height, const char *face)
{
    return CreateFontA(-height, 0, 0, 0, FW_NORMAL, 0, 0, 0, ANSI_CHARSET, OUT_DEFAULT_PRECIS,
                       CLIP_DEFAULT_PRECIS, PROOF_QUALITY, DEFAULT_PITCH, face);
}

void text(HDC dc, int x, int y, const std::string &s)
{
    TextOutA(dc, x, y, s.c_str(), std::int32_t(s.size()));
}

void fill(HDC dc, int l, int t, int r, int b, COLORREF colour)
{
    HBRUSH brush = CreateSolidBrush(colour);
    RECT rc{l, t, r, b};
    FillRect(dc, &rc, brush);
    DeleteObject(brush);
}

void line(HDC dc, int x0, int y0, int x1, int y1)
{
    MoveToEx(dc, x0, y0, nullptr);
    LineTo(dc, x1, y1);
}

}  // namespace

void draw_screen(HDC dc, const ScreenFrame &frame, const ScreenInfo &info, int font_height,
                 std::uint32_t background)
{
    const int left = frame.Left, top = frame.Top;
    const int right = frame.Width - frame.Right, bottom = frame.Height - frame.Bottom;
    fill(dc, left, top, right + 1, bottom + 1, background);
    // Dotted pens paint their gaps in the background colour when opaque.
    SetBkMode(dc, TRANSPARENT);
    sdMainPanelDrawGrid(dc, &frame);
    for (int c = 0; c < 2; ++c)
        if (info.ch[c].enabled && info.ch[c].points.size() == 500)
            sdDisplayData(dc, &frame, 1, info.ch[c].points.data(), &kTrace[c]);  // 1: lines

    // Status line below the plot.
    Selected font(dc, make_font(font_height, "Liberation Sans"));
    SetBkMode(dc, TRANSPARENT);
    const int y0 = bottom + font_height / 2;
    for (int c = 0; c < 2; ++c) {
        const ChannelView &v = info.ch[c];
        std::string s = "CH" + std::to_string(c + 1) + "  " + format_si(v.volts_per_division, "V/div");
        if (!v.enabled)
            s += "  (no signal)";
        else
            s += "  f = " + (v.frequency ? format_si(*v.frequency, "Hz") : std::string("---")) +
                 "  Vpp = " + format_si(v.peak_to_peak, "V");
        SetTextColor(dc, kTraceColour[c]);
        text(dc, left + c * (right - left) / 2, y0, s);
    }
    SetTextColor(dc, RGB(220, 220, 220));
    text(dc, left, y0 + font_height * 3 / 2,
         format_si(info.seconds_per_division, "s/div") + "   " + format_si(info.sample_rate, "Sa/s") +
             "   trigger " + info.trigger);
}

void draw_spectrum(HDC dc, int width, int height, const std::vector<double> &spectrum,
                   double bin_hz, const std::string &title)
{
    const int l = 90, t = 50, r = width - 30, b = height - 70;
    fill(dc, 0, 0, width, height, RGB(16, 20, 24));
    fill(dc, l, t, r, b, RGB(8, 10, 12));
    constexpr double kTopDb = 20, kBottomDb = -100;
    auto y_of = [&](double db) {
        db = std::clamp(db, kBottomDb, kTopDb);
        return t + int((kTopDb - db) / (kTopDb - kBottomDb) * (b - t));
    };
    const double f_max = bin_hz * double(spectrum.size());

    SetBkMode(dc, TRANSPARENT);
    Selected font(dc, make_font(16, "Liberation Sans"));
    SetTextColor(dc, RGB(200, 200, 200));
    {
        Selected grid(dc, CreatePen(PS_DOT, 1, RGB(90, 90, 90)));
        for (double db = kBottomDb; db <= kTopDb; db += 20) {
            const int y = y_of(db);
            line(dc, l, y, r, y);
            char buf[32];
            std::snprintf(buf, sizeof buf, "%+.0f", db);
            text(dc, l - 45, y - 8, buf);
        }
        for (int i = 0; i <= 10; ++i) {
            const int x = l + (r - l) * i / 10;
            line(dc, x, t, x, b);
            text(dc, x - 25, b + 8, format_si(f_max * i / 10, "Hz"));
        }
    }
    text(dc, (l + r) / 2 - 50, b + 36, "Frequency");
    text(dc, 8, t - 24, "Amplitude (dBV)");
    text(dc, l + 150, 12, title);

    std::vector<POINT> pts;
    pts.reserve(spectrum.size());
    std::size_t peak = 1;
    for (std::size_t k = 0; k < spectrum.size(); ++k) {
        const double db = 20 * std::log10(std::max(spectrum[k], 1e-9));
        pts.push_back({l + int(double(k) / double(spectrum.size()) * (r - l)), y_of(db)});
        if (k > 0 && spectrum[k] > spectrum[peak])
            peak = k;
    }
    {
        Selected pen(dc, CreatePen(PS_SOLID, 1, kTraceColour[0]));
        Polyline(dc, pts.data(), std::int32_t(pts.size()));
    }
    if (spectrum.size() > 1) {
        SetTextColor(dc, kTraceColour[0]);
        text(dc, r - 300, 12,
             "peak " + format_si(bin_hz * double(peak), "Hz") + "  " + format_si(spectrum[peak], "V"));
    }
}

void draw_report(HDC dc, int width, int height, const ScreenInfo &info)
{
    PageGDICalls(dc, width, height);
    const double ux = width / 1000.0, uy = height / 1000.0;
    // The screen between the model line and the legend row.
    ScreenFrame frame{std::uint16_t(900 * ux), std::uint16_t(600 * uy), std::uint16_t(100 * ux), 0,
                      std::uint16_t(170 * uy), 0};
    draw_screen(dc, frame, info, int(14 * uy), 0x101418);
    // Measurements on the note lines.
    Selected font(dc, make_font(int(18 * uy), "Liberation Sans"));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(0, 0, 0));
    const int line_y[3] = {850, 890, 930};
    for (int c = 0; c < 2; ++c) {
        const ChannelView &v = info.ch[c];
        std::string s = "CH" + std::to_string(c + 1) + ": " + format_si(v.volts_per_division, "V/div") +
                        (v.enabled ? ", frequency " +
                                         (v.frequency ? format_si(*v.frequency, "Hz") : std::string("---")) +
                                         ", peak-to-peak " + format_si(v.peak_to_peak, "V")
                                   : std::string(", no signal"));
        text(dc, int((c == 0 ? 170 : 60) * ux), int(line_y[c] * uy) - int(24 * uy), s);
    }
    text(dc, int(60 * ux), int(line_y[2] * uy) - int(24 * uy),
         "Time base " + format_si(info.seconds_per_division, "s/div") + ", " +
             format_si(info.sample_rate, "Sa/s") + ", trigger " + info.trigger);
}

}  // namespace qvx::scope
