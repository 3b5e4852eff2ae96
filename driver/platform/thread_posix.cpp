#include "thread.h"

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "futex_word_posix.h"

namespace qvx::platform {

namespace {

// One flag word, waited on through the kernel's futex (futex_word_posix.h):
// the worker's signal is an exchange and one wake, and the waiter does not
// have to retake a lock that the signalling thread still holds.
class PosixEvent final : public CompletionEvent {
public:
    void signal() override { futex_set(set_, 1); }
    void wait() override
    {
        // Taking the flag resets it (auto-reset).
        while (set_.exchange(0, std::memory_order_acquire) == 0)
            futex_wait_while(set_, 0);
    }

private:
    std::atomic<int> set_{0};
};

class PosixWorker final : public Worker {
public:
    // Starts the thread; throws std::system_error when it cannot.
    void start(void (*fn)(void *), void *arg) { t_ = std::thread(fn, arg); }
    ~PosixWorker() override
    {
        if (t_.joinable())
            t_.join();
    }

private:
    std::thread t_;
};

}  // namespace

std::unique_ptr<CompletionEvent> create_event()
{
    return std::unique_ptr<CompletionEvent>(new (std::nothrow) PosixEvent);
}

std::unique_ptr<Worker> start_worker(void (*fn)(void *), void *arg)
{
    try {
        // The holder first: a running thread must never be dropped unjoined.
        auto worker = std::make_unique<PosixWorker>();
        worker->start(fn, arg);
        return worker;
    } catch (const std::system_error &) {
        return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace qvx::platform
