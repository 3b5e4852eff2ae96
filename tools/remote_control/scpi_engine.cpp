#include "scpi_engine.h"

#include "scpi_commands.h"

namespace qvx::remote {

std::string ScpiEngine::execute(std::string_view line)
{
    if (held_)
        return {};
    Line l;
    l.parsed = parse_scpi_line(line);
    return run(std::move(l));
}

void ScpiEngine::add_reply(Line &line, const std::string &one)
{
    if (one.empty())
        return;
    if (!line.reply.empty())
        line.reply += ';';
    line.reply += one;
}

std::string ScpiEngine::run(Line line)
{
    while (line.next < line.parsed.messages.size()) {
        const ProgramMessage &msg = line.parsed.messages[line.next++];
        std::string one;
        wait_asked_ = false;
        const ScpiError e = dispatch_scpi(*this, msg, one);
        if (e.code != kNoError) {
            status_.push(e);
            continue;
        }
        if (!msg.query)
            one.clear();
        if (wait_asked_ && instrument_.operation_pending()) {
            line.deferred = std::move(one);
            held_ = std::move(line);
            return {};
        }
        add_reply(line, one);
    }
    return finish(line);
}

std::string ScpiEngine::finish(Line &line)
{
    if (line.parsed.error.code != kNoError)
        status_.push(line.parsed.error);
    if (!line.reply.empty())
        line.reply += '\n';
    return std::move(line.reply);
}

std::string ScpiEngine::operation_ended(bool completed)
{
    if (completed && opc_armed_)
        status_.set_operation_complete();
    opc_armed_ = false;
    if (!held_)
        return {};
    if (!completed)
        return end_wait({kExecutionError, "the single acquisition was stopped before it completed"});
    Line line = std::move(*held_);
    held_.reset();
    add_reply(line, line.deferred);
    return run(std::move(line));
}

std::string ScpiEngine::end_wait(const ScpiError &why)
{
    if (!held_)
        return {};
    Line line = std::move(*held_);
    held_.reset();
    status_.push(why);
    return finish(line);
}

void ScpiEngine::operation_complete_event()
{
    if (instrument_.operation_pending())
        opc_armed_ = true;
    else
        status_.set_operation_complete();
}

}  // namespace qvx::remote
