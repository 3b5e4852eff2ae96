// The long-lived request thread on win32: two kernel events (work, done)
// and a thread that holds a reference to this module while it runs. A DLL
// cannot join its own threads while FreeLibrary unloads it (the thread's
// exit waits for the loader lock the unload holds), so the thread instead
// keeps the module loaded and ends on its own after a short idle spell,
// dropping its reference on the way out (FreeLibraryAndExitThread); the
// next request starts a new one.
#include <windows.h>

#include <new>

#include "thread.h"

namespace qvx::platform {

namespace {

constexpr DWORD kIdleMs = 2000;

class Win32RequestThread final : public RequestThread {
public:
    bool create_events()
    {
        work_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        done_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        return work_ && done_;
    }

    ~Win32RequestThread() override
    {
        // Reached at process exit (the thread is gone by then) or at an
        // unload, which cannot happen while a thread holds the module.
        if (work_)
            CloseHandle(work_);
        if (done_)
            CloseHandle(done_);
    }
    Win32RequestThread() = default;
    Win32RequestThread(const Win32RequestThread &) = delete;
    Win32RequestThread &operator=(const Win32RequestThread &) = delete;

    bool run(void (*fn)(void *), void *arg) override
    {
        AcquireSRWLockExclusive(&lock_);
        if (!running_ && !start_thread()) {
            ReleaseSRWLockExclusive(&lock_);
            return false;
        }
        fn_ = fn;
        arg_ = arg;
        pending_ = true;
        ReleaseSRWLockExclusive(&lock_);
        SetEvent(work_);
        WaitForSingleObject(done_, INFINITE);
        return true;
    }

private:
    bool start_thread()
    {
        HMODULE self = nullptr;
        if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                reinterpret_cast<LPCSTR>(&Win32RequestThread::main), &self))
            return false;
        module_ = self;
        HANDLE t = CreateThread(nullptr, 0, &Win32RequestThread::main, this, 0, nullptr);
        if (!t) {
            FreeLibrary(self);
            return false;
        }
        CloseHandle(t);
        running_ = true;
        return true;
    }

    static DWORD WINAPI main(LPVOID param)
    {
        // The object may be gone once the module is released: the reference
        // is taken out while the lock is held.
        FreeLibraryAndExitThread(static_cast<Win32RequestThread *>(param)->loop(), 0);
    }

    // Runs the work handed over until an idle spell; returns the module
    // reference to release, with running_ cleared.
    HMODULE loop()
    {
        for (;;) {
            const DWORD woke = WaitForSingleObject(work_, kIdleMs);
            AcquireSRWLockExclusive(&lock_);
            if (pending_) {
                pending_ = false;
                void (*fn)(void *) = fn_;
                void *arg = arg_;
                ReleaseSRWLockExclusive(&lock_);
                fn(arg);
                SetEvent(done_);
                continue;
            }
            if (woke != WAIT_OBJECT_0) {
                running_ = false;
                const HMODULE module = module_;
                ReleaseSRWLockExclusive(&lock_);
                return module;
            }
            ReleaseSRWLockExclusive(&lock_);
        }
    }

    HANDLE work_ = nullptr;
    HANDLE done_ = nullptr;
    SRWLOCK lock_ = SRWLOCK_INIT;
    bool running_ = false;  // under lock_
    bool pending_ = false;  // under lock_
    void (*fn_)(void *) = nullptr;
    void *arg_ = nullptr;
    HMODULE module_ = nullptr;
};

}  // namespace

std::unique_ptr<RequestThread> start_request_thread()
{
    std::unique_ptr<Win32RequestThread> t(new (std::nothrow) Win32RequestThread);
    if (!t || !t->create_events())
        return nullptr;
    return t;
}

}  // namespace qvx::platform
