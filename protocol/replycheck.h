// Checking a reply against the command it answers, as a tool for scripts
// must: unlike the window, which reads whatever comes, qz7731r-cli takes a
// reply only when its length, checksum, address and function code are the
// ones the command calls for.
#pragma once

#include "protocol/frames.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace qz {

// What the reply to a command must look like.
struct Expectation {
    enum class Form {
        Registers,  // address, function, byte count 2 × N, N registers, checksum
        Echo,       // address, the command's bytes 1 to 5, checksum: 8 bytes
    };
    Form form = Form::Registers;
    std::uint8_t function = 0;
    // The address the reply must carry; none where the reply tells the
    // module's own address (commands sent to the fixed address FA).
    std::optional<std::uint8_t> address;
    int registers = 0;  // Registers form only
};

Expectation ExpectQueryReply(const CmdFrame& query);
Expectation ExpectReadAddressReply();
// The module answers from the address it has just taken.
Expectation ExpectChangeAddressReply(const CmdFrame& change);
Expectation ExpectCalibrationReply();

enum class Verdict {
    Incomplete,   // fewer bytes than the reply needs (at the time-out: a short reply)
    Good,
    BadChecksum,
    BadAddress,
    BadFunction,
    BadLength,    // a byte count other than the command's
    Exception,    // the module refused the command: function code + 0x80 and a code
};

// Gathers the bytes of one reply as they come, in pieces of any size, and
// takes no byte beyond the reply's length: the length follows from the
// command, or is 5 once byte 1 shows an exception reply. The bytes are held
// in place (a reply is at most kLongest), so that a reader is copied
// without an allocation.
class ReplyReader {
public:
    // The longest reply: 255 registers (the count is one byte).
    static constexpr std::size_t kLongest = static_cast<std::size_t>(QueryReplyLength(255));

    explicit ReplyReader(Expectation expected) : expected_(expected) {}
    ReplyReader(const ReplyReader& other) { *this = other; }
    ReplyReader& operator=(const ReplyReader& other)
    {
        expected_ = other.expected_;
        size_ = other.size_;
        std::copy_n(other.bytes_.begin(), size_, bytes_.begin());  // only the bytes held
        verdict_ = other.verdict_;
        return *this;
    }
    // Starts again for another reply.
    void Restart(Expectation expected)
    {
        expected_ = expected;
        size_ = 0;
        verdict_.reset();
    }

    // Takes from `bytes` what the reply still needs; returns how many.
    std::size_t Feed(std::span<const std::uint8_t> bytes);
    // How many more bytes the reply needs (0 once complete).
    std::size_t Missing() const;
    bool Complete() const { return Missing() == 0; }
    Verdict Judge() const
    {
        if (!verdict_)
            verdict_ = JudgeBytes();
        return *verdict_;
    }
    std::span<const std::uint8_t> Bytes() const { return {bytes_.data(), size_}; }
    const Expectation& Expected() const { return expected_; }

    // The reply's whole length once `first` (its first two bytes, or fewer)
    // came: the exception reply's where byte 1 shows one.
    static std::size_t LengthOf(const Expectation& expected, std::span<const std::uint8_t> first);

private:
    bool IsException() const;
    std::size_t Length() const;
    // `settled`: the bytes are whole and their checksum was found to fit
    // already (a stream's search).
    Verdict JudgeBytes(bool settled = false) const;
    friend class ReplyStream;

    Expectation expected_;
    std::array<std::uint8_t, kLongest> bytes_;  // the first size_ of them hold the reply
    std::size_t size_ = 0;
    // Judge's last word, kept until the bytes change: a reply is judged
    // (its checksum computed) once however often it is asked about.
    mutable std::optional<Verdict> verdict_;
};

// Whether the line brings back each command's own eight bytes before its
// reply, as 2-wire adapters do: Auto drops them when they come, identical;
// On expects them; Off takes the bytes as they come.
enum class EchoMode { Auto, On, Off };

// Finds the reply to one command in what the line brings: drops the
// command's echo (by the EchoMode) and, before the reply, the bytes that
// cannot begin it. A reply begins with the awaited address (where the
// command names one) and the function code, or that code with 0x80. A
// beginning whose reply fails its checksum was a false one: the search goes
// on one byte after it.
//
// Each byte is looked at a bounded number of times however the bytes come
// (one at a time on a paced line): a beginning is judged once, when its
// reply's length has come. What is held is bounded too: the bytes from the
// present beginning on (a reply's length at most) and kJunkKept of the
// junk. Restart reuses the room, so that a stream kept by its caller costs
// no allocation per exchange.
class ReplyStream {
public:
    ReplyStream(const CmdFrame& command, Expectation expected, EchoMode echo);
    // Starts again for another command, keeping the room already taken.
    void Restart(const CmdFrame& command, Expectation expected, EchoMode echo);

    // Takes from `bytes` what it needs; returns how many (all of them until
    // a reply settles it, none beyond that reply).
    std::size_t Feed(std::span<const std::uint8_t> bytes);
    // The same for one whole frame whose checksum is known to fit (made by
    // a link whose framing checked the frame by other means): where it is
    // all the stream has and begins as the reply, it settles it without its
    // checksum computed again; otherwise it is fed as any bytes are.
    std::size_t FeedChecked(std::span<const std::uint8_t> frame);
    // A reply settles the exchange: a good one, a refusal (exception), or
    // one with a good checksum from another address, function or length.
    bool Complete() const { return settled_; }
    // How many more bytes to ask the line for (0 once complete): what the
    // search needs at the least; in EchoMode::Auto before the echo is told,
    // the longer of the echo and a reply without it.
    std::size_t Missing() const;
    // The first bytes came as a reply with a bad checksum, and nothing
    // better yet: a short quiet spell on the line shows that nothing better
    // is coming. (One found after junk may be junk itself: the reply may
    // still come, so the full time is waited.)
    bool Settling() const { return !settled_ && hasFirstBad_ && badCameFirst_; }

    // The reply that settled it; otherwise the best account of what came:
    // a reply with a bad checksum, a reply from another address, a reply
    // cut short, or nothing (all bytes junk, or none). Valid until the
    // next Feed or Restart.
    const ReplyReader& Result() const { return settled_ ? settledBy_ : Account(); }
    ReplyReader Reply() const { return Result(); }
    bool EchoDropped() const { return echoSeen_; }
    // The first kJunkKept bytes dropped as junk; JunkCount() tells them all.
    const std::vector<std::uint8_t>& Junk() const { return junk_; }
    std::size_t JunkCount() const { return junkCount_; }

    static constexpr std::size_t kJunkKept = 512;

private:
    // Room for the longest reply, an echo before it, and a piece's worth.
    static constexpr std::size_t kWindow = 1024;

    void Search();
    // Result() before a reply settled it.
    const ReplyReader& Account() const;
    // The reply that settles it: `candidate`, its checksum found good.
    void Settle(std::span<const std::uint8_t> candidate);
    bool Begins(std::uint8_t address, std::uint8_t function) const;
    void DropJunk();

    CmdFrame command_;
    Expectation expected_;
    EchoMode echo_;
    std::array<std::uint8_t, kWindow> window_;  // what was taken from the present beginning on
    std::size_t size_ = 0;                      // bytes held in window_
    std::size_t at_ = 0;                        // where the search stands in window_
    bool echoSeen_ = false;
    bool settled_ = false;
    std::size_t replyLength_ = 0;  // of the reply that settled it
    ReplyReader settledBy_;
    bool hasFirstBad_ = false;
    ReplyReader firstBad_;
    bool badCameFirst_ = false;
    std::vector<std::uint8_t> junk_;
    std::size_t junkCount_ = 0;
    mutable ReplyReader account_;
};

// Whether a frame that came can be the reply to the request that went out,
// judged by what the request itself says, whatever command it was: the
// function (or its refusal) and the length that function's reply has.
// (The address is the reply check's: a module at FA, or one whose address
// was just changed, answers from another.) For a link that does not know
// the command, as the Modbus TCP link, and for telling a reply to another
// request from ours.
enum class WireMatch { Ours, OtherFunction, OtherLength };
// `pdu`: the reply's function code and what follows it (no address, no
// checksum); `request` in RTU form.
WireMatch MatchRequest(std::span<const std::uint8_t> request, std::span<const std::uint8_t> pdu);
// The PDU length of the reply to `request` with function code `function`
// (the request's, or its refusal); none where the function does not fix it.
std::optional<std::size_t> ReplyPduLength(std::span<const std::uint8_t> request, std::uint8_t function);

// The bytes as hex, pairs of digits separated by single spaces.
std::string Hex(std::span<const std::uint8_t> bytes);

// What was wrong, for the operator: names the field, what it should have
// been and what came, and shows the reply's bytes.
std::string Describe(const ReplyReader& reply);

}  // namespace qz
