// What a line is, for every program: the one interface the receive loop
// (line/ReadReply.h) and the commands talk to, whatever carries the bytes.
// In the manner of libmodbus's backend table: each link fills in discard,
// write, wait-and-read, close and its error; the reading of a reply by its
// length lives once, above them.
//
// The links:
//   TtyLink    a tty or pseudo-terminal (termios2 rates, RS-485 mode, the
//              port locks of line/DeviceLock.h);
//   RtuTcpLink RTU frames unchanged through a TCP connection (a transparent
//              serial device server: rtu+tcp://HOST:PORT);
//   MbapLink   Modbus TCP (tcp://HOST:PORT): each frame goes out under an
//              MBAP header whose unit identifier is the frame's address byte;
//              the reply comes back up in RTU form (address, PDU, checksum),
//              so that the reply checks above see one framing.
//
// Every program opens a link through line/OpenLink.h (a LineAddress and
// LinkOptions) and then knows it only as a Link; the window alone, whose
// event loop must not wait for a connect, makes its network link with
// MakeNetLink and connects it in steps (line/NetLink.h).
//
// Contract (stable; the window, the CLI and the monitor build on it):
// - one request at a time: Discard, Write, then Receive until the reply is
//   whole or the deadline passes; the receive loop calls ReplyTaken once
//   the reply is whole;
// - Receive never blocks past its deadline and returns at once when *stop
//   is set (a signal handler's flag); the stop signals are let through only
//   inside its wait (see line/StopSignals.h);
// - a link that reports Lost may be opened again: for the network links
//   the next Discard or Write connects anew (Reopens()); a tty stays lost;
// - Error() is the errno of the last failure (EAI_* look-up failures are
//   told by Describe()).
#pragma once

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace qz::line {

using Clock = std::chrono::steady_clock;
using StopFlag = const volatile std::sig_atomic_t*;

// How a wait ended.
enum class Wait { Complete, TimedOut, Interrupted, LineLost };

class Link {
public:
    virtual ~Link() = default;

    // Drops whatever came and was not read: stray bytes, or the tail or the
    // whole of an earlier, late reply, are never read as the next reply.
    // False when the line is lost (and could not be opened again).
    virtual bool Discard() = 0;
    // Sends one frame in RTU form (address, PDU, checksum).
    virtual bool Write(std::span<const std::uint8_t> frame) = 0;

    enum class Got { Bytes, Deadline, Interrupted, Lost };
    // Waits for input until the deadline and reads at most into.size()
    // bytes of it: Bytes with `got` of them (none when the wait was cut
    // short by a signal: the caller asks again).
    virtual Got Receive(std::span<std::uint8_t> into, std::size_t& got, Clock::time_point deadline,
                        StopFlag stop) = 0;
    // The reply to the last Write was read whole; nothingFollowed: the read
    // that ended it found nothing behind it, so the next Discard may cost
    // nothing.
    virtual void ReplyTaken(bool nothingFollowed) { (void)nothingFollowed; }
    // Whether the last Receive handed up one whole frame in RTU form whose
    // checksum the link made itself, its framing having checked the frame
    // by other means (Modbus TCP: its length and transaction): the reply
    // check need not compute that checksum again.
    virtual bool HandedWholeFrame() const { return false; }

    virtual void Close() = 0;
    virtual bool IsOpen() const = 0;
    virtual int Error() const = 0;
    // The last failure in the operator's words where the link knows better
    // than its errno (a name that does not resolve); empty otherwise.
    virtual std::string Describe() const { return {}; }

    // Whether a lost line is opened again by the next request.
    virtual bool Reopens() const { return false; }
    // Whether the line is a network connection (no rate, no echo).
    virtual bool IsNetwork() const { return false; }
    // Sets the line's rate where it has one (a tty); false (Error() set)
    // where it cannot, or where the rate is another's (a server's).
    virtual bool SetRate(long baud) { (void)baud; return false; }
    // Whether the last connection was lost before it brought any reply: a
    // server that takes one or two connections drops the next so.
    virtual bool DroppedUnanswered() const { return false; }
    // What came back since the last Write, when it was no reply in this
    // link's framing but would be one in the other: the message naming the
    // other scheme; empty otherwise.
    virtual std::string OtherFraming() const { return {}; }
    // What came back since the last Write that the framing itself shows to
    // be no reply to it (a Modbus TCP frame's length, protocol identifier or
    // transaction), in the operator's words; empty otherwise.
    virtual std::string FramingFault() const { return {}; }
    // Replies to an earlier request that the link told by their transaction
    // id (Modbus TCP) and dropped: how many so far, and the last, in RTU form.
    virtual long LateDropped() const { return 0; }
    virtual std::vector<std::uint8_t> LastLate() const { return {}; }

    // The descriptor to wait on, for line::WaitAny only: several links
    // watched at once (the CLI's find).
    virtual int PollFd() const = 0;

    // The silence an RTU line keeps before each frame (line/FrameGap.h);
    // none where frames carry their length (Modbus TCP).
    virtual Clock::duration FrameSilence() const { return {}; }
    // A byte's time on the RTU wire behind the link (FrameGap::WireByte);
    // none where it is not known.
    virtual Clock::duration WireByte() const { return {}; }
    // When the last request began to leave (its silence kept); none where
    // it is not known.
    virtual Clock::time_point WrittenAt() const { return {}; }
};

}  // namespace qz::line
