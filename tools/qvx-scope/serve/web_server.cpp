/*
 * Serves the scope's page and data over HTTP and WebSocket. An accepted socket becomes an
 * HttpConnection if admit() finds room; its requests pass the header checks, the rate limit and
 * check_access(), and promote() grants a lasting slot before route() answers or a WsClient takes
 * over the socket. A WsClient turns JSON commands into session calls, and callbacks bring back the
 * replies. The other way, on_frame() and on_state() encode once and share that string among the
 * clients, whose pump() writes one message at a time. The server holds weak pointers to both kinds
 * of connection; pending asynchronous handlers keep them alive.
 */
#include "web_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>

#include "control.h"
#include "frame_codec.h"
#include "persistence_map.h"
#include "web_assets.h"

namespace qvx::serve {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// A search answers at most this many seqs, newest first (as SCPI's).
constexpr std::size_t kHistorySearchResults = 1000;

// A capture the history holds as a frame (its own settings); null with the
// reason.
std::shared_ptr<const Frame> history_frame(const history::CaptureHistory &h, std::uint64_t seq, std::string &why)
{
    history::StoredCapture stored;
    if (!h.get(seq, stored, why))
        return nullptr;
    auto f = std::make_shared<Frame>();
    f->seq = seq;
    // The stored time is in seconds and the frame's in microseconds, rounded to the nearest: 1.5
    // becomes 1500000. A plain cast would cut towards zero and could land one microsecond low.
    f->capture_time_us = std::int64_t(std::llround(stored.time * 1e6));
    // The frame takes ownership of the restored capture. When nothing comes back, the half-filled
    // frame is discarded and the caller gets null, so a frame from here has a capture in it.
    f->capture.reset(history::restore_capture(stored, why));
    if (!f->capture)
        return nullptr;
    return f;
}

// The record message of a capture the history holds; null with the reason
// (`why` keeps the recent frames' own when the history lacks it too).
std::shared_ptr<const std::string> history_record(const history::CaptureHistory &h, std::uint64_t seq, std::string &why)
{
    // Returning before history_frame() runs is what leaves `why` as the caller filled it.
    if (!h.contains(seq))
        return nullptr;
    const auto f = history_frame(h, seq, why);
    return f ? std::make_shared<const std::string>(encode_record(*f)) : nullptr;
}

// A message id as the page sent it.
std::string id_text(double id)
{
    // 17 significant digits bring any finite double back unchanged, and whole ids stay plain: 7
    // prints as "7". The longest such text is 24 characters, so 32 bytes are enough.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", id);
    return buf;
}

// Why `seq` cannot be selected: not held, with what is.
std::string not_held(const history::CaptureHistory *h, std::uint64_t seq)
{
    if (!h)
        return "the capture history is off (--history-file and --history-ram)";
    std::uint64_t oldest = 0, newest = 0;
    // Reads for example "capture 7 is not held (held: 10 to 42)". range() also tells whether there
    // is anything to name: when it returns false the text says that the history is empty.
    return "capture " + std::to_string(seq) + " is not held" +
           (h->range(oldest, newest) ? " (held: " + std::to_string(oldest) + " to " + std::to_string(newest) + ")"
                                     : " (the history is empty)");
}

// {"type":"history","count":N,"oldest":a,"newest":b,"pinned":p}: what the
// history holds (0s when empty or off).
std::string history_json(const history::CaptureHistory *h)
{
    std::uint64_t oldest = 0, newest = 0;
    std::size_t count = 0, pinned = 0;
    if (h) {
        const history::CaptureHistory::Stats st = h->stats();
        count = st.captures;
        pinned = st.pinned;
        if (!h->range(oldest, newest))
            oldest = newest = 0;
    }
    return "{\"type\":\"history\",\"on\":" + std::string(h ? "true" : "false") + ",\"count\":" + std::to_string(count) +
           ",\"oldest\":" + std::to_string(oldest) + ",\"newest\":" + std::to_string(newest) +
           ",\"pinned\":" + std::to_string(pinned) + "}";
}

// Allows `rate` events per second in bursts of up to twice that.
class RateLimit {
public:
    // Starts with a full bucket, so a new connection may send its burst at once: with a rate of 10
    // it holds 20 tokens and the 21st immediate take() fails.
    explicit RateLimit(double rate) : rate_(rate), tokens_(2 * rate) {}
    bool take()
    {
        const Clock::time_point now = Clock::now();
        // Refills by the time passed, capped at two seconds' worth. With a rate of 10, an empty
        // bucket holds 2.5 tokens after 0.25 s: two calls pass and the third is refused with 0.5
        // left. The fraction is kept, and last_ moves on even when the call is refused, so no time
        // is counted twice.
        tokens_ = std::min(2 * rate_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
        last_ = now;
        if (tokens_ < 1)
            return false;
        tokens_ -= 1;
        return true;
    }

private:
    double rate_, tokens_;
    Clock::time_point last_ = Clock::now();
};

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response make_response(const Request &req, http::status status, std::string type, std::string body)
{
    // The reply carries the request's HTTP version. keep_alive() below depends on it, because
    // HTTP/1.0 and 1.1 have opposite defaults for staying open.
    Response res{status, req.version()};
    res.set(http::field::server, "qvx-scope");
    res.set(http::field::content_type, type);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    // The page loads only its own files and talks only to this server.
    res.set("Content-Security-Policy",
            "default-src 'self'; img-src 'self' data: blob:; connect-src 'self' ws: wss:; frame-ancestors 'none'");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Sets the Content-Length from the body, so it has to come after the body is in place.
    res.prepare_payload();
    return res;
}

Response text_response(const Request &req, http::status status, const std::string &text)
{
    return make_response(req, status, "text/plain; charset=utf-8", text + "\n");
}

}  // namespace

// One WebSocket client: control messages in, states, replies, records and
// frames out. One write in flight; replies and the records it asked for wait
// in a short queue, states and frames each in a slot that the newest one
// overwrites (a storm of changes then costs a slow page nothing but the
// states it had no time for).
class WsClient : public std::enable_shared_from_this<WsClient> {
public:
    static constexpr int kSendBuffer = 64 * 1024;  // about eight frames

    // ws_ is declared before both timers and is therefore initialised first; their constructors
    // take its executor. Moving the timers above ws_ in the class would read an object that does
    // not exist yet.
    WsClient(tcp::socket socket, std::shared_ptr<WebServer> server)
        : ws_(std::move(socket)), server_(std::move(server)), stall_(ws_.get_executor()),
          rate_(server_->limits().messages_per_second), record_rate_(server_->limits().records_per_second),
          persist_timer_(ws_.get_executor())
    {
        beast::error_code ec;
        // A peer that has already gone gives an error here instead of an exception, and peer_ is
        // then the default address 0.0.0.0.
        peer_ = beast::get_lowest_layer(ws_).socket().remote_endpoint(ec).address();
    }
    // Returns the slot that admit_websocket() counted. Doing it here covers a failed upgrade as
    // well as a closed connection, and the slot stays taken until the last pending handler has let
    // go of the client.
    ~WsClient() { server_->release_websocket(); }

    const asio::ip::address &peer() const { return peer_; }

    void start(Request req)
    {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type &res) { res.set(http::field::server, "qvx-scope"); }));
        ws_.read_message_max(server_->limits().max_message_bytes);
        ws_.auto_fragment(false);  // one frame per message
        // A short kernel queue: a slow client then gets the newest frame
        // from the slot instead of old ones from the socket buffer.
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().set_option(asio::socket_base::send_buffer_size(kSendBuffer), ec);
        // On a failed upgrade the handler just returns; its reference was the last one, so the
        // client is destroyed. The client joins the server only after the handshake, so no
        // broadcast reaches a stream that is not open yet. The hello is queued before the first
        // read, which puts it ahead of any reply, and the last frame gives the page something to
        // draw before the next capture.
        ws_.async_accept(req, [self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            self->server_->join(self);
            self->send_text(std::make_shared<const std::string>(hello_json(self->server_->session().state())));
            self->send_text(std::make_shared<const std::string>(history_json(self->server_->session().history())));
            if (const auto &f = self->server_->last_frame_message())
                self->send_frame(f);
            self->read();
        });
    }

    void send_text(std::shared_ptr<const std::string> message) { queue(std::move(message), false); }

    // A binary message that this client asked for (a record): queued, so
    // that no reply is lost to a newer one.
    void send_binary(std::shared_ptr<const std::string> message) { queue(std::move(message), true); }

    void send_frame(std::shared_ptr<const std::string> message)
    {
        if (closed_)
            return;
        // Every frame counts in the persistence map, sent or replaced.
        if (persistence_)
            persistence_map_.fold(*message);
        if (selected_)
            return;  // the page shows a capture of the history, not the live ones
        // Replaces a frame that is still waiting: if 101 is being written while 102 and 103
        // arrive, the client gets 101 and then 103.
        frame_ = std::move(message);
        pump();
    }

    // The session's state: only the newest waits.
    void send_state(std::shared_ptr<const std::string> message)
    {
        if (closed_)
            return;
        state_ = std::move(message);
        pump();
    }

private:
    struct Outgoing {
        std::shared_ptr<const std::string> message;
        bool binary = false;
    };

    void queue(std::shared_ptr<const std::string> message, bool binary)
    {
        if (closed_)
            return;
        // Text and binary messages share this limit. The message being written has already left
        // the queue and is not counted.
        if (queued_.size() >= server_->limits().max_queued_texts) {
            drop();  // it reads nothing: let it go instead of queueing more
            return;
        }
        queued_.push_back({std::move(message), binary});
        pump();
    }

    void read()
    {
        // One read is pending at a time, and the next starts only after handle() has returned, so
        // messages are taken in the order they came. The captured self keeps the client alive
        // between messages.
        ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                self->closed_ = true;
                self->stall_.cancel();
                // May be the second call for this client, since drop() leaves too and then ends
                // the pending read by closing the socket. Erasing a missing key does nothing, so
                // the order of the two does not matter.
                self->server_->leave(self.get());
                return;
            }
            if (!self->ws_.got_text()) {
                self->reply({}, false, "binary messages are not accepted; send JSON text");
            } else {
                const std::string text = beast::buffers_to_string(self->in_.data());
                self->handle(text);
            }
            // Without this the next message would be appended to the one just handled and both
            // would be parsed as one text.
            self->in_.consume(self->in_.size());
            self->read();
        });
    }

    void reply(const std::optional<double> &id, bool ok, const std::string &reason)
    {
        send_text(std::make_shared<const std::string>(reply_json(id, ok, reason)));
    }

    void handle(const std::string &text)
    {
        // Parsed before the rate check because the action decides which budget pays. Text that
        // does not parse as a command, decode messages included, is charged to the general one.
        auto parsed = parse_command(text);
        // Records have their own budget: a zoom view that follows every
        // frame must not crowd out the user's controls.
        const auto *asked = std::get_if<Command>(&parsed);
        if (!(asked && asked->action == Action::Record ? record_rate_ : rate_).take()) {
            // One notice per second: the replies must not flood the queue.
            const Clock::time_point now = Clock::now();
            if (now - last_notice_ >= std::chrono::seconds(1)) {
                last_notice_ = now;
                reply({}, false, "too many messages; slow down (this and later ones are dropped)");
            }
            return;
        }
        // parse_command() does not produce decode messages, so they arrive here as errors.
        // handle_decode() claims them and sends its own reply; for other text it returns false and
        // the parser's reason goes back to the page.
        if (auto *err = std::get_if<CommandError>(&parsed)) {
            if (handle_decode(text))
                return;
            reply(err->id, false, err->reason);
            return;
        }
        const Command cmd = std::get<Command>(parsed);
        ScopeSession &s = server_->session();
        // Counts the requests whose tickets still exist. Checking before the ticket is made means
        // that a refused request never adds to the count.
        if (*waiting_ >= limits::kMaxRequestsPerClient) {
            reply(cmd.id, false,
                  std::to_string(waiting_->load()) +
                      " requests of this page are still waiting for the instrument; this one is dropped");
            return;
        }
        // Counts as waiting until the session has answered or dropped it
        // (a command that does not reach the session drops it at once),
        // on whichever thread that happens.
        auto ticket = std::make_shared<Waiting>(waiting_);
        // Holds the client weakly: a request still open at the instrument does not keep a closed
        // connection, and its WebSocket slot, alive. The reply is then simply not sent.
        Done done = [weak = weak_from_this(), id = cmd.id, ticket](const Result &r) {
            if (auto self = weak.lock())
                self->reply(id, r.ok, r.reason);
        };
        // Each request should get one answer. Cases that pass `done` on are answered by the
        // session; the others reply here, or send a data message that carries the request's id,
        // and let `done` go unused.
        switch (cmd.action) {
        case Action::Set: {
            // The values are copied into the lambda because cmd ends with this call, while the
            // session may apply the change later. It edits the settings the session hands it, not
            // a copy taken now, so changes made in between are kept.
            auto apply = cmd.apply;
            const std::uint32_t ch = cmd.channel;
            const double v = cmd.value;
            s.change([apply, ch, v](qvx_settings &st) { apply(st, ch, v); }, std::move(done));
            break;
        }
        case Action::Run: s.run(std::move(done)); break;
        case Action::Stop: s.stop(std::move(done)); break;
        case Action::Single: s.single(std::move(done)); break;
        case Action::Force: s.force(std::move(done)); break;
        case Action::Autoset: s.autoset(std::move(done)); break;
        case Action::Device: s.select_device(cmd.index, std::move(done)); break;
        case Action::Spectrum: {
            // The selected capture's spectrum while one is selected.
            std::string why;
            // history_frame() gives the capture with the settings it was taken with, so the
            // spectrum matches the trace the page shows and not the instrument's present settings.
            const auto frame = selected_ && s.history() ? history_frame(*s.history(), selected_, why) : s.last_frame();
            if (!frame && selected_) {
                reply(cmd.id, false, why);
                break;
            }
            if (!frame)
                reply(cmd.id, false, "no capture yet");
            else
                send_text(std::make_shared<const std::string>(spectrum_json(*frame, cmd.channel, cmd.window, cmd.id)));
            break;
        }
        case Action::Analysis: {
            // Starts from the current analysis and overwrites only the fields the message carried,
            // so a page can change one of them without knowing the rest.
            AnalysisSettings a = s.state().analysis;
            const AnalysisChange &c = cmd.analysis;
            if (c.acquire_type)
                a.acquire_type = *c.acquire_type;
            if (c.acquire_count)
                a.acquire_count = *c.acquire_count;
            if (c.window)
                a.window = *c.window;
            if (c.math) {
                // A negative value switches math off but leaves the operation as it was: 2 turns
                // it on with operation 2, and a later -1 turns it off with math_op still 2.
                a.math_on = *c.math >= 0;
                if (*c.math >= 0)
                    a.math_op = *c.math;
            }
            s.set_analysis(a, std::move(done));
            break;
        }
        case Action::Statistics: send_text(std::make_shared<const std::string>(statistics_json(s, cmd.id))); break;
        case Action::StatisticsReset:
            s.reset_statistics();
            reply(cmd.id, true, {});
            break;
        case Action::SetupSave: {
            const ScopeState st = s.state();
            const qvx_setup setup = setup_of(st.settings, st.analysis, st.probe[0], st.probe[1]);
            const bool ok = qvx_setup_save(cmd.index, &setup) == QVX_OK;
            // The error detail is fetched straight after the failed call, before another library
            // call could replace it.
            reply(cmd.id, ok, ok ? std::string() : qvx_last_error_detail());
            break;
        }
        case Action::SetupRecall: {
            qvx_setup setup{};
            if (qvx_setup_recall(cmd.index, &setup) != QVX_OK) {
                reply(cmd.id, false, qvx_last_error_detail());
                break;
            }
            // Probes and analysis go first and pass no callback; the settings change comes last
            // and carries `done`. One request thus gets one reply, and that reply is the outcome
            // of the settings change.
            for (int ch = 0; ch < QVX_CHANNELS; ++ch)
                s.set_probe(ch, setup.probe[ch]);
            s.set_analysis(analysis_of(setup, s.state().analysis), {});
            s.change([settings = setup.settings](qvx_settings &st) { st = settings; }, std::move(done));
            break;
        }
        case Action::ReferenceSave: {
            std::string why;
            const bool ok = s.save_reference(int(cmd.index), int(cmd.channel), why);
            reply(cmd.id, ok, why);
            break;
        }
        case Action::ReferenceShow: {
            AnalysisSettings a = s.state().analysis;
            // Set on a copy of the whole analysis, because set_analysis() takes all of it; the
            // other reference and the math settings go back unchanged.
            a.reference_on[cmd.index] = cmd.value != 0;
            s.set_analysis(a, std::move(done));
            break;
        }
        case Action::Reference:
            send_text(std::make_shared<const std::string>(reference_json(s, int(cmd.index), kColumns, cmd.id)));
            break;
        case Action::Persistence:
            persistence_ = cmd.value != 0;
            // Emptied on switching on as well as off, so a map covers only frames that arrived
            // after the latest switch.
            persistence_map_ = PersistenceMap{};
            reply(cmd.id, true, {});
            break;
        case Action::Record: {
            std::string why;
            // The recent frames are asked first, and the history only when they have no match. A
            // request without a seq is for the recent frames alone and never reaches the history.
            auto record = server_->recent().record(cmd.seq, why);
            // Older frames come from the capture history, with their own settings.
            if (!record && cmd.seq && s.history())
                record = history_record(*s.history(), *cmd.seq, why);
            if (record)
                send_binary(std::move(record));
            else
                reply(cmd.id, false, why);
            break;
        }
        case Action::HistorySelect:
            if (cmd.seq && !(s.history() && s.history()->contains(*cmd.seq))) {
                reply(cmd.id, false, not_held(s.history(), *cmd.seq));
                break;
            }
            reply(cmd.id, true, {});
            // Must be cleared before the send_frame() below, which discards its message while a
            // capture is selected; otherwise the page would go back to live with no picture until
            // the next capture.
            selected_ = 0;
            if (cmd.seq) {
                // The selected capture as a frame of its own: the page paints it
                // like a live one (screen, measurements, cursors), and no live
                // frame follows until the page goes back to live.
                std::string why;
                if (const auto f = history_frame(*s.history(), *cmd.seq, why)) {
                    // Put straight into the slot instead of through send_frame(), which would fold
                    // the old capture into the persistence map of the live ones. It also replaces
                    // a live frame that was still waiting.
                    frame_ = std::make_shared<const std::string>(encode_frame(*f));
                    pump();
                }
                selected_ = *cmd.seq;
            } else if (const auto &f = server_->last_frame_message()) {
                send_frame(f);
            }
            break;
        case Action::HistoryPin: {
            std::string why;
            // Looked up first so that an unknown capture is answered with the range that is held;
            // pin() supplies `why` only for captures that exist. A value other than 0 pins, 0
            // unpins.
            if (!s.history() || !s.history()->contains(*cmd.seq))
                reply(cmd.id, false, not_held(s.history(), *cmd.seq));
            else if (!s.history()->pin(*cmd.seq, cmd.value != 0, why))
                reply(cmd.id, false, why);
            else
                reply(cmd.id, true, {});
            break;
        }
        case Action::HistorySearch: {
            if (!s.history()) {
                reply(cmd.id, false, "the capture history is off (--history-file and --history-ram)");
                break;
            }
            // The page's values are at the probe tip; the summaries hold the channel's volts.
            const char *unit = qvx_measurement_unit(cmd.measurement);
            // With a probe factor of 10, a limit of 5 V at the tip is compared as 5 / 10 = 0.5 V
            // with the stored summaries. Measurements in other units, or with none, use a factor
            // of 1.
            const double k = unit && std::string_view(unit) == "V" ? s.probe(int(cmd.channel)) : 1.0;
            const auto seqs = s.history()->search(
                history::measurement_predicate(cmd.measurement, int(cmd.channel), cmd.above, cmd.value / k),
                kHistorySearchResults);
            // The id is left out when the request had none. A result looks like
            // {"type":"history_search","id":3,"seqs":[9,4]}, and no match gives an empty list, not
            // an error.
            std::string j = "{\"type\":\"history_search\"" + (cmd.id ? ",\"id\":" + id_text(*cmd.id) : std::string()) +
                            ",\"seqs\":[";
            for (std::size_t i = 0; i < seqs.size(); ++i)
                j += (i ? "," : "") + std::to_string(seqs[i]);
            send_text(std::make_shared<const std::string>(j + "]}"));
            break;
        }
        }
    }

    // The history capture this page shows (0: live).
    std::uint64_t selected_ = 0;

    // {"type":"decode","slot":1,"decoder":"uart","channels":"rx=1",
    //  "options":"baudrate=9600;parity=none","stack":"","stack_options":"",
    //  "threshold1":1.5,"threshold2":null}: a decoder slot's whole setup
    // (channels by capture channel 1 or 2; options KEY=VALUE separated by
    // ';'). False when the message is not one of these.
    bool handle_decode(const std::string &text)
    {
        // From the type check on, the return value is true even when the message is refused,
        // because a reply has been sent; false would make handle() send a second one.
        std::string why;
        const auto o = parse_flat_json(text, why);
        if (!o)
            return false;
        const auto type = o->find("type");
        if (type == o->end() || type->second != JsonValue(std::string("decode")))
            return false;
        std::optional<double> id;
        // An id that is not a number is treated as missing, and the reply then goes out without
        // one.
        if (auto i = o->find("id"); i != o->end() && std::holds_alternative<double>(i->second))
            id = std::get<double>(i->second);
        DecodeService *decoding = server_->decoding();
        if (!decoding) {
            reply(id, false, "protocol decoding is not available");
            return true;
        }
        // A key that is missing and one whose value is not a string both read as an empty string,
        // so the optional parts of a setup can be left out.
        auto text_of = [&](const char *key) -> std::string {
            const auto it = o->find(key);
            return it != o->end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second)
                                                                                     : std::string();
        };
        // Splits "baudrate=9600;parity=none" at index 13 into two pairs; the second has no ';'
        // after it, so end becomes 25, start 26, and the loop stops. Only the first '=' separates,
        // so "a=b=c" gives "a" and "b=c". Items without '=' or with nothing before it are skipped.
        auto pairs = [](const std::string &list) {
            std::vector<std::pair<std::string, std::string>> out;
            for (std::size_t start = 0; start < list.size();) {
                std::size_t end = list.find(';', start);
                if (end == std::string::npos)
                    end = list.size();
                const std::string item = list.substr(start, end - start);
                if (const std::size_t eq = item.find('='); eq != std::string::npos && eq > 0)
                    out.emplace_back(item.substr(0, eq), item.substr(eq + 1));
                start = end + 1;
            }
            return out;
        };
        const auto slot = o->find("slot");
        if (slot == o->end() || !std::holds_alternative<double>(slot->second)) {
            reply(id, false, "a decode message needs its slot (1 or 2)");
            return true;
        }
        DecodeConfig c;
        c.decoder = text_of("decoder");
        c.stack = text_of("stack");
        c.options = pairs(text_of("options"));
        c.stack_options = pairs(text_of("stack_options"));
        for (const auto &[channel, source] : pairs(text_of("channels"))) {
            if (source != "1" && source != "2") {
                reply(id, false, "decoder channel " + channel + " must read channel 1 or 2, not \"" + source + "\"");
                return true;
            }
            // The page counts channels from 1 and the decoder configuration from 0: '1' - '1' is 0
            // and '2' - '1' is 1. The check above has limited the text to those two.
            c.channels.emplace_back(channel, source[0] - '1');
        }
        // A threshold of null, or none at all, leaves the entry as DecodeConfig made it.
        for (int ch = 0; ch < 2; ++ch)
            if (auto t = o->find(ch ? "threshold2" : "threshold1");
                t != o->end() && std::holds_alternative<double>(t->second))
                c.threshold[std::size_t(ch)] = std::get<double>(t->second);
        const double n = std::get<double>(slot->second);
        // Compared as a double, before the conversion to int, so 1.5 is refused instead of
        // becoming slot 1. The && keeps configure() from running for a bad slot; slot 2 is passed
        // on as index 1.
        const bool ok = (n == 1 || n == 2) && decoding->configure(int(n) - 1, std::move(c), why);
        reply(id, ok, ok ? std::string() : (n == 1 || n == 2) ? why : "the slot must be 1 or 2");
        return true;
    }

    // Picks the next message and starts its write. Whatever adds a message calls this, and so does
    // the end of a write, so nothing waits while the socket is idle. Replies and records go first,
    // then the state, then a persistence map that is due, and last the newest frame. A map ranks
    // above frames because steady frames would otherwise hold it back.
    void pump()
    {
        if (writing_ || closed_)
            return;
        std::shared_ptr<const std::string> msg;
        bool text = true;
        if (!queued_.empty()) {
            msg = std::move(queued_.front().message);
            text = !queued_.front().binary;
            queued_.pop_front();
        } else if (state_) {
            msg = std::move(state_);
        } else if (persistence_ && persistence_map_.folded() > 0 &&
                   Clock::now() - persisted_at_ >= kPersistenceInterval) {
            msg = std::make_shared<const std::string>(persistence_map_.take());
            persisted_at_ = Clock::now();
            text = false;
        } else if (frame_) {
            msg = std::move(frame_);
            text = false;
            if (persistence_ && persistence_map_.folded() > 0) {
                // What is folded goes out once the interval has passed.
                persist_timer_.expires_at(persisted_at_ + kPersistenceInterval);
                persist_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
                    if (auto self = weak.lock(); self && !ec)
                        self->pump();
                });
            }
        } else {
            return;
        }
        // Set before the write starts because the stream allows only one write at a time; the
        // completion handler clears it.
        writing_ = true;
        // The stream remembers this setting from message to message, so it is given anew for each
        // one; otherwise a state after a frame would go out as binary.
        ws_.text(text);
        // The deadline is for this one message and not for the connection: a client that takes
        // each message in time can stay as long as it likes. The weak pointer keeps the timer from
        // holding a closed client.
        stall_.expires_after(std::chrono::milliseconds(server_->limits().stall_ms));
        stall_.async_wait([weak = weak_from_this()](beast::error_code ec) {
            if (auto self = weak.lock(); self && !ec)
                self->drop();
        });
        // The handler holds msg because the stream reads its bytes until the write is done, while
        // the slot it came from may already hold something newer. Clients share the string, so it
        // must not be changed.
        ws_.async_write(asio::buffer(*msg), [self = shared_from_this(), msg](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            self->stall_.cancel();
            if (ec) {
                self->drop();
                return;
            }
            self->pump();
        });
    }

    // Ends the connection at once (no close handshake: the peer is not reading).
    void drop()
    {
        if (closed_)
            return;
        // Set first, so that whatever still arrives is ignored and a second drop() returns at
        // once. The message being written is not touched: its handler owns it. Closing the socket
        // makes the pending read and write fail, and their handlers then release the client.
        closed_ = true;
        queued_.clear();
        frame_.reset();
        state_.reset();
        persist_timer_.cancel();
        server_->leave(this);
        beast::error_code ec;
        beast::get_lowest_layer(ws_).socket().close(ec);
    }

    websocket::stream<beast::tcp_stream> ws_;
    std::shared_ptr<WebServer> server_;
    asio::steady_timer stall_;
    RateLimit rate_, record_rate_;
    beast::flat_buffer in_;
    std::deque<Outgoing> queued_;
    // Null means that nothing waits. pump() moves the pointer out, which empties the slot for the
    // next message.
    std::shared_ptr<const std::string> frame_, state_;
    asio::ip::address peer_;
    // Persistence: a map of every frame since the last one sent, at most
    // about 30 a second (a map is 256 kB).
    static constexpr auto kPersistenceInterval = std::chrono::milliseconds(33);
    bool persistence_ = false;
    PersistenceMap persistence_map_;
    // Starts at the clock's epoch, so the first map does not wait for an interval to pass.
    Clock::time_point persisted_at_{};
    asio::steady_timer persist_timer_;
    Clock::time_point last_notice_{};
    // Requests sent to the session and not answered.
    struct Waiting {
        explicit Waiting(std::shared_ptr<std::atomic<std::size_t>> c) : count(std::move(c)) { ++*count; }
        ~Waiting() { --*count; }
        Waiting(const Waiting &) = delete;
        Waiting &operator=(const Waiting &) = delete;
        // Shared with the client, not a pointer into it: a ticket may outlive the client in the
        // session and still has to count down.
        std::shared_ptr<std::atomic<std::size_t>> count;
    };
    // Atomic because a ticket may be destroyed on another thread than the one that checks the
    // limit.
    std::shared_ptr<std::atomic<std::size_t>> waiting_ = std::make_shared<std::atomic<std::size_t>>(0);
    bool writing_ = false;
    bool closed_ = false;
};

// One HTTP connection: requests in turn, or the upgrade to a WsClient. Until
// a request has passed the access rules it holds a pre-authentication slot
// and has the handshake deadline for that request; then a keep-alive slot.
class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(tcp::socket socket, std::shared_ptr<WebServer> server)
        : stream_(std::move(socket)), server_(std::move(server)), rate_(server_->limits().messages_per_second)
    {
        beast::error_code ec;
        peer_ = stream_.socket().remote_endpoint(ec).address();
    }

    void read()
    {
        // A parser handles a single message, so each request gets a new one, with its limits set
        // again. buffer_ is kept, as it may already hold the start of the next request.
        parser_.emplace();
        parser_->header_limit(std::uint32_t(server_->limits().max_request_bytes));
        parser_->body_limit(server_->limits().max_request_bytes);
        const Limits &l = server_->limits();
        // The whole request must arrive within this time. Until the first request has been
        // accepted the handshake limit applies, afterwards the one for idle connections.
        stream_.expires_after(std::chrono::milliseconds(authenticated_ ? l.idle_ms : l.handshake_ms));
        busy_ = false;
        // longest_waiting() compares this time, and busy_ keeps a connection that is answering out
        // of the choice. Both are set anew for each request, so a connection in regular use counts
        // as recent.
        waiting_since_ = Clock::now();
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->busy_ = true;
            self->on_read(ec);
        });
    }

    using Limits = WebServer::Limits;
    bool open() const { return !closed_; }
    bool authenticated() const { return authenticated_; }
    // Waiting for a request (not answering one), and since when.
    bool waiting() const { return open() && !busy_; }
    Clock::time_point waiting_since() const { return waiting_since_; }
    const asio::ip::address &peer() const { return peer_; }
    // Gives the slot up at once: the read under way ends.
    void evict()
    {
        // Set at once, so that admit() and promote() stop counting the connection even though its
        // read handler has yet to run. That handler sees operation_aborted and closes without an
        // answer.
        closed_ = true;
        beast::error_code ec;
        stream_.socket().close(ec);
    }

private:
    void on_read(beast::error_code ec)
    {
        // The peer closed between requests, ran out of time or was evicted: there is no request to
        // answer.
        if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::operation_aborted)
            return close();
        if (ec) {
            // Parsing failed, so there is no usable request to build the answer from; an empty
            // HTTP/1.1 one takes its place. Keep-alive is off because the end of the broken
            // request, and so the start of the next, is unknown.
            Request bad;
            bad.version(11);
            bad.keep_alive(false);
            const bool too_big =
                ec == http::error::header_limit || ec == http::error::body_limit || ec == http::error::buffer_overflow;
            return send(
                text_response(bad, too_big ? http::status::request_header_fields_too_large : http::status::bad_request,
                              too_big ? "request too large" : "malformed request: " + ec.message()));
        }
        Request req = parser_->release();
        // Two Host headers, or two Origin headers, could name this server in
        // one and another site in the other: refused, whichever comes first.
        if (req.count(http::field::host) > 1)
            return send(text_response(req, http::status::bad_request, "more than one Host header"));
        if (req.count(http::field::origin) > 1)
            return send(text_response(req, http::status::forbidden, "more than one Origin header"));
        // Taken before the access check, so requests that are then refused use up the budget too.
        if (!rate_.take())
            return send(text_response(req, http::status::too_many_requests, "too many requests; slow down"));
        const auto origin = req.find(http::field::origin);
        RequestView view;
        view.target = std::string_view(req.target().data(), req.target().size());
        const auto host = req[http::field::host];
        view.host = std::string_view(host.data(), host.size());
        if (origin != req.end())
            view.origin = std::string_view(origin->value().data(), origin->value().size());
        const auto auth = req[http::field::authorization];
        view.authorization = std::string_view(auth.data(), auth.size());
        view.upgrade = websocket::is_upgrade(req);
        // Status 0 means that the request may go on; any other value is the HTTP status of the
        // refusal. The check runs for every request, also on a connection that has already passed
        // once.
        const Verdict v = check_access(server_->access(), view);
        if (v.status)
            return send(text_response(req, http::status(v.status), v.reason));
        // Only the first accepted request needs a lasting slot. If none can be freed the
        // connection is told to end, so it does not go on holding its pre-authentication slot.
        if (!authenticated_) {
            if (!server_->promote(this)) {
                Response busy =
                    text_response(req, http::status::service_unavailable, "every connection is in use; try again");
                busy.keep_alive(false);
                return send(std::move(busy));
            }
            authenticated_ = true;
        }
        if (req.method() != http::verb::get)
            return send(text_response(req, http::status::method_not_allowed, "only GET is served"));
        const std::string_view path = target_path(view.target);
        if (view.upgrade) {
            if (path != "/ws")
                return send(text_response(req, http::status::not_found, "WebSocket only on /ws"));
            // The last check before the client is made, because from here only ~WsClient() returns
            // the slot. A new way out between this call and make_shared would keep the slot taken
            // for good.
            if (!server_->admit_websocket()) {
                Response busy = text_response(req, http::status::service_unavailable,
                                              "all " + std::to_string(server_->limits().websockets) +
                                                  " WebSocket clients are connected; close a page");
                busy.keep_alive(false);
                return send(std::move(busy));
            }
            // admit() removes closed entries from its list, so the connection no longer counts as
            // HTTP; the WsClient is counted through clients_ instead.
            closed_ = true;  // the WebSocket client takes over the socket
            stream_.expires_never();
            // start() calls shared_from_this(), so it can only follow make_shared and cannot be
            // part of the constructor. No read is started here again, so this connection ends when
            // its handler returns.
            std::make_shared<WsClient>(stream_.release_socket(), server_)->start(std::move(req));
            return;
        }
        send(route(req, path, view.target));
    }

    // The first match answers: the two API paths, embedded files, pages, downloads. An added page
    // or download therefore cannot replace an embedded file of the same path.
    Response route(const Request &req, std::string_view path, std::string_view target)
    {
        if (path == "/api/state")
            return make_response(req, http::status::ok, "application/json", state_json(server_->session().state()));
        if (path == "/api/decoders") {
            DecodeService *decoding = server_->decoding();
            const std::string list = decoding ? decoding->decoders_json() : std::string();
            // 202 while the list is made (a page asks again; a browser
            // logs no error for it).
            if (list.empty())
                return decoding ? text_response(req, http::status::accepted,
                                                "the decoders are being listed; ask again in a moment")
                                : text_response(req, http::status::service_unavailable,
                                                "protocol decoding is not available");
            return make_response(req, http::status::ok, "application/json", list);
        }
        if (const Asset *a = find_asset(path == "/" ? "/index.html" : path))
            return make_response(req, http::status::ok, a->type,
                                 std::string(reinterpret_cast<const char *>(a->data), a->size));
        if (const auto page = server_->pages().find(std::string(path)); page != server_->pages().end()) {
            const auto host = req[http::field::host];
            // The maker gets the Host header as the browser sent it. A status other than 200 turns
            // the body into a plain text error.
            Download d = page->second(std::string_view(host.data(), host.size()));
            if (d.status != 200)
                return text_response(req, http::status(d.status), d.body);
            return make_response(req, http::status::ok, d.content_type, std::move(d.body));
        }
        const auto &downloads = server_->downloads();
        if (const auto it = downloads.find(std::string(path)); it != downloads.end()) {
            // ?seq=N: a capture of the history (the page's selection).
            std::shared_ptr<const Frame> frame;
            if (const auto q = query_param(target, "seq")) {
                std::uint64_t seq = 0;
                const auto [end, ec] = std::from_chars(q->data(), q->data() + q->size(), seq);
                // The whole value must be a number: "12x" stops at the x, "-1" is no unsigned
                // number, and one too large for 64 bits sets ec. 0 parses but is refused, since
                // sequence numbers start at 1.
                if (ec != std::errc() || end != q->data() + q->size() || seq == 0)
                    return text_response(req, http::status::bad_request,
                                         "seq must be a capture's sequence number (1, 2, ...)");
                const history::CaptureHistory *h = server_->session().history();
                std::string why;
                // `why` is still empty when the history is off or lacks the capture, and
                // not_held() then explains. It has text when the capture is held but could not be
                // restored, and that reason is passed on.
                if (!h || !h->contains(seq) || !(frame = history_frame(*h, seq, why)))
                    return text_response(req, http::status::not_found, why.empty() ? not_held(h, seq) : why);
            } else {
                frame = server_->session().last_frame();
            }
            if (!frame)
                return text_response(req, http::status::service_unavailable, "no capture yet");
            Download d = it->second(*frame);
            if (d.status != 200)
                return text_response(req, http::status(d.status), d.body);
            return make_response(req, http::status::ok, d.content_type, std::move(d.body));
        }
        // Known download names for which no maker has been added: 503 tells the page that the path
        // is right, where 404 would say that it does not exist.
        if (path == "/api/capture.csv" || path == "/api/capture.sr" || path == "/api/screen.png" ||
            path == "/api/report.pdf")
            return text_response(req, http::status::service_unavailable, "this download is not available yet");
        return text_response(req, http::status::not_found, "no such page");
    }

    void send(Response res)
    {
        // The response has to outlive this function, as the write works on it by reference; the
        // handler's copy of the pointer keeps it until the write ends. The next read starts only
        // then, so requests are answered one after another.
        auto msg = std::make_shared<Response>(std::move(res));
        const bool keep = msg->keep_alive();
        http::async_write(stream_, *msg, [self = shared_from_this(), msg, keep](beast::error_code ec, std::size_t) {
            if (ec || !keep)
                return self->close();
            self->read();
        });
    }

    void close()
    {
        closed_ = true;
        beast::error_code ec;
        // Ends only the sending side, after what was written. The socket itself closes when the
        // last handler releases the connection.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    }

    beast::tcp_stream stream_;
    std::shared_ptr<WebServer> server_;
    RateLimit rate_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    asio::ip::address peer_;
    Clock::time_point waiting_since_ = Clock::now();
    bool authenticated_ = false, busy_ = false, closed_ = false;
};

// The acceptor runs on the session's own io context, and accept() asks for new sockets on the same
// one.
WebServer::WebServer(ScopeSession &session, AccessConfig access, Limits limits)
    : session_(session), access_(std::move(access)), limits_(limits), acceptor_(session.io())
{}

bool WebServer::listen(const tcp::endpoint &endpoint, std::string &why)
{
    // Each step runs only if those before it succeeded, so `why` names the first failure. accept()
    // uses shared_from_this(), so the server must already be owned by a shared_ptr when this is
    // called.
    beast::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec)
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        acceptor_.bind(endpoint, ec);
    if (!ec)
        acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        why = ec.message();
        return false;
    }
    accept();
    return true;
}

std::uint16_t WebServer::port() const
{
    beast::error_code ec;
    // After listening on port 0 this is the port the system picked. When the acceptor is not open
    // the call fails and the result is 0.
    return acceptor_.local_endpoint(ec).port();
}

// A second maker for the same path replaces the first.
void WebServer::add_download(const std::string &path, DownloadMaker maker) { downloads_[path] = std::move(maker); }

void WebServer::accept()
{
    // Each accept starts the next one, so the loop goes on after a failed accept or a refused
    // connection and ends only when the acceptor is cancelled or closed. The handler holds the
    // server alive while it listens.
    acceptor_.async_accept(session_.io(), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted)
            return;
        if (!ec) {
            // Frames go out as they are made: with Nagle's algorithm a
            // frame waits for the ACK of the one before, and once the page
            // has sent requests its ACKs are delayed (up to 40 ms), which
            // held the page to about 25 frames a second.
            beast::error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            auto conn = std::make_shared<HttpConnection>(std::move(socket), self);
            if (self->admit(conn))
                conn->read();
            else
                conn->evict();  // no slot
        }
        self->accept();
    });
}

namespace {

bool loopback_peer(const asio::ip::address &a)
{
    if (a.is_v6() && a.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
    return a.is_loopback();
}

// Of the connections that `pick` accepts, the one waiting longest for its
// request (null when none waits).
template <typename Pick>
std::shared_ptr<HttpConnection> longest_waiting(const std::vector<std::weak_ptr<HttpConnection>> &all, Pick pick)
{
    // Connections that are answering a request are passed over, so an eviction never cuts off a
    // reply. Entries whose connection is gone are skipped as well.
    std::shared_ptr<HttpConnection> out;
    for (const auto &w : all)
        if (auto c = w.lock(); c && c->waiting() && pick(*c) && (!out || c->waiting_since() < out->waiting_since()))
            out = std::move(c);
    return out;
}

}  // namespace

bool WebServer::admit(const std::shared_ptr<HttpConnection> &conn)
{
    // Cleared first, so that the counts below start from open connections and the list does not
    // grow with each connection ever made.
    std::erase_if(http_, [](const auto &w) {
        const auto c = w.lock();
        return !c || !c->open();
    });
    const asio::ip::address peer = conn->peer();
    // Local connections are exempt from the limit per address. For others, HTTP connections and
    // WebSocket clients of the same address are counted together.
    if (!loopback_peer(peer)) {
        std::size_t same = 0;
        for (const auto &w : http_)
            if (const auto c = w.lock(); c && c->peer() == peer)
                ++same;
        for (const auto &[p, w] : clients_)
            if (const auto c = w.lock(); c && c->peer() == peer)
                ++same;
        // With a limit of 8 and 8 connections open, the ninth closes the one that has waited
        // longest and takes its place. If all of them are answering or are WebSocket clients, the
        // new one is refused.
        if (same >= limits_.per_address) {
            // The peer's own connection that waits longest gives way; its
            // WebSocket clients stay.
            const auto idle = longest_waiting(http_, [&](const HttpConnection &c) { return c.peer() == peer; });
            if (!idle)
                return false;
            idle->evict();
        }
    }
    // Connections that have not passed the access rules have a limit of their own, over all
    // addresses, so they do not use up the slots of accepted ones. conn is not in the list yet and
    // is not counted.
    std::size_t waiting = 0;
    for (const auto &w : http_)
        if (const auto c = w.lock(); c && c->open() && !c->authenticated())
            ++waiting;
    if (waiting >= limits_.pre_auth)
        if (const auto oldest = longest_waiting(http_, [](const HttpConnection &c) { return !c.authenticated(); }))
            oldest->evict();
    http_.push_back(conn);
    return true;
}

bool WebServer::promote(HttpConnection *conn)
{
    // Counts the other accepted connections; conn is left out because its own flag is set only
    // after this returns true. At the limit an idle one is closed to make room, and false means
    // that all of them are busy.
    std::size_t in = 0;
    for (const auto &w : http_)
        if (const auto c = w.lock(); c && c.get() != conn && c->open() && c->authenticated())
            ++in;
    if (in < limits_.http_connections)
        return true;
    const auto idle = longest_waiting(http_, [&](const HttpConnection &c) { return &c != conn && c.authenticated(); });
    if (!idle)
        return false;
    idle->evict();
    return true;
}

bool WebServer::admit_websocket()
{
    // A successful call must be matched by one release_websocket(), which the WsClient destructor
    // makes.
    if (websockets_ >= limits_.websockets)
        return false;
    ++websockets_;
    return true;
}

void WebServer::release_websocket()
{
    if (websockets_ > 0)
        --websockets_;
}

// The map holds a weak pointer, so being listed does not keep a client alive. The address is only
// a key, which lets leave() work with a plain `this`.
void WebServer::join(const std::shared_ptr<WsClient> &client) { clients_[client.get()] = client; }

void WebServer::leave(WsClient *client) { clients_.erase(client); }

void WebServer::on_frame(const std::shared_ptr<const Frame> &frame)
{
    // Encoded once for every client.
    last_message_ = std::make_shared<const std::string>(encode_frame(*frame));
    // Kept so that a page can still ask for this frame's record by its seq after newer ones have
    // come.
    recent_.add(frame);
    for (auto it = clients_.begin(); it != clients_.end();) {
        // The locked pointer keeps the client alive during the call, even if it is removed from
        // the map meanwhile.
        auto c = it->second.lock();
        ++it;  // the client may leave while being sent to
        if (c)
            c->send_frame(last_message_);
    }
    // What the history holds, twice a second at most (not one per capture).
    const Clock::time_point now = Clock::now();
    // Sent on a new frame only: with captures 100 ms apart, about one in five brings a history
    // message.
    if (session_.history() && now - history_sent_ >= std::chrono::milliseconds(500)) {
        history_sent_ = now;
        broadcast_text(std::make_shared<const std::string>(history_json(session_.history())));
    }
}

void WebServer::broadcast_text(const std::shared_ptr<const std::string> &message)
{
    // A client with a full queue is dropped inside send_text(), which erases its entry from this
    // map. The iterator has moved on by then and stays valid.
    for (auto it = clients_.begin(); it != clients_.end();) {
        auto c = it->second.lock();
        ++it;
        if (c)
            c->send_text(message);
    }
}

void WebServer::on_state(const ScopeState &state)
{
    // Encoded once for all clients. It goes into the state slot and not the queue, so a burst of
    // changes cannot fill a slow client's queue and get it dropped.
    const auto msg = std::make_shared<const std::string>(state_json(state));
    for (auto it = clients_.begin(); it != clients_.end();) {
        auto c = it->second.lock();
        ++it;
        if (c)
            c->send_state(msg);
    }
}

}  // namespace qvx::serve
