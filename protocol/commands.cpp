/*
 * Turns the operator's texts into command frames, or into the refusal to show. The checks run
 * first and the frame builders after them, since several later steps dereference a parsed number
 * without testing it. Texts are parsed afresh at each step, so the same texts must be passed
 * throughout.
 */
#include "protocol/commands.h"

#include "protocol/numbers.h"
#include "protocol/texts.h"

namespace qz {

namespace {

// The whole part of a text's number, to a byte; 0 when the text holds no
// number or its whole part fits no byte.
std::uint8_t WholeByteOrZero(std::string_view text)
{
    const auto number = ParseNumber(text);
    if (!number)
        return 0;
    // "3.7" gives 3; "300" is a number but fits no byte, so it gives 0.
    return ToByte(WholePart(*number)).value_or(0);
}

}  // namespace

const char* CheckQuery(const QueryTexts& texts)
{
    const struct {
        std::string_view text;
        const char* refusal;
    } boxes[] = {{texts.station, texts::kBadStation},
                 {texts.function, texts::kBadFunction},
                 {texts.length, texts::kBadLength},
                 {texts.start, texts::kBadStart}};
    for (const auto& box : boxes) {
        if (!IsNumber(box.text))
            return box.refusal;
    }
    // The dereference relies on the loop above having passed every text. A length of 2.9 has the
    // whole part 2 and is let through; 3 is refused.
    if (WholePart(*ParseNumber(texts.length)) > 2)
        return texts::kLengthAbove2;
    return nullptr;
}

CmdFrame QueryFrameFor(const QueryTexts& texts)
{
    const auto function = ParseNumber(texts.function);
    // The function code keeps its fraction until ToByte rounds it: 3.7 goes out as 4, while a
    // station of 3.7 goes out as 3.
    return QueryFrame(WholeByteOrZero(texts.station), function ? ToByte(*function).value_or(0) : 0,
                      WholeByteOrZero(texts.start), WholeByteOrZero(texts.length));
}

Checked<std::int32_t> CheckInterval(std::string_view text)
{
    const auto interval = ParseNumber(text);
    if (!interval)
        return Checked<std::int32_t>::Refused(texts::kIntervalNotNumber);
    const double whole = WholePart(*interval);
    // The range is tested on the whole part but the result is rounded from the full number: 49.9
    // is refused, 50.5 gives 50, and 60000.7 passes and gives 60001.
    if (whole < 50 || whole > 60000)
        return Checked<std::int32_t>::Refused(texts::kIntervalOutOfRange);
    return {ToInt32(*interval)};
}

const char* CheckAddressTexts(const AddressTexts& texts)
{
    if (!IsNumber(texts.current))
        return texts::kBadOldAddress;
    if (!IsNumber(texts.next))
        return texts::kBadNewAddress;
    return nullptr;
}

// Needs texts that passed CheckAddressTexts, as both numbers are dereferenced untested. Whole
// parts are compared, so 0.5 counts as address 0, and 1.2 and 1.9 as the same one. The order picks
// the refusal: 40 to 40 is told as the same address, not as above 35.
const char* CheckAddressRules(const AddressTexts& texts)
{
    const double current = WholePart(*ParseNumber(texts.current));
    const double next = WholePart(*ParseNumber(texts.next));
    if (current == 0 || next == 0)
        return texts::kAddressZero;
    if (next == current)
        return texts::kSameAddress;
    if (next > 35)
        return texts::kAddressAbove35;
    return nullptr;
}

Checked<CmdFrame> ChangeAddressFrameFor(const AddressTexts& texts)
{
    // The rules set no upper limit on the current address, so a 300 gets this far and is refused
    // here.
    const auto current = ToByte(WholePart(*ParseNumber(texts.current)));
    if (!current)
        return Checked<CmdFrame>::Refused(texts::kOldAddressNoByte);
    const auto next = ToByte(WholePart(*ParseNumber(texts.next)));
    if (!next)
        return Checked<CmdFrame>::Refused(texts::kNewAddressNoByte);
    return {ChangeAddressFrame(*current, *next)};
}

Checked<CmdFrame> ChangeAddressCommand(const AddressTexts& texts)
{
    if (const char* refusal = CheckAddressTexts(texts))
        return Checked<CmdFrame>::Refused(refusal);
    if (const char* refusal = CheckAddressRules(texts))
        return Checked<CmdFrame>::Refused(refusal);
    return ChangeAddressFrameFor(texts);
}

Checked<float> CheckCalibration(std::string_view text)
{
    // An empty result has two causes, told apart by IsNumber below: a text that is no number, or a
    // number too large for a float.
    const auto value = ToSingle(text);
    // A number beyond single precision is far outside the range anyway.
    if (!value)
        return Checked<float>::Refused(IsNumber(text) ? texts::kBadCalibration
                                                      : texts::kCalibrationNotNumber);
    if (*value > 65535.0F || *value < -65535.0F)
        return Checked<float>::Refused(texts::kBadCalibration);
    return {value};
}

Checked<CmdFrame> CalibrationFrameFor(int index, float value)
{
    const auto frame = CalibrationFrame(index, value);
    if (!frame)
        return Checked<CmdFrame>::Refused(texts::kCalibrationNoEncoding);
    return {frame};
}

Checked<CmdFrame> CalibrationCommand(int index, std::string_view text)
{
    const auto value = CheckCalibration(text);
    // The refusal is handed on by its text, as the two Checked types differ.
    if (!value)
        return Checked<CmdFrame>::Refused(value.refusal);
    return CalibrationFrameFor(index, *value.value);
}

}  // namespace qz
