// The fake instrument's event log as one line per transfer, in order:
// "V B3 0f0303030000000000" (host-to-device vendor request with its data),
// "V B2 in 10" (device-to-host vendor request of 10 bytes), "W 0300" (bulk
// write), "R 512" (bulk read of one packet).
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "fake_device.h"

namespace qvx::test {

inline std::string hex(std::span<const std::uint8_t> bytes)
{
    std::string s;
    char b[3];
    for (std::uint8_t v : bytes) {
        std::snprintf(b, sizeof b, "%02x", v);
        s += b;
    }
    return s;
}

inline std::vector<std::string> wire(const FakeDevice &fake)
{
    std::vector<std::string> lines;
    char b[16];
    for (const Event &e : fake.events()) {
        switch (e.kind) {
        case Event::Vendor:
            std::snprintf(b, sizeof b, "V %02X ", e.request);
            lines.push_back(b + (e.direction == 0 ? hex(e.data) : "in " + std::to_string(e.length)));
            break;
        case Event::BulkWrite: lines.push_back("W " + hex(e.data)); break;
        case Event::BulkRead: lines.push_back("R " + std::to_string(e.length)); break;
        default: break;
        }
    }
    return lines;
}

// The mode request with mode 1 and the status request that follows it.
inline const std::string kMode1 = "V B3 0f030303000000000000";
inline const std::string kMode4 = "V B3 0f010101000000000000";
inline const std::string kStatus = "V B2 in 10";

// Transfers that put something on the instrument: vendor requests and bulk writes.
inline bool nothing_sent(const FakeDevice &fake)
{
    return fake.events(Event::Vendor).empty() && fake.events(Event::BulkWrite).empty() &&
           fake.events(Event::BulkRead).empty();
}

}  // namespace qvx::test
