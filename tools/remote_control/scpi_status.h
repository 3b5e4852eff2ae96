// The status of one SCPI connection: its error queue and the IEEE 488.2
// standard event and status byte registers.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace qvx::remote {

// The error codes this server reports, with their standard texts.
enum ScpiCode : int {
    kNoError = 0,
    kSyntaxError = -102,
    kDataTypeError = -104,
    kParameterNotAllowed = -108,
    kMissingParameter = -109,
    kUndefinedHeader = -113,
    kHeaderSuffixOutOfRange = -114,
    kInvalidSuffix = -131,
    kExecutionError = -200,
    kCommandProtected = -203,
    kSettingsConflict = -221,
    kDataOutOfRange = -222,
    kTooMuchData = -223,
    kIllegalParameterValue = -224,
    kDataQuestionable = -230,
    kHardwareError = -240,
    kQueueOverflow = -350,
    kQueryInterrupted = -410,
    kQueryUnterminated = -420,
};

const char *scpi_error_text(int code);

struct ScpiError {
    int code = kNoError;
    std::string detail;  // appended to the standard text after "; "
};

class ScpiStatus {
public:
    static constexpr std::size_t kQueueLength = 16;

    // Queues an error and sets its event bit. When the queue is full the
    // newest entry becomes -350 and further errors are lost until it is read.
    void push(const ScpiError &error);
    // `<code>,"<text>"`, oldest first; `0,"No error"` when empty.
    std::string pop();
    std::size_t count() const { return queue_.size(); }

    // *ESR? reads and clears the standard event register.
    std::uint8_t read_event_register();
    void set_operation_complete() { esr_ |= kOperationComplete; }
    void set_ese(std::uint8_t v) { ese_ = v; }
    void set_sre(std::uint8_t v) { sre_ = v & 0xBF; }  // bit 6 cannot be enabled
    std::uint8_t ese() const { return ese_; }
    std::uint8_t sre() const { return sre_; }
    // Bit 2 error queue not empty, bit 5 event summary, bit 6 request service.
    std::uint8_t status_byte() const;
    // *CLS: the event register and the error queue.
    void clear();

private:
    static constexpr std::uint8_t kOperationComplete = 0x01;
    static constexpr std::uint8_t kQueryError = 0x04;
    static constexpr std::uint8_t kDeviceError = 0x08;
    static constexpr std::uint8_t kExecutionErrorBit = 0x10;
    static constexpr std::uint8_t kCommandError = 0x20;

    std::deque<ScpiError> queue_;
    std::uint8_t esr_ = 0, ese_ = 0, sre_ = 0;
};

}  // namespace qvx::remote
