// The network links: a TCP connection to a serial device server (RTU over
// TCP) or to a Modbus TCP gateway (MBAP). Both connect with a time-out,
// wait --connect-delay after each connect, and open the connection again
// for the next request once it is lost.
#pragma once

#include "line/FrameGap.h"
#include "line/LineAddress.h"
#include "line/Link.h"
#include "line/UniqueFd.h"
#include "protocol/mbap.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qz::line {

struct NetOptions {
    std::chrono::milliseconds connectTimeout{3000};
    // Some converters lose a request that comes right after the connect.
    std::chrono::milliseconds connectDelay{0};
    StopFlag stop = nullptr;  // ends a connect's wait too
    // RTU over TCP: the silence before each request (line/FrameGap.h), the
    // rule's at the device server's line rate unless one is chosen.
    long baud = 9600;
    std::optional<Clock::duration> frameGap;
};

class TcpLink : public Link {
public:
    TcpLink(LineAddress address, NetOptions options);
    ~TcpLink() override = default;

    // Resolves the host and connects, trying each of its addresses in turn
    // within the connect time-out; false with Describe() telling why.
    bool Connect();
    const LineAddress& Address() const { return address_; }
    // How many connections this link has made.
    int Connections() const { return connections_; }

    bool Discard() override;
    bool Write(std::span<const std::uint8_t> frame) override;
    Got Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                StopFlag stop) override;
    void Close() override;
    bool IsOpen() const override { return fd_.Valid(); }
    int Error() const override { return error_; }
    std::string Describe() const override { return said_; }
    bool Reopens() const override { return true; }
    bool IsNetwork() const override { return true; }
    bool DroppedUnanswered() const override { return droppedUnanswered_; }
    int PollFd() const override { return fd_.Get(); }
    void ReplyTaken(bool) override { answered_ = true; }

protected:
    // The framing's own part: what goes out for a frame, and the bytes that
    // came handed up (MBAP takes them apart; RTU passes them as they are).
    virtual std::span<const std::uint8_t> Frame(std::span<const std::uint8_t> frame) = 0;
    virtual Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                        StopFlag stop) = 0;
    virtual void Forget() {}  // Discard's and Connect's part: what the framing held back
    virtual void NewConnection() {}  // Connect's part: what was owed on the connection before

    // One wait and one read of what the socket brings.
    Got ReadSocket(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop);
    // Drops what the socket holds now, without waiting, up to kDrainMost
    // (a server that never pauses is not read for ever: the reply search
    // drops the rest); false when lost or stopped.
    bool DrainSocket();
    static constexpr std::size_t kDrainMost = 64 * 1024;
    bool Lost(int error, const std::string& why);
    bool EnsureConnected();

    LineAddress address_;
    NetOptions options_;
    UniqueFd fd_;
    int error_ = 0;
    std::string said_;
    int connections_ = 0;
    bool answered_ = false;  // a reply came on this connection
    bool droppedUnanswered_ = false;
};

// RTU frames unchanged through the connection. The silence before each
// request is kept from the last byte this link saw; the device server's own
// wire sees it longer by the network's delays, never shorter, unless the
// server holds bytes back and sends them together.
//
// What is guaranteed about a reply that comes after its request was given
// up (RTU has no transaction id, and nothing on the wire ties a reply to
// its request but its content):
// - bytes that come before the next request goes out are dropped by its
//   Discard;
// - after that, a reply is taken only when it fits the present request:
//   the reply check above takes the awaited address, the function (or its
//   refusal), the length that function and register count make, and a
//   good checksum, and drops everything else as junk. So a late reply to a
//   request to another address or with another function is never taken,
//   however late it comes, and the next request is sent at once;
// - a late reply to an earlier request to the same address with the same
//   function cannot be told from the present one's by anything on the wire.
//   So such a request is held back (in Write) until the late reply has come
//   and the line has been quiet for kLateQuiet, or until the earlier
//   request's own time-out (the longest since a reply last came) has
//   passed once more since it was given up;
//   what came meanwhile is dropped. Callers start a request's time-out
//   before its Discard, so this wait counts inside it. What holds then: a
//   reply later than its time-out is not taken for the next request of the
//   same kind unless it comes later than twice its time-out; and a reply
//   is never taken for a request to another address or function;
// - a new connection starts with nothing owed: a reply to a request sent on
//   the connection before never comes on this one.
class RtuTcpLink final : public TcpLink {
public:
    Clock::duration FrameSilence() const override { return gap_.Gap(); }
    using TcpLink::TcpLink;
    bool Write(std::span<const std::uint8_t> frame) override;
    void ReplyTaken(bool nothingFollowed) override;
    Got Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                StopFlag stop) override;
    std::string OtherFraming() const override;

private:
    std::span<const std::uint8_t> Frame(std::span<const std::uint8_t> frame) override;
    Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop) override;

    void NewConnection() override
    {
        unanswered_ = false;
        lateWindow_ = {};
    }
    // Waits for the late reply to the last request when `frame` is of its
    // kind (the same address and function), dropping it.
    bool AwaitLate(std::span<const std::uint8_t> frame);

    std::vector<std::uint8_t> request_;
    FrameGap gap_;
    std::vector<std::uint8_t> heardSince_;  // since the last Write, for OtherFraming
    bool unanswered_ = false;               // the last request's reply did not come whole
    Clock::time_point givenUpAt_{};         // the last deadline its reply was waited to
    // The longest a reply was waited for since the last one came: a request
    // sent when its time was up still owes a reply as late as that.
    Clock::duration lateWindow_{};
    Clock::time_point sentAt_{};
};

// Modbus TCP: an MBAP header (transaction id, protocol 0, length, unit id
// = the frame's address) before the PDU, no checksum. Each frame is one by
// its length. The reply is the first frame with the last request's
// transaction id, and only when its function and length fit the request
// (MatchRequest); one that does not fit ends the wait as a fault of its
// own (FramingFault). Frames with another transaction id are late replies,
// and frames after the reply with the same one are no reply: both dropped.
class MbapLink final : public TcpLink {
public:
    using TcpLink::TcpLink;
    std::string OtherFraming() const override;
    std::string FramingFault() const override;
    // Replies dropped for another transaction id, or following the reply.
    long StaleDropped() const { return staleDropped_; }
    long LateDropped() const override { return staleDropped_; }
    std::vector<std::uint8_t> LastLate() const override { return lastStale_; }

private:
    std::span<const std::uint8_t> Frame(std::span<const std::uint8_t> frame) override;
    Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop) override;
    void Forget() override;
    // Takes the reply to the last request out of what the socket brought.
    void Parse(std::span<const std::uint8_t> bytes);
    void Take(std::uint16_t transaction, std::span<const std::uint8_t> unitAndPdu);

    std::uint16_t transaction_ = 0;
    std::vector<std::uint8_t> request_;  // in RTU form
    std::vector<std::uint8_t> out_;      // the request under its header
    MbapGatherer in_;                    // from the socket, not yet a whole frame
    std::vector<std::uint8_t> ready_;    // the reply in RTU form, not yet handed up
    std::size_t handed_ = 0;             // of ready_, handed up
    bool replied_ = false;               // a frame with the request's transaction came
    bool misfit_ = false;                // ... and it was no reply to it
    std::uint16_t otherTransaction_ = 0; // the last other one that came
    bool otherCame_ = false;
    std::string fault_;
    std::vector<std::uint8_t> foreign_;  // bytes that were no MBAP frame
    long staleDropped_ = 0;
    std::vector<std::uint8_t> lastStale_;
};

// The link for a network address (RtuTcpLink or MbapLink), not yet connected.
std::unique_ptr<TcpLink> MakeNetLink(const LineAddress& address, NetOptions options);

}  // namespace qz::line
