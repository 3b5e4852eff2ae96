// An in-process instrument behind the device port, for wire-byte tests.
// It records every open, close and I/O control with its bytes and answers
// from a small model that a test can script.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "non_copyable.h"

namespace qvx::test {

using Bytes = std::vector<std::uint8_t>;

struct Event {
    enum Kind { Open, OpenFailed, Close, Vendor, BulkWrite, BulkRead, OtherIo };
    Kind kind = Open;
    std::string name;          // device name (every kind)
    std::uint32_t code = 0;    // I/O control code
    Bytes in;                  // raw input buffer (control record / pipe selector)
    Bytes data;                // bytes sent (host-to-device) or returned (device-to-host)
    std::uint32_t length = 0;  // output buffer length
    // Vendor requests, decoded from the control record:
    std::uint8_t direction = 0;
    std::uint8_t request = 0;
    std::uint16_t value = 0;
    bool ok = true;
};

class FakeDevice : qvx_test::NonCopyable {
public:
    // Installs itself as the process's device port; the destructor restores
    // the built-in backends. One at a time.
    FakeDevice();
    ~FakeDevice();

    // ---- the model (set before the calls under test) ----
    std::set<std::string> present{"qvx-0"};  // names that open
    std::uint8_t high_speed = 1;             // first byte of the status reply
    // Stored records of request 0xA2 by value; reads are zero-padded.
    std::map<std::uint16_t, Bytes> records;
    // Replies of successive bulk reads; when empty, on_bulk_read is asked,
    // else the read succeeds and returns nothing (buffer left as it was).
    std::deque<Bytes> bulk_replies;
    std::function<bool(std::span<std::uint8_t> out)> on_bulk_read;
    // Optional override of a vendor request; return false to fail it.
    std::function<bool(const Event &, std::span<std::uint8_t> out)> on_vendor;
    // The I/O controls (counted from 0 over all kinds) that fail.
    std::set<int> fail_io;
    // Fail every bulk write / bulk read / vendor request.
    bool fail_bulk_writes = false;
    bool fail_bulk_reads = false;
    bool fail_vendor = false;
    // The bulk read (counted from 0, and again after clear_events) that succeeds with only 3 bytes
    // transferred, as a device that sends a short packet; -1: none. Other
    // reads that succeed report the whole buffer transferred.
    int short_bulk_read = -1;

    // ---- what happened ----
    std::vector<Event> events() const;
    std::vector<Event> events(Event::Kind kind) const;
    // Bytes of every bulk write, in order.
    std::vector<Bytes> bulk_writes() const;
    // Bulk commands as the instrument sees them: each bulk write, by command code.
    int opens() const;
    int open_handles() const;
    int io_count() const;
    void clear_events();

    // The port callbacks (public for the C trampolines).
    void *open(const char *name);
    int io_control(void *handle, std::uint32_t code, const void *in, std::uint32_t in_len, void *out,
                   std::uint32_t out_len, std::uint32_t *transferred);
    void close(void *handle);

private:
    bool vendor_default(const Event &e, std::span<std::uint8_t> out);

    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::map<void *, std::string> handles_;
    int next_handle_ = 1;
    int io_index_ = 0;
    int bulk_read_index_ = 0;
};

// Makes `fake` a device that goes away while it answers: status requests
// (0xB2) read high speed, and the `n`-th one takes the device away first.
inline void vanish_at_status_request(FakeDevice &fake, int n)
{
    fake.on_vendor = [&fake, n, seen = 0](const Event &e, std::span<std::uint8_t> out) mutable {
        if (e.request == 0xB2 && ++seen == n)
            fake.present.clear();
        if (e.request == 0xB2)
            out[0] = 1;
        return true;
    };
}

}  // namespace qvx::test
