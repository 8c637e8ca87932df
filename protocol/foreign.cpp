#include "protocol/foreign.h"

#include <algorithm>

namespace qz {

namespace {

constexpr std::uint8_t kExceptionBit = 0x80;
constexpr std::uint8_t kModuleFunction = 0x25;  // the module's own: read or change its address
constexpr std::size_t kShortestFrame = 5;  // address, function, one byte, checksum

bool IsStationAddress(std::uint8_t a) { return (a >= 1 && a <= 247) || a == 0xFA; }

bool IsKnownFunction(std::uint8_t f)
{
    return (f >= 1 && f <= 6) || f == 15 || f == 16 || f == kModuleFunction;
}

// The lengths a frame beginning so may have: as a request and as a reply.
int CandidateLengths(std::span<const std::uint8_t> b, std::size_t lengths[2])
{
    const std::uint8_t f = b[1];
    if (f & kExceptionBit) {
        lengths[0] = 5;
        return IsKnownFunction(f & ~kExceptionBit) ? 1 : 0;
    }
    if (!IsKnownFunction(f))
        return 0;
    lengths[0] = 8;
    if (f <= 4) {
        lengths[1] = 5u + b[2];  // a reply: its byte count
        return 2;
    }
    if (f == 15 || f == 16) {
        lengths[1] = b.size() > 6 ? 9u + b[6] : 0;  // a request: its byte count
        return b.size() > 6 ? 2 : 1;
    }
    return 1;
}

}  // namespace

std::optional<std::uint8_t> ExceptionCode(const ReplyReader& reply)
{
    if (reply.Judge() != Verdict::Exception)
        return std::nullopt;
    return reply.Bytes()[2];
}

bool RefusedByGateway(const ReplyReader& reply)
{
    const auto code = ExceptionCode(reply);
    if (!code || (*code != kIllegalFunction && *code != kDeviceFailure))
        return false;
    // Commands to the fixed address FA are awaited from whatever address answers.
    const Expectation& e = reply.Expected();
    const bool calibration = e.function == 0x06 && !e.address;
    return e.function == kModuleFunction || calibration;
}

bool DamagedAtGateway(const ReplyReader& reply) { return ExceptionCode(reply) == kGatewayDamagedAnswer; }

std::vector<FoundFrame> FramesIn(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> own)
{
    std::vector<FoundFrame> found;
    for (std::size_t at = 0; at + kShortestFrame <= bytes.size();) {
        const auto here = bytes.subspan(at);
        std::size_t lengths[2] = {0, 0};
        const int n = IsStationAddress(here[0]) ? CandidateLengths(here, lengths) : 0;
        std::size_t length = 0;
        for (int i = 0; i < n && length == 0; ++i) {
            if (lengths[i] >= 5 && lengths[i] <= here.size() && CrcMatches(here.first(lengths[i])))
                length = lengths[i];
        }
        if (length == 0) {
            ++at;
            continue;
        }
        const auto frame = here.first(length);
        if (!std::equal(frame.begin(), frame.end(), own.begin(), own.end()))
            found.push_back({at, length});
        at += length;
    }
    return found;
}

OwnReply::OwnReply(const CmdFrame& command, Expectation expected, EchoMode echo)
    : command_(command), expected_(expected), echo_(echo), stream_(command, expected, echo), none_(expected)
{
}

void OwnReply::Restart(const CmdFrame& command, Expectation expected, EchoMode echo)
{
    command_ = command;
    expected_ = expected;
    echo_ = echo;
    stream_.Restart(command, expected, echo);
    none_.Restart(expected);
    echoDropped_ = false;
    earlier_.clear();
    notOursCount_ = 0;
}

std::size_t OwnReply::Feed(std::span<const std::uint8_t> bytes) { return GoOnPastOthers(bytes, stream_.Feed(bytes)); }

std::size_t OwnReply::FeedChecked(std::span<const std::uint8_t> frame)
{
    return GoOnPastOthers(frame, stream_.FeedChecked(frame));
}

std::size_t OwnReply::GoOnPastOthers(std::span<const std::uint8_t> bytes, std::size_t taken)
{
    while (stream_.Complete() && stream_.Result().Judge() == Verdict::BadLength) {
        // A whole reply of another byte count: the answer to another request.
        ++notOursCount_;
        const auto& junk = stream_.Junk();
        earlier_.insert(earlier_.end(), junk.begin(), junk.end());
        echoDropped_ = echoDropped_ || stream_.EchoDropped();
        stream_.Restart(command_, expected_, echoDropped_ ? EchoMode::Off : echo_);
        taken += stream_.Feed(bytes.subspan(taken));
    }
    return taken;
}

bool OwnReply::Settling() const
{
    // Bytes that came first as a damaged reply may be another master's whole frame.
    return stream_.Settling() && FramesIn(stream_.Junk(), command_).empty();
}

const ReplyReader& OwnReply::Reply() const
{
    if (!stream_.Complete() && ForeignFrames() > 0)
        return none_;  // what came was another master's, none of it ours
    return stream_.Result();
}

std::vector<std::uint8_t> OwnReply::AllJunk() const
{
    std::vector<std::uint8_t> all = earlier_;
    all.insert(all.end(), stream_.Junk().begin(), stream_.Junk().end());
    return all;
}

std::size_t OwnReply::ForeignFrames() const
{
    std::size_t pending = 0;
    if (!stream_.Complete()) {
        // Bytes still searched as a beginning of ours may be a whole frame of another's.
        const ReplyReader& partial = stream_.Result();
        if (partial.Judge() == Verdict::Incomplete)
            pending = FramesIn(partial.Bytes(), command_).size();
    }
    // The junk whole (no copy where the earlier streams left none, no
    // search where it is too short to hold a frame).
    std::size_t inJunk = 0;
    if (!earlier_.empty())
        inJunk = FramesIn(Junk(), command_).size();
    else if (stream_.Junk().size() >= kShortestFrame)
        inJunk = FramesIn(stream_.Junk(), command_).size();
    return notOursCount_ + pending + inJunk;
}

bool AnotherInOurForm(std::span<const std::uint8_t> after, const CmdFrame& command, const Expectation& expected)
{
    for (const FoundFrame& f : FramesIn(after, command)) {
        ReplyReader r(expected);
        r.Feed(after.subspan(f.at, f.length));
        if (r.Complete() && r.Judge() == Verdict::Good)
            return true;
    }
    return false;
}

}  // namespace qz
