// The long-lived request thread on POSIX. Caller and thread hand work back
// and forth through one futex word (futex_word_posix.h): a hand-off is an
// exchange and one wake each way, and no lock is taken.
#include <pthread.h>

#include <atomic>
#include <new>

#include "futex_word_posix.h"
#include "thread.h"

namespace qvx::platform {

namespace {

// Counts the forks this process came from: a forked child holds copies of
// the request threads with no thread behind them, which must neither take
// work nor be joined.
std::atomic<unsigned> g_generation{0};

void count_fork_in_child() { g_generation.fetch_add(1, std::memory_order_relaxed); }

unsigned generation()
{
    static const bool registered = pthread_atfork(nullptr, nullptr, count_fork_in_child) == 0;
    (void)registered;
    return g_generation.load(std::memory_order_relaxed);
}

enum State : int {
    kStarting,  // created, not yet in its loop
    kIdle,      // waiting for work
    kPosted,    // work handed over, not yet run
    kStop,      // end the thread
};

class PosixRequestThread final : public RequestThread {
public:
    bool start()
    {
        generation_ = generation();
        started_ = pthread_create(&thread_, nullptr, &PosixRequestThread::main, this) == 0;
        // Returns only once the thread waits in its loop: a thread still
        // starting up may hold the C library's (or a sanitizer's) locks, and
        // a fork that copied them would leave the child unable to start a
        // thread of its own.
        if (started_)
            futex_wait_while(state_, kStarting);
        return started_;
    }

    ~PosixRequestThread() override
    {
        if (!started_ || generation_ != generation())
            return;
        // The owner waits for the request in hand before it destroys us, so
        // the thread is idle here.
        futex_set(state_, kStop);
        pthread_join(thread_, nullptr);
    }

    bool run(void (*fn)(void *), void *arg) override
    {
        if (generation_ != generation())
            return false;
        fn_ = fn;
        arg_ = arg;
        futex_set(state_, kPosted);
        futex_wait_while(state_, kPosted);
        return true;
    }

private:
    static void *main(void *self)
    {
        static_cast<PosixRequestThread *>(self)->loop();
        return nullptr;
    }

    void loop()
    {
        futex_set(state_, kIdle);
        for (;;) {
            const int s = futex_wait_while(state_, kIdle);
            if (s == kStop)
                return;
            fn_(arg_);  // kPosted
            futex_set(state_, kIdle);
        }
    }

    pthread_t thread_{};
    bool started_ = false;
    unsigned generation_ = 0;
    std::atomic<int> state_{kStarting};
    void (*fn_)(void *) = nullptr;
    void *arg_ = nullptr;
};

}  // namespace

std::unique_ptr<RequestThread> start_request_thread()
{
    std::unique_ptr<PosixRequestThread> t(new (std::nothrow) PosixRequestThread);
    if (!t || !t->start())
        return nullptr;
    return t;
}

}  // namespace qvx::platform
