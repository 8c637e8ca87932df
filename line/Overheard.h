// What a line brings while this program asked nothing, or right after its
// reply: kept (not dropped, as Idle does) so that another master's frames
// are told by protocol/foreign.h, and our reply is believed only where no
// other in its form came with it.
#pragma once

#include "line/FrameGap.h"
#include "line/Link.h"
#include "protocol/foreign.h"

#include <array>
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
//   After    (a good reply) judges it. Where the line keeps a wire's time,
//            a reply whole sooner than our request, the module's silence
//            and the reply take on the wire cannot be ours: it is held,
//            and ours is the one that comes behind it a wire exchange
//            later (none comes: no reply of ours). A reply in time is
//            ours unless another in its form follows it: on such a line,
//            while another master is about, within a wire exchange (its
//            request was heard first, ours waited behind it); on a line
//            without a wire's time, a quiet of 50 ms. With no other master
//            about, only the frame silence the next request keeps anyway;
//   Idle     waits as line::Idle does, hearing what comes.
// Whether the line keeps a wire's time is learnt from the replies: a
// simulator or a bench may answer at once.
// A Modbus TCP link hands up only our own transaction's reply: nothing to hear.
class OtherMasterWatch {
public:
    // Another master is remembered this long after its last frame.
    static constexpr auto kMemory = std::chrono::seconds(30);

    // What After makes of a good reply.
    enum class Told {
        Ours,
        Ambiguous,  // it cannot be told from another master's: no reading
        NotOurs,    // another master's; ours did not come
        Behind,     // another master's; ours came behind it: Behind()
    };

    // `wireByte`: a byte's time on the line (none: no wire time to bound a reply by).
    OtherMasterWatch(bool shared, Clock::duration silence, Clock::duration wireByte = {})
        : shared_(shared), silence_(silence), wireByte_(wireByte)
    {
    }

    // How long it listened (none where the line held nothing to hear).
    Clock::duration Before(Link& link, const CmdFrame& request, StopFlag stop);
    // `reply`: the good reply, whole just now.
    Told After(Link& link, const CmdFrame& request, const Expectation& expected, std::span<const std::uint8_t> reply,
               StopFlag stop);
    // Our reply, where After told Behind.
    std::span<const std::uint8_t> Behind() const { return behind_; }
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
    // The replies showed the line to keep a wire's time.
    bool KeepsWireTime() const { return timing_ == Timing::Wire; }

private:
    enum class Timing { Unknown, Wire, None };

    void Take(std::span<const std::uint8_t> bytes, const CmdFrame& own);
    void HearBy(Link& link, Clock::time_point until, std::vector<std::uint8_t>& by, std::vector<std::uint8_t>& all,
                StopFlag stop) const;
    // A reply whole at `now` came sooner than the wire could carry ours.
    bool Early(const Link& link, Clock::time_point now, Clock::duration exchange) const;
    void Learn(bool early);
    // The delay of a reply beyond its wire exchange, against those of the replies taken.
    bool Late(Clock::duration delay) const;
    void Keep(Clock::duration delay);
    static constexpr std::size_t kDelaysForLate = 3;
    Told Held(Link& link, std::span<const std::uint8_t> first, const CmdFrame& request, const Expectation& expected,
              Clock::time_point now, Clock::duration exchange, StopFlag stop);

    bool shared_;
    Clock::duration silence_;
    Clock::duration wireByte_;
    Timing timing_ = Timing::Unknown;
    int early_ = 0;   // replies in a row sooner than the wire's time
    int onTime_ = 0;  // replies in a row in it
    bool listened_ = false;
    bool lastAnswered_ = false;
    Clock::time_point heardAt_{};
    std::size_t frames_ = 0;
    std::vector<std::uint8_t> heard_;
    std::vector<std::uint8_t> behind_;
    std::array<Clock::duration, 16> delays_{};  // of the last replies taken, beyond their wire exchange
    std::size_t delaysKept_ = 0;
};

}  // namespace qz::line
