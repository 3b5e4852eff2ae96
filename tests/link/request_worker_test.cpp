// Where vendor requests run: the long-lived thread of an instrument index
// that has answered, a thread of its own for everything else, and a stuck
// request that delays no other caller.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "link/device_link.h"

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

}  // namespace
