// The pipe protocol between the live scope (or Python) and the protocol
// decoder helper qvx-decode. Little-endian; every message is one frame:
//
//   u32 length (of what follows), u8 type, payload[length - 1]
//
// Requests and their answers, one answer per request, in order:
//   'L' list, no payload          -> 'l' the installed decoders as JSON
//   'I' ids, no payload            -> 'i' their ids, one per line
//   'S' setup, text lines          -> 'k' (no payload) or 'e' error text
//   'D' decode, logic samples      -> 'r' result
// Setup lines: "decoder ID", "channel DECODER_CHANNEL INDEX", "option KEY
// VALUE", "stack ID", "stack-option KEY VALUE" (VALUE is the rest of the
// line); without channel lines the decoder's channels, required ones
// first, go onto logic channels 0, 1, ... in order. Decode payload: f64 sample rate, u32 count, count bytes (bit k of a
// byte is logic channel k). Result payload: i64 first sample decoded (-1:
// none), u32 length + error text (empty: none), u32 length + note text, u32
// count, then per annotation: u64 start, u64 end, and the strings decoder id,
// annotation class, row id and text, each u32 length + bytes.
// Codec only: no I/O, every length checked against the bytes at hand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qvx::decode {

enum class FrameType : std::uint8_t {
    List = 'L',
    ListReply = 'l',
    Ids = 'I',
    IdsReply = 'i',
    Setup = 'S',
    Ok = 'k',
    Error = 'e',
    Decode = 'D',
    Result = 'r',
};

// A frame longer than this is refused: a capture of 2^25 samples fits.
inline constexpr std::size_t kMaxFrame = std::size_t(64) << 20;

struct Frame {
    FrameType type{};
    std::vector<std::uint8_t> payload;
};

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload);

// Collects bytes from a stream and hands out whole frames.
class FrameReader {
public:
    void feed(std::span<const std::uint8_t> bytes);
    // The next whole frame, if one is there; false in `ok` once a frame's
    // length is 0 or over kMaxFrame (the stream is then unusable).
    std::optional<Frame> next(bool &ok);

private:
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;
};

struct DecoderSetup {
    std::string decoder;
    std::vector<std::pair<std::string, int>> channels;  // decoder channel id, logic channel
    std::vector<std::pair<std::string, std::string>> options;
    std::string stack;  // empty: none
    std::vector<std::pair<std::string, std::string>> stack_options;
};

std::string encode_setup(const DecoderSetup &s);
// False with the reason for a line that is none of the setup lines, a
// missing decoder line, a channel index outside 0..7.
bool parse_setup(std::string_view text, DecoderSetup &out, std::string &why);

struct DecodeRequest {
    double sample_rate = 0;
    std::vector<std::uint8_t> samples;
};

std::vector<std::uint8_t> encode_decode_request(double sample_rate, std::span<const std::uint8_t> samples);
bool parse_decode_request(std::span<const std::uint8_t> payload, DecodeRequest &out);

struct Annotation {
    std::uint64_t start = 0, end = 0;  // sample numbers in the capture
    std::string decoder, annotation_class, row, text;
};

struct DecodeResult {
    std::int64_t first_sample = -1;  // where decoding began; -1 when it did not
    std::string error;               // "decoder uart failed: ..." or empty
    std::string note;                // why nothing was decoded, and the like
    std::vector<Annotation> annotations;
};

std::vector<std::uint8_t> encode_result(const DecodeResult &r);
bool parse_result(std::span<const std::uint8_t> payload, DecodeResult &out);

}  // namespace qvx::decode
