/*
 * Turns bridge command lines into settings changes and run control on the shared Instrument, and
 * captures into binary waveform messages. execute() splits a line at semicolons and hands each
 * piece to execute_one(), which answers queries on the spot and passes commands with a leading
 * colon to channel_command(). The setters fit a requested value to what the instrument offers, log
 * what they adjusted and go through change(). stream_ ties the two directions together: START,
 * SINGLE and STOP set it, and on_capture() reads it to decide whether a capture is sent.
 */
#include "bridge_engine.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <vector>

#include "instrument_units.h"
#include "scpi_values.h"

namespace qvx::remote {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
        s.remove_suffix(1);
    return s;
}

std::string upper(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = char(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// Strict parse: the whole trimmed text must be used up and the value finite. "1e6" gives 1000000;
// "10V", an empty text, "inf" and an overflowing "1e999" give nullopt.
std::optional<double> number(std::string_view text)
{
    const std::string s(trim(text));
    if (s.empty())
        return std::nullopt;
    char *end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// Sample rates the instrument offers with these channels on, fastest first.
std::vector<double> rates(const qvx_settings &s)
{
    // A time base has one rate for two channels and another for a single one, so the offered rates
    // can change when a channel is switched.
    const bool both = s.channel[0].enabled && s.channel[1].enabled;
    std::vector<double> out;
    for (const auto &t : time_base_list()) {
        const double r = both ? t.sample_rate : t.sample_rate_single;
        if (std::find(out.begin(), out.end(), r) == out.end())
            out.push_back(r);
    }
    // Sorting through reverse iterators gives descending order, which set_rate() relies on for
    // front() and for its last-match search.
    std::sort(out.rbegin(), out.rend());
    return out;
}

// The width sent is that of T, so callers name T explicitly; a deduced type could shift every
// later field of the message.
template <typename T>
void put(std::string &out, T v)
{
    char b[sizeof(T)];
    std::memcpy(b, &v, sizeof(T));  // little-endian hosts: the wire order
    out.append(b, sizeof(T));
}

}  // namespace

// Edits a copy of the current settings and applies it whole, so a refusal leaves the instrument as
// it was. Callers ignore the result, since commands have no answer; the log is where a refusal
// shows.
bool BridgeEngine::change(const std::function<void(qvx_settings &)> &edit)
{
    qvx_settings s = instrument_.settings();
    edit(s);
    std::string why;
    if (!instrument_.apply(s, why)) {
        log("bridge: refused: " + why);
        return false;
    }
    return true;
}

void BridgeEngine::set_rate(double hertz)
{
    const qvx_settings cur = instrument_.settings();
    const std::vector<double> offered = rates(cur);
    // The slowest rate that is at least the one asked for, else the fastest.
    double rate = offered.front();
    // Going from fast to slow, the last hit is the slowest rate that suffices: with 1e9, 5e8 and
    // 2.5e8 offered, 4e8 ends on 5e8. The 1e-9 margin keeps rounding in the request from forcing
    // the next faster rate.
    for (double r : offered)
        if (r >= hertz * (1 - 1e-9))
            rate = r;
    if (rate != hertz)
        log("bridge: rate " + format_number(hertz) + " Sa/s taken as " + format_number(rate) + " Sa/s");
    // Of the time bases with that rate, the slowest: its screen shows most of the record.
    const bool both = cur.channel[0].enabled && cur.channel[1].enabled;
    // Later matches overwrite earlier ones, so getting the slowest rests on time_base_list()
    // running in order of rising time per division. The exact comparison works because rate was
    // copied from the same list.
    double tpd = cur.time_per_div;
    for (const auto &t : time_base_list())
        if ((both ? t.sample_rate : t.sample_rate_single) == rate)
            tpd = t.time_per_div;
    change([&](qvx_settings &s) { s.time_per_div = tpd; });
}

void BridgeEngine::set_depth(double samples)
{
    const double len = record_length();
    if (samples != len)
        log("bridge: depth " + format_number(samples) + " taken as " + format_number(len) + " (the record length)");
    change([&](qvx_settings &s) { s.record_length = std::uint32_t(len); });
}

void BridgeEngine::set_range(int ch, double full_scale)
{
    const auto &list = volts_per_div_list();
    const double probe = instrument_.probe(ch);
    // The smallest scale whose eight divisions hold the range, else the largest.
    double vpd = list.back();
    // Walked from the end, so the last hit is the smallest fit; this needs the list in rising
    // order. With 0.1, 0.2 and 0.5 V listed and a probe factor of 10, a 12 V range takes 0.2: 8 *
    // 0.2 * 10 = 16 V holds it, 8 V does not.
    for (auto it = list.rbegin(); it != list.rend(); ++it)
        if (8 * *it * probe >= std::fabs(full_scale) * (1 - 1e-9))
            vpd = *it;
    if (std::fabs(8 * vpd * probe - full_scale) > 1e-9 * std::fabs(full_scale))
        log("bridge: C" + std::to_string(ch + 1) + " range " + format_number(full_scale) + " V taken as " +
            format_number(8 * vpd * probe) + " V");
    change([&](qvx_settings &s) { s.channel[ch].volts_per_div = vpd; });
}

void BridgeEngine::set_offset(int ch, double centre)
{
    const qvx_settings cur = instrument_.settings();
    const double vpd = cur.channel[ch].volts_per_div;
    const double probe = instrument_.probe(ch);
    // The clamp keeps the zero line's code, kCentreCode - steps, within 0 to kTopCode. A centre
    // out of reach thus lands on the nearest end, where offset_fraction_for() would refuse it.
    const long steps = std::lround(
        std::clamp(centre / probe * kCodesPerDiv / vpd, double(kCentreCode - kTopCode), double(kCentreCode)));
    const double fraction = double(kCentreCode - steps) / kScreenCodes;
    const double applied = centre_volts(fraction, vpd) * probe;
    if (std::fabs(applied - centre) > 1e-9 * std::max(1.0, std::fabs(centre)))
        log("bridge: C" + std::to_string(ch + 1) + " offset " + format_number(centre) + " V taken as " +
            format_number(applied) + " V");
    change([&](qvx_settings &s) { s.channel[ch].offset = fraction; });
}

void BridgeEngine::set_level(double volts)
{
    const qvx_settings cur = instrument_.settings();
    const int ch = cur.trigger_source;
    const double vpd = cur.channel[ch].volts_per_div;
    const double probe = instrument_.probe(ch);
    const int z = zero_code(cur.channel[ch].offset);
    // Rounded as a screen code counted from the channel's zero line z, so the reach shifts with
    // the offset: z codes below 0 V and kTopCode - z above.
    const long code = std::lround(std::clamp(z + volts / probe * kCodesPerDiv / vpd, 0.0, double(kTopCode)));
    // The setting holds volts without the probe factor; the factor comes back only for the
    // comparison and the log.
    const double applied = double(code - z) * vpd / kCodesPerDiv;
    if (std::fabs(applied * probe - volts) > 1e-9 * std::max(1.0, std::fabs(volts)))
        log("bridge: trigger level " + format_number(volts) + " V taken as " + format_number(applied * probe) + " V");
    change([&](qvx_settings &s) { s.trigger_level = applied; });
}

void BridgeEngine::set_delay(double femtoseconds)
{
    // The position (in 1/100 steps) whose trigger sample lies closest to the
    // delay: the trigger's time from the record's start is -x0 of a capture.
    qvx_settings s = instrument_.settings();
    // The strict comparison below keeps the smaller position on a tie. If qvx_time_axis() fails at
    // the first position, error stays infinite and nothing is changed; a later failure keeps the
    // best found so far.
    double best = 0.5, applied = 0, error = INFINITY;
    for (int percent = 0; percent <= 100; ++percent) {
        s.trigger_position = percent / 100.0;
        double x0 = 0, dx = 0;
        if (qvx_time_axis(&s, &x0, &dx) != QVX_OK)
            break;
        if (std::fabs(-x0 * 1e15 - femtoseconds) < error) {
            error = std::fabs(-x0 * 1e15 - femtoseconds);
            best = s.trigger_position;
            applied = -x0 * 1e15;
        }
    }
    if (!std::isfinite(error)) {
        log("bridge: trigger delay " + format_number(femtoseconds) + " fs ignored: " + qvx_last_error_detail());
        return;
    }
    if (error > 1e-6 * std::max(1.0, femtoseconds))
        log("bridge: trigger delay " + format_number(femtoseconds) + " fs taken as " + format_number(applied) + " fs");
    change([&](qvx_settings &n) { n.trigger_position = best; });
}

void BridgeEngine::channel_command(std::string_view command, std::string_view arg)
{
    // `:C<n>:WHAT`
    const std::string cmd = upper(command);
    // The size test comes first because it guards the indexing. For ":C2:RANGE", ch becomes 1 and
    // what "RANGE".
    if (cmd.size() < 5 || cmd[1] != 'C' || cmd[3] != ':' || (cmd[2] != '1' && cmd[2] != '2')) {
        log("bridge: ignored unknown command \"" + std::string(command.substr(0, 60)) + "\"");
        return;
    }
    const int ch = cmd[2] - '1';
    const std::string what = cmd.substr(4);
    // Empty for a missing or malformed argument: the branches that need a number then fail their
    // test, and the command ends in the log line of the last branch.
    const auto v = number(arg);
    if (what == "ON" || what == "OFF") {
        const bool on = what == "ON";
        change([&](qvx_settings &s) {
            // 1 - ch is the other channel. Returning here leaves the copy unedited, so change()
            // applies the settings as they were.
            if (!on && !s.channel[1 - ch].enabled) {
                log("bridge: C" + std::to_string(ch + 1) + " stays on: one channel must be on");
                return;
            }
            s.channel[ch].enabled = on;
        });
    } else if (what == "COUP") {
        const std::string a = upper(trim(arg));
        if (a == "DC1M" || a == "AC1M")
            change([&](qvx_settings &s) { s.channel[ch].coupling = a == "DC1M" ? QVX_COUPLING_DC : QVX_COUPLING_AC; });
        else
            log("bridge: ignored coupling \"" + a.substr(0, 20) + "\" (DC1M or AC1M)");
    } else if (what == "RANGE" && v && *v > 0) {
        set_range(ch, *v);
    } else if (what == "OFFS" && v) {
        set_offset(ch, *v);  // the client sends its offset negated: the centre voltage
    } else if (what == "ATTEN" && v && *v >= 0.001 && *v <= 10000) {
        instrument_.set_probe(ch, *v);
    } else {
        log("bridge: ignored \"" + std::string(command.substr(0, 60)) + " " + std::string(arg.substr(0, 40)) + "\"");
    }
}

// Pieces run in order and their replies are joined, so "CHANS?;ARMED?" returns two lines. EXIT
// ends the loop, and the rest of the line is dropped.
BridgeEngine::Result BridgeEngine::execute(std::string_view line)
{
    Result all;
    while (!line.empty() && !all.close) {
        const auto semi = line.find(';');
        Result one = execute_one(line.substr(0, semi));
        all.reply += one.reply;
        all.close = one.close;
        line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
    }
    return all;
}

BridgeEngine::Result BridgeEngine::execute_one(std::string_view line)
{
    line = trim(line);
    Result r;
    if (line.empty())
        return r;
    const auto space = line.find_first_of(" \t");
    const std::string_view head = line.substr(0, space);
    const std::string_view arg = space == std::string_view::npos ? std::string_view{} : trim(line.substr(space));
    const std::string cmd = upper(head);
    const qvx_settings s = instrument_.settings();

    // A query is told by the question mark ending its first word. Every query leaves through the
    // newline below, so a client waiting for a line gets one.
    if (!cmd.empty() && cmd.back() == '?') {
        if (cmd == "*IDN?") {
            const InstrumentIdentity id = instrument_.identity();
            std::string version = id.version;
            std::erase(version, ' ');
            r.reply = "Quarvex," + id.model + "," + id.serial + "," + version;
        } else if (cmd == "CHANS?") {
            r.reply = std::to_string(QVX_CHANNELS);
        } else if (cmd == "RATES?") {
            // Each rate is sent as its sample interval in femtoseconds: 1e9 Sa/s gives 1000000.
            // Every entry ends in a comma, the last included.
            for (double rate : rates(s))
                r.reply += format_number(std::round(1e15 / rate)) + ",";
        } else if (cmd == "DEPTHS?") {
            r.reply = std::to_string(record_length()) + ",";
        } else if (cmd == "ARMED?") {
            r.reply = instrument_.run_state() == RunState::Stopped ? "0" : "1";
        } else {
            log("bridge: unknown query \"" + std::string(head.substr(0, 60)) + "\"");
        }
        r.reply += '\n';
        return r;
    }
    const auto v = number(arg);
    if (cmd == "EXIT") {
        r.close = true;
    } else if (cmd == "START") {
        stream_ = Stream::Continuous;
        instrument_.run();
    } else if (cmd == "SINGLE") {
        stream_ = Stream::One;
        instrument_.single();
    } else if (cmd == "FORCE") {
        instrument_.force();
    } else if (cmd == "STOP") {
        stream_ = Stream::Off;
        instrument_.stop();
    } else if (cmd == "RATE" && v && *v > 0) {
        set_rate(*v);
    } else if (cmd == "DEPTH" && v && *v > 0) {
        set_depth(*v);
    } else if (cmd == "TRIG:SOU") {
        const std::string a = upper(arg);
        if (a == "C1" || a == "C2")
            change([&](qvx_settings &n) { n.trigger_source = a[1] - '1'; });
        else
            log("bridge: ignored trigger source \"" + a.substr(0, 20) + "\" (C1 or C2)");
    } else if (cmd == "TRIG:LEV" && v) {
        set_level(*v);
    } else if (cmd == "TRIG:EDGE:DIR") {
        const std::string a = upper(arg);
        if (a == "ANY")
            log("bridge: trigger edge ANY taken as RISING (the instrument triggers on one edge)");
        if (a == "RISING" || a == "ANY" || a == "FALLING")
            change([&](qvx_settings &n) { n.trigger_slope = a == "FALLING" ? QVX_SLOPE_FALLING : QVX_SLOPE_RISING; });
        else
            log("bridge: ignored trigger edge \"" + a.substr(0, 20) + "\"");
    } else if (cmd == "TRIG:DELAY" && v && *v >= 0) {
        set_delay(*v);
    } else if (!cmd.empty() && cmd.front() == ':') {
        channel_command(head, arg);
    } else {
        log("bridge: ignored unknown command \"" + std::string(line.substr(0, 60)) + "\"");
    }
    return r;
}

std::optional<std::string> BridgeEngine::on_capture(const qvx_capture_data &capture)
{
    if (stream_ == Stream::Off)
        return std::nullopt;
    // After SINGLE the captures until the single acquisition completes are
    // older ones (one may be on its way as SINGLE arrives): the one sent is
    // the capture that ends it.
    if (stream_ == Stream::One && instrument_.operation_pending())
        return std::nullopt;
    // One message per SINGLE: the stream ends here, while Continuous carries on.
    if (stream_ == Stream::One)
        stream_ = Stream::Off;
    const double probe[QVX_CHANNELS] = {instrument_.probe(0), instrument_.probe(1)};
    return bridge_waveform_message(capture, probe);
}

std::string bridge_waveform_message(const qvx_capture_data &capture, const double probe[QVX_CHANNELS])
{
    std::string out;
    std::uint16_t count = 0;
    // The count precedes the channel blocks, so it is taken first. Channels without data are
    // skipped but the others keep their number: C2 alone gives count 1 and index 1.
    for (int c = 0; c < QVX_CHANNELS; ++c)
        count += capture.volts[c] != nullptr;
    // 10 bytes of message header, then per channel 20 of header and 8 per sample: two channels of
    // 1000 samples take 10 + 2 * 8020 = 16050 bytes.
    out.reserve(10 + count * (20 + std::size_t(capture.length) * 8));
    put<std::uint16_t>(out, count);
    put<std::int64_t>(out, std::int64_t(std::llround(capture.dx * 1e15)));
    for (int c = 0; c < QVX_CHANNELS; ++c) {
        if (!capture.volts[c])
            continue;
        put<std::uint64_t>(out, std::uint64_t(c));
        put<std::uint64_t>(out, capture.length);
        put<float>(out, 0.0f);  // sample 0 lies on the sample grid of the trigger
        const std::size_t at = out.size();
        out.resize(at + std::size_t(capture.length) * 8);
        char *p = out.data() + at;
        for (std::uint32_t i = 0; i < capture.length; ++i, p += 8) {
            const double v = capture.volts[c][i] * probe[c];
            // p need not be aligned for a double (the first sample starts at byte 30), hence
            // memcpy().
            std::memcpy(p, &v, 8);
        }
    }
    return out;
}

}  // namespace qvx::remote
