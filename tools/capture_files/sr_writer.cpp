/*
 * Writes captures as sigrok session archives: zip files with a version entry, a metadata entry and
 * float32 sample entries named by channel and chunk. SrSession keeps its samples in memory and can
 * write them to a path or to a string, while SrStream spills them to a scratch file and builds the
 * archive in close(). Both take their channels and layout from the first capture and refuse later
 * ones that differ. libzip reads the entry data only in zip_close, so buffers and scratch file
 * must last until then.
 */
#include "sr_writer.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>

#include <bit>
#include <cstring>
#include <memory>

namespace qvx::files {

namespace {

static_assert(std::endian::native == std::endian::little, "chunks are written as the host's float32");

constexpr char kVersion[] = "2";

std::string zip_error_text(zip_t *za)
{
    const char *s = zip_strerror(za);
    return s ? s : "unknown zip error";
}

// Drops an archive that was not closed successfully. A successful zip_close frees the handle
// itself, so callers must release() it afterwards, or it would be freed twice. A failed zip_close
// leaves the handle valid, and this deleter then cleans up.
struct ZipDiscard {
    void operator()(zip_t *za) const { zip_discard(za); }
};
using ZipHandle = std::unique_ptr<zip_t, ZipDiscard>;

// Adds `size` bytes at `data` (owned by the caller until the archive is
// closed) as `name`, stored or deflated.
bool add_entry(zip_t *za, const std::string &name, const void *data, std::size_t size, bool compress, std::string &why)
{
    zip_source_t *src = zip_source_buffer(za, data, size, 0);
    if (!src) {
        why = "cannot add " + name + ": " + zip_error_text(za);
        return false;
    }
    const zip_int64_t index = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        // The archive takes over the source only when zip_file_add succeeds, so it is freed here
        // and nowhere after a success.
        zip_source_free(src);
        why = "cannot add " + name + ": " + zip_error_text(za);
        return false;
    }
    zip_set_file_compression(za, zip_uint64_t(index), compress ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    return true;
}

// Checks a capture against the file's layout; the first capture sets the
// layout and the channels the file holds.
bool take_layout(const CaptureView &capture, bool first, CaptureView &layout, std::vector<int> &channels,
                 std::string &why)
{
    // Written as !(dx > 0) so that a NaN interval is refused along with zero and negative ones.
    if (capture.length == 0 || capture.captured_channels() == 0 || !(capture.dx > 0)) {
        why = "the capture holds no samples";
        return false;
    }
    if (first) {
        // The channel list holds zero-based indexes in rising order: if only CH2 was captured, it
        // is {1}.
        layout = capture;
        channels.clear();
        for (int c = 0; c < QVX_CHANNELS; ++c)
            if (capture.ch[c].volts)
                channels.push_back(c);
    } else if (!layout.same_layout(capture)) {
        why = "the capture's channels, length or sample rate differ from the file's first capture";
        return false;
    }
    return true;
}

}  // namespace

bool SrSession::add(const CaptureView &capture, std::string &why)
{
    if (!take_layout(capture, captures_ == 0, layout_, channels_, why))
        return false;
    // Adds one chunk per channel, in the order of channels_, narrowing the volts to float. fill()
    // works out channel and capture from a chunk's position, so this order must not change.
    for (int c : channels_) {
        const double *v = capture.ch[c].volts;
        chunks_.emplace_back(v, v + capture.length);
    }
    ++captures_;
    return true;
}

void SrSession::clear()
{
    // A count of zero makes the next add take its layout and channels afresh.
    captures_ = 0;
    channels_.clear();
    chunks_.clear();
    layout_ = CaptureView{};
}

namespace {

std::string session_metadata(const CaptureView &layout, const std::vector<int> &channels)
{
    std::string s = "[global]\nsigrok version=0.5.2\n\n[device 1]\nsamplerate=" + rate_text(layout.dx) +
                    "\ntotal probes=0\ntotal analog=" + std::to_string(channels.size()) + "\n";
    // The analog numbers run without gaps while the label keeps the real channel: a capture of CH2
    // alone gives "analog1=CH2".
    for (std::size_t n = 0; n < channels.size(); ++n)
        s += "analog" + std::to_string(n + 1) + "=CH" + std::to_string(channels[n] + 1) + "\n";
    return s;
}

}  // namespace

std::string SrSession::metadata() const { return session_metadata(layout_, channels_); }

namespace {

bool fill(zip_t *za, const std::string &meta, const std::vector<std::vector<float>> &chunks, std::size_t per_capture,
          std::string &why)
{
    if (!add_entry(za, "version", kVersion, std::strlen(kVersion), false, why) ||
        !add_entry(za, "metadata", meta.data(), meta.size(), false, why))
        return false;
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        // With two channels, chunk 3 is named "analog-1-2-2": 3 % 2 + 1 is the channel and 3 / 2 +
        // 1 the capture.
        const std::string name =
            "analog-1-" + std::to_string(k % per_capture + 1) + "-" + std::to_string(k / per_capture + 1);
        if (!add_entry(za, name, chunks[k].data(), chunks[k].size() * sizeof(float), false, why))
            return false;
    }
    return true;
}

}  // namespace

bool SrSession::write(const std::string &path, std::string &why) const
{
    if (captures_ == 0) {
        why = "no capture to write";
        return false;
    }
    int err = 0;
    ZipHandle za{zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err)};
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        why = "cannot create " + path + ": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    // Kept in a named local because the archive entry points at its characters until zip_close has
    // run.
    const std::string meta = metadata();
    if (!fill(za.get(), meta, chunks_, channels_.size(), why))
        return false;
    if (zip_close(za.get()) != 0) {
        why = "cannot write " + path + ": " + zip_error_text(za.get());
        return false;
    }
    za.release();  // closed
    return true;
}

bool SrSession::bytes(std::string &out, std::string &why) const
{
    if (captures_ == 0) {
        why = "no capture to write";
        return false;
    }
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t *buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (!buffer) {
        why = std::string("cannot make the archive: ") + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    // Raises the reference count: the opened archive gives up one reference when it is closed or
    // discarded, and `keep` gives up the other at the end of the function.
    zip_source_keep(buffer);  // it outlives the archive: the bytes are read from it after closing
    struct SourceRelease {
        void operator()(zip_source_t *s) const { zip_source_free(s); }
    };
    std::unique_ptr<zip_source_t, SourceRelease> keep{buffer};
    ZipHandle za{zip_open_from_source(buffer, ZIP_TRUNCATE, &ze)};
    if (!za) {
        why = std::string("cannot make the archive: ") + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    zip_error_fini(&ze);
    const std::string meta = metadata();
    if (!fill(za.get(), meta, chunks_, channels_.size(), why))
        return false;
    if (zip_close(za.get()) != 0) {
        why = "cannot make the archive: " + zip_error_text(za.get());
        return false;
    }
    za.release();
    // Only after zip_close does the buffer hold the finished archive. Its size is found by seeking
    // to the end, then the position goes back to the start for reading.
    if (zip_source_open(buffer) != 0 || zip_source_seek(buffer, 0, SEEK_END) != 0) {
        why = "cannot read the archive back";
        return false;
    }
    const zip_int64_t size = zip_source_tell(buffer);
    zip_source_seek(buffer, 0, SEEK_SET);
    out.resize(size > 0 ? std::size_t(size) : 0);
    const zip_int64_t got = zip_source_read(buffer, out.data(), out.size());
    zip_source_close(buffer);
    // Covers a failed tell as well as a short read. `out` has already been resized by then, so its
    // content is meaningful only when true is returned.
    if (size < 0 || got != size) {
        why = "cannot read the archive back";
        return false;
    }
    return true;
}

// ---- SrStream ----------------------------------------------------------------

SrStream::~SrStream() { discard(); }

void SrStream::discard()
{
    // The scratch file has no name, so closing its descriptor also gives its disk space back.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    captures_ = 0;
    scratch_bytes_ = 0;
    channels_.clear();
    pending_.clear();
    chunks_.clear();
    layout_ = CaptureView{};
}

bool SrStream::open(const std::string &path, std::string &why)
{
    // Reopening drops the samples of a session that was never closed.
    discard();
    path_ = path;
    // Unnamed, in the target's folder: it takes the space the archive will
    // (the same disk and limits), and nothing is left behind by a crash.
    const auto slash = path.rfind('/');
    // "run.sr" gives ".", "/run.sr" gives "/" and "out/run.sr" gives "out".
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    fd_ = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        // File systems without O_TMPFILE: a named file removed at once.
        std::string tmpl = path + ".samples-XXXXXX";
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ >= 0)
            ::unlink(tmpl.c_str());
    }
    if (fd_ < 0) {
        why = "cannot create the samples of " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

// Moves the pending samples of each channel to the end of the scratch file as one contiguous range
// and notes its offset and size for close(). With two channels of 1000 samples and an empty file,
// the ranges start at 0 and 4000, each 4000 bytes long.
bool SrStream::spill(std::string &why)
{
    for (std::size_t n = 0; n < channels_.size(); ++n) {
        std::vector<float> &p = pending_[n];
        if (p.empty())
            continue;
        const std::uint64_t bytes = p.size() * sizeof(float);
        const char *data = reinterpret_cast<const char *>(p.data());
        std::uint64_t done = 0;
        // pwrite may take only part of the data, so the loop continues from `done`. An interrupted
        // call is repeated, and a result of zero is reported as a full disk.
        while (done < bytes) {
            const ssize_t w = ::pwrite(fd_, data + done, bytes - done, off_t(scratch_bytes_ + done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                why = "cannot write the samples of " + path_ + ": " + std::strerror(w < 0 ? errno : ENOSPC);
                return false;
            }
            done += std::uint64_t(w);
        }
        chunks_[n].push_back({scratch_bytes_, bytes});
        // Advanced only once the whole range is written, so the bytes of a broken-off write are
        // not part of any chunk.
        scratch_bytes_ += bytes;
        p.clear();
    }
    return true;
}

bool SrStream::add(const CaptureView &capture, std::string &why)
{
    if (fd_ < 0) {
        why = "the session is not open";
        return false;
    }
    if (!take_layout(capture, captures_ == 0, layout_, channels_, why))
        return false;
    // The number of channels is known only once take_layout has accepted the first capture, so the
    // per-channel buffers are sized here.
    if (captures_ == 0) {
        pending_.assign(channels_.size(), {});
        chunks_.assign(channels_.size(), {});
    }
    // Whole captures per chunk: the chunk is written before it would overflow.
    if (!pending_.empty() && !pending_[0].empty() && pending_[0].size() + capture.length > kChunkSamples && !spill(why))
        return false;
    // A capture longer than kChunkSamples is still taken whole: it goes into empty buffers and
    // forms a chunk of its own, since the next add spills it first.
    for (std::size_t n = 0; n < channels_.size(); ++n) {
        const double *v = capture.ch[channels_[n]].volts;
        pending_[n].insert(pending_[n].end(), v, v + capture.length);
    }
    ++captures_;
    return true;
}

bool SrStream::close(std::string &why)
{
    // Closing a stream that is not open succeeds, so a second close does no harm.
    if (fd_ < 0)
        return true;
    // Resets the stream on every way out, failures included, so its samples are gone after
    // close(). It is declared before the archive handle and therefore destroyed after it, which
    // keeps the scratch descriptor open as long as the archive may use it.
    struct Discard {
        SrStream &s;
        ~Discard() { s.discard(); }
    } discard_at_end{*this};
    if (captures_ == 0) {
        why = "no capture to write";
        return false;
    }
    // The last captures are still in memory and need their chunk before the entries are listed.
    if (!spill(why))
        return false;
    int err = 0;
    ZipHandle za{zip_open(path_.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err)};
    if (!za) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        why = "cannot create " + path_ + ": " + zip_error_strerror(&ze);
        zip_error_fini(&ze);
        return false;
    }
    const std::string meta = session_metadata(layout_, channels_);
    if (!add_entry(za.get(), "version", kVersion, std::strlen(kVersion), false, why) ||
        !add_entry(za.get(), "metadata", meta.data(), meta.size(), false, why))
        return false;
    // Each chunk entry reads its range of the scratch file when the archive is written.
    const std::string scratch = "/proc/self/fd/" + std::to_string(fd_);
    // Relies on every channel having as many chunks as the first.
    const std::size_t count = chunks_.empty() ? 0 : chunks_[0].size();
    for (std::size_t k = 0; k < count; ++k)
        for (std::size_t n = 0; n < channels_.size(); ++n) {
            const Chunk &c = chunks_[n][k];
            const std::string name = "analog-1-" + std::to_string(n + 1) + "-" + std::to_string(k + 1);
            // The scratch file can be reached only through its descriptor's /proc path, so the
            // descriptor must stay open until zip_close. Offset and length select this chunk's
            // range.
            zip_source_t *src = zip_source_file(za.get(), scratch.c_str(), c.offset, zip_int64_t(c.bytes));
            if (!src) {
                why = "cannot add " + name + ": " + zip_error_text(za.get());
                return false;
            }
            const zip_int64_t index = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
            if (index < 0) {
                zip_source_free(src);
                why = "cannot add " + name + ": " + zip_error_text(za.get());
                return false;
            }
            zip_set_file_compression(za.get(), zip_uint64_t(index), ZIP_CM_STORE, 0);
        }
    // The samples are copied into the archive here, so a full disk or a read error shows up at
    // this call.
    if (zip_close(za.get()) != 0) {
        why = "cannot write " + path_ + ": " + zip_error_text(za.get());
        return false;
    }
    za.release();  // closed
    return true;
}

bool capture_sr(const CaptureView &capture, std::string &out, std::string &why)
{
    // The session lives only for this call, and `why` comes from whichever step failed first.
    SrSession s;
    return s.add(capture, why) && s.bytes(out, why);
}

}  // namespace qvx::files
