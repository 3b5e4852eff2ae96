// What the fault and soak tests hold every call to: caller buffers with
// canaries on both sides, the process's thread and descriptor counts, and a
// watchdog that turns a hang into a named failure.
#pragma once

#include <dirent.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace qvx::faults {

// A caller's buffer of `count` T with 64 canary bytes before and after it,
// filled with a pattern so that "untouched" can be told from "written".
template <class T>
class Guarded {
public:
    static constexpr std::size_t kCanary = 64;
    static constexpr std::uint8_t kCanaryByte = 0xC5;
    static constexpr std::uint8_t kFillByte = 0x3C;

    explicit Guarded(std::size_t count = 1) : count_(count), bytes_(2 * kCanary + count * sizeof(T))
    {
        std::memset(bytes_.data(), kCanaryByte, kCanary);
        std::memset(bytes_.data() + kCanary + count * sizeof(T), kCanaryByte, kCanary);
        fill();
    }
    // Restores the fill pattern.
    void fill() { std::memset(bytes_.data() + kCanary, kFillByte, count_ * sizeof(T)); }
    // Sets the contents (inputs of a call).
    void set(const T &value, std::size_t at = 0) { std::memcpy(get() + at, &value, sizeof(T)); }

    T *get() { return reinterpret_cast<T *>(bytes_.data() + kCanary); }
    const T *get() const { return reinterpret_cast<const T *>(bytes_.data() + kCanary); }
    std::size_t size() const { return count_; }

    // Both canaries as they were made.
    bool intact() const
    {
        for (std::size_t i = 0; i < kCanary; ++i)
            if (bytes_[i] != kCanaryByte || bytes_[kCanary + count_ * sizeof(T) + i] != kCanaryByte)
                return false;
        return true;
    }
    // The contents still the fill pattern.
    bool untouched() const
    {
        for (std::size_t i = 0; i < count_ * sizeof(T); ++i)
            if (bytes_[kCanary + i] != kFillByte)
                return false;
        return true;
    }
    std::vector<std::uint8_t> contents() const
    {
        return {bytes_.begin() + kCanary, bytes_.begin() + std::ptrdiff_t(kCanary + count_ * sizeof(T))};
    }

private:
    std::size_t count_;
    std::vector<std::uint8_t> bytes_;
};

// Entries of a /proc directory, without "." and "..".
inline int count_entries(const char *path)
{
    DIR *d = ::opendir(path);
    if (!d)
        return -1;
    int n = 0;
    while (const dirent *e = ::readdir(d))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, ".."))
            ++n;
    ::closedir(d);
    return n;
}

struct Census {
    int threads = 0;
    int fds = 0;
    bool operator==(const Census &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Census &c)
{
    return os << c.threads << " threads, " << c.fds << " descriptors";
}

// The threads of this process that still hold its memory. A thread that has
// been joined can still be listed for a moment, between the kernel waking
// its joiner and taking it off /proc/self/task; by then it has let go of the
// memory, and its virtual size (field 23 of its stat) reads 0.
inline int count_live_threads()
{
    DIR *d = ::opendir("/proc/self/task");
    if (!d)
        return -1;
    int n = 0;
    while (const dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = std::string("/proc/self/task/") + e->d_name + "/stat";
        std::FILE *f = std::fopen(path.c_str(), "r");
        if (!f)
            continue;  // gone since the listing
        char line[1024] = {};
        const std::size_t len = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[len] = 0;
        const char *p = std::strrchr(line, ')');  // past the thread's name
        unsigned long long vsize = 1;             // unreadable: counted
        if (p) {
            int field = 2;
            for (const char *q = p + 1; *q && field < 23; ++q)
                if (*q == ' ' && ++field == 23)
                    vsize = std::strtoull(q + 1, nullptr, 10);
        }
        if (vsize != 0)
            ++n;
    }
    ::closedir(d);
    return n;
}

inline Census take_census() { return {count_live_threads(), count_entries("/proc/self/fd")}; }

// The census once it matches `expected`, or after a second if it never does:
// a joined thread may not have let go of the memory yet either. A thread or
// descriptor that was really left behind stays, and the census still shows it.
inline Census census_settled_to(const Census &expected)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    Census c = take_census();
    while (!(c == expected) && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        c = take_census();
    }
    return c;
}

// Resident set size in bytes, from /proc/self/statm.
inline long resident_bytes()
{
    long pages = 0, resident = 0;
    if (std::FILE *f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = -1;
        std::fclose(f);
    }
    return resident * 4096L;
}

// One thread for the whole test program: a call that is still running when
// its limit passes aborts the program with the call's label, instead of
// hanging until the test runner's time-out.
class Watchdog {
public:
    Watchdog() : thread_([this] { run(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(m_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    void start(std::string label, std::chrono::seconds limit)
    {
        std::lock_guard lock(m_);
        label_ = std::move(label);
        deadline_ = std::chrono::steady_clock::now() + limit;
        armed_ = true;
        cv_.notify_all();
    }
    void stop()
    {
        std::lock_guard lock(m_);
        armed_ = false;
    }

private:
    void run()
    {
        std::unique_lock lock(m_);
        while (!stop_) {
            if (!armed_) {
                cv_.wait(lock);
                continue;
            }
            if (cv_.wait_until(lock, deadline_) == std::cv_status::timeout && armed_ &&
                std::chrono::steady_clock::now() >= deadline_) {
                std::fprintf(stderr, "hang: %s did not return in time\n", label_.c_str());
                std::fflush(stderr);
                std::abort();
            }
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::string label_;
    std::chrono::steady_clock::time_point deadline_{};
    bool armed_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace qvx::faults
