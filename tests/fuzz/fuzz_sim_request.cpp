// The simulated instrument's request decoding (qvx_sim_core): a sequence of
// arbitrary I/O controls (any code, control record, pipe selector, data
// stage, buffer length) at arbitrary moments, and the state file parser.
// The instrument must never reply with more bytes than the host's buffer
// holds and must give a reason for every refusal; a state file it accepts
// must read back the same after it is written out.
//
// Input: byte 0, bit 7 set: the rest is a state file. Otherwise bits 0-1
// pick full speed and converter noise; then requests of: 1 byte kind,
// 2 bytes buffer length, 1 byte clock step, the input record, the data.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "instrument.h"
#include "state_file.h"

namespace {

namespace qs = qvx::sim;

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "simulator: %s\n", what.c_str());
    std::abort();
}

void state_file(std::string_view text)
{
    qs::RecordMap records;
    std::string why;
    if (!qs::parse_state(text, records, why))
        return;
    const std::string written = qs::format_state(records);
    qs::RecordMap again;
    if (!qs::parse_state(written, again, why))
        fail("a written state file does not parse: " + why);
    if (again != records)
        fail("a state file does not read back as written");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    if (data[0] & 0x80) {
        state_file(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1));
        return 0;
    }
    qs::InstrumentConfig config;
    config.full_speed = data[0] & 1;
    config.adc_noise = data[0] & 2 ? 0.4 : 0;
    qs::Instrument instrument(config, qs::Records::factory(0));
    double now = 0.001;
    std::size_t pos = 1;
    for (int request = 0; request < 64 && size - pos >= 4; ++request) {
        const std::uint8_t kind = data[pos];
        // Up to 64 KiB of buffer: larger than any packet or record.
        const std::uint32_t length = std::uint32_t(data[pos + 1] | data[pos + 2] << 8);
        now += data[pos + 3] < 250 ? data[pos + 3] * 1e-4 : (data[pos + 3] - 249) * 10.0;
        pos += 4;
        std::uint32_t code;
        std::size_t in_len;
        switch (kind % 4) {
        case 0:
            code = qs::kIoVendorRequest;
            in_len = kind & 0x80 ? (kind >> 2) % 16 : 10;
            break;
        case 1:
            code = qs::kIoBulkWrite;
            in_len = 4;
            break;
        case 2:
            code = qs::kIoBulkRead;
            in_len = 4;
            break;
        default:
            code = 0;
            for (int i = 0; i < 4 && pos < size; ++i)
                code |= std::uint32_t(data[pos++]) << (8 * i);
            in_len = (kind >> 2) % 16;
            break;
        }
        std::vector<std::uint8_t> in(in_len, 0), out(length, 0);
        for (std::size_t i = 0; i < in_len && pos < size; ++i)
            in[i] = data[pos++];
        // Writes carry data (the host's buffer as sent); reads send zeros.
        const bool carries = code == qs::kIoBulkWrite || (code == qs::kIoVendorRequest && in_len > 0 && in[0] == 0);
        for (std::size_t i = 0; carries && i < out.size() && pos < size; ++i)
            out[i] = data[pos++];
        const qs::IoReply r = instrument.io_control(code, in, out, now);
        if (r.data.size() > out.size())
            fail("a reply longer than the host's buffer");
        if (!r.ok && r.refusal.empty())
            fail("a refusal without a reason");
    }
    return 0;
}
