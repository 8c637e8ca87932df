// The silence Modbus RTU keeps before each frame: a frame ends where the
// line has been quiet for 3.5 character times (1.75 ms above 19200 baud),
// so a request sent sooner after the last byte on the line is heard as the
// tail of the frame before it, and the module does not answer it.
//
// A character is counted as Modbus RTU counts it, 11 bits, although the
// module's 8N1 line carries 10: firmware that times the end of a frame by
// the rule waits 38.5 bit times (4.01 ms at 9600), and a master that kept
// only 35 would be early for it. A byte's own wire time is 10 bits.
//
// Kept from the time the link last saw a byte (sent or received), so a
// line that is already quiet costs no wait.
#pragma once

#include "line/Link.h"

#include <optional>

namespace qz::line {

class FrameGap {
public:
    // 3.5 characters of 11 bits at baud; 1750 µs above 19200 baud.
    static Clock::duration Rule(long baud);
    // One byte's time on an 8N1 wire (10 bits).
    static Clock::duration ByteTime(long baud);

    // The rule's silence at baud, or `chosen` where one was given.
    void Set(long baud, std::optional<Clock::duration> chosen);
    Clock::duration Gap() const { return gap_; }
    // A byte's wire time on this line; none where no silence is kept
    // (--frame-gap 0: a line without a wire's timing, as a benchmark's).
    Clock::duration WireByte() const { return gap_ > Clock::duration::zero() ? ByteTime(baud_) : Clock::duration::zero(); }

    // The line will carry bytes until `at` (when the last byte of a write
    // will have left the wire), or carried some then.
    void Saw(Clock::time_point at)
    {
        if (at > last_)
            last_ = at;
    }
    // A byte came in at `at`: the line is quiet from then. Whatever was sent
    // before it has left (a module answers a whole request; an echo comes as
    // the bytes go out), even where a write's estimate said later, as on a
    // pseudo-terminal, which has no wire.
    void Heard(Clock::time_point at) { last_ = at; }
    // When the next frame may begin.
    Clock::time_point ReadyAt() const { return last_ + gap_; }

    // Waits on fd until the silence is whole. Bytes that come meanwhile are
    // read and dropped (no reply to a request not yet sent), and the silence
    // starts again from them; a line that never falls silent (noise, another
    // master) holds the request back by kLongestHold at most (or 3 gaps, if
    // longer). 0, or the errno of a lost line (ECONNRESET at end of file); a
    // stop ends the wait early (the caller's next wait sees it).
    int Keep(int fd, StopFlag stop);
    static constexpr std::chrono::milliseconds kLongestHold{100};

private:
    Clock::duration gap_ = Rule(9600);
    long baud_ = 9600;
    Clock::time_point last_{};
};

}  // namespace qz::line
