// The network links: a TCP connection to a serial device server (RTU over
// TCP) or to a Modbus TCP gateway (MBAP). Both connect with a time-out,
// wait --connect-delay after each connect, and open the connection again
// for the next request once it is lost.
#pragma once

#include "line/FrameGap.h"
#include "line/LineAddress.h"
#include "line/Link.h"
#include "line/Resolve.h"
#include "line/UniqueFd.h"
#include "protocol/mbap.h"

#include <array>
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

    // Connect in steps, for a caller that waits on an event loop (the
    // window): BeginConnect takes what a lookup found (ResolveHost, run where
    // its wait harms nothing) and starts on the first address; while Pending,
    // PollFd() turns writable when the attempt ends, and ContinueConnect
    // takes its outcome, going on to the next address after a failure. The
    // caller keeps the time (GiveUpConnect); there is no connect delay.
    enum class Connecting { Connected, Pending, Failed };
    Connecting BeginConnect(const Resolved& resolved);
    Connecting ContinueConnect();
    // A pending connect is given up (its time ran out: ETIMEDOUT).
    void GiveUpConnect(int error = ETIMEDOUT);
    // Appends what the socket holds now, without waiting (when PollFd() is
    // readable), in RTU form as Receive hands it up; bytes that are no frame
    // in the link's framing are appended as they came, for a caller that
    // shows them. False when the line is lost.
    bool ReadReady(std::vector<std::uint8_t>& out);
    // Discard without its waits (no connect, no late reply's wait): drops
    // what the socket holds now and what the framing held back.
    bool DropReady();
    // The wait for the last request's late reply, in steps, for a caller
    // that cannot wait in the link (RTU over TCP: Write waits so; other
    // framings owe none). BeginLateWait: when the request `next` would wait
    // in Write, the time it is held back to, dropping what comes;
    // `givenUpAt`: when the caller gave the last reply up. LateBytesCame:
    // bytes came meanwhile, the new time. EndLateWait: over (Write then
    // waits no more for it).
    virtual std::optional<Clock::time_point> BeginLateWait(std::span<const std::uint8_t> next,
                                                           Clock::time_point givenUpAt)
    {
        (void)next;
        (void)givenUpAt;
        return std::nullopt;
    }
    virtual Clock::time_point LateBytesCame() { return Clock::now(); }
    virtual void EndLateWait() {}
    // When the silence before the next request is whole (RTU over TCP: Write
    // keeps it, waiting), for a caller that holds the request back until
    // then on its own loop; the past for framings that keep none.
    virtual Clock::time_point SilenceEndsAt() { return {}; }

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
    // While a connect is pending (BeginConnect), the attempt's socket.
    int PollFd() const override { return fd_ ? fd_.Get() : attempt_.Get(); }
    void ReplyTaken(bool) override { answered_ = true; }

protected:
    // The framing's own part: what goes out for a frame, and the bytes that
    // came handed up (MBAP takes them apart; RTU passes them as they are).
    virtual std::span<const std::uint8_t> Frame(std::span<const std::uint8_t> frame) = 0;
    virtual Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                        StopFlag stop) = 0;
    virtual void Forget() {}  // Discard's and Connect's part: what the framing held back
    virtual void NewConnection() {}  // Connect's part: what was owed on the connection before
    // What the socket brought, read without waiting (ReadReady's, and a
    // drain's where `out` is none): the framing reads it, and appends what
    // goes up to `out`.
    virtual void Heard(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* out) = 0;

    // One wait and one read of what the socket brings.
    Got ReadSocket(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop);
    // Drops what the socket holds now, without waiting, up to kDrainMost
    // (a server that never pauses is not read for ever: the reply search
    // drops the rest); false when lost or stopped. The framing reads it
    // through (Heard), so that a frame half in keeps its place.
    bool DrainSocket() { return ReadHeld(nullptr); }
    // The same, what goes up appended to `out` where given.
    bool ReadHeld(std::vector<std::uint8_t>* out);
    static constexpr std::size_t kDrainMost = 64 * 1024;
    bool Lost(int error, const std::string& why);
    bool EnsureConnected();
    // The next of the addresses found, or the failure once none is left.
    Connecting TryNext();
    Connecting Established(UniqueFd fd);
    Connecting Unconnected(int error);

    LineAddress address_;
    NetOptions options_;
    UniqueFd fd_;
    int error_ = 0;
    std::string said_;
    std::string lost_;  // how the last connection went, until one is made again
    int connections_ = 0;
    bool answered_ = false;  // a reply came on this connection
    bool droppedUnanswered_ = false;
    UniqueFd attempt_;                 // a connect under way
    std::shared_ptr<addrinfo> found_;  // the addresses it tries
    const addrinfo* next_ = nullptr;   // of those, the next to try
    int attemptError_ = ETIMEDOUT;     // how the last attempt failed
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
    Clock::duration WireByte() const override { return gap_.WireByte(); }
    Clock::time_point WrittenAt() const override { return writtenAt_; }
    using TcpLink::TcpLink;
    bool Write(std::span<const std::uint8_t> frame) override;
    void ReplyTaken(bool nothingFollowed) override;
    Got Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                StopFlag stop) override;
    std::string OtherFraming() const override;
    std::optional<Clock::time_point> BeginLateWait(std::span<const std::uint8_t> next,
                                                   Clock::time_point givenUpAt) override;
    Clock::time_point LateBytesCame() override;
    void EndLateWait() override { unanswered_ = false; }
    Clock::time_point SilenceEndsAt() override;

private:
    std::span<const std::uint8_t> Frame(std::span<const std::uint8_t> frame) override;
    Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop) override;
    void Heard(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* out) override;
    void Note(std::span<const std::uint8_t> bytes);  // kept for OtherFraming
    // Whether `frame` is of the last request's kind (the same address and
    // function) while that request's reply is owed.
    bool OwesSameKind(std::span<const std::uint8_t> frame) const;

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
    Clock::time_point writtenAt_{};
    std::vector<std::uint8_t> heardSince_;  // since the last Write, for OtherFraming
    bool unanswered_ = false;               // the last request's reply did not come whole
    Clock::time_point givenUpAt_{};         // the last deadline its reply was waited to
    // The longest a reply was waited for since the last one came: a request
    // sent when its time was up still owes a reply as late as that.
    Clock::duration lateWindow_{};
    Clock::time_point sentAt_{};
    Clock::time_point lateUntil_{}, lateLatest_{};  // the late reply's wait in steps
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
    // Its RTU form's checksum is made here, of a frame checked by its
    // length and transaction: what it hands up whole needs no second check.
    bool HandedWholeFrame() const override { return handedWhole_; }

private:
    std::span<const std::uint8_t> Frame(std::span<const std::uint8_t> frame) override;
    Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop) override;
    void Forget() override;
    // A new connection starts the stream afresh: a frame half in is dropped
    // (a Discard keeps its place, so that its rest is read as the stale
    // reply it is).
    void NewConnection() override { in_.Reset(); }
    void Heard(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* out) override;
    // Takes the reply to the last request out of what the socket brought;
    // what was no MBAP frame goes to asCame too, where given.
    void Parse(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* asCame = nullptr);
    void Take(std::uint16_t transaction, std::span<const std::uint8_t> unitAndPdu);

    std::uint16_t transaction_ = 0;
    // The request's first bytes in RTU form: its address, function and
    // fields, all that its reply's function and length follow from.
    std::array<std::uint8_t, 8> request_{};
    std::size_t requestSize_ = 0;
    std::span<const std::uint8_t> Request() const { return std::span(request_).first(requestSize_); }
    std::vector<std::uint8_t> out_;      // the request under its header, its room kept
    bool forgotten_ = false;             // Forget ran, and nothing was read since
    MbapGatherer in_;                    // from the socket, not yet a whole frame
    // The reply in RTU form (one at most per request), held in place.
    std::array<std::uint8_t, kMbapLongestRtu> ready_;
    std::size_t readySize_ = 0;
    std::size_t handed_ = 0;             // of ready_, handed up
    bool handedWhole_ = false;           // the last Receive handed it up whole
    bool replied_ = false;               // a frame with the request's transaction came
    bool misfit_ = false;                // ... and it was no reply to it
    std::vector<std::uint8_t> misfitRtu_;  // ... in RTU form, not yet handed up by ReadReady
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
