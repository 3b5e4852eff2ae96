// The zoom view's server side: a frame's full record as one binary message
// (codes exactly as captured, volts as libqvx reads them) and the short
// store of recent frames that answers a page's request by frame number.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "../support/sim_process.h"
#include "frame_codec.h"
#include "recent_frames.h"

namespace {

using namespace qvx::serve;

// Copies the bytes out with memcpy because an offset into the message need not be aligned for T.
// There is no bounds check, so the message must hold at least `at` + sizeof(T) bytes.
template <class T>
T field(const std::string &m, std::size_t at)
{
    T v;
    std::memcpy(&v, m.data() + at, sizeof v);
    return v;
}

class Records : public testing::Test {
protected:
    void SetUp() override
    {
        // The simulator must be running before qvx_open looks for index 0. A failed ASSERT here
        // ends SetUp, and gtest then skips the test body.
        ASSERT_TRUE(sim.start(simtest::sim_options({"--index", "0", "--ch1", "sine:1k:2", "--ch2", "square:2.5k:1"})));
        qvx_scope *s = nullptr;
        ASSERT_EQ(qvx_open(0, &s), QVX_OK) << qvx_last_error_detail();
        scope.reset(s);
        // Index 1 is CH2. Its nonzero offset makes the volts check below depend on the zero code
        // as well as on the scale.
        ASSERT_EQ(qvx_set_volts_per_div(s, 1, 0.5), QVX_OK);
        ASSERT_EQ(qvx_set_offset(s, 1, 0.25), QVX_OK);
    }
    // One capture of the enabled channels as frame `seq`.
    std::shared_ptr<const Frame> capture(std::uint64_t seq)
    {
        qvx_capture_data *c = nullptr;
        // EXPECT, not ASSERT, since ASSERT can't be used in a function that returns a value. After
        // a failure the frame may hold a null capture, so callers check it before use.
        EXPECT_EQ(qvx_capture(scope.get(), 2000, &c), QVX_OK) << qvx_last_error_detail();
        auto f = std::make_shared<Frame>();
        f->seq = seq;
        f->capture.reset(c);
        return f;
    }

    // Members are destroyed in reverse order, so the scope is released while the simulator process
    // still exists. Keep sim declared first.
    simtest::SimProcess sim;
    qvx::ScopePtr scope;
};

TEST_F(Records, CarryTheCodesAndTheirVoltsOfEveryCapturedChannel)
{
    // Both channels must come first: the second pass turns CH1 off and nothing turns it on again.
    for (const bool both : {true, false}) {
        SCOPED_TRACE(both ? "both channels" : "CH2 only");
        if (!both) {
            ASSERT_EQ(qvx_set_channel_enabled(scope.get(), 0, 0), QVX_OK);
        }
        const auto f = capture(41);
        ASSERT_TRUE(f->capture);
        const qvx_capture_data &c = *f->capture;
        const std::string m = encode_record(*f);
        const std::size_t n = c.length;
        // One byte per sample for each captured channel. Stopping here on a wrong size keeps the
        // reads below inside the message.
        ASSERT_EQ(m.size(), kRecordHeaderBytes + (both ? 2 : 1) * n);
        EXPECT_EQ(field<std::uint32_t>(m, 0), kRecordMagic);
        EXPECT_EQ(field<std::uint16_t>(m, 4), kRecordVersion);
        EXPECT_EQ(field<std::uint16_t>(m, 6), kRecordHeaderBytes);
        EXPECT_EQ(field<std::uint64_t>(m, 8), 41u);
        EXPECT_EQ(field<double>(m, 16), c.dx);
        EXPECT_EQ(field<double>(m, 24), c.x0);
        EXPECT_EQ(field<std::uint32_t>(m, 32), c.length);
        // Bit 0 is CH1 and bit 1 is CH2, so both give 3 and CH2 alone gives 2.
        EXPECT_EQ(std::uint8_t(m[36]), both ? 3 : 2);
        std::size_t at = kRecordHeaderBytes;
        // Codes are packed but scales are not: with CH1 off, CH2's codes start right after the
        // header, while its scale and zero stay at bytes 56 and 64.
        for (int ch = both ? 0 : 1; ch < 2; ++ch, at += n) {
            const double per_code = field<double>(m, 40 + 16 * ch), zero = field<double>(m, 48 + 16 * ch);
            for (std::size_t i = 0; i < n; ++i) {
                // Plain char may be signed; without the cast code 200 could read as -56.
                const auto code = std::uint8_t(m[at + i]);
                ASSERT_EQ(code, c.codes[ch][i]) << "CH" << ch + 1 << " sample " << i;
                ASSERT_NEAR((code - zero) * per_code, c.volts[ch][i], 1e-9) << "CH" << ch + 1 << " sample " << i;
            }
        }
    }
}

TEST_F(Records, RecentFramesAnswerByNumberWhileTheyAreHeld)
{
    RecentFrames recent;
    std::string why;
    EXPECT_EQ(recent.record(std::nullopt, why), nullptr);
    EXPECT_EQ(why, "no capture yet");
    const std::uint64_t total = RecentFrames::kHeld + 3;
    for (std::uint64_t seq = 1; seq <= total; ++seq) {
        // The same capture stands in for every frame: only the numbers matter here.
        auto f = std::make_shared<Frame>();
        f->seq = seq;
        qvx_capture_data *c = nullptr;
        ASSERT_EQ(qvx_capture(scope.get(), 2000, &c), QVX_OK);
        f->capture.reset(c);
        recent.add(f);
    }
    // Frames 1 to 3 have been pushed out by now, so this is 4.
    const std::uint64_t oldest = total - RecentFrames::kHeld + 1;
    struct Case {
        std::optional<std::uint64_t> seq;
        std::uint64_t answered;  // 0: refused
    };
    // Both ends of the held range, then the nearest number outside each end.
    const Case cases[] = {{std::nullopt, total}, {total, total}, {oldest, oldest},
                          {oldest - 1, 0},       {1, 0},         {total + 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seq ? std::to_string(*c.seq) : "latest");
        // Cleared so that an earlier refusal's text can't satisfy the check below.
        why.clear();
        const auto r = recent.record(c.seq, why);
        if (!c.answered) {
            EXPECT_EQ(r, nullptr);
            EXPECT_NE(why.find("frames " + std::to_string(oldest) + " to " + std::to_string(total)), std::string::npos)
                << why;
            continue;
        }
        ASSERT_NE(r, nullptr) << why;
        EXPECT_EQ(field<std::uint64_t>(*r, 8), c.answered);
    }
    // Made once, shared by every client that asks.
    EXPECT_EQ(recent.record(total, why), recent.record(std::nullopt, why));
}

}  // namespace
