/*
 * Turns a captured frame into four kinds of download and registers a handler for each with the web
 * server. The PNG and the PDF are drawn into temporary files, because the drawing code takes a
 * path, and are read back into memory; the CSV and the sigrok session are built in memory. Both
 * drawings start from screen_info(), which gathers settings, trace points and measurements in one
 * structure.
 */
#include "downloads.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "capture_view.h"
#include "csv_writer.h"
#include "frame_codec.h"
#include "gdi_objects.h"
#include "render.h"
#include "spectrum_view.h"
#include "sr_writer.h"

namespace qvx::serve {

namespace {

using scope::Context;

// Asks the session at the time of the download, so the name follows the current device state and
// not the frame.
std::string instrument_name(WebServer &server)
{
    return "Quarvex DSO qvx-" + std::to_string(server.session().state().device);
}

// The demo's screen information of a capture.
scope::ScreenInfo screen_info(const qvx_capture_data &c, const std::string &instrument)
{
    scope::ScreenInfo info;
    info.seconds_per_division = c.settings.time_per_div;
    // dx is the time between samples: 1e-6 s gives 1e6 samples per second.
    info.sample_rate = 1.0 / c.dx;
    info.trigger = std::string(c.settings.trigger_source ? "CH2 " : "CH1 ") +
                   qvx_name(QVX_NAMES_SLOPE, c.settings.trigger_slope ? QVX_SLOPE_FALLING : QVX_SLOPE_RISING);
    info.trigger_source = c.settings.trigger_source;
    info.trigger_level = c.settings.trigger_level;
    info.trigger_position = c.settings.trigger_position;
    info.triggered = c.triggered != 0;
    info.instrument = instrument;
    // The time of the download, not that of the capture.
    info.date = files::utc_now_iso8601();
    for (std::uint32_t ch = 0; ch < 2; ++ch) {
        scope::ChannelView &v = info.ch[ch];
        v.volts_per_division = c.settings.channel[ch].volts_per_div;
        v.zero_level = c.settings.channel[ch].offset;
        v.enabled = c.codes[ch] != nullptr;
        // Must come before the early continue and before qvx_display_points(): a channel not
        // captured keeps 500 "no data" marks, and the library writes into this storage.
        v.points.assign(500, 300);  // 300: no data
        if (!v.enabled)
            continue;
        qvx_display_points(&c, ch, v.points.data());
        v.frequency = scope::measure(c, ch, QVX_MEAS_FREQUENCY);
        v.peak_to_peak = scope::measure(c, ch, QVX_MEAS_PEAK_TO_PEAK);
    }
    return info;
}

// A private temporary file, removed when this goes.
class TempFile {
public:
    explicit TempFile(const char *suffix)
    {
        // mkstemps() replaces the X's in t's own buffer and needs the suffix length to find them,
        // 4 for ".png".
        std::string t = std::string("/tmp/qvx-serve-XXXXXX") + suffix;
        const int fd = ::mkstemps(t.data(), int(std::strlen(suffix)));
        // Only the name is needed, as the drawing code opens the file itself.
        if (fd >= 0) {
            ::close(fd);
            path_ = t;
        }
    }
    ~TempFile()
    {
        if (!path_.empty())
            ::unlink(path_.c_str());
    }
    const std::string &path() const { return path_; }
    std::string read() const
    {
        std::ifstream in(path_, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    // Empty when no file could be made; callers test for that, and the destructor then removes
    // nothing.
    std::string path_;
};

// `what` ends the sentence: "screen" gives "cannot draw the screen".
Download failed(const char *what) { return {500, "text/plain", std::string("cannot draw the ") + what}; }

Download screen_png(WebServer &server, const Frame &frame)
{
    TempFile file(".png");
    if (file.path().empty() ||
        !scope::save_screen_png(screen_info(*frame.capture, instrument_name(server)), file.path().c_str()))
        return failed("screen");
    // The body is read into the result before `file` is destroyed and its file removed.
    return {200, "image/png", file.read()};
}

Download report_pdf(WebServer &server, const Frame &frame)
{
    TempFile file(".pdf");
    if (file.path().empty())
        return failed("report");
    {
        // Lives in a block of its own so that it is gone before the file is read back below.
        Context dc(qvxgdi_create_pdf(file.path().c_str(), 595.28, 841.89, 2480, 3508));
        if (!dc)
            return failed("report");
        // The demo's spectrum: Hann, from 0 Hz to the 20th harmonic.
        const scope::ScreenInfo info = screen_info(*frame.capture, instrument_name(server));
        scope::SpectrumView spectrum;
        // An exception becomes a 500 answer here instead of leaving the download handler.
        try {
            spectrum = scope::spectrum_view(*frame.capture, scope::SpectrumOptions{}, info);
        } catch (const std::exception &) {
            return failed("report's spectrum");
        }
        scope::draw_report(dc.get(), 2480, 3508, info, spectrum);
        dc.close();  // the page is written when the context goes
    }
    return {200, "application/pdf", file.read()};
}

Download capture_csv(WebServer &server, const Frame &frame)
{
    const files::Identity who{instrument_name(server), files::utc_now_iso8601()};
    return {200, "text/csv; charset=utf-8", files::capture_csv(files::view_of(*frame.capture), who)};
}

Download capture_sr(const Frame &frame)
{
    files::SrSession session;
    std::string why, bytes;
    // The session is serialised only when add() succeeded; whichever step fails leaves its reason
    // in why.
    if (!session.add(files::view_of(*frame.capture), why) || !session.bytes(bytes, why))
        return {500, "text/plain", "cannot write the sigrok session: " + why};
    return {200, "application/zip", std::move(bytes)};
}

}  // namespace

void add_downloads(WebServer &server)
{
    // The handlers outlive this call, so they copy a pointer to the server, which must still exist
    // when they run. The sigrok session carries no instrument name, so capture_sr needs no server.
    WebServer *s = &server;
    server.add_download("/api/screen.png", [s](const Frame &f) { return screen_png(*s, f); });
    server.add_download("/api/report.pdf", [s](const Frame &f) { return report_pdf(*s, f); });
    server.add_download("/api/capture.csv", [s](const Frame &f) { return capture_csv(*s, f); });
    server.add_download("/api/capture.sr", capture_sr);
}

}  // namespace qvx::serve
