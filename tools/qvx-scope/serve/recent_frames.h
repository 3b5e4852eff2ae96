// The last few frames, by sequence number, with their record messages made
// once on first request and shared by every client that asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "scope_session.h"

namespace qvx::serve {

class RecentFrames {
public:
    // A page asks for a frame's record right after the frame reached it;
    // eight frames cover that round trip at any frame rate the page paints.
    static constexpr std::size_t kHeld = 8;

    void add(std::shared_ptr<const Frame> frame);

    // The record message of frame `seq` (none: the newest held), or null
    // with `why` set when no such frame is held.
    std::shared_ptr<const std::string> record(std::optional<std::uint64_t> seq, std::string &why);

private:
    struct Held {
        std::shared_ptr<const Frame> frame;
        std::shared_ptr<const std::string> record;  // made on first request
    };
    std::deque<Held> held_;  // oldest first
};

}  // namespace qvx::serve
