/*
 * Turns flat JSON messages into commands and writes settings back out as JSON. parse_command reads
 * the text with a JsonReader, looks its "type" up in kActions and checks the fields that action
 * needs; a "set" goes on to parse_setting, which finds the key in kKeys. No settings change here:
 * the Command carries a function pointer, a channel and a value for its holder to apply.
 * settings_as_keys walks the same kKeys table, so both directions share names and value kinds. The
 * first problem found ends the parsing with a CommandError.
 */
#include "control.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "hex_digit.h"

namespace qvx::serve {

namespace {

// Reads one flat JSON object from a view, moving pos_ forward as it goes. An instance serves for
// one call of object, since pos_ is never set back, and the text must outlive it.
class JsonReader {
public:
    JsonReader(std::string_view s, std::size_t max_keys) : s_(s), max_keys_(max_keys) {}

    // Gives the object, or nullopt with the reason in why. Keys and values are read in turn, and
    // whitespace is skipped here, because string and value expect to stand on the first character
    // of their token.
    std::optional<JsonObject> object(std::string &why)
    {
        JsonObject out;
        skip();
        if (!eat('{'))
            return fail(why, "a JSON object must start with {");
        skip();
        if (eat('}'))
            return end(out, why);
        for (;;) {
            // A comma must be followed by another key, so a trailing comma as in {"a":1,} fails
            // here, at the closing brace.
            skip();
            std::string key;
            if (!string(key))
                return fail(why, "expected a quoted key at byte " + std::to_string(pos_));
            skip();
            if (!eat(':'))
                return fail(why, "expected : after the key \"" + key + "\"");
            skip();
            JsonValue v;
            if (!value(v, why))
                return std::nullopt;
            // Tested before the insert, so exactly max_keys_ keys are accepted and the next one
            // ends the parsing.
            if (out.size() >= max_keys_)
                return fail(why, "more than " + std::to_string(max_keys_) + " keys");
            // emplace does not overwrite, so its false result reveals a repeated key, which is
            // refused instead of letting the first or last value win.
            if (!out.emplace(std::move(key), std::move(v)).second)
                return fail(why, "a key appears twice");
            skip();
            if (eat(','))
                continue;
            if (eat('}'))
                return end(out, why);
            return fail(why, "expected , or } at byte " + std::to_string(pos_));
        }
    }

private:
    std::optional<JsonObject> fail(std::string &why, std::string text)
    {
        why = std::move(text);
        return std::nullopt;
    }
    std::optional<JsonObject> end(JsonObject &out, std::string &why)
    {
        skip();
        // Just whitespace may follow the closing brace; a second object or stray text makes the
        // whole message invalid.
        if (pos_ != s_.size())
            return fail(why, "bytes after the object");
        return std::move(out);
    }
    void skip()
    {
        while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    // Moves on only when the character matches, so a failed call can be followed by a test for
    // another one.
    bool eat(char c)
    {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    // Compares a prefix and does not look at what follows: "truex" is read as true, and object
    // then fails on the x because it expects a comma or a brace.
    bool literal(std::string_view word)
    {
        if (s_.substr(pos_, word.size()) != word)
            return false;
        pos_ += word.size();
        return true;
    }
    // A string with JSON escapes; \u escapes become UTF-8 (surrogate pairs
    // are refused: no control value needs them).
    bool string(std::string &out)
    {
        if (!eat('"'))
            return false;
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"')
                return true;
            // JSON wants control characters escaped, so a raw newline inside the quotes is an
            // error. The cast keeps bytes from 0x80 up from comparing as negative.
            if (static_cast<unsigned char>(c) < 0x20)
                return false;
            if (c != '\\') {
                out.push_back(c);
                continue;
            }
            if (pos_ >= s_.size())
                return false;
            const char e = s_[pos_++];
            switch (e) {
            case '"':
            case '\\':
            case '/': out.push_back(e); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Makes sure four characters are left, as the loop below reads them without
                // testing the end.
                if (pos_ + 4 > s_.size())
                    return false;
                unsigned cp = 0;
                for (int i = 0; i < 4; ++i) {
                    const int h = qvx::hex_digit(s_[pos_++]);
                    if (h < 0)
                        return false;
                    cp = cp * 16 + unsigned(h);
                }
                // These code points are surrogate halves, which have no UTF-8 form of their own.
                if (cp >= 0xD800 && cp <= 0xDFFF)
                    return false;
                // One, two or three bytes by size: 0041 gives 41, 00E9 gives C3 A9 and 20AC gives
                // E2 82 AC. Four hex digits cannot go beyond three bytes.
                if (cp < 0x80) {
                    out.push_back(char(cp));
                } else if (cp < 0x800) {
                    out.push_back(char(0xC0 | (cp >> 6)));
                    out.push_back(char(0x80 | (cp & 0x3F)));
                } else {
                    out.push_back(char(0xE0 | (cp >> 12)));
                    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
                    out.push_back(char(0x80 | (cp & 0x3F)));
                }
                break;
            }
            default: return false;
            }
        }
        return false;
    }
    bool number(double &out)
    {
        // JSON's grammar: -?(0|[1-9]d*)(.d+)?([eE][+-]?d+)?
        const std::size_t start = pos_;
        auto digits = [&] {
            const std::size_t b = pos_;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9')
                ++pos_;
            return pos_ > b;
        };
        eat('-');
        // A leading 0 must stand alone. For "01" the number ends after the 0, and object then
        // refuses the 1 where it expects a comma or a brace.
        if (eat('0')) {
        } else if (!digits()) {
            return false;
        }
        if (eat('.') && !digits())
            return false;
        if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            ++pos_;
            // At most one sign: the minus is tried only when there was no plus.
            if (!eat('+'))
                eat('-');
            if (!digits())
                return false;
        }
        const auto r = std::from_chars(s_.data() + start, s_.data() + pos_, out);
        // A number too large for a double, such as 1e999, comes back as an error code and is
        // refused. from_chars also ignores the locale, so the decimal separator is a point
        // everywhere.
        return r.ec == std::errc() && std::isfinite(out);
    }
    bool value(JsonValue &v, std::string &why)
    {
        if (pos_ >= s_.size()) {
            why = "the object ends early";
            return false;
        }
        // The first character settles strings and nested values; the three words are tried next
        // and what remains must be a number.
        const char c = s_[pos_];
        if (c == '"') {
            std::string s;
            if (!string(s)) {
                why = "a string is not valid JSON";
                return false;
            }
            v = std::move(s);
            return true;
        }
        if (c == '{' || c == '[') {
            why = "nested values are not accepted";
            return false;
        }
        if (literal("true")) {
            v = true;
            return true;
        }
        if (literal("false")) {
            v = false;
            return true;
        }
        if (literal("null")) {
            v = nullptr;
            return true;
        }
        double d;
        if (number(d)) {
            v = d;
            return true;
        }
        why = "a value is not valid JSON (or not a finite number) at byte " + std::to_string(pos_);
        return false;
    }

    std::string_view s_;
    std::size_t max_keys_;
    std::size_t pos_ = 0;
};

// The value of `text` in one of libqvx's name lists, spelled exactly as there.
std::optional<int> value_of(qvx_name_list list, std::string_view text)
{
    // The lists are numbered from 0 without gaps as far as this loop is concerned: the first null
    // name ends the search.
    for (std::int32_t v = 0; const char *name = qvx_name(list, v); ++v)
        if (text == name)
            return v;
    return std::nullopt;
}

// A value's name in a list, "unknown" for one that is none.
const char *name_of(qvx_name_list list, std::int32_t value)
{
    // Keeps callers from building a string out of a null pointer.
    const char *name = qvx_name(list, value);
    return name ? name : "unknown";
}

constexpr qvx_name_list kNoNames = QVX_NAME_LISTS;  // for a setting that takes no name

// The names of a list, comma-separated, for an error reply.
std::string names_of(qvx_name_list list)
{
    std::string out;
    for (std::int32_t v = 0; const char *name = qvx_name(list, v); ++v)
        out += std::string(v ? ", " : "") + name;
    return out;
}

// How a setting's value looks in JSON. Inside a Command all three travel as a double: a number as
// it is, a bool as 0 or 1, a name as its position in the list.
enum class Kind { Number, Bool, Named };

// One row of the settings table. apply and read must agree on the double they exchange, or a
// setting written by settings_as_keys would come back changed.
struct Key {
    const char *name;  // without the "chN." prefix for per-channel keys
    bool per_channel;
    Kind kind;
    qvx_name_list names;  // for Kind::Named
    // Plain function pointers, so the lambdas in the table cannot capture anything; all they work
    // on comes in as arguments.
    void (*apply)(qvx_settings &, std::uint32_t channel, double value);
    double (*read)(const qvx_settings &, std::uint32_t channel);  // the value as apply takes it
};

// Every key a "set" may name, with how its value is read and applied.
const Key kKeys[] = {
    {"enabled", true, Kind::Bool, kNoNames,
     [](qvx_settings &s, std::uint32_t c, double v) { s.channel[c].enabled = v != 0; },
     [](const qvx_settings &s, std::uint32_t c) { return double(s.channel[c].enabled != 0); }},
    {"coupling", true, Kind::Named, QVX_NAMES_COUPLING,
     [](qvx_settings &s, std::uint32_t c, double v) { s.channel[c].coupling = std::int32_t(v); },
     [](const qvx_settings &s, std::uint32_t c) { return double(s.channel[c].coupling); }},
    {"volts_per_div", true, Kind::Number, kNoNames,
     [](qvx_settings &s, std::uint32_t c, double v) { s.channel[c].volts_per_div = v; },
     [](const qvx_settings &s, std::uint32_t c) { return s.channel[c].volts_per_div; }},
    {"offset", true, Kind::Number, kNoNames,
     [](qvx_settings &s, std::uint32_t c, double v) { s.channel[c].offset = v; },
     [](const qvx_settings &s, std::uint32_t c) { return s.channel[c].offset; }},
    {"time_per_div", false, Kind::Number, kNoNames,
     [](qvx_settings &s, std::uint32_t, double v) { s.time_per_div = v; },
     [](const qvx_settings &s, std::uint32_t) { return s.time_per_div; }},
    {"trigger.source", false, Kind::Named, QVX_NAMES_TRIGGER_SOURCE,
     [](qvx_settings &s, std::uint32_t, double v) { s.trigger_source = std::int32_t(v); },
     [](const qvx_settings &s, std::uint32_t) { return double(s.trigger_source); }},
    {"trigger.slope", false, Kind::Named, QVX_NAMES_SLOPE,
     [](qvx_settings &s, std::uint32_t, double v) { s.trigger_slope = std::int32_t(v); },
     [](const qvx_settings &s, std::uint32_t) { return double(s.trigger_slope); }},
    {"trigger.level", false, Kind::Number, kNoNames,
     [](qvx_settings &s, std::uint32_t, double v) { s.trigger_level = v; },
     [](const qvx_settings &s, std::uint32_t) { return s.trigger_level; }},
    {"trigger.position", false, Kind::Number, kNoNames,
     [](qvx_settings &s, std::uint32_t, double v) { s.trigger_position = v; },
     [](const qvx_settings &s, std::uint32_t) { return s.trigger_position; }},
    {"sweep", false, Kind::Named, QVX_NAMES_SWEEP,
     [](qvx_settings &s, std::uint32_t, double v) { s.sweep_mode = std::int32_t(v); },
     [](const qvx_settings &s, std::uint32_t) { return double(s.sweep_mode); }},
};

struct ActionName {
    const char *type;
    Action action;
};
// The "type" strings a message may carry. A new action needs a row here, and also a case in
// parse_command if it takes fields, as otherwise it is accepted with its fields ignored.
constexpr ActionName kActions[] = {
    {"set", Action::Set},
    {"run", Action::Run},
    {"stop", Action::Stop},
    {"single", Action::Single},
    {"force", Action::Force},
    {"autoset", Action::Autoset},
    {"device", Action::Device},
    {"spectrum", Action::Spectrum},
    {"record", Action::Record},
    {"analysis", Action::Analysis},
    {"statistics", Action::Statistics},
    {"statistics_reset", Action::StatisticsReset},
    {"persistence", Action::Persistence},
    {"setup_save", Action::SetupSave},
    {"setup_recall", Action::SetupRecall},
    {"reference_save", Action::ReferenceSave},
    {"reference_show", Action::ReferenceShow},
    {"reference", Action::Reference},
    {"history_select", Action::HistorySelect},
    {"history_pin", Action::HistoryPin},
    {"history_search", Action::HistorySearch},
};

// A name of libqvx's `list` in an "analysis" message; `off` (if any) reads -1.
bool analysis_name(const JsonObject &o, std::string_view key, qvx_name_list list, const char *off,
                   std::optional<std::int32_t> &out, std::string &why)
{
    const auto it = o.find(key);
    // A missing key is fine and leaves out untouched, so an unset field means that the message
    // does not ask for this change.
    if (it == o.end())
        return true;
    const std::string *s = std::get_if<std::string>(&it->second);
    // The off word is tested before the list and stored as -1, which no list position can be.
    if (s && off && *s == off) {
        out = -1;
        return true;
    }
    // A value that is not a string takes the same way out as an unknown name: v stays empty and
    // the error lists what is allowed.
    if (const std::optional<int> v = s ? value_of(list, *s) : std::nullopt) {
        out = *v;
        return true;
    }
    why.assign(1, '"').append(key).append("\" is one of");
    if (off)
        why.append(" ").append(off);
    for (std::int32_t v = 0; const char *name = qvx_name(list, v); ++v)
        why.append(" ").append(name);
    return false;
}

std::variant<Command, CommandError> parse_analysis(Command c, const JsonObject &o)
{
    std::string why;
    AnalysisChange &a = c.analysis;
    // The chain stops at the first bad name, so why describes that one. Fields already filled in
    // do not matter then, as the error replaces the whole command.
    if (!analysis_name(o, "acquire_type", QVX_NAMES_ACQUIRE_TYPE, nullptr, a.acquire_type, why) ||
        !analysis_name(o, "window", QVX_NAMES_MEAS_WINDOW, nullptr, a.window, why) ||
        !analysis_name(o, "math", QVX_NAMES_MATH_OP, "off", a.math, why))
        return CommandError{c.id, why};
    if (const auto it = o.find("acquire_count"); it != o.end()) {
        const double *d = std::get_if<double>(&it->second);
        const std::string *s = std::get_if<std::string>(&it->second);
        if (s && *s == "infinite")
            a.acquire_count = QVX_ACQUIRE_INFINITE;
        else if (d && *d >= QVX_ACQUIRE_COUNT_MIN && *d <= QVX_ACQUIRE_COUNT_MAX && std::floor(*d) == *d)
            a.acquire_count = std::uint32_t(*d);
        else
            return CommandError{c.id, "\"acquire_count\" is 2 to 1024 or \"infinite\""};
    }
    return c;
}

// Null when the key is absent. The pointer leads into o, so it is good only while the object lives
// and is not changed.
const JsonValue *find(const JsonObject &o, std::string_view key)
{
    const auto it = o.find(key);
    return it == o.end() ? nullptr : &it->second;
}

// Accepts 0 to max, max included: with max 3, the value 3 passes while 3.5, 4 and -1 do not. A
// null pointer or a value of another type gives nullopt too, so callers can pass the result of
// find directly. The range test has to precede the cast, which is undefined for a double that does
// not fit.
std::optional<std::uint64_t> whole_number(const JsonValue *v, double max)
{
    const double *d = v ? std::get_if<double>(v) : nullptr;
    if (!d || *d < 0 || *d > max || std::floor(*d) != *d)
        return std::nullopt;
    return std::uint64_t(*d);
}

// Frame numbers as JSON carries them exactly (doubles hold whole numbers to 2^53).
constexpr double kMaxExactWhole = 9007199254740992.0;

CommandError error(std::optional<double> id, std::string reason) { return CommandError{id, std::move(reason)}; }

std::variant<Command, CommandError> parse_set(Command c, const JsonObject &o)
{
    const JsonValue *key = find(o, "key");
    const std::string *k = key ? std::get_if<std::string>(key) : nullptr;
    if (!k)
        return error(c.id, "\"set\" needs a \"key\" string");
    // A missing "value" goes on as a null pointer; parse_setting reports it, after it has checked
    // the key.
    return parse_setting(std::move(c), *k, find(o, "value"));
}

}  // namespace

// Fills c with what is needed to carry out one setting, keeping the id and action it came with. It
// checks the key and the value's type, but not whether a number suits the instrument.
std::variant<Command, CommandError> parse_setting(Command c, const std::string &key, const JsonValue *value)
{
    const std::string *k = &key;
    std::string_view name = *k;
    std::optional<std::uint32_t> channel;
    // Takes off the channel prefix: "ch2.offset" gives channel 1 and the name "offset". More than
    // four characters are required so that something is left after the dot.
    if (name.size() > 4 && name.substr(0, 2) == "ch" && name[3] == '.') {
        if (name[2] != '1' && name[2] != '2')
            return error(c.id, "no channel " + std::string(name.substr(0, 3)) + ": there are ch1 and ch2");
        channel = std::uint32_t(name[2] - '1');
        name.remove_prefix(4);
    }
    const Key *found = nullptr;
    // The prefix must fit the row: "offset" without a channel and "ch1.sweep" with one are both
    // unknown settings.
    for (const Key &e : kKeys)
        if (name == e.name && e.per_channel == channel.has_value())
            found = &e;
    if (!found)
        return error(c.id, "unknown setting \"" + *k + "\"");
    // Comes after the lookup, so a misspelt key is reported as unknown even when its value is
    // missing too.
    if (!value)
        return error(c.id, "\"" + *k + "\" needs a \"value\"");
    switch (found->kind) {
    case Kind::Number:
        if (const double *d = std::get_if<double>(value))
            c.value = *d;
        else
            return error(c.id, "\"" + *k + "\" takes a number");
        break;
    case Kind::Bool:
        // The types are not converted into each other: 1 is refused here, just as true is refused
        // for a number.
        if (const bool *b = std::get_if<bool>(value))
            c.value = *b ? 1 : 0;
        else
            return error(c.id, "\"" + *k + "\" takes true or false");
        break;
    case Kind::Named: {
        const std::string *s = std::get_if<std::string>(value);
        // Anything but a string leaves v empty and gets the same reply as a wrong name.
        const std::optional<int> v = s ? value_of(found->names, *s) : std::nullopt;
        if (!v)
            return error(c.id, "\"" + *k + "\" takes one of " + names_of(found->names));
        c.value = *v;
        break;
    }
    }
    // The key is kept in full, prefix included, while channel has the number split off it. A
    // setting without a channel gets 0, which its apply function ignores.
    c.key = *k;
    c.channel = channel.value_or(0);
    c.apply = found->apply;
    return c;
}

// Gives the members of an object without the braces, as in "ch1.enabled":true,"ch2.enabled":false,
// so the caller can place them among others. The names are spelled as parse_setting takes them.
std::string settings_as_keys(const qvx_settings &s)
{
    std::string out;
    char buf[64];
    for (const Key &k : kKeys) {
        if (!k.read)
            continue;
        // A per-channel row is written twice, once for each channel; the other rows once, with a
        // channel number their read function ignores.
        for (std::uint32_t ch = 0; ch < (k.per_channel ? 2u : 1u); ++ch) {
            const double v = k.read(s, ch);
            std::string value;
            switch (k.kind) {
            case Kind::Bool: value = v != 0 ? "true" : "false"; break;
            case Kind::Named: value = json_quote(name_of(k.names, std::int32_t(v))); break;
            case Kind::Number:
                // Seventeen significant digits bring back the same double: 0.1 is written as
                // 0.10000000000000001.
                std::snprintf(buf, sizeof buf, "%.17g", v);  // read back exactly
                value = buf;
                break;
            }
            std::string name;
            if (k.per_channel) {
                name = "ch";
                // Channels count from 0 inside and from 1 in the key, so ch = 1 gives "ch2.".
                name += char('1' + ch);
                name += '.';
            }
            name += k.name;
            // A comma goes before each entry but the first, so none is left over at the end.
            if (!out.empty())
                out += ',';
            out += json_quote(name);
            out += ':';
            out += value;
        }
    }
    return out;
}

std::optional<JsonObject> parse_flat_json(std::string_view text, std::string &why, std::size_t max_keys)
{
    return JsonReader(text, max_keys).object(why);
}

// The result includes the surrounding quotes. Bytes from 0x80 up pass unchanged, so UTF-8 text
// stays as it is.
std::string json_quote(std::string_view s)
{
    std::string out = "\"";
    for (const char ch : s) {
        // Where char is signed, a UTF-8 byte would be negative, compare below 0x20 and be escaped
        // by mistake.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out.push_back(ch);
        }
    }
    return out + "\"";
}

std::variant<Command, CommandError> parse_command(std::string_view text)
{
    std::string why;
    const auto o = parse_flat_json(text, why);
    if (!o)
        return error(std::nullopt, "not a control message: " + why);
    Command c;
    // Read ahead of everything else, so that the errors further down can carry the id and the
    // sender can match the reply to its message. It is optional, but one that is not a number is
    // refused.
    if (const JsonValue *id = find(*o, "id")) {
        if (const double *d = std::get_if<double>(id))
            c.id = *d;
        else
            return error(std::nullopt, "\"id\" must be a number");
    }
    const JsonValue *type = find(*o, "type");
    const std::string *t = type ? std::get_if<std::string>(type) : nullptr;
    if (!t)
        return error(c.id, "a control message needs a \"type\" string");
    const ActionName *action = nullptr;
    for (const ActionName &a : kActions)
        if (*t == a.type)
            action = &a;
    // Past this point keys that the action does not use are ignored, not refused.
    if (!action)
        return error(c.id, "unknown message type \"" + *t + "\"");
    c.action = action->action;
    switch (c.action) {
    case Action::Set: return parse_set(c, *o);
    case Action::Device:
        if (auto i = whole_number(find(*o, "index"), QVX_MAX_DEVICES - 1))
            c.index = std::uint32_t(*i);
        else
            return error(c.id, "\"device\" needs an \"index\" from 0 to 3");
        return c;
    case Action::Spectrum: {
        // The channel is a number from 0 here, unlike the "ch1" and "ch2" in setting keys.
        if (auto ch = whole_number(find(*o, "channel"), 1))
            c.channel = std::uint32_t(*ch);
        else
            return error(c.id, "\"spectrum\" needs a \"channel\" 0 or 1");
        // Without a "window" c.window keeps its default, so the holder can tell that none was
        // given.
        if (const JsonValue *w = find(*o, "window")) {
            const std::string *s = std::get_if<std::string>(w);
            std::int32_t v = 0;
            if (!s || qvx_value_of(QVX_NAMES_WINDOW, s->c_str(), &v) != QVX_OK)
                return error(c.id, "unknown window (" + names_of(QVX_NAMES_WINDOW) + ")");
            c.window = v;
        }
        return c;
    }
    case Action::Analysis: return parse_analysis(c, *o);
    case Action::SetupSave:
    case Action::SetupRecall:
        // Save and recall share the slot rule; c.action tells them apart later.
        if (auto n = whole_number(find(*o, "slot"), QVX_SETUP_SLOTS - 1))
            c.index = std::uint32_t(*n);
        else
            return error(c.id, "a setup \"slot\" is 0 to 9");
        return c;
    case Action::ReferenceSave:
    case Action::ReferenceShow:
    case Action::Reference: {
        const auto n = whole_number(find(*o, "ref"), 2);
        // whole_number lets 0 through, so it needs its own test. The references are 1 and 2 for
        // the sender and 0 and 1 in c.index.
        if (!n || *n < 1)
            return error(c.id, "\"ref\" is 1 or 2");
        c.index = std::uint32_t(*n - 1);
        if (c.action == Action::ReferenceSave) {
            static constexpr const char *kSources[] = {"ch1", "ch2", "math"};
            const JsonValue *src = find(*o, "source");
            const std::string *s = src ? std::get_if<std::string>(src) : nullptr;
            // 3 stands for no match, as the valid sources are 0 to 2. A missing or non-string
            // source never enters the loop and so ends in the same error.
            c.channel = 3;
            for (std::uint32_t k = 0; s && k < 3; ++k)
                if (*s == kSources[k])
                    c.channel = k;
            if (c.channel == 3)
                return error(c.id, "a reference is saved from \"source\" ch1, ch2 or math");
        }
        if (c.action == Action::ReferenceShow) {
            const JsonValue *on = find(*o, "on");
            const bool *b = on ? std::get_if<bool>(on) : nullptr;
            if (!b)
                return error(c.id, "\"reference_show\" needs \"on\": true or false");
            c.value = *b ? 1 : 0;
        }
        return c;
    }
    case Action::Persistence: {
        const JsonValue *on = find(*o, "on");
        const bool *b = on ? std::get_if<bool>(on) : nullptr;
        if (!b)
            return error(c.id, "\"persistence\" needs \"on\": true or false");
        c.value = *b ? 1 : 0;
        return c;
    }
    case Action::HistorySelect:
    case Action::HistoryPin: {
        const std::string type = c.action == Action::HistoryPin ? "history_pin" : "history_select";
        if (c.action == Action::HistorySelect) {
            // "live": true needs no "seq" and refuses one beside it. "live": false counts as if it
            // were absent, so a "seq" is then required.
            const JsonValue *live = find(*o, "live");
            if (const bool *b = live ? std::get_if<bool>(live) : nullptr; b && *b) {
                if (find(*o, "seq"))
                    return error(c.id, "\"history_select\" takes a \"seq\" or \"live\": true, not both");
                return c;  // no seq: live
            }
        } else {
            // Pinning has no live form: it needs both "on" and the number of the capture.
            const JsonValue *on = find(*o, "on");
            const bool *b = on ? std::get_if<bool>(on) : nullptr;
            if (!b)
                return error(c.id, "\"history_pin\" needs \"on\": true or false");
            c.value = *b ? 1 : 0;
        }
        const auto n = whole_number(find(*o, "seq"), kMaxExactWhole);
        if (!n || *n < 1)
            return error(c.id, "\"" + type + "\" needs a capture's \"seq\" from 1" +
                                   (c.action == Action::HistorySelect ? " (or \"live\": true)" : ""));
        c.seq = *n;
        return c;
    }
    case Action::HistorySearch: {
        const JsonValue *item = find(*o, "item");
        const std::string *name = item ? std::get_if<std::string>(item) : nullptr;
        // Writes the measurement straight into c, which is harmless on failure because the error
        // is returned instead.
        if (!name || qvx_measurement_from_name(name->c_str(), &c.measurement) != QVX_OK)
            return error(c.id, "unknown measurement \"item\" (" + names_of(QVX_NAMES_MEASUREMENT) + ")");
        const JsonValue *src = find(*o, "source");
        const std::string *s = src ? std::get_if<std::string>(src) : nullptr;
        std::int32_t source = -1;
        // The name list also serves other uses, so a name it knows is still refused when its
        // number is not that of a channel.
        if (!s || qvx_value_of(QVX_NAMES_SOURCE, s->c_str(), &source) != QVX_OK || source >= QVX_CHANNELS)
            return error(c.id, "the history searches \"source\" ch1 or ch2");
        c.channel = std::uint32_t(source);
        const JsonValue *cmp = find(*o, "compare");
        const std::string *k = cmp ? std::get_if<std::string>(cmp) : nullptr;
        if (!k || (*k != "gt" && *k != "lt"))
            return error(c.id, "\"compare\" is \"gt\" or \"lt\"");
        // True searches for values above the limit, false for values below it.
        c.above = *k == "gt";
        const JsonValue *v = find(*o, "value");
        const double *d = v ? std::get_if<double>(v) : nullptr;
        if (!d || !std::isfinite(*d))
            return error(c.id, "\"history_search\" needs a number \"value\" to compare with");
        c.value = *d;
        return c;
    }
    case Action::Record:
        // An absent "seq" leaves c.seq unset, meaning the latest frame. One that is present but
        // wrong, null included, is an error and does not fall back to the latest.
        if (const JsonValue *seq = find(*o, "seq")) {
            if (auto n = whole_number(seq, kMaxExactWhole); n && *n > 0)
                c.seq = *n;
            else
                return error(c.id, "\"record\" takes a \"seq\" frame number from 1 (or none for the latest)");
        }
        return c;
    // The actions without a case above, such as run, stop and autoset, need nothing beyond their
    // type.
    default: return c;
    }
}

// These four give the same spellings that messages use, and "unknown" for a number outside the
// list, so the result is never null.
const char *coupling_name(std::int32_t coupling) { return name_of(QVX_NAMES_COUPLING, coupling); }
const char *slope_name(std::int32_t slope) { return name_of(QVX_NAMES_SLOPE, slope); }
const char *sweep_name(std::int32_t sweep) { return name_of(QVX_NAMES_SWEEP, sweep); }
const char *window_name(std::int32_t window) { return name_of(QVX_NAMES_WINDOW, window); }

}  // namespace qvx::serve
