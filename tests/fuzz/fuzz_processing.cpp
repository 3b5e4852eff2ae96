// The processing exports with random settings records: dsoFFT,
// dsoFFTGetSamples, dsoFFTBuffer and the SDK's sdChannelDataBuffer. Every
// buffer is exactly as long as the export documents for those settings, so
// any access beyond it is caught; results are checked against what the
// settings call for.
//
// Input: byte 0 picks the export; then its settings record and scalar
// arguments; the rest, repeated, fills the sample buffers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "frame/sdk_internal.h"
#include "pelorin.h"
#include "processing/spectrum.h"
#include "quarvex.h"

namespace {

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "processing: %s\n", what);
    std::abort();
}

class Input {
public:
    Input(const std::uint8_t *p, std::size_t n) : p_(p), n_(n) {}
    template <class T>
    T take()
    {
        T v{};
        const std::size_t m = std::min(sizeof v, n_ - pos_);
        std::memcpy(&v, p_ + pos_, m);
        pos_ += m;
        return v;
    }
    // n samples from the remaining bytes, repeated.
    std::vector<std::uint16_t> samples(std::size_t n) const
    {
        std::vector<std::uint16_t> v(n, 0);
        const std::size_t rest = n_ - pos_;
        for (std::size_t i = 0; rest >= 2 && i < n; ++i) {
            const std::size_t at = pos_ + (2 * i) % (rest - rest % 2);
            v[i] = std::uint16_t(p_[at] | p_[at + 1] << 8);
        }
        return v;
    }

private:
    const std::uint8_t *p_;
    std::size_t n_, pos_ = 0;
};

void no_sleep(uint32_t) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const qvx::sdk::SleepHook installed = qvx::sdk::set_sleep_hook(no_sleep);
    (void)installed;
    if (size < 1)
        return 0;
    Input in(data + 1, size - 1);
    switch (data[0] % 4) {
    case 0: {
        const FftSettings s = in.take<FftSettings>();
        const std::uint32_t zero = in.take<std::uint32_t>();
        const std::vector<std::uint16_t> samples = in.samples(2 * std::size_t(s.Points));
        std::vector<double> spectrum(s.Points);
        const uint16_t r = dsoFFT(&s, samples.data(), zero, spectrum.data());
        // Refused: no points, or a scale that is not a finite number.
        if (r != (s.Points && std::isfinite(s.VoltsPerDivision) ? 1 : 0))
            fail("dsoFFT result");
        // A finite scale over sample codes gives finite amplitudes.
        if (r && std::fabs(s.VoltsPerDivision) < 1e100)
            for (double v : spectrum)
                if (!std::isfinite(v))
                    fail("dsoFFT gave a non-finite amplitude");
        break;
    }
    case 1: {
        const std::uint32_t points = in.take<std::uint32_t>();
        const std::vector<std::uint16_t> record = in.samples(qvx::processing::kRecordLength);
        const std::size_t length = qvx::processing::reduced_length(std::uint16_t(points));
        std::vector<std::uint16_t> block(length);
        const uint16_t r = dsoFFTGetSamples(record.data(), points, block.data());
        if (r != (length ? 1 : 0))
            fail("dsoFFTGetSamples result");
        break;
    }
    case 2: {
        const TriggerSettings s = in.take<TriggerSettings>();
        const std::uint32_t timebase = in.take<std::uint32_t>();
        // Documented: 40000 entries below time-base index 5, else 10240.
        const std::vector<std::uint16_t> source = in.samples(10240);
        std::vector<std::uint16_t> destination(s.TimebaseIndex < 5 ? 40000 : 10240);
        const uint16_t r = dsoFFTBuffer(&s, timebase, destination.data(), source.data());
        if (r != ((timebase & 0xFFFF) == 5 && s.TriggerPosition <= 100 ? 5 : 0))
            fail("dsoFFTBuffer result");
        break;
    }
    case 3: {
        const TriggerSettings s = in.take<TriggerSettings>();
        const std::uint32_t mode = in.take<std::uint32_t>();
        const std::uint16_t tb = s.TimebaseIndex;
        // Documented sizes: stretched into 32768 (0..4) or 10240 (5..10)
        // entries from the first 10240; above 10 a copy of the record.
        const std::size_t copied = s.DeepMemory == 10 ? 10240 : 32768;
        const std::size_t source_len = tb > 10 ? copied : 10240;
        const std::size_t dest_len = tb > 10 ? copied : tb <= 4 ? 32768 : 10240;
        const std::vector<std::uint16_t> source = in.samples(source_len);
        std::vector<std::uint16_t> destination(dest_len);
        const uint16_t r = sdChannelDataBuffer(&s, mode, destination.data(), source.data());
        if (r != (tb > 10 ? 1 : tb))
            fail("sdChannelDataBuffer result");
        if (tb > 10 && destination != source)
            fail("sdChannelDataBuffer copy");
        break;
    }
    }
    return 0;
}
