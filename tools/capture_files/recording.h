// A recording of consecutive captures into a .sr or .csv file, or into parts
// of a given length (run-0001.sr, run-0002.sr, ...). A part is complete on
// disk once closed: .sr parts are written whole when they close (a zip is
// only readable then), .csv parts grow capture by capture and always end
// after a complete capture, even when the disk fills.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "capture_view.h"
#include "csv_writer.h"
#include "file_sink.h"
#include "sr_writer.h"

namespace qvx::files {

enum class RecordFormat { Sr, Csv };

// The format of a file name by its extension; false for another one.
bool record_format_of(const std::string &path, RecordFormat &out);

// "run.sr", part 3 -> "run-0003.sr".
std::string part_name(const std::string &path, unsigned part);

class Recording {
public:
    // A .sr part holds its captures in memory until it closes: this many
    // bytes of samples at most (a longer run needs parts).
    static constexpr std::uint64_t kMaxSrPartBytes = 512ull << 20;

    // split_seconds 0: one file at `path`; otherwise parts of that length.
    Recording(std::string path, RecordFormat format, double split_seconds, Identity who);
    ~Recording();

    // Adds a capture that ended `at_seconds` after the recording began.
    // False with a reason when it cannot be stored (disk full, a .sr part
    // full, other channels than the first capture's); what was closed or
    // written before stays readable.
    bool add(const CaptureView &capture, double at_seconds, std::string &why);
    // Closes the open part. False with a reason.
    bool close(std::string &why);

    std::size_t captures() const { return captures_; }
    // Boundaries between captures with samples missing between them, and
    // the time missing in all.
    std::size_t gaps() const { return gaps_; }
    double missing_seconds() const { return missing_; }
    const std::vector<std::string> &files() const { return files_; }

private:
    bool open_part(const CaptureView &first, double at_seconds, std::string &why);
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
    double missing_ = 0;
    std::vector<std::string> files_;
    SrSession sr_;
    FileSink csv_;
    CaptureView layout_;
};

}  // namespace qvx::files
