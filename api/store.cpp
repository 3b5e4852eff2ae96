// Setups and references kept in the user's state directory: small text
// files of `key value` lines, written whole under a temporary name and
// renamed into place, read back with every value checked.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture.h"
#include "internal.h"
#include "live_set.h"
#include "units.h"

using namespace qvx::api;

namespace {

// Saves setups and references as text and rebuilds them with the same strictness as live input.
// Writers collect the whole text in memory and hand it to write_whole; readers go through
// parse_file, which checks the form of the lines, and then take, which checks that each key is
// present and in range. Numbered slots get their path from slot_path, while the file exports use
// the caller's path. A loaded reference becomes a Capture entered in live_captures, so it passes
// the same membership test as other captures.
constexpr const char *kSetupMagic = "quarvex-setup 1";
constexpr const char *kReferenceMagic = "quarvex-reference 1";
// The number of reference slots, so the valid ones are 0 and 1.
constexpr std::size_t kReferences = 2;
// A reference holds one record; a longer sample count is no reference.
constexpr std::size_t kMaxSamples = 1u << 20;

// $XDG_STATE_HOME/quarvex or ~/.local/state/quarvex, made when missing.
qvx_status state_dir(std::string &out)
{
    // A relative or empty XDG_STATE_HOME is treated as unset, and a relative HOME is refused, so
    // the files do not depend on the working directory.
    const char *xdg = std::getenv("XDG_STATE_HOME");
    std::string base;
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char *home = std::getenv("HOME");
        if (!home || *home != '/')
            return fail(QVX_E_IO, "neither XDG_STATE_HOME nor HOME names a directory for the state files");
        base = std::string(home) + "/.local/state";
    }
    // Each level in turn: mkdir -p with the user's own mode.
    std::string path;
    const std::string full = base + "/quarvex";
    // Starting at 1 skips the leading slash. Each later slash, and the end, closes one prefix to
    // create: /home/u/.local/state/quarvex gives /home, /home/u, /home/u/.local and so on. A level
    // that exists reports EEXIST, which is the usual case and no failure.
    for (std::size_t i = 1; i <= full.size(); ++i) {
        if (i == full.size() || full[i] == '/') {
            path = full.substr(0, i);
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
                return fail(QVX_E_IO, "cannot make the state directory " + path + ": " + std::strerror(errno));
        }
    }
    out = full;
    return QVX_OK;
}

// Turns a slot number into a file name, so kind setup and slot 3 give setup-3 in the state
// directory. The directory is made on the way even when the caller means to read or clear.
qvx_status slot_path(const char *kind, std::uint32_t n, std::uint32_t count, std::string &out)
{
    // Tested before state_dir, so a bad slot number creates no directories.
    if (n >= count)
        return fail(QVX_E_ARG,
                    std::string(kind) + " " + std::to_string(n) + " is not 0 to " + std::to_string(count - 1));
    std::string dir;
    if (qvx_status st = state_dir(dir); st != QVX_OK)
        return st;
    out = dir + "/" + kind + "-" + std::to_string(n);
    return QVX_OK;
}

std::string num(double v)
{
    // Seventeen significant digits bring any finite double back exactly when read. The longest
    // such text, a negative number with a three-digit exponent, takes 24 characters and fits the
    // buffer.
    char b[32];
    std::snprintf(b, sizeof b, "%.17g", v);
    return b;
}

qvx_status write_whole(const std::string &path, const std::string &text)
{
    // The temporary file stands beside the target, so the rename stays within one directory and
    // file system.
    const std::string tmp = path + ".tmp";
    {
        // The inner block closes the stream before the rename. Stream errors show up just in its
        // state, so the flush comes before the test to bring out a full disk here.
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        f.flush();
        if (!f)
            return fail(QVX_E_IO, "cannot write " + tmp);
    }
    // On POSIX the rename replaces an existing file in one step, so a reader finds either the old
    // text or the new, and a failed rename leaves the old file in place.
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return fail(QVX_E_IO, "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno));
    }
    return QVX_OK;
}

// The keys of a qvx_setup's settings, in the order written.
std::string settings_text(const qvx_settings &s)
{
    // read_settings looks up these same key names and refuses a file that lacks one, so a field
    // added here must be added there, and files saved earlier will then no longer load.
    std::string t;
    for (int c = 0; c < 2; ++c) {
        const std::string p = "ch" + std::to_string(c + 1) + ".";
        t += p + "enabled " + std::to_string(s.channel[c].enabled) + "\n";
        t += p + "coupling " + std::to_string(s.channel[c].coupling) + "\n";
        t += p + "volts_per_div " + num(s.channel[c].volts_per_div) + "\n";
        t += p + "offset " + num(s.channel[c].offset) + "\n";
    }
    t += "time_per_div " + num(s.time_per_div) + "\n";
    t += "record_length " + std::to_string(s.record_length) + "\n";
    t += "trigger_source " + std::to_string(s.trigger_source) + "\n";
    t += "trigger_slope " + std::to_string(s.trigger_slope) + "\n";
    t += "sweep_mode " + std::to_string(s.sweep_mode) + "\n";
    t += "trigger_level " + num(s.trigger_level) + "\n";
    t += "trigger_position " + num(s.trigger_position) + "\n";
    return t;
}

// The `key value` lines of a file after its magic line, and the samples
// after a `samples N` line.
struct Parsed {
    // Integers are held as doubles too; take checks that they are whole before a caller casts
    // them.
    std::map<std::string, double> values;
    std::vector<double> samples;
};

qvx_status parse_file(const std::string &path, const char *magic, Parsed &out)
{
    std::ifstream f(path, std::ios::binary);
    if (!f)
        return fail(QVX_E_NO_DEVICE, path + " does not exist (nothing saved there)");
    std::string line;
    // The whole first line must match, including the number after the space, so a file of another
    // format number is refused. The message shows just the part before the space.
    if (!std::getline(f, line) || line != magic)
        return fail(QVX_E_IO, path + " is not a " + std::string(magic, std::strchr(magic, ' ')) + " file");
    int number = 1;
    while (std::getline(f, line)) {
        ++number;
        // Without a space, find returns npos: key becomes the whole line and text is empty, and
        // the test below refuses the line.
        const auto sp = line.find(' ');
        const std::string key = line.substr(0, sp);
        const char *text = sp == std::string::npos ? "" : line.c_str() + sp + 1;
        char *end = nullptr;
        const double v = std::strtod(text, &end);
        // end == text means no number was found, and a character left at end means trailing text,
        // as in 0.5x. strtod also reads inf and nan, which the finite test turns away.
        if (sp == std::string::npos || end == text || *end != '\0' || !std::isfinite(v))
            return fail(QVX_E_IO, path + " line " + std::to_string(number) + ": not `key number`");
        if (key == "samples") {
            // The count is bounded before it is used to reserve memory, so a damaged file cannot
            // ask for a huge block.
            if (v < 1 || v > double(kMaxSamples) || v != std::floor(v))
                return fail(QVX_E_IO, path + " line " + std::to_string(number) + ": a sample count out of range");
            out.samples.reserve(std::size_t(v));
            // The size is tested before getline. In the other order the line after the last sample
            // would be read and lost.
            while (out.samples.size() < std::size_t(v) && std::getline(f, line)) {
                ++number;
                const double x = std::strtod(line.c_str(), &end);
                if (end == line.c_str() || *end != '\0' || !std::isfinite(x))
                    return fail(QVX_E_IO, path + " line " + std::to_string(number) + ": not a sample");
                out.samples.push_back(x);
            }
            // The file ended before the promised number of samples.
            if (out.samples.size() != std::size_t(v))
                return fail(QVX_E_IO, path + ": fewer samples than its count");
            continue;
        }
        // emplace does not overwrite, so a repeated key is an error and not a silent choice
        // between two values. A key that no reader knows is stored here and then ignored.
        if (!out.values.emplace(key, v).second)
            return fail(QVX_E_IO, path + " line " + std::to_string(number) + ": " + key + " twice");
    }
    return QVX_OK;
}

// Takes the value of `key`, which must be an integer in lo..hi.
qvx_status take(const Parsed &p, const std::string &path, const std::string &key, double lo, double hi, bool integer,
                double &out)
{
    // Expects values that parse_file has already found finite. On failure out keeps its former
    // value.
    const auto it = p.values.find(key);
    if (it == p.values.end())
        return fail(QVX_E_IO, path + ": no " + key);
    const double v = it->second;
    // Both bounds are allowed values. Wholeness is asked for just when integer is set, so 1.5
    // passes for a voltage and fails for a slope.
    if (v < lo || v > hi || (integer && v != std::floor(v)))
        return fail(QVX_E_IO, path + ": " + key + " " + num(v) + " is out of range");
    out = v;
    return QVX_OK;
}

qvx_status read_settings(const Parsed &p, const std::string &path, qvx_settings &s)
{
    // Integer fields pass through v, so the range is checked before the value is narrowed. Fields
    // are filled as they are read, which leaves s partly written on failure; both callers pass
    // settings of an object they drop in that case.
    double v = 0;
    for (int c = 0; c < 2; ++c) {
        const std::string k = "ch" + std::to_string(c + 1) + ".";
        qvx_channel_settings &ch = s.channel[c];
        if (qvx_status st = take(p, path, k + "enabled", 0, 1, true, v); st != QVX_OK)
            return st;
        ch.enabled = std::int32_t(v);
        if (qvx_status st = take(p, path, k + "coupling", 0, 2, true, v); st != QVX_OK)
            return st;
        ch.coupling = std::int32_t(v);
        // The limits in these calls are coarse. Whether the number is one of the instrument's
        // scales is decided by the qvx_time_axis call at the end.
        if (qvx_status st = take(p, path, k + "volts_per_div", 0, 1e3, false, ch.volts_per_div); st != QVX_OK)
            return st;
        if (qvx_status st = take(p, path, k + "offset", 0, 1, false, ch.offset); st != QVX_OK)
            return st;
    }
    if (qvx_status st = take(p, path, "time_per_div", 0, 1e3, false, s.time_per_div); st != QVX_OK)
        return st;
    if (qvx_status st = take(p, path, "record_length", 0, 1e9, true, v); st != QVX_OK)
        return st;
    s.record_length = std::uint32_t(v);
    if (qvx_status st = take(p, path, "trigger_source", 0, 1, true, v); st != QVX_OK)
        return st;
    s.trigger_source = std::int32_t(v);
    if (qvx_status st = take(p, path, "trigger_slope", 0, 1, true, v); st != QVX_OK)
        return st;
    s.trigger_slope = std::int32_t(v);
    if (qvx_status st = take(p, path, "sweep_mode", 0, 2, true, v); st != QVX_OK)
        return st;
    s.sweep_mode = std::int32_t(v);
    if (qvx_status st = take(p, path, "trigger_level", -1e6, 1e6, false, s.trigger_level); st != QVX_OK)
        return st;
    if (qvx_status st = take(p, path, "trigger_position", 0, 1, false, s.trigger_position); st != QVX_OK)
        return st;
    // What qvx_set_settings takes, and nothing else.
    double x0 = 0, dx = 0;
    // The axis itself is not used; the call is made for its checks. It works on its own copy, so s
    // keeps the numbers as read. Settings with both channels off are refused, and a trigger level
    // off the screen passes. The error becomes QVX_E_IO because the fault lies in the file.
    if (qvx_time_axis(&s, &x0, &dx) != QVX_OK)
        return fail(QVX_E_IO, path + ": settings the instrument does not take");
    return QVX_OK;
}

qvx_status check_setup(const qvx_setup &s)
{
    // Here too the call serves as a check, and its status is passed on unchanged because the
    // settings come from the caller.
    double x0 = 0, dx = 0;
    if (qvx_status st = qvx_time_axis(&s.settings, &x0, &dx); st != QVX_OK)
        return st;
    if (s.acquire_type < QVX_ACQUIRE_NORMAL || s.acquire_type > QVX_ACQUIRE_ENVELOPE)
        return fail(QVX_E_ARG, "acquire_type " + std::to_string(s.acquire_type) + " is unknown");
    // The infinite count stands apart from the range of finite ones and is not allowed with
    // averaging.
    const bool infinite = s.acquire_count == QVX_ACQUIRE_INFINITE;
    if ((infinite && s.acquire_type == QVX_ACQUIRE_AVERAGE) ||
        (!infinite && (s.acquire_count < QVX_ACQUIRE_COUNT_MIN || s.acquire_count > QVX_ACQUIRE_COUNT_MAX)))
        return fail(QVX_E_ARG, "acquire_count " + std::to_string(s.acquire_count) + " is out of range");
    if (s.meas_window != QVX_MEAS_WINDOW_SCREEN && s.meas_window != QVX_MEAS_WINDOW_RECORD)
        return fail(QVX_E_ARG, "meas_window " + std::to_string(s.meas_window) + " is unknown");
    if (s.math_op < -1 || s.math_op > QVX_MATH_MULTIPLY)
        return fail(QVX_E_ARG, "math_op " + std::to_string(s.math_op) + " is unknown");
    // Written as a negated range so that NaN, which fails both comparisons, is refused.
    for (double p : s.probe)
        if (!(p >= 1e-3 && p <= 1e4))
            return fail(QVX_E_ARG, "probe factor " + num(p) + " is not 0.001 to 10000");
    return QVX_OK;
}

qvx_status write_setup(const std::string &path, const qvx_setup &s)
{
    // Checking first means that a refused setup leaves an existing file untouched.
    if (qvx_status st = check_setup(s); st != QVX_OK)
        return st;
    std::string t = std::string(kSetupMagic) + "\n" + settings_text(s.settings);
    t += "acquire_type " + std::to_string(s.acquire_type) + "\n";
    t += "acquire_count " + std::to_string(s.acquire_count) + "\n";
    t += "meas_window " + std::to_string(s.meas_window) + "\n";
    t += "math_op " + std::to_string(s.math_op) + "\n";
    t += "probe1 " + num(s.probe[0]) + "\nprobe2 " + num(s.probe[1]) + "\n";
    return write_whole(path, t);
}

qvx_status read_setup(const std::string &path, qvx_setup &out)
{
    Parsed p;
    if (qvx_status st = parse_file(path, kSetupMagic, p); st != QVX_OK)
        return st;
    // Read into a local and copied out at the end, so the caller's setup is unchanged when any key
    // fails.
    qvx_setup s{};
    if (qvx_status st = read_settings(p, path, s.settings); st != QVX_OK)
        return st;
    double v = 0;
    if (qvx_status st = take(p, path, "acquire_type", 0, 2, true, v); st != QVX_OK)
        return st;
    s.acquire_type = std::int32_t(v);
    // Zero gets through this range; check_setup below decides whether the count fits the acquire
    // type.
    if (qvx_status st = take(p, path, "acquire_count", 0, QVX_ACQUIRE_COUNT_MAX, true, v); st != QVX_OK)
        return st;
    s.acquire_count = std::uint32_t(v);
    if (qvx_status st = take(p, path, "meas_window", 0, 1, true, v); st != QVX_OK)
        return st;
    s.meas_window = std::int32_t(v);
    if (qvx_status st = take(p, path, "math_op", -1, 2, true, v); st != QVX_OK)
        return st;
    s.math_op = std::int32_t(v);
    if (qvx_status st = take(p, path, "probe1", 1e-3, 1e4, false, s.probe[0]); st != QVX_OK)
        return st;
    if (qvx_status st = take(p, path, "probe2", 1e-3, 1e4, false, s.probe[1]); st != QVX_OK)
        return st;
    // The joined string is complete before fail stores it as the new detail, so the reason left by
    // check_setup is copied in time.
    if (check_setup(s) != QVX_OK)
        return fail(QVX_E_IO, path + ": " + qvx_last_error_detail());
    out = s;
    return QVX_OK;
}

}  // namespace

extern "C" {

QVX_PUBLIC qvx_status qvx_setup_save(uint32_t slot, const qvx_setup *setup)
{
    return guarded([&] {
        if (!setup)
            return fail(QVX_E_ARG, "setup is NULL");
        std::string path;
        if (qvx_status st = slot_path("setup", slot, QVX_SETUP_SLOTS, path); st != QVX_OK)
            return st;
        if (qvx_status st = write_setup(path, *setup); st != QVX_OK)
            return st;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_setup_write_file(const char *path, const qvx_setup *setup)
{
    return guarded([&] {
        if (!path || !*path || !setup)
            return fail(QVX_E_ARG, "NULL or empty argument");
        // The path is used as given and the state directory is not involved, but the temporary
        // file still appears next to it.
        if (qvx_status st = write_setup(path, *setup); st != QVX_OK)
            return st;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_setup_recall(uint32_t slot, qvx_setup *out)
{
    return guarded([&] {
        if (!out)
            return fail(QVX_E_ARG, "out is NULL");
        std::string path;
        if (qvx_status st = slot_path("setup", slot, QVX_SETUP_SLOTS, path); st != QVX_OK)
            return st;
        // Writing straight into the caller's setup is fine because read_setup assigns it just on
        // success.
        if (qvx_status st = read_setup(path, *out); st != QVX_OK)
            return st;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_setup_read_file(const char *path, qvx_setup *out)
{
    return guarded([&] {
        if (!path || !*path || !out)
            return fail(QVX_E_ARG, "NULL or empty argument");
        if (qvx_status st = read_setup(path, *out); st != QVX_OK)
            return st;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_reference_save(uint32_t ref, const qvx_capture_data *capture, int32_t source, int32_t math_op)
{
    return guarded([&] {
        // Membership is tested by address before the capture is read, so a freed one is refused
        // without being touched.
        if (!capture || !live_captures().contains(capture))
            return fail(QVX_E_ARG, "the capture is not one of qvx_capture's (or was freed)");
        if (source < QVX_SOURCE_CH1 || source > QVX_SOURCE_MATH)
            return fail(QVX_E_ARG, "source " + std::to_string(source) + " is none of CH1 (0), CH2 (1), math (2)");
        std::string path;
        if (qvx_status st = slot_path("ref", ref, kReferences, path); st != QVX_OK)
            return st;
        const Capture &c = impl(*capture);
        // The channel whose scale the reference's codes take (math: CH1's).
        const int channel = source == QVX_SOURCE_MATH ? 0 : source;
        // Declared outside the branch because volts may point into it until the samples are
        // written.
        std::vector<double> math;
        // This may be null when the channel was not captured. The branch below returns in that
        // case, except for math, which replaces the pointer.
        const double *volts = capture->volts[channel];
        if (source == QVX_SOURCE_MATH) {
            math.resize(capture->length);
            if (qvx_status st = qvx_capture_math(capture, math_op, math.data(), math.size(), nullptr); st != QVX_OK)
                return st;
            volts = math.data();
        } else if (!volts) {
            return fail(QVX_E_ARG, "CH" + std::to_string(source + 1) + " was not captured");
        }
        qvx_settings s = capture->settings;
        // The chosen channel moves into the first place and the second is switched off, in that
        // order, or CH2 would be copied already disabled. Saving CH2 at 0.5 V/div thus writes 0.5
        // as ch1.volts_per_div, and a loaded reference has its data in channel 0.
        s.channel[0] = s.channel[channel];
        s.channel[1].enabled = 0;
        std::string t = std::string(kReferenceMagic) + "\n" + settings_text(s);
        // A plain channel gets -1 as its math_op. The loader does not ask for this key.
        t += "source " + std::to_string(source) + "\nmath_op " +
             std::to_string(source == QVX_SOURCE_MATH ? math_op : -1) + "\n";
        // The loader needs the position to work the converter codes out of the volts, since the
        // codes themselves are not saved.
        t += "position " + std::to_string(c.position[channel]) + "\n";
        t += "x0 " + num(capture->x0) + "\ndx " + num(capture->dx) + "\ntriggered " +
             std::to_string(capture->triggered) + "\n";
        t += "samples " + std::to_string(capture->length) + "\n";
        for (std::size_t i = 0; i < capture->length; ++i)
            t += num(volts[i]) + "\n";
        if (qvx_status st = write_whole(path, t); st != QVX_OK)
            return st;
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_reference_load(uint32_t ref, qvx_capture_data **out, int32_t *source)
{
    return guarded([&] {
        if (!out || !source)
            return fail(QVX_E_ARG, "NULL argument");
        std::string path;
        if (qvx_status st = slot_path("ref", ref, kReferences, path); st != QVX_OK)
            return st;
        Parsed p;
        if (qvx_status st = parse_file(path, kReferenceMagic, p); st != QVX_OK)
            return st;
        // The unique_ptr frees the capture on every early return below.
        auto cap = std::make_unique<Capture>();
        if (qvx_status st = read_settings(p, path, cap->settings); st != QVX_OK)
            return st;
        double src = 0, position = 0, x0 = 0, dx = 0, triggered = 0;
        if (qvx_status st = take(p, path, "source", 0, 2, true, src); st != QVX_OK)
            return st;
        if (qvx_status st = take(p, path, "position", 0, 255, true, position); st != QVX_OK)
            return st;
        if (qvx_status st = take(p, path, "x0", -1e3, 0, false, x0); st != QVX_OK)
            return st;
        if (qvx_status st = take(p, path, "dx", 1e-12, 1, false, dx); st != QVX_OK)
            return st;
        if (qvx_status st = take(p, path, "triggered", 0, 1, true, triggered); st != QVX_OK)
            return st;
        // parse_file allows far longer lists, but the code loop and length below assume exactly
        // kRecordLength samples.
        if (p.samples.size() != kRecordLength)
            return fail(QVX_E_IO, path + ": " + std::to_string(p.samples.size()) + " samples, not a record of " +
                                      std::to_string(kRecordLength));
        cap->position[0] = std::uint16_t(position);
        const double z = zero_code(cap->position[0]);
        // Volts per code. read_settings has accepted the scale as one of the instrument's, so the
        // division below is not by zero.
        const double scale = cap->settings.channel[0].volts_per_div / kCodesPerDiv;
        cap->volt_store[0] = std::move(p.samples);
        cap->code_store[0].resize(kRecordLength);
        // Inverts volts = (code - zero) * scale. With zero at 64 and 0.04 V per code, 1 V gives 25
        // + 64 = 89, while 20 V gives 564 and is held at 255. Math results can exceed CH1's screen
        // in this way; the volts themselves stay as read.
        for (std::size_t i = 0; i < kRecordLength; ++i)
            cap->code_store[0][i] = std::uint16_t(std::clamp(std::lround(cap->volt_store[0][i] / scale + z), 0L, 255L));
        // The pointers are set after both stores have their final size; resizing a store later
        // would leave them dangling.
        cap->codes[0] = cap->code_store[0].data();
        cap->volts[0] = cap->volt_store[0].data();
        cap->length = kRecordLength;
        cap->x0 = x0;
        cap->dx = dx;
        cap->triggered = std::int32_t(triggered);
        cap->reference = true;
        // Entered in the live set while the unique_ptr still owns it, so the capture is freed if
        // adding throws. After release it belongs to the caller.
        live_captures().add(cap.get());
        *out = cap.release();
        *source = std::int32_t(src);
        return ok();
    });
}

QVX_PUBLIC qvx_status qvx_reference_clear(uint32_t ref)
{
    return guarded([&] {
        std::string path;
        if (qvx_status st = slot_path("ref", ref, kReferences, path); st != QVX_OK)
            return st;
        // A missing file counts as success, so clearing an empty slot is no error.
        if (std::remove(path.c_str()) != 0 && errno != ENOENT)
            return fail(QVX_E_IO, "cannot remove " + path + ": " + std::strerror(errno));
        return ok();
    });
}

}  // extern "C"
