/*
 * Describes, checks and runs libsigrokdecode's decoders over captures that hold one byte per
 * sample. SrdLibrary starts the library and has to be initialised before anything else here is
 * used; SrdDecoding::setup loads and checks a decoder, with an optional second one stacked on it,
 * and stores the result for decode. Each decode builds a new session from that stored setup and
 * sends it the samples from the first idle gap on, while a callback gathers the annotations. The
 * library's error texts reach the callers through one string shared by the whole process, so it is
 * emptied before a step whose message matters.
 */
#include "srd_session.h"

#include <libsigrokdecode/libsigrokdecode.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace qvx::decode {

namespace {

std::string g_last_error;  // the newest error line libsigrokdecode logged

// Installed by SrdLibrary::init as the library's log callback. It keeps one line, and a newer
// error replaces an older one, so callers read the text right after the call that failed.
int on_log(void *, int level, const char *format, va_list args)
{
    // Higher levels are less severe, so warnings and chatter never overwrite an error.
    if (level > SRD_LOG_ERR)
        return SRD_OK;
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, format, args);
    // A Python exception arrives as its traceback: its last line says what
    // went wrong ("ZeroDivisionError: division by zero").
    std::string text = buf;
    // Trailing line ends have to go first, or the search for the last newline would find the one
    // at the very end and leave an empty text.
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    const std::size_t nl = text.rfind('\n');
    text = nl == std::string::npos ? text : text.substr(nl + 1);
    // "ZeroDivisionError: Protocol decoder instance x-1: : msg" -> "...: msg"
    for (std::size_t at; (at = text.find(": : ")) != std::string::npos;)
        text.erase(at, 2);
    g_last_error = text;
    return SRD_OK;
}

// Appends s as a quoted JSON string. Bytes from 0x80 up pass through unchanged, so UTF-8 text
// stays as it is.
void json_string(std::string &out, std::string_view s)
{
    out += '"';
    // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and fall
    // into the control character branch.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char b[8];
                std::snprintf(b, sizeof b, "\\u%04x", c);
                out += b;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// Keeps the value's type in the JSON: an integer 8 becomes 8, a string 8 becomes "8". A missing
// value or one of another type becomes null, so the output stays well formed.
void json_variant(std::string &out, GVariant *v)
{
    if (!v) {
        out += "null";
    } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_INT64)) {
        out += std::to_string(g_variant_get_int64(v));
    } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_DOUBLE)) {
        const double d = g_variant_get_double(v);
        char b[32];
        // JSON has no infinity or NaN, so those are written as 0; 17 significant digits are enough
        // to read the same double back.
        std::snprintf(b, sizeof b, "%.17g", std::isfinite(d) ? d : 0.0);
        out += b;
    } else if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING)) {
        json_string(out, g_variant_get_string(v, nullptr));
    } else {
        out += "null";
    }
}

// The form used in error messages: a string comes without quotes or escapes, other values as
// json_variant writes them.
std::string variant_text(GVariant *v)
{
    std::string s;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING))
        return g_variant_get_string(v, nullptr);
    json_variant(s, v);
    return s;
}

void json_channels(std::string &out, const GSList *list)
{
    out += '[';
    for (const GSList *l = list; l; l = l->next) {
        const auto *ch = static_cast<const srd_channel *>(l->data);
        if (l != list)
            out += ',';
        out += "{\"id\":";
        json_string(out, ch->id);
        out += ",\"name\":";
        json_string(out, ch->name);
        out += ",\"desc\":";
        json_string(out, ch->desc);
        out += '}';
    }
    out += ']';
}

void json_strings(std::string &out, const GSList *list)
{
    out += '[';
    for (const GSList *l = list; l; l = l->next) {
        if (l != list)
            out += ',';
        json_string(out, static_cast<const char *>(l->data));
    }
    out += ']';
}

// The annotation class's name: the decoder's annotations are (name,
// description) string pairs.
const char *class_name(const srd_decoder *d, int cls)
{
    // The lookup gives null for a number past the end of the list, and a negative cls turns into a
    // huge index, so both end up as an empty name.
    auto **pair = static_cast<char **>(g_slist_nth_data(d->annotations, guint(cls)));
    return pair && pair[0] ? pair[0] : "";
}

// Searches the rows in the decoder's order and returns the id of the first one that lists the
// class, or an empty string when none does. The class numbers are stored in the list's pointers
// themselves.
const char *row_of(const srd_decoder *d, int cls)
{
    for (const GSList *r = d->annotation_rows; r; r = r->next) {
        const auto *row = static_cast<const srd_decoder_annotation_row *>(r->data);
        for (const GSList *c = row->ann_classes; c; c = c->next)
            if (GPOINTER_TO_INT(c->data) == cls)
                return row->id;
    }
    return "";
}

struct HashDeleter {
    void operator()(GHashTable *h) const { g_hash_table_destroy(h); }
};
using Hash = std::unique_ptr<GHashTable, HashDeleter>;

// The table owns its keys and values: keys are released with g_free and values with
// g_variant_unref. Whoever inserts must therefore pass a g_strdup copy and a reference of its own.
Hash new_hash()
{
    return Hash(
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, reinterpret_cast<GDestroyNotify>(g_variant_unref)));
}

// The options of a decoder as libsigrokdecode takes them, each value typed
// as the decoder's default is and one of its listed values when it lists
// some. Null with the reason otherwise.
Hash option_table(const srd_decoder *d, const std::vector<std::pair<std::string, std::string>> &options,
                  std::string &why)
{
    Hash h = new_hash();
    for (const auto &[key, text] : options) {
        const srd_decoder_option *opt = nullptr;
        std::string known;
        // Runs through the whole list even after a match, as known gathers the ids for the error
        // message.
        for (const GSList *l = d->options; l; l = l->next) {
            const auto *o = static_cast<const srd_decoder_option *>(l->data);
            known += (known.empty() ? "" : ", ") + std::string(o->id);
            if (key == o->id)
                opt = o;
        }
        if (!opt) {
            why = "has no option \"" + key + "\"" + (known.empty() ? " (it takes none)" : " (options: " + known + ")");
            return nullptr;
        }
        GVariant *value = nullptr;
        // strtoll reports an overflow only through errno, which it leaves alone on success, so an
        // old value has to be cleared first.
        errno = 0;
        char *end = nullptr;
        if (g_variant_is_of_type(opt->def, G_VARIANT_TYPE_INT64)) {
            // Base 0 reads the prefix: "0x10" is 16 and "010" is 8. An empty text would parse as 0
            // with end at its terminator, hence the separate test for it.
            const long long v = std::strtoll(text.c_str(), &end, 0);
            if (!text.empty() && *end == 0 && errno == 0)
                value = g_variant_new_int64(v);
        } else if (g_variant_is_of_type(opt->def, G_VARIANT_TYPE_DOUBLE)) {
            // Overflow yields an infinity, so the finite test refuses "1e999" as well as "inf" and
            // "nan".
            const double v = std::strtod(text.c_str(), &end);
            if (!text.empty() && *end == 0 && std::isfinite(v))
                value = g_variant_new_double(v);
        } else {
            // Any default that is neither an integer nor a double is treated as a string, and this
            // branch cannot fail.
            value = g_variant_new_string(text.c_str());
        }
        if (!value) {
            why = "option " + key + ": \"" + text + "\" is not a " +
                  (g_variant_is_of_type(opt->def, G_VARIANT_TYPE_INT64) ? "whole number" : "number");
            return nullptr;
        }
        // A new variant has a floating reference; sinking it makes this function the owner until
        // the table takes over, so an exit in between has to unref it.
        g_variant_ref_sink(value);
        if (opt->values) {
            bool listed = false;
            std::string choices;
            for (const GSList *l = opt->values; l; l = l->next) {
                auto *choice = static_cast<GVariant *>(l->data);
                // g_variant_equal compares the type along with the value, which works because
                // value was built in the type of the default.
                listed = listed || g_variant_equal(choice, value);
                choices += (choices.empty() ? "" : ", ") + variant_text(choice);
            }
            if (!listed) {
                g_variant_unref(value);
                why = "option " + key + ": \"" + text + "\" is none of " + choices;
                return nullptr;
            }
        }
        // From here the table owns both. When a key occurs twice in options, the later value
        // replaces the earlier one, which the table releases.
        g_hash_table_insert(h.get(), g_strdup(key.c_str()), value);
    }
    return h;
}

struct SessionDeleter {
    void operator()(srd_session *s) const { srd_session_destroy(s); }
};
using Session = std::unique_ptr<srd_session, SessionDeleter>;

// Links one decode call to the annotation callback. It only borrows the output vector, so both
// must outlive the session they are registered with.
struct Collector {
    std::vector<Annotation> *out;
    std::uint64_t offset;
    std::size_t text_bytes = 0;
    bool flooded = false;
};

// Called for the annotations of every decoder in the session. Once flooded is set, it stays set
// and later annotations are dropped, while the decoding itself runs on.
void on_annotation(srd_proto_data *pdata, void *data)
{
    auto &c = *static_cast<Collector *>(data);
    if (c.flooded)
        return;
    const auto *ann = static_cast<const srd_proto_data_annotation *>(pdata->data);
    // The decoder that emitted the annotation, so in a stack each annotation carries the id of its
    // own decoder.
    const srd_decoder *d = pdata->pdo->di->decoder;
    Annotation a;
    // The session counts from the first sample it was sent, so the offset turns its numbers into
    // positions in the capture: with offset 400, sample 10 becomes 410.
    a.start = pdata->start_sample + c.offset;
    a.end = pdata->end_sample + c.offset;
    a.decoder = d->id;
    a.annotation_class = class_name(d, ann->ann_class);
    a.row = row_of(d, ann->ann_class);
    // A decoder may give several wordings of one annotation, by convention the longest first; only
    // the first is kept.
    a.text = ann->ann_text && ann->ann_text[0] ? ann->ann_text[0] : "";
    // The fixed 32 makes annotations with empty strings count toward the limit too.
    c.text_bytes += a.text.size() + a.annotation_class.size() + a.row.size() + a.decoder.size() + 32;
    // Tested before the push, so the vector never grows beyond kMaxAnnotations.
    if (c.out->size() >= kMaxAnnotations || c.text_bytes > kMaxAnnotationText) {
        c.flooded = true;
        return;
    }
    c.out->push_back(std::move(a));
}

// A session holding the setup's decoder stack, started at `sample_rate`.
// Null with the reason (without the "decoder ID failed" head).
Session build_session(const DecoderSetup &s, double sample_rate, Collector *collector, std::string &why,
                      std::string &failing)
{
    // Both decoders must be loaded already, since the lookups below are used without a null test.
    // A null collector builds a session whose annotations go nowhere. On failure, failing holds
    // the decoder to name and why the reason; the unique_ptr destroys the session on each early
    // return.
    srd_session *raw = nullptr;
    if (srd_session_new(&raw) != SRD_OK) {
        why = "cannot create a decoding session";
        return nullptr;
    }
    Session session(raw);
    failing = s.decoder;
    const srd_decoder *bottom = srd_decoder_get_by_id(s.decoder.c_str());
    Hash options = option_table(bottom, s.options, why);
    if (!options)
        return nullptr;
    srd_decoder_inst *di = srd_inst_new(raw, s.decoder.c_str(), options.get());
    if (!di) {
        why = "refused its options (" + g_last_error + ")";
        return nullptr;
    }
    Hash channels = new_hash();
    // The value is the bit of the sample byte that carries the channel.
    for (const auto &[id, index] : s.channels)
        g_hash_table_insert(channels.get(), g_strdup(id.c_str()), g_variant_ref_sink(g_variant_new_int32(index)));
    if (srd_inst_channel_set_all(di, channels.get()) != SRD_OK) {
        why = "refused its channel map (" + g_last_error + ")";
        return nullptr;
    }
    if (!s.stack.empty()) {
        // Errors up to the stacking are put down to the upper decoder; after that failing goes
        // back to the lower one.
        failing = s.stack;
        const srd_decoder *top = srd_decoder_get_by_id(s.stack.c_str());
        Hash top_options = option_table(top, s.stack_options, why);
        if (!top_options)
            return nullptr;
        srd_decoder_inst *ti = srd_inst_new(raw, s.stack.c_str(), top_options.get());
        if (!ti) {
            why = "refused its options (" + g_last_error + ")";
            return nullptr;
        }
        if (srd_inst_stack(raw, di, ti) != SRD_OK) {
            why = "cannot stack on " + s.decoder;
            return nullptr;
        }
        failing = s.decoder;
    }
    if (collector && srd_pd_output_callback_add(raw, SRD_OUTPUT_ANN, on_annotation, collector) != SRD_OK) {
        why = "cannot take its annotations";
        return nullptr;
    }
    // The library expects the rate as an unsigned 64-bit whole number, hence the rounding. Stack,
    // callback and rate all have to be in place before the session starts.
    if (srd_session_metadata_set(raw, SRD_CONF_SAMPLERATE,
                                 g_variant_new_uint64(std::uint64_t(std::llround(sample_rate)))) != SRD_OK) {
        why = "refused the sample rate";
        return nullptr;
    }
    if (srd_session_start(raw) != SRD_OK) {
        why = "did not start (" + g_last_error + ")";
        return nullptr;
    }
    return session;
}

// Succeeds at once for a decoder already loaded; otherwise why receives the complete message, head
// included.
bool load(const std::string &id, std::string &why)
{
    if (srd_decoder_get_by_id(id.c_str()))
        return true;
    g_last_error.clear();
    // The id is used as a Python module name, so one with a slash or a dot is not tried at all.
    // The second lookup is needed because a module can load and still register its decoder under
    // another id.
    if (id.find_first_of("/.") == std::string::npos && srd_decoder_load(id.c_str()) == SRD_OK &&
        srd_decoder_get_by_id(id.c_str()))
        return true;
    // An id that names no module logs nothing beyond "not found"; a decoder
    // that is there but broken says why.
    const bool broken = !g_last_error.empty() && g_last_error.find("No module named") == std::string::npos;
    why = "decoder " + id +
          " failed: " + (broken ? "it does not load (" + g_last_error + ")" : "no such decoder is installed");
    return false;
}

}  // namespace

SrdLibrary::~SrdLibrary()
{
    // srd_exit may only follow a successful srd_init.
    if (ready_)
        srd_exit();
}

bool SrdLibrary::init(std::string &why)
{
    // Set before srd_init, so that an error during the start already lands in g_last_error.
    srd_log_callback_set(on_log, nullptr);
    srd_log_loglevel_set(SRD_LOG_ERR);
    if (srd_init(nullptr) != SRD_OK) {
        why = "libsigrokdecode did not start: " + g_last_error;
        return false;
    }
    ready_ = true;
    return true;
}

// Hands the text over and empties the store. The clear is needed because a moved-from string has
// no specified content.
std::string SrdLibrary::take_error()
{
    std::string e = std::move(g_last_error);
    g_last_error.clear();
    return e;
}

std::string SrdLibrary::decoder_ids()
{
    // Called for its loading alone; the JSON is thrown away. The result has one id per line, the
    // last one ended by a newline too.
    decoders_json();  // loads them all
    std::string out;
    for (const GSList *l = srd_decoder_list(); l; l = l->next)
        out += std::string(static_cast<const srd_decoder *>(l->data)->id) + "\n";
    return out;
}

std::string SrdLibrary::decoders_json()
{
    if (!all_loaded_) {
        srd_decoder_load_all();  // a decoder that does not load is left out
        all_loaded_ = true;
        // Drops what the failed loads logged, so that it is not reported as the cause of a later
        // error.
        take_error();
    }
    std::string out = "[";
    bool first = true;
    for (const GSList *l = srd_decoder_list(); l; l = l->next) {
        const auto *d = static_cast<const srd_decoder *>(l->data);
        if (!first)
            out += ',';
        first = false;
        out += "{\"id\":";
        json_string(out, d->id);
        out += ",\"name\":";
        json_string(out, d->name);
        out += ",\"longname\":";
        json_string(out, d->longname);
        out += ",\"desc\":";
        json_string(out, d->desc);
        out += ",\"inputs\":";
        json_strings(out, d->inputs);
        out += ",\"outputs\":";
        json_strings(out, d->outputs);
        out += ",\"channels\":";
        json_channels(out, d->channels);
        out += ",\"optional_channels\":";
        json_channels(out, d->opt_channels);
        out += ",\"options\":[";
        for (const GSList *o = d->options; o; o = o->next) {
            const auto *opt = static_cast<const srd_decoder_option *>(o->data);
            if (o != d->options)
                out += ',';
            out += "{\"id\":";
            json_string(out, opt->id);
            out += ",\"desc\":";
            json_string(out, opt->desc);
            out += ",\"default\":";
            json_variant(out, opt->def);
            out += ",\"values\":[";
            for (const GSList *v = opt->values; v; v = v->next) {
                if (v != opt->values)
                    out += ',';
                json_variant(out, static_cast<GVariant *>(v->data));
            }
            out += "]}";
        }
        out += "],\"annotations\":[";
        // The position in this array is the class number that the rows below refer to, so an
        // annotation without a name still gets an empty entry.
        for (const GSList *a = d->annotations; a; a = a->next) {
            auto **pair = static_cast<char **>(a->data);
            if (a != d->annotations)
                out += ',';
            json_string(out, pair && pair[0] ? pair[0] : "");
        }
        out += "],\"rows\":[";
        for (const GSList *r = d->annotation_rows; r; r = r->next) {
            const auto *row = static_cast<const srd_decoder_annotation_row *>(r->data);
            if (r != d->annotation_rows)
                out += ',';
            out += "{\"id\":";
            json_string(out, row->id);
            out += ",\"desc\":";
            json_string(out, row->desc);
            out += ",\"classes\":[";
            for (const GSList *c = row->ann_classes; c; c = c->next) {
                if (c != row->ann_classes)
                    out += ',';
                out += std::to_string(GPOINTER_TO_INT(c->data));
            }
            out += "]}";
        }
        out += "]}";
    }
    out += "]";
    return out;
}

// Works on a copy and stores it only after every check has passed, so a refused setup leaves the
// previous one in force.
bool SrdDecoding::setup(const DecoderSetup &given, std::string &why)
{
    library_.take_error();
    if (!load(given.decoder, why) || (!given.stack.empty() && !load(given.stack, why)))
        return false;
    const srd_decoder *d = srd_decoder_get_by_id(given.decoder.c_str());
    DecoderSetup s = given;
    // Without a given map, channels take bits 0 to 7 in the decoder's order, the required ones
    // first: one required and two optional channels get 0, 1 and 2. The limit is the eight bits of
    // a sample byte.
    if (s.channels.empty()) {
        int next = 0;
        for (const GSList *list : {d->channels, d->opt_channels})
            for (const GSList *l = list; l && next < 8; l = l->next)
                s.channels.emplace_back(static_cast<const srd_channel *>(l->data)->id, next++);
    }
    auto fail = [&](const std::string &id, const std::string &what) {
        why = "decoder " + id + " failed: " + what;
        return false;
    };
    // Every channel named must be the decoder's; every channel it needs mapped.
    for (const auto &[id, index] : s.channels) {
        bool known = false;
        for (const GSList *lists[] = {d->channels, d->opt_channels}; const GSList *list : lists)
            for (const GSList *l = list; l; l = l->next)
                known = known || id == static_cast<const srd_channel *>(l->data)->id;
        if (!known)
            return fail(s.decoder, "has no channel \"" + id + "\"");
    }
    // This also refuses a default map that ran out of bits: with nine required channels the ninth
    // is left without one.
    for (const GSList *l = d->channels; l; l = l->next) {
        const std::string id = static_cast<const srd_channel *>(l->data)->id;
        bool mapped = false;
        for (const auto &c : s.channels)
            mapped = mapped || c.first == id;
        if (!mapped)
            return fail(s.decoder, "needs its channel \"" + id + "\" mapped to a source");
    }
    // Reached only by a decoder that declares no channels at all, such as one that works on
    // another decoder's output.
    if (s.channels.empty())
        return fail(s.decoder, "has no channel mapped to a source");
    if (!s.stack.empty()) {
        const srd_decoder *top = srd_decoder_get_by_id(s.stack.c_str());
        bool fits = false;
        // One input of the upper decoder matching one output of the lower one is enough; the names
        // are compared by content.
        for (const GSList *i = top->inputs; i; i = i->next)
            for (const GSList *o = d->outputs; o; o = o->next)
                fits =
                    fits || std::string_view(static_cast<const char *>(i->data)) == static_cast<const char *>(o->data);
        if (!fits)
            return fail(s.stack, "does not stack on " + s.decoder);
    }
    // libsigrokdecode's own checks, in a session that goes again at once.
    std::string what, failing;
    // The rate of 1e6 serves this trial alone; decode passes the capture's own. Option values are
    // checked here as well, through option_table.
    if (!build_session(s, 1e6, nullptr, what, failing))
        return fail(failing, what);
    setup_ = s;
    ready_ = true;
    return true;
}

DecodeResult SrdDecoding::decode(double sample_rate, std::span<const std::uint8_t> samples)
{
    DecodeResult r;
    if (!ready_) {
        r.error = "no decoder is set up";
        return r;
    }
    library_.take_error();
    std::uint8_t mask = 0;
    // One bit per mapped channel: bits 0 and 3 give mask 9. Changes on the other bits then count
    // neither as edges nor against a gap.
    for (const auto &c : setup_.channels)
        mask = std::uint8_t(mask | 1u << c.second);
    bool gap = false;
    const std::int64_t start = first_idle_gap(samples, mask, gap);
    // A capture without edges is answered with a note rather than an error, and no session is
    // built for it.
    if (start < 0) {
        r.note = "no transitions on the decoded channels: the threshold lies outside the signal, or the line is idle";
        return r;
    }
    if (!gap)
        r.note = "no idle gap in the capture: decoding from its first sample";
    // Declared before the session and so destroyed after it, as the callback may write to it for
    // as long as the session lives.
    Collector collector{&r.annotations, std::uint64_t(start)};
    std::string why, failing;
    Session session = build_session(setup_, sample_rate, &collector, why, failing);
    if (!session) {
        r.error = "decoder " + failing + " failed: " + why;
        return r;
    }
    const auto *data = samples.data() + start;
    const std::uint64_t n = samples.size() - std::size_t(start);
    // The session sees the remainder as samples 0 to n, one byte each: 1000 samples with start 400
    // are sent as 0 to 600.
    const int st = srd_session_send(session.get(), 0, n, data, n, 1);
    r.first_sample = start;
    // Taken before the teardown, so that messages logged while the session is destroyed cannot
    // replace the first cause; they are used only when there was none.
    std::string error = library_.take_error();
    session.reset();  // joins the decoders' threads
    if (error.empty())
        error = library_.take_error();
    if (st != SRD_OK || collector.flooded) {
        // The upper decoder is named only when the error text contains its id; otherwise, and
        // whenever there is no text, the lower one is.
        const std::string id =
            setup_.stack.empty() || error.find(setup_.stack) == std::string::npos ? setup_.decoder : setup_.stack;
        // A flood takes precedence over the send status, and the annotations gathered so far stay
        // in the result next to the error.
        if (collector.flooded)
            r.error = "decoder " + id + " failed: more than " + std::to_string(kMaxAnnotations) +
                      " annotations in one capture (the first are kept)";
        else
            r.error = "decoder " + id + " failed: " + (error.empty() ? std::string(srd_strerror(st)) : error);
    }
    return r;
}

}  // namespace qvx::decode
