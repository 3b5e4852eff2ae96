/*
 * Parses the whole program line before any message runs, then dispatches the messages in order. A
 * failed message is queued and the next ones still run; the parse error is queued last, after the
 * errors of the messages before it.
 */
#include "scpi_engine.h"

#include "scpi_commands.h"
#include "scpi_parser.h"

namespace qvx::remote {

std::string ScpiEngine::execute(std::string_view line)
{
    const ParsedLine parsed = parse_scpi_line(line);
    std::string reply;
    bool any = false;
    for (const ProgramMessage &msg : parsed.messages) {
        std::string one;
        const ScpiError e = dispatch_scpi(*this, msg, one);
        if (e.code != kNoError)
            status_.push(e);
        else if (msg.query && !one.empty()) {
            // The separator goes only between replies, so commands and failed queries leave no
            // empty field.
            if (any)
                reply += ';';
            reply += one;
            any = true;
        }
    }
    if (parsed.error.code != kNoError)
        status_.push(parsed.error);
    if (any)
        reply += '\n';
    return reply;
}

}  // namespace qvx::remote
