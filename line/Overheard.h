// What a line brings while this program asked nothing, or right after its
// reply: kept (not dropped, as Idle does) so that another master's frames
// are told by protocol/foreign.h, and our reply is believed only where no
// other in its form came with it.
#pragma once

#include "line/FrameGap.h"
#include "line/Link.h"
#include "protocol/foreign.h"

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace qz::line {

// At most this many bytes are kept: enough to find a frame in.
inline constexpr std::size_t kOverheardKept = 512;

// Reads what comes until `until`; once bytes came and `quiet` is given,
// until the line has been quiet that long (but never past `latest`). The
// bytes are appended to `heard`, up to kOverheardKept; Complete at the end.
Wait Overhear(Link& link, std::vector<std::uint8_t>& heard, Clock::time_point until,
              Clock::duration quiet = Clock::duration::zero(), Clock::time_point latest = Clock::time_point::max(),
              StopFlag stop = nullptr);

// One line's watch for another master, around each exchange:
//   Before   listens first (at the first request), then hears what came
//            since the last whole reply: nobody here asked for it;
//   After    (a good reply) waits the frame silence behind it, which the
//            next request must wait on an RTU line anyway; once another
//            master was heard, a quiet of 50 ms. Another reply in our form
//            in it: ambiguous;
//   Idle     waits as line::Idle does, hearing what comes.
// A Modbus TCP link hands up only our own transaction's reply: nothing to hear.
class OtherMasterWatch {
public:
    // Another master is remembered this long after its last frame.
    static constexpr auto kMemory = std::chrono::seconds(30);

    OtherMasterWatch(bool shared, Clock::duration silence) : shared_(shared), silence_(silence) {}

    // How long it listened (none where the line held nothing to hear).
    Clock::duration Before(Link& link, const CmdFrame& request, StopFlag stop);
    // The reply is good and whole; true when it cannot be told from another's.
    bool After(Link& link, const CmdFrame& request, const Expectation& expected, StopFlag stop);
    // The reply did not come whole: what follows may be its late part.
    void Unanswered() { lastAnswered_ = false; }
    Wait Idle(Link& link, Clock::time_point until, StopFlag stop);
    // Frames found elsewhere (in a reply's junk).
    void Count(std::size_t frames);

    // Frames of another master since the last Before (or Idle).
    std::size_t Frames() const { return frames_; }
    // What was heard with them, for --verbose.
    const std::vector<std::uint8_t>& Heard() const { return heard_; }
    // Another master was heard within kMemory.
    bool Present() const;

private:
    void Take(std::span<const std::uint8_t> bytes, const CmdFrame& own);

    bool shared_;
    Clock::duration silence_;
    bool listened_ = false;
    bool lastAnswered_ = false;
    Clock::time_point heardAt_{};
    std::size_t frames_ = 0;
    std::vector<std::uint8_t> heard_;
};

}  // namespace qz::line
