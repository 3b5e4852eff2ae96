// The process-wide table of drawing objects and contexts, as GDI keeps one.
// Handles are serial numbers that are never reused, so a stale or forged
// handle is simply not found. One lock serialises every call.
#pragma once

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "context.h"
#include "gdi_objects.h"
#include "recorder.h"

namespace qvxgdi {

class Registry {
public:
    static Registry &instance();

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(mutex_); }

    // Enters a new object into the table; its handle.
    HGDIOBJ add(std::shared_ptr<Object> object);
    // The live object of a handle, or nullptr.
    ObjectRef find(const void *handle) const;
    // Removes a handle from the table (its object lives on while selected).
    void remove(uintptr_t handle) { objects_.erase(handle); }
    // The stock object of an index, made on first use; nullptr if none.
    ObjectRef stock(int32_t which);

    // A new context over sink with fresh initial objects; nullptr on failure.
    Context *add_context(std::unique_ptr<Sink> sink);
    Context *find_context(HDC dc) const;
    // Removes a context; the caller destroys it (outside no lock needed).
    std::unique_ptr<Context> take_context(HDC dc);

    // Calls f(context, recorder) for every live recorder that has not failed.
    template <class F>
    void each_recorder(F &&f)
    {
        for (auto &[handle, context] : contexts_)
            if (Recorder *r = context->recorder(); r && !context->failed())
                f(*context, *r);
    }

private:
    Registry() = default;

    std::mutex mutex_;
    uintptr_t next_handle_ = 0x10000;
    std::unordered_map<uintptr_t, ObjectRef> objects_;
    std::map<uintptr_t, std::unique_ptr<Context>> contexts_;  // in creation order
    std::array<ObjectRef, 20> stock_{};
    Font default_font_;
};

}  // namespace qvxgdi
