// The channel data buffer: at the fast time bases a record is stretched
// around its trigger point by a fixed factor per time base, the gaps filled
// by sin(x)/x or straight-line interpolation (or held, the step method), so
// that the trigger sample keeps about the index it has in the 10240-sample
// record; slower time bases are copied unchanged.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "frame/sdk_internal.h"

namespace qvx::sdk {

double SincTable[kSincRows][kSincColumns] = {};
int32_t SincHalfWidth = 10;
double SincTableFactor = 0.0;

namespace {

constexpr int kSourceLength = 10240;  // only the normal record is stretched
constexpr int kDeepLength = 32768;
constexpr int kWorkLength = 50000;
constexpr uint16_t kNormalRecordCode = 10;
constexpr uint16_t kLastStretched = 10;
constexpr uint16_t kLastSleeping = 7;  // time bases that wait before stretching
constexpr uint32_t kStretchWaitMs = 50;
constexpr int kMaxHalfWidth = (kSincRows - 1) / 2;

enum class Method { Step, Linear, Sinc };

struct Factor {
    double dual;    // ChannelMode 2 without alternate triggering
    double single;  // every other case
};

constexpr Factor kFactors[kLastStretched + 1] = {
    {3320, 1650},  {1336, 666},   {666, 335},  {335, 165},   {133, 67},    {67, 33.5},
    {33.5, 16.65}, {13.32, 6.65}, {6.7, 3.33}, {3.34, 1.67}, {1.33, 1.33},
};

// Source reads: every index limited to the 10240-sample record, which also
// repeats the last sample beyond the end.
class Source {
public:
    explicit Source(const uint16_t *samples) : samples_(samples) {}
    int operator()(int64_t i) const { return samples_[std::clamp<int64_t>(i, 0, kSourceLength - 1)]; }

private:
    const uint16_t *samples_;
};

// The stretched trace is built here. Positions never written, and positions
// outside the block, read as 0; writes outside it are dropped. Every stored
// value is a 16-bit code.
class WorkArea {
public:
    WorkArea() : cells_(kWorkLength, 0) {}
    void put(int64_t q, uint16_t v)
    {
        if (q >= 0 && q < kWorkLength)
            cells_[std::size_t(q)] = v;
    }
    uint16_t get(int64_t q) const { return q >= 0 && q < kWorkLength ? cells_[std::size_t(q)] : 0; }
    // Positions 0 .. kWorkLength - 1, for loops that keep inside them.
    uint16_t *cells() { return cells_.data(); }
    // out[j] = get(j + shift) for j = 0 .. count - 1.
    void copy_out(uint16_t *out, int64_t count, int64_t shift) const
    {
        const int64_t lo = std::clamp<int64_t>(-shift, 0, count);
        const int64_t hi = std::clamp<int64_t>(kWorkLength - shift, lo, count);
        std::fill(out, out + lo, uint16_t(0));
        std::copy(cells_.begin() + (lo + shift), cells_.begin() + (hi + shift), out + lo);
        std::fill(out + hi, out + count, uint16_t(0));
    }

private:
    std::vector<uint16_t> cells_;
};

// Products are truncated toward zero and taken as 16-bit unsigned.
uint16_t trunc16(double v) { return uint16_t(int64_t(v)); }

// Exact floor by truncation and correction: a libm floor() call per output
// would cost more than the kernel sum. |v| stays far below 2^63 (at most 21
// taps of 16-bit codes with weights below 1, or a position over f).
int64_t floor64(double v)
{
    const int64_t t = int64_t(v);
    return double(t) > v ? t - 1 : t;
}

// The low 16 bits of the floor of v (a negative -k becomes 65536 - k).
uint16_t floor16(double v) { return uint16_t(floor64(v)); }

// The same for |v| below 2^31, in 32-bit integers, which the baseline
// vector instructions convert to and from: a kernel sum is at most 21 taps
// of 16-bit codes with weights of magnitude at most 1.
inline uint16_t floor16_kernel(double v)
{
    const int32_t t = int32_t(v);
    return uint16_t(double(t) > v ? t - 1 : t);
}

struct Geometry {
    int tp;  // trigger sample in the source
    int P;   // anchor position in the work area
    int N;   // destination length
};

Geometry geometry(uint16_t tb, uint16_t p)
{
    Geometry g;
    // A position above 100 % would leave the source; tp stays inside it.
    g.tp = p == 100 ? kSourceLength - 1 : std::max<int>(trunc16(p * 102.4), 40);
    g.tp = std::min(g.tp, kSourceLength - 1);
    if (tb <= 4) {
        g.N = kDeepLength;
        g.P = p == 100 ? kDeepLength - 1 : trunc16(p * 327.68);
    } else {
        g.N = kSourceLength;
        g.P = g.tp;
    }
    return g;
}

void stretch_linear(WorkArea &work, const Source &src, const Geometry &g, double f)
{
    // Forward from the trigger sample; where f is not whole, consecutive
    // segments overlap by one position and the later one wins.
    int prev = src(g.tp);
    const double forward = double(g.N - g.P) / f;
    for (int64_t i = 0; double(i) < forward; ++i) {
        const int cur = src(g.tp + 1 + i);
        const double slope = double(cur - prev) / f;
        const int64_t base = g.P + int64_t(double(i) * f);
        for (int64_t k = 0; double(k) < f; ++k) {
            const int64_t q = base + k;
            if (q >= g.N)
                break;
            work.put(q, floor16(prev + double(k) * slope));
        }
        prev = cur;
    }
    // Backward; position 0 is never written by this pass.
    prev = src(g.tp);
    const double backward = double(g.P) / f;
    for (int64_t i = 0; double(i) < backward; ++i) {
        const int cur = src(g.tp - 1 - i);
        const double slope = double(cur - prev) / f;
        const int64_t base = g.P - int64_t(double(i) * f);
        for (int64_t k = 0; double(k) < f; ++k) {
            const int64_t q = base - k;
            if (q <= 0)
                break;
            work.put(q, floor16(prev + double(k) * slope));
        }
        prev = cur;
    }
}

// The kernel sums run over the phase steps in blocks of this many, a fixed
// shape that the compiler turns into vector code at any optimisation level:
// six independent two-lane accumulators, enough to hide the latency of the
// additions, and few enough to stay in the eight vector registers of 32-bit
// x86.
constexpr int kBlock = 12;

// Phase steps r = 1 .. while r < f, limited so that a segment's last block
// stays inside the table's columns (f is at most 3320).
int phase_steps(double f)
{
    if (!(f > 1))
        return 0;
    return int(std::min<double>(std::ceil(f) - 1, kSincColumns - kBlock));
}

int half_width() { return std::min<int>(low16(uint32_t(SincHalfWidth)), kMaxHalfWidth); }

// Rebuilt only when the factor changes; the weights depend on f and r only.
void prepare_sinc_table(double f)
{
    if (f == SincTableFactor)
        return;
    SincTableFactor = f;
    const int W = half_width();
    const int steps = phase_steps(f);
    for (int r = 1; r <= steps; ++r) {
        for (int n = -W; n <= W; ++n) {
            // r / f lies strictly between 0 and 1, so x is never 0.
            const double x = std::numbers::pi * (double(r) / f - double(n));
            SincTable[W + n][r] = std::sin(x) / x;
        }
    }
}

void stretch_sinc(WorkArea &work, const Source &src, const Geometry &g, uint16_t p, double f)
{
    const int M = uint16_t(int64_t(double(g.N) / f) + 1);  // source samples used
    const int start = trunc16(double(p) * double(M) * 0.01);
    const int S = start > g.tp ? g.tp : g.tp - start;

    prepare_sinc_table(f);
    const int W = half_width();
    const int steps = phase_steps(f);

    for (int j = 0; j < M; ++j)
        work.put(int64_t(double(j) * f), uint16_t(src(S + j)));
    if (steps == 0)
        return;

    // Sums over the 2W + 1 neighbours, in the order n = -W .. W for every
    // output, for a block of phase steps at a time: the block's partial sums
    // stay in registers while the taps run over contiguous table rows.
    // sum[r - 1] belongs to phase step r; lanes after the last step are
    // computed and dropped.
    const int blocks = (steps + kBlock - 1) / kBlock;
    std::vector<double> acc(std::size_t(blocks) * kBlock);
    double *__restrict sum = acc.data();
    double taps[kSincRows];
    for (int j = 0; j < M; ++j) {
        const int a = src(S + j);
        const int b = src(S + j + 1);
        const int64_t base = int64_t(double(j) * f);
        // Only the phase steps whose position lies inside the work area.
        const int64_t r_first = std::max<int64_t>(1, -base);
        const int64_t r_last = std::min<int64_t>(steps, kWorkLength - 1 - base);
        if (r_first > r_last)
            continue;
        if ((a == 255 && b == 255) || (a == 0 && b == 0)) {
            // A clipped top or bottom stays flat: no ringing beyond it.
            for (int64_t r = r_first; r <= r_last; ++r)
                work.put(base + r, uint16_t(a));
            continue;
        }
        for (int n = -W; n <= W; ++n)
            taps[W + n] = src(S + j + n);
        for (int k = 0; k < blocks * kBlock; k += kBlock) {
            double part[kBlock] = {};
            for (int n = -W; n <= W; ++n) {
                const double s = taps[W + n];
                const double *__restrict row = &SincTable[W + n][1 + k];
                for (int l = 0; l < kBlock; ++l)
                    part[l] += s * row[l];
            }
            for (int l = 0; l < kBlock; ++l)
                sum[k + l] = part[l];
        }
        uint16_t *out = work.cells() + base;  // base + r lies inside the work area
        for (int64_t r = r_first; r <= r_last; ++r)
            out[r] = floor16_kernel(sum[r - 1]);
    }
}

uint16_t stretch_channel(Method method, double f, uint16_t *Destination, const uint16_t *Source_,
                         const TriggerSettings &Trigger)
{
    const uint16_t tb = Trigger.TimebaseIndex;
    if (tb <= kLastSleeping)
        sleep_ms(kStretchWaitMs);
    const uint16_t p = Trigger.TriggerPosition;
    const Geometry g = geometry(tb, p);
    const Source src(Source_);

    if (method == Method::Step) {
        // Output point i takes source(tp + i / f): placed at destination
        // (tp + i), like the trigger point of the other methods, and the
        // same hold continued before the trigger and to the end.
        for (int j = 0; j < g.N; ++j)
            Destination[j] = uint16_t(src(g.tp + floor64(double(j - g.tp) / f)));
    } else {
        WorkArea work;
        if (method == Method::Linear)
            stretch_linear(work, src, g, f);
        else
            stretch_sinc(work, src, g, p, f);
        // Work position P lands at destination(tp).
        work.copy_out(Destination, g.N, int64_t(g.P) - g.tp);
    }
    // The backward pass never reaches the first entry; it repeats its
    // neighbour.
    Destination[0] = Destination[1];
    return 1;
}

}  // namespace

}  // namespace qvx::sdk

using namespace qvx::sdk;

extern "C" PLR_API uint16_t QVX_CALL sdChannelDataBuffer(const TriggerSettings *Trigger, uint32_t Mode,
                                                         uint16_t *Destination, const uint16_t *Source)
{
    return guarded<uint16_t>(0, [&]() -> uint16_t {
        if (!Trigger || !Destination || !Source)
            return 0;
        const uint16_t tb = Trigger->TimebaseIndex;
        if (tb > kLastStretched) {
            const int n = Trigger->DeepMemory == kNormalRecordCode ? kSourceLength : kDeepLength;
            std::copy_n(Source, n, Destination);
            return 1;
        }
        const bool dual = Trigger->ChannelMode == 2 && Trigger->AlternateTrigger != 1;
        const double f = dual ? kFactors[tb].dual : kFactors[tb].single;
        Method method = tb <= 4 ? Method::Sinc : Method::Linear;
        if (tb <= 3) {
            const uint16_t mode = low16(Mode);
            method = mode == 2 ? Method::Linear : mode == 0 ? Method::Step : Method::Sinc;
        }
        stretch_channel(method, f, Destination, Source, *Trigger);
        return tb;
    });
}
