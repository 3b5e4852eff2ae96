#include "request_workers.h"

#include <atomic>
#include <thread>

#include "../platform/thread.h"

namespace qvx::link {

namespace {

// Constant-initialised and trivially destructible, so that a request made
// while the process starts or ends still finds the slots (and, once they
// are closed, a thread of its own).
struct Slot {
    std::atomic<bool> answered{false};
    std::atomic<bool> busy{false};              // the thread is taken (or closed)
    platform::RequestThread *thread = nullptr;  // started on first use, under busy
};

Slot g_slots[kWorkerIndexes];

// Ends the long-lived threads when the library is unloaded or the process
// exits, each once its request in hand is done; the slots stay closed.
struct CloseSlots {
    CloseSlots() = default;
    CloseSlots(const CloseSlots &) = delete;
    CloseSlots &operator=(const CloseSlots &) = delete;
    ~CloseSlots()
    {
        for (Slot &s : g_slots) {
            while (s.busy.exchange(true, std::memory_order_acquire))
                std::this_thread::yield();
            delete s.thread;
            s.thread = nullptr;
        }
    }
} g_close_slots;

struct OwnThreadWork {
    void (*fn)(void *);
    void *arg;
    platform::CompletionEvent *event;
};

void run_and_signal(void *p)
{
    auto *w = static_cast<OwnThreadWork *>(p);
    w->fn(w->arg);
    w->event->signal();
}

}  // namespace

bool run_on_own_thread(void (*fn)(void *), void *arg)
{
    auto event = platform::create_event();
    if (!event)
        return false;
    OwnThreadWork work{fn, arg, event.get()};
    auto worker = platform::start_worker(run_and_signal, &work);
    if (!worker)
        return false;
    event->wait();
    return true;  // the worker is joined here
}

bool run_on_worker(std::uint16_t index, void (*fn)(void *), void *arg)
{
    if (index < kWorkerIndexes) {
        Slot &s = g_slots[index];
        if (s.answered.load(std::memory_order_acquire) && !s.busy.exchange(true, std::memory_order_acquire)) {
            if (!s.thread)
                s.thread = platform::start_request_thread().release();
            const bool ran = s.thread && s.thread->run(fn, arg);
            s.busy.store(false, std::memory_order_release);
            if (ran)
                return true;
        }
    }
    return run_on_own_thread(fn, arg);
}

void note_answered(std::uint16_t index)
{
    if (index >= kWorkerIndexes)
        return;
    Slot &s = g_slots[index];
    if (s.answered.load(std::memory_order_relaxed))
        return;
    // The thread starts with the first answer, so that the instrument's
    // first exchange already leaves the process as every later one does.
    if (!s.busy.exchange(true, std::memory_order_acquire)) {
        if (!s.thread)
            s.thread = platform::start_request_thread().release();
        s.busy.store(false, std::memory_order_release);
    }
    s.answered.store(true, std::memory_order_release);
}

}  // namespace qvx::link
