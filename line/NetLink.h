// The network links: a TCP connection to a serial device server (RTU over
// TCP) or to a Modbus TCP gateway (MBAP). Both connect with a time-out,
// wait --connect-delay after each connect, and open the connection again
// for the next request once it is lost.
#pragma once

#include "line/LineAddress.h"
#include "line/Link.h"
#include "line/Resolve.h"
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
    // that cannot wait in the link (RTU over TCP: Discard waits so; other
    // framings owe none). BeginLateWait: when the last request got no reply
    // (no ReplyTaken), the time the request `next` is held back to,
    // dropping what comes; `givenUpAt`: when the caller gave that reply up.
    // LateBytesCame: bytes came meanwhile, the new time. EndLateWait: over.
    virtual std::optional<Clock::time_point> BeginLateWait(std::span<const std::uint8_t> next,
                                                           Clock::time_point givenUpAt)
    {
        (void)next;
        (void)givenUpAt;
        return std::nullopt;
    }
    virtual Clock::time_point LateBytesCame() { return Clock::now(); }
    virtual void EndLateWait() {}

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
    virtual std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> frame) = 0;
    virtual Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                        StopFlag stop) = 0;
    virtual void Forget() {}  // Discard's part: what the framing held back
    // ReadReady's part: the framing's reading of bytes that came.
    virtual void Heard(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) = 0;

    // One wait and one read of what the socket brings.
    Got ReadSocket(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop);
    // Drops what the socket holds now, without waiting; false when lost.
    bool DrainSocket();
    // Reads what the socket holds now, up to kHeldMost, through Heard into
    // `out` (dropped where none); false when lost.
    bool ReadHeld(std::vector<std::uint8_t>* out);
    static constexpr std::size_t kHeldMost = 64 * 1024;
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
    int connections_ = 0;
    bool answered_ = false;  // a reply came on this connection
    bool droppedUnanswered_ = false;
    UniqueFd attempt_;                 // a connect under way
    std::shared_ptr<addrinfo> found_;  // the addresses it tries
    const addrinfo* next_ = nullptr;   // of those, the next to try
    int attemptError_ = ETIMEDOUT;     // how the last attempt failed
};

// RTU frames unchanged through the connection. There is no transaction id:
// after a request that got no reply, the next one's Discard waits for the
// late reply (up to twice that request's time-out, then a short quiet once
// bytes come) and drops it, so that it is never read as the next reply.
class RtuTcpLink final : public TcpLink {
public:
    using TcpLink::TcpLink;
    bool Discard() override;
    bool Write(std::span<const std::uint8_t> frame) override;
    void ReplyTaken(bool nothingFollowed) override;
    Got Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                StopFlag stop) override;
    std::string OtherFraming() const override;
    std::optional<Clock::time_point> BeginLateWait(std::span<const std::uint8_t> next,
                                                   Clock::time_point givenUpAt) override;
    Clock::time_point LateBytesCame() override;
    void EndLateWait() override { unanswered_ = false; }

private:
    std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> frame) override;
    Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop) override;
    void Heard(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) override;
    void Note(std::span<const std::uint8_t> bytes);  // kept for OtherFraming

    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> heardSince_;  // since the last Write, for OtherFraming
    bool unanswered_ = false;               // the last request's reply did not come
    Clock::time_point sentAt_{};
    Clock::duration waited_{};              // how long its reply was waited for
    Clock::time_point lateUntil_{}, lateLatest_{};  // the late reply's wait
};

// Modbus TCP: an MBAP header (transaction id, protocol 0, length, unit id
// = the frame's address) before the PDU, no checksum. A reply whose
// transaction id is not the last request's is a late one: dropped.
class MbapLink final : public TcpLink {
public:
    using TcpLink::TcpLink;
    std::string OtherFraming() const override;
    // Replies dropped for another transaction id.
    long StaleDropped() const { return staleDropped_; }
    // A new connection starts the stream afresh: a frame half in is dropped
    // (Discard keeps its place, so that the rest of it is read as the stale
    // reply it is).
    void Close() override;

private:
    std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> frame) override;
    Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop) override;
    void Forget() override;
    void Heard(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>& out) override;
    // Takes the reply to the last request out of what the socket brought;
    // what was no MBAP frame goes to asCame too, where given.
    void Parse(std::span<const std::uint8_t> bytes, std::vector<std::uint8_t>* asCame = nullptr);

    std::uint16_t transaction_ = 0;
    MbapGatherer in_;                    // from the socket, not yet a whole frame
    std::vector<std::uint8_t> ready_;    // the reply in RTU form, not yet handed up
    std::vector<std::uint8_t> foreign_;  // bytes that were no MBAP frame
    long staleDropped_ = 0;
};

// The link for a network address (RtuTcpLink or MbapLink), not yet connected.
std::unique_ptr<TcpLink> MakeNetLink(const LineAddress& address, NetOptions options);

}  // namespace qz::line
