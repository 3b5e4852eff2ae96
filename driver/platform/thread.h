// Worker threads and one-shot completion events for the device link's
// vendor requests: a thread per request, or a long-lived request thread
// that runs one request after another.
#pragma once

#include <memory>

namespace qvx::platform {

// Auto-reset, initially not signalled. signal() may still be returning when
// wait() does: destroy the event only once the signalling thread is past
// it (the device link joins its worker first).
class CompletionEvent {
public:
    virtual ~CompletionEvent() = default;
    virtual void signal() = 0;
    // Waits without a time limit; the worker always signals.
    virtual void wait() = 0;
};

// Null when the event cannot be created.
std::unique_ptr<CompletionEvent> create_event();

// A thread started for one piece of work; destroying it joins the thread.
class Worker {
public:
    virtual ~Worker() = default;
};

// Runs fn(arg) on a new thread of normal priority and default stack size.
// Null when the thread cannot be started (fn is then not run).
std::unique_ptr<Worker> start_worker(void (*fn)(void *), void *arg);

// A long-lived thread that runs one piece of work at a time for a waiting
// caller. One caller at a time: the device link hands each request thread
// to a single request. Destroying it waits for the work in hand, then ends
// the thread.
class RequestThread {
public:
    virtual ~RequestThread() = default;
    // Runs fn(arg) on the thread and returns once it has run. False, with fn
    // not run, when the thread cannot take work (it could not be started,
    // or the process has forked since it was).
    virtual bool run(void (*fn)(void *), void *arg) = 0;
};

// Null when no thread can be started.
std::unique_ptr<RequestThread> start_request_thread();

// Whether a vendor request whose port bounds the call itself runs on its
// caller's thread. Not on win32: there every request keeps a worker thread,
// as the kernel driver's calls, which nothing can bound, need one.
#if defined(_WIN32)
inline constexpr bool kBoundedRequestsOnCaller = false;
#else
inline constexpr bool kBoundedRequestsOnCaller = true;
#endif

}  // namespace qvx::platform
