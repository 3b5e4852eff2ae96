// A recording of consecutive captures into a .h5, .sr or .csv file, or into
// parts of a given length (run-0001.sr, run-0002.sr, ...). Memory holds a
// few captures whatever the length. .h5 parts (the capture file layout of
// capture_file.h) and .csv parts grow capture by capture and always end
// after a complete capture, even when the disk fills or the program is
// killed; .sr parts collect their samples on disk and become the archive
// when they close (a zip is only readable then).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_file.h"
#include "capture_view.h"
#include "csv_writer.h"
#include "file_sink.h"
#include "sr_writer.h"

namespace qvx::files {

enum class RecordFormat { Sr, Csv, H5 };

// The format of a file name by its extension; false for another one.
bool record_format_of(const std::string &path, RecordFormat &out);

// "run.sr", part 3 -> "run-0003.sr".
std::string part_name(const std::string &path, unsigned part);

class Recording {
public:
    // split_seconds 0: one file at `path`; otherwise parts of that length.
    Recording(std::string path, RecordFormat format, double split_seconds, Identity who);
    ~Recording();

    // Adds a capture that ended `at_seconds` after the recording began (read
    // at `unix_seconds`, the wall clock). False with a reason when it cannot
    // be stored (disk full, file size limit, other channels than the first
    // capture's); what was closed or written before stays readable.
    bool add(const qvx_capture_data &capture, double at_seconds, double unix_seconds, std::string &why);
    // The same for a capture known only by its volts (.sr and .csv).
    bool add(const CaptureView &capture, double at_seconds, std::string &why);
    // Closes the open part. False with a reason.
    bool close(std::string &why);

    std::size_t captures() const { return captures_; }
    // Boundaries between captures with samples missing between them, and
    // the time missing in all.
    std::size_t gaps() const { return gaps_; }
    double missing_seconds() const { return missing_; }
    // Seconds of signal the recorded captures hold, and that as a share of
    // `elapsed` seconds of the run (0..1): the rest is dead time between them.
    double recorded_seconds() const { return recorded_; }
    double coverage(double elapsed) const { return elapsed > 0 ? std::min(1.0, recorded_ / elapsed) : 0; }
    const std::vector<std::string> &files() const { return files_; }

private:
    bool open_part(const CaptureView &first, double at_seconds, std::string &why);
    bool add_any(const CaptureView &view, const qvx_capture_data *capture, double at_seconds, double unix_seconds,
                 std::string &why);
    std::string current_path() const;

    std::string path_;
    RecordFormat format_;
    double split_;
    Identity who_;
    unsigned part_ = 0;
    bool open_ = false;
    double part_start_ = 0;
    double last_end_ = 0;  // seconds: where the previous capture's samples ended
    bool any_ = false;
    std::size_t captures_ = 0, gaps_ = 0;
    std::size_t part_first_ = 0;  // captures before the open part
    double missing_ = 0, recorded_ = 0;
    std::vector<std::string> files_;
    SrStream sr_;
    history::CaptureFileWriter h5_;
    FileSink csv_;
    CaptureView layout_;
};

}  // namespace qvx::files
