// SCPI program lines into program messages: pure, no instrument involved.
// A line holds messages separated by `;`; a header without a leading `:`
// after the first message continues the previous message's path (as
// `:CHAN1:SCAL 1;OFFS 0` sets CHAN1:OFFS); common commands (`*IDN?`) keep it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "scpi_status.h"

namespace qvx::remote {

struct HeaderNode {
    std::string name;  // as sent, without its numeric suffix
    int suffix = -1;   // -1: none given
};

struct ProgramMessage {
    bool common = false;              // `*XXX`: name in path[0]
    bool query = false;               // ends with `?`
    std::vector<HeaderNode> path;     // absolute
    std::vector<std::string> params;  // trimmed, quotes kept
};

struct ParsedLine {
    std::vector<ProgramMessage> messages;  // those before the first error
    ScpiError error;                       // kNoError when the whole line parsed
};

ParsedLine parse_scpi_line(std::string_view line);

}  // namespace qvx::remote
