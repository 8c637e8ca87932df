#include "tools/sim/ReplyShaping.h"

#include <algorithm>

namespace qz::sim {

namespace {

using Duration = ShapeOptions::Duration;

// A USB adapter gathers what its UART received and hands it over when its
// latency timer runs out: the bytes that landed by each tick go as one
// piece. Byte i lands at start + (i + 1) × perByte; the timer's ticks fall
// at whole multiples of the latency on the adapter's clock.
std::vector<Piece> ThroughAdapter(const Bytes& bytes, Duration start, Duration perByte, Duration adapterClock,
                                  Duration latency)
{
    auto tickAfter = [&](Duration t) { return ((adapterClock + t) / latency + 1) * latency - adapterClock; };
    auto landing = [&](std::size_t i) { return start + perByte * static_cast<long long>(i + 1); };
    std::vector<Piece> pieces;
    std::size_t from = 0;
    while (from < bytes.size()) {
        const Duration tick = tickAfter(landing(from));
        std::size_t to = from + 1;
        while (to < bytes.size() && landing(to) <= tick)
            ++to;
        pieces.push_back({tick, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(to))});
        from = to;
    }
    return pieces;
}

// The reply as it comes off the line: after the request's wire time and the
// 3.5-character silence (a paced line), and the module's own delay.
std::vector<Piece> OffTheLine(const Bytes& bytes, const ShapeOptions& o, Duration adapterClock)
{
    const Duration ch = CharTime(o.baud);
    Duration start = o.delay;
    if (o.pace)
        start += 8 * ch + ch * 7 / 2;
    if (o.adapterLatency > Duration::zero())
        return ThroughAdapter(bytes, start, ch, adapterClock, o.adapterLatency);
    std::vector<Piece> pieces;
    if (o.pace) {
        for (std::size_t i = 0; i < bytes.size(); ++i)
            pieces.push_back({start + ch * static_cast<long long>(i + 1), {bytes[i]}, true});
        return pieces;
    }
    const std::size_t piece = o.split > 0 ? o.split : bytes.size();
    Duration at = start;
    for (std::size_t from = 0; from < bytes.size(); from += piece, at += kSplitPause)
        pieces.push_back({at, Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(std::min(bytes.size(), from + piece)))});
    return pieces;
}

// TCP segments of at most `size` bytes, each a little after the one before,
// and never a piece before the one ahead of it.
std::vector<Piece> InSegments(std::vector<Piece> pieces, std::size_t size)
{
    std::vector<Piece> out;
    for (Piece& piece : pieces) {
        const std::size_t step = size > 0 ? size : piece.bytes.size();
        Duration at = piece.at;
        for (std::size_t from = 0; from < piece.bytes.size(); from += step, at += kSegmentPause) {
            const auto begin = piece.bytes.begin() + static_cast<std::ptrdiff_t>(from);
            const auto end = piece.bytes.begin() + static_cast<std::ptrdiff_t>(std::min(piece.bytes.size(), from + step));
            out.push_back({out.empty() ? at : std::max(at, out.back().at), Bytes(begin, end), piece.exact});
        }
    }
    return out;
}

}  // namespace

Duration CharTime(long baud)
{
    return std::chrono::nanoseconds(static_cast<long long>(10.0e9 / static_cast<double>(baud)));
}

Duration FrameSilence(long baud)
{
    if (baud > 19200)
        return std::chrono::microseconds(1750);
    return std::chrono::nanoseconds(static_cast<long long>(38.5e9 / static_cast<double>(baud)));
}

std::vector<Piece> ShapeReply(const ReplyToShape& in, const ShapeOptions& o)
{
    if (in.reply.empty())
        return {};
    const bool mbap = o.framing == Framing::Mbap;
    // A gateway answers only a reply whose checksum it could match.
    if (mbap && (!in.transaction || in.reply.size() < 4 || !CrcMatches(in.reply)))
        return {};
    Bytes line = in.reply;
    if (o.badCrc)
        line.back() ^= 0xFF;
    if (!mbap)
        line.insert(line.begin(), in.junk.begin(), in.junk.end());
    std::vector<Piece> pieces = OffTheLine(line, o, in.adapterClock);
    if (mbap) {
        // The gateway sends the reply once it has it whole: on a paced
        // line, at its last byte's time to the microsecond.
        Bytes frame = in.junk;
        const Bytes header = MbapFrame(*in.transaction, line);
        frame.insert(frame.end(), header.begin(), header.end());
        pieces = {Piece{pieces.back().at, std::move(frame), pieces.back().exact}};
    }
    for (Piece& piece : pieces)
        piece.at += o.late;
    return InSegments(std::move(pieces), o.segments);
}

std::vector<Piece> ShapeEcho(const Bytes& heard, Duration adapterClock, const ShapeOptions& o)
{
    if (heard.empty())
        return {};
    std::vector<Piece> pieces = o.adapterLatency > Duration::zero()
                                    ? ThroughAdapter(heard, Duration::zero(), Duration::zero(), adapterClock,
                                                     o.adapterLatency)
                                    : std::vector<Piece>{{Duration::zero(), heard}};
    return InSegments(std::move(pieces), o.segments);
}

}  // namespace qz::sim
