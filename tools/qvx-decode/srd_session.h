// libsigrokdecode behind two small objects: the library (initialised once,
// its log kept, its decoders listed as JSON) and one decoder stack that is
// set up once and then decodes each capture in a session of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "decode_proto.h"
#include "idle_gap.h"

namespace qvx::decode {

class SrdLibrary {
public:
    SrdLibrary() = default;
    ~SrdLibrary();
    SrdLibrary(const SrdLibrary &) = delete;
    SrdLibrary &operator=(const SrdLibrary &) = delete;

    // srd_init with the default decoder paths and $SIGROKDECODE_DIR.
    bool init(std::string &why);
    // Every installed decoder with its channels, options (and defaults),
    // annotation classes and rows, as a JSON array.
    std::string decoders_json();
    // Their ids, one per line.
    std::string decoder_ids();
    // The last error libsigrokdecode logged (a Python traceback's last
    // line), cleared by each call.
    std::string take_error();

private:
    bool ready_ = false;
    bool all_loaded_ = false;
};

// Annotations one capture may produce at most: a decoder that floods is
// cut off there and reported.
inline constexpr std::size_t kMaxAnnotations = 250000;
inline constexpr std::size_t kMaxAnnotationText = std::size_t(24) << 20;

class SrdDecoding {
public:
    explicit SrdDecoding(SrdLibrary &library) : library_(library) {}

    // Without channels in the setup, the decoder's required channels and
    // then its optional ones go onto logic channels 0, 1, ... in order.
    // Checks the decoders, their options and channel map against their
    // metadata (and libsigrokdecode's own checks) and keeps them. False
    // with "decoder ID failed: ..." otherwise; the previous setup stays.
    bool setup(const DecoderSetup &setup, std::string &why);

    // Decodes one capture afresh from its first idle gap: the first steady
    // run of the mapped channels at least kGapRuns times as long as their
    // shortest run (a bit, or half a clock period).
    DecodeResult decode(double sample_rate, std::span<const std::uint8_t> samples);

private:
    SrdLibrary &library_;
    DecoderSetup setup_;
    bool ready_ = false;
};

}  // namespace qvx::decode
