// A libqvx handle on a private simulated instrument, for tests that take
// many captures: owners that close and free, the simulator's start, and one
// capture with its status checked.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/sim_process.h"
#include "qvx.h"

namespace apitest {

struct ScopeCloser {
    void operator()(qvx_scope *s) const { qvx_close(s); }
};
struct CaptureFreer {
    void operator()(qvx_capture_data *c) const { qvx_capture_free(c); }
};
using ScopeHandle = std::unique_ptr<qvx_scope, ScopeCloser>;
using CaptureHandle = std::unique_ptr<qvx_capture_data, CaptureFreer>;

// Opens instrument `index` of a running simulator; empty on failure (reported).
inline ScopeHandle open_scope(std::uint32_t index)
{
    qvx_scope *s = nullptr;
    const qvx_status st = qvx_open(index, &s);
    EXPECT_EQ(st, QVX_OK) << qvx_last_error_detail();
    return ScopeHandle(st == QVX_OK ? s : nullptr);
}

// One capture; empty (and reported) when it fails.
inline CaptureHandle take_capture(qvx_scope *scope, std::uint32_t timeout_ms = 3000)
{
    qvx_capture_data *c = nullptr;
    const qvx_status st = qvx_capture(scope, timeout_ms, &c);
    EXPECT_EQ(st, QVX_OK) << qvx_strerror(st) << ": " << qvx_last_error_detail();
    return CaptureHandle(st == QVX_OK ? c : nullptr);
}

}  // namespace apitest
