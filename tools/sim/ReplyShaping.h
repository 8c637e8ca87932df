// How a reply leaves the simulator: the line's faults and timing (echo, junk,
// a spoilt checksum, split pieces, a paced line, a USB adapter's latency
// timer) and the network's (the framing, a late reply, TCP segments), as
// pieces with their times. No I/O and no clock: the caller sends the pieces.
#pragma once

#include "protocol/mbap.h"
#include "tools/sim/ModuleModel.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qz::sim {

enum class Framing {
    Line,  // a tty, or RTU frames passed unchanged over TCP
    Mbap,  // Modbus TCP: the MBAP header instead of the checksum
};

struct ShapeOptions {
    using Duration = std::chrono::nanoseconds;
    Framing framing = Framing::Line;
    long baud = 9600;
    bool pace = false;              // the timing of a real line at baud, 8N1
    bool badCrc = false;
    std::size_t split = 0;          // pieces of this many bytes (0: whole)
    Duration delay{};               // the module answers this late
    Duration adapterLatency{};      // a USB adapter's latency timer (0: none)
    Duration late{};                // the network hands the reply over this late
    std::size_t segments = 0;       // TCP segments of this many bytes (0: as the pieces come)
};

// Bytes to send, Piece::at after the request was heard. An exact piece is a
// paced line's byte: due at its time to the microsecond.
struct Piece {
    ShapeOptions::Duration at{};
    Bytes bytes;
    bool exact = false;
    bool operator==(const Piece&) const = default;
};

struct ReplyToShape {
    Bytes reply;                                // as the module sends it, checksum included
    Bytes junk;                                 // sent before the reply
    std::optional<std::uint16_t> transaction;   // Modbus TCP: the request's transaction id
    ShapeOptions::Duration adapterClock{};      // time since the adapter's timer first ticked
};

// Pieces between split pieces and between TCP segments are this far apart.
inline constexpr std::chrono::milliseconds kSplitPause{3};
inline constexpr std::chrono::milliseconds kSegmentPause{3};

// One character's time at baud, 8N1.
ShapeOptions::Duration CharTime(long baud);
// The silence that ends a frame, as a module that keeps Modbus RTU's rule
// times it: 3.5 characters of 11 bits (38.5 bit times), 1.75 ms above 19200.
ShapeOptions::Duration FrameSilence(long baud);

// The pieces of one reply, in order; empty when nothing is sent (a Modbus
// TCP gateway sends nothing for a reply whose checksum it cannot match).
std::vector<Piece> ShapeReply(const ReplyToShape& reply, const ShapeOptions& options);

// A 2-wire adapter hears its own transmitter: the bytes heard come back at
// once, or at the adapter's next tick.
std::vector<Piece> ShapeEcho(const Bytes& heard, ShapeOptions::Duration adapterClock, const ShapeOptions& options);

// Modbus TCP requests are gathered from a connection's byte stream into the
// RTU frames the modules hear, as every program reads MBAP.
using qz::MbapGatherer;

}  // namespace qz::sim
