// Fuzz target: the command-line tool's reply checks with any expectation
// and any bytes, fed in pieces cut anywhere. Every input must end in one of
// the defined verdicts, the same whatever the cuts, taking no byte beyond
// the reply, and a verdict of Good must hold up to an independent look.
#include "fuzz/FuzzInput.h"
#include "tools/cli/ReplyCheck.h"

#include <algorithm>
#include <vector>

namespace {

using qz::cli::Expectation;
using qz::cli::ReplyReader;
using qz::cli::Verdict;
using qz::fuzz::InputReader;

Expectation PickExpectation(InputReader& in)
{
    const std::uint8_t pick = in.Byte();
    const std::uint8_t a = in.Byte(), b = in.Byte(), c = in.Byte();
    switch (pick % 5) {
    case 0: return qz::cli::ExpectQueryReply(qz::QueryFrame(a, b, 0, c));
    case 1: return qz::cli::ExpectReadAddressReply();
    case 2: return qz::cli::ExpectChangeAddressReply(qz::ChangeAddressFrame(a, b));
    case 3: return qz::cli::ExpectCalibrationReply();
    default: {
        Expectation e;
        e.form = (pick & 0x80) ? Expectation::Form::Echo : Expectation::Form::Registers;
        e.function = a;
        if (pick & 0x40)
            e.address = b;
        e.registers = c;
        return e;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputReader in(data, size);
    const Expectation expected = PickExpectation(in);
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
    QZ_FUZZ_CHECK(pieces.Bytes() == whole.Bytes());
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
    QZ_FUZZ_CHECK(!qz::cli::Describe(whole).empty());
    return 0;
}
