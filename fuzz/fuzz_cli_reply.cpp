// Fuzz target: the command-line tool's reply checks with any expectation
// and any bytes, fed in pieces cut anywhere. Every input must end in one of
// the defined verdicts, the same whatever the cuts, taking no byte beyond
// the reply, and a verdict of Good must hold up to an independent look.
// The search for a reply among an adapter's echo and junk gets the same
// bytes: the same outcome whatever the cuts, every byte it took accounted
// for once, and a good reply placed after any junk always found.
#include "fuzz/FuzzInput.h"
#include "protocol/replycheck.h"

#include <algorithm>
#include <vector>

namespace {

using qz::EchoMode;
using qz::Expectation;
using qz::ReplyReader;
using qz::ReplyStream;
using qz::Verdict;
using qz::fuzz::InputReader;

struct Picked {
    qz::CmdFrame command{};
    Expectation expected;
    EchoMode echo = EchoMode::Auto;
};

Picked Pick(InputReader& in)
{
    const std::uint8_t pick = in.Byte();
    const std::uint8_t a = in.Byte(), b = in.Byte(), c = in.Byte();
    Picked p;
    p.echo = static_cast<EchoMode>((pick >> 3) % 3);
    switch (pick % 5) {
    case 0:
        p.command = qz::QueryFrame(a, b, 0, c);
        p.expected = qz::ExpectQueryReply(p.command);
        return p;
    case 1:
        p.command = qz::ReadAddressFrame();
        p.expected = qz::ExpectReadAddressReply();
        return p;
    case 2:
        p.command = qz::ChangeAddressFrame(a, b);
        p.expected = qz::ExpectChangeAddressReply(p.command);
        return p;
    case 3:
        p.command = qz::CalibrationFrame(c & 1, static_cast<float>(a << 8 | b)).value_or(qz::ReadAddressFrame());
        p.expected = qz::ExpectCalibrationReply();
        return p;
    default: {
        Expectation e;
        e.form = (pick & 0x80) ? Expectation::Form::Echo : Expectation::Form::Registers;
        e.function = a;
        if (pick & 0x40)
            e.address = b;
        e.registers = c;
        p.command = qz::QueryFrame(b, a, 0, c);
        p.expected = e;
        return p;
    }
    }
}

// A reply with a good checksum that the expectation takes.
std::vector<std::uint8_t> GoodReply(const Picked& p)
{
    const Expectation& e = p.expected;
    // Room for the whole reply first: growing a two-byte vector by a range
    // trips GCC's -Warray-bounds on the copy it inlines.
    std::vector<std::uint8_t> reply;
    reply.reserve(3 + 2 * static_cast<std::size_t>(e.registers) + 2 + 4);
    reply.push_back(e.address.value_or(0x07));
    reply.push_back(e.function);
    if (e.form == Expectation::Form::Echo) {
        for (std::size_t i = 2; i < 6; ++i)
            reply.push_back(p.command[i]);
    } else {
        reply.push_back(static_cast<std::uint8_t>(2 * e.registers));
        reply.resize(reply.size() + 2 * static_cast<std::size_t>(e.registers), 0x5A);
    }
    qz::AppendCrc(reply);
    return reply;
}

struct Found {
    std::size_t taken = 0;
    bool complete = false;
    Verdict verdict = Verdict::Incomplete;
    std::size_t junk = 0, reply = 0;
    bool echo = false;
    // What was found; how many bytes were taken for it depends on the cuts.
    bool operator==(const Found& o) const
    {
        return complete == o.complete && verdict == o.verdict && junk == o.junk && reply == o.reply && echo == o.echo;
    }
};

// Feeds the bytes in pieces of the sizes in `cuts` (0 meaning 1; all at
// once when there are none); `checked`: all at once as a frame whose
// checksum a link made (FeedChecked).
Found Search(const Picked& p, std::span<const std::uint8_t> bytes, std::string_view cuts, bool checked = false)
{
    ReplyStream s(p.command, p.expected, p.echo);
    Found f;
    std::size_t at = 0, cut = 0;
    while (at < bytes.size()) {
        const std::size_t piece = cuts.empty() ? bytes.size()
                                               : std::min<std::size_t>(bytes.size() - at,
                                                                       std::max<std::size_t>(1, std::uint8_t(cuts[cut++ % cuts.size()])));
        const std::size_t got = checked ? s.FeedChecked(bytes) : s.Feed(bytes.subspan(at, piece));
        QZ_FUZZ_CHECK(got <= piece);
        QZ_FUZZ_CHECK(got == piece || s.Complete());
        f.taken += got;
        if (checked)
            break;
        at += piece;
    }
    const ReplyReader reply = s.Reply();
    f.complete = s.Complete();
    f.verdict = reply.Judge();
    f.junk = s.Junk().size();
    f.reply = reply.Bytes().size();
    f.echo = s.EchoDropped();
    QZ_FUZZ_CHECK(f.complete == (s.Missing() == 0));
    if (f.complete) {
        QZ_FUZZ_CHECK(f.verdict != Verdict::Incomplete && f.verdict != Verdict::BadChecksum);
        QZ_FUZZ_CHECK(qz::CrcMatches(reply.Bytes()));
        // Each byte taken is junk, the echo or the reply, at most once (a
        // reply found behind a beginning that waited leaves bytes unsorted).
        QZ_FUZZ_CHECK(f.junk + (f.echo ? 8 : 0) + f.reply <= f.taken);
    } else {
        QZ_FUZZ_CHECK(f.taken == bytes.size());
    }
    QZ_FUZZ_CHECK(!qz::Describe(reply).empty());
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputReader in(data, size);
    const Picked picked = Pick(in);
    const Expectation& expected = picked.expected;
    const std::string_view cuts = in.Text();  // piece sizes, 0 meaning 1
    const auto bytes = in.Rest();

    ReplyReader whole(expected);
    const std::size_t taken = whole.Feed(bytes);
    QZ_FUZZ_CHECK(taken <= bytes.size());
    QZ_FUZZ_CHECK(taken == whole.Bytes().size());
    QZ_FUZZ_CHECK(std::equal(whole.Bytes().begin(), whole.Bytes().end(), bytes.begin()));
    QZ_FUZZ_CHECK(whole.Complete() == (whole.Judge() != Verdict::Incomplete));
    QZ_FUZZ_CHECK(whole.Complete() || taken == bytes.size());
    QZ_FUZZ_CHECK(whole.Bytes().size() <= 515);

    ReplyReader pieces(expected);
    std::size_t at = 0, cut = 0;
    while (at < bytes.size()) {
        const std::size_t piece =
            std::min<std::size_t>(bytes.size() - at, cut < cuts.size() ? std::max<std::size_t>(1, std::uint8_t(cuts[cut])) : 1);
        ++cut;
        const std::size_t got = pieces.Feed(bytes.subspan(at, piece));
        QZ_FUZZ_CHECK(got <= piece);
        if (got < piece)
            QZ_FUZZ_CHECK(pieces.Complete());
        at += piece;
    }
    QZ_FUZZ_CHECK(std::ranges::equal(pieces.Bytes(), whole.Bytes()));
    QZ_FUZZ_CHECK(pieces.Judge() == whole.Judge());

    const Verdict verdict = whole.Judge();
    const auto& b = whole.Bytes();
    if (verdict == Verdict::Good) {
        QZ_FUZZ_CHECK(qz::CrcMatches(b));
        QZ_FUZZ_CHECK(b[1] == expected.function);
        QZ_FUZZ_CHECK(!expected.address || b[0] == *expected.address);
        QZ_FUZZ_CHECK(b.size() == (expected.form == Expectation::Form::Echo
                                       ? 8U
                                       : static_cast<std::size_t>(2 * expected.registers + 5)));
    }
    if (verdict != Verdict::Incomplete && verdict != Verdict::BadChecksum)
        QZ_FUZZ_CHECK(qz::CrcMatches(b));
    QZ_FUZZ_CHECK(!qz::Describe(whole).empty());

    const Found once = Search(picked, bytes, {});
    QZ_FUZZ_CHECK(Search(picked, bytes, cuts) == once);
    QZ_FUZZ_CHECK(Search(picked, bytes, "\x01") == once);
    // A frame whose checksum fits, handed up whole by a Modbus TCP link,
    // is read as when it is searched.
    if (qz::CrcMatches(bytes))
        QZ_FUZZ_CHECK(Search(picked, bytes, {}, true) == once);

    // The echo (where one is awaited), the bytes as junk, then a good reply:
    // a reply always settles it, this one or one with a good checksum before it.
    std::vector<std::uint8_t> planted;
    if (picked.echo != EchoMode::Off)
        planted.assign(picked.command.begin(), picked.command.end());
    planted.insert(planted.end(), bytes.begin(), bytes.end());
    const auto good = GoodReply(picked);
    QZ_FUZZ_CHECK(Search(picked, good, {}, true) == Search(picked, good, {}));
    planted.insert(planted.end(), good.begin(), good.end());
    const Found found = Search(picked, planted, cuts);
    QZ_FUZZ_CHECK(found.complete);
    QZ_FUZZ_CHECK(picked.echo == EchoMode::Off || found.echo);
    return 0;
}
