// The network links: a TCP connection to a serial device server (RTU over
// TCP) or to a Modbus TCP gateway (MBAP). Both connect with a time-out,
// wait --connect-delay after each connect, and open the connection again
// for the next request once it is lost.
#pragma once

#include "line/LineAddress.h"
#include "line/Link.h"
#include "line/UniqueFd.h"
#include "protocol/mbap.h"

#include <chrono>
#include <memory>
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
    virtual std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> frame) = 0;
    virtual Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                        StopFlag stop) = 0;
    virtual void Forget() {}  // Discard's part: what the framing held back

    // One wait and one read of what the socket brings.
    Got ReadSocket(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop);
    // Drops what the socket holds now, without waiting; false when lost.
    bool DrainSocket();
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

private:
    std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> frame) override;
    Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop) override;

    std::vector<std::uint8_t> request_;
    std::vector<std::uint8_t> heardSince_;  // since the last Write, for OtherFraming
    bool unanswered_ = false;               // the last request's reply did not come
    Clock::time_point sentAt_{};
    Clock::duration waited_{};              // how long its reply was waited for
};

// Modbus TCP: an MBAP header (transaction id, protocol 0, length, unit id
// = the frame's address) before the PDU, no checksum. A reply whose
// transaction id is not the last request's is a late one: dropped.
class MbapLink final : public TcpLink {
public:
    using TcpLink::TcpLink;
    std::string OtherFraming() const override;
    // Replies dropped for another transaction id, and the last of them in RTU form.
    long StaleDropped() const { return staleDropped_; }
    long LateDropped() const override { return staleDropped_; }
    std::vector<std::uint8_t> LastLate() const override { return lastStale_; }

private:
    std::vector<std::uint8_t> Frame(std::span<const std::uint8_t> frame) override;
    Got Unframe(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline, StopFlag stop) override;
    void Forget() override;
    // Takes the reply to the last request out of what the socket brought.
    void Parse(std::span<const std::uint8_t> bytes);

    std::uint16_t transaction_ = 0;
    MbapGatherer in_;                    // from the socket, not yet a whole frame
    std::vector<std::uint8_t> ready_;    // the reply in RTU form, not yet handed up
    std::vector<std::uint8_t> foreign_;  // bytes that were no MBAP frame
    long staleDropped_ = 0;
    std::vector<std::uint8_t> lastStale_;
};

// The link for a network address (RtuTcpLink or MbapLink), not yet connected.
std::unique_ptr<TcpLink> MakeNetLink(const LineAddress& address, NetOptions options);

}  // namespace qz::line
