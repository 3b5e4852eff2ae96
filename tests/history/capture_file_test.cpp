// HDF5 capture files: what the writer puts in reads back the same, a reader
// follows a file while it grows, a write that fails (file size limit) leaves
// every capture before it readable, and files that are not capture files are
// refused with their reason.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "capture_file.h"

namespace fs = std::filesystem;
using qvx::history::CaptureFileReader;
using qvx::history::CaptureFileWriter;
using qvx::history::StoredCapture;

namespace {

// Writes captures with CaptureFileWriter, reads them back with CaptureFileReader and compares
// every field exactly. The captures are generated from their sequence number alone, so a test can
// rebuild the one expected in a row instead of keeping it: row i holds sequence number i + 1.
// Writer and reader calls report failure through their return value and put the reason into a
// string, which the tests print or search. This constant is the number of samples each enabled
// channel has in a capture.
constexpr std::uint32_t kLength = 10240;

// A directory of its own for each test, removed with all its content. Tests declare it before
// their writers and readers, so it is destroyed after them, when the files are no longer in use.
struct TempDir {
    fs::path dir;
    TempDir()
    {
        // mkdtemp overwrites the six X characters in place, so the template must be a writable
        // array and not a string literal.
        char tmpl[] = "/tmp/qvx-history-test-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(dir); }
    std::string file(const char *name) const { return (dir / name).string(); }
};

qvx_settings settings_for(bool ch1, bool ch2)
{
    // Zeroed before the defaults are filled in, because expect_same compares the whole struct byte
    // by byte.
    qvx_settings s{};
    qvx_default_settings(&s);
    s.channel[0].enabled = ch1;
    s.channel[1].enabled = ch2;
    s.channel[1].coupling = QVX_COUPLING_AC;
    s.channel[1].volts_per_div = 0.2;
    s.time_per_div = 100e-6;
    s.trigger_level = 0.25;
    s.trigger_position = 0.3;
    s.sweep_mode = QVX_SWEEP_NORMAL;
    return s;
}

// A capture whose codes say which seq it is.
StoredCapture make(std::uint64_t seq, bool ch1 = true, bool ch2 = true)
{
    StoredCapture c;
    c.seq = seq;
    c.time = 1.7e9 + double(seq) * 0.01;
    c.x0 = -0.3e-3;
    c.dx = 1e-7;
    // Every third capture counts as not triggered, so that both values of the flag are written and
    // read.
    c.triggered = seq % 3 != 0;
    c.settings = settings_for(ch1, ch2);
    for (int ch = 0; ch < 2; ++ch) {
        // A disabled channel keeps its empty code vector, and its scale and offset stay as the
        // struct initializes them.
        if (!(ch == 0 ? ch1 : ch2))
            continue;
        // For CH2 this is 0.2 / 32 = 0.00625, with an offset of -0.8.
        c.scale[ch] = c.settings.channel[ch].volts_per_div / 32;
        c.offset[ch] = -128 * c.scale[ch];
        c.codes[ch].resize(kLength);
        // Codes wrap at 256 and run twice as fast on CH2. For seq 3 and i = 300 the channels get
        // 321 & 255 = 65 and 621 & 255 = 109. Neighbouring captures differ by 7 in every sample,
        // so mixed-up rows or channels can't compare equal.
        for (std::uint32_t i = 0; i < kLength; ++i)
            c.codes[ch][i] = std::uint8_t((seq * 7 + i * (ch + 1)) & 0xFF);
    }
    return c;
}

// Doubles are compared for equality, without tolerance, since storing them must not change a bit
// of their value.
void expect_same(const StoredCapture &a, const StoredCapture &b)
{
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.time, b.time);
    EXPECT_EQ(a.x0, b.x0);
    EXPECT_EQ(a.dx, b.dx);
    EXPECT_EQ(a.triggered, b.triggered);
    for (int ch = 0; ch < 2; ++ch) {
        EXPECT_EQ(a.scale[ch], b.scale[ch]);
        EXPECT_EQ(a.offset[ch], b.offset[ch]);
        EXPECT_EQ(a.codes[ch], b.codes[ch]) << "channel " << ch + 1;
    }
    EXPECT_EQ(0, std::memcmp(&a.settings, &b.settings, sizeof a.settings));
}

}  // namespace

TEST(CaptureFile, WhatIsWrittenReadsBackTheSame)
{
    TempDir tmp;
    const std::string path = tmp.file("run.h5");
    std::string why;
    CaptureFileWriter w;
    ASSERT_TRUE(w.create(path, "Quarvex DSO qvx-0", kLength, why)) << why;
    std::vector<StoredCapture> put;
    // CH1 is off in every fifth capture and CH2 in every fourth, so 20 and 40 have no channel at
    // all and must still read back as rows.
    for (std::uint64_t s = 1; s <= 40; ++s)  // more than a batch, channels on and off
        put.push_back(make(s, s % 5 != 0, s % 4 != 0));
    for (const auto &c : put)
        ASSERT_TRUE(w.append(c, why)) << why;
    ASSERT_TRUE(w.close(why)) << why;

    CaptureFileReader r;
    ASSERT_TRUE(r.open(path, why)) << why;
    EXPECT_EQ(r.record_length(), kLength);
    EXPECT_EQ(r.instrument(), "Quarvex DSO qvx-0");
    ASSERT_EQ(r.size(), put.size());
    for (std::size_t i = 0; i < put.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        StoredCapture got;
        ASSERT_TRUE(r.read(i, got, why)) << why;
        expect_same(got, put[i]);
    }
    std::vector<std::uint64_t> seqs;
    ASSERT_TRUE(r.read_seqs(seqs, why)) << why;
    ASSERT_EQ(seqs.size(), put.size());
    EXPECT_EQ(seqs.front(), 1u);
    EXPECT_EQ(seqs.back(), 40u);
    StoredCapture none;
    // Rows count from zero, so size() is the first index past the end. The read must fail with a
    // reason and not hand back an empty capture.
    EXPECT_FALSE(r.read(put.size(), none, why));
    EXPECT_NE(why.find("not in the file"), std::string::npos) << why;
}

TEST(CaptureFile, AReaderFollowsTheFileWhileItGrows)
{
    TempDir tmp;
    const std::string path = tmp.file("live.h5");
    std::string why;
    CaptureFileWriter w;
    ASSERT_TRUE(w.create(path, "x", kLength, why)) << why;
    // The reader is opened while the writer still holds the file and before there is any capture
    // in it, so an empty file has to be valid too.
    CaptureFileReader r;
    ASSERT_TRUE(r.open(path, why)) << why;
    EXPECT_EQ(r.size(), 0u);
    for (std::uint64_t s = 1; s <= 3; ++s)
        ASSERT_TRUE(w.append(make(s), why)) << why;
    // The reader is asked for the new rows only after a flush, which has to bring the appended
    // captures into the file; refresh then returns the new count.
    ASSERT_TRUE(w.flush(why)) << why;
    EXPECT_EQ(r.refresh(), 3u);
    StoredCapture got;
    ASSERT_TRUE(r.read(2, got, why)) << why;
    expect_same(got, make(3));
    // A second round shows that a flush doesn't end the writing and that the reader can refresh
    // more than once.
    ASSERT_TRUE(w.append(make(4), why)) << why;
    ASSERT_TRUE(w.flush(why)) << why;
    EXPECT_EQ(r.refresh(), 4u);
}

TEST(CaptureFile, AFileSizeLimitKeepsEveryCompleteCapture)
{
    TempDir tmp;
    const std::string path = tmp.file("limited.h5");
    // The child writes until the limit refuses a write, then closes; the
    // parent reads what it left.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // Every path of the child ends in _exit, which runs no destructors. A normal return would
    // remove the temporary directory before the parent has read the file, and would carry on with
    // the test run in a second process.
    if (pid == 0) {
        // By default SIGXFSZ kills the process. When it is ignored, the write beyond the limit
        // fails with an error instead, which the writer can report.
        std::signal(SIGXFSZ, SIG_IGN);
        // 614400 bytes. A capture has 2 x 10240 = 20480 bytes of codes, so 30 of them would reach
        // the limit if stored uncompressed; the loop allows 999 to be sure of hitting it. The
        // limit applies to the child alone.
        const rlim_t limit = 600 << 10;
        rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        std::string why;
        CaptureFileWriter w;
        if (!w.create(path, "x", kLength, why))
            ::_exit(3);
        for (std::uint64_t s = 1; s < 1000; ++s)
            if (!w.append(make(s), why)) {
                // Closing gets the same string, so the reason tested next must name the size limit
                // even after the close.
                w.close(why);
                ::_exit(why.find("File too large") != std::string::npos ? 0 : 4);
            }
        ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "3 create failed, 4 another reason, 5 the limit never hit";
    EXPECT_LE(fs::file_size(path), 600u << 10);

    CaptureFileReader r;
    std::string why;
    ASSERT_TRUE(r.open(path, why)) << why;
    // Without this the loop below would also pass on a file that kept nothing.
    ASSERT_GT(r.size(), 0u);
    for (std::uint64_t i = 0; i < r.size(); ++i) {
        StoredCapture got;
        ASSERT_TRUE(r.read(i, got, why)) << why;
        // Matching row i with make(i + 1) shows that the kept captures are whole, in order and
        // without a gap.
        expect_same(got, make(i + 1));
    }
}

TEST(CaptureFile, RefusesWhatIsNotACaptureFile)
{
    TempDir tmp;
    const std::string text = tmp.file("text.h5");
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // file is opened below.
    std::ofstream(text) << "not hdf5 at all\n";
    const std::string cut = tmp.file("cut.h5");
    {
        std::string why;
        CaptureFileWriter w;
        ASSERT_TRUE(w.create(cut, "x", kLength, why)) << why;
        for (std::uint64_t s = 1; s <= 20; ++s)
            ASSERT_TRUE(w.append(make(s), why)) << why;
        ASSERT_TRUE(w.close(why)) << why;
    }
    fs::resize_file(cut, 1000);  // the superblock survives, the rest is gone
    struct Case {
        std::string path;
        const char *reason;
    } cases[] = {{tmp.file("missing.h5"), "no such file"}, {text, "not an HDF5 file"}, {cut, ""}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        CaptureFileReader r;
        std::string why;
        EXPECT_FALSE(r.open(c.path, why));
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // The message must also name the file, so that a user with several of them knows which was
        // refused.
        EXPECT_NE(why.find(c.path), std::string::npos) << why;
    }
}

TEST(CaptureFile, WriterRefusesARecordOfAnotherLength)
{
    TempDir tmp;
    std::string why;
    CaptureFileWriter w;
    ASSERT_TRUE(w.create(tmp.file("a.h5"), "x", kLength, why)) << why;
    StoredCapture c = make(1);
    // Only CH1 is shortened; CH2 keeps its full length, so each channel has to be checked for
    // itself.
    c.codes[0].resize(100);
    EXPECT_FALSE(w.append(c, why));
    EXPECT_NE(why.find("100 samples"), std::string::npos) << why;
    EXPECT_TRUE(w.append(make(2), why)) << why;  // the file goes on
    EXPECT_TRUE(w.close(why)) << why;
}

TEST(CaptureFile, AStoredCaptureRestoresToTheCaptureItWas)
{
    StoredCapture s = make(7);
    // The codes stay between 68 and 188, away from both ends of the 8-bit range, and CH2 has twice
    // the frequency of CH1.
    for (int ch = 0; ch < 2; ++ch)  // a sine well inside the screen, so that it measures
        for (std::uint32_t i = 0; i < kLength; ++i)
            s.codes[ch][i] = std::uint8_t(128 + std::lround(60 * std::sin(i * 0.01 * (ch + 1))));
    std::string why;
    // On success the caller owns the capture and must release it with qvx_capture_free. On failure
    // the result is null and `why` holds the reason.
    qvx_capture_data *cap = qvx::history::restore_capture(s, why);
    ASSERT_NE(cap, nullptr) << why;
    EXPECT_EQ(cap->length, kLength);
    EXPECT_GT(cap->dx, 0);
    EXPECT_LT(cap->x0, 0);
    // 7 is not a multiple of 3, so make() marked this capture as triggered.
    EXPECT_EQ(cap->triggered, 1);
    for (int ch = 0; ch < 2; ++ch)
        for (std::uint32_t i = 0; i < kLength; i += 997)
            EXPECT_EQ(cap->codes[ch][i], s.codes[ch][i]);
    // Stored again, it is the same capture, and it measures.
    const StoredCapture again = qvx::history::store_capture(*cap, 7, s.time);
    EXPECT_EQ(again.codes[0], s.codes[0]);
    EXPECT_EQ(again.codes[1], s.codes[1]);
    EXPECT_EQ(again.scale[1], 0.2 / 32);
    double vmax = 0;
    EXPECT_EQ(qvx_measure_capture(cap, QVX_CH1, QVX_MEAS_MAXIMUM, &vmax), QVX_OK);
    qvx_capture_free(cap);

    // Codes that do not match the enabled channels are refused.
    s.codes[1].clear();
    // The settings still have CH2 enabled, but its codes are gone. The reason must name that
    // channel, and a null result leaves nothing to free.
    EXPECT_EQ(qvx::history::restore_capture(s, why), nullptr);
    EXPECT_NE(why.find("CH2"), std::string::npos) << why;
}
