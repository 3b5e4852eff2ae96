// Worker threads and one-shot completion events for the device link's
// vendor requests.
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

}  // namespace qvx::platform
