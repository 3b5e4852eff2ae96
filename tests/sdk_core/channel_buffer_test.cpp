// The channel data buffer: stretched output against a reference that follows
// the stretch rules literally (direct kernel sums in the order n = -W .. W,
// exact equality), the listed placements, the sinc table's reuse, and bounds
// (exact-size heap records, so the address sanitizer sees any stray access).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "frame/sdk_internal.h"
#include "scripted_driver.h"

namespace {

namespace sdk = qvx::sdk;
using Record = std::vector<uint16_t>;

// Samples in a source record, which is also the output size for time bases 5 to 10; time bases 0
// to 4 produce kDeep entries.
constexpr int kSource = 10240;
constexpr int kDeep = 32768;

using qvx::test::g_sleeps;

// Stretching at time bases 0 to 7 begins with a 50 ms sleep. The recorder replaces the real
// sleeps, so the many runs below take no waiting time and the waits can be checked.
class ChannelDataBuffer : public ::testing::Test {
private:
    qvx::test::SleepRecorder sleeps_;
};

// ---- the reference ------------------------------------------------------------------

double factor(uint16_t tb, bool dual)
{
    // Output entries per source sample, indexed by time base; valid for 0 to 10 only. Dual factors
    // are about twice the single ones, such as 133 against 67 at time base 4, until both end at
    // 1.33.
    static const double kDual[] = {3320, 1336, 666, 335, 133, 67, 33.5, 13.32, 6.7, 3.34, 1.33};
    static const double kSingle[] = {1650, 666, 335, 165, 67, 33.5, 16.65, 6.65, 3.33, 1.67, 1.33};
    return dual ? kDual[tb] : kSingle[tb];
}

// A slow, literal model of the stretch. It writes into a work area in which the trigger sits at P,
// and reference() then cuts the visible entries out of it.
struct Reference {
    const uint16_t *source;
    // tp is the trigger's index in the source record, P its position in the work area, and N the
    // length of the stretched span.
    int tp, P, N;
    double f;
    // Zero-filled, because positions the stretch never writes must come out as 0.
    std::vector<int32_t> work = std::vector<int32_t>(50000, 0);

    int outside = 0;  // reads beyond the record, writes beyond the work area

    // Clamps the index so that the model can carry on, but counts the miss, which reference() then
    // reports as a failure.
    int src(int64_t i)
    {
        outside += i < 0 || i >= kSource;
        return source[std::clamp<int64_t>(i, 0, kSource - 1)];
    }
    // Positions outside the work area read as 0 and are not counted, since the final cut does ask
    // for them: at position 100 and time base 0 the last entry maps to 32767 - 10239 + 32767 =
    // 55295.
    int32_t at(int64_t q) const { return q < 0 || q > 49999 ? 0 : work[q]; }
    // Keeps the low 16 bits, so a negative sum wraps: -1 is stored as 65535.
    void set(int64_t q, int64_t v)
    {
        if (q < 0 || q > 49999)
            ++outside;
        else
            work[q] = int32_t(uint16_t(v));
    }

    // Works outwards from the trigger in two passes, right up to N and then left down to position
    // 1, drawing a straight line between neighbouring samples and rounding down.
    void linear()
    {
        int prev = src(tp);
        for (int64_t i = 0; i < double(N - P) / f; ++i) {
            // Past the end of the record the last sample repeats. At position 100 the trigger is
            // sample 10239, so the very first right-hand neighbour is already beyond it.
            const int cur = tp + 1 + i >= kSource ? src(kSource - 1) : src(tp + 1 + i);
            const double slope = (cur - prev) / f;
            // With a fractional factor the segments overlap by an entry, and the later one must
            // win. For 33.5 the first segment writes offsets 0 to 33, and the second starts at
            // int(33.5) = 33 and replaces that entry with the exact source sample.
            for (int64_t k = 0; k < f; ++k) {
                const int64_t q = P + int64_t(i * f) + k;
                if (q >= N)
                    break;
                set(q, int64_t(std::floor(prev + k * slope)));
            }
            prev = cur;
        }
        // Restarts from the trigger sample; the left pass writes position P again with the same
        // value.
        prev = src(tp);
        for (int64_t i = 0; i < double(P) / f; ++i) {
            const int cur = src(tp - 1 - i);
            const double slope = (cur - prev) / f;
            for (int64_t k = 0; k < f; ++k) {
                const int64_t q = P - int64_t(i * f) - k;
                if (q <= 0)
                    break;
                set(q, int64_t(std::floor(prev + k * slope)));
            }
            prev = cur;
        }
    }

    void sinc(uint16_t p)
    {
        const int W = 10;
        // Number of source samples that cover the span: 32768 / 133 is 246.4, which gives 247.
        const int M = uint16_t(int64_t(N / f) + 1);
        const int start = uint16_t(int64_t(p * M * 0.01));
        // Puts the first sample so that the trigger lies about p percent into the window. At 50
        // percent start is 123 and S is 5120 - 123 = 4997.
        const int S = start > tp ? tp : tp - start;
        // the kernel, sin(x) / x with x = pi (r / f - n); kept for the last f
        static double kernel_f = 0;
        // One row per neighbour n, one column per step r between two samples. 5000 columns are
        // enough for the largest factor, 3320.
        static std::vector<std::vector<double>> w(2 * W + 1, std::vector<double>(5000));
        if (kernel_f != f) {
            kernel_f = f;
            // r starts at 1: step 0 is a source sample and is copied directly, and for n = 0 it
            // would divide 0 by 0. For the steps in between r / f is strictly between 0 and 1, so
            // x is never 0.
            for (int r = 1; r < f; ++r)
                for (int n = -W; n <= W; ++n) {
                    const double x = std::numbers::pi * (double(r) / f - n);
                    w[W + n][r] = std::sin(x) / x;
                }
        }
        // Source samples go in unfiltered, at the rounded-down multiples of the factor.
        for (int j = 0; j < M; ++j)
            set(int64_t(j * f), src(S + j));
        for (int j = 0; j < M; ++j) {
            const int a = src(S + j), b = src(S + j + 1);
            const int64_t base = int64_t(j * f);
            for (int r = 1; r < f; ++r) {
                // Between two samples at the same rail the kernel would ring above or below it, so
                // the gap is filled flat. The rule looks at the two direct neighbours only.
                if (a == 255 && b == 255)
                    set(base + r, 255);
                else if (a == 0 && b == 0)
                    set(base + r, 0);
                else {
                    double sum = 0;
                    // Near the ends the kernel reaches beyond the record and repeats the edge
                    // sample. The index is clamped here instead of through src(), so this is not
                    // counted as a miss.
                    for (int n = -W; n <= W; ++n)
                        sum += source[std::clamp(S + j + n, 0, kSource - 1)] * w[W + n][r];
                    set(base + r, int64_t(std::floor(sum)));
                }
            }
        }
    }
};

// What sdChannelDataBuffer must give for a linear or sinc stretch (tb 0..10).
Record reference(const TriggerSettings &t, bool sinc, const uint16_t *source)
{
    const uint16_t tb = t.TimebaseIndex, p = t.TriggerPosition;
    // The dual factor needs channel mode 2 without alternate triggering; an alternate flag of 1
    // selects the single factor whatever the mode.
    Reference ref{source, 0, 0, 0, factor(tb, t.ChannelMode == 2 && t.AlternateTrigger != 1)};
    // 50 percent gives sample 5120. 100 percent would give 10240, one past the record, so it
    // becomes 10239, and small positions are raised to 40.
    ref.tp = p == 100 ? 10239 : std::max<int>(uint16_t(int64_t(p * 102.4)), 40);
    ref.N = tb <= 4 ? kDeep : kSource;
    // The deep span has its own scale: 50 percent is work position 16384. For time bases above 4
    // the span is as long as the record and the trigger keeps its index.
    ref.P = tb > 4 ? ref.tp : p == 100 ? 32767 : uint16_t(int64_t(p * 327.68));
    if (sinc)
        ref.sinc(p);
    else
        ref.linear();
    // the rules themselves never leave the record or the work area
    EXPECT_EQ(ref.outside, 0);
    // Entry j shows work position j - tp + P, which brings the trigger to entry tp even where the
    // stretched span is longer than the record.
    Record out(ref.N);
    for (int j = 0; j < ref.N; ++j)
        out[j] = uint16_t(ref.at(int64_t(j) - ref.tp + ref.P));
    // The first entry is not taken from the work area but repeats the second.
    out[0] = out[1];
    return out;
}

// A test signal: a sine that clips at both rails (flat 255 and 0 runs), fine
// noise, and a few sharp steps (ringing, negative sums).
Record test_signal(unsigned seed = 1)
{
    Record s(kSource);
    uint32_t x = seed;
    for (int i = 0; i < kSource; ++i) {
        // A fixed pseudo-random sequence: unsigned arithmetic wraps at 32 bits, so one seed gives
        // the same record on every run. The top three bits add noise of 0 to 7.
        x = x * 1664525u + 1013904223u;
        double v = 128 + 180 * std::sin(i * 0.013) + double(x >> 29);
        // Five samples out of every 997 jump to 250 or 0 in turn, starting with 250.
        if (i % 997 < 5)
            v = (i / 997) % 2 ? 0 : 250;
        s[i] = uint16_t(std::clamp(v, 0.0, 255.0));
    }
    return s;
}

// Exact equality; names the first entry that differs.
::testing::AssertionResult same_entries(const Record &got, const Record &want)
{
    // The sizes come first because std::mismatch is bounded by got alone and would run past a
    // shorter want.
    if (got.size() != want.size())
        return ::testing::AssertionFailure() << "sizes " << got.size() << " and " << want.size();
    const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin());
    if (g == got.end())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "entry " << (g - got.begin()) << ": " << *g << ", want " << *w;
}

// Only raw pointers are passed on, so dst must already have room: kDeep entries for time bases 0
// to 4 or a long record copy, otherwise kSource.
uint16_t run(const TriggerSettings &t, uint32_t mode, Record &dst, const Record &src)
{
    return sdChannelDataBuffer(&t, mode, dst.data(), src.data());
}

// ---- comparisons against the reference -------------------------------------------------

TEST_F(ChannelDataBuffer, SincMatchesTheDirectSumForEveryFactor)
{
    const Record src = test_signal();
    struct Case {
        uint16_t tb;
        uint32_t mode;
    };
    // tb 0..3 with any mode but 0 and 2 (here 1, 5 and 0x10007), tb 4
    // whatever the mode; each in its dual and single factor, at two of the
    // positions in turn.
    const Case cases[] = {{0, 1}, {1, 0x10007}, {2, 1}, {3, 5}, {4, 0}, {4, 2}};
    const uint16_t positions[] = {0, 100, 37, 50, 1, 99};
    // The turn runs on across all cases: 6 cases with 2 factors and 2 positions make 24 runs, so
    // each of the six positions is used four times with different factors.
    int turn = 0;
    for (const Case c : cases) {
        for (uint16_t channel_mode : {2, 0}) {
            for (int k = 0; k < 2; ++k) {
                const uint16_t p = positions[turn++ % std::size(positions)];
                SCOPED_TRACE(::testing::Message()
                             << "tb " << c.tb << " mode " << c.mode << " channels " << channel_mode << " p " << p);
                const TriggerSettings t{0, channel_mode, c.tb, p, 10, 0};
                Record dst(kDeep);
                EXPECT_EQ(run(t, c.mode, dst, src), c.tb);
                // Shows that the expected table was in use, so a match cannot come from the linear
                // path.
                EXPECT_EQ(sdk::SincTableFactor, factor(c.tb, channel_mode == 2));
                EXPECT_TRUE(same_entries(dst, reference(t, true, src.data())));
            }
        }
    }
}

// Mode 2 selects linear stretching at time bases 0 to 3; from 5 to 10 it is linear whatever the
// mode, as the placements below show with modes 0 and 1.
TEST_F(ChannelDataBuffer, LinearMatchesTheReference)
{
    const Record src = test_signal(7);
    for (uint16_t tb = 0; tb <= 10; ++tb) {
        if (tb == 4)
            continue;  // always sinc
        // dual; single by alternate triggering; single by one channel
        const std::pair<uint16_t, uint16_t> settings[] = {{0, 2}, {1, 2}, {0, 3}};
        for (const auto &[alt, channel_mode] : settings) {
            for (uint16_t p : {0, 1, 50, 73, 100}) {
                SCOPED_TRACE(::testing::Message()
                             << "tb " << tb << " alt " << alt << " channels " << channel_mode << " p " << p);
                const TriggerSettings t{0, channel_mode, tb, p, 10, alt};
                Record dst(tb <= 4 ? kDeep : kSource);
                EXPECT_EQ(run(t, 2, dst, src), tb);
                EXPECT_TRUE(same_entries(dst, reference(t, false, src.data())));
            }
        }
    }
}

// ---- listed placements -------------------------------------------------------------------

TEST_F(ChannelDataBuffer, LinearAtTimeBase5PlacesSourceSamplesEveryFactor)
{
    const Record src = test_signal(3);
    Record dst(kSource);
    const TriggerSettings dual{0, 2, 5, 50, 10, 0};  // f = 67
    EXPECT_EQ(run(dual, 2, dst, src), 5);
    // The trigger sample lands on its own index, and each source step to either side moves 67
    // entries.
    EXPECT_EQ(dst[5120], src[5120]);
    EXPECT_EQ(dst[5187], src[5121]);
    EXPECT_EQ(dst[5120 - 67], src[5119]);
    EXPECT_EQ(dst[5120 + 2 * 67], src[5122]);

    // alternate triggering: the single factor 33.5 whatever ChannelMode says
    const TriggerSettings alt{0, 2, 5, 50, 10, 1};
    Record a(kSource);
    run(alt, 0, a, src);
    // int(33.5) = 33, where the second segment has replaced the last entry of the first.
    EXPECT_EQ(a[5120 + 33], src[5121]);
    EXPECT_TRUE(same_entries(a, reference(TriggerSettings{0, 0, 5, 50, 10, 0}, false, src.data())));
}

TEST_F(ChannelDataBuffer, TimeBase10StretchesBy1Point33InEveryCase)
{
    const Record src = test_signal(4);
    Record first(kSource);
    run(TriggerSettings{0, 2, 10, 50, 10, 0}, 0, first, src);
    for (const TriggerSettings t : {TriggerSettings{0, 0, 10, 50, 10, 0}, TriggerSettings{1, 3, 10, 50, 0, 1},
                                    TriggerSettings{0, 2, 10, 50, 10, 1}}) {
        Record other(kSource);
        run(t, 1, other, src);
        EXPECT_EQ(other, first);
    }
    // about 10240 / 1.33 = 7700 source samples span the buffer
    EXPECT_EQ(first[5120], src[5120]);
    // 100 source samples times 1.33 are 133 entries, so sample 5220 falls exactly on this one.
    EXPECT_EQ(first[5120 + 133], src[5220]);
}

TEST_F(ChannelDataBuffer, SincAtTimeBase4PutsTheTriggerSampleNearTheAnchor)
{
    // A single raised sample in a flat record makes its place in the output visible.
    Record src(kSource, 100);
    src[5120] = 200;
    Record dst(kDeep);
    EXPECT_EQ(run(TriggerSettings{0, 2, 4, 50, 10, 0}, 0, dst, src), 4);
    // f 133, M 247, start 123, S 4997: source(5120) at work 16359 -> entry 5095
    EXPECT_EQ(dst[5095], 200);
    // One factor earlier lies source sample 5119. Sample positions are copied and not filtered, so
    // the spike beside it leaves the value at exactly 100.
    EXPECT_EQ(dst[5095 - 133], 100);
    EXPECT_EQ(sdk::SincTableFactor, 133.0);
}

TEST_F(ChannelDataBuffer, ClippedRunsStayFlatBetweenTheirSamples)
{
    // The two rails are handled by separate rules, so both are tested.
    for (uint16_t level : {0, 255}) {
        SCOPED_TRACE(level);
        Record src(kSource, 128);
        for (int i = 5100; i <= 5200; ++i)
            src[i] = level;
        Record dst(kDeep);
        run(TriggerSettings{0, 2, 4, 50, 10, 0}, 1, dst, src);
        // tb 4 dual, p 50: f 133, S 4997, P 16384, tp 5120; work position q
        // is entry q - 16384 + 5120. Segments 103..202 (source 5100..5199
        // with its right neighbour) lie inside the run.
        for (int q = 103 * 133; q < 203 * 133; ++q)
            ASSERT_EQ(dst[q - 16384 + 5120], level) << "work position " << q;
        // the segment entering the run interpolates towards it
        EXPECT_NE(dst[102 * 133 + 66 - 16384 + 5120], 128);
    }
}

// At position 0 the trigger index is raised to 40 while the work position is 0, so entries 0 to 39
// map to work positions -40 to -1 and have no data.
TEST_F(ChannelDataBuffer, EdgesOutsideTheStretchedSpanAreZero)
{
    const Record src = test_signal(5);
    for (uint16_t tb : {0, 2, 4}) {
        Record dst(kDeep);
        run(TriggerSettings{0, 2, tb, 0, 10, 0}, 1, dst, src);
        for (int j = 0; j < 40; ++j)
            EXPECT_EQ(dst[j], 0) << "tb " << tb << " entry " << j;
        EXPECT_EQ(dst[0], dst[1]);
    }
}

TEST_F(ChannelDataBuffer, FirstEntryRepeatsItsNeighbour)
{
    const Record src = test_signal(6);
    for (uint16_t tb = 0; tb <= 10; ++tb)
        for (uint32_t mode : {0, 1, 2})
            for (uint16_t p : {0, 10, 50, 100}) {
                // The filler makes an entry 0 that was left alone stand out against a written
                // entry 1.
                Record dst(tb <= 4 ? kDeep : kSource, 0xEEEE);
                run(TriggerSettings{0, 2, tb, p, 10, 0}, mode, dst, src);
                ASSERT_EQ(dst[0], dst[1]) << "tb " << tb << " mode " << mode << " p " << p;
            }
}

// ---- the step method (mode 0, tb 0..3) ------------------------------------------------------

TEST_F(ChannelDataBuffer, StepMethodHoldsEachSourceSampleForFactorEntries)
{
    const Record src = test_signal(8);
    for (uint16_t tb = 0; tb <= 3; ++tb) {
        for (uint16_t p : {0, 30, 50, 100}) {
            SCOPED_TRACE(::testing::Message() << "tb " << tb << " p " << p);
            const TriggerSettings t{0, 2, tb, p, 10, 0};
            const double f = factor(tb, true);
            // The same trigger index as in reference(), worked out here because the step method is
            // checked directly against the source.
            const int tp = p == 100 ? 10239 : std::max<int>(uint16_t(int64_t(p * 102.4)), 40);
            Record dst(kDeep);
            EXPECT_EQ(run(t, 0, dst, src), tb);
            // output point i = source(tp + i / f), placed at entry tp + i
            for (int i = 0; i < 20000 && tp + i < kDeep; ++i)
                ASSERT_EQ(dst[tp + i], src[std::min<int>(int(tp + i / f), kSource - 1)]) << i;
            // and held the same way before the trigger
            for (int j = 1; j < tp; ++j)
                ASSERT_EQ(dst[j], src[tp + int(std::floor((j - tp) / f))]) << j;
            EXPECT_EQ(dst[0], dst[1]);
        }
    }
}

// ---- dispatch, table state, waits ----------------------------------------------------------------

TEST_F(ChannelDataBuffer, SlowTimeBasesCopyTheRecordLength)
{
    // Record-length code and the number of entries it must copy: 10240 for code 10, 32768 for the
    // other codes tried.
    struct Case {
        uint16_t code;
        int n;
    };
    for (const Case c : {Case{10, kSource}, Case{0, kDeep}, Case{32, kDeep}}) {
        for (uint16_t tb : {11, 12, 37, 0xFFFF}) {
            SCOPED_TRACE(::testing::Message() << "code " << c.code << " tb " << tb);
            Record src(c.n);
            // The cast wraps at 65536, but as 7 is odd no value repeats within 32768 entries, so a
            // shifted copy cannot pass.
            for (int i = 0; i < c.n; ++i)
                src[i] = uint16_t(i * 7);
            // Eight extra entries with a filler catch writes past the long record; for code 10
            // everything from entry 10240 on must keep it.
            Record dst(kDeep + 8, 0xBEEF);
            const TriggerSettings t{0, 2, tb, 50, c.code, 0};
            EXPECT_EQ(sdChannelDataBuffer(&t, 1, dst.data(), src.data()), 1);
            EXPECT_TRUE(std::equal(src.begin(), src.end(), dst.begin()));
            EXPECT_TRUE(std::all_of(dst.begin() + c.n, dst.end(), [](uint16_t v) { return v == 0xBEEF; }));
        }
    }
    EXPECT_TRUE(g_sleeps.empty());
}

// Stretches return their time base and copies return 1, while a missing pointer returns 0. Time
// base 0 therefore also returns 0.
TEST_F(ChannelDataBuffer, ResultIsTheTimeBaseForStretches)
{
    const Record src = test_signal();
    for (uint16_t tb = 0; tb <= 10; ++tb) {
        Record dst(kDeep);
        EXPECT_EQ(run(TriggerSettings{0, 2, tb, 50, 10, 0}, 1, dst, src), tb);
    }
    Record dst(kDeep);
    EXPECT_EQ(run(TriggerSettings{0, 2, 12, 50, 10, 0}, 1, dst, Record(kSource)), 1);
    EXPECT_EQ(sdChannelDataBuffer(nullptr, 0, dst.data(), src.data()), 0);
    const TriggerSettings t{0, 2, 5, 50, 10, 0};
    EXPECT_EQ(sdChannelDataBuffer(&t, 0, nullptr, src.data()), 0);
    EXPECT_EQ(sdChannelDataBuffer(&t, 0, dst.data(), nullptr), 0);
}

// One 50 ms sleep for time bases 0 to 7 and none from 8 on, for stretches and copies alike.
TEST_F(ChannelDataBuffer, FastTimeBasesWaitFiftyMillisecondsFirst)
{
    const Record src = test_signal();
    for (uint16_t tb = 0; tb <= 12; ++tb) {
        g_sleeps.clear();
        Record dst(kDeep);
        run(TriggerSettings{0, 2, tb, 50, 10, 0}, 1, dst, src);
        EXPECT_EQ(g_sleeps, tb <= 7 ? std::vector<uint32_t>{50} : std::vector<uint32_t>{}) << tb;
    }
}

TEST_F(ChannelDataBuffer, SincTableIsRebuiltOnlyWhenTheFactorChanges)
{
    EXPECT_EQ(sdk::SincHalfWidth, 10);
    const Record src = test_signal();
    Record dst(kDeep);
    const TriggerSettings dual4{0, 2, 4, 50, 10, 0};    // f 133
    const TriggerSettings single4{0, 0, 4, 50, 10, 0};  // f 67
    run(dual4, 1, dst, src);
    ASSERT_EQ(sdk::SincTableFactor, 133.0);
    // Row 10 is the centre of the kernel (n = 0) and column 1 the first step after a sample, so
    // the weight is sin(x) / x with x = pi / 133.
    const double built = sdk::SincTable[10][1];
    EXPECT_DOUBLE_EQ(built, std::sin(std::numbers::pi / 133) / (std::numbers::pi / 133));

    // Same factor (other channel, other position): the table is reused as it is.
    sdk::SincTable[10][1] = 1e6;
    run(TriggerSettings{1, 2, 4, 20, 10, 0}, 1, dst, src);
    EXPECT_EQ(sdk::SincTable[10][1], 1e6);
    // Linear and copying calls leave it alone.
    Record small(kDeep);
    // Time base 6 is linear, and so is time base 0 with mode 2. Their factors differ from 133, so
    // a needless rebuild would change both the factor and the planted value.
    run(TriggerSettings{0, 2, 6, 50, 10, 0}, 1, small, src);
    run(TriggerSettings{0, 2, 0, 50, 10, 0}, 2, dst, src);
    EXPECT_EQ(sdk::SincTableFactor, 133.0);
    EXPECT_EQ(sdk::SincTable[10][1], 1e6);

    // A new factor rebuilds it; returning to 133 rebuilds again.
    run(single4, 1, dst, src);
    EXPECT_EQ(sdk::SincTableFactor, 67.0);
    EXPECT_DOUBLE_EQ(sdk::SincTable[10][1], std::sin(std::numbers::pi / 67) / (std::numbers::pi / 67));
    // Also clears the planted value out of the global table, which later tests in the same process
    // would otherwise use whenever their factor is 133.
    run(dual4, 1, dst, src);
    EXPECT_EQ(sdk::SincTable[10][1], built);
    EXPECT_TRUE(same_entries(dst, reference(dual4, true, src.data())));
}

// ---- bounds -------------------------------------------------------------------------------------

TEST_F(ChannelDataBuffer, NeverReadsOrWritesOutsideTheRecords)
{
    // Exact-size heap records: under the address sanitizer any access past
    // either end fails the test.
    const Record signal = test_signal(9);
    for (uint16_t tb = 0; tb <= 10; ++tb) {
        const int n = tb <= 4 ? kDeep : kSource;
        for (uint32_t mode : {0u, 1u, 2u}) {
            bool dual = true;  // dual and single factors in turn
            // Positions above 100 percent are included for bounds and the result alone; what the
            // entries then hold is not checked.
            for (uint16_t p : {0, 1, 50, 100, 101, 255, 0xFFFF}) {
                const uint16_t channel_mode = dual ? 2 : 0;
                dual = !dual;
                SCOPED_TRACE(::testing::Message() << "tb " << tb << " mode " << mode << " p " << p);
                auto src = std::make_unique<uint16_t[]>(kSource);
                std::copy(signal.begin(), signal.end(), src.get());
                // Exactly as many entries as the time base writes, with no slack to hide an
                // overrun.
                auto dst = std::make_unique<uint16_t[]>(std::size_t(n));
                const TriggerSettings t{0, channel_mode, tb, p, 10, 0};
                EXPECT_EQ(sdChannelDataBuffer(&t, mode, dst.get(), src.get()), tb);
            }
        }
    }
}

}  // namespace
