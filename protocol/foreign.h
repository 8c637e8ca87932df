// Traffic on a line that this program did not cause: another master's
// requests and the replies to them, and a gateway's word that no module
// answered. Seen beside the reply checks, never taken for our reply.
#pragma once

#include "protocol/replycheck.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qz {

// Modbus exception codes a gateway sends of its own.
inline constexpr std::uint8_t kGatewayPathUnavailable = 0x0A;
inline constexpr std::uint8_t kGatewayNoAnswer = 0x0B;  // no module answered at that address
// The monitor's gateway: bytes came that make no valid reply (two modules
// at once, a damaged frame). Not 04, which gateways also give to a function
// they do not pass; 08 is Modbus's code for data that failed its check.
inline constexpr std::uint8_t kGatewayDamagedAnswer = 0x08;
// Exception codes a gateway gives to a function it does not pass on.
inline constexpr std::uint8_t kIllegalFunction = 0x01;
inline constexpr std::uint8_t kDeviceFailure = 0x04;

// The exception code of a refusal (Verdict::Exception); none otherwise.
std::optional<std::uint8_t> ExceptionCode(const ReplyReader& reply);
// A gateway's refusal of a command it does not pass: 01 or 04 to the
// module's own function 25h or to a calibration (function 06 at FA).
bool RefusedByGateway(const ReplyReader& reply);
// A gateway's word that what came back was no valid reply (08).
bool DamagedAtGateway(const ReplyReader& reply);

// Where in `bytes` whole frames lie: a Modbus RTU frame of a shape a master
// or a module sends (address 1 to 247 or FA; a request or reply of
// functions 1 to 6, 15, 16 or 25h, or an exception) with a good checksum.
// Frames equal to `own` (our request, or its echo) are left out.
struct FoundFrame {
    std::size_t at = 0;
    std::size_t length = 0;
};
std::vector<FoundFrame> FramesIn(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> own = {});

// The reply to one command found as ReplyStream finds it, but a reply with
// a good checksum in another form (another byte count) is no settlement: it
// answers a request that was not ours, and the search goes on behind it.
class OwnReply {
public:
    OwnReply(const CmdFrame& command, Expectation expected, EchoMode echo);
    // Starts the search for another command's reply, keeping the room taken.
    void Restart(const CmdFrame& command, Expectation expected, EchoMode echo);

    std::size_t Feed(std::span<const std::uint8_t> bytes);
    // A whole frame whose checksum is known to fit (ReplyStream::FeedChecked).
    std::size_t FeedChecked(std::span<const std::uint8_t> frame);
    bool Complete() const { return stream_.Complete(); }
    std::size_t Missing() const { return stream_.Missing(); }
    bool Settling() const;
    // Valid until the next Feed or Restart.
    const ReplyReader& Reply() const;
    bool EchoDropped() const { return echoDropped_ || stream_.EchoDropped(); }
    // The bytes that could not begin our reply, the replies not ours among them.
    std::vector<std::uint8_t> Junk() const { return earlier_.empty() ? stream_.Junk() : AllJunk(); }
    // Frames heard that were not ours: another master's requests and replies.
    std::size_t ForeignFrames() const;

private:
    // After the stream took `taken` of `bytes`: a reply in another form
    // starts the search again behind it.
    std::size_t GoOnPastOthers(std::span<const std::uint8_t> bytes, std::size_t taken);
    // The junk of the earlier streams and of this one.
    std::vector<std::uint8_t> AllJunk() const;

    CmdFrame command_;
    Expectation expected_;
    EchoMode echo_;
    ReplyStream stream_;
    ReplyReader none_;  // the reply when all that came was another master's
    bool echoDropped_ = false;
    std::vector<std::uint8_t> earlier_;  // the junk of the streams before this one
    std::size_t notOursCount_ = 0;       // replies in another form
};

// Whether a frame in `after` (heard once our reply was whole) is in our
// reply's form: then our reply cannot be told from another master's.
bool AnotherInOurForm(std::span<const std::uint8_t> after, const CmdFrame& command, const Expectation& expected);

}  // namespace qz
