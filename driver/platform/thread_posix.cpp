#include "thread.h"

#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace qvx::platform {

namespace {

class PosixEvent final : public CompletionEvent {
public:
    void signal() override
    {
        std::lock_guard lock(m_);
        set_ = true;
        cv_.notify_one();
    }
    void wait() override
    {
        std::unique_lock lock(m_);
        cv_.wait(lock, [this] { return set_; });
        set_ = false;  // auto-reset
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

class PosixWorker final : public Worker {
public:
    explicit PosixWorker(std::thread t) : t_(std::move(t)) {}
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
        return std::make_unique<PosixWorker>(std::thread(fn, arg));
    } catch (const std::system_error &) {
        return nullptr;
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // namespace qvx::platform
