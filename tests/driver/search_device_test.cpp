// Device discovery and the load/unload trace, through the library's exports.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fake_device.h"
#include "quarvex.h"

namespace {

using qvx::test::Event;
using qvx::test::FakeDevice;

// present is the one device the fake offers, and tried is the name the search must ask for. Where
// they differ, as in slot 0 with only qvx-1 attached, the result must be 0: the search does not
// move on to another device.
struct SearchCase {
    std::uint32_t slot;
    const char *present;
    std::uint16_t result;
    const char *tried;
};

class SearchDevice : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchDevice, OpensTheNamedDeviceOnceAndSendsNothing)
{
    const SearchCase c = GetParam();
    FakeDevice fake;
    fake.present = {c.present};
    EXPECT_EQ(dsoSearchDevice(c.slot), c.result);
    auto ev = fake.events();
    ASSERT_FALSE(ev.empty());
    // Checked for both outcomes, so a failed search must also have asked for the right name. The
    // ASSERT above keeps ev[0] valid.
    EXPECT_EQ(ev[0].name, c.tried);
    if (c.result) {
        // Exactly two events rule out a second open; in the failing branch, a single event rules
        // out a retry or a try at another index.
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].kind, Event::Open);
        EXPECT_EQ(ev[1].kind, Event::Close);
    } else {
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(ev[0].kind, Event::OpenFailed);
    }
    EXPECT_EQ(fake.open_handles(), 0);
    EXPECT_EQ(fake.io_count(), 0);
}

// The slot is cut to its low 16 bits: 0xABCD0001 leaves 0x0001 and opens qvx-1, while 0x00010000
// leaves 0 and opens qvx-0.
INSTANTIATE_TEST_SUITE_P(Indexes, SearchDevice,
                         ::testing::Values(SearchCase{0, "qvx-0", 1, "qvx-0"}, SearchCase{0, "qvx-1", 0, "qvx-0"},
                                           SearchCase{3, "qvx-3", 1, "qvx-3"},
                                           // Discovery forms a name from any 16-bit index.
                                           SearchCase{4, "qvx-4", 1, "qvx-4"},
                                           SearchCase{65535, "qvx-65535", 1, "qvx-65535"},
                                           // The upper half of the slot is ignored.
                                           SearchCase{0xABCD0001u, "qvx-1", 1, "qvx-1"},
                                           SearchCase{0x00010000u, "qvx-0", 1, "qvx-0"}));

TEST(SearchDevice, NothingAttachedWithTheBuiltInBackends)
{
    ::setenv("QVX_DEVICE_DIR", "/nonexistent/qvx-search-test", 1);
    // EXPECT lets the test carry on after a mismatch, so the variable is still removed and does
    // not leak into later tests of this process.
    EXPECT_EQ(dsoSearchDevice(0), 0);
    ::unsetenv("QVX_DEVICE_DIR");
}

// Runs the probe as a separate process, so that a whole load and unload falls within one call. env
// -u drops a QVX_TRACE inherited from the caller, and 2>&1 is needed because popen reads standard
// output only.
std::string run_probe(bool trace)
{
    std::string cmd = std::string(trace ? "QVX_TRACE=1 " : "env -u QVX_TRACE ") + QVX_LOAD_PROBE + " 2>&1";
    std::string out;
    if (FILE *p = ::popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p))
            out.append(buf, n);
        // Zero also means that the probe's own check passed: its lookup of ordinal 8 found a
        // function.
        EXPECT_EQ(::pclose(p), 0);
    }
    return out;
}

TEST(LoadTrace, OneLineAtLoadAndOneAtUnloadWhenTraceIsOn)
{
    // The probe prints nothing itself, so the text must match in full, including the order of the
    // two lines.
    EXPECT_EQ(run_probe(true), "Quarvex.DLL Initializing!\nQuarvex.DLL Terminating!\n");
    EXPECT_EQ(run_probe(false), "");
}

}  // namespace
