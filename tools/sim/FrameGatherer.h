// Bytes heard on the line gathered into 8-byte requests, as a module hears
// them. No I/O and no clock of its own; the caller passes arrival times.
#pragma once

#include "protocol/frames.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::sim {

class FrameGatherer {
public:
    using Clock = std::chrono::steady_clock;

    // A partial request older than this is dropped at the next feed.
    static constexpr std::chrono::milliseconds kFrameGap{50};

    // The checksum-valid requests these bytes complete, in the order heard;
    // where a checksum does not line up, the start slides on by one byte.
    // Bytes fed with default time points never count as separated by a gap.
    std::vector<CmdFrame> Feed(std::span<const std::uint8_t> bytes, Clock::time_point at);

    std::size_t PendingBytes() const { return pending_.size(); }

private:
    std::vector<std::uint8_t> pending_;
    Clock::time_point lastByte_{};
};

}  // namespace qz::sim
