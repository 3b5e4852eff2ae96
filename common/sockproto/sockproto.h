// Framing of the socket device protocol, shared by the library's socket
// backend and the simulated instrument. All integers are unsigned 32-bit
// little-endian.
//
//   request: code, in_len, out_len, then in_len input bytes, then out_len
//            bytes (the output buffer's current contents)
//   reply:   ok (0 or 1), transferred, n (n <= out_len), then n bytes
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace qvx::sockproto {

inline constexpr std::uint32_t kMaxInput = 4096;
inline constexpr std::uint32_t kMaxOutput = 1u << 20;
inline constexpr std::size_t kHeaderSize = 12;

using Header = std::array<std::uint8_t, kHeaderSize>;

struct Request {
    std::uint32_t code = 0;
    std::uint32_t in_len = 0;
    std::uint32_t out_len = 0;
};

struct Reply {
    std::uint32_t ok = 0;
    std::uint32_t transferred = 0;
    std::uint32_t n = 0;
};

Header encode(const Request &r);
Header encode(const Reply &r);

// Refuses a request whose lengths break the limits.
std::optional<Request> decode_request(std::span<const std::uint8_t, kHeaderSize> bytes);
// Refuses a reply whose flag is not 0 or 1, or whose n or transferred count
// exceeds out_len (no transfer moves more than the buffer holds).
std::optional<Reply> decode_reply(std::span<const std::uint8_t, kHeaderSize> bytes, std::uint32_t out_len);

std::uint32_t load_le32(const std::uint8_t *p);
void store_le32(std::uint8_t *p, std::uint32_t v);

}  // namespace qvx::sockproto
