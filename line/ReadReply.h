// Reading a reply by its length, once, above every link (as libmodbus keeps
// one receive loop above its backends). A Reply is a protocol/replycheck.h
// reader: Feed, Missing, Complete, and for a stream Settling and
// FeedChecked (a whole frame whose checksum the link made: Link::HandedWholeFrame).
#pragma once

#include "line/Link.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <span>

namespace qz::line {

// Longer than a USB adapter's pieces of one reply are apart (16 ms).
inline constexpr std::chrono::milliseconds kSettleQuiet{50};

// Reads into `reply` what it still needs, until it is complete or the
// deadline passes. Bytes that came beyond the reply are dropped, by this
// read or by the next Discard. Once a damaged reply has come first (a
// stream's Settling), the wait ends early when the line stays quiet for
// kSettleQuiet.
template <class Reply>
Wait ReadReply(Link& link, Reply& reply, Clock::time_point deadline, StopFlag stop = nullptr)
{
    // One read normally takes the whole reply; one byte more than it needs
    // shows that something follows it.
    std::uint8_t buffer[512];
    auto quietBy = Clock::time_point::max();
    while (!reply.Complete()) {
        std::size_t got = 0;
        const std::size_t want = std::min(reply.Missing() + 1, sizeof buffer);
        switch (link.Receive({buffer, want}, got, std::min(deadline, quietBy), stop)) {
        case Link::Got::Deadline: return Wait::TimedOut;
        case Link::Got::Interrupted: return Wait::Interrupted;
        case Link::Got::Lost: return Wait::LineLost;
        case Link::Got::Bytes: break;
        }
        std::size_t taken = 0;
        if constexpr (requires { reply.FeedChecked(std::span<const std::uint8_t>()); }) {
            taken = link.HandedWholeFrame() ? reply.FeedChecked({buffer, got}) : reply.Feed({buffer, got});
        } else {
            taken = reply.Feed({buffer, got});
        }
        if (reply.Complete())
            link.ReplyTaken(taken == got);
        if constexpr (requires { reply.Settling(); }) {
            if (got > 0 && reply.Settling())
                quietBy = Clock::now() + kSettleQuiet;
        }
    }
    return Wait::Complete;
}

// Waits until `until` (as a sleep would, and as punctually), dropping the
// stray bytes that come meanwhile; Complete at `until`.
inline Wait Idle(Link& link, Clock::time_point until, StopFlag stop = nullptr)
{
    std::uint8_t buffer[512];
    for (;;) {
        std::size_t got = 0;
        switch (link.Receive(buffer, got, until, stop)) {
        case Link::Got::Deadline: return Wait::Complete;
        case Link::Got::Interrupted: return Wait::Interrupted;
        case Link::Got::Lost: return Wait::LineLost;
        case Link::Got::Bytes: break;
        }
    }
}

// Waits until `until` with no line to watch (as a sleep that a stop ends).
Wait Pause(Clock::time_point until, StopFlag stop = nullptr);

}  // namespace qz::line
