// Vendor-request workers on win32: a kernel event and a thread per request.
#include <windows.h>

#include <new>

#include "thread.h"

namespace qvx::platform {

namespace {

class Win32Event final : public CompletionEvent {
public:
    explicit Win32Event(HANDLE event) : event_(event) {}
    ~Win32Event() override { CloseHandle(event_); }
    Win32Event(const Win32Event &) = delete;
    Win32Event &operator=(const Win32Event &) = delete;

    void signal() override { SetEvent(event_); }
    void wait() override { WaitForSingleObject(event_, INFINITE); }

private:
    HANDLE event_;
};

// What the new thread runs; owned by the Win32Worker so that it outlives the
// thread.
struct Work {
    void (*fn)(void *);
    void *arg;
};

DWORD WINAPI run_work(LPVOID param)
{
    const auto *work = static_cast<const Work *>(param);
    work->fn(work->arg);
    return 0;
}

class Win32Worker final : public Worker {
public:
    explicit Win32Worker(Work work) : work_(work) {}
    ~Win32Worker() override
    {
        if (thread_) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
    }
    Win32Worker(const Win32Worker &) = delete;
    Win32Worker &operator=(const Win32Worker &) = delete;

    bool start()
    {
        // Default stack size, normal priority, running at once.
        thread_ = CreateThread(nullptr, 0, run_work, &work_, 0, nullptr);
        return thread_ != nullptr;
    }

private:
    Work work_;
    HANDLE thread_ = nullptr;
};

}  // namespace

std::unique_ptr<CompletionEvent> create_event()
{
    // Auto-reset, not signalled, unnamed.
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (!event)
        return nullptr;
    std::unique_ptr<CompletionEvent> result(new (std::nothrow) Win32Event(event));
    if (!result)
        CloseHandle(event);
    return result;
}

std::unique_ptr<Worker> start_worker(void (*fn)(void *), void *arg)
{
    std::unique_ptr<Win32Worker> worker(new (std::nothrow) Win32Worker(Work{fn, arg}));
    if (!worker || !worker->start())
        return nullptr;
    return worker;
}

}  // namespace qvx::platform
