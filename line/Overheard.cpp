#include "line/Overheard.h"

#include <algorithm>

#include <poll.h>

namespace qz::line {

namespace {

// The quiet waited behind a reply once another master was heard.
constexpr auto kQuietAfter = std::chrono::milliseconds(50);
// Otherwise a look at what has come already.
constexpr auto kLook = std::chrono::microseconds(100);

// Whether the line holds bytes now: a poll that does not wait, so that a
// quiet line costs one system call, not a timer's slack.
bool Readable(const Link& link)
{
    pollfd pfd{link.PollFd(), POLLIN, 0};
    return poll(&pfd, 1, 0) != 0;  // an error is left to the read that follows
}

}  // namespace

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

bool OtherMasterWatch::After(Link& link, const CmdFrame& request, const Expectation& expected, StopFlag stop)
{
    lastAnswered_ = true;
    if (!shared_)
        return false;
    std::vector<std::uint8_t> after;
    const auto now = Clock::now();
    if (Present())
        Overhear(link, after, now + kQuietAfter, kQuietAfter, now + 4 * kQuietAfter, stop);
    else
        Overhear(link, after, now + silence_, silence_, now + 30 * silence_, stop);
    Take(after, request);
    return AnotherInOurForm(after, request, expected);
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
