// The SCPI and bridge engines against arbitrary lines, on a fake session
// with a capture: every reply ends with `\n`, the error queue stays within
// its length, and nothing a line holds crashes or hangs an engine.
//
// Input: lines separated by `\n`; byte 0 picks the engine (even: SCPI,
// odd: bridge) and whether the session holds a capture (bit 1). A line that
// leaves the SCPI engine waiting for a single is followed by the single's
// end: completed, stopped or given up, picked by the line's length.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "../remote/fake_instrument.h"
#include "bridge_engine.h"
#include "scpi_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    remotetest::FakeInstrument inst;
    if (data[0] & 2)
        inst.capture = remotetest::make_capture(inst.settings(), 300);
    qvx::remote::ScpiEngine scpi(inst);
    qvx::remote::BridgeEngine bridge(inst, {});
    const bool use_bridge = data[0] & 1;
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        std::string reply = use_bridge ? bridge.execute(line).reply : scpi.execute(line);
        if (!reply.empty() && reply.back() != '\n')
            std::abort();
        for (int turn = 0; scpi.waiting(); ++turn) {
            if (std::size_t(turn) > line.size() || !inst.pending)
                std::abort();
            switch (line.size() % 3) {
            case 0:
                inst.end_single(true);
                reply = scpi.operation_ended(true);
                break;
            case 1:
                inst.end_single(false);
                reply = scpi.operation_ended(false);
                break;
            default: reply = scpi.end_wait({qvx::remote::kHardwareError, "given up"}); break;
            }
            if (!reply.empty() && reply.back() != '\n')
                std::abort();
        }
        if (scpi.status().count() > qvx::remote::ScpiStatus::kQueueLength)
            std::abort();
        if (inst.capture)
            if (auto m = bridge.on_capture(*inst.capture); m && m->size() < 10)
                std::abort();
    }
    return 0;
}
