/*
 * Places consecutive captures on one time axis and passes each to the writer of the chosen format,
 * in one file or in numbered parts. Both add overloads end in add_any, which checks the layout,
 * works out the start time, closes a part that has reached its length, opens the next when needed
 * and then writes. The recorded time and the previous end advance only after the writer has
 * accepted the capture.
 */
#include "recording.h"

#include <algorithm>
#include <cstdio>

namespace qvx::files {

bool record_format_of(const std::string &path, RecordFormat &out)
{
    // The comparison is case-sensitive and needs a stem: "run.SR" and a bare ".sr" are both
    // refused.
    auto ends = [&](const char *ext) {
        const std::string e(ext);
        return path.size() > e.size() && path.compare(path.size() - e.size(), e.size(), e) == 0;
    };
    if (ends(".sr"))
        out = RecordFormat::Sr;
    else if (ends(".csv"))
        out = RecordFormat::Csv;
    else if (ends(".h5"))
        out = RecordFormat::H5;
    else
        return false;
    return true;
}

std::string part_name(const std::string &path, unsigned part)
{
    // A dot before the last slash belongs to a folder: "a.b/run", part 3, becomes "a.b/run-0003".
    const auto dot = path.rfind('.');
    const auto slash = path.rfind('/');
    const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    char num[16];
    std::snprintf(num, sizeof num, "-%04u", part);
    return has_ext ? path.substr(0, dot) + num + path.substr(dot) : path + num;
}

Recording::Recording(std::string path, RecordFormat format, double split_seconds, Identity who)
    : path_(std::move(path)), format_(format), split_(split_seconds), who_(std::move(who))
{}

Recording::~Recording()
{
    // A destructor cannot report a failure, so callers that need the reason must call close()
    // themselves.
    std::string ignored;
    close(ignored);
}

std::string Recording::current_path() const { return split_ > 0 ? part_name(path_, part_) : path_; }

bool Recording::open_part(const CaptureView &first, double at_seconds, std::string &why)
{
    // Raised first because current_path() uses it, so parts count from 0001.
    ++part_;
    part_start_ = at_seconds;
    part_first_ = captures_;
    layout_ = first;
    if (format_ == RecordFormat::Csv) {
        if (!csv_.open(current_path(), why) ||
            !csv_.append(csv_head(first, who_, "seconds from the start of the recording"), why))
            return false;
    } else if (format_ == RecordFormat::H5) {
        if (!h5_.create(current_path(), who_.instrument, std::uint32_t(first.length), why))
            return false;
    } else if (!sr_.open(current_path(), why)) {
        return false;
    }
    open_ = true;
    return true;
}

bool Recording::add(const CaptureView &capture, double at_seconds, std::string &why)
{
    // add_any dereferences the raw capture for .h5, so a call without one must stop here.
    if (format_ == RecordFormat::H5) {
        why = "a .h5 recording needs the capture's codes";
        return false;
    }
    return add_any(capture, nullptr, at_seconds, 0, why);
}

bool Recording::add(const qvx_capture_data &capture, double at_seconds, double unix_seconds, std::string &why)
{
    return add_any(view_of(capture), &capture, at_seconds, unix_seconds, why);
}

bool Recording::add_any(const CaptureView &capture, const qvx_capture_data *raw, double at_seconds, double unix_seconds,
                        std::string &why)
{
    if (any_ && !layout_.same_layout(capture)) {
        why = "the capture's channels, length or sample rate changed during the recording";
        return false;
    }
    const double duration = double(capture.length) * capture.dx;
    // The capture's samples end when it was read: they began one record earlier.
    double start = at_seconds - duration;
    if (any_) {
        // Records follow each other at least one sample apart; a hole beyond
        // the clock's jitter (1 ms or a hundredth of a record) is a gap.
        const double hole = start - last_end_;
        // A 10 ms record tolerates 1 ms, a 1 s record 10 ms. Beyond that the whole hole counts as
        // missing, not just the excess.
        if (hole > std::max(1e-3, duration / 100)) {
            ++gaps_;
            missing_ += hole;
        }
        // Jitter can put the start inside the previous capture. With an end at 2.0 s and dx 0.001,
        // a start of 1.9995 moves to 2.001, so times keep rising.
        if (start < last_end_ + capture.dx)
            start = last_end_ + capture.dx;
    }
    // Parts change only between captures: the capture that reaches the limit opens the next part.
    // With a 10 s split and a first capture at 0.5 s, that is the first one at 10.5 s or later.
    if (open_ && split_ > 0 && at_seconds - part_start_ >= split_ && !close(why))
        return false;
    if (!open_ && !open_part(capture, at_seconds, why))
        return false;
    if (format_ == RecordFormat::Csv) {
        char line[96];
        std::snprintf(line, sizeof line, "# capture %zu at %.6f s%s\n", captures_ + 1, start,
                      capture.triggered ? "" : " (forced)");
        // The heading and its rows form one unit, so a failed append leaves neither behind.
        std::string unit = line;
        CaptureView shifted = capture;
        shifted.x0 = 0;  // times from the recording's start
        append_csv_rows(unit, shifted, start);
        if (!csv_.append(unit, why))
            return false;
    } else if (format_ == RecordFormat::H5) {
        if (!h5_.append(history::store_capture(*raw, captures_ + 1, unix_seconds), why)) {
            captures_ = part_first_ + std::size_t(h5_.written());  // a failed batch is not in the file
            return false;
        }
    } else if (!sr_.add(capture, why)) {
        return false;
    }
    recorded_ += duration;  // start was moved past the previous capture's end
    any_ = true;
    last_end_ = start + duration;
    ++captures_;
    return true;
}

bool Recording::close(std::string &why)
{
    if (!open_)
        return true;
    // Cleared before the writer closes, so a failed close is not repeated by the destructor and a
    // later add opens a new part.
    open_ = false;
    const std::string path = current_path();
    const bool ok = format_ == RecordFormat::Csv  ? csv_.close(why)
                    : format_ == RecordFormat::H5 ? h5_.close(why)
                                                  : sr_.close(why);
    if (format_ == RecordFormat::H5)
        captures_ = part_first_ + std::size_t(h5_.written());
    // A failed .sr is not listed, because its archive only comes into being with a successful
    // close.
    if (ok || format_ != RecordFormat::Sr)
        files_.push_back(path);  // a failed CSV or .h5 still holds its complete captures
    return ok;
}

}  // namespace qvx::files
