#include "csv_writer.h"

#include <cctype>
#include <charconv>
#include <cstdio>

namespace qvx::files {

namespace {

// libqvx's name of a coupling in capitals ("DC"), as the CSV header writes it.
std::string coupling_name(int coupling)
{
    const char *name = qvx_name(QVX_NAMES_COUPLING, coupling);
    if (!name)
        return "unknown";
    std::string upper(name);
    for (char &ch : upper)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    return upper;
}

// Shortest text that reads back as the same double: volts are multiples of
// V/div / 32 and must not be rounded on the way to the file.
void append_volts(std::string &out, double v)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// Times are x0 + i * dx: twelve digits keep nanoseconds over a thousand
// seconds without the last-bit noise of the sum.
void append_time(std::string &out, double t)
{
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, t, std::chars_format::general, 12);
    out.append(buf, r.ptr);
}

}  // namespace

std::string csv_head(const CaptureView &first, const Identity &who, const char *time_axis)
{
    std::string s = "time";
    for (int c = 0; c < QVX_CHANNELS; ++c)
        if (first.ch[c].volts)
            s += ",CH" + std::to_string(c + 1);
    s += "\n# instrument: " + who.instrument + "\n# date: " + who.date + "\n";
    char buf[160];
    for (int c = 0; c < QVX_CHANNELS; ++c) {
        if (!first.ch[c].volts)
            continue;
        std::snprintf(buf, sizeof buf, "# CH%d: %g V/div, %s\n", c + 1, first.ch[c].volts_per_div,
                      coupling_name(first.ch[c].coupling).c_str());
        s += buf;
    }
    s += "# sample rate: " + rate_text(first.dx) + " Sa/s\n";
    std::snprintf(
        buf, sizeof buf, "# trigger: CH%d, %s, %g V, %g %% of the record before it\n", first.trigger_source + 1,
        qvx_name(QVX_NAMES_SLOPE, first.trigger_slope == QVX_SLOPE_FALLING ? QVX_SLOPE_FALLING : QVX_SLOPE_RISING),
        first.trigger_level, first.trigger_position * 100);
    s += buf;
    s += std::string("# time in ") + time_axis + ", volts\n";
    return s;
}

void append_csv_rows(std::string &out, const CaptureView &capture, double time_shift)
{
    out.reserve(out.size() + capture.length * 40);
    for (std::size_t i = 0; i < capture.length; ++i) {
        append_time(out, time_shift + capture.x0 + double(i) * capture.dx);
        for (const auto &ch : capture.ch) {
            if (!ch.volts)
                continue;
            out += ',';
            append_volts(out, ch.volts[i]);
        }
        out += '\n';
    }
}

std::string capture_csv(const CaptureView &capture, const Identity &who)
{
    std::string s = csv_head(capture, who);
    append_csv_rows(s, capture);
    return s;
}

}  // namespace qvx::files
