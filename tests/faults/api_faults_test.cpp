// libqvx against an instrument that misbehaves at one request: every step of
// a device list, an open, an apply and a capture, and a spread of steps
// through an autoset, with each way a reply can go wrong. Every run must end
// with the status that names the fault (QVX_E_GONE for an instrument that
// fell silent or hung up, QVX_E_IO for a transfer that failed), within the
// call's deadline, without handing out a capture, and without leaving a
// descriptor, thread or connection behind. The short time limits come
// through qvx_set_call_bound and the capture's own time-out.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "fault_server.h"
#include "guards.h"
#include "qvx.h"

namespace {

using namespace qvx::faults;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The build's factor on the deadlines (3 under the sanitizers).
constexpr std::uint32_t kTimeScale = QVX_TEST_TIME_SCALE;
constexpr std::uint32_t kBound = 300 * kTimeScale;          // ms: open, list (per index), apply
constexpr std::uint32_t kAutosetBound = 3000 * kTimeScale;  // ms: autoset's trials take their time
constexpr std::uint32_t kCaptureTimeout = 100;              // ms
// Beyond a call's deadline: the scheduling of a loaded 2-core machine.
constexpr milliseconds kSlack{400};

FaultServer &server()
{
    static FaultServer s(1, [](int, qvx::sim::InstrumentConfig &c) {
        std::string why;
        qvx::sim::parse_signal("sine:50k:3", c.input[0], why);
        qvx::sim::parse_signal("square:20k:1.5", c.input[1], why);
    });
    return s;
}

// The faults of the matrix and the status each must give.
struct FaultCase {
    Fault fault;
    qvx_status status;
};
const std::vector<FaultCase> &fault_cases()
{
    static const std::vector<FaultCase> cases = {
        {Fault::Drop, QVX_E_GONE},      {Fault::Stall, QVX_E_GONE},   {Fault::ShortHeader, QVX_E_GONE},
        {Fault::ShortData, QVX_E_GONE}, {Fault::Oversized, QVX_E_IO}, {Fault::HugeLength, QVX_E_IO},
        {Fault::BadFlag, QVX_E_IO},     {Fault::Garbage, QVX_E_IO},   {Fault::Refuse, QVX_E_IO},
    };
    return cases;
}

struct Outcome {
    qvx_status status = QVX_OK;
    milliseconds elapsed{0};
    bool handed_out = false;  // a capture or handle came back with the failure
};

struct ApiScenario {
    std::string name;
    std::uint32_t budget_ms;  // the call's deadline
    // Brings the instrument where the call needs it (fault-free); returns
    // the handle the call uses, or null.
    std::function<qvx_scope *()> prologue;
    std::function<Outcome(qvx_scope *)> call;
    int spread = 0;  // 0: every step; else this many steps spread over the exchange
    // Stalls cost the whole deadline each: 0 stalls every step, else this
    // many steps spread over the exchange (the other faults run at every step).
    int stall_spread = 0;
};

std::vector<int> spread_over(int n, int count)
{
    std::vector<int> steps;
    if (count <= 0 || count >= n) {
        for (int k = 0; k < n; ++k)
            steps.push_back(k);
        return steps;
    }
    for (int i = 0; i < count; ++i)
        steps.push_back(int(std::int64_t(i) * (n - 1) / std::max(1, count - 1)));
    return steps;
}

qvx_scope *open_scope()
{
    qvx_scope *s = nullptr;
    EXPECT_EQ(qvx_open(0, &s), QVX_OK) << qvx_last_error_detail();
    if (s) {
        qvx_set_call_bound(s, kBound);
        qvx_set_time_per_div(s, 10e-6);
    }
    return s;
}

template <class F>
Outcome timed(F &&f)
{
    Outcome r;
    const auto start = Clock::now();
    f(r);
    r.elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return r;
}

std::vector<ApiScenario> scenarios()
{
    return {
        {"list", kBound, [] { return nullptr; },
         [](qvx_scope *) {
             return timed([](Outcome &r) {
                 qvx_device_info info[4];
                 size_t count = 0;
                 r.status = qvx_list_devices(info, 4, &count);
                 // The list itself succeeds; the entry of the faulty instrument says why.
                 if (r.status == QVX_OK) {
                     r.status = qvx_status(info[0].status);
                     r.handed_out = info[0].present != 0 && info[0].status != QVX_OK;
                 }
             });
         }},
        {"open", kBound, [] { return nullptr; },
         [](qvx_scope *) {
             return timed([](Outcome &r) {
                 qvx_scope *s = nullptr;
                 r.status = qvx_open(0, &s);
                 r.handed_out = r.status != QVX_OK && s != nullptr;
                 qvx_close(s);
             });
         }},
        {"apply", kBound, [] { return open_scope(); },
         [](qvx_scope *s) { return timed([&](Outcome &r) { r.status = qvx_apply(s); }); }},
        {"capture", kCaptureTimeout + QVX_DEADLINE_MARGIN_MS,
         [] {
             qvx_scope *s = open_scope();
             EXPECT_EQ(qvx_apply(s), QVX_OK) << qvx_last_error_detail();
             return s;
         },
         [](qvx_scope *s) {
             return timed([&](Outcome &r) {
                 qvx_capture_data *cap = nullptr;
                 r.status = qvx_capture(s, kCaptureTimeout, &cap);
                 r.handed_out = r.status != QVX_OK && cap != nullptr;
                 qvx_capture_free(cap);
             });
         },
         0, 8},
        {"autoset", kAutosetBound,
         [] {
             // One channel: half the trials, each with its real 50 ms settling wait.
             qvx_scope *s = open_scope();
             qvx_set_call_bound(s, kAutosetBound);
             qvx_set_channel_enabled(s, QVX_CH2, 0);
             return s;
         },
         [](qvx_scope *s) { return timed([&](Outcome &r) { r.status = qvx_autoset(s); }); }, 4, 2},
    };
}

void PrintTo(const ApiScenario &s, std::ostream *os) { *os << s.name; }

class ApiFaults : public ::testing::TestWithParam<ApiScenario> {
protected:
    static void SetUpTestSuite()
    {
        server();
        qvx_set_call_bound(nullptr, kBound);
    }
    static void TearDownTestSuite() { qvx_set_call_bound(nullptr, QVX_DEFAULT_CALL_BOUND_MS); }

    // One run with `fault` at `step` (Fault::None: the clean run).
    Outcome run(Fault fault, int step, std::vector<Io> *log = nullptr)
    {
        const ApiScenario &s = GetParam();
        server().reset();
        qvx_scope *scope = s.prologue();
        server().arm(fault, step);
        const Outcome r = s.call(scope);
        if (log)
            *log = server().log();
        qvx_close(scope);
        EXPECT_TRUE(server().wait_idle(std::chrono::seconds(5))) << "a connection stayed open";
        return r;
    }
    Watchdog watchdog_;
};

TEST_P(ApiFaults, EveryFaultGivesItsStatusWithinTheDeadline)
{
    const ApiScenario &s = GetParam();
    std::vector<Io> log;
    run(Fault::None, -1);  // settles what the process sets up once
    const Census baseline = take_census();
    const Outcome clean = run(Fault::None, -1, &log);
    ASSERT_EQ(clean.status, QVX_OK) << s.name << ": " << qvx_last_error_detail();
    ASSERT_FALSE(log.empty());

    const int n = int(log.size());
    const std::vector<int> steps = spread_over(n, s.spread);
    const std::vector<int> stalls = spread_over(n, s.stall_spread);

    milliseconds worst{0};
    int failures = 0;
    for (int k : steps) {
        for (const FaultCase &f : fault_cases()) {
            if (f.fault == Fault::Stall && std::find(stalls.begin(), stalls.end(), k) == stalls.end())
                continue;
            watchdog_.start(s.name + " " + fault_name(f.fault) + " at " + std::to_string(k), std::chrono::seconds(30));
            const Outcome r = run(f.fault, k);
            watchdog_.stop();
            if (f.fault == Fault::Stall)
                worst = std::max(worst, r.elapsed);
            const bool ok = r.status == f.status && !r.handed_out && r.elapsed <= milliseconds(s.budget_ms) + kSlack;
            EXPECT_TRUE(ok) << s.name << ": " << fault_name(f.fault) << " at step " << k << " ("
                            << log[std::size_t(k)].describe() << "): status " << r.status << " (want " << f.status
                            << ") after " << r.elapsed.count() << " ms (deadline " << s.budget_ms << " ms)"
                            << (r.handed_out ? ", handed out a result" : "") << "; " << qvx_last_error_detail();
            if (!ok && ++failures >= 5)
                return;
        }
    }
    EXPECT_EQ(census_settled_to(baseline), baseline) << "a thread or descriptor was left behind";
    std::printf("[ figures  ] %s: %zu steps, hung instrument worst case %lld ms (deadline %u ms)\n", s.name.c_str(),
                steps.size(), static_cast<long long>(worst.count()), s.budget_ms);
}

INSTANTIATE_TEST_SUITE_P(Calls, ApiFaults, ::testing::ValuesIn(scenarios()),
                         [](const auto &info) { return info.param.name; });

struct Closer {
    qvx_scope *s;
    ~Closer() { qvx_close(s); }
};

// A packet of the sample stream that comes short (the device says ok and
// sends 3 bytes) fails the capture: the rest of the record would be stale.
TEST(ApiShortPacket, ShortPacketOfTheSampleStreamFailsTheCapture)
{
    server();
    qvx_set_call_bound(nullptr, kBound);
    server().reset();
    qvx_scope *s = open_scope();
    const Closer closer{s};
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(qvx_apply(s), QVX_OK);
    qvx_capture_data *cap = nullptr;
    ASSERT_EQ(qvx_capture(s, kCaptureTimeout, &cap), QVX_OK) << qvx_last_error_detail();
    qvx_capture_free(cap);
    cap = nullptr;
    server().arm(Fault::None, -1);
    ASSERT_EQ(qvx_capture(s, kCaptureTimeout, &cap), QVX_OK);
    qvx_capture_free(cap);
    cap = nullptr;
    const std::vector<Io> log = server().log();
    // The stream's reads follow the channel-data command.
    std::vector<int> stream_reads;
    bool after_command = false;
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (log[i].code == qvx::sim::kIoBulkWrite)
            after_command = log[i].write_of(qvx::sim::kCmdChannelData);
        else if (after_command && log[i].bulk_read())
            stream_reads.push_back(int(i));
    }
    ASSERT_FALSE(stream_reads.empty());
    for (int k : {stream_reads.front(), stream_reads[stream_reads.size() / 2], stream_reads.back()}) {
        server().arm(Fault::ShortPacket, k);
        EXPECT_EQ(qvx_capture(s, kCaptureTimeout, &cap), QVX_E_IO) << "short packet at step " << k;
        EXPECT_EQ(cap, nullptr);
        EXPECT_NE(std::string(qvx_last_error_detail()).find("came short"), std::string::npos)
            << qvx_last_error_detail();
        qvx_capture_free(cap);
        cap = nullptr;
    }
    qvx_set_call_bound(nullptr, QVX_DEFAULT_CALL_BOUND_MS);
}

// On a live instrument that does not trigger, the capture ends with
// QVX_E_TIMEOUT (not QVX_E_GONE) within its deadline.
TEST(ApiLiveInstrument, NothingTriggeredIsATimeoutNotAFault)
{
    server();
    server().reset();
    qvx_scope *s = open_scope();
    const Closer closer{s};
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(qvx_set_sweep_mode(s, QVX_SWEEP_NORMAL), QVX_OK);
    ASSERT_EQ(qvx_set_trigger(s, QVX_TRIGGER_CH1, QVX_SLOPE_RISING, 1.9, 0.5),
              QVX_OK);  // above the 3 Vpp sine, on screen
    qvx_capture_data *cap = nullptr;
    const auto start = Clock::now();
    EXPECT_EQ(qvx_capture(s, kCaptureTimeout, &cap), QVX_E_TIMEOUT) << qvx_last_error_detail();
    EXPECT_LE(Clock::now() - start, milliseconds(kCaptureTimeout + QVX_DEADLINE_MARGIN_MS) + kSlack);
    EXPECT_EQ(cap, nullptr);
}

}  // namespace

namespace {

// Started again as the holder of the instrument (see below): opens qvx-0,
// says whether it could, and keeps it open until told to let go. A fresh
// program rather than a forked copy of the test: a copy made while the fault
// server's threads run may inherit a lock that one of them held.
constexpr const char *kHolderFds = "QVX_TEST_LOCK_HOLDER_FDS";
const bool g_holder = [] {
    const char *fds = std::getenv(kHolderFds);
    int ready = -1, release = -1;
    if (!fds || std::sscanf(fds, "%d,%d", &ready, &release) != 2)
        return false;
    qvx_scope *s = nullptr;
    const char verdict = qvx_open(0, &s) == QVX_OK ? 'y' : 'n';
    (void)!::write(ready, &verdict, 1);
    char c;
    (void)!::read(release, &c, 1);
    qvx_close(s);
    _exit(0);
}();

// A second program is refused while the first holds the instrument, and
// told who holds it; once the holder ends, the instrument opens again.
TEST(ApiInstrumentLock, SecondProcessIsBusyNamingTheHolder)
{
    server();
    server().reset();
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    const std::string fds = std::to_string(ready[1]) + "," + std::to_string(release[0]);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(kHolderFds, fds.c_str(), 1);
        ::execl("/proc/self/exe", "api_faults_test", "--gtest_list_tests", static_cast<char *>(nullptr));
        _exit(127);
    }
    ::close(ready[1]);  // a holder that dies unheard ends the read below
    char verdict = 0;
    ASSERT_EQ(::read(ready[0], &verdict, 1), 1) << "the holder ended without a word";
    ASSERT_EQ(verdict, 'y') << "the first program could not open the instrument";
    qvx_scope *s = nullptr;
    EXPECT_EQ(qvx_open(0, &s), QVX_E_BUSY);
    EXPECT_EQ(s, nullptr);
    EXPECT_NE(std::string(qvx_last_error_detail()).find("process " + std::to_string(child)), std::string::npos)
        << qvx_last_error_detail();
    (void)!::write(release[1], "x", 1);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(qvx_open(0, &s), QVX_OK) << qvx_last_error_detail();
    qvx_close(s);
    for (int fd : {ready[0], release[0], release[1]})
        ::close(fd);
}

}  // namespace
