// The bounds of the LXI listeners (VXI-11, HiSLIP), in one place: what one
// client can make the server hold, per link and in total.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qvx::lxi {

// A program message (the bytes up to END), on any link.
inline constexpr std::size_t kMaxMessage = 1024 * 1024;
// The replies of one link not yet read by its client (one message's replies:
// a new message discards unread ones). A waveform in ASCii stays far below.
inline constexpr std::size_t kMaxOutput = 16 * 1024 * 1024;

// VXI-11: one device_write's data (told to clients as maxRecvSize), one RPC
// record (a call with its arguments), one device_read's reply data.
inline constexpr std::uint32_t kVxi11MaxRecv = 256 * 1024;
inline constexpr std::size_t kVxi11MaxRecord = kVxi11MaxRecv + 4096;
inline constexpr std::uint32_t kVxi11MaxRead = 4 * 1024 * 1024;
inline constexpr std::size_t kVxi11MaxLinks = 32;           // in total
inline constexpr std::size_t kVxi11MaxLinksPerConnection = 4;
inline constexpr std::size_t kVxi11MaxConnections = 32;     // core channel
inline constexpr std::size_t kVxi11MaxAbortConnections = 32;
// How long a device_read waits for a reply at most, whatever io_timeout says.
inline constexpr std::chrono::milliseconds kMaxReadWait{10 * 60 * 1000};

// HiSLIP: the payload of one message, the sessions in total.
inline constexpr std::uint64_t kHislipMaxPayload = 1024 * 1024;
inline constexpr std::size_t kHislipMaxSessions = 32;
// Connections that have not sent Initialize or AsyncInitialize yet.
inline constexpr std::size_t kHislipMaxUnbound = 32;
// A connection that does not complete its handshake within this is closed.
inline constexpr std::chrono::seconds kHandshakeTime{10};

}  // namespace qvx::lxi
