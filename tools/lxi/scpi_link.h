// One message-based link (a VXI-11 link, a HiSLIP session) into the SCPI
// engine: its own engine, error queue and status over its own view of the
// live session, as each raw SCPI connection has. A complete program message
// (the bytes up to END) runs line by line; the replies go to `reply` as
// they are ready. While the engine waits for a single acquisition (`*OPC?`,
// `*WAI`) later lines are kept, up to kMaxMessage bytes, and run after it;
// a kept `:STOP` or `*RST` ends the wait, as on the raw socket.
//
// Off loopback the first message must be the server's token; before it only
// `*IDN?` is answered (discovery identifies the instrument), anything else
// queues -203.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>

#include "scope_session.h"
#include "scpi_engine.h"
#include "session_instrument.h"

namespace qvx::lxi {

class ScpiLink {
public:
    using Reply = std::function<void(std::string bytes)>;
    // A wait ended and nothing more is coming for now (a wait that was
    // aborted answers nothing: a reader waiting for it should hear so).
    using Settled = std::function<void()>;

    ScpiLink(serve::ScopeSession &session, std::chrono::milliseconds wait, std::string token, Reply reply,
             Settled settled = {});
    ~ScpiLink();
    ScpiLink(const ScpiLink &) = delete;
    ScpiLink &operator=(const ScpiLink &) = delete;

    // A complete program message: its lines (`\n` apart) in turn.
    void message(std::string_view bytes);
    // Device clear: drops the kept lines and ends a wait without its reply
    // (the caller empties its own input and output).
    void clear();
    // A line waits for the pending operation: its reply is still to come.
    bool busy() const { return engine_.waiting(); }
    remote::ScpiStatus &status() { return engine_.status(); }

private:
    void line(std::string_view text);
    void start_timer();
    void wait_over(const std::string &reply);
    void run_kept();
    void send(std::string bytes);

    std::shared_ptr<remote::SessionInstrument> instrument_;
    remote::ScpiEngine engine_;
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds wait_;
    std::string token_;
    Reply reply_;
    Settled settled_;
    std::deque<std::string> kept_;
    std::size_t kept_bytes_ = 0;
    std::uint64_t wait_number_ = 0;
    // Handlers on the loop hold this weakly: a link that is gone is not touched.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace qvx::lxi
