/*
 * Keeps an index of captures ordered by seq and moves the records of older ones from memory into
 * rotating HDF5 files. add() touches only the index; enforce_memory() queues what exceeds the
 * memory budget, writer_loop() appends it on its own thread, and a record leaves memory once its
 * row is complete in the file. get() hides where a record lives, and capture() and pin() build on
 * it. mutex_ guards the index, file_mutex_ the writer and the readers. Where both are held,
 * file_mutex_ is taken first, so nothing may lock it while holding mutex_.
 */
#include "capture_history.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>

namespace qvx::history {

namespace fs = std::filesystem;

namespace {

// Captures the writer takes from the queue at a time.
constexpr std::size_t kWriterBatch = CaptureFileWriter::kBatchRows;

// Every value starts as NaN and is replaced only when libqvx reports that one measurement as OK. A
// channel that cannot be measured keeps its NaNs without stopping the other channel.
CaptureSummary summarize(const qvx_capture_data &capture, std::uint64_t seq, double unix_seconds)
{
    CaptureSummary s;
    s.seq = seq;
    s.time = unix_seconds;
    s.triggered = capture.triggered != 0;
    for (int c = 0; c < QVX_CHANNELS; ++c) {
        for (float &v : s.values[c])
            v = std::numeric_limits<float>::quiet_NaN();
        qvx_waveform w{};
        if (!capture.codes[c] || qvx_capture_waveform(&capture, std::uint32_t(c), &w) != QVX_OK)
            continue;
        double values[kMeasurements];
        std::int32_t statuses[kMeasurements];
        if (qvx_measure_all(&w, kMeasurements, values, statuses) != QVX_OK)
            continue;
        for (int m = 0; m < kMeasurements; ++m)
            if (statuses[m] == QVX_OK)
                s.values[c][m] = float(values[m]);
    }
    return s;
}

}  // namespace

// `measurement` and `channel` index the summary's array directly, so they must be valid indices.
// The float limit matters at equality: 0.1 as a float is about 0.1000000015, so a stored 0.1 would
// count as above the double 0.1, while against the float limit it is equal and matches neither
// way.
SearchPredicate measurement_predicate(int measurement, int channel, bool above, double value)
{
    // Compared in float, as the summaries keep the values.
    const float limit = float(value);
    return [=](const CaptureSummary &s) {
        const float v = s.values[channel][measurement];
        return above ? v > limit : v < limit;  // NaN: neither
    };
}

CaptureHistory::CaptureHistory(HistoryOptions options) : options_(std::move(options)) {}

CaptureHistory::~CaptureHistory()
{
    {
        std::lock_guard lk(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    // Only after the join, because the writer thread uses writer_ too. Closing flushes the rows
    // already appended; captures still in queue_ are not written, so a caller that needs them on
    // disk calls drain() first.
    std::lock_guard fl(file_mutex_);
    std::string ignored;
    writer_.close(ignored);
}

// Id 1 is the configured path itself. Later ids are padded to four digits, so 12 gives
// history-0012.h5.
std::string CaptureHistory::spill_path(int id) const
{
    if (id == 1)
        return options_.file;
    // history.h5 -> history-0002.h5
    const fs::path p(options_.file);
    char num[16];
    std::snprintf(num, sizeof num, "-%04d", id);
    return (p.parent_path() / (p.stem().string() + num + p.extension().string())).string();
}

// spill_ turns on only once the first file is open, and the thread starts last. After a false
// return spill_ is still false, so enforce_memory() drops the oldest captures instead and the
// destructor has no thread to join. Call it once: assigning over a running std::thread ends the
// program.
bool CaptureHistory::start(std::string &warning, std::string &why)
{
    if (options_.file.empty())
        return true;
    std::error_code ec;
    const fs::path path(options_.file);
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path(), ec);
        if (ec) {
            why = "cannot make " + path.parent_path().string() + ": " + ec.message();
            return false;
        }
    }
    if (fs::exists(path, ec)) {
        CaptureFileReader check;
        std::string damage;
        // Opening the old file tells a usable history from a broken one: history.h5 becomes
        // history-previous.h5 or history.h5.damaged. A rename replaces a file that already has the
        // new name, so one earlier run is kept, not a series.
        if (check.open(options_.file, damage)) {
            check.close();
            const fs::path kept = path.parent_path() / (path.stem().string() + "-previous" + path.extension().string());
            fs::rename(path, kept, ec);
            if (!ec)
                warning = "the previous run's history is kept as " + kept.string();
        } else {
            const std::string aside = options_.file + ".damaged";
            fs::rename(path, aside, ec);
            warning = damage + "; moved aside as " + aside;
        }
        if (ec) {
            why = "cannot move " + options_.file + " aside: " + ec.message();
            return false;
        }
    }
    // Rotation parts of an earlier run belong to no history any more.
    for (int id = 2; id < 10000; ++id) {
        const std::string part = spill_path(id);
        if (!fs::remove(part, ec))
            break;
    }
    {
        std::lock_guard fl(file_mutex_);
        if (!open_spill(why))
            return false;
    }
    {
        std::lock_guard lk(mutex_);
        spill_ = true;
    }
    thread_ = std::thread([this] { writer_loop(); });
    return true;
}

bool CaptureHistory::open_spill(std::string &why)
{
    // The id is used up even if create() fails, so ids never repeat and files_ stays sorted by
    // age. writer_file_ changes only on success.
    const int id = next_file_id_++;
    if (!writer_.create(spill_path(id), options_.instrument, kHistoryRecordLength, why))
        return false;
    writer_file_ = id;
    std::lock_guard lk(mutex_);
    files_.push_back({id, spill_path(id), writer_.file_bytes()});
    return true;
}

// The binary search relies on entries_ being sorted by seq, which add() ensures by refusing a seq
// that does not grow. Gaps are normal after drops. The pointer is good only while mutex_ stays
// held, since erasing from the deque invalidates it.
CaptureHistory::Entry *CaptureHistory::find(std::uint64_t seq)
{
    auto it = std::lower_bound(entries_.begin(), entries_.end(), seq,
                               [](const Entry &e, std::uint64_t s) { return e.summary.seq < s; });
    return it != entries_.end() && it->summary.seq == seq ? &*it : nullptr;
}

const CaptureHistory::Entry *CaptureHistory::find(std::uint64_t seq) const
{
    return const_cast<CaptureHistory *>(this)->find(seq);
}

void CaptureHistory::add(const qvx_capture_data &capture, std::uint64_t seq, double unix_seconds)
{
    // Copying and measuring come before the lock, so other threads wait only for the insertion.
    auto stored = std::make_shared<const StoredCapture>(store_capture(capture, seq, unix_seconds));
    Entry e;
    e.summary = summarize(capture, seq, unix_seconds);
    e.ram = stored;
    {
        std::lock_guard lk(mutex_);
        if (!entries_.empty() && entries_.back().summary.seq >= seq)
            return;  // seqs only grow: a repeat is not a new capture
        entries_.push_back(std::move(e));
        memory_bytes_ += stored->bytes();
        enforce_memory();
    }
    wake_.notify_one();
}

// Walks from the oldest candidate towards the newest until memory is within the budget. With
// spilling on, an entry is only marked and queued, and its bytes leave memory_bytes_ later, in
// writer_loop(). Without it the entry is erased at once and counted in dropped_.
void CaptureHistory::enforce_memory()
{
    // Memory above the budget, not counting what already waits for the disk.
    std::uint64_t queued_bytes = 0;
    for (std::uint64_t s : queue_)
        if (const Entry *e = find(s); e && e->ram)
            queued_bytes += e->ram->bytes();
    // Spilling goes on from where it stopped: every entry before the hint is
    // on disk, queued or pinned.
    auto it = spill_ ? std::lower_bound(entries_.begin(), entries_.end(), spill_hint_,
                                        [](const Entry &e, std::uint64_t s) { return e.summary.seq < s; })
                     : entries_.begin();
    // A record with both channels on has 2 x 10240 = 20480 code bytes, so the default 256 MiB
    // holds somewhat fewer than 13107 of them, as bytes() adds the struct itself.
    while (it != entries_.end() && memory_bytes_ - queued_bytes > options_.ram_bytes) {
        Entry &e = *it;
        if (!e.ram || e.pinned || e.queued) {
            ++it;
            continue;
        }
        if (spill_) {
            e.queued = true;
            queue_.push_back(e.summary.seq);
            queued_bytes += e.ram->bytes();
            // After seq 41 is queued the hint is 42, and the next call starts there instead of
            // walking all the spilled entries again. pin() moves it back when it releases an older
            // capture.
            spill_hint_ = e.summary.seq + 1;
            ++it;
        } else {
            memory_bytes_ -= e.ram->bytes();
            ++dropped_;
            it = entries_.erase(it);
        }
    }
}

void CaptureHistory::drop_front_file()
{
    if (files_.size() < 2)
        return;
    const SpillFile gone = files_.front();
    files_.erase(files_.begin());
    const auto before = entries_.size();
    // Entries with a record in memory survive the loss of their file, such as a pinned capture
    // that was read back from it. The caller must have released its reader of this file first.
    std::erase_if(entries_, [&](const Entry &e) { return !e.ram && e.file == gone.id; });
    dropped_ += before - entries_.size();
    std::error_code ec;
    fs::remove(gone.path, ec);
}

void CaptureHistory::writer_loop()
{
    struct Written {
        std::uint64_t seq, row;
        int file;
    };
    // Rows handed to writer_ that may still wait in its batch, in the order they were appended.
    // Until they settle, get() finds their captures in memory.
    std::vector<Written> unflushed;
    // Captures whose rows are complete in the file leave memory.
    auto settle = [&] {
        const std::uint64_t complete = writer_.written();
        std::lock_guard lk(mutex_);
        std::size_t done = 0;
        for (const Written &w : unflushed) {
            // Rows of the open file are complete only below written(): with 32 written, row 31
            // settles and row 32 stops the loop, since the later ones cannot be complete either.
            if (w.file == writer_file_ && w.row >= complete)
                break;
            if (Entry *e = find(w.seq); e && e->queued) {
                memory_bytes_ -= e->ram->bytes();
                e->ram.reset();
                e->file = w.file;
                e->row = w.row;
                e->queued = false;
            }
            ++done;
        }
        unflushed.erase(unflushed.begin(), unflushed.begin() + std::ptrdiff_t(done));
        in_flight_ = unflushed.size();
        if (!files_.empty())
            files_.back().bytes = writer_.file_bytes();
    };
    for (;;) {
        std::vector<std::pair<std::uint64_t, std::shared_ptr<const StoredCapture>>> batch;
        {
            std::unique_lock lk(mutex_);
            // The timeout matters as well as the wake-up: a pass that finds the queue empty
            // flushes the rows still waiting in the writer, which would otherwise stay there until
            // more captures arrive.
            wake_.wait_for(lk, std::chrono::milliseconds(250), [&] { return quit_ || !queue_.empty(); });
            if (quit_)
                break;
            while (!queue_.empty() && batch.size() < kWriterBatch) {
                const std::uint64_t s = queue_.front();
                queue_.pop_front();
                // The shared pointer keeps the record alive while it is written without mutex_, so
                // add() can go on meanwhile.
                if (Entry *e = find(s); e && e->ram)
                    batch.emplace_back(s, e->ram);
            }
            // Set under the same lock that emptied the queue, so drain() never sees these captures
            // in neither place.
            in_flight_ = unflushed.size() + batch.size();
            if (!spill_)
                batch.clear();
        }
        std::string why;
        bool failed = false;
        {
            std::lock_guard fl(file_mutex_);
            for (const auto &[seq, stored] : batch) {
                // The default budget of 4 GiB gives 1 GiB per file. The floor of 1 MiB keeps a
                // tiny budget from starting a new file for nearly every capture.
                const std::uint64_t cap = std::max<std::uint64_t>(options_.disk_bytes / kFilesPerBudget, 1 << 20);
                if (writer_.captures() > 0 && writer_.file_bytes() >= cap) {
                    // A full file closes (its captures complete) and a new one begins.
                    const bool closed = writer_.close(why);
                    // Has to come before open_spill(): writer_file_ and the row count still belong
                    // to the file just closed.
                    settle();
                    if (!closed || !open_spill(why)) {
                        failed = true;
                        break;
                    }
                    std::lock_guard lk(mutex_);
                    std::uint64_t total = 0;
                    for (const SpillFile &f : files_)
                        total += f.bytes;
                    // The file being written always stays. With the default budget, four full
                    // files reach 4 GiB and the new fifth one pushes the total over it, so the
                    // oldest goes.
                    while (files_.size() > 1 && total > options_.disk_bytes) {
                        total -= files_.front().bytes;
                        readers_.erase(files_.front().id);
                        drop_front_file();
                    }
                }
                // captures() includes rows still pending in the writer, so it is the index the
                // next append gets: after 16 accepted captures, row 16.
                const std::uint64_t row = writer_.captures();
                if (!writer_.append(*stored, why)) {
                    failed = true;
                    break;
                }
                unflushed.push_back({seq, row, writer_file_});
            }
            if (!failed && batch.empty() && !unflushed.empty() && !writer_.flush(why))
                failed = true;
            settle();
        }
        if (failed) {
            std::fprintf(stderr, "qvx-scope serve: the history stops spilling to disk: %s\n", why.c_str());
            std::lock_guard lk(mutex_);
            spill_error_ = why;
            spill_ = false;
            // What was queued stays in memory; the budget now drops the oldest.
            for (Entry &e : entries_)
                e.queued = false;
            queue_.clear();
            unflushed.clear();
            in_flight_ = 0;
            enforce_memory();
        }
        drained_.notify_all();
    }
    drained_.notify_all();
}

void CaptureHistory::drain() const
{
    std::unique_lock lk(mutex_);
    // Also ends when spilling has stopped, and after 30 seconds in any case. Rows waiting in the
    // writer count as in flight until the idle pass flushes them.
    drained_.wait_for(lk, std::chrono::seconds(30), [&] { return !spill_ || (queue_.empty() && in_flight_ == 0); });
}

std::size_t CaptureHistory::count() const
{
    std::lock_guard lk(mutex_);
    return entries_.size();
}

bool CaptureHistory::range(std::uint64_t &oldest, std::uint64_t &newest) const
{
    std::lock_guard lk(mutex_);
    if (entries_.empty())
        return false;
    oldest = entries_.front().summary.seq;
    newest = entries_.back().summary.seq;
    return true;
}

bool CaptureHistory::contains(std::uint64_t seq) const
{
    std::lock_guard lk(mutex_);
    return find(seq) != nullptr;
}

bool CaptureHistory::get(std::uint64_t seq, StoredCapture &out, std::string &why) const
{
    int file = -1;
    std::uint64_t row = 0;
    {
        std::lock_guard lk(mutex_);
        const Entry *e = find(seq);
        if (!e) {
            why = "capture " + std::to_string(seq) + " is not held";
            return false;
        }
        if (e->ram) {
            out = *e->ram;
            return true;
        }
        file = e->file;
        row = e->row;
    }
    // mutex_ was released first to keep the lock order. The file may therefore be rotated away in
    // between, which shows below as an id without a path.
    std::lock_guard fl(file_mutex_);
    if (file == writer_file_)
        return const_cast<CaptureFileWriter &>(writer_).read(row, out, why);
    auto &reader = readers_[file];
    if (!reader) {
        std::string path;
        {
            std::lock_guard lk(mutex_);
            for (const SpillFile &f : files_)
                if (f.id == file)
                    path = f.path;
        }
        reader = std::make_unique<CaptureFileReader>();
        if (path.empty() || !reader->open(path, why)) {
            readers_.erase(file);
            why = "capture " + std::to_string(seq) + " is not held any more" + (why.empty() ? "" : ": " + why);
            return false;
        }
        // Keep few files open: the newest readers stay.
        while (readers_.size() > 2)
            readers_.erase(readers_.begin());
    }
    return readers_[file]->read(row, out, why);
}

std::shared_ptr<const qvx_capture_data> CaptureHistory::capture(std::uint64_t seq, std::string &why) const
{
    StoredCapture s;
    if (!get(seq, s, why))
        return nullptr;
    qvx_capture_data *raw = restore_capture(s, why);
    if (!raw)
        return nullptr;
    // The capture comes from libqvx, so the last owner must release it with qvx_capture_free
    // rather than delete.
    return std::shared_ptr<const qvx_capture_data>(
        raw, [](const qvx_capture_data *c) { qvx_capture_free(const_cast<qvx_capture_data *>(c)); });
}

bool CaptureHistory::pin(std::uint64_t seq, bool pinned, std::string &why)
{
    if (pinned && !contains(seq)) {
        why = "capture " + std::to_string(seq) + " is not held";
        return false;
    }
    std::shared_ptr<const StoredCapture> loaded;
    if (pinned) {
        // A pinned capture lives in memory: one on disk comes back.
        StoredCapture s;
        // Read before taking mutex_, since get() locks both mutexes itself. The entry can vanish
        // meanwhile, hence the second lookup.
        if (!get(seq, s, why))
            return false;
        loaded = std::make_shared<const StoredCapture>(std::move(s));
    }
    std::lock_guard lk(mutex_);
    Entry *e = find(seq);
    if (!e) {
        why = "capture " + std::to_string(seq) + " is not held";
        return false;
    }
    if (pinned && !e->ram) {
        e->ram = loaded;
        memory_bytes_ += loaded->bytes();
    }
    e->pinned = pinned;
    if (!pinned) {
        // Releasing seq 17 when the hint is 42 sets it back to 17; otherwise enforce_memory()
        // would start past this capture and never spill it. One that came back from disk is
        // written again as a new row.
        spill_hint_ = std::min(spill_hint_, seq);
        enforce_memory();
    }
    return true;
}

bool CaptureHistory::pinned(std::uint64_t seq) const
{
    std::lock_guard lk(mutex_);
    const Entry *e = find(seq);
    return e && e->pinned;
}

std::vector<std::uint64_t> CaptureHistory::search(const SearchPredicate &match, std::size_t limit) const
{
    std::vector<std::uint64_t> out;
    std::lock_guard lk(mutex_);
    for (auto it = entries_.rbegin(); it != entries_.rend() && out.size() < limit; ++it)
        if (match(it->summary))
            out.push_back(it->summary.seq);
    return out;
}

CaptureHistory::Stats CaptureHistory::stats() const
{
    Stats s;
    std::lock_guard lk(mutex_);
    s.captures = entries_.size();
    for (const Entry &e : entries_) {
        s.in_memory += e.ram ? 1 : 0;
        s.on_disk += e.ram ? 0 : 1;
        s.pinned += e.pinned ? 1 : 0;
    }
    s.memory_bytes = memory_bytes_;
    s.files = files_.size();
    // The size of the open file is the one noted when rows last settled, not a fresh look at the
    // disk.
    for (const SpillFile &f : files_)
        s.disk_bytes += f.bytes;
    s.dropped = dropped_;
    s.spill_error = spill_error_;
    return s;
}

}  // namespace qvx::history
