// The live scope's capture history: every capture the session acquires,
// the newest in memory up to a budget, older ones spilled to HDF5 capture
// files (capture_file.h) that rotate under a disk budget; each capture's
// measurements kept beside it so that a search never reads a record.
//
// Threads: add() runs on the acquisition thread, everything else on any
// thread; one mutex guards the index, and a writer thread of its own puts
// spilled captures on disk, so add() never waits for the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_file.h"

namespace qvx::history {

// Samples per channel of every capture the history holds (libqvx's record).
inline constexpr std::uint32_t kHistoryRecordLength = 10240;

// Measurements per channel kept for the search (qvx_measurement order).
inline constexpr int kMeasurements = QVX_MEAS_DUTY_CYCLE + 1;

// What the search sees of a capture without reading its record.
struct CaptureSummary {
    std::uint64_t seq = 0;
    double time = 0;  // seconds since the Unix epoch
    bool triggered = false;
    // Over the whole record; NaN where the channel is off or the signal does
    // not allow the measurement.
    float values[QVX_CHANNELS][kMeasurements];
};

// Whether a capture belongs in a search's result. Decides on the summary;
// a predicate that needs the record (decoded content) reads it through
// CaptureHistory::get.
using SearchPredicate = std::function<bool(const CaptureSummary &)>;

// A measurement above (or below) a value on a channel.
SearchPredicate measurement_predicate(int measurement, int channel, bool above, double value);

struct HistoryOptions {
    std::uint64_t ram_bytes = 256ull << 20;  // captures held in memory at most
    std::string file;                        // spill file; empty: memory only (the oldest are dropped)
    std::uint64_t disk_bytes = 4ull << 30;   // all spill files together at most
    std::string instrument;                  // the files' `instrument` attribute
};

class CaptureHistory {
public:
    // Spill files at most this share of the disk budget each: the oldest
    // file goes whole when the budget is reached (single-writer files never
    // give space back, so they rotate instead).
    static constexpr int kFilesPerBudget = 4;

    explicit CaptureHistory(HistoryOptions options);
    ~CaptureHistory();
    CaptureHistory(const CaptureHistory &) = delete;
    CaptureHistory &operator=(const CaptureHistory &) = delete;

    // Prepares the spill file and starts the writer. A file at the path from
    // an earlier run is kept as <name>-previous.h5, or moved aside as
    // <name>.damaged when it is not a readable capture file (`warning` says
    // so); stale rotation parts are removed. False with a reason when the
    // folder cannot be made (the history then holds memory only).
    bool start(std::string &warning, std::string &why);

    // Takes a capture (acquisition thread). Never blocks on the disk.
    void add(const qvx_capture_data &capture, std::uint64_t seq, double unix_seconds);

    std::size_t count() const;
    // Oldest and newest seq held; false when empty.
    bool range(std::uint64_t &oldest, std::uint64_t &newest) const;
    bool contains(std::uint64_t seq) const;

    // The capture `seq`, from memory or disk. False with a reason ("not held").
    bool get(std::uint64_t seq, StoredCapture &out, std::string &why) const;
    // The same as a libqvx capture (measurements, downloads, SCPI). Null with a reason.
    std::shared_ptr<const qvx_capture_data> capture(std::uint64_t seq, std::string &why) const;

    // A pinned capture stays in memory and is never dropped. False with a reason.
    bool pin(std::uint64_t seq, bool pinned, std::string &why);
    bool pinned(std::uint64_t seq) const;

    // The seq of the captures that match, newest first, at most `limit`.
    std::vector<std::uint64_t> search(const SearchPredicate &match, std::size_t limit) const;

    struct Stats {
        std::size_t captures = 0, in_memory = 0, on_disk = 0, pinned = 0, files = 0;
        std::uint64_t memory_bytes = 0, disk_bytes = 0;
        std::uint64_t dropped = 0;  // left the history (budgets), in all
        std::string spill_error;    // why spilling stopped; "" while it works
    };
    Stats stats() const;
    // Waits until every capture queued for the disk is there (tests, shutdown).
    void drain() const;

private:
    struct Entry {
        CaptureSummary summary;
        std::shared_ptr<const StoredCapture> ram;  // null once on disk
        int file = -1;                             // spill file id, -1: memory only
        std::uint64_t row = 0;
        bool pinned = false;
        bool queued = false;  // waits for the writer
    };
    struct SpillFile {
        int id = 0;
        std::string path;
        std::uint64_t bytes = 0;
    };

    Entry *find(std::uint64_t seq);
    const Entry *find(std::uint64_t seq) const;
    void enforce_memory();   // mutex_ held
    void drop_front_file();  // mutex_ held
    void writer_loop();
    bool open_spill(std::string &why);  // file_mutex_ held
    std::string spill_path(int id) const;

    HistoryOptions options_;
    mutable std::mutex mutex_;  // guards everything below but the writer's own
    std::deque<Entry> entries_;
    std::uint64_t memory_bytes_ = 0;
    std::uint64_t dropped_ = 0;
    std::uint64_t spill_hint_ = 0;     // the first seq that may still have to spill
    std::deque<std::uint64_t> queue_;  // seqs for the writer, oldest first
    std::size_t in_flight_ = 0;        // taken by the writer, not on disk yet
    std::vector<SpillFile> files_;     // oldest first; the last one is written
    std::string spill_error_;
    bool spill_ = false;
    bool quit_ = false;
    mutable std::condition_variable wake_, drained_;

    // Writer side: the open spill file and readers of closed ones.
    mutable std::mutex file_mutex_;
    CaptureFileWriter writer_;
    int writer_file_ = -1;
    int next_file_id_ = 1;
    mutable std::map<int, std::unique_ptr<CaptureFileReader>> readers_;
    std::thread thread_;
};

}  // namespace qvx::history
