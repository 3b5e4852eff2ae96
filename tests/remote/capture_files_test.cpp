// capture.csv and .sr files as sigrok-cli, numpy and pandas read them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "../support/temp_dir.h"
#include "csv_writer.h"
#include "file_sink.h"
#include "recording.h"
#include "sr_writer.h"

using namespace qvx::files;
namespace fs = std::filesystem;

namespace {

// The output of a command line, and whether it exited with 0.
bool run(const std::string &cmd, std::string &out)
{
    out.clear();
    // Standard error is folded into the same pipe, so a failed assertion that prints `out` also
    // shows what the tool complained about.
    FILE *p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p)
        return false;
    char buf[4096];
    std::size_t n;
    // The pipe is drained to its end before pclose waits for the child; a child with much output
    // would otherwise block on a full pipe.
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    // pclose gives the wait status, which is 0 only for a normal exit with 0. A program the shell
    // cannot find ends with 127 and so counts as failed.
    return ::pclose(p) == 0;
}

void require_tool(const char *program, const char *package)
{
    std::string out;
    ASSERT_TRUE(run(std::string("command -v ") + program, out))
        << program << " is missing: install the Debian package " << package;
}

// `view` points into the buffers of `v`, so a Signal must outlive every use of its view. Returning
// one by value keeps the pointers good, since a moved vector hands over its buffer, but a copy's
// view would still point into the source.
struct Signal {
    std::vector<double> v[2];
    CaptureView view;
};

// CH1 a ramp in 1/32 V steps, CH2 a square of +-0.5 V, 1 us apart.
Signal make_signal(std::size_t n, bool ch2 = true)
{
    Signal s;
    for (std::size_t i = 0; i < n; ++i) {
        // Runs from -1 V at i = 0 to 31/32 = 0.96875 V at i = 63, then starts again. Multiples of
        // 1/32 are exact in binary, which lets the Python script below compare with ==.
        s.v[0].push_back((double(i % 64) - 32) / 32.0);
        // Eight samples low, then eight high: i = 0 to 7 give -0.5 and i = 8 to 15 give 0.5.
        s.v[1].push_back(i / 8 % 2 ? 0.5 : -0.5);
    }
    s.view.length = n;
    s.view.dx = 1e-6;
    // Puts time 0 at sample n / 2: for n = 200 the axis starts at -100 us and sample 100 is the
    // trigger.
    s.view.x0 = -double(n / 2) * 1e-6;
    // The data pointers are taken only after the last push_back, which may move the buffers.
    s.view.ch[0] = {s.v[0].data(), 1.0, QVX_COUPLING_DC};
    if (ch2)
        s.view.ch[1] = {s.v[1].data(), 0.5, QVX_COUPLING_AC};
    return s;
}

class CaptureFiles : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so with an empty `dir_` no
    // test goes on to write "/name" in the root folder.
    void SetUp() override { ASSERT_FALSE(dir_.empty()); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // Must stay declared before `dir_`: members are initialized in order of declaration, and
    // `dir_` is read from this one.
    simtest::TempDir tmp_{"qvx-files-test"};
    const std::string dir_ = tmp_.path();
};

// `-O analog` lines "CH1: 0.50 V DC" (two decimals) and the like, per channel.
std::vector<double> analog_values(const std::string &out, const std::string &channel)
{
    std::vector<double> v;
    std::istringstream in(out);
    std::string line;
    // The colon and space belong to the match, so "CH1" does not also pick up a "CH10".
    const std::string lead = channel + ": ";
    // rfind from position 0 tests for a prefix only. stod then stops at the unit, so "CH1: 0.50 V
    // DC" gives 0.5, and it throws if no number follows the channel name.
    while (std::getline(in, line))
        if (line.rfind(lead, 0) == 0)
            v.push_back(std::stod(line.substr(lead.size())));
    return v;
}

TEST_F(CaptureFiles, SigrokReadsOurSessionFile)
{
    require_tool("sigrok-cli", "sigrok-cli");
    Signal a = make_signal(300), b = make_signal(300);
    SrSession session;
    std::string why;
    ASSERT_TRUE(session.add(a.view, why)) << why;
    ASSERT_TRUE(session.add(b.view, why)) << why;
    // Has CH1 only, while the session already holds captures of two channels. The refusal must
    // also leave the session as it was: the file written next still has just the 600 samples of
    // `a` and `b`.
    Signal other = make_signal(300, false);
    EXPECT_FALSE(session.add(other.view, why)) << "a capture with other channels";
    ASSERT_TRUE(session.write(path("run.sr"), why)) << why;

    std::string out;
    ASSERT_TRUE(run("sigrok-cli -i " + path("run.sr") + " --show", out)) << out;
    EXPECT_NE(out.find("Samplerate: 1000000"), std::string::npos) << out;
    EXPECT_NE(out.find("- CH1: analog"), std::string::npos) << out;
    EXPECT_NE(out.find("- CH2: analog"), std::string::npos) << out;
    EXPECT_NE(out.find("Analog sample count: 600"), std::string::npos) << out;

    // sigrok-cli 0.7.2 exits with 1 after -O analog (a glib assertion as it
    // tears the output down) whatever the input: its values are what counts.
    run("sigrok-cli -i " + path("run.sr") + " -O analog", out);
    const auto ch1 = analog_values(out, "CH1"), ch2 = analog_values(out, "CH2");
    // The sizes are fatal checks because the loop below indexes up to 599.
    ASSERT_EQ(ch1.size(), 600u);
    ASSERT_EQ(ch2.size(), 600u);
    // Both captures hold the same signal, so sample 300 is compared with sample 0 again. Two
    // printed decimals are off by at most 0.005 V, for example 0.03125 shown as 0.03, and 0.006
    // leaves a little room for that.
    for (std::size_t i = 0; i < 600; ++i) {
        ASSERT_NEAR(ch1[i], a.v[0][i % 300], 0.006) << i;
        ASSERT_NEAR(ch2[i], a.v[1][i % 300], 0.006) << i;
    }

    // The same archive in memory, and one channel alone numbered from 1.
    std::string bytes;
    ASSERT_TRUE(capture_sr(other.view, bytes, why)) << why;
    ASSERT_TRUE(write_file_atomically(path("one.sr"), bytes, why)) << why;
    ASSERT_TRUE(run("sigrok-cli -i " + path("one.sr") + " --show", out)) << out;
    EXPECT_NE(out.find("- CH1: analog"), std::string::npos) << out;
    EXPECT_NE(out.find("Analog sample count: 300"), std::string::npos) << out;
}

TEST_F(CaptureFiles, CsvReadsBackInSigrokNumpyAndPandas)
{
    require_tool("sigrok-cli", "sigrok-cli");
    Signal s = make_signal(200);
    s.view.trigger_source = QVX_TRIGGER_CH2;
    s.view.trigger_slope = QVX_SLOPE_FALLING;
    s.view.trigger_level = 0.25;
    s.view.trigger_position = 0.5;
    const std::string text = capture_csv(s.view, Identity{"Quarvex DSO qvx-0", "2026-12-25T12:00:00Z"});
    // The column names have to be the very first line, before the comments: genfromtxt with
    // names=True takes its names from there.
    EXPECT_EQ(text.rfind("time,CH1,CH2\n# instrument: Quarvex DSO qvx-0\n# date: 2026-12-25T12:00:00Z\n", 0), 0u)
        << text.substr(0, 200);
    for (const char *meta : {"# CH1: 1 V/div, DC\n", "# CH2: 0.5 V/div, AC\n", "# sample rate: 1000000 Sa/s\n",
                             "# trigger: CH2, falling, 0.25 V, 50 % of the record before it\n"})
        EXPECT_NE(text.find(meta), std::string::npos) << meta;
    std::string why;
    ASSERT_TRUE(write_file_atomically(path("capture.csv"), text, why)) << why;

    std::string out;
    // The column formats name one time column and two analog ones. No sample rate is passed, so
    // the rate checked below comes from the file itself.
    ASSERT_TRUE(
        run("sigrok-cli -i " + path("capture.csv") + " -I csv:comment_leader=#:column_formats=t,2a --show", out))
        << out;
    EXPECT_NE(out.find("Samplerate: 1000000"), std::string::npos) << out;
    EXPECT_NE(out.find("- CH1: analog"), std::string::npos) << out;
    EXPECT_NE(out.find("- CH2: analog"), std::string::npos) << out;
    EXPECT_NE(out.find("Analog sample count: 200"), std::string::npos) << out;
    run("sigrok-cli -i " + path("capture.csv") + " -I csv:comment_leader=#:column_formats=t,2a -O analog", out);
    // CH2 alone is compared here; the script below checks both channels, and exactly.
    const auto ch2 = analog_values(out, "CH2");
    ASSERT_EQ(ch2.size(), 200u);
    for (std::size_t i = 0; i < 200; ++i)
        ASSERT_NEAR(ch2[i], s.v[1][i], 0.006);

    // numpy and pandas see the same columns, the exact volts and the time from the trigger.
    const std::string script = "import sys, numpy, pandas\n"
                               "f = sys.argv[1]\n"
                               "a = numpy.genfromtxt(f, delimiter=',', names=True)\n"
                               "d = pandas.read_csv(f, comment='#')\n"
                               "assert a.dtype.names == ('time', 'CH1', 'CH2'), a.dtype.names\n"
                               "assert list(d.columns) == ['time', 'CH1', 'CH2'], list(d.columns)\n"
                               "assert len(a) == len(d) == 200\n"
                               "assert abs(a['time'][100]) < 1e-15 and abs(d['time'][0] + 100e-6) < 1e-15\n"
                               "for i in range(200):\n"
                               "    assert a['CH1'][i] == d['CH1'][i] == (i % 64 - 32) / 32.0\n"
                               "    assert a['CH2'][i] == (0.5 if i // 8 % 2 else -0.5)\n"
                               "print('ok')\n";
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the script before Python opens it.
        std::ofstream(path("read.py")) << script;
    }
    // Importing the modules on their own first turns a missing package into an install hint
    // instead of a failed script.
    ASSERT_TRUE(run(std::string(QVX_PYTHON) + " -c 'import numpy, pandas'", out))
        << "numpy or pandas is missing: install the Debian packages python3-numpy and python3-pandas\n"
        << out;
    // A failed assert in the script makes Python exit with 1, and its traceback arrives in `out`.
    ASSERT_TRUE(run(std::string(QVX_PYTHON) + " " + path("read.py") + " " + path("capture.csv"), out)) << out;
}

TEST_F(CaptureFiles, AFullFileEndsAfterTheLastCompleteUnit)
{
    // A file that cannot take the next unit keeps the units before it whole.
    FileSink sink;
    std::string why;
    // On Linux /dev/full opens normally and fails each write with ENOSPC. The append itself must
    // therefore report the error, not leave it to a later flush.
    ASSERT_TRUE(sink.open("/dev/full", why)) << why;
    EXPECT_FALSE(sink.append("abc\n", why));
    EXPECT_NE(why.find("No space left"), std::string::npos) << why;

    const std::string target = path("nothing.sr");
    Signal s = make_signal(10);
    SrSession session;
    EXPECT_FALSE(session.write(target, why)) << "no capture";
    ASSERT_TRUE(session.add(s.view, why));
    ::chmod(dir_.c_str(), 0500);
    // With mode 0500 the folder takes no new entries. The result is only stored here and judged
    // after the mode is restored, so that the folder can be written to and removed again.
    const bool wrote = session.write(target, why);
    ::chmod(dir_.c_str(), 0700);
    // Root is not bound by the permission bits and may well have written the file, so the failure
    // is expected of other users only.
    if (::geteuid() != 0) {
        EXPECT_FALSE(wrote);
        EXPECT_NE(why.find(target), std::string::npos) << why;
        EXPECT_FALSE(fs::exists(target));
    }
}

}  // namespace

namespace {

// Recordings driven with chosen capture times: gaps, parts, a failing part.
TEST_F(CaptureFiles, RecordingPartsGapsAndAFailedPart)
{
    require_tool("sigrok-cli", "sigrok-cli");
    Signal s = make_signal(1000);  // 1 ms records
    const std::string run_path = path("run.sr");
    // Part 3 cannot be written: its name is taken by a folder.
    fs::create_directory(part_name(run_path, 3));
    std::string why;
    {
        Recording rec(run_path, RecordFormat::Sr, 0.005, Identity{"test", "now"});
        // Back to back, 5 ms missing, back to back, 8.5 ms missing, back to
        // back: three parts of 5 ms, each opened by the capture that ends
        // the one before.
        const double ends[] = {0.001, 0.002, 0.003, 0.009, 0.010, 0.011, 0.0205, 0.021, 0.022};
        // Adding succeeds for the captures of part 3 too: its failure comes out when the recording
        // is closed.
        for (double t : ends)
            ASSERT_TRUE(rec.add(s.view, t, why)) << why;
        EXPECT_FALSE(rec.close(why)) << "part 3 must fail";
        EXPECT_NE(why.find("run-0003.sr"), std::string::npos) << why;
        EXPECT_EQ(rec.gaps(), 2u);
        // Back-to-back records sit one sample (1 us) apart.
        EXPECT_NEAR(rec.missing_seconds(), 0.005 + 0.0085, 1e-5);
        // Only parts that were written are listed. The check is fatal because the next line
        // indexes the list.
        ASSERT_EQ(rec.files().size(), 2u);
        EXPECT_EQ(rec.files()[0], part_name(run_path, 1));
    }
    // The closed parts stay whole, three captures each.
    std::string out;
    ASSERT_TRUE(run("sigrok-cli -i " + part_name(run_path, 1) + " --show", out)) << out;
    EXPECT_NE(out.find("Analog sample count: 3000"), std::string::npos) << out;
    ASSERT_TRUE(run("sigrok-cli -i " + part_name(run_path, 2) + " --show", out)) << out;
    EXPECT_NE(out.find("Analog sample count: 3000"), std::string::npos) << out;
    // The dot in the folder name must not be taken for the start of an extension; the number is
    // padded to four digits.
    EXPECT_EQ(part_name("/a.b/run", 12), "/a.b/run-0012");
}

TEST_F(CaptureFiles, RecordedCsvHasOneTimeAxisAndAFullDiskKeepsWholeCaptures)
{
    Signal s = make_signal(100);  // 0.1 ms records
    std::string why;
    {
        // With a part length of 0 the recording goes into one file under the given name, without a
        // part number.
        Recording rec(path("run.csv"), RecordFormat::Csv, 0, Identity{"test", "now"});
        ASSERT_TRUE(rec.add(s.view, 0.0001, why)) << why;
        // This record starts at 0.0005 - 0.0001 = 0.0004 s, and the one before ended at 0.0001 s.
        ASSERT_TRUE(rec.add(s.view, 0.0005, why)) << why;  // 0.3 ms missing
        ASSERT_TRUE(rec.close(why)) << why;
        EXPECT_EQ(rec.gaps(), 0u) << "under the 1 ms clock jitter";
    }
    std::ifstream in(path("run.csv"));
    std::string line;
    std::vector<double> times;
    int comments = 0;
    std::getline(in, line);
    EXPECT_EQ(line, "time,CH1,CH2");
    while (std::getline(in, line)) {
        if (line[0] == '#') {
            ++comments;
            continue;
        }
        // stod stops at the first comma, which leaves the time column.
        times.push_back(std::stod(line));
    }
    ASSERT_EQ(times.size(), 200u);
    EXPECT_NEAR(times[0], 0, 1e-12);
    // Times count from the start of the recording, not from each capture's trigger; the view's own
    // axis would put both captures at -50 us.
    EXPECT_NEAR(times[100], 0.0004, 1e-12);
    for (std::size_t i = 1; i < times.size(); ++i)
        ASSERT_GT(times[i], times[i - 1]) << i;
    EXPECT_GE(comments, 2);

    // A disk that is full: the capture that does not fit is refused whole.
    Recording full("/dev/full", RecordFormat::Csv, 0, Identity{"test", "now"});
    // The CSV capture is written during add, so the full disk shows here and not first at close,
    // and the capture is not counted.
    EXPECT_FALSE(full.add(s.view, 0.001, why));
    EXPECT_NE(why.find("No space left"), std::string::npos) << why;
    EXPECT_EQ(full.captures(), 0u);
}

}  // namespace
