/*
 * Decodes captured frames in a fixed set of slots, each with its own configuration, worker thread
 * and helper. The setters check a value and pass through edit(), which stores it and raises the
 * slot's version; on_frame() leaves the newest frame in the slot and wakes the worker. work() then
 * sends the setup if the version moved, turns the voltages into logic bits, has the helper decode
 * them, and posts the outcome to the io context for the listener. The slot's mutex guards what
 * callers and worker share and is not held during a decode. The decoder list has its own thread
 * and mutex. The free functions at the end turn an outcome into bytes, text lines or JSON.
 */
#include "decode_service.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include <boost/asio/post.hpp>

#include "control.h"
#include "decoder_process.h"

namespace qvx::serve {

namespace {

using Clock = std::chrono::steady_clock;
// The list of every decoder loads all of them (a second or two).
constexpr std::chrono::milliseconds kListBudget{30000};
// Annotations one page message carries at most; the rest are counted.
constexpr std::size_t kPageAnnotations = 20000;

// The span borrows the string's memory. A temporary passed in lives until the end of the full
// expression, so work() may use it directly as an argument of ask(), but must not store the span.
std::span<const std::uint8_t> bytes_of(const std::string &s)
{
    return {reinterpret_cast<const std::uint8_t *>(s.data()), s.size()};
}

// JSON has no NaN or infinity, so a threshold or time that was never found becomes null. Twelve
// significant digits keep a sample index such as 1234567 whole and stay well inside the 32 bytes.
std::string number(double v)
{
    if (!std::isfinite(v))
        return "null";
    char b[32];
    std::snprintf(b, sizeof b, "%.12g", v);
    return b;
}

bool has_newline(const std::string &s) { return s.find_first_of("\r\n") != std::string::npos; }

// Accepts "uart"; refuses an empty string, "my id" and anything above 64 bytes. `why` is written
// only on refusal. Callers that allow an empty id, meaning none, test for that first.
bool word_ok(const std::string &s, const char *what, std::string &why)
{
    if (!s.empty() && s.find_first_of(" \t\r\n") == std::string::npos && s.size() <= 64)
        return true;
    why = std::string(what) + " \"" + s + "\" is not a single word of at most 64 characters";
    return false;
}

}  // namespace

// Held by unique_ptr, so the reference its worker thread captures stays valid. The mutex guards
// the fields from config to recent; on_frame() and edit() write them while the worker runs.
struct DecodeService::Slot {
    int index = 0;
    std::mutex mutex;
    std::condition_variable wake;
    DecodeConfig config;
    // Starts at 1 so that it differs from set_up's 0, which makes the first frame send a setup.
    std::uint64_t version = 1;
    // Room for one waiting frame, not a queue: a slow decoder falls behind by skipping frames, not
    // by using more memory.
    std::shared_ptr<const Frame> pending;
    bool quit = false;
    std::uint64_t skipped = 0;
    std::uint64_t decoded = 0;
    std::shared_ptr<const DecodeOutcome> outcome;
    std::deque<std::pair<std::uint64_t, std::string>> kept;   // seq, decoded bytes
    std::deque<std::shared_ptr<const DecodeOutcome>> recent;  // the last kKeptOutcomes
    std::thread thread;
    // Worker thread only.
    std::unique_ptr<DecoderProcess> helper;
    std::uint64_t set_up = 0;  // the version the helper holds (0: none)
    std::string setup_error;   // the helper's refusal of that version
};

DecodeService::DecodeService(boost::asio::io_context &io, Options options) : io_(io), options_(std::move(options))
{
    if (options_.helper.empty())
        options_.helper = find_decode_helper();
    for (int i = 0; i < kDecodeSlots; ++i) {
        slots_[std::size_t(i)] = std::make_unique<Slot>();
        Slot &s = *slots_[std::size_t(i)];
        s.index = i;
        // The helper must exist before the thread starts, since the worker uses it without a lock
        // or a null check.
        s.helper = std::make_unique<DecoderProcess>(options_.helper, &closing_);
        s.thread = std::thread([this, &s] { work(s); });
    }
}

DecodeService::~DecodeService()
{
    // Set ahead of the joins, because the helpers hold a pointer to this flag and a worker may be
    // in the middle of a request.
    closing_ = true;
    for (auto &s : slots_) {
        {
            std::lock_guard lock(s->mutex);
            // Changed under the mutex so that a worker between testing its condition and going to
            // sleep cannot miss the wake-up. All slots are told to quit before the first join, so
            // they wind down side by side.
            s->quit = true;
        }
        s->wake.notify_all();
    }
    for (auto &s : slots_)
        if (s->thread.joinable())
            s->thread.join();
    if (list_thread_.joinable())
        list_thread_.join();
}

bool DecodeService::valid_slot(int slot, std::string &why) const
{
    if (slot >= 0 && slot < kDecodeSlots)
        return true;
    why = "decoder slot " + std::to_string(slot + 1) + " is none (1 or 2)";
    return false;
}

// Works on a copy, so a change that returns false leaves the slot as it was. A change that
// succeeds raises the version even if nothing differs, and the next frame then sends the setup
// again. `change` runs with the slot's mutex held and must not call back into a method that locks
// the same slot.
bool DecodeService::edit(int slot, const std::function<bool(DecodeConfig &, std::string &)> &change, std::string &why)
{
    if (!valid_slot(slot, why))
        return false;
    Slot &s = *slots_[std::size_t(slot)];
    std::lock_guard lock(s.mutex);
    DecodeConfig c = s.config;
    if (!change(c, why))
        return false;
    // Counts and search history belong to one decoder and stack. A new option, channel or
    // threshold keeps them.
    if (c.decoder != s.config.decoder || c.stack != s.config.stack) {
        s.skipped = 0;
        s.decoded = 0;
        s.kept.clear();
        s.recent.clear();
    }
    s.config = std::move(c);
    ++s.version;
    return true;
}

bool DecodeService::set_decoder(int slot, const std::string &id, std::string &why)
{
    if (!id.empty()) {
        if (!word_ok(id, "decoder id", why))
            return false;
        // Called before the lock below because it takes list_mutex_ itself. It does not wait for
        // the list: until the ids have arrived ids_ is empty, and the check lets any well-formed
        // id through.
        decoders_json();  // the list, for the next check and the page
        std::lock_guard lock(list_mutex_);
        if (!ids_.empty() && std::find(ids_.begin(), ids_.end(), id) == ids_.end()) {
            why = "decoder " + id + " failed: no such decoder is installed";
            return false;
        }
    }
    return edit(
        slot,
        [&](DecodeConfig &c, std::string &) {
            if (c.decoder != id) {  // another decoder has other channels and options
                // Thresholds are indexed by scope channel, not by decoder channel, so they outlive
                // a change of decoder. Setting the same id again keeps the whole configuration.
                const auto threshold = c.threshold;
                c = DecodeConfig{};
                c.threshold = threshold;
                c.decoder = id;
            }
            return true;
        },
        why);
}

bool DecodeService::set_channel(int slot, const std::string &channel, int source, std::string &why)
{
    if (!word_ok(channel, "decoder channel", why))
        return false;
    if (source < 0 || source > 1) {
        why = "the source must be CHANnel1 or CHANnel2";
        return false;
    }
    return edit(
        slot,
        [&](DecodeConfig &c, std::string &) {
            // Replaces an earlier assignment, so each decoder channel appears once. With rx on 0
            // and tx on 1, setting rx to 1 gives tx 1, rx 1. Whether the source is switched on is
            // checked for each frame in work().
            std::erase_if(c.channels, [&](const auto &p) { return p.first == channel; });
            c.channels.emplace_back(channel, source);
            return true;
        },
        why);
}

bool DecodeService::set_option(int slot, const std::string &key, const std::string &value, std::string &why)
{
    return set_pair(slot, &DecodeConfig::options, key, value, why);
}

// An empty id takes the stacked decoder away. Options go only when the id changes, since they were
// meant for the previous one.
bool DecodeService::set_stack(int slot, const std::string &id, std::string &why)
{
    if (!id.empty() && !word_ok(id, "decoder id", why))
        return false;
    return edit(
        slot,
        [&](DecodeConfig &c, std::string &) {
            if (c.stack != id)
                c.stack_options.clear();
            c.stack = id;
            return true;
        },
        why);
}

bool DecodeService::set_stack_option(int slot, const std::string &key, const std::string &value, std::string &why)
{
    return set_pair(slot, &DecodeConfig::stack_options, key, value, why);
}

// Shared by the decoder's and the stacked decoder's options; the member pointer selects the list.
// Setting a key again replaces its value and moves it to the end.
bool DecodeService::set_pair(int slot, OptionList DecodeConfig::*list, const std::string &key, const std::string &value,
                             std::string &why)
{
    if (!word_ok(key, "option", why))
        return false;
    if (has_newline(value) || value.size() > 256) {
        why = "an option's value is one line of at most 256 characters";
        return false;
    }
    return edit(
        slot,
        [&](DecodeConfig &c, std::string &) {
            std::erase_if(c.*list, [&](const auto &p) { return p.first == key; });
            (c.*list).emplace_back(key, value);
            return true;
        },
        why);
}

bool DecodeService::set_threshold(int slot, int source, double volts, std::string &why)
{
    if (source < 0 || source > 1) {
        why = "the source must be CHANnel1 or CHANnel2";
        return false;
    }
    // NaN passes, because both tests are false for it, and reaches qvx_logic_levels as it is. The
    // limit applies to either sign: -10000 is accepted, -10001 is not.
    if (std::isinf(volts) || std::fabs(volts) > 1e4) {
        why = "the threshold must be a number of volts within 10 kV";
        return false;
    }
    return edit(
        slot,
        [&](DecodeConfig &c, std::string &) {
            c.threshold[std::size_t(source)] = volts;
            return true;
        },
        why);
}

// Replaces the whole configuration. The id goes through set_decoder() for its check against the
// installed decoders; the edit at the end stores the rest, so a successful call raises the version
// twice.
bool DecodeService::configure(int slot, DecodeConfig config, std::string &why)
{
    if (!valid_slot(slot, why) || !set_decoder(slot, config.decoder, why))
        return false;
    for (const auto &[k, v] : config.options)
        if (!word_ok(k, "option", why) || has_newline(v))
            return false;
    for (const auto &[k, v] : config.stack_options)
        if (!word_ok(k, "option", why) || has_newline(v))
            return false;
    for (const auto &[ch, src] : config.channels)
        if (!word_ok(ch, "decoder channel", why) || src < 0 || src > 1)
            return false;
    if (!config.stack.empty() && !word_ok(config.stack, "decoder id", why))
        return false;
    for (double t : config.threshold)
        if (std::isinf(t) || std::fabs(t) > 1e4) {
            why = "the threshold must be a number of volts within 10 kV";
            return false;
        }
    return edit(
        slot,
        [&](DecodeConfig &c, std::string &) {
            c = std::move(config);
            return true;
        },
        why);
}

DecodeConfig DecodeService::config(int slot) const
{
    std::string why;
    if (!valid_slot(slot, why))
        return {};
    Slot &s = *slots_[std::size_t(slot)];
    std::lock_guard lock(s.mutex);
    return s.config;
}

// The outcome is const once published, so the caller can read it without the lock and keep it
// after the worker has put a newer one in its place.
std::shared_ptr<const DecodeOutcome> DecodeService::outcome(int slot) const
{
    std::string why;
    if (!valid_slot(slot, why))
        return nullptr;
    Slot &s = *slots_[std::size_t(slot)];
    std::lock_guard lock(s.mutex);
    return s.outcome;
}

// Returns frame numbers, newest first, up to `max`. An empty pattern returns nothing, as find()
// would otherwise match every kept frame. The bytes and the full outcomes have separate limits, so
// a number found here may no longer be known to outcome_of().
std::vector<std::uint64_t> DecodeService::search(int slot, std::string_view bytes, std::size_t max) const
{
    std::vector<std::uint64_t> out;
    std::string why;
    if (!valid_slot(slot, why) || bytes.empty())
        return out;
    Slot &s = *slots_[std::size_t(slot)];
    std::lock_guard lock(s.mutex);
    for (auto it = s.kept.rbegin(); it != s.kept.rend() && out.size() < max; ++it)
        if (it->second.find(bytes) != std::string::npos)
            out.push_back(it->first);
    return out;
}

std::shared_ptr<const DecodeOutcome> DecodeService::outcome_of(int slot, std::uint64_t seq) const
{
    std::string why;
    if (!valid_slot(slot, why))
        return nullptr;
    Slot &s = *slots_[std::size_t(slot)];
    std::lock_guard lock(s.mutex);
    for (const auto &o : s.recent)
        if (o->seq == seq)
            return o;
    return nullptr;
}

void DecodeService::on_outcome(std::function<void(int, const std::shared_ptr<const DecodeOutcome> &)> listener)
{
    // Stored without a lock and read by handlers on the io context, so set it before frames flow
    // or from that same context.
    listener_ = std::move(listener);
}

// Returns what is there at once, which may still be empty, and starts the fetch on the first call.
// list_asked_ keeps further calls from starting a second thread while one is at work.
std::string DecodeService::decoders_json()
{
    std::lock_guard lock(list_mutex_);
    if (!list_asked_) {
        list_asked_ = true;
        list_thread_ = std::thread([this] { fetch_list(); });
    }
    return list_json_;
}

void DecodeService::fetch_list()
{
    // A helper of its own, so listing does not hold up the slots' decodes.
    DecoderProcess helper(options_.helper, &closing_);
    std::string why;
    auto list = helper.ask(decode::FrameType::List, {}, kListBudget, why);
    auto ids = list ? helper.ask(decode::FrameType::Ids, {}, kListBudget, why) : std::nullopt;
    if (!list || !ids || list->type != decode::FrameType::ListReply || ids->type != decode::FrameType::IdsReply) {
        std::fprintf(stderr, "qvx-scope serve: the decoders could not be listed: %s\n", why.c_str());
        std::lock_guard lock(list_mutex_);
        list_asked_ = false;  // asked again next time
        list_thread_.detach();
        return;
    }
    std::vector<std::string> names;
    const std::string text(ids->payload.begin(), ids->payload.end());
    // Splits the reply at newlines, dropping empty lines; the last name needs no newline.
    // "uart\n\nspi" gives uart and spi.
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t nl = text.find('\n', start);
        const std::size_t end = nl == std::string::npos ? text.size() : nl;
        if (end > start)
            names.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // Taken only after both replies are complete, so the page's list and the ids used for checking
    // change together.
    std::lock_guard lock(list_mutex_);
    list_json_.assign(list->payload.begin(), list->payload.end());
    ids_ = std::move(names);
}

// Both the waiting frame and the slots share one capture; nothing is copied. If frames 10, 11 and
// 12 arrive during the decode of 9, 12 is left waiting and skipped rises by 2. A slot without a
// decoder takes no frame.
void DecodeService::on_frame(const std::shared_ptr<const Frame> &frame)
{
    if (!frame || !frame->capture)
        return;
    for (auto &sp : slots_) {
        Slot &s = *sp;
        {
            std::lock_guard lock(s.mutex);
            if (s.config.decoder.empty())
                continue;
            if (s.pending)
                ++s.skipped;  // the newest wins
            s.pending = frame;
        }
        s.wake.notify_one();
    }
}

void DecodeService::work(Slot &s)
{
    std::vector<std::uint8_t> samples, bits;
    for (;;) {
        std::shared_ptr<const Frame> frame;
        DecodeConfig config;
        std::uint64_t version = 0;
        {
            std::unique_lock lock(s.mutex);
            // The condition is tested before sleeping, so a frame that arrived during the last
            // decode is taken at once. Quit comes first, and a frame still waiting is then
            // dropped.
            s.wake.wait(lock, [&] { return s.quit || s.pending; });
            if (s.quit)
                break;
            frame = std::move(s.pending);
            s.pending.reset();
            // Configuration and version are copied together, so the whole decode uses one
            // consistent setup while edit() is free to change the slot.
            config = s.config;
            version = s.version;
        }
        // The decoder may have been switched off after on_frame() left the frame here.
        if (config.decoder.empty())
            continue;
        const auto t0 = Clock::now();
        auto out = std::make_shared<DecodeOutcome>();
        out->seq = frame->seq;
        out->config_version = version;
        out->capture_time_us = frame->capture_time_us;
        const qvx_capture_data &cap = *frame->capture;
        const std::string head = "decoder " + config.decoder + " failed: ";

        // The helper holds this version's setup, or says why it will not.
        if (s.set_up != version || !s.helper->running()) {
            decode::DecoderSetup setup{config.decoder, config.channels, config.options, config.stack,
                                       config.stack_options};
            std::string why;
            const auto answer =
                s.helper->ask(decode::FrameType::Setup, bytes_of(decode::encode_setup(setup)), options_.budget, why);
            // Recorded for a refusal too: the stored error then answers later frames without
            // asking again, until the version changes or the helper is no longer running. Only a
            // missing answer resets it to 0, so that the next frame tries again.
            s.set_up = version;
            s.setup_error.clear();
            if (!answer)
                s.setup_error = head + why;
            else if (answer->type != decode::FrameType::Ok)
                s.setup_error.assign(answer->payload.begin(), answer->payload.end());
            if (!answer)
                s.set_up = 0;  // a fresh helper next time
        }
        if (!s.setup_error.empty()) {
            out->error = s.setup_error;
        } else {
            // The logic lines: bit c of a sample is capture channel c.
            samples.assign(cap.length, 0);
            bits.resize(cap.length);
            for (std::uint32_t c = 0; c < 2; ++c) {
                qvx_waveform w{};
                if (!cap.volts[c] || qvx_capture_waveform(&cap, c, &w) != QVX_OK)
                    continue;
                double used = NAN;
                if (qvx_logic_levels(&w, config.threshold[c], NAN, bits.data(), &used, nullptr) != QVX_OK)
                    continue;
                out->threshold[c] = used;
                for (std::size_t i = 0; i < cap.length; ++i)
                    samples[i] = std::uint8_t(samples[i] | bits[i] << c);
            }
            // An assigned channel that is off is an error, since its zero bits would look like a
            // real low level. Unassigned channels may be off.
            for (const auto &[channel, source] : config.channels)
                if (!cap.volts[source])
                    out->error =
                        head + "its channel " + channel + " reads CH" + std::to_string(source + 1) + ", which is off";
            if (out->error.empty()) {
                std::string why;
                // The helper gets a sample rate, the inverse of the spacing: dx = 1e-6 gives
                // 1000000.
                const auto answer =
                    s.helper->ask(decode::FrameType::Decode, decode::encode_decode_request(1.0 / cap.dx, samples),
                                  options_.budget, why);
                decode::DecodeResult r;
                if (!answer) {
                    out->error = head + why;
                    // Makes the next frame send the setup before its samples, as a new helper
                    // knows no decoder.
                    s.set_up = 0;
                } else if (answer->type != decode::FrameType::Result || !decode::parse_result(answer->payload, r)) {
                    out->error = head + "the helper's answer could not be read";
                    s.helper->stop();
                    s.set_up = 0;
                } else {
                    out->error = r.error;
                    out->note = r.note;
                    // A negative index means there is none, and first_time keeps its default.
                    if (r.first_sample >= 0)
                        out->first_time = cap.x0 + double(r.first_sample) * cap.dx;
                    out->annotations.reserve(r.annotations.size());
                    // Sample indices become times on the capture's axis: with x0 = -0.001 and dx =
                    // 1e-6, sample 250 lies at -0.00075. The indices are kept beside the times for
                    // the text and JSON output.
                    for (auto &a : r.annotations)
                        out->annotations.push_back({cap.x0 + double(a.start) * cap.dx, cap.x0 + double(a.end) * cap.dx,
                                                    a.start, a.end, std::move(a.decoder), std::move(a.annotation_class),
                                                    std::move(a.row), std::move(a.text)});
                    // decoded_bytes() joins bytes in list order, so this order is what lets
                    // search() find a sequence as it ran in time. Being stable, it keeps the
                    // helper's order for equal starts.
                    std::stable_sort(out->annotations.begin(), out->annotations.end(),
                                     [](const auto &a, const auto &b) { return a.start_sample < b.start_sample; });
                }
            }
        }
        // Includes the setup, if this frame needed one.
        out->decode_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        std::shared_ptr<const DecodeOutcome> done;
        {
            std::lock_guard lock(s.mutex);
            if (version != s.version && s.config.decoder.empty())
                continue;  // switched off meanwhile
            ++s.decoded;
            // A decode that began under an older configuration is still shown as the latest
            // outcome, but stays out of the history that search() and outcome_of() read.
            if (version == s.version) {
                s.kept.emplace_back(out->seq, decoded_bytes(*out));
                if (s.kept.size() > kKeptDecodes)
                    s.kept.pop_front();
            }
            out->decoded = s.decoded;
            out->skipped = s.skipped;
            done = out;
            s.outcome = done;
            if (version == s.version) {
                s.recent.push_back(done);
                if (s.recent.size() > kKeptOutcomes)
                    s.recent.pop_front();
            }
        }
        // The listener runs on the io context, not on this worker. The weak pointer lets a handler
        // that runs after the service is gone do nothing; it needs the service to be owned by a
        // shared_ptr.
        boost::asio::post(io_, [weak = weak_from_this(), index = s.index, done] {
            if (auto self = weak.lock(); self && self->listener_)
                self->listener_(index, done);
        });
    }
    s.helper->stop();
}

// Collects the data bytes of all annotations into one string, so rx and tx bytes interleave by
// start. Text without a byte at its end adds nothing.
std::string decoded_bytes(const DecodeOutcome &outcome)
{
    std::string out;
    for (const auto &a : outcome.annotations) {
        // A data class ("rx-data", "data-write", "mosi-data"), not its bits.
        const std::string &c = a.annotation_class;
        const bool data =
            (c == "data" || c.starts_with("data-") || c.ends_with("-data")) && c.find("bits") == std::string::npos;
        if (!data)
            continue;
        // The value is the last word: "Data write: 3F" gives byte 0x3F, and "A" gives 0x0A. Longer
        // words and non-hex ones are passed over, so stoul() below cannot throw.
        const std::size_t sp = a.text.find_last_of(' ');
        const std::string token = sp == std::string::npos ? a.text : a.text.substr(sp + 1);
        if (token.empty() || token.size() > 2 || token.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            continue;
        out += char(std::stoul(token, nullptr, 16));
    }
    return out;
}

// One line per annotation: start, end, decoder, class and quoted text. Quotes are doubled and line
// breaks become spaces, so a text cannot end its field or line early. Unlike the JSON, the number
// of annotations has no limit.
std::string decode_lines(const DecodeOutcome &outcome)
{
    std::string out;
    for (const auto &a : outcome.annotations) {
        out += number(a.start) + "," + number(a.end) + "," + a.decoder + "," + a.annotation_class + ",\"";
        for (char c : a.text) {
            if (c == '"')
                out += "\"\"";
            else if (c == '\n' || c == '\r')
                out += ' ';
            else
                out += c;
        }
        out += "\"\n";
    }
    return out;
}

// The slot is written counting from 1, and NaN thresholds as null. Decoder and stack names come
// from the `config` passed in, not from the outcome.
std::string decode_json(int slot, const DecodeOutcome &o, const DecodeConfig &config)
{
    std::string out = "{\"type\":\"decode\",\"slot\":" + std::to_string(slot + 1) +
                      ",\"seq\":" + std::to_string(o.seq) + ",\"decoder\":" + json_quote(config.decoder) +
                      ",\"stack\":" + json_quote(config.stack) + ",\"error\":" + json_quote(o.error) +
                      ",\"note\":" + json_quote(o.note) + ",\"threshold\":[" + number(o.threshold[0]) + "," +
                      number(o.threshold[1]) + "],\"first\":" + number(o.first_time) +
                      ",\"decoded\":" + std::to_string(o.decoded) + ",\"skipped\":" + std::to_string(o.skipped) +
                      ",\"ms\":" + number(o.decode_ms) + ",\"captureMs\":" + number(double(o.capture_time_us) / 1000) +
                      ",\"total\":" + std::to_string(o.annotations.size()) + ",\"annotations\":[";
    // With 25000 annotations the page gets the first 20000 by start, while "total" still says
    // 25000.
    const std::size_t n = std::min(o.annotations.size(), kPageAnnotations);
    for (std::size_t i = 0; i < n; ++i) {
        const auto &a = o.annotations[i];
        if (i)
            out += ',';
        out += "[" + number(a.start) + "," + number(a.end) + "," + json_quote(a.decoder) + "," +
               json_quote(a.annotation_class) + "," + json_quote(a.row) + "," + json_quote(a.text) + "]";
    }
    out += "]}";
    return out;
}

}  // namespace qvx::serve
