// The stored records: factory values and the stored-record request.
#include "instrument.h"

#include <algorithm>

#include "instrument_internal.h"

namespace qvx::sim {

using namespace detail;

// Decodes a signed number from a byte: 0 to 10 stand for themselves and larger values count down
// from zero, so 13 gives -3. Records::factory writes the same coding.
int calibration_correction(std::uint8_t value) { return value <= 10 ? int(value) : int(std::int16_t(10 - int(value))); }

Records Records::factory(int index, int adc_mismatch)
{
    Records r;
    r.levels.assign(kLevelRecordSize, 0);
    for (int c = 0; c < 2; ++c)
        for (int k = 0; k < 9; ++k) {
            // Writes two 16-bit words, high byte first. For c = 1 and k = 2, a is 0x0228, b is
            // 0x0C28 and w is 22, so bytes 44 to 47 become 02 28 0C 28. The last pair ends at byte
            // 71, so the record needs at least 72 bytes.
            const unsigned a = 0x0200u + 0x10u * unsigned(c) + 0x0Cu * unsigned(k);
            const unsigned b = a + 0x0A00u;
            const std::size_t w = std::size_t(18 * c + 2 * k);
            r.levels[2 * w] = std::uint8_t(a >> 8);
            r.levels[2 * w + 1] = std::uint8_t(a);
            r.levels[2 * w + 2] = std::uint8_t(b >> 8);
            r.levels[2 * w + 3] = std::uint8_t(b);
        }
    r.identity = std::uint8_t(index);
    // Clamping keeps the stored byte within 0 to 20: -4 is stored as 14, which
    // calibration_correction turns back into -4.
    const int m = std::clamp(adc_mismatch, -10, 10);
    r.calibration = std::uint8_t(m >= 0 ? m : 10 - m);
    return r;
}

// ---- stored-record request -------------------------------------------------

IoReply Instrument::stored_record(bool to_host, std::uint16_t value, std::span<const std::uint8_t> data)
{
    if (data.size() > kMaxRecordTransfer)
        return refuse("stored-record transfer of " + std::to_string(data.size()) + " bytes exceeds " +
                      std::to_string(kMaxRecordTransfer));
    if (value != kRecordLevels && value != kRecordIdentity && value != kRecordCalibration)
        return refuse("no stored record at value " + hex2(value >> 8) + hex2(value).substr(2));
    // For a read, only the size of data counts: it is the length asked for.
    const auto len = std::uint32_t(data.size());
    if (to_host) {
        // Exactly the length asked for; past the record's end it reads zeros.
        std::vector<std::uint8_t> out = reply_buffer();
        out.assign(len, 0);
        if (value == kRecordLevels)
            std::copy_n(records_.levels.begin(), std::min(out.size(), records_.levels.size()), out.begin());
        else if (len > 0)
            out[0] = value == kRecordIdentity ? records_.identity : records_.calibration;
        return accept(len, std::move(out));
    }
    // Changes are made to a copy, so a refused write leaves records_ as it was.
    Records updated = records_;
    if (value == kRecordLevels) {
        // A short write replaces only the leading bytes; a longer one extends the record, which
        // never shrinks here.
        if (updated.levels.size() < data.size())
            updated.levels.resize(data.size(), 0);
        std::copy(data.begin(), data.end(), updated.levels.begin());
    } else if (len > 0) {
        (value == kRecordIdentity ? updated.identity : updated.calibration) = data[0];
    }
    // Unchanged data skips the sink and so costs no write. Otherwise the sink has to succeed
    // before records_ changes, which keeps memory from getting ahead of the stored copy.
    if (!(updated == records_)) {
        if (sink_ && !sink_(updated))
            return refuse("the stored record could not be written");
        records_ = std::move(updated);
    }
    return accept(len);
}

}  // namespace qvx::sim
