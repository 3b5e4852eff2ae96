// sigrok session files (.sr): a zip of `version` ("2"), `metadata` (an INI
// naming the sample rate and the analog channels) and one file of float32
// little-endian volts per channel and chunk, `analog-1-<N>-<chunk>`, N the
// channel's number in the metadata and chunks numbered from 1 (sigrok drops
// anything numbered otherwise). Each capture added is one chunk; captures
// follow each other without the time between them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture_view.h"

namespace qvx::files {

class SrSession {
public:
    // Appends a capture. False with a reason when its channels, length or
    // sample interval differ from the first capture's (nothing is added).
    bool add(const CaptureView &capture, std::string &why);

    std::size_t captures() const { return captures_; }
    std::uint64_t samples_per_channel() const { return std::uint64_t(captures_) * layout_.length; }

    // Writes the archive to `path`; libzip writes a temporary file beside it
    // and renames it into place, so `path` is either complete or untouched.
    // False with a reason (disk full, permissions, no capture).
    bool write(const std::string &path, std::string &why) const;
    // The archive's bytes (a download).
    bool bytes(std::string &out, std::string &why) const;

    // Drops the captures and the layout: the next add starts a new file.
    void clear();

private:
    std::string metadata() const;

    CaptureView layout_;
    std::size_t captures_ = 0;
    std::vector<int> channels_;               // 0-based channel of analog1, analog2, ...
    std::vector<std::vector<float>> chunks_;  // chunk-major: capture k, analog n at k * channels + n
};

// A session written as it comes, for recordings of any length: the samples
// go to an unnamed scratch file beside the target capture by capture
// (memory holds one chunk of a few captures per channel), and close() builds
// the archive from it, stored, through a temporary file renamed into place.
// Until then the target does not exist; a failure leaves it untouched.
class SrStream {
public:
    // Samples per channel that one chunk entry holds at most (float32).
    static constexpr std::size_t kChunkSamples = 256 * 1024;

    SrStream() = default;
    ~SrStream();
    SrStream(const SrStream &) = delete;
    SrStream &operator=(const SrStream &) = delete;

    // Starts a session for `path`. False with a reason.
    bool open(const std::string &path, std::string &why);
    // Appends a capture (the first one sets the layout). False with a reason:
    // another layout, or the scratch file cannot grow (disk full, size limit).
    bool add(const CaptureView &capture, std::string &why);
    // Writes the archive. False with a reason; the scratch file goes either way.
    bool close(std::string &why);

    std::size_t captures() const { return captures_; }
    bool is_open() const { return fd_ >= 0; }

private:
    bool spill(std::string &why);
    void discard();

    std::string path_;
    int fd_ = -1;
    std::uint64_t scratch_bytes_ = 0;
    CaptureView layout_;
    std::size_t captures_ = 0;
    std::vector<int> channels_;
    std::vector<std::vector<float>> pending_;  // per channel: the chunk being filled
    struct Chunk {
        std::uint64_t offset, bytes;  // in the scratch file
    };
    std::vector<std::vector<Chunk>> chunks_;  // per channel
};

// A whole single-capture file as bytes.
bool capture_sr(const CaptureView &capture, std::string &out, std::string &why);

}  // namespace qvx::files
