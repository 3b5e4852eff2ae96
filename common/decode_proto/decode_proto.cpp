/*
 * Converts decoder setups, decode requests and results to bytes and back. Binary payloads are
 * built from little-endian integers and length-prefixed strings, and Cursor reads them back in the
 * order they were written; a setup is plain text, one item per line. encode_frame puts a length
 * and a type in front of a payload. On the receiving side, FrameReader collects stream chunks
 * through feed, and next cuts whole frames out of them, to be called until it returns nothing.
 */
#include "decode_proto.h"

#include <cstring>

namespace qvx::decode {

namespace {

// Shifting instead of copying memory makes the result independent of the host's byte order:
// 0x12345678 becomes 78 56 34 12.
void put_u32(std::vector<std::uint8_t> &out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t> &out, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

void put_string(std::vector<std::uint8_t> &out, std::string_view s)
{
    put_u32(out, std::uint32_t(s.size()));
    out.insert(out.end(), s.begin(), s.end());
}

// Reads little-endian fields; any read past the end fails it for good.
struct Cursor {
    // A view only: the payload must outlive the cursor.
    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    bool ok = true;

    bool have(std::size_t n)
    {
        // at never passes the end, so the subtraction cannot wrap, while at + n could overflow
        // with a huge n.
        if (ok && bytes.size() - at >= n)
            return true;
        // Later reads then return 0 or an empty string, which lets a parser read a run of fields
        // and test ok once.
        ok = false;
        return false;
    }
    std::uint64_t le(int n)
    {
        if (!have(std::size_t(n)))
            return 0;
        std::uint64_t v = 0;
        for (int i = 0; i < n; ++i)
            v |= std::uint64_t(bytes[at + std::size_t(i)]) << (8 * i);
        at += std::size_t(n);
        return v;
    }
    std::string string()
    {
        const std::size_t n = std::size_t(le(4));
        // Checked before the string is built, so a false length cannot cause a large allocation.
        // If the length itself could not be read, n is 0 but ok is already false.
        if (!have(n))
            return {};
        std::string s(reinterpret_cast<const char *>(bytes.data() + at), n);
        at += n;
        return s;
    }
};

}  // namespace

std::vector<std::uint8_t> encode_frame(FrameType type, std::span<const std::uint8_t> payload)
{
    std::vector<std::uint8_t> out;
    out.reserve(5 + payload.size());
    // The length covers the type byte and the payload but not itself: a 3-byte payload is sent
    // with length 4 and takes 8 bytes in all.
    put_u32(out, std::uint32_t(payload.size() + 1));
    out.push_back(std::uint8_t(type));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void FrameReader::feed(std::span<const std::uint8_t> bytes)
{
    // With everything consumed the buffer can restart at 0 without moving any bytes.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

// An empty return with ok true means more bytes are needed; with ok false the stream is broken. A
// bad length is not skipped, so later calls fail on it again.
std::optional<Frame> FrameReader::next(bool &ok)
{
    ok = true;
    const std::size_t have = buffer_.size() - start_;
    if (have < 4)
        return std::nullopt;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= std::uint32_t(buffer_[start_ + std::size_t(i)]) << (8 * i);
    // Zero is invalid because the type byte is always counted. Testing the limit here rejects an
    // oversized frame before its body is waited for.
    if (length == 0 || length > kMaxFrame) {
        ok = false;
        return std::nullopt;
    }
    if (have - 4 < length)
        return std::nullopt;
    Frame f;
    // The type byte is not checked, so the caller must cope with values outside the enumeration.
    f.type = FrameType(buffer_[start_ + 4]);
    f.payload.assign(buffer_.begin() + std::ptrdiff_t(start_ + 5),
                     buffer_.begin() + std::ptrdiff_t(start_ + 4 + length));
    start_ += 4 + length;
    // Erasing waits until over 1 MiB is consumed and that is more than half the buffer, so fewer
    // bytes are moved than dropped: 1.5 MiB consumed out of 2 MiB moves 0.5 MiB.
    if (start_ > (std::size_t(1) << 20) && start_ * 2 > buffer_.size()) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + std::ptrdiff_t(start_));
        start_ = 0;
    }
    return f;
}

// Nothing is escaped: names and keys must hold no space or newline, and values no newline, or
// parse_setup will split them differently.
std::string encode_setup(const DecoderSetup &s)
{
    std::string out = "decoder " + s.decoder + "\n";
    for (const auto &[id, index] : s.channels)
        out += "channel " + id + " " + std::to_string(index) + "\n";
    for (const auto &[k, v] : s.options)
        out += "option " + k + " " + v + "\n";
    if (!s.stack.empty())
        out += "stack " + s.stack + "\n";
    for (const auto &[k, v] : s.stack_options)
        out += "stack-option " + k + " " + v + "\n";
    return out;
}

bool parse_setup(std::string_view text, DecoderSetup &out, std::string &why)
{
    // Filled locally, so out stays unchanged when a line is rejected.
    DecoderSetup s;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty())
            continue;
        const std::size_t sp = line.find(' ');
        const std::string_view word = line.substr(0, sp);
        // Only the first two spaces split a line: "option mode a b" gives key "mode" and value "a
        // b". "option mode " with its trailing space gives an empty value, while without that
        // space it is rejected.
        std::string_view rest = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
        const std::size_t sp2 = rest.find(' ');
        const std::string_view key = rest.substr(0, sp2);
        const std::string_view value = sp2 == std::string_view::npos ? std::string_view{} : rest.substr(sp2 + 1);
        if (word == "decoder" && !rest.empty() && sp2 == std::string_view::npos) {
            // A repeated decoder line replaces the earlier one, whereas options and channels
            // accumulate in order.
            s.decoder = rest;
        } else if (word == "stack" && !rest.empty() && sp2 == std::string_view::npos) {
            s.stack = rest;
        } else if ((word == "option" || word == "stack-option") && !key.empty() && sp2 != std::string_view::npos) {
            (word == "option" ? s.options : s.stack_options).emplace_back(key, value);
        } else if (word == "channel" && !key.empty() && value.size() == 1 && value[0] >= '0' && value[0] <= '7') {
            s.channels.emplace_back(key, value[0] - '0');
        } else {
            why = "bad setup line \"" + std::string(line) + "\"";
            return false;
        }
    }
    if (s.decoder.empty()) {
        why = "no decoder named";
        return false;
    }
    out = std::move(s);
    return true;
}

std::vector<std::uint8_t> encode_decode_request(double sample_rate, std::span<const std::uint8_t> samples)
{
    std::vector<std::uint8_t> out;
    out.reserve(12 + samples.size());
    // The rate travels as the bit pattern of the double, so it arrives exactly.
    std::uint64_t bits = 0;
    std::memcpy(&bits, &sample_rate, 8);
    put_u64(out, bits);
    put_u32(out, std::uint32_t(samples.size()));
    out.insert(out.end(), samples.begin(), samples.end());
    return out;
}

bool parse_decode_request(std::span<const std::uint8_t> payload, DecodeRequest &out)
{
    Cursor c{payload};
    const std::uint64_t bits = c.le(8);
    const std::size_t n = std::size_t(c.le(4));
    // The count must match the remaining bytes exactly; both a cut-off payload and trailing bytes
    // fail.
    if (!c.ok || payload.size() - c.at != n)
        return false;
    std::memcpy(&out.sample_rate, &bits, 8);
    // Written as a negated range so that NaN, for which both comparisons are false, is rejected
    // too. By now out.sample_rate has been overwritten, even on failure.
    if (!(out.sample_rate >= 1 && out.sample_rate <= 1e12))
        return false;
    out.samples.assign(payload.begin() + std::ptrdiff_t(c.at), payload.end());
    return true;
}

std::vector<std::uint8_t> encode_result(const DecodeResult &r)
{
    std::vector<std::uint8_t> out;
    // A negative value survives the unsigned trip: -1 is sent as eight FF bytes and cast back in
    // parse_result.
    put_u64(out, std::uint64_t(r.first_sample));
    put_string(out, r.error);
    put_string(out, r.note);
    put_u32(out, std::uint32_t(r.annotations.size()));
    // The field order here must stay in step with parse_result, as no field carries a tag.
    for (const Annotation &a : r.annotations) {
        put_u64(out, a.start);
        put_u64(out, a.end);
        put_string(out, a.decoder);
        put_string(out, a.annotation_class);
        put_string(out, a.row);
        put_string(out, a.text);
    }
    return out;
}

bool parse_result(std::span<const std::uint8_t> payload, DecodeResult &out)
{
    Cursor c{payload};
    DecodeResult r;
    r.first_sample = std::int64_t(c.le(8));
    r.error = c.string();
    r.note = c.string();
    const std::size_t n = std::size_t(c.le(4));
    // Each annotation takes at least 32 bytes: no count can ask for more
    // room than the payload holds.
    if (!c.ok || n > (payload.size() - c.at) / 32)
        return false;
    // The 32 is two 8-byte positions plus four 4-byte string lengths, so 100 remaining bytes admit
    // a count of at most 3.
    r.annotations.reserve(n);
    for (std::size_t i = 0; i < n && c.ok; ++i) {
        Annotation a;
        a.start = c.le(8);
        a.end = c.le(8);
        a.decoder = c.string();
        a.annotation_class = c.string();
        a.row = c.string();
        a.text = c.string();
        r.annotations.push_back(std::move(a));
    }
    // A read that failed inside the loop leaves a partial annotation in r, which is dropped here
    // with the rest.
    if (!c.ok || c.at != payload.size())
        return false;
    out = std::move(r);
    return true;
}

}  // namespace qvx::decode
