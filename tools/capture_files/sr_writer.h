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
    std::vector<int> channels_;                    // 0-based channel of analog1, analog2, ...
    std::vector<std::vector<float>> chunks_;       // chunk-major: capture k, analog n at k * channels + n
};

// A whole single-capture file as bytes.
bool capture_sr(const CaptureView &capture, std::string &out, std::string &why);

}  // namespace qvx::files
