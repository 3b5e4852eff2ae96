// The objects the library handed out and has not released yet, so that a
// pointer it never made, or one already released, is refused instead of
// used (a second qvx_close or qvx_capture_free is harmless).
#pragma once

#include <mutex>
#include <unordered_set>

namespace qvx::api {

class LiveSet {
public:
    void add(const void *p)
    {
        std::lock_guard lk(m_);
        live_.insert(p);
    }
    // True when p was live (and is not any more).
    bool remove(const void *p)
    {
        std::lock_guard lk(m_);
        return live_.erase(p) != 0;
    }
    bool contains(const void *p) const
    {
        std::lock_guard lk(m_);
        return live_.count(p) != 0;
    }

private:
    mutable std::mutex m_;
    std::unordered_set<const void *> live_;
};

// Open handles and unreleased captures.
LiveSet &live_scopes();
LiveSet &live_captures();

}  // namespace qvx::api
