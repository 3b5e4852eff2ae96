// A socket device server inside the test process that answers like the
// simulated instrument until it is told to misbehave at the k-th I/O
// control: it drops the connection, stalls past the library's reply
// time-out, sends a short or oversized reply, garbage, or a refusal.
//
// One thread serves every connection of every instrument (qvx-0 ..
// qvx-<n-1>) in a private device directory that QVX_DEVICE_DIR points at
// while the server lives. The instruments run on a virtual clock that
// moves by a fixed step per request they receive (and by advance()), so a
// run replayed with the same calls sees the same instrument.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "instrument.h"

namespace qvx::faults {

enum class Fault {
    None,
    Drop,         // the connection closes instead of the reply
    Stall,        // no reply at all: only the library's time-out ends the wait
    ShortHeader,  // half a reply header, then the connection closes
    ShortData,    // a whole header, then half its data, then the connection closes
    Oversized,    // n one larger than the output buffer (and that many bytes)
    HugeLength,   // n = 0xFFFFFFFF
    BadFlag,      // ok = 2, otherwise a well-formed reply
    Garbage,      // noise instead of a reply; the connection stays open
    Refuse,       // a well-formed refusal (ok = 0, n = 0) without asking the instrument
    ShortPacket,  // a well-formed success that carries 3 bytes (transferred 3) of the reply
    // Not a fault of the wire but the reference the lost-reply faults are
    // held to: the instrument takes the request, the reply is a clean
    // failure, and every later request on that connection is refused
    // without reaching the instrument. This is what a host that handles a
    // broken reply soundly makes of Drop .. Garbage.
    FailClean,
};

const char *fault_name(Fault f);

// The faults whose reply is lost after the instrument took the request.
inline bool reply_lost(Fault f)
{
    return f != Fault::None && f != Fault::Refuse && f != Fault::FailClean && f != Fault::ShortPacket;
}

// One request as the server received it.
struct Io {
    int instrument = 0;        // index of the socket it came in on
    int connection = 0;        // serial number of the connection
    std::uint32_t code = 0;    // I/O control code
    std::uint8_t request = 0;  // vendor requests: request code
    std::uint8_t direction = 0;
    std::uint16_t value = 0;
    std::uint8_t command = 0;  // bulk writes: byte 0
    std::uint32_t out_len = 0;
    bool forwarded = false;  // reached the instrument
    bool ok = false;         // the instrument's answer (when forwarded)

    bool vendor(std::uint8_t r) const { return code == sim::kIoVendorRequest && request == r; }
    bool write_of(std::uint8_t c) const { return code == sim::kIoBulkWrite && command == c; }
    bool bulk_read() const { return code == sim::kIoBulkRead; }
    std::string describe() const;
};

class FaultServer {
public:
    using Configure = std::function<void(int index, sim::InstrumentConfig &)>;

    explicit FaultServer(int instruments = 1, Configure configure = {});
    ~FaultServer();
    FaultServer(const FaultServer &) = delete;
    FaultServer &operator=(const FaultServer &) = delete;

    // A fresh run: new instruments in their power-on state (configured by
    // the server's Configure, then by `also`), an empty log, the clock at
    // its start, no fault armed.
    void reset(const Configure &also = {});
    // Counts requests from 0 again and misbehaves at request `step` (of
    // any instrument) with `fault`; Fault::None (or a negative step) arms
    // nothing. The log starts over too.
    void arm(Fault fault, int step);
    // Requests received since the last arm() or reset().
    std::vector<Io> log() const;
    int steps() const;
    // Moves the instruments' clock (the SDK's waits, in tests).
    void advance(double seconds);
    // Waits until every connection the library opened is closed again and
    // the server has closed its end; false if that takes longer than
    // `limit` (a handle left open).
    bool wait_idle(std::chrono::milliseconds limit = std::chrono::seconds(5));
    int connections_accepted() const;

    // Runs f on the instrument under the server's lock (between calls).
    void with_instrument(int index, const std::function<void(sim::Instrument &)> &f);

    const std::string &dir() const { return dir_; }

private:
    struct Connection;
    void serve();
    void accept_on(int listener);
    bool on_readable(Connection &c);
    bool handle_request(Connection &c, const std::uint8_t *frame, std::uint32_t code, std::uint32_t in_len,
                        std::uint32_t out_len);
    void close_connection(Connection &c);
    void make_instruments(const Configure &also = {});

    int count_;
    Configure configure_;
    std::string dir_;
    std::vector<int> listeners_;
    int wake_[2] = {-1, -1};

    mutable std::mutex mutex_;
    std::condition_variable idle_cv_;
    std::vector<std::unique_ptr<sim::Instrument>> instruments_;
    std::vector<std::unique_ptr<Connection>> connections_;
    std::vector<Io> log_;
    Fault fault_ = Fault::None;
    int fault_step_ = -1;
    int step_ = 0;
    int next_connection_ = 0;
    int accepted_ = 0;
    double now_ = 0;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qvx::faults
