// Compact view of what reached the fake instrument, for order checks.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "fake_device.h"

namespace qvx::test {

// One line per event: "open", "close", "bulk-write", "bulk-read",
// "vendor B3 out", "vendor B2 in", "open-failed".
inline std::vector<std::string> wire_trace(const FakeDevice &dev)
{
    std::vector<std::string> r;
    for (const Event &e : dev.events()) {
        switch (e.kind) {
        case Event::Open: r.push_back("open"); break;
        case Event::OpenFailed: r.push_back("open-failed"); break;
        case Event::Close: r.push_back("close"); break;
        case Event::BulkWrite: r.push_back("bulk-write"); break;
        case Event::BulkRead: r.push_back("bulk-read"); break;
        case Event::OtherIo: r.push_back("other-io"); break;
        case Event::Vendor: {
            char buf[32];
            std::snprintf(buf, sizeof buf, "vendor %02X %s", e.request, e.direction ? "in" : "out");
            r.push_back(buf);
            break;
        }
        }
    }
    return r;
}

// The vendor requests with this request code.
inline std::vector<Event> vendor_events(const FakeDevice &dev, std::uint8_t request)
{
    std::vector<Event> r;
    for (const Event &e : dev.events(Event::Vendor))
        if (e.request == request)
            r.push_back(e);
    return r;
}

}  // namespace qvx::test
