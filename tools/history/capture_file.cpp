/*
 * Stores captures as rows of an HDF5 file and reads them back. Row k of every dataset belongs to
 * the same capture: a table of 8-bit codes for each channel, and a one-dimensional column for each
 * other value. The writer queues captures in memory and writes them in batches, channel data first
 * and `seq` last, and counts a batch as written only once every dataset is flushed. The reader can
 * open the file while it is still growing; it takes the shortest dataset as the number of complete
 * rows, a count that stands until the next refresh. Both sides hold their handles in the same
 * Layout and share read_row. A failed write ends the file for the writer, which takes captures
 * again only after a new create.
 */
#include "capture_file.h"

#include <hdf5.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>

namespace qvx::history {

namespace {

// ---- HDF5 handles and errors ----------------------------------------------

// An HDF5 identifier closed by its own function.
class Id {
public:
    using Closer = herr_t (*)(hid_t);
    Id() = default;
    // Takes over the identifier. A negative one from a failed HDF5 call may be passed in directly:
    // it tests false and is never closed.
    Id(hid_t id, Closer close) : id_(id), close_(close) {}
    ~Id() { reset(); }
    // The source loses its identifier, so exactly one of the two objects closes it.
    Id(Id &&o) noexcept : id_(o.id_), close_(o.close_) { o.id_ = H5I_INVALID_HID; }
    Id &operator=(Id &&o) noexcept
    {
        // Without this test a self-assignment would close the handle and then keep its dead
        // number.
        if (this != &o) {
            reset();
            id_ = o.id_;
            close_ = o.close_;
            o.id_ = H5I_INVALID_HID;
        }
        return *this;
    }
    // Forgets the identifier without closing it (closed elsewhere).
    void release() { id_ = H5I_INVALID_HID; }
    void reset()
    {
        if (id_ >= 0 && close_)
            close_(id_);
        id_ = H5I_INVALID_HID;
    }
    explicit operator bool() const { return id_ >= 0; }
    hid_t get() const { return id_; }

private:
    hid_t id_ = H5I_INVALID_HID;
    Closer close_ = nullptr;
};

Id plist(hid_t cls) { return Id(H5Pcreate(cls), H5Pclose); }
// A null `max` fixes the space at `dims`, which is enough for the memory side of a read or write;
// the file's datasets pass H5S_UNLIMITED to be able to grow.
Id space(int rank, const hsize_t *dims, const hsize_t *max) { return Id(H5Screate_simple(rank, dims, max), H5Sclose); }

// The library prints nothing itself; each failure's text comes from its
// error stack. Called once before the first HDF5 call of a thread.
void quiet_errors() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// Callback of H5Ewalk2, called for each entry of the error stack. Returning 0 keeps the walk
// going; another value would end it early.
herr_t collect(unsigned n, const H5E_error2_t *err, void *data)
{
    auto *texts = static_cast<std::vector<std::string> *>(data);
    if (err && err->desc)
        texts->emplace_back(err->desc);
    (void)n;
    return 0;
}

// Why the last call failed: the operating system's own words ("File too
// large", "No space left on device") when the stack carries them, else the
// innermost message.
std::string last_error()
{
    std::vector<std::string> texts;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, collect, &texts);
    // Reading the reason also empties the stack, so a second call for the same failure finds only
    // the fallback text.
    H5Eclear2(H5E_DEFAULT);
    for (const auto &t : texts) {
        const auto at = t.find("error message = '");
        if (at != std::string::npos) {
            // From "error message = 'File too large', buf = ..." this cuts out File too large: it
            // starts behind the opening quote and ends before the next one. With no closing quote
            // the rest of the text is taken.
            const auto from = at + std::strlen("error message = '");
            const auto to = t.find('\'', from);
            return t.substr(from, to == std::string::npos ? std::string::npos : to - from);
        }
    }
    return texts.empty() ? "unknown HDF5 error" : texts.front();
}

// Seconds on a clock that does not jump when the system time is set. Only differences between two
// calls mean anything.
double steady_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---- the layout ------------------------------------------------------------

// One entry per capture: name, file and memory type, and where its value
// lies in a row of the writer's batch.
enum class Column : int {
    // The values index both kColumnNames and Layout::columns. `Seq` has to stay first, since
    // write_pending walks the columns backwards so as to finish with it.
    Seq,
    Time,
    X0,
    Dx,
    Scale1,
    Offset1,
    Scale2,
    Offset2,
    Enabled1,
    Enabled2,
    Triggered,
    Settings,
    Count
};
constexpr int kColumns = int(Column::Count);
// Same order as Column. A new column also needs its case in fill_column, its types in column_type
// and create, and its place in read_row.
constexpr const char *kColumnNames[kColumns] = {"seq",    "time",    "x0",       "dx",       "scale1",    "offset1",
                                                "scale2", "offset2", "enabled1", "enabled2", "triggered", "settings"};
constexpr const char *kChannelNames[QVX_CHANNELS] = {"ch1", "ch2"};
// Entries per chunk of the per-capture datasets: one chunk would be a tiny
// write per capture and a slow search; this keeps both cheap.
constexpr hsize_t kEntryChunk = 256;

// Describes qvx_settings member by member, and serves as both the file type and the memory type.
// HDF5 matches compound members by name when it reads, so the names are part of the file format
// while the offsets may differ between builds. Returns an empty Id when a member cannot be
// inserted.
Id settings_type()
{
    Id t(H5Tcreate(H5T_COMPOUND, sizeof(qvx_settings)), H5Tclose);
    struct Field {
        const char *name;
        std::size_t offset;
        hid_t type;
    };
    const Field fields[] = {
        {"ch1_enabled", offsetof(qvx_settings, channel[0].enabled), H5T_NATIVE_INT32},
        {"ch1_coupling", offsetof(qvx_settings, channel[0].coupling), H5T_NATIVE_INT32},
        {"ch1_volts_per_div", offsetof(qvx_settings, channel[0].volts_per_div), H5T_NATIVE_DOUBLE},
        {"ch1_offset", offsetof(qvx_settings, channel[0].offset), H5T_NATIVE_DOUBLE},
        {"ch2_enabled", offsetof(qvx_settings, channel[1].enabled), H5T_NATIVE_INT32},
        {"ch2_coupling", offsetof(qvx_settings, channel[1].coupling), H5T_NATIVE_INT32},
        {"ch2_volts_per_div", offsetof(qvx_settings, channel[1].volts_per_div), H5T_NATIVE_DOUBLE},
        {"ch2_offset", offsetof(qvx_settings, channel[1].offset), H5T_NATIVE_DOUBLE},
        {"time_per_div", offsetof(qvx_settings, time_per_div), H5T_NATIVE_DOUBLE},
        {"record_length", offsetof(qvx_settings, record_length), H5T_NATIVE_UINT32},
        {"trigger_source", offsetof(qvx_settings, trigger_source), H5T_NATIVE_INT32},
        {"trigger_slope", offsetof(qvx_settings, trigger_slope), H5T_NATIVE_INT32},
        {"sweep_mode", offsetof(qvx_settings, sweep_mode), H5T_NATIVE_INT32},
        {"trigger_level", offsetof(qvx_settings, trigger_level), H5T_NATIVE_DOUBLE},
        {"trigger_position", offsetof(qvx_settings, trigger_position), H5T_NATIVE_DOUBLE},
    };
    for (const Field &f : fields)
        if (H5Tinsert(t.get(), f.name, f.offset, f.type) < 0)
            return Id();
    return t;
}

// The type of one element as fill_column lays it out in memory; time, x0, dx, scales and offsets
// share the double default. The returned handle is borrowed, so callers must not close it.
hid_t column_type(Column c, hid_t settings)
{
    switch (c) {
    case Column::Seq: return H5T_NATIVE_UINT64;
    case Column::Enabled1:
    case Column::Enabled2:
    case Column::Triggered: return H5T_NATIVE_UINT8;
    case Column::Settings: return settings;
    default: return H5T_NATIVE_DOUBLE;
    }
}

// The batch's values of one column, laid out for one H5Dwrite.
struct ColumnBuffer {
    // Only one of these vectors holds values at a time; column_data relies on that to find the
    // right one.
    std::vector<std::uint64_t> u64;
    std::vector<double> f64;
    std::vector<std::uint8_t> u8;
    std::vector<qvx_settings> settings;
};

void fill_column(Column c, const std::vector<StoredCapture> &rows, ColumnBuffer &b)
{
    // Starts from empty vectors. Consecutive columns can share a vector: `triggered` and then
    // `enabled2` both use u8, and leftovers would sit in front of the new values.
    b = ColumnBuffer{};
    for (const StoredCapture &r : rows) {
        switch (c) {
        case Column::Seq: b.u64.push_back(r.seq); break;
        case Column::Time: b.f64.push_back(r.time); break;
        case Column::X0: b.f64.push_back(r.x0); break;
        case Column::Dx: b.f64.push_back(r.dx); break;
        case Column::Scale1: b.f64.push_back(r.scale[0]); break;
        case Column::Offset1: b.f64.push_back(r.offset[0]); break;
        case Column::Scale2: b.f64.push_back(r.scale[1]); break;
        case Column::Offset2: b.f64.push_back(r.offset[1]); break;
        case Column::Enabled1: b.u8.push_back(r.enabled(0) ? 1 : 0); break;
        case Column::Enabled2: b.u8.push_back(r.enabled(1) ? 1 : 0); break;
        case Column::Triggered: b.u8.push_back(r.triggered ? 1 : 0); break;
        case Column::Settings: b.settings.push_back(r.settings); break;
        case Column::Count: break;
        }
    }
}

// Returns the vector that fill_column filled, whose element type matches column_type for the same
// column. The pointer holds until the buffer is filled again.
const void *column_data(const ColumnBuffer &b)
{
    if (!b.u64.empty())
        return b.u64.data();
    if (!b.f64.empty())
        return b.f64.data();
    if (!b.u8.empty())
        return b.u8.data();
    return b.settings.data();
}

// The number of rows, which is the first dimension of channel tables and columns alike; `dims` has
// two places because the channel tables have two dimensions. A failure counts as 0 rows, so the
// reader then offers none rather than too many.
hsize_t extent_of(hid_t dataset)
{
    Id sp(H5Dget_space(dataset), H5Sclose);
    if (!sp)
        return 0;
    hsize_t dims[2] = {0, 0};
    if (H5Sget_simple_extent_dims(sp.get(), dims, nullptr) < 0)
        return 0;
    return dims[0];
}

}  // namespace

// ---- StoredCapture --------------------------------------------------------

std::uint32_t StoredCapture::length() const { return std::uint32_t(std::max(codes[0].size(), codes[1].size())); }

// Keeps the raw codes in a byte each, with the scale and offset that turn them back into volts. A
// channel without codes is skipped and its code vector stays empty.
StoredCapture store_capture(const qvx_capture_data &capture, std::uint64_t seq, double unix_seconds)
{
    StoredCapture s;
    s.seq = seq;
    s.time = unix_seconds;
    s.x0 = capture.x0;
    s.dx = capture.dx;
    s.triggered = capture.triggered != 0;
    s.settings = capture.settings;
    for (int c = 0; c < QVX_CHANNELS; ++c) {
        if (!capture.codes[c] || capture.length == 0)
            continue;
        // volts = (code - zero) * V/div / codes per division: the scale is exact, and the
        // offset is what any sample's volts say once its codes are taken off.
        s.scale[c] = capture.settings.channel[c].volts_per_div / QVX_CODES_PER_DIV;
        // For example, at 0.04 V per code a first code of 130 that reads 0.2 V gives 0.2 - 5.2 =
        // -5.0 V, so code 125 comes out as 0 V.
        s.offset[c] = capture.volts[c] ? capture.volts[c][0] - double(capture.codes[c][0]) * s.scale[c] : 0;
        s.codes[c].resize(capture.length);
        // Codes above 255 saturate. The limit has to come before the cast, which alone would turn
        // 300 into 44.
        for (std::uint32_t i = 0; i < capture.length; ++i)
            s.codes[c][i] = std::uint8_t(std::min<std::uint16_t>(capture.codes[c][i], 255));
    }
    return s;
}

// Rebuilds a capture from the settings, the codes and the trigger flag alone; the stored time, x0,
// dx, scale and offset are not passed on. Returns null with a reason on failure.
qvx_capture_data *restore_capture(const StoredCapture &stored, std::string &why)
{
    const std::uint8_t *codes[QVX_CHANNELS] = {nullptr, nullptr};
    // A channel that is not enabled is passed as a null pointer.
    for (int c = 0; c < QVX_CHANNELS; ++c)
        if (stored.enabled(c))
            codes[c] = stored.codes[c].data();
    qvx_capture_data *out = nullptr;
    const qvx_status st =
        qvx_capture_from_codes(&stored.settings, codes, stored.length(), stored.triggered ? 1 : 0, &out);
    if (st != QVX_OK) {
        why = std::string(qvx_strerror(st)) + ": " + qvx_last_error_detail();
        return nullptr;
    }
    return out;
}

// ---- the open datasets of a file ------------------------------------------

namespace {

// Members are destroyed in reverse order, so the columns, the channels and the settings type are
// closed before the file they belong to.
struct Layout {
    Id file;
    Id settings;
    Id channels[QVX_CHANNELS];
    Id columns[kColumns];
};

// Reads one element of a one-dimensional dataset by selecting a block of length 1 at `row`.
// `mem_type` must describe T exactly, because the library writes that many bytes to `out`; it
// converts from the file's own type on the way.
template <class T>
bool read_one(hid_t d, hid_t mem_type, std::uint64_t row, T &out)
{
    Id fs(H5Dget_space(d), H5Sclose);
    const hsize_t start[1] = {row}, count[1] = {1};
    Id ms = space(1, count, nullptr);
    return fs && H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
           H5Dread(d, mem_type, ms.get(), fs.get(), H5P_DEFAULT, &out) >= 0;
}

// Row `row` of every dataset (the caller checked it is complete).
bool read_row(Layout &im, std::uint32_t length, std::uint64_t row, StoredCapture &out, std::string &why)
{
    StoredCapture s;
    double f64[7] = {};
    std::uint8_t u8[3] = {};
    // The order here decides which f64 entry is which value; the assignments after the reads
    // unpack them by the same index, so both must change together.
    const Column doubles[7] = {Column::Time,    Column::X0,     Column::Dx,     Column::Scale1,
                               Column::Offset1, Column::Scale2, Column::Offset2};
    // Each step runs only while `ok` holds, so the error stack still describes the first failure
    // when the reason is built.
    bool ok = read_one(im.columns[int(Column::Seq)].get(), H5T_NATIVE_UINT64, row, s.seq);
    for (int i = 0; i < 7 && ok; ++i)
        ok = read_one(im.columns[int(doubles[i])].get(), H5T_NATIVE_DOUBLE, row, f64[i]);
    const Column bytes[3] = {Column::Enabled1, Column::Enabled2, Column::Triggered};
    for (int i = 0; i < 3 && ok; ++i)
        ok = read_one(im.columns[int(bytes[i])].get(), H5T_NATIVE_UINT8, row, u8[i]);
    if (ok && im.columns[int(Column::Settings)])
        ok = read_one(im.columns[int(Column::Settings)].get(), im.settings.get(), row, s.settings);
    for (int c = 0; c < QVX_CHANNELS && ok; ++c) {
        // The row of a disabled channel is only the zeros the writer filled in, so it is not read
        // and the codes stay empty.
        if (!u8[c])
            continue;
        s.codes[c].resize(length);
        const hid_t d = im.channels[c].get();
        Id fs(H5Dget_space(d), H5Sclose);
        const hsize_t start[2] = {row, 0}, count[2] = {1, length};
        Id ms = space(2, count, nullptr);
        ok = fs && H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) >= 0 &&
             H5Dread(d, H5T_NATIVE_UINT8, ms.get(), fs.get(), H5P_DEFAULT, s.codes[c].data()) >= 0;
    }
    if (!ok) {
        why = "cannot read row " + std::to_string(row) + ": " + last_error();
        return false;
    }
    s.time = f64[0];
    s.x0 = f64[1];
    s.dx = f64[2];
    s.scale[0] = f64[3];
    s.offset[0] = f64[4];
    s.scale[1] = f64[5];
    s.offset[1] = f64[6];
    s.triggered = u8[2] != 0;
    if (!im.columns[int(Column::Settings)]) {
        // Without the settings dataset: what the layout itself says.
        s.settings.record_length = length;
        // The volts per division come from undoing store_capture's division by QVX_CODES_PER_DIV.
        // Settings that no column carries keep their initial values.
        for (int c = 0; c < QVX_CHANNELS; ++c) {
            s.settings.channel[c].enabled = u8[c];
            s.settings.channel[c].volts_per_div = s.scale[c] * QVX_CODES_PER_DIV;
        }
    }
    // `out` is touched only after every read has succeeded, so a failure leaves the caller's
    // capture as it was.
    out = std::move(s);
    return true;
}

}  // namespace

// ---- writer ----------------------------------------------------------------

struct CaptureFileWriter::Impl : Layout {};

// Reads back from the file still being written. Queued captures do not count: with 10 rows written
// and 3 pending, row 10 is refused until a flush.
bool CaptureFileWriter::read(std::uint64_t row, StoredCapture &out, std::string &why)
{
    if (!is_open() || row >= written_) {
        why = "row " + std::to_string(row) + " is not written (" + std::to_string(written_) + " complete)";
        return false;
    }
    return read_row(*impl_, length_, row, out, why);
}

CaptureFileWriter::CaptureFileWriter() = default;

// Writes what is still queued, but the reason for a failure is lost here. A caller that needs to
// know calls close first.
CaptureFileWriter::~CaptureFileWriter()
{
    std::string ignored;
    close(ignored);
}

// Stays true after a failed write; failed_ is what tells append and flush to refuse.
bool CaptureFileWriter::is_open() const { return impl_ && impl_->file; }

// The space the file takes on disk, not its nominal length: st_blocks counts units of 512 bytes
// whatever the file system's block size. Returns 0 before the first create or when the file cannot
// be examined. Queued captures are not included.
std::uint64_t CaptureFileWriter::file_bytes() const
{
    struct stat st {};
    if (path_.empty() || ::stat(path_.c_str(), &st) != 0)
        return 0;
    return std::uint64_t(st.st_blocks) * 512u;
}

// Has to run before any further HDF5 call, which could replace the error it reports. It also
// blocks append and flush until the next create.
void CaptureFileWriter::fail(std::string &why, const std::string &what)
{
    why = path_ + ": " + what + ": " + last_error();
    failed_ = true;
}

bool CaptureFileWriter::create(const std::string &path, const std::string &instrument, std::uint32_t record_length,
                               std::string &why)
{
    quiet_errors();
    std::string ignored;
    // The previous file must be finished before the members below change: its last batch is still
    // written using the old path_ and length_.
    close(ignored);
    path_ = path;
    length_ = record_length;
    written_ = 0;
    pending_.clear();
    failed_ = false;
    if (record_length == 0) {
        why = path + ": a record length of 0";
        return false;
    }
    // Everything is built in a local object. An early return closes all handles made so far and
    // leaves impl_ null, so the writer is not open.
    auto im = std::make_unique<Impl>();
    // Single-writer mode needs the newest file format.
    Id fapl = plist(H5P_FILE_ACCESS);
    if (!fapl || H5Pset_libver_bounds(fapl.get(), H5F_LIBVER_LATEST, H5F_LIBVER_LATEST) < 0) {
        fail(why, "cannot set up the file format");
        return false;
    }
    // An existing file at this path is emptied.
    im->file = Id(H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.get()), H5Fclose);
    if (!im->file) {
        fail(why, "cannot create");
        return false;
    }
    // Attributes first: nothing can be added to the file's header later.
    {
        // The block closes both attributes before single-writer mode starts, which HDF5 refuses
        // while an attribute of the file is open.
        Id scalar(H5Screate(H5S_SCALAR), H5Sclose);
        Id str(H5Tcopy(H5T_C_S1), H5Tclose);
        H5Tset_size(str.get(), H5T_VARIABLE);
        H5Tset_cset(str.get(), H5T_CSET_UTF8);
        Id a(H5Acreate2(im->file.get(), "instrument", str.get(), scalar.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
        // A variable-length string is written through a pointer to the character pointer, hence
        // &text in the write below.
        const char *text = instrument.c_str();
        Id b(H5Acreate2(im->file.get(), "record_length", H5T_STD_U32LE, scalar.get(), H5P_DEFAULT, H5P_DEFAULT),
             H5Aclose);
        if (!a || !b || H5Awrite(a.get(), str.get(), &text) < 0 ||
            H5Awrite(b.get(), H5T_NATIVE_UINT32, &record_length) < 0) {
            fail(why, "cannot write the file's attributes");
            return false;
        }
    }
    im->settings = settings_type();
    if (!im->settings) {
        fail(why, "cannot make the settings type");
        return false;
    }
    {
        // The tables start with 0 rows and can grow only in rows. One chunk is one row, so three
        // captures of 1000 samples take three chunks per channel, and reading a capture touches
        // one chunk for each channel.
        const hsize_t dims[2] = {0, record_length}, max[2] = {H5S_UNLIMITED, record_length};
        const hsize_t chunk[2] = {1, record_length};
        Id sp = space(2, dims, max);
        Id dcpl = plist(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl.get(), 2, chunk);
        for (int c = 0; c < QVX_CHANNELS; ++c) {
            im->channels[c] = Id(H5Dcreate2(im->file.get(), kChannelNames[c], H5T_STD_U8LE, sp.get(), H5P_DEFAULT,
                                            dcpl.get(), H5P_DEFAULT),
                                 H5Dclose);
            if (!im->channels[c]) {
                fail(why, std::string("cannot create dataset ") + kChannelNames[c]);
                return false;
            }
        }
    }
    {
        const hsize_t dims[1] = {0}, max[1] = {H5S_UNLIMITED}, chunk[1] = {kEntryChunk};
        Id sp = space(1, dims, max);
        Id dcpl = plist(H5P_DATASET_CREATE);
        H5Pset_chunk(dcpl.get(), 1, chunk);
        for (int k = 0; k < kColumns; ++k) {
            // Stored little-endian whatever the host, as the names say.
            const Column col = Column(k);
            // Only the settings column keeps this type; the others are replaced below by types of
            // fixed byte order.
            hid_t file_type = column_type(col, im->settings.get());
            Id converted;
            if (col == Column::Seq)
                file_type = H5T_STD_U64LE;
            else if (col == Column::Enabled1 || col == Column::Enabled2 || col == Column::Triggered)
                file_type = H5T_STD_U8LE;
            else if (col != Column::Settings)
                file_type = H5T_IEEE_F64LE;
            im->columns[k] = Id(
                H5Dcreate2(im->file.get(), kColumnNames[k], file_type, sp.get(), H5P_DEFAULT, dcpl.get(), H5P_DEFAULT),
                H5Dclose);
            if (!im->columns[k]) {
                fail(why, std::string("cannot create dataset ") + kColumnNames[k]);
                return false;
            }
        }
    }
    // From here on readers may open the file while it grows. No dataset or attribute can be added
    // any more, so everything has to exist by now.
    if (H5Fstart_swmr_write(im->file.get()) < 0) {
        fail(why, "cannot start single-writer mode");
        return false;
    }
    impl_ = std::move(im);
    return true;
}

// True means accepted, not yet on disk: a capture usually waits in the queue, and a write error
// shows up in the append, flush or close that writes the batch.
bool CaptureFileWriter::append(const StoredCapture &capture, std::string &why)
{
    if (!is_open() || failed_) {
        why = path_ + ": " + (failed_ ? "the file failed before" : "not open");
        return false;
    }
    // write_pending copies length_ bytes for each enabled channel, so a capture of another length
    // must be stopped here.
    for (int c = 0; c < QVX_CHANNELS; ++c)
        if (capture.enabled(c) && capture.codes[c].size() != length_) {
            why = path_ + ": a capture of " + std::to_string(capture.codes[c].size()) + " samples in a file of " +
                  std::to_string(length_);
            return false;
        }
    // The age of a batch is that of its first capture.
    if (pending_.empty())
        oldest_pending_ = steady_seconds();
    pending_.push_back(capture);
    // The age is looked at only when a capture arrives. After the last one the batch waits for
    // flush or close.
    if (pending_.size() >= kBatchRows || steady_seconds() - oldest_pending_ >= kFlushSeconds)
        return flush(why);
    return true;
}

bool CaptureFileWriter::room_for(std::size_t rows, std::string &why)
{
    // A write that fails half way leaves HDF5 with space it allocated past
    // the end the file reached; its superblock then names an end the file
    // never had, and no reader opens it. So a batch is written only when
    // the file size limit and the disk leave room for it and for what the
    // library's metadata and the close still need.
    constexpr std::uint64_t kReserve = 128 << 10, kPerRow = 512;
    // For 10 captures of 1000 samples on two channels this is 10 * (2000 + 512) + 131072 = 156192
    // bytes.
    const std::uint64_t need = rows * (std::uint64_t(length_) * QVX_CHANNELS + kPerRow) + kReserve;
    hsize_t size = 0;
    // `size` stays 0 if the call fails, and the limit is then compared with the batch alone.
    H5Fget_filesize(impl_->file.get(), &size);
    rlimit rl{};
    if (::getrlimit(RLIMIT_FSIZE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        std::uint64_t(size) + need > std::uint64_t(rl.rlim_cur)) {
        why = path_ + ": File too large (the file size limit leaves no room for the next captures)";
        return false;
    }
    struct statvfs vfs {};
    // f_bavail counts what an unprivileged process may still use, in units of f_frsize. If the
    // file system cannot be queried, the check is skipped and the write itself decides.
    if (::statvfs(path_.c_str(), &vfs) == 0 && std::uint64_t(vfs.f_bavail) * vfs.f_frsize < need) {
        why = path_ + ": No space left on device";
        return false;
    }
    return true;
}

bool CaptureFileWriter::write_pending(std::string &why)
{
    const hsize_t n = pending_.size();
    if (!room_for(pending_.size(), why)) {
        // room_for only sets the reason. Nothing has been written yet, so no dataset needs
        // shrinking.
        failed_ = true;
        return false;
    }
    // With 8 rows written and 3 pending, the batch fills rows 8 to 10 and every dataset grows to
    // 11.
    const hsize_t from = written_, to = written_ + n;
    // Grows every dataset by the batch, channels first and `seq` last. A
    // failure takes every grown dataset back to the complete rows, so that
    // closing the file cannot leave a dataset longer than its data.
    std::vector<hid_t> grown;
    // fail comes first because the shrinking calls below would replace the error it reports.
    // `back` serves both kinds of dataset: a column has one dimension, so only its first entry is
    // read.
    auto undo = [&](const std::string &what) {
        fail(why, what);
        for (hid_t d : grown) {
            const hsize_t back[2] = {from, length_};
            H5Dset_extent(d, back);
        }
        H5Eclear2(H5E_DEFAULT);
        return false;
    };
    // The whole batch of one channel goes out in a single write; capture r starts at byte r *
    // length_.
    std::vector<std::uint8_t> block(std::size_t(n) * length_);
    for (int c = 0; c < QVX_CHANNELS; ++c) {
        for (std::size_t r = 0; r < pending_.size(); ++r) {
            std::uint8_t *row = block.data() + r * length_;
            // A disabled channel still gets a row, of zeros, so that row numbers agree in all
            // datasets. The enabled columns tell read_row to ignore it.
            if (pending_[r].enabled(c))
                std::memcpy(row, pending_[r].codes[c].data(), length_);
            else
                std::memset(row, 0, length_);
        }
        const hid_t d = impl_->channels[c].get();
        const hsize_t dims[2] = {to, length_};
        if (H5Dset_extent(d, dims) < 0)
            return undo(std::string("cannot grow ") + kChannelNames[c]);
        // Noted before the write, so that undo also shrinks a dataset that grew but could not be
        // filled.
        grown.push_back(d);
        Id fs(H5Dget_space(d), H5Sclose);
        const hsize_t start[2] = {from, 0}, count[2] = {n, length_};
        Id ms = space(2, count, nullptr);
        if (!fs || H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dwrite(d, H5T_NATIVE_UINT8, ms.get(), fs.get(), H5P_DEFAULT, block.data()) < 0)
            return undo(std::string("cannot write ") + kChannelNames[c]);
    }
    // Columns in reverse order of Column: `seq` (0) comes last.
    ColumnBuffer buffer;
    for (int k = kColumns - 1; k >= 0; --k) {
        const Column col = Column(k);
        fill_column(col, pending_, buffer);
        const hid_t d = impl_->columns[k].get();
        const hsize_t dims[1] = {to};
        if (H5Dset_extent(d, dims) < 0)
            return undo(std::string("cannot grow ") + kColumnNames[k]);
        grown.push_back(d);
        Id fs(H5Dget_space(d), H5Sclose);
        const hsize_t start[1] = {from}, count[1] = {n};
        Id ms = space(1, count, nullptr);
        if (!fs || H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dwrite(d, column_type(col, impl_->settings.get()), ms.get(), fs.get(), H5P_DEFAULT, column_data(buffer)) <
                0)
            return undo(std::string("cannot write ") + kColumnNames[k]);
    }
    // Data before the extents that lead to it: each dataset's chunks reach
    // the file with its flush, the channels first.
    for (int c = 0; c < QVX_CHANNELS; ++c)
        if (H5Dflush(impl_->channels[c].get()) < 0)
            return undo(std::string("cannot flush ") + kChannelNames[c]);
    // A reader that looks between two of these flushes finds datasets of different lengths and
    // goes by the shortest, so it does not count the half-published batch.
    for (int k = kColumns - 1; k >= 0; --k)
        if (H5Dflush(impl_->columns[k].get()) < 0)
            return undo(std::string("cannot flush ") + kColumnNames[k]);
    // Moved on only after the last flush. After a failure it still names the rows that were
    // complete before this batch.
    written_ = to;
    pending_.clear();
    return true;
}

// True when there is nothing to write. It refuses a file that has failed, even with an empty
// queue.
bool CaptureFileWriter::flush(std::string &why)
{
    if (!is_open() || failed_) {
        why = path_ + ": " + (failed_ ? "the file failed before" : "not open");
        return false;
    }
    if (pending_.empty())
        return true;
    if (!write_pending(why)) {
        // The batch is dropped, not retried: its captures are in neither the file nor the queue.
        pending_.clear();
        return false;
    }
    return true;
}

// Calling it with no file open does nothing and returns true. A failure that append or flush
// reported earlier is not reported again, so the result can be true for a file that ended early.
bool CaptureFileWriter::close(std::string &why)
{
    if (!impl_)
        return true;
    bool ok = true;
    if (!failed_ && !pending_.empty())
        ok = flush(why);
    // Datasets and type go before the file: by default HDF5 keeps a file open after H5Fclose for
    // as long as an object in it is open.
    for (auto &c : impl_->channels)
        c.reset();
    for (auto &c : impl_->columns)
        c.reset();
    impl_->settings.reset();
    // The file is closed in any case, but an error here is reported only if nothing failed before,
    // so the first reason is kept.
    if (impl_->file && H5Fclose(impl_->file.get()) < 0 && ok && !failed_) {
        why = path_ + ": cannot close: " + last_error();
        ok = false;
    }
    // Closed (or abandoned after a failure): the identifier is gone either way.
    impl_->file.release();
    impl_.reset();
    H5Eclear2(H5E_DEFAULT);
    return ok;
}

// ---- reader ----------------------------------------------------------------

struct CaptureFileReader::Impl : Layout {};

CaptureFileReader::CaptureFileReader() = default;
CaptureFileReader::~CaptureFileReader() { close(); }

void CaptureFileReader::close()
{
    impl_.reset();
    rows_ = 0;
}

bool CaptureFileReader::open(const std::string &path, std::string &why)
{
    quiet_errors();
    close();
    auto im = std::make_unique<Impl>();
    // Covers both a definite no (0) and a file that could not be examined (negative); the stat
    // below only picks the wording.
    if (H5Fis_hdf5(path.c_str()) <= 0) {
        H5Eclear2(H5E_DEFAULT);
        struct stat st {};
        why =
            path + (::stat(path.c_str(), &st) != 0 ? ": no such file" : ": not an HDF5 file (damaged or another kind)");
        return false;
    }
    // The SWMR flag allows opening a file that a writer still holds in single-writer mode.
    im->file = Id(H5Fopen(path.c_str(), H5F_ACC_RDONLY | H5F_ACC_SWMR_READ, H5P_DEFAULT), H5Fclose);
    if (!im->file) {
        why = path + ": cannot open: " + last_error();
        return false;
    }
    {
        Id a(H5Aopen(im->file.get(), "record_length", H5P_DEFAULT), H5Aclose);
        std::uint32_t n = 0;
        // This number sizes the buffers in read_row, so 0 and anything above 16777216 are refused
        // before memory is taken for it.
        if (!a || H5Aread(a.get(), H5T_NATIVE_UINT32, &n) < 0 || n == 0 || n > (1u << 24)) {
            why = path + ": no record_length attribute (not a capture file)";
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
        length_ = n;
        Id b(H5Aopen(im->file.get(), "instrument", H5P_DEFAULT), H5Aclose);
        Id t = b ? Id(H5Aget_type(b.get()), H5Tclose) : Id();
        char *text = nullptr;
        // The instrument name is optional: a missing or fixed-length attribute does not stop the
        // opening. HDF5 allocates the text itself, so it goes back through H5free_memory.
        if (t && H5Tis_variable_str(t.get()) > 0 && H5Aread(b.get(), t.get(), &text) >= 0 && text) {
            instrument_ = text;
            H5free_memory(text);
        }
        H5Eclear2(H5E_DEFAULT);
    }
    im->settings = settings_type();
    for (int c = 0; c < QVX_CHANNELS; ++c) {
        im->channels[c] = Id(H5Dopen2(im->file.get(), kChannelNames[c], H5P_DEFAULT), H5Dclose);
        if (!im->channels[c]) {
            why = path + ": no dataset " + kChannelNames[c] + " (not a capture file)";
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
    }
    for (int k = 0; k < kColumns; ++k) {
        im->columns[k] = Id(H5Dopen2(im->file.get(), kColumnNames[k], H5P_DEFAULT), H5Dclose);
        // Files of other writers may lack the settings; the rest is the layout.
        if (!im->columns[k] && Column(k) != Column::Settings) {
            why = path + ": no dataset " + kColumnNames[k] + " (not a capture file)";
            H5Eclear2(H5E_DEFAULT);
            return false;
        }
    }
    H5Eclear2(H5E_DEFAULT);
    // Set before refresh, which returns 0 without it. Any earlier return leaves the reader closed
    // with 0 rows.
    impl_ = std::move(im);
    refresh();
    return true;
}

// Brings in what a writer has added since and returns the new count; 0 when no file is open. The
// count does not move by itself, so a reader following a growing file calls this before asking for
// newer rows.
std::uint64_t CaptureFileReader::refresh()
{
    if (!impl_)
        return 0;
    std::uint64_t n = UINT64_MAX;
    auto take = [&](hid_t d) {
        // The library keeps a dataset's size in memory, so without the refresh extent_of would
        // return the old one.
        H5Drefresh(d);
        // If the channels already have 12 rows but `seq` only 10, the result is 10: the last two
        // are not yet complete.
        n = std::min<std::uint64_t>(n, extent_of(d));
    };
    for (auto &c : impl_->channels)
        take(c.get());
    for (auto &c : impl_->columns)
        if (c)
            take(c.get());
    H5Eclear2(H5E_DEFAULT);
    rows_ = n == UINT64_MAX ? 0 : n;
    return rows_;
}

// Valid rows are those counted by the last open or refresh, even if the file has grown since.
bool CaptureFileReader::read(std::uint64_t row, StoredCapture &out, std::string &why)
{
    if (!impl_ || row >= rows_) {
        why = "row " + std::to_string(row) + " is not in the file (" + std::to_string(rows_) + " captures)";
        return false;
    }
    return read_row(*impl_, length_, row, out, why);
}

// Reads the whole `seq` column in one call, so out[k] belongs to row k. With no file open or no
// rows, the list is empty and the result is true.
bool CaptureFileReader::read_seqs(std::vector<std::uint64_t> &out, std::string &why)
{
    out.assign(rows_, 0);
    if (!impl_ || rows_ == 0)
        return true;
    const hid_t d = impl_->columns[int(Column::Seq)].get();
    Id fs(H5Dget_space(d), H5Sclose);
    // Limited to the known rows_, not the dataset's present size, so `out` has exactly the room
    // the read needs.
    const hsize_t start[1] = {0}, count[1] = {rows_};
    Id ms = space(1, count, nullptr);
    if (!fs || H5Sselect_hyperslab(fs.get(), H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
        H5Dread(d, H5T_NATIVE_UINT64, ms.get(), fs.get(), H5P_DEFAULT, out.data()) < 0) {
        why = "cannot read seq: " + last_error();
        // Drops the zeros put in above, so a failed read cannot pass for a list of sequence
        // numbers.
        out.clear();
        return false;
    }
    return true;
}

}  // namespace qvx::history
