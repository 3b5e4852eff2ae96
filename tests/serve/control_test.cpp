// The server's parsers of outside input: control messages and the access
// rules (token, Host, Origin), as tables of good and bad cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "access.h"
#include "control.h"

namespace {

using namespace qvx::serve;

// Checks the verdict and the wording of each refusal over a table, then decodes one accepted
// object to see that the values themselves come through.
TEST(FlatJson, AcceptsFlatObjectsAndRefusesTheRest)
{
    // why_part is a fragment the refusal must contain. It ties a bad text to the rule that should
    // reject it, so a refusal for some other reason still fails, and the full wording stays free
    // to change.
    struct Case {
        const char *text;
        bool ok;
        const char *why_part;
    };
    const Case cases[] = {
        {R"({"type":"run"})", true, ""},
        {R"(  { "a" : 1.5e3 , "b":true,"c":null, "d":"x\"\\\n\u00e9" }  )", true, ""},
        {R"({})", true, ""},
        {R"({"a":-0.25})", true, ""},
        {"", false, "must start"},
        {"[1]", false, "must start"},
        {R"({"a":1)", false, "expected"},
        {R"({"a":1,})", false, "quoted key"},
        {R"({"a":{"b":1}})", false, "nested"},
        {R"({"a":[1]})", false, "nested"},
        {R"({"a":01})", false, "expected , or }"},
        {R"({"a":1.})", false, "not valid"},
        {R"({"a":1e999})", false, "finite"},
        {R"({"a":NaN})", false, "not valid"},
        {R"({"a":tru})", false, "not valid"},
        {R"({"a":"\ud800"})", false, "string"},
        {R"({"a":"\x"})", false, "string"},
        {"{\"a\":\"line\nbreak\"}", false, "string"},
        {R"({"a":1,"a":2})", false, "twice"},
        {R"({"a":1} {})", false, "after"},
        {R"({"k1":1,"k2":1,"k3":1,"k4":1,"k5":1,"k6":1,"k7":1,"k8":1,"k9":1,"k10":1,"k11":1,"k12":1,"k13":1,"k14":1,"k15":1,"k16":1,"k17":1})",
         false, "more than"},
    };
    // The trace prints the offending text, and a wrong verdict also prints the parser's reason.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::string why;
        const auto o = parse_flat_json(c.text, why);
        EXPECT_EQ(o.has_value(), c.ok) << why;
        if (!c.ok) {
            EXPECT_NE(why.find(c.why_part), std::string::npos) << why;
        }
    }
    std::string why;
    const auto o = parse_flat_json(R"({"d":"x\"\\\n\u00e9","n":-2.5e-3})", why);
    ASSERT_TRUE(o);
    EXPECT_EQ(std::get<std::string>(o->at("d")), "x\"\\\n\xc3\xa9");
    EXPECT_DOUBLE_EQ(std::get<double>(o->at("n")), -2.5e-3);
}

// Checks the exact output first, then a round trip through parse_flat_json, so the writer and the
// parser must agree on escapes.
TEST(JsonQuote, EscapesWhatJsonNeeds)
{
    EXPECT_EQ(json_quote("a\"b\\c\n\x01"), R"("a\"b\\c\u000a\u0001")");
    std::string why;
    const auto o = parse_flat_json("{\"k\":" + json_quote("qvx-0: \"gone\"\t") + "}", why);
    ASSERT_TRUE(o) << why;
    EXPECT_EQ(std::get<std::string>(o->at("k")), "qvx-0: \"gone\"\t");
}

// Parses each set message, applies it to a settings block and compares the whole block with a copy
// in which one field was changed by hand. A value that lands in a neighbouring field or in the
// other channel therefore fails too.
TEST(ControlMessage, SetsApplyTheirValueToTheRightField)
{
    // Each row fills exactly one of the four member pointers and leaves the others null, which
    // selects the field to change in the expected block. channel matters only for the two channel
    // pointers and counts from 0, so "ch2" is 1. expected is a double for all rows and is cast to
    // int32 for the integer fields.
    struct Case {
        const char *text;
        double qvx_settings::*field;  // a global field, or null for a channel field
        double qvx_channel_settings::*channel_field;
        std::int32_t qvx_settings::*int_field;
        std::int32_t qvx_channel_settings::*channel_int;
        std::uint32_t channel;
        double expected;
    };
    const Case cases[] = {
        {R"({"type":"set","key":"ch2.volts_per_div","value":0.5})", nullptr, &qvx_channel_settings::volts_per_div,
         nullptr, nullptr, 1, 0.5},
        {R"({"type":"set","key":"ch1.offset","value":0.625})", nullptr, &qvx_channel_settings::offset, nullptr, nullptr,
         0, 0.625},
        {R"({"type":"set","key":"ch2.enabled","value":false})", nullptr, nullptr, nullptr,
         &qvx_channel_settings::enabled, 1, 0},
        {R"({"type":"set","key":"ch1.coupling","value":"gnd"})", nullptr, nullptr, nullptr,
         &qvx_channel_settings::coupling, 0, QVX_COUPLING_GND},
        {R"({"type":"set","key":"time_per_div","value":2e-4})", &qvx_settings::time_per_div, nullptr, nullptr, nullptr,
         0, 2e-4},
        {R"({"type":"set","key":"trigger.level","value":-0.75})", &qvx_settings::trigger_level, nullptr, nullptr,
         nullptr, 0, -0.75},
        {R"({"type":"set","key":"trigger.position","value":0.1})", &qvx_settings::trigger_position, nullptr, nullptr,
         nullptr, 0, 0.1},
        {R"({"type":"set","key":"trigger.source","value":"ch2"})", nullptr, nullptr, &qvx_settings::trigger_source,
         nullptr, 0, 1},
        {R"({"type":"set","key":"trigger.slope","value":"falling"})", nullptr, nullptr, &qvx_settings::trigger_slope,
         nullptr, 0, 1},
        {R"({"type":"set","key":"sweep","value":"normal"})", nullptr, nullptr, &qvx_settings::sweep_mode, nullptr, 0,
         QVX_SWEEP_NORMAL},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_command(c.text);
        // The streamed reason is evaluated only when the assertion fails, so
        // std::get<CommandError> is not reached while the variant holds a Command.
        ASSERT_TRUE(std::holds_alternative<Command>(r)) << std::get<CommandError>(r).reason;
        const Command &cmd = std::get<Command>(r);
        ASSERT_EQ(cmd.action, Action::Set);
        qvx_settings s{};
        // Both channels start enabled so that setting ch2.enabled to false makes a visible change;
        // from an all-zero block that row would pass even if apply did nothing.
        s.channel[0].enabled = s.channel[1].enabled = 1;
        s.channel[0].coupling = s.channel[1].coupling = QVX_COUPLING_DC;
        // Must be copied before apply runs, otherwise the change under test would already be in
        // both blocks.
        qvx_settings expected = s;
        if (c.field)
            expected.*c.field = c.expected;
        if (c.channel_field)
            expected.channel[c.channel].*c.channel_field = c.expected;
        if (c.int_field)
            expected.*c.int_field = std::int32_t(c.expected);
        if (c.channel_int)
            expected.channel[c.channel].*c.channel_int = std::int32_t(c.expected);
        // The command carries its own setter together with the channel and value to hand to it;
        // parsing alone changes no settings.
        cmd.apply(s, cmd.channel, cmd.value);
        // A bytewise comparison covers all fields at once and allows no rounding: 0.1 must parse
        // to the same double as the literal in the table.
        EXPECT_EQ(std::memcmp(&s, &expected, sizeof s), 0);
    }
}

// The table checks which action a message becomes or which rule refuses it. The lines after it
// check the fields that a command or a refusal carries.
TEST(ControlMessage, ActionsAndTheirRefusals)
{
    struct Case {
        const char *text;
        bool ok;
        // Refused rows hold Run only to fill the field; it is compared for accepted rows alone.
        Action action;
        const char *reason_part;
    };
    // Limits are tried from outside: device index 4, acquire counts 1 and 1025, frame number 0.
    // Whole numbers must be whole, so 1.5 and 2.5 are refused, and a number in quotes is not a
    // number. ch1.enabled takes true or false but not 1. history_select needs exactly one of a
    // frame number and "live":true, so live false alone is refused as naming neither. Measurement
    // names ignore case, as MAXIMUM shows, but must be known ones.
    const Case cases[] = {
        {R"({"type":"run","id":3})", true, Action::Run, ""},
        {R"({"type":"stop"})", true, Action::Stop, ""},
        {R"({"type":"single"})", true, Action::Single, ""},
        {R"({"type":"force"})", true, Action::Force, ""},
        {R"({"type":"autoset"})", true, Action::Autoset, ""},
        {R"({"type":"device","index":2})", true, Action::Device, ""},
        {R"({"type":"spectrum","channel":1,"window":"flattop"})", true, Action::Spectrum, ""},
        {R"({"type":"record","seq":41,"id":2})", true, Action::Record, ""},
        {R"({"type":"record"})", true, Action::Record, ""},
        {R"({"type":"record","seq":0})", false, Action::Run, "from 1"},
        {R"({"type":"record","seq":2.5})", false, Action::Run, "from 1"},
        {R"({"type":"record","seq":-3})", false, Action::Run, "from 1"},
        {R"({"type":"record","seq":"41"})", false, Action::Run, "from 1"},
        {R"({"type":"record","seq":1e300})", false, Action::Run, "from 1"},
        {R"({"type":"device","index":4})", false, Action::Run, "0 to 3"},
        {R"({"type":"device","index":1.5})", false, Action::Run, "0 to 3"},
        {R"({"type":"spectrum","channel":2})", false, Action::Run, "channel"},
        {R"({"type":"spectrum","channel":0,"window":"kaiser"})", false, Action::Run, "window"},
        {R"({"type":"set","key":"ch1.volts_per_div"})", false, Action::Run, "needs a \"value\""},
        {R"({"type":"set","value":1})", false, Action::Run, "\"key\""},
        {R"({"type":"set","key":"volts_per_div","value":1})", false, Action::Run, "unknown setting"},
        {R"({"type":"set","key":"ch1.time_per_div","value":1})", false, Action::Run, "unknown setting"},
        {R"({"type":"set","key":"ch0.offset","value":1})", false, Action::Run, "ch0"},
        {R"({"type":"set","key":"ch1.enabled","value":1})", false, Action::Run, "true or false"},
        {R"({"type":"set","key":"sweep","value":"fast"})", false, Action::Run, "auto, normal, single"},
        {R"({"type":"analysis","acquire_type":"average","acquire_count":64})", true, Action::Analysis, ""},
        {R"({"type":"analysis","acquire_count":"infinite","window":"record","math":"off"})", true, Action::Analysis,
         ""},
        {R"({"type":"statistics","id":3})", true, Action::Statistics, ""},
        {R"({"type":"statistics_reset"})", true, Action::StatisticsReset, ""},
        {R"({"type":"analysis","acquire_type":"median"})", false, Action::Run, "normal average envelope"},
        {R"({"type":"analysis","acquire_count":1})", false, Action::Run, "2 to 1024"},
        {R"({"type":"analysis","acquire_count":1025})", false, Action::Run, "2 to 1024"},
        {R"({"type":"analysis","acquire_count":2.5})", false, Action::Run, "2 to 1024"},
        {R"({"type":"analysis","window":3})", false, Action::Run, "screen record"},
        {R"({"type":"analysis","math":"divide"})", false, Action::Run, "off add subtract multiply"},
        {R"({"type":"history_select","seq":12})", true, Action::HistorySelect, ""},
        {R"({"type":"history_select","live":true})", true, Action::HistorySelect, ""},
        {R"({"type":"history_select"})", false, Action::Run, "\"seq\" from 1"},
        {R"({"type":"history_select","live":false})", false, Action::Run, "\"seq\" from 1"},
        {R"({"type":"history_select","live":true,"seq":3})", false, Action::Run, "not both"},
        {R"({"type":"history_select","seq":0})", false, Action::Run, "from 1"},
        {R"({"type":"history_pin","seq":12,"on":true})", true, Action::HistoryPin, ""},
        {R"({"type":"history_pin","seq":12})", false, Action::Run, "\"on\""},
        {R"({"type":"history_pin","seq":1.5,"on":false})", false, Action::Run, "from 1"},
        {R"({"type":"history_search","item":"MAXIMUM","source":"ch1","compare":"gt","value":1.25})", true,
         Action::HistorySearch, ""},
        {R"({"type":"history_search","item":"vmax","source":"ch1","compare":"gt","value":1})", false, Action::Run,
         "peak_to_peak"},
        {R"({"type":"history_search","item":"maximum","source":"math","compare":"gt","value":1})", false, Action::Run,
         "ch1 or ch2"},
        {R"({"type":"history_search","item":"maximum","source":"ch1","compare":"ge","value":1})", false, Action::Run,
         "\"gt\""},
        {R"({"type":"history_search","item":"maximum","source":"ch1","compare":"lt","value":"1"})", false, Action::Run,
         "number"},
        {R"({"type":7})", false, Action::Run, "type"},
        {R"({"type":"run","id":"x"})", false, Action::Run, "id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        auto r = parse_command(c.text);
        // An ASSERT, because the std::get calls below throw when the variant holds the other type.
        ASSERT_EQ(std::holds_alternative<Command>(r), c.ok);
        if (c.ok)
            EXPECT_EQ(std::get<Command>(r).action, c.action);
        else
            EXPECT_NE(std::get<CommandError>(r).reason.find(c.reason_part), std::string::npos)
                << std::get<CommandError>(r).reason;
    }
    // The id is read even though the key is bad, so that the sender can match the refusal to its
    // message.
    const auto r = parse_command(R"({"type":"set","id":12,"key":"ch3.offset","value":1})");
    ASSERT_TRUE(std::holds_alternative<CommandError>(r));
    EXPECT_EQ(std::get<CommandError>(r).id, 12.0);  // the refusal names the request
    // The spectrum message numbers channels from 0, unlike the "ch1" and "ch2" names used by
    // settings and searches: its channel 1 is the second one.
    const auto s = parse_command(R"({"type":"spectrum","channel":1,"window":"flattop"})");
    EXPECT_EQ(std::get<Command>(s).window, QVX_WINDOW_FLAT_TOP);
    EXPECT_EQ(std::get<Command>(s).channel, 1u);
    // A frame number beyond 32 bits arrives whole; none asks for the latest.
    EXPECT_EQ(std::get<Command>(parse_command(R"({"type":"record","seq":4294967301})")).seq, 4294967301u);
    // The number above is 2^32 + 5, so a cut to 32 bits would give 5. An omitted seq is an empty
    // optional and not 0, since 0 is refused when sent.
    EXPECT_FALSE(std::get<Command>(parse_command(R"({"type":"record"})")).seq.has_value());
    // A search carries its measurement, channel, comparison and value.
    const Command h = std::get<Command>(
        parse_command(R"({"type":"history_search","item":"duty_cycle","source":"ch2","compare":"lt","value":0.25})"));
    EXPECT_EQ(h.measurement, QVX_MEAS_DUTY_CYCLE);
    EXPECT_EQ(h.channel, 1u);
    // The comparison is kept as a flag: "lt" arrives as above being false.
    EXPECT_FALSE(h.above);
    // 0.25 is exact in binary, so plain equality is enough here.
    EXPECT_EQ(h.value, 0.25);
    // Going back to live has no flag of its own to check: it is the history_select command without
    // a frame number.
    EXPECT_FALSE(std::get<Command>(parse_command(R"({"type":"history_select","live":true})")).seq.has_value());
    // An analysis message carries what it names and leaves the rest as it is.
    const AnalysisChange a =
        std::get<Command>(parse_command(R"({"type":"analysis","acquire_count":"infinite","math":"multiply"})"))
            .analysis;
    // An empty optional means "not mentioned, keep the present value", which is why the two
    // unnamed fields must be empty and not hold a default.
    EXPECT_FALSE(a.acquire_type.has_value());
    EXPECT_EQ(a.acquire_count, std::optional<std::uint32_t>(QVX_ACQUIRE_INFINITE));
    EXPECT_FALSE(a.window.has_value());
    EXPECT_EQ(a.math, std::optional<std::int32_t>(QVX_MATH_MULTIPLY));
    // Switching math off is itself a change, so it arrives as the value -1 and stays distinct from
    // the empty optional that leaves math alone.
    EXPECT_EQ(std::get<Command>(parse_command(R"({"type":"analysis","math":"off"})")).analysis.math,
              std::optional<std::int32_t>(-1));
}

// Runs check_access over three server configurations. Status 0 admits the request, 401 is a
// missing or wrong token, and 403 is a Host or Origin that does not belong to the server. A right
// token does not make up for a wrong Host: that case gives 403.
TEST(Access, TokenHostAndOriginRules)
{
    // loop is reached without a token, while open and lan both demand one. open also lists two
    // names under which it may be addressed, and its cases use both; lan answers to its own
    // address only.
    AccessConfig loop{"127.0.0.1", true, false, "", {}};
    AccessConfig open{"0.0.0.0", false, true, "0123456789abcdef0123456789abcdef", {"192.0.2.7", "scopehost"}};
    AccessConfig lan{"192.0.2.7", false, false, "0123456789abcdef0123456789abcdef", {}};
    // Begins with the question mark so that it can be appended to a bare path. Where other
    // parameters come first, substr(1) drops the mark and the text follows an ampersand.
    const std::string tok = "?token=0123456789abcdef0123456789abcdef";
    // config points at the locals above, which outlive the table. origin is optional because a
    // missing header and the literal text "null" are judged differently: on an upgrade the first
    // passes and the second gets 403.
    struct Case {
        const char *what;
        const AccessConfig *config;
        std::string target;
        const char *host;
        std::optional<std::string_view> origin;
        const char *authorization;
        bool upgrade;
        unsigned status;
    };
    // The near misses matter most. A host that merely begins with a loopback address is refused,
    // so a prefix match is not enough. A token with one more character or a wrong last one gives
    // 401, so it must match in full. Origin and the word Bearer are matched without regard to
    // case, and the port in Host may be left out.
    const Case cases[] = {
        {"loopback page", &loop, "/", "127.0.0.1:8080", std::nullopt, "", false, 0},
        {"localhost", &loop, "/", "localhost:8080", std::nullopt, "", false, 0},
        {"another loopback address", &loop, "/", "127.0.0.2:8080", std::nullopt, "", false, 0},
        {"IPv6 loopback", &loop, "/", "[::1]:8080", std::nullopt, "", false, 0},
        {"a rebinding name", &loop, "/", "attacker.example:8080", std::nullopt, "", false, 403},
        {"no Host", &loop, "/", "", std::nullopt, "", false, 403},
        {"a loopback name in disguise", &loop, "/", "127.0.0.1.attacker.example", std::nullopt, "", false, 403},
        {"upgrade, own origin", &loop, "/ws", "127.0.0.1:8080", "http://127.0.0.1:8080", "", true, 0},
        {"upgrade, origin in capitals", &loop, "/ws", "localhost:8080", "HTTP://LOCALHOST:8080", "", true, 0},
        {"upgrade, other site", &loop, "/ws", "127.0.0.1:8080", "http://evil.example", "", true, 403},
        {"upgrade, origin null", &loop, "/ws", "127.0.0.1:8080", "null", "", true, 403},
        {"upgrade without origin", &loop, "/ws", "127.0.0.1:8080", std::nullopt, "", true, 0},
        {"open: no token", &open, "/", "192.0.2.7:8080", std::nullopt, "", false, 401},
        {"open: token in the query", &open, "/" + tok, "192.0.2.7:8080", std::nullopt, "", false, 0},
        {"open: token among parameters", &open, "/api/state?x=1&" + tok.substr(1), "192.0.2.7:8080", std::nullopt, "",
         false, 0},
        {"open: bearer", &open, "/", "scopehost:8080", std::nullopt, "Bearer 0123456789abcdef0123456789abcdef", false,
         0},
        {"open: bearer in lower case", &open, "/", "scopehost", std::nullopt, "bearer 0123456789abcdef0123456789abcdef",
         false, 0},
        {"open: wrong bearer", &open, "/", "192.0.2.7", std::nullopt, "Bearer 0123456789abcdef0123456789abcdeX", false,
         401},
        {"open: token with a tail", &open, "/" + tok + "0", "192.0.2.7", std::nullopt, "", false, 401},
        {"open: empty token", &open, "/?token=", "192.0.2.7", std::nullopt, "", false, 401},
        {"open: token, wrong host", &open, "/" + tok, "evil.example", std::nullopt, "", false, 403},
        {"open: token, own wildcard address", &open, "/" + tok, "0.0.0.0:8080", std::nullopt, "", false, 0},
        {"lan: its own address", &lan, "/" + tok, "192.0.2.7:80", std::nullopt, "", false, 0},
        {"lan: not its address", &lan, "/" + tok, "192.0.2.8:80", std::nullopt, "", false, 403},
        {"lan: upgrade from its page", &lan, "/ws" + tok, "192.0.2.7:80", "http://192.0.2.7:80", "", true, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Built afresh for each case from strings owned by the table, which stay alive through the
        // call.
        RequestView r{c.target, c.host, c.origin, c.authorization, c.upgrade};
        const Verdict v = check_access(*c.config, r);
        EXPECT_EQ(v.status, c.status) << v.reason;
        // A refusal must also say why; admitted requests are not required to leave a reason.
        if (v.status) {
            EXPECT_FALSE(v.reason.empty());
        }
    }
}

// Tests the small helpers behind the access rules one by one, so a failure in the table above can
// be traced to the splitting of the target, the host or the token.
TEST(Access, TargetsHostsAndTokens)
{
    EXPECT_EQ(target_path("/api/state?x=1"), "/api/state");
    // The value ends at the next ampersand, and the trailing b without an equals sign must not
    // upset the search.
    EXPECT_EQ(query_param("/ws?a=1&token=abc&b", "token"), "abc");
    // The name has to match whole: "tokens" begins with "token" but is another parameter. Not
    // found is an empty optional, which differs from a parameter present with no value.
    EXPECT_EQ(query_param("/ws?tokens=abc", "token"), std::nullopt);
    EXPECT_EQ(query_param("/ws", "token"), std::nullopt);
    EXPECT_EQ(host_part("[::1]:8080"), "::1");
    // A bare IPv6 address has colons but no port, so cutting at the last colon would damage it.
    // Only the bracketed form above carries a port.
    EXPECT_EQ(host_part("::1"), "::1");
    EXPECT_EQ(host_part("localhost:80"), "localhost");
    // The whole 127 block is loopback, not just its first address; the next two lines try the
    // neighbours just outside the IPv4 and IPv6 ranges.
    EXPECT_TRUE(is_loopback_host("127.255.0.1"));
    EXPECT_FALSE(is_loopback_host("128.0.0.1"));
    EXPECT_FALSE(is_loopback_host("::2"));
    // Two calls in one process must differ, so a constant token would fail. The size and the
    // alphabet fix the form at 32 lower-case hex digits, which need no escaping in a query string.
    const std::string a = make_token(), b = make_token();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
