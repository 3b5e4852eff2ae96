// Where vendor requests run: the long-lived thread of an instrument index
// that has answered, a thread of its own for everything else, and a stuck
// request that delays no other caller; and the hand-off to those threads
// under load, which must never lose a wake-up.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <fstream>
#include <thread>
#include <vector>

#include "../faults/guards.h"
#include "link/device_link.h"
#include "port/call_state.h"
#include "platform/futex_word_posix.h"

namespace {

namespace link = qvx::link;

int thread_count()
{
    DIR *d = ::opendir("/proc/self/task");
    if (!d)
        return -1;
    int n = 0;
    while (const dirent *e = ::readdir(d))
        if (e->d_name[0] != '.')
            ++n;
    ::closedir(d);
    return n;
}

// The thread count once it is `expected`, or after a second: a joined
// thread can stay listed for a moment after its joiner woke. A thread that
// was really left behind stays, and the count still shows it.
int thread_count_settled_to(int expected)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int n = thread_count();
    while (n != expected && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = thread_count();
    }
    return n;
}

// Answers (or refuses) every request and remembers the thread it ran on;
// while `hold` is set a request waits for release().
class RecordingDevice final : public qvx::port::Device {
public:
    explicit RecordingDevice(bool answers = true) : answers_(answers) {}

    qvx::port::IoResult io_control(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> out) override
    {
        std::unique_lock lock(m_);
        threads_.insert(std::this_thread::get_id());
        ++entered_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_; });
        if (!out.empty())
            out[0] = 1;
        return {answers_, std::uint32_t(out.size())};
    }
    void hold()
    {
        std::lock_guard lock(m_);
        hold_ = true;
    }
    void release()
    {
        std::lock_guard lock(m_);
        hold_ = false;
        cv_.notify_all();
    }
    void wait_entered(int n)
    {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return entered_ >= n; });
    }
    std::set<std::thread::id> threads() const
    {
        std::lock_guard lock(m_);
        return threads_;
    }

private:
    bool answers_;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool hold_ = false;
    int entered_ = 0;
    std::set<std::thread::id> threads_;
};

std::uint32_t status(std::uint16_t index, qvx::port::Device &device)
{
    std::uint8_t reply[10] = {};
    return link::vendor_request(index, &device, link::kStatusRequest, 0, link::kToHost, reply, sizeof reply);
}

TEST(RequestWorkers, AnAnsweredIndexRunsItsRequestsOnOneLongLivedThread)
{
    const int before = thread_count();
    RecordingDevice first, later;
    ASSERT_EQ(status(1, first), 1u);
    // The index's thread started with the first answer and stays.
    EXPECT_EQ(thread_count(), before + 1);
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(status(1, later), 1u);
        EXPECT_EQ(thread_count(), before + 1);
    }
    ASSERT_EQ(later.threads().size(), 1u);
    EXPECT_NE(*later.threads().begin(), std::this_thread::get_id());
}

TEST(RequestWorkers, RequestsThatKeepAnIndexOutOfUseLeaveNoThread)
{
    // A device that never answers, and a device of no index.
    const int before = thread_count();
    RecordingDevice refusing(false), unindexed;
    std::uint8_t reply[10] = {};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(status(2, refusing), 0u);
        EXPECT_EQ(link::vendor_request(&unindexed, link::kStatusRequest, 0, link::kToHost, reply, sizeof reply), 1u);
        EXPECT_EQ(status(7, unindexed), 1u);
        EXPECT_EQ(thread_count_settled_to(before), before);
    }
    for (const auto &device : {&refusing, &unindexed})
        EXPECT_EQ(device->threads().count(std::this_thread::get_id()), 0u);
}

TEST(RequestWorkers, AStuckRequestDelaysNoOtherCaller)
{
    RecordingDevice answering;
    ASSERT_EQ(status(3, answering), 1u);
    ASSERT_EQ(status(0, answering), 1u);

    RecordingDevice stuck;
    stuck.hold();
    auto held = std::async(std::launch::async, [&] { return status(3, stuck); });
    stuck.wait_entered(1);
    // The same index and another one, while index 3's thread is taken.
    for (std::uint16_t index : {3, 0}) {
        auto other = std::async(std::launch::async, [&, index] { return status(index, answering); });
        ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "index " << index;
        EXPECT_EQ(other.get(), 1u);
    }
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    stuck.release();
    EXPECT_EQ(held.get(), 1u);
    // The index's thread is free again.
    EXPECT_EQ(status(3, answering), 1u);
}

// A port that keeps the call's deadline itself, and notes a fault as a
// timed-out transfer does.
class BoundedDevice final : public qvx::port::Device {
public:
    qvx::port::IoResult io_control(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t>) override
    {
        thread = std::this_thread::get_id();
        qvx::port::note_fault(qvx::port::kFaultTimeout);
        return {};
    }
    bool bounds_its_calls() const override { return true; }
    std::thread::id thread;
};

TEST(RequestWorkers, APortThatBoundsItsCallsRunsTheRequestOnTheCaller)
{
    const int before = thread_count();
    BoundedDevice device;
    for (std::uint16_t index : {0, 7}) {
        qvx::port::call_state() = {};
        EXPECT_EQ(status(index, device), 0u);
        EXPECT_EQ(device.thread, std::this_thread::get_id());
        // What the port saw is the caller's, as it is after a worker's run.
        EXPECT_EQ(qvx::port::call_state().faults, std::uint32_t(qvx::port::kFaultTimeout));
        EXPECT_EQ(thread_count(), before);
    }
    qvx::port::call_state() = {};
}

TEST(RequestWorkers, AForkedChildRunsItsRequestsWithoutTheParentsThreads)
{
    RecordingDevice answering;
    ASSERT_EQ(status(0, answering), 1u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::alarm(20);  // a request that waits for a thread the child lacks ends it
        RecordingDevice device;
        _exit(status(0, device) == 1 && status(0, device) == 1 ? 0 : 1);
    }
    int wstatus = 0;
    ASSERT_EQ(::waitpid(child, &wstatus, 0), child);
    ASSERT_TRUE(WIFEXITED(wstatus)) << "the child's request did not return";
    EXPECT_EQ(WEXITSTATUS(wstatus), 0);
    EXPECT_EQ(status(0, answering), 1u);
}

// Answers at once, without a lock, so that the hand-offs around it are all
// there is to a request.
class InstantDevice final : public qvx::port::Device {
public:
    qvx::port::IoResult io_control(std::uint32_t, std::span<const std::uint8_t>, std::span<std::uint8_t> out) override
    {
        if (!out.empty())
            out[0] = 1;
        return {true, std::uint32_t(out.size())};
    }
};

TEST(HandOff, ManyRequestsFromSeveralThreadsLoseNoWakeUp)
{
    // Two callers per instrument index, so that the long-lived threads are
    // contended and some requests take a thread of their own; each caller
    // also sends requests of no index (a thread started and joined).
    constexpr int kCallers = 8;
    constexpr int kRequests = 10000;
    const std::uint64_t rescued = qvx::platform::rescued_waits();
    qvx::faults::Watchdog watchdog;
    watchdog.start("the hand-off stress", std::chrono::seconds(90));
    InstantDevice device;
    std::atomic<int> failed{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            std::uint8_t reply[10] = {};
            for (int i = 0; i < kRequests; ++i) {
                const bool own = i % 64 == 63;
                const std::uint32_t r =
                    own ? link::vendor_request(&device, link::kStatusRequest, 0, link::kToHost, reply, sizeof reply)
                        : status(std::uint16_t(c % 4), device);
                if (r != 1)
                    ++failed;
            }
        });
    for (auto &t : callers)
        t.join();
    watchdog.stop();
    EXPECT_EQ(failed.load(), 0);
    // A wake-up lost and then rescued by the timed wait shows only here.
    EXPECT_EQ(qvx::platform::rescued_waits(), rescued);
}

// The system call a thread of this process is blocked in, from its
// /proc entry; -1 when it runs or the entry cannot be read.
long blocked_in(pid_t tid)
{
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    if (!(f >> number))
        return -1;
    return number;
}

TEST(HandOff, TheSafetyNetCountsAWakeUpThatNeverCame)
{
    // The word changes without a wake, as a lost wake-up leaves it: the
    // timed wait still returns, and counts the rescue.
    std::atomic<int> word{0};
    std::atomic<pid_t> waiter_tid{0};
    const std::uint64_t rescued = qvx::platform::rescued_waits();
    auto waiter = std::async(std::launch::async, [&] {
        waiter_tid = pid_t(::syscall(SYS_gettid));
        return qvx::platform::futex_wait_while(word, 0);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while ((waiter_tid == 0 || blocked_in(waiter_tid) != SYS_futex) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(blocked_in(waiter_tid), SYS_futex);
    word.store(1, std::memory_order_seq_cst);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(waiter.get(), 1);
    EXPECT_EQ(qvx::platform::rescued_waits(), rescued + 1);
}

}  // namespace
