#include "futex_word_posix.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace qvx::platform {

namespace {

// Long enough that only a wait that was really forgotten runs into it, and
// a request that takes longer just costs a wake-up every so often.
constexpr long kSafetyNetMs = 200;

// Before the waiter sleeps it reads the word a few times, then yields the
// processor a few times (to the other side, when both share one): a request
// answered from memory is back before a kernel wait and wake-up would be.
constexpr int kSpins = 64;
constexpr int kYields = 8;

void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

std::atomic<std::uint64_t> g_rescued{0};

int *address(std::atomic<int> &word)
{
    static_assert(sizeof(std::atomic<int>) == sizeof(int) && std::atomic<int>::is_always_lock_free);
    return reinterpret_cast<int *>(&word);
}

}  // namespace

void futex_set(std::atomic<int> &word, int value)
{
    word.exchange(value, std::memory_order_seq_cst);
    ::syscall(SYS_futex, address(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

int futex_wait_while(std::atomic<int> &word, int old)
{
    for (int i = 0; i < kSpins + kYields; ++i) {
        const int now = word.load(std::memory_order_seq_cst);
        if (now != old)
            return now;
        if (i < kSpins)
            relax();
        else
            sched_yield();
    }
    for (;;) {
        const int now = word.load(std::memory_order_seq_cst);
        if (now != old)
            return now;
        const timespec limit{0, kSafetyNetMs * 1000000L};
        const long rc = ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, old, &limit, nullptr, 0);
        if (rc != 0 && errno == ETIMEDOUT && word.load(std::memory_order_seq_cst) != old)
            g_rescued.fetch_add(1, std::memory_order_relaxed);
    }
}

std::uint64_t rescued_waits() { return g_rescued.load(std::memory_order_relaxed); }

}  // namespace qvx::platform
