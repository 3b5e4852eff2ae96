/*
 * Gives error codes their texts and keeps the error queue and event registers of one connection.
 * push records an error twice, in the queue that pop empties from the oldest entry on and in the
 * event register that lasts until it is read or cleared. The status byte is not stored but worked
 * out from the queue, the event register and the two enable masks at each call.
 */
#include "scpi_status.h"

namespace qvx::remote {

const char *scpi_error_text(int code)
{
    switch (code) {
    case kNoError: return "No error";
    case kSyntaxError: return "Syntax error";
    case kDataTypeError: return "Data type error";
    case kParameterNotAllowed: return "Parameter not allowed";
    case kMissingParameter: return "Missing parameter";
    case kUndefinedHeader: return "Undefined header";
    case kHeaderSuffixOutOfRange: return "Header suffix out of range";
    case kInvalidSuffix: return "Invalid suffix";
    case kExecutionError: return "Execution error";
    case kCommandProtected: return "Command protected";
    case kSettingsConflict: return "Settings conflict";
    case kDataOutOfRange: return "Data out of range";
    case kTooMuchData: return "Too much data";
    case kIllegalParameterValue: return "Illegal parameter value";
    case kDataQuestionable: return "Data questionable";
    case kHardwareError: return "Hardware error";
    case kQueueOverflow: return "Queue overflow";
    case kQueryInterrupted: return "Query INTERRUPTED";
    case kQueryUnterminated: return "Query UNTERMINATED";
    default: return "Error";
    }
}

void ScpiStatus::push(const ScpiError &error)
{
    const int c = error.code;
    // The hundreds of the code choose the event bit: -222 falls in -200 to -299 and sets the
    // execution error bit. A code outside -100 to -499 sets none.
    if (c <= -100 && c > -200)
        esr_ |= kCommandError;
    else if (c <= -200 && c > -300)
        esr_ |= kExecutionErrorBit;
    else if (c <= -300 && c > -400)
        esr_ |= kDeviceError;
    else if (c <= -400 && c > -500)
        esr_ |= kQueryError;
    // The event bit is set before this test, so an error that finds the queue full still shows in
    // the register. The 15 older entries are kept.
    if (queue_.size() >= kQueueLength) {
        queue_.back() = ScpiError{kQueueOverflow, {}};
        return;
    }
    queue_.push_back(error);
}

std::string ScpiStatus::pop()
{
    if (queue_.empty())
        return "0,\"No error\"";
    const ScpiError e = queue_.front();
    queue_.pop_front();
    std::string text = scpi_error_text(e.code);
    if (!e.detail.empty())
        text += "; " + e.detail;
    // The text is a quoted string: a quote inside is doubled.
    std::string quoted;
    for (char ch : text) {
        quoted += ch;
        if (ch == '"')
            quoted += '"';
    }
    return std::to_string(e.code) + ",\"" + quoted + "\"";
}

std::uint8_t ScpiStatus::read_event_register()
{
    const std::uint8_t v = esr_;
    esr_ = 0;
    return v;
}

std::uint8_t ScpiStatus::status_byte() const
{
    std::uint8_t stb = 0;
    if (!queue_.empty())
        stb |= 0x04;
    if (esr_ & ese_)
        stb |= 0x20;
    // This must come last, as it summarises the bits set above. With ese_ and sre_ both 0x20, a
    // queued syntax error gives 0x04, 0x20 and then 0x40, together 0x64.
    if (stb & sre_)
        stb |= 0x40;
    return stb;
}

void ScpiStatus::clear()
{
    // The enable masks ese_ and sre_ are kept.
    queue_.clear();
    esr_ = 0;
}

}  // namespace qvx::remote
