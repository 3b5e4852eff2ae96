// One SCPI connection's interpreter: a program line in, the reply out
// (empty when the line holds no query; otherwise the replies joined by `;`
// and ended by `\n`, binary blocks included). Errors go to the connection's
// own queue; a line with an error is executed up to that error's message.
//
// `*WAI` and `*OPC?` wait while the instrument has an operation pending (a
// single acquisition this connection started): execute() then stops at that
// message and returns nothing yet, waiting() is true, and the caller holds
// the connection's further lines until operation_ended() or end_wait()
// gives the rest of the line's reply. The engine keeps no time itself.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "decoding.h"
#include "instrument.h"
#include "scpi_parser.h"
#include "scpi_status.h"
#include "server_limits.h"

namespace qvx::remote {

enum class WaveformFormat { Byte = 0, Word = 1, Ascii = 4 };

class ScpiEngine {
public:
    explicit ScpiEngine(Instrument &instrument) : instrument_(instrument) {}

    // Runs a line; call only while not waiting(). Its replies together stay
    // within `reply_room` bytes: the query whose reply would pass it queues
    // -223 instead, and the rest of the line is dropped.
    std::string execute(std::string_view line, std::size_t reply_room = limits::kMaxReplyQueued);

    // A line stopped at `*WAI` or `*OPC?` for the pending operation.
    bool waiting() const { return held_.has_value(); }
    // The pending operation ended: completed (a capture was taken), or not
    // (stopped, reset, the instrument gone: `why`). Sets the Operation
    // Complete event an `*OPC` asked for, and ends a wait: a completed one
    // runs the rest of its line, an aborted one queues -200 (-240 with a
    // reason: the instrument) and drops it. Returns the reply the line then
    // has; empty when nothing was waiting.
    std::string operation_ended(bool completed, const std::string &why = {});
    // Gives up a wait: queues `why`, drops the rest of the line (it would
    // read the capture before the pending one), returns the line's reply.
    std::string end_wait(const ScpiError &why);

    ScpiStatus &status() { return status_; }
    // The capture this line's queries read: the instrument's last one when
    // the line first asks, the same for the rest of the line (a preamble
    // then describes the data after it); after a wait, the newer one.
    std::shared_ptr<const qvx_capture_data> capture();
    Instrument &instrument() { return instrument_; }

    // The connection's waveform transfer settings (*RST restores them).
    // The decoder slots :DECode<n>:* drive; null: none (-200 for them).
    Decoding *decoding = nullptr;
    int waveform_source = 0;
    WaveformFormat waveform_format = WaveformFormat::Byte;
    // The history capture :WAVeform and :MEASure answer for (0: the live,
    // newest one). Per connection; *RST returns it to live.
    std::uint64_t history_selection = 0;

    // For the `*WAI`, `*OPC?` and `*OPC` handlers: the message just run
    // waits for the pending operation, if there is one.
    void wait_for_operation() { wait_asked_ = true; }
    // `*OPC`: the Operation Complete event now, or once the pending
    // operation completes. `*CLS` and `*RST` forget such a request.
    void operation_complete_event();
    void forget_operation_complete_event() { opc_armed_ = false; }

private:
    // A line under way: its messages, the next one, the replies so far.
    struct Line {
        ParsedLine parsed;
        std::size_t next = 0;
        std::string reply;
        std::string deferred;  // the waiting message's own reply (`*OPC?`: 1)
        std::size_t room = 0;  // bytes the replies may take
    };
    std::string run(Line line);
    std::string finish(Line &line);
    // False (and -223 queued, the rest of the line dropped) when the reply
    // would not fit.
    bool add_reply(Line &line, const std::string &one);

    Instrument &instrument_;
    ScpiStatus status_;
    std::optional<Line> held_;
    std::shared_ptr<const qvx_capture_data> capture_;  // of the line under way
    bool capture_read_ = false;
    bool wait_asked_ = false;
    bool opc_armed_ = false;
};

}  // namespace qvx::remote
