// Capture files on HDF5: the spill of the live scope's history and
// `qvx-scope record --out FILE.h5`, one layout for both.
//
// Datasets `ch1`, `ch2` (uint8 codes, captures x record length, one capture
// per chunk, extendible; a channel that is off has its row zero), and one
// entry per capture, in capture order, in `seq` (uint64), `time` (float64,
// seconds since the Unix epoch), `x0`, `dx` (float64 seconds), `scale1`,
// `offset1`, `scale2`, `offset2` (float64: volts = code * scale + offset),
// `enabled1`, `enabled2`, `triggered` (uint8). Each capture's full settings
// ride along in `settings`, a compound of qvx_settings' fields (`ch1_enabled`,
// `ch1_coupling`, `ch1_volts_per_div`, `ch1_offset`, the same for ch2,
// `time_per_div`, `record_length`, `trigger_source`, `trigger_slope`,
// `sweep_mode`, `trigger_level`, `trigger_position`). File attributes
// `instrument` (variable-length UTF-8) and `record_length` (uint32).
//
// The writer keeps the file in single-writer/multiple-reader mode: every
// dataset and attribute exists before it starts, so readers (h5py with
// swmr=True) can follow it while it grows and read it after the writer was
// killed. A capture is complete once its row is in every dataset; readers
// take the rows that all datasets hold.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qvx.h"

namespace qvx::history {

// One capture as the history and the files keep it: the codes of both
// channels (empty for a channel that is off) and what turns them into
// volts and seconds, with the settings it was taken with.
struct StoredCapture {
    std::uint64_t seq = 0;
    double time = 0;  // seconds since the Unix epoch, when it was read
    double x0 = 0, dx = 0;
    double scale[QVX_CHANNELS] = {0, 0};
    double offset[QVX_CHANNELS] = {0, 0};
    bool triggered = false;
    qvx_settings settings{};
    std::vector<std::uint8_t> codes[QVX_CHANNELS];

    bool enabled(int channel) const { return !codes[channel].empty(); }
    std::uint32_t length() const;
    std::size_t bytes() const { return codes[0].size() + codes[1].size() + sizeof *this; }
};

// A libqvx capture as stored (codes 0..255 kept as bytes).
StoredCapture store_capture(const qvx_capture_data &capture, std::uint64_t seq, double unix_seconds);

// The capture back as a libqvx capture (its volts computed from the codes)
// for everything that takes one: measurements, downloads, SCPI. Null with
// the reason in `why` when libqvx refuses it.
qvx_capture_data *restore_capture(const StoredCapture &stored, std::string &why);

class CaptureFileWriter {
public:
    // Rows written to the datasets together; a flush also happens when the
    // oldest pending row waited this long (so memory holds a few captures
    // and a crash loses at most this much).
    static constexpr std::size_t kBatchRows = 16;
    static constexpr double kFlushSeconds = 0.25;

    CaptureFileWriter();
    ~CaptureFileWriter();
    CaptureFileWriter(const CaptureFileWriter &) = delete;
    CaptureFileWriter &operator=(const CaptureFileWriter &) = delete;

    // Creates (truncates) `path` with the layout and starts single-writer
    // mode. False with a reason.
    bool create(const std::string &path, const std::string &instrument, std::uint32_t record_length, std::string &why);
    // Queues a capture; writes the queue when it is full or old. False with a
    // reason when a write failed (disk full, file size limit: the file then
    // holds the captures complete before it) or the capture's length is not
    // the file's; after a failure every call fails.
    bool append(const StoredCapture &capture, std::string &why);
    // Writes what is queued and flushes it to the file. False with a reason.
    bool flush(std::string &why);
    // Flushes and closes. False with a reason (the complete captures stay).
    bool close(std::string &why);

    // Row `row` of the file (< written()), read through the writer's own
    // handle. False with a reason.
    bool read(std::uint64_t row, StoredCapture &out, std::string &why);

    bool is_open() const;
    std::uint64_t captures() const { return written_ + pending_.size(); }  // accepted so far
    std::uint64_t written() const { return written_; }                     // complete in the file
    // Bytes the file takes on disk now.
    std::uint64_t file_bytes() const;
    const std::string &path() const { return path_; }

private:
    struct Impl;
    bool write_pending(std::string &why);
    bool room_for(std::size_t rows, std::string &why);
    void fail(std::string &why, const std::string &what);

    std::unique_ptr<Impl> impl_;
    std::string path_;
    std::uint32_t length_ = 0;
    std::uint64_t written_ = 0;
    std::vector<StoredCapture> pending_;
    double oldest_pending_ = 0;  // steady seconds when pending_ got its first row
    bool failed_ = false;
};

class CaptureFileReader {
public:
    CaptureFileReader();
    ~CaptureFileReader();
    CaptureFileReader(const CaptureFileReader &) = delete;
    CaptureFileReader &operator=(const CaptureFileReader &) = delete;

    // Opens a capture file for reading while a writer may still add to it.
    // False with a reason (missing, not HDF5, not this layout).
    bool open(const std::string &path, std::string &why);
    void close();
    // Re-reads the extents (a writer may have added rows); the complete rows.
    std::uint64_t refresh();
    std::uint64_t size() const { return rows_; }
    std::uint32_t record_length() const { return length_; }
    const std::string &instrument() const { return instrument_; }

    // Row `row` (< size()). False with a reason.
    bool read(std::uint64_t row, StoredCapture &out, std::string &why);
    // The seq of every complete row, in file order.
    bool read_seqs(std::vector<std::uint64_t> &out, std::string &why);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::uint64_t rows_ = 0;
    std::uint32_t length_ = 0;
    std::string instrument_;
};

}  // namespace qvx::history
