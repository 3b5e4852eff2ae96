/*
 * Turns one line of text into messages by splitting it three times: at `;` into messages, at `:`
 * into header nodes and at `,` into parameters. parse_scpi_line hands each message the path left
 * by the one before it and stops at the first error, keeping the messages already parsed. The
 * pieces in between are views into the caller's line, but the names and parameters in the result
 * are copies, so the result may outlive that line.
 */
#include "scpi_parser.h"

#include <cctype>

#include "server_limits.h"

namespace qvx::remote {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Splits at `sep` outside quoted strings. False when a quote is not closed.
bool split(std::string_view s, char sep, std::vector<std::string_view> &out)
{
    char quote = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            // Only the kind of quote that opened the string closes it, so an apostrophe inside
            // double quotes is plain text. A doubled quote closes and reopens at once, which keeps
            // `"a"",b"` in one piece.
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == sep) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece is added even when it is empty: `1,` gives `1` and an empty piece, and empty
    // input gives one empty piece.
    out.push_back(s.substr(start));
    return quote == 0;
}

ScpiError syntax(std::string detail) { return {kSyntaxError, std::move(detail)}; }

// One mnemonic with an optional numeric suffix: letters, then digits.
bool parse_node(std::string_view text, HeaderNode &node)
{
    std::size_t i = 0;
    while (i < text.size() && (std::isalpha(static_cast<unsigned char>(text[i])) || text[i] == '_'))
        ++i;
    // A node needs at least one letter or underscore and takes at most 32 of them, so `1CHAN` is
    // refused.
    if (i == 0 || i > 32)
        return false;
    node.name.assign(text.substr(0, i));
    if (i == text.size()) {
        node.suffix = -1;
        return true;
    }
    const std::string_view digits = text.substr(i);
    // Six digits keep v at 999999 or less, so the sum below cannot overflow an int.
    if (digits.size() > 6)
        return false;
    int v = 0;
    for (char c : digits) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        v = v * 10 + (c - '0');
    }
    node.suffix = v;
    return true;
}

ScpiError parse_message(std::string_view text, const std::vector<HeaderNode> &context, ProgramMessage &msg)
{
    std::size_t end = 0;
    while (end < text.size() && !is_space(text[end]))
        ++end;
    std::string_view header = text.substr(0, end);
    const std::string_view rest = trim(text.substr(end));

    for (char c : header)
        if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e)
            return syntax("invalid character in the header");
    if (!header.empty() && header.back() == '?') {
        msg.query = true;
        header.remove_suffix(1);
    }
    if (!header.empty() && header.front() == '*') {
        HeaderNode node;
        // A common command takes no numeric suffix: `*IDN2` parses as a node with suffix 2 and is
        // refused here.
        if (!parse_node(header.substr(1), node) || node.suffix >= 0)
            return syntax("bad common command header");
        msg.common = true;
        msg.path.push_back(node);
    } else {
        const bool absolute = !header.empty() && header.front() == ':';
        if (absolute)
            header.remove_prefix(1);
        if (header.empty())
            return syntax("empty header");
        if (!absolute)
            msg.path = context;
        std::vector<std::string_view> nodes;
        // The result needs no check: a quote stays in its piece, and parse_node accepts nothing
        // but letters, underscores and digits.
        split(header, ':', nodes);
        // Relative headers nest (`a:b;a:b` is a:a:b): bounded, so that a line
        // of them costs memory and time in proportion to its length.
        if (msg.path.size() + nodes.size() > limits::kMaxHeaderNodes)
            return syntax("header of more than " + std::to_string(limits::kMaxHeaderNodes) +
                          " nodes (a relative header continues the path of the one before)");
        for (std::string_view n : nodes) {
            HeaderNode node;
            if (!parse_node(n, node))
                return syntax("bad header node \"" + std::string(n) + "\"");
            msg.path.push_back(node);
        }
    }
    if (rest.empty())
        return {};
    std::vector<std::string_view> params;
    if (!split(rest, ',', params))
        return syntax("unterminated string");
    for (std::string_view p : params) {
        p = trim(p);
        // Catches `1,,2` as well as a trailing comma.
        if (p.empty())
            return syntax("empty parameter");
        msg.params.emplace_back(p);
    }
    return {};
}

}  // namespace

ParsedLine parse_scpi_line(std::string_view line)
{
    ParsedLine out;
    std::vector<std::string_view> parts;
    if (!split(line, ';', parts)) {
        out.error = syntax("unterminated string");
        return out;
    }
    std::vector<HeaderNode> context;  // the path that relative headers continue
    for (std::string_view part : parts) {
        part = trim(part);
        // Empty messages are skipped without an error, so `;;` and a closing `;` are accepted.
        if (part.empty())
            continue;
        ProgramMessage msg;
        out.error = parse_message(part, context, msg);
        if (out.error.code != kNoError)
            return out;
        if (!msg.common) {
            context = msg.path;
            // Dropping the last node leaves the level that the next relative header continues:
            // CHAN1:SCAL becomes CHAN1. The path has at least one node here, because parse_message
            // refuses an empty header.
            context.pop_back();
        }
        out.messages.push_back(std::move(msg));
    }
    return out;
}

}  // namespace qvx::remote
