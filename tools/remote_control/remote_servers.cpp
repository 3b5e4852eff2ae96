/*
 * Opens the SCPI and bridge ports on the session's io_context and gives each accepted connection
 * an engine of its own. A SCPI line that starts a single acquisition leaves its engine waiting in
 * mid-line; the instrument's callback, a held line or the timer resumes it, and these paths meet
 * in wait_over(). Bridge replies go out on the command connection, while captures reach the engine
 * as session frames and leave through the one WaveformListener its connections share. start()
 * builds the listeners and stop() closes them; the factories refer to the Impl, which has to
 * outlive their use.
 */
#include "remote_servers.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cmath>

#include "bridge_engine.h"
#include "scpi_commands.h"
#include "line_listener.h"
#include "scpi_engine.h"
#include "scpi_values.h"
#include "session_instrument.h"
#include "waveform_listener.h"

namespace qvx::remote {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The live scope's decoder service as the SCPI engine's Decoding.
class ServiceDecoding : public Decoding {
public:
    // Keeps only a reference, so the service must outlive each connection that was given it.
    explicit ServiceDecoding(serve::DecodeService &service) : s_(service) {}
    bool set_decoder(int slot, const std::string &id, std::string &why) override
    {
        return s_.set_decoder(slot, id, why);
    }
    std::string decoder(int slot) const override { return s_.config(slot).decoder; }
    bool set_channel(int slot, const std::string &channel, int source, std::string &why) override
    {
        return s_.set_channel(slot, channel, source, why);
    }
    // Gives -1 when the slot's configuration has no entry for the channel.
    int channel(int slot, const std::string &channel) const override
    {
        for (const auto &[id, source] : s_.config(slot).channels)
            if (id == channel)
                return source;
        return -1;
    }
    bool set_option(int slot, const std::string &key, const std::string &value, std::string &why) override
    {
        return s_.set_option(slot, key, value, why);
    }
    bool option(int slot, const std::string &key, std::string &value) const override
    {
        for (const auto &[k, v] : s_.config(slot).options)
            if (k == key) {
                value = v;
                return true;
            }
        return false;
    }
    bool set_stack(int slot, const std::string &id, std::string &why) override { return s_.set_stack(slot, id, why); }
    std::string stack(int slot) const override { return s_.config(slot).stack; }
    bool set_threshold(int slot, int source, double volts, std::string &why) override
    {
        return s_.set_threshold(slot, source, volts, why);
    }
    // NaN in the configuration stands for no set threshold. The value in the slot's outcome then
    // answers, or NaN if there is no outcome. source & 1 keeps the index at 0 or 1.
    double threshold(int slot, int source) const override
    {
        const double set = s_.config(slot).threshold[std::size_t(source & 1)];
        if (!std::isnan(set))
            return set;
        const auto o = s_.outcome(slot);
        return o ? o->threshold[std::size_t(source & 1)] : NAN;
    }
    // False means that the slot has no outcome. One that carries an error still returns true, with
    // the message in error.
    bool last(int slot, std::string &lines, std::string &error, std::string &note) const override
    {
        const auto o = s_.outcome(slot);
        if (!o)
            return false;
        lines = serve::decode_lines(*o);
        error = o->error;
        note = o->note;
        return true;
    }

    bool at(int slot, unsigned long long seq, std::string &lines, std::string &error, std::string &note) const override
    {
        const auto o = s_.outcome_of(slot, seq);
        if (!o)
            return false;
        lines = serve::decode_lines(*o);
        error = o->error;
        note = o->note;
        return true;
    }
    std::vector<unsigned long long> search(int slot, const std::string &bytes, std::size_t max) const override
    {
        const auto seqs = s_.search(slot, bytes, max);
        return {seqs.begin(), seqs.end()};
    }

private:
    serve::DecodeService &s_;
};

// One SCPI connection: its engine over its own view of the session. While
// its engine waits for a single acquisition the connection's lines are held;
// the wait ends with the capture, with a stop (a held :STOP or *RST, or
// another front end's Stop), or after `wait` (at least one capture's time
// at the settings) with -240.
class ScpiConnection : public LineHandler {
public:
    // The refusal callback uses engine_, which is constructed after instrument_, so
    // SessionInstrument must not call it while it is being constructed.
    ScpiConnection(serve::ScopeSession &session, std::chrono::milliseconds wait, serve::DecodeService *decoding)
        : instrument_(std::make_shared<SessionInstrument>(session,
                                                          [this](const std::string &why) {
                                                              engine_.status().push({kExecutionError, why});
                                                          })),
          engine_(*instrument_), timer_(session.io()), wait_(wait)
    {
        if (decoding) {
            decoding_ = std::make_unique<ServiceDecoding>(*decoding);
            engine_.decoding = decoding_.get();
        }
        session.add_observer(instrument_);
        // The engine is told either way, but only a suspended line has reply text to send on;
        // otherwise the returned string is dropped.
        instrument_->on_operation_ended([this](bool completed, const std::string &why) {
            // Inside a line of this connection (its own :STOP) nothing waits.
            if (engine_.waiting())
                wait_over(engine_.operation_ended(completed, why));
            else
                engine_.operation_ended(completed, why);
        });
    }
    void on_line(std::string_view line, LineConnection &conn) override
    {
        // Weak, since the connection owns this handler and a stored shared pointer back to it
        // would keep both alive.
        conn_ = conn.weak_from_this();
        conn.send(engine_.execute(line, conn.reply_room()));
        // execute() has returned with the line unfinished. Holding keeps the next lines from
        // entering the engine until wait_over() has sent the rest of this one's reply.
        if (engine_.waiting()) {
            conn.hold();
            start_timer();
        }
    }
    // Only looks ahead: the line ends the wait now and still runs in its turn through on_line
    // after the release.
    void on_held_line(std::string_view line, LineConnection &) override
    {
        if (engine_.waiting() && line_ends_wait(line))
            wait_over(engine_.end_wait({kExecutionError, "a later :STOP or *RST ended the wait"}));
    }
    void on_overlong(LineConnection &) override
    {
        engine_.status().push(
            {kSyntaxError, "line longer than " + std::to_string(LineConnection::kMaxLine) + " bytes, not read"});
    }

private:
    void start_timer()
    {
        // The longer of the two counts: with a wait_ of 10 s and a capture bound of 25 s the limit
        // is 25 s. It is worked out anew for each wait.
        const auto limit = std::max(wait_, instrument_->capture_bound());
        timer_.expires_after(limit);
        // The connection owns this handler: a live connection means a live
        // handler. A wait that ended meanwhile has another number.
        timer_.async_wait([this, weak = conn_, number = ++wait_number_, limit](boost::system::error_code ec) {
            // conn has to be tested before wait_number_ and engine_, which are members of a
            // handler that may be gone. An expiry of wait 1 that arrives during wait 2 finds 1 !=
            // 2 and does nothing.
            const auto conn = weak.lock();
            if (ec || !conn || number != wait_number_ || !engine_.waiting())
                return;
            wait_over(engine_.end_wait(
                {kHardwareError, "the single acquisition did not complete within " +
                                     format_number(double(limit.count()) / 1000) +
                                     " s (no trigger, or the instrument is not connected); it stays armed:"
                                     " :TFORce forces a capture, :STOP ends it"}));
        });
    }
    // A wait ended: the rest of its line's reply goes out, and the held
    // lines follow unless the line waits again.
    void wait_over(const std::string &reply)
    {
        const auto conn = conn_.lock();
        if (!conn)
            return;
        conn->send(reply);
        if (engine_.waiting()) {
            start_timer();
            return;
        }
        // Cancelling cannot recall an expiry already queued on the loop; the new number makes that
        // one stale.
        ++wait_number_;
        timer_.cancel();
        conn->release();
    }

    // Declaration order matters: members are destroyed in reverse, so engine_ goes before the
    // instrument_ and decoding_ it points to.
    std::unique_ptr<ServiceDecoding> decoding_;
    std::shared_ptr<SessionInstrument> instrument_;
    ScpiEngine engine_;
    boost::asio::steady_timer timer_;
    std::chrono::milliseconds wait_;
    std::weak_ptr<LineConnection> conn_;
    std::uint64_t wait_number_ = 0;
};

// A bridge command connection: its engine streams to the waveform port.
class BridgeConnection : public LineHandler, public serve::Observer {
public:
    // A refusal goes to the log here, whereas ScpiConnection queues it as an error in the engine's
    // status.
    BridgeConnection(serve::ScopeSession &session, WaveformListener &waveforms,
                     std::function<void(const std::string &)> log)
        : instrument_(std::make_shared<SessionInstrument>(
              session, [log](const std::string &why) { log("bridge: refused: " + why); })),
          engine_(*instrument_, log), waveforms_(waveforms)
    {}
    void on_line(std::string_view line, LineConnection &conn) override
    {
        const BridgeEngine::Result r = engine_.execute(line);
        conn.send(r.reply);
        if (r.close)
            conn.close_after_send();
    }
    void on_overlong(LineConnection &) override {}
    // The instrument hears of a frame first: whether it completes a SINGLE.
    void on_frame(const std::shared_ptr<const serve::Frame> &frame) override
    {
        instrument_->on_frame(frame);
        if (frame && frame->capture)
            if (auto m = engine_.on_capture(*frame->capture))
                waveforms_.publish(std::make_shared<const std::string>(std::move(*m)));
    }

    // Only this object is registered with the session, so the instrument gets its states through
    // it.
    void on_state(const serve::ScopeState &state) override { instrument_->on_state(state); }

private:
    std::shared_ptr<SessionInstrument> instrument_;
    BridgeEngine engine_;
    WaveformListener &waveforms_;
};

// The handler a listener makes per connection, registered as an observer.
template <typename T>
struct Observed : LineHandler {
    // LineConnection wants sole ownership of its handler, while the session is given its observer
    // as a shared pointer; this wrapper joins the two. on_held_line is not forwarded, which a T
    // that calls hold() would need.
    std::shared_ptr<T> inner;
    void on_line(std::string_view line, LineConnection &c) override { inner->on_line(line, c); }
    void on_overlong(LineConnection &c) override { inner->on_overlong(c); }
};

}  // namespace

bool check_remote_addresses(const RemoteConfig &config, std::string &why)
{
    tcp::endpoint ep;
    if (config.scpi != "off" && !parse_endpoint(config.scpi, ep, why)) {
        why = "--scpi: " + why + " (HOST:PORT or off)";
        return false;
    }
    if (config.bridge != "off") {
        if (!parse_endpoint(config.bridge, ep, why)) {
            why = "--bridge: " + why + " (HOST:PORT or off)";
            return false;
        }
        // The waveform listener takes the bridge's port plus one. Port 0 passes, as the system
        // then picks both.
        if (ep.port() == 65535) {
            why = "--bridge: the waveform port would be 65536";
            return false;
        }
    }
    return true;
}

bool is_loopback_address(const std::string &text)
{
    tcp::endpoint ep;
    std::string why;
    if (!parse_endpoint(text, ep, why))
        return false;
    return ep.address().is_loopback();
}

struct RemoteServers::Impl {
    Impl(serve::ScopeSession &s, RemoteConfig c) : session(s), config(std::move(c)) {}

    serve::ScopeSession &session;
    RemoteConfig config;
    std::unique_ptr<LineListener> scpi, bridge;
    std::unique_ptr<WaveformListener> waveforms;

    std::string token_for(const std::string &address) const
    {
        return is_loopback_address(address) ? std::string{} : config.token;
    }
};

RemoteServers::RemoteServers(serve::ScopeSession &session, RemoteConfig config)
    : impl_(std::make_unique<Impl>(session, std::move(config)))
{}

RemoteServers::~RemoteServers() { stop(); }

// On false, listeners opened earlier in the call stay open until stop() or the destructor. After a
// true return, why may still hold the message of a SCPI address that was given up.
bool RemoteServers::start(std::string &why)
{
    Impl &m = *impl_;
    auto print = [&](const std::string &line) {
        if (m.config.print)
            m.config.print(line);
    };
    auto log = m.config.log ? m.config.log : [](const std::string &) {};
    if (m.config.scpi != "off") {
        tcp::endpoint at;
        if (!parse_endpoint(m.config.scpi, at, why)) {
            why = "--scpi: " + why;
            return false;
        }
        m.scpi = std::make_unique<LineListener>(
            m.session.io(),
            [&m] { return std::make_unique<ScpiConnection>(m.session, m.config.scpi_wait, m.config.decoding); },
            m.token_for(m.config.scpi));
        if (m.scpi->listen(at, why)) {
            print("scpi " + endpoint_text(m.config.scpi, m.scpi->port()));
        } else if (m.config.scpi_default) {
            // With scpi_default set, a failed listen costs only SCPI, and the bridge still gets
            // its turn.
            log(why + "; running without SCPI (choose another address with --scpi)");
            m.scpi.reset();
        } else {
            return false;
        }
    }
    if (m.config.bridge != "off") {
        tcp::endpoint at;
        if (!parse_endpoint(m.config.bridge, at, why)) {
            why = "--bridge: " + why;
            return false;
        }
        const std::string token = m.token_for(m.config.bridge);
        // Has to exist before the bridge listens, because the factory dereferences it for each
        // connection.
        m.waveforms = std::make_unique<WaveformListener>(m.session.io(), token);
        m.bridge = std::make_unique<LineListener>(
            m.session.io(),
            [&m, log] {
                auto inner = std::make_shared<BridgeConnection>(m.session, *m.waveforms, log);
                m.session.add_observer(inner);
                auto h = std::make_unique<Observed<BridgeConnection>>();
                h->inner = std::move(inner);
                return h;
            },
            token);
        // The bridge listens first because its bound port decides the waveform port: 5000 leads to
        // 5001.
        if (!m.bridge->listen(at, why))
            return false;
        // The waveform port is the next one; with port 0 another free one.
        tcp::endpoint wave_at(at.address(), at.port() == 0 ? 0 : static_cast<unsigned short>(m.bridge->port() + 1));
        // 65535 is tested before listening: 65535 + 1 cast to unsigned short is 0, which would
        // bind an arbitrary free port.
        if (at.port() == 65535 || !m.waveforms->listen(wave_at, why)) {
            if (at.port() == 65535)
                why = "--bridge: the waveform port would be 65536";
            return false;
        }
        // Printed after both sockets are bound, so that a configured port 0 shows as the real
        // ports.
        print("bridge " + endpoint_text(m.config.bridge, m.bridge->port()) + " " +
              endpoint_text(m.config.bridge, m.waveforms->port()));
    }
    return true;
}

// Line connections already accepted go on; closing their listeners only ends the acceptance of new
// ones.
void RemoteServers::stop()
{
    if (!impl_)
        return;
    if (impl_->scpi)
        impl_->scpi->close();
    if (impl_->bridge)
        impl_->bridge->close();
    if (impl_->waveforms)
        impl_->waveforms->close();
}

// 0 also stands for a listener that was not created, or was dropped after a failed listen on the
// default address.
unsigned short RemoteServers::scpi_port() const { return impl_->scpi ? impl_->scpi->port() : 0; }
unsigned short RemoteServers::bridge_port() const { return impl_->bridge ? impl_->bridge->port() : 0; }
unsigned short RemoteServers::bridge_waveform_port() const { return impl_->waveforms ? impl_->waveforms->port() : 0; }

}  // namespace qvx::remote
