#include "line/Overheard.h"

#include <algorithm>
#include <optional>

#include <poll.h>

namespace qz::line {

namespace {

// The quiet waited behind a reply once another master was heard.
constexpr auto kQuietAfter = std::chrono::milliseconds(50);
// Otherwise a look at what has come already.
constexpr auto kLook = std::chrono::microseconds(100);
// Replies in a row sooner than the wire's time that show a line to keep
// none: while it is not known, and once it was seen to keep it (where a
// collision makes one early now and then).
constexpr int kEarlyWhileUnknown = 3;
constexpr int kEarlyOnAWire = 8;
// Replies in a row in the wire's time that show a line to keep it again.
constexpr int kOnTimeAgain = 3;
// The silence a module keeps before its reply, counted in bytes: 3.5
// characters less a half, for clocks that read a system call apart.
constexpr long kModuleSilenceBytes = 3;
// A reply whose request waited behind the one just answered is whole
// within this many bytes' time after a wire exchange; a request sent after
// that answer keeps the silence of 3.5 first, and its reply comes later.
constexpr long kBehindBytes = 2;
// A reply later than the module's quickest by this many bytes' time may
// answer another master's request sent after ours was lost: that one
// waited for ours to be off the wire and kept the silence, 11.5 characters.
// While no other master is about, only beyond twice the spread of the
// module's delays, where wider: a slow network is no other master.
constexpr long kLateBytes = 10;

// Whether the line holds bytes now: a poll that does not wait, so that a
// quiet line costs one system call, not a timer's slack.
bool Readable(const Link& link)
{
    pollfd pfd{link.PollFd(), POLLIN, 0};
    return poll(&pfd, 1, 0) != 0;  // an error is left to the read that follows
}

// The bytes of the reply `expected` describes.
std::size_t ReplyLength(const Expectation& expected)
{
    return expected.form == Expectation::Form::Echo ? 8 : 5 + 2 * static_cast<std::size_t>(expected.registers);
}

}  // namespace

// What came until `until` (`by`), and behind it what was under way then, heard to its end (`all`).
void OtherMasterWatch::HearBy(Link& link, Clock::time_point until, std::vector<std::uint8_t>& by,
                              std::vector<std::uint8_t>& all, StopFlag stop) const
{
    Overhear(link, by, until, {}, Clock::time_point::max(), stop);
    all = by;
    if (Readable(link))
        Overhear(link, all, Clock::now() + kLook, silence_, Clock::now() + 30 * silence_, stop);
}

Wait Overhear(Link& link, std::vector<std::uint8_t>& heard, Clock::time_point until, Clock::duration quiet,
              Clock::time_point latest, StopFlag stop)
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
        const std::size_t room = kOverheardKept - std::min(kOverheardKept, heard.size());
        heard.insert(heard.end(), buffer, buffer + std::min(got, room));
        if (got > 0 && quiet > Clock::duration::zero())
            until = std::min(latest, std::max(until, Clock::now() + quiet));
    }
}

bool OtherMasterWatch::Present() const
{
    return heardAt_ != Clock::time_point{} && Clock::now() - heardAt_ < kMemory;
}

void OtherMasterWatch::Take(std::span<const std::uint8_t> bytes, const CmdFrame& own)
{
    const std::size_t frames = FramesIn(bytes, own).size();
    if (frames > 0)
        heard_.insert(heard_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(bytes.size(), kOverheardKept)));
    Count(frames);
}

void OtherMasterWatch::Count(std::size_t frames)
{
    frames_ += frames;
    if (frames > 0)
        heardAt_ = Clock::now();
}

Clock::duration OtherMasterWatch::Before(Link& link, const CmdFrame& request, StopFlag stop)
{
    frames_ = 0;
    heard_.clear();
    if (!link.IsOpen())
        return {};
    std::vector<std::uint8_t> bytes;
    // The clock is read only where the line is listened to.
    Clock::time_point from{};
    if (!shared_) {
        // Nothing but a late reply to an earlier transaction can be there: read, so that it is told.
        if (!Readable(link))
            return {};
        from = Clock::now();
        Overhear(link, bytes, from + kLook, {}, Clock::time_point::max(), stop);
        return Clock::now() - from;
    }
    if (!listened_) {
        // A master that polls this line already is heard before our first
        // request, so that its reply is never taken for ours.
        listened_ = true;
        from = Clock::now();
        Overhear(link, bytes, from + kQuietAfter, {}, Clock::time_point::max(), stop);
    } else if (lastAnswered_ && Readable(link)) {
        // A frame under way is heard to its end.
        from = Clock::now();
        Overhear(link, bytes, from + kLook, silence_, from + 30 * silence_, stop);
    }
    lastAnswered_ = false;
    Take(bytes, request);
    return from == Clock::time_point{} ? Clock::duration{} : Clock::now() - from;
}

bool OtherMasterWatch::Early(const Link& link, Clock::time_point now, Clock::duration exchange) const
{
    return exchange > Clock::duration::zero() && link.WrittenAt() != Clock::time_point{} &&
           now < link.WrittenAt() + exchange;
}

void OtherMasterWatch::Learn(bool early)
{
    if (early) {
        onTime_ = 0;
        const int needed = timing_ == Timing::Wire ? kEarlyOnAWire : kEarlyWhileUnknown;
        if (++early_ >= needed)
            timing_ = Timing::None;
        return;
    }
    early_ = 0;
    if (++onTime_ >= (timing_ == Timing::None ? kOnTimeAgain : 1))
        timing_ = Timing::Wire;
}

OtherMasterWatch::Told OtherMasterWatch::Held(Link& link, std::span<const std::uint8_t> first,
                                              const CmdFrame& request, const Expectation& expected,
                                              Clock::time_point now, Clock::duration exchange, StopFlag stop)
{
    // Ours, where its request was heard, went on the wire once that reply
    // was off it: it is whole a wire exchange later. Another master that
    // keeps the silence cannot have its next reply whole by then; what is
    // under way then is heard to its end, but is not ours.
    std::vector<std::uint8_t> after, all;
    HearBy(link, now + exchange + kBehindBytes * wireByte_, after, all, stop);
    Take(first, request);  // the early reply: another master's
    Take(all, request);
    std::optional<FoundFrame> ours;
    std::size_t inOurForm = 0;
    for (const FoundFrame& f : FramesIn(after, request)) {
        ReplyReader r(expected);
        r.Feed(std::span(after).subspan(f.at, f.length));
        if (r.Complete() && r.Judge() == Verdict::Good && ++inOurForm == 1)
            ours = f;
    }
    if (inOurForm == 0)
        return Told::NotOurs;
    // Where the line's timing is not known, the reply behind may be another's too.
    if (inOurForm > 1 || timing_ != Timing::Wire)
        return Told::Ambiguous;
    behind_.assign(after.begin() + static_cast<std::ptrdiff_t>(ours->at),
                   after.begin() + static_cast<std::ptrdiff_t>(ours->at + ours->length));
    frames_ -= 1;  // ours, counted with what came
    Learn(false);  // ours came in the wire's time
    return Told::Behind;
}

bool OtherMasterWatch::Late(Clock::duration delay) const
{
    if (delaysKept_ < kDelaysForLate)
        return false;
    const auto kept = delays_.begin() + static_cast<std::ptrdiff_t>(std::min(delaysKept_, delays_.size()));
    const auto [lo, hi] = std::minmax_element(delays_.begin(), kept);
    const Clock::duration bound = kLateBytes * wireByte_;
    return delay > *lo + (Present() ? bound : std::max<Clock::duration>(bound, 2 * (*hi - *lo)));
}

void OtherMasterWatch::Keep(Clock::duration delay)
{
    delays_[delaysKept_++ % delays_.size()] = delay;
}

OtherMasterWatch::Told OtherMasterWatch::After(Link& link, const CmdFrame& request, const Expectation& expected,
                                               std::span<const std::uint8_t> reply, StopFlag stop)
{
    lastAnswered_ = true;
    behind_.clear();
    if (!shared_)
        return Told::Ours;
    const auto now = Clock::now();
    const auto exchange = static_cast<long>(request.size() + ReplyLength(expected)) * wireByte_ +
                          kModuleSilenceBytes * wireByte_;
    const bool early = Early(link, now, exchange);
    if (exchange > Clock::duration::zero())
        Learn(early);
    // Where the line's timing is not known yet, a reply held costs a wait
    // only while another master is about.
    if (early && (timing_ == Timing::Wire || (timing_ == Timing::Unknown && Present())))
        return Held(link, reply, request, expected, now, exchange, stop);
    if (timing_ == Timing::Wire && !early) {
        // Later than the module's replies come by more than another master's
        // request could follow ours on the wire: ours may have been lost
        // under it, and this the answer to it.
        const auto delay = now - (link.WrittenAt() + exchange);
        if (Late(delay)) {
            Take(reply, request);
            return Told::NotOurs;
        }
        Keep(delay);
    }
    std::vector<std::uint8_t> after;
    if (Present() && timing_ == Timing::Wire) {
        // Another master's request heard before ours, though sent after it:
        // its reply came first, in time for ours, and ours came behind it.
        // A reply to a request sent after this one was whole is no sign.
        std::vector<std::uint8_t> all;
        HearBy(link, now + exchange + kBehindBytes * wireByte_, after, all, stop);
        Take(all, request);
        return AnotherInOurForm(after, request, expected) ? Told::Ambiguous : Told::Ours;
    }
    if (Present()) {
        Overhear(link, after, now + kQuietAfter, kQuietAfter, now + 4 * kQuietAfter, stop);
    } else {
        Overhear(link, after, now + silence_, silence_, now + 30 * silence_, stop);
    }
    Take(after, request);
    return AnotherInOurForm(after, request, expected) ? Told::Ambiguous : Told::Ours;
}

Wait OtherMasterWatch::Idle(Link& link, Clock::time_point until, StopFlag stop)
{
    std::vector<std::uint8_t> bytes;
    const Wait wait = Overhear(link, bytes, until, {}, Clock::time_point::max(), stop);
    frames_ = 0;
    heard_.clear();
    Take(bytes, {});
    return wait;
}

}  // namespace qz::line
