// Owners of libqvx's objects for the front ends: each releases its object
// with the library's own function.
#pragma once

#include <memory>

#include "qvx.h"

namespace qvx {

struct ScopeClose {
    void operator()(qvx_scope *s) const { qvx_close(s); }
};
using ScopePtr = std::unique_ptr<qvx_scope, ScopeClose>;

struct CaptureFree {
    void operator()(qvx_capture_data *c) const { qvx_capture_free(c); }
};
using CapturePtr = std::unique_ptr<qvx_capture_data, CaptureFree>;

}  // namespace qvx
