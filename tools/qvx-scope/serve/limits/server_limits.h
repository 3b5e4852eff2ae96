// Every bound that `qvx-scope serve` keeps against hostile and clumsy
// clients, in one place: the web server, the SCPI and bridge listeners, the
// SCPI parser, the live session and the LXI listeners read their limits
// from here.
// docs/limits.md lists them with what happens at each.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qvx::limits {

inline constexpr std::size_t kMiB = 1024 * 1024;

// --- SCPI and bridge command lines -----------------------------------------
// One line (longer ones are dropped while read, never held).
inline constexpr std::size_t kMaxLine = 64 * 1024;
// Nodes of one SCPI header after relative headers have continued the path
// of the message before (`a:b;a:b` nests): deeper ones are a syntax error,
// which keeps a line's parse linear in its length.
inline constexpr std::size_t kMaxHeaderNodes = 16;
// Replies waiting for one line client; a line whose replies would pass it
// gets -223 at the query that would, and the rest of the line is dropped.
inline constexpr std::size_t kMaxReplyQueued = 8 * kMiB;
// The same for all line clients of one listener together.
inline constexpr std::size_t kMaxReplyQueuedTotal = 32 * kMiB;
// Lines kept while a connection waits (`*OPC?` after `:SINGle`).
inline constexpr std::size_t kMaxHeldBytes = 4 * kMaxLine;

// --- SCPI and bridge connections -------------------------------------------
// Connections of one listener that passed the token (all on loopback).
inline constexpr std::size_t kLineConnections = 64;
// Connections still to send the token (off loopback), and how long they
// have for it; when full, the oldest of them makes room for a new one.
inline constexpr std::size_t kLinePreAuth = 16;
inline constexpr std::uint32_t kHandshakeMs = 5000;
// A connection that sends nothing and waits for nothing for this long is
// closed; when the listener is full, the one idle longest makes room for a
// new one once it has been idle for kEvictIdleMs.
inline constexpr std::uint32_t kLineIdleMs = 600000;
inline constexpr std::uint32_t kEvictIdleMs = 10000;
// Bridge waveform port clients.
inline constexpr std::size_t kWaveformConnections = 16;

// --- Web server -------------------------------------------------------------
// Connections that have not yet sent a request that passed the access rules,
// and how long they have for it; when full, the oldest makes room.
inline constexpr std::size_t kWebPreAuth = 16;
inline constexpr std::uint32_t kWebHandshakeMs = 5000;
// Plain HTTP connections that passed the access rules (keep-alive), and
// WebSocket clients: separate slots, so that pages that are open leave room
// to load another one.
inline constexpr std::size_t kWebHttpConnections = 32;
inline constexpr std::size_t kWebSockets = 64;
// Off loopback: connections from one peer address, of every kind together.
inline constexpr std::size_t kPerAddress = 8;
inline constexpr std::size_t kMaxRequestBytes = 8192;  // header of one HTTP request
inline constexpr std::size_t kMaxMessageBytes = 4096;  // one control message
inline constexpr std::size_t kMaxQueuedTexts = 256;    // replies and records waiting for one page
inline constexpr double kMessagesPerSecond = 50;       // per page, bursts of twice that
inline constexpr double kRecordsPerSecond = 100;       // full-record requests per page
inline constexpr std::uint32_t kStallMs = 10000;       // a page whose write does not finish is dropped
inline constexpr std::uint32_t kHttpIdleMs = 30000;    // a keep-alive connection with no next request

// --- Requests to the live session ------------------------------------------
// Requests waiting for the acquisition thread, in total and per client; more
// are refused with the reason.
inline constexpr std::size_t kMaxRequests = 1024;
inline constexpr std::size_t kMaxRequestsPerClient = 256;

// --- LXI: VXI-11 and HiSLIP -------------------------------------------------
// A program message (the bytes up to END), on any link or session; a longer
// one is dropped up to its END with -102.
inline constexpr std::size_t kLxiMaxMessage = 1 * kMiB;
// Replies of one link not yet read (one message's replies: a new message
// discards unread ones with -410).
inline constexpr std::size_t kLxiMaxOutput = 16 * kMiB;
// VXI-11: one device_write's data (told to clients as maxRecvSize; more is
// error 5), one RPC record (more: garbage arguments, the connection ends),
// one device_read's reply data.
inline constexpr std::uint32_t kVxi11MaxRecv = 256 * 1024;
inline constexpr std::size_t kVxi11MaxRecord = kVxi11MaxRecv + 4096;
inline constexpr std::uint32_t kVxi11MaxRead = 4 * kMiB;
// Links in total and per connection (more: error 9), connections of the core
// and the abort channel (more are refused at once).
inline constexpr std::size_t kVxi11MaxLinks = 32;
inline constexpr std::size_t kVxi11MaxLinksPerConnection = 4;
inline constexpr std::size_t kVxi11MaxConnections = 32;
inline constexpr std::size_t kVxi11MaxAbortConnections = 32;
// The longest a device_read waits for its reply or a call for the lock,
// whatever its io_timeout or lock_timeout says.
inline constexpr std::uint32_t kVxi11MaxWaitMs = 600000;
// HiSLIP: the payload of one message (more: Error 4, skipped as it comes),
// sessions (more: FatalError 4), connections that have not initialized yet
// (more are refused) and how long they have for it.
inline constexpr std::uint64_t kHislipMaxPayload = 1 * kMiB;
inline constexpr std::size_t kHislipMaxSessions = 32;
inline constexpr std::size_t kHislipMaxUnbound = 32;
inline constexpr std::uint32_t kHislipHandshakeMs = 10000;

}  // namespace qvx::limits
