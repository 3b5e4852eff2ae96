/*
 * Holds the newest frames in a queue and encodes a frame's record message on the first request for
 * it, so later requests share the same string. Nothing here locks, so calls must not overlap.
 */
#include "recent_frames.h"

#include <algorithm>

#include "frame_codec.h"

namespace qvx::serve {

void RecentFrames::add(std::shared_ptr<const Frame> frame)
{
    held_.push_back({std::move(frame), nullptr});
    while (held_.size() > kHeld)
        held_.pop_front();
}

std::shared_ptr<const std::string> RecentFrames::record(std::optional<std::uint64_t> seq, std::string &why)
{
    if (held_.empty()) {
        why = "no capture yet";
        return nullptr;
    }
    // Without a number the last element is taken; it exists because an empty queue has already
    // returned.
    auto it = seq ? std::find_if(held_.begin(), held_.end(), [&](const Held &h) { return h.frame->seq == *seq; })
                  : held_.end() - 1;
    if (it == held_.end()) {
        why = "frame " + std::to_string(*seq) + " is not held (frames " + std::to_string(held_.front().frame->seq) +
              " to " + std::to_string(held_.back().frame->seq) + " are)";
        return nullptr;
    }
    if (!it->record)
        it->record = std::make_shared<const std::string>(encode_record(*it->frame));
    return it->record;
}

}  // namespace qvx::serve
