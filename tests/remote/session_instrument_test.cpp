// A connection's view of the live session while its changes wait: the newest
// value per setting, other fields as the session has them, and a bound on
// the changes one connection may have waiting. The session is not started,
// so nothing it is asked is confirmed.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "server_limits.h"
#include "session_instrument.h"

using namespace qvx::remote;

TEST(SessionInstrument, WaitingChangesShowTheNewestValuePerFieldUpToTheBound)
{
    boost::asio::io_context io;
    qvx::serve::ScopeSession session(io, {});
    std::string refused;
    auto inst = std::make_shared<SessionInstrument>(session, [&](const std::string &why) { refused = why; });
    const qvx_settings shared = session.state().settings;

    qvx_settings want = inst->settings();
    std::string why;
    for (std::size_t i = 0; i < qvx::limits::kMaxRequestsPerClient; ++i) {
        // Alternating fields: each change sets one, the other keeps its newest.
        if (i % 2)
            want.channel[0].volts_per_div = 0.1 * double(i);
        else
            want.time_per_div = 1e-6 * double(i + 1);
        ASSERT_TRUE(inst->apply(want, why)) << i << ": " << why;
    }
    const qvx_settings seen = inst->settings();
    EXPECT_EQ(seen.channel[0].volts_per_div, want.channel[0].volts_per_div);
    EXPECT_EQ(seen.time_per_div, want.time_per_div);
    EXPECT_EQ(seen.channel[1].volts_per_div, shared.channel[1].volts_per_div) << "a field no change set";
    EXPECT_EQ(seen.trigger_level, shared.trigger_level);

    want.trigger_level = 0.5;
    EXPECT_FALSE(inst->apply(want, why)) << "one change more than a connection may have waiting";
    EXPECT_NE(why.find("waiting"), std::string::npos) << why;
    EXPECT_EQ(inst->settings().trigger_level, shared.trigger_level) << "the refused change shows nowhere";
    std::string ignored;
    EXPECT_FALSE(inst->autoscale(ignored));
}
