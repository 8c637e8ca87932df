// Fuzz target: the reply handling with any bytes, any reply kind, any
// ReplyLen, any event number and any start and correction texts.
#include "fuzz/FuzzInput.h"
#include "protocol/numbers.h"
#include "protocol/reply.h"

#include <limits>
#include <string>

namespace {

using qz::fuzz::InputReader;

// Both values are read before the choice, so each kind uses up the same input and the later fields
// keep their place.
std::int16_t PickKind(InputReader& in)
{
    const std::uint8_t pick = in.Byte();
    const auto raw = static_cast<std::int16_t>(in.Word());
    switch (pick % 4) {
    case 0: return qz::kQueryReply;
    case 1: return qz::kAddressReply;
    case 2: return qz::kNoCommand;
    default: return raw;
    }
}

std::int16_t PickLength(InputReader& in)
{
    // An odd pick gives a length from 0 to 127, for instance 19 gives 9; an even one takes the raw
    // word, which may be negative.
    const std::uint8_t pick = in.Byte();
    const auto raw = static_cast<std::int16_t>(in.Word());
    // Mostly the lengths a query arms, sometimes anything at all.
    return (pick & 1) ? static_cast<std::int16_t>(pick >> 1) : raw;
}

// Stops at the maximum, since signed overflow would be undefined behaviour in the check itself.
void SaturatingAdd(std::int32_t& count)
{
    if (count < std::numeric_limits<std::int32_t>::max())
        ++count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    InputReader in(data, size);
    qz::ExchangeState state;
    state.ReplyKind = PickKind(in);
    state.ReplyLen = PickLength(in);
    // An odd pick starts the count 0 to 127 below the maximum: 1 gives the maximum itself, 7 gives
    // three less.
    const std::uint8_t countPick = in.Byte();
    const auto countRaw = static_cast<std::int32_t>(in.Long());
    // Near the top now and then, so that the saturation is reached.
    state.ErrCount = (countPick & 1) ? std::numeric_limits<std::int32_t>::max() - (countPick >> 1)
                                     : countRaw;
    const int event = (in.Byte() & 0x80) ? static_cast<int>(in.Word()) : qz::kReceiveEvent;
    const std::string startId(in.Text());
    const std::string tAdj(in.Text());
    const std::string hAdj(in.Text());
    const auto bytes = in.Rest();

    // HandleReply changes the state in place, so the expectations below are worked out from this
    // copy.
    const qz::ExchangeState before = state;
    const qz::ReplyOutcome out = qz::HandleReply(state, event, bytes, {startId, tAdj, hAdj});

    QZ_FUZZ_CHECK(state.ReplyKind == before.ReplyKind);
    QZ_FUZZ_CHECK(state.ReplyLen == before.ReplyLen);

    // What a reference reading of the reply expects.
    std::int32_t expectedCount = before.ErrCount;
    // Every event adds one to the count, whether or not it is a receive event.
    SaturatingAdd(expectedCount);
    // The value decides, not the branch that picked it, as a raw word may happen to equal
    // kReceiveEvent.
    const bool receive = event == qz::kReceiveEvent;
    QZ_FUZZ_CHECK(out.received == receive);
    if (!receive) {
        QZ_FUZZ_CHECK(out.dump.empty());
        QZ_FUZZ_CHECK(!out.values[0] && !out.values[1] && !out.learnedAddress);
        QZ_FUZZ_CHECK(state.ErrCount == expectedCount);
        return 0;
    }

    // Each byte becomes a space and two capital hex digits: 01 A0 is dumped as " 01 A0".
    QZ_FUZZ_CHECK(out.dump.size() == 3 * bytes.size());
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        QZ_FUZZ_CHECK(out.dump[3 * i] == ' ');
        QZ_FUZZ_CHECK(out.dump[3 * i + 1] == kHex[bytes[i] >> 4]);
        QZ_FUZZ_CHECK(out.dump[3 * i + 2] == kHex[bytes[i] & 0x0F]);
    }

    const long long firstSlot = qz::FirstSlot(startId);
    // From slot -4 the registers at offsets 3, 5, 7 and 9 pass before slot 0 is reached at offset
    // 11, which takes a ReplyLen of at least 14.
    QZ_FUZZ_CHECK(firstSlot == 0 || firstSlot <= -4);

    bool touched[2] = {false, false};
    if (before.ReplyKind == qz::kQueryReply) {
        long long slot = firstSlot;
        // The armed length sets the number of registers, not the bytes that came. ReplyLen 9 gives
        // offsets 3 and 5, so slots 0 and 1; anything below 6 gives none.
        for (long long i = 3; i <= static_cast<long long>(before.ReplyLen) - 3; i += 2, ++slot) {
            const bool complete = i + 1 < static_cast<long long>(bytes.size());
            const unsigned word = complete ? bytes[std::size_t(i)] * 256U + bytes[std::size_t(i) + 1] : 0U;
            // Counted ahead of the slot test, so an FFFF register adds to the count even when it
            // belongs to no box.
            if (complete && word == 0xFFFF)
                SaturatingAdd(expectedCount);
            if (slot < 0 || slot > 1)
                continue;
            touched[slot] = true;
            const auto& update = out.values[std::size_t(slot)];
            QZ_FUZZ_CHECK(update.has_value());
            // A register cut short by the end of the bytes still names its box, but brings no text
            // for it.
            if (!complete) {
                QZ_FUZZ_CHECK(!update->text);
                continue;
            }
            const std::string_view correction = slot % 2 == 0 ? tAdj : hAdj;
            // Words up to 20000 need a numeric correction to give a text; larger ones give a text
            // whatever the correction holds.
            const bool needsCorrection = word <= 20000;
            QZ_FUZZ_CHECK(update->text.has_value() == (!needsCorrection || qz::IsNumber(correction)));
            // A bare "0" may stand only for FFFF; any other text must have the fixed two-decimal
            // form.
            if (update->text)
                QZ_FUZZ_CHECK(*update->text == "0" ? word == 0xFFFF : qz::fuzz::IsFixed2(*update->text));
        }
    }
    // No box is written that no register's slot named.
    for (int box = 0; box < 2; ++box)
        QZ_FUZZ_CHECK(out.values[std::size_t(box)].has_value() == touched[box]);
    QZ_FUZZ_CHECK(state.ErrCount == expectedCount);

    // Only an address reply with at least one byte teaches an address: its first byte in decimal,
    // so 1F gives "31".
    const bool learns = before.ReplyKind == qz::kAddressReply && !bytes.empty();
    QZ_FUZZ_CHECK(out.learnedAddress.has_value() == learns);
    if (learns)
        QZ_FUZZ_CHECK(*out.learnedAddress == std::to_string(bytes[0]));
    return 0;
}
