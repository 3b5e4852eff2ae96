// The live scope's parsers of outside input: control messages and the
// access rules. Nothing a message or a request holds may crash them, a
// command that parses must be usable, and no request passes the token rule
// without carrying the token.
//
// Input: byte 0 even: the rest is one control message; odd: the rest is a
// request, its target, Host, Origin and Authorization separated by `\n`.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "access.h"
#include "control.h"

using namespace qvx::serve;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    if ((data[0] & 1) == 0) {
        auto parsed = parse_command(rest);
        if (auto *c = std::get_if<Command>(&parsed)) {
            if (c->action == Action::Set) {
                if (!c->apply || c->channel > 1)
                    std::abort();
                qvx_settings s{};
                c->apply(s, c->channel, c->value);
            }
        } else if (std::get<CommandError>(parsed).reason.empty()) {
            std::abort();  // every refusal names its reason
        }
        std::string why;
        (void)parse_flat_json(json_quote(rest), why);  // a quoted string is no object: refused, not crashed
        return 0;
    }
    std::string_view parts[4];
    std::string_view r = rest;
    for (auto &p : parts) {
        const auto nl = r.find('\n');
        p = r.substr(0, nl);
        r = nl == std::string_view::npos ? std::string_view{} : r.substr(nl + 1);
    }
    static const AccessConfig open{"0.0.0.0", false, true, "0123456789abcdef0123456789abcdef", {"192.0.2.7"}};
    static const AccessConfig loop{"127.0.0.1", true, false, "", {}};
    RequestView v{parts[0], parts[1], parts[2].empty() ? std::nullopt : std::optional<std::string_view>(parts[2]),
                  parts[3], (data[0] & 2) != 0};
    const Verdict a = check_access(open, v);
    (void)check_access(loop, v);
    if (a.status == 0 && parts[0].find(open.token) == std::string_view::npos &&
        parts[3].find(open.token) == std::string_view::npos)
        std::abort();
    return 0;
}
