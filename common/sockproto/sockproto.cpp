/*
 * Converts request and reply headers to and from three little-endian words at offsets 0, 4 and 8,
 * refusing decoded values outside the limits.
 */
#include "sockproto.h"

namespace qvx::sockproto {

std::uint32_t load_le32(const std::uint8_t *p)
{
    // Each byte is widened before shifting, because a promoted signed int could not hold a top
    // byte of 0x80 or more. Bytes 01 02 00 00 give 513.
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

void store_le32(std::uint8_t *p, std::uint32_t v)
{
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
    p[2] = std::uint8_t(v >> 16);
    p[3] = std::uint8_t(v >> 24);
}

namespace {
Header encode3(std::uint32_t a, std::uint32_t b, std::uint32_t c)
{
    Header h{};
    store_le32(h.data(), a);
    store_le32(h.data() + 4, b);
    store_le32(h.data() + 8, c);
    return h;
}
}  // namespace

Header encode(const Request &r) { return encode3(r.code, r.in_len, r.out_len); }
Header encode(const Reply &r) { return encode3(r.ok, r.transferred, r.n); }

std::optional<Request> decode_request(std::span<const std::uint8_t, kHeaderSize> b)
{
    Request r{load_le32(b.data()), load_le32(b.data() + 4), load_le32(b.data() + 8)};
    // The limits themselves pass: in_len 4096 is accepted, 4097 refused. The code is not checked
    // here.
    if (r.in_len > kMaxInput || r.out_len > kMaxOutput)
        return std::nullopt;
    return r;
}

std::optional<Reply> decode_reply(std::span<const std::uint8_t, kHeaderSize> b, std::uint32_t out_len)
{
    Reply r{load_le32(b.data()), load_le32(b.data() + 4), load_le32(b.data() + 8)};
    // n and transferred are each held to out_len, not compared with each other.
    if (r.ok > 1 || r.n > out_len || r.transferred > out_len)
        return std::nullopt;
    return r;
}

}  // namespace qvx::sockproto
