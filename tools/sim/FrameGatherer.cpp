#include "tools/sim/FrameGatherer.h"

#include <algorithm>

namespace qz::sim {

std::vector<CmdFrame> FrameGatherer::Feed(std::span<const std::uint8_t> bytes, Clock::time_point at)
{
    // A master that stalled mid-frame has given up on it.
    if (!pending_.empty() && at - lastByte_ > kFrameGap)
        pending_.clear();
    if (!bytes.empty())
        lastByte_ = at;
    pending_.insert(pending_.end(), bytes.begin(), bytes.end());

    std::vector<CmdFrame> requests;
    CmdFrame request{};
    std::size_t head = 0;
    while (pending_.size() - head >= request.size()) {
        const std::span<const std::uint8_t> candidate(pending_.data() + head, request.size());
        if (!CrcMatches(candidate)) {
            ++head;  // slide by one byte until a frame lines up
            continue;
        }
        std::copy(candidate.begin(), candidate.end(), request.begin());
        requests.push_back(request);
        head += request.size();
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head));
    return requests;
}

}  // namespace qz::sim
