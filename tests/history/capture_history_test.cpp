// The capture history: memory budget, spill to disk and back, rotation
// under a disk budget, pins, the search, and what it finds at the spill
// path when it starts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture_history.h"

namespace fs = std::filesystem;
using namespace qvx::history;

namespace {

// Both channels of every capture built here have this length, which is why the budgets below can
// be written as a number of captures.
constexpr std::uint32_t kLength = kHistoryRecordLength;

// Declare it before the CaptureHistory that writes into it: locals are destroyed in reverse order,
// so the history is gone before the directory is removed.
struct TempDir {
    fs::path dir;
    TempDir()
    {
        // mkdtemp writes the chosen name over the X characters, so this has to be a writable
        // array.
        char tmpl[] = "/tmp/qvx-history-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(dir); }
    // Builds a path and creates nothing, so a history started on it finds no file unless the test
    // puts one there.
    std::string file(const char *name) const { return (dir / name).string(); }
};

// A sine on CH1 (and CH2), with a spike of `glitch` codes in it when asked.
std::shared_ptr<qvx_capture_data> make_capture(std::uint64_t seq, bool glitch)
{
    qvx_settings s{};
    qvx_default_settings(&s);
    s.channel[0].offset = 0.5;
    s.channel[1].offset = 0.5;
    std::vector<std::uint8_t> c1(kLength), c2(kLength);
    for (std::uint32_t i = 0; i < kLength; ++i) {
        // The sequence number shifts the phase of CH1, so neighbouring captures differ and a
        // mix-up shows in a comparison. CH2 is the same in all of them. The codes run from 78 to
        // 178 and fit a byte.
        c1[i] = std::uint8_t(128 + std::lround(50 * std::sin(0.01 * i + double(seq))));
        c2[i] = std::uint8_t(128 + std::lround(30 * std::sin(0.02 * i)));
    }
    // Five samples on CH1 alone are raised to 220, which is 92 codes above the centre of 128 and
    // above the sine's own top of 178.
    if (glitch)
        for (std::uint32_t i = 5000; i < 5005; ++i)
            c1[i] = 220;
    const std::uint8_t *codes[2] = {c1.data(), c2.data()};
    qvx_capture_data *raw = nullptr;
    // This has to be EXPECT: the ASSERT macros return without a value and do not compile in a
    // function that returns one.
    EXPECT_EQ(qvx_capture_from_codes(&s, codes, kLength, int(seq % 2), &raw), QVX_OK) << qvx_last_error_detail();
    return std::shared_ptr<qvx_capture_data>(raw, qvx_capture_free);
}

// One stored capture is taken as an empty record plus one byte per code for two channels. If no
// capture can be built the result is 0.
std::uint64_t capture_bytes() { return make_capture(1, false) ? StoredCapture{}.bytes() + 2 * kLength : 0; }

}  // namespace

// No file is set, so a capture pushed out of memory is lost. Five captures fit easily, then 35
// more go through a budget of ten.
TEST(CaptureHistory, MemoryOnlyKeepsTheNewestWithinItsBudgetAndThePinned)
{
    HistoryOptions o;
    o.ram_bytes = 10 * capture_bytes();
    CaptureHistory h(o);
    std::string warning, why;
    ASSERT_TRUE(h.start(warning, why)) << why;
    for (std::uint64_t s = 1; s <= 5; ++s)
        h.add(*make_capture(s, false), s, 1e9 + double(s));
    // The pin has to come before the second loop pushes capture 2 out; a capture that is gone can
    // no longer be pinned, as the attempt on 3 below shows.
    ASSERT_TRUE(h.pin(2, true, why)) << why;
    for (std::uint64_t s = 6; s <= 40; ++s)
        h.add(*make_capture(s, false), s, 1e9 + double(s));
    // Ten fit the budget. The bound of eleven holds whether or not the pinned capture counts
    // towards it.
    EXPECT_LE(h.count(), 11u);
    EXPECT_TRUE(h.contains(2)) << "pinned";
    EXPECT_TRUE(h.contains(40));
    EXPECT_FALSE(h.contains(3));
    std::uint64_t oldest = 0, newest = 0;
    ASSERT_TRUE(h.range(oldest, newest));
    // The range includes the pinned capture, so it may have holes: it spans 2 to 40 although at
    // most eleven captures are held.
    EXPECT_EQ(oldest, 2u);
    EXPECT_EQ(newest, 40u);
    StoredCapture got;
    EXPECT_FALSE(h.get(3, got, why));
    EXPECT_NE(why.find("not held"), std::string::npos) << why;
    EXPECT_FALSE(h.pin(3, true, why));
    EXPECT_GT(h.stats().dropped, 0u);
}

TEST(CaptureHistory, SpilledCapturesReadBackIdentical)
{
    TempDir tmp;
    HistoryOptions o;
    o.ram_bytes = 4 * capture_bytes();
    o.file = tmp.file("history.h5");
    o.instrument = "test";
    CaptureHistory h(o);
    std::string warning, why;
    ASSERT_TRUE(h.start(warning, why)) << why;
    EXPECT_EQ(warning, "");
    std::vector<StoredCapture> put;
    for (std::uint64_t s = 1; s <= 60; ++s) {
        auto cap = make_capture(s, s % 7 == 0);
        // The reference copy is made from the same capture, number and time as the one added, so
        // each field can be compared after the round trip.
        put.push_back(store_capture(*cap, s, 1e9 + double(s)));
        h.add(*cap, s, 1e9 + double(s));
    }
    // The figures below are read after the drain, so they do not depend on how far the spilling
    // had got.
    h.drain();
    const auto st = h.stats();
    EXPECT_EQ(st.captures, 60u);
    // With room for four in memory, about 56 of the 60 have to be on disk; the bound leaves slack.
    EXPECT_GT(st.on_disk, 40u);
    EXPECT_LE(st.memory_bytes, o.ram_bytes);
    EXPECT_EQ(st.spill_error, "");
    for (const StoredCapture &want : put) {
        SCOPED_TRACE(want.seq);
        StoredCapture got;
        ASSERT_TRUE(h.get(want.seq, got, why)) << why;
        EXPECT_EQ(got.seq, want.seq);
        EXPECT_EQ(got.codes[0], want.codes[0]);
        EXPECT_EQ(got.codes[1], want.codes[1]);
        EXPECT_EQ(got.triggered, want.triggered);
        // Compares raw bytes, so any padding in the settings has to survive the trip as well as
        // the fields.
        EXPECT_EQ(0, std::memcmp(&got.settings, &want.settings, sizeof got.settings));
    }
    // A capture from disk measures as it did.
    auto cap = h.capture(7, why);
    ASSERT_TRUE(cap) << why;
    double vmax = 0, want = 0;
    ASSERT_EQ(qvx_measure_capture(cap.get(), QVX_CH1, QVX_MEAS_MAXIMUM, &vmax), QVX_OK);
    // 7 % 7 is 0, so capture 7 was added with the spike and the reference needs it too.
    ASSERT_EQ(qvx_measure_capture(make_capture(7, true).get(), QVX_CH1, QVX_MEAS_MAXIMUM, &want), QVX_OK);
    // Exact equality of doubles is intended: the same codes and settings have to give the same
    // result.
    EXPECT_EQ(vmax, want);
    // Pinning one on disk brings it back into memory.
    ASSERT_TRUE(h.pin(3, true, why)) << why;
    EXPECT_TRUE(h.pinned(3));
    EXPECT_EQ(h.stats().pinned, 1u);
}

// About eight of the 50 captures stay in memory, so the search has to cover both memory and disk
// to find them all.
TEST(CaptureHistory, SearchFindsTheGlitchesNewestFirst)
{
    TempDir tmp;
    HistoryOptions o;
    o.ram_bytes = 8 * capture_bytes();
    o.file = tmp.file("history.h5");
    CaptureHistory h(o);
    std::string warning, why;
    ASSERT_TRUE(h.start(warning, why)) << why;
    std::vector<std::uint64_t> glitched;
    for (std::uint64_t s = 1; s <= 50; ++s) {
        // Picks 4, 13, 22, 31, 40 and 49, six captures in all.
        const bool g = s % 9 == 4;
        // Inserting at the front gives 49, 40, 31 and so on, the order in which the search reports
        // them.
        if (g)
            glitched.insert(glitched.begin(), s);
        h.add(*make_capture(s, g), s, double(s));
    }
    h.drain();
    // The sine peaks at 50 codes (1.5625 V at 1 V/div), the glitch at 92.
    EXPECT_EQ(h.search(measurement_predicate(QVX_MEAS_MAXIMUM, 0, true, 2.0), 1000), glitched);
    // The limit keeps the newest matches, here 49 and 40.
    const auto two = h.search(measurement_predicate(QVX_MEAS_MAXIMUM, 0, true, 2.0), 2);
    EXPECT_EQ(two, std::vector<std::uint64_t>(glitched.begin(), glitched.begin() + 2));
    // Channel index 1 is CH2, whose sine peaks at 30 codes, about 0.94 V at 32 codes per division.
    EXPECT_TRUE(h.search(measurement_predicate(QVX_MEAS_MAXIMUM, 1, true, 2.0), 1000).empty()) << "CH2 has none";
    // With the flag false the comparison is turned round, so the other 44 captures match.
    EXPECT_EQ(h.search(measurement_predicate(QVX_MEAS_MAXIMUM, 0, false, 2.0), 1000).size(), 50 - glitched.size());
}

// At about 100 captures a file, 700 captures need some seven files while the budget covers four,
// so the oldest have to go during the run.
TEST(CaptureHistory, SpillFilesRotateUnderTheDiskBudget)
{
    TempDir tmp;
    HistoryOptions o;
    o.ram_bytes = 2 * capture_bytes();
    o.file = tmp.file("history.h5");
    o.disk_bytes = 8 << 20;  // files of 2 MiB, about 100 captures each
    CaptureHistory h(o);
    std::string warning, why;
    ASSERT_TRUE(h.start(warning, why)) << why;
    for (std::uint64_t s = 1; s <= 700; ++s) {
        h.add(*make_capture(s, false), s, double(s));
        // At most 50 captures are added between two drains, so the files fill and rotate step by
        // step.
        if (s % 50 == 0)
            h.drain();
    }
    h.drain();
    const auto st = h.stats();
    EXPECT_GT(st.dropped, 0u);
    EXPECT_LE(st.files, std::size_t(CaptureHistory::kFilesPerBudget) + 1);
    // The allowance is 3 MiB over the budget, more than one file of 2 MiB.
    EXPECT_LE(st.disk_bytes, o.disk_bytes + (3u << 20));
    std::uint64_t oldest = 0, newest = 0;
    ASSERT_TRUE(h.range(oldest, newest));
    EXPECT_GT(oldest, 1u);
    EXPECT_EQ(newest, 700u);
    // Nothing is pinned, so what is left is one unbroken run: a range of 301 to 700, say, would
    // have to count 400.
    EXPECT_EQ(h.count(), newest - oldest + 1) << "no holes";
    StoredCapture got;
    // The oldest capture lies next to those already dropped, so reading it shows that its file is
    // still there.
    ASSERT_TRUE(h.get(oldest, got, why)) << why;
    EXPECT_EQ(got.seq, oldest);
    EXPECT_FALSE(fs::exists(tmp.file("history.h5"))) << "the first file went first";
}

TEST(CaptureHistory, StartMovesADamagedFileAsideAndKeepsAReadableOne)
{
    TempDir tmp;
    const std::string path = tmp.file("state/quarvex/history.h5");
    fs::create_directories(fs::path(path).parent_path());
    // The temporary stream is closed at the end of this statement, so the text is in the file
    // before start() looks at it.
    std::ofstream(path) << "garbage, not HDF5\n";
    {
        // The block ends the first history, so that it has let go of the path before a second one
        // starts there.
        HistoryOptions o;
        o.file = path;
        CaptureHistory h(o);
        std::string warning, why;
        ASSERT_TRUE(h.start(warning, why)) << why;
        EXPECT_NE(warning.find("moved aside"), std::string::npos) << warning;
        EXPECT_TRUE(fs::exists(path + ".damaged"));
        // There is no drain here: the second half relies on the destructor leaving a readable file
        // behind.
        h.add(*make_capture(1, false), 1, 1.0);
    }
    // The file now at the path is readable, so it is kept under another name than the damaged one,
    // and the warning gives that name.
    HistoryOptions o;
    o.file = path;
    CaptureHistory h(o);
    std::string warning, why;
    ASSERT_TRUE(h.start(warning, why)) << why;
    EXPECT_NE(warning.find("history-previous.h5"), std::string::npos) << warning;
    EXPECT_TRUE(fs::exists(tmp.file("state/quarvex/history-previous.h5")));
}
