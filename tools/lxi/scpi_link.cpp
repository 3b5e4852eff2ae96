/*
 * Runs program messages through a SCPI engine line by line, holding lines back while a single
 * acquisition is pending. A wait ends when the operation ends, its timer expires or a later line
 * ends it. These three ways meet in wait_over(), which sends the reply, runs the held lines and
 * reports when nothing waits any more. Device clear ends a wait on its own, without a reply. Timer
 * handlers check alive_ and wait_number_, so one that comes late changes nothing.
 */
#include "scpi_link.h"

#include <algorithm>
#include <cctype>

#include "access.h"
#include "server_limits.h"
#include "scpi_commands.h"
#include "scpi_values.h"

namespace qvx::lxi {

using remote::ScpiError;

namespace {

// The whole line has to match once blanks are trimmed: " *idn? " passes, "*IDN?;*RST" does not, so
// nothing can ride along before the token.
bool is_identity_query(std::string_view line)
{
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.front())))
        line.remove_prefix(1);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
        line.remove_suffix(1);
    constexpr std::string_view idn = "*IDN?";
    return line.size() == idn.size() && std::equal(line.begin(), line.end(), idn.begin(), [](char a, char b) {
               return std::toupper(static_cast<unsigned char>(a)) == b;
           });
}

}  // namespace

// instrument_ is built before engine_, so its error callback may only run once construction is
// over.
ScpiLink::ScpiLink(serve::ScopeSession &session, std::chrono::milliseconds wait, std::string token, Reply reply,
                   Settled settled)
    : instrument_(std::make_shared<remote::SessionInstrument>(session,
                                                              [this](const std::string &why) {
                                                                  engine_.status().push({remote::kExecutionError, why});
                                                              })),
      engine_(*instrument_), timer_(session.io()), wait_(wait), token_(std::move(token)), reply_(std::move(reply)),
      settled_(std::move(settled))
{
    session.add_observer(instrument_);
    // waiting() is asked before operation_ended(), because that call may itself end the wait.
    instrument_->on_operation_ended([this](bool completed, const std::string &why) {
        // Inside a line of this link (its own :STOP) nothing waits.
        if (engine_.waiting())
            wait_over(engine_.operation_ended(completed, why));
        else
            engine_.operation_ended(completed, why);
    });
}

// The session was given instrument_ as an observer and may keep it longer than this link, so the
// callback that captures `this` is emptied.
ScpiLink::~ScpiLink()
{
    *alive_ = false;
    instrument_->on_operation_ended({});
}

void ScpiLink::message(std::string_view bytes)
{
    while (!bytes.empty()) {
        const auto nl = bytes.find('\n');
        std::string_view one = bytes.substr(0, nl);
        bytes.remove_prefix(nl == std::string_view::npos ? bytes.size() : nl + 1);
        if (!one.empty() && one.back() == '\r')
            one.remove_suffix(1);
        if (one.empty())
            continue;
        // Lines behind a wait are kept in order, and their bytes are counted against the limit.
        if (engine_.waiting()) {
            if (kept_bytes_ + one.size() > limits::kLxiMaxMessage) {
                engine_.status().push({remote::kExecutionError, "too many commands behind a wait, dropped"});
                continue;
            }
            if (remote::line_ends_wait(one))
                wait_over(engine_.end_wait({remote::kExecutionError, "a later :STOP or *RST ended the wait"}));
            // Asked again because wait_over() runs the kept lines, and one of them may have
            // started a new wait.
            if (engine_.waiting()) {
                kept_bytes_ += one.size();
                kept_.emplace_back(one);
                continue;
            }
        }
        line(one);
    }
}

void ScpiLink::line(std::string_view text)
{
    // The line with the token is consumed, not executed. Clearing token_ opens the link for good,
    // and a link made with an empty token is open from the start.
    if (!token_.empty()) {
        if (serve::same_secret(text, token_))
            token_.clear();
        else if (is_identity_query(text))
            send(engine_.execute(text));
        else
            engine_.status().push({remote::kCommandProtected, "send the server's token first"});
        return;
    }
    send(engine_.execute(text));
    if (engine_.waiting())
        start_timer();
}

void ScpiLink::clear()
{
    kept_.clear();
    kept_bytes_ = 0;
    // The reply of end_wait() is dropped on purpose, and the new number makes a timer handler
    // already queued stale.
    if (engine_.waiting()) {
        engine_.end_wait({remote::kExecutionError, "device clear ended the wait"});
        ++wait_number_;
        timer_.cancel();
    }
}

void ScpiLink::start_timer()
{
    // The longer bound wins: with a wait of 10 s and a capture bound of 25 s, the timer runs 25 s.
    const auto limit = std::max(wait_, instrument_->capture_bound());
    timer_.expires_after(limit);
    timer_.async_wait(
        [this, alive = std::weak_ptr<bool>(alive_), number = ++wait_number_, limit](boost::system::error_code ec) {
            const auto live = alive.lock();
            if (ec || !live || !*live || number != wait_number_ || !engine_.waiting())
                return;
            wait_over(engine_.end_wait(
                {remote::kHardwareError, "the single acquisition did not complete within " +
                                             remote::format_number(double(limit.count()) / 1000) +
                                             " s (no trigger, or the instrument is not connected); it stays armed:"
                                             " :TFORce forces a capture, :STOP ends it"}));
        });
}

void ScpiLink::wait_over(const std::string &reply)
{
    send(reply);
    // The rest of the same line may wait again; the kept lines then stay behind it.
    if (engine_.waiting()) {
        start_timer();
        return;
    }
    ++wait_number_;
    timer_.cancel();
    run_kept();
    if (!engine_.waiting() && settled_)
        settled_();
}

void ScpiLink::run_kept()
{
    // Stops at the first kept line that waits, leaving the rest in order for the next wait_over().
    while (!kept_.empty() && !engine_.waiting()) {
        const std::string one = std::move(kept_.front());
        kept_.pop_front();
        kept_bytes_ -= one.size();
        line(one);
    }
}

void ScpiLink::send(std::string bytes)
{
    if (!bytes.empty() && reply_)
        reply_(std::move(bytes));
}

}  // namespace qvx::lxi
