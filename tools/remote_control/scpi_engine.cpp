/*
 * Runs a parsed program line message by message, collecting query replies and parking the line
 * when a message must wait for a pending acquisition. execute() builds a Line for run(), which
 * ends in finish() or moves it into held_. operation_ended() takes a held line back and resumes
 * run() after a completed acquisition, while end_wait() goes straight to finish(). Handler errors
 * are queued and the next message still runs; a parse error is queued last, once the messages
 * before it have run.
 */
#include "scpi_engine.h"

#include "scpi_commands.h"

namespace qvx::remote {

std::string ScpiEngine::execute(std::string_view line, std::size_t reply_room)
{
    if (held_)
        return {};
    Line l;
    l.parsed = parse_scpi_line(line);
    capture_read_ = false;
    l.room = reply_room;
    return run(std::move(l));
}

bool ScpiEngine::add_reply(Line &line, const std::string &one)
{
    if (one.empty())
        return true;
    // The separator or the final newline, and this reply.
    if (line.reply.size() + 1 + one.size() > line.room) {
        status_.push(
            {kTooMuchData, "the replies of this line would pass " + std::to_string(line.room / 1024) +
                               " KiB waiting for the client; this query and the rest of the line are dropped"});
        // Moving `next` to the end also stops run() when operation_ended() calls it after ignoring
        // this function's result.
        line.next = line.parsed.messages.size();
        line.parsed.error = {};  // what follows is not run, so not reported either
        return false;
    }
    if (!line.reply.empty())
        line.reply += ';';
    line.reply += one;
    return true;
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
        // The reply is stored in the line before the line is moved into held_, so it can be added
        // first on resuming.
        if (wait_asked_ && instrument_.operation_pending()) {
            line.deferred = std::move(one);
            held_ = std::move(line);
            return {};
        }
        if (!add_reply(line, one))
            break;
    }
    return finish(line);
}

std::shared_ptr<const qvx_capture_data> ScpiEngine::capture()
{
    // A separate flag is needed because null is a valid answer and must also hold for the whole
    // line.
    if (!capture_read_) {
        capture_ = instrument_.last_capture();
        capture_read_ = true;
    }
    return capture_;
}

std::string ScpiEngine::finish(Line &line)
{
    capture_.reset();  // not kept alive past its line
    capture_read_ = false;
    if (line.parsed.error.code != kNoError)
        status_.push(line.parsed.error);
    if (!line.reply.empty())
        line.reply += '\n';
    return std::move(line.reply);
}

std::string ScpiEngine::operation_ended(bool completed, const std::string &why)
{
    if (completed && opc_armed_)
        status_.set_operation_complete();
    opc_armed_ = false;
    if (!held_)
        return {};
    if (!completed && !why.empty())
        return end_wait({kHardwareError, "the single acquisition cannot complete: " + why});
    if (!completed)
        return end_wait({kExecutionError, "the single acquisition was stopped before it completed"});
    // held_ is emptied before run(), since a later *WAI in the same line may fill it again.
    Line line = std::move(*held_);
    held_.reset();
    capture_read_ = false;  // the rest of the line reads the capture waited for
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
