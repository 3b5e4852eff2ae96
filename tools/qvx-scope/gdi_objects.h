// RAII for drawing contexts and GDI objects.
#pragma once

#include <utility>

#include "qvxgdi.h"

namespace qvx::scope {

class Context {
public:
    explicit Context(HDC dc = nullptr) : dc_(dc) {}
    ~Context()
    {
        if (dc_)
            qvxgdi_destroy(dc_);
    }
    Context(Context &&o) noexcept : dc_(std::exchange(o.dc_, nullptr)) {}
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;
    HDC get() const { return dc_; }
    explicit operator bool() const { return dc_ != nullptr; }
    // Destroys the context now (a PDF page is written here).
    void close()
    {
        if (dc_)
            qvxgdi_destroy(std::exchange(dc_, nullptr));
    }

private:
    HDC dc_;
};

// An object selected into a context for one scope: the previous object is
// selected back before the object is deleted.
class Selected {
public:
    Selected(HDC dc, HGDIOBJ object) : dc_(dc), object_(object)
    {
        previous_ = object_ ? SelectObject(dc_, object_) : nullptr;
    }
    ~Selected()
    {
        if (previous_)
            SelectObject(dc_, previous_);
        if (object_)
            DeleteObject(object_);
    }
    Selected(const Selected &) = delete;
    Selected &operator=(const Selected &) = delete;

private:
    HDC dc_;
    HGDIOBJ object_;
    HGDIOBJ previous_;
};

}  // namespace qvx::scope
