// The API without an instrument: statuses, capability lists, refusals of
// bad arguments, and what an absent or refused device reports.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "qvx.h"

namespace {

// An empty device directory of the test's own (no instrument in it).
class EmptyDeviceDir : public testing::Test {
protected:
    // The directory name differs for each test, and QVX_DEVICE_DIR is set before the test body
    // runs, so tests built on this fixture must make their first library call after this point.
    void SetUp() override
    {
        // mkdtemp writes the generated name over the six X's in place, which is why this is a
        // writable array and not a pointer to a literal.
        char tmpl[] = "/tmp/qvx-api-unit-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ::chmod(tmpl, 0700);
        ::setenv("QVX_DEVICE_DIR", tmpl, 1);
    }
    void TearDown() override
    {
        // With an error_code, remove_all reports a failure there instead of throwing, so a cleanup
        // problem does not fail the test.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string dir_;
};

TEST(Status, EveryStatusHasItsOwnText)
{
    std::set<std::string> texts;
    // The loop relies on the statuses being consecutive from QVX_OK with QVX_E_UNRESOLVED as the
    // last. A status added after it needs this bound and the "unknown status" check below moved
    // along.
    for (int s = QVX_OK; s <= QVX_E_UNRESOLVED; ++s) {
        const std::string t = qvx_strerror(s);
        EXPECT_NE(t, "unknown status") << s;
        EXPECT_TRUE(texts.insert(t).second) << "duplicate text " << t;
    }
    EXPECT_STREQ(qvx_strerror(QVX_E_UNRESOLVED + 1), "unknown status");
    EXPECT_STREQ(qvx_strerror(-1), "unknown status");
}

// The test above would still pass if two statuses swapped numbers, since it only compares texts.
// The literals here catch that.
TEST(Status, ValuesAreStable)
{
    // Applications and the Python package store these numbers.
    EXPECT_EQ(QVX_OK, 0);
    EXPECT_EQ(QVX_E_NO_DEVICE, 1);
    EXPECT_EQ(QVX_E_ACCESS, 2);
    EXPECT_EQ(QVX_E_TIMEOUT, 3);
    EXPECT_EQ(QVX_E_IO, 4);
    EXPECT_EQ(QVX_E_ARG, 5);
    EXPECT_EQ(QVX_E_GONE, 6);
    EXPECT_EQ(QVX_E_BUSY, 7);
    EXPECT_EQ(QVX_E_NO_MEMORY, 8);
    EXPECT_EQ(QVX_E_NO_PERIOD, 9);
    EXPECT_EQ(QVX_E_NO_EDGE, 10);
    EXPECT_EQ(QVX_E_CLIPPED, 11);
    EXPECT_EQ(QVX_E_INTERNAL, 12);
    EXPECT_EQ(QVX_E_UNRESOLVED, 13);
}

TEST(Status, DetailIsPerThreadAndClearedBySuccess)
{
    qvx_scope *s = nullptr;
    // Index 7 is outside 0 to 3, so this fails on the argument alone and needs no instrument. The
    // detail text has to contain the refused index.
    ASSERT_EQ(qvx_open(7, &s), QVX_E_ARG);
    // Copied into a string because later library calls on this thread change the detail.
    const std::string mine = qvx_last_error_detail();
    EXPECT_NE(mine.find('7'), std::string::npos) << mine;
    std::string other = "unset";
    // The join makes sure the write to other is finished before it is read, and the "unset" start
    // value shows that the thread really replaced it.
    std::thread([&] { other = qvx_last_error_detail(); }).join();
    EXPECT_EQ(other, "");
    EXPECT_EQ(qvx_last_error_detail(), mine);
    size_t n = 0;
    ASSERT_EQ(qvx_list_couplings(nullptr, 0, &n), QVX_OK);
    EXPECT_STREQ(qvx_last_error_detail(), "");
}

TEST(Capabilities, VoltsPerDivisionAscendFrom10mVTo5V)
{
    double v[16];
    size_t n = 0;
    ASSERT_EQ(qvx_list_volts_per_div(v, 16, &n), QVX_OK);
    // This has to stop the test on a mismatch, because the loop below uses n to index the nine
    // expected values.
    ASSERT_EQ(n, 9u);
    const double expected[9] = {0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5};
    for (size_t i = 0; i < n; ++i)
        EXPECT_DOUBLE_EQ(v[i], expected[i]);
}

TEST(Capabilities, TimeBasesFollowTheSdkTable)
{
    qvx_time_base tb[32];
    size_t n = 0;
    ASSERT_EQ(qvx_list_time_bases(tb, 32, &n), QVX_OK);
    ASSERT_EQ(n, 25u);
    EXPECT_DOUBLE_EQ(tb[0].time_per_div, 4e-9);
    EXPECT_DOUBLE_EQ(tb[24].time_per_div, 0.4);
    // Fast time bases: the clock of index 10, 100 MS/s with both channels;
    // one channel interleaves both converters, 200 MS/s.
    EXPECT_DOUBLE_EQ(tb[5].sample_rate, 100e6);
    EXPECT_DOUBLE_EQ(tb[5].sample_rate_single, 200e6);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            EXPECT_GT(tb[i].time_per_div, tb[i - 1].time_per_div) << i;
        }
        // From index 10 on a division holds 1000 samples.
        if (i >= 10) {
            // For example, index 24 has 0.4 s/div, so its rate must be 2500 samples per second.
            EXPECT_NEAR(tb[i].sample_rate * tb[i].time_per_div, 1000, 1e-6) << i;
        }
    }
}

TEST(Capabilities, CouplingsAndRecordLengths)
{
    int32_t c[3];
    size_t n = 0;
    ASSERT_EQ(qvx_list_couplings(c, 3, &n), QVX_OK);
    ASSERT_EQ(n, 3u);
    EXPECT_EQ(c[0], QVX_COUPLING_AC);
    EXPECT_EQ(c[1], QVX_COUPLING_DC);
    EXPECT_EQ(c[2], QVX_COUPLING_GND);
    uint32_t r = 0;
    ASSERT_EQ(qvx_list_record_lengths(&r, 1, &n), QVX_OK);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(r, 10240u);
}

TEST(Capabilities, ShortBufferGetsAPrefixAndTheTotal)
{
    // The array has one element more than the capacity passed below. Its -1 is a marker that
    // changes if the call writes too far.
    double v[3] = {0, 0, -1};
    size_t n = 0;
    ASSERT_EQ(qvx_list_volts_per_div(v, 2, &n), QVX_OK);
    EXPECT_EQ(n, 9u);
    EXPECT_DOUBLE_EQ(v[1], 0.02);
    EXPECT_EQ(v[2], -1) << "nothing written past the capacity";
    // A null buffer is accepted only together with capacity 0, which is how a caller asks for the
    // total alone. With any room claimed, null is refused.
    EXPECT_EQ(qvx_list_volts_per_div(nullptr, 0, &n), QVX_OK);
    EXPECT_EQ(qvx_list_volts_per_div(nullptr, 2, &n), QVX_E_ARG);
    EXPECT_EQ(qvx_list_volts_per_div(v, 2, nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_list_time_bases(nullptr, 1, &n), QVX_E_ARG);
    EXPECT_EQ(qvx_list_devices(nullptr, 1, &n), QVX_E_ARG);
    EXPECT_EQ(qvx_list_devices(nullptr, 0, nullptr), QVX_E_ARG);
}

// The axis a capture at given settings will have, with no instrument: the
// trigger sample is the position's part of the record (in 1/100 steps, as
// stored), and settings qvx_set_settings refuses are refused here too.
TEST(TimeAxisOfSettings, PutsTheTriggerAtThePositionAndRefusesBadSettings)
{
    qvx_settings defaults{};
    ASSERT_EQ(qvx_default_settings(&defaults), QVX_OK);  // 1 ms/div, both channels: 1 us per sample
    struct Case {
        double position;
        double trigger_sample;
    };
    // The record is 10240 samples, so 0.5 gives 5120. 0.104 is stored as 10/100 and gives 1024,
    // not 1064.96. Position 1.0 gives 10238, which still lies inside the record.
    static const Case kCases[] = {{0.1, 1024}, {0.104, 1024}, {0.5, 5120}, {0.9, 9216}, {0.0, 0}, {1.0, 10238}};
    for (const Case &c : kCases) {
        SCOPED_TRACE(c.position);
        qvx_settings st = defaults;
        st.trigger_position = c.position;
        // Start values that no case expects, so an output left unwritten fails the checks.
        double x0 = 1, dx = 0;
        ASSERT_EQ(qvx_time_axis(&st, &x0, &dx), QVX_OK) << qvx_last_error_detail();
        EXPECT_DOUBLE_EQ(dx, 1e-6);
        // x0 is the time of the first sample counted from the trigger, so it is zero or negative.
        // At position 0.5 it is -5.12 ms, and dividing by 1 us per sample gives 5120.
        EXPECT_DOUBLE_EQ(-x0 / dx, c.trigger_sample);
    }
    double x0 = 0, dx = 0;
    EXPECT_EQ(qvx_time_axis(nullptr, &x0, &dx), QVX_E_ARG);
    EXPECT_EQ(qvx_time_axis(&defaults, nullptr, &dx), QVX_E_ARG);
    EXPECT_EQ(qvx_time_axis(&defaults, &x0, nullptr), QVX_E_ARG);
    qvx_settings bad = defaults;
    // A time base missing from the table is refused, not moved to a neighbouring one.
    bad.time_per_div = 3e-3;
    EXPECT_EQ(qvx_time_axis(&bad, &x0, &dx), QVX_E_ARG);
    EXPECT_NE(std::string(qvx_last_error_detail()).find("s/div"), std::string::npos);
    // Starting again from the defaults leaves one bad setting per case, so each refusal has a
    // single cause.
    bad = defaults;
    bad.trigger_position = 1.5;
    EXPECT_EQ(qvx_time_axis(&bad, &x0, &dx), QVX_E_ARG);
    bad = defaults;
    bad.channel[0].enabled = bad.channel[1].enabled = 0;
    EXPECT_EQ(qvx_time_axis(&bad, &x0, &dx), QVX_E_ARG);
    EXPECT_NE(std::string(qvx_last_error_detail()).find("no channel"), std::string::npos);
}

TEST(NullHandles, AreRefused)
{
    qvx_settings st{};
    qvx_capture_data *cap = nullptr;
    uint32_t index = 0;
    EXPECT_EQ(qvx_open(0, nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_get_settings(nullptr, &st), QVX_E_ARG);
    EXPECT_EQ(qvx_set_settings(nullptr, &st), QVX_E_ARG);
    EXPECT_EQ(qvx_set_time_per_div(nullptr, 1e-3), QVX_E_ARG);
    EXPECT_EQ(qvx_set_trigger(nullptr, 0, 0, 0, 0.5), QVX_E_ARG);
    EXPECT_EQ(qvx_apply(nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_autoset(nullptr), QVX_E_ARG);
    EXPECT_EQ(qvx_capture(nullptr, 10, &cap), QVX_E_ARG);
    EXPECT_EQ(cap, nullptr);
    EXPECT_EQ(qvx_index(nullptr, &index), QVX_E_ARG);
    // The calls below get real output buffers, so the handle is the only null pointer they can
    // refuse.
    uint16_t points[500];
    double spectrum[16], bin = 0;
    qvx_waveform w{};
    double value = 0;
    EXPECT_EQ(qvx_display_points(nullptr, 0, points), QVX_E_ARG);
    EXPECT_EQ(qvx_spectrum(nullptr, 0, QVX_WINDOW_HANN, 16, spectrum, &bin), QVX_E_ARG);
    EXPECT_EQ(qvx_capture_waveform(nullptr, 0, &w), QVX_E_ARG);
    EXPECT_EQ(qvx_measure_capture(nullptr, 0, QVX_MEAS_MEAN, &value), QVX_E_ARG);
    // Neither call returns a status to check. The test passes if both simply return on null.
    qvx_close(nullptr);
    qvx_capture_free(nullptr);
}

TEST_F(EmptyDeviceDir, OpenOfAnAbsentInstrumentSaysWhere)
{
    qvx_scope *s = nullptr;
    EXPECT_EQ(qvx_open(0, &s), QVX_E_NO_DEVICE);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(std::string(qvx_last_error_detail()).find(dir_ + "/qvx-0"), std::string::npos) << qvx_last_error_detail();
    // 4 is the first index past the range, and it is an argument error, unlike a valid index with
    // no instrument behind it.
    EXPECT_EQ(qvx_open(4, &s), QVX_E_ARG) << "only indexes 0 to 3 name instruments";
}

TEST_F(EmptyDeviceDir, ListShowsEveryIndexAbsent)
{
    qvx_device_info d[4];
    size_t n = 0;
    // Absent instruments do not make the listing fail. The call succeeds with four entries, and
    // each carries its own status.
    ASSERT_EQ(qvx_list_devices(d, 4, &n), QVX_OK);
    ASSERT_EQ(n, 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(d[i].index, i);
        EXPECT_EQ(d[i].present, 0);
        EXPECT_EQ(d[i].status, QVX_E_NO_DEVICE);
        EXPECT_EQ(d[i].packet_size, 0u);
        EXPECT_EQ(std::string(d[i].name), "qvx-" + std::to_string(i));
        EXPECT_EQ(d[i].backend, QVX_BACKEND_SOCKET);
        EXPECT_EQ(std::string(d[i].path), dir_ + "/qvx-" + std::to_string(i));
    }
}

TEST_F(EmptyDeviceDir, UnsafeDeviceDirectoryIsAnAccessError)
{
    // Anyone could plant a fake instrument in a directory others may write.
    ASSERT_EQ(::chmod(dir_.c_str(), 0777), 0);
    qvx_scope *s = nullptr;
    EXPECT_EQ(qvx_open(1, &s), QVX_E_ACCESS);
    EXPECT_NE(std::string(qvx_last_error_detail()).find("writable"), std::string::npos) << qvx_last_error_detail();
    // Room for two of the four entries is enough, since index 1 is the one opened above.
    qvx_device_info d[2];
    size_t n = 0;
    ASSERT_EQ(qvx_list_devices(d, 2, &n), QVX_OK);
    EXPECT_EQ(d[1].status, QVX_E_ACCESS);
    EXPECT_STRNE(d[1].detail, "");
    // The entry's name says which instrument: its detail does not repeat it
    // ("qvx-1: qvx-1: ..." where both are printed). Opening it names it.
    EXPECT_EQ(std::string(d[1].detail).rfind("qvx-1", 0), std::string::npos) << d[1].detail;
    EXPECT_STREQ(d[1].name, "qvx-1");
    ASSERT_EQ(qvx_open(1, &s), QVX_E_ACCESS);
    // rfind with position 0 looks only at the start of the text: 0 means it begins with the
    // prefix, npos that it does not. The instrument is opened again just before because a
    // successful call, such as the listing, can clear the detail.
    EXPECT_EQ(std::string(qvx_last_error_detail()).rfind("qvx-1: ", 0), 0u) << qvx_last_error_detail();
}

}  // namespace
